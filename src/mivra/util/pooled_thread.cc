#include "mivra/util/pooled_thread.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "mivra/util/ended_threads.h"
#include "mivra/util/fork_safe_mutex.h"
#include "mivra/util/process_wide.h"

namespace mivra {

namespace pooled_thread_detail {

// A thread's stack: its lowest page is the guard.
struct Stack {
  void* base = nullptr;
  size_t size = 0;
};

// One thread and its mailbox. `assigned` counts the jobs handed to it, `finished` those done;
// both only grow, under `mutex`.
struct Worker {
  std::mutex mutex;
  std::condition_variable changed;
  std::function<void()> job;
  uint64_t assigned = 0;
  uint64_t finished = 0;
  bool retire = false;
  // Parked and asked to look again whether to end: a closing scope that could not end it.
  bool nudged = false;
  pthread_t thread{};
  Stack stack;
};

}  // namespace pooled_thread_detail

namespace {

using pooled_thread_detail::Stack;
using pooled_thread_detail::Worker;
using Clock = std::chrono::steady_clock;

// The ReuseScopes open on this thread: the only ones that can close in a child it forks.
thread_local size_t t_open_scopes = 0;

// How long a parked thread waits for a job once no scope is open (0: it ends as the last
// scope closes), in milliseconds.
std::atomic<long long> g_idle_ms{2000};
// Set as the process begins to exit: from then on no parked thread ends (its thread-local
// clean-up would run beside the libraries' own exit).
std::atomic<bool> g_exiting{false};
// How soon a parked thread whose end a fork put off looks again.
constexpr std::chrono::milliseconds kAfterFork{10};

void SettleClaimsInChild();

// The parked threads and the open scopes. Never destroyed: a thread may still be parking
// itself while the process exits.
struct Registry final : ForkAware {
  ForkSafeMutex mutex;
  ForkSafeCondition joined;  // `ending` went down
  size_t open_scopes = 0;
  Clock::time_point last_close{};  // when the last scope closed
  std::vector<std::shared_ptr<Worker>> parked;
  // Threads that ended after their idle time, to be joined (their stacks are then kept).
  std::vector<std::shared_ptr<Worker>> ended;
  // Threads whose end was decided (by their idle time, or by a closing scope) and that are not
  // joined yet: each may be running its thread-local clean-up, under the libraries' own locks.
  size_t ending = 0;
  // Forks under way (WaitForEndingThreads before them): meanwhile no thread begins to end, so
  // that no child inherits a lock that such a clean-up held.
  unsigned forks = 0;

  Registry() { JoinForkRegistry(); }

  // Whether a parked thread may begin to end now (under `mutex`).
  bool MayEnd() const { return forks == 0 && !g_exiting.load(); }

  void BeforeFork() override {}
  void AfterForkParent() override {
    {
      std::lock_guard<ForkSafeMutex> lock(mutex);
      --forks;
    }
    joined.notify_all();
  }
  // A forked child has none of the parked or ended threads, and only the forking thread's
  // scopes will close there. Their records are dropped without being destroyed: a thread that
  // is gone may hold a mailbox's mutex or be counted as waiting on its condition.
  void AfterForkChild() override {
    new (&parked) std::vector<std::shared_ptr<Worker>>();
    new (&ended) std::vector<std::shared_ptr<Worker>>();
    ending = 0;
    forks = 0;
    open_scopes = t_open_scopes;
    SettleClaimsInChild();
  }
};

Registry& TheRegistry() { return ProcessWide<Registry>(); }

// The stacks of ended threads, kept mapped for the next ones. A call's threads end when it
// returns; the next call's would otherwise map new stacks, fault their pages in again and,
// when they end, unmap them, which interrupts every core running the process to flush its
// address translations. The system keeps a few ended threads' stacks for the same reason, but
// far fewer than a pass on eight cores ends. The stacks are of the size a new thread gets by
// default; only the pages a thread touched take memory.
// The kept stacks are mapped in a forked child too, and no thread runs on them: the child's
// threads take them.
class StackCache {
 public:
  // Room for every stack kept: a stack given back (by a scope's destructor) needs no memory.
  StackCache() { kept_.reserve(kMaxKept); }

