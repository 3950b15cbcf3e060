// Errors: the accumulator every operation takes as its last argument.
//
// A message is a static MessageDef: a 32-bit code and a format with "%name%"
// placeholders. Operations Add() a definition to the caller's Error and
// stream the values of its placeholders after it:
//
//     e->Add(MsgSupport::OpenFailed) << path << reason;
//
// The caller tests e->IsFailure() after each step and returns at once when it
// is set: the first failure sticks, and a function handed a failed Error
// should do nothing more (each function says so where it matters). A warning
// fails an Error too; code that only wants to show a notice reports it and
// resets the Error.
//
// Code layout (bits):  31-28 severity  27-24 placeholder count
//                      23-16 generic class  15-10 subsystem  9-0 number
// Bits 0-15 are the message's identity: two definitions with equal low bits
// are the same message.
#pragma once

#include <cstdint>
#include <memory>

#include "support/strbuf.h"
#include "support/strdict.h"

enum ErrorSeverity {
  E_EMPTY = 0,  // no message
  E_INFO = 1,   // information
  E_WARN = 2,   // warning (fails the Error)
  E_FAILED = 3, // failure
  E_FATAL = 4,  // fatal failure
};

// Generic classes used by this program.
enum ErrorGeneric {
  EV_NONE = 0,
  EV_USAGE = 1,
  EV_UNKNOWN = 2,
  EV_CONTEXT = 3,
  EV_ILLEGAL = 4,
  EV_NOTYET = 5,
  EV_PROTECT = 6,
  EV_EMPTY = 17,
  EV_FAULT = 32,
  EV_CLIENT = 33,
  EV_ADMIN = 34,
  EV_CONFIG = 35,
  EV_UPGRADE = 36,
  EV_COMM = 37,
  EV_TOOBIG = 38,
};

struct MessageDef {
  uint32_t code;
  const char* fmt;

  int Severity() const { return static_cast<int>(code >> 28); }
  int ArgCount() const { return static_cast<int>((code >> 24) & 0xf); }
  int Generic() const { return static_cast<int>((code >> 16) & 0xff); }
  int Subsystem() const { return static_cast<int>((code >> 10) & 0x3f); }
  int SubCode() const { return static_cast<int>(code & 0x3ff); }
  int UniqueCode() const { return static_cast<int>(code & 0xffff); }
};

constexpr uint32_t MessageCode(int severity, int argc, int generic, int subsystem, int number) {
  return (static_cast<uint32_t>(severity & 0xf) << 28) | (static_cast<uint32_t>(argc & 0xf) << 24) |
         (static_cast<uint32_t>(generic & 0xff) << 16) |
         (static_cast<uint32_t>(subsystem & 0x3f) << 10) | static_cast<uint32_t>(number & 0x3ff);
}

// Number of distinct placeholder names in a format ("%%" and "%'text'%" are
// not placeholders).
constexpr int CountPlaceholders(const char* f) {
  const char* names[16] = {};
  int lens[16] = {};
  int n = 0;
  while (*f) {
    if (*f != '%') { f++; continue; }
    if (f[1] == '%') { f += 2; continue; }
    if (f[1] == '\'') {
      const char* q = f + 2;
      while (*q && !(q[0] == '\'' && q[1] == '%')) q++;
      if (!*q) return n;
      f = q + 2;
      continue;
    }
    const char* s = f + 1;
    const char* q = s;
    while (*q && *q != '%') q++;
    if (!*q) return n;
    int len = static_cast<int>(q - s);
    bool seen = false;
    for (int i = 0; i < n && !seen; i++) {
      if (lens[i] != len) continue;
      bool same = true;
      for (int k = 0; k < len; k++) same = same && names[i][k] == s[k];
      seen = same;
    }
    if (!seen && n < 16) { names[n] = s; lens[n] = len; n++; }
    f = q + 1;
  }
  return n;
}

constexpr MessageDef MakeMessage(int severity, int generic, int subsystem, int number,
                                 const char* fmt) {
  return MessageDef{MessageCode(severity, CountPlaceholders(fmt), generic, subsystem, number), fmt};
}

// Format options.
enum ErrorFormatOptions {
  EF_INDENT = 0x01,   // a tab before each message
  EF_NEWLINE = 0x02,  // a newline after the last message too
  EF_CODE = 0x08,     // each message preceded by "code:"
};

// Expands one format with values looked up by name: "%name%", "%%",
// "%'text'%" and "[lead%name%trail|alt]" sections. Appends to *out.
void ExpandFormat(const char* fmt, const StrDict& values, StrBuf* out);

class Error {
 public:
  static constexpr int kMaxMessages = 20;

  Error() = default;
  Error(const Error& o) { *this = o; }
  Error& operator=(const Error& o);
  virtual ~Error();

