/*
 * Wraps file-changing system calls so that environment variables can make chosen calls fail or
 * come up short, or kill, signal, pause or stop the process at chosen points. Each wrapper asks
 * Hit first, which counts the call by class and returns the errno to fail with; on 0 the real call
 * is made. The fault and signal lists are parsed before main and a malformed one ends the process,
 * while the other variables are read at first use. The counters are not synchronised, so numbered
 * calls need a fixed order; FaultCountsCalls tells when.
 */
#include "support/faultfs.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The position of a name is its class number, so this order must match the FAULT_ constants.
const char* const kClassNames[FAULT_CLASSES] = {"write", "sync", "rename", "mkdir"};

struct ErrnoName {
  const char* name;
  int value;
};
const ErrnoName kErrnos[] = {{"eio", EIO},     {"enospc", ENOSPC}, {"edquot", EDQUOT}, {"efbig", EFBIG},
                             {"erofs", EROFS}, {"eacces", EACCES}, {"eperm", EPERM},   {"exdev", EXDEV}};

// One item of KARVEX_FAULT.
struct FaultItem {
  int cls = 0;
  long n = 0;           // the call that fails (or is cut short), from 1
  bool onward = false;  // every later call fails too
  bool cut = false;     // a short write; the call after it fails
  int err = EIO;
};

// The counts are per class and shared by all items of that class. An unarmed plan counts nothing;
// the word "count" alone arms it.
struct FaultPlan {
  bool armed = false;
  bool count = false;
  static constexpr int kMaxItems = 8;
  FaultItem items[kMaxItems];
  int nitems = 0;
  long calls[FAULT_CLASSES] = {};
};

// Takes digits alone, at most 12, so a 64-bit long cannot overflow. Zero is refused because calls
// are numbered from 1.
bool ParseLong(const std::string& s, long* out) {
  if (s.empty() || s.size() > 12) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return v > 0;
}

bool ParseErrno(const std::string& s, int* out) {
  for (const ErrnoName& n : kErrnos) {
    if (strcasecmp(s.c_str(), n.name) == 0) {
      *out = n.value;
      return true;
    }
  }
  return false;
}

// "CLASS:N[+][:short][:ERRNO]"
bool ParseItem(const std::string& text, FaultItem* item) {
  std::string parts[4];
  int count = 0;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    if (count == 4) return false;
    parts[count++] = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (count < 2) return false;
  item->cls = -1;
  for (int c = 0; c < FAULT_CLASSES; c++)
    if (parts[0] == kClassNames[c]) item->cls = c;
  if (item->cls < 0) return false;
  std::string n = parts[1];
  if (!n.empty() && n.back() == '+') {
    item->onward = true;
    n.pop_back();
  }
  if (!ParseLong(n, &item->n)) return false;
  int next = 2;
  if (next < count && parts[next] == "short") {
    if (item->cls != FAULT_WRITE) return false;
    item->cut = true;
    // ENOSPC is the default for a short write; an errno name after it replaces it.
    // "write:3:short:eio" cuts write 3 and fails write 4 with EIO.
    item->err = ENOSPC;
    next++;
  }
  if (next < count && !ParseErrno(parts[next++], &item->err)) return false;
  return next == count;
}

FaultPlan* plan = nullptr;

void PrintCounts() {
  char line[160];
  int len = std::snprintf(line, sizeof line, "karvex fault counts: write=%ld sync=%ld rename=%ld mkdir=%ld\n",
                          plan->calls[FAULT_WRITE], plan->calls[FAULT_SYNC], plan->calls[FAULT_RENAME],
                          plan->calls[FAULT_MKDIR]);
  if (len > 0) {
    ssize_t ignored = ::write(2, line, static_cast<size_t>(len));
    (void)ignored;
  }
}

// _Exit skips exit handlers and destructors, whose objects may not exist yet before main; stderr
// is therefore flushed by hand.
[[noreturn]] void BadPlan(const char* text) {
  std::fprintf(stderr, "karvex: KARVEX_FAULT '%s' is not a fault list (see support/faultfs.h)\n", text);
  std::fflush(stderr);
  std::_Exit(255);
}

