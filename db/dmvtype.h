// Domain types: value types that add a domain name and a display form to a
// base type (dbvtype.h). A domain type never changes the in-memory form, the
// stored encoding or the ordering of its base.
#pragma once

#include "db/dbvtype.h"

// Intermediate domain classes: the base type under its own class name.
#define KARVEX_DMV_BASE(Name, Base)   \
  class Name : public Base {          \
   public:                            \
    using Base::Base;                 \
    static const Name& Get();         \
  };
// These classes keep the base's behaviour and names, so DomainName() still returns the base's
// TypeName(), such as "int". Most domain types below derive from them; the 64-bit ones derive
// straight from DbvTypeInt64. A domain type overrides DomainName() but not TypeName(), so a rev
// still reports "int" as its type name. The inherited constructors let DmvTypeOctet take a length,
// but its Get() instance uses the default of 16 bytes, as does the digest type built on it.
KARVEX_DMV_BASE(DmvTypeInt, DbvTypeInt)
KARVEX_DMV_BASE(DmvTypeInt8, DbvTypeInt8)
KARVEX_DMV_BASE(DmvTypeIntV, DbvTypeIntV)
KARVEX_DMV_BASE(DmvTypeIntVOld, DbvTypeIntVOld)
KARVEX_DMV_BASE(DmvTypeOctet, DbvTypeOctet)
KARVEX_DMV_BASE(DmvTypeOctet20, DbvTypeOctet20)
KARVEX_DMV_BASE(DmvTypeOctets, DbvTypeOctets)
KARVEX_DMV_BASE(DmvTypeText, DbvTypeText)
KARVEX_DMV_BASE(DmvTypeKey, DbvTypeKey)
KARVEX_DMV_BASE(DmvTypeRCS, DbvTypeRCS)
#undef KARVEX_DMV_BASE

// A domain type that displays through its base.
#define KARVEX_DMV(Name, Base, domain)                                \
  class Name : public Base {                                          \
   public:                                                            \
    static const Name& Get();                                         \
    const char* DomainName() const override { return domain; }        \
  };
// A domain type with its own display form.
#define KARVEX_DMV_SHOW(Name, Base, domain, format)                   \
  class Name : public Base {                                          \
   public:                                                            \
    static const Name& Get();                                         \
    const char* DomainName() const override { return domain; }        \
    const char* FormatName() const override { return format; }        \
    void Display(const void* v, StrBuf* out) const override;          \
  };

