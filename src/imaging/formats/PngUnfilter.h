// Unfiltering a frame inflated whole (PngUnfilter.cpp).
#pragma once

#include <cstdint>
#include <functional>

namespace imaging {

// Brings a run of whole pixels from the file's sample order into memory order.
using TReorderPixels = std::function<void(uint8_t* Pixels, int64_t Length)>;

// Bits holds Height rows of R bytes (whole pixels of Bpp bytes each), each
// behind its filter type byte, R + 1 bytes apart. Moves every row down to
// its place R bytes apart and unfilters it there, leaving the image in
// memory order. A large frame is done by two threads: one takes the left
// part of every row and the other follows a row behind with the right part,
// which needs the left part's last pixel; the result is the same byte for
// byte. Raises on an unknown filter type, at the first row that has one.
void UnfilterStoredRows(uint8_t* Bits, int64_t R, int32_t Height, int32_t Bpp, const TReorderPixels& Reorder);

}  // namespace imaging