FaultPlan* Load() {
  static FaultPlan p;
  const char* env = std::getenv("KARVEX_FAULT");
  if (!env || !*env) return &p;
  std::string all(env);
  size_t start = 0;
  for (;;) {
    size_t comma = all.find(',', start);
    std::string word = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (word == "count") {
      p.count = true;
    } else {
      // The limit is tested first because ParseItem writes straight into the next slot. An empty
      // word, as after a trailing comma, is refused too.
      if (p.nitems == FaultPlan::kMaxItems || !ParseItem(word, &p.items[p.nitems])) BadPlan(env);
      p.nitems++;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  p.armed = true;
  return &p;
}

inline FaultPlan* Plan() {
  if (!plan) {
    plan = Load();
    if (plan->count) std::atexit(PrintCounts);
  }
  return plan;
}

// Counts a call of cls. Returns the error it must fail with, or 0; for a
// write, *n may be lowered to cut it short.
int Hit(int cls, size_t* n) {
  FaultPlan* p = Plan();
  if (!p->armed) return 0;
  long k = ++p->calls[cls];
  for (int i = 0; i < p->nitems; i++) {
    const FaultItem& f = p->items[i];
    if (f.cls != cls) continue;
    // For "write:3:short" a third write of 10 bytes is cut to 5 and the fourth fails; with "3+"
    // those after the fourth fail too.
    long failsAt = f.cut ? f.n + 1 : f.n;
    if (f.cut && k == f.n && n) {
      *n /= 2;
      if (*n == 0) return f.err;  // a byte cannot be halved: fail it
      return 0;
    }
    if (k == failsAt || (f.onward && k > failsAt)) return f.err;
  }
  return 0;
}

// Read before main: a KARVEX_FAULT that cannot be read ends the process
// before it touched any file.
[[maybe_unused]] const bool loadedAtStart = Plan() != nullptr;

}  // namespace

bool FaultArmed() { return Plan()->armed; }

// Hit may halve n, and the real write then returns a true short count, which the caller must
// handle as it would any other.
ssize_t FaultWrite(int fd, const void* buf, size_t n) {
  if (int err = Hit(FAULT_WRITE, &n)) {
    errno = err;
    return -1;
  }
  return ::write(fd, buf, n);
}

ssize_t FaultPwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (int err = Hit(FAULT_WRITE, &n)) {
    errno = err;
    return -1;
  }
  return ::pwrite(fd, buf, n, offset);
}

// Counted as a write. The null offsets make the kernel use and advance both files' own positions.
ssize_t FaultCopyRange(int in, int out, size_t n) {
  if (int err = Hit(FAULT_WRITE, &n)) {
    errno = err;
    return -1;
  }
  return ::copy_file_range(in, nullptr, out, nullptr, n, 0);
}

// A clone has no length, so it can fail but not be cut short; it shares the write counter.
int FaultClone(int out, int in) {
  if (int err = Hit(FAULT_WRITE, nullptr)) {
    errno = err;
    return -1;
  }
  return ::ioctl(out, FICLONE, in);
}

// Shares its counter with FaultSyncfs, so "sync:2" means the second of either call.
int FaultFsync(int fd) {
  if (int err = Hit(FAULT_SYNC, nullptr)) {
    errno = err;
    return -1;
  }
  return ::fsync(fd);
}

int FaultSyncfs(int fd) {
  if (int err = Hit(FAULT_SYNC, nullptr)) {
    errno = err;
    return -1;
  }
  return ::syncfs(fd);
}

int FaultRename(const char* from, const char* to) {
  if (int err = Hit(FAULT_RENAME, nullptr)) {
    errno = err;
    return -1;
  }
  return ::rename(from, to);
}

int FaultMkdir(const char* path, mode_t mode) {
  if (int err = Hit(FAULT_MKDIR, nullptr)) {
    errno = err;
    return -1;
  }
  return ::mkdir(path, mode);
}

