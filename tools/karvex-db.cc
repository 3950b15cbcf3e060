// karvex-db: administrator's tool for the program's on-disk formats.
//
//   karvex-db rcs-cat ARCHIVE,v REV          revision REV's text to stdout
//   karvex-db rcs-checkin ARCHIVE,v REV FILE check FILE in as REV
//   karvex-db replay [-C 0|1|2] ROOT JOURNAL...  apply journals to a root
//   karvex-db dump ROOT [TABLE...]           tables as journal records
//   karvex-db verify ROOT                    check every table file
//   karvex-db verify --archives ROOT         ... and every revision's archive
//   karvex-db verify --manifest FILE ROOT    ... and a copied target against
//                                            the manifest compare wrote
//   karvex-db check ROOT [--fix FILE]        cross-table consistency checks
//   karvex-db info ROOT                      what a root holds, in brief
//   karvex-db plan SOURCE -m MAP ...         what a split would select
//   karvex-db plan SOURCE --targets FILE ... ... for every target of FILE
//   karvex-db compare SOURCE TARGET -m MAP ...  a split target against its source
//   (check, plan and compare read karvex's options as karvex does:
//   tools/tooloptions.h)
//   karvex-db print ROOT //depot/path#REV    a revision's content to stdout
//   karvex-db lbr-put ROOT LBRFILE REV TYPE FILE  store an archive revision
//   karvex-db --help, karvex-db COMMAND --help
//
// Each subcommand is one row of kCommands: a name, its argument synopsis, the
// number of arguments it takes (fixed, or at least minArgs when variadic),
// the function that runs it, and its help text. A command reports failures
// into its Error; main reports them on standard error and exits with the
// command's status (1 by default). Usage errors exit with 2 and a hint.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lbr/rcsarchive.h"
#include "support/error.h"
#include "support/stopsignal.h"
#include "support/tunables.h"
#include "tools/checkcommand.h"
#include "tools/comparecommand.h"
#include "tools/dbcommands.h"
#include "tools/infocommand.h"
#include "tools/lbrcommands.h"
#include "tools/msgtools.h"
#include "tools/plancommand.h"
#include "tools/tooloptions.h"

