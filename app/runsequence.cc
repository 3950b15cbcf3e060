#include "app/runsequence.h"

#include <memory>

#include "lbr/lbrsplit.h"
#include "split/coresplit.h"
#include "split/extendedsplit.h"
#include "split/storagerebuild.h"
#include "support/msgkarvex.h"
#include "support/progress.h"

namespace {

void Notice(const MessageDef& m) {
  Error n;
  n.Add(m);
  Reporter().Report(&n, REPORT_HEADER | REPORT_HOOK);
}

}  // namespace

int RunSequence(const RunOptions& opts, Error* e) {
  // 1-5: the database split; the splitter closes both databases when it is
  // destroyed, before any archive is copied.
  bool plusX = false;
  StrBuf depotRoot;
  {
    std::unique_ptr<Splitter> splitter;
    if (opts.splitFlags == 0)
      splitter = std::make_unique<CoreSplit>(opts.sourceRoot, opts.targetRoot, opts.mapFile, opts.changeLow,
                                             opts.changeHigh, opts.splitFlags, e);
    else
      splitter = std::make_unique<ExtendedSplit>(opts.sourceRoot, opts.targetRoot, opts.mapFile,
                                                 opts.changeLow, opts.changeHigh, opts.splitFlags, e);
    Reporter().ReportAndExit(e);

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

  // 7-8: notices.
  if (opts.changeLow != 0 || opts.changeHigh != 0) Notice(MsgKarvex::RangeExcluded);
  if (opts.splitFlags & 0x100) Notice(MsgKarvex::TriggersIncluded);
  else if (plusX) Notice(MsgKarvex::PlusXIncluded);

  // 9.
  ProgressLog::Print(0, StrPtr("Done."));
  return 0;
}
