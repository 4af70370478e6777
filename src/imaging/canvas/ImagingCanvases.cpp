// Software canvas: the general class through the format descriptors and the
// integer ifA8R8G8B8 class, with the canvas class registry.
#include "ImagingCanvases.h"

// Every product and sum here rounds to single precision on its own, as the
// blend and resampling arithmetic is defined; a fused multiply-add would
// change results (and make the row paths differ from the general one) on any
// target with FMA, including the AVX-512 routine below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <typeinfo>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Imaging.h"
#include "ImagingFormats.h"
#include "ImagingClasses.h"

namespace imaging {

namespace {

constexpr const char* UnitName = "ImagingCanvases";

const char* const SInvalidPointer = "Invalid pointer (%p) to TImageData passed to TImagingCanvas constructor.";
const char* const SInvalidImage = "Invalid image data passed to TImagingCanvas constructor (%s).";
const char* const SUnsupportedFormat = "Image passed to TImagingCanvas constructor is in unsupported format (%s)";
const char* const SInvalidSrcFactor = "Invalid source blending factor. Check the documentation for TBlendingFactor.";
const char* const SInvalidDestFactor =
    "Invalid destination blending factor. Check the documentation for TBlendingFactor.";
const char* const SIndexedDestination = "Blending destination canvas cannot be in indexed mode.";

// ---------------------------------------------------------------------------
// Small geometry helpers. Rectangles from callers may hold any int32 values,
// so widths and offsets are computed in 64 bits before they meet the clip.

struct TSpan64 {
  int64_t Low, High;  // High exclusive
};

// Intersects [L, R) x [T, B) with Clip; false when nothing is left.
bool IntersectWith(const TRect& Clip, int64_t L, int64_t T, int64_t R, int64_t B, TRect& Out) {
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
bool Extent(int32_t Low, int32_t High, int32_t& Size) {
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
// Stretched draws

void KernelForFilter(TResizeFilter Filter, TKernelFunction& Kernel, float& Radius) {
  int32_t Index = Filter == rfNearest ? skBox : (Filter == rfBilinear ? skLinear : skCatmullRom);
  Kernel = SamplingKernels[Index];
  Radius = SamplingKernelRadii[Index];
}

struct TStretchPlan {
  int32_t SX, SY, SW, SH, DX, DY, DW, DH;
  TMappingTable MapX, MapY;
  int32_t MinX = 0, MaxX = -1;
};

bool BuildStretchPlan(const TImageData& Src, TResizeFilter Filter, TStretchPlan& P) {
  TKernelFunction Kernel;
  float Radius;
  KernelForFilter(Filter, Kernel, Radius);
  BuildContributorTable(P.DX, P.DX + P.DW, P.SX, P.SX + P.SW, Src.Width, Kernel, Radius, false, P.MapX);
  BuildContributorTable(P.DY, P.DY + P.DH, P.SY, P.SY + P.SH, Src.Height, Kernel, Radius, false, P.MapY);
  if (P.MapX.empty() || P.MapY.empty()) return false;
  P.MinX = P.MapX[0].empty() ? P.SX : P.MapX[0][0].Pos;
  P.MaxX = P.MinX;
  ContributorRange(P.MapX, P.MinX, P.MaxX);
  // The tables clamp into the source range; anything else would read outside
  // the image, so such a table is refused rather than trusted.
  if (P.MinX < 0 || P.MaxX >= Src.Width || P.MinX > P.MaxX) return false;
  for (const TCluster& C : P.MapY)
    for (const TPointRec& R : C)
      if (R.Pos < 0 || R.Pos >= Src.Height) return false;
  return true;
}

// The direct ifA8R8G8B8 descriptor routines read a byte as byte x Inv255 and
// write ClampToByte(Round(x x 255)); both are reproduced inline here and
// checked once against the descriptor before use.
inline float ByteToFloat(uint8_t B) { return static_cast<float>(B) * Inv255; }

inline uint8_t FloatToByte(float X) {
  // X x 255 is exact in double (24 + 8 significant bits), so rounding the
  // double to nearest-even equals Round at extended precision.
  const double V = static_cast<double>(X) * 255.0;
  if (!(V > 0.5)) return 0;  // also NaN
  if (V >= 255.5) return 255;
#if defined(__SSE2__)
  return static_cast<uint8_t>(_mm_cvtsd_si32(_mm_set_sd(V)));
#else
  return static_cast<uint8_t>(std::nearbyint(V));
#endif
}

bool ArgbRowsMatchDescriptor() {
  static const bool Matches = [] {
    try {
      const TImageFormatInfo* Info = GetFormatInfo(ifA8R8G8B8);
      if (!Info || !Info->GetPixelFP || !Info->SetPixelFP) return false;
      for (int V = 0; V < 256; ++V) {
        TColor32Rec P;
        P.B = static_cast<uint8_t>(V);
        P.G = static_cast<uint8_t>(255 - V);
        P.R = static_cast<uint8_t>(V);
        P.A = static_cast<uint8_t>(255 - V);
        const TColorFPRec F = Info->GetPixelFP(&P, Info, nullptr);
        for (int C = 0; C < 4; ++C) {
          const float Mine = ByteToFloat(P.Channels[C]);
          if (std::memcmp(&Mine, &F.Channels[C], sizeof(float)) != 0) return false;
        }
      }
      // Writes around every rounding boundary and outside 0..1.
      std::vector<float> Probes = {-1.0f, -0.0f, 0.0f, 1.0f, 1.5f, 1e9f};
      for (int K = 0; K <= 256; ++K) {
        const float Tie = (static_cast<float>(K) + 0.5f) / 255.0f;
        Probes.push_back(Tie);
        Probes.push_back(std::nextafter(Tie, 0.0f));
        Probes.push_back(std::nextafter(Tie, 2.0f));
        Probes.push_back(static_cast<float>(K) / 255.0f);
      }
      for (float X : Probes) {
        TColor32Rec Out;
        Out.Color = 0;
        TColorFPRec In;
        In.B = In.G = In.R = In.A = X;
        Info->SetPixelFP(&Out, Info, nullptr, In);
        if (Out.B != FloatToByte(X) || Out.A != FloatToByte(X)) return false;
      }
      return true;
    } catch (...) {
      return false;
    }
  }();
  return Matches;
}

// The general algorithm: a vertical pass into a line buffer over the source
// columns in use, then a horizontal pass per destination pixel, every pixel
// read and written through the format descriptors.
//
// The rows one destination row needs lie within a window of Span source
// rows, so each source row is decoded once into a cache of Span float rows
// (slot = row mod Span; rows of one cluster never share a slot) instead of
// once per tap. The sums see the same values in the same order either way.
// A window too large to cache reads through the descriptor per tap.
constexpr size_t MaxRowCacheBytes = size_t{64} << 20;

inline void AddWeighted(TColorFPRec& Acc, float W, const TColorFPRec& V) {
#if defined(__SSE2__)
  _mm_storeu_ps(&Acc.B, _mm_add_ps(_mm_loadu_ps(&Acc.B), _mm_mul_ps(_mm_set1_ps(W), _mm_loadu_ps(&V.B))));
#else
  Acc.B = Acc.B + W * V.B;
  Acc.G = Acc.G + W * V.G;
  Acc.R = Acc.R + W * V.R;
  Acc.A = Acc.A + W * V.A;
#endif
}

// BlendInto for an ifA8R8G8B8 destination without the descriptor calls.
template <typename TBlend>
inline void BlendIntoArgb(const TColorFPRec& S, uint8_t* D, const TBlend& Blend) {
  TColorFPRec DF;
  DF.B = ByteToFloat(D[0]);
  DF.G = ByteToFloat(D[1]);
  DF.R = ByteToFloat(D[2]);
  DF.A = ByteToFloat(D[3]);
  Blend(S, DF);
  D[0] = FloatToByte(DF.B);
  D[1] = FloatToByte(DF.G);
  D[2] = FloatToByte(DF.R);
  D[3] = FloatToByte(DF.A);
}

template <typename TBlend>
void StretchGeneral(const TImageData& Src, const TImageFormatInfo& SI, TImageData& Dst, const TImageFormatInfo& DI,
                    const TStretchPlan& P, const TBlend& Blend) {
  const int32_t Count = P.MaxX - P.MinX + 1;
  std::vector<TColorFPRec> Line(static_cast<size_t>(Count));
  const bool DirectDst = DI.Format == ifA8R8G8B8 && ArgbRowsMatchDescriptor();

  size_t Span = 1;
  for (const TCluster& C : P.MapY) {
    if (C.empty()) continue;
    int32_t Low = C[0].Pos, High = C[0].Pos;
    for (const TPointRec& R : C) {
      Low = std::min(Low, R.Pos);
      High = std::max(High, R.Pos);
    }
    Span = std::max(Span, static_cast<size_t>(High - Low) + 1);
  }
  const bool Cached = Span <= MaxRowCacheBytes / sizeof(TColorFPRec) / static_cast<size_t>(Count);
  std::vector<TColorFPRec> Cache(Cached ? Span * static_cast<size_t>(Count) : 0);
  std::vector<int32_t> CachedRow(Cached ? Span : 0, -1);

  for (int32_t J = 0; J < P.DH; ++J) {
    const TCluster& CY = P.MapY[J];
    if (Cached) {
      std::fill(Line.begin(), Line.end(), TColorFPRec{});
      for (const TPointRec& R : CY) {
        const size_t Slot = static_cast<size_t>(R.Pos) % Span;
        TColorFPRec* Row = &Cache[Slot * static_cast<size_t>(Count)];
        if (CachedRow[Slot] != R.Pos) {
          const uint8_t* Px = PixelAddress(Src, SI.BytesPerPixel, P.MinX, R.Pos);
          for (int32_t X = 0; X < Count; ++X, Px += SI.BytesPerPixel) Row[X] = SI.GetPixelFP(Px, &SI, Src.Palette);
          CachedRow[Slot] = R.Pos;
        }
        for (int32_t X = 0; X < Count; ++X) AddWeighted(Line[static_cast<size_t>(X)], R.Weight, Row[X]);
      }
    } else {
      for (int32_t X = 0; X < Count; ++X) {
        TColorFPRec Acc{};
        for (const TPointRec& R : CY)
          AddWeighted(Acc, R.Weight,
                      SI.GetPixelFP(PixelAddress(Src, SI.BytesPerPixel, P.MinX + X, R.Pos), &SI, Src.Palette));
        Line[static_cast<size_t>(X)] = Acc;
      }
    }
    uint8_t* D = PixelAddress(Dst, DI.BytesPerPixel, P.DX, P.DY + J);
    for (int32_t I = 0; I < P.DW; ++I, D += DI.BytesPerPixel) {
      TColorFPRec S{};
      for (const TPointRec& C : P.MapX[I]) AddWeighted(S, C.Weight, Line[static_cast<size_t>(C.Pos - P.MinX)]);
      if (DirectDst)
        BlendIntoArgb(S, D, Blend);
      else
        BlendInto(S, D, DI, Dst, Blend);
    }
  }
}

// ---------------------------------------------------------------------------
// ifA8R8G8B8 onto ifA8R8G8B8 with the alpha blend: the same arithmetic as
// StretchGeneral, on rows of bytes.

// Working memory of one band of destination rows, allocated before any
// thread starts so that nothing allocates while drawing.
struct TBandScratch {
  std::vector<TColorFPRec> Line;
  std::vector<const uint8_t*> Rows;
  std::vector<float> Weights;
};

// Line[x] := sum over the taps (source row, weight) of weight x pixel, each
// column accumulated in tap order from +0.0, exactly as the general vertical
// pass. Columns are taken in groups whose sums stay in registers across all
// taps; every group reads one stretch of each tap's row.
#if defined(__SSE2__)
void VerticalPassSse2(const uint8_t* const* Rows, const float* Weights, size_t Taps, int32_t Count, float* Line) {
  const __m128 Inv = _mm_set1_ps(Inv255);
  const __m128i Zero = _mm_setzero_si128();
  int32_t X = 0;
  for (; X + 8 <= Count; X += 8) {
    __m128 A0 = _mm_setzero_ps(), A1 = A0, A2 = A0, A3 = A0, A4 = A0, A5 = A0, A6 = A0, A7 = A0;
    for (size_t T = 0; T < Taps; ++T) {
      const uint8_t* P = Rows[T] + X * 4;
      const __m128 W = _mm_set1_ps(Weights[T]);
      const __m128i Q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P));
      const __m128i Q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + 16));
      const __m128i L0 = _mm_unpacklo_epi8(Q0, Zero), H0 = _mm_unpackhi_epi8(Q0, Zero);
      const __m128i L1 = _mm_unpacklo_epi8(Q1, Zero), H1 = _mm_unpackhi_epi8(Q1, Zero);
      A0 = _mm_add_ps(A0, _mm_mul_ps(W, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(L0, Zero)), Inv)));
      A1 = _mm_add_ps(A1, _mm_mul_ps(W, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(L0, Zero)), Inv)));
      A2 = _mm_add_ps(A2, _mm_mul_ps(W, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(H0, Zero)), Inv)));
      A3 = _mm_add_ps(A3, _mm_mul_ps(W, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(H0, Zero)), Inv)));
      A4 = _mm_add_ps(A4, _mm_mul_ps(W, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(L1, Zero)), Inv)));
      A5 = _mm_add_ps(A5, _mm_mul_ps(W, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(L1, Zero)), Inv)));
      A6 = _mm_add_ps(A6, _mm_mul_ps(W, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(H1, Zero)), Inv)));
      A7 = _mm_add_ps(A7, _mm_mul_ps(W, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(H1, Zero)), Inv)));
    }
    float* Out = Line + X * 4;
    _mm_storeu_ps(Out, A0);
    _mm_storeu_ps(Out + 4, A1);
    _mm_storeu_ps(Out + 8, A2);
    _mm_storeu_ps(Out + 12, A3);
    _mm_storeu_ps(Out + 16, A4);
    _mm_storeu_ps(Out + 20, A5);
    _mm_storeu_ps(Out + 24, A6);
    _mm_storeu_ps(Out + 28, A7);
  }
  for (; X < Count; ++X) {
    __m128 A = _mm_setzero_ps();
    for (size_t T = 0; T < Taps; ++T) {
      int32_t Word;
      std::memcpy(&Word, Rows[T] + X * 4, 4);
      const __m128i Px = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(Word), Zero), Zero);
      A = _mm_add_ps(A, _mm_mul_ps(_mm_set1_ps(Weights[T]), _mm_mul_ps(_mm_cvtepi32_ps(Px), Inv)));
    }
    _mm_storeu_ps(Line + X * 4, A);
  }
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define CANVAS_HAVE_AVX2_PATH 1
// The same sums eight lanes wide: identical IEEE single-precision steps (no
// fused multiply-add is enabled here), so the results do not depend on which
// of the two routines ran.
__attribute__((target("avx2"))) void VerticalPassAvx2(const uint8_t* const* Rows, const float* Weights,
                                                       size_t Taps, int32_t Count, float* Line) {
  const __m256 Inv = _mm256_set1_ps(Inv255);
  int32_t X = 0;
  for (; X + 16 <= Count; X += 16) {
    __m256 A0 = _mm256_setzero_ps(), A1 = A0, A2 = A0, A3 = A0, A4 = A0, A5 = A0, A6 = A0, A7 = A0;
    for (size_t T = 0; T < Taps; ++T) {
      const uint8_t* P = Rows[T] + X * 4;
      const __m256 W = _mm256_set1_ps(Weights[T]);
// Two pixels (eight bytes at P + 8 K) as floats times Inv255, times W.
#define CANVAS_AVX2_LANE(K)                                                                      \
  _mm256_mul_ps(W, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(        \
                                     reinterpret_cast<const __m128i*>(P + 8 * (K))))),           \
                                 Inv))
      A0 = _mm256_add_ps(A0, CANVAS_AVX2_LANE(0));
      A1 = _mm256_add_ps(A1, CANVAS_AVX2_LANE(1));
      A2 = _mm256_add_ps(A2, CANVAS_AVX2_LANE(2));
      A3 = _mm256_add_ps(A3, CANVAS_AVX2_LANE(3));
      A4 = _mm256_add_ps(A4, CANVAS_AVX2_LANE(4));
      A5 = _mm256_add_ps(A5, CANVAS_AVX2_LANE(5));
      A6 = _mm256_add_ps(A6, CANVAS_AVX2_LANE(6));
      A7 = _mm256_add_ps(A7, CANVAS_AVX2_LANE(7));
