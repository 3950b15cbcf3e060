/*
 * Collects messages with their placeholder values, expands them into text and sends that text to
 * standard error, standard output or a file. Add stores a definition and puts a fill cursor at the
 * start of its format; each value streamed after it fills the next placeholder, so values must
 * follow their Add in the format's order. Values are kept by name in one dictionary per Error, so
 * messages that use the same name show the same value. Format expands the messages from that
 * dictionary, and the reporter renders and prints them and, for a failure, can end the process.
 */
#include "support/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/msgsupport.h"
#include "support/runmeter.h"
#include "support/stopsignal.h"

// Placeholder names are cut to this many bytes for look-up.
static constexpr uint32_t kMaxNameLength = 63;

// Goes through the format once and copies the text between placeholders as it stands. A name
// without a value, or one starting with "!", prints nothing. With name=x, "[a %name%|none]" gives
// "a x"; without a value, or with an empty one, it gives "none".
void ExpandFormat(const char* fmt, const StrDict& values, StrBuf* out) {
  auto lookup = [&](const char* name, uint32_t len) -> const StrPtr* {
    // operator<< stores values under names cut to the same length, so both cuts must stay equal or
    // long names are not found.
    if (len > kMaxNameLength) len = kMaxNameLength;
    return values.GetVar(StrPtr(name, len));
  };
  const char* p = fmt;
  while (*p) {
    if (*p == '[') {
      // A section "[lead%name%trail|alt]" needs a placeholder before its "]".
      const char* pct = std::strchr(p + 1, '%');
      const char* close = std::strchr(p + 1, ']');
      if (pct && (!close || pct < close)) {
        const char* nameEnd = std::strchr(pct + 1, '%');
        if (!nameEnd) return;  // unterminated placeholder ends the expansion
        const char* end = std::strchr(nameEnd + 1, ']');
        if (!end) return;  // "[" without "]" ends the expansion
        const char* bar = static_cast<const char*>(std::memchr(nameEnd + 1, '|', end - nameEnd - 1));
        const char* name = pct + 1;
        uint32_t nameLen = static_cast<uint32_t>(nameEnd - name);
        const StrPtr* v = (nameLen && name[0] != '!') ? lookup(name, nameLen) : nullptr;
        if (v && v->Length()) {
          out->Append(p + 1, static_cast<uint32_t>(pct - p - 1));
          out->Append(*v);
          const char* trailEnd = bar ? bar : end;
          out->Append(nameEnd + 1, static_cast<uint32_t>(trailEnd - nameEnd - 1));
        } else if (bar) {
          out->Append(bar + 1, static_cast<uint32_t>(end - bar - 1));
        }
        p = end + 1;
        continue;
      }
      out->Extend(*p++);
      continue;
    }
    if (*p != '%') {
      const char* q = p;
      while (*q && *q != '%' && *q != '[') q++;
      out->Append(p, static_cast<uint32_t>(q - p));
      p = q;
      continue;
    }
    if (p[1] == '%') {
      out->Extend('%');
      p += 2;
      continue;
    }
    if (p[1] == '\'') {
      const char* q = p + 2;
      while (*q && !(q[0] == '\'' && q[1] == '%')) q++;
      if (!*q) {
        // No closing "'%": the rest is copied unchanged.
        out->Append(p);
        return;
      }
      out->Append(p + 2, static_cast<uint32_t>(q - p - 2));
      p = q + 2;
      continue;
    }
    const char* nameEnd = std::strchr(p + 1, '%');
    if (!nameEnd) return;  // a lone "%" ends the expansion
    const char* name = p + 1;
    uint32_t nameLen = static_cast<uint32_t>(nameEnd - name);
    if (nameLen && name[0] != '!')
      if (const StrPtr* v = lookup(name, nameLen)) out->Append(*v);
    p = nameEnd + 1;
  }
}

Error::~Error() = default;

