// Older stored layouts: the version chain of every table.
//
// An upgrade that brings a new layout version does not rewrite the records
// already stored, and each record names its version in the first byte of
// its data string. To read such roots every current layout carries the
// chain of its older versions, built here at start-up from one table.
//
// The table (kOlder) is read top to bottom. A VERSION row names the
// current layout (by its trace, the name of the table that owns it), the
// older version number, the upgrade level at which that version became
// current and the converters it carries. The rows after it give the
// difference from the next newer version of the same layout (the current
// one for the first row of a layout):
//
//   WITHOUT(X)          the older version lacks field X
//   WITH(X, T, Y)       it has a field X of type T after field Y that newer
//                       versions lack ("" for Y: first); X is decoded into
//                       the scratch record and reaches the current record
//                       only through the read converter
//   AS(X, T)            X is stored with type T (an old form)
//   ORDER("A,B,...")    the complete field order of the older version
//   DIRECTION(X)        X sorts in the other direction
//
// A version row without difference rows has the same fields as the next
// newer one. Two versions of one layout may carry one number (db.counters):
// the lookup by number finds the newer.
//
// Layouts shared by several tables carry one chain, which every sharing
// table reads with: db.rev (db.revtx, revdx, revhx, revpx, revsx, revsh,
// revbx, revux, revstg, revtr), db.counters (db.nameval), db.have (db.have.rp,
// db.have.pt), db.user (db.user.rp), db.ticket (db.ticket.rp), db.upgrades
// (db.upgrades.rp), db.streamview (db.view, view.rp, repoview, haveview),
// db.integed (db.integtx), db.resolve (db.resolvex), db.locks (db.locksg),
// db.storage (db.storagesh), db.working (db.workingx), db.change
// (db.changex), db.job (db.jobpend), db.fix (db.fixrev), db.sendq
// (db.sendq.pt).
//
// Records are always written in the current version. The down converters
// (current record -> fields only an older version has) exist so that tests
// can build table files holding older records; the program never calls them.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/dbcatalog.h"
#include "db/dmvtype.h"
#include "db/msgdb.h"

