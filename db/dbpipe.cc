/*
 * Implements the basic stages of a pull pipeline. A call to the last stage's Next asks its input
 * for a record, and so on down to a table cursor; on the way back the stages filter, sort, merge
 * or reshape it. Position and Probe travel the same way and set where the following Next calls
 * start. Records kept between calls are allocated from an input's layout, so destructors free them
 * while that input still exists. Release must reach a table stage at most once.
 */
#include "db/dbpipe.h"

#include <cstring>

#include "db/msgdb.h"
#include "db/msgpipe.h"
#include "support/debug.h"

namespace {

// Being noreturn lets GetIndex below end without a return value; it relies on DbFatal not coming
// back.
[[noreturn]] void Fatal(const MessageDef& m) {
  Error e;
  e.Add(m);
  DbFatal(&e);
}

}  // namespace

// ---------------------------------------------------------------------------
// DbPipe, DbPipeThru

DbPipe::~DbPipe() = default;

void DbPipe::Position(const char*) { Fatal(MsgPipe::NotPositionable); }
void DbPipe::Probe(const char*) { Fatal(MsgPipe::NotProbing); }
int DbPipe::GetIndex() const { Fatal(MsgPipe::NoArray); }

// With trace name "x", 3 records, wanted 5 and no reason this prints "x returned 3 rows (wanted 5)
// (no reason)"; with no records and wanted 0 it prints "x empty 0 rows allrows". Reason() is
// virtual, so a one-input stage can show its input's reason.
void DbPipe::Report(int wanted, const PathMap*) const {
  if (trace_.Empty()) return;
  const char* what = count_ ? "returned" : "empty";
  DebugPrintf("%s %s %d rows", trace_.Text(), what, static_cast<int>(count_));
  if (wanted > 0) DebugPrintf(" (wanted %d)", wanted);
  const char* r = Reason();
  DebugPrintf(" %s\n", r ? r : (wanted > 0 ? "(no reason)" : "allrows"));
}

bool DbPipeThru::Next(char* rec, Error* e) {
  if (e->IsFailure() || !input_->Next(rec, e)) return false;
  count_++;
  return true;
}

// Leaves the offsets unset: the caller adds any further fields and then calls SetOffsets before
// using the layout.
void DbPipeAddFields(DbRecord* to, const DbRecord& from) {
  for (int i = 0; i < from.Count(); i++) to->AddField(from.Field(i).name, *from.Field(i).type, from.Field(i).direction);
}

// Values are copied with the source field's type, so the target fields must have the same types,
// as DbPipeAddFields makes them. With first = 2, source fields 0 and 1 land in target fields 2 and
// 3.
void DbPipeCopyFields(const DbRecord& to, char* dst, int first, const DbRecord& from, const char* src) {
  for (int i = 0; i < from.Count(); i++)
    from.Field(i).type->Copy(dst + to.Field(first + i).offset, src + from.Field(i).offset);
}

// ---------------------------------------------------------------------------
// DbPipeDb

DbPipeDb::DbPipeDb(DbTableSet* db, int number, int mode, const StrPtr& partition,
                   std::function<void()> keepAlive)
    : DbPipe(nullptr), keepAlive_(std::move(keepAlive)) {
  table_ = db->GetDb(number, mode, partition);
  layout_ = &table_->Layout();
  cursor_ = std::make_unique<DbCursor>(table_);
}

DbPipeDb::~DbPipeDb() = default;

bool DbPipeDb::Next(char* rec, Error* e) {
  // A released stage reads as ended. The test must precede the cursor's use, because Release
  // destroys the cursor.
  if (e->IsFailure() || released_) return false;
  if (!cursor_->Next(rec, e)) return false;
  count_++;
  if (keepAlive_ && count_ % 10 == 0) keepAlive_();
  return true;
}

void DbPipeDb::Position(const char* rec) {
  if (!released_) cursor_->Seek(rec);
}

