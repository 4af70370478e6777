// Large block images decoded on every core: the rows of blocks are cut into
// bands, and each band is decoded as an image of its own. A band starts on a
// block row, so every block lands exactly where a whole-image decode puts
// it, whatever the number of bands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "ImagingThreads.h"

namespace imaging {

// Decode(Src, Dst, Width, Height) decodes one image of blocks.
template <class TDecode>
void DecodeBlockImageInBands(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height, int32_t BlockBytes,
                             int32_t PixelBytes, TDecode&& Decode) {
  if (Width <= 0 || Height <= 0) return;
  // Decoding costs a few nanoseconds a pixel: below a megapixel a thread
  // would cost more than it saves.
  const int32_t Bands = int64_t(Width) * Height < (int64_t(1) << 20) ? 1 : UsefulThreads(8);
  if (Bands == 1) return Decode(Src, Dst, Width, Height);
  const int64_t SrcRow = int64_t((Width + 3) / 4) * BlockBytes;  // one row of blocks
  const int64_t DstRow = int64_t(Width) * PixelBytes * 4;         // four rows of pixels
  ForRowBands((Height + 3) / 4, Bands, [&](int32_t, int32_t First, int32_t End) {
    const int32_t Rows = (End * 4 < Height ? End * 4 : Height) - First * 4;
    Decode(Src + First * SrcRow, Dst + First * DstRow, Width, Rows);
  });
}

}  // namespace imaging
