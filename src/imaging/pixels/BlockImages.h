// Whole images of 4x4 blocks: the block loop every block codec shares, large
// images decoded on every core, and images encoded on every core.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Threads.h"

namespace imaging {

// Runs Kernel (one block in, Pitch-addressed rows out) over a stream of
// BlockBytes-byte blocks into Width x Height pixels of PixelBytes. The kernel
// is a template argument so the loop calls it directly and the compiler can
// inline it. Blocks that stick out of the image (dimensions not multiples of
// 4) are decoded aside and clipped, so the destination is never overrun.
template <void (*Kernel)(const uint8_t*, uint8_t*, ptrdiff_t), int PixelBytes, int BlockBytes>
__attribute__((always_inline)) inline void DecodeBlockRows(const uint8_t* Src, uint8_t* Dst, int32_t Width,
                                                           int32_t Height) {
  const ptrdiff_t Pitch = ptrdiff_t(Width) * PixelBytes;
  const int32_t FullCols = Width / 4, Cols = (Width + 3) / 4, Rows = (Height + 3) / 4;
  for (int32_t BY = 0; BY < Rows; ++BY) {
    uint8_t* DstRow = Dst + ptrdiff_t(BY) * 4 * Pitch;
    const int32_t BlockHeight = Height - 4 * BY < 4 ? Height - 4 * BY : 4;
    int32_t BX = 0;
    if (BlockHeight == 4)
      for (; BX < FullCols; ++BX, Src += BlockBytes) Kernel(Src, DstRow + ptrdiff_t(BX) * 4 * PixelBytes, Pitch);
    for (; BX < Cols; ++BX, Src += BlockBytes) {
      uint8_t Tmp[16 * PixelBytes];
      Kernel(Src, Tmp, 4 * PixelBytes);
      const int32_t BlockWidth = Width - 4 * BX < 4 ? Width - 4 * BX : 4;
      for (int32_t Y = 0; Y < BlockHeight; ++Y)
        std::memcpy(DstRow + Y * Pitch + ptrdiff_t(BX) * 4 * PixelBytes, Tmp + Y * 4 * PixelBytes,
                    size_t(BlockWidth) * PixelBytes);
    }
  }
}

// Large images: the rows of blocks are cut into bands, and each band is
// decoded as an image of its own. A band starts on a block row, so every
// block lands exactly where a whole-image decode puts it, whatever the number
// of bands.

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

// Encodes Width x Height pixels of PixelBytes bytes (rows of Width pixels)
// into blocks of BlockBytes bytes, ceil(Width / 4) to a row of blocks.
// Encode(Pixels, Out) gets the 16 pixels of one block packed row by row;
// pixels beyond the right or bottom edge repeat the last column or row, so
// the padding is filled, the picture never stretched. Rows of blocks are
// taken by whichever thread is free; each block is encoded alone, so the
// stream is the same whatever the number of threads.
template <class TEncode>
void EncodeBlockImageInBands(const uint8_t* Src, int32_t Width, int32_t Height, int32_t PixelBytes, uint8_t* Dst,
                             int32_t BlockBytes, TEncode&& Encode) {
  if (Width <= 0 || Height <= 0) return;
  const int32_t Cols = (Width + 3) / 4, Rows = (Height + 3) / 4;
  const ptrdiff_t Pitch = ptrdiff_t(Width) * PixelBytes;
  auto EncodeRows = [&](int32_t, int32_t First, int32_t End) {
    uint8_t Pixels[16 * 16];
    for (int32_t BY = First; BY < End; ++BY) {
      uint8_t* Out = Dst + (ptrdiff_t(BY) * Cols) * BlockBytes;
      for (int32_t BX = 0; BX < Cols; ++BX, Out += BlockBytes) {
        for (int32_t Y = 0; Y < 4; ++Y) {
          const int32_t SY = 4 * BY + Y < Height ? 4 * BY + Y : Height - 1;
          const uint8_t* Row = Src + SY * Pitch;
          if (4 * BX + 4 <= Width) {
            std::memcpy(Pixels + 4 * Y * PixelBytes, Row + ptrdiff_t(4 * BX) * PixelBytes, size_t(4 * PixelBytes));
          } else {
            for (int32_t X = 0; X < 4; ++X) {
              const int32_t SX = 4 * BX + X < Width ? 4 * BX + X : Width - 1;
              std::memcpy(Pixels + (4 * Y + X) * PixelBytes, Row + ptrdiff_t(SX) * PixelBytes, size_t(PixelBytes));
            }
          }
        }
        Encode(static_cast<const uint8_t*>(Pixels), Out);
      }
    }
  };
  // A block takes microseconds: a few rows of blocks are worth a band, and
  // many small bands keep every core busy to the end.
  const int32_t Bands = int64_t(Width) * Height < 4096 ? 1 : std::min<int32_t>(Rows, 64 * UsefulThreads(64));
  ForRowBands(Rows, Bands, EncodeRows);
}

}  // namespace imaging
