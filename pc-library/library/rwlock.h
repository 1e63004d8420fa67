// The reader-writer lock behind libraryLock, one implementation per system
// (rwlock_posix.cc, rwlock_windows.cc). Thread-safe by nature.
#pragma once

#include <cstddef>

namespace lyravale::library {

// A reader-writer lock in which a waiting writer holds back readers that arrive
// after it; readers that hold it already finish first. (glibc's default rwlock,
// and so std::shared_mutex, lets new readers overtake a waiting writer; Windows
// SRW locks promise neither order.) Not recursive: a thread must not take the
// shared side twice, nor the exclusive side while it holds either side.
class ReaderWriterLock {
 public:
  ReaderWriterLock();
  ~ReaderWriterLock();
  ReaderWriterLock(const ReaderWriterLock&) = delete;
  ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  // Takes the shared side if no writer holds or awaits the lock; never blocks.
  bool try_lock_shared();
  void unlock_shared();

 private:
  struct State;
  State& state();

  // The system's lock lives here, in place, so that no header needs the system's
  // headers and taking the lock costs no extra indirection.
  static constexpr size_t kStorageSize = 64;
  alignas(alignof(std::max_align_t)) unsigned char storage_[kStorageSize];
};

}  // namespace lyravale::library
