// Record pipelines: chains of stages, each pulling records from the stage
// before it and passing some of them on, changed, merged with a second
// stream or joined with records of a table.
//
// Every stage produces in-memory records of one layout (Layout()) into a
// record the caller supplies. A stage owns the stages it reads from
// (destroying the last stage of a chain destroys the chain) and releases
// their table requests. Only DbPipeSort (and Drain) hold more than one
// record; every other stage streams.
//
// Misuse of the interface is fatal: positioning a stage that cannot be
// positioned, probing one that does not probe, GetIndex of a stage without
// an array, releasing a table stage twice. Database errors come back
// through the caller's Error; Next then returns false.
#pragma once

#include <functional>
#include <memory>

#include "db/dbarray.h"
#include "db/dbrecord.h"
#include "db/dbtable.h"
#include "map/mapstrings.h"
#include "map/pathmap.h"
#include "support/error.h"

class DbPipe {
 public:
  explicit DbPipe(const DbRecord* layout) : layout_(layout) {}
  virtual ~DbPipe();
  DbPipe(const DbPipe&) = delete;
  DbPipe& operator=(const DbPipe&) = delete;

  // The next record into rec (a record of Layout()); false at the end or
  // when e fails. Does nothing (false) when e already fails.
  virtual bool Next(char* rec, Error* e) = 0;
  // Restarts at the first record whose key fields are not less than rec's.
  virtual void Position(const char* rec);
  // Restarts at the records matching rec (probing stages).
  virtual void Probe(const char* rec);
  // Lets go of table locks before the end.
  virtual void Release() {}
  // Why the stage produced fewer records than wanted, or nullptr.
  virtual const char* Reason() const { return reason_; }
  // Diagnostics through the debug channel, when a trace name is set.
  virtual void Report(int wanted, const PathMap* map) const;
  // Position in an array-backed stage.
  virtual int GetIndex() const;

  const DbRecord& Layout() const { return *layout_; }
  int64_t Count() const { return count_; }
  void SetTrace(const char* name) { trace_.Set(StrPtr(name)); }
  const StrPtr& Trace() const { return trace_; }

 protected:
  const DbRecord* layout_;
  int64_t count_ = 0;
  const char* reason_ = nullptr;
  StrBuf trace_;
};

using DbPipePtr = std::unique_ptr<DbPipe>;

// The base of stages with one input: forwards everything to it.
class DbPipeThru : public DbPipe {
 public:
  explicit DbPipeThru(DbPipePtr input) : DbPipe(&input->Layout()), input_(std::move(input)) {}
  // For stages that build their inner stage themselves; input_ must be set
  // before use.
  explicit DbPipeThru(const DbRecord& layout) : DbPipe(&layout) {}
  bool Next(char* rec, Error* e) override;
  void Position(const char* rec) override { input_->Position(rec); }
  void Probe(const char* rec) override { input_->Probe(rec); }
  void Release() override { input_->Release(); }
  const char* Reason() const override { return reason_ ? reason_ : input_->Reason(); }
  DbPipe* Input() const { return input_.get(); }

 protected:
  DbPipePtr input_;
};

// Reads a table in key order.
class DbPipeDb : public DbPipe {
 public:
  // The table's handle is taken with GetDb(number, mode, partition). The
  // keep-alive hook, when given, is called every 10 records.
  DbPipeDb(DbTableSet* db, int number, int mode, const StrPtr& partition = StrPtr(),
           std::function<void()> keepAlive = nullptr);
  ~DbPipeDb() override;
  bool Next(char* rec, Error* e) override;
  void Position(const char* rec) override;
  // Ends the stage's use of the table; a second call is fatal.
  void Release() override;
  void Report(int wanted, const PathMap* map) const override;
  DbTable* Table() const { return table_; }

 private:
  DbTable* table_;
  std::unique_ptr<DbCursor> cursor_;
  std::function<void()> keepAlive_;
  bool released_ = false;
};

// Copies the listed fields of each input record pairwise into the output.
class DbPipeProject : public DbPipe {
 public:
  // Output layout: target (its fields targetList, or list when null), or
  // when target is null a new layout of just the listed fields.
  DbPipeProject(DbPipePtr input, const char* list, const DbRecord* target = nullptr,
                const char* targetList = nullptr);
  ~DbPipeProject() override;
  bool Next(char* rec, Error* e) override;
  void Position(const char* rec) override;
  void Release() override { input_->Release(); }

 private:
  DbPipePtr input_;
  DbRecord src_;                   // the listed fields of the input layout
  DbRecord dst_;                   // their partners in the output layout
  std::unique_ptr<DbRecord> own_;  // the output layout when made here
  char* inRec_;
};

// Passes the input records that match a value record under a two-sided
// list (left: the input's layout, right: the value's layout).
class DbPipeRestrict : public DbPipeThru {
 public:
  // value must outlive the stage.
  DbPipeRestrict(DbPipePtr input, const DbRecord& valueLayout, const char* value, const char* list,
                 int mode = DB_CMP_PLAIN);
  bool Next(char* rec, Error* e) override;

