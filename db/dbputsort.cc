#include "db/dbputsort.h"

#include <algorithm>

DbPutSorter::DbPutSorter(DbTable* table, size_t budgetBytes, const char* leadInt)
    : table_(table), budget_(budgetBytes) {
  const DbRecordDb& key = table->Key();
  if (leadInt && key.LayoutIndex(0) == table->Layout().MustFind(StrPtr(leadInt))) {
    lead_ = key.LayoutIndex(0);
    direction_ = key.Field(0).direction;
  }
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
  if (bytes_.size() + items_.size() * sizeof(Item) >= budget_) Flush(e);
}

void DbPutSorter::Flush(Error* e) {
  if (e->IsFailure() || items_.empty()) return;
  const DbRecordDb& order = table_->Key();
  const char* b = bytes_.data();
  // Stable: of equal keys the one put last is stored, as with direct puts.
  std::stable_sort(items_.begin(), items_.end(), [&](const Item& x, const Item& y) {
    if (x.lead != y.lead) return x.lead < y.lead;
    return order.Compare(b + x.offset, x.key, b + y.offset, y.key) < 0;
  });
  for (const Item& it : items_) {
    table_->PutStored(StrPtr(b + it.offset, it.key), StrPtr(b + it.offset + it.key, it.data), e);
    if (e->IsFailure()) break;
  }
  runs_++;
  items_.clear();
  bytes_.clear();
}
