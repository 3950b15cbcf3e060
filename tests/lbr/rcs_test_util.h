// Helpers of the RCS tests: a scratch directory, files, the GNU RCS oracle.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "lbr/rcsarchive.h"
#include "support/tunables.h"

namespace rcstest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Single-quotes s for the shell.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command; returns its exit status and standard output.
inline int Run(const std::string& cmd, std::string* out = nullptr) {
  std::string full = cmd + (out ? "" : " >/dev/null") + " 2>/dev/null";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline bool HaveRcs() {
  static int have = -1;
  if (have < 0) have = Run("command -v co && command -v ci && command -v rlog") == 0;
  return have == 1;
}

#define SKIP_WITHOUT_RCS() \
  do { if (!rcstest::HaveRcs()) GTEST_SKIP() << "GNU RCS tools not installed"; } while (0)

// What our reader delivers for a text: CR LF line ends as LF.
inline std::string CrLfToLf(const std::string& s) {
  std::string o;
  o.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    o += s[i];
  }
  return o;
}

// GNU co's text of rev (CR LF made LF as our reader does). False when co fails.
inline bool CoText(const std::string& archive, const std::string& rev, std::string* text) {
  std::string out;
  int st = Run("co -q -p -r" + rev + " " + Quote(archive), &out);
  *text = CrLfToLf(out);
  return st == 0;
}

// A fresh directory, removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/karvex-lbr-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() { Run("rm -rf " + Quote(path_)); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& leaf) const { return path_ + "/" + leaf; }

 private:
  std::string path_;
};

// Our text of rev, reading the archive afresh. Fails the test on error.
inline std::string OurText(const std::string& base, const std::string& rev) {
  RcsArchive a;
  Error e;
  a.Open(StrPtr(base.c_str()), RCS_OPEN_READ, &e, StrPtr(rev.c_str()));
  StrBuf out;
  a.ReadText(StrPtr(rev.c_str()), &out, &e);
  EXPECT_FALSE(e.IsFailure()) << rev << ": " << e.Text().Text();
  return out.String();
}

// Checks content in as rev through a full open/check-in/write/commit.
inline bool CheckinFile(const std::string& base, const std::string& rev, const std::string& content,
                        Error* e, int64_t date = 0) {
  RcsArchive a;
  a.Open(StrPtr(base.c_str()), RCS_OPEN_READ | RCS_OPEN_WRITE, e);
  a.CheckinText(StrPtr(rev.c_str()), StrPtr(content), StrPtr("content"), "qx", "Exp", date, e);
  a.Write(e);
  a.Commit(e);
  return !e->IsFailure();
}

// Settings changed by a test, restored at its end.
struct TunablesGuard {
  ~TunablesGuard() { Tunables::Get().ResetAll(); }
};

}  // namespace rcstest