KARVEX_DMV_SHOW(DmvType2FAState, DmvTypeInt, "2FAState", "string")
KARVEX_DMV(DmvTypeContents, DmvTypeInt, "partition")
KARVEX_DMV_SHOW(DmvTypeDepotType, DmvTypeInt, "depottype", "string")
KARVEX_DMV(DmvTypeDomainOpts, DmvTypeInt, "domainopts")
KARVEX_DMV_SHOW(DmvTypeFileType, DmvTypeInt, "filetype", "string")
KARVEX_DMV_SHOW(DmvTypeLdapBind, DmvTypeInt, "ldapbind", "string")
KARVEX_DMV_SHOW(DmvTypeLdapEncrypt, DmvTypeInt, "ldapencrypt", "string")
KARVEX_DMV(DmvTypeLdapOpts, DmvTypeInt, "ldapopts")
KARVEX_DMV(DmvTypeLdapPort, DmvTypeInt, "ldapport")
KARVEX_DMV_SHOW(DmvTypeLdapScope, DmvTypeInt, "ldapscope", "string")
KARVEX_DMV(DmvTypeLocked, DmvTypeInt, "locked")
KARVEX_DMV_SHOW(DmvTypeMapFlag, DmvTypeInt, "mapflag", "string")
KARVEX_DMV_SHOW(DmvTypeMaxResult, DmvTypeInt, "maxresult", "string")
KARVEX_DMV_SHOW(DmvTypeObjectType, DmvTypeInt, "objecttype", "string")
KARVEX_DMV(DmvTypePerm, DmvTypeInt, "perm")
KARVEX_DMV_SHOW(DmvTypeRefAction, DmvTypeInt, "referenceaction", "string")
KARVEX_DMV_SHOW(DmvTypeRefType, DmvTypeInt, "referencetype", "string")
KARVEX_DMV(DmvTypeRemoteOpts, DmvTypeInt, "remoteopts")
KARVEX_DMV(DmvTypeRepoOpts, DmvTypeInt, "repoopts")
KARVEX_DMV(DmvTypeResolveState, DmvTypeInt, "resolvestate")
KARVEX_DMV(DmvTypeResolved, DmvTypeInt, "resolved")
KARVEX_DMV_SHOW(DmvTypeRev, DmvTypeInt, "rev", "string")
KARVEX_DMV_SHOW(DmvTypeRunState, DmvTypeInt, "runstate", "string")
KARVEX_DMV(DmvTypeServerOpts, DmvTypeInt, "serveropts")
KARVEX_DMV(DmvTypeServerType, DmvTypeInt, "servertype")
KARVEX_DMV(DmvTypeStreamPathType, DmvTypeInt, "streampathtype")
KARVEX_DMV_SHOW(DmvTypeStreamType, DmvTypeInt, "streamtype", "string")
KARVEX_DMV(DmvTypeStrength, DmvTypeInt, "strength")
KARVEX_DMV(DmvTypeSvrViewType, DmvTypeInt, "svrviewType")
KARVEX_DMV(DmvTypeTamperCheck, DmvTypeInt, "tampercheck")
KARVEX_DMV_SHOW(DmvTypeTimeout, DmvTypeInt, "timeout", "string")
KARVEX_DMV(DmvTypeTopologyRecType, DmvTypeInt, "topologyrectype")
KARVEX_DMV(DmvTypeTraitType, DmvTypeInt, "traittype")
KARVEX_DMV(DmvTypeTrigger, DmvTypeInt, "trigger")
KARVEX_DMV(DmvTypeUpgradeState, DmvTypeInt, "upgradestate")
KARVEX_DMV(DmvTypeUserAuth, DmvTypeInt, "userauth")
KARVEX_DMV(DmvTypeUserLevel, DmvTypeInt, "userlevel")
KARVEX_DMV(DmvTypeUserType, DmvTypeInt, "usertype")

KARVEX_DMV_SHOW(DmvTypeAction, DmvTypeInt8, "action", "string")
KARVEX_DMV(DmvTypeDomainType, DmvTypeInt8, "domaintype")
KARVEX_DMV_SHOW(DmvTypeIntegHow, DmvTypeInt8, "integhow", "string")
KARVEX_DMV_SHOW(DmvTypeJobStat, DmvTypeInt8, "jobstat", "string")
KARVEX_DMV_SHOW(DmvTypeReviewer, DmvTypeInt8, "reviewer", "string")
KARVEX_DMV(DmvTypeStashType, DmvTypeInt8, "stashtype")
KARVEX_DMV(DmvTypeStatus, DmvTypeInt8, "status")

KARVEX_DMV(DmvTypeFileSize, DbvTypeInt64, "filesize")
KARVEX_DMV(DmvTypeJournalOffset, DbvTypeInt64, "journaloffset")
KARVEX_DMV(DmvTypeServerServices, DbvTypeInt64, "serverservices")

KARVEX_DMV_SHOW(DmvTypeChange, DmvTypeIntV, "change", "string")
KARVEX_DMV_SHOW(DmvTypeDate, DmvTypeIntV, "date", "string")
KARVEX_DMV(DmvTypeTraitLot, DmvTypeIntV, "traitlot")
KARVEX_DMV_SHOW(DmvTypeChangeOld, DmvTypeIntVOld, "change", "string")
KARVEX_DMV_SHOW(DmvTypeDateOld, DmvTypeIntVOld, "date", "string")
KARVEX_DMV(DmvTypeTraitLotOld, DmvTypeIntVOld, "traitlot")

KARVEX_DMV(DmvTypeDigest, DmvTypeOctet, "digest")
KARVEX_DMV(DmvTypeSHA1, DmvTypeOctet20, "sha1")

KARVEX_DMV(DmvTypeErrorValue, DmvTypeOctets, "errorvalue")
KARVEX_DMV(DmvTypeObjectData, DmvTypeOctets, "objectdata")
KARVEX_DMV(DmvTypeTraitValue, DmvTypeOctets, "trait")

KARVEX_DMV(DmvTypeDescShort, DmvTypeText, "descshort")
KARVEX_DMV(DmvTypeFixStatus, DmvTypeText, "fixstatus")
KARVEX_DMV(DmvTypePassword, DmvTypeText, "password")
KARVEX_DMV(DmvTypeRefName, DmvTypeText, "refname")
KARVEX_DMV(DmvTypeValue, DmvTypeText, "value")