namespace {

using CommandFn = int (*)(char** args, Error* e);

// One row of kCommands. The rows are braced lists without field names, so the values there must
// stand in the order of the fields here; a field added in the middle shifts every row.
struct Command {
  const char* name;
  const char* synopsis;
  // Counts the words after the command name, options included. replay has 2 as its least count,
  // ROOT and one journal. For a variadic command this is only a first sieve, and the command has
  // to parse the words itself.
  int argCount;  // exact count, or the least count when variadic
  // Gets argv + 2 and no count: a variadic command finds its last argument by the null pointer
  // that closes argv. The result is an exit status, except that kCommandHelp asks main for the
  // help text and 2 marks a usage error.
  CommandFn run;
  bool variadic;
  const char* help;
};

// The archive's base name: the path without its ",v" suffix.
StrBuf ArchiveBase(const char* arg) {
  StrBuf base(arg);
  // The length is tested first, so the two characters read back from the end exist. "src/a.c,v"
  // gives "src/a.c"; "src/a.c" is left alone, so an archive can be named either way; ",v" by
  // itself gives an empty name.
  if (base.Length() >= 2 && base.End()[-2] == ',' && base.End()[-1] == 'v') base.TrimEnd(2);
  return base;
}

// Writes straight to descriptor 1, past stdio's buffer, and loops because write may take fewer
// bytes than asked, as on a pipe. With n of 0 nothing is written and e is untouched. A caller
// learns of a failure only from e, as RcsCat does after each chunk.
void WriteOut(const char* p, int n, Error* e) {
  while (n > 0) {
    ssize_t w = ::write(1, p, static_cast<size_t>(n));
    // A signal that arrives before a byte is written makes write fail with EINTR. Nothing has
    // moved, so the same p and n are tried again.
    if (w < 0 && errno == EINTR) continue;
    // A result of 0 counts as a failure as well; going on would repeat the same call with no
    // progress.
    if (w <= 0) {
      e->Add(MsgTools::DbWriteFailed);
      return;
    }
    // With 65536 bytes asked and 4096 taken, p moves on by 4096 and 61440 remain. w is not above
    // n, so the cast back to int loses nothing.
    p += w;
    n -= static_cast<int>(w);
  }
}

// Copies the revision piece by piece, so its size is not bound by the buffer. A null reader ends
// the command with status 1 before anything is written. Text already sent stays sent when a later
// read fails; the exit status then tells that the copy is cut short.
int RcsCat(char** args, Error* e) {
  RcsArchive a;
  a.Open(ArchiveBase(args[0]), RCS_OPEN_READ, e, StrPtr(args[1]));
  auto r = a.ReadRevision(StrPtr(args[1]), e);
  if (!r) return 1;
  static char buf[1 << 16];
  for (;;) {
    int n = r->Read(buf, sizeof buf, e);
    // n of 0 or less ends the text. A chunk that arrives together with a failure in e is dropped,
    // not written.
    if (n <= 0 || e->IsFailure()) break;
    WriteOut(buf, n, e);
    if (e->IsFailure()) break;
  }
  return e->IsFailure() ? 1 : 0;
}

// The steps build on each other: open for reading and writing, add the file as revision args[1],
// then Write, then Commit. All share one Error, and the status is taken from it once, after
// Commit.
int RcsCheckin(char** args, Error* e) {
  RcsArchive a;
  a.Open(ArchiveBase(args[0]), RCS_OPEN_READ | RCS_OPEN_WRITE, e);
  a.Checkin(StrPtr(args[1]), StrPtr(args[2]), "qx", "Exp", 0, e);
  a.Write(e);
  a.Commit(e);
  return e->IsFailure() ? 1 : 0;
}

// The order of the rows is the order of the general help and of the list in the unknown-command
// message. main takes the first row whose name matches, so names must differ. The synopsis of
// verify stands a second time as kSynopsis in LbrVerifyCommand; the two must be changed together.
const Command kCommands[] = {
    {"rcs-cat", "ARCHIVE,v REV", 2, RcsCat, false,
     "Writes the text of revision REV of an RCS archive to standard output."},
    {"rcs-checkin", "ARCHIVE,v REV FILE", 3, RcsCheckin, false,
     "Checks FILE in as revision REV of an RCS archive (created when missing)."},
    {"replay", "[-C 0|1|2] ROOT JOURNAL...", 2, DbReplayCommand, true,
     "Applies journal files to the database in ROOT, creating it when missing.\n"
     "Every record of every file is checked first; on any error nothing is\n"
     "written and the file, line and reason are reported. Then pv, rv and put\n"
     "records are stored and dv and del records deleted, through write-locked\n"
     "tables; other kinds are skipped and counted. Prints one line per table.\n"
     "A record of an older layout version is stored in the current version.\n"
     "-C sets the case order of new tables (0 sensitive, 1 insensitive, the\n"
     "default, 2 insensitive with case tie-break); a root that records an\n"
     "order keeps it, and a different -C is refused. The root is claimed for\n"
     "the replay (file karvex.incomplete, removed when it is done): a root\n"
     "that karvex or another replay is writing, or left incomplete, is refused."},
    {"dump", "ROOT [TABLE...]", 1, DbDumpCommand, true,
     "Writes every record of every table file in ROOT (or of the named tables),\n"
     "in catalogue order and key order, as pv journal records to standard\n"
     "output. Replaying a dump into an empty root and dumping it again gives\n"
     "the same bytes. ROOT is opened read-only."},
    {"verify", "[--archives] [--json] [--manifest FILE] ROOT", 1, LbrVerifyCommand, true,
     "Checks every db.* file in ROOT: B-tree structure, checksum and the\n"
     "decoding of every record; one line per file. With --archives, also\n"
     "every revision of db.rev, db.revsx, db.revsh and db.revbx whose content\n"
     "is stored (not deleted, purged, moved away, archived or trigger-held)\n"
     "must have a readable archive, read through the root's depot map (names\n"
     "folded as a server on ROOT folds them, by its own 'unicode' setting) and\n"
     "the librarian of its type, whose MD5 equals REdigest where the record\n"
     "carries one and the type expands no keywords. Lists every problem; exit\n"
     "status 1 when anything is wrong, when ROOT holds no table file, or when\n"
     "it is marked incomplete (karvex.incomplete: a karvex run or a replay\n"
     "that did not finish). With --manifest, ROOT is a copy of a split target\n"
     "and FILE the manifest 'karvex-db compare --manifest' wrote of it,\n"
     "perhaps on another host: every table's record count and the MD5 of its\n"
     "dump lines, every other file's size and MD5 must be as FILE says, and\n"
     "ROOT must hold no table file or file FILE does not list; every\n"
     "difference is listed (no source is needed). ROOT is opened read-only.\n"
     "--json writes one JSON object instead: every table file and every\n"
     "problem found."},
    {"check", "ROOT [--fix FILE] [--json]", 1, DbCheckCommand, true,
     "Runs the 27 cross-table consistency checks that follow a split with a\n"
     "change range (revisions without changelists, changelists without\n"
     "descriptions, integration records naming missing revisions, head and\n"
     "index tables out of step, ...) over the database in ROOT, opened\n"
     "read-only. Prints one line per check with its count of inconsistencies;\n"
     "the checks' own notices go to standard error. With --fix, writes the\n"
     "repairs (puts and deletes of records) to FILE as a journal with its\n"
     "header, as the split writes karvex.fix; replay it with 'karvex-db replay\n"
     "ROOT FILE'. Opened files of clients with partitioned have lists are not\n"
     "checked against them (no partition can be told to be a client's): they\n"
     "are reported and counted apart. --json writes one JSON object instead:\n"
     "every check with its count, and every repair record. Takes karvex's\n"
     "options, read as karvex reads them: a split's own command line names\n"
     "ROOT by -t (or, without -t, by -r); -C sets the case handling; the other\n"
     "options have no effect on the checks. Exit status 0 when no check finds\n"
     "anything, 1 when one does, 2 for a usage error."},
    {"info", "ROOT", 1, DbInfoCommand, false,
     "What an administrator reads first about a root, read-only: the case\n"
     "order its table files record, the upgrade level and highest change\n"
     "number, the server settings a split reads (server id, server.depot.root,\n"
     "unicode, defaultChangeType), the depots with their types and archive\n"
     "maps, every table file with its record count and size, and the archive\n"
     "trees the depots map to with their file counts and sizes. A root marked\n"
     "incomplete is said so. Exit status 1 when ROOT holds no table file, is\n"
     "being written, or a table file cannot be read."},
    {"plan", "SOURCE (-m MAP | --targets FILE) [-A n] [-B n] [-Sletters] [--json]", 1, DbPlanCommand, true,
     "A dry run of a split: reads SOURCE read-only and writes nothing. For each\n"
     "line of MAP (numbered from 1, comment and blank lines counted) the files,\n"
     "revisions and archive bytes the line decides (the newest matching line\n"
     "decides), and whether it selects nothing, is shadowed by later lines or\n"
     "decides nothing in the range. Totals: files, revisions, changelists,\n"
     "integration records, archive files and bytes, per depot; with -S, the\n"
     "tables the letters add and their source record counts. With -A/-B, the\n"
     "references the range leaves dangling (integrations from or into\n"
     "revisions outside the range, heads that move, changelists the map cuts),\n"
     "counted with a few examples: a preview of karvex.fix. Then every refusal\n"
     "the split would make (bad map lines, unknown, remote or archive depots,\n"
     "lines selecting nothing, the source's upgrade level), all at once with\n"
     "their line numbers, and an estimate of the target's size. --json writes\n"
     "the same as one JSON object. Each table is read once and only counted.\n"
     "Takes karvex's options, read as karvex reads them (-Suc, never -S uc;\n"
     "a karvex command line is a good plan command line): -r may name SOURCE,\n"
     "-C sets the case handling, and the options that do not change what the\n"
     "split selects (-t, -a, -f, -l, -v, -z, --vantle-...) have no effect.\n"
     "A range that holds no change of the source is a warning, as in the split.\n"
     "With --targets FILE (a targets file as karvex takes it: one line per\n"
     "target, its root and its split map), the plan of every target, in file\n"
     "order, each under a heading naming the target and its map; then the\n"
     "overlaps: the files of db.rev with a revision in the range that more\n"
     "than one target selects (allowed: each of them gets the file), per pair\n"
     "of targets their count and the first five in key order, and the number\n"
     "of such files. Every problem of every map (missing, empty, bad lines,\n"
     "no include line) is reported at once, with its map and line, before\n"
     "anything is planned. -t and -m cannot be given with --targets.\n"
     "--json writes one object: \"targets\" (each target's plan\n"
     "object, with its \"target\" and \"targetLine\") and \"overlaps\".\n"
     "Exit status 0 when the split would accept the map (every map), 1 when\n"
     "it would refuse it (one), 2 for a usage error."},
    {"compare", "SOURCE TARGET -m MAP [-A n] [-B n] [-C n] [-Sletters] [-z] [-a] [--manifest FILE] [--rerun] [--json]", 1, DbCompareCommand,
     true,
     "Proves a finished split target against its source; both are read-only.\n"
     "Give the map, range (-A, -B), case handling (-C), letters (-S) and review\n"
     "slicing (-z) of the split: its own options, read as karvex reads them\n"
     "(-r and -t may name SOURCE and TARGET; -j sets the worker threads of\n"
     "the table checks, at most 4, as karvex's; -f, -l, -v and the --vantle-\n"
     "options have no effect).\n"
     "Every table of the target is checked by a rule decided from the source,\n"
     "the map and the options alone, through the table layer and the mapping\n"
     "engine, never through the split's own steps: the records the map and\n"
     "range select, both ways; tables copied whole; tables recomputed from the\n"
     "target's own base tables (db.revcx, the heads, changelists,\n"
     "descriptions, storage records, with -Sj the job word index); the\n"
     "rewrites the split makes on purpose; every other table empty. The\n"
     "db.revcx entries are sorted in memory, past 16 MB in run files under\n"
     "TMPDIR. Per table the counts and the first differences (missing, extra\n"
     "or changed records), each naming its rule. Every\n"
     "revision of the target with stored content must have its archive in the\n"
     "target, read through the librarian of its kind, with the MD5 of the\n"
     "source archive's content and, where the record carries one and the type\n"
     "expands no keywords, of REdigest (-a: the split copied no archives; none\n"
     "are read). With -A/-B the target must hold karvex.fix, without them not.\n"
     "--rerun instead derives the expected tables by running the split itself\n"
     "('karvex -a' from this program's directory) into a temporary root under\n"
     "TMPDIR and replays karvex.fix into a temporary copy of the target's\n"
     "tables, which must leave no inconsistency for 'karvex-db check'; a fault\n"
     "of the split's steps then repeats on both sides. Compare the target as\n"
     "the split left it (before karvex.fix is replayed into it). --manifest\n"
     "writes FILE: every table's record count and the MD5 of its dump lines,\n"
     "and every other file of the target with its size and MD5, to check a\n"
     "copy of the target later ('karvex-db verify ROOT --manifest FILE').\n"
     "--json writes one JSON object instead of the\n"
     "text: per table the counts, the archive and fix-file results, and the\n"
     "differences shown. Exit status 0 when everything matches, 1 with\n"
     "a report otherwise, 2 for a usage error."},
    {"print", "ROOT //depot/path#REV", 2, LbrPrintCommand, false,
     "Writes the content of revision REV of a depot file to standard output,\n"
     "read through the root's depot map and the librarian of its type."},
    {"lbr-put", "ROOT LBRFILE REV TYPE FILE", 5, LbrPutCommand, false,
     "Stores FILE as revision REV of archive LBRFILE (depot syntax) of file\n"
     "type TYPE (decimal or 0x hex) under ROOT, through the root's depot map\n"
     "and the librarian of the type's storage kind."},
};

int Fail(const Error& e, int status = 1) {
  Reporter().Report(&e);
  return status;
}

// A usage error: the message, then a one-line hint; status 2.
int UsageFail(Error* e, const char* command) {
  // The status Fail returns is dropped, as a usage error ends with 2 and not with Fail's default
  // of 1.
  Fail(*e);
  // command must not be null, since its first character is looked at. "plan" gives 'karvex-db plan
  // --help'; an empty command gives 'karvex-db --help', without a double space.
  std::fprintf(stderr, "Try 'karvex-db %s%s--help'.\n", command, *command ? " " : "");
  return 2;
}

// A null only selects the list of commands. Help that was asked for goes to standard output; main
// passes stderr when the list is shown because no command was given, so a pipe behind the tool is
// not fed usage text.
void PrintHelp(const Command* only, FILE* out = stdout) {
  if (!only) {
    std::fprintf(out, "Usage: karvex-db COMMAND ARGS...\n\nCommands:\n");
    for (const Command& c : kCommands) std::fprintf(out, "  %s %s\n", c.name, c.synopsis);
    std::fprintf(out, "\n'karvex-db COMMAND --help' describes one command.\n");
    return;
  }
  std::fprintf(out, "Usage: karvex-db %s %s\n\n%s\n", only->name, only->synopsis, only->help);
}

// A null pointer is a plain no. main relies on that when the command name is the last word,
// because argv[2] is then the closing null. The match is exact, so "-help" is an ordinary
// argument.
bool IsHelp(const char* a) { return a && (StrPtr(a) == "--help" || StrPtr(a) == "-h"); }

}  // namespace

