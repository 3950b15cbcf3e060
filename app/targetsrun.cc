#include "app/targetsrun.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/rootcheck.h"
#include "app/runsequence.h"
#include "app/runsummary.h"
#include "app/targetsfile.h"
#include "split/splitmap.h"
#include "support/msgkarvex.h"
#include "support/progress.h"
#include "support/rootclaim.h"
#include "support/stopsignal.h"
#include "support/tunables.h"
#include "support/workers.h"
#include "tools/jsonreport.h"

extern char** environ;

namespace {

constexpr const char* kGateVariable = "KARVEX_TARGETS_GATE";
constexpr int kReadyFd = 3;
constexpr int kGoFd = 4;

// The gate descriptors named by the environment, and the parent's process
// id, or false.
bool GateFds(int* ready, int* go, long* parent) {
  const char* v = std::getenv(kGateVariable);
  if (!v) return false;
  return std::sscanf(v, "%d,%d,%ld", ready, go, parent) == 3 && *ready >= 0 && *go >= 0;
}

}  // namespace

bool TargetsChild() {
  int r, g;
  long p;
  return GateFds(&r, &g, &p);
}

void TargetsChildSetup() {
  int r, g;
  long parent;
  if (!GateFds(&r, &g, &parent)) return;
  // A target whose parent is gone has no one to show its lines or its end:
  // it stops at its next safe point as on SIGTERM (its target left marked
  // incomplete) instead of writing on unseen. Its lines then go nowhere:
  // a write to the closed pipe fails instead of ending the process before
  // it has closed its target.
  std::signal(SIGPIPE, SIG_IGN);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != static_cast<pid_t>(parent)) ::raise(SIGTERM);
}

bool TargetsGate() {
  int ready, go;
  long parent;
  if (!GateFds(&ready, &go, &parent)) return true;
  std::fflush(stdout);
  std::fflush(stderr);
  if (!WriteFully(ready, "r", 1)) return false;
  ::close(ready);
  char word = 0;
  for (;;) {
    ssize_t n = ::read(go, &word, 1);
    if (n >= 0) break;
    if (errno != EINTR) return false;
    if (StopSignal()) break;
  }
  ::close(go);
  if (StopSignal()) {
    Error stop;
    StopPoint(&stop);
    Reporter().ReportAndExit(&stop);
  }
  return word == 'g';
}

namespace {

// One target's process and what it printed but did not end with a
// newline yet.
struct TargetRun {
  TargetLine line;
  int number = 0;  // in the file, counting targets, from 1
  int of = 1;      // the number of targets of the run
  std::string prefix;
  pid_t pid = -1;
  int out = -1, err = -1, ready = -1, go = -1;
  std::string outPart, errPart;
  bool isReady = false;
  bool readyClosed = false;
  bool exited = false;
  bool stoppedAtGate = false;  // told to stop: another target failed its checks
  bool resume = false;         // --resume: the target is incomplete, its run goes on
  bool finished = false;       // --resume: the target holds a finished split already
  bool started = false;        // told to go on past its gate
  int status = 0;
  std::string summaryFile;  // the target's own summary, when asked for
};

// A descriptor of a new pipe end at 10 or above, close-on-exec: below 10
// lie the descriptors a target process gets (0-4), which the spawn's
// redirections must not overwrite before they are read.
bool HighPipe(int fds[2]) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; i++) {
    fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
    ::close(raw[i]);
  }
  if (fds[0] < 0 || fds[1] < 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
    return false;
  }
  return true;
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Writes the whole lines of text to fd, each prefixed; what follows the
// last newline stays in *part. At the end of the stream (final), a last
// line without its newline is written with one.
void Relay(int fd, const std::string& prefix, std::string* part, const char* data, size_t n, bool final) {
  part->append(data, n);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = part->find('\n', start);
    if (nl == std::string::npos) break;
    out += prefix;
    out.append(*part, start, nl + 1 - start);
    start = nl + 1;
  }
  part->erase(0, start);
  if (final && !part->empty()) {
    out += prefix + *part + "\n";
    part->clear();
  }
  if (!out.empty()) WriteFully(fd, out.data(), out.size());
}

