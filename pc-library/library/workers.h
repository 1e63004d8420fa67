// Work shared among threads. runOnThreads() serves the scanner: it starts threads
// for one job (on Linux they inherit the caller's priority) and ends them with it.
// shareWork() serves the requests: a process-wide pool of helper threads, started
// on first use and kept, joins a job only while it is idle, so under load each
// request does its own work. Both are safe to call from any thread.
#pragma once

#include <cstddef>

namespace lyravale::library {

// The number of processors, at least 1.
unsigned processorCount();

// Runs task(i) once for every i in [0, count) on the calling thread and on up to
// `threads` - 1 threads started for this call, and returns when all are done. A
// thread that cannot be started leaves its share to the others; the calling
// thread alone is enough.
void runOnThreads(std::size_t count, unsigned threads, void (*task)(void* context, std::size_t i),
                  void* context);

template <typename F>
void runOnThreads(std::size_t count, unsigned threads, F& task) {
  runOnThreads(count, threads, [](void* f, std::size_t i) { (*static_cast<F*>(f))(i); }, &task);
}

// Runs task(i) once for every i in [0, count): the calling thread takes the pieces
// one after another, and up to `helpers` threads of the shared pool take some of
// them too. The pool's threads are spread evenly over the callers of the moment: a
// helper moves, between two pieces, to a caller that has fewer. Returns when all
// are done.
void shareWork(std::size_t count, unsigned helpers, void (*task)(void* context, std::size_t i),
               void* context);

// The number of threads in the shared pool (starting it when it has not started).
unsigned helperCount();

template <typename F>
void shareWork(std::size_t count, unsigned helpers, F& task) {
  shareWork(count, helpers, [](void* f, std::size_t i) { (*static_cast<F*>(f))(i); }, &task);
}

}  // namespace lyravale::library
