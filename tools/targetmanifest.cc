/*
 * Writes a manifest of the tables and files below a directory, and checks a directory against such
 * a manifest. A table is compared by its record count and the MD5 of its records as dump lines,
 * not by the bytes of its file; other files by size and MD5. Writing and checking share
 * TableDigest and WalkFiles, so both see the same lines and the same file order. The check reads
 * the manifest once: table lines first, then file lines merged with the sorted walk. Differences
 * are collected in ManifestCheck, while Error carries what stops the run.
 */
#include "tools/targetmanifest.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>

#include "db/dbcatalog.h"
#include "db/dmvtype.h"

struct Md5::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
};

// ok_ remembers the first failure of any digest call. Later updates then do nothing, and Hex
// reports it, so callers need no check per call.
Md5::Md5() : ctx_(new Ctx) { ok_ = ctx_->md && EVP_DigestInit_ex(ctx_->md, EVP_md5(), nullptr) == 1; }

Md5::~Md5() {
  EVP_MD_CTX_free(ctx_->md);
  delete ctx_;
}

void Md5::Update(const char* p, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_->md, p, n) == 1; }

// Finishes the digest, so call it once and after the last Update. The failure text is not 32 hex
// digits, so IsMd5 rejects it and it can never equal a digest accepted from a manifest.
std::string Md5::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_->md, md, &len) != 1) return "(digest failed)";
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Opens one table for reading, locks it and loads two lines, the current one and the one after it.
// On failure there is no cursor and no line.
TableLineReader::TableLineReader(const std::string& root, int number, Error* e) {
  db_.Attach(StrPtr(root.c_str()), DbTableSet::OPEN_READ, e);
  table_ = db_.GetDb(number, 2);
  db_.LockAll(e);
  if (e->IsFailure()) return;
  locked_ = true;
  rec_ = table_->NewRecord();
  // For these four tables the positions of the date fields are kept, and Fill sets those fields to
  // 0. Records that differ only in such dates therefore give the same line and the same digest.
  if (number == DBT_UPGRADES || number == DBT_STORAGE || number == DBT_STORAGESH || number == DBT_STORAGESX) {
    const DbRecord& l = table_->Layout();
    for (int i = 0; i < l.Count(); i++)
      if (l.Field(i).type == &DmvTypeDate::Get()) dates_.push_back(i);
  }
  cursor_ = std::make_unique<DbCursor>(table_);
  jnl_.SetThreshold(UINT32_MAX);
  Fill(&cur_, &haveCur_, e);
  Fill(&next_, &haveNext_, e);
}

// The cursor and the record go before the table set they came from is unlocked and closed. locked_
// is set only after LockAll succeeded, so a failed open is not unlocked.
TableLineReader::~TableLineReader() {
  cursor_.reset();
  if (rec_) table_->FreeRecord(rec_);
  if (locked_) db_.UnlockAll();
  Error ce;
  db_.Close(&ce);
}

// Swapping moves the line read ahead into place without copying it; Fill then overwrites the old
// buffer.
void TableLineReader::Advance(Error* e) {
  cur_.swap(next_);
  haveCur_ = haveNext_;
  Fill(&next_, &haveNext_, e);
}

// Reads the next record and renders it as a dump line without its final newline. At the end of the
// table or after an error, have stays false.
void TableLineReader::Fill(std::string* out, bool* have, Error* e) {
  *have = false;
  if (e->IsFailure() || !cursor_ || !cursor_->Next(rec_, e)) return;
  for (int f : dates_) table_->Layout().SetInt(rec_, f, 0);
  jnl_.ClearOutput();
  jnl_.PutRecord(table_->Name(), table_->Layout(), DBJ_PV, rec_, e);
  out->assign(jnl_.Output().Text(), jnl_.Output().Length());
  if (!out->empty() && out->back() == '\n') out->pop_back();
  *have = true;
  // Counts records read, including the one read ahead, so it is the table's total only once the
  // reader has run to the end.
  count_++;
}

namespace {

bool IsPath(const std::string& p, mode_t* mode = nullptr) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  if (mode) *mode = st.st_mode;
  return true;
}

// The record count and the MD5 of the dump lines of one table.
void TableDigest(const std::string& root, int n, int64_t* count, std::string* md5, Error* e) {
  TableLineReader t(root, n, e);
  Md5 m;
  while (!e->IsFailure() && t.Have()) {
    m.Update(t.Cur().data(), t.Cur().size());
    // Fill dropped the newline, so it is put back here and the digest covers whole lines.
    m.Update("\n", 1);
    t.Advance(e);
  }
  *count = t.Count();
  *md5 = m.Hex();
}

