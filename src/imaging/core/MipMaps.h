// Mipmap chains filtered for textures: a sharper filter than the 2x2 box,
// in linear light for sRGB pictures, colour weighted by alpha, alpha
// coverage kept for cut-outs, normal maps renormalised.
#pragma once

#include <cstdint>

#include "Record.h"

namespace imaging {

enum TMipFilter : int32_t {
  // The average of the texels each level's texel covers (2x2 for even
  // sides, the covered fractions for odd ones).
  mfBox = 0,
  // A Kaiser-windowed sinc three texels of the level wide on each side: keeps
  // detail the box blurs and does not alias as the box does; may ring a
  // little at hard edges (results are clamped to the format's range).
  mfKaiser = 1,
};

struct TMipMapSettings {
  TMipFilter Filter = mfBox;
  // The picture's red, green and blue are sRGB-encoded: filtered as light
  // (a one-texel black and white stripe averages to 188, not 128).
  bool Srgb = false;
  // Colour is weighted by alpha, so fully transparent texels give none of
  // their colour to the texels beside them; where every texel is
  // transparent the plain average is kept.
  bool AlphaWeighted = true;
  // 0..255: every level keeps the first level's share of texels whose alpha
  // is above this reference (alpha scaled per level); -1: off.
  int32_t AlphaCoverage = -1;
  // Red, green and blue hold a normal (0..1 for -1..1): every level's
  // normals are made unit length again.
  bool NormalMap = false;
};

// Replaces whatever follows Images[0] with its mipmap levels, down to 1x1 or
// Levels images in all (0 for the whole chain); each level's size is half
// the one above rounded down (at least 1). Levels are in Images[0]'s format;
// block formats are filtered decoded and encoded again. False when
// Images[0] is invalid.
bool BuildMipMapChain(TDynImageDataArray& Images, const TMipMapSettings& Settings, int32_t Levels = 0);

// The share (0..1) of the texels of an 8-bit ARGB picture whose alpha is
// above Reference.
double AlphaCoverage(const TImageData& Image, int32_t Reference);

}  // namespace imaging
