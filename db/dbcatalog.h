// The table catalogue: every table of the server database, by number.
//
// Code names tables by their catalogue number (DBT_REV = 59, ...); the
// numbers are fixed. Each entry ties the number to the file name in the
// root, the key description, the current stored layout (head of the chain
// of older versions) and the attributes that decide how the file is opened,
// locked and journalled. Several tables share one layout object (db.rev and
// its side tables, db.have and its variants, db.fix and db.fixrev, ...).
// Layouts and keys are built on first use and never change afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "db/dbrecord.h"

enum DbTableFlags {
  DBF_NOJOURNAL = 0x01,    // writes are not journalled
  DBF_NOWRITER = 0x02,     // file opened without writer tracking
  DBF_PARTITIONED = 0x04,  // one file per partition; "%"-names allowed
  DBF_NOLOCKALL = 0x08,    // left out when every table is locked at once
};

struct DbTableDesc {
  const char* name;          // also the file name in the root
  const DbRecordDb* key;
  const DbRecordIo* layout;  // current layout
  uint32_t introduced;       // upgrade level from which the table exists
  uint32_t retired;          // level at which it was retired, 0 if current
  uint32_t flags;            // DbTableFlags and server-only bits 0x10..0x100
  int32_t cacheClass;        // 0 normal, 1 wide page cache
  int32_t residentPages;     // pages of a memory-resident table, else 0
};

enum DbTableNumber {
  DBT_CONFIG = 0, DBT_CONFIGH, DBT_COUNTERS, DBT_NAMEVAL, DBT_UPGRADES_RP, DBT_UPGRADES,
  DBT_LOGGER, DBT_LDAP, DBT_TOPOLOGY, DBT_SERVER, DBT_SVRVIEW, DBT_REMOTE, DBT_RMTVIEW,
  DBT_STASH, DBT_USER_RP, DBT_USER, DBT_TICKET_RP, DBT_TICKET, DBT_GROUP, DBT_GROUPX,
  DBT_DEPOT, DBT_STREAM, DBT_STREAMRELATION, DBT_STREAMVIEW, DBT_STREAMVIEWX, DBT_STREAMQ,
  DBT_INTEGEDSS, DBT_DOMAIN, DBT_TEMPLATE, DBT_TEMPLATESX, DBT_TEMPLATEWX, DBT_VIEW_RP,
  DBT_VIEW, DBT_REPOVIEW, DBT_HAVEVIEW, DBT_REVIEW, DBT_INTEG, DBT_INTEGED, DBT_INTEGTX,
  DBT_RESOLVE, DBT_RESOLVEX, DBT_RESOLVEG, DBT_HAVE_RP, DBT_HAVE_PT, DBT_HAVE, DBT_LABEL,
  DBT_LOCKS, DBT_LOCKSG, DBT_EXCL, DBT_EXCLG, DBT_EXCLGX, DBT_ARCHIVE, DBT_ARCHMAP,
  DBT_SCANDIR, DBT_SCANCTL, DBT_STORAGESH, DBT_STORAGE, DBT_STORAGEG, DBT_STORAGESX,
  DBT_REV, DBT_REVTX, DBT_REVCX, DBT_REVDX, DBT_REVHX, DBT_REVPX, DBT_REVSX, DBT_REVSH,
  DBT_REVBX, DBT_REVUX, DBT_REVSTG, DBT_REVFS, DBT_WORKING, DBT_WORKINGX, DBT_WORKINGG,
  DBT_HAVEG, DBT_TRAITS, DBT_REVTR, DBT_TRIGGER, DBT_CHANGE, DBT_CHANGEX, DBT_CHANGEIDX,
  DBT_DESC, DBT_REPO, DBT_REFHIST, DBT_REF, DBT_REFCNTADJUST, DBT_OBJECT, DBT_GRAPHINDEX,
  DBT_GRAPHPERM, DBT_SUBMODULE, DBT_PUBKEY, DBT_JOB, DBT_JOBPEND, DBT_JOBDESC, DBT_FIX,
  DBT_FIXREV, DBT_BODDATE, DBT_BODRESOLVE, DBT_BODRESOLVEX, DBT_BODTEXT, DBT_BODTEXTCX,
  DBT_BODTEXTHX, DBT_BODTEXTSX, DBT_BODTEXTWX, DBT_IXDATE, DBT_IXTEXT, DBT_IXTEXTHX,
  DBT_UXTEXT, DBT_PROTECT, DBT_PROPERTY, DBT_MESSAGE, DBT_SENDQ, DBT_SENDQ_PT, DBT_JNLACK,
  DBT_MONITOR,
  DBT_COUNT
};
static_assert(DBT_REV == 59 && DBT_CHANGE == 78 && DBT_MONITOR == 114, "catalogue numbers");

class DbCatalog {
 public:
  // 115.
  static int TableCount() { return DBT_COUNT; }
  // REQUIRES: 0 <= number < TableCount().
  static const DbTableDesc& Table(int number);
  // The number of the table with exactly this name, or -1 with "Table
  // %table% not known." in e. "name%part" is allowed for partitioned tables
  // only: the part before "%" must start a partitioned table's name, the
  // rest goes to *partition ("The table %ptable% is not a partitioned
  // table." otherwise). *partition is emptied for plain names.
  static int FindTable(const StrPtr& name, Error* e, StrBuf* partition);
  // Builds every layout and key (their checks are fatal); idempotent.
  static void Build();
};

// db.have path compression: the depot path HAdfile stored relative to the
// client path HAcfile. Shorten is the write converter's work, Expand the
// read fixup's; each leaves dfile unchanged where the stored form would not
// be shorter or the text is not in the expected form.
void DbHaveShorten(const StrPtr& cfile, StrBuf* dfile);
void DbHaveExpand(const StrPtr& cfile, StrBuf* dfile);

// The write converter and read fixup of db.have layouts (current and
// version 3) that apply the path compression above to HAdfile.
void DbHaveWriteConverter(const DbRecordIo& layout, char* copy);
// The data string of a current db.have record as the write converter's copy
// encodes it, written from the record itself (no copy).
void DbHaveEncodeData(const DbRecordIo& layout, const char* rec, int k, StrBuf* data, Error* e);
void DbHaveReadFixup(const DbRecordIo& layout, char* rec);

// Hangs the older stored versions of a current layout (the chain table of
// db/dbolder.cc, found by the layout's trace) behind it; the built layouts
// go into store. Returns the number of versions attached.
int DbAttachOlderVersions(DbRecordIo* current, std::vector<std::unique_ptr<DbRecordIo>>* store);
// The number of older versions the chain table holds (every one must be
// attached to some current layout).
int DbOlderVersionCount();
