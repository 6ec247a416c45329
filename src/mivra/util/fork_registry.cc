#include "mivra/util/fork_registry.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace mivra {

namespace {

constexpr size_t kLevels = static_cast<size_t>(ForkLevel::kState) + 1;

struct Registry {
  std::mutex mutex;
  // Per level, in the order of joining.
  std::array<std::vector<ForkAware*>, kLevels> members;
};

void BeforeFork();
void AfterForkParent();
void AfterForkChild();

// Never destroyed, and the same object in a child: the members the child inherited stay
// registered there for the child's own forks.
Registry& TheRegistry() {
  static Registry* registry = [] {
    Registry* made = new Registry;
    pthread_atfork(&BeforeFork, &AfterForkParent, &AfterForkChild);
    return made;
  }();
  return *registry;
}

// Made and its handlers registered as the module loads: no other thread of the module runs
// yet, so none can hold the static's guard (or wait inside pthread_atfork) while another forks.
[[maybe_unused]] const bool kRegisteredAtLoad = (TheRegistry(), true);

// Constant-initialized: usable before the module's static constructors have run.
std::mutex g_construction_gate;
// The forks this process descends from, counted since the module was loaded in an ancestor.
std::atomic<unsigned> g_forks{0};
thread_local int t_construction_depth = 0;

// The waits run first in every fork; constant-initialized, set as the module loads.
constexpr size_t kMaxWaits = 4;
std::array<std::atomic<void (*)()>, kMaxWaits> g_first_waits{};
std::atomic<size_t> g_first_wait_count{0};

// The forking thread holds the gate from before the fork to the end of the handlers after it,
// as if in a ConstructionScope: what the handlers make nests in that scope.
void BeforeFork() {
  const size_t waits = g_first_wait_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < waits; ++i) {
    if (void (*wait)() = g_first_waits[i].load(std::memory_order_acquire)) wait();
  }
  if (t_construction_depth++ == 0) g_construction_gate.lock();
  Registry& registry = TheRegistry();
  registry.mutex.lock();
  for (auto level = registry.members.rbegin(); level != registry.members.rend(); ++level) {
    for (auto member = level->rbegin(); member != level->rend(); ++member) (*member)->BeforeFork();
  }
}

void AfterForkParent() {
  Registry& registry = TheRegistry();
  for (const auto& level : registry.members) {
    for (ForkAware* member : level) member->AfterForkParent();
  }
  registry.mutex.unlock();
  if (--t_construction_depth == 0) g_construction_gate.unlock();
}

void AfterForkChild() {
  g_forks.fetch_add(1, std::memory_order_release);
  Registry& registry = TheRegistry();
  for (const auto& level : registry.members) {
    for (ForkAware* member : level) member->AfterForkChild();
  }
  // Held by this thread since BeforeFork, and the child's one thread is this one.
  registry.mutex.unlock();
  if (--t_construction_depth == 0) g_construction_gate.unlock();
}

std::atomic<fork_rule::Mode> g_mode{fork_rule::Mode::kThrow};

#if MIVRA_CHECK_FORK_RULE
constexpr char kHeld[] = "holds a ForkSafeMutex";
constexpr char kForkWaits[] = "a fork landing here would wait for the mutex for ever";
constexpr char kMakingOpen[] = "is inside a making";
constexpr char kThreadsWait[] = "the threads' own makings would wait for it as it waits for them";

// A breach of the rule: what was done, and why it may not be (fork_registry.h). Said on stderr
// in pieces, as one line: nothing is allocated (it runs in destructors, and under the lock of
// an allocator).
void Say(const char* what, const char* when, const char* why) {
  flockfile(stderr);
  for (const char* piece : {"mivra: ", what, " while this thread ", when, ": ", why,
                            " (fork_registry.h)\n"}) {
    std::fputs(piece, stderr);
  }
  funlockfile(stderr);
}

// Throws ForkRuleBroken in kThrow; says the breach in kReport.
void Breach(const char* what, const char* when, const char* why) {
  if (g_mode.load(std::memory_order_relaxed) == fork_rule::Mode::kReport) {
    Say(what, when, why);
    return;
  }
  throw ForkRuleBroken(std::string(what) + " while this thread " + when + ": " + why +
                       " (fork_registry.h)");
}
#endif

}  // namespace

namespace fork_rule {

void SetMode(Mode mode) { g_mode.store(mode, std::memory_order_relaxed); }

Mode CurrentMode() { return g_mode.load(std::memory_order_relaxed); }

Mode ModeOfEnvironment() {
  const char* asked = std::getenv("MIVRA_FORK_RULE");
  return asked != nullptr && std::strcmp(asked, "strict") == 0 ? Mode::kThrow : Mode::kReport;
}

#if MIVRA_CHECK_FORK_RULE
thread_local int t_held_mutexes = 0;

void BreachHeld(const char* what) { Breach(what, kHeld, kForkWaits); }
#endif

bool CheckNoMakingOpen([[maybe_unused]] const char* what) {
#if MIVRA_CHECK_FORK_RULE
  if (t_construction_depth > 0) {
    Breach(what, kMakingOpen, kThreadsWait);
    return false;
  }
#endif
  return true;
}

int HeldMutexes() {
#if MIVRA_CHECK_FORK_RULE
  return t_held_mutexes;
#else
  return 0;
#endif
}

}  // namespace fork_rule

void WaitFirstInEveryFork(void (*wait)()) {
  const size_t slot = g_first_wait_count.load(std::memory_order_relaxed);
  if (slot == kMaxWaits) throw std::length_error("WaitFirstInEveryFork: no room for another wait");
  g_first_waits[slot].store(wait, std::memory_order_release);
  g_first_wait_count.store(slot + 1, std::memory_order_release);
}

unsigned ForkCount() { return g_forks.load(std::memory_order_acquire); }

ConstructionScope::ConstructionScope() {
  fork_rule::CheckNoneHeld("a making begun");
  if (t_construction_depth++ == 0) g_construction_gate.lock();
}

ConstructionScope::~ConstructionScope() {
  if (--t_construction_depth == 0) g_construction_gate.unlock();
}

void ForkAware::JoinForkRegistry(ForkLevel level) {
  fork_rule::CheckNoneHeld("an object joining the fork registry");
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.members[static_cast<size_t>(level)].push_back(this);
}

// In a destructor, where nothing may be thrown: the breach is said on stderr, whatever the
// mode, and the leaving goes on. Only a fork landing in this moment could hang; ending the
// process here would turn that rare hang into a certain failure.
void ForkAware::LeaveForkRegistry() {
#if MIVRA_CHECK_FORK_RULE
  if (fork_rule::t_held_mutexes != 0) Say("an object leaving the fork registry", kHeld, kForkWaits);
#endif
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (auto& level : registry.members) {
    level.erase(std::remove(level.begin(), level.end(), this), level.end());
  }
}

}  // namespace mivra
