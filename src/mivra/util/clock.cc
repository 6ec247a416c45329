/*
 * Reads the system's real-time clock, which can jump when the time is set.
 */
#include "mivra/util/clock.h"

#include <time.h>

namespace mivra {

double WallClockSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace mivra