using FileFn = std::function<void(const std::string& rel, int64_t size, const std::string& md5)>;

// Every regular file below dir but the db.* files at its top, each
// directory's entries sorted by name, directories where they sort.
void WalkFiles(const std::string& dir, const std::string& rel, const FileFn& fn, Error* e) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  } else if (rel.empty()) {
    // Only a top directory that cannot be opened is an error here.
    e->AddSystemError("opendir", StrPtr(dir.c_str()));
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    // Also stops the walk after a failure inside a subdirectory or in fn.
    if (e->IsFailure()) return;
    std::string path = dir + "/" + n, r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    // lstat does not follow symbolic links, so a link is neither descended into nor listed.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      WalkFiles(path, r, fn, e);
      continue;
    }
    // The db.* files are left out at the top only, where table lines cover tables by their
    // records; a db.* file further down is listed like any other.
    if (!S_ISREG(st.st_mode) || (rel.empty() && n.compare(0, 3, "db.") == 0)) continue;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      e->AddSystemError("open", StrPtr(path.c_str()));
      return;
    }
    Md5 md5;
    std::vector<char> buf(1 << 16);
    size_t got;
    while ((got = std::fread(buf.data(), 1, buf.size(), f)) > 0) md5.Update(buf.data(), got);
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) {
      e->AddSystemError("read", StrPtr(path.c_str()));
      return;
    }
    fn(r, static_cast<int64_t>(st.st_size), md5.Hex());
  }
}

// The order of the walk: path component by component, each by its bytes.
int WalkOrder(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  for (;;) {
    size_t ea = a.find('/', i), eb = b.find('/', j);
    if (ea == std::string::npos) ea = a.size();
    if (eb == std::string::npos) eb = b.size();
    int c = a.compare(i, ea - i, b, j, eb - j);
    if (c != 0) return c;
    bool endA = ea == a.size(), endB = eb == b.size();
    // All components so far are equal: the path that ends first comes first, and two that end
    // together are the same path.
    if (endA || endB) return endA == endB ? 0 : endA ? -1 : 1;
    i = ea + 1;
    j = eb + 1;
  }
}

// Reads the manifest one line at a time.
class ManifestReader {
 public:
  // Keeps the pointer, not a copy, so the name must outlive the reader.
  ManifestReader(const char* file, Error* e) : name_(file) {
    f_ = std::fopen(file, "rb");
    if (!f_) e->AddSystemError("open", StrPtr(file));
  }
  ~ManifestReader() {
    if (f_) std::fclose(f_);
  }
  ManifestReader(const ManifestReader&) = delete;
  ManifestReader& operator=(const ManifestReader&) = delete;

  // The next line, without its newline; false at the end.
  bool Next(std::string* line, Error* e) {
    line->clear();
    if (!f_) return false;
    int c;
    while ((c = std::fgetc(f_)) != EOF && c != '\n') line->push_back(static_cast<char>(c));
    if (std::ferror(f_)) {
      e->AddSystemError("read", StrPtr(name_));
      return false;
    }
    // A last line without a newline still counts as a line; only an end of file with nothing read
    // ends the input. Blank lines are returned and numbered.
    if (c == EOF && line->empty()) return false;
    number_++;
    return true;
  }
  int Number() const { return number_; }

 private:
  const char* name_;
  FILE* f_ = nullptr;
  int number_ = 0;
};

bool ParseCount(const std::string& s, int64_t* n) {
  // Eighteen digits at most reach 10^18 - 1, which fits int64_t, so the sum cannot overflow. Signs
  // and blanks are refused.
  if (s.empty() || s.size() > 18) return false;
  *n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    *n = *n * 10 + (c - '0');
  }
  return true;
}

