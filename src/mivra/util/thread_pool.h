// Short-lived parallel loops. A loop never starts more threads than it has tasks, and every
// one of its threads has finished its work (joined, as far as the loop is concerned) before it
// returns or throws. The threads come from pooled_thread.h: kept for the next loop while any
// loop of the process runs, ended when the last one returns.
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>

namespace mivra {

// No thread of a loop could be started (the system's error code: EAGAIN at a thread limit,
// ENOMEM when memory ran out), and so none of its tasks has run. Only the loop that throws it
// means that: see InnerThreadStartRefused.
class ThreadStartRefused : public std::system_error {
 public:
  explicit ThreadStartRefused(std::error_code code) : std::system_error(code) {}
};

// A task's failure: a loop inside it was refused its threads and the task let that through.
// What a ThreadStartRefused becomes as it leaves a task of any loop or pool, so that the
// enclosing loop's caller, whose tasks did run, does not take it for its own refusal.
class InnerThreadStartRefused : public std::system_error {
 public:
  explicit InnerThreadStartRefused(std::error_code code) : std::system_error(code) {}
};

// Runs task(i) for i in [0, n_tasks) on up to min(n_workers, n_tasks) threads at a time (the
// calling thread waits; fewer while the process's cores are taken by other loops, and more
// join as cores come free, see CoreShare). With n_workers <= 1 or n_tasks <= 1 the tasks run
// on the calling thread, in order.
// Every thread started is joined before the call returns or throws.
// Throws: the first exception thrown by a task (a ThreadStartRefused as
// InnerThreadStartRefused), after every thread has joined (tasks not yet handed out still
// run). A thread that cannot be started (the system's limit of threads or of memory, or a
// failed allocation) costs parallelism only: the threads that did start take every task. When
// not even the first thread starts, no task has run and ThreadStartRefused is thrown, so that
// a caller may run the tasks itself, each exactly once.
// Interruptible (interruption.h): the waiting thread probes for stop requests; on one, no
// further task is handed out, the threads are joined and Interrupted is thrown.
void ParallelFor(size_t n_tasks, size_t n_workers, const std::function<void(size_t)>& task);

// ParallelFor, and where not one thread can be started, the same tasks one by one on the
// calling thread, with an interruption check before each: every task runs once either way.
void ParallelForOrInTurn(size_t n_tasks, size_t n_workers,
                         const std::function<void(size_t)>& task);

// Number of processors the host would report (at least 1), as the process first saw it.
size_t ProcessorCount();

}  // namespace mivra
