// Sampling kernels, contributor tables and the two stretches.
//
// Kernels and contributor weights are 32-bit floats while intermediate sums
// and products are taken at extended precision, so tables come out the same
// on every compiler and optimisation level.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Cpu.h"
#include "Pixels.h"
#include "Threads.h"

namespace imaging {

namespace {

using Real = long double;
constexpr Real Pi = std::numbers::pi_v<long double>;

// The interval is open on the left and closed on the right, so a sample exactly halfway between
// two source pixels (X = -0.5 or 0.5) counts for only one of them and its weight is not given
// twice.
float BoxKernel(float X) { return (X > -0.5f && X <= 0.5f) ? 1.0f : 0.0f; }

float LinearKernel(float X) {
  // A triangle of height 1 at X = 0 that falls to 0 at |X| = 1; for example X = 0.25 gives 0.75.
  const Real A = std::fabs(X);
  return A < 1 ? static_cast<float>(1 - A) : 0.0f;
}

float CosineKernel(float X) {
  const Real A = std::fabs(X);
  // A raised cosine: 1 at X = 0, 0.5 at |X| = 0.5 because cos(pi/2) is 0, and 0 at |X| = 1. Cosine
  // is even, so the signed X gives the same value as A.
  return A < 1 ? static_cast<float>((std::cos(Pi * X) + 1) / 2) : 0.0f;
}

float HermiteKernel(float X) {
  const Real A = std::fabs(X);
  // (2A - 3)A^2 + 1 is 2A^3 - 3A^2 + 1. It is 1 with zero slope at A = 0 and 0 with zero slope at
  // A = 1, so neighbouring pieces join smoothly.
  return A < 1 ? static_cast<float>((2 * A - 3) * A * A + 1) : 0.0f;
}

float QuadraticKernel(float X) {
  const Real A = std::fabs(X);
  // The two pieces meet at A = 0.5, where both give 0.5: 0.75 - 0.25 and 0.5 x 1^2.
  if (A < 0.5L) return static_cast<float>(0.75L - A * A);
  if (A < 1.5L) return static_cast<float>(0.5L * (A - 1.5L) * (A - 1.5L));
  return 0.0f;
}

// Deliberately without a cut-off: the contributor loop bounds it by the radius.
float GaussianKernel(float X) {
  const Real V = X;
  // exp(-2V^2) integrates to sqrt(pi/2) over the real line, so the factor sqrt(2/pi) makes the
  // whole kernel integrate to 1.
  return static_cast<float>(std::exp(-2 * V * V) * std::sqrt(2 / Pi));
}

float SplineKernel(float X) {
  const Real A = std::fabs(X);
  // Cubic B-spline pieces: 2/3 at A = 0, and both pieces give 1/6 at A = 1. It is not 0 at A = 1,
  // so the result blurs even when the scale is 1.
  if (A < 1) return static_cast<float>(0.5L * A * A * A - A * A + 2.0L / 3);
  if (A < 2) return static_cast<float>((2 - A) * (2 - A) * (2 - A) / 6);
  return 0.0f;
}

Real Sinc(Real T) {
  // The guard returns the limit of sin(pi T)/(pi T) as T goes to 0; without it T = 0 would compute
  // 0/0.
  if (T == 0) return 1;
  const Real PT = Pi * T;
  return std::sin(PT) / PT;
}

float LanczosKernel(float X) {
  const Real A = std::fabs(X);
  // Sinc windowed by a sinc three times as wide, cut off at |X| = 3, which matches its radius of 3
  // in SamplingKernelRadii.
  return A < 3 ? static_cast<float>(Sinc(A) * Sinc(A / 3)) : 0.0f;
}

float MitchellKernel(float X) {
  const Real A = std::fabs(X);
  // Cubic pieces with B = C = 1/3 in the usual two-parameter cubic family: 16/18 at A = 0, and the
  // two pieces meet at A = 1.
  if (A < 1) return static_cast<float>((7 * A * A * A - 12 * A * A + 16.0L / 3) / 6);
  if (A < 2) return static_cast<float>((-7.0L / 3 * A * A * A + 12 * A * A - 20 * A + 32.0L / 3) / 6);
  return 0.0f;
}

float CatmullRomKernel(float X) {
  const Real A = std::fabs(X);
  // Cubic with value 1 at A = 0 and 0 at A = 1 and 2, so at scale 1 it gives back the source
  // samples.
  if (A < 1) return static_cast<float>(0.5L * (3 * A * A * A - 5 * A * A + 2));
  if (A < 2) return static_cast<float>(0.5L * (-A * A * A + 5 * A * A - 8 * A + 4));
  return 0.0f;
}

bool RectInside(int32_t X, int32_t Y, int32_t Width, int32_t Height, const TImageData& Image) {
  // The right and bottom edges are summed in 64 bits, so X + Width cannot overflow int32 before
  // the comparison.
  return X >= 0 && Y >= 0 && int64_t{X} + Width <= Image.Width && int64_t{Y} + Height <= Image.Height;
}

int32_t ClampPos(int64_t J, int32_t Low, int32_t High) {
  // J is 64-bit because the kernel window around a centre can reach past the int32 range before it
  // is clamped to the row or column span Low..High.
  return static_cast<int32_t>(J < Low ? Low : (J > High ? High : J));
}

// Makes the weights of one cluster sum to exactly 1 by correcting the middle
// contributor. Total is the running sum minus one.
void Normalise(TCluster& Cluster, float Total) {
  // Total is zero when the weights already sum to 1, and then nothing is changed. Otherwise index
  // (size - 1) / 2 takes the surplus, for example index 1 of a four-entry cluster.
  if (Total != 0.0f && !Cluster.empty()) {
    TPointRec& P = Cluster[(Cluster.size() - 1) / 2];
    P.Weight = static_cast<float>(static_cast<Real>(P.Weight) - Total);
  }
}

// Rounded fixed-point weights of a mapping table, flattened so the pixel loops
// read them without touching the floats again.
struct TFixedMap {
  // Start[i]..Start[i + 1] is the run of Pos and Weight entries for destination i. Start[0] is 0
  // and the last entry equals Pos.size().
  std::vector<int32_t> Start;  // DstCount + 1 offsets into Pos/Weight
  std::vector<int32_t> Pos;
  std::vector<int32_t> Weight;
};

// Positions are stored relative to PosBase, so for the X table index 0 addresses the first column
// held in the line buffer. Weights become 8-bit fixed point: a weight of 0.75 turns into 192.
TFixedMap MakeFixedMap(const TMappingTable& Map, int32_t PosBase) {
  TFixedMap F;
  F.Start.reserve(Map.size() + 1);
  F.Start.push_back(0);
  for (const TCluster& C : Map) {
    for (const TPointRec& P : C) {
      F.Pos.push_back(P.Pos - PosBase);
      // Weight x 256 is exact in a float, so rounding the float is rounding
      // the exact product (ties to even).
      F.Weight.push_back(static_cast<int32_t>(std::nearbyint(P.Weight * 256.0f)));
    }
    F.Start.push_back(static_cast<int32_t>(F.Pos.size()));
  }
  return F;
}

// Line[n] := sum over k of Rows[k][n] x W[k], for n < Count. Integer sums do
// not depend on the order of the terms, so the pass may group them freely.
void VerticalPassPlain(const uint8_t* const* Rows, const int32_t* W, int32_t K, int32_t* Line, int32_t Count) {
  // Line is cleared first because every term is added into it. With K = 0 the line stays all zero.
  std::fill(Line, Line + Count, 0);
  for (int32_t J = 0; J < K; ++J) {
    const uint8_t* Row = Rows[J];
    const int32_t Wj = W[J];
    // Values sit at scale 256 afterwards: a 255 pixel with total weight 256 gives 65280.
    for (int32_t N = 0; N < Count; ++N) Line[N] += Row[N] * Wj;
  }
}

#if defined(__SSE2__)
// The same with weights that fit 16 bits: two source rows at a time through
// the 16 x 16 -> 32-bit multiply-add, 16 bytes per step.
void VerticalPass16(const uint8_t* const* Rows, const int16_t* W, int32_t K, int32_t* Line, int32_t Count) {
  // Each step widens 16 source bytes to 16-bit values and interleaves row J with row J + 1. One
  // _mm_madd_epi16 then gives P x W[J] + Q x W[J + 1] in each 32-bit lane.
  const __m128i Z = _mm_setzero_si128();
  int32_t N = 0;
  for (; N + 16 <= Count; N += 16) {
    __m128i A0 = Z, A1 = Z, A2 = Z, A3 = Z;
    int32_t J = 0;
    // Pairs of rows go through together; an odd last row is handled on its own below.
    for (; J + 2 <= K; J += 2) {
      const __m128i P = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Rows[J] + N));
      const __m128i Q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Rows[J + 1] + N));
      // W[J] goes in the low half and W[J + 1] in the high half of each 32-bit lane, in the same
      // order in which the unpacks put P and Q, so each weight meets its own row.
      const __m128i Wp = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(W[J]) |
                                                             (static_cast<uint32_t>(static_cast<uint16_t>(W[J + 1])) << 16)));
      const __m128i PL = _mm_unpacklo_epi8(P, Z), PH = _mm_unpackhi_epi8(P, Z);
      const __m128i QL = _mm_unpacklo_epi8(Q, Z), QH = _mm_unpackhi_epi8(Q, Z);
      A0 = _mm_add_epi32(A0, _mm_madd_epi16(_mm_unpacklo_epi16(PL, QL), Wp));
      A1 = _mm_add_epi32(A1, _mm_madd_epi16(_mm_unpackhi_epi16(PL, QL), Wp));
      A2 = _mm_add_epi32(A2, _mm_madd_epi16(_mm_unpacklo_epi16(PH, QH), Wp));
      A3 = _mm_add_epi32(A3, _mm_madd_epi16(_mm_unpackhi_epi16(PH, QH), Wp));
    }
    // The odd last row is interleaved with zeros, so the high half of Wp multiplies nothing.
    if (J < K) {
      const __m128i P = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Rows[J] + N));
      const __m128i Wp = _mm_set1_epi32(static_cast<uint16_t>(W[J]));
      const __m128i PL = _mm_unpacklo_epi8(P, Z), PH = _mm_unpackhi_epi8(P, Z);
      A0 = _mm_add_epi32(A0, _mm_madd_epi16(_mm_unpacklo_epi16(PL, Z), Wp));
      A1 = _mm_add_epi32(A1, _mm_madd_epi16(_mm_unpackhi_epi16(PL, Z), Wp));
      A2 = _mm_add_epi32(A2, _mm_madd_epi16(_mm_unpacklo_epi16(PH, Z), Wp));
      A3 = _mm_add_epi32(A3, _mm_madd_epi16(_mm_unpackhi_epi16(PH, Z), Wp));
    }
    // A0..A3 hold the sums for columns N..N+3, N+4..N+7, N+8..N+11 and N+12..N+15, in the order in
    // which the bytes were unpacked.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Line + N), A0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Line + N + 4), A1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Line + N + 8), A2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Line + N + 12), A3);
  }
  // Columns left over after the last full group of 16 use the scalar sum. This also keeps the
  // 16-byte loads inside the row.
  for (; N < Count; ++N) {
    int32_t Acc = 0;
    for (int32_t J = 0; J < K; ++J) Acc += Rows[J][N] * W[J];
    Line[N] = Acc;
  }
}
#endif

