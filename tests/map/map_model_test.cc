// Randomized model tests: lookups and translations through the index against
// a brute-force evaluation of the precedence rule over every line with an
// independent matcher; joins against the conjunction of their inputs;
// disambiguation against the original map; and hostile bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "map/mapjoin.h"
#include "map/mapstrings.h"
#include "map/pathmap.h"
#include "support/casemode.h"

namespace {

// ---- An independent model of patterns and the precedence rule ----

struct Tok {
  int kind;  // 1 char, 2 slash, 3 positional, 4 star, 5 dots
  char c;
  // Links a wildcard on one side to its partner on the other: the digit for %%n, 10 and up for
  // stars, 20 and up for dots, each counted from the left. Literals have -1.
  int slot;
};

// Splits a pattern from left to right, trying "..." first. In "...." the first three dots are a
// wildcard and the fourth is a literal. A "%%" without a digit after it stays two literal
// characters.
std::vector<Tok> Tokenize(const std::string& t) {
  std::vector<Tok> v;
  int stars = 0, dots = 0;
  for (size_t i = 0; i < t.size();) {
    if (t.compare(i, 3, "...") == 0) {
      v.push_back({5, 0, 20 + dots++});
      i += 3;
    } else if (t[i] == '%' && i + 2 < t.size() && t[i + 1] == '%' && isdigit((unsigned char)t[i + 2])) {
      v.push_back({3, 0, t[i + 2] - '0'});
      i += 3;
    } else if (t[i] == '*') {
      v.push_back({4, 0, 10 + stars++});
      i++;
    } else {
      v.push_back({t[i] == '/' ? 2 : 1, t[i], -1});
      i++;
    }
  }
  return v;
}

// Different bytes are equal only when folding is on, both are ASCII letters and their lower case
// agrees. The checks against 128 keep bytes of multibyte characters exact whatever the locale
// says.
bool Eq(bool fold, char a, char b) {
  return a == b || (fold && std::tolower((unsigned char)a) == std::tolower((unsigned char)b) &&
                    std::isalpha((unsigned char)a) && std::isalpha((unsigned char)b) &&
                    (unsigned char)a < 128 && (unsigned char)b < 128);
}

// Plain recursive backtracking: each wildcard tries its longest capture
// first, so captures agree with the engine's rule.
bool Rec(const std::vector<Tok>& t, size_t ti, const std::string& p, size_t pi, bool fold,
         std::vector<std::pair<size_t, size_t>>* caps) {
  // The match is anchored at both ends: once the pattern is used up, the path must be too.
  if (ti == t.size()) return pi == p.size();
  const Tok& k = t[ti];
  if (k.kind <= 2) return pi < p.size() && Eq(fold, k.c, p[pi]) && Rec(t, ti + 1, p, pi + 1, fold, caps);
  // max is the furthest point the wildcard may reach: the end of the path for "...", the next '/'
  // or the end for the others.
  size_t max = pi;
  if (k.kind == 5) {
    max = p.size();
  } else {
    while (max < p.size() && p[max] != '/') max++;
  }
  // Tries e from max down to pi inclusive, so the empty capture comes last. With pi 4 and max 6, e
  // is 6, 5 and 4. Decrementing inside the test keeps the unsigned counter from wrapping when pi
  // is 0.
  for (size_t e = max + 1; e-- > pi;) {
    (*caps)[ti] = {pi, e};
    if (Rec(t, ti + 1, p, e, fold, caps)) return true;
  }
  // Failed attempts leave their ranges in caps, so callers may read it only after a true result.
  return false;
}

// Lines are kept in insertion order, so the index in the vector equals the entry's Position() in
// the real map.
struct ModelLine {
  std::string left, right;
  int type;
};

// Returns the index of the deciding line or -1; *out gets the translation.
int ModelLookup(const std::vector<ModelLine>& lines, int side, const std::string& path, bool fold,
                std::string* out) {
  // Holds the indexes of all matching lines, newest first, with capsOf running parallel to it.
  // This is the order in which precedence is decided.
  std::vector<int> matches;
  std::vector<std::vector<std::pair<size_t, size_t>>> capsOf;
  for (int i = static_cast<int>(lines.size()) - 1; i >= 0; i--) {
    const std::string& pat = side == 0 ? lines[i].left : lines[i].right;
    auto toks = Tokenize(pat);
    std::vector<std::pair<size_t, size_t>> caps(toks.size());
    if (Rec(toks, 0, path, 0, fold, &caps)) {
      matches.push_back(i);
      capsOf.push_back(caps);
    }
  }
  // After the loop below, k is the first match that is not an '&' line. If that match is positive,
  // it wins. If it is an exclude, or there is none, the newest '&' match wins, provided there was
  // one. Matches of '&', '&', '-' therefore give matches[0], while '-', '&' gives no line because
  // k stays 0.
  int win = -1;
  size_t wi = 0;
  size_t k = 0;
  while (k < matches.size() && lines[matches[k]].type == MapAnd) k++;
  if (k < matches.size() && lines[matches[k]].type != MapExclude) {
    win = matches[k];
    wi = k;
  } else if (k > 0) {
    win = matches[0];
    wi = 0;
  }
  // With no deciding line, *out keeps whatever the caller had in it.
  if (win < 0) return -1;
  const std::string& from = side == 0 ? lines[win].left : lines[win].right;
  const std::string& to = side == 0 ? lines[win].right : lines[win].left;
  auto ft = Tokenize(from);
  out->clear();
  for (const Tok& t : Tokenize(to)) {
    if (t.kind <= 2) {
      out->push_back(t.c);
      continue;
    }
    // Finds the wildcard on the matched side with the same slot and copies what it captured. A
    // target wildcard without a partner adds nothing.
    for (size_t j = 0; j < ft.size(); j++) {
      if (ft[j].kind >= 3 && ft[j].slot == t.slot) {
        out->append(path, capsOf[wi][j].first, capsOf[wi][j].second - capsOf[wi][j].first);
        break;
      }
    }
  }
  return win;
}

// ---- Random maps and paths ----

const char* const kNames[] = {"a", "b", "ab", "x.c", "B", "abc", "a.h"};

// A small set of names and prefixes makes random paths hit random patterns often. With zero parts
// the path ends in '/', which tests empty captures. "//D/" and "B" differ from other entries by
// case only, so folding matters.
std::string RandomPath(std::mt19937& rng) {
  static const char* const kDepots[] = {"//d/", "//d/a/", "//D/", "//e/", "//d/ab/"};
  std::string p = kDepots[rng() % 5];
  int parts = rng() % 4;
  for (int i = 0; i < parts; i++) {
    if (i) p += "/";
    p += kNames[rng() % 7];
  }
  return p;
}

// A pattern and a matching right side with the same wildcard slots.
void RandomLine(std::mt19937& rng, std::string* left, std::string* right) {
  // The prefix "//d/a" has no closing slash, so a pattern may go on in the middle of a component.
  // The empty prefix lets a pattern start with a wildcard.
  static const char* const kPrefixes[] = {"//d/", "//d/a/", "//d/a", "//D/", "//e/", "//d/ab/",
                                          "", "//d/a/b/"};
  std::string l = kPrefixes[rng() % 8];
  std::string r = "//r";
  r += std::to_string(rng() % 3);
  r += '/';
  int dots = 0, stars = 0;
  // Keeps each %%n to one use per pattern. When the digit drawn is already taken, w stays empty
  // and the part becomes a plain name.
  bool usedPos[10] = {};
  int parts = 1 + rng() % 3;
  std::vector<std::string> wilds;
  for (int i = 0; i < parts; i++) {
    bool lastWild = false;
    int k = rng() % 8;
    std::string w;
    if (k == 0 && dots < 2) {
      w = "...";
      dots++;
    } else if (k == 1 && stars < 3) {
      w = "*";
      stars++;
    } else if (k == 2) {
      int d = 1 + rng() % 9;
      if (!usedPos[d]) {
        usedPos[d] = true;
        w = "%%" + std::to_string(d);
      }
    }
    if (!w.empty()) {
      // A literal before the wildcard now and then, never two wildcards in
      // a row.
      if (rng() % 2 && !l.empty() && l.back() != '/') l += "/";
      l += w;
      lastWild = true;
      wilds.push_back(w);
    }
    if (!lastWild || rng() % 2) {
      l += kNames[rng() % 7];
    }
    if (i + 1 < parts && rng() % 3) l += "/";
  }
  // Right side: the same wildcards in another order, separated by literals.
  std::shuffle(wilds.begin(), wilds.end(), rng);
  for (size_t i = 0; i < wilds.size(); i++) {
    r += 'w';
    r += std::to_string(i);
    r += wilds[i];
    r += '/';
  }
  r += "f";
  *left = l;
  *right = r;
}

std::vector<ModelLine> RandomMap(std::mt19937& rng, int n, bool ands, PathMap* m) {
  std::vector<ModelLine> lines;
  for (int i = 0; i < n; i++) {
    ModelLine l;
    RandomLine(rng, &l.left, &l.right);
    int t = rng() % 10;
    // Out of ten draws, five are includes, three excludes, one '@' and one either '&' or overlay.
    // Callers that pass ands as false get no '&' lines.
    l.type = t < 5 ? MapInclude : t < 8 ? MapExclude : t == 8 ? MapAt : (ands ? MapAnd : MapOverlay);
    // The unchecked Insert is used, and the same three values go into the model, so both hold
    // identical lines in identical order.
    m->Insert(l.left.c_str(), l.right.c_str(), l.type);
    lines.push_back(l);
  }
  return lines;
}

// A path that a pattern matches (mostly): each wildcard replaced by a
// random name, "..." now and then by two of them.
std::string Instantiate(const std::string& pattern, std::mt19937& rng) {
  std::string p;
  for (const Tok& t : Tokenize(pattern)) {
    if (t.kind <= 2) {
      // About one literal in sixteen is put in upper case, which should still match under folding
      // and usually fail without it.
      p.push_back(rng() % 16 ? t.c : (char)std::toupper((unsigned char)t.c));
    } else if (rng() % 4) {
      // This is skipped for about one wildcard in four, which leaves that capture empty.
      p += kNames[rng() % 7];
      if (t.kind == 5 && rng() % 2) p += std::string("/") + kNames[rng() % 7];
    }
  }
  return p;
}

// The seed comes from the clock unless KARVEX_SEED is set. It is printed before a test draws
// anything, so a failing run can be repeated.
uint32_t Seed() {
  uint32_t seed = static_cast<uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* s = getenv("KARVEX_SEED")) seed = static_cast<uint32_t>(atol(s));
  std::printf("seed %u (set KARVEX_SEED to repeat)\n", seed);
  return seed;
}

