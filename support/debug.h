// Debug categories and the debug-output channel.
//
// A category's level is the global value held in the settings registry (its
// first 47 integer settings), or the calling thread's override when that is
// set (not -1) and greater. Library code guards its diagnostics with
//
//     if (DebugLevel(DT_DB) >= 2) DebugPrintf("...\n", ...);
//
// and writes them through DebugPrintf, which goes to the thread's
// QXDebugConfig when one is installed, else straight to standard output.
#pragma once

#include <atomic>
#include <cstdio>

#include "support/strbuf.h"

// In registry order.
enum DebugCategory {
  DT_DB, DT_DIFF, DT_DM, DT_DMC, DT_FTP, DT_HANDLE, DT_LBR, DT_MAP, DT_NET,
  DT_OPTIONS, DT_PEEK, DT_RCS, DT_RECORDS, DT_RPC, DT_SERVER, DT_SPEC, DT_TRACK,
  DT_OB, DT_VIEWGEN, DT_RPL, DT_SSL, DT_TIME, DT_CLUSTER, DT_LDAP, DT_DVCS,
  DT_GRAPH, DT_FOVR, DT_SCRIPT, DT_STG, DT_THREAD, DT_EXTS, DT_PROTECT,
  DT_HEARTBEAT, DT_SHELVE, DT_SQW, DT_STM, DT_PCHECK, DT_TOPOLOGY, DT_RESOURCE,
  DT_S3, DT_SUPTOOL, DT_ELOG, DT_DLTXFER, DT_PERF, DT_WEBSERVER, DT_AUDIT,
  DT_SYNC,
  DT_LAST
};
static_assert(DT_LAST == 47, "the registry holds 47 debug categories");

namespace debug_internal {
// The registry's value of each category, kept in step by the settings
// registry (Tunables), and the number of thread overrides set anywhere:
// while none is, a level is one load, without the registry or the
// thread's state (levels are read on every record compare).
extern std::atomic<int> globalLevel[DT_LAST];
extern std::atomic<int> overridesSet;
int LevelWithOverride(DebugCategory c);
}  // namespace debug_internal

// The effective level of a category for the calling thread.
inline int DebugLevel(DebugCategory c) {
  if (debug_internal::overridesSet.load(std::memory_order_relaxed) == 0)
    return debug_internal::globalLevel[c].load(std::memory_order_relaxed);
  return debug_internal::LevelWithOverride(c);
}

// Sets the calling thread's override of a category (-1 removes it).
void SetDebugOverride(DebugCategory c, int level);

// The debug channel: printf-style. Leaves errno as it found it.
void DebugPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Per-thread configuration of the debug channel.
class QXDebugConfig {
 public:
  using Callback = void (*)(void* user, const StrPtr& line);

  virtual ~QXDebugConfig();
  // Emits the buffered line: through the callback, else (time-stamped when
  // the time category is on) to the log or standard output.
  virtual void Output();
  // The line buffer.
  virtual StrBuf* Buffer() { return &line_; }
  // Reserves room for n more bytes; returns the room available.
  virtual int Alloc(int n);
  // A configuration for a new thread; it shares the log.
  virtual QXDebugConfig* Clone();

  void SetCallback(Callback cb, void* user) { callback_ = cb; user_ = user; }
  void SetLog(FILE* log) { log_ = log; }

  // Installs c for the calling thread (nullptr removes it); the caller keeps
  // ownership.
  static void Install(QXDebugConfig* c);
  static QXDebugConfig* Current();

 private:
  StrBuf line_;
  int widest_ = 0;
  Callback callback_ = nullptr;
  void* user_ = nullptr;
  FILE* log_ = nullptr;
};