// Ends this stage's use of the table. The table lock itself belongs to the
// database's lock context, which other stages of the same run share, so it
// stays held until the database unlocks or closes.
void DbPipeDb::Release() {
  if (released_) Fatal(MsgPipe::DoubleRelease);
  released_ = true;
  // Only the cursor goes; table_ stays set because Report still reads the table's counters and
  // name.
  cursor_.reset();
}

void DbPipeDb::Report(int, const PathMap*) const {
  if (trace_.Empty()) return;
  const DbTable::Counters& c = table_->Stats();
  DebugPrintf("%s DbPipeDb %d/%d: %s\n", trace_.Text(), static_cast<int>(count_),
              static_cast<int>(c.scans), table_->Name().Text());
}

// ---------------------------------------------------------------------------
// DbPipeProject

DbPipeProject::DbPipeProject(DbPipePtr input, const char* list, const DbRecord* target,
                             const char* targetList)
    : DbPipe(nullptr), input_(std::move(input)), src_("project"), dst_("project") {
  // src_ and dst_ pair up by position, so list and targetList must name their fields in matching
  // order.
  src_.SetOrder(input_->Layout(), list);
  if (target) {
    dst_.SetOrder(*target, targetList ? targetList : list);
    layout_ = target;
  } else {
    own_ = std::make_unique<DbRecord>("project");
    for (int i = 0; i < src_.Count(); i++) {
      const DbField& f = src_.Field(i);
      own_->AddField(f.name, *f.type, f.direction);
    }
    // dst_ is built from own_ next, so the offsets must be settled first.
    own_->SetOffsets();
    dst_.SetOrder(*own_, list);
    layout_ = own_.get();
  }
  inRec_ = input_->Layout().NewRecord();
}

DbPipeProject::~DbPipeProject() { input_->Layout().FreeRecord(inRec_); }

bool DbPipeProject::Next(char* rec, Error* e) {
  if (e->IsFailure() || !input_->Next(inRec_, e)) return false;
  // A target layout can have fields outside the list; clearing keeps the buffer's old contents out
  // of them.
  layout_->ClearRecord(rec);
  dst_.CopyRecord(rec, inRec_, src_);
  count_++;
  return true;
}

// Runs the projection backwards, from output fields to input fields. Input fields outside the list
// stay at their lowest, so they do not push the start past records that match in the listed ones.
void DbPipeProject::Position(const char* rec) {
  input_->Layout().SetLowest(inRec_);
  src_.CopyRecord(inRec_, rec, dst_);
  input_->Position(inRec_);
}

// ---------------------------------------------------------------------------
// DbPipeRestrict, DbPipeRestrictKey, DbPipeSelect

DbPipeRestrict::DbPipeRestrict(DbPipePtr input, const DbRecord& valueLayout, const char* value,
                               const char* list, int mode)
    : DbPipeThru(std::move(input)), spec_(input_->Layout(), valueLayout, list), value_(value), mode_(mode) {}

bool DbPipeRestrict::Next(char* rec, Error* e) {
  while (!e->IsFailure() && input_->Next(rec, e)) {
    // value_ is a pointer to the caller's record, read again for each comparison, so its contents
    // at the time of the call decide.
    if (spec_.Compare(rec, value_, mode_) == 0) {
      count_++;
      return true;
    }
  }
  return false;
}

DbPipeRestrictKey::DbPipeRestrictKey(DbPipePtr input, const char* list)
    : DbPipeThru(std::move(input)), spec_(input_->Layout(), input_->Layout(), list) {
  value_ = input_->Layout().NewRecord();
}

DbPipeRestrictKey::~DbPipeRestrictKey() { input_->Layout().FreeRecord(value_); }

// Must come before the first Next, since ended_ starts out true. The record is copied because Next
// goes on comparing with it after this call returns.
void DbPipeRestrictKey::Position(const char* rec) {
  input_->Layout().CopyRecord(value_, rec);
  ended_ = false;
  input_->Position(rec);
}

bool DbPipeRestrictKey::Next(char* rec, Error* e) {
  if (ended_ || e->IsFailure()) return false;
  // Stopping at the first mismatch relies on matching records being adjacent in the input. That
  // mismatch is already consumed, so ended_ keeps later calls from reading on behind it.
  if (!input_->Next(rec, e) || spec_.Compare(rec, value_) != 0) {
    ended_ = true;
    return false;
  }
  count_++;
  return true;
}

