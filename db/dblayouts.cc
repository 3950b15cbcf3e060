// The catalogue: the current layout of every table and the 115 entries.
//
// Layouts marked "inferred" hold the key fields of the catalogue and the
// fields that the older-version list of the table names, with types chosen
// by the field's role; every other layout is the table's full current one.
#include <mutex>

#include "db/dbcatalog.h"
#include "db/dmvtype.h"
#include "db/msgdb.h"

namespace {

// Holds the catalogue of database tables as constant data and turns it into linked record
// descriptions when first needed. Each layout constant lists fields in order, and each row of
// kTables joins a table name to a layout and a key. The Catalog constructor walks the rows, builds
// each distinct layout once, attaches its older versions and derives one key per table. TheCatalog
// keeps the single result, which Table and Build reach through it, while FindTable searches the
// constant rows directly. The field types are held as function pointers made by TypeOf, so no type
// object is fetched until a layout is built.
template <class T>
const DbvType& TypeOf() { return T::Get(); }

// One field of a layout as plain constant data. The order of these entries in an array is the
// order in which BuildLayout adds them, and so the order of the words in a journal data record.
struct FieldSpec {
  // The key strings in kTables refer to a field by this exact spelling, so a rename here has to be
  // made there as well.
  const char* name;
  // A function rather than a reference, because the type object comes from a Get() call.
  // BuildLayout makes that call, which keeps these arrays free of any dependence on the order of
  // static initialisation.
  const DbvType& (*type)();
  // Either 1 (from F) or -1 (from D), passed unchanged to AddField.
  int direction;
};
// Only the type differs between uses, so the macro takes the type name and stores the address of
// the matching TypeOf instance. The braces make one FieldSpec initialiser.
#define F(n, T) {n, &TypeOf<T>, 1}
// Same as F but with direction -1. It is not limited to key fields: db.template uses it for
// TVchange, which is in its key, and also for TVcmap, which is not.
#define D(n, T) {n, &TypeOf<T>, -1}

// Everything BuildLayout needs for one record layout. Its address also serves as its identity:
// tables share a built layout when their rows point to the same LayoutSpec, and the special case
// for kHave compares addresses, so these must be passed by reference or pointer and not copied.
struct LayoutSpec {
  // The name given to the DbRecordIo. Where several tables share a layout it names just one of
  // them: db.nameval uses kCounters, whose trace is "db.counters".
  const char* trace;
  // The layout version, which a journal data record carries as its second word. With version 1 for
  // kCounters, a new counter is written as @pv@ 1 @db.counters@ and then its two fields. Changing
  // a field list without a new version would make existing records be read with the wrong fields.
  int version;
  // Handed to DbRecordIo next to the version. It belongs to the layout and is separate from
  // TableSpec::introduced: kUser has level 57, while its tables db.user.rp and db.user have
  // introduced values of 31 and 0.
  int level;
  // Points to the array that LAYOUT defines just before the spec. Both are namespace-scope
  // constants, so the pointer stays valid for the whole run.
  const FieldSpec* fields;
  // Number of entries in fields, needed because the pointer has lost the array size.
  int count;
};
// Defines two constants from one entry: the field array, named by pasting Fields onto var, and the
// LayoutSpec that points to it. The field list is variadic because its entries are separated by
// commas. The count comes from sizeof, so adding or removing an F or D entry needs no other edit;
// for kConfig it is 3.
#define LAYOUT(var, trace, version, level, ...)                                    \
  const FieldSpec var##Fields[] = {__VA_ARGS__};                                  \
  const LayoutSpec var = {trace, version, level, var##Fields,                     \
                          static_cast<int>(sizeof(var##Fields) / sizeof(FieldSpec))};

// A layout has no effect until a row of kTables points to it. Entries may stand in any order here,
// since table numbers come from kTables, but the fields inside an entry may not be reordered
// without changing the record format.
LAYOUT(kConfig, "db.config", 1, 30,
       F("CFsname", DmvTypeKey), F("CFname", DmvTypeKey), F("CFvalue", DmvTypeValue))
LAYOUT(kConfigh, "db.configh", 1, 57,
       F("CXsname", DmvTypeKey), F("CXname", DmvTypeKey), F("CXcount", DmvTypeInt),
       F("CXdate", DmvTypeDate), F("CXserver", DmvTypeServerID), F("CXuser", DmvTypeUser),
       F("CXovalue", DmvTypeValue), F("CXnvalue", DmvTypeValue), F("CXcomment", DmvTypeText))
LAYOUT(kCounters, "db.counters", 1, 25,
       F("COname", DmvTypeCounter), F("COvalue", DmvTypeValue))
LAYOUT(kUpgrades, "db.upgrades", 1, 57,
       F("UPseq", DmvTypeInt), F("UPname", DmvTypeText), F("UPstate", DmvTypeUpgradeState),
       F("UPstartdate", DmvTypeDate), F("UPenddate", DmvTypeDate), F("UPinfo", DmvTypeText))
// inferred
LAYOUT(kLogger, "db.logger", 0, 0, F("LGseq", DmvTypeInt))
LAYOUT(kLdap, "db.ldap", 0, 0,
       F("LDname", DmvTypeLdap), F("LDhost", DmvTypeText), F("LDport", DmvTypeLdapPort),
       F("LDssl", DmvTypeLdapEncrypt), F("LDtype", DmvTypeLdapBind), F("LDpattern", DmvTypeText),
       F("LDbasedn", DmvTypeText), F("LDfilter", DmvTypeText), F("LDscope", DmvTypeLdapScope),
       F("LDbinddn", DmvTypeText), F("LDbindpass", DmvTypePassword), F("LDrealm", DmvTypeText),
       F("LDgrpbasedn", DmvTypeText), F("LDgrpfilter", DmvTypeText),
       F("LDgrpscope", DmvTypeLdapScope), F("LDoptions", DmvTypeLdapOpts),
       F("LDattruid", DmvTypeText), F("LDattremail", DmvTypeText), F("LDattrname", DmvTypeText))
// inferred
LAYOUT(kTopology, "db.topology", 4, 60,
       F("SVaddr", DmvTypeKey), F("SVdaddr", DmvTypeKey), F("SVid", DmvTypeServerID),
       D("SVdate", DmvTypeDate), F("SVlsdate", DmvTypeDate), F("SVrectype", DmvTypeTopologyRecType),
       F("SVtaddr", DmvTypeText), F("SVtdaddr", DmvTypeText), F("SVtid", DmvTypeServerID),
       F("SVversion", DmvTypeText))
LAYOUT(kServer, "db.server", 3, 46,
       F("SVid", DmvTypeServerID), F("SVtype", DmvTypeServerType), F("SVname", DmvTypeText),
       F("SVaddress", DmvTypeText), F("SVexternalAddress", DmvTypeText),
       F("SVservices", DmvTypeServerServices), F("SVdesc", DmvTypeText), F("SVuser", DmvTypeUser),
       F("SVoptions", DmvTypeServerOpts), F("SVrplFrom", DmvTypeServerID),
       F("SVfoverSeen", DmvTypeText))
// inferred
LAYOUT(kSvrview, "db.svrview", 0, 0,
       F("SFid", DmvTypeServerID), F("SFtype", DmvTypeSvrViewType), F("SFseq", DmvTypeInt))
LAYOUT(kRemote, "db.remote", 3, 61,
       F("RMid", DmvTypeRemoteID), F("RMowner", DmvTypeUser), F("RMoptions", DmvTypeRemoteOpts),
       F("RMaddress", DmvTypeText), F("RMdesc", DmvTypeText), F("RMupdate", DmvTypeDate),
       F("RMaccess", DmvTypeDate), F("RMfetch", DmvTypeChange), F("RMpush", DmvTypeChange),
       F("RMrmtuser", DmvTypeUser), F("RMrcharset", DmvTypeInt))
LAYOUT(kRmtview, "db.rmtview", 1, 41,
       F("VRid", DmvTypeRemoteID), F("VRseq", DmvTypeInt), F("VRmapflag", DmvTypeMapFlag),
       F("VRlfile", DmvTypeMapping), F("VRrfile", DmvTypeMapping), F("VRretain", DmvTypeInt))
LAYOUT(kStash, "db.stash", 1, 57,
       F("SSclient", DmvTypeDomain), F("SSid", DmvTypeDomain), F("SStype", DmvTypeStashType),
       F("SSseq", DmvTypeInt), F("SSchange", DmvTypeChange))
LAYOUT(kUser, "db.user", 8, 57,
       F("USuser", DmvTypeUser), F("USemail", DmvTypeText), F("USjobview", DmvTypeText),
       F("USupdate", DmvTypeDate), F("USaccess", DmvTypeDate), F("USfullname", DmvTypeText),
       F("USpassword", DmvTypePassword), F("USstrength", DmvTypeStrength),
       F("USticket", DmvTypePassword), F("USenddate", DmvTypeDate), F("UStype", DmvTypeUserLevel),
       F("USpassdate", DmvTypeDate), F("USpassexpire", DmvTypeDate),
       F("USattempts", DmvTypeDate), F("USauth", DmvTypeUserAuth))
// inferred
LAYOUT(kTicket, "db.ticket", 1, 57,
       F("UTuser", DmvTypeUser), F("UThost", DmvTypeKey), F("UTupdate", DmvTypeDate))
LAYOUT(kGroup, "db.group", 11, 60,
       F("GRuser", DmvTypeUser), F("GRgroup", DmvTypeUser), F("GRtype", DmvTypeUserType),
       F("GRmaxr", DmvTypeMaxResult), F("GRmaxs", DmvTypeMaxResult), F("GRmaxl", DmvTypeMaxResult),
       F("GRmaxf", DmvTypeMaxResult), F("GRtimeout", DmvTypeTimeout),
       F("GRpasstimeout", DmvTypeTimeout), F("GRmaxmem", DmvTypeMaxResult),
       F("GRidletimeout", DmvTypeTimeout))
LAYOUT(kGroupx, "db.groupx", 2, 54,
       F("GXgroup", DmvTypeUser), F("GXlconf", DmvTypeValue), F("GXlgrpqry", DmvTypeValue),
       F("GXluidattr", DmvTypeValue), F("GXludnattr", DmvTypeValue), F("GXdesc", DmvTypeText))
LAYOUT(kDepot, "db.depot", 2, 57,
       F("DPname", DmvTypeDomain), F("DPtype", DmvTypeDepotType), F("DPextra", DmvTypeText),
       F("DPmap", DmvTypeText), F("DPobjaddr", DmvTypeText))
LAYOUT(kStream, "db.stream", 3, 57,
       F("STstream", DmvTypeDomain), F("STparent", DmvTypeDomain), F("STtitle", DmvTypeText),
       F("STtype", DmvTypeStreamType), F("STpreview", DmvTypeDate), F("STchange", DmvTypeChange),
       F("STcopychg", DmvTypeChange), F("STmergechg", DmvTypeChange),
       F("SThighchg", DmvTypeChange), F("SThash", DmvTypeInt), F("STstatus", DmvTypeInt),
       F("STparentview", DmvTypeInt))
LAYOUT(kStreamrelation, "db.streamrelation", 0, 53,
       F("SOindep", DmvTypeDomain), F("SOdep", DmvTypeDomain), F("SOtype", DmvTypeInt),
       F("SOpv", DmvTypeInt))
LAYOUT(kStreamview, "db.streamview", 2, 58,
       F("VIname", DmvTypeDomain), F("VIseq", DmvTypeInt), F("VImapflag", DmvTypeMapFlag),
       F("VIvfile", DmvTypeMapping), F("VIdfile", DmvTypeMapping), F("VIcomment", DmvTypeText))
LAYOUT(kStreamviewx, "db.streamviewx", 2, 55,
       F("SXdfile", DmvTypeFile), F("SXvfile", DmvTypeFile), F("SXmapflag", DmvTypeMapFlag),
       F("SXstream", DmvTypeDomain), F("SXchange", DmvTypeValue), F("SXsource", DmvTypeDomain),
       F("SXpath", DmvTypeStreamPathType), F("SXcompPfs", DmvTypeText),
       F("SXeffCompType", DmvTypeStreamPathType))
LAYOUT(kStreamq, "db.streamq", 0, 53, F("SQstream", DmvTypeDomain))
LAYOUT(kIntegedss, "db.integedss", 3, 57,
       F("SItokey", DmvTypeKey), F("SIattr", DmvTypeInt), F("SIfromkey", DmvTypeKey),
       F("SIendfromchange", DmvTypeChange), F("SIendtochange", DmvTypeChange),
       F("SIstartfromchange", DmvTypeChange), F("SIstarttochange", DmvTypeChange),
       F("SIbasekey", DmvTypeKey), F("SIbasechange", DmvTypeChange), F("SIhow", DmvTypeIntegHow),
       F("SIchange", DmvTypeChange))
LAYOUT(kDomain, "db.domain", 8, 57,
       F("DOname", DmvTypeDomain), F("DOtype", DmvTypeDomainType), F("DOextra", DmvTypeText),
       F("DOmount", DmvTypeText), F("DOmount2", DmvTypeText), F("DOmount3", DmvTypeText),
       F("DOowner", DmvTypeUser), F("DOupdate", DmvTypeDate), F("DOaccess", DmvTypeDate),
       F("DOoptions", DmvTypeDomainOpts), F("DOdesc", DmvTypeText), F("DOstream", DmvTypeDomain),
       F("DOserverid", DmvTypeServerID), F("DOcontents", DmvTypeContents))
LAYOUT(kTemplate, "db.template", 3, 57,
       F("TVname", DmvTypeDomain), D("TVchange", DmvTypeChange), F("TVseq", DmvTypeInt),
       F("TVparent", DmvTypeDomain), F("TVtype", DmvTypeStreamType),
       F("TVpath", DmvTypeStreamPathType), F("TVvfile", DmvTypeMapping),
       F("TVdfile", DmvTypeMapping), D("TVcmap", DmvTypeValue))
LAYOUT(kTemplatesx, "db.templatesx", 3, 57,
       D("TSshelf", DmvTypeChange), F("TSname", DmvTypeDomain), F("TSseq", DmvTypeInt),
       D("TSwchange", DmvTypeChange), F("TSparent", DmvTypeDomain), F("TStype", DmvTypeStreamType),
       F("TSpath", DmvTypeStreamPathType), F("TSvfile", DmvTypeMapping),
       F("TSdfile", DmvTypeMapping), D("TScmap", DmvTypeValue), D("TSochange", DmvTypeChange),
       F("TSuser", DmvTypeUser), F("TSaction", DmvTypeAction))
LAYOUT(kTemplatewx, "db.templatewx", 3, 57,
       F("TWclient", DmvTypeDomain), F("TWname", DmvTypeDomain), F("TWseq", DmvTypeInt),
       D("TWwchange", DmvTypeChange), F("TWparent", DmvTypeDomain), F("TWtype", DmvTypeStreamType),
       F("TWpath", DmvTypeStreamPathType), F("TWvfile", DmvTypeMapping),
       F("TWdfile", DmvTypeMapping), D("TWcmap", DmvTypeValue), D("TWochange", DmvTypeChange),
       F("TWuser", DmvTypeUser), F("TWaction", DmvTypeAction))
LAYOUT(kReview, "db.review", 1, 0,
       F("RVuser", DmvTypeUser), F("RVseq", DmvTypeInt), F("RVmapflag", DmvTypeMapFlag),
       F("RVdfile", DmvTypeMapping), F("RVtype", DmvTypeReviewer))
// inferred
LAYOUT(kInteg, "db.integ", 1, 57,
       F("INtfile", DmvTypeFile), F("INffile", DmvTypeFile), F("INsfrev", DmvTypeRev),
       F("INchange", DmvTypeChange))
LAYOUT(kInteged, "db.integed", 1, 57,
       F("INtfile", DmvTypeFile), F("INffile", DmvTypeFile), F("INsfrev", DmvTypeRev),
       F("INefrev", DmvTypeRev), F("INstrev", DmvTypeRev), F("INetrev", DmvTypeRev),
       F("INhow", DmvTypeIntegHow), F("INchange", DmvTypeChange))
LAYOUT(kResolve, "db.resolve", 2, 57,
       F("RStfile", DmvTypeFile), F("RSffile", DmvTypeFile), F("RSsfrev", DmvTypeRev),
       F("RSefrev", DmvTypeRev), F("RSstrev", DmvTypeRev), F("RSetrev", DmvTypeRev),
       F("RShow", DmvTypeIntegHow), F("RSstate", DmvTypeIntV), F("RSbfile", DmvTypeFile),
       F("RSbrev", DmvTypeRev))
// inferred
LAYOUT(kResolveg, "db.resolveg", 0, 0,
       F("RStfile", DmvTypeFile), F("RSffile", DmvTypeFile), F("RSbasesha", DmvTypeSHA1))
LAYOUT(kHave, "db.have", 4, 57,
       F("HAcfile", DmvTypeFile), F("HAdfile", DmvTypeFile), F("HArev", DmvTypeRev),
       F("HAtype", DmvTypeFileType), F("HAtime", DmvTypeDate))
LAYOUT(kLabel, "db.label", 1, 57,
       F("LAname", DmvTypeDomain), F("LAfile", DmvTypeFile), F("LArev", DmvTypeRev))
LAYOUT(kLocks, "db.locks", 3, 57,
       F("LOdfile", DmvTypeFile), F("LOclient", DmvTypeDomain), F("LOuser", DmvTypeUser),
       F("LOaction", DmvTypeAction), F("LOislocked", DmvTypeLocked), F("LOchange", DmvTypeChange))
LAYOUT(kExcl, "db.excl", 1, 0,
       F("EXdfile", DmvTypeFile), F("EXclient", DmvTypeDomain), F("EXuser", DmvTypeUser))
// inferred
LAYOUT(kExclg, "db.exclg", 0, 47,
       F("GLrepo", DmvTypeRepoName), F("GLref", DmvTypeKey), F("GLdfile", DmvTypeFile))
// inferred
LAYOUT(kExclgx, "db.exclgx", 0, 47, F("GKlockid", DmvTypeKey))
// inferred
LAYOUT(kArchive, "db.archive", 2, 57,
       F("ARafile", DmvTypeFile), D("ARarev", DmvTypeLbrRev), F("ARdfile", DmvTypeFile),
       D("ARrev", DmvTypeRev))
LAYOUT(kArchmap, "db.archmap", 0, 22, F("AMafile", DmvTypeFile), F("AMdfile", DmvTypeFile))
// inferred
LAYOUT(kScandir, "db.scandir", 0, 49, F("SDlskey", DmvTypeKey), F("SDseq", DmvTypeInt))
// inferred
LAYOUT(kScanctl, "db.scanctl", 1, 60,
       F("SCfile", DmvTypeFile), F("SCfilesnonlbr", DbvTypeInt64), F("SCfilesage", DbvTypeInt64),
       F("SCreport", DmvTypeText), F("SCtarget", DmvTypeText), F("SCflags", DmvTypeInt),
       F("SCreqage", DbvTypeInt64))
// inferred from the storage rebuild
LAYOUT(kStorage, "db.storage", 2, 57,
       F("SRfile", DmvTypeFile), F("SRrev", DmvTypeLbrRev), F("SRtype", DmvTypeFileType),
       F("SRrefcount", DmvTypeInt), F("SRdigest", DmvTypeDigest), F("SRsize", DmvTypeFileSize),
       F("SRserversz", DmvTypeFileSize), F("SRcompcksum", DmvTypeText), F("SRdate", DmvTypeDate))
// inferred
LAYOUT(kStorageg, "db.storageg", 1, 57,
       F("SGrepo", DmvTypeRepoName), F("SGsha", DmvTypeSHA1), F("SGtype", DmvTypeObjectType),
       F("SGdate", DmvTypeDate))
// inferred from the storage rebuild
LAYOUT(kStoragesx, "db.storagesx", 0, 50,
       F("SHdigest", DmvTypeDigest), F("SHsize", DmvTypeFileSize), F("SHfile", DmvTypeFile),
       F("SHrev", DmvTypeLbrRev), F("SHtype", DmvTypeFileType))
LAYOUT(kRev, "db.rev", 10, 57,
       F("REdfile", DmvTypeFile), D("RErev", DmvTypeRev), F("REtype", DmvTypeFileType),
       F("REaction", DmvTypeAction), F("REchange", DmvTypeChange), F("REdate", DmvTypeDate),
       F("REmodtime", DmvTypeDate), F("REdigest", DmvTypeDigest), F("REsize", DmvTypeFileSize),
       F("REtraitlot", DmvTypeTraitLot), F("REalazy", DmvTypeInt), F("REafile", DmvTypeFile),
       F("REarev", DmvTypeLbrRev), F("REatype", DmvTypeFileType))
LAYOUT(kRevcx, "db.revcx", 1, 57,
       D("RXchange", DmvTypeChange), F("RXdfile", DmvTypeFile), F("RXrev", DmvTypeRev),
       F("RXaction", DmvTypeAction))
LAYOUT(kRevfs, "db.revfs", 1, 57,
       F("RSdfile", DmvTypeFile), F("RSrev", DmvTypeRev), F("RSctype", DmvTypeText),
       F("REcsize", DmvTypeFileSize))
LAYOUT(kWorking, "db.working", 11, 57,
       F("WOcfile", DmvTypeFile), F("WOdfile", DmvTypeFile), F("WOclient", DmvTypeDomain),
       F("WOuser", DmvTypeUser), F("WOhrev", DmvTypeRev), F("WOwrev", DmvTypeRev),
       F("WOvirtual", DmvTypeInt), F("WOtype", DmvTypeFileType), F("WOaction", DmvTypeAction),
       F("WOchange", DmvTypeChange), F("WOmodtime", DmvTypeDate), F("WOislocked", DmvTypeLocked),
       F("WOdigest", DmvTypeDigest), F("WOsize", DmvTypeFileSize),
       F("WOtraitlot", DmvTypeTraitLot), F("WOtampered", DmvTypeTamperCheck),
       F("WOctype", DmvTypeFileType), F("WOmfile", DmvTypeFile), F("WOstatus", DmvTypeInt))
// inferred
LAYOUT(kWorkingg, "db.workingg", 1, 57,
       F("WOcfile", DmvTypeFile), F("WOchange", DmvTypeChange), F("WOmodtime", DmvTypeDate),
       F("WOtraitlot", DmvTypeTraitLot))
// inferred
LAYOUT(kHaveg, "db.haveg", 0, 45, F("GFrepo", DmvTypeRepoName), F("GFcfile", DmvTypeFile))
LAYOUT(kTraits, "db.traits", 1, 57,
       F("TTtraitlot", DmvTypeTraitLot), F("TTname", DmvTypeTraitKey), F("TTtype", DmvTypeTraitType),
       F("TTvalue", DmvTypeTraitValue))
LAYOUT(kTrigger, "db.trigger", 3, 37,
       F("TRseq", DmvTypeInt), F("TRname", DmvTypeKey), F("TRmapflag", DmvTypeMapFlag),
       F("TRdfile", DmvTypeMapping), F("TRtfile", DmvTypeFile), F("TRtrigger", DmvTypeTrigger),
       F("TRaction", DmvTypeText))
LAYOUT(kChange, "db.change", 7, 57,
       D("CHchange", DmvTypeChange), F("CHkey", DmvTypeChange), F("CHclient", DmvTypeDomain),
       F("CHuser", DmvTypeUser), F("CHdate", DmvTypeDate), F("CHstatus", DmvTypeStatus),
       F("CHdesc", DmvTypeDescShort), F("CHroot", DmvTypeMapping), F("CHimporter", DmvTypeUser),
       F("CHidentity", DmvTypeKey), F("CHaccess", DmvTypeDate), F("CHupdate", DmvTypeDate),
       F("CHstream", DmvTypeDomain))
LAYOUT(kChangeidx, "db.changeidx", 2, 57,
       F("CDidentity", DmvTypeKey), F("CDchange", DmvTypeChange))
LAYOUT(kDesc, "db.desc", 1, 57, D("DEkey", DmvTypeChange), F("DEdesc", DmvTypeText))
// inferred
LAYOUT(kRepo, "db.repo", 5, 57,
       F("RPrepo", DmvTypeRepoName), F("RPcreated", DmvTypeDate), F("RPpushed", DmvTypeDate),
       F("RPmirror", DmvTypeText), F("RPoptions", DmvTypeRepoOpts), F("RPid", DmvTypeInt),
       F("RPgcmrrserver", DmvTypeText), F("RPgcmrrsecrettoken", DmvTypePassword),
       F("RPgcmrrstatus", DmvTypeText), F("RPgcmrrexcludedbranches", DmvTypeText),
       F("RPgcmrrhidefetchurl", DmvTypeInt))
// inferred; key order differs from the layout order
LAYOUT(kRefhist, "db.refhist", 1, 57,
       F("RHrepo", DmvTypeRepoName), F("RHname", DmvTypeKey), F("RHtype", DmvTypeRefType),
       F("RHaction", DmvTypeRefAction), D("RHdate", DmvTypeDate), F("RHuser", DmvTypeUser),
       F("RHref", DmvTypeKey))
// inferred; key order differs from the layout order
LAYOUT(kRef, "db.ref", 0, 42,
       F("RFrepo", DmvTypeRepoName), F("RFname", DmvTypeKey), F("RFtype", DmvTypeRefType))
// inferred
LAYOUT(kRefcntadjust, "db.refcntadjust", 0, 53, F("RAwalked", DmvTypeInt), F("RAsha", DmvTypeSHA1))
// inferred
LAYOUT(kObject, "db.object", 1, 53, F("OBsha", DmvTypeSHA1), F("OBrefcount", DmvTypeInt))
// inferred
LAYOUT(kGraphindex, "db.graphindex", 2, 57,
       F("GIid", DmvTypeInt), F("GIname", DmvTypeFile), D("GIdate", DmvTypeDate),
       F("GIblobsha", DmvTypeSHA1), F("GIcommitsha", DmvTypeSHA1), F("GIsize", DmvTypeFileSize),
       F("GItype", DmvTypeFileType), F("GIlfsoid", DmvTypeText))
// inferred
LAYOUT(kGraphperm, "db.graphperm", 0, 42,
       F("GPname", DmvTypeKey), F("GPrepo", DmvTypeRepoName), F("GPref", DmvTypeKey),
       F("GPtype", DmvTypeInt), F("GPuser", DmvTypeUser), F("GPperm", DmvTypePerm))
// inferred
LAYOUT(kSubmodule, "db.submodule", 0, 43, F("SMrepo", DmvTypeRepoName), F("SMpath", DmvTypeFile))
// inferred
LAYOUT(kPubkey, "db.pubkey", 1, 57,
       F("PKuser", DmvTypeUser), F("PKscope", DmvTypeKey), F("PKupdate", DmvTypeDate))
LAYOUT(kJob, "db.job", 1, 57,
       F("JOjob", DmvTypeJob), F("JOuser", DmvTypeUser), F("JOdate", DmvTypeDate),
       F("JOstatus", DmvTypeJobStat), F("JOdesc", DmvTypeDescShort))
// inferred
LAYOUT(kJobdesc, "db.jobdesc", 0, 0, F("JDjob", DmvTypeJob))
LAYOUT(kFix, "db.fix", 2, 57,
       F("FXjob", DmvTypeJob), D("FXchange", DmvTypeChange), F("FXdate", DmvTypeDate),
       F("FXstatus", DmvTypeFixStatus), F("FXclient", DmvTypeDomain), F("FXuser", DmvTypeUser))
// inferred
LAYOUT(kBoddate, "db.boddate", 1, 57,
       F("BDkey", DmvTypeKey), F("BDattr", DmvTypeInt), F("BDdate", DmvTypeDate))
LAYOUT(kBodresolve, "db.bodresolve", 2, 57,
       F("BRtype", DmvTypeInt8), F("BRclient", DmvTypeDomain), F("BRtokey", DmvTypeKey),
       F("BRattr", DmvTypeInt), F("BRfromkey", DmvTypeKey), F("BRfromchange", DmvTypeChange),
       F("BRbasekey", DmvTypeKey), F("BRbasechange", DmvTypeChange), F("BRhow", DmvTypeIntegHow),
       F("BRstate", DmvTypeResolveState))
LAYOUT(kBodresolvex, "db.bodresolvex", 1, 57,
       F("BXtype", DmvTypeInt8), F("BXshelf", DmvTypeChange), F("BXtokey", DmvTypeKey),
       F("BXattr", DmvTypeInt), F("BXfromkey", DmvTypeKey), F("BXfromchange", DmvTypeChange),
       F("BXbasekey", DmvTypeKey), F("BXbasechange", DmvTypeChange), F("BXhow", DmvTypeIntegHow),
       F("BXstate", DmvTypeResolveState), F("BXclient", DmvTypeDomain))
LAYOUT(kBodtext, "db.bodtext", 1, 28,
       F("BTkey", DmvTypeKey), F("BTattr", DmvTypeInt), F("BTbulk", DmvTypeInt),
       F("BTtext", DmvTypeText))
LAYOUT(kBodtextcx, "db.bodtextcx", 1, 57,
       F("BCtype", DmvTypeInt8), F("BCkey", DmvTypeKey), D("BCchange", DmvTypeChange),
       F("BCattr", DmvTypeInt), F("BCtext", DmvTypeText))
LAYOUT(kBodtexthx, "db.bodtexthx", 0, 41,
       F("BHtype", DmvTypeInt8), F("BHkey", DmvTypeKey), F("BHattr", DmvTypeInt),
       F("BHbulk", DmvTypeInt), F("BHtext", DmvTypeText))
LAYOUT(kBodtextsx, "db.bodtextsx", 2, 57,
       F("BStype", DmvTypeInt8), D("BSshelf", DmvTypeChange), F("BSkey", DmvTypeKey),
       F("BSattr", DmvTypeInt), F("BStext", DmvTypeText), F("BSworkchange", DmvTypeChange),
       F("BSuser", DmvTypeUser), F("BSaction", DmvTypeAction))
LAYOUT(kBodtextwx, "db.bodtextwx", 2, 57,
       F("BWtype", DmvTypeInt8), F("BWclient", DmvTypeDomain), F("BWkey", DmvTypeKey),
       F("BWattr", DmvTypeInt), F("BWtext", DmvTypeText), F("BWworkchange", DmvTypeChange),
       F("BWuser", DmvTypeUser), F("BWaction", DmvTypeAction))
// inferred
LAYOUT(kIxdate, "db.ixdate", 1, 57,
       F("IDdate", DmvTypeDate), F("IDattr", DmvTypeInt), F("IDvalue", DmvTypeKey))
LAYOUT(kIxtext, "db.ixtext", 0, 0,
       F("ITword", DmvTypeKey), F("ITattr", DmvTypeInt), F("ITvalue", DmvTypeKey))
LAYOUT(kIxtexthx, "db.ixtexthx", 0, 41,
       F("IHtype", DmvTypeInt8), F("IHword", DmvTypeKey), F("IHattr", DmvTypeInt),
       F("IHvalue", DmvTypeKey))
LAYOUT(kProtect, "db.protect", 6, 57,
       F("PRseq", DmvTypeInt), F("PRgroup", DmvTypeInt), F("PRuser", DmvTypeUser),
       F("PRhost", DmvTypeDomainCIDR), F("PRperm", DmvTypePerm), F("PRmapflag", DmvTypeMapFlag),
       F("PRdfile", DmvTypeMapping), F("PRsubpath", DmvTypeMapping), F("PRupdate", DmvTypeDate))
LAYOUT(kProperty, "db.property", 1, 57,
       F("PXname", DmvTypeKey), D("PXsequence", DmvTypeInt), F("PXatype", DmvTypeUserType),
       F("PXscope", DmvTypeUser), F("PXvalue", DmvTypeValue), F("PXdate", DmvTypeDate),
       F("PXuser", DmvTypeUser))
LAYOUT(kMessage, "db.message", 0, 0,
       F("MSlang", DmvTypeKey), F("MSid", DmvTypeInt), F("MSmsg", DmvTypeKey))
// inferred
LAYOUT(kSendq, "db.sendq", 6, 58,
       F("SQtaskid", DmvTypeInt), F("SQseq", DmvTypeInt), F("SQmodtime", DmvTypeDate),
       F("SQclienttype", DmvTypeInt), F("SQdepotrev", DmvTypeRev), F("SQchange", DmvTypeChange),
       F("SQdate", DmvTypeDate), F("SQbsha", DmvTypeSHA1), F("SQreposlot", DmvTypeInt),
       F("SQsdigest", DmvTypeDigest), F("SQolbrfile", DmvTypeFile), F("SQolbrrev", DmvTypeLbrRev),
       F("SQolbrtype", DmvTypeFileType))
// inferred
LAYOUT(kJnlack, "db.jnlack", 2, 57,
       F("JAid", DmvTypeServerID), F("JAupdate", DmvTypeDate), F("JAsvropts", DmvTypeServerOpts),
       F("JAfoverSeen", DmvTypeText))
// inferred
LAYOUT(kMonitor, "db.monitor", 4, 60,
       F("MOid", DmvTypeInt), F("MOstart", DmvTypeDate), F("MOclient", DmvTypeDomain),
       F("MOhost", DmvTypeText), F("MOApp", DmvTypeText), F("MOlockinfo", DmvTypeText),
       F("MOcmt", DmvTypeText), F("MOident", DmvTypeText))
#undef F
#undef D
#undef LAYOUT

struct TableSpec {
  // The full table name. FindTable compares against it, and the built DbTableDesc keeps using this
  // string literal, which lives as long as the program.
  const char* name;
  // May be shared by several rows. db.view, db.view.rp, db.streamview, db.repoview and db.haveview
  // all point to kStreamview, so a change to that layout changes the records of all five.
  const LayoutSpec* layout;
  // Field names of the layout separated by commas without spaces, in key order. That order is free
  // to differ from the layout: db.refhist stores RHname before RHtype, but its key lists RHtype
  // first.
  const char* key;
  // The three values are adjacent and of the same type, so rows depend on their order. A table can
  // have both bounds set, as db.archmap with 22 and 47, or neither, as db.rev with 0 and 0.
  // FindTable tests flags for DBF_PARTITIONED.
  uint32_t flags, introduced, retired;
  // Copied to the table description without being used here. Non-zero values are rare: cacheClass
  // is 1 for db.integed and db.integtx, and residentPages is 16 for db.jnlack and 128 for
  // db.monitor.
  int32_t cacheClass, residentPages;
};

// Shared by the tables that use kRev with a file and revision key. Others with the same layout
// have their own: db.revdx and db.revhx are keyed by REdfile alone, and db.revsh adds REtype,
// REaction and REchange.
const char* const kRevKey = "REdfile,RErev";
// Names fields of kStreamview, so it fits only rows that use that layout.
const char* const kViewKey = "VIname,VIseq";
// Used by db.integed and db.integtx. The key of db.integ is just the first three of these fields,
// because its layout kInteg has no INefrev, INstrev or INetrev.
const char* const kIntegKey = "INtfile,INffile,INsfrev,INefrev,INstrev,INetrev";

// In catalogue order: the position is the table number.
const TableSpec kTables[DBT_COUNT] = {
    {"db.config", &kConfig, "CFsname,CFname", 0x20, 30, 0, 0, 0},
    {"db.configh", &kConfigh, "CXsname,CXname,CXcount,CXdate,CXserver", 0, 49, 0, 0, 0},
    {"db.counters", &kCounters, "COname", 0x20, 0, 0, 0, 0},
    {"db.nameval", &kCounters, "COname", 0, 29, 0, 0, 0},
    {"db.upgrades.rp", &kUpgrades, "UPseq", 0x80, 49, 0, 0, 0},
    {"db.upgrades", &kUpgrades, "UPseq", 0x80, 49, 0, 0, 0},
    {"db.logger", &kLogger, "LGseq", 0, 0, 0, 0, 0},
    {"db.ldap", &kLdap, "LDname", 0, 40, 0, 0, 0},
    {"db.topology", &kTopology, "SVaddr,SVdaddr,SVid,SVdate", 0, 53, 0, 0, 0},
    {"db.server", &kServer, "SVid", 0x20, 32, 0, 0, 0},
    {"db.svrview", &kSvrview, "SFid,SFtype,SFseq", 0, 34, 0, 0, 0},
    {"db.remote", &kRemote, "RMid", 0, 39, 0, 0, 0},
    {"db.rmtview", &kRmtview, "VRid,VRseq", 0, 39, 0, 0, 0},
    {"db.stash", &kStash, "SSclient,SSid,SStype,SSseq", 0x10, 39, 0, 0, 0},
    {"db.user.rp", &kUser, "USuser", 0x40, 31, 0, 0, 0},
    {"db.user", &kUser, "USuser", 0, 0, 0, 0, 0},
    {"db.ticket.rp", &kTicket, "UTuser,UThost", 0x40, 44, 0, 0, 0},
    {"db.ticket", &kTicket, "UTuser,UThost", 0, 44, 0, 0, 0},
    {"db.group", &kGroup, "GRuser,GRgroup", 0, 0, 0, 0, 0},
    {"db.groupx", &kGroupx, "GXgroup", 0, 39, 0, 0, 0},
    {"db.depot", &kDepot, "DPname", 0, 0, 0, 0, 0},
    {"db.stream", &kStream, "STstream", 0, 27, 0, 0, 0},
    {"db.streamrelation", &kStreamrelation, "SOindep,SOdep", 0, 53, 0, 0, 0},
    {"db.streamview", &kStreamview, kViewKey, 0, 53, 0, 0, 0},
    {"db.streamviewx", &kStreamviewx, "SXdfile,SXvfile,SXmapflag,SXstream", 0, 53, 0, 0, 0},
    {"db.streamq", &kStreamq, "SQstream", 0, 53, 0, 0, 0},
    {"db.integedss", &kIntegedss, "SItokey,SIattr,SIfromkey,SIendfromchange,SIendtochange", 0,
     50, 0, 0, 0},
    {"db.domain", &kDomain, "DOname", 0, 0, 0, 0, 0},
    {"db.template", &kTemplate, "TVname,TVchange,TVseq", 0, 29, 0, 0, 0},
    {"db.templatesx", &kTemplatesx, "TSshelf,TSname,TSseq", 0, 41, 0, 0, 0},
    {"db.templatewx", &kTemplatewx, "TWclient,TWname,TWseq", 0, 41, 0, 0, 0},
    {"db.view.rp", &kStreamview, kViewKey, 0, 32, 0, 0, 0},
    {"db.view", &kStreamview, kViewKey, 0, 0, 0, 0, 0},
    {"db.repoview", &kStreamview, kViewKey, 0, 42, 43, 0, 0},
    {"db.haveview", &kStreamview, kViewKey, 0, 43, 0, 0, 0},
    {"db.review", &kReview, "RVuser,RVseq", 0, 0, 0, 0, 0},
    {"db.integ", &kInteg, "INtfile,INffile,INsfrev", 0, 0, 0, 0, 0},
    {"db.integed", &kInteged, kIntegKey, 0, 0, 0, 1, 0},
    {"db.integtx", &kInteged, kIntegKey, 0, 34, 0, 1, 0},
    {"db.resolve", &kResolve, "RStfile,RSffile,RSsfrev", 0x10, 0, 0, 0, 0},
    {"db.resolvex", &kResolve, "RStfile,RSffile,RSsfrev", 0x10, 28, 0, 0, 0},
    {"db.resolveg", &kResolveg, "RStfile,RSffile,RSbasesha", 0x10, 0, 0, 0, 0},
    {"db.have.rp", &kHave, "HAcfile", 0, 32, 0, 0, 0},
    {"db.have.pt", &kHave, "HAcfile", 0x114, 40, 0, 0, 0},
    {"db.have", &kHave, "HAcfile", 0x10, 0, 0, 0, 0},
    {"db.label", &kLabel, "LAname,LAfile", 0, 0, 0, 0, 0},
    {"db.locks", &kLocks, "LOdfile,LOclient", 0x10, 0, 0, 0, 0},
    {"db.locksg", &kLocks, "LOdfile,LOclient", 0x10, 0, 0, 0, 0},
    {"db.excl", &kExcl, "EXdfile", 0, 35, 0, 0, 0},
    {"db.exclg", &kExclg, "GLrepo,GLref,GLdfile", 0, 47, 0, 0, 0},
    {"db.exclgx", &kExclgx, "GKlockid", 0, 47, 0, 0, 0},
    {"db.archive", &kArchive, "ARafile,ARarev,ARdfile,ARrev", 0, 0, 22, 0, 0},
    {"db.archmap", &kArchmap, "AMafile,AMdfile", 0, 22, 47, 0, 0},
    {"db.scandir", &kScandir, "SDlskey,SDseq", 0x80, 49, 0, 0, 0},
    {"db.scanctl", &kScanctl, "SCfile", 0x80, 49, 0, 0, 0},
    {"db.storagesh", &kStorage, "SRfile,SRrev,SRtype", 0x10, 47, 0, 0, 0},
    {"db.storage", &kStorage, "SRfile,SRrev,SRtype", 0, 47, 0, 0, 0},
    {"db.storageg", &kStorageg, "SGrepo,SGsha,SGtype", 0, 47, 0, 0, 0},
    {"db.storagesx", &kStoragesx, "SHdigest,SHsize,SHfile,SHrev,SHtype", 0x10, 50, 0, 0, 0},
    {"db.rev", &kRev, kRevKey, 0, 0, 0, 0, 0},
    {"db.revtx", &kRev, kRevKey, 0, 34, 0, 0, 0},
    {"db.revcx", &kRevcx, "RXchange,RXdfile", 0, 0, 0, 0, 0},
    {"db.revdx", &kRev, "REdfile", 0, 20, 0, 0, 0},
    {"db.revhx", &kRev, "REdfile", 0, 0, 0, 0, 0},
    {"db.revpx", &kRev, kRevKey, 0x3, 0, 0, 0, 0},
    {"db.revsx", &kRev, kRevKey, 0, 20, 0, 0, 0},
    {"db.revsh", &kRev, "REdfile,RErev,REtype,REaction,REchange", 0x10, 28, 0, 0, 0},
    {"db.revbx", &kRev, kRevKey, 0, 29, 0, 0, 0},
    {"db.revux", &kRev, kRevKey, 0, 33, 0, 0, 0},
    {"db.revstg", &kRev, kRevKey, 0x80, 47, 0, 0, 0},
    {"db.revfs", &kRevfs, "RSdfile,RSrev,RSctype", 0, 47, 0, 0, 0},
    {"db.working", &kWorking, "WOcfile", 0x10, 0, 0, 0, 0},
    {"db.workingx", &kWorking, "WOcfile", 0x10, 28, 0, 0, 0},
    {"db.workingg", &kWorkingg, "WOcfile", 0x10, 0, 0, 0, 0},
    {"db.haveg", &kHaveg, "GFrepo,GFcfile", 0x10, 45, 0, 0, 0},
    {"db.traits", &kTraits, "TTtraitlot,TTname", 0, 0, 0, 0, 0},
    {"db.revtr", &kRev, kRevKey, 0, 57, 0, 0, 0},
    {"db.trigger", &kTrigger, "TRseq", 0, 0, 0, 0, 0},
    {"db.change", &kChange, "CHchange", 0, 0, 0, 0, 0},
    {"db.changex", &kChange, "CHchange", 0, 0, 0, 0, 0},
    {"db.changeidx", &kChangeidx, "CDidentity", 0, 40, 0, 0, 0},
    {"db.desc", &kDesc, "DEkey", 0, 0, 0, 0, 0},
    {"db.repo", &kRepo, "RPrepo", 0, 42, 0, 0, 0},
    {"db.refhist", &kRefhist, "RHrepo,RHtype,RHname,RHdate,RHaction,RHuser,RHref", 0, 42, 0, 0,
     0},
    {"db.ref", &kRef, "RFrepo,RFtype,RFname", 0, 42, 0, 0, 0},
    {"db.refcntadjust", &kRefcntadjust, "RAwalked,RAsha", 0x80, 53, 0, 0, 0},
    {"db.object", &kObject, "OBsha", 0, 42, 0, 0, 0},
    {"db.graphindex", &kGraphindex, "GIid,GIname,GIdate,GIblobsha,GIcommitsha", 0, 44, 0, 0, 0},
    {"db.graphperm", &kGraphperm, "GPname,GPrepo,GPref,GPtype,GPuser,GPperm", 0, 42, 0, 0, 0},
    {"db.submodule", &kSubmodule, "SMrepo,SMpath", 0, 43, 0, 0, 0},
    {"db.pubkey", &kPubkey, "PKuser,PKscope", 0, 42, 0, 0, 0},
    {"db.job", &kJob, "JOjob", 0, 0, 0, 0, 0},
    {"db.jobpend", &kJob, "JOuser,JOjob", 0, 0, 11, 0, 0},
    {"db.jobdesc", &kJobdesc, "JDjob", 0, 0, 11, 0, 0},
    {"db.fix", &kFix, "FXjob,FXchange", 0, 0, 0, 0, 0},
    {"db.fixrev", &kFix, "FXchange,FXjob", 0, 0, 0, 0, 0},
    {"db.boddate", &kBoddate, "BDkey,BDattr", 0, 0, 28, 0, 0},
    {"db.bodresolve", &kBodresolve, "BRtype,BRclient,BRtokey,BRattr,BRfromkey,BRfromchange", 0,
     41, 0, 0, 0},
    {"db.bodresolvex", &kBodresolvex, "BXtype,BXshelf,BXtokey,BXattr,BXfromkey,BXfromchange", 0,
     50, 0, 0, 0},
    {"db.bodtext", &kBodtext, "BTkey,BTattr", 0, 0, 0, 0, 0},
    {"db.bodtextcx", &kBodtextcx, "BCtype,BCkey,BCchange,BCattr", 0, 41, 0, 0, 0},
    {"db.bodtexthx", &kBodtexthx, "BHtype,BHkey,BHattr", 0, 41, 0, 0, 0},
    {"db.bodtextsx", &kBodtextsx, "BStype,BSshelf,BSkey,BSattr", 0, 41, 0, 0, 0},
    {"db.bodtextwx", &kBodtextwx, "BWtype,BWclient,BWkey,BWattr", 0, 41, 0, 0, 0},
    {"db.ixdate", &kIxdate, "IDdate,IDattr,IDvalue", 0, 0, 28, 0, 0},
    {"db.ixtext", &kIxtext, "ITword,ITattr,ITvalue", 0, 0, 0, 0, 0},
    {"db.ixtexthx", &kIxtexthx, "IHtype,IHword,IHattr,IHvalue", 0, 41, 0, 0, 0},
    {"db.uxtext", &kIxtext, "ITword,ITattr,ITvalue", 0, 37, 0, 0, 0},
    {"db.protect", &kProtect, "PRseq", 0, 0, 0, 0, 0},
    {"db.property", &kProperty, "PXname,PXsequence,PXatype,PXscope", 0, 34, 0, 0, 0},
    {"db.message", &kMessage, "MSlang,MSid", 0, 0, 0, 0, 0},
    {"db.sendq", &kSendq, "SQtaskid,SQseq", 0x3, 37, 0, 0, 0},
    {"db.sendq.pt", &kSendq, "SQtaskid,SQseq", 0x7, 37, 0, 0, 0},
    {"db.jnlack", &kJnlack, "JAid", 0x3, 38, 0, 0, 16},
    {"db.monitor", &kMonitor, "MOid", 0xB, 0, 0, 0, 128},
};

// ---- building -------------------------------------------------------------------

struct Catalog {
  // Indexed by table number, in step with kTables. The entries hold raw pointers to objects owned
  // by the two vectors below, so they are valid only as long as this Catalog is.
  DbTableDesc tables[DBT_COUNT];
  // Owns the current layouts, and is also handed to DbAttachOlderVersions. Holding them through
  // unique_ptr keeps each object at a fixed address when the vector grows, which the raw pointers
  // in tables and in the constructor's list rely on. Positions here do not match table numbers.
  std::vector<std::unique_ptr<DbRecordIo>> layouts;
  // One key description per table, even where the layout is shared. Declared after layouts so that
  // it is destroyed first, while the layouts the keys were built from still exist.
  std::vector<std::unique_ptr<DbRecordDb>> keys;

  // Running sum of what DbAttachOlderVersions returned, compared with DbOlderVersionCount() once
  // all tables are done. The initialiser runs before the constructor body, so BuildLayout can add
  // to it from the first call.
  int attached = 0;

  // Fills the tables in number order. For each row it finds or builds the layout, builds the key
  // from it, then stores the description, since each step needs the pointer made by the one
  // before. The count of older versions can be checked only after the loop, when every layout has
  // been built.
  Catalog() {
    // Remembers which specs have been built, matched by address. It is needed only during
    // construction; the objects themselves are owned by layouts, so dropping this list frees none
    // of them.
    std::vector<std::pair<const LayoutSpec*, DbRecordIo*>> built;
    for (int n = 0; n < DBT_COUNT; n++) {
      const TableSpec& t = kTables[n];
      // Stays null when no earlier row used the same spec, which is the signal to build it below.
      DbRecordIo* layout = nullptr;
      for (auto& b : built)
        if (b.first == t.layout) layout = b.second;
      // Only the first row that uses a spec builds it. Row 2, db.counters, builds kCounters; row
      // 3, db.nameval, finds it and shares the object. Building a spec again would also attach its
      // older versions again and count them twice in attached, so the check after the loop would
      // fail.
      if (!layout) {
        layout = BuildLayout(*t.layout);
        built.emplace_back(t.layout, layout);
      }
      // Built for every row because tables with one layout can order their records differently:
      // db.fix is keyed by FXjob,FXchange and db.fixrev by FXchange,FXjob, both over kFix. With
      // one push per row, the key of table n is keys[n].
      keys.push_back(std::make_unique<DbRecordDb>(*layout, t.key));
      // The initialiser is positional and its order is not that of TableSpec: introduced and
      // retired come before flags here. All three are uint32_t in the row, so take care when
      // editing either struct.
      tables[n] = DbTableDesc{t.name, keys.back().get(), layout, t.introduced, t.retired,
                              t.flags, t.cacheClass, t.residentPages};
    }
    // Every version of the chain table must belong to a current layout: a
    // row naming no layout would go unread.
    if (attached != DbOlderVersionCount()) {
      // A mismatch in either direction ends up here: an older version that no layout claimed, or
      // one that was attached more than once. The error is local because neither the constructor
      // nor Table() has a caller's Error to report to.
      Error e;
      e.Add(MsgDb::BadTypeAttr) << "older version of an unknown layout";
      DbFatal(&e);
    }
  }

  DbRecordIo* BuildLayout(const LayoutSpec& s) {
    auto io = std::make_unique<DbRecordIo>(s.trace, s.version, s.level);
    for (int i = 0; i < s.count; i++) io->AddField(s.fields[i].name, s.fields[i].type(), s.fields[i].direction);
    io->SetOffsets();
    if (&s == &kHave) {
      io->writeConverter = DbHaveWriteConverter;
      io->dataEncoder = DbHaveEncodeData;
      io->readFixup = DbHaveReadFixup;
    }
    attached += DbAttachOlderVersions(io.get(), &layouts);
    layouts.push_back(std::move(io));
    return layouts.back().get();
  }
};

// Gives access to the one Catalog, building it on the first call. Nothing that runs inside the
// Catalog constructor may call this or DbCatalog::Table, because entering the initialisation of a
// local static again from within itself is undefined behaviour.
const Catalog& TheCatalog() {
  // The language guarantees that a local static is initialised once even when several threads
  // arrive together; the others wait until the constructor is done. After that the object is
  // const, so the lookups need no lock of their own.
  static const Catalog c;
  return c;
}

}  // namespace

// The number is not checked: it must lie in 0..DBT_COUNT-1. The -1 that FindTable returns for an
// unknown name must be caught by the caller before it gets here. The reference stays valid until
// the static catalogue is destroyed at program exit.
const DbTableDesc& DbCatalog::Table(int number) { return TheCatalog().tables[number]; }

// Calls TheCatalog just for its effect of constructing the catalogue, so that the cost, and a
// fatal mismatch of older versions, come at a chosen moment instead of at the first table lookup.
// Further calls do no more work.
void DbCatalog::Build() { TheCatalog(); }

// Turns a table name, optionally followed by "%" and a partition, into a table number, or returns
// -1 with a message in e. A plain name must match exactly; a name with "%" may be shortened and
// must lead to a partitioned table. It reads kTables alone, so it works without building the
// catalogue. partition may be null, but e is used without a check on every failure.
int DbCatalog::FindTable(const StrPtr& name, Error* e, StrBuf* partition) {
  // Cleared before anything can fail, so a plain name or an error leaves it empty and not holding
  // text from an earlier call.
  if (partition) partition->Clear();
  // Find gives the offset of the "%", and a negative value means there is none. For "db.have.pt%7"
  // it is 10.
  int pct = name.Find("%");
  if (pct < 0) {
    // No shortened names and no partition test on this path: a partitioned table can be looked up
    // by its plain name, and partition then stays empty.
    for (int n = 0; n < DBT_COUNT; n++)
      if (name == kTables[n].name) return n;
    e->Add(MsgDb::TableUnknown) << name;
    return -1;
  }
  // The part before "%", given by pointer and length because no 0 byte follows it. With an offset
  // of 10 this is "db.have.pt".
  StrPtr base(name.Text(), static_cast<uint32_t>(pct));
  // Also controls both loops below: each runs only while nothing has been found, so an exact match
  // skips the prefix search entirely.
  int found = -1;
  // An exact name has to win over a longer one that comes earlier in the catalogue. For
  // "db.have%7" a prefix search alone would stop at db.haveview, which stands before db.have.
  for (int n = 0; n < DBT_COUNT && found < 0; n++)
    if (base == kTables[n].name) found = n;
  // Accepts a shortened name and takes the first row that begins with it, in catalogue order.
  // "db.have.p" gives db.have.pt, but "db.have." gives db.have.rp because that row comes first.
  for (int n = 0; n < DBT_COUNT && found < 0; n++)
    if (StrPtr(kTables[n].name).StartsWith(base)) found = n;
  if (found < 0) {
    // Reports the name as the caller wrote it, including the "%" and what follows, not just the
    // part that was searched for.
    e->Add(MsgDb::TableUnknown) << name;
    return -1;
  }
  // Tests only the row chosen above. When a shortened name fits several tables and the first is
  // not partitioned, the call fails without trying the later ones.
  if (!(kTables[found].flags & DBF_PARTITIONED)) {
    e->Add(MsgDb::NotPartitioned) << name;
    return -1;
  }
  // Takes everything after the first "%", so a second one would be part of the partition text. For
  // "db.have.pt%7" the length is 12 - 10 - 1 = 1, giving "7". When nothing follows the "%" the
  // length is 0, and the caller sees the same empty partition as for a plain name.
  if (partition) partition->Set(name.Text() + pct + 1, name.Length() - pct - 1);
  return found;
}
