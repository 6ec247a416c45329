#include "mivra/util/thread_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "mivra/util/interruption.h"
#include "mivra/util/pool_policy.h"
#include "mivra/util/pooled_thread.h"
#include "mivra/util/process_wide.h"

namespace mivra {

namespace {

// How often a loop short of threads looks for cores that came free: a small part of a task.
constexpr std::chrono::microseconds kGrowthPollInterval{500};

// The tasks one by one on the calling thread, with an interruption check before each.
void RunInTurn(size_t n_tasks, const std::function<void(size_t)>& task) {
  for (size_t i = 0; i < n_tasks; ++i) {
    CheckInterruption();
    RunTaskHere(task, i);
  }
}

// ParallelFor, except that when not one thread can be started it returns false (with the
// reason in `refusal`) having run nothing. A task's errors are thrown (an inner loop's refusal
// as InnerThreadStartRefused), so that only this loop's refusal can lead to running its tasks
// in turn.
bool RunLoop(size_t n_tasks, size_t n_workers, const std::function<void(size_t)>& task,
             std::error_code* refusal) {
  if (n_tasks == 0) return true;
  if (n_workers <= 1 || n_tasks == 1) {
    RunInTurn(n_tasks, task);
    return true;
  }
  ReuseScope reuse;
  const size_t wanted = n_workers < n_tasks ? n_workers : n_tasks;
  CoreShare share(wanted);
  const size_t n_threads = share.threads();
  StopFlag stop;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  size_t running = 0;
  std::exception_ptr first_error;
  // `joined_late`: a thread added while the loop ran, which leaves between tasks when the
  // process's cores are oversubscribed (the first threads stay: the loop always progresses).
  auto worker = [&](bool joined_late) {
    // Counted out even when the thread is ended mid-task, so that the waiting thread goes on.
    struct Leaving {
      std::mutex& mutex;
      size_t& running;
      std::condition_variable& finished;
      ~Leaving() {
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        finished.notify_all();
      }
    } leaving{mutex, running, finished};
    {
      CoreShare::Seat seat(share);  // its core goes back before the caller may end the share
      StopFlag::WorkerScope scope(stop);
      while (!stop.Stopped()) {
        if (joined_late && share.Oversubscribed()) break;
        const size_t i = next.fetch_add(1);
        if (i >= n_tasks) break;
        const std::exception_ptr error = RunPoolTask(task, i, [&] {
          // The thread is being ended: its task never completed, so the loop did not.
          stop.Stop();
          std::lock_guard<std::mutex> lock(mutex);
          if (!first_error) first_error = std::make_exception_ptr(Interrupted());
        });
        if (!error) continue;
        if (IsInterruption(error)) stop.Stop();
        std::lock_guard<std::mutex> lock(mutex);
        if (!first_error) first_error = error;
      }
    }
  };

  std::vector<PooledThread> threads;
  threads.reserve(wanted);
  std::error_code start_refusal;
  bool growth_refused = false;
  // Starts one more thread; false when it cannot. When no thread of the loop started, no task
  // has run: the loop stops and reports it (below). Otherwise a refusal only ends the growth,
  // and the threads that did start take every task.
  auto start_thread = [&](bool joined_late) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++running;
    }
    std::error_code refused;
    if (StartPoolThread(threads, [&worker, joined_late] { worker(joined_late); }, &refused)) {
      return true;
    }
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    if (!threads.empty()) {
      growth_refused = true;
    } else {
      start_refusal = refused;
      stop.Stop();
    }
    return false;
  };
  for (size_t t = 0; t < n_threads; ++t) {
    if (!start_thread(false)) break;
  }

  // The waiting thread is the one that can see the host's stop requests: it probes between
  // waits, and on a request lets no new task start. While the loop has fewer threads than it
  // wants and tasks are left, it also looks often for cores that came free, and adds a thread
  // for each.
  bool interrupted = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      // Never more threads than tasks, counting those that left; the share keeps at most
      // `wanted` running at once.
      const bool may_grow = share.CanGrow() && threads.size() < n_tasks && !growth_refused &&
                            !interrupted &&
                            !stop.Stopped() &&
                            next.load(std::memory_order_relaxed) < n_tasks;
      const auto wait = may_grow ? kGrowthPollInterval
                                 : std::chrono::duration_cast<std::chrono::microseconds>(
                                       kInterruptionPollInterval);
      if (finished.wait_for(lock, wait, [&] { return running == 0; })) break;
      if (interrupted) continue;
      lock.unlock();
      try {
        CheckInterruption();
      } catch (const Interrupted&) {
        interrupted = true;
        stop.Stop();
      }
      if (may_grow && !interrupted && share.ClaimAnother()) start_thread(true);
      lock.lock();
    }
  }
  for (auto& th : threads) th.join();
  if (interrupted) throw Interrupted();
  if (threads.empty()) {
    *refusal = start_refusal;
    return false;
  }
  if (first_error) std::rethrow_exception(first_error);
  // Stopped by an enclosing pool before every task was handed out: not a complete run.
  if (next.load() < n_tasks) throw Interrupted();
  return true;
}

}  // namespace

void ParallelFor(size_t n_tasks, size_t n_workers, const std::function<void(size_t)>& task) {
  std::error_code refusal;
  if (!RunLoop(n_tasks, n_workers, task, &refusal)) throw ThreadStartRefused(refusal);
}

size_t ProcessorCount() {
  // Read once: the library reads a system file on every call, and the pools of one
  // post-processing call asked some hundreds of times.
  static std::atomic<const size_t*> count{nullptr};
  return MadeOnce(count, [] {
    const unsigned n = std::thread::hardware_concurrency();
    return new size_t(n == 0 ? size_t{1} : static_cast<size_t>(n));
  });
}

void ParallelForOrInTurn(size_t n_tasks, size_t n_workers,
                         const std::function<void(size_t)>& task) {
  std::error_code refusal;
  if (!RunLoop(n_tasks, n_workers, task, &refusal)) RunInTurn(n_tasks, task);
}

}  // namespace mivra
