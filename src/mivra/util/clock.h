// Wall-clock readings for the timing lines: seconds since the epoch as a double, the way the
// host's time.time() reads the clock.
#pragma once

namespace mivra {

double WallClockSeconds();

}  // namespace mivra
