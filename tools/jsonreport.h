// Machine-readable reports of karvex-db (--json): one JSON object on
// standard output in place of the text report.
//
// Every command that takes --json lists what it found as "problems", each
// an object of the same five members:
//   "table"   the table file the problem is in ("db.rev"), or null
//   "page"    the page number inside that file, or null when not known
//   "record"  the record concerned (its journal line, or for a record that
//             cannot be decoded its position in key order), or null
//   "rule"    a short fixed word for the kind of problem ("structure",
//             "decode", "missing", "check 4", ...), listed per command
//   "message" the text the text report prints for it
// The members of each command's object are documented in the README.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct JsonProblem {
  std::string table;  // empty: null
  int64_t page = -1;  // -1: null
  std::string record;  // empty: null
  std::string rule;
  std::string message;
};

// s as a JSON string (quotes, backslashes and control bytes escaped; other
// bytes as they are, so UTF-8 stays UTF-8).
std::string JsonString(const std::string& s);
// s as a JSON string, or null when empty.
std::string JsonStringOrNull(const std::string& s);
std::string JsonInt(int64_t n);
std::string JsonBool(bool b);
// "[p, ...]", one problem per line, indented by two spaces.
std::string JsonProblems(const std::vector<JsonProblem>& problems);

// One JSON object built member by member ("name": value, in order).
class JsonObject {
 public:
  // value: JSON text (JsonString, JsonInt, another object's Text(), ...).
  JsonObject& Add(const char* name, const std::string& value);
  std::string Text() const { return text_.empty() ? "{}" : "{" + text_ + "}"; }

 private:
  std::string text_;
};

// While alive, standard output goes to /dev/null: the text report that a
// command prints on its way is discarded, and Write puts the JSON
// document on the standard output the program was given.
class StdoutAside {
 public:
  StdoutAside();
  ~StdoutAside();
  StdoutAside(const StdoutAside&) = delete;
  StdoutAside& operator=(const StdoutAside&) = delete;
  // Writes text and a newline to the real standard output. False when it
  // cannot be written.
  bool Write(const std::string& text);

 private:
  int saved_ = -1;
};
