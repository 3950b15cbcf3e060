/*
 * Seeks to the start of one client's key range and scans forward, appending matching records until
 * the client changes.
 */
#include "split/stashlookup.h"

int64_t StashLookup(DbTable* table, const StrPtr& client, int kind, DbArray* out, Error* e) {
  if (e->IsFailure()) return 0;
  const DbRecord& l = table->Layout();
  const int fClient = l.MustFind(StrPtr("SSclient"));
  const int fType = l.MustFind(StrPtr("SStype"));
  char* want = l.NewRecord();
  char* rec = l.NewRecord();
  // Lowest values go in first; set after the client name, they would wipe it and the seek would
  // start elsewhere.
  l.SetLowest(want);
  l.SetText(want, fClient, client);
  const DbvType& clientType = *l.Field(fClient).type;
  DbCursor cursor(table);
  cursor.Seek(want);
  int64_t read = 0;
  while (cursor.Next(rec, e)) {
    read++;
    if (clientType.Compare(l.Value(rec, fClient), l.Value(want, fClient)) != 0) break;
    if (l.GetInt(rec, fType) != kind) continue;
    if (!out->Append(rec, e)) break;
  }
  l.FreeRecord(rec);
  l.FreeRecord(want);
  return read;
}
