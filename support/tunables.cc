/*
 * Keeps named integer and text settings with their defaults, and changes them from a text, an
 * environment variable or a file. LoadEnvironment and LoadFile both go through Set, which splits a
 * list into items for SetItem; integers then pass SetValue, which fits them to their bounds and
 * step. Integers are found by binary search in byName_, texts by a linear scan. The first
 * kDebugCount integers are debug levels, and each change to them is copied to
 * debug_internal::globalLevel.
 */
#include "support/tunables.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/debug.h"
#include "support/filesys.h"

Tunables::Tunables() {
// The order of the included rows fixes each integer's index, and the debug levels must come first
// because indexes under kDebugCount are treated as those levels.
#define KARVEX_SETTING(n, d, mn, mx, st, u) ints_.push_back(IntSetting{n, d, mn, mx, st, u, d, 0, d});
#include "support/settings.inc"
#undef KARVEX_SETTING
  static const char* const textNames[] = {
      "lbr.scan.ignore_pattern", "security.digest", "ssl.client.ca.path",
      "ssl.client.cipher.list", "ssl.client.cipher.suites", "ssl.cipher.list",
      "ssl.cipher.suites", "ssl.keylog.file", "s3.error.retry", "s3.credentialerror.retry"};
  for (const char* n : textNames) {
    const char* def = std::strcmp(n, "security.digest") == 0 ? "sha256" : nullptr;
    texts_.push_back(TextSetting{n, def, def ? def : "", false});
  }
  for (int i = 0; i < Count(); i++) byName_.emplace_back(ints_[i].name, i);
  // This order must match the comparison in IndexOf, or the binary search misses names. ints_
  // itself keeps its order.
  std::sort(byName_.begin(), byName_.end(),
            [](const auto& a, const auto& b) { return std::strcmp(a.first, b.first) < 0; });
}

// Looked up by name on hot paths (a setting read for each file copied):
// compared as C strings, with no string made per look-up.
int Tunables::IndexOf(const char* name) const {
  auto it = std::lower_bound(byName_.begin(), byName_.end(), name,
                             [](const std::pair<const char*, int>& a, const char* n) { return std::strcmp(a.first, n) < 0; });
  if (it == byName_.end() || std::strcmp(it->first, name) != 0) return -1;
  return it->second;
}

int Tunables::Value(const char* name) const {
  int i = IndexOf(name);
  return i < 0 ? 0 : ints_[i].value;
}

// The result borrows the stored string, so it must not be kept across a later change of that
// setting.
StrPtr Tunables::Text(const char* name) const {
  for (const auto& t : texts_)
    if (std::strcmp(t.name, name) == 0) return StrPtr(t.value.c_str(), static_cast<uint32_t>(t.value.size()));
  return StrPtr();
}

bool Tunables::WasSet(const char* name) const {
  int i = IndexOf(name);
  if (i >= 0) return ints_[i].wasSet != 0;
  for (const auto& t : texts_)
    if (std::strcmp(t.name, name) == 0) return t.wasSet;
  return false;
}

int Tunables::IsSetting(const char* name) const {
  if (IndexOf(name) >= 0) return 1;
  for (const auto& t : texts_)
    if (std::strcmp(t.name, name) == 0) return 2;
  return 0;
}

