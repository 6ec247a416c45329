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
// Set as the process exits: from then on no parked thread ends (its thread-local clean-up
// would run beside the libraries' own exit).
std::atomic<bool> g_exiting{false};

void SettleClaimsInChild();

// The parked threads and the open scopes. Never destroyed: a thread may still be parking
// itself while the process exits.
struct Registry final : ForkAware {
  ForkSafeMutex mutex;
  size_t open_scopes = 0;
  Clock::time_point last_close{};  // when the last scope closed
  std::vector<std::shared_ptr<Worker>> parked;
  // Threads that ended after their idle time, to be joined (their stacks are then kept).
  std::vector<std::shared_ptr<Worker>> ended;

  Registry() { JoinForkRegistry(); }

  void BeforeFork() override {}
  void AfterForkParent() override {}
  // A forked child has none of the parked or ended threads, and only the forking thread's
  // scopes will close there. Their records are dropped without being destroyed: a thread that
  // is gone may hold a mailbox's mutex or be counted as waiting on its condition.
  void AfterForkChild() override {
    new (&parked) std::vector<std::shared_ptr<Worker>>();
    new (&ended) std::vector<std::shared_ptr<Worker>>();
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
  if (registry.open_scopes > 0) {
    *until = now + IdleTime();
    return false;
  }
  if (now < registry.last_close + IdleTime()) {
    *until = registry.last_close + IdleTime();
    return false;
  }
  try {
    registry.ended.push_back(worker);
  } catch (const std::bad_alloc&) {
    *until = now + IdleTime();  // stays parked: without memory it cannot be noted for joining
    return false;
  }
  registry.parked.erase(it);
  return true;
}

void Loop(std::shared_ptr<Worker> worker) {
  std::unique_lock<std::mutex> lock(worker->mutex);
  const auto has_job = [&] { return worker->assigned > worker->finished || worker->retire; };
  Clock::time_point until = Clock::time_point::max();  // the first job is there already
  for (;;) {
    if (until == Clock::time_point::max()) {
      worker->changed.wait(lock, has_job);
    } else if (!worker->changed.wait_until(lock, until, has_job)) {
      lock.unlock();
      const bool end = EndIfIdle(worker, &until);
      lock.lock();
      if (end) return;
      continue;
    }
    if (worker->assigned == worker->finished) return;  // retired while parked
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

// Joins the threads of `ended` (under way to their end already) outside the lock.
void JoinEnded(std::vector<std::shared_ptr<Worker>> ended) {
  for (auto& worker : ended) JoinThread(*worker);
}

// As the process exits, no parked thread ends any more, and those that ended are joined.
void KeepParkedThroughExit() {
  g_exiting.store(true);
  std::vector<std::shared_ptr<Worker>> ended;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<ForkSafeMutex> lock(registry.mutex);
    ended.swap(registry.ended);
  }
  JoinEnded(std::move(ended));
}

// Registered as the module loads; it runs before the exit handlers of what was loaded before.
[[maybe_unused]] const bool kExitHandlerAtLoad = std::atexit(&KeepParkedThroughExit) == 0;

}  // namespace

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
      try {
        // Allocates before it moves anything.
        ending.assign(std::make_move_iterator(registry.parked.begin()),
                      std::make_move_iterator(first_kept));
        registry.parked.erase(registry.parked.begin(), first_kept);
      } catch (const std::bad_alloc&) {
        ending.swap(registry.parked);  // without memory to split them, all of them end
      }
    }
  }
  for (auto& worker : ending) {
    std::lock_guard<std::mutex> lock(worker->mutex);
    worker->retire = true;
    worker->changed.notify_all();
  }
  for (auto& worker : ending) JoinThread(*worker);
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