#if defined(__x86_64__) || defined(__i386__)
#define IMAGING_X86_DISPATCH 1

// Twice the width of VerticalPass16, for processors that have it.
__attribute__((target("avx2"))) void VerticalPass16Avx2(const uint8_t* const* Rows, const int16_t* W, int32_t K,
                                                        int32_t* Line, int32_t Count) {
  // Same arithmetic as VerticalPass16, but each 256-bit register holds eight 32-bit sums.
  // _mm256_cvtepu8_epi16 widens all 16 bytes at once.
  int32_t N = 0;
  for (; N + 16 <= Count; N += 16) {
    __m256i Lo = _mm256_setzero_si256(), Hi = _mm256_setzero_si256();
    int32_t J = 0;
    for (; J + 2 <= K; J += 2) {
      // 16 bytes widened in order: lane 0 holds values 0..7, lane 1 8..15.
      const __m256i P = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Rows[J] + N)));
      const __m256i Q = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Rows[J + 1] + N)));
      // Weight pairs are packed as in VerticalPass16: W[J] in the low half, W[J + 1] in the high
      // half.
      const __m256i Wp = _mm256_set1_epi32(static_cast<int32_t>(
          static_cast<uint16_t>(W[J]) | (static_cast<uint32_t>(static_cast<uint16_t>(W[J + 1])) << 16)));
      Lo = _mm256_add_epi32(Lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(P, Q), Wp));
      Hi = _mm256_add_epi32(Hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(P, Q), Wp));
    }
    // An odd last row is interleaved with zeros so only W[J] counts.
    if (J < K) {
      const __m256i P = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Rows[J] + N)));
      const __m256i Wp = _mm256_set1_epi32(static_cast<uint16_t>(W[J]));
      const __m256i Z = _mm256_setzero_si256();
      Lo = _mm256_add_epi32(Lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(P, Z), Wp));
      Hi = _mm256_add_epi32(Hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(P, Z), Wp));
    }
    // Lo holds sums 0..3 | 8..11, Hi 4..7 | 12..15.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Line + N), _mm256_permute2x128_si256(Lo, Hi, 0x20));
    // The 256-bit unpacks work inside each 128-bit lane, so the permutes pick lane 0 of Lo and Hi
    // for columns 0..7 and lane 1 of each for columns 8..15.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Line + N + 8), _mm256_permute2x128_si256(Lo, Hi, 0x31));
  }
  for (; N < Count; ++N) {
    int32_t Acc = 0;
    for (int32_t J = 0; J < K; ++J) Acc += Rows[J][N] * W[J];
    Line[N] = Acc;
  }
}

