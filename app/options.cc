/*
 * Turns the command line into a list of (code, value) entries in the order given, and answers the
 * checks made on option values afterwards. Parse and ParseFor both hand the walk over argv to Run,
 * which looks a name or letter up in the option table and passes its value to Store, or passes the
 * definition to Explain when "explain" came before it. Problems are added to the caller's Error,
 * and the walk ends at the first failure. Get then reads the entries by code, and the functions at
 * the end of the file build the split flags, case mode and change bounds on top of it.
 */
#include "app/options.h"

#include <cstring>
#include <vector>

#include "app/runoptions.h"
#include "support/msgkarvex.h"

const std::vector<OptionDef>& KarvexOptions() {
  // Built on the first call and kept for the life of the program, so the pointers that FindLong
  // and FindShort return stay valid. The split flags row has two kinds: "--split-flags cl" takes
  // the next argument, while "-S cl" does not.
  static const std::vector<OptionDef> defs = {
      {"force", 'f', 'f', OPT_FLAG, OPT_FLAG, &MsgOptions::Force},
      {"skip-archive", 'a', 'a', OPT_FLAG, OPT_FLAG, &MsgOptions::SkipArchive},
      {"help", 'h', 'h', OPT_FLAG, OPT_FLAG, &MsgOptions::Help},
      {"version", 'V', 'V', OPT_FLAG, OPT_FLAG, &MsgOptions::Version},
      {"root", 'r', 'r', OPT_TEXT, OPT_TEXT, &MsgOptions::Root},
      {"split-flags", 'S', 'S', OPT_TEXT, OPT_ATTACHED, &MsgOptions::SplitFlags},
      {"verbose", 'v', 'v', OPT_NUMBER, OPT_NUMBER, &MsgOptions::Verbose},
      {"exact-archive", 'l', 'l', OPT_FLAG, OPT_FLAG, &MsgOptions::ExactArchive},
      {"after", 'A', 'A', OPT_NUMBER, OPT_NUMBER, &MsgOptions::After},
      {"upto", 'B', 'B', OPT_NUMBER, OPT_NUMBER, &MsgOptions::Upto},
      {"case-insensitive", 'C', 'C', OPT_NUMBER, OPT_NUMBER, &MsgOptions::CaseInsensitive},
      {"mapfile", 'm', 'm', OPT_TEXT, OPT_TEXT, &MsgOptions::MapFile},
      {"target", 't', 't', OPT_TEXT, OPT_TEXT, &MsgOptions::Target},
      {"verify-source", 0, OPT_VERIFY_SOURCE, OPT_FLAG, OPT_FLAG, &MsgOptions::VerifySource},
      {"resume", 0, OPT_RESUME, OPT_FLAG, OPT_FLAG, &MsgOptions::Resume},
      {"targets", 0, OPT_TARGETS, OPT_TEXT, OPT_TEXT, &MsgOptions::Targets},
      {"jobs", 'j', 'j', OPT_NUMBER, OPT_NUMBER, &MsgOptions::Jobs},
      {"no-progress", 0, OPT_NO_PROGRESS, OPT_FLAG, OPT_FLAG, &MsgOptions::NoProgress},
      {"progress", 0, OPT_PROGRESS, OPT_NUMBER, OPT_NUMBER, &MsgOptions::Progress},
      {"summary", 0, OPT_SUMMARY, OPT_TEXT, OPT_TEXT, &MsgOptions::Summary},
      {"vantle-slice", 'z', 'z', OPT_FLAG, OPT_FLAG, &MsgOptions::VantleSlice},
      {"vantle-changes", 0, OPT_VANTLE_CHANGES, OPT_TEXT, OPT_TEXT, &MsgOptions::VantleChanges},
      {"vantle-log", 0, OPT_VANTLE_LOG, OPT_TEXT, OPT_TEXT, &MsgOptions::VantleLog},
      {"vantle-progress", 0, OPT_VANTLE_PROGRESS, OPT_NUMBER, OPT_NUMBER, &MsgOptions::VantleProgress},
      {"vantle-stats", 0, OPT_VANTLE_STATS, OPT_FLAG, OPT_FLAG, &MsgOptions::VantleStats},
  };
  return defs;
}