const OptionDef* DefOf(int code) {
  for (const OptionDef& d : KarvexOptions())
    if (d.code == code) return &d;
  return nullptr;
}

// A review output of target n (from 1): the name given, then ".n".
std::string ReviewOutput(const StrPtr& given, int n) {
  return std::string(given.Text(), given.Length()) + "." + std::to_string(n);
}

// The command line of one target's process: every option as given but
// --targets, in long form, then the target and its map.
std::vector<std::string> TargetArguments(const char* program, const OptionSet& opts, const TargetRun& t) {
  std::vector<std::string> args{program};
  for (int i = 0; i < opts.Count(); i++) {
    int code = opts.CodeAt(i);
    const OptionDef* def = DefOf(code);
    if (!def || code == OPT_TARGETS) continue;
    // --resume goes to the targets an earlier run left incomplete only.
    if (code == OPT_RESUME && !t.resume) continue;
    std::string value(opts.ValueAt(i).Text(), opts.ValueAt(i).Length());
    if (code == OPT_SUMMARY) value = t.summaryFile;
    // A review output is a file per target.
    if (code == OPT_VANTLE_CHANGES || code == OPT_VANTLE_LOG) value = ReviewOutput(opts.ValueAt(i), t.number);
    std::string a("--");
    a.append(def->longName);
    if (def->longKind != OPT_FLAG) {
      a.push_back('=');
      a.append(value);
    }
    args.push_back(a);
  }
  // The processors are shared among the targets: without -j (and the
  // setting karvex.jobs at 0, one worker per processor) each target gets
  // its part of them, at least one. The target does not depend on it.
  if (!opts.Has('j') && Tune("karvex.jobs") == 0) {
    int share = RunProcessors() / t.of;
    args.push_back("--jobs=" + std::to_string(share > 0 ? share : 1));
  }
  args.push_back(std::string("--target=") + t.line.target.Text());
  args.push_back(std::string("--mapfile=") + t.line.map.Text());
  return args;
}

bool Spawn(const char* program, const OptionSet& opts, TargetRun* t, Error* e) {
  int out[2], err[2], ready[2], go[2];
  if (!HighPipe(out) || !HighPipe(err) || !HighPipe(ready) || !HighPipe(go)) {
    e->AddSystemError("pipe", t->line.target);
    return false;
  }
  std::vector<std::string> args = TargetArguments(program, opts, *t);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** p = environ; *p; p++)
    if (std::strncmp(*p, kGateVariable, std::strlen(kGateVariable)) != 0 || (*p)[std::strlen(kGateVariable)] != '=')
      env.emplace_back(*p);
  env.push_back(std::string(kGateVariable) + "=" + std::to_string(kReadyFd) + "," + std::to_string(kGoFd) + "," +
                std::to_string(static_cast<long>(::getpid())));
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_adddup2(&fa, ready[1], kReadyFd);
  posix_spawn_file_actions_adddup2(&fa, go[0], kGoFd);
  // A process group of its own: a terminal's interrupt reaches the parent
  // only, which passes it on once (a second one would end a target at
  // once).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(&t->pid, "/proc/self/exe", &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  ::close(ready[1]);
  ::close(go[0]);
  t->out = out[0];
  t->err = err[0];
  t->ready = ready[0];
  t->go = go[1];
  if (rc != 0) {
    t->pid = -1;
    CloseFd(&t->out);
    CloseFd(&t->err);
    CloseFd(&t->ready);
    CloseFd(&t->go);
    e->AddSystemError(rc, "posix_spawn", StrPtr(program));
    return false;
  }
  return true;
}

