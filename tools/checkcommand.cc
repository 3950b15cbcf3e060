#include "tools/checkcommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>

#include "db/dbcatalog.h"
#include "split/postsplit.h"
#include "split/splitroot.h"
#include "support/pathsys.h"
#include "support/casemode.h"
#include "tools/msgtools.h"
#include "tools/tooloptions.h"

int DbCheckCommand(char** args, Error* e) {
  DbCatalog::Build();
  static const char kSynopsis[] = "ROOT [--fix FILE]";
  static const std::vector<OptionDef> own = {{"fix", 0, OPT_TOOL_FIX, OPT_TEXT, OPT_TEXT, &MsgTools::FixHelp}};
  ToolCommandLine line;
  int status = ParseToolCommandLine(args, "check", kSynopsis, "t", own, &line, e);
  if (status >= 0 || status == kCommandHelp) return status;
  // ROOT, else the target of a split's own command line, else its source.
  const char* root = line.Root(0, 't');
  if (!root) root = line.Root(0, 'r');
  const StrPtr* fixOption = line.options.Get(OPT_TOOL_FIX);
  const char* fix = fixOption ? fixOption->Text() : nullptr;
  if (!root) {
    e->Add(MsgTools::DbUsage) << "check" << kSynopsis;
    return 2;
  }
  if (line.caseMode >= 0) SetCaseMode(line.caseMode, true);
  struct stat st;
  if (::stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
    e->Add(MsgTools::NoRoot) << root;
    return 1;
  }
  // The fix file is named from the caller's directory; the checks run in
  // the root's.
  StrBuf fixPath;
  if (fix) {
    char cwd[PATH_MAX];
    PathSys abs;
    abs.Resolve(StrPtr(getcwd(cwd, sizeof cwd) ? cwd : "/"), StrPtr(fix));
    fixPath.Set(abs);
  }
  int64_t counts[kConsistencyChecks];
  {
    SplitRoot db(StrPtr(root), false, 0, 0, e);
    ConsistencyCheck(&db, fixPath, counts, e);
  }
  if (e->IsFailure()) return 1;
  int64_t total = 0;
  int ran = 0;
  for (int id = 0; id < kConsistencyChecks; id++) {
    const char* a = ConsistencyCheckTable(id, false);
    const char* b = ConsistencyCheckTable(id, true);
    if (counts[id] < 0) {
      std::printf("check %d %s/%s: not run, no %s\n", id, a, b, a);
      continue;
    }
    ran++;
    total += counts[id];
    std::printf("check %d %s/%s: %" PRId64 " %s\n", id, a, b, counts[id],
                counts[id] == 1 ? "inconsistency" : "inconsistencies");
  }
  if (!ran) {
    e->Add(MsgTools::NoCheckTables) << root;
    return 1;
  }
  std::printf("%" PRId64 " inconsistencies found by %d checks.\n", total, ran);
  return total ? 1 : 0;
}
