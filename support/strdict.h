// Name-to-value dictionaries.
//
// StrDict is the abstract interface. BufferDict is the bounded form that Error
// uses: at most 20 pairs with all text in one buffer, a 21st pair overwriting
// the 20th. StrBufDict owns its pairs; StrPtrDict borrows them (the caller
// keeps the texts alive). Look-up returns the first pair whose name equals the
// asked name byte for byte.
#pragma once

#include <vector>

#include "support/strbuf.h"

class StrDict {
 public:
  virtual ~StrDict() = default;

  // The value stored under name, or nullptr.
  virtual const StrPtr* GetVar(const StrPtr& name) const = 0;
  virtual void SetVar(const StrPtr& name, const StrPtr& value) = 0;
  // Removes the most recently set pair when it has this name.
  virtual void RemoveVar(const StrPtr& name) = 0;
  // Pair number i in the order set; false past the end.
  virtual bool GetVar(int i, StrPtr& name, StrPtr& value) const = 0;
  virtual int Count() const = 0;
  virtual void Clear() = 0;

  void SetVar(const char* name, const StrPtr& value) { SetVar(StrPtr(name), value); }
  void SetVar(const char* name, int64_t value);
  const StrPtr* GetVar(const char* name) const { return GetVar(StrPtr(name)); }
};

class BufferDict : public StrDict {
 public:
  static constexpr int kMaxPairs = 20;

  BufferDict() = default;
  BufferDict(const BufferDict& o) : StrDict() { *this = o; }
  BufferDict& operator=(const BufferDict& o);

  const StrPtr* GetVar(const StrPtr& name) const override;
  using StrDict::GetVar;
  using StrDict::SetVar;
  void SetVar(const StrPtr& name, const StrPtr& value) override;
  void RemoveVar(const StrPtr& name) override;
  bool GetVar(int i, StrPtr& name, StrPtr& value) const override;
  int Count() const override { return count_; }
  void Clear() override { count_ = 0; buf_.Clear(); }

 private:
  struct Pair {
    uint32_t nameOff, nameLen, valueOff, valueLen;
  };
  Pair pairs_[kMaxPairs] = {};
  int count_ = 0;
  StrBuf buf_;
  // Views of each pair's value, refreshed after every change because buf_
  // may move; a pointer from GetVar stays valid until the next change.
  StrPtr values_[kMaxPairs];
  void Refresh();
};

class StrBufDict : public StrDict {
 public:
  const StrPtr* GetVar(const StrPtr& name) const override;
  using StrDict::GetVar;
  using StrDict::SetVar;
  void SetVar(const StrPtr& name, const StrPtr& value) override;
  void RemoveVar(const StrPtr& name) override;
  bool GetVar(int i, StrPtr& name, StrPtr& value) const override;
  int Count() const override { return static_cast<int>(pairs_.size()); }
  void Clear() override { pairs_.clear(); }

 private:
  std::vector<std::pair<StrBuf, StrBuf>> pairs_;
};

class StrPtrDict : public StrDict {
 public:
  const StrPtr* GetVar(const StrPtr& name) const override;
  using StrDict::GetVar;
  using StrDict::SetVar;
  void SetVar(const StrPtr& name, const StrPtr& value) override;
  void RemoveVar(const StrPtr& name) override;
  bool GetVar(int i, StrPtr& name, StrPtr& value) const override;
  int Count() const override { return static_cast<int>(pairs_.size()); }
  void Clear() override { pairs_.clear(); }

 private:
  std::vector<std::pair<StrPtr, StrPtr>> pairs_;
};
