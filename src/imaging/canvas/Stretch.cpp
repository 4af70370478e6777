// The stretched draws: the general one through the format descriptors and
// the ifA8R8G8B8 one with its vector passes and row bands. Stateless: a draw
// gets everything from its plan.
#include "CanvasParts.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Cpu.h"
#include "Threads.h"

namespace imaging::canvas_detail {

namespace {

void KernelForFilter(TResizeFilter Filter, TKernelFunction& Kernel, float& Radius) {
  int32_t Index = Filter == rfNearest ? skBox : (Filter == rfBilinear ? skLinear : skCatmullRom);
  Kernel = SamplingKernels[Index];
  Radius = SamplingKernelRadii[Index];
}

}  // namespace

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

inline bool CpuHasAvx2() { return CpuHas(TCpuFeature::Avx2); }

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

// The AVX-512 pass finishes its rows with the AVX2 one.
inline bool CpuHasAvx512() { return CpuHas(TCpuFeature::Avx512f) && CpuHas(TCpuFeature::Avx2); }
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

  const int32_t Bands = !Overlap && Work > 2.0e5 ? std::min(UsefulThreads(8), std::max(P.DH, 1)) : 1;
  std::vector<TBandScratch> Scratch(static_cast<size_t>(Bands));
  for (TBandScratch& S : Scratch) {
    S.Line.resize(static_cast<size_t>(Count));
    S.Rows.resize(MaxTaps);
    S.Weights.resize(MaxTaps);
  }
  ForRowBands(P.DH, Bands, [&](int32_t Band, int32_t First, int32_t End) {
    StretchArgbRows(Src, Dst, P, First, End, Scratch[static_cast<size_t>(Band)]);
  });
}

template void StretchGeneral<TAlphaWriter>(const TImageData&, const TImageFormatInfo&, TImageData&,
                                           const TImageFormatInfo&, const TStretchPlan&, const TAlphaWriter&);
template void StretchGeneral<TAddWriter>(const TImageData&, const TImageFormatInfo&, TImageData&,
                                         const TImageFormatInfo&, const TStretchPlan&, const TAddWriter&);
template void StretchGeneral<TFactorWriter>(const TImageData&, const TImageFormatInfo&, TImageData&,
                                            const TImageFormatInfo&, const TStretchPlan&, const TFactorWriter&);

}  // namespace imaging::canvas_detail
