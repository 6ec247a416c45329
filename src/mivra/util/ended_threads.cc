#include "mivra/util/ended_threads.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "mivra/util/fork_safe_mutex.h"
#include "mivra/util/process_wide.h"

// The C library's older cleanup interface: still exported, no longer declared.
extern "C" {
void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer, void (*routine)(void*),
                           void* arg);
void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute);
}

namespace mivra {

namespace {

std::atomic<bool> g_park{false};

struct Record {
  _pthread_cleanup_buffer buffer;
  Record* next_free;
};

// Records handed out to threads, from regions mapped as low in the address space as the system
// allows (thread stacks are mapped far above). A record goes back when its thread ends.
class Records {
 public:
  Record* Take() {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    if (free_ == nullptr) Grow();
    Record* record = free_;
    if (record != nullptr) free_ = record->next_free;
    return record;
  }

  // The records of a forked child's vanished threads stay out of its free list (a few bytes
  // each).
  void Give(Record* record) {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    record->next_free = free_;
    free_ = record;
  }

 private:
  static constexpr size_t kRegionBytes = size_t{64} << 10;

  void Grow() {
    // A hint, not a demand: where the range is taken, the system maps elsewhere, and the
    // records there serve the threads whose stacks lie above them.
    void* hint = reinterpret_cast<void*>(uintptr_t{1} << 16);
    void* region = mmap(hint, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
    if (region == MAP_FAILED) return;
    auto* records = static_cast<Record*>(region);
    const size_t n = kRegionBytes / sizeof(Record);
    for (size_t i = 0; i < n; ++i) {
      records[i].next_free = free_;
      free_ = &records[i];
    }
  }

  ForkSafeMutex mutex_;
  Record* free_ = nullptr;
};

void OnEnded(void*) {
  if (g_park.load()) ParkForever();
}

// The calling thread's record, placed below its stack, or none.
struct ThreadRecord {
  int depth = 0;
  bool known = false;
  Record* record = nullptr;

  ~ThreadRecord() {
    if (record != nullptr) ProcessWide<Records>().Give(record);
  }

  Record* Get() {
    if (known) return record;
    known = true;
    if (getpid() == static_cast<pid_t>(syscall(SYS_gettid))) return nullptr;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
    void* low = nullptr;
    size_t size = 0;
    const int error = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (error != 0 || low == nullptr) return nullptr;
    Records& records = ProcessWide<Records>();
    Record* taken = records.Take();
    if (taken == nullptr) return nullptr;
    if (reinterpret_cast<uintptr_t>(taken + 1) > reinterpret_cast<uintptr_t>(low)) {
      records.Give(taken);
      return nullptr;
    }
    record = taken;
    return record;
  }
};

thread_local ThreadRecord t_record;

}  // namespace

ParkWhenEnded::ParkWhenEnded() {
  if (t_record.depth++ > 0) return;
  if (Record* record = t_record.Get()) _pthread_cleanup_push(&record->buffer, &OnEnded, nullptr);
}

ParkWhenEnded::~ParkWhenEnded() {
  if (--t_record.depth > 0) return;
  if (t_record.record != nullptr) _pthread_cleanup_pop(&t_record.record->buffer, 0);
}

void EnableParkingOfEndedThreads() { g_park.store(true); }

bool IsParkingOfEndedThreadsEnabled() { return g_park.load(); }

void ParkForever() {
  // The system call itself: the C library's pause() is a cancellation point.
  for (;;) syscall(SYS_pause);
}

}  // namespace mivra
