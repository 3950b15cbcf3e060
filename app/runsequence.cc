#include "app/runsequence.h"

#include <sys/stat.h>

#include <memory>

#include "app/rootcheck.h"
#include "btree/msgbtree.h"
#include "lbr/lbrsplit.h"
#include "split/coresplit.h"
#include "split/extendedsplit.h"
#include "split/storagerebuild.h"
#include "support/msgkarvex.h"
#include "support/pathsys.h"
#include "support/progress.h"
#include "support/rootclaim.h"

namespace {

// A damaged table file found by the split: the advice to check the whole
// source, since tables read by key ranges are checked only where read.
void AdviseVerify(const RunOptions& opts, Error* e) {
  if (e->Contains(MsgBTree::Corrupt) || e->Contains(MsgBTree::CorruptAt)) e->Add(MsgKarvex::VerifySource) << opts.sourceRoot;
}

void Notice(const MessageDef& m) {
  Error n;
  n.Add(m);
  Reporter().Report(&n, REPORT_HEADER | REPORT_HOOK);
}

// The source's depot root, when it is not the source root itself, must not
// overlap the target either: the archive extraction reads below it.
bool DepotRootOverlaps(const RunOptions& opts, const StrPtr& depotRoot, Error* e) {
  if (depotRoot == opts.sourceRoot) return false;
  StrBuf dir(depotRoot);
  if (!dir.StartsWith("/")) {
    // A relative depot root is taken from the source root.
    dir.Set(opts.sourceRoot);
    dir.Extend('/');
    dir.Append(depotRoot);
  }
  if (RelateRoots(dir, opts.targetRoot) == ROOTS_APART) return false;
  e->Add(MsgKarvex::TargetOverlapsDepotRoot) << opts.targetRoot << depotRoot;
  return true;
}

}  // namespace

bool TargetHasDatabase(const StrPtr& target, Error* e) {
  PathSys counters;
  counters.Join(target, StrPtr("db.counters"));
  struct stat st;
  if (::stat(counters.Text(), &st) != 0) return false;
  e->Add(MsgKarvex::TargetHasDatabase) << target;
  return true;
}

int RunSequence(const RunOptions& opts, Error* e) {
  // 1-5: the database split; the splitter closes both databases when it is
  // destroyed, before any archive is copied.
  bool plusX = false;
  StrBuf depotRoot;
  RootClaim claim("karvex");
  {
    std::unique_ptr<Splitter> splitter;
    if (opts.splitFlags == 0)
      splitter = std::make_unique<CoreSplit>(opts.sourceRoot, opts.targetRoot, opts.mapFile, opts.changeLow,
                                             opts.changeHigh, opts.splitFlags, e);
    else
      splitter = std::make_unique<ExtendedSplit>(opts.sourceRoot, opts.targetRoot, opts.mapFile,
                                                 opts.changeLow, opts.changeHigh, opts.splitFlags, e);
    AdviseVerify(opts, e);
    Reporter().ReportAndExit(e);
    if (DepotRootOverlaps(opts, splitter->DepotRoot(), e)) {
      Reporter().Report(e, REPORT_ALL);
      return 1;
    }
    // Before the target is claimed (the claim is the first thing written).
    if (opts.verifySource) {
      splitter->VerifySource(opts.vantleEnabled, e);
      Reporter().ReportAndExit(e);
    }
    // The target is claimed once, atomically, before anything is written
    // to it. The database test is made again under the claim: a run that
    // finished just before this one claimed is seen now.
    if (!claim.Claim(opts.targetRoot, e)) {
      if (!claim.Refused()) Reporter().ReportAndExit(e);
      Reporter().Report(e, REPORT_ALL);
      return 1;
    }
    if (TargetHasDatabase(opts.targetRoot, e)) {
      claim.Release();
      Reporter().Report(e, REPORT_ALL);
      return 1;
    }
    splitter->SetTargetClaim(&claim);

    // 2: the review filter, owned by the splitter from here on.
    if (opts.vantleEnabled) {
      auto filter = std::make_unique<VantleFilter>();
      filter->SetVerbose(opts.vantleVerbose);
      filter->SetProgressInterval(opts.vantleProgress);
      if (!opts.vantleLog.Empty()) filter->SetLogFile(opts.vantleLog);
      splitter->SetReviewFilter(std::move(filter));
      if (!opts.vantleChanges.Empty()) splitter->SetChangeListFile(opts.vantleChanges);
      Notice(MsgKarvex::VantleEnabled);
    }

    splitter->Run(e);
    AdviseVerify(opts, e);
    // A run that stops closes both databases first, so that what was
    // written to the target stays there.
    if (e->IsFailure()) splitter.reset();
    Reporter().ReportAndExit(e);
    plusX = splitter->PlusXSeen();
    depotRoot.Set(splitter->DepotRoot());

    // 4: the review reports, read before the splitter goes.
    if (VantleFilter* filter = splitter->ReviewFilter()) {
      if (!opts.vantleLog.Empty()) filter->AppendSummary();
      if (opts.vantleStats) filter->PrintStatistics();
    }
    splitter->Close(e);
    Reporter().ReportAndExit(e);
  }

  // 6: the archive extraction, then the storage rebuild of the target.
  if (!opts.skipArchive) {
    int mode = ((opts.archiveMode & AM_FORCE) ? LBRSPLIT_FORCE : 0) |
               ((opts.archiveMode & AM_EXACT) ? LBRSPLIT_EXACT : 0);
    {
      LbrSplit extractor(opts.sourceRoot, opts.targetRoot, depotRoot, mode, e);
      Reporter().ReportAndExit(e);
      extractor.Run(e);
      Reporter().ReportAndExit(e);
      if (extractor.Failures() > 0) {
        Error w;
        w.Add(MsgKarvex::SkippedFiles) << static_cast<long long>(extractor.Failures());
        Reporter().Report(&w, REPORT_HEADER | REPORT_HOOK);
      }
    }
    StorageRebuild(opts.targetRoot, e);
    Reporter().ReportAndExit(e);
  }

  // Every file of the target is synced, then the target stops being
  // marked incomplete.
  claim.Finish(e);
  Reporter().ReportAndExit(e);

  // 7-8: notices.
  if (opts.changeLow != 0 || opts.changeHigh != 0) Notice(MsgKarvex::RangeExcluded);
  if (opts.splitFlags & 0x100) Notice(MsgKarvex::TriggersIncluded);
  else if (plusX) Notice(MsgKarvex::PlusXIncluded);

  // 9.
  ProgressLog::Print(0, StrPtr("Done."));
  return 0;
}
