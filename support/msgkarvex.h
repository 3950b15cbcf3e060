// The program's own messages.
#pragma once

#include "support/error.h"

// The usage text printed by -h (also reported as information after a bad -C).
#define KARVEX_USAGE_TEXT                                                          \
  "\n"                                                                             \
  "Usage: karvex [ options ] [ -Sx ] -r source -t target -m smap\n"                \
  "       karvex [ options ] [ -Sx ] -r source --targets file\n"                   \
  "\n"                                                                             \
  "   --root\n"                                                                    \
  "   -r      path to source $QXROOT\n"                                            \
  "\n"                                                                             \
  "   --target\n"                                                                  \
  "   -t      path to output $QXROOT\n"                                            \
  "\n"                                                                             \
  "   --mapfile\n"                                                                 \
  "   -m      path to split map\n"                                                 \
  "\n"                                                                             \
  "   --targets=<file>\n"                                                          \
  "           several targets from one source instead of -t and -m: the file\n"     \
  "           names one per line, its root and its split map (quote a path\n"      \
  "           that holds spaces; '#' starts a comment). Every target takes the\n"  \
  "           other options; --summary gathers every target's summary, and\n"      \
  "           --vantle-changes/--vantle-log files get '.N', N the target's\n"      \
  "           number. With --resume, incomplete targets go on and finished\n"      \
  "           ones stay\n"                                                          \
  "\n"                                                                             \
  "The -S/--split-flags option extends the core extraction to include:\n"          \
  "\n"                                                                             \
  "   -Sb     branch specifications.\n"                                            \
  "   -Sj     all jobs and relevant fixes.\n"                                      \
  "   -Sl     mapped labels.\n"                                                    \
  "   -Sd     server specifications (servers, triggers, ldaps, typemap, keys, properties).\n" \
  "   -Sr     remote specifications.\n"                                            \
  "   -Su     users, groups and protections.\n"                                    \
  "   -Sc     client workspace specifications.\n"                                  \
  "   -Sh     have list (implies -Su and -Sc).\n"                                  \
  "   -Sp     spec depot (implied if split map includes spec depot paths)\n"       \
  "   -Sw     opened files (implies -Su, -Sc, -Sj and -Sh).\n"                     \
  "   -Ss     shelved files (implies -Su, -Sc and -Sj ).\n"                        \
  "   -Sx     task streams.\n"                                                     \
  "\n"                                                                             \
  "   --split-flags=A     (implies all of the above).\n"                           \
  "\n"                                                                             \
  "\n"                                                                             \
  "Where [options] are:\n"                                                         \
  "\n"                                                                             \
  "   --after=<n>\n"                                                               \
  "   -A <n>\trestrict history to changes strictly after number n\n"               \
  "\n"                                                                             \
  "   --upto=<n>\n"                                                                \
  "   -B <n>\trestrict history to changes up to number n inclusive\n"              \
  "\n"                                                                             \
  "   --force\n"                                                                   \
  "   -f      skip archive files if there are errors\n"                            \
  "\n"                                                                             \
  "   --skip-archive\n"                                                            \
  "   -a      skip archive file extraction (split the database only)\n"            \
  "\n"                                                                             \
  "   --exact-archive\n"                                                           \
  "   -l      use old (low speed, by revision) archive file extraction\n"          \
  "\n"                                                                             \
  "   --verify-source\n"                                                           \
  "           check the source tables the split reads before writing\n"            \
  "\n"                                                                             \
  "   --progress=<seconds>\n"                                                      \
  "           print the progress on standard error every <seconds>, for a log\n"   \
  "\n"                                                                             \
  "   --no-progress\n"                                                             \
  "           no progress line while standard error is a terminal\n"               \
  "\n"                                                                             \
  "   --summary=<file>\n"                                                          \
  "           write the summary of the run to file as JSON\n"                      \
  "\n"                                                                             \
  "   --resume\n"                                                                   \
  "           go on with the interrupted run that left the target incomplete\n"    \
  "           (give the same source, map and options)\n"                           \
  "\n"                                                                             \
  "   --case-insensitive=<n>\n"                                                    \
  "   -C <n>  Force case-sensitive (n=0), case insensitive (n=1).\n"               \
  "           No other values are supported.\n"                                    \
  "\n"                                                                             \
  "   --verbose=<n>\n"                                                             \
  "   -v <n>  set debug level to <n>\n"                                            \
  "\n"                                                                             \
  "   --help\n"                                                                    \
  "   -h      help (this message)\n"                                               \
  "\n"                                                                             \
  "   --version\n"                                                                 \
  "   -V      print version and exit\n"                                            \
  "\n"                                                                             \
  "Vantle slice options (filter Vantle data by extracted changes):\n"              \
  "\n"                                                                             \
  "   --vantle-slice\n"                                                            \
  "   -Sz     enable Vantle data slicing\n"                                        \
  "\n"                                                                             \
  "   --vantle-changes=<file>\n"                                                   \
  "           write extracted change list to file\n"                               \
  "\n"                                                                             \
  "   --vantle-log=<file>\n"                                                       \
  "           write detailed Vantle processing log to file\n"                      \
  "\n"                                                                             \
  "   --vantle-progress=<n>\n"                                                     \
  "           log progress every n records (default: 10000)\n"                     \
  "\n"                                                                             \
  "   --vantle-stats\n"                                                            \
  "           print summary statistics at end of Vantle extraction\n"

