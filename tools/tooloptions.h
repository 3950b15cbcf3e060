// The command lines of karvex-db plan, compare and check: karvex's options,
// read by karvex's own parser, so that a karvex command line is a good
// command line for each of them and a refused one is refused by all.
//
//   COMMAND [OPERAND...] [OPTION...]
//
// The operands (the roots the command names) come first: the words before
// the first one that begins with "-". Then karvex's options and the
// command's own, in karvex's grammar: -Suc, never -S uc; a number as -A5,
// -A 5 or --after=5; a long option's value after "=" or in the next word;
// the first occurrence of a repeated option wins (every -S is read); every
// word left over is refused with "Unexpected arguments.". The values are
// checked as karvex checks them: the -S letters, -C 0 or 1, a change range
// that is not empty; --targets without -t or -m. -r (source) and
// -t (target) may name the roots instead of the operands.
// Options that do not bear on a command's result are accepted and have no
// effect on it.
#pragma once

#include <cstdint>
#include <vector>

#include "app/options.h"
#include "support/error.h"

// Codes of the commands' own options (beyond karvex's).
enum ToolOptionCode {
  OPT_TOOL_JSON = 6001,
  OPT_TOOL_MANIFEST = 6002,
  OPT_TOOL_FIX = 6003,
  OPT_TOOL_RERUN = 6004,
};

// The status a command returns when its command line asks for its help
// (-h, --help): the caller prints the help and exits with 0.
constexpr int kCommandHelp = -2;

struct ToolCommandLine {
  std::vector<const char*> operands;
  OptionSet options;
  int splitFlags = 0;
  int caseMode = -1;  // -C, or -1 when not given
  int64_t after = 0, upto = 0;

  // The root named by operand n, or else by the option letter; nullptr
  // when neither names it.
  const char* Root(size_t n, char letter) const;
};

// Reads args (the words after the command's name, ending with nullptr).
// rootLetters: the option letter of each operand the command takes ("r"
// for SOURCE, "rt" for SOURCE TARGET); own: the command's own options.
// Returns -1 when the command is to run, kCommandHelp for -h, 0 after
// printing the version text for -V, or 2 for a usage error (e holds the
// message and, newest, the usage line of command with synopsis). A root
// given both as an operand and by its option is a usage error; so is one
// of the command's own text options given twice.
int ParseToolCommandLine(char** args, const char* command, const char* synopsis, const char* rootLetters,
                         const std::vector<OptionDef>& own, ToolCommandLine* out, Error* e);
