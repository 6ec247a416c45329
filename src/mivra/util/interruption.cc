#include "mivra/util/interruption.h"

namespace mivra {

namespace {

std::atomic<InterruptionProbe> g_probe{nullptr};
thread_local const StopFlag* t_current_flag = nullptr;

}  // namespace

void SetInterruptionProbe(InterruptionProbe probe) {
  g_probe.store(probe, std::memory_order_release);
}

void CheckInterruption() {
  if (t_current_flag != nullptr && t_current_flag->Stopped()) throw Interrupted();
  InterruptionProbe probe = g_probe.load(std::memory_order_acquire);
  if (probe != nullptr && probe()) throw Interrupted();
}

StopFlag::StopFlag() : enclosing_(t_current_flag) {}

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
