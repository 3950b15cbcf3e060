/*
 * Decides by text, and for links by lstat, whether a path built from record fields may be used.
 * Fault applies the name rules and returns a reason or nullptr; CheckName runs it on one field,
 * and CheckInside runs it on the part of a full path after its root, then has LinkBelow walk the
 * directories if links are barred. Refusals go through Refuse into the caller's Error, and both
 * checks return false at once when that Error already holds a failure.
 */
#include "lbr/lbrpath.h"

#include <sys/stat.h>

#include <cstring>

#include "lbr/msglibrarian.h"

namespace {

// Bytes of s fit for a message: a NUL byte is shown as "\0".
StrBuf Printable(const StrPtr& s) {
  StrBuf out;
  for (uint32_t i = 0; i < s.Length(); i++) {
    if (s[i] == '\0') out.Append("\\0");
    else out.Extend(s[i]);
  }
  return out;
}

void Refuse(const char* field, const StrPtr& value, const StrPtr& path, const StrPtr& reason,
            Error* e) {
  e->Add(MsgLibrarian::PathRefused) << field << Printable(value) << Printable(path) << reason;
}

}  // namespace

const char* LbrPath::Fault(const StrPtr& name, int form) {
  const char* p = name.Text();
  const char* end = name.End();
  // Tested first because system calls stop at a NUL: the name opened would be shorter than the
  // name checked.
  if (name.Length() && std::memchr(p, '\0', name.Length())) return "holds a NUL byte";
  if (form & LBRPATH_DEPOT) {
    if (name.Length() < 2 || p[0] != '/' || p[1] != '/') return "is not a depot path";
    p += 2;
  } else if (p < end && *p == '/') {
    if (!(form & LBRPATH_ABSOLUTE)) return "is absolute";
    p++;
  }
  if (p == end) return "is empty";
  bool several = false;
  for (;;) {
    // A trailing "/" is caught too: after "a/" p equals end, so the last component has length 0.
    const char* s = static_cast<const char*>(std::memchr(p, '/', end - p));
    const char* compEnd = s ? s : end;
    size_t n = compEnd - p;
    if (n == 0) return "has an empty component";
    if (n == 1 && p[0] == '.') return "has a '.' component";
    if (n == 2 && p[0] == '.' && p[1] == '.') return "has a '..' component";
    if (!s) break;
    several = true;
    p = s + 1;
  }
  // Tested after the loop, so "a/../b" is refused for its ".." and not for having several
  // components.
  if ((form & LBRPATH_ONE) && several) return "is not a single file name";
  return nullptr;
}

bool LbrPath::CheckName(const char* field, const StrPtr& name, int form, Error* e) {
  if (e->IsFailure()) return false;
  const char* fault = Fault(name, form);
  if (!fault) return true;
  Refuse(field, name, name, StrPtr(fault), e);
  return false;
}

bool LbrPath::LinkBelow(const StrPtr& root, const StrPtr& path, StrBuf* link, LbrWalkedDirs* walked) {
  // Components after root: each existing one is looked at without
  // following it; the walk ends at the first that does not exist (this
  // program makes the rest) or that is not a directory.
  uint32_t at = root.Length();
  while (at < path.Length() && path[at] == '/') at++;
  // A remembered directory that path lies in, below root: its components
  // were seen as directories already.
  if (walked && !walked->dir_.Empty()) {
    const StrBuf& d = walked->dir_;
    // With "/t/a" remembered, "/t/a/f" resumes at offset 5 and only "f" is looked at. The "/" test
    // keeps "/t/ab/f" from matching.
    if (d.Length() >= at && d.Length() < path.Length() && path[d.Length()] == '/' &&
        std::memcmp(d.Text(), path.Text(), d.Length()) == 0) {
      at = d.Length() + 1;
    } else {
      walked->Forget();
    }
  }
  StrBuf prefix;
  while (at < path.Length()) {
    const char* s = static_cast<const char*>(std::memchr(path.Text() + at, '/', path.Length() - at));
    uint32_t compEnd = s ? static_cast<uint32_t>(s - path.Text()) : path.Length();
    prefix.Set(path.Text(), compEnd);
    struct stat st;
    if (::lstat(prefix.Text(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      link->Set(prefix);
      return true;
    }
    if (!S_ISDIR(st.st_mode)) return false;
    // Every component up to here is a directory.
    if (walked) walked->dir_.Set(prefix);
    at = compEnd + 1;
  }
  return false;
}

bool LbrPath::CheckInside(const char* field, const StrPtr& value, const StrPtr& root,
                          const StrPtr& path, bool noLinks, Error* e) {
  return CheckInside(field, value, root, path, noLinks, nullptr, e);
}

bool LbrPath::CheckInside(const char* field, const StrPtr& value, const StrPtr& root, const StrPtr& path,
                          bool noLinks, LbrWalkedDirs* walked, Error* e) {
  if (e->IsFailure()) return false;
  if (root.Empty()) {
    const char* fault = Fault(path, LBRPATH_ABSOLUTE);
    if (fault) Refuse(field, value, path, StrPtr(fault), e);
    return !fault;
  }
  // The root as given, without a trailing "/" ("/" itself stays).
  uint32_t n = root.Length();
  while (n > 1 && root[n - 1] == '/') n--;
  // The byte after the root must be "/", or root "/t" would accept "/tree/x". Root "/" already
  // ends in one.
  bool under = path.Length() > n && std::memcmp(path.Text(), root.Text(), n) == 0 &&
               (path[n] == '/' || (n == 1 && root[0] == '/'));
  uint32_t restAt = n == 1 && root[0] == '/' ? 1 : n + 1;
  const char* fault = nullptr;
  // The empty string marks a path outside the root; it is non-null, so it still refuses, and
  // selects the other wording below.
  if (!under) fault = "";
  else if (restAt < path.Length() && path[restAt] == '/') fault = "has an empty component";
  else fault = Fault(StrPtr(path.Text() + restAt, path.Length() - restAt), LBRPATH_RELATIVE);
  if (fault) {
    StrBuf reason;
    if (*fault) reason << fault << " below " << StrPtr(root.Text(), n);
    else reason << "lies outside " << StrPtr(root.Text(), n);
    Refuse(field, value, path, reason, e);
    return false;
  }
  StrBuf link;
  // Runs only once the name rules hold, so no ".." can make the walked prefixes differ from the
  // tree they name.
  if (noLinks && LinkBelow(StrPtr(root.Text(), n), path, &link, walked)) {
    StrBuf reason;
    reason << "passes through the symbolic link " << link;
    Refuse(field, value, path, reason, e);
    return false;
  }
  return true;
}
