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

int DebugLevel(DebugCategory c) {
  int global = Tunables::Get().Value(static_cast<int>(c));
  int o = overridePlus1[c] - 1;
  return (o != -1 && o > global) ? o : global;
}

void SetDebugOverride(DebugCategory c, int level) { overridePlus1[c] = level < -1 ? 0 : level + 1; }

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

QXDebugConfig* QXDebugConfig::Clone() {
  auto* c = new QXDebugConfig;
  c->log_ = log_;
  return c;
}

void QXDebugConfig::Install(QXDebugConfig* c) { current = c; }
QXDebugConfig* QXDebugConfig::Current() { return current; }