bool IsMd5(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

struct FileLine {
  std::string path, md5;
  int64_t size = 0;
};

// "file PATH BYTES MD5"; PATH may hold spaces.
bool ParseFileLine(const std::string& line, FileLine* out) {
  // Splits from the right, since only the path may hold spaces. In "file a b.txt 12 MD5" the last
  // space precedes the digest and the one before it precedes 12, which leaves "a b.txt" as the
  // path.
  size_t last = line.rfind(' ');
  if (line.compare(0, 5, "file ") != 0 || last == std::string::npos || last < 5) return false;
  size_t mid = line.rfind(' ', last - 1);
  if (mid == std::string::npos || mid <= 5) return false;
  out->path = line.substr(5, mid - 5);
  out->md5 = line.substr(last + 1);
  return ParseCount(line.substr(mid + 1, last - mid - 1), &out->size) && IsMd5(out->md5) && !out->path.empty();
}

class Checker {
 public:
  Checker(const std::string& root, ManifestCheck* out) : root_(root), out_(out) {}
  void Run(const char* file, Error* e);

 private:
  // Prints the difference at once and keeps it for the caller; the check goes on.
  void Problem(const std::string& table, const std::string& record, const char* rule, const std::string& message) {
    std::printf("manifest: %s\n", message.c_str());
    out_->problems.push_back({table, -1, record, rule, message});
  }
  void Format(int line, const std::string& why) {
    Problem("", "", "manifest-format", "line " + std::to_string(line) + " of the manifest: " + why);
  }
  void Table(const std::string& line, int number, Error* e);
  // The file lines before rel: missing; rel's own: compared.
  void File(const std::string& rel, int64_t size, const std::string& md5, Error* e);
  bool NextFile(Error* e);

  const std::string& root_;
  ManifestCheck* out_;
  std::unique_ptr<ManifestReader> in_;
  std::map<std::string, bool> listed_;  // table names of the manifest
  // The manifest's file line not yet matched, valid while haveFile_ is true.
  FileLine file_;
  bool haveFile_ = false;
  // The last accepted path, against which NextFile checks the order.
  std::string lastPath_;
};

void Checker::Table(const std::string& line, int number, Error* e) {
  std::vector<std::string> w;
  // The loop runs up to and including the line's length, so a trailing space yields an empty last
  // word, and doubled spaces an empty one between; both make the line invalid.
  for (size_t i = 0; i <= line.size();) {
    size_t sp = line.find(' ', i);
    if (sp == std::string::npos) sp = line.size();
    w.push_back(line.substr(i, sp - i));
    i = sp + 1;
  }
  int64_t count = 0;
  if (w.size() != 4 || !ParseCount(w[2], &count) || !IsMd5(w[3])) return Format(number, "not a table line");
  Error unknown;
  // A name holding '%' is never looked up and counts as unknown.
  int n = w[1].find('%') == std::string::npos ? DbCatalog::FindTable(StrPtr(w[1].c_str()), &unknown, nullptr) : -1;
  if (n < 0) return Format(number, "no table of the catalogue is named " + w[1]);
  if (listed_.count(w[1])) return Format(number, "table " + w[1] + " listed twice");
  // Set only for a well-formed line. The table of a malformed line stays unlisted, so if its file
  // exists, Run reports it as extra too.
  listed_[w[1]] = true;
  out_->tables++;
  if (!IsPath(root_ + "/" + w[1])) return Problem(w[1], "", "table-missing", w[1] + ": in the manifest, no table file");
  int64_t have = 0;
  std::string md5;
  // A separate Error, so that one unreadable table becomes a difference and the remaining tables
  // are still checked.
  Error te;
  TableDigest(root_, n, &have, &md5, &te);
  if (te.IsFailure()) {
    StrBuf text;
    te.Format(&text, 0);
    std::string t(text.Text(), text.Length());
    // Keeps the message on one line and free of tabs.
    std::replace(t.begin(), t.end(), '\n', ' ');
    std::replace(t.begin(), t.end(), '\t', ' ');
    return Problem(w[1], "", "table-read", w[1] + ": cannot be read: " + t);
  }
  // A wrong count is reported alone, since the digest would then differ as well.
  if (have != count)
    return Problem(w[1], "", "table-count",
                   w[1] + ": " + std::to_string(have) + " records, the manifest says " + std::to_string(count));
  if (md5 != w[3]) Problem(w[1], "", "table-digest", w[1] + ": records digest " + md5 + ", the manifest says " + w[3]);
  (void)e;
}

// Moves file_ to the next usable file line. Bad lines are reported and skipped.
bool Checker::NextFile(Error* e) {
  std::string line;
  haveFile_ = false;
  while (in_->Next(&line, e)) {
    if (line.empty() || line[0] == '#') continue;
    FileLine f;
    if (!ParseFileLine(line, &f)) {
      Format(in_->Number(), line.compare(0, 6, "table ") == 0 ? "a table line after the file lines" : "not a file line");
      continue;
    }
    // Equal paths are refused too, so accepted paths strictly ascend, which the merge in File
    // relies on.
    if (!lastPath_.empty() && WalkOrder(lastPath_, f.path) >= 0) {
      Format(in_->Number(), "file " + f.path + " out of order");
      continue;
    }
    lastPath_ = f.path;
    file_ = f;
    haveFile_ = true;
    out_->files++;
    return true;
  }
  return false;
}

// One merge step, called for each file of the walk in order. With a and c in the manifest and b
// and c on disk, the call for b reports a missing and b extra and leaves c waiting; the call for c
// then matches it.
void Checker::File(const std::string& rel, int64_t size, const std::string& md5, Error* e) {
  while (haveFile_ && WalkOrder(file_.path, rel) < 0) {
    Problem("", file_.path, "file-missing", "file " + file_.path + ": in the manifest, missing");
    NextFile(e);
  }
  if (!haveFile_ || WalkOrder(file_.path, rel) != 0)
    return Problem("", rel, "file-extra", "file " + rel + ": not in the manifest");
  if (size != file_.size)
    Problem("", rel, "file-size",
            "file " + rel + ": " + std::to_string(size) + " bytes, the manifest says " + std::to_string(file_.size));
  else if (md5 != file_.md5)
    Problem("", rel, "file-digest", "file " + rel + ": digest " + md5 + ", the manifest says " + file_.md5);
  NextFile(e);
}

void Checker::Run(const char* file, Error* e) {
  in_ = std::make_unique<ManifestReader>(file, e);
  if (e->IsFailure()) return;
  // The table lines, up to the first file line.
  std::string line;
  while (in_->Next(&line, e)) {
    if (line.empty() || line[0] == '#') continue;
    // Leaves the first file line in line for use below. At the end of the manifest Next has
    // emptied it.
    if (line.compare(0, 5, "file ") == 0) break;
    if (line.compare(0, 6, "table ") != 0) {
      Format(in_->Number(), "neither a table nor a file line");
      continue;
    }
    Table(line, in_->Number(), e);
    line.clear();
  }
  if (e->IsFailure()) return;
  // Table files the manifest does not list.
  for (int n = 0; n < DbCatalog::TableCount(); n++) {
    const char* name = DbCatalog::Table(n).name;
    if (!listed_.count(name) && IsPath(root_ + "/" + name))
      Problem(name, "", "table-extra", std::string(name) + ": table file not in the manifest");
  }
  // The first file line was read by the table loop.
  if (!line.empty()) {
    FileLine f;
    if (ParseFileLine(line, &f)) {
      // NextFile did not read this line, so its state is set here; without lastPath_ the second
      // file line would escape the order check.
      lastPath_ = f.path;
      file_ = f;
      haveFile_ = true;
      out_->files++;
    } else {
      Format(in_->Number(), "not a file line");
      NextFile(e);
    }
  }
  WalkFiles(root_, std::string(), [&](const std::string& rel, int64_t size, const std::string& md5) {
    File(rel, size, md5, e);
  }, e);
  // After a broken walk the rest of the manifest was never compared, and reporting it as missing
  // would be false.
  if (e->IsFailure()) return;
  // What remains sorts after the last file found.
  while (haveFile_) {
    Problem("", file_.path, "file-missing", "file " + file_.path + ": in the manifest, missing");
    NextFile(e);
  }
}

}  // namespace

