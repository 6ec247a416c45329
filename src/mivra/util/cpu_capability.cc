#include "mivra/util/cpu_capability.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "mivra/util/output.h"

namespace mivra {

namespace {

constexpr CpuCapability kLevels[] = {CpuCapability::kDefault, CpuCapability::kAvx2,
                                     CpuCapability::kAvx512};

struct Resolved {
  CpuCapability level;
  std::string warning;
};

}  // namespace

const char* CpuCapabilityName(CpuCapability level) {
  switch (level) {
    case CpuCapability::kAvx2: return "avx2";
    case CpuCapability::kAvx512: return "avx512";
    default: return "default";
  }
}

CpuCapability DetectedCpuCapability() {
#if MIVRA_X86_KERNELS
  // The processor's features and the system's support for their registers.
  static const CpuCapability detected = [] {
    if (!__builtin_cpu_supports("avx2")) return CpuCapability::kDefault;
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
    return avx512 ? CpuCapability::kAvx512 : CpuCapability::kAvx2;
  }();
  return detected;
#else
  return CpuCapability::kDefault;
#endif
}

CpuCapability ResolveCpuCapability(CpuCapability detected, const char* requested,
                                   std::string* warning) {
  if (requested == nullptr || *requested == '\0') return detected;
  for (const CpuCapability level : kLevels) {
    if (std::strcmp(requested, CpuCapabilityName(level)) == 0) return std::min(level, detected);
  }
  *warning = std::string("MIVRA_CPU_CAPABILITY=") + requested +
             " is not one of default, avx2, avx512: ignored";
  return detected;
}

CpuCapability ActiveCpuCapability() {
  static const Resolved resolved = [] {
    Resolved r;
    r.level = ResolveCpuCapability(DetectedCpuCapability(), std::getenv("MIVRA_CPU_CAPABILITY"),
                                   &r.warning);
    return r;
  }();
  // Logged outside the initialisation above: the log sink may wait for the host's lock, which
  // another thread waiting on that initialisation could hold.
  static std::atomic<bool> warned{false};
  if (!resolved.warning.empty() && !warned.load(std::memory_order_relaxed) && !warned.exchange(true)) {
    Log(LogLevel::kWarning, resolved.warning);
  }
  return resolved.level;
}

}  // namespace mivra