// Copies each format into this Error's own area, even a static one, since o may be destroyed
// first. The list is rebuilt through Store because its offsets count from the start of each
// Error's own copies. The fill position comes along, so values can still be streamed into the
// copy.
Error& Error::operator=(const Error& o) {
  // Clearing the copies below would destroy the formats still to be read from the same object.
  if (this == &o) return *this;
  severity_ = o.severity_;
  generic_ = o.generic_;
  if (!o.detail_) {
    detail_.reset();
    return *this;
  }
  if (!detail_) detail_ = std::make_unique<Detail>();
  Detail& d = *detail_;
  d.count = 0;
  d.copies.Clear();
  d.values = o.detail_->values;
  for (int i = 0; i < o.detail_->count; i++) Store(o.detail_->list[i].def, o.FormatOf(i));
  d.fillEntry = o.detail_->fillEntry;
  d.fillOff = o.detail_->fillOff;
  return *this;
}

// Offsets stay right when the copies buffer moves as it grows; a pointer into it is good only
// until that buffer changes.
const char* Error::FormatOf(int i) const {
  const Entry& e = detail_->list[i];
  return e.copyOff >= 0 ? detail_->copies.Text() + e.copyOff : e.def.fmt;
}

// Appends an entry whose format is copied into the private area when
// privateFmt is given (the source's text may not outlive this Error).
void Error::Store(const MessageDef& def, const char* privateFmt) {
  Detail& d = *detail_;
  // A full list gives up its last slot: message 21 replaces message 20 and the first 19 stay.
  int slot = d.count < kMaxMessages ? d.count++ : kMaxMessages - 1;
  d.list[slot].def = def;
  d.list[slot].copyOff = -1;
  if (privateFmt) {
    d.list[slot].copyOff = static_cast<int32_t>(d.copies.Length());
    d.copies.Append(privateFmt);
    d.copies.Extend(0);
  }
}

Error& Error::Add(const MessageDef& def) {
  if (!detail_) detail_ = std::make_unique<Detail>();
  Detail& d = *detail_;
  // Reset leaves the old list, values and copies in place, so they are dropped here, at the first
  // Add after it.
  if (severity_ == E_EMPTY) {
    d.count = 0;
    d.values.Clear();
    d.copies.Clear();
  }
  // The worst message sets severity and class, the newer one on a tie. A warning after a failure
  // changes neither.
  if (def.Severity() >= severity_) {
    severity_ = def.Severity();
    generic_ = def.Generic();
  }
  Store(def, nullptr);
  d.fillEntry = d.count - 1;
  d.fillOff = 0;
  return *this;
}

// Finds the next placeholder from the cursor, stores v under its name and moves the cursor past
// it. For "%op%: %arg%" the first value goes to op and leaves fillOff at 4, the second goes to
// arg. Each occurrence of a name uses up a value, also inside a section. Without an entry to fill,
// as after Append, the value is dropped.
Error& Error::operator<<(const StrPtr& v) {
  if (!detail_ || detail_->fillEntry < 0) return *this;
  Detail& d = *detail_;
  const char* fmt = FormatOf(d.fillEntry);
  const char* p = fmt + d.fillOff;
  for (;;) {
    p = std::strchr(p, '%');
    if (!p) {
      d.fillOff = static_cast<uint32_t>(std::strlen(fmt));
      return *this;  // no placeholder left: the value is dropped
    }
    if (p[1] == '\'') {
      const char* q = std::strstr(p + 2, "'%");
      if (!q) {
        d.fillOff = static_cast<uint32_t>(std::strlen(fmt));
        return *this;
      }
      p = q + 2;
      continue;
    }
    if (p[1] == '%') {
      p += 2;
      continue;
    }
    break;
  }
  const char* nameEnd = std::strchr(p + 1, '%');
  if (!nameEnd) {
    d.fillOff = static_cast<uint32_t>(std::strlen(fmt));
    return *this;
  }
  const char* name = p + 1;
  uint32_t nameLen = static_cast<uint32_t>(nameEnd - name);
  if (nameLen > kMaxNameLength) nameLen = kMaxNameLength;
  if (!(nameLen && name[0] == '!')) d.values.SetVar(StrPtr(name, nameLen), v);
  d.fillOff = static_cast<uint32_t>(nameEnd + 1 - fmt);
  return *this;
}

