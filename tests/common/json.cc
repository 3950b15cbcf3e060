/*
 * Turns a JSON text into a tree of Json values by recursive descent and looks up members in the
 * result. ParseJson clears the result and hands the text to a Reader, whose Value picks a routine
 * by the first byte; Object and Array call back into Value for what they hold. The routines share
 * one read position, which only moves forward, and one error string. A false return passes
 * straight up to ParseJson, which copies the reason out.
 */
#include "tests/common/json.h"

#include <cstdlib>

namespace {

// Keeps a reference to the text, so the text must outlive the reader. One reader serves one
// Document call, since nothing resets the position.
class Reader {
 public:
  explicit Reader(const std::string& t) : t_(t) {}
  bool Document(Json* out) {
    Space();
    if (!Value(out, 0)) return false;
    Space();
    return at_ == t_.size() || Fail("trailing bytes");
  }
  std::string error;

 private:
  bool Fail(const char* why) {
    // The first reason wins: a caller up the chain may fail again with a vaguer message, as Object
    // does after a bad name string.
    if (error.empty()) error = std::string(why) + " at byte " + std::to_string(at_);
    return false;
  }
  void Space() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) at_++;
  }
  bool Eat(char c) {
    if (at_ < t_.size() && t_[at_] == c) {
      at_++;
      return true;
    }
    return false;
  }
  bool Word(const char* w) {
    std::string s(w);
    if (t_.compare(at_, s.size(), s) != 0) return Fail("bad literal");
    at_ += s.size();
    return true;
  }
  bool Value(Json* v, int depth) {
    // The outermost value has depth 0, so depth 200 still parses and 201 fails; this bounds the
    // recursion on the call stack.
    if (depth > 200) return Fail("nested too deeply");
    if (at_ >= t_.size()) return Fail("value expected");
    char c = t_[at_];
    if (c == '{') return Object(v, depth);
    if (c == '[') return Array(v, depth);
    if (c == '"') {
      v->kind = Json::kString;
      return String(&v->text);
    }
    if (c == 't') return v->kind = Json::kBool, v->boolean = true, Word("true");
    if (c == 'f') return v->kind = Json::kBool, v->boolean = false, Word("false");
    if (c == 'n') return v->kind = Json::kNull, Word("null");
    // Anything else must be a number; a stray byte such as the ']' in "[1,]" fails there with
    // "value expected".
    return Number(v);
  }
  bool Object(Json* v, int depth) {
    v->kind = Json::kObject;
    at_++;
    Space();
    if (Eat('}')) return true;
    for (;;) {
      Space();
      std::string name;
      if (at_ >= t_.size() || t_[at_] != '"' || !String(&name)) return Fail("member name expected");
      Space();
      if (!Eat(':')) return Fail("':' expected");
      Space();
      // A fresh Json for each member, because the parsers append to the text, items and members
      // they are given.
      Json m;
      if (!Value(&m, depth + 1)) return false;
      for (auto& [n, x] : v->members)
        if (n == name) return Fail("member named twice");
      v->members.emplace_back(name, std::move(m));
      Space();
      if (Eat('}')) return true;
      if (!Eat(',')) return Fail("',' or '}' expected");
    }
  }
  bool Array(Json* v, int depth) {
    v->kind = Json::kArray;
    at_++;
    Space();
    if (Eat(']')) return true;
    for (;;) {
      Space();
      Json item;
      if (!Value(&item, depth + 1)) return false;
      v->items.push_back(std::move(item));
      Space();
      if (Eat(']')) return true;
      if (!Eat(',')) return Fail("',' or ']' expected");
    }
  }
  static void Utf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xc0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xe0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      *out += static_cast<char>(0xf0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  bool Hex4(uint32_t* cp) {
    if (at_ + 4 > t_.size()) return Fail("short \\u escape");
    *cp = 0;
    for (int i = 0; i < 4; i++) {
      char h = t_[at_++];
      int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (d < 0) return Fail("bad \\u escape");
      *cp = *cp * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }
  bool String(std::string* out) {
    at_++;  // the opening quote
    for (;;) {
      if (at_ >= t_.size()) return Fail("unterminated string");
      // Unsigned, because where char is signed a byte from 0x80 up would be negative and fail the
      // control byte test.
      unsigned char c = static_cast<unsigned char>(t_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return Fail("control byte in string");
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (at_ >= t_.size()) return Fail("unterminated escape");
      char x = t_[at_++];
      switch (x) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00) {
            uint32_t lo = 0;
            if (!Eat('\\') || !Eat('u') || !Hex4(&lo) || lo < 0xdc00 || lo >= 0xe000)
              return Fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          } else if (cp >= 0xdc00 && cp < 0xe000) {
            return Fail("lone surrogate");
          }
          Utf8(cp, out);
          break;
        }
        default: return Fail("bad escape");
      }
    }
  }
  bool Digits() {
    size_t from = at_;
    while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') at_++;
    return at_ > from;
  }
  bool Number(Json* v) {
    size_t from = at_;
    Eat('-');
    // A leading zero stands alone: in "01" the number ends after the 0, and the caller then fails
    // on the 1.
    if (at_ < t_.size() && t_[at_] == '0') at_++;
    else if (!Digits()) return Fail("value expected");
    bool whole = true;
    if (Eat('.')) {
      whole = false;
      if (!Digits()) return Fail("digits expected after '.'");
    }
    if (at_ < t_.size() && (t_[at_] == 'e' || t_[at_] == 'E')) {
      at_++;
      whole = false;
      if (!Eat('+')) Eat('-');
      if (!Digits()) return Fail("digits expected in exponent");
    }
    std::string s = t_.substr(from, at_ - from);
    v->kind = Json::kNumber;
    v->number = std::strtod(s.c_str(), nullptr);
    // At most 18 characters, sign included, so strtoll cannot overflow. A longer number such as
    // 1000000000000000000 (19 digits) has only its double, with integer false.
    v->integer = whole && s.size() < 19;
    if (v->integer) v->whole = std::strtoll(s.c_str(), nullptr, 10);
    return true;
  }

  const std::string& t_;
  size_t at_ = 0;
};

}  // namespace

const Json* Json::Find(const std::string& name) const {
  for (const auto& [n, v] : members)
    if (n == name) return &v;
  return nullptr;
}

const Json& Json::operator[](const std::string& name) const {
  // Static, so the returned reference stays valid and lookups chain: in j["a"]["b"] a missing "a"
  // gives a null without members, whose "b" is null too.
  static const Json kNone;
  const Json* v = Find(name);
  return v ? *v : kNone;
}

std::vector<std::string> Json::Names() const {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.first);
  return out;
}

bool ParseJson(const std::string& text, Json* out, std::string* error) {
  Reader r(text);
  *out = Json();
  bool ok = r.Document(out);
  // On failure *out may still hold the part read so far.
  if (!ok && error) *error = r.error;
  return ok;
}
