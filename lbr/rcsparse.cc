// Parsing of RCS archives (see rcsarchive.h for the layout).
#include <cinttypes>
#include <string>
#include <unordered_map>

#include "lbr/msglbr.h"
#include "lbr/rcsarchive.h"
#include "lbr/rcslex.h"
#include "support/debug.h"

// Recursive descent over the lexer's tokens, filling the archive a_ directly. Admin reads the
// header phrases and, through Delta, the revision entries up to "desc"; Deltas then attaches log
// and text to the nodes made there, so this order is fixed. No token can be put back: each method
// consumes what it examines. Methods report through the Error and return early, leaving in a_
// whatever was read before the failure.
class RcsArchive::Parser {
 public:
  Parser(RcsArchive* a, std::shared_ptr<RcsSource> src) : a_(a), lex_(std::move(src)) {}

  void Run(const StrPtr& stopAfter, Error* e) {
    if (DebugLevel(DT_RCS) >= 2) DebugPrintf("*** - archive header - ***\n");
    Admin(e);
    if (!e->IsFailure()) {
      if (DebugLevel(DT_RCS) >= 2) DebugPrintf("*** - revision logs - ***\n");
      // Only a read of a revision that the trunk holds (the head relates to
      // it as EQUAL or UP) may stop early: other paths need later texts.
      StrPtr stop;
      // Without a head, stop remains empty and all texts are read.
      if (!stopAfter.Empty() && !a_->head_.Empty()) {
        RcsRevRel r = RcsRevCmp(a_->head_, stopAfter);
        if (r == RCS_EQUAL || r == RCS_UP) stop = stopAfter;
      }
      Deltas(stop, e);
    }
    // Added last, so the line number follows the message that tells what went wrong.
    if (e->IsFailure()) e->Add(MsgLbr::ParseError) << lex_.Line();
  }

 private:
  // Scans a token and checks it is want.
  bool Expect(int want, Error* e) {
    int t = lex_.Next(e);
    if (e->IsFailure()) return false;
    if (t == want) return true;
    e->Add(MsgLbr::Expected) << RcsTokenName(want) << RcsTokenName(t);
    return false;
  }
  // A plain word where a name is wanted: keywords are words too.
  static bool IsName(int t) { return t == RT_NAME || (t >= RT_HEAD && t <= RT_TEXT) || t >= RT_BRANCH; }
  // An author called "log" or a state called "next" is accepted, although the lexer returns a
  // keyword for it. A word of digits alone is RT_REV and is refused.
  bool ExpectName(StrBuf* out, Error* e) {
    int t = lex_.Next(e);
    if (e->IsFailure()) return false;
    if (!IsName(t) || t == RT_STRING || t == RT_REV) {
      e->Add(MsgLbr::Expected) << RcsTokenName(RT_NAME) << RcsTokenName(t);
      return false;
    }
    out->Set(lex_.Word());
    return true;
  }
  void TraceField(const char* field, const StrPtr& value) {
    if (DebugLevel(DT_RCS) >= 4) DebugPrintf(": %s: %s\n", field, StrBuf(value).Text());
  }
  // Gives the length only, since a text may be large.
  void TraceString(const char* field, const RcsString& s) {
    if (DebugLevel(DT_RCS) >= 4) DebugPrintf(": %s: %lld bytes\n", field, static_cast<long long>(s.length));
  }

  // Optional revision then ";".
  void OptionalRev(StrBuf* out, Error* e) {
    int t = lex_.Next(e);
    if (e->IsFailure()) return;
    if (t == RT_SEMI) { out->Clear(); return; }
    if (t != RT_REV) { e->Add(MsgLbr::ExpectedOptionalRev); return; }
    out->Set(lex_.Word());
    Expect(RT_SEMI, e);
  }

