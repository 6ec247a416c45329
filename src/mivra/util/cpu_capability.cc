#include "mivra/util/cpu_capability.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "mivra/util/output.h"
#include "mivra/util/process_wide.h"

namespace mivra {

namespace {

constexpr CpuCapability kLevels[] = {CpuCapability::kDefault, CpuCapability::kAvx2,
                                     CpuCapability::kAvx512};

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
  static std::atomic<const CpuCapability*> detected{nullptr};
  return MadeOnce(detected, [] {
    if (!__builtin_cpu_supports("avx2")) return new CpuCapability(CpuCapability::kDefault);
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
    return new CpuCapability(avx512 ? CpuCapability::kAvx512 : CpuCapability::kAvx2);
  });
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
  static std::atomic<const CpuCapability*> level{nullptr};
  return MadeOnce(level, [] {
    std::string warning;
    const CpuCapability resolved = ResolveCpuCapability(
        DetectedCpuCapability(), std::getenv("MIVRA_CPU_CAPABILITY"), &warning);
    // Later, not here: the first kernel to ask may run inside another one-time set-up, or under
    // a lock, where a handler calling the module again would wait on itself.
    if (!warning.empty()) LogLater(LogLevel::kWarning, warning);
    return new CpuCapability(resolved);
  });
}

}  // namespace mivra
