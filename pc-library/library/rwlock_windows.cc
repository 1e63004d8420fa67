// Windows SRW locks neither queue fairly nor make a waiting writer hold back new
// readers, so the ordering is built here: one atomic word counts the readers
// inside and the writers inside or waiting, and readers enter only while no
// writer is counted. A reader that finds the way clear pays one compare-and-swap
// to enter and one subtraction to leave; the SRW lock and condition variables
// below are touched only when someone has to wait.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "pc-library/library/rwlock.h"

namespace lyravale::library {
namespace {

constexpr uint64_t kReader = 1;
constexpr uint64_t kWriter = uint64_t{1} << 32;
constexpr uint64_t kReaderMask = kWriter - 1;

}  // namespace

struct ReaderWriterLock::State {
  // Low 32 bits: readers holding the lock. High 32 bits: writers holding it or
  // waiting for it.
  std::atomic<uint64_t> word{0};
  SRWLOCK writers = SRWLOCK_INIT;  // held by the one writer inside
  // Guards every sleep on the two conditions below, so that a change of `word`
  // followed by a wake, both made by the other side, can never fall between a
  // waiter's test and its sleep.
  SRWLOCK gate = SRWLOCK_INIT;
  CONDITION_VARIABLE noWriters = CONDITION_VARIABLE_INIT;  // writer count fell to 0
  CONDITION_VARIABLE noReaders = CONDITION_VARIABLE_INIT;  // the last reader left
};

ReaderWriterLock::State& ReaderWriterLock::state() {
  return *std::launder(reinterpret_cast<State*>(storage_));
}

ReaderWriterLock::ReaderWriterLock() {
  static_assert(sizeof(State) <= kStorageSize && alignof(State) <= alignof(std::max_align_t));
  new (storage_) State;
}

ReaderWriterLock::~ReaderWriterLock() { state().~State(); }

bool ReaderWriterLock::try_lock_shared() {
  State& s = state();
  uint64_t w = s.word.load(std::memory_order_relaxed);
  while ((w & ~kReaderMask) == 0) {
    if (s.word.compare_exchange_weak(w, w + kReader, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void ReaderWriterLock::lock_shared() {
  if (try_lock_shared()) return;
  State& s = state();
  AcquireSRWLockExclusive(&s.gate);
  for (;;) {
    uint64_t w = s.word.load(std::memory_order_relaxed);
    if ((w & ~kReaderMask) != 0) {
      SleepConditionVariableSRW(&s.noWriters, &s.gate, INFINITE, 0);
      continue;
    }
    if (s.word.compare_exchange_weak(w, w + kReader, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      break;
    }
  }
  ReleaseSRWLockExclusive(&s.gate);
}

void ReaderWriterLock::unlock_shared() {
  State& s = state();
  const uint64_t before = s.word.fetch_sub(kReader, std::memory_order_acq_rel);
  // The last reader out while a writer waits lets the writer in.
  if ((before & kReaderMask) == kReader && (before & ~kReaderMask) != 0) {
    AcquireSRWLockExclusive(&s.gate);
    WakeConditionVariable(&s.noReaders);
    ReleaseSRWLockExclusive(&s.gate);
  }
}

void ReaderWriterLock::lock() {
  State& s = state();
  // Counted first, so readers arriving from now on wait; then one writer at a time.
  s.word.fetch_add(kWriter, std::memory_order_acq_rel);
  AcquireSRWLockExclusive(&s.writers);
  if ((s.word.load(std::memory_order_acquire) & kReaderMask) == 0) return;
  // Readers that were inside before finish first. Only the writer holding
  // `writers` ever sleeps on noReaders.
  AcquireSRWLockExclusive(&s.gate);
  while ((s.word.load(std::memory_order_acquire) & kReaderMask) != 0) {
    SleepConditionVariableSRW(&s.noReaders, &s.gate, INFINITE, 0);
  }
  ReleaseSRWLockExclusive(&s.gate);
}

void ReaderWriterLock::unlock() {
  State& s = state();
  ReleaseSRWLockExclusive(&s.writers);
  const uint64_t before = s.word.fetch_sub(kWriter, std::memory_order_acq_rel);
  // Readers go again only when no other writer is waiting.
  if ((before & ~kReaderMask) == kWriter) {
    AcquireSRWLockExclusive(&s.gate);
    WakeAllConditionVariable(&s.noWriters);
    ReleaseSRWLockExclusive(&s.gate);
  }
}

}  // namespace lyravale::library
