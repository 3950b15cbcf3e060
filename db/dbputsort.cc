#include "db/dbputsort.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <queue>

#include "db/dbputaside.h"
#include "support/beneath.h"
#include "support/runfile.h"
#include "support/stopsignal.h"
#include "support/workers.h"

// A run file is a sequence of records, each
//   lead     8 bytes, the sort's lead value (native order: the file lives
//            only as long as the process that wrote it)
//   key      4 bytes, the stored key's length
//   data     4 bytes, the stored data's length
//   the key bytes, then the data bytes
// in the sort's order.
namespace {

constexpr size_t kHeader = 16;
constexpr size_t kWriteBuffer = 1 << 20;
// A batch of merged records handed to the worker that puts them.
constexpr size_t kMergeBatch = 4 << 20;

}  // namespace

// Reads one run front to back, a record at a time: a run file, or the
// sorted records still held in memory.
class DbPutSorter::Reader {
 public:
  Reader(const std::string& path, size_t buffer, Error* e)
      : file_(std::make_unique<RunFileReader>(StrBuf(StrPtr(path.c_str())), buffer, e)) {}
  Reader(const Items& items, const Bytes& bytes) : items_(&items), bytes_(&bytes) {}

  // The next record; false at the end of the run or on failure (in e).
  // The texts stay valid until the next call.
  bool Next(Error* e) {
    if (e->IsFailure()) return false;
    if (items_) {
      if (at_ >= items_->size()) return false;
      const Item& it = (*items_)[at_++];
      lead = it.lead;
      key = StrPtr(bytes_->data() + it.offset, it.key);
      data = StrPtr(bytes_->data() + it.offset + it.key, it.data);
      return true;
    }
    char h[kHeader];
    size_t got = file_->Read(h, kHeader, e);
    if (e->IsFailure() || got == 0) return false;
    uint32_t k = 0, d = 0;
    if (got == kHeader) {
      std::memcpy(&lead, h, 8);
      std::memcpy(&k, h + 8, 4);
      std::memcpy(&d, h + 12, 4);
      rec_.resize(size_t{k} + d);
      got += file_->Read(rec_.data(), rec_.size(), e);
    }
    if (e->IsFailure()) return false;
    if (got != kHeader + k + d) {
      // The file was written whole before it is read; a short one was
      // changed under the run.
      e->AddSystemError(EIO, "read", file_->Name());
      return false;
    }
    key = StrPtr(rec_.data(), k);
    data = StrPtr(rec_.data() + k, d);
    return true;
  }

  int64_t lead = 0;
  StrPtr key, data;

 private:
  std::unique_ptr<RunFileReader> file_;
  std::string rec_;
  const Items* items_ = nullptr;
  const Bytes* bytes_ = nullptr;
  size_t at_ = 0;
};

DbPutSorter::DbPutSorter(DbTable* table, size_t budgetBytes, const char* leadInt, const StrPtr& spillDir)
    : table_(table), budget_(budgetBytes), spillDir_(spillDir) {
  const DbRecordDb& key = table->Key();
  if (leadInt && key.LayoutIndex(0) == table->Layout().MustFind(StrPtr(leadInt))) {
    lead_ = key.LayoutIndex(0);
    direction_ = key.Field(0).direction;
  }
  SpillInBackground(RunWorkers() > 1);
}

DbPutSorter::~DbPutSorter() {
  if (worker_.joinable()) worker_.join();
  if (!spillName_.empty()) ::unlink(spillName_.c_str());
  RemoveRuns();
}

void DbPutSorter::WatchLeads(std::vector<int64_t>* leads, size_t max) {
  leads_ = leads;
  leadsMax_ = max;
  leadsLost_ = lead_ < 0;
  leads_->clear();
}

void DbPutSorter::Seen(int64_t lead) {
  if (!leads_ || leadsLost_) return;
  if (!leads_->empty() && lead <= leads_->back()) {
    if (lead == leads_->back()) return;
    leadsLost_ = true;  // a second ascending run (a flush without a spill directory)
  } else if (leads_->size() >= leadsMax_) {
    leadsLost_ = true;
  } else {
    leads_->push_back(lead);
    return;
  }
  leads_->clear();
  leads_->shrink_to_fit();
}

