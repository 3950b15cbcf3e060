#include "db/dbputaside.h"

#include <cstring>

#include "support/workers.h"

DbPutAside::DbPutAside(size_t batchBytes) : budget_(batchBytes), background_(RunWorkers() > 1) {}

DbPutAside::~DbPutAside() {
  if (worker_.joinable()) worker_.join();
}

void DbPutAside::Put(DbTable* t, const char* rec, Error* e) {
  if (e->IsFailure()) return;
  if (!background_ && filling_.items.empty()) {
    // No worker: the put itself, without the copy into a batch.
    t->Put(rec, e);
    return;
  }
  if (!t->PutsAlone()) {
    // Its put is also a journal entry or a trace line: in the caller's
    // order, so after every record handed over before it.
    Send(e);
    Join(e);
    t->Put(rec, e);
    return;
  }
  const DbRecordIo& l = t->Layout();
  int k = t->Key().KeyCount();
  l.EncodeKey(rec, k, &key_, e);
  l.EncodeData(rec, k, &data_, e);
  if (e->IsFailure()) return;
  Hold(t, key_, data_, e);
}

void DbPutAside::PutStored(DbTable* t, const StrPtr& key, const StrPtr& data, Error* e) {
  if (e->IsFailure()) return;
  if ((!background_ && filling_.items.empty()) || !t->PutsAlone()) {
    Send(e);
    Join(e);
    t->PutStored(key, data, e);
    return;
  }
  Hold(t, key, data, e);
}

void DbPutAside::Hold(DbTable* t, const StrPtr& key, const StrPtr& data, Error* e) {
  if (filling_.bytes.capacity() < budget_) filling_.bytes.reserve(budget_ + (64 << 10));
  filling_.items.push_back(Item{t, static_cast<uint32_t>(key.Length()), static_cast<uint32_t>(data.Length())});
  filling_.bytes.insert(filling_.bytes.end(), key.Text(), key.Text() + key.Length());
  filling_.bytes.insert(filling_.bytes.end(), data.Text(), data.Text() + data.Length());
  if (filling_.bytes.size() + filling_.items.size() * sizeof(Item) >= budget_) Send(e);
}

void DbPutAside::PutBatch(const Batch& b, Error* e) {
  const char* p = b.bytes.data();
  for (const Item& it : b.items) {
    it.table->PutStored(StrPtr(p, it.key), StrPtr(p + it.key, it.data), e);
    if (e->IsFailure()) return;
    p += it.key + it.data;
  }
}

void DbPutAside::Send(Error* e) {
  Join(e);
  if (e->IsFailure() || filling_.items.empty()) return;
  // The worker takes the full batch; the next fills the buffers of the
  // one before (kept allocated).
  std::swap(filling_, out_);
  filling_.items.clear();
  filling_.bytes.clear();
  outError_.Reset();
  if (background_) {
    worker_ = std::thread([this] { PutBatch(out_, &outError_); });
    return;
  }
  PutBatch(out_, &outError_);
  Join(e);
}

void DbPutAside::Join(Error* e) {
  if (worker_.joinable()) worker_.join();
  out_.items.clear();
  out_.bytes.clear();
  if (!outError_.IsFailure()) return;
  if (!e->IsFailure()) e->Append(outError_);
  outError_.Reset();
}

void DbPutAside::Finish(Error* e) {
  Send(e);
  Join(e);
}