// Reads what is there on the target's descriptors (waiting at most
// timeoutMs for something) and relays it.
void Pump(std::vector<TargetRun>* runs, int timeoutMs) {
  std::vector<pollfd> fds;
  std::vector<std::pair<size_t, int>> who;  // target index, which (0 out, 1 err, 2 ready)
  for (size_t i = 0; i < runs->size(); i++) {
    TargetRun& t = (*runs)[i];
    int* ends[] = {&t.out, &t.err, &t.ready};
    for (int k = 0; k < 3; k++)
      if (*ends[k] >= 0) {
        fds.push_back({*ends[k], POLLIN, 0});
        who.push_back({i, k});
      }
  }
  if (fds.empty()) return;
  int n = ::poll(fds.data(), fds.size(), timeoutMs);
  if (n <= 0) return;
  char buf[65536];
  for (size_t f = 0; f < fds.size(); f++) {
    if (!(fds[f].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    TargetRun& t = (*runs)[who[f].first];
    int k = who[f].second;
    ssize_t r = ::read(fds[f].fd, buf, sizeof buf);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    bool end = r <= 0;
    if (k == 2) {
      if (!end) t.isReady = true;
      if (end) {
        t.readyClosed = true;
        CloseFd(&t.ready);
      }
      continue;
    }
    Relay(k == 0 ? 1 : 2, t.prefix, k == 0 ? &t.outPart : &t.errPart, buf, end ? 0 : static_cast<size_t>(r), end);
    if (end) CloseFd(k == 0 ? &t.out : &t.err);
  }
}

// Passes a stop signal on to every target still running, once.
void PassOnStop(std::vector<TargetRun>* runs, bool* passed) {
  int sig = StopSignal();
  if (!sig || *passed) return;
  *passed = true;
  for (TargetRun& t : *runs)
    if (t.pid > 0 && !t.exited) ::kill(t.pid, sig);
}

void Reap(TargetRun* t) {
  if (t->pid <= 0 || t->exited) return;
  int ws = 0;
  while (::waitpid(t->pid, &ws, 0) < 0 && errno == EINTR) {
  }
  t->exited = true;
  if (WIFEXITED(ws)) t->status = WEXITSTATUS(ws);
  else if (WIFSIGNALED(ws)) t->status = 128 + WTERMSIG(ws);
  else t->status = 255;
}

// The summary document of the whole run: its status, and each target's
// own summary (its run's document, or null when its run wrote none: a run
// refused before its targets started).
std::string TargetsSummary(const std::vector<TargetRun>& runs, int status) {
  std::string doc = "{\n\"status\": " + JsonString(RunSummary::StatusWord(status)) +
                    ",\n\"exitStatus\": " + std::to_string(status & 0xff) + ",\n\"targets\": [";
  for (size_t i = 0; i < runs.size(); i++) {
    const TargetRun& t = runs[i];
    std::string own;
    if (!t.summaryFile.empty()) {
      std::ifstream in(t.summaryFile);
      if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        own = ss.str();
        while (!own.empty() && (own.back() == '\n' || own.back() == ' ')) own.pop_back();
      }
    }
    if (own.empty()) own = "null";
    bool ran = t.pid > 0 || t.finished;
    int s = t.finished ? 0 : t.status;
    doc += i ? ",\n" : "\n";
    doc += "{\"target\": " + JsonString(t.line.target.Text()) + ", \"map\": " + JsonString(t.line.map.Text()) +
           ", \"line\": " + std::to_string(t.line.line) +
           ", \"status\": " + (ran ? JsonString(RunSummary::StatusWord(s)) : "null") +
           ", \"exitStatus\": " + (ran ? std::to_string(s & 0xff) : "null") + ", \"summary\": " + own + "}";
  }
  doc += "\n]\n}\n";
  return doc;
}

// Whether a component of path (itself included) is a symbolic link to
// nothing, with that component in *link. Such a target cannot be told
// apart from the others before it is made: two links to one directory not
// made yet would look like two targets.
bool DanglingLink(const StrPtr& path, StrBuf* link) {
  std::string p(path.Text(), path.Length());
  for (size_t i = 1; i <= p.size(); i++) {
    if (i < p.size() && p[i] != '/') continue;
    std::string prefix = p.substr(0, i);
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode) && ::stat(prefix.c_str(), &st) != 0) {
      link->Set(StrPtr(prefix.data(), static_cast<uint32_t>(prefix.size())));
      return true;
    }
  }
  return false;
}

