#include "mivra/util/task_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "mivra/util/interruption.h"
#include "mivra/util/pool_policy.h"
#include "mivra/util/pooled_thread.h"

namespace mivra {

void RunOnTaskPool(size_t n_tasks, size_t n_threads, const std::function<void(size_t)>& task,
                   const std::function<void(size_t, std::exception_ptr)>& on_done,
                   const std::function<void()>& poll) {
  if (n_tasks == 0) return;
  if (n_threads == 0) n_threads = 1;
  if (n_threads > n_tasks) n_threads = n_tasks;
  ReuseScope reuse;
  CoreShare share(n_threads);
  n_threads = share.threads();

  std::mutex mutex;
  std::condition_variable workers_cv;  // go, or stop
  std::condition_variable done_cv;     // a task finished
  bool go = false;
  bool stop = false;
  size_t next = 0;
  size_t running = 0;
  std::deque<std::pair<size_t, std::exception_ptr>> finished;
  // Tasks see the pool's stop (and an enclosing pool's) at their own interruption checks.
  StopFlag stop_flag;

  auto worker = [&]() {
    CoreShare::Seat seat(share);
    StopFlag::WorkerScope scope(stop_flag);
    std::unique_lock<std::mutex> lock(mutex);
    workers_cv.wait(lock, [&] { return go || stop; });
    for (;;) {
      if (stop || next >= n_tasks) return;
      const size_t i = next++;
      ++running;
      lock.unlock();
      const std::exception_ptr error = RunPoolTask(task, i, [&] {
        // The thread is being ended: its task reports a stop, so that the caller goes on.
        lock.lock();
        --running;
        finished.emplace_back(i, std::make_exception_ptr(Interrupted()));
        done_cv.notify_one();
      });
      lock.lock();
      --running;
      finished.emplace_back(i, error);
      done_cv.notify_one();
    }
  };

  std::vector<PooledThread> threads;
  threads.reserve(n_threads);
  auto stop_and_join = [&]() {
    stop_flag.Stop();
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    workers_cv.notify_all();
    for (PooledThread& t : threads) t.join();
  };
  // Every thread or none: a thread that cannot be started (for whatever reason) ends those
  // that did, before any task was handed out.
  for (size_t t = 0; t < n_threads; ++t) {
    std::error_code refusal;
    if (!StartPoolThread(threads, worker, &refusal)) {
      stop_and_join();
      throw ThreadStartError(refusal);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  workers_cv.notify_all();

  try {
    size_t handled = 0;
    while (handled < n_tasks) {
      std::unique_lock<std::mutex> lock(mutex);
      done_cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return !finished.empty(); });
      std::deque<std::pair<size_t, std::exception_ptr>> batch;
      batch.swap(finished);
      lock.unlock();
      for (auto& [i, error] : batch) {
        on_done(i, error);
        ++handled;
      }
      if (handled < n_tasks) poll();
    }
  } catch (...) {
    stop_and_join();
    throw;
  }
  for (PooledThread& t : threads) t.join();
}

}  // namespace mivra
