// Scratch memory for the scanner that goes straight back to the system when it is
// dropped, whatever the C library's heap would keep: an Arena hands out pieces of
// large blocks from allocatePages(), and PageAllocator gives a std::vector its
// room the same way once it is large. Neither is thread-safe; each thread uses its
// own.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "pc-library/library/pages.h"

namespace lyravale::library {

class Arena {
 public:
  Arena() = default;
  ~Arena();
  Arena(Arena&& other) noexcept;
  Arena& operator=(Arena&& other) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `bytes` bytes aligned to `align` (a power of two, at most 64), valid until the
  // arena is dropped; nullptr when no memory can be had.
  char* allocate(std::size_t bytes, std::size_t align = 1);

  // Room for `bytes` bytes at the end of the current block, without taking it:
  // nullptr when the current block has less room left (then startBlock() can make
  // a block with room for them).
  char* room(std::size_t bytes);
  // Makes a new current block with room for at least `bytes` bytes; false when no
  // memory can be had.
  bool startBlock(std::size_t bytes);
  // Takes `bytes` bytes of the room at the end of the current block.
  void take(std::size_t bytes) { used_ += bytes; }

  // Takes over the blocks of `other`, which is left empty.
  void adopt(Arena&& other);

 private:
  struct Block {
    char* data;
    std::size_t size;
  };
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

  std::vector<Block> blocks_;  // the current one last
  std::size_t used_ = 0;       // of the current block
};

// A std::allocator whose large allocations come straight from the system, so that
// freeing them gives the memory back at once. Elements made without a value are
// default-initialised, not zeroed: a vector sized up front and filled by several
// threads is written once, by them. Failure is reported the way std::allocator
// reports it.
template <typename T>
struct PageAllocator {
  using value_type = T;
  static constexpr std::size_t kPagesFrom = std::size_t{64} << 10;

  PageAllocator() = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    void* p = bytes >= kPagesFrom ? allocatePages(bytes) : std::malloc(bytes);
    if (p == nullptr) return std::allocator<T>().allocate(n);  // throws, as std::allocator does
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kPagesFrom) {
      freePages(p, bytes);
    } else {
      std::free(p);
    }
  }
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using PageVector = std::vector<T, PageAllocator<T>>;

}  // namespace lyravale::library
