// karvex-db: administrator's tool for the program's on-disk formats.
//
//   karvex-db rcs-cat ARCHIVE,v REV          revision REV's text to stdout
//   karvex-db rcs-checkin ARCHIVE,v REV FILE check FILE in as REV
//
// Each subcommand is one row of kCommands: a name, its argument synopsis, the
// number of arguments it takes, and the function that runs it. A command
// reports failures into its Error; main reports them on standard error and
// exits with a non-zero status.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lbr/rcsarchive.h"
#include "support/error.h"
#include "support/tunables.h"
#include "tools/msgtools.h"

namespace {

using CommandFn = int (*)(char** args, Error* e);

struct Command {
  const char* name;
  const char* synopsis;
  int argCount;
  CommandFn run;
};

// The archive's base name: the path without its ",v" suffix.
StrBuf ArchiveBase(const char* arg) {
  StrBuf base(arg);
  if (base.Length() >= 2 && base.End()[-2] == ',' && base.End()[-1] == 'v') base.TrimEnd(2);
  return base;
}

void WriteOut(const char* p, int n, Error* e) {
  while (n > 0) {
    ssize_t w = ::write(1, p, static_cast<size_t>(n));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      e->Add(MsgTools::DbWriteFailed);
      return;
    }
    p += w;
    n -= static_cast<int>(w);
  }
}

int RcsCat(char** args, Error* e) {
  RcsArchive a;
  a.Open(ArchiveBase(args[0]), RCS_OPEN_READ, e, StrPtr(args[1]));
  auto r = a.ReadRevision(StrPtr(args[1]), e);
  if (!r) return 1;
  static char buf[1 << 16];
  for (;;) {
    int n = r->Read(buf, sizeof buf, e);
    if (n <= 0 || e->IsFailure()) break;
    WriteOut(buf, n, e);
    if (e->IsFailure()) break;
  }
  return e->IsFailure() ? 1 : 0;
}

int RcsCheckin(char** args, Error* e) {
  RcsArchive a;
  a.Open(ArchiveBase(args[0]), RCS_OPEN_READ | RCS_OPEN_WRITE, e);
  a.Checkin(StrPtr(args[1]), StrPtr(args[2]), "qx", "Exp", 0, e);
  a.Write(e);
  a.Commit(e);
  return e->IsFailure() ? 1 : 0;
}

const Command kCommands[] = {
    {"rcs-cat", "ARCHIVE,v REV", 2, RcsCat},
    {"rcs-checkin", "ARCHIVE,v REV FILE", 3, RcsCheckin},
};

int Fail(const Error& e) {
  Reporter().Report(&e);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Reporter().SetTag("karvex-db");
  Tunables::Get().LoadEnvironment();
  Error e;
  const char* name = argc > 1 ? argv[1] : "";
  for (const Command& c : kCommands) {
    if (StrPtr(name) != c.name) continue;
    if (argc - 2 != c.argCount) {
      e.Add(MsgTools::DbUsage) << c.name << c.synopsis;
      return Fail(e);
    }
    int status = c.run(argv + 2, &e);
    if (e.IsFailure()) return Fail(e);
    return status;
  }
  StrBuf list;
  for (const Command& c : kCommands) list << "\n\t" << c.name << " " << c.synopsis;
  e.Add(MsgTools::DbUnknownCommand) << name << list;
  return Fail(e);
}
