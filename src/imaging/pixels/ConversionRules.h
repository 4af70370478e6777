// What the conversion loops (Conversion.cpp) and their vector bodies
// (ConversionVectors.cpp) share: the arithmetic of the general path that both
// must reproduce to the bit, and the table of vector bodies the loops pick
// from. Only the conversion includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "Pixels.h"

namespace imaging::conversion {

// ---------------------------------------------------------------------------
// Gray weights

// The gray weights are single-precision constants evaluated at extended
// precision. Each weight is an exact multiple of 2^-27, so the weighted sum of
// integer channels is an exact integer in units of 2^-27 and rounding it with
// integers gives the same result as the extended-precision expression.
constexpr float WeightR = GrayWeightR, WeightG = GrayWeightG, WeightB = GrayWeightB;
constexpr int GrayShift = 27;
constexpr int64_t IntWeightR = static_cast<int64_t>(static_cast<double>(WeightR) * (1 << GrayShift));
constexpr int64_t IntWeightG = static_cast<int64_t>(static_cast<double>(WeightG) * (1 << GrayShift));
constexpr int64_t IntWeightB = static_cast<int64_t>(static_cast<double>(WeightB) * (1 << GrayShift));
static_assert(static_cast<double>(IntWeightR) == static_cast<double>(WeightR) * (1 << GrayShift));
static_assert(static_cast<double>(IntWeightG) == static_cast<double>(WeightG) * (1 << GrayShift));
static_assert(static_cast<double>(IntWeightB) == static_cast<double>(WeightB) * (1 << GrayShift));

// Rounds Sum / 2^GrayShift (Sum >= 0) to nearest, ties to even, without
// branches: adding just under one half carries exactly when the remainder is
// above one half, and the odd quotient's extra unit makes a tie carry too.
inline uint32_t RoundWeighted(int64_t Sum) {
  const int64_t Odd = (Sum >> GrayShift) & 1;
  return static_cast<uint32_t>((Sum + (int64_t(1) << (GrayShift - 1)) - 1 + Odd) >> GrayShift);
}

// Round(0.299 R + 0.587 G + 0.114 B) of integer channels (8 or 16 bits).
inline uint32_t WeightedGray(uint32_t R, uint32_t G, uint32_t B) {
  return RoundWeighted(IntWeightR * R + IntWeightG * G + IntWeightB * B);
}

// ---------------------------------------------------------------------------
// Floats

// Rounds 0 <= V < 2^51 to nearest, ties to even: adding 1.5 x 2^52 leaves no
// fraction bits, so the addition itself rounds (in the default rounding
// mode; without -ffast-math the pair is never folded away). The products
// rounded here are exact in double (a float times at most 16 bits), so this
// equals rounding at extended precision.
inline int64_t RoundD(double V) {
  constexpr double Magic = 6755399441055744.0;  // 1.5 x 2^52
  return static_cast<int64_t>((V + Magic) - Magic);
}

// Branch-free where SSE is there: clamped values are common in HDR data and
// would mispredict. maxss returns its second operand when either is a NaN, so
// a NaN becomes 0 on both paths.
inline float Clamp01(float V) {
#if defined(__SSE__)
  return _mm_cvtss_f32(_mm_min_ss(_mm_max_ss(_mm_set_ss(V), _mm_setzero_ps()), _mm_set_ss(1.0f)));
#else
  const float Low = 0.0f < V ? V : 0.0f;
  return Low < 1.0f ? Low : 1.0f;
#endif
}

inline uint16_t FloatToWord(float V) { return ClampToWord(RoundD(static_cast<double>(V) * 65535.0)); }

// Round((0.299 R + 0.587 G + 0.114 B) x 65535) at extended precision: the sum
// of arbitrary floats is not exact in double, so this one stays long double.
inline uint16_t FloatGrayToWord(const TColorFPRec& C) {
  const long double Sum = static_cast<long double>(WeightR) * C.R + static_cast<long double>(WeightG) * C.G +
                          static_cast<long double>(WeightB) * C.B;
  return ClampToWord(RoundEven(Sum * 65535.0L));
}

// ---------------------------------------------------------------------------
// Per-channel rules of the 16-bit and half-float formats

// The general paths' per-channel rules: channels reach floats as the 16-bit
// value times Inv65535 (8-bit ones widened x257 first); floats reach channels
// clamped and rounded at 16 bits, and 8-bit channels from there scaled down.
inline uint16_t WordToHalf(uint16_t W) { return SingleToHalf(W * Inv65535); }
inline uint16_t HalfToWord(uint16_t H) { return FloatToWord(Clamp01(HalfToSingle(H))); }
inline uint8_t WordToByte(uint16_t W) { return static_cast<uint8_t>(W * 255u / 65535u); }
inline uint8_t HalfToByte(uint16_t H) { return static_cast<uint8_t>(HalfToWord(H) * 255u / 65535u); }
inline uint16_t ByteToWord(uint8_t V) { return static_cast<uint16_t>(V * 257); }

// Where B, G, R and A sit in a pixel of Channels channels (1, 3 or 4): the
// swapped formats keep R first, a gray source gives its one value to all.
template <int Channels, bool Swapped>
struct TLayout {
  static constexpr int B = Channels == 1 ? 0 : (Swapped ? 2 : 0);
  static constexpr int G = Channels == 1 ? 0 : 1;
  static constexpr int R = Channels == 1 ? 0 : (Swapped ? 0 : 2);
};

// The gray of a four-channel 16-bit or half pixel in ifGray8, by the general
// path's rules: the weighted gray rounded at 16 bits and scaled down (halves
// clamped first). Also the rule vector bodies fall back on for a group they
// cannot settle.
template <bool SrcSwap>
inline uint8_t WordPixelToGray8(const uint8_t* S) {
  using TSrc = TLayout<4, SrcSwap>;
  uint16_t In[4];
  std::memcpy(In, S, sizeof(In));
  return WordToByte(static_cast<uint16_t>(WeightedGray(In[TSrc::R], In[TSrc::G], In[TSrc::B])));
}
template <bool SrcSwap>
inline uint8_t HalfPixelToGray8(const uint8_t* S) {
  using TSrc = TLayout<4, SrcSwap>;
  uint16_t In[4];
  std::memcpy(In, S, sizeof(In));
  TColorFPRec F;
  F.R = Clamp01(HalfToSingle(In[TSrc::R]));
  F.G = Clamp01(HalfToSingle(In[TSrc::G]));
  F.B = Clamp01(HalfToSingle(In[TSrc::B]));
  return WordToByte(FloatGrayToWord(F));
}

// ---------------------------------------------------------------------------
// Vector bodies
//
// A body converts the leading pixels of a row in groups (of 2 to 16 pixels)
// and returns how many it did; the loop that called it finishes the rest
// with the scalar rule. Each gives the general path's bytes for its pair.

using TRowBody = int64_t (*)(const uint8_t* Src, uint8_t* Dst, int64_t NumPixels);

// The bodies this processor runs, null where it has none for a pair. Arrays
// of two are indexed by the swapped channel order: [1] when the 16-bit or
// half side keeps R first (WordsToHalves and HalvesToWords: when exactly one
// side does).
struct TVectorBodies {
  TRowBody Rgb24ToArgb = nullptr;   // fourth byte 255
  TRowBody Rgb24ToXrgb = nullptr;   // fourth byte 0
  TRowBody Rgb32ToRgb24 = nullptr;
  TRowBody Gray8ToArgb = nullptr;
  TRowBody Gray8ToXrgb = nullptr;
  TRowBody Gray8ToRgb24 = nullptr;
  TRowBody Rgb24ToGray8 = nullptr;
  TRowBody Rgb32ToGray8 = nullptr;
  TRowBody ArgbToWords[2] = {};
  TRowBody ArgbToHalves[2] = {};
  TRowBody WordsToArgb[2] = {};
  TRowBody HalvesToArgb[2] = {};
  TRowBody WordsToHalves[2] = {};
  TRowBody HalvesToWords[2] = {};
  TRowBody WordsToGray8[2] = {};
  TRowBody HalvesToGray8[2] = {};
};

// Chosen once for the process from what the processor has.
const TVectorBodies& VectorBodies();

}  // namespace imaging::conversion
