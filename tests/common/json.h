// A small validating JSON reader for tests: the whole grammar of RFC 8259
// (objects, arrays, strings with every escape, numbers, true, false,
// null), nothing more. Parse fails on any deviation, trailing bytes
// included, so a test that parses a program's output also checks that it
// is well-formed JSON.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  double number = 0;
  bool integer = false;  // a number without fraction or exponent
  int64_t whole = 0;     // its value, when integer
  std::string text;      // a string's value, escapes undone (UTF-8)
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;  // in document order

  // The member name, or nullptr.
  const Json* Find(const std::string& name) const;
  // The member name; a null value when absent.
  const Json& operator[](const std::string& name) const;
  bool Has(const std::string& name) const { return Find(name) != nullptr; }
  bool IsNull() const { return kind == kNull; }
  bool IsInt() const { return kind == kNumber && integer; }
  bool IsString() const { return kind == kString; }
  bool IsBool() const { return kind == kBool; }
  bool IsArray() const { return kind == kArray; }
  bool IsObject() const { return kind == kObject; }
  // The member names, in order.
  std::vector<std::string> Names() const;
};

// Parses text as one JSON value (whitespace around it allowed). False with
// a reason naming the byte offset in *error.
bool ParseJson(const std::string& text, Json* out, std::string* error);