// Holds the texts of the split program as compile-time constants, each pairing a severity and a
// class with two numbers and a template whose %name% parts are filled at run time. Values are
// streamed into an Error without their names, as GzipCheck::Finish does for its own message, so
// reordering the placeholders of a text needs a matching look at the code that reports it. The
// severity separates refusals and failures from warnings after which a run can go on, and from
// plain progress lines. A second group serves the command-line parser: complaints about options,
// then one help line per long option. Limits and defaults quoted in these texts are plain words
// and do not follow the code that enforces them.
struct MsgKarvex {
  // Reported as information, so printing the help does not by itself make the Error a failure. The
  // macro text holds no percent sign and therefore no placeholder; keep it so when adding an
  // option.
  static constexpr MessageDef Usage = MakeMessage(E_INFO, 0, 0, 0, KARVEX_USAGE_TEXT);
  // The failing counterpart of Usage: one line that shows the single-target form, while the
  // --targets form stands in the full text.
  static constexpr MessageDef UsageShort =
      MakeMessage(E_FAILED, 0, 0, 0, "Usage: karvex [ options ] [ -Sx ] -r source -t target -m smap");

  // First of the numbers 100 to 104, which are E_FATAL: the source, target, map or version is
  // unfit as a whole. Mistakes in single map entries, from 201 on, are E_FAILED.
  static constexpr MessageDef SourceEmpty =
      MakeMessage(E_FATAL, EV_USAGE, 4, 100, "Source directory %path% is empty!");
  // Narrower than TargetNotEmpty: this one speaks of an existing database, that one of entries of
  // whatever kind, which it lists.
  static constexpr MessageDef TargetHasDatabase =
      MakeMessage(E_FATAL, EV_USAGE, 4, 101, "Target directory '%path%' already contains a database!");
  // The first of three distinct map complaints: the file is not found (here), it is found but
  // empty (SplitMapEmpty), or it has content from which no valid mapping comes (NoValidMappings).
  // Keeping them apart tells the user whether to correct the path or the content.
  static constexpr MessageDef NoSplitMap =
      MakeMessage(E_FATAL, EV_UNKNOWN, 11, 102, "Can't find split map '%path%'!");
  static constexpr MessageDef SplitMapEmpty =
      MakeMessage(E_FATAL, EV_UNKNOWN, 11, 103, "Map file '%path%' empty!");
  // Names the source's version first and the program's second. Both are shown because either side
  // may be the older one, and the user has to know which to change.
  static constexpr MessageDef VersionMismatch = MakeMessage(
      E_FATAL, EV_USAGE, 4, 104, "Version mismatch: source=%srcVer%, karvex=%progVer%\nAborting!");
  // Gives a line number but no file, which is enough while a run has a single split map. With
  // several maps the number alone would be ambiguous; BadMappingOf adds the path for that case.
  static constexpr MessageDef BadMapping =
      MakeMessage(E_FAILED, EV_UNKNOWN, 11, 201, "Bad mapping on line %line% of split map:\n\t%desc%");
  // Differs from SplitMapEmpty in that the file may well have lines: a map whose lines were each
  // refused belongs here.
  static constexpr MessageDef NoValidMappings =
      MakeMessage(E_FAILED, EV_UNKNOWN, 11, 202, "Splitmap '%path%' does not contain any valid mappings!");
  static constexpr MessageDef UnknownDepot =
      MakeMessage(E_FAILED, EV_EMPTY, 11, 203, "Unknown depot '%name%'!");
  // Twin of ArchiveDepot for the other depot type that cannot be extracted. The advice asks for
  // all entries of the depot to go, since correcting a single line would leave the others naming
  // the same depot.
  static constexpr MessageDef RemoteDepot = MakeMessage(
      E_FAILED, EV_EMPTY, 11, 204,
      "Cannot extract from a depot of type 'remote'!\n\tPlease remove all entries for remote depot '%name%' from splitmap!");
  // The text already supplies "-S", so the argument is just what follows it: with "q" the line
  // reads "Invalid Option: -Sq".
  static constexpr MessageDef InvalidSplitOption =
      MakeMessage(E_FAILED, EV_USAGE, 10, 205, "Invalid Option: -S%opt%");
  static constexpr MessageDef ArchiveDepot = MakeMessage(
      E_FAILED, EV_EMPTY, 11, 206,
      "Cannot extract from a depot of type 'archive'!\n\tPlease remove all entries for archive depot '%name%' from splitmap!");
  // A warning, because what is given up is the path check and not the split. By its wording the
  // limit itself is still allowed: with a limit of 100, a map of 100 lines is checked and one of
  // 101 is not. The text brings its own final line end.
  static constexpr MessageDef MapCheckSkipped = MakeMessage(
      E_WARN, EV_EMPTY, 11, 302, "More than %limit% lines in the split map - skipping path checks.\n");
  // Warns instead of failing because the file is opened again and written over; the name tells the
  // user whose earlier content is lost.
  static constexpr MessageDef ReopenOverwrite = MakeMessage(
      E_WARN, EV_USAGE, 1, 300,
      "Open for write: '%name%' exists:\n\tReopening file, existing content will be overwritten.\n");
  // The closing count for files left out because of errors, which --force permits. It stays a
  // warning so that the skipped files do not turn the run into a failure, and it points back to
  // the output, where the single errors stand.
  static constexpr MessageDef SkippedFiles = MakeMessage(
      E_WARN, EV_EMPTY, 11, 301, "Skipped %count% file(s) with errors\n\tSee full output for details.\n");
  // Follows a corruption report of the split: the split reads whole tables
  // with their checksum but other tables only by key ranges.
  static constexpr MessageDef VerifySource = MakeMessage(
      E_FAILED, EV_FAULT, 11, 310,
      "Run 'karvex-db verify %root%' for a full check of every table of the source before a split.");
  // The structural check of the source's tables before a run
  // (--verify-source); problems holds one line per problem found.
  static constexpr MessageDef SourceCheckFailed = MakeMessage(
      E_FAILED, EV_FAULT, 11, 311,
      "The structural check of the source found %count% problem(s) in %tables% table(s) the split reads; "
      "nothing was written:\n\t%problems%");
  // States the limit in force for the map check; MapCheckSkipped names the same kind of limit once
  // a map has gone past it.
  static constexpr MessageDef MapCheckLimit =
      MakeMessage(E_WARN, EV_EMPTY, 11, 303, "Pre-split check limit set to %limit% map entries");
  // Indented by two spaces, with RecordsCopied indented by four, so that the record count reads as
  // belonging to the table named above it. Change the two together.
  static constexpr MessageDef SplitTable = MakeMessage(E_INFO, EV_EMPTY, 4, 400, "  Split %name%.");
  static constexpr MessageDef RecordsCopied =
      MakeMessage(E_INFO, EV_EMPTY, 4, 402, "    %count% records copied.");
  // Heading of a short list: the count comes first, and DepotName then gives one indented line per
  // depot.
  static constexpr MessageDef DepotCount = MakeMessage(E_INFO, EV_EMPTY, 4, 403, "Depot : count %count%.");
  static constexpr MessageDef DepotName = MakeMessage(E_INFO, EV_EMPTY, 4, 404, "  %name%");
  // The '#' between the placeholders is literal and joins path and revision in the usual notation:
  // file "//depot/a.c", revision 3 and action "edit" give "  Extracting //depot/a.c#3 (edit)".
  static constexpr MessageDef Extracting =
      MakeMessage(E_INFO, EV_EMPTY, 2, 405, "  Extracting %file%#%rev% (%action%)");
  // Information and not a warning, since the extraction itself succeeded. What remains is work
  // outside the split: the 'archive' triggers have to be put on the target server by hand before
  // it is used.
  static constexpr MessageDef PlusXIncluded = MakeMessage(
      E_INFO, EV_EMPTY, 2, 406,
      "Files of type '+X' were included in the extraction.\n\tPlease ensure the appropriate 'archive' triggers are copied to\n\tthe target server before use.");
  // Concerns the trigger definitions that come along with the server specifications (-Sd). The
  // triggers they refer to still have to be copied by the administrator, which is why the text
  // asks for it before first use.
  static constexpr MessageDef TriggersIncluded = MakeMessage(
      E_INFO, EV_EMPTY, 4, 407,
      "Server triggers were included in the extraction.\n\tPlease ensure the appropriate triggers are copied to\n\tthe target server before use.");
  // Belongs to runs restricted with --after or --upto, where records that are kept may refer to
  // changes left out. The name karvex.fix stands twice in the fixed text, once in the sentence and
  // once in the replay command, so renaming that file means editing both places.
  static constexpr MessageDef RangeExcluded = MakeMessage(
      E_INFO, EV_EMPTY, 4, 408,
      "Changes outside the requested range were excluded from the extraction.\n\tThis could cause database inconsistencies in this version of Karvex.\n\tTo clear the inconsistencies, replay the karvex.fix file generated\n\tin the target root directory using: qxd -r $QXROOT -jr karvex.fix");
  // Announces the filter before its results are known; VantleComplete gives the figures at the
  // end.
  static constexpr MessageDef VantleEnabled = MakeMessage(
      E_INFO, EV_EMPTY, 4, 420, "Vantle slice enabled: will filter Vantle data by extracted changes.");
  // Four counts in a fixed order: changes, reviews, kept, skipped. Their labels are part of the
  // text, so values streamed in another order would still print without complaint, under the wrong
  // labels.
  static constexpr MessageDef VantleComplete = MakeMessage(
      E_INFO, EV_EMPTY, 4, 422,
      "Vantle slice complete: changes=%changes% reviews=%reviews% kept=%kept% skipped=%skipped%");
  // Concerns one record that is passed over, so it is a warning; VantleTooManyBad is the failure
  // for when such records add up.
  static constexpr MessageDef VantleBadRecord =
      MakeMessage(E_WARN, EV_EMPTY, 4, 323, "Skipping bad Vantle record: %reason%");
  // The total is the number of records processed so far, not the size of the data, because the run
  // gives up partway: "11 bad of 40 processed" says nothing about the records after the fortieth.
  static constexpr MessageDef VantleTooManyBad = MakeMessage(
      E_FAILED, EV_EMPTY, 4, 224, "Too many bad Vantle records: %count% bad of %total% processed. Aborting.");