TEST(MapModel, IndexedLookupsMatchThePrecedenceRule) {
  uint32_t seed = Seed();
  std::mt19937 rng(seed);
  int savedCase = CaseMode();
  int total = 0, mapped = 0;
  for (int round = 0; round < 150; round++) {
    PathMap m;
    int mode = static_cast<int>(rng() % 3) - 1;
    m.SetCaseMode(mode);
    if (mode == -1) SetCaseMode(rng() % 2, false);
    bool fold = MapFolds(mode);
    auto lines = RandomMap(rng, 1 + rng() % 40, rng() % 2, &m);
    std::vector<std::string> sought;
    for (int k = 0; k < 60; k++) {
      int side = rng() % 4 == 0 ? 1 : 0;
      const ModelLine& some = lines[rng() % lines.size()];
      std::string path = rng() % 2 ? RandomPath(rng) : Instantiate(some.left, rng);
      if (side == 1) path = Instantiate(some.right, rng);
      if (side == 0) sought.push_back(path);
      std::string want;
      int win = ModelLookup(lines, side, path, fold, &want);
      StrBuf got;
      const PathMapEntry* e = m.Translate(side, path.c_str(), &got);
      total++;
      mapped += e != nullptr;
      ASSERT_EQ(e ? e->Position() : -1, win)
          << "seed " << seed << " round " << round << " path " << path;
      if (e) {
        ASSERT_EQ(got.String(), want) << "seed " << seed << " path " << path;
        ASSERT_EQ(m.Check(side, path.c_str()), e);
      }
    }
    // The same paths in the order a table scan meets them, each twice: one
    // after another, most share their start.
    std::sort(sought.begin(), sought.end());
    for (const std::string& path : sought) {
      std::string want;
      int win = ModelLookup(lines, 0, path, fold, &want);
      for (int twice = 0; twice < 2; twice++) {
        const PathMapEntry* e = m.Check(0, path.c_str());
        ASSERT_EQ(e ? e->Position() : -1, win) << "seed " << seed << " sorted path " << path;
      }
    }
    // Every line's own example paths too: turn the left pattern into a path.
    for (const ModelLine& l : lines) {
      std::string path;
      for (const Tok& t : Tokenize(l.left)) path += t.kind <= 2 ? std::string(1, t.c) : "q";
      std::string want;
      int win = ModelLookup(lines, 0, path, fold, &want);
      const PathMapEntry* e = m.Check(0, path.c_str());
      ASSERT_EQ(e ? e->Position() : -1, win) << "seed " << seed << " path " << path;
    }
  }
  SetCaseMode(savedCase, false);
  // The model is only worth something if many lookups hit.
  EXPECT_GT(mapped, total / 4) << mapped << " of " << total;
  std::printf("%d of %d lookups mapped\n", mapped, total);
}