// Horizontal pass for 3- and 4-byte pixels: all channels of a pixel in one
// vector. Three-byte pixels read one value past the pixel (the line buffer is
// padded for it) and store three bytes.
template <int Bpp>
__attribute__((target("sse4.1"))) void HorizontalPassSse41(const int32_t* Line, const int32_t* Start,
                                                           const int32_t* Pos, const int32_t* Weight,
                                                           int32_t DstWidth, uint8_t* Out) {
  const __m128i Zero = _mm_setzero_si128();
  // Line values are at scale 256 and weights at scale 256, so the sums are at scale 65536.
  // 0xFF0000 is 255 at that scale, and the bounds keep the result within 0..255 after the shift.
  const __m128i Max = _mm_set1_epi32(0xFF0000);
  for (int32_t X = 0; X < DstWidth; ++X, Out += Bpp) {
    __m128i Acc = Zero;
    for (int32_t K = Start[X]; K < Start[X + 1]; ++K) {
      // Each load takes four 32-bit values from the pixel's start. For Bpp = 3 the fourth value
      // belongs to the next pixel; its lane is computed but never stored.
      const __m128i L = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Line + static_cast<size_t>(Pos[K]) * Bpp));
      // _mm_mullo_epi32 is an SSE4.1 instruction, which is why this function is compiled for that
      // target.
      Acc = _mm_add_epi32(Acc, _mm_mullo_epi32(L, _mm_set1_epi32(Weight[K])));
    }
    // The sum is limited to 0..0xFF0000 and the low 16 bits are dropped. For example 0x7F8000
    // becomes 127, because the fraction is cut off rather than rounded.
    Acc = _mm_srli_epi32(_mm_min_epi32(_mm_max_epi32(Acc, Zero), Max), 16);
    // The two unsigned saturating packs narrow the 32-bit lanes to bytes, so the first Bpp bytes
    // of V are the channels in order.
    Acc = _mm_packus_epi16(_mm_packus_epi32(Acc, Acc), Zero);
    const uint32_t V = static_cast<uint32_t>(_mm_cvtsi128_si32(Acc));
    std::memcpy(Out, &V, Bpp);
  }
}

// These report what the running processor supports, not what the compiler targeted.
// ResampleInteger uses them to switch to the AVX2 and SSE4.1 passes at run time.
inline bool HasAvx2() { return CpuHas(TCpuFeature::Avx2); }
inline bool HasSse41() { return CpuHas(TCpuFeature::Sse41); }
#endif

