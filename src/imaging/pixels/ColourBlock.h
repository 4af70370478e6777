// The colour block of DXT1, DXT3 and DXT5 (ColourBlock.cpp), for the block
// encoders of BlockEncode.cpp. Internal to the encoders.
#pragma once

#include <cstdint>

namespace imaging::dxt {

// 16 ARGB pixels, row by row, into the 8 bytes of a colour block in
// four-colour mode (alpha is ignored), as DXT3 and DXT5 need.
void EncodeOpaqueColourBlock(const uint32_t Px[16], uint8_t* Out);

// The same for DXT1: pixels below half alpha become its transparent entry,
// and an opaque block takes three-colour mode where that fits better.
void EncodeDxt1ColourBlock(const uint32_t Px[16], uint8_t* Out);

}  // namespace imaging::dxt