 protected:
  DbCompareSpec spec_;
  const char* value_;
  int mode_;
};

// A key-range scan: Position stores the record as the value and positions
// the input at it; Next ends at the first input record that does not match.
class DbPipeRestrictKey : public DbPipeThru {
 public:
  DbPipeRestrictKey(DbPipePtr input, const char* list);
  ~DbPipeRestrictKey() override;
  bool Next(char* rec, Error* e) override;
  void Position(const char* rec) override;

 private:
  DbCompareSpec spec_;
  char* value_;
  bool ended_ = true;
};

class DbPipeSelector {
 public:
  virtual ~DbPipeSelector() = default;
  // True to pass rec on.
  virtual bool Select(const char* rec, Error* e) = 0;
};

class DbPipeSelect : public DbPipeThru {
 public:
  // The selector must outlive the stage.
  DbPipeSelect(DbPipePtr input, DbPipeSelector* selector) : DbPipeThru(std::move(input)), selector_(selector) {}
  bool Next(char* rec, Error* e) override;

 private:
  DbPipeSelector* selector_;
};

// Reads its whole input into a record array on first use, sorts it by the
// list and hands it out in order.
class DbPipeSort : public DbPipeThru {
 public:
  // array, when given, receives the records (and must outlive the stage).
  DbPipeSort(DbPipePtr input, const char* list, DbArrayObserver* observer = nullptr,
             DbArray* array = nullptr);
  ~DbPipeSort() override;
  bool Next(char* rec, Error* e) override;
  void Position(const char* rec) override;
  void Release() override;
  int GetIndex() const override { return index_; }
  void Fill(Error* e);
  DbArray& Array() { return *array_; }

 private:
  DbRecord order_;
  std::unique_ptr<DbArray> own_;
  DbArray* array_;
  bool filled_ = false;
  bool inputReleased_ = false;
  int index_ = 0;
  Error fillError_;
};

// Passes a record only when its listed fields differ from those of the last
// record passed on (which starts as the lowest record).
class DbPipeUniq : public DbPipeThru {
 public:
  DbPipeUniq(DbPipePtr input, const char* list);
  ~DbPipeUniq() override;
  bool Next(char* rec, Error* e) override;
  void Position(const char* rec) override;

 private:
  DbRecord fields_;
  char* last_;
};

// Merges two inputs sorted by the list. Equal records: mode 0 passes one
// (from the side the previous record came from), 1 passes the left, 2
// passes both (left first).
class DbPipeMerge : public DbPipe {
 public:
  DbPipeMerge(DbPipePtr left, DbPipePtr right, const char* list, int mode = 0);
  ~DbPipeMerge() override;
  bool Next(char* rec, Error* e) override;
  void Release() override;

 private:
  DbPipePtr in_[2];
  DbRecord order_;
  char* rec_[2];
  bool pending_[2] = {false, false};
  bool ended_[2] = {false, false};
  int lastSide_ = 0;
  int mode_;
};

// Probe(record) positions the input at the records matching the probe
// record (left side of the list: the probe layout; right: the input's);
// Next returns them in order and ends past the match.
class DbPipeProbe : public DbPipeThru {
 public:
  DbPipeProbe(const DbRecord& probeLayout, DbPipePtr input, const char* list,
              const char* firstProbe = nullptr);
  ~DbPipeProbe() override;
  bool Next(char* rec, Error* e) override;
  void Probe(const char* rec) override;

 private:
  const DbRecord& probeLayout_;
  DbCompareSpec spec_;
  char* probe_;
  char* pos_;
  bool active_ = false;
};

// Join types (the programs of DbPipeJoin).
enum DbJoinType {
  DPJ_SUBST = 0,
  DPJ_SUBST2 = 1,
  DPJ_SUBST2A = 2,
  DPJ_SUBST3 = 3,
  DPJ_SUBST4 = 4,
  DPJ_PROBE = 5,
  DPJ_UNSORTED = 6,
  DPJ_FULL = 7,
  DPJ_LOOKUP = 8,
  DPJ_LEFT = 9,
};

// The join program interpreter: two streams, S1 (any stage) and S2 (a
// positionable table stage), a two-sided list (left: S1, right: S2), and a
// program of instructions chosen by the join type.
class DPJ {
 public:
  enum Op { Probe1, Scan1, Probe2, Probe2x, Scan2, Check1, Compare, Return1, Return2, Return12, Done };
  static const char* OpName(int op);
  static const char* TypeName(int type);
  // The output kind of a type: 1 S1's layout, 2 S2's, 3 both.
  static int OutputKind(int type);
};

class DbPipeJoin : public DbPipe, public DPJ {
 public:
  DbPipeJoin(DbPipePtr left, DbPipePtr right, const char* list, int type);
  ~DbPipeJoin() override;
  bool Next(char* rec, Error* e) override;
  void Release() override;

 private:
  void Output(char* rec, int op) const;
  void DoProbe(int side, Error* e);
  bool Scan(int side, Error* e);