template <int Bpp>
void HorizontalPassPlain(const int32_t* Line, const int32_t* Start, const int32_t* Pos, const int32_t* Weight,
                         int32_t DstWidth, uint8_t* Out) {
  // Scalar version of the horizontal pass, and the only one for 1- and 2-byte pixels.
  for (int32_t X = 0; X < DstWidth; ++X, Out += Bpp) {
    int32_t Acc[Bpp] = {};
    for (int32_t K = Start[X]; K < Start[X + 1]; ++K) {
      const int32_t W = Weight[K];
      const int32_t* L = Line + static_cast<size_t>(Pos[K]) * Bpp;
      for (int B = 0; B < Bpp; ++B) Acc[B] += L[B] * W;
    }
    for (int B = 0; B < Bpp; ++B) {
      // Same limit and shift as the vector pass: values below 0 become 0 and values above 0xFF0000
      // become 255.
      const int32_t V = Acc[B] < 0 ? 0 : (Acc[B] > 0xFF0000 ? 0xFF0000 : Acc[B]);
      Out[B] = static_cast<uint8_t>(V >> 16);
    }
  }
}

// Splits Count rows between this thread and one helper when there is enough
// work to pay for starting it.
template <typename F>
void ForRowRanges(int32_t Count, int64_t WorkPerRow, F&& Body) {
  // 1 << 22 is 4194304 units of work. Fewer than that for the whole image gives one band on the
  // calling thread.
  constexpr int64_t MinWork = 1 << 22;
  // The product is taken in 64 bits because WorkPerRow is int64_t.
  const int32_t Bands = WorkPerRow * Count < MinWork ? 1 : UsefulThreads(2);
  // The band index is dropped. Body sees only the half-open row range First..End, so it has to
  // keep its own scratch space per call.
  ForRowBands(Count, Bands, [&](int32_t, int32_t First, int32_t End) { Body(First, End); });
}

// One-byte-per-channel formats: 8-bit fixed-point weights and integer sums.
// Integer sums do not depend on the order of their terms, so the passes may
// group them freely (two rows at a time, several channels at once) and still
// give the same bytes.
template <int Bpp>
void ResampleInteger(const TImageData& Src, TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth,
                     const TMappingTable& MapX, const TMappingTable& MapY, int32_t MinX, int32_t MaxX) {
  // Horizontal positions are relative to MinX, which is the first column held in the line buffer.
  // Vertical positions stay absolute because they pick rows through Rows.
  const TFixedMap FX = MakeFixedMap(MapX, MinX);
  const TFixedMap FY = MakeFixedMap(MapY, 0);
  // Only columns MinX..MaxX are ever read by the horizontal pass, so the vertical pass computes
  // just those.
  const int32_t LineCount = MaxX - MinX + 1;
  const int32_t LineValues = LineCount * Bpp;
  const uint8_t* SrcBits = static_cast<const uint8_t*>(Src.Bits);
  const size_t SrcStride = static_cast<size_t>(Src.Width) * Bpp;
  const size_t DstStride = static_cast<size_t>(Dst.Width) * Bpp;
  uint8_t* DstBits = static_cast<uint8_t*>(Dst.Bits);

  // One row pointer per vertical contributor, already offset to column MinX. A row used by several
  // clusters appears once for each cluster.
  std::vector<const uint8_t*> Rows(FY.Pos.size());
  for (size_t K = 0; K < FY.Pos.size(); ++K)
    Rows[K] = SrcBits + static_cast<size_t>(FY.Pos[K]) * SrcStride + static_cast<size_t>(MinX) * Bpp;

  // Pick the passes once. Rounded weights are normally within a few hundred;
  // anything that does not fit 16 bits takes the plain vertical loop.
  bool Fits16 = true;
  // A single weight outside int16 range sends every row to the plain loop, because the 16-bit
  // passes would read truncated weights.
  std::vector<int16_t> W16(FY.Weight.size());
  for (size_t K = 0; K < FY.Weight.size(); ++K) {
    Fits16 = Fits16 && FY.Weight[K] >= INT16_MIN && FY.Weight[K] <= INT16_MAX;
    W16[K] = static_cast<int16_t>(FY.Weight[K]);
  }
  using TVertical16 = void (*)(const uint8_t* const*, const int16_t*, int32_t, int32_t*, int32_t);
  using THorizontal = void (*)(const int32_t*, const int32_t*, const int32_t*, const int32_t*, int32_t, uint8_t*);
  // Choices go from most portable to fastest: plain unless built with SSE2, then AVX2 when the
  // processor has it, and SSE4.1 for the horizontal pass of 3- and 4-byte pixels.
  TVertical16 Vertical16 = nullptr;
  THorizontal Horizontal = HorizontalPassPlain<Bpp>;
#if defined(__SSE2__)
  Vertical16 = VerticalPass16;
#endif
#if defined(IMAGING_X86_DISPATCH)
  if (HasAvx2()) Vertical16 = VerticalPass16Avx2;
  if constexpr (Bpp >= 3)
    if (HasSse41()) Horizontal = HorizontalPassSse41<Bpp>;
#endif
  // This is checked last so that it overrides whichever 16-bit pass was chosen above.
  if (!Fits16) Vertical16 = nullptr;

  const int32_t DstHeight = static_cast<int32_t>(MapY.size());
  // The estimate is the average number of contributors per row plus one, times the line length,
  // plus the horizontal multiply count. It is used only to decide whether a second thread is worth
  // starting.
  const int64_t WorkPerRow = static_cast<int64_t>(Rows.size() / std::max<size_t>(MapY.size(), 1) + 1) * LineValues +
                             static_cast<int64_t>(FX.Pos.size()) * Bpp;
  // Destination rows are independent, because each one reads only source rows and writes only its
  // own output row. So bands can run at the same time, each with its own Line buffer.
  ForRowRanges(DstHeight, WorkPerRow, [&](int32_t RowFrom, int32_t RowTo) {
    // One spare value: the vector pass for 3-byte pixels reads one past the
    // last pixel.
    std::vector<int32_t> Line(static_cast<size_t>(LineValues) + 1);
    for (int32_t I = RowFrom; I < RowTo; ++I) {
      // Vertical pass over the columns that the horizontal pass will read.
      const int32_t First = FY.Start[I], Count = FY.Start[I + 1] - FY.Start[I];
      if (Vertical16)
        Vertical16(Rows.data() + First, W16.data() + First, Count, Line.data(), LineValues);
      else
        VerticalPassPlain(Rows.data() + First, FY.Weight.data() + First, Count, Line.data(), LineValues);
      // Horizontal pass from the line buffer into the destination row.
      uint8_t* Out = DstBits + static_cast<size_t>(DstY + I) * DstStride + static_cast<size_t>(DstX) * Bpp;
      Horizontal(Line.data(), FX.Start.data(), FX.Pos.data(), FX.Weight.data(), DstWidth, Out);
    }
  });
}

