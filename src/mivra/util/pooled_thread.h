// Threads of the parallel loops, kept for reuse while any loop runs.
//
// A post-processing pass starts a pool per frame and, inside each frame, pools per batch of
// keypoint sets: hundreds of short-lived threads per pass. Creating and joining them costs more
// than the thread itself: each ended thread's stack is unmapped, which interrupts every other
// core running the process to flush its address translations, and the thread's reused scratch
// buffers are allocated again by the next one. A PooledThread is started and joined like a
// std::thread, but a thread whose job is done is parked and takes the next job started
// anywhere in the process. Parked threads end (and are joined) when the last ReuseScope of the
// process closes, so that between calls the process runs no more threads than before.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace mivra {

namespace pooled_thread_detail {
struct Worker;
}

// Parked threads are kept while at least one scope is open anywhere in the process; when the
// last one closes they are ended and joined. Every parallel loop opens one for its run.
class ReuseScope {
 public:
  ReuseScope();
  ~ReuseScope();
  ReuseScope(const ReuseScope&) = delete;
  ReuseScope& operator=(const ReuseScope&) = delete;
};

class PooledThread {
 public:
  PooledThread() = default;
  // Runs `job` on a parked thread, or on a new one. `job` must not throw (what it throws is
  // dropped). Throws std::system_error when a new thread cannot be started, as std::thread
  // does; `job` has then not run.
  explicit PooledThread(std::function<void()> job);
  PooledThread(PooledThread&& other) noexcept = default;
  PooledThread& operator=(PooledThread&& other) noexcept;
  // Joins a job still running.
  ~PooledThread();

  // Waits until the job has finished; everything it did is visible afterwards.
  void join();
  bool joinable() const { return worker_ != nullptr; }

 private:
  std::shared_ptr<pooled_thread_detail::Worker> worker_;
  uint64_t job_number_ = 0;
};

// Number of threads parked right now (for tests).
size_t ParkedThreadCount();

}  // namespace mivra
