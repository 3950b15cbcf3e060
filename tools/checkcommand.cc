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
#include "tools/msgtools.h"

int DbCheckCommand(char** args, Error* e) {
  DbCatalog::Build();
  const char* root = nullptr;
  const char* fix = nullptr;
  bool usage = false;
  for (int i = 0; args[i] && !usage; i++) {
    StrPtr a(args[i]);
    if (a == "--fix" && args[i + 1] && !fix) fix = args[++i];
    else if (!root && !(a.Length() > 1 && a[0] == '-')) root = args[i];
    else usage = true;
  }
  if (usage || !root) {
    e->Add(MsgTools::DbUsage) << "check" << "ROOT [--fix FILE]";
    return 2;
  }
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
  ConsistencyUnchecked unchecked;
  {
    SplitRoot db(StrPtr(root), false, 0, 0, e);
    ConsistencyCheck(&db, fixPath, counts, &unchecked, e);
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
    std::printf("check %d %s/%s: %" PRId64 " %s", id, a, b, counts[id],
                counts[id] == 1 ? "inconsistency" : "inconsistencies");
    // The opened files check 12 could not look up are not among them.
    if (id == 12 && unchecked.records) std::printf(", %" PRId64 " not checked", unchecked.records);
    std::printf("\n");
  }
  if (!ran) {
    e->Add(MsgTools::NoCheckTables) << root;
    return 1;
  }
  std::printf("%" PRId64 " inconsistencies found by %d checks.\n", total, ran);
  if (unchecked.records) {
    std::printf("%" PRId64 " opened file%s of %" PRId64 " client%s not checked: partitioned have lists "
                "whose partitions cannot be located.\n",
                unchecked.records, unchecked.records == 1 ? "" : "s", unchecked.clients,
                unchecked.clients == 1 ? "" : "s");
  }
  return total ? 1 : 0;
}
