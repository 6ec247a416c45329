#include "mivra/util/fork_registry.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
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

void BeforeFork() {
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
}

void AfterForkChild() {
  Registry& registry = TheRegistry();
  for (const auto& level : registry.members) {
    for (ForkAware* member : level) member->AfterForkChild();
  }
  // Held by this thread since BeforeFork: the child's copy is made new instead.
  new (&registry.mutex) std::mutex();
}

}  // namespace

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