TEST(MapModel, MapStringsCoverEveryMappedPath) {
  uint32_t seed = Seed();
  std::mt19937 rng(seed);
  for (int round = 0; round < 100; round++) {
    PathMap m;
    m.SetCaseMode(rng() % 2);
    RandomMap(rng, 1 + rng() % 30, false, &m);
    MapStrings s(m, MapLeft);
    // A string that began with its predecessor would be redundant, since the shorter prefix
    // already covers it.
    for (int i = 1; i < s.Count(); i++) {
      ASSERT_FALSE(s.Get(i).StartsWith(s.Get(i - 1))) << "seed " << seed;
    }
    for (int k = 0; k < 50; k++) {
      std::string path = RandomPath(rng);
      // Only one direction is promised. The strings are prefixes and can cover paths that the map
      // leaves out, so unmapped paths prove nothing.
      if (!m.Check(MapLeft, path.c_str())) continue;
      bool covered = false;
      for (int i = 0; i < s.Count() && !covered; i++) {
        StrPtr p = s.Get(i);
        // The length test comes first and keeps path[j] in range. An empty string passes both
        // tests and covers every path.
        covered = p.Length() <= path.size();
        for (uint32_t j = 0; covered && j < p.Length(); j++) {
          covered = Eq(s.Folded(), p[j], path[j]);
        }
      }
      ASSERT_TRUE(covered) << "seed " << seed << " path " << path;
    }
  }
}

