// Test data holding records of older stored layouts.
//
// The program writes records in the current version only, so tests build
// older ones here: the data string of a record is encoded as an older
// version of its table (the version's down converter fills the fields only
// that version has) and put into the table file with the B-tree directly,
// beside the table layer's normal write path.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "db/dbcatalog.h"

// Sets fields that only the older version has (after its down converter),
// in a scratch record of that version's layout.
using DbOlderExtras = std::function<void(const DbRecordIo& version, char* scratch)>;

// The data string of rec (a record of table n's current layout) stored as
// version `version` of the table's chain. REQUIRES: the chain has it.
std::string EncodeOlderData(int n, int version, const char* rec, const DbOlderExtras& extras = nullptr);

// Rewrites the data strings of table n of root in place: each record (in
// key order, counted from 0) is stored as the version versionFor returns,
// or left as it is for -1. Returns "" or what went wrong.
using DbVersionFor = std::function<int(int index, const char* rec)>;
std::string RewriteTableVersions(const std::string& root, int n, const DbVersionFor& versionFor,
                                 const DbOlderExtras& extras = nullptr);

// The same, with the new data string made by dataFor from the record and
// its stored data string ("" keeps it). For damaged records.
using DbDataFor = std::function<std::string(int index, const char* rec, const std::string& data)>;
std::string RewriteTableData(const std::string& root, int n, const DbDataFor& dataFor);

// A record of table n with a distinct value in every field, made from seed
// (old 4-byte forms and 1-byte fields get values that fit them).
void FillSampleRecord(int n, char* rec, int seed);

// The unpartitioned tables whose layout has older versions, each once per
// layout (the first table of the catalogue that uses it).
std::vector<int> TablesWithChains();

// Builds the old-records root: for every table of TablesWithChains, one
// record per version of its chain (current included), each stored in that
// version. Returns "" or what went wrong.
std::string BuildOldRecordsRoot(const std::string& root);
