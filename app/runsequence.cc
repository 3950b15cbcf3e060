#include "app/runsequence.h"

#include <memory>

#include "split/coresplit.h"
#include "support/msgkarvex.h"
#include "support/progress.h"

namespace {

// Phases that this build does not have yet. A run that asks for one is
// refused before anything is written, rather than half done.
const char* MissingPhase(const RunOptions& opts) {
  if (opts.splitFlags != 0) return "The extended extraction (-S)";
  if (opts.vantleEnabled) return "Vantle data slicing (-z)";
  if (!opts.skipArchive) return "The archive extraction (run with -a to split the database only)";
  return nullptr;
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
    Reporter().ReportAndExit(e);
    splitter->Run(e);
    Reporter().ReportAndExit(e);
    plusX = splitter->PlusXSeen();
    depotRoot.Set(splitter->DepotRoot());
  }
  (void)depotRoot;

  // 7-8: notices.
  if (opts.changeLow != 0 || opts.changeHigh != 0) Notice(MsgKarvex::RangeExcluded);
  if (opts.splitFlags & 0x100) Notice(MsgKarvex::TriggersIncluded);
  else if (plusX) Notice(MsgKarvex::PlusXIncluded);

  // 9.
  ProgressLog::Print(0, StrPtr("Done."));
  return 0;
}