void DbPutSorter::Put(const char* rec, Error* e) {
  if (e->IsFailure()) return;
  const DbRecordIo& l = table_->Layout();
  int k = table_->Key().KeyCount();
  l.EncodeKey(rec, k, &key_, e);
  l.EncodeData(rec, k, &data_, e);
  if (e->IsFailure()) return;
  if (bytes_.capacity() < budget_ / 2) bytes_.reserve(budget_ / 2);
  int64_t lead = lead_ < 0 ? 0 : l.GetInt(rec, lead_) * direction_;
  items_.push_back(Item{lead, bytes_.size(), key_.Length(), data_.Length()});
  bytes_.append(key_.Text(), key_.Length());
  bytes_.append(data_.Text(), data_.Length());
  if (bytes_.size() + items_.size() * sizeof(Item) < budget_) return;
  if (spillDir_.Empty()) Flush(e);
  else Spill(e);
}

void DbPutSorter::Sort(Items* items, const Bytes& bytes) const {
  const DbRecordDb& order = table_->Key();
  const char* b = bytes.data();
  // Stable: of equal keys the one put last is stored, as with direct puts.
  // Of equal leads the lead field (the key's first) holds equal values:
  // the key compare goes on from the second field.
  const bool afterFirst = lead_ >= 0;
  std::stable_sort(items->begin(), items->end(), [&](const Item& x, const Item& y) {
    if (x.lead != y.lead) return x.lead < y.lead;
    return (afterFirst ? order.CompareAfterFirst(b + x.offset, x.key, b + y.offset, y.key)
                       : order.Compare(b + x.offset, x.key, b + y.offset, y.key)) < 0;
  });
}

void DbPutSorter::Flush(Error* e) {
  if (worker_.joinable()) Join(e);
  if (e->IsFailure()) return;
  if (!runFiles_.empty()) {
    // The records still held are the last run: merged from memory, not
    // written to a file first.
    Sort(&items_, bytes_);
    if (!items_.empty()) runs_++;
    Merge(e);
    items_.clear();
    bytes_.clear();
    return;
  }
  if (items_.empty()) return;
  Sort(&items_, bytes_);
  const char* b = bytes_.data();
  for (const Item& it : items_) {
    table_->PutStored(StrPtr(b + it.offset, it.key), StrPtr(b + it.offset + it.key, it.data), e);
    if (e->IsFailure()) break;
    Seen(it.lead);
  }
  runs_++;
  items_.clear();
  bytes_.clear();
}

void DbPutSorter::Spill(Error* e) {
  if (worker_.joinable()) Join(e);
  if (e->IsFailure() || items_.empty()) return;
  // The worker takes the full buffer; the next one fills in the buffers of
  // the run before (kept allocated).
  spillItems_.swap(items_);
  spillBytes_.swap(bytes_);
  items_.clear();
  bytes_.clear();
  spillName_.clear();
  spillError_.Reset();
  if (background_) {
    worker_ = std::thread([this] { WriteRun(&spillItems_, spillBytes_, &spillName_, &spillError_); });
    return;
  }
  WriteRun(&spillItems_, spillBytes_, &spillName_, &spillError_);
  Join(e);
}

void DbPutSorter::WriteRun(Items* items, const Bytes& bytes, std::string* name, Error* e) {
  Sort(items, bytes);
  RunFileWriter w(kWriteBuffer);
  w.Create(spillDir_, "karvex#puts", &serial_, e);
  const char* b = bytes.data();
  for (const Item& it : *items) {
    char h[kHeader];
    std::memcpy(h, &it.lead, 8);
    std::memcpy(h + 8, &it.key, 4);
    std::memcpy(h + 12, &it.data, 4);
    w.Write(h, kHeader, e);
    w.Write(b + it.offset, it.key + it.data, e);
    if (e->IsFailure()) break;
  }
  w.Commit(e);
  if (!e->IsFailure()) name->assign(w.Name().Text());
}

void DbPutSorter::Join(Error* e) {
  if (worker_.joinable()) worker_.join();
  spillItems_.clear();
  spillBytes_.clear();
  if (spillError_.IsFailure()) {
    if (!e->IsFailure()) e->Append(spillError_);
    spillError_.Reset();
    return;
  }
  if (spillName_.empty()) return;
  runFiles_.push_back(spillName_);
  spillName_.clear();
  spilled_++;
  runs_++;
}

