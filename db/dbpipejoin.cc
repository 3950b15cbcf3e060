// DbPipeJoin: the join program interpreter.
//
// A program is a start sequence and one sequence for each branch of the
// Compare instruction. Every sequence ends with Compare (which branches) or
// Done. A Return instruction hands a record to the caller; the next call
// continues with the instruction after it.
#include <cstring>

#include "db/dbpipe.h"
#include "support/debug.h"

namespace {

using Op = DPJ::Op;
// Marks the end of a sequence. Unused slots behind it are zero, which is the value of Probe1, so
// execution must not run on into them; Next ends the stage if it meets this value.
constexpr int kEnd = -1;

// Branch sequences: 0 start, 1 both ended, 2 left ended, 3 right ended,
// 4 less, 5 greater, 6 equal.
enum { kStart, kBothEnded, kLeftEnded, kRightEnded, kLess, kGreater, kEqual, kSequences };

// The second dimension of seq just holds the longest sequence: Return1, Scan1, Check1, Probe2x,
// Compare and kEnd. A longer sequence needs a larger one.
struct Program {
  const char* name;
  int kind;
  int seq[kSequences][6];
};

#define S(...) {__VA_ARGS__, kEnd}
// Indexed by DbJoinType, so the order must match that enum, and the sequences in an entry must
// follow the branch enum above. Subst2a, Subst3 and Lookup use Probe1 and so need an S1 that can
// be positioned. As an example, Subst on equal keys with S1 1, 3 and S2 1, 1, 2 returns both S2
// records 1; at 2 it moves S1 to 3, the probe finds the end of S2, and the join is done.
const Program kPrograms[] = {
    {"Subst", 2,
     {S(DPJ::Scan1, DPJ::Probe2, DPJ::Compare), S(DPJ::Done), S(DPJ::Done), S(DPJ::Done),
      S(DPJ::Scan1, DPJ::Probe2, DPJ::Compare), S(DPJ::Scan2, DPJ::Compare),
      S(DPJ::Return12, DPJ::Scan2, DPJ::Compare)}},
    {"Subst2", 2,
     {S(DPJ::Scan1, DPJ::Probe2, DPJ::Compare), S(DPJ::Done), S(DPJ::Done),
      S(DPJ::Scan1, DPJ::Probe2, DPJ::Compare), S(DPJ::Scan1, DPJ::Probe2, DPJ::Compare),
      S(DPJ::Probe2, DPJ::Compare), S(DPJ::Return12, DPJ::Scan2, DPJ::Compare)}},
    {"Subst2a", 2,
     {S(DPJ::Scan1, DPJ::Probe2, DPJ::Compare), S(DPJ::Done), S(DPJ::Done), S(DPJ::Done),
      S(DPJ::Probe1, DPJ::Compare), S(DPJ::Scan2, DPJ::Compare),
      S(DPJ::Return12, DPJ::Scan2, DPJ::Compare)}},
    {"Subst3", 2,
     {S(DPJ::Scan2, DPJ::Probe1, DPJ::Compare), S(DPJ::Done), S(DPJ::Done), S(DPJ::Done),
      S(DPJ::Scan1, DPJ::Probe2, DPJ::Compare), S(DPJ::Probe2, DPJ::Compare),
      S(DPJ::Return12, DPJ::Scan2, DPJ::Compare)}},
    {"Subst4", 2,
     {S(DPJ::Scan1, DPJ::Probe2, DPJ::Compare), S(DPJ::Done), S(DPJ::Done),
      S(DPJ::Scan1, DPJ::Probe2, DPJ::Compare), S(DPJ::Scan1, DPJ::Probe2, DPJ::Compare),
      S(DPJ::Scan1, DPJ::Probe2, DPJ::Compare), S(DPJ::Return12, DPJ::Scan2, DPJ::Compare)}},
    {"Probe", 3,
     {S(DPJ::Scan1, DPJ::Probe2, DPJ::Compare), S(DPJ::Done), S(DPJ::Done),
      S(DPJ::Return1, DPJ::Scan1, DPJ::Compare), S(DPJ::Return1, DPJ::Scan1, DPJ::Compare),
      S(DPJ::Probe2, DPJ::Compare), S(DPJ::Return12, DPJ::Scan1, DPJ::Probe2, DPJ::Compare)}},
    {"Unsorted", 3,
     {S(DPJ::Scan1, DPJ::Check1, DPJ::Probe2, DPJ::Compare), S(DPJ::Done), S(DPJ::Done),
      S(DPJ::Return1, DPJ::Scan1, DPJ::Check1, DPJ::Probe2x, DPJ::Compare),
      S(DPJ::Return1, DPJ::Scan1, DPJ::Check1, DPJ::Probe2x, DPJ::Compare),
      S(DPJ::Probe2, DPJ::Compare),
      S(DPJ::Return12, DPJ::Scan1, DPJ::Check1, DPJ::Probe2, DPJ::Compare)}},
    {"Full", 3,
     {S(DPJ::Scan1, DPJ::Scan2, DPJ::Compare), S(DPJ::Done), S(DPJ::Return2, DPJ::Scan2, DPJ::Compare),
      S(DPJ::Return1, DPJ::Scan1, DPJ::Compare), S(DPJ::Return1, DPJ::Scan1, DPJ::Compare),
      S(DPJ::Return2, DPJ::Scan2, DPJ::Compare), S(DPJ::Return12, DPJ::Scan1, DPJ::Scan2, DPJ::Compare)}},
    {"Lookup", 1,
     {S(DPJ::Scan1, DPJ::Probe2, DPJ::Compare), S(DPJ::Done), S(DPJ::Done), S(DPJ::Done),
      S(DPJ::Probe1, DPJ::Compare), S(DPJ::Probe2, DPJ::Compare),
      S(DPJ::Return12, DPJ::Scan1, DPJ::Compare)}},
    {"Left", 1,
     {S(DPJ::Scan1, DPJ::Compare), S(DPJ::Done), S(DPJ::Done), S(DPJ::Return1, DPJ::Scan1, DPJ::Compare),
      S(DPJ::Return1, DPJ::Scan1, DPJ::Compare), S(DPJ::Return1, DPJ::Scan1, DPJ::Compare),
      S(DPJ::Return1, DPJ::Scan1, DPJ::Compare)}},
};
#undef S

// Must stay in the order of DPJ::Op, whose values index it.
const char* const kOpNames[] = {"Probe1", "Scan1", "Probe2", "Probe2x", "Scan2",   "Check1",
                                "Compare", "Return1", "Return2", "Return12", "Done"};

}  // namespace

