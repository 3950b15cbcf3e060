/*
 * Builds a domain's PathMap by seeking db.view to the lowest key the domain can have and reading
 * forward until the name changes.
 */
#include "split/domainview.h"

int DomainViewLineType(int64_t mapflag) {
  // With the values 0 to 5, a flag of 3 stays 3, while 6 or -1 becomes MapInclude.
  return mapflag >= MapInclude && mapflag <= MapAnd ? static_cast<int>(mapflag) : MapInclude;
}

void DomainView(DbTable* table, const StrPtr& name, PathMap* view, DbArray* lines, Error* e) {
  view->Clear();
  if (e->IsFailure()) return;
  const DbRecord& l = table->Layout();
  const int fName = l.MustFind(StrPtr("VIname"));
  const int fFlag = l.MustFind(StrPtr("VImapflag"));
  const int fVfile = l.MustFind(StrPtr("VIvfile"));
  const int fDfile = l.MustFind(StrPtr("VIdfile"));
  char* want = l.NewRecord();
  char* rec = l.NewRecord();
  // The first line of the domain: its name with the lowest sequence number.
  l.SetLowest(want);
  l.SetText(want, fName, name);
  DbCursor cursor(table);
  cursor.Seek(want);
  const DbvType& nameType = *l.Field(fName).type;
  while (cursor.Next(rec, e)) {
    // The seek lands on a later domain when this one has no lines; the view then stays empty.
    if (nameType.Compare(l.Value(rec, fName), l.Value(want, fName)) != 0) break;
    view->Insert(l.GetText(rec, fDfile), l.GetText(rec, fVfile),
                 DomainViewLineType(l.GetInt(rec, fFlag)));
    if (lines && !lines->Append(rec, e)) break;
  }
  l.FreeRecord(rec);
  l.FreeRecord(want);
}