Error& Error::operator<<(int v) { return *this << static_cast<long long>(v); }
Error& Error::operator<<(unsigned int v) { return *this << static_cast<unsigned long long>(v); }
Error& Error::operator<<(long v) { return *this << static_cast<long long>(v); }
Error& Error::operator<<(unsigned long v) { return *this << static_cast<unsigned long long>(v); }
Error& Error::operator<<(long long v) {
  StrBuf b;
  b.AppendInt(v);
  return *this << static_cast<const StrPtr&>(b);
}
Error& Error::operator<<(unsigned long long v) {
  StrBuf b;
  b.AppendUInt(v);
  return *this << static_cast<const StrPtr&>(b);
}

// Severity is tested first because a reset Error still holds its old list. The readers below rely
// on this to see no stale messages or values.
int Error::MessageCount() const {
  return (severity_ == E_EMPTY || !detail_) ? 0 : detail_->count;
}

// An index out of range gives code 0 and an empty format, not a null one. The returned format may
// point into this Error, so it must not outlive it.
MessageDef Error::Message(int i) const {
  if (i < 0 || i >= MessageCount()) return MessageDef{0, ""};
  return MessageDef{detail_->list[i].def.code, FormatOf(i)};
}

const StrPtr* Error::GetValue(const char* name) const {
  if (!MessageCount()) return nullptr;
  return detail_->values.GetVar(StrPtr(name));
}

void Error::Format(StrBuf* buf, int options) const {
  int n = MessageCount();
  if (!n) return;
  if (severity_ != E_INFO) buf->Clear();
  for (int i = n - 1; i >= 0; i--) {
    if (options & EF_CODE) {
      buf->AppendInt(detail_->list[i].def.UniqueCode());
      buf->Extend(':');
    }
    if (options & EF_INDENT) buf->Extend('\t');
    ExpandFormat(FormatOf(i), detail_->values, buf);
    if (i > 0 || (options & EF_NEWLINE)) buf->Extend('\n');
  }
}

bool Error::Contains(const MessageDef& def) const {
  for (int i = 0; i < MessageCount(); i++)
    if (detail_->list[i].def.UniqueCode() == def.UniqueCode()) return true;
  return false;
}

// Puts o's messages behind those held here and stops at a full list, where Add would replace the
// last message.
void Error::Append(const Error& o, bool skipDuplicates) {
  int n = o.MessageCount();
  if (!n) return;
  if (!detail_) detail_ = std::make_unique<Detail>();
  Detail& d = *detail_;
  if (severity_ == E_EMPTY) {
    d.count = 0;
    d.values.Clear();
    d.copies.Clear();
  }
  for (int i = 0; i < n && d.count < kMaxMessages; i++) {
    const Entry& oe = o.detail_->list[i];
    const char* ofmt = o.FormatOf(i);
    if (skipDuplicates) {
      bool dup = false;
      for (int k = 0; k < d.count && !dup; k++)
        dup = d.list[k].def.code == oe.def.code && FormatOf(k) == ofmt;
      if (dup) continue;
    }
    if (oe.def.Severity() >= severity_) {
      severity_ = oe.def.Severity();
      generic_ = oe.def.Generic();
    }
    // A format that lives in o's private area dies with o: copy it.
    Store(oe.def, oe.copyOff >= 0 ? ofmt : nullptr);
  }
  StrPtr name, value;
  for (int i = 0; o.detail_->values.GetVar(i, name, value); i++) d.values.SetVar(name, value);
  // No entry is open for values now: those streamed before the next Add are dropped.
  d.fillEntry = -1;
}

void Error::AddSystemError(const char* operation, const StrPtr& arg) {
  AddSystemError(errno, operation, arg);
}

void Error::AddSystemError(int errnum, const char* operation, const StrPtr& arg) {
  char text[256];
  // The GNU strerror_r returns its text, which may or may not be in `text`.
  const char* msg = strerror_r(errnum, text, sizeof text);
  StrBuf m(msg ? msg : "unknown error");
  while (m.Length() && (m.End()[-1] == '\n' || m.End()[-1] == '\r')) m.TrimEnd(1);
  // Values are matched by position, so this order must follow the placeholders of the SystemError
  // format.
  Add(MsgSupport::SystemError) << operation << arg << m;
}