namespace {

// ---- converters -------------------------------------------------------------------
//
// What each converter sets, and why. A field that a version lacks and that
// no converter names reads as 0 or empty, which is what the server showed
// for such records (an added date or counter reads 0, an added text empty).
//
// converter             version(s)          sets
// ReadAdded             every "without"     nothing: the added fields keep 0 or
//                       version below       empty, as the server read them
// DownShared            versions sharing    nothing: every stored field of the
//                       all their fields    version is a current field
// CountersRead          db.counters v0      COvalue = decimal text of COival
//                                           (counters became text at level 25)
// CountersDown          db.counters v0/20   COival = decimal value of COvalue
// CountersDownLevel0    db.counters v0/0    as CountersDown, and the counter
//                                           "upgrade" capped at 9 (the highest
//                                           upgrade step of that level)
// RevRead               db.rev v6..v0       REsize = -1 where the version has
//                                           no size (not recorded, unlike an
//                                           empty file); REishead is dropped:
//                                           head revisions live in db.revhx
// RevDown               db.rev v6..v0       REishead = 0 (not known from one
//                                           record)
// HaveRead              db.have v2..v0      nothing beyond the added fields:
//                                           HAtime reads 0, HAtype 0 (text)
// DomainRead            db.domain v6..v0    DOcontents = DOpartition (v6: the
//                                           same value under its old name);
//                                           DOmapstate (v3, v2) is dropped:
//                                           a cache the server rebuilds
// UserRead              db.user v0          USjobview = "*" when the old job
//                                           review switch USojobview is on
//                                           (every job), else empty
// ProtectRead           db.protect v4..v0   PRperm = PRperm8 (v4..v1: the same
//                                           permission bits in one byte);
//                                           v0: PRperm from its access level
//                                           (kProtectV0Perm), PRgroup 0 (user)
// ProtectDown           db.protect v4       PRperm8 = low byte of PRperm
// FixRead               db.fix v0           FXstatus = job status name of
//                                           FXstat992 (0 open, 1 closed,
//                                           2 suspended; other values decimal)
// ResolveRead           db.resolve v0       RSstate = RSres (the old resolved
//                                           flag is the state's value)
// ResolveDown           db.resolve v0       RSres = RSstate
// TemplateRead          db.template v1      TVcmap = decimal text of TVccmap
//                                           when not 0 (the change map was a
//                                           change number)
// TemplateDown          db.template v1      TVccmap = decimal value of TVcmap
// StorageRead           db.storage v0       SRcompcksum = decimal text of the
//                                           old 64-bit checksum when not 0
// HaveWrite, HaveFixup  db.have v3          the depot path stored relative to
//                                           the client path, as today

int Index(const DbRecord& l, const char* name) { return l.FieldIndex(StrPtr(name)); }

void ReadAdded(const DbRecordIo&, char*, char*) {}
void DownShared(const DbRecordIo&, const char*, char*) {}

// The current layout of a chain (converters find their fields by name).
const DbRecordIo& CurrentOf(const DbRecordIo& v) { return *v.Current(); }

void SetDecimal(const DbRecord& l, char* rec, int i, int64_t value) {
  StrBuf t;
  t.AppendInt(value);
  l.SetText(rec, i, t);
}

void CountersRead(const DbRecordIo& v, char* rec, char* scratch) {
  const DbRecordIo& c = CurrentOf(v);
  SetDecimal(c, rec, Index(c, "COvalue"), v.GetInt(scratch, Index(v, "COival")));
}

void CountersDown(const DbRecordIo& v, const char* rec, char* scratch) {
  const DbRecordIo& c = CurrentOf(v);
  v.SetInt(scratch, Index(v, "COival"), c.GetText(rec, Index(c, "COvalue")).Atoi64());
}

void CountersDownLevel0(const DbRecordIo& v, const char* rec, char* scratch) {
  CountersDown(v, rec, scratch);
  const DbRecordIo& c = CurrentOf(v);
  int ival = Index(v, "COival");
  if (c.GetText(rec, Index(c, "COname")) == "upgrade" && v.GetInt(scratch, ival) > 9)
    v.SetInt(scratch, ival, 9);
}

void RevRead(const DbRecordIo& v, char* rec, char*) {
  const DbRecordIo& c = CurrentOf(v);
  if (Index(v, "REsize") < 0) c.SetInt(rec, Index(c, "REsize"), -1);
}

void RevDown(const DbRecordIo& v, const char*, char* scratch) {
  int head = Index(v, "REishead");
  if (head >= 0) v.SetInt(scratch, head, 0);
}

void DomainRead(const DbRecordIo& v, char* rec, char* scratch) {
  const DbRecordIo& c = CurrentOf(v);
  int part = Index(v, "DOpartition");
  if (part >= 0) c.SetInt(rec, Index(c, "DOcontents"), v.GetInt(scratch, part));
}

void UserRead(const DbRecordIo& v, char* rec, char* scratch) {
  const DbRecordIo& c = CurrentOf(v);
  int old = Index(v, "USojobview");
  if (old >= 0 && v.GetInt(scratch, old)) c.SetText(rec, Index(c, "USjobview"), StrPtr("*"));
}

// db.protect version 0 stores an access level; the current PRperm holds
// the permission bits that level grants (each level includes the lower).
const int32_t kProtectV0Perm[] = {
    0x01,  // 0 list
    0x03,  // 1 read
    0x07,  // 2 open
    0x0F,  // 3 write
    0x3F,  // 4 admin
    0xFF,  // 5 super
};

void ProtectRead(const DbRecordIo& v, char* rec, char* scratch) {
  const DbRecordIo& c = CurrentOf(v);
  int perm = Index(c, "PRperm");
  int perm8 = Index(v, "PRperm8");
  if (perm8 >= 0) {
    c.SetInt(rec, perm, v.GetInt(scratch, perm8));
    return;
  }
  // Version 0: PRperm was decoded into the current field; a level beyond
  // the table is kept as it is.
  int64_t level = c.GetInt(rec, perm);
  if (level >= 0 && level < static_cast<int64_t>(sizeof kProtectV0Perm / sizeof kProtectV0Perm[0]))
    c.SetInt(rec, perm, kProtectV0Perm[level]);
}

void ProtectDown(const DbRecordIo& v, const char* rec, char* scratch) {
  const DbRecordIo& c = CurrentOf(v);
  v.SetInt(scratch, Index(v, "PRperm8"), c.GetInt(rec, Index(c, "PRperm")) & 0xFF);
}

void FixRead(const DbRecordIo& v, char* rec, char* scratch) {
  static const char* const kNames[] = {"open", "closed", "suspended"};
  const DbRecordIo& c = CurrentOf(v);
  int64_t s = v.GetInt(scratch, Index(v, "FXstat992"));
  int status = Index(c, "FXstatus");
  if (s >= 0 && s < 3)
    c.SetText(rec, status, StrPtr(kNames[s]));
  else
    SetDecimal(c, rec, status, s);
}

void ResolveRead(const DbRecordIo& v, char* rec, char* scratch) {
  const DbRecordIo& c = CurrentOf(v);
  c.SetInt(rec, Index(c, "RSstate"), v.GetInt(scratch, Index(v, "RSres")));
}

void ResolveDown(const DbRecordIo& v, const char* rec, char* scratch) {
  const DbRecordIo& c = CurrentOf(v);
  v.SetInt(scratch, Index(v, "RSres"), c.GetInt(rec, Index(c, "RSstate")));
}

void TemplateRead(const DbRecordIo& v, char* rec, char* scratch) {
  const DbRecordIo& c = CurrentOf(v);
  int64_t map = v.GetInt(scratch, Index(v, "TVccmap"));
  if (map) SetDecimal(c, rec, Index(c, "TVcmap"), map);
}

void TemplateDown(const DbRecordIo& v, const char* rec, char* scratch) {
  const DbRecordIo& c = CurrentOf(v);
  v.SetInt(scratch, Index(v, "TVccmap"), c.GetText(rec, Index(c, "TVcmap")).Atoi64());
}

void StorageRead(const DbRecordIo& v, char* rec, char* scratch) {
  const DbRecordIo& c = CurrentOf(v);
  int64_t sum = v.GetInt(scratch, Index(v, "SRcompcksum"));
  if (sum) SetDecimal(c, rec, Index(c, "SRcompcksum"), sum);
}

// ---- the chain table ----------------------------------------------------------------

template <class T>
const DbvType& TypeOf() { return T::Get(); }

enum RowKind { ROW_VERSION, ROW_WITHOUT, ROW_WITH, ROW_AS, ROW_ORDER, ROW_DIRECTION };

struct OlderRow {
  RowKind kind;
  const char* name;  // VERSION: the current layout's trace; else a field (ORDER: a list)
  int version, level;
  DbRecordIo::ReadConverter read;
  DbRecordIo::DownConverter down;
  DbRecordIo::WriteConverter write;
  DbRecordIo::ReadFixup fixup;
  const DbvType& (*type)();
  const char* after;
};

#define VERSION(layout, v, level, read, down) \
  {ROW_VERSION, layout, v, level, read, down, nullptr, nullptr, nullptr, nullptr}
#define VERSIONW(layout, v, level, read, down, write, fixup) \
  {ROW_VERSION, layout, v, level, read, down, write, fixup, nullptr, nullptr}
#define WITHOUT(f) {ROW_WITHOUT, f, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}
#define WITH(f, T, after) {ROW_WITH, f, 0, 0, nullptr, nullptr, nullptr, nullptr, &TypeOf<T>, after}
#define AS(f, T) {ROW_AS, f, 0, 0, nullptr, nullptr, nullptr, nullptr, &TypeOf<T>, nullptr}
#define ORDER(list) {ROW_ORDER, list, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}
#define DIRECTION(f) {ROW_DIRECTION, f, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}

// Converter slots: R read, D down, N none.
#define R ReadAdded
#define N nullptr
#define D DownShared

const OlderRow kOlder[] = {
    // db.configh, current version 1 (level 57)
    VERSION("db.configh", 0, 49, R, N), WITHOUT("CXcomment"), AS("CXdate", DmvTypeDateOld),

    // db.counters, db.nameval, current version 1 (level 25)
    VERSION("db.counters", 0, 20, CountersRead, CountersDown),
        WITHOUT("COvalue"), WITH("COival", DmvTypeInt, "COname"),
    VERSION("db.counters", 0, 0, N, CountersDownLevel0),

    // db.upgrades, db.upgrades.rp, current version 1 (level 57)
    VERSION("db.upgrades", 0, 49, N, N),
        AS("UPstartdate", DmvTypeDateOld), AS("UPenddate", DmvTypeDateOld),

    // db.topology, current version 4 (level 60)
    VERSION("db.topology", 3, 57, R, N), WITHOUT("SVversion"),
    VERSION("db.topology", 2, 55, N, N), AS("SVdate", DmvTypeDateOld), AS("SVlsdate", DmvTypeDateOld),
    VERSION("db.topology", 1, 54, R, N),
        WITHOUT("SVrectype"), WITHOUT("SVtaddr"), WITHOUT("SVtdaddr"), WITHOUT("SVtid"),
    VERSION("db.topology", 0, 53, R, N), WITHOUT("SVlsdate"),

    // db.server, current version 3 (level 46)
    VERSION("db.server", 2, 39, R, N),
        WITHOUT("SVoptions"), WITHOUT("SVrplFrom"), WITHOUT("SVfoverSeen"),
    VERSION("db.server", 1, 38, R, N), WITHOUT("SVexternalAddress"),
    VERSION("db.server", 0, 0, R, N), WITHOUT("SVuser"),

    // db.remote, current version 3 (level 61)
    VERSION("db.remote", 2, 57, R, N), WITHOUT("RMrcharset"),
    VERSION("db.remote", 1, 40, R, N),
        AS("RMupdate", DmvTypeDateOld), AS("RMaccess", DmvTypeDateOld),
        AS("RMfetch", DmvTypeChangeOld), AS("RMpush", DmvTypeChangeOld),
    VERSION("db.remote", 0, 0, R, N), WITHOUT("RMrmtuser"),

    // db.rmtview, current version 1 (level 41)
    VERSION("db.rmtview", 0, 0, R, N), WITHOUT("VRretain"),

    // db.stash, current version 1 (level 57)
    VERSION("db.stash", 0, 0, N, N), AS("SSchange", DmvTypeChangeOld),

    // db.user, db.user.rp, current version 8 (level 57)
    VERSION("db.user", 7, 38, N, N),
        AS("USupdate", DmvTypeDateOld), AS("USaccess", DmvTypeDateOld),
        AS("USenddate", DmvTypeDateOld), AS("USpassdate", DmvTypeDateOld),
        AS("USpassexpire", DmvTypeDateOld), AS("USattempts", DmvTypeDateOld),
    VERSION("db.user", 6, 34, R, N), WITHOUT("USauth"),
    VERSION("db.user", 5, 33, R, N), WITHOUT("USattempts"),
    VERSION("db.user", 4, 32, R, N), WITHOUT("USpassexpire"),
    VERSION("db.user", 3, 17, R, N), WITHOUT("UStype"), WITHOUT("USpassdate"),
    VERSION("db.user", 2, 0, R, N), WITHOUT("USstrength"), WITHOUT("USticket"), WITHOUT("USenddate"),
    VERSION("db.user", 0, 0, UserRead, N),
        WITHOUT("USjobview"), WITHOUT("USpassword"), WITH("USojobview", DmvTypeInt8, "USemail"),

    // db.ticket, db.ticket.rp, current version 1 (level 57)
    VERSION("db.ticket", 0, 44, N, N), AS("UTupdate", DmvTypeDateOld),

    // db.group, current version 11 (level 60)
    VERSION("db.group", 10, 55, R, D), WITHOUT("GRidletimeout"),
    VERSION("db.group", 9, 41, R, D), WITHOUT("GRmaxmem"),
    VERSION("db.group", 8, 30, R, D), WITHOUT("GRmaxf"),
    VERSION("db.group", 7, 28, R, D), WITHOUT("GRpasstimeout"),
    VERSION("db.group", 6, 27, R, D),
    VERSION("db.group", 5, 22, R, D),
    VERSION("db.group", 4, 21, R, D), WITHOUT("GRmaxl"),
    VERSION("db.group", 3, 0, R, D), WITHOUT("GRtimeout"),
    VERSION("db.group", 2, 0, R, D), WITHOUT("GRmaxs"),
    VERSION("db.group", 1, 0, R, D), WITHOUT("GRtype"),
    VERSION("db.group", 0, 0, R, D), WITHOUT("GRmaxr"),

    // db.groupx, current version 2 (level 54)
    VERSION("db.groupx", 1, 42, R, N), WITHOUT("GXdesc"),
    VERSION("db.groupx", 0, 39, R, N), WITHOUT("GXludnattr"),

    // db.depot, current version 2 (level 57)
    VERSION("db.depot", 1, 0, R, N), WITHOUT("DPobjaddr"),
    VERSION("db.depot", 0, 0, R, N),

    // db.stream, current version 3 (level 57)
    VERSION("db.stream", 2, 51, N, N),
        AS("STpreview", DmvTypeDateOld), AS("STchange", DmvTypeChangeOld),
        AS("STcopychg", DmvTypeChangeOld), AS("STmergechg", DmvTypeChangeOld),
        AS("SThighchg", DmvTypeChangeOld),
    VERSION("db.stream", 1, 31, R, N), WITHOUT("STparentview"),
    VERSION("db.stream", 0, 0, R, N),
        WITHOUT("STchange"), WITHOUT("STcopychg"), WITHOUT("STmergechg"), WITHOUT("SThighchg"),
        WITHOUT("SThash"), WITHOUT("STstatus"),

    // db.streamview, db.view, db.view.rp, db.repoview, db.haveview, current
    // version 2 (level 58)
    VERSION("db.streamview", 1, 0, R, N), WITHOUT("VIcomment"),
    VERSION("db.streamview", 0, 0, R, N),

    // db.streamviewx, current version 2 (level 55)
    VERSION("db.streamviewx", 1, 54, R, N), WITHOUT("SXeffCompType"),
    VERSION("db.streamviewx", 0, 53, R, N), WITHOUT("SXcompPfs"),

    // db.integedss, current version 3 (level 57)
    VERSION("db.integedss", 2, 55, N, N),
        AS("SIendfromchange", DmvTypeChangeOld), AS("SIendtochange", DmvTypeChangeOld),
        AS("SIstartfromchange", DmvTypeChangeOld), AS("SIstarttochange", DmvTypeChangeOld),
        AS("SIbasechange", DmvTypeChangeOld), AS("SIchange", DmvTypeChangeOld),
    VERSION("db.integedss", 1, 51, N, N),
        ORDER("SItokey,SIattr,SIfromkey,SIendfromchange,SIstartfromchange,SIendtochange,"
              "SIstarttochange,SIbasekey,SIbasechange,SIhow,SIchange"),
    VERSION("db.integedss", 0, 50, R, D),
        WITHOUT("SIstartfromchange"), WITHOUT("SIendtochange"), WITHOUT("SIstarttochange"),

    // db.domain, current version 8 (level 57)
    VERSION("db.domain", 7, 43, N, N), AS("DOupdate", DmvTypeDateOld), AS("DOaccess", DmvTypeDateOld),
    VERSION("db.domain", 6, 32, DomainRead, N),
        WITHOUT("DOcontents"), WITH("DOpartition", DmvTypeContents, "DOserverid"),
    VERSION("db.domain", 5, 27, DomainRead, N),
        WITHOUT("DOserverid"), WITHOUT("DOpartition"), AS("DOstream", DmvTypeText),
    VERSION("db.domain", 4, 26, DomainRead, N), WITHOUT("DOstream"),
    VERSION("db.domain", 3, 19, DomainRead, N), WITH("DOmapstate", DmvTypeInt, "DOoptions"),
    VERSION("db.domain", 2, 0, DomainRead, N), WITHOUT("DOmount2"), WITHOUT("DOmount3"),
    VERSION("db.domain", 1, 0, DomainRead, N), WITHOUT("DOmapstate"),
    VERSION("db.domain", 0, 0, DomainRead, N), WITHOUT("DOaccess"), AS("DOdesc", DmvTypeKey),

    // db.template, current version 3 (level 57)
    VERSION("db.template", 2, 40, N, N), AS("TVchange", DmvTypeChangeOld),
    VERSION("db.template", 1, 37, TemplateRead, TemplateDown),
        WITHOUT("TVcmap"), WITH("TVccmap", DmvTypeChangeOld, "TVdfile"),
    VERSION("db.template", 0, 29, R, N), WITHOUT("TVccmap"),

    // db.templatesx, current version 3 (level 57)
    VERSION("db.templatesx", 2, 50, N, N),
        AS("TSshelf", DmvTypeChangeOld), AS("TSwchange", DmvTypeChangeOld),
        AS("TSochange", DmvTypeChangeOld),
    VERSION("db.templatesx", 1, 47, R, N), WITHOUT("TSuser"), WITHOUT("TSaction"),
    VERSION("db.templatesx", 0, 41, R, N), WITHOUT("TSochange"),

    // db.templatewx, current version 3 (level 57)
    VERSION("db.templatewx", 2, 50, N, N),
        AS("TWwchange", DmvTypeChangeOld), AS("TWochange", DmvTypeChangeOld),
    VERSION("db.templatewx", 1, 47, R, N), WITHOUT("TWuser"), WITHOUT("TWaction"),
    VERSION("db.templatewx", 0, 41, R, N), WITHOUT("TWochange"),

    // db.review, current version 1 (level 0)
    VERSION("db.review", 0, 0, R, N),

    // db.integ, current version 1 (level 57)
    VERSION("db.integ", 0, 0, N, N), AS("INchange", DmvTypeChangeOld),

    // db.integed, db.integtx, current version 1 (level 57)
    VERSION("db.integed", 0, 0, N, N), AS("INchange", DmvTypeChangeOld),

    // db.resolve, db.resolvex, current version 2 (level 57)
    VERSION("db.resolve", 1, 31, N, N), AS("RSstate", DmvTypeIntVOld),
    VERSION("db.resolve", 0, 0, ResolveRead, ResolveDown),
        WITHOUT("RSstate"), WITH("RSres", DmvTypeResolved, "RShow"),

    // db.have, db.have.rp, db.have.pt, current version 4 (level 57)
    VERSIONW("db.have", 3, 39, N, N, DbHaveWriteConverter, DbHaveReadFixup),
        AS("HAtime", DmvTypeDateOld),
    VERSION("db.have", 2, 21, R, N), WITHOUT("HAtime"),
    VERSION("db.have", 1, 20, R, D),
    VERSION("db.have", 0, 0, R, D), WITHOUT("HAtype"),

    // db.label, current version 1 (level 57)
    VERSION("db.label", 0, 0, N, N),

    // db.locks, db.locksg, current version 3 (level 57)
    VERSION("db.locks", 2, 0, N, N), AS("LOchange", DmvTypeChangeOld),
    VERSION("db.locks", 1, 0, R, N), WITHOUT("LOchange"),
    VERSION("db.locks", 0, 0, R, N), WITHOUT("LOaction"),

    // db.archive, current version 2 (level 57)
    VERSION("db.archive", 1, 21, N, N),
    VERSION("db.archive", 0, 20, N, N),

    // db.scanctl, current version 1 (level 60)
    VERSION("db.scanctl", 0, 0, R, N),
        WITHOUT("SCfilesnonlbr"), WITHOUT("SCfilesage"), WITHOUT("SCreport"), WITHOUT("SCtarget"),
        WITHOUT("SCflags"), WITHOUT("SCreqage"),

    // db.storage, db.storagesh, current version 2 (level 57)
    VERSION("db.storage", 1, 49, N, N), AS("SRdate", DmvTypeDateOld),
    VERSION("db.storage", 0, 47, StorageRead, N), AS("SRcompcksum", DmvTypeFileSize),

    // db.storageg, current version 1 (level 57)
    VERSION("db.storageg", 0, 47, N, N), AS("SGdate", DmvTypeDateOld),

    // db.rev and the tables sharing its layout, current version 10 (level 57)
    VERSION("db.rev", 9, 30, N, N),
        AS("REchange", DmvTypeChangeOld), AS("REdate", DmvTypeDateOld),
        AS("REmodtime", DmvTypeDateOld), AS("REtraitlot", DmvTypeTraitLotOld),
    VERSION("db.rev", 8, 27, N, D),
    VERSION("db.rev", 7, 22, N, D),
    VERSION("db.rev", 6, 21, RevRead, RevDown), WITHOUT("REalazy"),
    VERSION("db.rev", 5, 20, RevRead, RevDown),
    VERSION("db.rev", 4, 0, RevRead, RevDown), WITHOUT("REsize"),
    VERSION("db.rev", 3, 0, RevRead, RevDown), WITHOUT("REtraitlot"),
    VERSION("db.rev", 2, 0, RevRead, RevDown), WITHOUT("REmodtime"),
    VERSION("db.rev", 1, 0, RevRead, RevDown), WITH("REishead", DmvTypeInt8, "REtype"),
    VERSION("db.rev", 0, 0, RevRead, RevDown), WITHOUT("REdigest"),

    // db.revcx, current version 1 (level 57)
    VERSION("db.revcx", 0, 0, N, N), AS("RXchange", DmvTypeChangeOld),

    // db.revfs, current version 1 (level 57)
    VERSION("db.revfs", 0, 56, N, N),

    // db.working, db.workingx, current version 11 (level 57)
    VERSION("db.working", 10, 35, N, N),
        AS("WOchange", DmvTypeChangeOld), AS("WOmodtime", DmvTypeDateOld),
        AS("WOtraitlot", DmvTypeTraitLotOld),
    VERSION("db.working", 9, 27, R, N), WITHOUT("WOstatus"),
    VERSION("db.working", 8, 26, R, N), WITHOUT("WOmfile"),
    VERSION("db.working", 7, 22, R, N), WITHOUT("WOctype"),
    VERSION("db.working", 6, 21, R, N), WITHOUT("WOtampered"),
    VERSION("db.working", 5, 20, R, D),
    VERSION("db.working", 4, 0, R, D), WITHOUT("WOsize"),
    VERSION("db.working", 3, 0, R, D), WITHOUT("WOtraitlot"),
    VERSION("db.working", 2, 0, R, D), WITHOUT("WOdigest"),
    VERSION("db.working", 1, 0, R, D), WITHOUT("WOvirtual"),
    VERSION("db.working", 0, 0, R, D),

    // db.workingg, current version 1 (level 57)
    VERSION("db.workingg", 0, 43, N, N),
        AS("WOchange", DmvTypeChangeOld), AS("WOmodtime", DmvTypeDateOld),
        AS("WOtraitlot", DmvTypeTraitLotOld),

    // db.traits, current version 1 (level 57)
    VERSION("db.traits", 0, 0, N, N), AS("TTtraitlot", DmvTypeTraitLotOld),

    // db.trigger, current version 3 (level 37)
    VERSION("db.trigger", 2, 18, R, N), WITHOUT("TRtfile"),
    VERSION("db.trigger", 1, 17, R, N),
    VERSION("db.trigger", 0, 0, R, N), WITHOUT("TRtrigger"),

    // db.change, db.changex, current version 7 (level 57)
    VERSION("db.change", 6, 47, N, N),
        AS("CHchange", DmvTypeChangeOld), AS("CHkey", DmvTypeChangeOld),
        AS("CHdate", DmvTypeDateOld), AS("CHaccess", DmvTypeDateOld), AS("CHupdate", DmvTypeDateOld),
    VERSION("db.change", 5, 46, R, N), WITHOUT("CHstream"),
    VERSION("db.change", 4, 41, R, N), WITHOUT("CHupdate"),
    VERSION("db.change", 3, 40, R, N), WITHOUT("CHaccess"),
    VERSION("db.change", 2, 30, R, N), WITHOUT("CHimporter"), WITHOUT("CHidentity"),
    VERSION("db.change", 1, 25, R, D),
    VERSION("db.change", 0, 0, R, D), WITHOUT("CHroot"),

    // db.changeidx, current version 2 (level 57)
    VERSION("db.changeidx", 1, 40, N, N), AS("CDchange", DmvTypeChangeOld),

    // db.desc, current version 1 (level 57)
    VERSION("db.desc", 0, 0, N, N), AS("DEkey", DmvTypeChangeOld),

    // db.repo, current version 5 (level 57)
    VERSION("db.repo", 4, 51, N, N), AS("RPcreated", DmvTypeDateOld), AS("RPpushed", DmvTypeDateOld),
    VERSION("db.repo", 3, 49, R, N),
        WITHOUT("RPgcmrrsecrettoken"), WITHOUT("RPgcmrrstatus"),
        WITHOUT("RPgcmrrexcludedbranches"), WITHOUT("RPgcmrrhidefetchurl"),
    VERSION("db.repo", 2, 44, R, N), WITHOUT("RPgcmrrserver"),
    VERSION("db.repo", 1, 43, R, N), WITHOUT("RPoptions"), WITHOUT("RPid"),
    VERSION("db.repo", 0, 42, R, N), WITHOUT("RPmirror"),

    // db.refhist, current version 1 (level 57)
    VERSION("db.refhist", 0, 42, N, N), AS("RHdate", DmvTypeDateOld),

    // db.object, current version 1 (level 53)
    VERSION("db.object", 0, 42, R, N), WITHOUT("OBrefcount"),

    // db.graphindex, current version 2 (level 57)
    VERSION("db.graphindex", 1, 45, N, N), AS("GIdate", DmvTypeDateOld),
    VERSION("db.graphindex", 0, 44, R, N), WITHOUT("GIsize"), WITHOUT("GItype"), WITHOUT("GIlfsoid"),

    // db.pubkey, current version 1 (level 57)
    VERSION("db.pubkey", 0, 42, N, N), AS("PKupdate", DmvTypeDateOld),

    // db.job, db.jobpend, current version 1 (level 57)
    VERSION("db.job", 0, 0, N, N), AS("JOdate", DmvTypeDateOld),

    // db.fix, db.fixrev, current version 2 (level 57)
    VERSION("db.fix", 1, 0, N, N), AS("FXchange", DmvTypeChangeOld), AS("FXdate", DmvTypeDateOld),
    VERSION("db.fix", 0, 0, FixRead, N),
        WITHOUT("FXstatus"), WITH("FXstat992", DmvTypeInt8, "FXdate"),

    // db.boddate, current version 1 (level 57)
    VERSION("db.boddate", 0, 0, N, N), AS("BDdate", DmvTypeDateOld),

    // db.bodresolve, current version 2 (level 57)
    VERSION("db.bodresolve", 1, 50, N, N),
        AS("BRfromchange", DmvTypeChangeOld), AS("BRbasechange", DmvTypeChangeOld),
    VERSION("db.bodresolve", 0, 41, R, N), WITHOUT("BRhow"), WITHOUT("BRstate"),

    // db.bodresolvex, current version 1 (level 57)
    VERSION("db.bodresolvex", 0, 50, N, N),
        AS("BXshelf", DmvTypeChangeOld), AS("BXfromchange", DmvTypeChangeOld),
        AS("BXbasechange", DmvTypeChangeOld),

    // db.bodtext, current version 1 (level 28)
    VERSION("db.bodtext", 0, 0, R, N), WITHOUT("BTbulk"),

    // db.bodtextcx, current version 1 (level 57)
    VERSION("db.bodtextcx", 0, 41, N, N), AS("BCchange", DmvTypeChangeOld),

    // db.bodtextsx, current version 2 (level 57)
    VERSION("db.bodtextsx", 1, 50, N, N),
        AS("BSshelf", DmvTypeChangeOld), AS("BSworkchange", DmvTypeChangeOld),
    VERSION("db.bodtextsx", 0, 41, R, N), WITHOUT("BSuser"), WITHOUT("BSaction"),

    // db.bodtextwx, current version 2 (level 57)
    VERSION("db.bodtextwx", 1, 50, N, N), AS("BWworkchange", DmvTypeChangeOld),
    VERSION("db.bodtextwx", 0, 41, R, N), WITHOUT("BWuser"), WITHOUT("BWaction"),

    // db.ixdate, current version 1 (level 57)
    VERSION("db.ixdate", 0, 0, N, N), AS("IDdate", DmvTypeDateOld),

    // db.protect, current version 6 (level 57)
    VERSION("db.protect", 5, 42, N, N), AS("PRupdate", DmvTypeDateOld),
    VERSION("db.protect", 4, 0, ProtectRead, ProtectDown),
        WITHOUT("PRperm"), WITHOUT("PRsubpath"), WITHOUT("PRupdate"),
        WITH("PRperm8", DmvTypeInt8, "PRhost"),
    VERSION("db.protect", 3, 0, ProtectRead, N),
    VERSION("db.protect", 2, 0, ProtectRead, N),
    VERSION("db.protect", 1, 0, ProtectRead, N),
    VERSION("db.protect", 0, 0, ProtectRead, N),
        WITHOUT("PRgroup"), WITHOUT("PRperm8"), WITH("PRperm", DmvTypePerm, "PRhost"),

    // db.property, current version 1 (level 57)
    VERSION("db.property", 0, 34, N, N), AS("PXdate", DmvTypeDateOld),

    // db.sendq, db.sendq.pt, current version 6 (level 58)
    VERSION("db.sendq", 5, 57, R, N),
        WITHOUT("SQolbrfile"), WITHOUT("SQolbrrev"), WITHOUT("SQolbrtype"),
    VERSION("db.sendq", 4, 44, N, N),
        AS("SQmodtime", DmvTypeDateOld), AS("SQchange", DmvTypeChangeOld),
        AS("SQdate", DmvTypeDateOld),
    VERSION("db.sendq", 3, 43, R, N), WITHOUT("SQreposlot"), WITHOUT("SQsdigest"),
    VERSION("db.sendq", 2, 40, R, N), WITHOUT("SQbsha"),
    VERSION("db.sendq", 1, 38, R, N), WITHOUT("SQdepotrev"), WITHOUT("SQchange"), WITHOUT("SQdate"),
    VERSION("db.sendq", 0, 37, R, N), WITHOUT("SQclienttype"),

    // db.jnlack, current version 2 (level 57)
    VERSION("db.jnlack", 1, 46, N, N), AS("JAupdate", DmvTypeDateOld),
    VERSION("db.jnlack", 0, 38, R, N), WITHOUT("JAsvropts"), WITHOUT("JAfoverSeen"),

    // db.monitor, current version 4 (level 60)
    VERSION("db.monitor", 3, 57, R, N), WITHOUT("MOcmt"), WITHOUT("MOident"),
    VERSION("db.monitor", 2, 0, N, N), AS("MOstart", DmvTypeDateOld),
    VERSION("db.monitor", 1, 0, R, N), WITHOUT("MOlockinfo"),
    VERSION("db.monitor", 0, 0, R, N), WITHOUT("MOclient"), WITHOUT("MOhost"), WITHOUT("MOApp"),
};

#undef R
#undef N
#undef D
#undef VERSION
#undef VERSIONW
#undef WITHOUT
#undef WITH
#undef AS
#undef ORDER
#undef DIRECTION

// ---- building -------------------------------------------------------------------------

struct WorkField {
  const char* name;
  const DbvType* type;
  int direction;
};

[[noreturn]] void BadRow(const char* layout, const char* name) {
  Error e;
  e.Add(MsgDb::BadTypeAttr) << (std::string(layout) + " " + name).c_str();
  DbFatal(&e);
}

int Find(const std::vector<WorkField>& fields, const char* name) {
  for (size_t i = 0; i < fields.size(); i++)
    if (std::strcmp(fields[i].name, name) == 0) return static_cast<int>(i);
  return -1;
}

// Applies one difference row to the field list of the next newer version.
// A row naming a field the list lacks (or holds already, for WITH) is a
// mistake in the table: fatal.
void ApplyRow(const char* layout, const OlderRow& row, std::vector<WorkField>* fields) {
  int i = row.kind == ROW_ORDER ? 0 : Find(*fields, row.name);
  switch (row.kind) {
    case ROW_WITHOUT:
      if (i < 0) BadRow(layout, row.name);
      fields->erase(fields->begin() + i);
      break;
    case ROW_WITH: {
      if (i >= 0) BadRow(layout, row.name);
      int at = 0;
      if (*row.after) {
        at = Find(*fields, row.after);
        if (at < 0) BadRow(layout, row.after);
        at++;
      }
      fields->insert(fields->begin() + at, WorkField{row.name, &row.type(), 1});
      break;
    }
    case ROW_AS:
      if (i < 0) BadRow(layout, row.name);
      (*fields)[i].type = &row.type();
      break;
    case ROW_DIRECTION:
      if (i < 0) BadRow(layout, row.name);
      (*fields)[i].direction = -(*fields)[i].direction;
      break;
    case ROW_ORDER: {
      std::vector<WorkField> ordered;
      std::string list(row.name);
      size_t start = 0;
      while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(start, end - start);
        int j = Find(*fields, name.c_str());
        if (j < 0) BadRow(layout, name.c_str());
        ordered.push_back((*fields)[j]);
        start = end + 1;
      }
      if (ordered.size() != fields->size()) BadRow(layout, row.name);
      *fields = ordered;
      break;
    }
    case ROW_VERSION:
      break;
  }
}

}  // namespace

