// HugeAllocator: an allocator for large scratch buffers (the sort buffers
// of the external sorts). Blocks of at least 2 MiB are mapped apart and
// marked for transparent huge pages where the system offers them, so that
// first touching them costs a fault per 2 MiB instead of per 4 KiB: on a
// virtual machine such faults cost more than filling the memory. Smaller
// blocks come from operator new. Refusal throws std::bad_alloc, as
// std::allocator does.
#pragma once
#include <cstddef>
#include <new>

void* HugeAllocate(size_t bytes);
void HugeFree(void* p, size_t bytes);

template <class T>
struct HugeAllocator {
  using value_type = T;
  HugeAllocator() = default;
  template <class U>
  HugeAllocator(const HugeAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(HugeAllocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) { HugeFree(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const HugeAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const HugeAllocator<U>&) const { return false; }
};