// One problem of a list: its values are given with <<; its text joins the
// list when it goes.
class Problem {
 public:
  Problem(StrBuf* list, const MessageDef& m) : list_(list) { one_.Add(m); }
  ~Problem() { AppendReportLines(one_, list_); }
  Problem(const Problem&) = delete;
  Problem& operator=(const Problem&) = delete;
  template <typename T>
  Problem& operator<<(const T& v) {
    one_ << v;
    return *this;
  }

 private:
  StrBuf* list_;
  Error one_;
};

// The checks of the parent, before any target process starts: every split
// map, then the targets against the source and against each other. 0 when
// they pass, else the exit status (a bad map ends a run as in a single
// run, a target that overlaps another root is refused).
int TargetsChecked(const StrPtr& source, const std::vector<TargetLine>& targets) {
  bool badMap = false;
  for (size_t i = 0; i < targets.size(); i++) {
    const TargetLine& t = targets[i];
    // A map several targets share is reported once.
    bool seen = false;
    for (size_t j = 0; j < i && !seen; j++) seen = targets[j].map == t.map;
    if (seen) continue;
    Error me;
    SplitMap m;
    m.Check(t.map, &me);
    if (me.IsFailure()) {
      Reporter().Report(&me, REPORT_ALL);
      badMap = true;
    }
  }
  if (badMap) return 255;

  StrBuf problems;
  for (const TargetLine& t : targets) {
    const StrPtr& target = t.target;
    switch (RelateRoots(source, target)) {
      case ROOTS_SAME: Problem(&problems, MsgKarvex::TargetIsSource) << target << source; break;
      case TARGET_INSIDE: Problem(&problems, MsgKarvex::TargetInsideSource) << target << source; break;
      case TARGET_CONTAINS: Problem(&problems, MsgKarvex::TargetContainsSource) << target << source; break;
      case ROOTS_APART: break;
    }
    StrBuf dangling;
    if (DanglingLink(target, &dangling)) Problem(&problems, MsgKarvex::TargetDanglingLink) << target << dangling;
    struct stat st;
    int r = ::stat(target.Text(), &st);
    if ((r == 0 && !S_ISDIR(st.st_mode)) || (r != 0 && errno == ENOTDIR))
      Problem(&problems, MsgKarvex::TargetNotDirectory) << target;
  }
  for (size_t i = 0; i < targets.size(); i++)
    for (size_t j = i + 1; j < targets.size(); j++) {
      const TargetLine& a = targets[i];
      const TargetLine& b = targets[j];
      switch (RelateRoots(a.target, b.target)) {
        case ROOTS_SAME:
          Problem(&problems, MsgKarvex::TargetsSame) << a.target << a.line << b.target << b.line;
          break;
        case TARGET_INSIDE:
          Problem(&problems, MsgKarvex::TargetInsideTarget) << b.target << b.line << a.target << a.line;
          break;
        case TARGET_CONTAINS:
          Problem(&problems, MsgKarvex::TargetInsideTarget) << a.target << a.line << b.target << b.line;
          break;
        case ROOTS_APART: break;
      }
    }
  if (problems.Empty()) return 0;
  Error e;
  e.Add(MsgKarvex::Problems) << problems;
  Reporter().Report(&e, REPORT_ALL);
  return 1;
}

// The review outputs of target n, with what each is.
std::vector<std::pair<std::string, std::string>> ReviewOutputs(const OptionSet& opts, int n) {
  std::vector<std::pair<std::string, std::string>> out;
  if (const StrPtr* c = opts.Get(OPT_VANTLE_CHANGES)) out.push_back({"--vantle-changes file", ReviewOutput(*c, n)});
  if (const StrPtr* l = opts.Get(OPT_VANTLE_LOG)) out.push_back({"--vantle-log file", ReviewOutput(*l, n)});
  return out;
}