void Tunables::SetValue(int index, int64_t v) {
  IntSetting& s = ints_[index];
  if (v < s.minimum) v = s.minimum;
  if (v > s.maximum) v = s.maximum;
  if (s.step > 1) {
    int64_t r = v % s.step;
    // Rounds up to a multiple of step: with step 4096, 5000 has remainder 904 and becomes 8192. A
    // negative remainder is removed instead, so -5 with step 4 becomes -4.
    if (r) v += (v > 0 ? s.step - r : -r);
    if (v > s.maximum) v -= s.step;  // the largest multiple within bounds
  }
  if (!s.wasSet) s.previous = s.value;
  s.value = static_cast<int>(v);
  s.wasSet = 1;
  if (index < kDebugCount) debug_internal::globalLevel[index].store(s.value, std::memory_order_relaxed);
  // Debug lines and progress lines interleave; keep standard output unbuffered
  // once anything is tuned.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void Tunables::SetItem(const StrPtr& item) {
  const char* eq = static_cast<const char*>(std::memchr(item.Text(), '=', item.Length()));
  std::string name(item.Text(), eq ? static_cast<size_t>(eq - item.Text()) : item.Length());
  StrPtr value = eq ? StrPtr(eq + 1, static_cast<uint32_t>(item.End() - eq - 1)) : StrPtr();
  int i = IndexOf(name.c_str());
  if (i >= 0) {
    const IntSetting& s = ints_[i];
    const char* p = value.Text();
    const char* e = value.End();
    bool neg = p < e && *p == '-';
    if (neg) p++;
    int64_t v = 0;
    const int64_t cap = int64_t(1) << 40;  // far beyond any maximum; avoids overflow
    while (p < e && *p >= '0' && *p <= '9') {
      v = v * 10 + (*p++ - '0');
      if (v > cap) v = cap;
    }
    // With unit 1024, "64k" becomes 65536 and "2m" becomes 2097152.
    if (p < e && (*p == 'k' || *p == 'K')) {
      v = std::min(v * s.unit, cap);
      p++;
    }
    if (p < e && (*p == 'm' || *p == 'M')) v = std::min(v * s.unit * s.unit, cap);
    // An empty value arrives here as 0, and SetValue may still raise it to the minimum.
    SetValue(i, neg ? -v : v);
    return;
  }
  for (auto& t : texts_)
    if (name == t.name) {
      t.value.assign(value.Text(), value.Length());
      t.wasSet = true;
      std::setvbuf(stdout, nullptr, _IONBF, 0);
      return;
    }
  // An unknown name is ignored.
}

void Tunables::Set(const StrPtr& text) {
  // A bare number (no "=", strictly numeric) sets every debug category; any
  // other text is a list of items, so that a bare name such as "rcs.nofsync"
  // is an item with an empty value.
  if (!std::memchr(text.Text(), '=', text.Length()) && text.IsNumeric()) {
    int64_t v = text.Atoi64();
    for (int i = 0; i < kDebugCount; i++) SetValue(i, v);
    return;
  }
  const char* p = text.Text();
  const char* e = text.End();
  while (p < e) {
    const char* c = static_cast<const char*>(std::memchr(p, ',', e - p));
    if (!c) c = e;
    // Empty items, as in "a=1,,b=2", are skipped. A comma always ends an item, so a text value set
    // this way cannot contain one.
    if (c > p) SetItem(StrPtr(p, static_cast<uint32_t>(c - p)));
    p = c + 1;
  }
}

void Tunables::LoadEnvironment() {
  const char* v = std::getenv("QXDEBUG");
  if (!v) return;
  int words = 0;
  const char* p = v;
  // Words apply in order, so a later one overrides an earlier one for the same setting; those
  // after the fiftieth are ignored.
  while (*p && words < 50) {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) p++;
    const char* s = p;
    while (*p && !std::isspace(static_cast<unsigned char>(*p))) p++;
    if (p > s) {
      Set(StrPtr(s, static_cast<uint32_t>(p - s)));
      words++;
    }
  }
}

void Tunables::LoadFile(const char* path, Error* e) {
  std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
  f->Set(StrPtr(path));
  f->Open(FOM_READ, e);
  if (e->IsFailure()) return;
  StrBuf line;
  while (f->ReadLine(&line, e)) {
    // A line without "=" is skipped, so a bare number in a file does not set the debug levels as
    // it would in a direct call of Set.
    if (std::memchr(line.Text(), '=', line.Length())) Set(line);
  }
  Error ce;
  f->Close(&ce);
}

void Tunables::ResetAll() {
  for (auto& s : ints_) {
    s.value = s.def;
    s.wasSet = 0;
    s.previous = s.def;
  }
  // The loop above bypasses SetValue, so the copies of the debug levels must be refreshed here.
  for (int i = 0; i < kDebugCount; i++)
    debug_internal::globalLevel[i].store(ints_[i].value, std::memory_order_relaxed);
  for (auto& t : texts_) {
    // def is null for texts without a default, and a std::string must not be assigned a null
    // pointer.
    t.value = t.def ? t.def : "";
    t.wasSet = false;
  }
}
