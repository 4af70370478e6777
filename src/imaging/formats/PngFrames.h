// PNG-coded frames (PngFrames.cpp): the pixels of one IHDR and its image
// data, in either direction. JNG alpha channels are PNG-coded frames too.
#pragma once

#include <cstdint>

#include "PngChunks.h"

namespace imaging {

// The image format that a PNG-coded frame with this header decodes to;
// ifUnknown for colour type and depth pairs that PNG does not define.
TImageFormat PNGFrameFormat(const TIHDR& IHDR);

// What a frame's data is judged with: the name for messages, where a
// warning goes, and whether the file ended inside the data (so it is
// measured before anything is allocated).
struct TFrameData {
  TLoadInfo& Info;
  const char* What = "PNG";
  bool MayBeCut = false;
};

// Decodes one PNG-coded frame into Image (which must be empty). Data that
// inflates to less than the rows need follows the rule for short data:
// refused when far short, otherwise the missing rows are zero and a warning
// says so.
void DecodePNGFrame(int32_t FrameWidth, int32_t FrameHeight, const TIHDR& IHDR, const TMemoryStream& IDATStream,
                    TImageData& Image, const TFrameData& Data);

// Filters and compresses the rows of Bits (Width x Height of IHDR, in
// FmtInfo's layout) and appends the zlib stream to IDATStream.
void EncodePNGFrame(const TIHDR& IHDR, const void* Bits, const TImageFormatInfo& FmtInfo, int32_t PreFilter,
                    int32_t CompressLevel, TMemoryStream& IDATStream);

}  // namespace imaging
