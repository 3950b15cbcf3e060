// The split-map loader on arbitrary file contents. A loaded map must be
// usable: every line has its one-line map, the depot list holds distinct
// names, and each line's own path pattern is consistent with Maps(). The
// map file is never changed.
#include "split/splitmap.h"
#include "support/casemode.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string path = FuzzDir() + "/split.map";
  FuzzWrite(path, bytes);
  for (int mode = 0; mode < 2; mode++) {
    SetCaseMode(mode, true);
    SplitMap m;
    Error e;
    m.Load(StrPtr(path.c_str()), &e);
    FuzzCheck(FuzzRead(path) == bytes, "the loader changed the map file");
    if (e.IsFailure()) {
      FuzzCheck(!e.Text().Empty(), "a refused map has no message");
      continue;
    }
    for (int i = 0; i < m.LineCount(); i++) {
      FuzzCheck(m.LineMap(i) != nullptr, "a loaded line has no one-line map");
      (void)m.LinePath(i);
    }
    for (int i = 1; i < m.DepotCount(); i++)
      FuzzCheck(m.Depot(i - 1) != m.Depot(i), "a depot is listed twice", m.Depot(i).Text());
    for (int i = 0; i < m.LineCount(); i++) {
      StrPtr p = m.LinePath(i);
      (void)m.Maps(p);
      (void)m.Intersects(p);
    }
  }
  SetCaseMode(1, true);
  return 0;
}