const char* DPJ::OpName(int op) { return kOpNames[op]; }
const char* DPJ::TypeName(int type) { return kPrograms[type].name; }
int DPJ::OutputKind(int type) { return kPrograms[type].kind; }

// spec_ takes both layouts in the initializer list, before the body moves the stages out of left
// and right.
DbPipeJoin::DbPipeJoin(DbPipePtr left, DbPipePtr right, const char* list, int type)
    : DbPipe(nullptr), spec_(left->Layout(), right->Layout(), list), type_(type) {
  s_[0] = std::move(left);
  s_[1] = std::move(right);
  kind_ = OutputKind(type);
  if (kind_ == 1) {
    layout_ = &s_[0]->Layout();
  } else if (kind_ == 2) {
    layout_ = &s_[1]->Layout();
  } else {
    both_ = std::make_unique<DbRecord>("join");
    const DbRecord& l = s_[0]->Layout();
    DbPipeAddFields(both_.get(), l);
    both_->SetOffsets();
    // The right fields follow the left ones, so with 3 fields in S1, field 0 of S2 becomes field
    // 3. Output relies on this numbering.
    both_->Append(s_[1]->Layout());
    layout_ = both_.get();
  }
  for (int s = 0; s < 2; s++) {
    rec_[s] = s_[s]->Layout().NewRecord();
    probe_[s] = s_[s]->Layout().NewRecord();
  }
  prev1_ = s_[0]->Layout().NewRecord();
}

DbPipeJoin::~DbPipeJoin() {
  for (int s = 0; s < 2; s++) {
    s_[s]->Layout().FreeRecord(rec_[s]);
    s_[s]->Layout().FreeRecord(probe_[s]);
  }
  s_[0]->Layout().FreeRecord(prev1_);
}

// Passes the call to both inputs each time, so with a table stage as input a second call is fatal.
void DbPipeJoin::Release() {
  s_[0]->Release();
  s_[1]->Release();
}

// A side that has ended is not read again until DoProbe makes it active. A failed read also marks
// the side as ended, which is why Next checks the error before it runs another instruction.
bool DbPipeJoin::Scan(int side, Error* e) {
  if (!active_[side]) return false;
  if (side == 0 && hasRec_[0]) {
    // Must happen before the read below overwrites rec_[0]; Check1 compares the new record with
    // this one.
    s_[0]->Layout().CopyRecord(prev1_, rec_[0]);
    haveprev_ = true;
  }
  hasRec_[side] = s_[side]->Next(rec_[side], e);
  if (!hasRec_[side]) active_[side] = false;
  if (!trace_.Empty()) {
    if (hasRec_[side]) {
      StrBuf t;
      s_[side]->Layout().FormatRecord(rec_[side], &t);
      DebugPrintf("%s S%d get: %s\n", trace_.Text(), side + 1, t.Text());
    } else {
      DebugPrintf("%s S%d end\n", trace_.Text(), side + 1);
    }
  }
  return hasRec_[side];
}

