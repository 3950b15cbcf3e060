/*
 * Turns a job's text into index records: IndexJobText puts one for each word JobWords returns, and
 * a put that fails ends the loop with the earlier records already put.
 */
#include "split/jobindex.h"

#include <unordered_set>

namespace {

// The parameter is unsigned because a signed char would make bytes from 0x80 up negative and fail
// the last test.
bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

}  // namespace

std::vector<std::string> JobWords(const StrPtr& text) {
  std::vector<std::string> words;
  std::unordered_set<std::string> seen;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.Text());
  const uint32_t n = text.Length();
  uint32_t i = 0;
  while (i < n) {
    if (!IsWordByte(p[i])) {
      i++;
      continue;
    }
    uint32_t start = i;
    while (i < n && IsWordByte(p[i])) i++;
    // i is already past the run, so an overlong one is dropped whole, not cut to 255 bytes.
    if (i - start > static_cast<uint32_t>(kMaxJobWord)) continue;
    std::string w(reinterpret_cast<const char*>(p + start), i - start);
    for (char& c : w)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Folding comes first, so "Fix FIX" gives one "fix"; insert copies w, which leaves it free to
    // move.
    if (seen.insert(w).second) words.push_back(std::move(w));
  }
  return words;
}

int64_t IndexJobText(DbTable* table, const StrPtr& job, int64_t attr, const StrPtr& text, Error* e) {
  if (e->IsFailure()) return 0;
  const DbRecord& l = table->Layout();
  const int fWord = l.MustFind(StrPtr("ITword"));
  const int fAttr = l.MustFind(StrPtr("ITattr"));
  const int fValue = l.MustFind(StrPtr("ITvalue"));
  char* rec = l.NewRecord();
  int64_t n = 0;
  for (const std::string& w : JobWords(text)) {
    l.ClearRecord(rec);
    l.SetText(rec, fWord, StrPtr(w.data(), static_cast<uint32_t>(w.size())));
    l.SetInt(rec, fAttr, attr);
    l.SetText(rec, fValue, job);
    table->Put(rec, e);
    // Breaks rather than returns so that rec is still freed; the failed put is not counted.
    if (e->IsFailure()) break;
    n++;
  }
  l.FreeRecord(rec);
  return n;
}