  // Empties the Error. The message list and values are discarded at the next
  // Add, so a reset Error starts a fresh list.
  virtual void Reset() { severity_ = E_EMPTY; generic_ = 0; }
  // True when a warning or worse is held.
  virtual bool IsFailure() const { return severity_ > E_INFO; }
  // Exports messages and values (code0, fmt0, ... and the values) for another
  // process. Not used by this program's own flow.
  virtual void Marshal(StrDict* out) const;

  Error& Add(const MessageDef& def);

  // Value of the next placeholder of the message added last.
  Error& operator<<(const StrPtr& v);
  Error& operator<<(const char* v) { return *this << StrPtr(v); }
  Error& operator<<(const std::string& v) { return *this << StrPtr(v.data(), static_cast<uint32_t>(v.size())); }
  Error& operator<<(int v);
  Error& operator<<(unsigned int v);
  Error& operator<<(long v);
  Error& operator<<(unsigned long v);
  Error& operator<<(long long v);
  Error& operator<<(unsigned long long v);

  bool Test() const { return IsFailure(); }
  int Severity() const { return severity_; }
  int Generic() const { return generic_; }
  int MessageCount() const;
  // Message i in the order added (0 is the first).
  MessageDef Message(int i) const;
  // The value stored under name, or nullptr.
  const StrPtr* GetValue(const char* name) const;

  // Renders the messages newest first. An empty Error leaves buf untouched;
  // an information-only Error appends, any other clears buf first.
  void Format(StrBuf* buf, int options = 0) const;
  StrBuf Text(int options = 0) const { StrBuf b; Format(&b, options); return b; }

  bool Contains(const MessageDef& def) const;

  // Adds o's messages (up to 20 in all) and values. With skipDuplicates a
  // message whose code and format equal one already held is left out.
  void Append(const Error& o, bool skipDuplicates = false);

  // Adds "%operation%: %arg%: %errmsg%" for the system error errnum (errno
  // when not given), with the system's text for it.
  void AddSystemError(const char* operation, const StrPtr& arg);
  void AddSystemError(int errnum, const char* operation, const StrPtr& arg);

 private:
  struct Entry {
    MessageDef def;
    int32_t copyOff;  // offset of a private copy of the format, or -1
  };
  struct Detail {
    Entry list[kMaxMessages];
    int count = 0;
    BufferDict values;
    int32_t fillEntry = -1;  // entry whose placeholders take the next value
    uint32_t fillOff = 0;    // offset into its format
    StrBuf copies;           // private format copies, each NUL-terminated
  };

  const char* FormatOf(int i) const;
  void Store(const MessageDef& def, const char* privateFmt);

  int severity_ = E_EMPTY;
  int generic_ = 0;
  std::unique_ptr<Detail> detail_;
};

// Report flags.
enum ReportFlags {
  REPORT_HEADER = 0x01,  // header line and tab-indented messages
  REPORT_HOOK = 0x02,    // call the hook afterwards
  REPORT_ALSO_STDERR = 0x04,
  REPORT_ALL = 0x07,
};

class ErrorReporter {
 public:
  enum Destination { TO_STDERR, TO_STDOUT, TO_FILE };
  using Hook = void (*)(void* context, const Error* e);

  void SetTag(const char* tag) { tag_.Set(StrPtr(tag)); }
  const StrPtr& Tag() const { return tag_; }
  void SetDestination(Destination d, const char* file = nullptr);
  void SetHook(Hook h, void* context) { hook_ = h; hookContext_ = context; }
  // Called by ReportAndExit with the exit status, after the report and
  // right before the process ends (a run's summary is written there).
  using ExitHook = void (*)(int status);
  void SetExitHook(ExitHook h) { exitHook_ = h; }

  // The report text: "tag severity:\n" and tab-indented messages with
  // REPORT_HEADER, else the messages alone, one per line.
  void Render(const Error* e, int flags, StrBuf* out) const;
  void Report(const Error* e, int flags = REPORT_ALL);
  // When e fails: reports it with every flag and ends the process with
  // status -1 (255 to the shell), or, when a signal stopped it, reports the
  // stop and ends with 128 + the signal number (support/stopsignal.h).
  // Otherwise returns.
  void ReportAndExit(const Error* e);

 private:
  StrBuf tag_{"Error"};
  Destination dest_ = TO_STDERR;
  StrBuf file_;
  Hook hook_ = nullptr;
  void* hookContext_ = nullptr;
  ExitHook exitHook_ = nullptr;
};

// The process-wide reporter.
ErrorReporter& Reporter();

// Writes all of data to fd, again after an interrupted or short write.
// False when a write fails (errno tells why).
bool WriteFully(int fd, const char* data, size_t length);

// Appends the text of every message of one to *lines, one report line each
// ("\n\t" between them). The values of one Error's messages share their
// names, so several problems of one kind are reported as the lines of one
// message built this way ("%problems%").
void AppendReportLines(const Error& one, StrBuf* lines);

// The word printed for a severity in a report header.
const char* SeverityWord(int severity);
