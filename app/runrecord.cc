/*
 * Records how far a run has got in the target's marker file, and uses that record to carry on
 * after an interruption. RunRecordOptions, FileLines and SaveStorageTables build text lines for
 * the marker, and ReadRunRecord turns such lines back into a RunRecord. SameOptions compares the
 * recorded options with those of the new run, PrepareResume brings the target back to the end of
 * its last finished phase and checks the files recorded there, and ArchiveRecord tells which
 * archives are done and adds new ones. The line formats are shared between writers and reader, so
 * the two must change together.
 */
#include "app/runrecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "db/dbvtype.h"
#include "support/beneath.h"
#include "support/casemode.h"
#include "support/crc32.h"
#include "support/pathsys.h"
#include "support/progress.h"
#include "support/tunables.h"

namespace {

// The saved storage tables lie at the top of the target as "karvex#storage.db.counters" and so on.
// SumTopFiles passes over this prefix, and PrepareResume decides by it what to restore or remove.
constexpr const char* kSavedPrefix = "karvex#storage.";

// Record lines are split at spaces and newlines, so those bytes, other control characters and "%"
// itself are escaped: "a b%" becomes "a%20b%25". Bytes from 0x80 up pass unchanged.
std::string Encoded(const StrPtr& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (uint32_t i = 0; i < text.Length(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The reverse of Encoded. A "%" without two hex digits after it is kept as it is, so no input is
// refused.
std::string Decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Returns one field more than there are spaces, empty ones included: "a  b" gives "a", "" and "b".
// The result therefore has at least one element even for an empty line, which lets callers read
// f[0] without a test, and an empty encoded value still counts as a field.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  size_t at = 0;
  while (at <= line.size()) {
    size_t sp = line.find(' ', at);
    if (sp == std::string::npos) sp = line.size();
    f.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
  return f;
}

// The monotonic clock, so that setting the system time does not upset the flush interval. The
// values are good for differences only.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The marker's lines from an offset, read through the claim's descriptor.
class Lines {
 public:
  // Reads with pread, which leaves the descriptor's own offset alone, so several readers can share
  // one descriptor.
  Lines(int fd, off_t from, off_t to) : fd_(fd), at_(from), to_(to) {}
  // The next whole line (without its newline); its start in *start.
  bool Next(std::string* line, off_t* start = nullptr) {
    line->clear();
    if (start) *start = at_;
    while (true) {
      if (pos_ == len_) {
        if (at_ >= to_) return false;
        size_t want = sizeof buf_;
        if (static_cast<off_t>(want) > to_ - at_) want = static_cast<size_t>(to_ - at_);
        ssize_t n = ::pread(fd_, buf_, want, at_);
        // A read error counts as the end. So does reaching the end inside a line: text without its
        // newline is not returned, and a record line cut short by an interruption is ignored.
        if (n <= 0) return false;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
        at_ += n;
      }
      char c = buf_[pos_++];
      if (c == '\n') return true;
      *line += c;
    }
  }
  // The offset just past the last line returned.
  off_t Offset() const { return at_ - static_cast<off_t>(len_ - pos_); }

 private:
  int fd_;
  // at_ is the offset just past the bytes in buf_. After a first read of 16384 bytes from offset 0
  // with 100 of them consumed, Offset gives 16384 - 16284 = 100.
  off_t at_, to_;
  char buf_[16384];
  size_t pos_ = 0, len_ = 0;
};

// O_NOFOLLOW makes a symbolic link fail at the open, so the sum is that of a file in the directory
// itself. The name and size are set before the reading ends; use *sum only when true is returned.
bool SumFile(int dir, const std::string& name, FileSum* sum, Error* e, const StrPtr& root) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  PathSys p;
  p.Join(root, StrPtr(name.c_str()));
  if (fd < 0) {
    e->AddSystemError("open", p);
    return false;
  }
  sum->name = name;
  sum->size = 0;
  uint32_t crc = 0;
  // One buffer per thread, which keeps 64 KiB off the stack.
  static thread_local char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      e->AddSystemError("read", p);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    crc = Crc32(crc, buf, static_cast<size_t>(n));
    sum->size += n;
  }
  ::close(fd);
  sum->crc = crc;
  return true;
}

bool IsStorageTable(const std::string& name) {
  for (const std::string& t : StorageTables())
    if (t == name) return true;
  return false;
}

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// "tmp.PID.N.M", the temporary of a file being written (FileSys::MakeLocalTemp),
// made by one of the given processes.
bool IsTemporaryOf(const std::string& name, const std::vector<long>& pids) {
  if (!StartsWith(name, "tmp.")) return false;
  std::vector<std::string> parts;
  size_t at = 4;
  while (true) {
    size_t dot = name.find('.', at);
    parts.push_back(name.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  // Exactly three numeric parts are required: "tmp.123.4.0" qualifies for process 123, "tmp.123.4"
  // does not.
  if (parts.size() != 3) return false;
  for (const std::string& p : parts) {
    if (p.empty()) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
  }
  long pid = std::strtol(parts[0].c_str(), nullptr, 10);
  // The process number must match too, so temporaries of other processes stay.
  for (long w : pids)
    if (w == pid) return true;
  return false;
}

// Removes the tree at name in dir, never following a link.
bool RemoveTree(int dir, const std::string& name) {
  // The open fails for a file and for a link, and the entry itself is then unlinked; a link's
  // target is never entered.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ::unlinkat(dir, name.c_str(), 0) == 0;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  // Names are gathered first, because removing entries while readdir runs may change what it
  // returns.
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    std::string n(de->d_name);
    if (n != "." && n != "..") names.push_back(n);
  }
  // The recursive call stands before "&& ok" so that it runs even after a failure: as much as
  // possible is removed, and the result still reports the failure.
  for (const std::string& n : names) ok = RemoveTree(::dirfd(d), n) && ok;
  ::closedir(d);
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

// Removes the temporaries that the given processes left below dir (the
// archive tree: a copy or check-in they did not finish).
void RemoveTemporaries(int dir, const std::vector<long>& pids) {
  // A descriptor of its own: a duplicate would share the offset of dir's.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<std::string> dirs, temps;
  while (struct dirent* de = ::readdir(d)) {
    std::string n(de->d_name);
    if (n == "." || n == "..") continue;
    struct stat st;
    // The link itself is examined, so a link to a directory lands in neither list and is not
    // descended into.
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) dirs.push_back(n);
    else if (S_ISREG(st.st_mode) && IsTemporaryOf(n, pids)) temps.push_back(n);
  }
  for (const std::string& n : temps) ::unlinkat(::dirfd(d), n.c_str(), 0);
  for (const std::string& n : dirs) {
    // O_NOFOLLOW again, in case the entry was replaced by a link since it was examined. A
    // directory that cannot be opened is skipped, as the cleanup reports no errors.
    int sub = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    RemoveTemporaries(sub, pids);
    ::close(sub);
  }
  ::closedir(d);
}

void Changed(const StrPtr& root, const std::string& what, Error* e) {
  e->Add(MsgResume::Changed) << root << StrPtr(what.c_str());
  RootClaim::NotResumable();
}

}  // namespace

// Saving, restoring, removing the copies and the exemption from the final check all go by this
// list, so a name added here takes part in all of them.
const std::vector<std::string>& StorageTables() {
  static const std::vector<std::string> names = {"db.counters", "db.upgrades", "db.storage",
                                                 "db.storagesh", "db.storagesx", "db.revstg"};
  return names;
}

// Resolving the path lets two spellings of one root compare equal on resume. If it cannot be
// resolved, the path is used as given.
StrBuf RealSource(const StrPtr& path) {
  char buf[PATH_MAX];
  if (::realpath(path.Text(), buf)) return StrBuf(buf);
  return StrBuf(path);
}

// The digest is SHA-256 over the content, written as 64 hex digits, so a map that was moved or
// renamed still counts as the same. *hex is changed only on success.
bool MapDigest(const StrPtr& path, StrBuf* hex, Error* e) {
  int fd = ::open(path.Text(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    e->AddSystemError("open", path);
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  char buf[1 << 14];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      e->AddSystemError("read", path);
      ok = false;
      break;
    }
    if (n == 0) break;
    ok = EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    // A failing digest call leaves no message of its own, unlike a failed read, so one is added
    // here to make sure that false comes with an error.
    if (!e->IsFailure()) e->AddSystemError(EIO, "digest", path);
    return false;
  }
  static const char digits[] = "0123456789abcdef";
  hex->Clear();
  for (unsigned int i = 0; i < len; i++) {
    hex->Extend(digits[md[i] >> 4]);
    hex->Extend(digits[md[i] & 15]);
  }
  return true;
}

namespace {

// The table files of the source root, each "db.rev:SIZE:MTIME" (the
// modification time in nanoseconds), in name order and separated by
// spaces: a source written between an interrupted run and its resume shows
// here (the run holds it locked; between runs a server or a replay may
// write it).
std::string SourceTables(const StrPtr& root) {
  // readdir gives no fixed order; the set sorts the names so that an unchanged source yields the
  // same string each time.
  std::set<std::string> names;
  if (DIR* d = ::opendir(root.Text())) {
    while (struct dirent* de = ::readdir(d))
      if (std::strncmp(de->d_name, "db.", 3) == 0) names.insert(de->d_name);
    ::closedir(d);
  }
  std::string list;
  for (const std::string& n : names) {
    struct stat st;
    std::string path = std::string(root.Text()) + "/" + n;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (!list.empty()) list += ' ';
    // A db.rev of 8192 bytes modified 1.5 seconds after the epoch gives "db.rev:8192:1500000000".
    list += Encoded(StrPtr(n.c_str())) + ":" + std::to_string(static_cast<long long>(st.st_size)) + ":" +
            std::to_string(ns);
  }
  return list;
}

// The tables of two source-tables values (above) that differ, "db.rev,
// db.change" (at most five named).
std::string ChangedTables(const std::string& was, const std::string& now) {
  // Keyed by the part before the colon, with the whole entry as value, so a change of size or time
  // shows as a different value under the same name. Tables that vanished and tables that are new
  // are both reported.
  std::map<std::string, std::string> a, b;
  for (const std::string& f : Fields(was)) a[f.substr(0, f.find(':'))] = f;
  for (const std::string& f : Fields(now)) b[f.substr(0, f.find(':'))] = f;
  std::vector<std::string> changed;
  for (const auto& [name, v] : a)
    if (!b.count(name) || b[name] != v) changed.push_back(Decoded(name));
  for (const auto& [name, v] : b)
    if (!a.count(name)) changed.push_back(Decoded(name));
  std::string t;
  for (size_t i = 0; i < changed.size() && i < 5; i++) t += (i ? ", " : "") + changed[i];
  // Seven changed tables give five names and " and 2 more".
  if (changed.size() > 5) t += " and " + std::to_string(changed.size() - 5) + " more";
  return t;
}

}  // namespace

// Each line has the form "option NAME VALUE" and ends in a newline, as ReadRunRecord and
// SameOptions expect. An empty value still leaves the space before it and so still counts as a
// field. An option added here is compared on resume only if it also gets a row in SameOptions.
StrBuf RunRecordOptions(const RunOptions& opts, const StrPtr& sourceReal, const StrPtr& mapDigest) {
  StrBuf t;
  t << "option source " << Encoded(sourceReal).c_str() << "\n";
  t << "option source-tables " << SourceTables(sourceReal).c_str() << "\n";
  t << "option map " << mapDigest << "\n";
  t << "option after " << static_cast<long long>(opts.changeLow) << "\n";
  t << "option upto " << static_cast<long long>(opts.changeHigh) << "\n";
  // The bits that select something: -SA and every letter spelled out are
  // the same split.
  t << "option letters " << static_cast<long long>(opts.splitFlags & SF_LETTERS) << " "
    << Encoded(opts.splitLetters).c_str() << "\n";
  t << "option case " << static_cast<long long>(opts.caseMode) << "\n";
  t << "option skip-archive " << (opts.skipArchive ? "1" : "0") << "\n";
  t << "option exact-archive " << ((opts.archiveMode & AM_EXACT) ? "1" : "0") << "\n";
  t << "option force " << ((opts.archiveMode & AM_FORCE) ? "1" : "0") << "\n";
  t << "option vantle-slice " << (opts.vantleEnabled ? "1" : "0") << "\n";
  return t;
}

// Reads the marker from its start and dispatches on the first word of a line. Lines that match no
// known form are passed over. When a phase line occurs again, as it can after a resume, the file
// list or storage lists it introduces replace the earlier ones.
bool ReadRunRecord(int fd, off_t size, RunRecord* r) {
  Lines lines(fd, 0, size);
  std::string line;
  off_t start = 0;
  int n = 0;
  bool inArchives = false;
  // Closes the open archive segment, if there is one. It is called for lines other than "archive",
  // and once after the loop for a run that stopped amid its archives.
  auto endSegment = [&](off_t at) {
    if (inArchives) r->archiveSegments.back().second = at;
    inArchives = false;
  };
  // Where "file" lines go at the moment. Any other first word resets it, so they count only
  // directly after "database done" or "archives done".
  std::vector<FileSum>* files = nullptr;
  while (lines.Next(&line, &start)) {
    n++;
    if (n == 1) {
      r->firstLine = line;
      std::vector<std::string> f = Fields(line);
      // "<program> process <pid> on <host>"
      if (f.size() >= 3 && f[1] == "process") r->writers.push_back(std::strtol(f[2].c_str(), nullptr, 10));
      continue;
    }
    // The second and third lines are not part of the record proper and are skipped.
    if (n <= 3) continue;
    std::vector<std::string> f = Fields(line);
    const std::string& w = f[0];
    if (w != "archive") endSegment(start);
    if (w != "file") files = nullptr;
    if (w == "option" && f.size() >= 3) {
      // A value may itself contain spaces, as the table list and the letters do, so the remaining
      // fields are joined again.
      std::string value = f[2];
      for (size_t i = 3; i < f.size(); i++) value += " " + f[i];
      r->options.emplace_back(f[1], value);
    } else if (w == "resumed" && f.size() >= 4 && f[2] == "process") {
      // The process numbers of the first run and of its resumes are collected, because temporaries
      // of any of them may have been left behind.
      r->writers.push_back(std::strtol(f[3].c_str(), nullptr, 10));
    } else if (w == "database" && f.size() >= 2 && f[1] == "done") {
      r->databaseDone = true;
      r->plusX = f.size() >= 3 && f[2] == "1";
      r->databaseFiles.clear();
      files = &r->databaseFiles;
    } else if (w == "file" && files && f.size() == 4) {
      FileSum s;
      s.name = Decoded(f[1]);
      s.size = std::strtoll(f[2].c_str(), nullptr, 10);
      s.crc = static_cast<uint32_t>(std::strtoul(f[3].c_str(), nullptr, 16));
      files->push_back(s);
    } else if (w == "archives" && f.size() == 2 && f[1] == "begin") {
      r->archivesBegun = true;
      // A segment starts after its "archives begin" line and is empty until endSegment sets its
      // end. A resumed run can add a segment of its own.
      r->archiveSegments.emplace_back(lines.Offset(), lines.Offset());
      inArchives = true;
    } else if (w == "archive") {
      if (inArchives) r->archivesRecorded++;
    } else if (w == "archives" && f.size() == 2 && f[1] == "done") {
      r->archivesDone = true;
      r->archiveFiles.clear();
      files = &r->archiveFiles;
    } else if (w == "storage" && f.size() >= 2 && f[1] == "begin") {
      r->storageBegun = true;
      r->storageSaved.clear();
      r->storageAbsent.clear();
      // A leading "-" marks a table that did not exist when the copies were made: "-db.upgrades"
      // goes to storageAbsent without the dash.
      for (size_t i = 2; i < f.size(); i++) {
        if (StartsWith(f[i], "-")) r->storageAbsent.push_back(f[i].substr(1));
        else r->storageSaved.push_back(f[i]);
      }
    } else if (w == "storage" && f.size() == 2 && f[1] == "done") {
      r->storageDone = true;
    }
  }
  endSegment(lines.Offset());
  // Without an option line there is nothing to compare a new run with, so the record cannot be
  // used.
  return !r->options.empty();
}

// Splits the new option text as the reader does, then goes through the table below. It does not
// stop at the first difference, so the user sees the full list at once, separated by newline and
// tab.
bool SameOptions(const RunRecord& r, const StrBuf& newOptions, StrBuf* differences) {
  RunRecord now;
  std::string text(newOptions.Text(), newOptions.Length());
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::vector<std::string> f = Fields(text.substr(at, nl - at));
    at = nl + 1;
    std::string value = f.size() > 2 ? f[2] : "";
    for (size_t i = 3; i < f.size(); i++) value += " " + f[i];
    now.options.emplace_back(f[1], value);
  }
  // Pairs a recorded name with the option letter shown in the message. A name that has no row here
  // is not compared.
  struct Shown {
    const char* name;
    const char* option;
  } shown[] = {{"source", "-r"},      {"source-tables", "-r"}, {"map", "-m"},           {"after", "-A"},
               {"upto", "-B"},        {"letters", "-S"},       {"case", "-C"},
               {"skip-archive", "-a"}, {"exact-archive", "-l"}, {"force", "-f"},
               {"vantle-slice", "-z"}};
  auto find = [](const RunRecord& in, const std::string& name) -> const std::string* {
    for (const auto& [n, v] : in.options)
      if (n == name) return &v;
    return nullptr;
  };
  bool same = true;
  auto flag = [](const std::string& v) { return v == "1" ? "given" : "not given"; };
  for (const Shown& s : shown) {
    const std::string* was = find(r, s.name);
    const std::string* is = find(now, s.name);
    std::string a = was ? *was : "", b = is ? *is : "";
    std::string line;
    if (std::string(s.name) == "letters") {
      // The bits decide; the letters as given name them.
      std::vector<std::string> fa = Fields(a), fb = Fields(b);
      // Only the number decides. -Scl is recorded as "34 cl" (0x20 + 0x2) and equals -Slc, and -SA
      // is recorded as 0x1fff, the same as all letters spelled out.
      if (fa[0] == fb[0]) continue;
      auto letters = [](const std::vector<std::string>& f) {
        std::string l = f.size() > 1 ? Decoded(f[1]) : "";
        return l.empty() ? std::string("none") : "'" + l + "'";
      };
      line = "-S: the letters were " + letters(fa) + ", now " + letters(fb);
    } else {
      if (a == b) continue;
      std::string name(s.name);
      if (name == "source") line = "-r: the source was '" + Decoded(a) + "', now '" + Decoded(b) + "'";
      else if (name == "source-tables")
        line = "-r: the source's tables were written since that run (" + ChangedTables(a, b) + ")";
      else if (name == "map") line = "-m: the split map's content differs from the map of that run";
      else if (name == "case")
        line = std::string("-C: was ") + (a == "-1" ? "not given" : a) + ", now " + (b == "-1" ? "not given" : b);
      else if (name == "after" || name == "upto")
        line = std::string(s.option) + ": was " + (a == "0" ? "no bound" : a) + ", now " + (b == "0" ? "no bound" : b);
      else line = std::string(s.option) + ": was " + flag(a) + ", now " + flag(b);
    }
    if (!same) differences->Append("\n\t");
    differences->Append(line.c_str());
    same = false;
  }
  return same;
}

// Sums the regular files directly in the root, in name order, and stops at the first one that
// cannot be read. Directories and links are left out.
bool SumTopFiles(const StrPtr& root, std::vector<FileSum>* files, Error* e) {
  files->clear();
  DIR* d = ::opendir(root.Text());
  if (!d) {
    e->AddSystemError("opendir", root);
    return false;
  }
  std::set<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    std::string n(de->d_name);
    // The marker and the saved storage tables are the run's own bookkeeping and not results of a
    // phase, so they must not end up among the files checked on resume.
    if (n == "." || n == ".." || n == RootClaim::kFileName || StartsWith(n, kSavedPrefix)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    names.insert(n);
  }
  bool ok = true;
  for (const std::string& n : names) {
    FileSum s;
    if (!(ok = SumFile(::dirfd(d), n, &s, e, root))) break;
    files->push_back(s);
  }
  ::closedir(d);
  return ok;
}

// Four fields to a line, as in "file db.rev 8192 0000beef"; the reader takes the size as decimal
// and the checksum as hexadecimal.
StrBuf FileLines(const std::vector<FileSum>& files) {
  StrBuf t;
  char crc[16];
  for (const FileSum& f : files) {
    std::snprintf(crc, sizeof crc, "%08x", f.crc);
    t << "file " << Encoded(StrPtr(f.name.c_str())).c_str() << " " << static_cast<long long>(f.size) << " " << crc
      << "\n";
  }
  return t;
}

bool SumTopFile(const StrPtr& root, const std::string& name, FileSum* sum, Error* e) {
  int dir = ::open(root.Text(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    e->AddSystemError("open", root);
    return false;
  }
  bool ok = SumFile(dir, name, sum, e, root);
  ::close(dir);
  return ok;
}

// Copies the storage tables aside and returns the line that describes the copies. Check e before
// recording that line: a table whose copy failed is still named in it, and a resume would restore
// from that copy.
StrBuf SaveStorageTables(const StrPtr& root, Error* e) {
  StrBuf line("storage begin");
  for (const std::string& t : StorageTables()) {
    PathSys from, to;
    from.Join(root, StrPtr(t.c_str()));
    to.Join(root, StrPtr((kSavedPrefix + t).c_str()));
    struct stat st;
    if (::lstat(from.Text(), &st) != 0) {
      line << " -" << t.c_str();
      continue;
    }
    LbrCopyFile(from, to, true, e);
    line << " " << t.c_str();
  }
  line << "\n";
  return line;
}

// Call this only once "storage done" is recorded. Until then a resume needs the copies to restore
// the tables.
void RemoveSavedStorageTables(const StrPtr& root) {
  for (const std::string& t : StorageTables()) {
    PathSys p;
    p.Join(root, StrPtr((kSavedPrefix + t).c_str()));
    WriteUnlink(p.Text());
  }
}

// ---------------------------------------------------------------- archives

// One run's "archive" lines, matched in list order: the entries a run
// recorded are a subsequence of the list's, so the next line is the only
// one the next entry can be.
class ArchiveRecord::Cursor {
 public:
  Cursor(int fd, off_t from, off_t to) : lines_(fd, from, to) { Advance(); }
  // Moves on only when the entry matches. With a and c recorded and the list a, b, c, the entry b
  // fails and leaves c waiting. Entries must therefore be asked for in the order of the earlier
  // run. Paths compare under the current case mode, revisions exactly.
  bool Match(const StrPtr& afile, const StrPtr& arev) {
    if (!have_) return false;
    if (DbCompareKeyText(afile.Text(), afile.Length(), afile_.data(), static_cast<uint32_t>(afile_.size()),
                         CaseMode()) != 0 ||
        !(arev == StrPtr(arev_.c_str())))
      return false;
    Advance();
    return true;
  }

 private:
  void Advance() {
    have_ = false;
    std::string line;
    while (lines_.Next(&line)) {
      std::vector<std::string> f = Fields(line);
      if (f.size() != 3 || f[0] != "archive") continue;
      afile_ = Decoded(f[1]);
      arev_ = Decoded(f[2]);
      have_ = true;
      return;
    }
  }
  Lines lines_;
  bool have_ = false;
  std::string afile_, arev_;
};

// A null record means a fresh run: there are no cursors, and Finished answers false throughout.
// The claim is kept by pointer and must outlive this object.
ArchiveRecord::ArchiveRecord(RootClaim* claim, const RunRecord* r) : claim_(claim), lastFlush_(NowMs()) {
  if (!r) return;
  resumed_ = r->archivesBegun;
  for (const auto& [from, to] : r->archiveSegments)
    if (to > from) cursors_.push_back(std::make_unique<Cursor>(claim->MarkerFd(), from, to));
}

// Defined here because deleting the cursors needs the complete Cursor type, which only this file
// has.
ArchiveRecord::~ArchiveRecord() = default;

bool ArchiveRecord::Finished(const StrPtr& afile, const StrPtr& arev) {
  bool done = false;
  // Each entry is in at most one run's lines; every cursor is asked, so
  // that none is left behind on an entry another run recorded.
  for (auto& c : cursors_) done = c->Match(afile, arev) || done;
  return done;
}

// Call it once the archive file is complete. The line waits in memory, so after a sudden stop the
// unflushed entries are missing from the record and Finished answers false for them on resume. The
// 2 second limit is tested only on calls to this method, so the last batch needs an explicit
// Flush.
void ArchiveRecord::Completed(const StrPtr& afile, const StrPtr& arev, Error* e) {
  pending_ << "archive " << Encoded(afile).c_str() << " " << Encoded(arev).c_str() << "\n";
  pendingCount_++;
  // In batches: a sync of the target costs the same for one file or many.
  if (pendingCount_ >= Tune("karvex.record.batch") || pending_.Length() >= (1u << 20) ||
      NowMs() - lastFlush_ >= 2000)
    Flush(e);
}

// Were the lines on disk before the files they name, a crash between the two steps would let a
// resume skip an archive whose data was lost.
void ArchiveRecord::Flush(Error* e) {
  lastFlush_ = NowMs();
  if (pendingCount_ == 0) return;
  // The files first, then the lines that say they are complete.
  claim_->SyncRoot(e);
  claim_->Append(pending_, e);
  pending_.Clear();
  pendingCount_ = 0;
}

// ---------------------------------------------------------------- preparing

void PrepareResume(const StrPtr& root, const RunRecord& r, bool skipArchive, Error* e) {
  // Works in a fixed order: restore the storage tables, look through the top of the root, refuse
  // it if something foreign is there, delete leftovers, and last compare the finished phases'
  // files with their recorded sums. The comparison has to come after the restore, since the
  // storage tables may be among those files.
  if (e->IsFailure()) return;
  int dir = ::open(root.Text(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    e->AddSystemError("open", root);
    return;
  }
  auto path = [&](const std::string& name) {
    PathSys p;
    p.Join(root, StrPtr(name.c_str()));
    return StrBuf(p);
  };

  // The storage tables back as they were before the rebuild started on
  // them (copied, so that the saved tables stay until the rebuild is done).
  bool redoStorage = r.storageBegun && !r.storageDone;
  // Begun but not done means that the tables may be half rebuilt.
  if (redoStorage) {
    for (const std::string& t : r.storageSaved) {
      LbrCopyFile(path(kSavedPrefix + t), path(t), true, e);
      if (e->IsFailure()) break;
    }
    // These did not exist before the rebuild, so what is there now was made by it.
    for (const std::string& t : r.storageAbsent) WriteUnlink(path(t).Text());
    for (const std::string& t : StorageTables()) WriteUnlink(path(t + "-rollback").Text());
  }

  // What the run writes at the top of the root, kept or removed by phase.
  std::set<std::string> recorded;
  // Names whose sums are checked at the end. They are exempt from removal below.
  for (const FileSum& f : r.databaseFiles) recorded.insert(f.name);
  if (r.archivesDone)
    for (const FileSum& f : r.archiveFiles) recorded.insert(f.name);
  DIR* d = e->IsFailure() ? nullptr : ::fdopendir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Names are only collected during the scan and removed after it, so a target refused for a stray
  // entry loses none of them.
  std::vector<std::string> remove, removeTrees;
  std::string stray;
  while (d) {
    struct dirent* de = ::readdir(d);
    if (!de) break;
    std::string n(de->d_name);
    if (n == "." || n == ".." || n == RootClaim::kFileName) continue;
    struct stat st;
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool isDir = S_ISDIR(st.st_mode);
    if (!r.databaseDone) {
      // The database phase is redone from nothing: only what it writes may
      // be there (tables, rollback copies, sorted runs, karvex.fix, the
      // repairs root of the consistency checks).
      if (isDir && StartsWith(n, "karvex.repairs.")) removeTrees.push_back(n);
      else if (!isDir) remove.push_back(n);
      else if (stray.empty()) stray = n;
      continue;
    }
    // A directory is expected only once the archive phase has begun; before that it is foreign.
    if (isDir) {
      // The archive tree.
      if (!r.archivesBegun && stray.empty()) stray = n;
      continue;
    }
    if (recorded.count(n)) continue;  // checked below
    // The saved copies stay while the rebuild has to be redone, as another interruption would need
    // them again. Otherwise they are leftovers.
    if (StartsWith(n, kSavedPrefix)) {
      if (!redoStorage) remove.push_back(n);
      continue;
    }
    // Recorded files were passed over above, so a "db." file here belongs to a phase that did not
    // finish. The exception is a storage table after "storage done", which the rebuild may have
    // created. The two named text files are dropped until their phase is done, because that phase
    // will write them again.
    if ((StartsWith(n, "db.") && !(r.storageDone && IsStorageTable(n))) || StartsWith(n, "karvex#") ||
        (n == "oblitlist.txt" && !r.archivesDone) || (n == "storage_upgrade_errors" && !r.storageDone) ||
        IsTemporaryOf(n, r.writers)) {
      remove.push_back(n);
      continue;
    }
    // Archives may lie at the top of the root (a tiny.db).
    if (r.archivesBegun) continue;
    // The first foreign name is enough for the message.
    if (stray.empty()) stray = n;
  }
  if (d) ::closedir(d);
  if (!stray.empty()) Changed(root, "it holds '" + stray + "', which the run did not write", e);
  if (!e->IsFailure()) {
    for (const std::string& n : remove) WriteUnlink(path(n).Text());
    for (const std::string& n : removeTrees) RemoveTree(dir, n);
    // Half-made archive files of the interrupted copy.
    if (r.archivesBegun && !r.archivesDone && !skipArchive) RemoveTemporaries(dir, r.writers);
  }

  // A finished phase's files as it recorded them.
  std::vector<const std::vector<FileSum>*> check = {&r.databaseFiles};
  if (r.archivesDone) check.push_back(&r.archiveFiles);
  for (const auto* list : check) {
    for (const FileSum& f : *list) {
      if (e->IsFailure()) break;
      // A finished rebuild has rewritten these tables, so the sums taken in the earlier phases no
      // longer apply to them.
      if (r.storageDone && IsStorageTable(f.name)) continue;
      FileSum now;
      // Takes SumFile's own message, which is dropped in favour of the one that Changed adds to e.
      Error re;
      if (!SumFile(dir, f.name, &now, &re, root)) Changed(root, "'" + f.name + "' is missing", e);
      else if (now.size != f.size || now.crc != f.crc) Changed(root, "'" + f.name + "' is not the file it wrote", e);
    }
  }
  ::close(dir);
}