TEST(MapModel, JoinSelectsWhatBothInputsSelect) {
  uint32_t seed = Seed();
  std::mt19937 rng(seed);
  for (int round = 0; round < 120; round++) {
    PathMap a, b;
    const int mode = rng() % 2;
    a.SetCaseMode(mode);
    b.SetCaseMode(mode);
    for (int i = 0, n = 1 + rng() % 6; i < n; i++) {
      std::string l, r;
      RandomLine(rng, &l, &r);
      a.Insert(l.c_str(), l.c_str(), rng() % 3 == 0 ? MapExclude : MapInclude);
    }
    for (int i = 0, n = 1 + rng() % 6; i < n; i++) {
      std::string l, r;
      RandomLine(rng, &l, &r);
      b.Insert(l.c_str(), "", rng() % 3 == 0 ? MapExclude : MapInclude);
    }
    auto j = PathMap::Join(a, MapLeft, b, MapLeft);
    ASSERT_FALSE(j->JoinError()) << "seed " << seed;
    // The index only rules out pairs that cannot intersect.
    MapJoinCounters().useIndex = false;
    auto full = PathMap::Join(a, MapLeft, b, MapLeft);
    MapJoinCounters().useIndex = true;
    StrBuf x, y;
    j->DumpTo("j", true, &x);
    full->DumpTo("j", true, &y);
    ASSERT_EQ(x.String(), y.String()) << "seed " << seed;
    // A join that maps no path maps none of the samples.
    const bool mapsAny = j->MapsAnyPath(MapLeft);
    for (int k = 0; k < 80; k++) {
      std::string path = RandomPath(rng);
      bool want = a.Check(MapLeft, path.c_str()) && b.Check(MapLeft, path.c_str());
      ASSERT_TRUE(mapsAny || !want) << "seed " << seed << " round " << round << " path " << path;
      StrBuf out;
      bool got = j->Translate(MapLeft, path.c_str(), &out) != nullptr;
      ASSERT_EQ(got, want) << "seed " << seed << " round " << round << " path " << path;
      if (got) {
        // The joined line's literals may come from b's spelling.
        std::string o = out.String();
        ASSERT_EQ(o.size(), path.size()) << "seed " << seed;
        for (size_t i = 0; i < o.size(); i++) ASSERT_TRUE(Eq(mode == 1, o[i], path[i]));
      }
    }
    bool any = false;
    for (int i = 0; i < j->Count(); i++) any = any || j->Get(i)->Type() != MapExclude;
    ASSERT_EQ(PathMap::Intersects(a, MapLeft, b, MapLeft), any);
  }
}