bool DbPipeSelect::Next(char* rec, Error* e) {
  while (!e->IsFailure() && input_->Next(rec, e)) {
    bool pass = selector_->Select(rec, e);
    // A selector that fails ends the stream, whatever it returned for the record.
    if (e->IsFailure()) return false;
    if (pass) {
      count_++;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// DbPipeSort

DbPipeSort::DbPipeSort(DbPipePtr input, const char* list, DbArrayObserver* observer, DbArray* array)
    : DbPipeThru(std::move(input)), order_("sort"), array_(array) {
  order_.SetOrder(input_->Layout(), list);
  if (!array_) {
    own_ = std::make_unique<DbArray>(input_->Layout(), observer);
    array_ = own_.get();
  }
}

DbPipeSort::~DbPipeSort() = default;

void DbPipeSort::Fill(Error* e) {
  if (filled_) return;
  // Set before reading, so a failed fill is not retried; its error stays in fillError_ for later
  // calls.
  filled_ = true;
  for (;;) {
    char* slot = array_->NewSlot(&fillError_);
    if (!slot) break;
    // The slot is taken before it is known whether a record follows: three input records take four
    // slots, and the fourth is dropped here.
    if (!input_->Next(slot, &fillError_)) {
      array_->DropLast();
      break;
    }
  }
  // Release may have been called before the fill, and a second release of a table stage is fatal.
  if (!inputReleased_) {
    inputReleased_ = true;
    input_->Release();
  }
  if (!fillError_.IsFailure()) array_->Sort(order_, DB_CMP_PLAIN);
  if (fillError_.IsFailure()) e->Append(fillError_);
  index_ = 0;
}

bool DbPipeSort::Next(char* rec, Error* e) {
  if (e->IsFailure()) return false;
  Fill(e);
  // If an earlier call did the failed fill, Fill returned at once and e is still clear, so the
  // stored error is passed on here.
  if (fillError_.IsFailure()) {
    if (!e->IsFailure()) e->Append(fillError_);
    return false;
  }
  if (index_ >= array_->Count()) return false;
  array_->Get(index_++, rec);
  count_++;
  return true;
}

void DbPipeSort::Position(const char* rec) {
  Error e;
  Fill(&e);
  // Position has no Error to report through. After a failed fill it parks the index at the end,
  // and the following Next delivers the error.
  index_ = fillError_.IsFailure() ? array_->Count() : array_->Search(rec, order_, DB_CMP_PLAIN);
}

void DbPipeSort::Release() {
  if (!inputReleased_) {
    inputReleased_ = true;
    input_->Release();
  }
}

// ---------------------------------------------------------------------------
// DbPipeUniq

DbPipeUniq::DbPipeUniq(DbPipePtr input, const char* list) : DbPipeThru(std::move(input)), fields_("uniq") {
  fields_.SetOrder(input_->Layout(), list);
  last_ = input_->Layout().NewRecord();
  input_->Layout().SetLowest(last_);
}

DbPipeUniq::~DbPipeUniq() { input_->Layout().FreeRecord(last_); }

bool DbPipeUniq::Next(char* rec, Error* e) {
  while (!e->IsFailure() && input_->Next(rec, e)) {
    // Only the last record passed is remembered, so equal records must be adjacent to be dropped:
    // 1, 1, 2, 1 gives 1, 2, 1.
    if (fields_.Compare(rec, last_, fields_, nullptr, DB_CMP_PLAIN) == 0) continue;
    input_->Layout().CopyRecord(last_, rec);
    count_++;
    return true;
  }
  return false;
}

void DbPipeUniq::Position(const char* rec) {
  // Forgets the record passed before the restart, which could otherwise suppress the first one
  // after it.
  input_->Layout().SetLowest(last_);
  input_->Position(rec);
}

// ---------------------------------------------------------------------------
// DbPipeMerge

DbPipeMerge::DbPipeMerge(DbPipePtr left, DbPipePtr right, const char* list, int mode)
    : DbPipe(&left->Layout()), order_("merge"), mode_(mode) {
  in_[0] = std::move(left);
  in_[1] = std::move(right);
  // The left layout serves both sides, in comparing and in copying out, so the right input's
  // records must be laid out the same way.
  order_.SetOrder(*layout_, list);
  rec_[0] = layout_->NewRecord();
  rec_[1] = in_[1]->Layout().NewRecord();
}

DbPipeMerge::~DbPipeMerge() {
  layout_->FreeRecord(rec_[0]);
  in_[1]->Layout().FreeRecord(rec_[1]);
}

void DbPipeMerge::Release() {
  in_[0]->Release();
  in_[1]->Release();
}

// Holds one record per side and refills only the side used up. With left 1, 3 and right 2, 3 it
// returns 1, then 2 from the right; at the pair of 3s mode 0 returns the right one and drops the
// left, mode 1 does the reverse, and mode 2 returns both on successive calls.
bool DbPipeMerge::Next(char* rec, Error* e) {
  if (e->IsFailure()) return false;
  for (int s = 0; s < 2; s++) {
    if (pending_[s] || ended_[s]) continue;
    if (in_[s]->Next(rec_[s], e)) pending_[s] = true;
    else ended_[s] = true;
    if (e->IsFailure()) return false;
  }
  int side;
  if (!pending_[0] && !pending_[1]) return false;
  if (!pending_[0]) {
    side = 1;
  } else if (!pending_[1]) {
    side = 0;
  } else {
    int c = order_.Compare(rec_[0], rec_[1], order_, nullptr, DB_CMP_PLAIN);
    if (c > 0) {
      side = 1;
    } else if (c < 0) {
      side = 0;
    } else if (mode_ == 0) {
      // One record for the pair, from the side the previous record came from.
      side = lastSide_;
      pending_[1 - side] = false;
    } else if (mode_ == 1) {
      side = 0;
      pending_[1] = false;
    } else {
      side = 0;  // the right one follows on the next call
    }
  }
  layout_->CopyRecord(rec, rec_[side]);
  pending_[side] = false;
  lastSide_ = side;
  count_++;
  return true;
}

// ---------------------------------------------------------------------------
// DbPipeProbe

DbPipeProbe::DbPipeProbe(const DbRecord& probeLayout, DbPipePtr input, const char* list,
                         const char* firstProbe)
    : DbPipeThru(std::move(input)), probeLayout_(probeLayout), spec_(probeLayout, input_->Layout(), list) {
  probe_ = probeLayout_.NewRecord();
  pos_ = input_->Layout().NewRecord();
  // Comes last because Probe writes into both records allocated above.
  if (firstProbe) Probe(firstProbe);
}

DbPipeProbe::~DbPipeProbe() {
  probeLayout_.FreeRecord(probe_);
  input_->Layout().FreeRecord(pos_);
}

void DbPipeProbe::Probe(const char* rec) {
  probeLayout_.CopyRecord(probe_, rec);
  active_ = true;
  int op = spec_.Operators()[0];
  // For these leading operators the input is not moved and Next reads on from where it stands.
  if (op == DB_OP_LE || op == DB_OP_LT || op == DB_OP_NE) return;
  // The lowest input record whose right fields equal the probe's left ones.
  input_->Layout().SetLowest(pos_);
  spec_.Right().CopyRecord(pos_, probe_, spec_.Left());
  input_->Position(pos_);
}

bool DbPipeProbe::Next(char* rec, Error* e) {
  if (!active_ || e->IsFailure()) return false;
  while (input_->Next(rec, e)) {
    // The comparison has the probe on the left, so a positive result means the input has not
    // reached it yet.
    int c = spec_.Compare(probe_, rec);
    if (c > 0) continue;  // the input record lies before the probe
    if (c < 0) break;     // past the matching records
    count_++;
    return true;
  }
  // Later calls return false without touching the input until Probe is called again.
  active_ = false;
  return false;
}
