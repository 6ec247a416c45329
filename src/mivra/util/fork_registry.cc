#include "mivra/util/fork_registry.h"

#include <pthread.h>

#include <mutex>
#include <new>
#include <unordered_set>

namespace mivra {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_set<ForkAware*> members;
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
  for (ForkAware* member : registry.members) member->BeforeFork();
}

void AfterForkParent() {
  Registry& registry = TheRegistry();
  for (ForkAware* member : registry.members) member->AfterForkParent();
  registry.mutex.unlock();
}

void AfterForkChild() {
  Registry& registry = TheRegistry();
  for (ForkAware* member : registry.members) member->AfterForkChild();
  // Held by this thread since BeforeFork: the child's copy is made new instead.
  new (&registry.mutex) std::mutex();
}

}  // namespace

void ForkAware::JoinForkRegistry() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.members.insert(this);
}

void ForkAware::LeaveForkRegistry() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.members.erase(this);
}

}  // namespace mivra