#undef CANVAS_AVX2_LANE
    }
    float* Out = Line + X * 4;
    _mm256_storeu_ps(Out, A0);
    _mm256_storeu_ps(Out + 8, A1);
    _mm256_storeu_ps(Out + 16, A2);
    _mm256_storeu_ps(Out + 24, A3);
    _mm256_storeu_ps(Out + 32, A4);
    _mm256_storeu_ps(Out + 40, A5);
    _mm256_storeu_ps(Out + 48, A6);
    _mm256_storeu_ps(Out + 56, A7);
  }
  for (; X < Count; ++X) {
    __m128 A = _mm_setzero_ps();
    for (size_t T = 0; T < Taps; ++T) {
      int32_t Word;
      std::memcpy(&Word, Rows[T] + X * 4, 4);
      const __m128 Px = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(Word)));
      A = _mm_add_ps(A, _mm_mul_ps(_mm_set1_ps(Weights[T]), _mm_mul_ps(Px, _mm_set1_ps(Inv255))));
    }
    _mm_storeu_ps(Line + X * 4, A);
  }
}

bool CpuHasAvx2() {
  static const bool Has = __builtin_cpu_supports("avx2");
  return Has;
}

// Sixteen lanes: four pixels per register, thirty-two pixels per group.
// (GCC 12's own AVX-512 conversion helpers trip its uninitialised-variable
// warning; the values are fully defined.)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) void VerticalPassAvx512(const uint8_t* const* Rows, const float* Weights,
                                                            size_t Taps, int32_t Count, float* Line) {
  const __m512 Inv = _mm512_set1_ps(Inv255);
  int32_t X = 0;
  for (; X + 32 <= Count; X += 32) {
    __m512 A0 = _mm512_setzero_ps(), A1 = A0, A2 = A0, A3 = A0, A4 = A0, A5 = A0, A6 = A0, A7 = A0;
    for (size_t T = 0; T < Taps; ++T) {
      const uint8_t* P = Rows[T] + X * 4;
      const __m512 W = _mm512_set1_ps(Weights[T]);
// Four pixels (sixteen bytes at P + 16 K) as floats times Inv255, times W.
#define CANVAS_AVX512_LANE(K)                                                                     \
  _mm512_mul_ps(W, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(         \
                                     reinterpret_cast<const __m128i*>(P + 16 * (K))))),           \
                                 Inv))
      A0 = _mm512_add_ps(A0, CANVAS_AVX512_LANE(0));
      A1 = _mm512_add_ps(A1, CANVAS_AVX512_LANE(1));
      A2 = _mm512_add_ps(A2, CANVAS_AVX512_LANE(2));
      A3 = _mm512_add_ps(A3, CANVAS_AVX512_LANE(3));
      A4 = _mm512_add_ps(A4, CANVAS_AVX512_LANE(4));
      A5 = _mm512_add_ps(A5, CANVAS_AVX512_LANE(5));
      A6 = _mm512_add_ps(A6, CANVAS_AVX512_LANE(6));
      A7 = _mm512_add_ps(A7, CANVAS_AVX512_LANE(7));
#undef CANVAS_AVX512_LANE
    }
    float* Out = Line + X * 4;
    _mm512_storeu_ps(Out, A0);
    _mm512_storeu_ps(Out + 16, A1);
    _mm512_storeu_ps(Out + 32, A2);
    _mm512_storeu_ps(Out + 48, A3);
    _mm512_storeu_ps(Out + 64, A4);
    _mm512_storeu_ps(Out + 80, A5);
    _mm512_storeu_ps(Out + 96, A6);
    _mm512_storeu_ps(Out + 112, A7);
  }
  // The rest of the row: the same sums, narrower.
  if (X < Count) {
    const uint8_t* Rest[64];
    const uint8_t* const* RowsLeft = Rows;
    std::vector<const uint8_t*> Many;
    if (Taps <= 64) {
      for (size_t T = 0; T < Taps; ++T) Rest[T] = Rows[T] + X * 4;
      RowsLeft = Rest;
    } else {
      Many.resize(Taps);
      for (size_t T = 0; T < Taps; ++T) Many[T] = Rows[T] + X * 4;
      RowsLeft = Many.data();
    }
    VerticalPassAvx2(RowsLeft, Weights, Taps, Count - X, Line + X * 4);
  }
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool CpuHasAvx512() {
  static const bool Has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
  return Has;
}
#else
#define CANVAS_HAVE_AVX2_PATH 0
#endif