  // The pre-split map check: a map line that selects no revision.
  static constexpr MessageDef NoSuchFiles =
      MakeMessage(E_WARN, EV_EMPTY, 11, 17, "[%argc% - no|No] such file(s).");

  // Refusals made before anything is written: a target that overlaps the
  // source, and a change range that holds no change.
  static constexpr MessageDef TargetIsSource = MakeMessage(
      E_FAILED, EV_USAGE, 4, 901, "Target directory '%target%' is the source root '%source%'!");
  // Target first, source second, as in its two neighbours. With source /srv/a, the target
  // /srv/a/out belongs here, while the target /srv belongs to TargetContainsSource.
  static constexpr MessageDef TargetInsideSource = MakeMessage(
      E_FAILED, EV_USAGE, 4, 902, "Target directory '%target%' lies inside the source root '%source%'!");
  // The reverse nesting of TargetInsideSource. It is refused as well because a split into an outer
  // directory would write around the source, which is meant to be read and nothing more.
  static constexpr MessageDef TargetContainsSource = MakeMessage(
      E_FAILED, EV_USAGE, 4, 903, "Target directory '%target%' contains the source root '%source%'!");
  // After the system error of a failed write into the target's archive
  // tree: which archive revision was being written, and where.
  static constexpr MessageDef ArchiveWriteFailed = MakeMessage(
      E_FAILED, EV_FAULT, 4, 930, "Error writing librarian file %lbrFile% revision %lbrRev% to '%path%'.");
  // Covers a depot root that is named apart from the source root, so a target can clear the three
  // checks against the source root and still collide here. "Overlaps" leaves open which of the two
  // contains the other.
  static constexpr MessageDef TargetOverlapsDepotRoot = MakeMessage(
      E_FAILED, EV_USAGE, 4, 904,
      "Target directory '%target%' overlaps the source's depot root '%depotRoot%'!");
  // One step finer than TargetOverlapsDepotRoot: a single depot's archive tree is in the way. The
  // depot is named beside the tree so that the user can find the setting that put it there.
  static constexpr MessageDef TargetOverlapsArchiveTree = MakeMessage(
      E_FAILED, EV_USAGE, 4, 906,
      "Target directory '%target%' overlaps the archive tree '%tree%' of the source's depot '%depot%'!");
  // The entries are set into a sentence that supplies its own full stop, so the argument should be
  // a bare list such as "a, b", without closing punctuation.
  static constexpr MessageDef TargetNotEmpty = MakeMessage(
      E_FAILED, EV_USAGE, 4, 907,
      "Target directory '%target%' is not empty: it holds %entries%.\n"
      "\tThe target must be a new or empty directory.");
  // Kept apart from TargetNotEmpty because the remedy differs: the path exists but is something
  // other than a directory, so emptying it would not help.
  static constexpr MessageDef TargetNotDirectory = MakeMessage(
      E_FAILED, EV_USAGE, 4, 909, "Target '%target%' is not a directory.\n\tThe target must be a new or empty directory.");
  // A change range that the source holds no change of: the split runs and
  // its target holds no history.
  static constexpr MessageDef RangeSelectsNoChange = MakeMessage(
      E_WARN, EV_EMPTY, 4, 908,
      "The change range %range% selects no change of the source: its highest change is %highest%.\n\tThe target will hold no history.");
  // The report of a run stopped by a signal at a safe point: with the root
  // it was writing (left marked incomplete), or before it wrote anything.
  static constexpr MessageDef StoppedBySignal = MakeMessage(
      E_FAILED, EV_FAULT, 4, 913,
      "%program% stopped by %signal%; the target '%path%' is incomplete.\n"
      "\tRemove the directory before running again.");
  // Differs from StoppedBySignal in its advice alone: this target can be completed with --resume,
  // whereas the other has to be removed. Choosing the wrong one would make the user throw away
  // usable work or try a resume that cannot succeed.
  static constexpr MessageDef StoppedBySignalResumable = MakeMessage(
      E_FAILED, EV_FAULT, 4, 924,
      "%program% stopped by %signal%; the target '%path%' is incomplete.\n"
      "\tGo on with it by the same command with --resume, or remove the directory before running again.");
  // Takes no path: nothing had been written yet, so there is no incomplete target to resume or
  // remove.
  static constexpr MessageDef StoppedBySignalEarly =
      MakeMessage(E_FAILED, EV_FAULT, 4, 914, "%program% stopped by %signal%.");
  // The --summary file may not be written into either root: the source is
  // only read, and the target holds what the split writes and nothing else.
  static constexpr MessageDef SummaryInsideRoot = MakeMessage(
      E_FAILED, EV_USAGE, 4, 915, "The summary file '%file%' lies inside the %which% root '%root%'!");
  // Nor may it name a file the run reads or writes besides the roots (the
  // split map, the review outputs): writing it would replace that file.
  static constexpr MessageDef SummaryIsRunFile = MakeMessage(
      E_FAILED, EV_USAGE, 4, 925, "The summary file '%file%' is the %which% '%path%'!");
  // It is written beside its name and renamed into place: a name that is a
  // directory, a device or a pipe, or lies in no directory, is refused.
  static constexpr MessageDef SummaryCannotBe = MakeMessage(
      E_FAILED, EV_USAGE, 4, 926, "The summary file '%file%' cannot be written: %why%.");
  // Zero is refused along with malformed numbers, unlike NeedsNumber, whose wording admits zero:
  // an interval of no seconds between progress lines has no meaning.
  static constexpr MessageDef ProgressSeconds =
      MakeMessage(E_FAILED, EV_USAGE, 4, 916, "Option: --progress needs a number of seconds of at least 1.");
  // The lower bound is exclusive and the upper inclusive, so equal bounds are already empty: -A 10
  // -B 10 holds nothing, while -A 9 -B 10 holds change 10. This is a contradiction in the options
  // themselves and fails; RangeSelectsNoChange is a possible range that misses the source's
  // changes, and only warns. Each bound appears twice in the text.
  static constexpr MessageDef EmptyChangeRange = MakeMessage(
      E_FAILED, EV_USAGE, 4, 905,
      "The change range -A %after% -B %upto% is empty: no change is after %after% and up to %upto%.");

