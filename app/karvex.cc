#include "app/karvex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "app/options.h"
#include "app/rootcheck.h"
#include "support/progress.h"
#include "app/runoptions.h"
#include "app/runrecord.h"
#include "app/runsequence.h"
#include "app/runsummary.h"
#include "app/targetsrun.h"
#include "app/version.h"
#include "support/casemode.h"
#include "support/msgkarvex.h"
#include "support/pathsys.h"
#include "support/rootclaim.h"
#include "support/runmeter.h"
#include "support/stopsignal.h"
#include "support/tunables.h"

static void WriteStderr(const char* text) {
  // Flushing stdout first keeps the two streams in order when both go to the same place.
  std::fflush(stdout);
  std::fputs(text, stderr);
  std::fflush(stderr);
}

static int KarvexRun(int argc, char** argv) {
  Tunables::Get().LoadEnvironment();
  // SIGINT, SIGTERM and SIGHUP stop the run at its next safe point.
  InstallStopHandlers();
  TargetsChildSetup();

  // 1. The echo line names every argument, the command included.
  ProgressLog::SetVerbosity(1);
  StrBuf echo("Running: ");
  for (int i = 0; i < argc; i++) {
    echo.Append(argv[i]);
    echo.Extend(' ');
  }

  // 2. Parse.
  Reporter().SetTag("karvex");
  Error e;
  OptionSet opts;
  opts.Parse(argc, argv, &e);
  Reporter().ReportAndExit(&e);

  // 3-4. Version wins over help.
  if (opts.Has('V')) {
    StrBuf v;
    VersionText(KarvexBuild(), 0, &v);
    std::fwrite(v.Text(), 1, v.Length(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (opts.Has('h')) {
    std::fputs(KARVEX_USAGE_TEXT, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
  }

  // 5. Verbosity.
  RunOptions run;
  if (const StrPtr* v = opts.Get('v')) {
    ProgressLog::SetVerbosity(static_cast<int>(v->Atoi64()));
    run.vantleVerbose = true;
  }

  // Worker threads: the setting karvex.jobs (0, the default, one per
  // processor); the output and the target do not depend on it.
  if (const StrPtr* j = opts.Get('j')) {
    StrBuf item("karvex.jobs=");
    item.Append(*j);
    Tunables::Get().Set(item);
  }

  // Progress lines every SECONDS, for a log.
  if (const StrPtr* p = opts.Get(OPT_PROGRESS); p && p->Atoi64() < 1) {
    e.Add(MsgKarvex::ProgressSeconds);
    e.Add(MsgKarvex::UsageShort);
    Reporter().ReportAndExit(&e);
  }

  // 6. Split flags from every -S, left to right.
  for (int n = 0; const StrPtr* s = opts.Get('S', n); n++) run.splitLetters.Append(*s);
  if (!SplitFlagsOf(opts, &run.splitFlags, &e)) {
    e.Add(MsgKarvex::UsageShort);
    Reporter().ReportAndExit(&e);
  }

  // 7. Case handling.
  if (!CaseModeOf(opts, &run.caseMode)) {
    WriteStderr("Invalid command line syntax.\n");
    WriteStderr("-C<n> must be set to '0' or '1'\n\n");
    e.Add(MsgKarvex::Usage);
    Reporter().Report(&e, REPORT_HEADER | REPORT_HOOK);
    return 1;
  }
  if (run.caseMode >= 0) SetCaseMode(run.caseMode, true);

  // Several targets, each with its map, from one source.
  if (opts.Has(OPT_TARGETS)) {
    if (opts.Has('t') || opts.Has('m')) {
      e.Add(MsgKarvex::TargetsAndTarget);
      e.Add(MsgKarvex::UsageShort);
      Reporter().ReportAndExit(&e);
    }
    if (!opts.Get('r')) {
      WriteStderr("Missing/wrong number of arguments\n");
      e.Add(MsgKarvex::UsageShort);
      Reporter().Report(&e, REPORT_HEADER | REPORT_HOOK);
      return 1;
    }
    int64_t low, high;
    if (!ChangeRangeOf(opts, &low, &high, &e)) Reporter().ReportAndExit(&e);
    ProgressLog::Print(0, echo);
    StrBuf v;
    VersionText(KarvexBuild(), 0, &v);
    ProgressLog::Print(0, v);
    return RunTargets(argv, opts, &e);
  }

  // 8. The two roots and the map are required.
  const StrPtr* root = opts.Get('r');
  const StrPtr* target = opts.Get('t');
  const StrPtr* map = opts.Get('m');
  if (!root || !target || !map) {
    WriteStderr("Missing/wrong number of arguments\n");
    e.Add(MsgKarvex::UsageShort);
    Reporter().Report(&e, REPORT_HEADER | REPORT_HOOK);
    return 1;
  }
  run.sourceRoot.Set(*root);
  run.targetRoot.Set(*target);
  run.mapFile.Set(*map);

  // The progress display and the summary, for the run from here on: a
  // refused target has its summary too. The summary file lies outside both
  // roots.
  if (const StrPtr* s = opts.Get(OPT_SUMMARY)) {
    const StrPtr* roots[] = {root, target};
    const char* which[] = {"source", "target"};
    for (int i = 0; i < 2 && !e.IsFailure(); i++) {
      RootRelation rel = RelateRoots(*roots[i], *s);
      if (rel == ROOTS_SAME || rel == TARGET_INSIDE)
        e.Add(MsgKarvex::SummaryInsideRoot) << *s << which[i] << *roots[i];
    }
    if (e.IsFailure()) {
      Reporter().Report(&e, REPORT_ALL);
      return 1;
    }
  }
  bool terminal = ::isatty(2) == 1;
  if (const StrPtr* p = opts.Get(OPT_PROGRESS)) RunMeter::Configure(PROGRESS_LINES, p->Atoi64() * 1000);
  else if (terminal && !opts.Has(OPT_NO_PROGRESS)) RunMeter::Configure(PROGRESS_TERMINAL, 0);
  RunMeter::SetRoots(std::string(root->Text(), root->Length()), std::string(target->Text(), target->Length()));
  SummaryOptions summary;
  summary.text = terminal || opts.Has(OPT_PROGRESS);
  if (const StrPtr* s = opts.Get(OPT_SUMMARY)) summary.jsonFile.assign(s->Text(), s->Length());
  summary.target.assign(target->Text(), target->Length());
  summary.resumed = opts.Has(OPT_RESUME);
  summary.runFiles.push_back({"split map", std::string(map->Text(), map->Length())});
  if (const StrPtr* c = opts.Get(OPT_VANTLE_CHANGES)) summary.runFiles.push_back({"--vantle-changes file", std::string(c->Text(), c->Length())});
  if (const StrPtr* l = opts.Get(OPT_VANTLE_LOG)) summary.runFiles.push_back({"--vantle-log file", std::string(l->Text(), l->Length())});
  if (!RunSummary::Arm(summary, &e)) {
    Reporter().Report(&e, REPORT_ALL);
    return 1;
  }
  // The review outputs are written while the source is read and after its
  // split map was: neither may be one of them (karvex never writes into the
  // source root, and writing the map's name would replace the map), nor may
  // the two outputs be one file.
  {
    std::vector<RunSummary::RunPath> outputs;
    if (const StrPtr* c = opts.Get(OPT_VANTLE_CHANGES)) outputs.push_back({"--vantle-changes file", c->Text()});
    if (const StrPtr* l = opts.Get(OPT_VANTLE_LOG)) outputs.push_back({"--vantle-log file", l->Text()});
    StrBuf problems;
    RunSummary::OutputProblems(outputs, {{"source", root->Text()}}, {{"split map", map->Text()}}, &problems);
    if (!problems.Empty()) {
      e.Add(MsgKarvex::Problems) << problems;
      Reporter().Report(&e, REPORT_ALL);
      return 1;
    }
  }

  // The target must be a directory of its own: never the source, inside it
  // or around it (the split would write into the tree it reads).
  switch (RelateRoots(*root, *target)) {
    case ROOTS_SAME: e.Add(MsgKarvex::TargetIsSource) << *target << *root; break;
    case TARGET_INSIDE: e.Add(MsgKarvex::TargetInsideSource) << *target << *root; break;
    case TARGET_CONTAINS: e.Add(MsgKarvex::TargetContainsSource) << *target << *root; break;
    case ROOTS_APART: break;
  }
  // A target that names a file (or lies below one) cannot be made a root.
  {
    struct stat st;
    int r = ::stat(target->Text(), &st);
    if ((r == 0 && !S_ISDIR(st.st_mode)) || (r != 0 && errno == ENOTDIR)) e.Add(MsgKarvex::TargetNotDirectory) << *target;
  }
  if (e.IsFailure()) {
    Reporter().Report(&e, REPORT_ALL);
    return 1;
  }

  // 9. Never write over an existing database, nor into a target that
  // another run is writing or left incomplete. A target that holds anything
  // else is refused by the run sequence, once the source's archive trees are
  // known (a target that overlaps one of them is refused as such).
  // With --resume it must be a target that a run left incomplete, and no
  // process may be writing it.
  run.resume = opts.Has(OPT_RESUME);
  if (run.resume) {
    RootMark m = RootClaim::Inspect(*target);
    if (!m.present) {
      struct stat st;
      Error ignore;
      bool complete = TargetHasDatabase(*target, &ignore);
      e.Add(MsgResume::NotInterrupted)
          << *target
          << (complete ? "it holds a finished split (no karvex.incomplete)"
                       : ::stat(target->Text(), &st) == 0 ? "no split was ever run into it"
                                                          : "it does not exist");
      Reporter().Report(&e, REPORT_ALL);
      return 1;
    }
    if (m.holder && RootClaim::Marked(*target, &e)) {
      Reporter().Report(&e, REPORT_ALL);
      return 1;
    }
  } else {
    if (RootClaim::Marked(*target, &e)) {
      Reporter().Report(&e, REPORT_ALL);
      return 1;
    }
    if (TargetHasDatabase(*target, &e)) {
      Reporter().Report(&e, REPORT_ALL);
      return 1;
    }
  }

  // 10-11. Archive mode and change bounds.
  run.archiveMode = (opts.Has('f') ? AM_FORCE : 0) + (opts.Has('l') ? AM_EXACT : 0);
  run.skipArchive = opts.Has('a');
  run.verifySource = opts.Has(OPT_VERIFY_SOURCE);
  if (!ChangeRangeOf(opts, &run.changeLow, &run.changeHigh, &e)) Reporter().ReportAndExit(&e);

  run.vantleEnabled = opts.Has('z');
  if (const StrPtr* p = opts.Get(OPT_VANTLE_PROGRESS)) run.vantleProgress = p->Atoi64();
  if (const StrPtr* l = opts.Get(OPT_VANTLE_LOG)) run.vantleLog.Set(*l);
  if (const StrPtr* c = opts.Get(OPT_VANTLE_CHANGES)) run.vantleChanges.Set(*c);
  run.vantleStats = opts.Has(OPT_VANTLE_STATS);

  // 12. Echo and banner (a run of several targets prints them once, for
  // all of its targets).
  if (!TargetsChild()) {
    ProgressLog::Print(0, echo);
    StrBuf v;
    VersionText(KarvexBuild(), 0, &v);
    ProgressLog::Print(0, v);
  }

  // 13. The run.
  Error re;
  return RunSequence(run, &re);
}

int KarvexMain(int argc, char** argv) {
  int status = KarvexRun(argc, argv);
  // Every run ends with its summary, written once (a run that ends the
  // process from inside writes it right before it exits). A summary asked
  // for and not written fails a run that would have succeeded; the target
  // is complete all the same.
  if (!RunSummary::Finish(status) && status == 0) status = 255;
  return status;
}