// Tables go first, in catalogue order, then files in walk order, as Run expects. After a failure
// the output is left incomplete.
void WriteTargetManifest(const std::string& target, const char* file, Error* e) {
  FILE* out = std::fopen(file, "w");
  if (!out) {
    e->AddSystemError("open", StrPtr(file));
    return;
  }
  std::fprintf(out, "# karvex-db compare manifest: table NAME RECORDS MD5-of-dump-lines; file PATH BYTES MD5\n");
  for (int n = 0; n < DbCatalog::TableCount() && !e->IsFailure(); n++) {
    const DbTableDesc& d = DbCatalog::Table(n);
    if (!IsPath(target + "/" + d.name)) continue;
    int64_t count = 0;
    std::string md5;
    TableDigest(target, n, &count, &md5, e);
    if (!e->IsFailure()) std::fprintf(out, "table %s %" PRId64 " %s\n", d.name, count, md5.c_str());
  }
  if (!e->IsFailure())
    WalkFiles(target, std::string(), [out](const std::string& rel, int64_t size, const std::string& md5) {
      std::fprintf(out, "file %s %" PRId64 " %s\n", rel.c_str(), size, md5.c_str());
    }, e);
  // Buffered output may only fail when flushed, so closing is checked; an earlier error is kept.
  if (std::fclose(out) != 0 && !e->IsFailure()) e->AddSystemError("write", StrPtr(file));
}

// Differences do not set e: the caller must look at out->problems. After a failure no summary is
// printed.
void CheckTargetManifest(const std::string& root, const char* file, ManifestCheck* out, Error* e) {
  DbCatalog::Build();
  Checker c(root, out);
  c.Run(file, e);
  if (e->IsFailure()) return;
  size_t n = out->problems.size();
  std::printf("manifest: %" PRId64 " table(s) and %" PRId64 " file(s) checked, %zu difference(s)\n", out->tables,
              out->files, n);
  std::fflush(stdout);
}
