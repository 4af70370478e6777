// Splitting independent destination rows over threads. Each band writes only
// its own rows, so the result never depends on how many bands ran.
#pragma once

#include <cstdint>
#include <functional>

namespace imaging {

// How many threads a caller willing to use up to Limit can usefully start:
// at least 1, at most Limit, never more than the machine's cores.
int32_t UsefulThreads(int32_t Limit);

// The first row of Band when Count rows are cut into Bands contiguous bands
// as even as integer division allows.
inline int32_t BandStart(int32_t Count, int32_t Bands, int32_t Band) {
  return static_cast<int32_t>(static_cast<int64_t>(Count) * Band / Bands);
}

// Calls Body(Band, FirstRow, EndRow) for each of Bands bands of [0, Count),
// on the calling thread and on the process's persistent worker threads,
// whichever is free first (band numbers say which rows, not which thread).
// Bands on a worker count their memory against the caller's budget. Returns
// after every band is done; the first exception from any band is rethrown
// then. Bands is clamped to [1, Count]; a Count of 0 calls nothing. Safe to
// call from many threads at once and from inside a band.
void ForRowBands(int32_t Count, int32_t Bands, const std::function<void(int32_t, int32_t, int32_t)>& Body);

}  // namespace imaging