#if !defined(__SSE2__)
void VerticalPassPortable(const uint8_t* const* Rows, const float* Weights, size_t Taps, int32_t Count,
                          float* Line) {
  for (int32_t X = 0; X < Count; ++X) {
    float B = 0.0f, G = 0.0f, R = 0.0f, A = 0.0f;
    for (size_t T = 0; T < Taps; ++T) {
      const uint8_t* P = Rows[T] + X * 4;
      B = B + Weights[T] * ByteToFloat(P[0]);
      G = G + Weights[T] * ByteToFloat(P[1]);
      R = R + Weights[T] * ByteToFloat(P[2]);
      A = A + Weights[T] * ByteToFloat(P[3]);
    }
    float* Out = Line + X * 4;
    Out[0] = B;
    Out[1] = G;
    Out[2] = R;
    Out[3] = A;
  }
}
#endif

void VerticalPassArgb(const TImageData& Src, const TCluster& Cluster, int32_t MinX, int32_t Count,
                      TBandScratch& Scratch) {
  const size_t Taps = Cluster.size();
  for (size_t T = 0; T < Taps; ++T) {
    Scratch.Rows[T] = PixelAddress(Src, 4, MinX, Cluster[T].Pos);
    Scratch.Weights[T] = Cluster[T].Weight;
  }
  float* Line = &Scratch.Line[0].B;
#if CANVAS_HAVE_AVX2_PATH
  if (CpuHasAvx512()) {
    VerticalPassAvx512(Scratch.Rows.data(), Scratch.Weights.data(), Taps, Count, Line);
    return;
  }
  if (CpuHasAvx2()) {
    VerticalPassAvx2(Scratch.Rows.data(), Scratch.Weights.data(), Taps, Count, Line);
    return;
  }
#endif
#if defined(__SSE2__)
  VerticalPassSse2(Scratch.Rows.data(), Scratch.Weights.data(), Taps, Count, Line);
#else
  VerticalPassPortable(Scratch.Rows.data(), Scratch.Weights.data(), Taps, Count, Line);
#endif
}

#if defined(__SSE2__)
// BlendPixelAlpha of the sample S (lanes B, G, R, A) onto the ifA8R8G8B8
// pixel at D, in the same single-precision steps, then the direct writer's
// ClampToByte(Round(x x 255)) four lanes at once: x x 255 is exact in double,
// the conversion rounds to nearest-even, and clamping in double first keeps
// NaN (which min/max pass through) converting to 0 as the writer gives.
inline void BlendStoreArgb(__m128 S, uint8_t* D) {
  const __m128i Zero = _mm_setzero_si128();
  int32_t Word;
  std::memcpy(&Word, D, 4);
  const __m128 DF = _mm_mul_ps(
      _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(Word), Zero), Zero)),
      _mm_set1_ps(Inv255));
  const float SA = _mm_cvtss_f32(_mm_shuffle_ps(S, S, _MM_SHUFFLE(3, 3, 3, 3)));
  const float DA = _mm_cvtss_f32(_mm_shuffle_ps(DF, DF, _MM_SHUFFLE(3, 3, 3, 3)));
  const float A = SA + DA - SA * DA;
  const float K = A != 0.0f ? SA / A : 0.0f;
  const float L = 1.0f - K;
  __m128 R = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(K), S), _mm_mul_ps(_mm_set1_ps(L), DF));
  const __m128 ColourLanes = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
  R = _mm_or_ps(_mm_and_ps(ColourLanes, R), _mm_andnot_ps(ColourLanes, _mm_set1_ps(A)));
  const __m128d Top = _mm_set1_pd(255.0), Bottom = _mm_setzero_pd();
  __m128d Lo = _mm_mul_pd(_mm_cvtps_pd(R), Top);
  __m128d Hi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(R, R)), Top);
  Lo = _mm_max_pd(Bottom, _mm_min_pd(Top, Lo));
  Hi = _mm_max_pd(Bottom, _mm_min_pd(Top, Hi));
  __m128i I = _mm_unpacklo_epi64(_mm_cvtpd_epi32(Lo), _mm_cvtpd_epi32(Hi));
  I = _mm_packs_epi32(I, I);
  I = _mm_packus_epi16(I, I);
  Word = _mm_cvtsi128_si32(I);
  std::memcpy(D, &Word, 4);
}
#endif

void StretchArgbRows(const TImageData& Src, TImageData& Dst, const TStretchPlan& P, int32_t J0, int32_t J1,
                     TBandScratch& Scratch) {
  const int32_t Count = P.MaxX - P.MinX + 1;
  const TColorFPRec* Line = Scratch.Line.data();
  for (int32_t J = J0; J < J1; ++J) {
    VerticalPassArgb(Src, P.MapY[J], P.MinX, Count, Scratch);
    uint8_t* D = PixelAddress(Dst, 4, P.DX, P.DY + J);
    for (int32_t I = 0; I < P.DW; ++I, D += 4) {
#if defined(__SSE2__)
      __m128 Acc = _mm_setzero_ps();
      for (const TPointRec& C : P.MapX[I])
        Acc = _mm_add_ps(Acc, _mm_mul_ps(_mm_set1_ps(C.Weight), _mm_loadu_ps(&Line[C.Pos - P.MinX].B)));
      BlendStoreArgb(Acc, D);
#else
      TColorFPRec S{};
      for (const TPointRec& C : P.MapX[I]) {
        const TColorFPRec& L = Line[C.Pos - P.MinX];
        S.B = S.B + C.Weight * L.B;
        S.G = S.G + C.Weight * L.G;
        S.R = S.R + C.Weight * L.R;
        S.A = S.A + C.Weight * L.A;
      }
      TColorFPRec DF;
      DF.B = ByteToFloat(D[0]);
      DF.G = ByteToFloat(D[1]);
      DF.R = ByteToFloat(D[2]);
      DF.A = ByteToFloat(D[3]);
      BlendPixelAlpha(S, DF);
      D[0] = FloatToByte(DF.B);
      D[1] = FloatToByte(DF.G);
      D[2] = FloatToByte(DF.R);
      D[3] = FloatToByte(DF.A);
#endif
    }
  }
}

// Destination rows are independent, so they are split into contiguous bands
// over the available cores; each band has its own scratch memory and the
// result does not depend on the split. Small draws stay on the calling
// thread, and so does a draw whose source and destination share memory.
void StretchArgb(const TImageData& Src, TImageData& Dst, const TStretchPlan& P) {
  const int32_t Count = P.MaxX - P.MinX + 1;
  size_t VerticalTaps = 0, MaxTaps = 0;
  for (const TCluster& C : P.MapY) {
    VerticalTaps += C.size();
    MaxTaps = std::max(MaxTaps, C.size());
  }
  const double Work = static_cast<double>(VerticalTaps) * Count + static_cast<double>(P.DW) * P.DH * 8.0;

  const uint8_t* SrcLow = static_cast<const uint8_t*>(Src.Bits);
  const uint8_t* DstLow = static_cast<const uint8_t*>(Dst.Bits);
  const bool Overlap = SrcLow < DstLow + Dst.Size && DstLow < SrcLow + Src.Size;

  int32_t Bands = 1;
  if (!Overlap && Work > 2.0e5) {
    const unsigned Cores = std::thread::hardware_concurrency();
    Bands = static_cast<int32_t>(std::clamp<unsigned>(Cores, 1, 8));
    Bands = std::min(Bands, P.DH);
  }
  std::vector<TBandScratch> Scratch(static_cast<size_t>(Bands));
  for (TBandScratch& S : Scratch) {
    S.Line.resize(static_cast<size_t>(Count));
    S.Rows.resize(MaxTaps);
    S.Weights.resize(MaxTaps);
  }
  auto BandStart = [&](int32_t B) { return static_cast<int32_t>(static_cast<int64_t>(P.DH) * B / Bands); };
  std::vector<std::thread> Workers;
  Workers.reserve(static_cast<size_t>(Bands - 1));
  std::vector<int32_t> Inline;  // bands no thread could be started for
  for (int32_t B = 1; B < Bands; ++B) {
    try {
      Workers.emplace_back(StretchArgbRows, std::cref(Src), std::ref(Dst), std::cref(P), BandStart(B),
                           BandStart(B + 1), std::ref(Scratch[static_cast<size_t>(B)]));
    } catch (...) {
      Inline.push_back(B);
    }
  }
  StretchArgbRows(Src, Dst, P, 0, BandStart(1), Scratch[0]);
  for (int32_t B : Inline) StretchArgbRows(Src, Dst, P, BandStart(B), BandStart(B + 1), Scratch[0]);
  for (std::thread& T : Workers) T.join();
}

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

// ---------------------------------------------------------------------------
// Registry

std::vector<TImagingCanvasClass>& CanvasClassRegistry() {
  // Created on first use with the fast class in it, so any caller sees the
  // start-up registration whatever the order of static initialisers.
  static std::vector<TImagingCanvasClass> Registry{TFastARGB32Canvas::ClassType()};
  return Registry;
}

// Pixel intensity used by the selection filters.
inline float Intensity(const TColorFPRec& P) {
  return GrayWeightR * P.R + GrayWeightG * P.G + GrayWeightB * P.B;
}

}  // namespace

// ===========================================================================
// TImagingCanvas

TImagingCanvas::TImagingCanvas() = default;

TImagingCanvas::TImagingCanvas(PImageData ImageDataPointer, const TImageFormats& Supported) {
  if (ImageDataPointer == nullptr)
    throw EImagingCanvasError(FormatText(SInvalidPointer, {static_cast<const void*>(nullptr)}));
  if (!IsImageDataValid(*ImageDataPointer))
    throw EImagingCanvasError(FormatText(SInvalidImage, {DescribeImageData(*ImageDataPointer)}));
  if (!Supported.Contains(ImageDataPointer->Format))
    throw EImagingCanvasError(FormatText(SUnsupportedFormat, {DescribeImageData(*ImageDataPointer)}));
  FPData = ImageDataPointer;
  FPenWidth = 1;
  SetPenColor32(0xFFFFFFFF);
  SetFillColor32(0xFF000000);
  FFillMode = TFillMode::fmSolid;
}

TImagingCanvas::TImagingCanvas(PImageData ImageDataPointer)
    : TImagingCanvas(ImageDataPointer, GetSupportedFormats()) {
  TImagingCanvas::UpdateCanvasState();
}

TImagingCanvas::~TImagingCanvas() = default;

std::unique_ptr<TImagingCanvas> TImagingCanvas::CreateForData(PImageData ImageDataPointer) {
  return std::make_unique<TImagingCanvas>(ImageDataPointer);
}

std::unique_ptr<TImagingCanvas> TImagingCanvas::CreateForImage(TBaseImage* Image) {
  return std::make_unique<TImagingCanvas>(Image);
}

