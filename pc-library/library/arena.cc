/*
 * Serves memory by advancing one offset, used_, through the last block of blocks_; pages are freed
 * only as whole blocks. allocate() starts a block itself when space runs short. Callers of room()
 * do that on null, then call take().
 */
#include "pc-library/library/arena.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace lyravale::library {

Arena::~Arena() {
  for (const Block& b : blocks_) freePages(b.data, b.size);
}

Arena::Arena(Arena&& other) noexcept
    : blocks_(std::exchange(other.blocks_, {})), used_(std::exchange(other.used_, 0)) {}

Arena& Arena::operator=(Arena&& other) noexcept {
  if (this != &other) {
    // Block holds bare pointers, so replacing blocks_ alone would leak these pages.
    for (const Block& b : blocks_) freePages(b.data, b.size);
    blocks_ = std::exchange(other.blocks_, {});
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

char* Arena::room(std::size_t bytes) {
  if (blocks_.empty() || blocks_.back().size - used_ < bytes) return nullptr;
  return blocks_.back().data + used_;
}

bool Arena::startBlock(std::size_t bytes) {
  const std::size_t size = std::max(bytes, kBlockBytes);
  void* p = allocatePages(size);
  if (p == nullptr) return false;
  blocks_.push_back({static_cast<char*>(p), size});
  // Space left in the previous block is given up.
  used_ = 0;
  return true;
}

char* Arena::allocate(std::size_t bytes, std::size_t align) {
  const auto pad = [this, align]() -> std::size_t {
    const auto at = reinterpret_cast<std::uintptr_t>(blocks_.back().data + used_);
    // With align 8, address 13 gives 3; the outer modulo turns 8 into 0 at address 16.
    return (align - at % align) % align;
  };
  if (blocks_.empty() || blocks_.back().size - used_ < bytes + pad()) {
    if (!startBlock(bytes + align)) return nullptr;
  }
  // Computed afresh, since startBlock() may have changed the block.
  used_ += pad();
  char* p = blocks_.back().data + used_;
  used_ += bytes;
  return p;
}

void Arena::adopt(Arena&& other) {
  // The other's blocks go in front: this arena's current block stays current.
  blocks_.insert(blocks_.begin(), other.blocks_.begin(), other.blocks_.end());
  // Otherwise both arenas would free the same pages.
  other.blocks_.clear();
  other.used_ = 0;
}

}  // namespace lyravale::library
