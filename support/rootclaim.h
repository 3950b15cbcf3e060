// The claim of a root directory by the one process that writes it, and the
// mark of a root that a writer left unfinished.
//
// A writer (karvex into its target root, karvex-db replay into a root)
// claims the root before it writes anything there: it creates the file
// "karvex.incomplete" in the root with O_CREAT|O_EXCL and holds a POSIX
// write lock (fcntl) on it until the process ends. Creating the file is the
// claim, so two writers can never both hold one root; the lock tells a live
// writer from a dead one. The same file marks the root as incomplete: it is
// removed only after the writer finished and every file of the root was
// synced, so a root that holds it while nobody holds its lock was left by a
// writer that failed, was killed, or whose machine went down.
//
// Content of "karvex.incomplete" (text; for the administrator and for
// karvex-db verify only the file's presence, its lock and its first line
// count):
//   line 1  "<program> process <pid> on <host>"
//   line 2  "started <UTC time, ISO 8601>"
//   line 3  a sentence saying that the root is incomplete until the file is
//           removed by that process
//   then    the writer's own record (SetRecord), written with the first
//           three lines, and whatever it appends while it writes (Append):
//           karvex records its options and the phases it finished there, so
//           that an interrupted split can be resumed (app/runrecord.h).
//           Appended lines end in a newline; a last line without one was
//           torn by a crash and is cut off when the root is resumed.
//
// A claim goes through three states:
//   claimed   nothing but the claim was written. When the process ends in
//             this state (failure, exit), the file and every directory that
//             Claim made are removed again: the root is left as found.
//   writing   MarkWriting was called: the root is being written. When the
//             process ends in this state, the file stays and the report "Root
//             '%path%' is incomplete..." is written on standard error.
//   finished  Finish synced the root's file system and removed the file.
// A root left marked may be taken over again with Resume, which locks the
// marker the earlier writer left and goes straight to writing.
// The end of the process is caught with an exit handler, so a fatal report
// (which exits) is handled like any other failure. A killed process leaves
// the file (and, while claimed, directories it made).
#pragma once

#include <sys/types.h>

#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

struct MsgClaim {
  static constexpr int kSub = 4;
  static constexpr MessageDef Busy = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 910,
      "Root '%path%' is being written by another process: %holder%.");
  static constexpr MessageDef LeftIncomplete = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 911,
      "Root '%path%' is incomplete: %holder% did not finish writing it.\n"
      "\tRemove the directory before running again.");
  static constexpr MessageDef StoppedIncomplete = MakeMessage(
      E_FAILED, EV_FAULT, kSub, 912,
      "Root '%path%' is incomplete: %program% stopped before it finished.\n"
      "\tRemove the directory before running again.");
  // The same two, for a root that karvex was writing: its run can go on.
  static constexpr MessageDef LeftIncompleteResumable = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 922,
      "Root '%path%' is incomplete: %holder% did not finish writing it.\n"
      "\tGo on with it by the same command with --resume, or remove the directory before running again.");
  static constexpr MessageDef StoppedIncompleteResumable = MakeMessage(
      E_FAILED, EV_FAULT, kSub, 923,
      "Root '%path%' is incomplete: %program% stopped before it finished.\n"
      "\tGo on with it by the same command with --resume, or remove the directory before running again.");
  // A root to resume that holds no marker.
  static constexpr MessageDef NotMarked = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 920, "Root '%path%' holds no interrupted run to resume.");
};

// What a root's marker file says.
struct RootMark {
  bool present = false;  // "karvex.incomplete" exists
  pid_t holder = 0;      // pid of the live process that holds its lock, or 0
  StrBuf who;            // the file's first line ("karvex process 12 on host")
};

class RootClaim {
 public:
  static constexpr const char* kFileName = "karvex.incomplete";

  // program names the writer in the marker and in messages ("karvex").
  explicit RootClaim(const char* program);
  // Ends the claim as the end of the process would (see the states above).
  ~RootClaim();
  RootClaim(const RootClaim&) = delete;
  RootClaim& operator=(const RootClaim&) = delete;

  // Claims root, creating it (and its missing parents) when it does not
  // exist. Returns true when the claim holds. Returns false with e failed
  // when the root is claimed by a live process ("is being written by"),
  // holds the marker of an unfinished writer ("is incomplete"), or cannot
  // be created or written (a system error); then nothing is left behind.
  // Refused() tells the first two cases from the third. One claim per
  // process. REQUIRES: not claimed yet.
  bool Claim(const StrPtr& root, Error* e);
  bool Refused() const { return refused_; }

  // Lines (each ending in "\n") that Claim writes after the marker's three
  // lines, in the same write.
  void SetRecord(const StrPtr& lines) { record_.Set(lines); }

  // Takes over root, whose marker an earlier writer left: locks the marker,
  // cuts a torn last line off and goes to the writing state (a failure
  // from here on leaves the marker). Returns false with e failed when the
  // marker is missing or a live process holds it (Refused()), or on a
  // system error. REQUIRES: not claimed yet.
  bool Resume(const StrPtr& root, Error* e);
  // Gives a resumed root up unchanged, marker included, as a refused
  // resume must: nothing was written since Resume.
  void Abandon();
  // The marker, for reading (pread) while the claim holds it: its
  // descriptor and size. Closing another descriptor of the marker would
  // drop the lock, so a claim's owner reads through this one.
  int MarkerFd() const { return fd_; }
  off_t MarkerSize() const;
  // Appends lines (each ending in "\n") to the marker and syncs it (unless
  // the setting dbopen.nofsync is set). A failure fails e.
  void Append(const StrPtr& lines, Error* e);
  // Syncs the root's file system (unless dbopen.nofsync): what was written
  // below the root is on the disk before the marker says so.
  void SyncRoot(Error* e);

  // From now on the root is being written: an end before Finish leaves it
  // marked incomplete.
  void MarkWriting();
  // The writer is done: syncs the root's file system (unless the setting
  // dbopen.nofsync is set), removes the marker, syncs the directory and
  // releases the claim. A failure leaves the marker (and fails e).
  void Finish(Error* e);
  // Gives the claim up before anything was written: removes the marker and
  // the directories Claim made. REQUIRES: MarkWriting was not called.
  void Release();
  // Ends the claim after a failure, as the end of the process would, but
  // adds the "is incomplete" message to e instead of reporting it.
  void Fail(Error* e);

  // What root's marker says; reads only. REQUIRES: not called by the
  // process that holds the claim (closing a descriptor of the marker would
  // drop its lock).
  static RootMark Inspect(const StrPtr& root);
  // The root this process writes cannot be resumed (a resume found it
  // changed): its report of an incomplete root says to remove it only.
  static void NotResumable();
  // True, with the message that Claim would give ("is being written by",
  // "is incomplete") in e, when root holds the marker. Reads only.
  static bool Marked(const StrPtr& root, Error* e);

 private:
  enum State { kNone, kClaimed, kWriting, kFinished };
  static void AtExit();
  void EndOfProcess();
  void Undo();

  const char* program_;
  State state_ = kNone;
  bool refused_ = false;
  int fd_ = -1;  // the marker, locked
  StrBuf root_;
  StrBuf path_;  // root_/karvex.incomplete
  StrBuf record_;
  std::vector<StrBuf> made_;  // directories Claim created, outermost first
};