// Every multiply-add is rounded back to a 32-bit float, as the stored sums are.
inline float MulAdd(float Acc, float W, float V) {
  // The product and sum are formed in double and rounded once to float, so the result does not
  // depend on whether the compiler fuses or widens the float operations.
  return static_cast<float>(static_cast<double>(Acc) + static_cast<double>(W) * static_cast<double>(V));
}

// Source rows MinX..MaxX read through the format's GetPixelFP, each row
// once while it is in use: neighbouring destination rows share most of their
// contributing rows. Least recently used rows make room.
class TFloatRowCache {
 public:
  // Every slot starts with row -1 and stamp 0. Since Now begins at 1 at the first call, empty
  // slots are always filled before any loaded row is evicted.
  TFloatRowCache(const TImageData& Src, const TImageFormatInfo& Info, int32_t MinX, int32_t Count, size_t Slots)
      : FSrc(Src), FInfo(Info), FMinX(MinX), FCount(Count), FRows(Slots), FSlotRow(Slots, -1), FStamp(Slots, 0) {
    for (auto& R : FRows) R.resize(static_cast<size_t>(Count));
  }

  // The returned pointer is into a slot that a later call may overwrite, so the caller must finish
  // with it before asking for another row.
  const TColorFPRec* Row(int32_t SrcRow, uint64_t Now) {
    size_t Victim = 0;
    for (size_t S = 0; S < FRows.size(); ++S) {
      if (FSlotRow[S] == SrcRow) {
        FStamp[S] = Now;
        return FRows[S].data();
      }
      // While searching for a hit, the scan also tracks the slot with the oldest stamp. That slot
      // is reloaded only if no slot already holds SrcRow.
      if (FStamp[S] < FStamp[Victim]) Victim = S;
    }
    // The row is converted from its stored format to four float channels, FCount pixels from
    // column FMinX, through the format's own reader.
    const int32_t Bpp = FInfo.BytesPerPixel;
    const uint8_t* P = static_cast<const uint8_t*>(FSrc.Bits) +
                       (static_cast<size_t>(SrcRow) * FSrc.Width + FMinX) * Bpp;
    TColorFPRec* Out = FRows[Victim].data();
    for (int32_t C = 0; C < FCount; ++C, P += Bpp) Out[C] = FInfo.GetPixelFP(P, &FInfo, nullptr);
    FSlotRow[Victim] = SrcRow;
    FStamp[Victim] = Now;
    return Out;
  }

 private:
  const TImageData& FSrc;
  const TImageFormatInfo& FInfo;
  int32_t FMinX, FCount;
  std::vector<std::vector<TColorFPRec>> FRows;
  // Which source row each slot holds; -1 for a slot not yet filled.
  std::vector<int32_t> FSlotRow;
  // Value of Now at a slot's last use; the smallest marks the least recently used slot.
  std::vector<uint64_t> FStamp;
};

void ResampleFloat(const TImageData& Src, TImageData& Dst, const TImageFormatInfo& Info, int32_t DstX, int32_t DstY,
                   int32_t DstWidth, const TMappingTable& MapX, const TMappingTable& MapY, int32_t MinX,
                   int32_t MaxX) {
  const int32_t Bpp = Info.BytesPerPixel;
  const int32_t LineCount = MaxX - MinX + 1;
  // One slot per entry of the largest vertical cluster, so a destination row never evicts a row it
  // loaded itself. The next destination row finds any rows it shares with this one still cached.
  size_t MaxCluster = 1;
  for (const TCluster& C : MapY) MaxCluster = std::max(MaxCluster, C.size());
  TFloatRowCache Cache(Src, Info, MinX, LineCount, MaxCluster);
  std::vector<TColorFPRec> Line(static_cast<size_t>(LineCount));
  uint8_t* DstBits = static_cast<uint8_t*>(Dst.Bits);
  const TSetPixelFPProc SetPixelFP = Info.SetPixelFP;
  uint64_t Now = 0;

  // Runs on the calling thread only; the cache and Line are shared across every row.
  for (size_t I = 0; I < MapY.size(); ++I) {
    // Each column accumulates its contributors in cluster order, as the
    // float sums must.
    std::fill(Line.begin(), Line.end(), TColorFPRec{});
    for (const TPointRec& P : MapY[I]) {
      // Now grows with every lookup, so each use gets a later stamp than any earlier one.
      const TColorFPRec* Row = Cache.Row(P.Pos, ++Now);
      for (int32_t C = 0; C < LineCount; ++C)
        for (int B = 0; B < 4; ++B) Line[C].Channels[B] = MulAdd(Line[C].Channels[B], P.Weight, Row[C].Channels[B]);
    }
    uint8_t* Out = DstBits + (static_cast<size_t>(DstY + static_cast<int32_t>(I)) * Dst.Width + DstX) * Bpp;
    for (int32_t X = 0; X < DstWidth; ++X, Out += Bpp) {
      TColorFPRec Acc{};
      for (const TPointRec& P : MapX[X]) {
        // Contributor positions are absolute source columns; subtracting MinX gives their index in
        // Line.
        const TColorFPRec& L = Line[P.Pos - MinX];
        for (int B = 0; B < 4; ++B) Acc.Channels[B] = MulAdd(Acc.Channels[B], P.Weight, L.Channels[B]);
      }
      // The format's writer converts the float channels back and stores them at Out.
      SetPixelFP(Out, &Info, nullptr, Acc);
    }
  }
}