TImageFormats TImagingCanvas::GetSupportedFormats() { return TImageFormats::Range(10, 219); }

TImagingCanvasClass TImagingCanvas::ClassType() {
  static const TCanvasClassInfo Info{"TImagingCanvas", &TImagingCanvas::GetSupportedFormats,
                                     &TImagingCanvas::CreateForData, &TImagingCanvas::CreateForImage};
  return &Info;
}

bool TImagingCanvas::Valid() const {
  return FPData != nullptr && FPData->Size == FDataSizeOnUpdate && FPData->Bits == FDataOnUpdate.Bits &&
         FPData->Format == FDataOnUpdate.Format && FPData->Width == FDataOnUpdate.Width &&
         FPData->Height == FDataOnUpdate.Height;
}

void TImagingCanvas::CheckDrawable(const char* Operation) const {
  if (!Valid() || FFormatInfo.GetPixelFP == nullptr) {
    std::string What = std::string(Operation) + ": canvas is not bound to a valid image (call UpdateCanvasState)";
    RaiseAssertion(UnitName, What.c_str());
  }
}

uint8_t* TImagingCanvas::PixelPointer(int32_t X, int32_t Y) const {
  return PixelAddress(*FPData, FFormatInfo.BytesPerPixel, X, Y);
}

void TImagingCanvas::UpdateCanvasState() {
  if (FPData == nullptr) return;
  FDataSizeOnUpdate = FPData->Size;
  FDataOnUpdate = *FPData;
  ResetClipRect();
  if (!QueryFormatInfo(FPData->Format, FFormatInfo)) FFormatInfo = TImageFormatInfo{};
}

void TImagingCanvas::ResetClipRect() {
  if (FPData == nullptr)
    FClipRect = TRect{};
  else
    FClipRect = TRect{0, 0, FPData->Width, FPData->Height};
}

void TImagingCanvas::SetClipRect(const TRect& Value) {
  TRect R = Value;
  if (R.Left > R.Right) SwapValues(R.Left, R.Right);
  if (R.Top > R.Bottom) SwapValues(R.Top, R.Bottom);
  const int32_t W = FPData ? FPData->Width : 0, H = FPData ? FPData->Height : 0;
  R.Left = std::clamp(R.Left, 0, W);
  R.Right = std::clamp(R.Right, 0, W);
  R.Top = std::clamp(R.Top, 0, H);
  R.Bottom = std::clamp(R.Bottom, 0, H);
  FClipRect = R;
}

void TImagingCanvas::SetPenColor32(uint32_t Value) {
  FPenColor32 = Value;
  TColor32Rec C;
  C.Color = Value;
  ConvertOnePixel(&C, &FPenColorFP, ifA8R8G8B8, ifA32R32G32B32F);
}

void TImagingCanvas::SetPenColorFP(const TColorFPRec& Value) {
  FPenColorFP = Value;
  TColor32Rec C;
  ConvertOnePixel(&Value, &C, ifA32R32G32B32F, ifA8R8G8B8);
  FPenColor32 = C.Color;
}

void TImagingCanvas::SetFillColor32(uint32_t Value) {
  FFillColor32 = Value;
  TColor32Rec C;
  C.Color = Value;
  ConvertOnePixel(&C, &FFillColorFP, ifA8R8G8B8, ifA32R32G32B32F);
}

void TImagingCanvas::SetFillColorFP(const TColorFPRec& Value) {
  FFillColorFP = Value;
  TColor32Rec C;
  ConvertOnePixel(&Value, &C, ifA32R32G32B32F, ifA8R8G8B8);
  FFillColor32 = C.Color;
}

void TImagingCanvas::SetPenWidth(int32_t Value) { FPenWidth = std::clamp(Value, 0, 256); }

void TImagingCanvas::ConvertToNative(const TColorFPRec& Color, void* Native) const {
  ConvertOnePixel(&Color, Native, ifA32R32G32B32F, FPData->Format, nullptr, FPData->Palette);
}

// ---------------------------------------------------------------------------
// Pixels

uint32_t TImagingCanvas::PixelAt32(int32_t X, int32_t Y) const { return ReadPixel32(*FPData, X, Y).Color; }

TColorFPRec TImagingCanvas::PixelAtFP(int32_t X, int32_t Y) const { return ReadPixelFP(*FPData, X, Y); }

void TImagingCanvas::PutPixel32(int32_t X, int32_t Y, uint32_t Value) {
  if (X >= FClipRect.Left && Y >= FClipRect.Top && X < FClipRect.Right && Y < FClipRect.Bottom) {
    CheckDrawable("PutPixel32");
    TColor32Rec C;
    C.Color = Value;
    WritePixel32(*FPData, X, Y, C);
  }
}

void TImagingCanvas::PutPixelFP(int32_t X, int32_t Y, const TColorFPRec& Value) {
  if (X >= FClipRect.Left && Y >= FClipRect.Top && X < FClipRect.Right && Y < FClipRect.Bottom) {
    CheckDrawable("PutPixelFP");
    WritePixelFP(*FPData, X, Y, Value);
  }
}

void TImagingCanvas::FillSpan(int32_t X1, int32_t X2, int32_t Y, const void* Value, int32_t BytesPerPixel) {
  if (Y < FClipRect.Top || Y >= FClipRect.Bottom) return;
  CheckDrawable("FillSpan");
  IMAGING_ASSERT(BytesPerPixel == FFormatInfo.BytesPerPixel, UnitName, "FillSpan: pixel size of another format");
  const int32_t Low = std::max(std::min(X1, X2), FClipRect.Left);
  const int32_t High = std::min(std::max(X1, X2), FClipRect.Right);
  if (Low >= High) return;
  uint8_t* P = PixelPointer(Low, Y);
  for (int32_t X = Low; X < High; ++X, P += BytesPerPixel) std::memcpy(P, Value, static_cast<size_t>(BytesPerPixel));
}

// ---------------------------------------------------------------------------
// Fills, lines and shapes

void TImagingCanvas::FillRectWithColor(const TRect& Rect, const TColorFPRec& Color) {
  ConvertToNative(Color, FNativeColor);
  FillImageDataRect(*FPData, Rect.Left, Rect.Top, Rect.Right - Rect.Left, Rect.Bottom - Rect.Top, FNativeColor);
}

void TImagingCanvas::Clear() {
  CheckDrawable("Clear");
  FillRectWithColor(TRect{0, 0, FPData->Width, FPData->Height}, FFillColorFP);
}

void TImagingCanvas::FillRect(const TRect& Rect) {
  if (FFillMode == TFillMode::fmClear) return;
  TRect R;
  if (!IntersectWith(FClipRect, Rect.Left, Rect.Top, Rect.Right, Rect.Bottom, R)) return;
  CheckDrawable("FillRect");
  FillRectWithColor(R, FFillColorFP);
}

void TImagingCanvas::HorzLine(int32_t X1, int32_t X2, int32_t Y) {
  if (FPenMode == TPenMode::pmClear) return;
  const int64_t W = FPenWidth;
  TRect R;
  if (!IntersectWith(FClipRect, std::min(X1, X2), Y - W / 2, std::max(X1, X2), Y + W / 2 + W % 2, R)) return;
  CheckDrawable("HorzLine");
  FillRectWithColor(R, FPenColorFP);
}

void TImagingCanvas::VertLine(int32_t X, int32_t Y1, int32_t Y2) {
  if (FPenMode == TPenMode::pmClear) return;
  const int64_t W = FPenWidth;
  TRect R;
  if (!IntersectWith(FClipRect, X - W / 2, std::min(Y1, Y2), X + W / 2 + W % 2, std::max(Y1, Y2), R)) return;
  CheckDrawable("VertLine");
  FillRectWithColor(R, FPenColorFP);
}

void TImagingCanvas::Line(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  if (FPenMode == TPenMode::pmClear) return;
  if (Y1 == Y2) {
    HorzLine(X1, X2, Y1);
    return;
  }
  if (X1 == X2) {
    VertLine(X1, Y1, Y2);
    return;
  }
  const int64_t DX = static_cast<int64_t>(X2) - X1, DY = static_cast<int64_t>(Y2) - Y1;
  const bool XMajor = std::llabs(DX) >= std::llabs(DY);
  if (FPenWidth > 1 && !FLineRecursion) {
    // A wide pen is a bundle of one-pixel lines shifted across the line,
    // that is along its minor axis, so steep and shallow lines both widen.
    const int32_t From = -((FPenWidth + 1) / 2 - 1), To = FPenWidth / 2;
    FLineRecursion = true;
    try {
      for (int32_t O = From; O <= To; ++O) {
        const int64_t AX1 = XMajor ? X1 : int64_t{X1} + O, AX2 = XMajor ? X2 : int64_t{X2} + O;
        const int64_t AY1 = XMajor ? int64_t{Y1} + O : Y1, AY2 = XMajor ? int64_t{Y2} + O : Y2;
        if (AX1 < INT32_MIN || AX1 > INT32_MAX || AX2 < INT32_MIN || AX2 > INT32_MAX || AY1 < INT32_MIN ||
            AY1 > INT32_MAX || AY2 < INT32_MIN || AY2 > INT32_MAX)
          continue;
        Line(static_cast<int32_t>(AX1), static_cast<int32_t>(AY1), static_cast<int32_t>(AX2),
             static_cast<int32_t>(AY2));
      }
    } catch (...) {
      FLineRecursion = false;
      throw;
    }
    FLineRecursion = false;
    return;
  }
  if (FPenWidth == 0) return;  // as HorzLine and VertLine: a zero-width pen draws nothing
  if (FClipRect.Left >= FClipRect.Right || FClipRect.Top >= FClipRect.Bottom) return;
  CheckDrawable("Line");
  ConvertToNative(FPenColorFP, FNativeColor);
  const int32_t Bpp = FFormatInfo.BytesPerPixel;

  // Step k = 0 .. N along the major axis; the minor coordinate is the start
  // plus k x (minor delta / major delta) rounded half up. Computing it from k
  // lets the loop start and stop at the clip rectangle.
  const int64_t N = XMajor ? std::llabs(DX) : std::llabs(DY);
  const int64_t Major0 = XMajor ? X1 : Y1, MajorStep = (XMajor ? DX : DY) > 0 ? 1 : -1;
  const int64_t Minor0 = XMajor ? Y1 : X1, MinorDelta = XMajor ? DY : DX;
  const int64_t Lo = XMajor ? FClipRect.Left : FClipRect.Top, Hi = (XMajor ? FClipRect.Right : FClipRect.Bottom) - 1;
  int64_t KFrom, KTo;
  if (MajorStep > 0) {
    KFrom = Lo - Major0;
    KTo = Hi - Major0;
  } else {
    KFrom = Major0 - Hi;
    KTo = Major0 - Lo;
  }
  KFrom = std::max<int64_t>(KFrom, 0);
  KTo = std::min<int64_t>(KTo, N);
  for (int64_t K = KFrom; K <= KTo; ++K) {
    const __int128 Num = static_cast<__int128>(2) * K * MinorDelta + N;
    const __int128 Den = static_cast<__int128>(2) * N;
    __int128 Q = Num / Den;
    if ((Num % Den != 0) && (Num < 0)) --Q;  // floor
    const int64_t Minor = Minor0 + static_cast<int64_t>(Q);
    const int64_t Major = Major0 + K * MajorStep;
    const int64_t PX = XMajor ? Major : Minor, PY = XMajor ? Minor : Major;
    if (PX >= FClipRect.Left && PX < FClipRect.Right && PY >= FClipRect.Top && PY < FClipRect.Bottom)
      std::memcpy(PixelPointer(static_cast<int32_t>(PX), static_cast<int32_t>(PY)), FNativeColor,
                  static_cast<size_t>(Bpp));
  }
}

