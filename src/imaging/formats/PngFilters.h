// The row filter the frame decoder calls by itself (PngFilters.cpp); the
// others are declared in Png.h.
#pragma once

#include <cstdint>

namespace imaging {

// Unfilters an Up row into Dest, which may be Row or lie before it: each
// part of Row is read before anything is stored over it.
void UnfilterUp(uint8_t* Dest, const uint8_t* Row, const uint8_t* Prev, int64_t Length);

}  // namespace imaging