template <int Bpp>
void PointSampleRows(const uint8_t* SrcBits, ptrdiff_t SrcStride, uint8_t* DstBits, ptrdiff_t DstStride,
                     const std::vector<ptrdiff_t>& Cols, int32_t SrcY, int32_t DstHeight, int64_t YStep) {
  // Cols already holds source byte offsets, so the row loop only adds the row base.
  const int32_t DstWidth = static_cast<int32_t>(Cols.size());
  int64_t YAcc = 0;
  int32_t PrevRow = -1;
  const uint8_t* PrevOut = nullptr;
  for (int32_t I = 0; I < DstHeight; ++I, YAcc += YStep) {
    // YAcc is 16.16 fixed point. For SrcHeight 2 and DstHeight 4, YStep is 32768, giving source
    // rows SrcY + 0, 0, 1, 1.
    const int32_t Row = SrcY + static_cast<int32_t>(YAcc >> 16);
    uint8_t* Out = DstBits + static_cast<size_t>(I) * DstStride;
    if (Row == PrevRow) {
      // Enlarging repeats source rows: copy the row already produced.
      std::memcpy(Out, PrevOut, static_cast<size_t>(DstWidth) * Bpp);
      continue;
    }
    // Each destination pixel copies the Bpp bytes of its source pixel; no values are combined.
    const uint8_t* In = SrcBits + static_cast<size_t>(Row) * SrcStride;
    for (int32_t X = 0; X < DstWidth; ++X) std::memcpy(Out + static_cast<size_t>(X) * Bpp, In + Cols[X], Bpp);
    PrevRow = Row;
    PrevOut = Out;
  }
}

void PointSampleRowsAny(const uint8_t* SrcBits, ptrdiff_t SrcStride, uint8_t* DstBits, ptrdiff_t DstStride,
                        const std::vector<ptrdiff_t>& Cols, int32_t SrcY, int32_t DstHeight, int64_t YStep,
                        int32_t Bpp) {
  // Same row mapping as PointSampleRows for other pixel sizes, without the repeated-row shortcut.
  int64_t YAcc = 0;
  for (int32_t I = 0; I < DstHeight; ++I, YAcc += YStep) {
    const uint8_t* In = SrcBits + static_cast<size_t>(SrcY + static_cast<int32_t>(YAcc >> 16)) * SrcStride;
    uint8_t* Out = DstBits + static_cast<size_t>(I) * DstStride;
    for (size_t X = 0; X < Cols.size(); ++X) std::memcpy(Out + X * Bpp, In + Cols[X], Bpp);
  }
}

}  // namespace

// Order matters: KernelIndex selects the same entry here and in SamplingKernelRadii.
const TKernelFunction SamplingKernels[SamplingKernelCount] = {
    BoxKernel,      LinearKernel, CosineKernel,  HermiteKernel,  QuadraticKernel,
    GaussianKernel, SplineKernel, LanczosKernel, MitchellKernel, CatmullRomKernel};
// Half-width of each kernel's support, in source pixels at scale 1; for example 3.0 for the
// three-lobe windowed sinc.
const float SamplingKernelRadii[SamplingKernelCount] = {1.0f, 1.0f, 1.0f, 1.0f, 1.5f,
                                                        1.25f, 2.0f, 3.0f, 2.0f, 2.0f};

