/*
 * Turns the text of a targets file into target and map pairs. ReadTargetsFile takes the file line
 * by line and hands each to ParseTargetLine, which cuts it into at most two fields with Field. A
 * bad line doesn't stop the reading: its reason joins one list, reported at the end as a single
 * failure. The caller's vector is filled only when the whole file was read without a problem.
 */
#include "app/targetsfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "support/msgkarvex.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Reads one field at text[*i...]: quoted or bare. Returns false with
// *problem set when the field is bad.
bool Field(const StrPtr& text, size_t* i, StrBuf* out, StrBuf* problem) {
  size_t n = text.Length();
  const char* s = text.Text();
  out->Clear();
  if (s[*i] == '"') {
    size_t j = *i + 1;
    for (;; j++) {
      if (j >= n) {
        problem->Set(StrPtr("a quoted path has no closing '\"'"));
        return false;
      }
      if (s[j] == '"') break;
      // Only \" and \\ are escapes: any other backslash is part of the path.
      if (s[j] == '\\' && j + 1 < n && (s[j + 1] == '"' || s[j + 1] == '\\')) j++;
      // After an escape j already stands on the escaped character, so \" adds a quote here and
      // never reaches the test for the closing one.
      out->Extend(s[j]);
    }
    j++;
    // Refuses "a"b, which would otherwise read as two fields with nothing between them.
    if (j < n && !Blank(s[j])) {
      problem->Set(StrPtr("a quoted path must be followed by a space or the end of the line"));
      return false;
    }
    if (out->Empty()) {
      problem->Set(StrPtr("a path is empty"));
      return false;
    }
    *i = j;
    return true;
  }
  // The caller has skipped the blanks and checked the end, so a bare field holds at least one
  // character.
  size_t j = *i;
  while (j < n && !Blank(s[j])) {
    if (s[j] == '"') {
      problem->Set(StrPtr("a '\"' inside a path: quote the whole path"));
      return false;
    }
    out->Extend(s[j++]);
  }
  *i = j;
  return true;
}

}  // namespace

bool ParseTargetLine(const StrPtr& text, TargetLine* t, StrBuf* problem) {
  problem->Clear();
  size_t n = text.Length();
  // A line of just CR becomes empty here and counts as blank.
  if (n > 0 && text[n - 1] == '\r') n--;
  StrPtr line(text.Text(), n);
  // A path is handed to the system as a C string: a NUL would cut it short
  // there while the messages showed it whole.
  if (std::memchr(line.Text(), 0, n)) {
    problem->Set(StrPtr("a NUL byte in the line"));
    return false;
  }
  StrBuf fields[2];
  int count = 0;
  size_t i = 0;
  for (;;) {
    while (i < n && Blank(line[i])) i++;
    // Tested only where a field starts: a#b stays one path, while a #b is a path and a comment.
    if (i >= n || line[i] == '#') break;
    if (count == 2) {
      problem->Set(StrPtr("more than a target root and a split map (quote a path that holds spaces)"));
      return false;
    }
    if (!Field(line, &i, &fields[count], problem)) return false;
    count++;
  }
  // *problem is still empty here, which is how the caller tells a blank or comment line from a bad
  // one.
  if (count == 0) return false;
  if (count == 1) {
    problem->Set(StrPtr("a target root without its split map"));
    return false;
  }
  // Assigned only after the last check, so a bad line leaves *t as it was.
  t->target = fields[0];
  t->map = fields[1];
  return true;
}

void ReadTargetsFile(const StrPtr& path, std::vector<TargetLine>* targets, Error* e) {
  targets->clear();
  if (e->IsFailure()) return;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.Text(), "r"), std::fclose);
  if (!f) {
    if (errno == ENOENT) e->Add(MsgKarvex::NoTargetsFile) << path;
    else e->AddSystemError("open", path);
    return;
  }
  std::vector<TargetLine> read;
  int bad = 0;
  int lineNo = 0;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t len;
  StrBuf problems;
  while ((len = ::getline(&buf, &cap, f.get())) >= 0) {
    lineNo++;
    size_t l = static_cast<size_t>(len);
    // The last line of the file may come without a newline.
    if (l > 0 && buf[l - 1] == '\n') l--;
    TargetLine t;
    StrBuf problem;
    if (ParseTargetLine(StrPtr(buf, l), &t, &problem)) {
      t.line = lineNo;
      read.push_back(std::move(t));
    } else if (!problem.Empty()) {
      bad++;
      Error one;
      one.Add(MsgKarvex::BadTargetLine) << lineNo << path << problem;
      AppendReportLines(one, &problems);
    }
  }
  // getline returns -1 both at the end of the file and on an error; only the stream's error flag
  // tells them apart.
  bool readFailed = std::ferror(f.get()) != 0;
  std::free(buf);
  if (readFailed) {
    e->AddSystemError("read", path);
    return;
  }
  if (bad > 0) {
    e->Add(MsgKarvex::Problems) << problems;
    return;
  }
  if (read.empty()) {
    e->Add(MsgKarvex::NoTargets) << path;
    return;
  }
  *targets = std::move(read);
}
