/*
 * Gives fuzz targets one scratch directory per process, plus helpers to fill it, read it back and
 * capture standard output. A target writes its input below FuzzDir(), runs the code under test and
 * compares the files afterwards. A broken property ends in abort(), which the fuzzer records as a
 * crash.
 */
#include "tests/fuzz/fuzz.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

const std::string& FuzzDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/karvex-fuzz.XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::string d(buf.data());
    // Left behind only when the process is killed.
    static struct Remover {
      // Its own copy, because dir finishes construction after remover and is therefore destroyed
      // before it at exit.
      std::string d;
      ~Remover() { std::system(("rm -rf '" + d + "'").c_str()); }
    } remover{d};
    return d;
  }();
  return dir;
}

static void RemoveTree(const std::string& path) {
  struct stat st;
  // lstat does not follow links: a link to a directory is unlinked and its target stays untouched.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") RemoveTree(path + "/" + n);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

void FuzzFreshDir(const std::string& dir) {
  RemoveTree(dir);
  ::mkdir(dir.c_str(), 0777);
}

void FuzzWrite(const std::string& path, const std::string& bytes) {
  // The destructor flushes and closes the stream, so the bytes are readable on return.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string FuzzRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string FuzzListing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  // readdir promises no order; sorted, equal directories give equal text.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

void FuzzCheck(bool ok, const char* what, const std::string& detail) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property broken: %s\n%s\n", what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

int FuzzRedirectStdout(const std::string& path) {
  // Text already buffered must reach the old stdout before descriptor 1 moves.
  std::fflush(stdout);
  int saved = ::dup(1);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ::dup2(fd, 1);
  ::close(fd);
  // The caller hands this to FuzzRestoreStdout, which closes it.
  return saved;
}

void FuzzRestoreStdout(int saved) {
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
}