// Two messages give code0, fmt0, code1 and fmt1, then the values under their own names. Codes go
// out as full decimal numbers and formats unexpanded.
void Error::Marshal(StrDict* out) const {
  for (int i = 0; i < MessageCount(); i++) {
    StrBuf name("code");
    name.AppendInt(i);
    out->SetVar(name, StrPtr(std::to_string(detail_->list[i].def.code)));
    name.Set("fmt");
    name.AppendInt(i);
    out->SetVar(name, StrPtr(FormatOf(i)));
  }
  if (!MessageCount()) return;
  StrPtr n, v;
  for (int i = 0; detail_->values.GetVar(i, n, v); i++) out->SetVar(n, v);
}

const char* SeverityWord(int severity) {
  switch (severity) {
    case E_EMPTY: return "empty";
    case E_INFO: return "info";
    case E_WARN: return "warning";
    default: return "error";
  }
}

ErrorReporter& Reporter() {
  static ErrorReporter reporter;
  return reporter;
}

void ErrorReporter::SetDestination(Destination d, const char* file) {
  dest_ = d;
  file_.Set(StrPtr(file ? file : ""));
}

void ErrorReporter::Render(const Error* e, int flags, StrBuf* out) const {
  out->Clear();
  if (!e->MessageCount()) return;
  // Format clears its buffer for anything above information, which would wipe the header; the
  // messages therefore get a buffer of their own.
  StrBuf msgs;
  e->Format(&msgs, EF_NEWLINE | ((flags & REPORT_HEADER) ? EF_INDENT : 0));
  if (flags & REPORT_HEADER) {
    out->Append(tag_);
    out->Extend(' ');
    out->Append(SeverityWord(e->Severity()));
    out->Append(":\n");
  }
  out->Append(msgs);
}

bool WriteFully(int fd, const char* data, size_t length) {
  while (length) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

static void WriteAll(int fd, const StrPtr& text) { WriteFully(fd, text.Text(), text.Length()); }

void ErrorReporter::Report(const Error* e, int flags) {
  if (!e->MessageCount()) return;
  StrBuf text;
  Render(e, flags, &text);
  RunMeter::Printing p;
  switch (dest_) {
    case TO_STDERR:
      // The report bypasses stdio, so buffered output is flushed first to keep the two in order.
      std::fflush(stdout);
      WriteAll(2, text);
      break;
    case TO_STDOUT:
      std::fwrite(text.Text(), 1, text.Length(), stdout);
      std::fflush(stdout);
      break;
    case TO_FILE: {
      static std::mutex lock;
      std::lock_guard<std::mutex> g(lock);
      int fd = ::open(file_.Text(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        WriteAll(fd, text);
        ::close(fd);
      } else {
        WriteAll(2, text);  // no system log here: standard error is the fallback
      }
      if (flags & REPORT_ALSO_STDERR) WriteAll(2, text);
      break;
    }
  }
  // The file lock is released by now, so a hook that reports again does not block on it.
  if ((flags & REPORT_HOOK) && hook_) hook_(hookContext_, e);
}

void ErrorReporter::ReportAndExit(const Error* e) {
  if (!e->IsFailure()) return;
  // A run stopped by a signal says so and ends as the shell expects of
  // that signal (128 + its number).
  if (int status = StopExitStatus(e)) {
    std::fflush(stdout);
    if (exitHook_) exitHook_(status);
    std::exit(status);
  }
  Report(e, REPORT_ALL);
  std::fflush(stdout);
  if (exitHook_) exitHook_(255);
  // The parent sees the low eight bits of -1, which is 255, the status given to the exit hook.
  std::exit(-1);
}

// Adding "a" and then "b" gives "a\n\tb". A message "x\ny" goes in as "x\n\ty", and a line already
// starting with a tab gets no second one.
void AppendReportLines(const Error& one, StrBuf* lines) {
  if (!one.IsFailure() && one.MessageCount() == 0) return;
  StrBuf text = one.Text();
  if (text.Empty()) return;
  if (!lines->Empty()) lines->Append("\n\t");
  // The messages' own line breaks keep their indentation.
  for (uint32_t i = 0; i < text.Length(); i++) {
    lines->Extend(text[i]);
    if (text[i] == '\n' && (i + 1 >= text.Length() || text[i + 1] != '\t')) lines->Extend('\t');
  }
}