// Positions the side at the lowest record whose join fields equal those of
// the other side's current record, then reads it.
void DbPipeJoin::DoProbe(int side, Error* e) {
  int other = 1 - side;
  if (!active_[other] || !hasRec_[other]) return;
  const DbRecord& layout = s_[side]->Layout();
  // Fields outside the join list stay at their lowest values, so the position falls before every
  // record that shares the join fields. Joining on the first of two key fields with value 7 seeks
  // to 7 plus the lowest second field.
  layout.SetLowest(probe_[side]);
  if (side == 1) spec_.Right().CopyRecord(probe_[1], rec_[0], spec_.Left());
  else spec_.Left().CopyRecord(probe_[0], rec_[1], spec_.Right());
  if (!trace_.Empty()) {
    StrBuf t;
    layout.FormatRecord(probe_[side], &t);
    DebugPrintf("%s S%d pos: %s\n", trace_.Text(), side + 1, t.Text());
  }
  s_[side]->Position(probe_[side]);
  // A side that had ended can have records again after the new position, and Scan refuses an
  // inactive side, so this has to come first.
  active_[side] = true;
  Scan(side, e);
}

// Kind 3 records hold both sides; a side that is not returned (Return1 or
// Return2 of an outer join) is left at its initial values.
void DbPipeJoin::Output(char* rec, int op) const {
  // op matters only for kind 3. Return12 in a kind 2 program, such as Subst, still gives just the
  // S2 record.
  if (kind_ == 1) {
    layout_->CopyRecord(rec, rec_[0]);
  } else if (kind_ == 2) {
    layout_->CopyRecord(rec, rec_[1]);
  } else {
    layout_->ClearRecord(rec);
    const DbRecord& l = s_[0]->Layout();
    const DbRecord& r = s_[1]->Layout();
    if (op != Return2) DbPipeCopyFields(*layout_, rec, 0, l, rec_[0]);
    if (op != Return1) DbPipeCopyFields(*layout_, rec, l.Count(), r, rec_[1]);
  }
}

// Runs instructions until one returns a record or ends the join. Take type Probe on equal keys
// with S1 1, 3, 5 and S2 3, 4. The probe for 1 reads 3, so 1 is returned alone; S1 moves to 3,
// which matches and is returned with its partner; the probe for 5 finds the end, so 5 is returned
// alone; then both sides have ended.
bool DbPipeJoin::Next(char* rec, Error* e) {
  if (done_ || e->IsFailure()) return false;
  const Program& prog = kPrograms[type_];
  for (;;) {
    // Without this check inside the loop, Compare would take a failed read for the end of a side,
    // and Full, for one, would go on returning unmatched records.
    if (e->IsFailure()) return false;
    int op = prog.seq[seq_][pc_++];
    if (!trace_.Empty()) DebugPrintf("%s %s %s\n", trace_.Text(), prog.name, OpName(op));
    switch (op) {
      case Probe1:
        if (active_[1] && hasRec_[1]) DoProbe(0, e);
        break;
      case Scan1:
        Scan(0, e);
        break;
      case Probe2:
        if (active_[0]) DoProbe(1, e);
        break;
      case Probe2x:
        // While S1 ascends, S2 keeps its place and no seek is spent. With S1 5, 2 and S2 2, 3, the
        // probe for 5 ends S2; the step back to 2 then probes again, which revives S2 and finds
        // the match.
        if (outOfOrder_ && active_[0]) {
          outOfOrder_ = false;
          DoProbe(1, e);
        }
        break;
      case Scan2:
        Scan(1, e);
        break;
      case Check1:
        if (haveprev_ && hasRec_[0] && spec_.Left().Compare(rec_[0], prev1_, spec_.Left(), nullptr, DB_CMP_PLAIN) < 0) {
          outOfOrder_ = true;
          if (!trace_.Empty()) DebugPrintf("%s S1 out-of-order: \n", trace_.Text());
        }
        break;
      case Compare: {
        // A side that has not been read yet counts as ended too, since hasRec_ starts out false.
        bool end1 = !active_[0] || !hasRec_[0];
        bool end2 = !active_[1] || !hasRec_[1];
        int next;
        if (end1 && end2) next = kBothEnded;
        else if (end1) next = kLeftEnded;
        else if (end2) next = kRightEnded;
        else {
          int c = spec_.Compare(rec_[0], rec_[1]);
          next = c < 0 ? kLess : c > 0 ? kGreater : kEqual;
        }
        seq_ = next;
        pc_ = 0;
        break;
      }
      case Return1:
      case Return2:
      case Return12:
        Output(rec, op);
        if (!trace_.Empty()) DebugPrintf("%s ret: \n", trace_.Text());
        count_++;
        return true;
      case Done:
      default:
        seq_ = kStart;
        pc_ = 0;
        // Makes the end final: later calls return false without touching the inputs.
        done_ = true;
        return false;
    }
  }
}
