// Short-lived parallel loops. A loop never starts more threads than it has tasks and is
// joined before it returns; results come back in task order.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace mivra {

// Runs task(i) for i in [0, n_tasks) on min(n_workers, n_tasks) threads (the calling thread
// waits). With n_workers <= 1 or n_tasks <= 1 the tasks run on the calling thread, in order.
// The first exception thrown by a task is rethrown after every thread has joined.
// Interruptible (interruption.h): on a stop request no new task starts, the threads are
// joined and Interrupted is thrown. A thread that cannot start stops the loop likewise; its
// error (std::system_error) is thrown once the started threads have joined.
void ParallelFor(size_t n_tasks, size_t n_workers, const std::function<void(size_t)>& task);

// ParallelFor collecting one result per task, in task order.
template <typename T>
std::vector<T> ParallelMap(size_t n_tasks, size_t n_workers,
                           const std::function<T(size_t)>& task) {
  std::vector<T> results(n_tasks);
  ParallelFor(n_tasks, n_workers, [&](size_t i) { results[i] = task(i); });
  return results;
}

// Number of processors the host would report (at least 1).
size_t ProcessorCount();

}  // namespace mivra
