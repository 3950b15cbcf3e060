/*
 * Runs the cross-table consistency checks over one root and reports a count for each, as text or
 * as one JSON object. The command line is parsed first, then the root is opened in a SplitRoot and
 * handed to ConsistencyCheck, which fills an array of counts. The report and the exit status are
 * both worked out from that array. With --json a RepairList also receives each repair as it is
 * found, and a StdoutAside created before the checks carries the final object.
 */
#include "tools/checkcommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "db/dbcatalog.h"
#include "split/postsplit.h"
#include "split/splitroot.h"
#include "support/pathsys.h"
#include "tools/jsonreport.h"
#include "support/casemode.h"
#include "tools/msgtools.h"
#include "tools/tooloptions.h"

namespace {

// Collects every repair record, as its journal line, for --json.
class RepairList : public RepairSink {
 public:
  // Repair reads each line back from the buffer's own output, so the threshold is set to its
  // largest value.
  RepairList() { jnl_.SetThreshold(UINT32_MAX); }
  // Clears the output first so that it holds this one record, then takes the text without its line
  // end. Kind 3 is listed as "delete" and any other kind as "put", followed by the two tables of
  // the check, as in "put (A/B)".
  void Repair(int check, int table, int kind, const DbRecordIo& layout, const char* rec) override {
    Error e;
    jnl_.ClearOutput();
    const char* name = DbCatalog::Table(table).name;
    jnl_.PutRecord(StrPtr(name), layout, kind, rec, &e);
    std::string line(jnl_.Output().Text(), jnl_.Output().Length());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::string rule = "check " + std::to_string(check);
    std::string what = std::string(kind == 3 ? "delete" : "put") + " (" + ConsistencyCheckTable(check, false) +
                       "/" + ConsistencyCheckTable(check, true) + ")";
    repairs.push_back({name, -1, line, rule, what});
  }
  std::vector<JsonProblem> repairs;

 private:
  DbJournalBuf jnl_;
};

}  // namespace

int DbCheckCommand(char** args, Error* e) {
  // Table names and layouts are looked up in the catalog, so it is built before anything else.
  DbCatalog::Build();
  static const char kSynopsis[] = "ROOT [--fix FILE] [--json]";
  static const std::vector<OptionDef> own = {{"fix", 0, OPT_TOOL_FIX, OPT_TEXT, OPT_TEXT, &MsgTools::FixHelp},
                                             {"json", 0, OPT_TOOL_JSON, OPT_FLAG, OPT_FLAG, &MsgTools::JsonResultHelp}};
  ToolCommandLine line;
  int status = ParseToolCommandLine(args, "check", kSynopsis, "t", own, &line, e);
  // A status of zero or more is already the exit status, and help is passed on as it is. Any other
  // negative value means that the command goes on.
  if (status >= 0 || status == kCommandHelp) return status;
  // ROOT, else the target of a split's own command line, else its source.
  const char* root = line.Root(0, 't');
  if (!root) root = line.Root(0, 'r');
  const StrPtr* fixOption = line.options.Get(OPT_TOOL_FIX);
  const char* fix = fixOption ? fixOption->Text() : nullptr;
  const bool json = line.options.Has(OPT_TOOL_JSON);
  if (!root) {
    e->Add(MsgTools::DbUsage) << "check" << kSynopsis;
    return 2;
  }
  // Set before the root is opened below. A negative caseMode means that the command line named
  // none.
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
    // With a current directory of /work, --fix out.jnl becomes /work/out.jnl. Without --fix the
    // path stays empty.
    abs.Resolve(StrPtr(getcwd(cwd, sizeof cwd) ? cwd : "/"), StrPtr(fix));
    fixPath.Set(abs);
  }
  // A negative count marks a check that did not run, which is not the same as zero, a check that
  // ran and found nothing.
  int64_t counts[kConsistencyChecks];
  ConsistencyUnchecked unchecked;
  RepairList repairs;
  std::unique_ptr<StdoutAside> aside;
  // Created before the checks because they and the printf calls below still write text; the JSON
  // object goes out through aside->Write instead.
  if (json) aside = std::make_unique<StdoutAside>();
  {
    // The block ends the SplitRoot before any result is reported.
    SplitRoot db(StrPtr(root), false, 0, 0, e);
    ConsistencyCheck(&db, fixPath, counts, &unchecked, json ? &repairs : nullptr, e);
  }
  if (e->IsFailure()) return 1;
  int64_t total = 0;
  int ran = 0;
  for (int id = 0; id < kConsistencyChecks; id++) {
    const char* a = ConsistencyCheckTable(id, false);
    const char* b = ConsistencyCheckTable(id, true);
    // A check that did not run counts neither as run nor towards the total: counts of 0, -1 and 2
    // give two checks run and two inconsistencies.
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
  // With no check run the total would be zero and look like a pass, so this is a failure.
  if (!ran) {
    e->Add(MsgTools::NoCheckTables) << root;
    return 1;
  }
  std::printf("%" PRId64 " inconsistencies found by %d checks.\n", total, ran);
  if (unchecked.records && !json) {
    std::printf("%" PRId64 " opened file%s of %" PRId64 " client%s not checked: partitioned have lists "
                "whose partitions cannot be located.\n",
                unchecked.records, unchecked.records == 1 ? "" : "s", unchecked.clients,
                unchecked.clients == 1 ? "" : "s");
  }
  if (json) {
    // The same as the text: one object per check, then the repair records.
    std::string checks = "[";
    for (int id = 0; id < kConsistencyChecks; id++) {
      std::string tables(1, '[');
      tables += JsonString(ConsistencyCheckTable(id, false));
      tables += ", ";
      tables += JsonString(ConsistencyCheckTable(id, true));
      tables += ']';
      // A check that did not run gets null inconsistencies, so that a reader cannot take it for a
      // clean one. Only check 12 can have a not_checked figure other than zero.
      JsonObject o;
      o.Add("check", JsonInt(id))
          .Add("tables", tables)
          .Add("ran", JsonBool(counts[id] >= 0))
          .Add("inconsistencies", counts[id] < 0 ? "null" : JsonInt(counts[id]))
          .Add("not_checked", JsonInt(id == 12 ? unchecked.records : 0));
      checks += (id ? ",\n  " : "\n  ") + o.Text();
    }
    checks += "\n]";
    char cwd[PATH_MAX];
    PathSys abs;
    abs.Resolve(StrPtr(getcwd(cwd, sizeof cwd) ? cwd : "/"), StrPtr(root));
    JsonObject doc;
    doc.Add("command", JsonString("check"))
        .Add("root", JsonString(std::string(abs.Text(), abs.Length())))
        .Add("fix", JsonStringOrNull(std::string(fixPath.Text(), fixPath.Length())))
        .Add("ok", JsonBool(total == 0))
        .Add("checks_run", JsonInt(ran))
        .Add("inconsistencies", JsonInt(total))
        .Add("not_checked", JsonInt(unchecked.records))
        .Add("checks", checks)
        .Add("problems", JsonProblems(repairs.repairs));
    if (!aside->Write(doc.Text())) e->Add(MsgTools::DbWriteFailed);
  }
  return total ? 1 : 0;
}