  // The string is required, but may be empty, written "@@".
  void StringThenSemi(RcsString* out, const char* field, Error* e) {
    if (!Expect(RT_STRING, e)) return;
    *out = lex_.String();
    TraceString(field, *out);
    Expect(RT_SEMI, e);
  }

  // Reads up to the ";" and replaces the old items. "rel1:1.2 rel2:1.4;" gives two items: each
  // word starts one, and the revision after ":" goes to the item started last. A revision without
  // ":" starts an item that has no name.
  void List(std::vector<RcsItem>* items, Error* e) {
    items->clear();
    for (;;) {
      int t = lex_.Next(e);
      if (e->IsFailure()) return;
      if (t == RT_SEMI) return;
      if (t == RT_COLON) {
        if (!Expect(RT_REV, e)) return;
        // A leading ":" has no item to belong to, so a nameless one is made.
        if (items->empty()) items->emplace_back();
        items->back().rev.Set(lex_.Word());
      } else if (t == RT_REV) {
        items->emplace_back();
        items->back().rev.Set(lex_.Word());
      } else if (t == RT_COMMA) {
        items->emplace_back();
        if (!ExpectName(&items->back().name, e)) return;
      } else if (IsName(t) && t != RT_STRING && t != RT_REV) {
        items->emplace_back();
        items->back().name.Set(lex_.Word());
      } else {
        e->Add(MsgLbr::ExpectedSemicolon);
        return;
      }
    }
  }

  // Takes the phrases in any order, and a repeated one overwrites the earlier value. Only "desc"
  // ends the loop normally; the end of the file before it falls to the default case and is an
  // error, so an empty file fails too.
  void Admin(Error* e) {
    for (;;) {
      int t = lex_.Next(e);
      if (e->IsFailure()) return;
      switch (t) {
        case RT_HEAD:
          if (!Expect(RT_REV, e)) return;
          a_->head_.Set(lex_.Word());
          TraceField("head", a_->head_);
          Expect(RT_SEMI, e);
          break;
        case RT_BRANCH: OptionalRev(&a_->branch_, e); break;
        case RT_ACCESS: List(&a_->access_, e); break;
        case RT_SYMBOLS: List(&a_->symbols_, e); break;
        case RT_LOCKS: List(&a_->locks_, e); break;
        case RT_STRICT: a_->strict_ = true; Expect(RT_SEMI, e); break;
        case RT_COMMENT: StringThenSemi(&a_->comment_, "comment", e); break;
        case RT_EXPAND: StringThenSemi(&a_->expand_, "expand", e); break;
        // The word is checked but not kept.
        case RT_FORMAT: {
          int w = lex_.Next(e);
          if (!e->IsFailure() && !IsName(w) && w != RT_REV) {
            e->Add(MsgLbr::Expected) << RcsTokenName(RT_NAME) << RcsTokenName(w);
          }
          if (!e->IsFailure()) Expect(RT_SEMI, e);
          break;
        }
        // Takes a string with no ";" after it, and does not keep it.
        case RT_EXT: Expect(RT_STRING, e); break;
        case RT_REV: Delta(e); break;
        case RT_DESC:
          if (Expect(RT_STRING, e)) {
            a_->desc_ = lex_.String();
            TraceString("desc", a_->desc_);
          }
          return;
        default: e->Add(MsgLbr::ExpectedDesc); return;
      }
      if (e->IsFailure()) return;
    }
  }