  // A stack, kept or new. Throws std::system_error when none can be mapped.
  Stack Take() {
    {
      std::lock_guard<ForkSafeMutex> lock(mutex_);
      if (!kept_.empty()) {
        const Stack stack = kept_.back();
        kept_.pop_back();
        return stack;
      }
    }
    Stack stack;
    stack.size = StackSize();
    stack.base = mmap(nullptr, stack.size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack.base == MAP_FAILED) throw std::system_error(errno, std::generic_category());
    if (mprotect(stack.base, GuardSize(), PROT_NONE) != 0) {
      const int error = errno;
      munmap(stack.base, stack.size);
      throw std::system_error(error, std::generic_category());
    }
    return stack;
  }

  // Takes back the stack of a thread that has been joined (or never started).
  void Give(const Stack& stack) {
    {
      std::lock_guard<ForkSafeMutex> lock(mutex_);
      if (kept_.size() < kMaxKept) {
        kept_.push_back(stack);
        return;
      }
    }
    munmap(stack.base, stack.size);
  }

 private:
  // More than the threads of a pass on a large machine: beyond that the virtual space kept
  // would outweigh what reuse saves.
  static constexpr size_t kMaxKept = 64;

  static size_t GuardSize() {
    static std::atomic<const size_t*> page{nullptr};
    return MadeOnce(page, [] { return new size_t(static_cast<size_t>(sysconf(_SC_PAGESIZE))); });
  }

  // What std::thread would give: the process's default thread stack, 8 MiB if unknown.
  static size_t StackSize() {
    static std::atomic<const size_t*> size{nullptr};
    return MadeOnce(size, [] {
      size_t bytes = 0;
      pthread_attr_t attr;
      if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &bytes);
        pthread_attr_destroy(&attr);
      }
      if (bytes < (size_t{1} << 20)) bytes = size_t{8} << 20;
      const size_t page = GuardSize();
      return new size_t((bytes + page - 1) / page * page + page);  // and the guard below it
    });
  }

  ForkSafeMutex mutex_;
  std::vector<Stack> kept_;
};

StackCache& TheStacks() { return ProcessWide<StackCache>(); }

void Park(const std::shared_ptr<Worker>& worker) {
  Registry& registry = TheRegistry();
  std::lock_guard<ForkSafeMutex> lock(registry.mutex);
  registry.parked.push_back(worker);
}

Clock::duration IdleTime() { return std::chrono::milliseconds(g_idle_ms.load()); }

// A parked thread whose wait ran out: true when it is to end now (it is then among the ended,
// no longer parked), else false and the moment to look again (Clock::time_point::max(): wait
// for the job, or for good as the process exits).
bool EndIfIdle(const std::shared_ptr<Worker>& worker, Clock::time_point* until) {
  Registry& registry = TheRegistry();
  std::lock_guard<ForkSafeMutex> lock(registry.mutex);
  const auto it = std::find(registry.parked.begin(), registry.parked.end(), worker);
  *until = Clock::time_point::max();
  // Taken by a loop (its job comes), or the process exits.
  if (it == registry.parked.end() || g_exiting.load()) return false;
  const Clock::time_point now = Clock::now();
  if (registry.forks != 0) {
    *until = now + kAfterFork;
    return false;
  }
  if (registry.open_scopes > 0) {
    // With no idle time it waits for a job, or for the last scope's close, which ends it.
    if (IdleTime() > Clock::duration::zero()) *until = now + IdleTime();
    return false;
  }
  if (now < registry.last_close + IdleTime()) {
    *until = registry.last_close + IdleTime();
    return false;
  }
  try {
    registry.ended.push_back(worker);
  } catch (const std::bad_alloc&) {
    // Stays parked: without memory it cannot be noted for joining.
    *until = now + std::max<Clock::duration>(IdleTime(), kAfterFork);
    return false;
  }
  registry.parked.erase(it);
  ++registry.ending;
  return true;
}

