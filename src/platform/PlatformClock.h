// A monotonic clock for measuring how long work took.
#pragma once

#include <cstdint>

namespace imaging {

// Microseconds since an arbitrary fixed point; never goes backwards, is not
// affected by changes of the wall clock.
int64_t MonotonicMicroseconds();

}  // namespace imaging