int DbAttachOlderVersions(DbRecordIo* current, std::vector<std::unique_ptr<DbRecordIo>>* store) {
  std::vector<WorkField> fields;
  for (int i = 0; i < current->Count(); i++) {
    const DbField& f = current->Field(i);
    fields.push_back(WorkField{f.name, f.type, f.direction});
  }
  int attached = 0;
  const int rows = static_cast<int>(sizeof kOlder / sizeof kOlder[0]);
  for (int r = 0; r < rows; r++) {
    const OlderRow& v = kOlder[r];
    if (v.kind != ROW_VERSION || std::strcmp(v.name, current->Trace()) != 0) continue;
    int d = r + 1;
    for (; d < rows && kOlder[d].kind != ROW_VERSION; d++) ApplyRow(v.name, kOlder[d], &fields);
    auto io = std::make_unique<DbRecordIo>(current->Trace(), v.version, v.level);
    for (const WorkField& f : fields) io->AddField(f.name, *f.type, f.direction);
    io->SetOffsets();
    io->readConverter = v.read;
    io->downConverter = v.down;
    io->writeConverter = v.write;
    io->readFixup = v.fixup;
    current->AddPrevious(io.get());
    store->push_back(std::move(io));
    attached++;
    r = d - 1;
  }
  return attached;
}

int DbOlderVersionCount() {
  int n = 0;
  for (const OlderRow& row : kOlder) n += row.kind == ROW_VERSION;
  return n;
}