void TImagingCanvas::FrameRect(const TRect& Rect) {
  if (FPenMode == TPenMode::pmClear) return;
  TRect R = Rect;
  if (R.Left > R.Right) SwapValues(R.Left, R.Right);
  if (R.Top > R.Bottom) SwapValues(R.Top, R.Bottom);
  const int64_t HalfPen = FPenWidth / 2;
  const int32_t L = static_cast<int32_t>(std::max<int64_t>(int64_t{R.Left} - HalfPen, INT32_MIN));
  const int32_t Rt = static_cast<int32_t>(std::min<int64_t>(int64_t{R.Right} + HalfPen, INT32_MAX));
  HorzLine(L, Rt, R.Top);
  HorzLine(L, Rt, static_cast<int32_t>(std::max<int64_t>(int64_t{R.Bottom} - 1, INT32_MIN)));
  VertLine(R.Left, R.Top, R.Bottom);
  VertLine(static_cast<int32_t>(std::max<int64_t>(int64_t{R.Right} - 1, INT32_MIN)), R.Top, R.Bottom);
}

void TImagingCanvas::Rectangle(const TRect& Rect) {
  FillRect(Rect);
  FrameRect(Rect);
}

void TImagingCanvas::FillRectBlend(const TRect& Rect, TBlendingFactor SrcFactor, TBlendingFactor DestFactor) {
  if (FFillMode == TFillMode::fmClear) return;
  ValidateBlending(SrcFactor, DestFactor, this);
  TRect R;
  if (!IntersectWith(FClipRect, Rect.Left, Rect.Top, Rect.Right, Rect.Bottom, R)) return;
  CheckDrawable("FillRectBlend");
  const TFactorWriter Blend{SrcFactor, DestFactor};
  for (int32_t Y = R.Top; Y < R.Bottom; ++Y) {
    uint8_t* P = PixelPointer(R.Left, Y);
    for (int32_t X = R.Left; X < R.Right; ++X, P += FFormatInfo.BytesPerPixel)
      BlendInto(FFillColorFP, P, FFormatInfo, *FPData, Blend);
  }
}

void TImagingCanvas::Ellipse(const TRect& Rect) {
  TRect R = Rect;
  if (R.Left > R.Right) SwapValues(R.Left, R.Right);
  if (R.Top > R.Bottom) SwapValues(R.Top, R.Bottom);
  const int64_t W = int64_t{R.Right} - R.Left, H = int64_t{R.Bottom} - R.Top;
  if (W <= 0 || H <= 0) return;
  const int32_t Y0 = std::max(R.Top, FClipRect.Top), Y1 = std::min(R.Bottom, FClipRect.Bottom);
  if (Y0 >= Y1 || FClipRect.Left >= FClipRect.Right) return;
  CheckDrawable("Ellipse");

  // Doubled coordinates keep the centre on the integer grid: the centre is
  // (L + R - 1) / 2, the radii (W - 1) / 2 and (H - 1) / 2. A row's span is
  // the widest doubled offset A (of the parity of W - 1) with
  // A^2 (H-1)^2 + DY^2 (W-1)^2 <= (W-1)^2 (H-1)^2; every row keeps at least
  // its middle pixel or two.
  const int64_t CX2 = int64_t{R.Left} + R.Right - 1, CY2 = int64_t{R.Top} + R.Bottom - 1;
  const int64_t RX2 = W - 1, RY2 = H - 1;
  auto Span = [&](int64_t Y, int64_t& A0, int64_t& A1) -> bool {
    if (Y < R.Top || Y >= R.Bottom) return false;
    int64_t A;
    if (RY2 == 0) {
      A = RX2;
    } else {
      const int64_t DY = 2 * Y - CY2;
      const long double T = 1.0L - (static_cast<long double>(DY) / RY2) * (static_cast<long double>(DY) / RY2);
      A = static_cast<int64_t>(std::floor(static_cast<long double>(RX2) * std::sqrt(std::max(T, 0.0L))));
      A = std::clamp<int64_t>(A + 1, 0, RX2);
      if (RX2 < (int64_t{1} << 31) && RY2 < (int64_t{1} << 31)) {
        const unsigned __int128 Lim = static_cast<unsigned __int128>(RX2 * RX2) * static_cast<unsigned __int128>(RY2 * RY2);
        const unsigned __int128 DYT = static_cast<unsigned __int128>(DY * DY) * static_cast<unsigned __int128>(RX2 * RX2);
        while (A > 0 && static_cast<unsigned __int128>(A * A) * static_cast<unsigned __int128>(RY2 * RY2) + DYT > Lim)
          --A;
      }
    }
    if ((A & 1) != (RX2 & 1)) A = A > 0 ? A - 1 : 1;
    if (A < 0) A = RX2 & 1;
    A0 = (CX2 - A) / 2;
    A1 = (CX2 + A) / 2;
    return true;
  };

  uint8_t FillNative[sizeof(TColorFPRec)];
  uint8_t PenNative[sizeof(TColorFPRec)];
  ConvertToNative(FFillColorFP, FillNative);
  ConvertToNative(FPenColorFP, PenNative);
  const int32_t Bpp = FFormatInfo.BytesPerPixel;
  for (int32_t Y = Y0; Y < Y1; ++Y) {
    int64_t A0 = 0, A1 = -1, P0 = 0, P1 = -1, N0 = 0, N1 = -1;
    Span(Y, A0, A1);
    const bool HasAbove = Span(int64_t{Y} - 1, P0, P1), HasBelow = Span(int64_t{Y} + 1, N0, N1);
    // Interior: inside this row's span and covered by both neighbours'.
    int64_t I0 = A0 + 1, I1 = A1 - 1;
    if (HasAbove && HasBelow) {
      I0 = std::max({I0, P0, N0});
      I1 = std::min({I1, P1, N1});
    } else {
      I1 = I0 - 1;
    }
    if (I0 <= I1) {
      if (FFillMode != TFillMode::fmClear)
        FillSpan(static_cast<int32_t>(I0), static_cast<int32_t>(I1 + 1), Y, FillNative, Bpp);
      FillSpan(static_cast<int32_t>(A0), static_cast<int32_t>(I0), Y, PenNative, Bpp);
      FillSpan(static_cast<int32_t>(I1 + 1), static_cast<int32_t>(A1 + 1), Y, PenNative, Bpp);
    } else {
      FillSpan(static_cast<int32_t>(A0), static_cast<int32_t>(A1 + 1), Y, PenNative, Bpp);
    }
  }
}

