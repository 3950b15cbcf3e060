#include "support/hugealloc.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

constexpr size_t kHuge = size_t{2} << 20;

size_t Rounded(size_t bytes) { return (bytes + kHuge - 1) / kHuge * kHuge; }

}  // namespace

void* HugeAllocate(size_t bytes) {
  if (bytes < kHuge) return ::operator new(bytes);
  // Mapped one huge page larger, then trimmed to a 2 MiB boundary: a huge
  // page can back only an aligned stretch.
  size_t size = Rounded(bytes);
  void* m = ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  uintptr_t start = reinterpret_cast<uintptr_t>(m);
  uintptr_t aligned = (start + kHuge - 1) / kHuge * kHuge;
  if (aligned > start) ::munmap(m, aligned - start);
  uintptr_t end = aligned + size;
  uintptr_t mappedEnd = start + size + kHuge;
  if (mappedEnd > end) ::munmap(reinterpret_cast<void*>(end), mappedEnd - end);
  void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(p, size, MADV_HUGEPAGE);  // advice only: without it the block still works
#endif
  return p;
}

void HugeFree(void* p, size_t bytes) {
  if (!p) return;
  if (bytes < kHuge) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, Rounded(bytes));
}
