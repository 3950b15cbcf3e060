// Injected failures of the file system calls that change files, for tests
// of the error paths.
//
// Every write of file content, every sync, rename and directory creation of
// the program goes through the wrappers below. They make the system call
// unless the process was started with the environment variable
// KARVEX_FAULT, which names the call that fails instead, as if the system
// had failed it (the wrapper returns -1 with errno set). Nothing else arms
// the layer: no setting, option or record can. Unarmed, a wrapper costs one
// test of a flag beside its system call.
//
// KARVEX_FAULT holds items separated by ",":
//   CLASS:N            the Nth call of CLASS (counted from 1) fails with EIO
//   CLASS:N+           the Nth call and every later one fail (a disk that
//                      stays full or broken)
//   CLASS:N:ERRNO      ... with that error: eio, enospc, edquot, efbig,
//                      erofs, eacces, eperm, exdev (any letter case)
//   write:N:short      the Nth write writes the first half of its bytes and
//                      returns that count; the next write fails with ENOSPC
//                      (or the error given after "short:")
//   count              nothing fails; at exit, the calls of each class are
//                      written on standard error as one line
//                      "karvex fault counts: write=W sync=S rename=R mkdir=M"
// CLASS is one of:
//   write    write(2), pwrite(2) of file content (table pages, rollback
//            journals, archive files, the root marker), and the calls that
//            have the kernel write it: copy_file_range(2) and the FICLONE
//            ioctl of archive copies
//   sync     fsync(2), syncfs(2)
//   rename   rename(2)
//   mkdir    mkdir(2)
// Calls are counted per process, over every file the process writes; a
// process whose layer is armed copies archives on one thread, so that the
// count follows the archive list. A
// KARVEX_FAULT that cannot be read is reported on standard error and ends
// the process with status 255 before main runs.
#pragma once

#include <sys/types.h>

#include <cstddef>

enum FaultClass { FAULT_WRITE = 0, FAULT_SYNC = 1, FAULT_RENAME = 2, FAULT_MKDIR = 3, FAULT_CLASSES = 4 };

ssize_t FaultWrite(int fd, const void* buf, size_t n);
ssize_t FaultPwrite(int fd, const void* buf, size_t n, off_t offset);
// copy_file_range(in, nullptr, out, nullptr, n, 0); a short write halves n.
ssize_t FaultCopyRange(int in, int out, size_t n);
// ioctl(out, FICLONE, in).
int FaultClone(int out, int in);
int FaultFsync(int fd);
int FaultSyncfs(int fd);
int FaultRename(const char* from, const char* to);
int FaultMkdir(const char* path, mode_t mode);
// The same classes, relative to directory descriptors.
int FaultRenameat(int fromDir, const char* from, int toDir, const char* to);
int FaultMkdirat(int dir, const char* name, mode_t mode);

// True when KARVEX_FAULT arms the layer (for tests of the layer itself).
bool FaultArmed();
// True when KARVEX_FAULT or KARVEX_KILL_AT makes the layer count calls:
// their order must then be that of one thread (see workers.h).
bool FaultCountsCalls();

// Test hook for the killed-run tests: with KARVEX_KILL_AT=N (N >= 1) in the
// environment, the process sends itself SIGKILL right before its Nth call
// that changes a file or a directory (create, write, truncate, rename,
// unlink, mkdir, rmdir, chmod). Without the variable, or with a value that is
// not a positive number, it does nothing. Deterministic: the same run with
// the same N stops at the same place.
//
// The same calls, counted the same way, raise a signal with
// KARVEX_SIGNAL_AT=N:SIG (SIG one of INT, TERM, HUP; up to four items
// separated by ","): right before its Nth such call the process raises SIG
// at itself, as if a user had sent it then. The variable is taken out of
// the environment when read, so a program the process runs (karvex-db
// compare runs karvex) is not armed by it. A value that cannot be read is
// reported and ends the process with status 255 before main runs.
void KillPoint();

// Test hook for the tests that change a root while a run is under way:
// with KARVEX_STOP_AT=NAME in the environment, the process stops itself
// (SIGSTOP) when it reaches the point of that name and goes on when it is
// continued (SIGCONT). The one point: "writing", where a claimed root is
// about to be written (a target is checked and holds only its marker).
// Without the variable it does nothing.
void StopPoint(const char* name);

// Test hook for the tests of a link swapped in while a run writes: with
// KARVEX_GAP=TEXT:DIR in the environment, right before its first open for
// writing of a path that contains TEXT (after every check of that path)
// the process writes the path into the file DIR/at and waits until the
// file DIR/go exists (at most 60 seconds), so that a test can change the
// tree at that moment. Without the variable it does nothing.
void GapPoint(const char* path);