TEST(MapModel, DisambiguateKeepsLookups) {
  uint32_t seed = Seed();
  std::mt19937 rng(seed);
  for (int round = 0; round < 60; round++) {
    PathMap m;
    m.SetCaseMode(0);
    // Lines with equal sides, or with right sides of their own (where the
    // overlap must be on both sides to be cut).
    const bool sameSides = rng() % 2;
    for (int i = 0, n = 1 + rng() % 6; i < n; i++) {
      std::string l, r;
      RandomLine(rng, &l, &r);
      m.Insert(l.c_str(), sameSides ? l.c_str() : r.c_str(),
               rng() % 3 == 0 ? MapExclude : MapInclude);
    }
    // The copy is cut up while m stays as the reference for every lookup below.
    PathMap d(m);
    d.Disambiguate();
    for (int k = 0; k < 80; k++) {
      std::string path = RandomPath(rng);
      StrBuf x, y;
      const PathMapEntry* e = m.Translate(MapLeft, path.c_str(), &x);
      const PathMapEntry* f = d.Translate(MapLeft, path.c_str(), &y);
      ASSERT_EQ(e != nullptr, f != nullptr) << "seed " << seed << " path " << path;
      if (e) {
        ASSERT_EQ(x.String(), y.String());
      }
      // With right sides of their own, lines that overlap only on the left are not cut, so two
      // positive lines may match the same path. The stricter check holds for equal sides only.
      if (!sameSides) continue;
      // At most one positive line matches before an exclude does.
      int positives = 0;
      MapCaptures caps;
      // Scans from newest to oldest and stops at the first matching exclude. For //d/...,
      // //d/a/... and the excludes cut from them, a path under //d/a/ counts the newer line once
      // and then meets the exclude placed in front of the older one.
      for (int i = 0; i < d.Count(); i++) {
        const PathMapEntry* l = d.Get(i);
        if (l->Type() == MapExclude) {
          if (l->Left().Match(path.c_str(), &caps)) break;
          continue;
        }
        if (l->Left().Match(path.c_str(), &caps)) positives++;
      }
      ASSERT_LE(positives, 1) << "seed " << seed << " path " << path;
    }
  }
}