namespace {

// The calls left before the kill point; 0: none (read once).
int64_t& KillLeft() {
  static int64_t left = [] {
    const char* v = std::getenv("KARVEX_KILL_AT");
    char* rest = nullptr;
    long long n = v ? std::strtoll(v, &rest, 10) : 0;
    // The whole text must be a positive number: "5x", "0" or an empty value leaves the kill point
    // off instead of ending the process.
    return v && *v && rest && !*rest && n > 0 ? static_cast<int64_t>(n) : int64_t{0};
  }();
  return left;
}

// KARVEX_SIGNAL_AT: up to four items "N:SIG", SIG one of INT, TERM, HUP
// (with or without "SIG").
struct SignalAt {
  int64_t at = 0;
  int sig = 0;
};
constexpr int kMaxSignals = 4;

// Case matters here, unlike for errno names. 0 stands for an unknown name and makes the list
// invalid.
int SignalByName(std::string name) {
  if (name.rfind("SIG", 0) == 0) name = name.substr(3);
  if (name == "INT") return SIGINT;
  if (name == "TERM") return SIGTERM;
  if (name == "HUP") return SIGHUP;
  return 0;
}

// The items of KARVEX_SIGNAL_AT, read once; a value that cannot be read
// ends the process before it touched any file, like a bad KARVEX_FAULT.
const std::vector<SignalAt>& SignalPlan() {
  static const std::vector<SignalAt> plan = [] {
    std::vector<SignalAt> items;
    const char* env = std::getenv("KARVEX_SIGNAL_AT");
    if (!env || !*env) return items;
    std::string all(env);
    size_t start = 0;
    for (;;) {
      size_t comma = all.find(',', start);
      std::string word = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      size_t colon = word.find(':');
      long n = 0;
      SignalAt item;
      if (colon == std::string::npos || !ParseLong(word.substr(0, colon), &n) ||
          !(item.sig = SignalByName(word.substr(colon + 1))) || items.size() == kMaxSignals) {
        std::fprintf(stderr, "karvex: KARVEX_SIGNAL_AT '%s' is not a list of CALL:SIGNAL (see support/faultfs.h)\n",
                     env);
        std::fflush(stderr);
        std::_Exit(255);
      }
      item.at = n;
      items.push_back(item);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // The calls are this process's: a program it runs counts its own.
    ::unsetenv("KARVEX_SIGNAL_AT");
    return items;
  }();
  return plan;
}

// The comparison always holds; the point is the call, which parses the list before main.
[[maybe_unused]] const bool signalsReadAtStart = SignalPlan().size() < kMaxSignals + 1;

}  // namespace

// Counts together with FaultRename, as FaultMkdirat does with FaultMkdir.
int FaultRenameat(int fromDir, const char* from, int toDir, const char* to) {
  if (int err = Hit(FAULT_RENAME, nullptr)) {
    errno = err;
    return -1;
  }
  return ::renameat(fromDir, from, toDir, to);
}

int FaultMkdirat(int dir, const char* name, mode_t mode) {
  if (int err = Hit(FAULT_MKDIR, nullptr)) {
    errno = err;
    return -1;
  }
  return ::mkdirat(dir, name, mode);
}


// A signal point counts calls too: the order of one thread keeps it where
// the test put it.
bool FaultCountsCalls() { return FaultArmed() || KillLeft() > 0 || !SignalPlan().empty(); }

// With KARVEX_KILL_AT=3 the third call ends the process. The countdown rests at 0 when off, and
// SIGKILL leaves no handler or cleanup a chance to run.
void KillPoint() {
  int64_t& left = KillLeft();
  if (left > 0 && --left == 0) ::kill(::getpid(), SIGKILL);
  const std::vector<SignalAt>& signals = SignalPlan();
  if (signals.empty()) return;
  static int64_t calls = 0;
  calls++;
  for (const SignalAt& s : signals)
    if (s.at == calls) ::raise(s.sig);
}

// KARVEX_GAP is "TEXT:DIR", split at the first colon. The first path that contains TEXT is written
// to DIR/at, and the call then waits for DIR/go to appear, which lets another process act in
// between. Later calls return at once.
void GapPoint(const char* path) {
  static std::string text, dir;
  static const bool armed = [] {
    const char* v = std::getenv("KARVEX_GAP");
    if (!v) return false;
    std::string s(v);
    size_t colon = s.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return false;
    text = s.substr(0, colon);
    dir = s.substr(colon + 1);
    return true;
  }();
  static bool done = false;
  if (!armed || done || !std::strstr(path, text.c_str())) return;
  done = true;
  std::string at = dir + "/at", go = dir + "/go";
  int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, path, std::strlen(path));
    (void)ignored;
    ::close(fd);
  }
  // After 6000 waits of 10 ms, about a minute, the process goes on without the go file.
  for (int i = 0; i < 6000 && ::access(go.c_str(), F_OK) != 0; i++) ::usleep(10000);
}

// SIGSTOP cannot be caught, so the process halts here until it receives SIGCONT.
void StopPoint(const char* name) {
  static const char* at = std::getenv("KARVEX_STOP_AT");
  if (at && std::strcmp(at, name) == 0) ::raise(SIGSTOP);
}