void BuildContributorTable(int32_t DstLow, int32_t DstHigh, int32_t SrcLow, int32_t SrcHigh, int32_t SrcSize,
                           TKernelFunction Kernel, float Radius, bool Wrap, TMappingTable& Map) {
  // Map is cleared first, so an empty range or a zero count leaves it empty.
  Map.clear();
  const int32_t SrcCount = SrcHigh - SrcLow;
  const int32_t DstCount = DstHigh - DstLow;
  // A one-pixel source maps every destination to that pixel with weight 1, without calling the
  // kernel.
  if (SrcCount == 1 && DstCount > 0) {
    Map.assign(static_cast<size_t>(DstCount), TCluster{TPointRec{SrcLow, 1.0f}});
    return;
  }
  if (SrcCount <= 0 || DstCount <= 0) return;
  IMAGING_ASSERT(Kernel != nullptr, "ImagingFormats", "Kernel function must be assigned");

  // Scale is destination pixels per source pixel. Enlarging (Scale >= 1) samples the kernel at
  // source spacing; reducing stretches it by 1 / Scale.
  const float Scale = static_cast<float>(DstCount) / static_cast<float>(SrcCount);
  Map.resize(static_cast<size_t>(DstCount));
  const int32_t SrcLast = SrcHigh - 1;

  if (Scale >= 1.0f) {
    const float Step = static_cast<float>(1.0L / Scale);
    for (int32_t I = 0; I < DstCount; ++I) {
      TCluster& Cluster = Map[I];
      const float Centre = static_cast<float>((I + 0.5L) * Step + SrcLow - 0.5L);
      // Left and Right are widened to whole pixels. With the linear kernel, radius 1 and centre
      // -0.25, J runs from -2 to 1. J = -1 gets 0.25, J = 0 gets 0.75, and the rest get 0.
      const int64_t Left = static_cast<int64_t>(std::floor(static_cast<Real>(Centre) - Radius));
      const int64_t Right = static_cast<int64_t>(std::ceil(static_cast<Real>(Centre) + Radius));
      // Starting at -1 makes Total end up as the sum minus 1; in the example above that is 0, and
      // Normalise changes nothing.
      float Total = -1.0f;
      for (int64_t J = Left; J <= Right; ++J) {
        const float W = Kernel(static_cast<float>(static_cast<Real>(Centre) - J));
        if (W == 0.0f) continue;
        Total = static_cast<float>(static_cast<Real>(Total) + W);
        int32_t Pos;
        // Wrapping works modulo the whole image size, SrcSize, not the rectangle. Positions inside
        // 0..SrcSize-1 are clamped to the rectangle instead.
        if (Wrap && SrcSize > 0 && (J < 0 || J >= SrcSize)) {
          // A plain +-SrcSize can still miss the image when the radius is
          // larger than the image; the remainder never does.
          int64_t M = J % SrcSize;
          // C++ % keeps the sign of J, so a negative remainder is moved up by SrcSize: J = -1 with
          // SrcSize 2 gives -1, then 1.
          Pos = static_cast<int32_t>(M < 0 ? M + SrcSize : M);
        } else {
          // Without wrapping, off-edge positions repeat the edge pixel. In the example, J = -1
          // becomes SrcLow with weight 0.25.
          Pos = ClampPos(J, SrcLow, SrcLast);
        }
        Cluster.push_back(TPointRec{Pos, W});
      }
      Normalise(Cluster, Total);
    }
  } else {
    // When reducing, the kernel is stretched so it spans Radius / Scale source pixels. Each weight
    // is scaled by Scale, so the total stays near 1.
    const float Width = static_cast<float>(static_cast<Real>(Radius) / Scale);
    for (int32_t I = 0; I < DstCount; ++I) {
      TCluster& Cluster = Map[I];
      // For SrcCount 4, DstCount 2 and SrcLow 0 (Scale 0.5), I = 0 has centre 0.5. With the box
      // kernel only J = 0 and J = 1 get a non-zero weight, 0.5 each.
      const float Centre = static_cast<float>((I + 0.5L) / Scale + SrcLow - 0.5L);
      const int64_t Left = static_cast<int64_t>(std::floor(static_cast<Real>(Centre) - Width));
      const int64_t Right = static_cast<int64_t>(std::ceil(static_cast<Real>(Centre) + Width));
      float Total = -1.0f;
      for (int64_t J = Left; J <= Right; ++J) {
        // The kernel sees the distance in destination units: (0.5 - 0) x 0.5 = 0.25 is inside the
        // box, and (0.5 + 1) x 0.5 = 0.75 is not.
        const float K = Kernel(static_cast<float>((static_cast<Real>(Centre) - J) * Scale));
        const float W = static_cast<float>(static_cast<Real>(Scale) * K);
        if (W == 0.0f) continue;
        Total = static_cast<float>(static_cast<Real>(Total) + W);
        Cluster.push_back(TPointRec{ClampPos(J, SrcLow, SrcLast), W});
      }
      Normalise(Cluster, Total);
    }
  }
}

// MinPos and MaxPos are written only if some cluster has an entry, so the caller's initial values
// mark an empty table.
void ContributorRange(const TMappingTable& Map, int32_t& MinPos, int32_t& MaxPos) {
  bool First = true;
  for (const TCluster& C : Map)
    for (const TPointRec& P : C) {
      if (First) {
        MinPos = MaxPos = P.Pos;
        First = false;
      } else if (P.Pos < MinPos) {
        MinPos = P.Pos;
      } else if (P.Pos > MaxPos) {
        MaxPos = P.Pos;
      }
    }
}

