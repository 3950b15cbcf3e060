#include "tests/e2e/e2e.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>

std::string BinPath(const char* name) {
  std::string path = KARVEX_BIN_DIR "/";
  path += name;
  return path;
}

std::string FixturePath(const char* name) {
  std::string path = KARVEX_SOURCE_DIR "/tests/fixtures/";
  path += name;
  return path;
}

void ReplayFixtures(const std::string& root, const std::vector<std::string>& fixtures) {
  std::vector<std::string> args = {BinPath("karvex-db"), "replay", root};
  for (const auto& f : fixtures) args.push_back(FixturePath(f.c_str()));
  RunResult r = RunProgram(args, "", {"QXDEBUG=dbopen.nofsync=1"});
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string DumpRoot(const std::string& root) {
  RunResult r = RunProgram({BinPath("karvex-db"), "dump", root});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::vector<std::string> DumpLines(const std::string& dump, const std::string& table) {
  std::vector<std::string> out;
  std::istringstream in(dump);
  std::string line;
  std::string tag = "@" + table + "@ ";
  while (std::getline(in, line)) {
    size_t at = line.find(' ');
    if (at == std::string::npos) continue;
    at = line.find(' ', at + 1);
    if (at != std::string::npos && line.compare(at + 1, tag.size(), tag) == 0) out.push_back(line);
  }
  return out;
}

static void Walk(const std::string& dir, const std::string& rel, std::map<std::string, std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) Walk(p, rel + n + "/", out);
    else (*out)[rel + n] = ReadFileText(p);
  }
  closedir(d);
}

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  Walk(dir, "", &out);
  return out;
}

RunResult RunKarvex(std::vector<std::string> args, const std::vector<std::string>& env) {
  args.insert(args.begin(), BinPath("karvex"));
  std::vector<std::string> full = env;
  full.push_back("QXDEBUG=dbopen.nofsync=1");
  return RunProgram(args, "", full);
}

std::vector<std::string> DumpWords(const std::string& line, const std::string& table) {
  std::string tag = "@" + table + "@ ";
  std::string rest = line.substr(line.find(tag) + tag.size());
  std::vector<std::string> words;
  size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] == '@') {
      std::string w;
      size_t j = i + 1;
      for (; j < rest.size(); j++) {
        if (rest[j] == '@' && j + 1 < rest.size() && rest[j + 1] == '@') {
          w += '@';
          j++;
        } else if (rest[j] == '@') {
          break;
        } else {
          w += rest[j];
        }
      }
      words.push_back(w);
      i = j + 2;
    } else {
      size_t j = rest.find(' ', i);
      words.push_back(rest.substr(i, j - i));
      i = j == std::string::npos ? rest.size() : j + 1;
    }
  }
  return words;
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
