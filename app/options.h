// The command line: option definitions and the parsed option set.
#pragma once

#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

// The kind of value an option takes.
enum OptionKind {
  OPT_FLAG,      // no value; stored as "true"; several may share an argument
  OPT_TEXT,      // the rest of the argument when not empty, else the next one
  OPT_NUMBER,    // as text, and a non-negative decimal integer within 64 bits
  OPT_ATTACHED,  // the rest of the argument, possibly empty; never the next one
};

// Codes of the options that have no short letter.
enum LongOnlyOption {
  OPT_VANTLE_CHANGES = 5011,
  OPT_VANTLE_LOG = 5012,
  OPT_VANTLE_PROGRESS = 5013,
  OPT_VANTLE_STATS = 5014,
  OPT_NO_PROGRESS = 5015,
  OPT_PROGRESS = 5016,
  OPT_SUMMARY = 5017,
  OPT_VERIFY_SOURCE = 5020,
  OPT_RESUME = 5021,
  OPT_TARGETS = 5022,
};

struct OptionDef {
  const char* longName;  // nullptr for none
  char shortName;        // 0 for none
  int code;              // the short letter's character code, or a LongOnlyOption
  OptionKind longKind;   // kind as a long option
  OptionKind shortKind;  // kind as a short option
  const MessageDef* help;
};

// The options of karvex, in the order "explain" lists them.
const std::vector<OptionDef>& KarvexOptions();

// The parsed command line: up to 256 entries in command-line order.
class OptionSet {
 public:
  static constexpr int kMaxEntries = 256;

  // Parses argv[1..argc-1]. On a parse error e holds the specific message
  // and, newest, the short usage line.
  void Parse(int argc, char** argv, Error* e);
  // The same grammar over argv[first..argc-1] for a command of another
  // program that takes karvex's options: own lists that command's options
  // beyond karvex's (codes of their own, help texts for "explain"). The
  // short usage line of karvex is not added; the caller adds its own usage
  // line when e fails or when Explained().
  void ParseFor(int first, int argc, char** argv, const std::vector<OptionDef>& own, Error* e);
  // True when "explain" put help texts into the Error instead of an option.
  bool Explained() const { return explained_; }

  // The value of the n-th entry with this code (0 = first), or nullptr.
  const StrPtr* Get(int code, int n = 0) const;
  bool Has(int code) const { return Get(code) != nullptr; }
  int Count() const { return static_cast<int>(entries_.size()); }

 private:
  struct Entry {
    int code;
    char subFlag;
    StrPtr value;
  };
  void Run(int first, int argc, char** argv, Error* e);
  const OptionDef* FindLong(const StrPtr& name) const;
  const OptionDef* FindShort(char c) const;
  void Store(const OptionDef& def, const StrPtr& value, bool isLong, Error* e);
  void Explain(const OptionDef* def, Error* e);

  std::vector<Entry> entries_;
  bool explainNext_ = false;
  bool explained_ = false;
  const std::vector<OptionDef>* own_ = nullptr;  // another command's options, or none
};

// The checks karvex makes of option values before it looks at any root,
// one function per check so that each runs at its own step of the start.
// The split flags of every -S value, read left to right (0 when none). On
// a bad letter e holds "Invalid Option: -S%opt%" with it, and false.
bool SplitFlagsOf(const OptionSet& opts, int* flags, Error* e);
// The -C value: true with *mode 0 or 1, or -1 when -C is not given; false
// for any other value (the caller says so in its own form).
bool CaseModeOf(const OptionSet& opts, int* mode);
// The change bounds of -A and -B (0 when not given: no bound). A range
// with both bounds and the upper not above the lower holds no change
// number at all: false, with the message in e.
bool ChangeRangeOf(const OptionSet& opts, int64_t* after, int64_t* upto, Error* e);
