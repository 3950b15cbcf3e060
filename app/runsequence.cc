#include "app/runsequence.h"

#include <dirent.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "app/rootcheck.h"
#include "app/runrecord.h"
#include "app/targetsrun.h"
#include "btree/msgbtree.h"
#include "db/dbtable.h"
#include "lbr/lbrnaming.h"
#include "lbr/lbrsplit.h"
#include "map/pathhalf.h"
#include "split/coresplit.h"
#include "split/extendedsplit.h"
#include "split/storagerebuild.h"
#include "support/casemode.h"
#include "support/charset.h"
#include "support/msgkarvex.h"
#include "support/pathsys.h"
#include "support/progress.h"
#include "support/rootclaim.h"
#include "support/runmeter.h"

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

// The directory that holds every archive a depot map names: the map's
// right side up to its first wildcard, cut back to the last "/" (each
// translated name, and the ",v", ",d/" and ".gz" files made from it, lies
// below that), folded when fold is set as the archive naming of a
// case-insensitive server folds translated names. A relative map is taken
// from the depot directory; a map whose first component holds a wildcard
// names the depot directory itself.
StrBuf ArchiveTree(const StrPtr& map, const StrPtr& depotDir, bool fold, bool unicode) {
  PathHalf half(map, 0);
  uint32_t fixed = static_cast<uint32_t>(half.FixedLen());
  uint32_t keep = 0;
  for (uint32_t i = fixed; i-- > 0;) {
    if (map[i] == '/') {
      keep = i == 0 ? 1 : i;
      break;
    }
  }
  StrBuf dir(StrPtr(map.Text(), keep));
  if (fold) dir = LbrNaming::Lower(dir, unicode);
  if (dir.StartsWith("/")) return dir;
  StrBuf tree(depotDir);
  if (!dir.Empty()) {
    tree.Extend('/');
    tree.Append(dir);
  }
  return tree;
}

// The archive tree of every depot of the source's db.depot must lie apart
// from the target as well: a depot map may name a tree outside the source
// root and its depot root (an absolute map), or one that a symbolic link
// below them leads elsewhere, and the archive extraction reads there while
// it writes the target. On a case-insensitive server the naming reads the
// folded names, while the tree as the map writes it is where the
// administrator keeps the archives: both are kept apart. A remote depot's
// map names a path of another server and no local tree.
bool ArchiveTreeOverlaps(const RunOptions& opts, const Splitter& splitter, Error* e) {
  if (e->IsFailure()) return false;
  StrPtr depotRoot = splitter.DepotRoot();
  StrBuf depotDir(depotRoot);
  if (!(depotRoot == opts.sourceRoot) && !depotDir.StartsWith("/")) {
    depotDir.Set(opts.sourceRoot);
    depotDir.Extend('/');
    depotDir.Append(depotRoot);
  }
  SplitRoot* source = splitter.Source();
  // The folding of the archive naming: the process's, which the source
  // setup established.
  bool unicode = CharSetUnicode();
  bool fold = CaseMode() != 0;
  DbTable* t = source->Table(DBT_DEPOT);
  const DbRecord& l = t->Layout();
  int typeField = l.MustFind(StrPtr("DPtype")), mapField = l.MustFind(StrPtr("DPmap"));
  char* rec = l.NewRecord();
  bool overlaps = false;
  {
    DbCursor c(t);
    while (!overlaps && !e->IsFailure() && c.Next(rec, e)) {
      if (l.GetInt(rec, typeField) == 1) continue;
      StrBuf tree = ArchiveTree(l.GetText(rec, mapField), depotDir, false, unicode);
      if (RelateRoots(tree, opts.targetRoot) == ROOTS_APART) {
        if (!fold) continue;
        tree = ArchiveTree(l.GetText(rec, mapField), depotDir, true, unicode);
        if (RelateRoots(tree, opts.targetRoot) == ROOTS_APART) continue;
      }
      e->Add(MsgKarvex::TargetOverlapsArchiveTree) << opts.targetRoot << tree << l.GetText(rec, 0);
      overlaps = true;
    }
  }
  l.FreeRecord(rec);
  return overlaps;
}

// A name of a directory entry fit for a report line: control bytes are
// shown as "\xNN".
StrBuf Shown(const std::string& name) {
  static const char hex[] = "0123456789abcdef";
  StrBuf out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      out.Append("\\x");
      out.Extend(hex[c >> 4]);
      out.Extend(hex[c & 15]);
    } else {
      out.Extend(static_cast<char>(c));
    }
  }
  return out;
}

// Before the claim: a target that another writer holds or left
// incomplete (what the claim itself would say), one that holds a
// database, or one that holds anything at all.
bool TargetTaken(const StrPtr& target, Error* e) {
  return RootClaim::Marked(target, e) || TargetHasDatabase(target, e) || TargetNotEmpty(target, e);
}

}  // namespace

