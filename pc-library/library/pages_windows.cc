// Pages and priorities on Windows: VirtualAlloc, the C runtime's _heapmin, and the
// lowest normal thread priority.
#include <windows.h>
// After windows.h.
#include <malloc.h>

#include "pc-library/library/pages.h"

namespace lyravale::library {

void* allocatePages(std::size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void freePages(void* block, std::size_t) {
  if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

void returnFreeMemory() {
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

void lowerThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST); }

}  // namespace lyravale::library