// The output depends on the pixel format: formats with one byte per channel use 8-bit fixed-point
// weights and may use two threads; all others go through float channels on one thread.
void ResampleRect(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight,
                  TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight,
                  int32_t KernelIndex, bool Wrap) {
  IMAGING_ASSERT(Src.Format == Dst.Format, "ImagingFormats", "Source and destination formats must be the same");
  const TImageFormatInfo* Info = GetFormatInfo(Src.Format);
  IMAGING_ASSERT(Info != nullptr, "ImagingFormats", "Unknown image format");
  IMAGING_ASSERT(!Info->IsSpecial && !Info->IsIndexed, "ImagingFormats",
                 "Resampling needs an ordinary, non-indexed format");
  IMAGING_ASSERT(KernelIndex >= 0 && KernelIndex < SamplingKernelCount, "ImagingFormats",
                 "Sampling kernel index out of range");
  // An empty rectangle on either side is not an error and writes nothing.
  if (SrcWidth <= 0 || SrcHeight <= 0 || DstWidth <= 0 || DstHeight <= 0) return;
  IMAGING_ASSERT(RectInside(SrcX, SrcY, SrcWidth, SrcHeight, Src) && RectInside(DstX, DstY, DstWidth, DstHeight, Dst),
                 "ImagingFormats", "Rectangles must lie inside their images");

  const TKernelFunction Kernel = SamplingKernels[KernelIndex];
  const float Radius = SamplingKernelRadii[KernelIndex];
  TMappingTable MapX, MapY;
  // The tables map destination columns or rows to source ones. Their indices start at DstX and
  // DstY, which is how the passes find the output position.
  BuildContributorTable(DstX, DstX + DstWidth, SrcX, SrcX + SrcWidth, Src.Width, Kernel, Radius, Wrap, MapX);
  BuildContributorTable(DstY, DstY + DstHeight, SrcY, SrcY + SrcHeight, Src.Height, Kernel, Radius, Wrap, MapY);
  if (MapX.empty() || MapY.empty()) return;
  // The pair 0 and -1 stays unchanged if MapX has no contributors, so the check below returns
  // before any pass runs.
  int32_t MinX = 0, MaxX = -1;
  ContributorRange(MapX, MinX, MaxX);
  if (MaxX < MinX) return;

  // One byte per channel with no separate pixel-format conversion means the bytes can be weighted
  // directly. ChannelCount > 0 keeps the division defined.
  const bool IntegerPath =
      Info->ChannelCount > 0 && Info->BytesPerPixel / Info->ChannelCount == 1 && !Info->UsePixelFormat;
  if (IntegerPath) {
    // The integer passes count a row's values in 32 bits.
    if (int64_t{MaxX - MinX + 1} * Info->BytesPerPixel > INT32_MAX)
      RaiseImageError("Resampling takes rows of at most %d bytes.", {int64_t{INT32_MAX}});
    // Only 1 to 4 bytes per pixel have integer passes; wider one-byte-per-channel formats fall
    // through to the float path.
    switch (Info->BytesPerPixel) {
      case 1:
        return ResampleInteger<1>(Src, Dst, DstX, DstY, DstWidth, MapX, MapY, MinX, MaxX);
      case 2:
        return ResampleInteger<2>(Src, Dst, DstX, DstY, DstWidth, MapX, MapY, MinX, MaxX);
      case 3:
        return ResampleInteger<3>(Src, Dst, DstX, DstY, DstWidth, MapX, MapY, MinX, MaxX);
      case 4:
        return ResampleInteger<4>(Src, Dst, DstX, DstY, DstWidth, MapX, MapY, MinX, MaxX);
      default:
        break;
    }
  }
  ResampleFloat(Src, Dst, *Info, DstX, DstY, DstWidth, MapX, MapY, MinX, MaxX);
}

void PointSampleRect(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight,
                     TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight) {
  IMAGING_ASSERT(Src.Format == Dst.Format, "ImagingFormats", "Source and destination formats must be the same");
  const TImageFormatInfo* Info = GetFormatInfo(Src.Format);
  IMAGING_ASSERT(Info != nullptr, "ImagingFormats", "Unknown image format");
  IMAGING_ASSERT(!Info->IsSpecial, "ImagingFormats", "Point sampling needs an ordinary format");
  if (SrcWidth <= 0 || SrcHeight <= 0 || DstWidth <= 0 || DstHeight <= 0) return;
  IMAGING_ASSERT(RectInside(SrcX, SrcY, SrcWidth, SrcHeight, Src) && RectInside(DstX, DstY, DstWidth, DstHeight, Dst),
                 "ImagingFormats", "Rectangles must lie inside their images");

  // 16.16 fixed point; 64-bit so that sources of 32768 pixels and more do not
  // overflow the step.
  const int64_t XStep = (static_cast<int64_t>(SrcWidth) << 16) / DstWidth;
  // XStep and YStep are source pixels per destination pixel in 16.16. For example, halving 100
  // columns gives (100 << 16) / 50 = 131072, which is two pixels.
  const int64_t YStep = (static_cast<int64_t>(SrcHeight) << 16) / DstHeight;
  const int32_t Bpp = Info->BytesPerPixel;

  // Source byte offset of every destination column, computed once per call.
  std::vector<ptrdiff_t> Cols(static_cast<size_t>(DstWidth));
  // XAcc >> 16 is the source column for X. The shift drops the fraction, so each destination pixel
  // takes the source pixel whose span contains its left edge.
  int64_t XAcc = 0;
  for (int32_t X = 0; X < DstWidth; ++X, XAcc += XStep)
    Cols[X] = ptrdiff_t(SrcX + static_cast<int32_t>(XAcc >> 16)) * Bpp;

  const uint8_t* SrcBits = static_cast<const uint8_t*>(Src.Bits);
  // DstBits points at the rectangle's top-left pixel; the row functions count rows from there.
  uint8_t* DstBits = static_cast<uint8_t*>(Dst.Bits) + (static_cast<size_t>(DstY) * Dst.Width + DstX) * Bpp;
  const ptrdiff_t SrcStride = ptrdiff_t(Src.Width) * Bpp;
  const ptrdiff_t DstStride = ptrdiff_t(Dst.Width) * Bpp;
  // The fixed sizes let memcpy copy a known number of bytes per pixel; other sizes pass Bpp at run
  // time.
  switch (Bpp) {
    case 1:
      return PointSampleRows<1>(SrcBits, SrcStride, DstBits, DstStride, Cols, SrcY, DstHeight, YStep);
    case 2:
      return PointSampleRows<2>(SrcBits, SrcStride, DstBits, DstStride, Cols, SrcY, DstHeight, YStep);
    case 3:
      return PointSampleRows<3>(SrcBits, SrcStride, DstBits, DstStride, Cols, SrcY, DstHeight, YStep);
    case 4:
      return PointSampleRows<4>(SrcBits, SrcStride, DstBits, DstStride, Cols, SrcY, DstHeight, YStep);
    default:
      return PointSampleRowsAny(SrcBits, SrcStride, DstBits, DstStride, Cols, SrcY, DstHeight, YStep, Bpp);
  }
}

}  // namespace imaging
