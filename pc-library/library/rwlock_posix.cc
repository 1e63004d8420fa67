/*
 * Keeps a pthread rwlock inside the object's own storage_: the constructor builds it there and the
 * other methods reach it through state().
 */
#include <pthread.h>

#include <new>

#include "pc-library/library/rwlock.h"

namespace lyravale::library {

struct ReaderWriterLock::State {
  pthread_rwlock_t rw;
};

ReaderWriterLock::State& ReaderWriterLock::state() {
  // The array is declared as bytes, so launder is needed to reach the State constructed in it.
  return *std::launder(reinterpret_cast<State*>(storage_));
}

ReaderWriterLock::ReaderWriterLock() {
  static_assert(sizeof(State) <= kStorageSize && alignof(State) <= alignof(std::max_align_t));
  auto* s = new (storage_) State;
  // glibc's writer-preferring kind: a waiting writer blocks new readers.
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // With this kind, a reader asking again can deadlock behind a writer that waits for its first
  // hold.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&s->rw, &attr);
  pthread_rwlockattr_destroy(&attr);
}

ReaderWriterLock::~ReaderWriterLock() {
  pthread_rwlock_destroy(&state().rw);
  state().~State();
}

void ReaderWriterLock::lock() { pthread_rwlock_wrlock(&state().rw); }
void ReaderWriterLock::unlock() { pthread_rwlock_unlock(&state().rw); }
void ReaderWriterLock::lock_shared() { pthread_rwlock_rdlock(&state().rw); }
// Any error counts as not taken, including too many read locks.
bool ReaderWriterLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&state().rw) == 0; }
void ReaderWriterLock::unlock_shared() { pthread_rwlock_unlock(&state().rw); }

}  // namespace lyravale::library
