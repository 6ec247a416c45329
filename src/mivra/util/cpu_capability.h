// The one CPU-capability probe of the module. Every vector kernel asks it which instructions it
// may use; none probes the processor itself. The level is detected once per process, and the
// environment variable MIVRA_CPU_CAPABILITY (default, avx2, avx512) lowers it for the whole
// module: the kernels' scalar references then run everywhere, as ATEN_CPU_CAPABILITY does for
// libtorch. A level above the processor's is taken down to the processor's; any other value is
// ignored, with one warning on the module logger.
#pragma once

#include <string>

// x86-64 intrinsics and the kernels that use them are built only where this is 1; elsewhere
// the core builds its scalar code alone (-DMIVRA_X86_KERNELS=0 builds that here too).
#ifndef MIVRA_X86_KERNELS
#if defined(__x86_64__) && defined(__GNUC__)
#define MIVRA_X86_KERNELS 1
#else
#define MIVRA_X86_KERNELS 0
#endif
#endif

namespace mivra {

// Each level includes the ones before it. kAvx512 is F, VL, DQ and BW (and AVX2).
enum class CpuCapability { kDefault = 0, kAvx2 = 1, kAvx512 = 2 };

// The level the vector kernels run at in this process: the processor's, lowered by the
// variable. The first call reads both; the warning of an unknown value is written later
// (LogLater in output.h), as the first call may come from inside another one-time set-up.
CpuCapability ActiveCpuCapability();

// Whether kernels of `level` may run in this process.
inline bool CpuCapabilityAllows(CpuCapability level) { return level <= ActiveCpuCapability(); }

// What the processor (and this build) runs, not lowered.
CpuCapability DetectedCpuCapability();

// The level from the processor's `detected` one and the variable's value (null or empty: not
// set). An unknown value leaves `detected` and puts the warning's text in `warning`.
CpuCapability ResolveCpuCapability(CpuCapability detected, const char* requested,
                                   std::string* warning);

// "default", "avx2" or "avx512".
const char* CpuCapabilityName(CpuCapability level);

}  // namespace mivra