void DbPutSorter::Merge(Error* e) {
  if (e->IsFailure()) return;
  // Every run gets a read buffer; together they stay within the budget.
  size_t buffer = std::max<size_t>(64 << 10, std::min<size_t>(1 << 20, budget_ / runFiles_.size()));
  std::vector<std::unique_ptr<Reader>> runs;
  for (const std::string& f : runFiles_) runs.push_back(std::make_unique<Reader>(f, buffer, e));
  // The held records last: they came after every run file's.
  runs.push_back(std::make_unique<Reader>(items_, bytes_));
  const DbRecordDb& order = table_->Key();
  // The lowest record first; of equal keys that of the earlier run, so the
  // record put last is stored, as with direct puts.
  const bool afterFirst = lead_ >= 0;
  auto later = [&](size_t x, size_t y) {
    const Reader& a = *runs[x];
    const Reader& b = *runs[y];
    if (a.lead != b.lead) return a.lead > b.lead;
    int c = afterFirst ? order.CompareAfterFirst(a.key.Text(), a.key.Length(), b.key.Text(), b.key.Length())
                       : order.Compare(a.key.Text(), a.key.Length(), b.key.Text(), b.key.Length());
    return c != 0 ? c > 0 : x > y;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  for (size_t i = 0; i < runs.size(); i++)
    if (runs[i]->Next(e)) heap.push(i);
  // With a worker, the merged records are put by a worker thread in
  // batches while this one merges on: the same puts in the same order.
  DbPutAside puts(kMergeBatch);
  puts.InBackground(background_);
  while (!heap.empty() && !e->IsFailure() && !StopPoint(e)) {
    size_t i = heap.top();
    heap.pop();
    puts.PutStored(table_, runs[i]->key, runs[i]->data, e);
    Seen(runs[i]->lead);
    if (runs[i]->Next(e)) heap.push(i);
  }
  puts.Finish(e);
  runs.clear();
  RemoveRuns();
}

bool DbPutSorter::Later(size_t x, size_t y) const {
  const Reader& a = *drain_[x];
  const Reader& b = *drain_[y];
  if (a.lead != b.lead) return a.lead > b.lead;
  const DbRecordDb& order = table_->Key();
  int c = lead_ >= 0 ? order.CompareAfterFirst(a.key.Text(), a.key.Length(), b.key.Text(), b.key.Length())
                     : order.Compare(a.key.Text(), a.key.Length(), b.key.Text(), b.key.Length());
  return c != 0 ? c > 0 : x > y;
}

bool DbPutSorter::NextSorted(StrPtr* key, StrPtr* data, Error* e) {
  if (e->IsFailure()) return false;
  auto later = [this](size_t x, size_t y) { return Later(x, y); };
  if (!draining_) {
    draining_ = true;
    if (worker_.joinable()) Join(e);
    if (!runFiles_.empty()) {
      Spill(e);
      Join(e);
      if (e->IsFailure()) return false;
      size_t buffer = std::max<size_t>(64 << 10, std::min<size_t>(1 << 20, budget_ / runFiles_.size()));
      for (const std::string& f : runFiles_) drain_.push_back(std::make_unique<Reader>(f, buffer, e));
      for (size_t i = 0; i < drain_.size(); i++)
        if (drain_[i]->Next(e)) heap_.push_back(i);
      std::make_heap(heap_.begin(), heap_.end(), later);
    } else {
      Sort(&items_, bytes_);
    }
    if (e->IsFailure()) return false;
  }
  if (drain_.empty()) {
    // Everything was held: the sorted buffer.
    if (nextHeld_ >= items_.size()) {
      items_.clear();
      bytes_.clear();
      return false;
    }
    const Item& it = items_[nextHeld_++];
    *key = StrPtr(bytes_.data() + it.offset, it.key);
    *data = StrPtr(bytes_.data() + it.offset + it.key, it.data);
    return true;
  }
  if (handed_ != SIZE_MAX) {
    if (drain_[handed_]->Next(e)) {
      heap_.push_back(handed_);
      std::push_heap(heap_.begin(), heap_.end(), later);
    }
    handed_ = SIZE_MAX;
  }
  if (heap_.empty() || e->IsFailure()) {
    drain_.clear();
    RemoveRuns();
    return false;
  }
  std::pop_heap(heap_.begin(), heap_.end(), later);
  handed_ = heap_.back();
  heap_.pop_back();
  *key = drain_[handed_]->key;
  *data = drain_[handed_]->data;
  return true;
}

void DbPutSorter::RemoveRuns() {
  for (const std::string& f : runFiles_) WriteUnlink(f.c_str());
  runFiles_.clear();
}
