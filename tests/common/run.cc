/*
 * Starts a program in a forked child, gathers its two output streams through poll, and handles
 * scratch directories and files. Both runners follow one order: make the descriptors, fork, wire
 * them to 0, 1 and 2 in the child, close the child's ends in the parent, read until both streams
 * end, then wait for the exit status. The child's side finishes in ExecProgram, which does not
 * return.
 */
#include "tests/common/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

void ExecProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // putenv keeps the pointer instead of a copy, so env must stay alive until execv, which passes
  // the changed environment on.
  for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  // _exit, not exit: the child must not flush stdio buffers or run exit handlers copied from the
  // parent.
  _exit(127);
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                     const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must drop in[1] too: while it held a write end of its own input, it would never
    // read end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    ExecProgram(argv, env);
  }
  close(in[0]);
  // Reads of out[0] and err[0] reach their end only when no write end is left open, the parent's
  // included.
  close(out[1]);
  close(err[1]);
  size_t written = 0;
  if (input.empty()) close(in[1]);
  RunResult r;
  // poll skips a negative descriptor, so -1 marks a stream as finished; open counts the two
  // outputs only.
  struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {input.empty() ? -1 : in[1], POLLOUT, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 3, -1) < 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        char buf[65536];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          open--;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Closing after the last byte is what tells the program its input has ended.
      if (n <= 0 || written == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  if (fds[2].fd >= 0) close(fds[2].fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

RunResult RunProgramOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  // Raw: the terminal passes bytes as they are ("\n" stays "\n").
  struct termios tio;
  // Set before the fork, so the program's first byte already meets a raw terminal.
  if (tcgetattr(slave, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
  }
  int out[2];
  if (pipe(out)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(slave, 2);
    for (int fd : {null, out[0], out[1], slave, master}) close(fd);
    ExecProgram(argv, env);
  }
  close(out[1]);
  close(slave);
  RunResult r;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
  // The pipe ends at the program's exit; the terminal's master reads EIO
  // once the last slave is closed.
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          open--;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/karvex-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in a zero
  // byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) {}
}

std::string ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened gives "", the same as an empty one.
  s << f.rdbuf();
  return s.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}