  DbPipePtr s_[2];
  DbCompareSpec spec_;
  std::unique_ptr<DbRecord> both_;
  int type_;
  int kind_;
  char* rec_[2];
  char* probe_[2];
  char* prev1_;
  bool active_[2] = {true, true};
  bool hasRec_[2] = {false, false};
  bool haveprev_ = false;
  bool outOfOrder_ = false;
  bool done_ = false;
  // Program counter: sequence and instruction index.
  int seq_ = 0;
  int pc_ = 0;
};

// Reads a table stage only within the key ranges that the map's fixed
// strings on one side can match, in key order.
class DbPipeMapScan : public DbPipeThru {
 public:
  // map must outlive the stage.
  DbPipeMapScan(DbPipePtr table, const char* field, const PathMap& map, int side);
  ~DbPipeMapScan() override;
  bool Next(char* rec, Error* e) override;
  void Position(const char* rec) override;

 private:
  // -1: rec's path lies before string i's range, 0 inside it, 1 past it.
  int Where(int i, const char* rec) const;
  void PositionAt(int i, const char* rec);

  int field_;
  MapStrings strings_;
  char* probe_;
  char* scratch_;  // Where() builds its comparison value here
  mutable int scratchString_ = -1;  // the string scratch_ holds, or -1
  int index_ = 0;
  bool started_ = false;
  bool ended_ = false;
};

// Passes the records whose path field the map maps on its side. The map
// must not change while the stage is read (its answers are reused).
class DbPipeMapCheck : public DbPipeThru {
 public:
  DbPipeMapCheck(DbPipePtr input, const char* field, const PathMap& map, int side);
  bool Next(char* rec, Error* e) override;
  // Fails the stream once more than limit records were rejected (-1: none).
  void SetRejectLimit(int64_t limit) { limit_ = limit; }
  int64_t Rejected() const { return rejected_; }

 private:
  int field_;
  const PathMap& map_;
  int side_;
  int64_t limit_ = -1;
  int64_t rejected_ = 0;
  // The last path checked and the map's answer for it. REQUIRES: the map
  // does not change while the stage is read.
  StrBuf last_;
  bool haveLast_ = false;
  bool lastMapped_ = false;
};

// Translates the path field through the map into a target field; optional
// added fields take the map line's number and flag.
class DbPipeMapTrans : public DbPipe {
 public:
  // lineField and flagField may be null; with allowUntranslated a path that
  // does not translate clears the target and sets line -1 and flag 1.
  DbPipeMapTrans(DbPipePtr input, const char* field, const PathMap& map, int side,
                 const char* target, const char* lineField = nullptr,
                 const char* flagField = nullptr, bool allowUntranslated = false);
  ~DbPipeMapTrans() override;
  bool Next(char* rec, Error* e) override;
  void Release() override { input_->Release(); }

 private:
  DbPipePtr input_;
  DbRecord out_;
  int field_, target_, line_ = -1, flag_ = -1;
  const PathMap& map_;
  int side_;
  bool allow_;
  char* inRec_;
  StrBuf buf_;
};

// Appends one field to the input's layout; derived stages fill it.
class DbPipeExtendedRec : public DbPipe {
 public:
  DbPipeExtendedRec(DbPipePtr input, const DbvType& type, const char* field);
  ~DbPipeExtendedRec() override;
  bool Next(char* rec, Error* e) override;
  void Release() override { input_->Release(); }

 protected:
  // Fills field `added_` of rec from the rest of rec.
  virtual void Extend(char* rec) = 0;
  DbPipePtr input_;
  DbRecord out_;
  int added_;
  char* inRec_;
};

// db.have records: the added text field is the workspace name, the text
// between the leading "//" of the first field and the next "/". A caller
// that compares it with names of another table gives the name's key type
// (the domain type), so that it compares as those names do.
class DbPipeHaveExtendedRec : public DbPipeExtendedRec {
 public:
  DbPipeHaveExtendedRec(DbPipePtr input, const char* field, const DbvType* type = nullptr);

 protected:
  void Extend(char* rec) override;
};

// db.revbx records: the added text field is "/" followed by the first
// field from the first "/" after its leading "//" (the depot path without
// its depot name). As above, type may make it a depot file key.
class DbPipeRevbxExtendedRec : public DbPipeExtendedRec {
 public:
  DbPipeRevbxExtendedRec(DbPipePtr input, const char* field, const DbvType* type = nullptr);

 protected:
  void Extend(char* rec) override;
};

// Helpers of stages whose output layout extends an input layout.
// Appends copies of every field of from (name, type, direction) to to.
void DbPipeAddFields(DbRecord* to, const DbRecord& from);
// Copies every field value of src (layout from) into the fields of dst
// (layout to) that follow `first`: field i of from into field first + i.
void DbPipeCopyFields(const DbRecord& to, char* dst, int first, const DbRecord& from, const char* src);

// Reads every record of pipe into array (of the pipe's layout). Returns
// the count.
int64_t Drain(DbPipe* pipe, DbArray* array, Error* e);
