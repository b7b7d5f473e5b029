// Test memory below 4 GiB, for tables whose links are 32 bits wide.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace test_memory {

// Test memory below 4 GiB, where the RSDT and 32-bit firmware tables can
// point. Every allocation is zeroed and 16-byte aligned; with ASan, the bytes
// between allocations are poisoned so that a read past a table is caught.
class low_arena {
 public:
  static constexpr std::size_t size = 0x100000;
  low_arena() {
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("no memory below 4 GiB");
    base_ = static_cast<unsigned char*>(m);
    poison(base_, size, true);
  }
  ~low_arena() {
    poison(base_, size, false);
    munmap(base_, size);
  }
  low_arena(const low_arena&) = delete;
  low_arena& operator=(const low_arena&) = delete;

  unsigned char* take(std::size_t n) {
    if (n > size - used_) throw std::length_error("low_arena full");
    unsigned char* p = base_ + used_;
    used_ = (used_ + n + 16 + 15) & ~std::size_t{15};  // at least 16 poisoned bytes behind
    poison(p, n, false);
    std::memset(p, 0, n);
    return p;
  }
  template <typename T>
  T* make(std::size_t count = 1) {
    return reinterpret_cast<T*>(take(sizeof(T) * count));
  }

 private:
  static void poison(unsigned char* p, std::size_t n, bool on) {
#if defined(__SANITIZE_ADDRESS__)
    if (on) ASAN_POISON_MEMORY_REGION(p, n);
    else ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n, (void)on;
#endif
  }
  unsigned char* base_ = nullptr;
  std::size_t used_ = 0;
};

}  // namespace test_memory