void Loop(std::shared_ptr<Worker> worker) {
  std::unique_lock<std::mutex> lock(worker->mutex);
  const auto woken = [&] {
    return worker->assigned > worker->finished || worker->retire || worker->nudged;
  };
  Clock::time_point until = Clock::time_point::max();  // the first job is there already
  for (;;) {
    if (until == Clock::time_point::max()) {
      worker->changed.wait(lock, woken);
    } else {
      worker->changed.wait_until(lock, until, woken);
    }
    if (worker->assigned == worker->finished) {
      if (worker->retire) return;  // retired while parked
      // Its wait ran out, or it was nudged.
      worker->nudged = false;
      lock.unlock();
      const bool end = EndIfIdle(worker, &until);
      lock.lock();
      if (end) return;
      continue;
    }
    worker->nudged = false;
    std::function<void()> job = std::move(worker->job);
    worker->job = nullptr;
    lock.unlock();
    try {
      job();
    } catch (abi::__forced_unwind&) {
      // The thread is being ended where it stands (the interpreter ends a thread that wants the
      // GIL while it finalizes): the job counts as done, so that its joiner goes on, and the
      // thread is never parked again, so no one joins it (its stack stays mapped).
      pthread_detach(pthread_self());
      job = nullptr;
      lock.lock();
      ++worker->finished;
      worker->changed.notify_all();
      throw;
    } catch (...) {
    }
    job = nullptr;  // what the job holds goes before the joiner returns
    // Parked before the job counts as finished: a loop that starts a thread right after
    // joining this one finds it parked.
    Park(worker);
    lock.lock();
    ++worker->finished;
    worker->changed.notify_all();
    until = Clock::now() + IdleTime();
  }
}

void* ThreadMain(void* arg) {
  const std::unique_ptr<std::shared_ptr<Worker>> worker(static_cast<std::shared_ptr<Worker>*>(arg));
  // A job may run host code, which the host can end mid-job while it exits.
  const ParkWhenEnded park;
  Loop(*worker);
  return nullptr;
}

// Starts `worker`'s thread on a kept stack. Throws std::system_error, as std::thread does,
// when the system refuses it.
void StartThread(const std::shared_ptr<Worker>& worker) {
  auto arg = std::make_unique<std::shared_ptr<Worker>>(worker);
  StackCache& stacks = TheStacks();
  worker->stack = stacks.Take();  // before the thread starts: its ender reads it
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  if (error == 0) {
    error = pthread_attr_setstack(&attr, worker->stack.base, worker->stack.size);
    if (error == 0) error = pthread_create(&worker->thread, &attr, ThreadMain, arg.get());
    pthread_attr_destroy(&attr);
  }
  if (error != 0) {
    stacks.Give(worker->stack);
    worker->stack = Stack{};
    throw std::system_error(error, std::generic_category());
  }
  arg.release();  // the thread's own now
}

void JoinThread(Worker& worker) {
  pthread_join(worker.thread, nullptr);
  TheStacks().Give(worker.stack);
}

// Joins the threads of `ended` (under way to their end already, counted in `ending`) outside
// the lock.
void JoinEnded(std::vector<std::shared_ptr<Worker>> ended) {
  if (ended.empty()) return;
  for (auto& worker : ended) JoinThread(*worker);
  Registry& registry = TheRegistry();
  {
    std::lock_guard<ForkSafeMutex> lock(registry.mutex);
    registry.ending -= ended.size();
  }
  registry.joined.notify_all();
}

// Once `hold` (run under the lock) has stopped new ends: joins the threads that ended and not
// yet joined, and waits for those that other threads join, until no thread is ending.
template <typename Hold>
void JoinEveryEndingThread(Hold hold) {
  Registry& registry = TheRegistry();
  std::vector<std::shared_ptr<Worker>> ended;
  {
    std::lock_guard<ForkSafeMutex> lock(registry.mutex);
    hold(registry);
    ended.swap(registry.ended);
  }
  JoinEnded(std::move(ended));
  ForkSafeLock lock(registry.mutex);
  registry.joined.wait(lock, [&] { return registry.ending == 0; });
}

