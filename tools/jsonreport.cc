/*
 * Builds JSON text by joining strings and can turn standard output aside meanwhile. The value
 * helpers return finished JSON, which JsonObject::Add inserts unchanged after a quoted name. While
 * a StdoutAside lives, printed text goes to /dev/null and Write reaches the real output.
 */
#include "tools/jsonreport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/error.h"

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsonStringOrNull(const std::string& s) { return s.empty() ? "null" : JsonString(s); }

std::string JsonInt(int64_t n) { return std::to_string(n); }

std::string JsonBool(bool b) { return b ? "true" : "false"; }

std::string JsonProblems(const std::vector<JsonProblem>& problems) {
  std::string out = "[";
  for (size_t i = 0; i < problems.size(); i++) {
    const JsonProblem& p = problems[i];
    JsonObject o;
    o.Add("table", JsonStringOrNull(p.table))
        .Add("page", p.page < 0 ? "null" : JsonInt(p.page))
        .Add("record", JsonStringOrNull(p.record))
        .Add("rule", JsonString(p.rule))
        .Add("message", JsonString(p.message));
    out += (i ? ",\n  " : "\n  ") + o.Text();
  }
  return out + (problems.empty() ? "]" : "\n]");
}

// A plain string must go through JsonString first, since value is not quoted here.
JsonObject& JsonObject::Add(const char* name, const std::string& value) {
  if (!text_.empty()) text_ += ", ";
  text_ += JsonString(name) + ": " + value;
  return *this;
}

StdoutAside::StdoutAside() {
  // Text already buffered must leave before descriptor 1 is redirected, or it would be lost.
  std::fflush(stdout);
  saved_ = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_ >= 0 && null >= 0) ::dup2(null, 1);
  if (null >= 0) ::close(null);
}

StdoutAside::~StdoutAside() {
  // Flushed while descriptor 1 is still diverted, so leftover text does not reach the restored
  // output.
  std::fflush(stdout);
  if (saved_ >= 0) {
    ::dup2(saved_, 1);
    ::close(saved_);
  }
}

bool StdoutAside::Write(const std::string& text) {
  std::fflush(stdout);
  std::string all = text + "\n";
  return WriteFully(saved_ >= 0 ? saved_ : 1, all.data(), all.size());
}
