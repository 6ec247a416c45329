#include "mivra/util/thread_pool.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace mivra {

void ParallelFor(size_t n_tasks, size_t n_workers, const std::function<void(size_t)>& task) {
  if (n_tasks == 0) return;
  if (n_workers <= 1 || n_tasks == 1) {
    for (size_t i = 0; i < n_tasks; ++i) task(i);
    return;
  }
  const size_t n_threads = n_workers < n_tasks ? n_workers : n_tasks;
  std::atomic<size_t> next{0};
  std::exception_ptr first_error;
  std::mutex error_mutex;
  auto worker = [&]() {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= n_tasks) return;
      try {
        task(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!first_error) first_error = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(n_threads);
  std::exception_ptr start_error;
  for (size_t t = 0; t < n_threads; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (...) {
      // A joinable thread must not be destroyed: stop handing out tasks, join, then report.
      start_error = std::current_exception();
      next.store(n_tasks);
      break;
    }
  }
  for (auto& th : threads) th.join();
  if (start_error) std::rethrow_exception(start_error);
  if (first_error) std::rethrow_exception(first_error);
}

size_t ProcessorCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace mivra
