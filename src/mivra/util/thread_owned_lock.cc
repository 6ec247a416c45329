#include "mivra/util/thread_owned_lock.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "mivra/util/fork_safe_mutex.h"
#include "mivra/util/interruption.h"
#include "mivra/util/process_wide.h"

namespace mivra {

// Every lock's owner and line, under one mutex: whether a wait could end is a question about
// all of them at once. Never destroyed (a thread may take a lock while the process exits).
struct LockGraph final : ForkAware {
  ForkSafeMutex mutex;
  ThreadOwnedLock* locks = nullptr;

  static LockGraph& Get();

  // Whether `me` (working for the pool of `pool_flag`) would wait forever in `lock`'s line:
  // the owner, or someone already in line, waits for `me`. Under `mutex`.
  WaitWouldDeadlock::Shape WouldDeadlock(const ThreadOwnedLock& lock, std::thread::id me,
                                         const StopFlag* pool_flag) const {
    // The threads that wait for `me`, directly or through others, each with its pool flag and
    // whether the wait passes through a lock (else only through pools `me` works for).
    struct Waiting {
      std::thread::id thread;
      const StopFlag* flag;
      bool through_lock;
    };
    std::vector<Waiting> waiting{{me, pool_flag, false}};
    auto add = [&waiting](std::thread::id thread, const StopFlag* flag, bool through_lock) {
      for (const auto& known : waiting) {
        if (known.thread == thread) return;
      }
      waiting.push_back({thread, flag, through_lock});
    };
    for (size_t i = 0; i < waiting.size(); ++i) {
      const Waiting w = waiting[i];
      // Those running the pools it works for.
      for (const StopFlag* f = w.flag; f != nullptr; f = f->enclosing()) {
        add(f->creator(), f->enclosing(), w.through_lock);
      }
      // Those in line for a lock it holds, or behind it in a line.
      for (const ThreadOwnedLock* l = locks; l != nullptr; l = l->next_lock_) {
        bool behind = l->depth_ > 0 && l->owner_ == w.thread;
        for (const ThreadOwnedLock::Turn* t = l->first_; t != nullptr; t = t->next_) {
          if (behind) add(t->thread_, t->pool_flag_, true);
          if (t->thread_ == w.thread) behind = true;
        }
      }
    }
    auto shape_of = [&waiting](std::thread::id thread) {
      for (const Waiting& w : waiting) {
        if (w.thread == thread) {
          return w.through_lock ? WaitWouldDeadlock::Shape::kCycle
                                : WaitWouldDeadlock::Shape::kOwnCall;
        }
      }
      return WaitWouldDeadlock::Shape::kNone;
    };
    if (const auto shape = shape_of(lock.owner_); shape != WaitWouldDeadlock::Shape::kNone) {
      return shape;
    }
    for (const ThreadOwnedLock::Turn* t = lock.first_; t != nullptr; t = t->next_) {
      if (const auto shape = shape_of(t->thread_); shape != WaitWouldDeadlock::Shape::kNone) {
        return shape;
      }
    }
    return WaitWouldDeadlock::Shape::kNone;
  }

  void BeforeFork() override {}
  void AfterForkParent() override {}
  // The mutex is whole again (it joined first). The forking thread's turns stay in line, their
  // condition variables made new (they may count waiters that are gone); the others' go.
  void AfterForkChild() override {
    const std::thread::id me = std::this_thread::get_id();
    for (ThreadOwnedLock* l = locks; l != nullptr; l = l->next_lock_) {
      if (l->depth_ > 0 && l->owner_ != me) {
        l->owner_ = std::thread::id();
        l->depth_ = 0;
      }
      ThreadOwnedLock::Turn* t = l->first_;
      l->first_ = l->last_ = nullptr;
      while (t != nullptr) {
        ThreadOwnedLock::Turn* next = t->next_;
        if (t->thread_ == me) {
          new (&t->wake_) std::condition_variable();
          t->previous_ = l->last_;
          t->next_ = nullptr;
          (l->last_ != nullptr ? l->last_->next_ : l->first_) = t;
          l->last_ = t;
        }
        t = next;
      }
      if (l->depth_ == 0 && l->first_ != nullptr) {  // its owner vanished: the line goes on
        ++l->depth_;
        l->ReleaseLocked();
      }
    }
  }

