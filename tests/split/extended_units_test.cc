// The server routines of the extended split: a domain's view, the stash
// lookup and the job word indexer, on tables of a scratch root.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/dbtable.h"
#include "split/domainview.h"
#include "split/jobindex.h"
#include "split/stashlookup.h"
#include "tests/split/scratchroot.h"

namespace {

// A scratch root with the tables the routines use.
class Root : public ScratchRoot {
 public:
  explicit Root(int caseMode) : ScratchRoot(caseMode, {DBT_VIEW, DBT_STASH, DBT_IXTEXT}) {}

  void PutView(const char* name, int seq, int flag, const char* vfile, const char* dfile) {
    Put(DBT_VIEW, [&](const DbRecord& l, char* rec) {
      l.SetText(rec, l.MustFind("VIname"), StrPtr(name));
      l.SetInt(rec, l.MustFind("VIseq"), seq);
      l.SetInt(rec, l.MustFind("VImapflag"), flag);
      l.SetText(rec, l.MustFind("VIvfile"), StrPtr(vfile));
      l.SetText(rec, l.MustFind("VIdfile"), StrPtr(dfile));
    });
  }
  void PutStash(const std::string& client, const std::string& id, int kind, int seq) {
    Put(DBT_STASH, [&](const DbRecord& l, char* rec) {
      l.SetText(rec, l.MustFind("SSclient"), StrPtr(client));
      l.SetText(rec, l.MustFind("SSid"), StrPtr(id));
      l.SetInt(rec, l.MustFind("SStype"), kind);
      l.SetInt(rec, l.MustFind("SSseq"), seq);
    });
  }
};

// "left -> right" per line, oldest first, with the type symbol.
std::vector<std::string> Lines(const PathMap& m) {
  std::vector<std::string> out;
  for (int i = m.Count() - 1; i >= 0; i--) {
    const PathMapEntry* l = m.Get(i);
    std::string line(1, l->Symbol());
    line.append(l->Left().Text().Text(), l->Left().Text().Length()).append(" ");
    line.append(l->Right().Text().Text(), l->Right().Text().Length());
    out.push_back(line);
  }
  return out;
}

using Strings = std::vector<std::string>;

TEST(DomainView, LinesInSequenceOrderAndOnlyTheDomains) {
  Root root(1);
  // Inserted out of order, with neighbours whose names share a prefix.
  root.PutView("ws1", 2, 1, "//ws1/main/secret/...", "//depot/main/secret/...");
  root.PutView("ws1", 0, 0, "//ws1/main/...", "//depot/main/...");
  root.PutView("ws1", 1, 9, "//ws1/rel/...", "//depot/rel/...");  // unknown flag: an include
  root.PutView("ws10", 0, 0, "//ws10/...", "//other/...");
  root.PutView("ws", 0, 0, "//ws/...", "//other/...");
  root.PutView("ws0", 0, 5, "//ws0/...", "//other/...");

  PathMap view;
  DbArray lines(root.Table(DBT_VIEW)->Layout());
  Error e;
  DomainView(root.Table(DBT_VIEW), StrPtr("ws1"), &view, &lines, &e);
  ASSERT_FALSE(e.IsFailure());
  EXPECT_EQ(Lines(view), (Strings{" //depot/main/... //ws1/main/...", " //depot/rel/... //ws1/rel/...",
                                  "-//depot/main/secret/... //ws1/main/secret/..."}));
  EXPECT_EQ(lines.Count(), 3);
  // The later exclude hides part of the earlier include, on both sides.
  StrBuf out;
  EXPECT_NE(view.Translate(MapLeft, StrPtr("//depot/main/a.c"), &out), nullptr);
  EXPECT_EQ(out.String(), "//ws1/main/a.c");
  EXPECT_EQ(view.Check(MapLeft, StrPtr("//depot/main/secret/k.c")), nullptr);
  EXPECT_EQ(view.Check(MapRight, StrPtr("//ws1/main/secret/k.c")), nullptr);

  // Under case-insensitive order "WS1" is the same domain.
  DomainView(root.Table(DBT_VIEW), StrPtr("WS1"), &view, nullptr, &e);
  EXPECT_EQ(view.Count(), 3);
  // A domain without lines has an empty view; a previous view is cleared.
  DomainView(root.Table(DBT_VIEW), StrPtr("ws2"), &view, nullptr, &e);
  EXPECT_EQ(view.Count(), 0);
  DomainView(root.Table(DBT_VIEW), StrPtr("ws0"), &view, nullptr, &e);
  EXPECT_EQ(Lines(view), (Strings{"&//other/... //ws0/..."}));
  EXPECT_FALSE(e.IsFailure());
}

TEST(DomainView, CaseSensitiveNamesDiffer) {
  Root root(0);
  root.PutView("ws1", 0, 0, "//ws1/...", "//depot/...");
  PathMap view;
  Error e;
  DomainView(root.Table(DBT_VIEW), StrPtr("WS1"), &view, nullptr, &e);
  EXPECT_EQ(view.Count(), 0);
  DomainView(root.Table(DBT_VIEW), StrPtr("ws1"), &view, nullptr, &e);
  EXPECT_EQ(view.Count(), 1);
}

TEST(StashLookup, ReadsOnlyTheClientsRangeAndKeepsTheKind) {
  Root root(1);
  // Many other clients before and after, some sharing the prefix.
  for (int i = 0; i < 200; i++) {
    std::string n = std::to_string(i);
    root.PutStash("a" + n, "s", 0, 0);
    root.PutStash("ws1x" + n, "s", 0, 0);
  }
  root.PutStash("ws", "s", 0, 0);
  root.PutStash("ws10", "s", 0, 0);
  root.PutStash("ws1", "s1", 0, 0);
  root.PutStash("ws1", "s1", 1, 0);
  root.PutStash("ws1", "s1", 2, 0);
  root.PutStash("WS1", "s2", 0, 1);  // the same client under case-insensitive order

  DbTable* t = root.Table(DBT_STASH);
  const DbRecord& l = t->Layout();
  struct Case {
    const char* client;
    int kind;
    Strings ids;
  } const cases[] = {
      {"ws1", 0, {"s1", "s2"}}, {"Ws1", 1, {"s1"}}, {"ws1", 2, {"s1"}},
      {"ws1", 3, {}},           {"ws2", 0, {}},     {"ws", 0, {"s"}},
  };
  for (const Case& c : cases) {
    DbArray out(l);
    Error e;
    int64_t read = StashLookup(t, StrPtr(c.client), c.kind, &out, &e);
    ASSERT_FALSE(e.IsFailure());
    Strings ids;
    for (int i = 0; i < out.Count(); i++) {
      EXPECT_EQ(l.GetInt(out.Item(i), l.MustFind("SStype")), c.kind);
      ids.push_back(l.GetText(out.Item(i), l.MustFind("SSid")).String());
    }
    EXPECT_EQ(ids, c.ids) << c.client << " kind " << c.kind;
    // The client's records and the one that ends the range, not the table.
    EXPECT_LE(read, 5) << c.client;
  }
}

TEST(JobWords, Rule) {
  struct Case {
    std::string text;
    Strings words;
  } const cases[] = {
      {"Fix the Crash, crash! FIX it.", {"fix", "the", "crash", "it"}},
      {"a-b_c.d/e:f@g", {"a", "b", "c", "d", "e", "f", "g"}},
      {"2day 42 x9", {"2day", "42", "x9"}},
      // Non-ASCII bytes are word bytes, kept as they are; only ASCII folds.
      {"caf\xc3\xa9 Caf\xc3\xa9 CAF\xc3\x89", {"caf\xc3\xa9", "caf\xc3\x89"}},
      {"na\xc3\xafve,\xe6\x97\xa5\xe6\x9c\xac", {"na\xc3\xafve", "\xe6\x97\xa5\xe6\x9c\xac"}},
      {"", {}},
      {" \t\n,;!?", {}},
      {std::string(kMaxJobWord, 'w'), {std::string(kMaxJobWord, 'w')}},
      {std::string(kMaxJobWord + 1, 'w') + " tail", {"tail"}},
  };
  for (const Case& c : cases) EXPECT_EQ(JobWords(StrPtr(c.text)), c.words) << c.text;
}

TEST(JobWords, IndexPutsOneRecordPerWord) {
  Root root(1);
  DbTable* t = root.Table(DBT_IXTEXT);
  Error e;
  EXPECT_EQ(IndexJobText(t, StrPtr("job1"), 101, StrPtr("Disk full; disk FULL again"), &e), 3);
  EXPECT_EQ(IndexJobText(t, StrPtr("job1"), 105, StrPtr("disk"), &e), 1);
  EXPECT_EQ(IndexJobText(t, StrPtr("job2"), 101, StrPtr("disk"), &e), 1);
  ASSERT_FALSE(e.IsFailure());
  const DbRecord& l = t->Layout();
  char* rec = l.NewRecord();
  DbCursor c(t);
  Strings got;
  while (c.Next(rec, &e))
    got.push_back(l.GetText(rec, 0).String() + " " + std::to_string(l.GetInt(rec, 1)) + " " +
                  l.GetText(rec, 2).String());
  l.FreeRecord(rec);
  EXPECT_EQ(got, (Strings{"again 101 job1", "disk 101 job1", "disk 101 job2", "disk 105 job1", "full 101 job1"}));
}

}  // namespace
