/*
 * Keeps pointers to owned records in a vector and sorts, searches and thins them by a borrowed
 * sort layout. Adding a record goes through MakeRoom first, so a refusal leaves the records as
 * they were. Sort remembers the layout's address and the mode; Search and Uniq check theirs
 * against these, and a mismatch is fatal. Records added after a Sort are not put in order, so sort
 * again before searching.
 */
#include "db/dbarray.h"

#include <algorithm>
#include <new>

#include "db/msgdb.h"
#include "support/tunables.h"

namespace {
// Types are compared by address and names are ignored: what matters is that both layouts read the
// same bytes in the same direction.
bool SameFields(const DbRecord& a, const DbRecord& b) {
  if (a.Count() != b.Count()) return false;
  for (int i = 0; i < a.Count(); i++) {
    const DbField &x = a.Field(i), &y = b.Field(i);
    if (x.type != y.type || x.offset != y.offset || x.direction != y.direction) return false;
  }
  return true;
}
}  // namespace

int DbVarArray::Compare(const char* a, const char* b) const {
  if (!sortLayout) {
    Error e;
    e.Add(MsgDb::ArrayNoKeys);
    DbFatal(&e);
  }
  return sortLayout->Compare(a, b, *sortLayout, nullptr, mode);
}

DbArray::DbArray(const DbRecord& layout, DbArrayObserver* observer)
    : DbRecord(layout.Trace()), observer_(observer),
      putCheck_(static_cast<size_t>(Tune("dbarray.putcheck"))) {
  for (int i = 0; i < layout.Count(); i++) {
    const DbField& f = layout.Field(i);
    AddField(f.name, *f.type, f.direction);
    // AddField is given no offset, so the source's is set here; with the size and alignment below,
    // records keep the source's byte layout.
    fields_[i].offset = f.offset;
  }
  size_ = layout.Size();
  alignMask_ = layout.AlignMask();
}

DbArray::~DbArray() { Clear(0); }

bool DbArray::MakeRoom(Error* e) {
  size_t count = store_.items.size();
  size_t step = putCheck_ < 1 ? 1 : putCheck_;
  if (observer_ && count % 10 == 0) observer_->Progress(static_cast<int>(count));
  size_t cap = store_.items.capacity();
  bool boundary = (count + 1) % step == 0;
  // With step 100 the capacity goes 0, 100 (count 0), 200 (count 99), 300 (count 199), then 450
  // (count 299), where half the capacity exceeds the step. Growth is thus asked for one record
  // before the store is full.
  if ((!boundary && count < cap) || cap >= count + step) return true;
  // The store grows by at least the step; geometrically once large, so that
  // filling it stays linear.
  size_t newCap = std::max(cap + step, cap + cap / 2);
  bool ok = !observer_ || observer_->Grow((newCap - cap) * sizeof(char*));
  if (ok) {
    try {
      store_.items.reserve(newCap);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (!ok) e->Add(MsgDb::MemoryRequest);
  return ok;
}

char* DbArray::NewSlot(Error* e) {
  if (!MakeRoom(e)) return nullptr;
  char* rec = NewRecord();
  // MakeRoom has left at least one free place, so this cannot reallocate and throw while rec has
  // no owner.
  store_.items.push_back(rec);
  return rec;
}

char* DbArray::Append(const char* rec, Error* e) {
  char* slot = NewSlot(e);
  if (slot) CopyRecord(slot, rec);
  return slot;
}

void DbArray::DropLast() {
  if (store_.items.empty()) return;
  FreeRecord(store_.items.back());
  store_.items.pop_back();
}

void DbArray::Clear(int from) {
  for (size_t i = static_cast<size_t>(from); i < store_.items.size(); i++)
    FreeRecord(store_.items[i]);
  // Without the test, a from past the end would lengthen the store with null pointers.
  if (static_cast<size_t>(from) < store_.items.size()) store_.items.resize(from);
}

void DbArray::Sort(const DbRecord& layout, int mode) {
  // Only the address is kept: layout must outlive every later Search, Uniq and Compare that relies
  // on this Sort.
  store_.sortLayout = &layout;
  store_.mode = mode;
  const DbVarArray& s = store_;
  std::sort(store_.items.begin(), store_.items.end(),
            [&s](const char* a, const char* b) { return s.Compare(a, b) < 0; });
}

void DbArray::CheckOrder(const char* method, const DbRecord& layout, int mode) const {
  if (!store_.sortLayout) {
    Error e;
    e.Add(MsgDb::ArrayNoKeys);
    DbFatal(&e);
  }
  if (mode != store_.mode) {
    Error e;
    e.Add(MsgDb::ArraySortOrder) << method;
    DbFatal(&e);
  }
  if (&layout != store_.sortLayout && !SameFields(layout, *store_.sortLayout)) {
    Error e;
    e.Add(MsgDb::ArrayKeys) << method;
    DbFatal(&e);
  }
}

int DbArray::Search(const char* rec, const DbRecord& layout, int mode) const {
  CheckOrder("Search", layout, mode);
  const DbVarArray& s = store_;
  auto it = std::lower_bound(s.items.begin(), s.items.end(), rec,
                             [&s](const char* a, const char* b) { return s.Compare(a, b) < 0; });
  return static_cast<int>(it - s.items.begin());
}

void DbArray::Uniq(const DbRecord& layout, int mode) {
  CheckOrder("Uniq", layout, mode);
  std::vector<char*>& v = store_.items;
  size_t out = 0;
  for (size_t i = 0; i < v.size(); i++) {
    // Comparing with the last kept record is enough because equal records are neighbours after
    // Sort: A A B frees the second A and moves B to index 1.
    if (out > 0 && store_.Compare(v[out - 1], v[i]) == 0) {
      FreeRecord(v[i]);
      continue;
    }
    v[out++] = v[i];
  }
  v.resize(out);
}
