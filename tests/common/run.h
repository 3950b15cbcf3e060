// Runs a program and captures what it writes, for end-to-end tests.
#pragma once

#include <string>
#include <vector>

struct RunResult {
  int status = -1;  // exit status 0-255, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// In a forked child: adds the environment entries "NAME=value" and runs
// argv[0] (a path) with the arguments; ends the child with 127 when it
// cannot.
[[noreturn]] void ExecProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Runs argv[0] (a path) with the arguments, an optional standard input text,
// and extra environment entries "NAME=value". Waits for it to end.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                     const std::vector<std::string>& env = {});

// Runs argv[0] as RunProgram does, but with standard error on a pseudo
// terminal (standard output still a pipe, standard input /dev/null), so
// that the program sees a terminal there. err holds what the terminal
// received, byte for byte (no line-end translation).
RunResult RunProgramOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// A fresh empty directory under the system's temporary folder; removed by
// the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);
