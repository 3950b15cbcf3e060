#include "lbr/lbrnaming.h"

#include <locale.h>
#include <wctype.h>

#include "db/dmvtype.h"
#include "lbr/lbrpath.h"
#include "lbr/msglibrarian.h"
#include "support/casemode.h"
#include "support/charset.h"
#include "support/pathsys.h"

namespace {

locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

LbrNaming::LbrNaming(const StrPtr& depotRoot, bool relativeOnly)
    : depotRoot_(depotRoot), relativeOnly_(relativeOnly) {}

void LbrNaming::AddDepot(const StrPtr& name, int type, const StrPtr& map) {
  StrBuf left;
  left << "//" << name << "/...";
  depotMap_.Insert(left, map, MapInclude);
  if (type == 4) archiveMap_.Insert(left, left, MapInclude);
}

void LbrNaming::Load(DbTableSet* tables, Error* e) {
  if (e->IsFailure()) return;
  DbTable* depot = tables->GetDb(DBT_DEPOT, 2);
  bool locked = depot->LockMode() != 0;
  if (!locked) tables->LockAll(e);
  if (e->IsFailure()) return;
  {
    DbCursor c(depot);
    const DbRecord& l = depot->Layout();
    char* rec = l.NewRecord();
    while (c.Next(rec, e)) AddDepot(l.GetText(rec, 0), static_cast<int>(l.GetInt(rec, 1)), l.GetText(rec, 3));
    l.FreeRecord(rec);
  }
  if (!locked) tables->UnlockAll();
  // Both from the process, never from this root's own db.config: a split
  // target holds no configuration of its own (or a copy that a server of
  // another name reads differently), and its names must be those of the
  // source.
  fold_ = CaseMode() != 0;
  unicode_ = CharSetUnicode();
}

StrBuf LbrNaming::Lower(const StrPtr& s, bool unicode) {
  StrBuf out;
  if (!unicode || !Utf8Locale()) {
    out.Set(s);
    for (uint32_t i = 0; i < out.Length(); i++) {
      char c = out.Value()[i];
      if (c >= 'A' && c <= 'Z') out.Value()[i] = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.Text());
  const unsigned char* end = p + s.Length();
  while (p < end) {
    // One UTF-8 sequence; anything malformed is kept byte by byte.
    int n = *p < 0x80 ? 1 : (*p & 0xE0) == 0xC0 ? 2 : (*p & 0xF0) == 0xE0 ? 3 : (*p & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = n > 0 && end - p >= n;
    uint32_t cp = n == 1 ? *p : n == 2 ? (*p & 0x1F) : n == 3 ? (*p & 0x0F) : (*p & 0x07);
    for (int i = 1; ok && i < n; i++) {
      ok = (p[i] & 0xC0) == 0x80;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (!ok) {
      char c = static_cast<char>(*p);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.Extend(c);
      p++;
      continue;
    }
    uint32_t lo = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), Utf8Locale()));
    // Keep the length of the sequence: a lower case that needs another
    // length is left as it is.
    int m = lo < 0x80 ? 1 : lo < 0x800 ? 2 : lo < 0x10000 ? 3 : 4;
    if (m != n) lo = cp;
    char buf[4];
    if (n == 1) buf[0] = static_cast<char>(lo);
    else {
      for (int i = n - 1; i > 0; i--) {
        buf[i] = static_cast<char>(0x80 | (lo & 0x3F));
        lo >>= 6;
      }
      static const unsigned char lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
      buf[0] = static_cast<char>(lead[n] | lo);
    }
    out.Append(buf, static_cast<uint32_t>(n));
    p += n;
  }
  return out;
}

bool LbrNaming::Map(const StrPtr& lbrFile, StrBuf* local, Error* e) const {
  if (e->IsFailure()) return false;
  // A name not in depot syntax matches no depot's mapping.
  bool depotSyntax = lbrFile.Length() >= 2 && lbrFile[0] == '/' && lbrFile[1] == '/';
  if (depotSyntax && !LbrPath::CheckName("lbrFile", lbrFile, LBRPATH_DEPOT, e)) return false;
  StrBuf out;
  if (!depotSyntax || !depotMap_.Translate(MapLeft, lbrFile, &out)) {
    e->Add(MsgLibrarian::CantMap) << lbrFile;
    return false;
  }
  if (fold_) out = Lower(out, unicode_);
  // The depot map (a depot's DPmap, or its name in the target) makes the
  // rest of the name: checked as a local path of its own.
  int form = relativeOnly_ ? LBRPATH_RELATIVE : LBRPATH_ABSOLUTE;
  if (const char* fault = LbrPath::Fault(out, form)) {
    e->Add(MsgLibrarian::PathRefused) << "depot map of lbrFile" << lbrFile << out << fault;
    return false;
  }
  local->Set(out);
  return true;
}

bool LbrNaming::InArchiveDepot(const StrPtr& lbrFile) const {
  return archiveMap_.Count() > 0 && archiveMap_.Check(MapLeft, lbrFile) != nullptr;
}

std::unique_ptr<Lbr> LbrNaming::Make(const StrPtr& lbrFile, const StrPtr& lbrRev, int lbrType,
                                     Error* e) const {
  StrBuf local;
  if (!Map(lbrFile, &local, e)) return nullptr;
  switch (lbrType & LBR_KIND_MASK) {
    case LBR_BINARY:
    case LBR_COMPRESS:
    case LBR_UNCOMPRESS:
      // "<path>,d/<lbrRev>": the revision is one file name.
      if (!LbrPath::CheckName("lbrRev", lbrRev, LBRPATH_ONE, e)) return nullptr;
      break;
    default: break;
  }
  auto l = Lbr::Create(lbrType, lbrFile, depotRoot_, local, lbrRev, e);
  if (!l) return nullptr;
  l->SetCaseFold(fold_);
  StrBuf file = l->FileName();
  if (file.Empty()) return l;  // the kind keeps no file (purged, trigger-held)
  // An absolute local path (a source depot map that names its own tree)
  // is held below that tree by the name rules alone.
  StrPtr root = local.Length() && local[0] == '/' ? StrPtr() : StrPtr(depotRoot_);
  StrBuf value;
  value << lbrFile << "#" << lbrRev;
  if (!LbrPath::CheckInside("lbrFile#lbrRev", value, root, file, relativeOnly_, remember_ ? &walked_ : nullptr, e))
    return nullptr;
  return l;
}

void LbrNaming::Dump() const { depotMap_.Dump("LbrHandle"); }