void TImagingCanvas::FloodFill(int32_t X, int32_t Y, bool BoundaryFillMode) {
  const TRect C = FClipRect;
  if (X < C.Left || Y < C.Top || X >= C.Right || Y >= C.Bottom) return;
  CheckDrawable("FloodFill");
  ConvertToNative(FFillColorFP, FNativeColor);
  const int32_t Bpp = FFormatInfo.BytesPerPixel;
  const uint32_t Start = PixelAt32(X, Y);
  const int32_t CW = C.Right - C.Left;
  // Filled pixels are remembered: the fill colour may read back as a value
  // that still belongs to the region (a lossy format, or the start colour
  // itself), which must not make the fill run forever.
  std::vector<bool> Done(static_cast<size_t>(CW) * static_cast<size_t>(C.Bottom - C.Top), false);
  auto Index = [&](int32_t PX, int32_t PY) {
    return static_cast<size_t>(PY - C.Top) * static_cast<size_t>(CW) + static_cast<size_t>(PX - C.Left);
  };
  auto Inside = [&](int32_t PX, int32_t PY) {
    if (Done[Index(PX, PY)]) return false;
    const uint32_t V = PixelAt32(PX, PY);
    return BoundaryFillMode ? (V != FFillColor32 && V != FPenColor32) : V == Start;
  };
  std::vector<TPoint> Stack{TPoint{X, Y}};
  while (!Stack.empty()) {
    const TPoint P = Stack.back();
    Stack.pop_back();
    if (!Inside(P.X, P.Y)) continue;
    int32_t L = P.X, R = P.X;
    while (L - 1 >= C.Left && Inside(L - 1, P.Y)) --L;
    while (R + 1 < C.Right && Inside(R + 1, P.Y)) ++R;
    uint8_t* Px = PixelPointer(L, P.Y);
    for (int32_t I = L; I <= R; ++I, Px += Bpp) {
      std::memcpy(Px, FNativeColor, static_cast<size_t>(Bpp));
      Done[Index(I, P.Y)] = true;
    }
    for (int32_t NY : {P.Y - 1, P.Y + 1}) {
      if (NY < C.Top || NY >= C.Bottom) continue;
      bool InRun = false;
      for (int32_t I = L; I <= R; ++I) {
        const bool In = Inside(I, NY);
        if (In && !InRun) Stack.push_back(TPoint{I, NY});
        InRun = In;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Blending draws

void TImagingCanvas::ValidateBlending(TBlendingFactor SrcFactor, TBlendingFactor DestFactor,
                                      TImagingCanvas* DestCanvas) {
  if (SrcFactor == bfSrcColor || SrcFactor == bfOneMinusSrcColor) throw EImagingCanvasBlendingError(SInvalidSrcFactor);
  if (DestFactor == bfDstColor || DestFactor == bfOneMinusDstColor)
    throw EImagingCanvasBlendingError(SInvalidDestFactor);
  IMAGING_ASSERT(DestCanvas != nullptr, UnitName, "Blending needs a destination canvas");
  if (DestCanvas->FFormatInfo.IsIndexed) throw EImagingCanvasBlendingError(SIndexedDestination);
}

namespace {

// Clips an unscaled draw; false when nothing is left to draw.
bool ClipDraw(const TRect& SrcRect, const TImageData& Src, int32_t& SX, int32_t& SY, int32_t& W, int32_t& H,
              int32_t& DX, int32_t& DY, const TRect& DestClip) {
  SX = SrcRect.Left;
  SY = SrcRect.Top;
  if (!Extent(SrcRect.Left, SrcRect.Right, W) || !Extent(SrcRect.Top, SrcRect.Bottom, H)) return false;
  ClipCopyRects(SX, SY, W, H, Src.Width, Src.Height, DX, DY, DestClip);
  return W > 0 && H > 0 && SX >= 0 && SY >= 0 && int64_t{SX} + W <= Src.Width && int64_t{SY} + H <= Src.Height &&
         DX >= DestClip.Left && DY >= DestClip.Top && int64_t{DX} + W <= DestClip.Right &&
         int64_t{DY} + H <= DestClip.Bottom;
}

// Clips a stretched draw into the plan's rectangles; false when nothing is left.
bool ClipStretch(const TRect& SrcRect, const TImageData& Src, const TRect& DestRect, const TRect& DestClip,
                 TStretchPlan& P) {
  P.SX = SrcRect.Left;
  P.SY = SrcRect.Top;
  P.DX = DestRect.Left;
  P.DY = DestRect.Top;
  if (!Extent(SrcRect.Left, SrcRect.Right, P.SW) || !Extent(SrcRect.Top, SrcRect.Bottom, P.SH) ||
      !Extent(DestRect.Left, DestRect.Right, P.DW) || !Extent(DestRect.Top, DestRect.Bottom, P.DH))
    return false;
  if (P.SW <= 0 || P.SH <= 0 || P.DW <= 0 || P.DH <= 0) return false;
  ClipStretchRects(P.SX, P.SY, P.SW, P.SH, Src.Width, Src.Height, P.DX, P.DY, P.DW, P.DH, DestClip);
  return P.SW > 0 && P.SH > 0 && P.DW > 0 && P.DH > 0 && P.SX >= 0 && P.SY >= 0 &&
         int64_t{P.SX} + P.SW <= Src.Width && int64_t{P.SY} + P.SH <= Src.Height && P.DX >= DestClip.Left &&
         P.DY >= DestClip.Top && int64_t{P.DX} + P.DW <= DestClip.Right && int64_t{P.DY} + P.DH <= DestClip.Bottom;
}

}  // namespace

void TImagingCanvas::DrawAlpha(const TRect& SrcRect, TImagingCanvas* DestCanvas, int32_t DestX, int32_t DestY) {
  ValidateBlending(bfIgnore, bfIgnore, DestCanvas);
  CheckDrawable("DrawAlpha");
  DestCanvas->CheckDrawable("DrawAlpha");
  int32_t SX, SY, W, H;
  if (!ClipDraw(SrcRect, *FPData, SX, SY, W, H, DestX, DestY, DestCanvas->FClipRect)) return;
  DrawGeneral(*FPData, FFormatInfo, SX, SY, W, H, *DestCanvas->FPData, DestCanvas->FFormatInfo, DestX, DestY,
              TAlphaWriter{});
}

void TImagingCanvas::DrawAdd(const TRect& SrcRect, TImagingCanvas* DestCanvas, int32_t DestX, int32_t DestY) {
  ValidateBlending(bfIgnore, bfIgnore, DestCanvas);
  CheckDrawable("DrawAdd");
  DestCanvas->CheckDrawable("DrawAdd");
  int32_t SX, SY, W, H;
  if (!ClipDraw(SrcRect, *FPData, SX, SY, W, H, DestX, DestY, DestCanvas->FClipRect)) return;
  DrawGeneral(*FPData, FFormatInfo, SX, SY, W, H, *DestCanvas->FPData, DestCanvas->FFormatInfo, DestX, DestY,
              TAddWriter{});
}

void TImagingCanvas::DrawBlend(const TRect& SrcRect, TImagingCanvas* DestCanvas, int32_t DestX, int32_t DestY,
                               TBlendingFactor SrcFactor, TBlendingFactor DestFactor) {
  ValidateBlending(SrcFactor, DestFactor, DestCanvas);
  CheckDrawable("DrawBlend");
  DestCanvas->CheckDrawable("DrawBlend");
  int32_t SX, SY, W, H;
  if (!ClipDraw(SrcRect, *FPData, SX, SY, W, H, DestX, DestY, DestCanvas->FClipRect)) return;
  DrawGeneral(*FPData, FFormatInfo, SX, SY, W, H, *DestCanvas->FPData, DestCanvas->FFormatInfo, DestX, DestY,
              TFactorWriter{SrcFactor, DestFactor});
}

void TImagingCanvas::StretchDrawAlpha(const TRect& SrcRect, TImagingCanvas* DestCanvas, const TRect& DestRect,
                                      TResizeFilter Filter) {
  ValidateBlending(bfIgnore, bfIgnore, DestCanvas);
  CheckDrawable("StretchDrawAlpha");
  DestCanvas->CheckDrawable("StretchDrawAlpha");
  TStretchPlan P;
  if (!ClipStretch(SrcRect, *FPData, DestRect, DestCanvas->FClipRect, P)) return;
  if (!BuildStretchPlan(*FPData, Filter, P)) return;
  TImageData& Dst = *DestCanvas->FPData;
  if (FPData->Format == ifA8R8G8B8 && Dst.Format == ifA8R8G8B8 && ArgbRowsMatchDescriptor())
    StretchArgb(*FPData, Dst, P);
  else
    StretchGeneral(*FPData, FFormatInfo, Dst, DestCanvas->FFormatInfo, P, TAlphaWriter{});
}

void TImagingCanvas::StretchDrawAdd(const TRect& SrcRect, TImagingCanvas* DestCanvas, const TRect& DestRect,
                                    TResizeFilter Filter) {
  ValidateBlending(bfIgnore, bfIgnore, DestCanvas);
  CheckDrawable("StretchDrawAdd");
  DestCanvas->CheckDrawable("StretchDrawAdd");
  TStretchPlan P;
  if (!ClipStretch(SrcRect, *FPData, DestRect, DestCanvas->FClipRect, P)) return;
  if (!BuildStretchPlan(*FPData, Filter, P)) return;
  StretchGeneral(*FPData, FFormatInfo, *DestCanvas->FPData, DestCanvas->FFormatInfo, P, TAddWriter{});
}

void TImagingCanvas::StretchDrawBlend(const TRect& SrcRect, TImagingCanvas* DestCanvas, const TRect& DestRect,
                                      TBlendingFactor SrcFactor, TBlendingFactor DestFactor, TResizeFilter Filter) {
  ValidateBlending(SrcFactor, DestFactor, DestCanvas);
  CheckDrawable("StretchDrawBlend");
  DestCanvas->CheckDrawable("StretchDrawBlend");
  TStretchPlan P;
  if (!ClipStretch(SrcRect, *FPData, DestRect, DestCanvas->FClipRect, P)) return;
  if (!BuildStretchPlan(*FPData, Filter, P)) return;
  StretchGeneral(*FPData, FFormatInfo, *DestCanvas->FPData, DestCanvas->FFormatInfo, P,
                 TFactorWriter{SrcFactor, DestFactor});
}

// ---------------------------------------------------------------------------
// Filters

void TImagingCanvas::ApplyConvolution(const int32_t* Kernel, int32_t KernelSize, int32_t Divisor, float Bias,
                                      bool ClampChannels) {
  IMAGING_ASSERT(Kernel != nullptr && KernelSize > 0 && KernelSize % 2 == 1, UnitName,
                 "ApplyConvolution needs an odd kernel size");
  const TRect C = FClipRect;
  if (C.Left >= C.Right || C.Top >= C.Bottom) return;
  CheckDrawable("ApplyConvolution");
  // Neighbours are read from a copy, so already filtered pixels never feed
  // their neighbours.
  const std::vector<uint8_t> Copy(static_cast<const uint8_t*>(FPData->Bits),
                                  static_cast<const uint8_t*>(FPData->Bits) + FPData->Size);
  TImageData Before = *FPData;
  Before.Bits = const_cast<uint8_t*>(Copy.data());
  const int32_t Bpp = FFormatInfo.BytesPerPixel, Half = KernelSize / 2;
  const float Factor = Divisor < 2 ? 1.0f : 1.0f / static_cast<float>(Divisor);
  for (int32_t Y = C.Top; Y < C.Bottom; ++Y) {
    for (int32_t X = C.Left; X < C.Right; ++X) {
      TColorFPRec Sum{};
      for (int32_t KY = 0; KY < KernelSize; ++KY) {
        const int32_t NY = static_cast<int32_t>(std::clamp<int64_t>(int64_t{Y} + KY - Half, C.Top, C.Bottom - 1));
        for (int32_t KX = 0; KX < KernelSize; ++KX) {
          const int32_t NX =
              static_cast<int32_t>(std::clamp<int64_t>(int64_t{X} + KX - Half, C.Left, C.Right - 1));
          const TColorFPRec N = FFormatInfo.GetPixelFP(PixelAddress(Before, Bpp, NX, NY), &FFormatInfo, Before.Palette);
          const float K = static_cast<float>(Kernel[KY * KernelSize + KX]);
          Sum.R = Sum.R + K * N.R;
          Sum.G = Sum.G + K * N.G;
          Sum.B = Sum.B + K * N.B;
        }
      }
      TColorFPRec Out;
      Out.R = Sum.R * Factor + Bias;
      Out.G = Sum.G * Factor + Bias;
      Out.B = Sum.B * Factor + Bias;
      Out.A = FFormatInfo.GetPixelFP(PixelAddress(Before, Bpp, X, Y), &FFormatInfo, Before.Palette).A;
      if (ClampChannels)
        for (float& Ch : Out.Channels) Ch = std::clamp(Ch, 0.0f, 1.0f);
      FFormatInfo.SetPixelFP(PixelPointer(X, Y), &FFormatInfo, FPData->Palette, Out);
    }
  }
}

void TImagingCanvas::ApplyConvolution3x3(const TConvolutionFilter3x3& Filter) {
  ApplyConvolution(&Filter.Kernel[0][0], 3, Filter.Divisor, Filter.Bias, true);
}

void TImagingCanvas::ApplyConvolution5x5(const TConvolutionFilter5x5& Filter) {
  ApplyConvolution(&Filter.Kernel[0][0], 5, Filter.Divisor, Filter.Bias, true);
}

void TImagingCanvas::ApplyNonLinearFilter(int32_t FilterSize, TSelectPixelFunction SelectFunc) {
  IMAGING_ASSERT(SelectFunc != nullptr && FilterSize > 0, UnitName,
                 "ApplyNonLinearFilter needs a positive size and a selection");
  const TRect C = FClipRect;
  if (C.Left >= C.Right || C.Top >= C.Bottom) return;
  CheckDrawable("ApplyNonLinearFilter");
  const std::vector<uint8_t> Copy(static_cast<const uint8_t*>(FPData->Bits),
                                  static_cast<const uint8_t*>(FPData->Bits) + FPData->Size);
  TImageData Before = *FPData;
  Before.Bits = const_cast<uint8_t*>(Copy.data());
  const int32_t Bpp = FFormatInfo.BytesPerPixel, Half = FilterSize / 2;
  TDynFPPixelArray Pixels(static_cast<size_t>(FilterSize) * static_cast<size_t>(FilterSize));
  for (int32_t Y = C.Top; Y < C.Bottom; ++Y) {
    for (int32_t X = C.Left; X < C.Right; ++X) {
      Pixels.resize(static_cast<size_t>(FilterSize) * static_cast<size_t>(FilterSize));
      size_t I = 0;
      for (int32_t KY = 0; KY < FilterSize; ++KY) {
        const int32_t NY = static_cast<int32_t>(std::clamp<int64_t>(int64_t{Y} + KY - Half, C.Top, C.Bottom - 1));
        for (int32_t KX = 0; KX < FilterSize; ++KX) {
          const int32_t NX =
              static_cast<int32_t>(std::clamp<int64_t>(int64_t{X} + KX - Half, C.Left, C.Right - 1));
          Pixels[I++] = FFormatInfo.GetPixelFP(PixelAddress(Before, Bpp, NX, NY), &FFormatInfo, Before.Palette);
        }
      }
      const TColorFPRec Out = SelectFunc(Pixels);
      FFormatInfo.SetPixelFP(PixelPointer(X, Y), &FFormatInfo, FPData->Palette, Out);
    }
  }
}

void TImagingCanvas::ApplyMedianFilter(int32_t FilterSize) { ApplyNonLinearFilter(FilterSize, PickMedianPixel); }
void TImagingCanvas::ApplyMinFilter(int32_t FilterSize) { ApplyNonLinearFilter(FilterSize, PickDarkestPixel); }
void TImagingCanvas::ApplyMaxFilter(int32_t FilterSize) { ApplyNonLinearFilter(FilterSize, PickBrightestPixel); }

void TImagingCanvas::PointTransform(TPointTransformFunction Transform, float Param1, float Param2, float Param3) {
  IMAGING_ASSERT(Transform != nullptr, UnitName, "PointTransform needs a transform");
  const TRect C = FClipRect;
  if (C.Left >= C.Right || C.Top >= C.Bottom) return;
  CheckDrawable("PointTransform");
  for (int32_t Y = C.Top; Y < C.Bottom; ++Y) {
    uint8_t* P = PixelPointer(C.Left, Y);
    for (int32_t X = C.Left; X < C.Right; ++X, P += FFormatInfo.BytesPerPixel) {
      const TColorFPRec In = FFormatInfo.GetPixelFP(P, &FFormatInfo, FPData->Palette);
      FFormatInfo.SetPixelFP(P, &FFormatInfo, FPData->Palette, Transform(In, Param1, Param2, Param3));
    }
  }
}

void TImagingCanvas::ModifyContrastBrightness(float Contrast, float Brightness) {
  PointTransform(ContrastBrightnessPoint, Contrast, Brightness, 0.0f);
}

void TImagingCanvas::GammaCorection(float Red, float Green, float Blue) { PointTransform(GammaPoint, Red, Green, Blue); }

void TImagingCanvas::InvertColors() { PointTransform(InvertPoint, 0.0f, 0.0f, 0.0f); }

void TImagingCanvas::Threshold(float Red, float Green, float Blue) {
  PointTransform(ThresholdPoint, Red, Green, Blue);
}

void TImagingCanvas::AdjustColorLevels(float BlackPoint, float WhitePoint, float MidPoint) {
  PointTransform(LevelsPoint, BlackPoint, WhitePoint, MidPoint);
}

void TImagingCanvas::PremultiplyAlpha() { PointTransform(PremultiplyPoint, 0.0f, 0.0f, 0.0f); }

void TImagingCanvas::UnPremultiplyAlpha() { PointTransform(UnpremultiplyPoint, 0.0f, 0.0f, 0.0f); }

void TImagingCanvas::GetHistogram(THistogramArray& Red, THistogramArray& Green, THistogramArray& Blue,
                                  THistogramArray& Alpha, THistogramArray& Gray) {
  Red.fill(0);
  Green.fill(0);
  Blue.fill(0);
  Alpha.fill(0);
  Gray.fill(0);
  const TRect C = FClipRect;
  if (C.Left >= C.Right || C.Top >= C.Bottom) return;
  CheckDrawable("GetHistogram");
  for (int32_t Y = C.Top; Y < C.Bottom; ++Y) {
    for (int32_t X = C.Left; X < C.Right; ++X) {
      TColor32Rec P;
      P.Color = PixelAt32(X, Y);
      ++Red[P.R];
      ++Green[P.G];
      ++Blue[P.B];
      ++Alpha[P.A];
      const int64_t G = RoundEven(static_cast<long double>(GrayWeightR) * P.R +
                                  static_cast<long double>(GrayWeightG) * P.G +
                                  static_cast<long double>(GrayWeightB) * P.B);
      ++Gray[ClampToByte(G)];
    }
  }
}

void TImagingCanvas::FillChannel(int32_t ChannelId, uint8_t NewChannelValue) {
  IMAGING_ASSERT(ChannelId >= 0 && ChannelId <= 3, UnitName, "FillChannel: channel must be 0..3");
  const TRect C = FClipRect;
  if (C.Left >= C.Right || C.Top >= C.Bottom) return;
  CheckDrawable("FillChannel");
  for (int32_t Y = C.Top; Y < C.Bottom; ++Y)
    for (int32_t X = C.Left; X < C.Right; ++X) {
      TColor32Rec P;
      P.Color = PixelAt32(X, Y);
      P.Channels[ChannelId] = NewChannelValue;
      PutPixel32(X, Y, P.Color);
    }
}

void TImagingCanvas::FillChannelFP(int32_t ChannelId, float NewChannelValue) {
  IMAGING_ASSERT(ChannelId >= 0 && ChannelId <= 3, UnitName, "FillChannelFP: channel must be 0..3");
  const TRect C = FClipRect;
  if (C.Left >= C.Right || C.Top >= C.Bottom) return;
  CheckDrawable("FillChannelFP");
  for (int32_t Y = C.Top; Y < C.Bottom; ++Y)
    for (int32_t X = C.Left; X < C.Right; ++X) {
      TColorFPRec P = PixelAtFP(X, Y);
      P.Channels[ChannelId] = NewChannelValue;
      PutPixelFP(X, Y, P);
    }
}

// ===========================================================================
// TFastARGB32Canvas

TFastARGB32Canvas::TFastARGB32Canvas(PImageData ImageDataPointer)
    : TImagingCanvas(ImageDataPointer, GetSupportedFormats()) {
  TFastARGB32Canvas::UpdateCanvasState();
}

TFastARGB32Canvas::~TFastARGB32Canvas() = default;

std::unique_ptr<TImagingCanvas> TFastARGB32Canvas::CreateForData(PImageData ImageDataPointer) {
  return std::make_unique<TFastARGB32Canvas>(ImageDataPointer);
}

std::unique_ptr<TImagingCanvas> TFastARGB32Canvas::CreateForImage(TBaseImage* Image) {
  return std::make_unique<TFastARGB32Canvas>(Image);
}

TImageFormats TFastARGB32Canvas::GetSupportedFormats() { return TImageFormats{ifA8R8G8B8}; }

TImagingCanvasClass TFastARGB32Canvas::ClassType() {
  static const TCanvasClassInfo Info{"TFastARGB32Canvas", &TFastARGB32Canvas::GetSupportedFormats,
                                     &TFastARGB32Canvas::CreateForData, &TFastARGB32Canvas::CreateForImage};
  return &Info;
}

void TFastARGB32Canvas::UpdateCanvasState() {
  TImagingCanvas::UpdateCanvasState();
  FScanlines.clear();
  if (FPData == nullptr) return;
  // The row table is only meaningful for the one format this class draws;
  // for anything else the canvas stays not drawable until recreated.
  if (FPData->Format != ifA8R8G8B8 || FPData->Bits == nullptr ||
      static_cast<int64_t>(FPData->Width) * FPData->Height * 4 != FPData->Size) {
    FFormatInfo = TImageFormatInfo{};
    return;
  }
  FScanlines.resize(static_cast<size_t>(FPData->Height));
  auto* Bits = static_cast<TColor32Rec*>(FPData->Bits);
  for (int32_t I = 0; I < FPData->Height; ++I)
    FScanlines[static_cast<size_t>(I)] = Bits + static_cast<size_t>(I) * static_cast<size_t>(FPData->Width);
}

uint32_t TFastARGB32Canvas::PixelAt32(int32_t X, int32_t Y) const {
  return FScanlines[static_cast<size_t>(Y)][X].Color;
}

void TFastARGB32Canvas::PutPixel32(int32_t X, int32_t Y, uint32_t Value) {
  if (X >= FClipRect.Left && Y >= FClipRect.Top && X < FClipRect.Right && Y < FClipRect.Bottom) {
    CheckDrawable("PutPixel32");
    FScanlines[static_cast<size_t>(Y)][X].Color = Value;
  }
}

void TFastARGB32Canvas::DrawAlpha(const TRect& SrcRect, TImagingCanvas* DestCanvas, int32_t DestX, int32_t DestY) {
  if (DestCanvas == nullptr || typeid(*DestCanvas) != typeid(TFastARGB32Canvas)) {
    TImagingCanvas::DrawAlpha(SrcRect, DestCanvas, DestX, DestY);
    return;
  }
  auto* Dest = static_cast<TFastARGB32Canvas*>(DestCanvas);
  ValidateBlending(bfIgnore, bfIgnore, Dest);
  CheckDrawable("DrawAlpha");
  Dest->CheckDrawable("DrawAlpha");
  int32_t SX, SY, W, H;
  if (!ClipDraw(SrcRect, *FPData, SX, SY, W, H, DestX, DestY, Dest->FClipRect)) return;
  for (int32_t J = 0; J < H; ++J) {
    const TColor32Rec* S = FScanlines[static_cast<size_t>(SY + J)] + SX;
    TColor32Rec* D = Dest->FScanlines[static_cast<size_t>(DestY + J)] + DestX;
    for (int32_t I = 0; I < W; ++I) BlendInteger(S[I], D[I]);
  }
}

void TFastARGB32Canvas::StretchDrawAlpha(const TRect& SrcRect, TImagingCanvas* DestCanvas, const TRect& DestRect,
                                         TResizeFilter Filter) {
  if (Filter == rfBicubic || DestCanvas == nullptr || typeid(*DestCanvas) != typeid(TFastARGB32Canvas)) {
    TImagingCanvas::StretchDrawAlpha(SrcRect, DestCanvas, DestRect, Filter);
    return;
  }
  auto* Dest = static_cast<TFastARGB32Canvas*>(DestCanvas);
  ValidateBlending(bfIgnore, bfIgnore, Dest);
  CheckDrawable("StretchDrawAlpha");
  Dest->CheckDrawable("StretchDrawAlpha");
  TStretchPlan P;
  if (!ClipStretch(SrcRect, *FPData, DestRect, Dest->FClipRect, P)) return;
  // 16.16 steps. The products are taken in 64 bits so sources of 32768
  // pixels and more step correctly instead of overflowing.
  const int64_t XS = static_cast<int64_t>(P.SW) * 65536 / P.DW;
  const int64_t YS = static_cast<int64_t>(P.SH) * 65536 / P.DH;
  if (Filter == rfNearest) {
    int64_t V = 0;
    for (int32_t J = 0; J < P.DH; ++J, V += YS) {
      const TColor32Rec* S = FScanlines[static_cast<size_t>(P.SY + (V >> 16))] + P.SX;
      TColor32Rec* D = Dest->FScanlines[static_cast<size_t>(P.DY + J)] + P.DX;
      int64_t U = 0;
      for (int32_t I = 0; I < P.DW; ++I, U += XS) BlendInteger(S[U >> 16], D[I]);
    }
    return;
  }
  // Bilinear: sample centres start half a step in; weights in 16.16.
  int64_t V = (YS >> 1) - 32768;
  for (int32_t J = 0; J < P.DH; ++J, V += YS) {
    int64_t Y0, FY, GY;
    if (V < 0) {
      Y0 = 0;
      FY = 0;
      GY = 65536;
    } else {
      Y0 = std::min<int64_t>(V >> 16, P.SH - 1);
      FY = V & 0xFFFF;
      GY = 65536 - FY;
    }
    const int64_t Y1 = Y0 < P.SH - 1 ? Y0 + 1 : Y0;
    const TColor32Rec* Row0 = FScanlines[static_cast<size_t>(P.SY + Y0)] + P.SX;
    const TColor32Rec* Row1 = FScanlines[static_cast<size_t>(P.SY + Y1)] + P.SX;
    TColor32Rec* D = Dest->FScanlines[static_cast<size_t>(P.DY + J)] + P.DX;
    int64_t U = (XS >> 1) - 32768;
    for (int32_t I = 0; I < P.DW; ++I, U += XS) {
      int64_t X0, FX;
      if (U < 0) {
        X0 = 0;
        FX = 0;
      } else {
        X0 = std::min<int64_t>(U >> 16, P.SW - 1);
        FX = U & 0xFFFF;
      }
      const int64_t X1 = X0 < P.SW - 1 ? X0 + 1 : X0;
      const int64_t W10 = (GY * FX) >> 16, W00 = GY - W10;
      const int64_t W11 = (FY * FX) >> 16, W01 = FY - W11;
      const TColor32Rec P00 = Row0[X0], P10 = Row0[X1], P01 = Row1[X0], P11 = Row1[X1];
      TColor32Rec Sample;
      for (int C = 0; C < 4; ++C)
        Sample.Channels[C] = static_cast<uint8_t>((P00.Channels[C] * W00 + P10.Channels[C] * W10 +
                                                   P01.Channels[C] * W01 + P11.Channels[C] * W11 + 32768) >>
                                                  16);
      BlendInteger(Sample, D[I]);
    }
  }
}

void TFastARGB32Canvas::InvertColors() {
  const TRect C = FClipRect;
  if (C.Left >= C.Right || C.Top >= C.Bottom) return;
  CheckDrawable("InvertColors");
  for (int32_t Y = C.Top; Y < C.Bottom; ++Y) {
    TColor32Rec* Row = FScanlines[static_cast<size_t>(Y)];
    for (int32_t X = C.Left; X < C.Right; ++X) Row[X].Color ^= 0x00FFFFFFu;
  }
}

// ===========================================================================
// Registry

int32_t AddCanvasClass(TImagingCanvasClass CanvasClass) {
  IMAGING_ASSERT(CanvasClass != nullptr, UnitName, "AddCanvasClass needs a canvas class");
  std::vector<TImagingCanvasClass>& Registry = CanvasClassRegistry();
  auto It = std::find(Registry.begin(), Registry.end(), CanvasClass);
  if (It != Registry.end()) return static_cast<int32_t>(It - Registry.begin());
  Registry.push_back(CanvasClass);
  return static_cast<int32_t>(Registry.size() - 1);
}

TImagingCanvasClass CanvasClassForFormat(TImageFormat Format) {
  const std::vector<TImagingCanvasClass>& Registry = CanvasClassRegistry();
  for (auto It = Registry.rbegin(); It != Registry.rend(); ++It)
    if ((*It)->GetSupportedFormats().Contains(Format)) return *It;
  return TImagingCanvas::ClassType();
}

TImagingCanvasClass CanvasClassForData(const TImageData& ImageData) { return CanvasClassForFormat(ImageData.Format); }

// ===========================================================================
// Selections and point transforms

TColorFPRec PickMedianPixel(TDynFPPixelArray& Pixels) {
  IMAGING_ASSERT(!Pixels.empty(), UnitName, "PickMedianPixel needs pixels");
  std::stable_sort(Pixels.begin(), Pixels.end(),
                   [](const TColorFPRec& A, const TColorFPRec& B) { return Intensity(A) < Intensity(B); });
  return Pixels[Pixels.size() / 2];
}

TColorFPRec PickDarkestPixel(TDynFPPixelArray& Pixels) {
  IMAGING_ASSERT(!Pixels.empty(), UnitName, "PickDarkestPixel needs pixels");
  size_t Best = 0;
  float BestValue = Intensity(Pixels[0]);
  for (size_t I = 1; I < Pixels.size(); ++I) {
    const float V = Intensity(Pixels[I]);
    if (V < BestValue) {
      BestValue = V;
      Best = I;
    }
  }
  return Pixels[Best];
}

TColorFPRec PickBrightestPixel(TDynFPPixelArray& Pixels) {
  IMAGING_ASSERT(!Pixels.empty(), UnitName, "PickBrightestPixel needs pixels");
  size_t Best = 0;
  float BestValue = Intensity(Pixels[0]);
  for (size_t I = 1; I < Pixels.size(); ++I) {
    const float V = Intensity(Pixels[I]);
    if (V > BestValue) {
      BestValue = V;
      Best = I;
    }
  }
  return Pixels[Best];
}

TColorFPRec ContrastBrightnessPoint(const TColorFPRec& Pixel, float Contrast, float Brightness, float) {
  TColorFPRec R = Pixel;
  const float Gain = 1.0f + Contrast / 100.0f, Offset = Brightness / 100.0f;
  R.R = Pixel.R * Gain + Offset;
  R.G = Pixel.G * Gain + Offset;
  R.B = Pixel.B * Gain + Offset;
  return R;
}

TColorFPRec GammaPoint(const TColorFPRec& Pixel, float Red, float Green, float Blue) {
  TColorFPRec R = Pixel;
  R.R = PowerOf(Pixel.R, 1.0f / Red);
  R.G = PowerOf(Pixel.G, 1.0f / Green);
  R.B = PowerOf(Pixel.B, 1.0f / Blue);
  return R;
}

TColorFPRec InvertPoint(const TColorFPRec& Pixel, float, float, float) {
  TColorFPRec R = Pixel;
  R.R = 1.0f - Pixel.R;
  R.G = 1.0f - Pixel.G;
  R.B = 1.0f - Pixel.B;
  return R;
}

TColorFPRec ThresholdPoint(const TColorFPRec& Pixel, float Red, float Green, float Blue) {
  TColorFPRec R = Pixel;
  R.R = Pixel.R >= Red ? 1.0f : 0.0f;
  R.G = Pixel.G >= Green ? 1.0f : 0.0f;
  R.B = Pixel.B >= Blue ? 1.0f : 0.0f;
  return R;
}

TColorFPRec LevelsPoint(const TColorFPRec& Pixel, float BlackPoint, float WhitePoint, float MidPoint) {
  TColorFPRec R = Pixel;
  const float Range = WhitePoint - BlackPoint, Exponent = 1.0f / MidPoint;
  for (int C = 0; C < 3; ++C) {
    const float V = Pixel.Channels[C];
    R.Channels[C] = V > BlackPoint ? PowerOf((V - BlackPoint) / Range, Exponent) : 0.0f;
  }
  return R;
}

TColorFPRec PremultiplyPoint(const TColorFPRec& Pixel, float, float, float) {
  TColorFPRec R = Pixel;
  R.R = Pixel.R * Pixel.A;
  R.G = Pixel.G * Pixel.A;
  R.B = Pixel.B * Pixel.A;
  return R;
}

TColorFPRec UnpremultiplyPoint(const TColorFPRec& Pixel, float, float, float) {
  TColorFPRec R = Pixel;
  if (Pixel.A == 0.0f) {
    R.R = R.G = R.B = 0.0f;
  } else {
    R.R = Pixel.R / Pixel.A;
    R.G = Pixel.G / Pixel.A;
    R.B = Pixel.B / Pixel.A;
  }
  return R;
}

// ===========================================================================
// Binding to image objects

namespace {

PImageData ImageRecordOf(TBaseImage* Image) { return Image != nullptr ? Image->ImageDataPointer() : nullptr; }

}  // namespace

TImagingCanvasClass CanvasClassForImage(TBaseImage* Image) {
  if (Image != nullptr && Image->Valid()) return CanvasClassForFormat(Image->Format());
  return CanvasClassForFormat(ifUnknown);
}

TImagingCanvas::TImagingCanvas(TBaseImage* Image) : TImagingCanvas(ImageRecordOf(Image)) {}

TFastARGB32Canvas::TFastARGB32Canvas(TBaseImage* Image) : TFastARGB32Canvas(ImageRecordOf(Image)) {}

}  // namespace imaging