// Names match in full, with no abbreviations. karvex's own table is searched first, so it wins
// over an entry of the same name in own_.
const OptionDef* OptionSet::FindLong(const StrPtr& name) const {
  for (const OptionDef& d : KarvexOptions())
    if (d.longName && name == d.longName) return &d;
  if (own_)
    for (const OptionDef& d : *own_)
      if (d.longName && name == d.longName) return &d;
  return nullptr;
}

// The character must not be 0: the first loop has no test for a missing short letter, so 0 would
// match the first long-only row. Run keeps to this because it stops at the end of the argument.
const OptionDef* OptionSet::FindShort(char c) const {
  for (const OptionDef& d : KarvexOptions())
    if (d.shortName == c) return &d;
  if (own_)
    for (const OptionDef& d : *own_)
      if (d.shortName && d.shortName == c) return &d;
  return nullptr;
}

// Optional white space, optional sign, digits and nothing else, converting
// without overflow to a value of at least 0.
static bool NonNegativeNumber(const StrPtr& v) {
  int64_t n;
  return v.StrictAtoi64(&n) && n >= 0;
}

// A null def means that the whole list is wanted. Setting explained_ keeps Run from complaining
// about the arguments it leaves unread after the help.
void OptionSet::Explain(const OptionDef* def, Error* e) {
  explained_ = true;
  if (def) {
    e->Add(*def->help);
  } else {
    std::vector<const MessageDef*> all;
    for (const OptionDef& d : KarvexOptions()) all.push_back(d.help);
    if (own_)
      for (const OptionDef& d : *own_) all.push_back(d.help);
    // An Error holds a bounded number of messages (the newest replaces the
    // last when it is full), so a list longer than the room left ends in
    // one message holding the remaining lines, newest first as the report
    // prints messages: the report's text is the same as one message each.
    int room = Error::kMaxMessages - e->MessageCount() - (own_ ? 0 : 1);
    if (room < 1) room = 1;
    // When the list does not fit, one slot is kept for the joined message. With 25 texts and room
    // for 8, single is 7, and texts 24 down to 7 share the eighth message.
    size_t single = all.size() <= static_cast<size_t>(room) ? all.size() : static_cast<size_t>(room - 1);
    for (size_t i = 0; i < single; i++) e->Add(*all[i]);
    if (single < all.size()) {
      StrBuf lines;
      for (size_t i = all.size(); i-- > single;) {
        Error one;
        one.Add(*all[i]);
        StrBuf text;
        one.Format(&text, 0);
        if (lines.Length()) lines << "\n\t";
        lines << text;
      }
      e->Add(MsgOptions::OptionLines) << lines;
    }
  }
  if (!own_) e->Add(MsgKarvex::UsageShort);
}

// The kind follows the form the option was written in, not the option alone. A refused value adds
// an error and no entry, which ends Run's loops.
void OptionSet::Store(const OptionDef& def, const StrPtr& value, bool isLong, Error* e) {
  OptionKind kind = isLong ? def.longKind : def.shortKind;
  if (kind == OPT_NUMBER && !NonNegativeNumber(value)) {
    StrBuf name;
    if (isLong) name << "-" << def.longName;
    else name.Extend(def.shortName);
    e->Add(MsgOptions::NeedsNumber) << name;
    return;
  }
  // Repeated options take an entry each, so the limit counts uses and not distinct options.
  if (static_cast<int>(entries_.size()) >= kMaxEntries) {
    e->Add(MsgOptions::TooManyOptions);
    return;
  }
  entries_.push_back(Entry{def.code, 0, value});
}