 private:
  LockGraph() { JoinForkRegistry(); }
};

// Not inline: its static is this module's own (an inline function's is shared by every module of
// the process that defines it).
LockGraph& LockGraph::Get() {
  static std::atomic<LockGraph*> made{nullptr};
  return MadeOnce(made, [] { return new LockGraph; });
}

ThreadOwnedLock::ThreadOwnedLock() {
  LockGraph& graph = LockGraph::Get();
  std::lock_guard<ForkSafeMutex> lock(graph.mutex);
  next_lock_ = graph.locks;
  if (next_lock_ != nullptr) next_lock_->previous_lock_ = this;
  graph.locks = this;
}

ThreadOwnedLock::~ThreadOwnedLock() {
  LockGraph& graph = LockGraph::Get();
  std::lock_guard<ForkSafeMutex> lock(graph.mutex);
  (previous_lock_ != nullptr ? previous_lock_->next_lock_ : graph.locks) = next_lock_;
  if (next_lock_ != nullptr) next_lock_->previous_lock_ = previous_lock_;
}

void ThreadOwnedLock::Unlink(Turn* turn) {
  (turn->previous_ != nullptr ? turn->previous_->next_ : first_) = turn->next_;
  (turn->next_ != nullptr ? turn->next_->previous_ : last_) = turn->previous_;
  turn->next_ = turn->previous_ = nullptr;
  turn->in_line_ = false;
}

void ThreadOwnedLock::ReleaseLocked() {
  if (--depth_ > 0) return;
  owner_ = std::thread::id();
  if (first_ == nullptr) return;
  Turn* next = first_;
  Unlink(next);
  owner_ = next->thread_;
  depth_ = 1;
  next->handed_ = true;
  next->wake_.notify_one();
}

ThreadOwnedLock::Turn::Turn(ThreadOwnedLock& lock, bool join_line)
    : lock_(lock), thread_(std::this_thread::get_id()), pool_flag_(CurrentPoolFlag()) {
  LockGraph& graph = LockGraph::Get();
  std::lock_guard<ForkSafeMutex> guard(graph.mutex);
  if (lock.depth_ == 0 || lock.owner_ == thread_) {
    lock.owner_ = thread_;
    ++lock.depth_;
    held_ = true;
    return;
  }
  if (!join_line) return;  // a try: it never waits
  if (const auto shape = graph.WouldDeadlock(lock, thread_, pool_flag_);
      shape != WaitWouldDeadlock::Shape::kNone) {
    throw WaitWouldDeadlock(shape);
  }
  previous_ = lock.last_;
  (lock.last_ != nullptr ? lock.last_->next_ : lock.first_) = this;
  lock.last_ = this;
  in_line_ = true;
}

ThreadOwnedLock::Turn::Turn(ThreadOwnedLock& lock) : Turn(lock, true) {}

ThreadOwnedLock::Turn::~Turn() {
  if (held_) return;
  LockGraph& graph = LockGraph::Get();
  std::lock_guard<ForkSafeMutex> guard(graph.mutex);
  if (handed_) {
    lock_.ReleaseLocked();  // handed over while giving up: on to the next in line
  } else if (in_line_) {
    lock_.Unlink(this);
  }
}

bool ThreadOwnedLock::Turn::WaitFor(std::chrono::milliseconds slice) {
  if (held_) return true;
  LockGraph& graph = LockGraph::Get();
  ForkSafeLock guard(graph.mutex);
  guard.WaitFor(wake_, slice, [this] { return handed_; });
  held_ = handed_;
  handed_ = false;
  return held_;
}

bool ThreadOwnedLock::TryAcquire() { return Turn(*this, false).held(); }

bool ThreadOwnedLock::AcquireFor(std::chrono::milliseconds timeout) {
  Turn turn(*this);
  return turn.WaitFor(timeout);
}

void ThreadOwnedLock::Release() {
  LockGraph& graph = LockGraph::Get();
  std::lock_guard<ForkSafeMutex> guard(graph.mutex);
  ReleaseLocked();
}

}  // namespace mivra