TEST(MapModel, HostileBytesNeverCrash) {
  uint32_t seed = Seed();
  std::mt19937 rng(seed);
  // Mixes the characters that form wildcards with a NUL and a byte above 127. Short random strings
  // then often hold broken or adjoining wildcards.
  const char alphabet[] = {'/', '.', '*', '%', '1', 'a', 'A', '\0', '\xff', '-'};
  auto junk = [&](int max) {
    std::string s;
    for (int i = 0, n = rng() % max; i < n; i++) s.push_back(alphabet[rng() % sizeof alphabet]);
    return s;
  };
  for (int round = 0; round < 200; round++) {
    PathMap m;
    m.SetCaseMode(rng() % 2);
    for (int i = 0, n = rng() % 8; i < n; i++) {
      std::string l = junk(16), r = junk(16);
      // The length is passed explicitly because a C string would end at the first NUL. The random
      // type runs from 0 to 6, one more than the 0 to 5 tested by LineTypeTable.
      m.Insert(StrPtr(l.data(), l.size()), StrPtr(r.data(), r.size()), rng() % 7);
    }
    for (int k = 0; k < 20; k++) {
      std::string p = junk(24);
      StrBuf out;
      m.Translate(rng() % 2, StrPtr(p.data(), p.size()), &out);
    }
    Error e;
    // The outcome is of no interest here or in the calls below. They only have to return, whatever
    // the patterns look like.
    m.ValidateSide(0, &e);
    MapStrings s(m, 0);
    PathMap other;
    std::string l = junk(12);
    other.Insert(StrPtr(l.data(), l.size()), "");
    PathMap::Join(m, 0, other, 0);
    PathMap::Compose(m, 1, other, 0);
  }
}

TEST(MapModel, ManyWildcardsStayFast) {
  // Unvalidated patterns with dozens of wildcards: matching is polynomial
  // and the intersection gives up with the join error instead of running on.
  std::string pat = "//d/";
  // The pattern ends in "b" and the path has none, so a match can fail only after every way of
  // spreading 120 letters over 16 wildcards is ruled out. Trying them one by one would never
  // finish.
  for (int i = 0; i < 16; i++) pat += "a...";
  pat += "b";
  std::string path = "//d/" + std::string(120, 'a');
  PathMap m;
  m.Insert(pat.c_str(), "");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(m.Check(MapLeft, path.c_str()), nullptr);
  PathMap other;
  other.Insert(("//d/" + std::string(40, 'a') + "...").c_str(), "");
  // (The step limit is lowered to keep the test quick; the default is
  // 2^20 steps for one pair.)
  MapJoinCounters().stepLimit = 20000;
  auto j = PathMap::Join(m, 0, other, 0);
  // The default is taken from a fresh MapJoinStats, so the number isn't repeated here.
  MapJoinCounters().stepLimit = MapJoinStats().stepLimit;
  EXPECT_TRUE(j->JoinError());
  // Giving up leaves no partial result: the join error comes with an empty map.
  EXPECT_EQ(j->Count(), 0);
  // Thousands of wildcards: the backtrack frames are bounded too.
  std::string wide = "//d/";
  for (int i = 0; i < 3000; i++) wide += "*/";
  PathMap w1, w2;
  w1.Insert(wide.c_str(), "");
  w2.Insert((wide + "...").c_str(), "");
  EXPECT_TRUE(PathMap::Join(w1, 0, w2, 0)->JoinError());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The bound is loose on purpose for slow machines, since exponential matching would overshoot it
  // by far.
  EXPECT_LT(secs, 20.0);
}

}  // namespace