// Starts at 1 to pass over the program name. Explain may have added the usage line already, hence
// the test before adding it. Earlier entries are not cleared, so use a fresh OptionSet for each
// command line.
void OptionSet::Parse(int argc, char** argv, Error* e) {
  own_ = nullptr;
  Run(1, argc, argv, e);
  if (e->IsFailure() && !e->Contains(MsgKarvex::UsageShort)) e->Add(MsgKarvex::UsageShort);
}

// The list is kept by pointer and must live until this call returns; Get and Has do not read it
// afterwards.
void OptionSet::ParseFor(int first, int argc, char** argv, const std::vector<OptionDef>& own, Error* e) {
  own_ = &own;
  Run(first, argc, argv, e);
}

void OptionSet::Run(int first, int argc, char** argv, Error* e) {
  static const char kTrue[] = "true";
  int i = first;
  while (i < argc && !e->IsFailure()) {
    const char* arg = argv[i];
    // The first word without a dash, or a lone "-", ends the options; whatever is left is reported
    // after the loop. A bare "--" is no end marker here: its empty name goes through the lookup
    // like any other.
    if (arg[0] != '-' || arg[1] == 0) break;
    i++;
    if (arg[1] == '-') {
      // Long option: the name runs to the end or to the first "=".
      const char* name = arg + 2;
      const char* eq = std::strchr(name, '=');
      StrPtr n(name, static_cast<uint32_t>(eq ? eq - name : std::strlen(name)));
      if (n == "explain") {
        if (eq) {
          e->Add(MsgOptions::UnexpectedArguments);
          break;
        }
        // The flag outlives this argument, so the option that follows is explained instead of
        // stored, whether it is long or short.
        explainNext_ = true;
        continue;
      }
      const OptionDef* def = FindLong(n);
      if (!def) {
        if (explainNext_) {
          explainNext_ = false;
          Explain(nullptr, e);
          break;
        }
        StrBuf opt("-");
        opt.Append(n);
        e->Add(MsgOptions::InvalidOption) << opt;
        break;
      }
      if (explainNext_) {
        explainNext_ = false;
        Explain(def, e);
        break;
      }
      if (def->longKind == OPT_FLAG) {
        if (eq) {
          e->Add(MsgOptions::UnexpectedArguments);
          break;
        }
        Store(*def, StrPtr(kTrue), true, e);
        continue;
      }
      if (eq) {
        Store(*def, StrPtr(eq + 1), true, e);
      } else if (i < argc) {
        // The next argument is taken whatever it looks like: "--root -f" makes "-f" the root. By
        // contrast "--root=" stores an empty value and leaves the next argument alone.
        Store(*def, StrPtr(argv[i++]), true, e);
      } else {
        StrBuf opt("-");
        opt.Append(n);
        e->Add(MsgOptions::NeedsArgument) << opt;
      }
      continue;
    }
    // Short options, left to right.
    for (const char* p = arg + 1; *p && !e->IsFailure(); p++) {
      // Flags may share an argument, and the first letter that takes a value ends it. "-afr/src"
      // stores a, f and then r with "/src"; "-afr /src" gives the same entries.
      const OptionDef* def = FindShort(*p);
      if (!def) {
        if (explainNext_) {
          explainNext_ = false;
          Explain(nullptr, e);
          break;
        }
        // The message gets the rest of the argument from the bad letter on, so "-fqz" reports
        // "qz".
        e->Add(MsgOptions::InvalidOption) << StrPtr(p);
        break;
      }
      if (explainNext_) {
        explainNext_ = false;
        Explain(def, e);
        break;
      }
      if (def->shortKind == OPT_FLAG) {
        Store(*def, StrPtr(kTrue), false, e);
        continue;
      }
      // "-Scl" stores "cl" and a bare "-S" stores an empty value. A separate "cl" after it would
      // end the options and be reported as unexpected.
      if (def->shortKind == OPT_ATTACHED) {
        Store(*def, StrPtr(p + 1), false, e);
        break;
      }
      if (p[1]) {
        Store(*def, StrPtr(p + 1), false, e);
      } else if (i < argc) {
        Store(*def, StrPtr(argv[i++]), false, e);
      } else {
        char opt[2] = {*p, 0};
        e->Add(MsgOptions::NeedsArgument) << opt;
      }
      break;
    }
  }
  if (!e->IsFailure() && explainNext_) {
    // "explain" with nothing after it lists every option.
    explainNext_ = false;
    Explain(nullptr, e);
  }
  if (!e->IsFailure() && !explained_ && i < argc) e->Add(MsgOptions::UnexpectedArguments);
}