  // Several targets from one source (--targets FILE).
  static constexpr MessageDef NoTargetsFile =
      MakeMessage(E_FATAL, EV_UNKNOWN, 11, 240, "Can't find targets file '%path%'!");
  // Names the line and the file, with the reason indented on a line of its own, in the same layout
  // as the map complaints.
  static constexpr MessageDef BadTargetLine =
      MakeMessage(E_FAILED, EV_USAGE, 11, 241, "Bad target on line %line% of targets file '%path%':\n\t%desc%");
  // Closes a shortened list of bad lines. The count is what was left out, not the total: with
  // twelve bad lines of which ten were shown it reads "... and 2 more bad lines."
  static constexpr MessageDef MoreBadTargetLines =
      MakeMessage(E_FAILED, EV_USAGE, 11, 242, "... and %count% more bad lines.");
  // The file was found but yields no target, as when it holds nothing but '#' comments;
  // NoTargetsFile is for a file that is not there.
  static constexpr MessageDef NoTargets =
      MakeMessage(E_FAILED, EV_USAGE, 11, 243, "Targets file '%path%' names no target!");
  // The two ways of naming targets exclude each other: each line of the targets file already
  // brings its own root and map, so a -t or -m beside it would have no line to apply to.
  static constexpr MessageDef TargetsAndTarget = MakeMessage(
      E_FAILED, EV_USAGE, 11, 244,
      "Option: --targets names every target root and its split map: -t and -m cannot be given with it.");
  // BadMapping with the map's path added, needed because a targets file can name a different map
  // on every line.
  static constexpr MessageDef BadMappingOf = MakeMessage(
      E_FAILED, EV_UNKNOWN, 11, 245, "Bad mapping on line %line% of split map '%path%':\n\t%desc%");
  // Shows both spellings and both line numbers, since two different paths can lead to one
  // directory and the clash may not be visible from the text of the paths.
  static constexpr MessageDef TargetsSame = MakeMessage(
      E_FAILED, EV_USAGE, 11, 246,
      "Targets '%target%' (line %line%) and '%other%' (line %otherLine%) of the targets file are the same directory!");
  static constexpr MessageDef TargetInsideTarget = MakeMessage(
      E_FAILED, EV_USAGE, 11, 247,
      "Target '%target%' (line %line%) lies inside target '%other%' (line %otherLine%) of the targets file!");
  // The link is named separately from the target because it may be a directory further up the path
  // and not the target's last component. The user may create what the link points to or bypass the
  // link.
  static constexpr MessageDef TargetDanglingLink = MakeMessage(
      E_FAILED, EV_USAGE, 11, 252,
      "Target '%target%': '%link%' is a symbolic link to nothing; make the directory it names first, or name that "
      "directory.");
  // An output file of the run (a review output) that would land in a root
  // or replace a file the run reads.
  static constexpr MessageDef OutputInsideRoot = MakeMessage(
      E_FAILED, EV_USAGE, 4, 927, "The %what% '%file%' lies inside the %which% root '%root%'!");
  // Same refusal as SummaryIsRunFile, but with the kind of output as an argument, so one text can
  // serve several output options.
  static constexpr MessageDef OutputIsRunFile =
      MakeMessage(E_FAILED, EV_USAGE, 4, 928, "The %what% '%file%' is the %which% '%path%'!");
  // States the all-or-nothing rule for several targets: one that fails its checks holds back the
  // sound ones too, so the user can correct the file and start again with nothing to clean up.
  static constexpr MessageDef TargetsNotStarted = MakeMessage(
      E_FAILED, EV_USAGE, 11, 248, "No target was written: every target must pass its checks first.");
  // The count is of unfinished targets: "2 of 5 targets are not done" means three are complete.
  static constexpr MessageDef TargetsNotDone =
      MakeMessage(E_FAILED, EV_UNKNOWN, 11, 249, "%count% of %total% targets are not done.");
  // Several problems of one kind, each on its lines (AppendReportLines).
  static constexpr MessageDef Problems = MakeMessage(E_FAILED, EV_USAGE, 11, 251, "%problems%");
};