// First in every fork: a thread that ends runs its thread-local clean-up (OpenCV's per-thread
// data under OpenCV's lock, libtorch's and OpenMP's), and a fork meanwhile would leave the
// child such a lock held by a thread it does not have. So the fork waits until every thread
// that began to end has been joined, and none begins until the fork is done (AfterForkParent).
// Nothing the ending threads do waits for the forking thread: their clean-up takes no host
// lock, and the gate and the members' mutexes are taken after this.
void WaitForEndingThreads() {
  JoinEveryEndingThread([](Registry& registry) { ++registry.forks; });
}

// Made as the module loads, so that a fork never makes it.
[[maybe_unused]] const bool kForkWaitAtLoad =
    (TheRegistry(), WaitFirstInEveryFork(&WaitForEndingThreads), true);

// Without a host that calls KeepParkedThreadsFromNowOn as it begins to exit (the core's own
// tests), the C library's exit handlers do; this one runs before those of what was loaded
// before the module.
[[maybe_unused]] const bool kExitHandlerAtLoad = std::atexit(&KeepParkedThreadsFromNowOn) == 0;

}  // namespace

void KeepParkedThreadsFromNowOn() {
  JoinEveryEndingThread([](Registry&) { g_exiting.store(true); });
}

ReuseScope::ReuseScope() {
  Registry& registry = TheRegistry();
  std::vector<std::shared_ptr<Worker>> ended;
  {
    std::lock_guard<ForkSafeMutex> lock(registry.mutex);
    ++t_open_scopes;
    if (registry.open_scopes++ == 0) ended.swap(registry.ended);
  }
  JoinEnded(std::move(ended));
}

ReuseScope::~ReuseScope() {
  Registry& registry = TheRegistry();
  std::vector<std::shared_ptr<Worker>> ending;
  std::vector<std::shared_ptr<Worker>> ended;
  // Kept for the next call: at most twice the cores (a pass's nested loops hold about that
  // many), none when the idle time is 0 (or the cores cannot be read); the most recently
  // parked stay.
  size_t kept = 0;
  try {
    if (g_idle_ms.load() > 0) kept = 2 * AvailableCores();
  } catch (const std::exception&) {
  }
  {
    std::lock_guard<ForkSafeMutex> lock(registry.mutex);
    --t_open_scopes;
    if (--registry.open_scopes != 0) return;
    registry.last_close = Clock::now();
    ended.swap(registry.ended);
    if (registry.parked.size() > kept) {
      const auto first_kept = registry.parked.end() - static_cast<std::ptrdiff_t>(kept);
      if (!registry.MayEnd()) {
        // During a fork none ends: they look again (and end once the fork is done, or by their
        // idle time). A mailbox's mutex is never held while its thread takes this lock.
        for (auto it = registry.parked.begin(); it != first_kept; ++it) {
          std::lock_guard<std::mutex> nudge((*it)->mutex);
          (*it)->nudged = true;
          (*it)->changed.notify_all();
        }
      } else {
        try {
          // Allocates before it moves anything.
          ending.assign(std::make_move_iterator(registry.parked.begin()),
                        std::make_move_iterator(first_kept));
          registry.parked.erase(registry.parked.begin(), first_kept);
        } catch (const std::bad_alloc&) {
          ending.swap(registry.parked);  // without memory to split them, all of them end
        }
        registry.ending += ending.size();
      }
    }
  }
  for (auto& worker : ending) {
    std::lock_guard<std::mutex> lock(worker->mutex);
    worker->retire = true;
    worker->changed.notify_all();
  }
  JoinEnded(std::move(ending));
  JoinEnded(std::move(ended));
}

void SetParkedThreadIdleTime(std::chrono::milliseconds idle) { g_idle_ms.store(idle.count()); }