bool TargetNotEmpty(const StrPtr& target, Error* e) {
  DIR* d = ::opendir(target.Text());
  if (!d) {
    // A target that does not exist is new; one that is no directory is
    // refused by the claim, which would have to make it.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    e->AddSystemError("opendir", target);
    return true;
  }
  // The smallest few names, and the number of all.
  constexpr size_t kShown = 3;
  std::vector<std::string> first;
  long long count = 0;
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string n(de->d_name);
    if (n != "." && n != ".." && n != RootClaim::kFileName) {
      count++;
      first.insert(std::upper_bound(first.begin(), first.end(), n), n);
      if (first.size() > kShown) first.pop_back();
    }
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    e->AddSystemError(err, "readdir", target);
    return true;
  }
  if (count == 0) return false;
  StrBuf list;
  for (size_t i = 0; i < first.size(); i++) {
    if (i > 0) list.Append(i + 1 == first.size() && count == static_cast<long long>(first.size()) ? " and " : ", ");
    list << "'" << Shown(first[i]) << "'";
  }
  if (count > static_cast<long long>(first.size())) {
    list.Append(" and ");
    list.AppendInt(count - static_cast<long long>(first.size()));
    list.Append(" more");
  }
  e->Add(MsgKarvex::TargetNotEmpty) << target << list;
  return true;
}

bool TargetHasDatabase(const StrPtr& target, Error* e) {
  PathSys counters;
  counters.Join(target, StrPtr("db.counters"));
  struct stat st;
  if (::stat(counters.Text(), &st) != 0) return false;
  e->Add(MsgKarvex::TargetHasDatabase) << target;
  return true;
}

namespace {

// The lines a resumed run prints about what it takes over.
void PrintResuming(const RunOptions& opts, const RunRecord& r) {
  StrBuf l;
  l << "Resuming the run that left '" << opts.targetRoot << "' incomplete.";
  ProgressLog::Print(1, l);
  l.Clear();
  if (r.databaseDone)
    l << "Resuming: the database split is done (" << static_cast<long long>(r.databaseFiles.size())
      << " files checked).";
  else
    l << "Resuming: the database split did not finish; it starts again.";
  ProgressLog::Print(1, l);
  if (opts.skipArchive || !r.databaseDone) return;
  l.Clear();
  if (r.archivesDone) l << "Resuming: the archive copy is done.";
  else if (r.archivesBegun)
    l << "Resuming: the archive copy goes on (" << static_cast<long long>(r.archivesRecorded)
      << " archive files are done).";
  else l << "Resuming: the archive copy starts.";
  ProgressLog::Print(1, l);
  if (r.storageDone) ProgressLog::Print(1, StrPtr("Resuming: the storage rebuild is done."));
  else if (r.storageBegun) ProgressLog::Print(1, StrPtr("Resuming: the storage rebuild starts again."));
}

}  // namespace