// Messages of the command-line parser.
struct MsgOptions {
  // The text supplies a single dash. A short option is passed as its bare letter, and to show a
  // long one as "--name" the argument has to bring the second dash itself.
  static constexpr MessageDef InvalidOption =
      MakeMessage(E_FAILED, EV_USAGE, 1, 1, "Invalid option: -%option%.");
  static constexpr MessageDef NeedsArgument =
      MakeMessage(E_FAILED, EV_USAGE, 1, 2, "Option: -%option% needs argument.");
  // Zero passes by this wording; a sign, letters or a missing number do not.
  static constexpr MessageDef NeedsNumber =
      MakeMessage(E_FAILED, EV_USAGE, 1, 3, "Option: -%option% needs a non-negative integer argument.");
  // Several option lines as one message (see OptionSet::Explain).
  static constexpr MessageDef OptionLines = MakeMessage(E_INFO, EV_EMPTY, 1, 500, "%lines%");
  static constexpr MessageDef UnexpectedArguments = MakeMessage(E_FAILED, EV_USAGE, 1, 4, "Unexpected arguments.");
  // Has no placeholder, so neither the limit nor the option that went past it is shown.
  static constexpr MessageDef TooManyOptions =
      MakeMessage(E_FAILED, EV_USAGE, 1, 5, "Too many options on command!");

