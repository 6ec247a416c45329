/*
 * Decides, at each check, whether the calling thread must stop. CheckInterruption reads the
 * process-wide flag, then the chain of pool flags, then the call's own request, and asks the
 * host's probe last. A thread-local pointer ties a worker to its pool's flag, and through that
 * flag to the request of the thread running the call.
 */
#include "mivra/util/interruption.h"

namespace mivra {

namespace {

std::atomic<InterruptionProbe> g_probe{nullptr};
std::atomic<bool> g_every_call_stopped{false};
thread_local const StopFlag* t_current_flag = nullptr;
// The stop request of the calls this thread runs itself (not as a pool's worker).
thread_local std::atomic<bool> t_own_call_stop{false};
thread_local int t_no_host_code = 0;

// StopFlag's constructor stores this address, so a pool made inside another pool's task still
// reaches the outermost caller's request. That request is thread-local: a flag must not outlive
// the thread it came from.
std::atomic<bool>& CallStop() {
  return t_current_flag != nullptr ? t_current_flag->CallStopRequest() : t_own_call_stop;
}

}  // namespace

void SetInterruptionProbe(InterruptionProbe probe) {
  g_probe.store(probe, std::memory_order_release);
}

void CheckInterruption() {
  if (g_every_call_stopped.load(std::memory_order_relaxed)) throw Interrupted();
  if (t_current_flag != nullptr && t_current_flag->Stopped()) throw Interrupted();
  if (CallStop().load(std::memory_order_relaxed)) throw Interrupted();
  // A count, so that closing an inner scope (2 to 1) keeps the probe barred.
  if (t_no_host_code > 0) return;
  InterruptionProbe probe = g_probe.load(std::memory_order_acquire);
  if (probe != nullptr && probe()) throw Interrupted();
}

NoHostCode::NoHostCode() { ++t_no_host_code; }

NoHostCode::~NoHostCode() { --t_no_host_code; }

bool HostCodeBarred() { return t_no_host_code > 0; }

void RequestCallStop() { CallStop().store(true, std::memory_order_relaxed); }

const void* CurrentCall() { return &CallStop(); }

bool TakeCallStop() {
  // Reads the thread's own request, not CallStop(), so a worker cannot take its caller's. The
  // plain load spares a write when nothing is pending.
  return t_own_call_stop.load(std::memory_order_relaxed) &&
         t_own_call_stop.exchange(false, std::memory_order_relaxed);
}

void StopEveryCall() { g_every_call_stopped.store(true); }

bool EveryCallStopped() { return g_every_call_stopped.load(); }

StopFlag::StopFlag()
    : enclosing_(t_current_flag), call_stop_(&CallStop()), creator_(std::this_thread::get_id()) {}

const StopFlag* CurrentPoolFlag() { return t_current_flag; }

bool StopFlag::Stopped() const {
  for (const StopFlag* f = this; f != nullptr; f = f->enclosing_) {
    if (f->stopped_.load(std::memory_order_relaxed)) return true;
  }
  return false;
}

StopFlag::WorkerScope::WorkerScope(const StopFlag& flag) : previous_(t_current_flag) {
  t_current_flag = &flag;
}

StopFlag::WorkerScope::~WorkerScope() { t_current_flag = previous_; }

}  // namespace mivra