PooledThread::PooledThread(std::function<void()> job) {
  // Started inside a making, the thread's own makings would wait for it for ever: where the
  // breach is only reported, the start is refused as the system refuses one.
  if (!fork_rule::CheckNoMakingOpen("a pool's thread started")) {
    throw std::system_error(EAGAIN, std::generic_category());
  }
  Registry& registry = TheRegistry();
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard<ForkSafeMutex> lock(registry.mutex);
    if (!registry.parked.empty()) {
      worker = std::move(registry.parked.back());
      registry.parked.pop_back();
    }
  }
  if (worker) {
    std::lock_guard<std::mutex> lock(worker->mutex);
    worker->job = std::move(job);
    job_number_ = ++worker->assigned;
    worker->changed.notify_all();
  } else {
    worker = std::make_shared<Worker>();
    worker->job = std::move(job);
    job_number_ = worker->assigned = 1;
    // The new thread reads only the mailbox (under its mutex) until it parks; `thread` and
    // `stack` are read by the scope that ends it, after this loop's own scope has closed.
    StartThread(worker);
  }
  worker_ = std::move(worker);
}

PooledThread& PooledThread::operator=(PooledThread&& other) noexcept {
  if (this != &other) {
    if (joinable()) join();
    worker_ = std::move(other.worker_);
    job_number_ = other.job_number_;
  }
  return *this;
}

PooledThread::~PooledThread() {
  if (joinable()) join();
}

void PooledThread::join() {
  {
    std::unique_lock<std::mutex> lock(worker_->mutex);
    worker_->changed.wait(lock, [&] { return worker_->finished >= job_number_; });
  }
  worker_.reset();
}

namespace {

// Cores held by running loop threads, over the whole process.
std::atomic<long> g_claimed_cores{0};
thread_local bool t_loop_thread = false;
// What the seats and lent cores open on this thread will give back to g_claimed_cores as they
// close (its shares' claims aside).
thread_local long t_claims = 0;
// The shares this thread made that are alive, the innermost first.
thread_local CoreShare* t_shares = nullptr;
std::atomic<size_t> g_cores_override{0};

}  // namespace

size_t CoresOfQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<size_t>(std::max<long long>(1, (quota + period - 1) / period));
}

namespace {

// The fewest cores that the CPU quotas of the process's control group and of the groups above
// it allow (a container's limit), 0 when none is set. The unified hierarchy's cpu.max holds
// "quota period" or "max period"; the older cpu controller has the two in files of their own.
size_t CgroupCpuLimit() {
  const auto read = [](const std::string& path) {
    std::ifstream file(path);
    std::string text;
    std::getline(file, text);
    return text;
  };
  std::string unified, v1;
  {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
      if (line.rfind("0::", 0) == 0) unified = line.substr(3);
      const size_t colon = line.find(':');
      const size_t second = line.find(':', colon + 1);
      if (colon == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = "," + line.substr(colon + 1, second - colon - 1) + ",";
      if (controllers.find(",cpu,") != std::string::npos) v1 = line.substr(second + 1);
    }
  }
  size_t limit = 0;
  const auto take = [&](size_t cores) {
    if (cores != 0 && (limit == 0 || cores < limit)) limit = cores;
  };
  // The group itself and every group above it, up to the root.
  const auto each_level = [](std::string group, const auto& visit) {
    for (;;) {
      visit(group == "/" ? std::string() : group);
      if (group.empty() || group == "/") return;
      const size_t slash = group.rfind('/');
      group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
    }
  };
  if (!unified.empty()) {
    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
      each_level(unified, [&](const std::string& group) {
        std::istringstream max(read(root + group + "/cpu.max"));
        std::string quota;
        long long period = 0;
        if (max >> quota >> period && quota != "max") {
          take(CoresOfQuota(std::atoll(quota.c_str()), period));
        }
      });
    }
  }
  if (!v1.empty()) {
    each_level(v1, [&](const std::string& group) {
      const std::string dir = "/sys/fs/cgroup/cpu" + group;
      take(CoresOfQuota(std::atoll(read(dir + "/cpu.cfs_quota_us").c_str()),
                        std::atoll(read(dir + "/cpu.cfs_period_us").c_str())));
    });
  }
  return limit;
}

}  // namespace