// n drops only on entries whose code matches. For "-Sc -v1 -Sl", Get('S', 1) passes "c", ignores
// the v entry and returns "l". Without n the first use wins.
const StrPtr* OptionSet::Get(int code, int n) const {
  for (const Entry& en : entries_)
    if (en.code == code && en.subFlag == 0 && n-- == 0) return &en.value;
  return nullptr;
}

// Adds to what *flags already holds, so the caller must set its starting value. On a bad letter
// the bits of the letters before it remain.
bool DecodeSplitFlags(const StrPtr& letters, int* flags, char* bad) {
  for (uint32_t i = 0; i < letters.Length(); i++) {
    switch (letters[i]) {
      case 'A': *flags = SF_ALL; break;
      case 'b': *flags |= 0x80; break;
      case 'c': *flags |= 0x2; break;
      case 'd': *flags |= 0x100 | 0x400; break;
      // Some letters bring in the data they depend on: h adds clients and users (0x4 + 0x2 + 0x1),
      // s adds jobs, clients and users to 0x10, and w adds jobs and all of h to 0x8.
      case 'h': *flags |= 0x7; break;
      case 'j': *flags |= 0x40; break;
      case 'l': *flags |= 0x20; break;
      case 'p': *flags |= 0x200; break;
      case 'r': *flags |= 0x800; break;
      case 's': *flags |= 0x53; break;
      case 'u': *flags |= 0x1; break;
      case 'w': *flags |= 0x4f; break;
      case 'x': *flags |= 0x1000; break;
      default:
        *bad = letters[i];
        return false;
    }
  }
  return true;
}

bool SplitFlagsOf(const OptionSet& opts, int* flags, Error* e) {
  *flags = 0;
  // The bits gather across values, so "-Sc -Sl" gives 0x22 just as "-Scl" does.
  for (int n = 0; const StrPtr* s = opts.Get('S', n); n++) {
    char bad = 0;
    if (!DecodeSplitFlags(*s, flags, &bad)) {
      char letter[2] = {bad, 0};
      e->Add(MsgKarvex::InvalidSplitOption) << letter;
      return false;
    }
  }
  return true;
}

bool CaseModeOf(const OptionSet& opts, int* mode) {
  *mode = -1;
  const StrPtr* c = opts.Get('C');
  if (!c) return true;
  int64_t m = c->Atoi64();
  // Store has already refused negative and non-numeric text, so what fails here is 2 or more.
  if (m != 0 && m != 1) return false;
  *mode = static_cast<int>(m);
  return true;
}

bool ChangeRangeOf(const OptionSet& opts, int64_t* after, int64_t* upto, Error* e) {
  *after = *upto = 0;
  if (const StrPtr* a = opts.Get('A')) *after = a->Atoi64();
  if (const StrPtr* b = opts.Get('B')) *upto = b->Atoi64();
  // The lower bound is exclusive and the upper inclusive: after 100 up to 100 is empty, while
  // after 100 up to 101 holds change 101. A bound given as 0 counts as no bound and skips the
  // test.
  if (*after != 0 && *upto != 0 && *upto <= *after) {
    e->Add(MsgKarvex::EmptyChangeRange) << static_cast<long long>(*after) << static_cast<long long>(*upto);
    return false;
  }
  return true;
}
