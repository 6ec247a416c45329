#include "mivra/util/thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "mivra/util/interruption.h"
#include "mivra/util/pooled_thread.h"

namespace mivra {

void ParallelFor(size_t n_tasks, size_t n_workers, const std::function<void(size_t)>& task) {
  if (n_tasks == 0) return;
  if (n_workers <= 1 || n_tasks == 1) {
    for (size_t i = 0; i < n_tasks; ++i) {
      CheckInterruption();
      task(i);
    }
    return;
  }
  ReuseScope reuse;
  CoreShare share(n_workers < n_tasks ? n_workers : n_tasks);
  const size_t n_threads = share.threads();
  StopFlag stop;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  size_t running = 0;
  std::exception_ptr first_error;
  auto record_error = [&]() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!first_error) first_error = std::current_exception();
  };
  auto worker = [&]() {
    {
      CoreShare::Seat seat(share);  // its core goes back before the caller may end the share
      StopFlag::WorkerScope scope(stop);
      while (!stop.Stopped()) {
        const size_t i = next.fetch_add(1);
        if (i >= n_tasks) break;
        try {
          task(i);
        } catch (const Interrupted&) {
          stop.Stop();
          record_error();
        } catch (...) {
          record_error();
        }
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    finished.notify_all();
  };

  std::vector<PooledThread> threads;
  threads.reserve(n_threads);
  std::exception_ptr start_error;
  for (size_t t = 0; t < n_threads; ++t) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++running;
    }
    try {
      threads.emplace_back(worker);
    } catch (...) {
      // Join what started, then report: no joinable thread may be destroyed.
      std::lock_guard<std::mutex> lock(mutex);
      --running;
      start_error = std::current_exception();
      stop.Stop();
      break;
    }
  }

  // The waiting thread is the one that can see the host's stop requests: it probes between
  // waits, and on a request lets no new task start.
  bool interrupted = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.wait_for(lock, kInterruptionPollInterval, [&] { return running == 0; })) {
      if (interrupted) continue;
      lock.unlock();
      try {
        CheckInterruption();
      } catch (const Interrupted&) {
        interrupted = true;
        stop.Stop();
      }
      lock.lock();
    }
  }
  for (auto& th : threads) th.join();
  if (interrupted) throw Interrupted();
  if (start_error) std::rethrow_exception(start_error);
  if (first_error) std::rethrow_exception(first_error);
  // Stopped by an enclosing pool before every task was handed out: not a complete run.
  if (next.load() < n_tasks) throw Interrupted();
}

size_t ProcessorCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace mivra