// The files every target writes besides its root (the summary, the review
// outputs) must lie outside the source and every target, and must not be a
// file the run reads (the targets file, a map) or another output: the run
// would write into a root or replace what it reads. 0 when they pass, else
// the exit status (1, as for a single run's summary).
int OutputsChecked(const OptionSet& opts, const StrPtr& source, const std::vector<TargetLine>& targets) {
  std::vector<RunSummary::RunPath> outputs, roots{{"source", source.Text()}}, reads;
  if (const StrPtr* s = opts.Get(OPT_SUMMARY)) outputs.push_back({"summary file", s->Text()});
  for (size_t i = 0; i < targets.size(); i++)
    for (auto& [what, path] : ReviewOutputs(opts, static_cast<int>(i + 1))) outputs.push_back({what, path});
  for (const TargetLine& t : targets) roots.push_back({"target", t.target.Text()});
  reads.push_back({"targets file", opts.Get(OPT_TARGETS)->Text()});
  for (const TargetLine& t : targets) reads.push_back({"split map", t.map.Text()});
  StrBuf problems;
  RunSummary::OutputProblems(outputs, roots, reads, &problems);
  if (const StrPtr* s = opts.Get(OPT_SUMMARY); s && problems.Empty()) {
    // Where it can be written at all (its directory, what it names).
    SummaryOptions so;
    so.jsonFile.assign(s->Text(), s->Length());
    Error pe;
    if (!RunSummary::CheckPath(so, &pe)) AppendReportLines(pe, &problems);
  }
  if (problems.Empty()) return 0;
  Error e;
  e.Add(MsgKarvex::Problems) << problems;
  Reporter().Report(&e, REPORT_ALL);
  return 1;
}

}  // namespace

