// The host's Ctrl-C, for core tests. While a StopRequestProbe lives it is the interruption
// probe (util/interruption.h), and it reports a stop request only to the thread that created
// it, as the binding's probe reports one only to the host's main thread: workers learn of it
// through their pool's stop. Header-only, so that the tests of util/ can use it too.
#pragma once

#include <atomic>
#include <thread>

#include "mivra/util/interruption.h"

namespace mivra {

class StopRequestProbe {
 public:
  StopRequestProbe() {
    requested_ = false;
    main_thread_ = std::this_thread::get_id();
    SetInterruptionProbe(&Probe);
  }
  ~StopRequestProbe() { SetInterruptionProbe(nullptr); }
  StopRequestProbe(const StopRequestProbe&) = delete;
  StopRequestProbe& operator=(const StopRequestProbe&) = delete;

  // Asks the current call to stop (from any thread), or withdraws the request.
  static void Request(bool requested = true) { requested_ = requested; }

 private:
  static bool Probe() { return std::this_thread::get_id() == main_thread_ && requested_.load(); }

  static inline std::atomic<bool> requested_{false};
  static inline std::thread::id main_thread_;
};

}  // namespace mivra
