#include "app/runsequence.h"

#include <memory>

#include "btree/msgbtree.h"
#include "lbr/lbrsplit.h"
#include "split/coresplit.h"
#include "split/storagerebuild.h"
#include "support/msgkarvex.h"
#include "support/progress.h"

namespace {

// Phases that this build does not have yet. A run that asks for one is
// refused before anything is written, rather than half done.
const char* MissingPhase(const RunOptions& opts) {
  if (opts.splitFlags != 0) return "The extended extraction (-S)";
  if (opts.vantleEnabled) return "Vantle data slicing (-z)";
  return nullptr;
}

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

}  // namespace

int RunSequence(const RunOptions& opts, Error* e) {
  if (const char* missing = MissingPhase(opts)) {
    e->Add(MsgKarvex::NotAvailable) << missing << opts.targetRoot;
    Reporter().ReportAndExit(e);
  }

  // 1-5: the database split; the splitter closes both databases when it is
  // destroyed, before any archive is copied.
  bool plusX = false;
  StrBuf depotRoot;
  {
    std::unique_ptr<Splitter> splitter = std::make_unique<CoreSplit>(
        opts.sourceRoot, opts.targetRoot, opts.mapFile, opts.changeLow, opts.changeHigh,
        opts.splitFlags, e);
    AdviseVerify(opts, e);
    Reporter().ReportAndExit(e);
    splitter->Run(e);
    AdviseVerify(opts, e);
    Reporter().ReportAndExit(e);
    plusX = splitter->PlusXSeen();
    depotRoot.Set(splitter->DepotRoot());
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