int RunSequence(const RunOptions& opts, Error* e) {
  // 1-5: the database split; the splitter closes both databases when it is
  // destroyed, before any archive is copied.
  bool plusX = false;
  StrBuf depotRoot;
  RootClaim claim("karvex");
  // What the target's marker recorded, when the run is resumed.
  RunRecord record;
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
    // The target must lie apart from every tree the run reads, and hold
    // nothing yet: the archive extraction writes over the names it copies.
    // A resumed target holds what its interrupted run wrote.
    bool overlaps = DepotRootOverlaps(opts, splitter->DepotRoot(), e) || ArchiveTreeOverlaps(opts, *splitter, e);
    if (!overlaps) {
      AdviseVerify(opts, e);
      Reporter().ReportAndExit(e);
    }
    if (overlaps || (!opts.resume && TargetTaken(opts.targetRoot, e))) {
      Reporter().Report(e, REPORT_ALL);
      return 1;
    }
    // Before the target is claimed (the claim is the first thing written).
    if (opts.verifySource) {
      splitter->VerifySource(opts.vantleEnabled, e);
      Reporter().ReportAndExit(e);
    }
    // The options that decide what the target holds, recorded in its
    // marker: a resumed run must give the same.
    StrBuf digest;
    MapDigest(opts.mapFile, &digest, e);
    Reporter().ReportAndExit(e);
    StrBuf options = RunRecordOptions(opts, RealSource(opts.sourceRoot), digest);

    if (opts.resume) {
      if (!TargetsGate()) return 1;
      // The marker is locked before it is read: no other run can take the
      // target over in between.
      if (!claim.Resume(opts.targetRoot, e)) {
        if (!claim.Refused()) Reporter().ReportAndExit(e);
        Reporter().Report(e, REPORT_ALL);
        return 1;
      }
      StrBuf differences;
      if (!ReadRunRecord(claim.MarkerFd(), claim.MarkerSize(), &record))
        e->Add(MsgResume::NoRecord) << opts.targetRoot;
      else if (!SameOptions(record, options, &differences))
        e->Add(MsgResume::OtherOptions) << opts.targetRoot << differences;
      if (e->IsFailure()) {
        claim.Abandon();
        Reporter().Report(e, REPORT_ALL);
        return 1;
      }
      PrintResuming(opts, record);
      StrBuf resumed;
      char host[256] = "";
      ::gethostname(host, sizeof host - 1);
      resumed << "resumed karvex process " << static_cast<long>(::getpid()) << " on " << host << "\n";
      claim.Append(resumed, e);
      record.writers.push_back(static_cast<long>(::getpid()));
      PrepareResume(opts.targetRoot, record, opts.skipArchive, e);
      Reporter().ReportAndExit(e);
    } else {
      // The target is claimed once, atomically, before anything is
      // written to it. The database and emptiness tests are made again
      // under the claim: a run that finished just before this one claimed
      // is seen now.
      // With several targets, every one passes its checks before any is
      // written, the pre-split checks included: this one waits here for
      // the others.
      if (TargetsChild()) {
        splitter->CheckBeforeRun(e);
        AdviseVerify(opts, e);
        Reporter().ReportAndExit(e);
      }
      if (!TargetsGate()) return 1;
      claim.SetRecord(options);
      if (!claim.Claim(opts.targetRoot, e)) {
        if (!claim.Refused()) Reporter().ReportAndExit(e);
        Reporter().Report(e, REPORT_ALL);
        return 1;
      }
      if (TargetHasDatabase(opts.targetRoot, e) || TargetNotEmpty(opts.targetRoot, e)) {
        claim.Release();
        Reporter().Report(e, REPORT_ALL);
        return 1;
      }
    }
    depotRoot.Set(splitter->DepotRoot());

    if (record.databaseDone) {
      // Kept: checked against its record by PrepareResume.
      plusX = record.plusX;
    } else {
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

      // 4: the review reports, read before the splitter goes.
      if (VantleFilter* filter = splitter->ReviewFilter()) {
        if (!opts.vantleLog.Empty()) filter->AppendSummary();
        if (opts.vantleStats) filter->PrintStatistics();
      }
      splitter->Close(e);
      Reporter().ReportAndExit(e);

      // The database phase is done: its files, synced, are recorded with
      // their checksums, so that a resumed run keeps them only as they are.
      claim.SyncRoot(e);
      std::vector<FileSum> files;
      SumTopFiles(opts.targetRoot, &files, e);
      StrBuf done;
      done << "database done " << (plusX ? "1" : "0") << "\n" << FileLines(files);
      claim.Append(done, e);
      Reporter().ReportAndExit(e);
    }
  }

  // 6: the archive extraction, then the storage rebuild of the target.
  if (!opts.skipArchive) {
    int mode = ((opts.archiveMode & AM_FORCE) ? LBRSPLIT_FORCE : 0) |
               ((opts.archiveMode & AM_EXACT) ? LBRSPLIT_EXACT : 0);
    if (!record.archivesDone) {
      claim.Append(StrPtr("archives begin\n"), e);
      Reporter().ReportAndExit(e);
      ArchiveRecord archives(&claim, opts.resume ? &record : nullptr);
      {
        LbrSplit extractor(opts.sourceRoot, opts.targetRoot, depotRoot, mode, e);
        Reporter().ReportAndExit(e);
        extractor.SetResume(&archives);
        extractor.Run(e);
        // What was copied, also when the copy stopped or failed.
        RunMeter::Archives(extractor.WholeCopies(), extractor.RevisionCopies(), extractor.Failures());
        Reporter().ReportAndExit(e);
        if (extractor.Failures() > 0) {
          Error w;
          w.Add(MsgKarvex::SkippedFiles) << static_cast<long long>(extractor.Failures());
          Reporter().Report(&w, REPORT_HEADER | REPORT_HOOK);
        }
      }
      claim.SyncRoot(e);
      FileSum list;
      std::vector<FileSum> files;
      if (SumTopFile(opts.targetRoot, "oblitlist.txt", &list, e)) files.push_back(list);
      StrBuf done("archives done\n");
      done << FileLines(files);
      claim.Append(done, e);
      Reporter().ReportAndExit(e);
    }
    if (!record.storageDone) {
      // The tables the rebuild writes are saved first: a resumed run
      // starts it again from them.
      if (!record.storageBegun) {
        StrBuf begin = SaveStorageTables(opts.targetRoot, e);
        claim.SyncRoot(e);
        claim.Append(begin, e);
        Reporter().ReportAndExit(e);
      }
      StorageRebuild(opts.targetRoot, e);
      Reporter().ReportAndExit(e);
      claim.SyncRoot(e);
      claim.Append(StrPtr("storage done\n"), e);
      Reporter().ReportAndExit(e);
    }
    RemoveSavedStorageTables(opts.targetRoot);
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