int RunTargets(char** argv, const OptionSet& opts, Error* e) {
  const StrPtr& source = *opts.Get('r');
  std::vector<TargetLine> targets;
  ReadTargetsFile(*opts.Get(OPT_TARGETS), &targets, e);
  Reporter().ReportAndExit(e);
  // The files the run writes besides the roots are checked first: a run
  // refused from here on still writes its summary, so that the file does
  // not keep an earlier run's.
  if (int refused = OutputsChecked(opts, source, targets)) return refused;
  std::string summaryPath;
  if (const StrPtr* s = opts.Get(OPT_SUMMARY)) summaryPath.assign(s->Text(), s->Length());
  std::vector<TargetRun> runs(targets.size());
  for (size_t i = 0; i < targets.size(); i++) {
    runs[i].line = targets[i];
    runs[i].number = static_cast<int>(i + 1);
    runs[i].of = static_cast<int>(targets.size());
    runs[i].prefix = std::string("[") + targets[i].target.Text() + "] ";
  }
  if (int refused = TargetsChecked(source, targets)) {
    if (!summaryPath.empty()) RunSummary::WriteDocument(summaryPath, TargetsSummary(runs, refused));
    return refused;
  }

  // Each target writes its own summary into a private directory; they are
  // gathered at the end.
  std::string scratch;
  if (!summaryPath.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/karvex-targets.XXXXXX";
    if (!::mkdtemp(dir.data())) {
      e->AddSystemError("mkdtemp", StrPtr(dir.c_str()));
      Reporter().Report(e, REPORT_ALL);
      return 1;
    }
    scratch = dir;
    for (size_t i = 0; i < runs.size(); i++) runs[i].summaryFile = scratch + "/" + std::to_string(i + 1) + ".json";
  }


  // With --resume, a target that an earlier run left incomplete goes on,
  // one it finished stays as it is, and one it never wrote is split anew.
  if (opts.Has(OPT_RESUME))
    for (TargetRun& t : runs) {
      Error ignore;
      if (RootClaim::Inspect(t.line.target).present) t.resume = true;
      else if (TargetHasDatabase(t.line.target, &ignore)) t.finished = true;
    }

  std::fflush(stdout);
  std::fflush(stderr);
  bool passed = false;
  bool spawnFailed = false;
  // Each running target holds four pipe ends here: the descriptors the
  // process may open are raised to what the system allows it.
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  for (TargetRun& t : runs) {
    if (t.finished) continue;
    if (!Spawn(argv[0], opts, &t, e)) {
      spawnFailed = true;
      // The targets started so far are stopped at their gates.
      Reporter().Report(e, REPORT_ALL);
      break;
    }
  }

  // Stage 1: every target process reaches its gate or ends.
  auto atGateOrGone = [&]() {
    for (const TargetRun& t : runs)
      if (t.pid > 0 && !t.isReady && !t.readyClosed) return false;
    return true;
  };
  while (!atGateOrGone()) {
    PassOnStop(&runs, &passed);
    Pump(&runs, 200);
  }
  bool allReady = !spawnFailed && !passed;
  for (const TargetRun& t : runs)
    if (!t.finished && (t.pid <= 0 || !t.isReady)) allReady = false;
  for (TargetRun& t : runs) {
    if (t.go < 0) continue;
    if (allReady) t.started = WriteFully(t.go, "g", 1);
    else if (t.isReady && !passed) t.stoppedAtGate = true;
    CloseFd(&t.go);
  }

  // Stage 2: the targets run; their lines are relayed until each ends.
  auto allClosed = [&]() {
    for (const TargetRun& t : runs)
      if (t.out >= 0 || t.err >= 0 || t.ready >= 0) return false;
    return true;
  };
  while (!allClosed()) {
    PassOnStop(&runs, &passed);
    Pump(&runs, 200);
  }
  for (TargetRun& t : runs) Reap(&t);

  // One line per target, in file order.
  int done = 0;
  int status = 0;
  int gateStatus = 0;
  for (TargetRun& t : runs) {
    StrBuf l;
    l << "Target '" << t.line.target << "': ";
    if (t.finished) {
      l << "done (by an earlier run).";
      done++;
    } else if (t.pid > 0 && t.status == 0) {
      l << "done.";
      done++;
    } else {
      int s = t.pid > 0 ? t.status : 255;
      // A target this run claimed keeps its marker when its run stops; one
      // it never claimed was not written by it, whatever it holds.
      Error ignore;
      if (t.stoppedAtGate)
        l << (spawnFailed ? "not written (stopped before writing: a target's process could not be started)."
                          : "not written (stopped before writing: another target failed its checks).");
      else if (RootClaim::Inspect(t.line.target).present) l << "incomplete (status " << s << ").";
      else if (t.started && TargetHasDatabase(t.line.target, &ignore))
        l << "written, but its run failed (status " << s << ").";
      else l << "not written (status " << s << ").";
      if (t.stoppedAtGate) {
        if (gateStatus == 0) gateStatus = s;
      } else if (status == 0) {
        status = s;
      }
    }
    ProgressLog::Print(0, l);
  }
  if (status == 0) status = gateStatus;

  bool allDone = done == static_cast<int>(runs.size());
  if (!allDone && status == 0) status = 255;
  if (allDone) {
    ProgressLog::Print(0, StrPtr("Done."));
  } else {
    Error w;
    if (!allReady) w.Add(MsgKarvex::TargetsNotStarted);
    w.Add(MsgKarvex::TargetsNotDone) << static_cast<long long>(runs.size() - done)
                                     << static_cast<long long>(runs.size());
    std::fflush(stdout);
    Reporter().Report(&w, REPORT_ALL);
  }
  // The summary last, as a single run writes it: one that cannot be
  // written fails a run that would have succeeded (every target is
  // complete all the same).
  if (!scratch.empty()) {
    std::fflush(stdout);
    bool written = RunSummary::WriteDocument(summaryPath, TargetsSummary(runs, status));
    for (const TargetRun& t : runs) ::unlink(t.summaryFile.c_str());
    ::rmdir(scratch.c_str());
    if (!written && status == 0) status = 255;
  }
  return status;
}
