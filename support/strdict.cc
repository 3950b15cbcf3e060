/*
 * Stores name and value pairs in three ways and finds a name by scanning from the first pair.
 * BufferDict keeps offsets into one buffer and rebuilds its value views after adding text;
 * StrBufDict holds copies and StrPtrDict only views. StrBufDict alone looks for the name before
 * storing and replaces the value in place. The other two do not look, so an older pair still held
 * under the same name is found first.
 */
#include "support/strdict.h"

void StrDict::SetVar(const char* name, int64_t value) {
  StrBuf b;
  b.AppendInt(value);
  SetVar(StrPtr(name), b);
}

BufferDict& BufferDict::operator=(const BufferDict& o) {
  if (this != &o) {
    // The pairs hold offsets and can be copied as they are. The views in values_ cannot, since
    // those of o point into its own buffer, hence the Refresh at the end.
    count_ = o.count_;
    for (int i = 0; i < count_; i++) pairs_[i] = o.pairs_[i];
    buf_.Set(o.buf_);
    Refresh();
  }
  return *this;
}

void BufferDict::Refresh() {
  for (int i = 0; i < count_; i++)
    values_[i] = StrPtr(buf_.Text() + pairs_[i].valueOff, pairs_[i].valueLen);
}

const StrPtr* BufferDict::GetVar(const StrPtr& name) const {
  for (int i = 0; i < count_; i++) {
    const Pair& p = pairs_[i];
    if (StrPtr(buf_.Text() + p.nameOff, p.nameLen) == name) return &values_[i];
  }
  return nullptr;
}

void BufferDict::SetVar(const StrPtr& name, const StrPtr& value) {
  // A full dictionary overwrites its last pair; the old text stays in the
  // buffer unreferenced, which is harmless for a dictionary this small.
  int slot = count_ < kMaxPairs ? count_++ : kMaxPairs - 1;
  Pair& p = pairs_[slot];
  p.nameOff = buf_.Length();
  p.nameLen = name.Length();
  buf_.Append(name);
  buf_.Extend(0);
  p.valueOff = buf_.Length();
  p.valueLen = value.Length();
  buf_.Append(value);
  buf_.Extend(0);
  Refresh();
}

void BufferDict::RemoveVar(const StrPtr& name) {
  if (!count_) return;
  const Pair& p = pairs_[count_ - 1];
  if (StrPtr(buf_.Text() + p.nameOff, p.nameLen) == name) {
    // No other live pair has text after the last pair's name, so cutting there drops both its
    // texts. The buffer does not move, so the earlier views stay valid.
    buf_.SetLength(p.nameOff);
    count_--;
  }
}

bool BufferDict::GetVar(int i, StrPtr& name, StrPtr& value) const {
  if (i < 0 || i >= count_) return false;
  const Pair& p = pairs_[i];
  name = StrPtr(buf_.Text() + p.nameOff, p.nameLen);
  value = StrPtr(buf_.Text() + p.valueOff, p.valueLen);
  return true;
}

const StrPtr* StrBufDict::GetVar(const StrPtr& name) const {
  for (const auto& p : pairs_)
    if (p.first == name) return &p.second;
  return nullptr;
}

void StrBufDict::SetVar(const StrPtr& name, const StrPtr& value) {
  for (auto& p : pairs_)
    if (p.first == name) {
      p.second.Set(value);
      return;
    }
  pairs_.emplace_back(StrBuf(name), StrBuf(value));
}

void StrBufDict::RemoveVar(const StrPtr& name) {
  if (!pairs_.empty() && pairs_.back().first == name) pairs_.pop_back();
}

bool StrBufDict::GetVar(int i, StrPtr& name, StrPtr& value) const {
  if (i < 0 || i >= Count()) return false;
  // The results are views of the stored texts, not copies, and last only until the dictionary
  // changes.
  name = pairs_[i].first;
  value = pairs_[i].second;
  return true;
}

const StrPtr* StrPtrDict::GetVar(const StrPtr& name) const {
  for (const auto& p : pairs_)
    if (p.first == name) return &p.second;
  return nullptr;
}

void StrPtrDict::SetVar(const StrPtr& name, const StrPtr& value) {
  pairs_.emplace_back(name, value);
}

void StrPtrDict::RemoveVar(const StrPtr& name) {
  if (!pairs_.empty() && pairs_.back().first == name) pairs_.pop_back();
}

bool StrPtrDict::GetVar(int i, StrPtr& name, StrPtr& value) const {
  if (i < 0 || i >= Count()) return false;
  name = pairs_[i].first;
  value = pairs_[i].second;
  return true;
}