  // Help texts of the long options, shown by "--explain".
  static constexpr MessageDef Force =
      MakeMessage(E_INFO, EV_EMPTY, 1, 500, "%'--force (-f)'%: overrides the normal safety checks.");
  static constexpr MessageDef SkipArchive =
      MakeMessage(E_INFO, EV_EMPTY, 1, 500, "--skip-archive (-a): skip the archive extraction phase.");
  // The percent and quote marks enclose fixed words here, not the name of an argument, so there is
  // no value to stream. Keep the marks paired when editing.
  static constexpr MessageDef Help = MakeMessage(E_INFO, EV_EMPTY, 1, 500, "%'--help (-h)'%: provides help.");
  // Shares the number 500 with many other help lines and with OptionLines, so that number does not
  // tell which option a message is about.
  static constexpr MessageDef Version =
      MakeMessage(E_INFO, EV_EMPTY, 1, 500, "%'--version (-V)'%: displays version information.");
  static constexpr MessageDef Root =
      MakeMessage(E_INFO, EV_EMPTY, 1, 500, "--root (-r): root directory of the source server.");
  // Speaks of the option as a whole; the meaning of the single letters is in the usage text.
  static constexpr MessageDef SplitFlags = MakeMessage(
      E_INFO, EV_EMPTY, 1, 500, "--split-flags (-S): specifies what to include beyond the core extraction.");
  static constexpr MessageDef Verbose = MakeMessage(
      E_INFO, EV_EMPTY, 1, 500, "%'--verbose (-v)'%: includes additional information in the output.");
  static constexpr MessageDef ExactArchive = MakeMessage(
      E_INFO, EV_EMPTY, 1, 500,
      "--exact-archive (-l): use old (low speed, by revision) archive file extraction.");
  // Forms a half-open range with Upto: --after=100 --upto=200 selects changes 101 to 200. Ranges
  // that share a bound therefore neither overlap nor leave a gap.
  static constexpr MessageDef After = MakeMessage(
      E_INFO, EV_EMPTY, 1, 500, "--after (-A): restrict history to changes strictly after the selected value.");
  static constexpr MessageDef Upto = MakeMessage(
      E_INFO, EV_EMPTY, 1, 500, "--upto (-B): restrict history to changes up to the selected value inclusive");
  // Despite the option's name, the value decides the direction: 0 forces case-sensitive handling
  // and 1 case-insensitive.
  static constexpr MessageDef CaseInsensitive = MakeMessage(
      E_INFO, EV_EMPTY, 1, 500, "--case-insensitive (-C): specifies the server case sensitivity.");
  static constexpr MessageDef MapFile = MakeMessage(E_INFO, EV_EMPTY, 1, 500, "--mapfile (-m): path to split map.");
  static constexpr MessageDef Target =
      MakeMessage(E_INFO, EV_EMPTY, 1, 500, "--target (-t): root directory of the target server.");
  // The help line for the option, not to be confused with MsgKarvex::VerifySource, which advises a
  // separate full check after corruption was found.
  static constexpr MessageDef VerifySource = MakeMessage(
      E_INFO, EV_EMPTY, 1, 520,
      "--verify-source: check the structure of every source table the split reads before anything is written.");
  // The same source, map and options are required because the unfinished target already holds what
  // they selected; other settings would join two different selections in one target.
  static constexpr MessageDef Resume = MakeMessage(
      E_INFO, EV_EMPTY, 1, 521,
      "--resume: go on with the interrupted run that left the target incomplete (same source, map and options).");
  // The promise that each target is checked before any is written is the one TargetsNotStarted
  // reports on; keep the two in step.
  static constexpr MessageDef Targets = MakeMessage(
      E_INFO, EV_EMPTY, 1, 522,
      "--targets=<file>: split into every target the file names (one line per target: target root and split "
      "map), in one run: every target is checked before any is written.");
  static constexpr MessageDef Jobs = MakeMessage(
      E_INFO, EV_EMPTY, 1, 515, "--jobs (-j): worker threads of the run (default: one per processor).");
  static constexpr MessageDef VantleSlice = MakeMessage(
      E_INFO, EV_EMPTY, 1, 510, "--vantle-slice (-Sz): enable Vantle data slicing (filter by extracted changes).");
  // With several targets the name given here is a stem: each target's file gets its number
  // appended, so "changes.txt" becomes "changes.txt.2" for the second target.
  static constexpr MessageDef VantleChanges =
      MakeMessage(E_INFO, EV_EMPTY, 1, 511, "--vantle-changes: write extracted change list to file.");
  static constexpr MessageDef VantleLog =
      MakeMessage(E_INFO, EV_EMPTY, 1, 512, "--vantle-log: write detailed Vantle processing log to file.");
  // The default of 10000 is also written out in the usage text, so a new default has to be entered
  // in both.
  static constexpr MessageDef VantleProgress = MakeMessage(
      E_INFO, EV_EMPTY, 1, 513, "--vantle-progress: log progress every N records (default: 10000).");
  static constexpr MessageDef VantleStats = MakeMessage(
      E_INFO, EV_EMPTY, 1, 514, "--vantle-stats: print summary statistics at end of Vantle extraction.");
  // Matters just where a progress line would appear by itself, on a terminal; the timed lines for
  // a log are asked for with --progress.
  static constexpr MessageDef NoProgress = MakeMessage(
      E_INFO, EV_EMPTY, 1, 515, "--no-progress: no progress line on standard error while it is a terminal.");
  // The minimum of 1 repeats the rule in ProgressSeconds, and both are plain text, so a changed
  // minimum has to be edited in each.
  static constexpr MessageDef Progress = MakeMessage(
      E_INFO, EV_EMPTY, 1, 516,
      "--progress=<seconds>: print the progress as a line on standard error every <seconds> (at least 1), "
      "for a log, and the run's summary at its end.");
  // The conditions in brackets match three refusals: SummaryInsideRoot for the roots,
  // SummaryIsRunFile for the map and review outputs, and SummaryCannotBe for names that are not a
  // regular file. Replacing the file whole comes from writing beside it and renaming, so a reader
  // never meets a half-written summary.
  static constexpr MessageDef Summary = MakeMessage(
      E_INFO, EV_EMPTY, 1, 517,
      "--summary=<file>: write the run's summary to file as JSON when the run ends, however it ends, replacing "
      "the file whole (a regular file outside both roots, not the split map or a review output).");
};
