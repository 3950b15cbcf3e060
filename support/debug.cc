#include "support/debug.h"

#include <cerrno>
#include <cstdarg>
#include <ctime>

#include "support/runmeter.h"
#include "support/tunables.h"

namespace {
// Each category's override plus 1 (0: none). Zero-initialised, so reading it
// needs no per-thread constructor call: levels are read on every record
// compare.
thread_local int overridePlus1[DT_LAST];
thread_local QXDebugConfig* current = nullptr;
}  // namespace

namespace debug_internal {

namespace {
constexpr int kDefaults[] = {
#define KARVEX_SETTING(n, d, mn, mx, st, u) d,
#include "support/settings.inc"
#undef KARVEX_SETTING
};
}  // namespace

// The categories' defaults until the registry sets them (constant
// initialised: levels may be read before the registry is made).
std::atomic<int> globalLevel[DT_LAST] = {
#define L(i) kDefaults[i], kDefaults[i + 1], kDefaults[i + 2], kDefaults[i + 3], kDefaults[i + 4]
    L(0), L(5), L(10), L(15), L(20), L(25), L(30), L(35), L(40), kDefaults[45], kDefaults[46],
#undef L
};
std::atomic<int> overridesSet{0};

int LevelWithOverride(DebugCategory c) {
  int global = globalLevel[c].load(std::memory_order_relaxed);
  int o = overridePlus1[c] - 1;
  return (o != -1 && o > global) ? o : global;
}

}  // namespace debug_internal

void SetDebugOverride(DebugCategory c, int level) {
  bool had = overridePlus1[c] != 0;
  overridePlus1[c] = level < -1 ? 0 : level + 1;
  bool has = overridePlus1[c] != 0;
  // Counted while set; an override a thread leaves behind when it ends keeps
  // every reader on the slower path, which still gives the right level.
  if (has && !had) debug_internal::overridesSet.fetch_add(1, std::memory_order_relaxed);
  if (had && !has) debug_internal::overridesSet.fetch_sub(1, std::memory_order_relaxed);
}

static void TimeStamp(StrBuf* out) {
  char ts[64];
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm tm;
  localtime_r(&now.tv_sec, &tm);
  size_t n = strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
  snprintf(ts + n, sizeof ts - n, ".%03ld ", now.tv_nsec / 1000000);
  out->Append(ts);
}

void DebugPrintf(const char* fmt, ...) {
  int saved = errno;
  va_list ap;
  QXDebugConfig* c = current;
  if (!c) {
    RunMeter::Printing p;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fflush(stdout);
    errno = saved;
    return;
  }
  StrBuf* buf = c->Buffer();
  va_start(ap, fmt);
  int room = c->Alloc(80);
  int n = std::vsnprintf(buf->Value() + buf->Length(), room + 1, fmt, ap);
  va_end(ap);
  if (n > room) {
    // Did not fit: reserve exactly what is needed and format again.
    c->Alloc(n);
    va_start(ap, fmt);
    std::vsnprintf(buf->Value() + buf->Length(), n + 1, fmt, ap);
    va_end(ap);
  }
  if (n > 0) buf->SetLength(buf->Length() + n);
  else buf->Terminate();
  if (buf->Length() && buf->End()[-1] == '\n') c->Output();
  errno = saved;
}

QXDebugConfig::~QXDebugConfig() {
  if (current == this) current = nullptr;
}

int QXDebugConfig::Alloc(int n) {
  line_.Reserve(line_.Length() + n);
  if (n > widest_) widest_ = n;
  // One byte is kept for the terminator: capacity 100 and length 20 leave 79.
  return static_cast<int>(line_.Capacity() - line_.Length() - 1);
}

void QXDebugConfig::Output() {
  if (callback_) {
    callback_(user_, line_);
  } else {
    StrBuf text;
    if (Tunables::Get().Value(static_cast<int>(DT_TIME)) > 0) TimeStamp(&text);
    text.Append(line_);
    FILE* f = log_ ? log_ : stdout;
    RunMeter::Printing p;
    std::fwrite(text.Text(), 1, text.Length(), f);
    std::fflush(f);
  }
  line_.Clear();
}

// The callback and any partly filled line are not carried over.
QXDebugConfig* QXDebugConfig::Clone() {
  auto* c = new QXDebugConfig;
  c->log_ = log_;
  return c;
}

void QXDebugConfig::Install(QXDebugConfig* c) { current = c; }
QXDebugConfig* QXDebugConfig::Current() { return current; }
