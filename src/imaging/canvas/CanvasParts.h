// What the canvas units share: clipping, the per-pixel blends, the stretch
// plan and the entry points of the stretches. Internal to the canvas folder;
// the per-pixel pieces are inline so every row loop keeps them inlined.
#pragma once

// Every product and sum here rounds to single precision on its own, as the
// blend and resampling arithmetic is defined; a fused multiply-add would
// change results (and make the row paths differ from the general one) on any
// target with FMA, including the AVX-512 routine of the stretch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "Imaging.h"
#include "Canvas.h"
#include "Pixels.h"

namespace imaging::canvas_detail {

inline constexpr const char* UnitName = "ImagingCanvases";

// ---------------------------------------------------------------------------
// Small geometry helpers. Rectangles from callers may hold any int32 values,
// so widths and offsets are computed in 64 bits before they meet the clip.

struct TSpan64 {
  int64_t Low, High;  // High exclusive
};

// Intersects [L, R) x [T, B) with Clip; false when nothing is left.
inline bool IntersectWith(const TRect& Clip, int64_t L, int64_t T, int64_t R, int64_t B, TRect& Out) {
  L = std::max<int64_t>(L, Clip.Left);
  T = std::max<int64_t>(T, Clip.Top);
  R = std::min<int64_t>(R, Clip.Right);
  B = std::min<int64_t>(B, Clip.Bottom);
  if (L >= R || T >= B) return false;
  Out = TRect{static_cast<int32_t>(L), static_cast<int32_t>(T), static_cast<int32_t>(R), static_cast<int32_t>(B)};
  return true;
}

// Position and extent of a rectangle edge pair as int32, or false when the
// extent does not fit (such a rectangle is treated as empty).
inline bool Extent(int32_t Low, int32_t High, int32_t& Size) {
  int64_t S = static_cast<int64_t>(High) - Low;
  if (S > std::numeric_limits<int32_t>::max() || S < std::numeric_limits<int32_t>::min()) return false;
  Size = static_cast<int32_t>(S);
  return true;
}

// ---------------------------------------------------------------------------
// Pixel-write procedures. All arithmetic in single precision; the compiler
// runs in ISO mode, so no multiply-add is fused and every step rounds to float.

inline void BlendPixelAlpha(const TColorFPRec& S, TColorFPRec& D) {
  const float A = S.A + D.A - S.A * D.A;
  const float K = A != 0.0f ? S.A / A : 0.0f;
  const float L = 1.0f - K;
  D.R = K * S.R + L * D.R;
  D.G = K * S.G + L * D.G;
  D.B = K * S.B + L * D.B;
  D.A = A;
}

inline void BlendPixelAdd(const TColorFPRec& S, TColorFPRec& D) {
  D.R = D.R + S.R;
  D.G = D.G + S.G;
  D.B = D.B + S.B;
  D.A = D.A + S.A;
}

inline float FactorValue(TBlendingFactor F, int C, const TColorFPRec& S, const TColorFPRec& D) {
  switch (F) {
    case bfOne:
      return 1.0f;
    case bfSrcAlpha:
      return S.A;
    case bfOneMinusSrcAlpha:
      return 1.0f - S.A;
    case bfDstAlpha:
      return D.A;
    case bfOneMinusDstAlpha:
      return 1.0f - D.A;
    case bfSrcColor:
      return S.Channels[C];
    case bfOneMinusSrcColor:
      return 1.0f - S.Channels[C];
    case bfDstColor:
      return D.Channels[C];
    case bfOneMinusDstColor:
      return 1.0f - D.Channels[C];
    default:  // bfIgnore, bfZero
      return 0.0f;
  }
}

inline void BlendPixelFactors(const TColorFPRec& S, TColorFPRec& D, TBlendingFactor SrcFactor,
                              TBlendingFactor DestFactor) {
  const TColorFPRec Old = D;  // factors read the destination as it was
  for (int C = 0; C < 4; ++C)
    D.Channels[C] = S.Channels[C] * FactorValue(SrcFactor, C, S, Old) +
                    Old.Channels[C] * FactorValue(DestFactor, C, S, Old);
}

// Blends a source colour into one destination pixel through the destination
// descriptor's routines (the writer clamps for integer formats).
struct TAlphaWriter {
  void operator()(const TColorFPRec& S, TColorFPRec& D) const { BlendPixelAlpha(S, D); }
};
struct TAddWriter {
  void operator()(const TColorFPRec& S, TColorFPRec& D) const { BlendPixelAdd(S, D); }
};
struct TFactorWriter {
  TBlendingFactor Src, Dest;
  void operator()(const TColorFPRec& S, TColorFPRec& D) const { BlendPixelFactors(S, D, Src, Dest); }
};

template <typename TBlend>
inline void BlendInto(const TColorFPRec& S, uint8_t* DstPixel, const TImageFormatInfo& DI, const TImageData& Dst,
                      const TBlend& Blend) {
  TColorFPRec D = DI.GetPixelFP(DstPixel, &DI, Dst.Palette);
  Blend(S, D);
  DI.SetPixelFP(DstPixel, &DI, Dst.Palette, D);
}

inline uint8_t* PixelAddress(const TImageData& Image, int32_t Bpp, int32_t X, int32_t Y) {
  return static_cast<uint8_t*>(Image.Bits) +
         (static_cast<size_t>(Y) * static_cast<size_t>(Image.Width) + static_cast<size_t>(X)) * Bpp;
}

// ---------------------------------------------------------------------------
// Unscaled draws (rectangles already clipped)

template <typename TBlend>
void DrawGeneral(const TImageData& Src, const TImageFormatInfo& SI, int32_t SX, int32_t SY, int32_t W, int32_t H,
                 TImageData& Dst, const TImageFormatInfo& DI, int32_t DX, int32_t DY, const TBlend& Blend) {
  for (int32_t J = 0; J < H; ++J) {
    const uint8_t* S = PixelAddress(Src, SI.BytesPerPixel, SX, SY + J);
    uint8_t* D = PixelAddress(Dst, DI.BytesPerPixel, DX, DY + J);
    for (int32_t I = 0; I < W; ++I, S += SI.BytesPerPixel, D += DI.BytesPerPixel)
      BlendInto(SI.GetPixelFP(S, &SI, Src.Palette), D, DI, Dst, Blend);
  }
}

// ---------------------------------------------------------------------------
// Stretched draws (Stretch.cpp)

struct TStretchPlan {
  int32_t SX, SY, SW, SH, DX, DY, DW, DH;
  TMappingTable MapX, MapY;
  int32_t MinX = 0, MaxX = -1;
};
// Fills the contributor tables of a clipped plan; false when they would read
// outside the source.
bool BuildStretchPlan(const TImageData& Src, TResizeFilter Filter, TStretchPlan& P);

// True once the inline ifA8R8G8B8 byte reads and writes are checked to give
// the descriptor's values.
bool ArgbRowsMatchDescriptor();

// Through the format descriptors; instantiated for the three writers.
template <typename TBlend>
void StretchGeneral(const TImageData& Src, const TImageFormatInfo& SI, TImageData& Dst, const TImageFormatInfo& DI,
                    const TStretchPlan& P, const TBlend& Blend);

// ifA8R8G8B8 onto ifA8R8G8B8 with the alpha blend, over threads.
void StretchArgb(const TImageData& Src, TImageData& Dst, const TStretchPlan& P);

// ---------------------------------------------------------------------------
// Clipping of draws (Canvas.cpp)

// Clips an unscaled draw; false when nothing is left to draw.
bool ClipDraw(const TRect& SrcRect, const TImageData& Src, int32_t& SX, int32_t& SY, int32_t& W, int32_t& H,
              int32_t& DX, int32_t& DY, const TRect& DestClip);

// Clips a stretched draw into the plan's rectangles; false when nothing is left.
bool ClipStretch(const TRect& SrcRect, const TImageData& Src, const TRect& DestRect, const TRect& DestClip,
                 TStretchPlan& P);

// ---------------------------------------------------------------------------
// Integer paths of the fast canvas

inline void BlendInteger(const TColor32Rec S, TColor32Rec& D) {
  const uint32_t N = (((256u - S.A) * D.A) >> 8) + S.A + 1u;
  const uint32_t F = (static_cast<uint32_t>(S.A) * 256u) / N;
  const uint32_t G = 256u - F;
  D.A = static_cast<uint8_t>(N > 255u ? 255u : N);
  D.R = static_cast<uint8_t>((S.R * F + D.R * G) >> 8);
  D.G = static_cast<uint8_t>((S.G * F + D.G * G) >> 8);
  D.B = static_cast<uint8_t>((S.B * F + D.B * G) >> 8);
}

// Pixel intensity used by the selection filters.
inline float Intensity(const TColorFPRec& P) {
  return GrayWeightR * P.R + GrayWeightG * P.G + GrayWeightB * P.B;
}

}  // namespace imaging::canvas_detail
