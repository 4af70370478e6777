#include "PlatformClock.h"

#include <ctime>

namespace imaging {

int64_t MonotonicMicroseconds() {
  timespec Ts{};
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  return static_cast<int64_t>(Ts.tv_sec) * 1000000 + Ts.tv_nsec / 1000;
}

}  // namespace imaging
