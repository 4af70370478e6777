// PNG-coded frames (PngFrames.cpp): the pixels of one IHDR and its image
// data, in either direction. JNG alpha channels are PNG-coded frames too.
#pragma once

#include <cstdint>

#include "PngChunks.h"

namespace imaging {

// The image format that a PNG-coded frame with this header decodes to;
// ifUnknown for colour type and depth pairs that PNG does not define.
TImageFormat PNGFrameFormat(const TIHDR& IHDR);

// Decodes one PNG-coded frame into Image (which must be empty).
void DecodePNGFrame(int32_t FrameWidth, int32_t FrameHeight, const TIHDR& IHDR, const TMemoryStream& IDATStream,
                    TImageData& Image);

// Filters and compresses the rows of Bits (Width x Height of IHDR, in
// FmtInfo's layout) and appends the zlib stream to IDATStream.
void EncodePNGFrame(const TIHDR& IHDR, const void* Bits, const TImageFormatInfo& FmtInfo, int32_t PreFilter,
                    int32_t CompressLevel, TMemoryStream& IDATStream);

}  // namespace imaging