KARVEX_DMV(DmvTypeCounter, DmvTypeKey, "counter")
KARVEX_DMV(DmvTypeDomain, DmvTypeKey, "domain")
KARVEX_DMV(DmvTypeDomainCIDR, DmvTypeDomain, "domainCIDR")
KARVEX_DMV(DmvTypeFile, DmvTypeKey, "file")
KARVEX_DMV(DmvTypeMapping, DmvTypeFile, "mapping")
KARVEX_DMV(DmvTypeJob, DmvTypeKey, "job")
KARVEX_DMV(DmvTypeLdap, DmvTypeKey, "ldap")
KARVEX_DMV(DmvTypeRemoteID, DmvTypeKey, "remoteID")
KARVEX_DMV(DmvTypeRepoName, DmvTypeKey, "reponame")
KARVEX_DMV(DmvTypeServerID, DmvTypeKey, "serverID")
KARVEX_DMV(DmvTypeTraitKey, DmvTypeKey, "traitkey")
KARVEX_DMV(DmvTypeUser, DmvTypeKey, "user")

KARVEX_DMV(DmvTypeLbrRev, DmvTypeRCS, "lbrrev")
#undef KARVEX_DMV
#undef KARVEX_DMV_SHOW

// File type bits (see DmvTypeFileType::Display for the names).
enum DmvFileTypeBits {
  // A code and not a set of flags: mask the field and compare it whole, since 3 isn't 1 and 2
  // together. The named types "auto" and "submodule" use codes 5 and 9, which have no modifier
  // letter.
  FT_STORAGE_MASK = 0x0F,  // 0 D (deltas), 1 F (full), 2 T, 3 C (compressed), 8 X
  // Also compared as one field. With both bits set, neither "k" nor "ko" matches and no keyword
  // letter is shown.
  FT_KEYWORD_MASK = 0x30,  // 0x20 k, 0x10 ko
  // Shows as "ltext" when it would be the modifier of a plain text type with storage 1 only if
  // that exact value is in the name table; the bit itself adds "l", so 0x40 gives "text+l".
  FT_EXCLUSIVE = 0x40,     // l
  // Switches the count field on. For example 0x280 has code 2 and keeps 3 revisions, while 0x200
  // without this bit counts as 1.
  FT_STORED_REVS = 0x80,   // S, count code in bits 8-11
  // Holds a code, not the count itself; DmvFileTypeStoredRevs turns it into a number from 1 to
  // 512. Any bit set here also makes Display build the name from parts instead of looking for an
  // exact match.
  FT_REVS_MASK = 0xF00,
  // One of the content bits, which name a type only in combination: with FT_SYMLINK it gives
  // "resource", and with FT_UNICODE as well it gives "apple".
  FT_BINARY = 0x10000,
  // Not a content bit, so it doesn't affect the choice of base name. Some exact values have names
  // of their own, such as 0x20000 for "xtext"; otherwise it adds "x".
  FT_EXECUTABLE = 0x20000,
  // Means "symlink" only when no other content bit is set; together with 0x1000000 it stands for
  // "utf8".
  FT_SYMLINK = 0x40000,
  // Gives "unicode" alone among the content bits and "utf16" together with 0x1000000.
  FT_UNICODE = 0x80000,
  // Part of the "tempobj" family of names; in other values it shows as "w".
  FT_WRITABLE = 0x100000,
  // No named type contains this bit, so a value with it is spelled with a modifier, as in "text+m"
  // for 0x200000.
  FT_MODTIME = 0x200000,
  // The binary, symlink and unicode bits plus 0x1000000, which has no constant of its own. A new
  // content bit must be added here, or Display would ignore it when it picks the base name.
  FT_CONTENT_MASK = 0x10D0000,
  // A whole value and not a mask: compare with ==, because ordinary types share many of its bits.
  FT_UNSET = 0xFFFF,
};
// The number of stored revisions of an "S" file type (1 when bit 7 is clear).
int DmvFileTypeStoredRevs(int32_t type);
// The common date form "YYYY/MM/DD hh:mm:ss" of a time in seconds (local time).
void DmvFormatDate(int64_t seconds, StrBuf* out);
