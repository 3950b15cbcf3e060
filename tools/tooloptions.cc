/*
 * Turns a command's argument words into a ToolCommandLine and the status its caller acts on.
 * Leading operands are split off first and the option parser gets the rest. Version and help
 * requests are answered next, before option values are converted and conflicts looked for. Callers
 * then use Root to find each root, whichever way it was given.
 */
#include "tools/tooloptions.h"

#include <cstdio>
#include <cstring>

#include "app/version.h"
#include "support/msgkarvex.h"
#include "tools/msgtools.h"

const char* ToolCommandLine::Root(size_t n, char letter) const {
  if (n < operands.size()) return operands[n];
  const StrPtr* v = options.Get(letter);
  return v ? v->Text() : nullptr;
}

namespace {

int Usage(const char* command, const char* synopsis, Error* e) {
  e->Add(MsgTools::DbUsage) << command << synopsis;
  return 2;
}

// A root named twice, by operand and by option, is ambiguous.
bool NamedTwice(const ToolCommandLine& l, size_t n, char letter, Error* e) {
  if (n >= l.operands.size() || !l.options.Has(letter)) return false;
  // Every letter but 'r' is reported as the target root, so a new root letter needs its own
  // wording here.
  const char* what = letter == 'r' ? "source root" : "target root";
  char opt[2] = {letter, 0};
  e->Add(MsgTools::GivenTwice) << what << l.operands[n] << opt;
  return true;
}

}  // namespace

int ParseToolCommandLine(char** args, const char* command, const char* synopsis, const char* rootLetters,
                         const std::vector<OptionDef>& own, ToolCommandLine* out, Error* e) {
  int argc = 0;
  while (args[argc]) argc++;
  // A lone "-" counts as an operand: for "a - -r b", first is 2.
  int first = 0;
  while (first < argc && !(args[first][0] == '-' && args[first][1] != 0)) first++;
  // Only the pointers are copied, so the argument strings must outlive out.
  out->operands.assign(args, args + first);
  if (out->operands.size() > std::strlen(rootLetters)) {
    e->Add(MsgOptions::UnexpectedArguments);
    return Usage(command, synopsis, e);
  }
  out->options.ParseFor(first, argc, args, own, e);
  if (e->IsFailure() || out->options.Explained()) return Usage(command, synopsis, e);

  // Tested before -h, so -V wins when both are given.
  if (out->options.Has('V')) {
    StrBuf v;
    VersionText(KarvexBuild(), 0, &v);
    std::fwrite(v.Text(), 1, v.Length(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (out->options.Has('h')) return kCommandHelp;

  if (!SplitFlagsOf(out->options, &out->splitFlags, e)) return Usage(command, synopsis, e);
  if (!CaseModeOf(out->options, &out->caseMode)) {
    e->Add(MsgTools::CaseValue);
    return Usage(command, synopsis, e);
  }
  if (!ChangeRangeOf(out->options, &out->after, &out->upto, e)) return Usage(command, synopsis, e);
  // A targets file names every target root and its map: karvex refuses
  // -t or -m with it.
  if (out->options.Has(OPT_TARGETS) && (out->options.Has('t') || out->options.Has('m'))) {
    e->Add(MsgKarvex::TargetsAndTarget);
    return Usage(command, synopsis, e);
  }

  // Position n pairs operand and letter: with "rt" and one operand, -r is refused but -t may still
  // name the target.
  for (size_t n = 0; rootLetters[n]; n++)
    if (NamedTwice(*out, n, rootLetters[n], e)) return Usage(command, synopsis, e);
  for (const OptionDef& d : own) {
    // Index 1 asks for a second occurrence; flags may repeat because they carry no value to
    // conflict.
    if (d.longKind == OPT_FLAG || !out->options.Get(d.code, 1)) continue;
    e->Add(MsgTools::OnceOnly) << d.longName;
    return Usage(command, synopsis, e);
  }
  return -1;
}