  void Delta(Error* e) {
    // Delta entries are looked up in a map while parsing: a linear lookup
    // of every new number would make parsing quadratic.
    StrBuf num(lex_.Word());
    // A number seen before gets its node back, and the new entry overwrites that node's fields.
    // The node pointers stay valid while nodes_ grows, since it holds the nodes through
    // unique_ptr.
    RcsNode*& slot = entries_[std::string(num.View())];
    if (!slot) slot = a_->NewNode(num, a_->nodes_.empty() ? nullptr : a_->nodes_.back().get());
    RcsNode* n = slot;
    if (DebugLevel(DT_RCS) >= 2) DebugPrintf("rev %s = %x\n", num.Text(), n->hash);
    // The lexer has no date token: a date is digits and dots, hence RT_REV.
    if (!Expect(RT_DATE, e) || !Expect(RT_REV, e)) return;
    n->date.Set(lex_.Word());
    TraceField("date", n->date);
    if (!Expect(RT_SEMI, e) || !Expect(RT_AUTHOR, e) || !ExpectName(&n->author, e)) return;
    TraceField("author", n->author);
    if (!Expect(RT_SEMI, e) || !Expect(RT_STATE, e) || !ExpectName(&n->state, e)) return;
    TraceField("state", n->state);
    if (!Expect(RT_SEMI, e) || !Expect(RT_BRANCHES, e)) return;
    // Keeps a repeated entry from adding to the branches of the first.
    n->branches.clear();
    for (;;) {
      int t = lex_.Next(e);
      if (e->IsFailure()) return;
      if (t == RT_SEMI) break;
      if (t != RT_REV) {
        e->Add(MsgLbr::Expected) << RcsTokenName(RT_SEMI) << RcsTokenName(t);
        return;
      }
      n->branches.emplace_back(lex_.Word());
      TraceField("branches", lex_.Word());
    }
    if (!Expect(RT_NEXT, e)) return;
    // A bare "next ;" leaves next empty, which marks the end of the chain.
    OptionalRev(&n->next, e);
    TraceField("next", n->next);
  }

  // Reads blocks of number, log and text until the end of the file or the stop revision. The
  // blocks may come in any order, but each number needs an entry from Admin. A node whose block is
  // absent is not reported here.
  void Deltas(const StrPtr& stopAfter, Error* e) {
    for (;;) {
      int t = lex_.Next(e);
      if (e->IsFailure() || t == RT_EOF) return;
      if (t != RT_REV) {
        e->Add(MsgLbr::ExpectedEof);
        return;
      }
      // A copy, because scanning "log" and "text" replaces Word() before the number is used again
      // below.
      StrBuf num(lex_.Word());
      RcsNode* n = a_->Find(num);
      if (!n) {
        e->Add(MsgLbr::NoSuchRevision) << num;
        e->Add(MsgLbr::LogWithoutRevision);
        return;
      }
      if (!Expect(RT_LOG, e) || !Expect(RT_STRING, e)) return;
      // Taken before the text is scanned, since String() holds just the latest string.
      RcsString log = lex_.String();
      if (!Expect(RT_TEXT, e) || !Expect(RT_STRING, e)) return;
      // The first block wins. The check comes after both strings are consumed, so the lexer
      // already stands at the next number.
      if (n->hasText) {
        if (DebugLevel(DT_RCS) >= 2) DebugPrintf("rev %s duplicate log! ignoring duplicate\n", num.Text());
        continue;
      }
      n->log = log;
      n->text = lex_.String();
      n->hasText = true;
      TraceString("log", n->log);
      TraceString("text", n->text);
      // Tested after the text is stored, so the wanted revision is complete and the blocks after
      // it are not scanned at all.
      if (!stopAfter.Empty() && num == stopAfter) return;
    }
  }

  RcsArchive* a_;
  RcsLexer lex_;
  // Keys are own copies of the numbers; the nodes belong to the archive.
  std::unordered_map<std::string, RcsNode*> entries_;
};

// A file that cannot be mapped fails here without a ParseError line. The archive keeps src_, and
// the strings parsed from it refer to that source by offset and length.
void RcsArchive::Parse(const StrPtr& stopAfter, Error* e) {
  if (DebugLevel(DT_RCS) >= 2) DebugPrintf("rcsVfile (read) %s\n", path_.Text());
  src_ = RcsSource::MapFile(path_, e);
  if (e->IsFailure()) return;
  Parser p(this, src_);
  p.Run(stopAfter, e);
}