size_t AvailableCores() {
  if (const size_t cores = g_cores_override.load()) return cores;
  // Read once per process: a loop asks at every start, and a group's quota is set when its
  // container is (a child may be placed in a group of its own as it starts).
  static std::atomic<pid_t> read_by{0};
  static std::atomic<size_t> limit{0};
  if (read_by.load(std::memory_order_acquire) != getpid()) {
    limit.store(CgroupCpuLimit(), std::memory_order_relaxed);
    read_by.store(getpid(), std::memory_order_release);
  }
  const size_t quota = limit.load(std::memory_order_relaxed);
  size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  return quota != 0 && quota < n ? quota : n;
}

void OverrideAvailableCores(size_t cores) { g_cores_override.store(cores); }

bool OnLoopThread() { return t_loop_thread; }

size_t IdleCores() {
  const long idle = static_cast<long>(AvailableCores()) - g_claimed_cores.load();
  return idle > 0 ? static_cast<size_t>(idle) : 0;
}

LentCore::LentCore() : lent_(t_loop_thread) {
  if (!lent_) return;
  g_claimed_cores.fetch_sub(1);
  --t_claims;
}

LentCore::~LentCore() {
  if (!lent_) return;
  g_claimed_cores.fetch_add(1);
  ++t_claims;
}

CallerSeat::CallerSeat() : seated_(!t_loop_thread) {
  if (!seated_) return;
  t_loop_thread = true;
  g_claimed_cores.fetch_add(1);
  ++t_claims;
}

CallerSeat::~CallerSeat() {
  if (!seated_) return;
  t_loop_thread = false;
  g_claimed_cores.fetch_sub(1);
  --t_claims;
}

CoreShare::CoreShare(size_t wanted)
    : cores_(static_cast<long>(AvailableCores())),
      wanted_(wanted < 1 ? 1 : wanted),
      enclosing_(t_shares) {
  t_shares = this;
  long claimed = g_claimed_cores.load();
  long n;
  do {
    n = cores_ - claimed;
    if (n < 1) n = 1;
    if (n > static_cast<long>(wanted_)) n = static_cast<long>(wanted_);
  } while (!g_claimed_cores.compare_exchange_weak(claimed, claimed + n));
  threads_ = static_cast<size_t>(n);
}

bool CoreShare::ClaimAnother() {
  if (threads_ - released_.load() >= wanted_) return false;
  long claimed = g_claimed_cores.load();
  do {
    if (claimed >= cores_) return false;
  } while (!g_claimed_cores.compare_exchange_weak(claimed, claimed + 1));
  ++threads_;
  return true;
}

bool CoreShare::Oversubscribed() const {
  return g_claimed_cores.load(std::memory_order_relaxed) > cores_;
}

CoreShare::~CoreShare() {
  g_claimed_cores.fetch_sub(static_cast<long>(threads_ - released_.load()));
  t_shares = enclosing_;
}

CoreShare::Seat::Seat(CoreShare& share) : share_(share), was_loop_thread_(t_loop_thread) {
  t_loop_thread = true;
  ++t_claims;
}

CoreShare::Seat::~Seat() {
  t_loop_thread = was_loop_thread_;
  share_.released_.fetch_add(1);
  g_claimed_cores.fetch_sub(1);
  --t_claims;
}

size_t ClaimsOfThisThread() {
  long claims = t_claims;
  for (const CoreShare* share = t_shares; share != nullptr; share = share->enclosing_) {
    claims += static_cast<long>(share->threads_ - share->released_.load());
  }
  return claims > 0 ? static_cast<size_t>(claims) : 0;
}

namespace {

// A forked child has only the forking thread: the cores that the others held are free there.
void SettleClaimsInChild() { g_claimed_cores.store(static_cast<long>(ClaimsOfThisThread())); }

}  // namespace

size_t ParkedThreadCount() {
  Registry& registry = TheRegistry();
  std::lock_guard<ForkSafeMutex> lock(registry.mutex);
  return registry.parked.size();
}

}  // namespace mivra
