// Shared helpers of the fuzz targets. Each target defines
// LLVMFuzzerTestOneInput; it is linked with libFuzzer in the fuzz build and
// with corpus_main.cc (which feeds it the files of its corpus) in the
// normal builds, so every kept input runs as a regression test under ctest.
//
// A target checks what must hold for its input, not only that nothing
// crashes; a broken property ends the process through FuzzCheck.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// A private scratch directory of this process, created on first use.
const std::string& FuzzDir();
// Removes dir and everything below it, then creates it empty.
void FuzzFreshDir(const std::string& dir);
void FuzzWrite(const std::string& path, const std::string& bytes);
// The file's bytes; empty when it cannot be read.
std::string FuzzRead(const std::string& path);
// Names of the entries of dir ("." and ".." left out), sorted.
std::string FuzzListing(const std::string& dir);
// Ends the process with a report when ok is false.
void FuzzCheck(bool ok, const char* what, const std::string& detail = std::string());
// Captures what fn writes to standard output (file descriptor 1).
template <typename Fn>
std::string FuzzCaptureStdout(Fn fn);

int FuzzRedirectStdout(const std::string& path);
void FuzzRestoreStdout(int saved);

template <typename Fn>
std::string FuzzCaptureStdout(Fn fn) {
  std::string path = FuzzDir() + "/stdout.capture";
  int saved = FuzzRedirectStdout(path);
  fn();
  FuzzRestoreStdout(saved);
  return FuzzRead(path);
}
