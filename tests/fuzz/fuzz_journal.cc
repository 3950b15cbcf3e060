// The journal reader of `karvex-db replay` on arbitrary journal text. A
// refused journal writes nothing: the root stays without table files. An
// accepted journal replays into a root whose dump, replayed into an empty
// root, dumps back to the same records; one that stores nothing leaves a
// directory without table files, which dump refuses (so does the replay of
// the empty dump of a root whose tables hold no record).
#include "db/dbcatalog.h"
#include "support/tunables.h"
#include "tests/fuzz/fuzz.h"
#include "tools/dbcommands.h"

namespace {

int Replay(const std::string& root, const std::string& journal, Error* e) {
  std::string a0 = root, a1 = journal;
  char* args[] = {a0.data(), a1.data(), nullptr};
  int st = 0;
  FuzzCaptureStdout([&] { st = DbReplayCommand(args, e); });
  return st;
}

std::string Dump(const std::string& root, bool tables = true) {
  std::string a0 = root;
  char* args[] = {a0.data(), nullptr};
  Error e;
  int st = 0;
  std::string out = FuzzCaptureStdout([&] { st = DbDumpCommand(args, &e); });
  if (!tables) {
    FuzzCheck(st == 1 && out.empty() && std::string(e.Text().Text()).find("no table file") != std::string::npos,
              "a root without table files dumps", out);
    return out;
  }
  FuzzCheck(st == 0 && !e.IsFailure(), "a replayed root does not dump", e.Text().Text());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    Tunables::Get().Set(StrPtr("dbopen.nofsync=1"));
    DbCatalog::Build();
    return true;
  }();
  (void)once;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string dir = FuzzDir() + "/journal";
  FuzzFreshDir(dir);
  std::string journal = dir + "/in.jnl", root = dir + "/root";
  FuzzWrite(journal, text);
  Error e;
  int st = Replay(root, journal, &e);
  if (st != 0 || e.IsFailure()) {
    std::string left = FuzzListing(root);
    FuzzCheck(left.find("db.") == std::string::npos, "a refused journal left table files", left);
    return 0;
  }
  // A journal with nothing to store (empty, or only kinds replay skips)
  // leaves no table file: no root, and dump says so.
  if (FuzzListing(root).find("db.") == std::string::npos) {
    Dump(root, false);
    return 0;
  }
  std::string first = Dump(root);
  FuzzWrite(dir + "/dump.jnl", first);
  Error e2;
  std::string root2 = dir + "/root2";
  st = Replay(root2, dir + "/dump.jnl", &e2);
  FuzzCheck(st == 0 && !e2.IsFailure(), "the dump of a replayed root does not replay", e2.Text().Text());
  // A root whose tables hold no record (a journal of deletes, say) dumps
  // nothing: its dump stores nothing either, and the second root has no
  // table file.
  FuzzCheck(Dump(root2, !first.empty()) == first, "a replayed dump dumps back differently", first);
  return 0;
}