// Reporting, tunables and stop handlers are set up first, so that each command runs with them in
// place. Then main finds the row, checks the word count, runs the command and turns its status and
// e into the exit status.
int main(int argc, char** argv) {
  Reporter().SetTag("karvex-db");
  Tunables::Get().LoadEnvironment();
  InstallStopHandlers();
  Error e;
  if (argc < 2) {
    // No command: a usage error, with the usage itself.
    e.Add(MsgTools::DbNoCommand);
    Fail(e);
    PrintHelp(nullptr, stderr);
    return 2;
  }
  const char* name = argv[1];
  // Looked at before the table, since "--help" is no command name and would end in the
  // unknown-command error.
  if (IsHelp(name)) {
    PrintHelp(nullptr);
    return 0;
  }
  for (const Command& c : kCommands) {
    if (StrPtr(name) != c.name) continue;
    // Comes before the word count, so 'karvex-db print --help' shows help although print needs two
    // arguments. Only the word right after the command is looked at; a command that accepts help
    // further on returns kCommandHelp.
    if (IsHelp(argv[2])) {
      PrintHelp(&c);
      return 0;
    }
    // argc also counts the program and the command. 'karvex-db info a b' has argc 4, so given is 2
    // and info, which takes exactly 1, is refused; 'karvex-db dump root t1 t2' gives 3, above
    // dump's least count of 1.
    int given = argc - 2;
    if (c.variadic ? given < c.argCount : given != c.argCount) {
      e.Add(MsgTools::DbUsage) << c.name << c.synopsis;
      return UsageFail(&e, c.name);
    }
    int status = c.run(argv + 2, &e);
    // Asked before status and e are looked at: when a stop applies, its status is the exit status,
    // and main adds no help, hint or error report after it.
    if (int stopped = StopExitStatus(&e)) return stopped;
    if (status == kCommandHelp) {
      PrintHelp(&c);
      return 0;
    }
    // 2 is reserved for usage errors, such as LbrPrintCommand's bad revision or LbrPutCommand's
    // bad type. The test stands before the one for a failure in e, which would report the same
    // error without the hint.
    if (status == 2) return UsageFail(&e, c.name);
    // A failure in e cannot end with 0 here: if the command returned 0 all the same, 1 takes its
    // place, and another status is kept.
    if (e.IsFailure()) return Fail(e, status ? status : 1);
    // No error is left to report, yet the status may be 1: verify returns that when it has listed
    // problems.
    return status;
  }
  StrBuf list;
  for (const Command& c : kCommands) list << "\n\t" << c.name << " " << c.synopsis;
  e.Add(MsgTools::DbUnknownCommand) << name << list;
  // The empty command name turns the hint to the general help, as no row matched.
  return UsageFail(&e, "");
}
