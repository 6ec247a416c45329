#include "mivra/util/fork_registry.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <mutex>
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
thread_local int t_construction_depth = 0;

// The forking thread holds the gate from before the fork to the end of the handlers after it,
// as if in a ConstructionScope: what the handlers make nests in that scope.
void BeforeFork() {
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
  Registry& registry = TheRegistry();
  for (const auto& level : registry.members) {
    for (ForkAware* member : level) member->AfterForkChild();
  }
  // Held by this thread since BeforeFork, and the child's one thread is this one.
  registry.mutex.unlock();
  if (--t_construction_depth == 0) g_construction_gate.unlock();
}

}  // namespace

ConstructionScope::ConstructionScope() {
  if (t_construction_depth++ == 0) g_construction_gate.lock();
}

ConstructionScope::~ConstructionScope() {
  if (--t_construction_depth == 0) g_construction_gate.unlock();
}

void ForkAware::JoinForkRegistry(ForkLevel level) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.members[static_cast<size_t>(level)].push_back(this);
}

void ForkAware::LeaveForkRegistry() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (auto& level : registry.members) {
    level.erase(std::remove(level.begin(), level.end(), this), level.end());
  }
}

}  // namespace mivra
