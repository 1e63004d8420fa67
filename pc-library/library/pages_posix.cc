// Pages and priorities on POSIX systems: anonymous mappings; malloc_trim where the
// C library is glibc; SCHED_IDLE (or, failing that, the weakest nice value) for
// the calling thread only, as Linux keeps both per thread.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "pc-library/library/pages.h"

namespace lyravale::library {

void* allocatePages(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void freePages(void* block, std::size_t bytes) {
  if (block != nullptr) munmap(block, bytes);
}

void returnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void lowerThreadPriority() {
#if defined(SCHED_IDLE)
  sched_param param{};
  param.sched_priority = 0;
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0) return;
#endif
#if defined(__linux__)
  // PRIO_PROCESS with a thread's ID sets that thread's nice value only.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
#endif
}

}  // namespace lyravale::library
