// The vector bodies of the conversion loops (SSE2, SSSE3, AVX2, F16C): each
// handles the leading groups of a row with the general path's own arithmetic
// or an equivalent shown beside it, and leaves the rest to the scalar rule of
// its loop in Conversion.cpp. Which of them run is decided once, in
// VectorBodies at the end.
#if defined(__x86_64__) && defined(__GNUC__)
#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>
#define CONVERSION_X86 1
// Compiled for these instruction sets and called only after the processor
// was found to have them.
#define CONVERSION_SSSE3 __attribute__((target("ssse3")))
#define CONVERSION_AVX2 __attribute__((target("avx2")))
#define CONVERSION_F16C __attribute__((target("avx,f16c")))
#endif

#include <cstring>

#include "ConversionRules.h"
#include "Cpu.h"

namespace imaging::conversion {

#if CONVERSION_X86
namespace {

// ---------------------------------------------------------------------------
// Between the 8-bit formats: groups of 16 pixels

inline __m128i Load128(const uint8_t* P) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(P)); }
inline void Store128(uint8_t* P, __m128i V) { _mm_storeu_si128(reinterpret_cast<__m128i*>(P), V); }

// 16 pixels of three bytes (48 bytes) to four bytes with Fourth in byte 3.
template <uint8_t Fourth>
CONVERSION_SSSE3 int64_t Rgb24ToRgb32Vector(const uint8_t* S, uint8_t* D, int64_t N) {
  const __m128i Spread = _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
  const __m128i Alpha = _mm_set1_epi32(int32_t(uint32_t(Fourth) << 24));
  int64_t I = 0;
  for (; I + 16 <= N; I += 16, S += 48, D += 64) {
    const __m128i A = Load128(S), B = Load128(S + 16), C = Load128(S + 32);
    Store128(D, _mm_or_si128(_mm_shuffle_epi8(A, Spread), Alpha));
    Store128(D + 16, _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(B, A, 12), Spread), Alpha));
    Store128(D + 32, _mm_or_si128(_mm_shuffle_epi8(_mm_alignr_epi8(C, B, 8), Spread), Alpha));
    Store128(D + 48, _mm_or_si128(_mm_shuffle_epi8(_mm_srli_si128(C, 4), Spread), Alpha));
  }
  return I;
}

// 16 pixels of four bytes to three (64 bytes to 48).
CONVERSION_SSSE3 int64_t Rgb32ToRgb24Vector(const uint8_t* S, uint8_t* D, int64_t N) {
  const __m128i Pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128);
  int64_t I = 0;
  for (; I + 16 <= N; I += 16, S += 64, D += 48) {
    const __m128i A = _mm_shuffle_epi8(Load128(S), Pack), B = _mm_shuffle_epi8(Load128(S + 16), Pack);
    const __m128i C = _mm_shuffle_epi8(Load128(S + 32), Pack), E = _mm_shuffle_epi8(Load128(S + 48), Pack);
    Store128(D, _mm_or_si128(A, _mm_slli_si128(B, 12)));
    Store128(D + 16, _mm_or_si128(_mm_srli_si128(B, 4), _mm_slli_si128(C, 8)));
    Store128(D + 32, _mm_or_si128(_mm_srli_si128(C, 8), _mm_slli_si128(E, 4)));
  }
  return I;
}

// 16 gray bytes to 16 pixels of four bytes, Fourth in byte 3 (SSE2 only).
template <uint8_t Fourth>
int64_t Gray8ToRgb32Vector(const uint8_t* S, uint8_t* D, int64_t N) {
  const __m128i F = _mm_set1_epi8(char(Fourth));
  int64_t I = 0;
  for (; I + 16 <= N; I += 16, D += 64) {
    const __m128i G = Load128(S + I);
    const __m128i GG0 = _mm_unpacklo_epi8(G, G), GG1 = _mm_unpackhi_epi8(G, G);
    const __m128i GF0 = _mm_unpacklo_epi8(G, F), GF1 = _mm_unpackhi_epi8(G, F);
    Store128(D, _mm_unpacklo_epi16(GG0, GF0));
    Store128(D + 16, _mm_unpackhi_epi16(GG0, GF0));
    Store128(D + 32, _mm_unpacklo_epi16(GG1, GF1));
    Store128(D + 48, _mm_unpackhi_epi16(GG1, GF1));
  }
  return I;
}

// 16 gray bytes to 16 pixels of three equal bytes.
CONVERSION_SSSE3 int64_t Gray8ToRgb24Vector(const uint8_t* S, uint8_t* D, int64_t N) {
  const __m128i P0 = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
  const __m128i P1 = _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
  const __m128i P2 = _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
  int64_t I = 0;
  for (; I + 16 <= N; I += 16, D += 48) {
    const __m128i G = Load128(S + I);
    Store128(D, _mm_shuffle_epi8(G, P0));
    Store128(D + 16, _mm_shuffle_epi8(G, P1));
    Store128(D + 32, _mm_shuffle_epi8(G, P2));
  }
  return I;
}

// The weighted gray of four pixels whose channels sit in the low three bytes
// of 32-bit lanes, rounded exactly as RoundWeighted does. Each integer weight
// (below 2^27) is split into 14-bit halves so that the sums fit 32 bits:
// H = sum of high halves x channel, L = sum of low halves x channel, and the
// exact sum is H 2^14 + L. Carrying L's high part into H gives T 2^14 + Lr,
// whose quotient by 2^27 is T >> 13 and whose remainder is the rest.
CONVERSION_SSSE3 inline __m128i WeightedGray4(__m128i Pixels) {
  constexpr int Split = 14;
  constexpr int32_t Mask = (1 << Split) - 1;
  static_assert(IntWeightR < (int64_t(1) << GrayShift) && IntWeightG < (int64_t(1) << GrayShift) &&
                    IntWeightB < (int64_t(1) << GrayShift),
                "the high halves must fit 16-bit lanes");
  const __m128i Low = _mm_setr_epi16(int16_t(IntWeightB & Mask), int16_t(IntWeightG & Mask), int16_t(IntWeightR & Mask), 0,
                                     int16_t(IntWeightB & Mask), int16_t(IntWeightG & Mask), int16_t(IntWeightR & Mask), 0);
  const __m128i High = _mm_setr_epi16(int16_t(IntWeightB >> Split), int16_t(IntWeightG >> Split),
                                      int16_t(IntWeightR >> Split), 0, int16_t(IntWeightB >> Split),
                                      int16_t(IntWeightG >> Split), int16_t(IntWeightR >> Split), 0);
  const __m128i Zero = _mm_setzero_si128();
  const __m128i Px01 = _mm_unpacklo_epi8(_mm_and_si128(Pixels, _mm_set1_epi32(0xFFFFFF)), Zero);
  const __m128i Px23 = _mm_unpackhi_epi8(_mm_and_si128(Pixels, _mm_set1_epi32(0xFFFFFF)), Zero);
  const __m128i L = _mm_hadd_epi32(_mm_madd_epi16(Px01, Low), _mm_madd_epi16(Px23, Low));
  const __m128i H = _mm_hadd_epi32(_mm_madd_epi16(Px01, High), _mm_madd_epi16(Px23, High));
  const __m128i T = _mm_add_epi32(H, _mm_srli_epi32(L, Split));
  const __m128i Quotient = _mm_srli_epi32(T, GrayShift - Split);
  const __m128i Remainder = _mm_or_si128(_mm_slli_epi32(_mm_and_si128(T, _mm_set1_epi32((1 << (GrayShift - Split)) - 1)), Split),
                                         _mm_and_si128(L, _mm_set1_epi32(Mask)));
  // Just under one half, plus one when the quotient is odd: ties go to even.
  const __m128i Bias = _mm_add_epi32(_mm_set1_epi32((1 << (GrayShift - 1)) - 1), _mm_and_si128(Quotient, _mm_set1_epi32(1)));
  return _mm_add_epi32(Quotient, _mm_srli_epi32(_mm_add_epi32(Remainder, Bias), GrayShift));
}

// 16 pixels of SrcBytes (3 or 4) bytes to 16 gray bytes.
template <int SrcBytes>
CONVERSION_SSSE3 int64_t RgbToGray8Vector(const uint8_t* S, uint8_t* D, int64_t N) {
  const __m128i Spread = _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
  int64_t I = 0;
  for (; I + 16 <= N; I += 16, S += 16 * SrcBytes, D += 16) {
    __m128i P[4];
    if constexpr (SrcBytes == 4) {
      for (int K = 0; K < 4; ++K) P[K] = Load128(S + 16 * K);
    } else {
      const __m128i A = Load128(S), B = Load128(S + 16), C = Load128(S + 32);
      P[0] = _mm_shuffle_epi8(A, Spread);
      P[1] = _mm_shuffle_epi8(_mm_alignr_epi8(B, A, 12), Spread);
      P[2] = _mm_shuffle_epi8(_mm_alignr_epi8(C, B, 8), Spread);
      P[3] = _mm_shuffle_epi8(_mm_srli_si128(C, 4), Spread);
    }
    const __m128i G01 = _mm_packs_epi32(WeightedGray4(P[0]), WeightedGray4(P[1]));
    const __m128i G23 = _mm_packs_epi32(WeightedGray4(P[2]), WeightedGray4(P[3]));
    Store128(D, _mm_packus_epi16(G01, G23));
  }
  return I;
}

// ---------------------------------------------------------------------------
// The 16-bit and half-float four-channel formats
//
// Every channel of these pairs is a function of one source channel alone;
// gray destinations mix the channels.


// Exchanges bytes 0 and 2 of each 4-byte pixel, or 16-bit lanes 0 and 2 of
// each 8-byte pixel: the swapped channel order.
inline __m128i SwapBytesRB() { return _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15); }
inline __m128i SwapWordsRB() { return _mm_setr_epi8(4, 5, 2, 3, 0, 1, 6, 7, 12, 13, 10, 11, 8, 9, 14, 15); }

// Four ifA8R8G8B8 pixels into four 16-bit ones: each byte x257 is the byte
// paired with itself.
template <bool DstSwap>
CONVERSION_SSSE3 int64_t ArgbToWordsVector(const uint8_t* S, uint8_t* D, int64_t N) {
  int64_t I = 0;
  for (; I + 4 <= N; I += 4, S += 16, D += 32) {
    __m128i V = Load128(S);
    if constexpr (DstSwap) V = _mm_shuffle_epi8(V, SwapBytesRB());
    Store128(D, _mm_unpacklo_epi8(V, V));
    Store128(D + 16, _mm_unpackhi_epi8(V, V));
  }
  return I;
}

// Four 16-bit pixels into ifA8R8G8B8: W x 255 / 65535 = (W x 0xFF01) >> 24
// for every W below 2^16, the high half of a 16-bit product shifted by 8.
template <bool SrcSwap>
CONVERSION_SSSE3 int64_t WordsToArgbVector(const uint8_t* S, uint8_t* D, int64_t N) {
  const __m128i Down = _mm_set1_epi16(static_cast<int16_t>(0xFF01));
  int64_t I = 0;
  for (; I + 4 <= N; I += 4, S += 32, D += 16) {
    const __m128i Lo = _mm_srli_epi16(_mm_mulhi_epu16(Load128(S), Down), 8);
    const __m128i Hi = _mm_srli_epi16(_mm_mulhi_epu16(Load128(S + 16), Down), 8);
    __m128i V = _mm_packus_epi16(Lo, Hi);
    if constexpr (SrcSwap) V = _mm_shuffle_epi8(V, SwapBytesRB());
    Store128(D, V);
  }
  return I;
}

// Eight 16-bit channels into halves. From 4 up every W x Inv65535 is a
// normal half, where the general rounding (half up) is one addition on the
// float's bits. Below 4 that addition goes negative, and the half is W x 256
// exactly (a subnormal, checked against the scalar rule once by
// SmallWordsAreExact): min(W, 3) x 256 lies below every normal result and
// above every negative one, so one signed maximum picks the right value.
// F16C's conversion rounds ties to even and differs on two values, so it is
// not used here.
inline __m128i WordsToHalves8(__m128i V) {
  const __m128i Zero = _mm_setzero_si128();
  auto Normal = [](__m128i W) {
    const __m128i Bits = _mm_castps_si128(_mm_mul_ps(_mm_cvtepi32_ps(W), _mm_set1_ps(Inv65535)));
    return _mm_srai_epi32(_mm_add_epi32(Bits, _mm_set1_epi32(0x1000 - (112 << 23))), 13);
  };
  const __m128i Normals =
      _mm_packs_epi32(Normal(_mm_unpacklo_epi16(V, Zero)), Normal(_mm_unpackhi_epi16(V, Zero)));
  const __m128i Small = _mm_slli_epi16(_mm_sub_epi16(V, _mm_subs_epu16(V, _mm_set1_epi16(3))), 8);
  return _mm_max_epi16(Normals, Small);
}

bool SmallWordsAreExact() {
  static const bool Exact = WordToHalf(1) == 0x100 && WordToHalf(2) == 0x200 && WordToHalf(3) == 0x300;
  return Exact;
}

// Two 16-bit pixels into halves.
template <bool Swap>
CONVERSION_SSSE3 int64_t WordsToHalvesVector(const uint8_t* S, uint8_t* D, int64_t N) {
  int64_t I = 0;
  for (; I + 2 <= N; I += 2, S += 16, D += 16) {
    __m128i V = Load128(S);
    if constexpr (Swap) V = _mm_shuffle_epi8(V, SwapWordsRB());
    Store128(D, WordsToHalves8(V));
  }
  return I;
}

// Four ifA8R8G8B8 pixels into halves: widened x257 as the general path does,
// then as 16-bit channels.
template <bool DstSwap>
CONVERSION_SSSE3 int64_t ArgbToHalvesVector(const uint8_t* S, uint8_t* D, int64_t N) {
  int64_t I = 0;
  for (; I + 4 <= N; I += 4, S += 16, D += 32) {
    __m128i V = Load128(S);
    if constexpr (DstSwap) V = _mm_shuffle_epi8(V, SwapBytesRB());
    Store128(D, WordsToHalves8(_mm_unpacklo_epi8(V, V)));
    Store128(D + 16, WordsToHalves8(_mm_unpackhi_epi8(V, V)));
  }
  return I;
}


// The normal-range rounding of WordsToHalves8 on eight 32-bit words.
CONVERSION_AVX2 inline __m256i NormalHalves(__m256i W) {
  const __m256i Bits = _mm256_castps_si256(_mm256_mul_ps(_mm256_cvtepi32_ps(W), _mm256_set1_ps(Inv65535)));
  return _mm256_srai_epi32(_mm256_add_epi32(Bits, _mm256_set1_epi32(0x1000 - (112 << 23))), 13);
}

// WordsToHalves8 on sixteen channels, two lanes of eight.
CONVERSION_AVX2 inline __m256i WordsToHalves16(__m256i V) {
  const __m256i Zero = _mm256_setzero_si256();
  const __m256i Normals = _mm256_packs_epi32(NormalHalves(_mm256_unpacklo_epi16(V, Zero)),
                                             NormalHalves(_mm256_unpackhi_epi16(V, Zero)));
  const __m256i Small = _mm256_slli_epi16(_mm256_sub_epi16(V, _mm256_subs_epu16(V, _mm256_set1_epi16(3))), 8);
  return _mm256_max_epi16(Normals, Small);
}

// Eight ifA8R8G8B8 pixels into halves (ArgbToHalvesVector, twice as wide).
template <bool DstSwap>
CONVERSION_AVX2 int64_t ArgbToHalvesAvx2(const uint8_t* S, uint8_t* D, int64_t N) {
  const __m256i Swap = _mm256_broadcastsi128_si256(SwapBytesRB());
  int64_t I = 0;
  for (; I + 8 <= N; I += 8, S += 32, D += 64) {
    __m256i V = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(S));
    if constexpr (DstSwap) V = _mm256_shuffle_epi8(V, Swap);
    // Per lane: the low unpack holds pixels 0-1 and 4-5, the high one 2-3 and 6-7.
    const __m256i Lo = WordsToHalves16(_mm256_unpacklo_epi8(V, V));
    const __m256i Hi = WordsToHalves16(_mm256_unpackhi_epi8(V, V));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(D), _mm256_permute2x128_si256(Lo, Hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(D + 32), _mm256_permute2x128_si256(Lo, Hi, 0x31));
  }
  return I;
}

// Four 16-bit pixels into halves (WordsToHalvesVector, twice as wide).
template <bool Swap>
CONVERSION_AVX2 int64_t WordsToHalvesAvx2(const uint8_t* S, uint8_t* D, int64_t N) {
  const __m256i SwapMask = _mm256_broadcastsi128_si256(SwapWordsRB());
  int64_t I = 0;
  for (; I + 4 <= N; I += 4, S += 32, D += 32) {
    __m256i V = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(S));
    if constexpr (Swap) V = _mm256_shuffle_epi8(V, SwapMask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(D), WordsToHalves16(V));
  }
  return I;
}

// Eight halves as clamped floats; maxps gives its second operand for a NaN,
// so NaN becomes 0 as in Clamp01.
CONVERSION_F16C inline __m256 ClampedHalves(__m128i H) {
  return _mm256_min_ps(_mm256_max_ps(_mm256_cvtph_ps(H), _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
}
// Floats 4K..4K+3 of C as doubles.
CONVERSION_F16C inline __m256d Widen(__m256 C, int K) {
  return _mm256_cvtps_pd(K == 0 ? _mm256_castps256_ps128(C) : _mm256_extractf128_ps(C, 1));
}

// Two half pixels into 16-bit ones: clamped, widened to double where the
// product by 65535 is exact, and rounded to nearest even as FloatToWord.
template <bool Swap>
CONVERSION_F16C int64_t HalvesToWordsVector(const uint8_t* S, uint8_t* D, int64_t N) {
  const __m256d Scale = _mm256_set1_pd(65535.0);
  int64_t I = 0;
  for (; I + 2 <= N; I += 2, S += 16, D += 16) {
    __m128i V = Load128(S);
    if constexpr (Swap) V = _mm_shuffle_epi8(V, SwapWordsRB());
    const __m256 C = ClampedHalves(V);
    const __m128i Lo = _mm256_cvtpd_epi32(_mm256_mul_pd(Widen(C, 0), Scale));
    const __m128i Hi = _mm256_cvtpd_epi32(_mm256_mul_pd(Widen(C, 1), Scale));
    Store128(D, _mm_packus_epi32(Lo, Hi));
  }
  return I;
}

// Four half pixels into ifA8R8G8B8 without going through 16 bits. For a
// clamped half V the general path gives Round(65535 V) x 255 / 65535, that is
// floor(Round(65535 V) / 257), and that is floor(255 V + 1/514): 65535 V never
// lies on a half below a multiple of 257 (V is a multiple of 2^-24 and
// 514 m - 1 is never a multiple of 257). As 255 V x 2^24 is an integer, the
// 1/514 may be cut to 32640 / 2^24. P = 255 V is exact in float (19 bits), so
// are its integer part and fraction, and the byte is floor(P) plus one when
// the fraction reaches 1 - 32640 / 2^24.
template <bool SrcSwap>
CONVERSION_F16C int64_t HalvesToArgbVector(const uint8_t* S, uint8_t* D, int64_t N) {
  const __m256 Times255 = _mm256_set1_ps(255.0f), One = _mm256_set1_ps(1.0f);
  const __m256 CarryFrom = _mm256_set1_ps(static_cast<float>((1 << 24) - 32640) / static_cast<float>(1 << 24));
  int64_t I = 0;
  for (; I + 4 <= N; I += 4, S += 32, D += 16) {
    __m128i Words[2];
    for (int K = 0; K < 2; ++K) {
      const __m256 P = _mm256_mul_ps(ClampedHalves(Load128(S + 16 * K)), Times255);
      const __m256 Floor = _mm256_round_ps(P, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
      const __m256 Carry = _mm256_and_ps(_mm256_cmp_ps(_mm256_sub_ps(P, Floor), CarryFrom, _CMP_GE_OQ), One);
      const __m256i Bytes = _mm256_cvttps_epi32(_mm256_add_ps(Floor, Carry));
      Words[K] = _mm_packs_epi32(_mm256_castsi256_si128(Bytes), _mm256_extractf128_si256(Bytes, 1));
    }
    __m128i V = _mm_packus_epi16(Words[0], Words[1]);
    if constexpr (SrcSwap) V = _mm_shuffle_epi8(V, SwapBytesRB());
    Store128(D, V);
  }
  return I;
}

// Eight 16-bit words as floats.
CONVERSION_F16C inline __m256 WordsAsFloats(__m128i Words) {
  const __m128i Zero = _mm_setzero_si128();
  return _mm256_cvtepi32_ps(_mm256_set_m128i(_mm_unpackhi_epi16(Words, Zero), _mm_unpacklo_epi16(Words, Zero)));
}

// Eight pixels of four 16-bit channels (64 bytes at S) as float planes of
// their first three channels in memory order, each decoded by Decode.
template <typename TDecode>
CONVERSION_F16C inline void GatherPlanes(const uint8_t* S, __m256& C0, __m256& C1, __m256& C2, TDecode Decode) {
  // Two pixels' channels into 32-bit pairs of one channel: c0 c0, c1 c1, c2 c2, c3 c3.
  const __m128i Gather = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m128i X0 = _mm_shuffle_epi8(Load128(S), Gather), X1 = _mm_shuffle_epi8(Load128(S + 16), Gather);
  const __m128i X2 = _mm_shuffle_epi8(Load128(S + 32), Gather), X3 = _mm_shuffle_epi8(Load128(S + 48), Gather);
  const __m128i L0 = _mm_unpacklo_epi32(X0, X1), L1 = _mm_unpacklo_epi32(X2, X3);
  const __m128i H0 = _mm_unpackhi_epi32(X0, X1), H1 = _mm_unpackhi_epi32(X2, X3);
  C0 = Decode(_mm_unpacklo_epi64(L0, L1));
  C1 = Decode(_mm_unpackhi_epi64(L0, L1));
  C2 = Decode(_mm_unpacklo_epi64(H0, H1));
}

CONVERSION_F16C inline __m256 WeightedPlanes(__m256 C0, __m256 C1, __m256 C2, __m256 F0, __m256 F1, __m256 F2) {
  return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(C0, F0), _mm256_mul_ps(C1, F1)), _mm256_mul_ps(C2, F2));
}

// Stores the floors of eight values as bytes when every value lies 2^-12 or
// more from an integer (see the callers for why that floor is exact); false,
// storing nothing, otherwise.
CONVERSION_F16C inline bool StoreFloorsAwayFromIntegers(__m256 Value, uint8_t* D) {
  const __m256 Margin = _mm256_set1_ps(0x1p-12f), OneLessMargin = _mm256_set1_ps(1.0f - 0x1p-12f);
  const __m256 Floor = _mm256_round_ps(Value, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m256 Fraction = _mm256_sub_ps(Value, Floor);
  const __m256 Close = _mm256_or_ps(_mm256_cmp_ps(Fraction, Margin, _CMP_LT_OQ),
                                    _mm256_cmp_ps(Fraction, OneLessMargin, _CMP_GT_OQ));
  if (_mm256_movemask_ps(Close) != 0) return false;
  const __m256i Bytes = _mm256_cvttps_epi32(Floor);
  const __m128i Words = _mm_packs_epi32(_mm256_castsi256_si128(Bytes), _mm256_extractf128_si256(Bytes, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(D), _mm_packus_epi16(Words, Words));
  return true;
}

// The 16-bit gray rounds the weighted sum G to nearest (RoundWeighted) and
// the byte is that over 257, rounded down: floor(G / 257 + 1/514) unless G
// lies exactly on the half below a multiple of 257. In float that value comes
// within 2^-13 of the true one (three products and two sums below 2^16 each
// off by at most 2^-9, then the scaling and the offset); where it lies 2^-12
// or more from an integer its floor is the byte, and a group with any value
// closer takes the scalar rule. Eight pixels at a time.
template <bool SrcSwap>
CONVERSION_F16C int64_t WordsToGray8Vector(const uint8_t* S, uint8_t* D, int64_t N) {
  const __m256 F0 = _mm256_set1_ps(SrcSwap ? WeightR : WeightB), F1 = _mm256_set1_ps(WeightG);
  const __m256 F2 = _mm256_set1_ps(SrcSwap ? WeightB : WeightR);
  const __m256 Scale = _mm256_set1_ps(1.0f / 257.0f), Offset = _mm256_set1_ps(1.0f / 514.0f);
  int64_t I = 0;
  for (; I + 8 <= N; I += 8, S += 64, D += 8) {
    __m256 C0, C1, C2;
    GatherPlanes(S, C0, C1, C2, WordsAsFloats);
    const __m256 Value = _mm256_add_ps(_mm256_mul_ps(WeightedPlanes(C0, C1, C2, F0, F1, F2), Scale), Offset);
    if (StoreFloorsAwayFromIntegers(Value, D)) continue;
    for (int K = 0; K < 8; ++K) D[K] = WordPixelToGray8<SrcSwap>(S + 8 * K);
  }
  return I;
}

// Eight half pixels into ifGray8. The clamped channels are multiples of
// 2^-24 in [0, 1] and the weights multiples of 2^-27 below 1, so in double
// every product and the weighted sum S are exact: the general path's
// extended-precision sum is this same number. Its one rounding step, S x 65535
// to 64 bits and then to an integer, is followed exactly by rounding
// H = S x 65535 in double to the nearest integer, unless H lies on a half:
// otherwise H is at least half a double's unit from the half, so the 64-bit
// value cannot reach it either. Groups with such a tie (rare: none in
// billions of random triples) take the scalar rule.
//
// Most groups need less. The byte is floor(n / 257) for that 16-bit gray n,
// which is floor(255 S + 1/514) whenever 65535 S is not within a 64-bit unit
// of a half below a multiple of 257. In float, 255 S + 1/514 comes within
// 2^-13 of the true value (three products, two sums, the scaling and the
// offset each round by at most half a unit); where every pixel's value lies
// 2^-12 or more from an integer its floor is the byte and the value is far
// from any such half, and only the other groups take the exact way above.
template <bool SrcSwap>
CONVERSION_F16C int64_t HalvesToGray8Vector(const uint8_t* S, uint8_t* D, int64_t N) {
  constexpr double WR = WeightR, WG = WeightG, WB = WeightB;
  const __m256d W0 = _mm256_set1_pd(SrcSwap ? WR : WB), W1 = _mm256_set1_pd(WG),
                W2 = _mm256_set1_pd(SrcSwap ? WB : WR);
  const __m256d Half = _mm256_set1_pd(0.5), Scale = _mm256_set1_pd(65535.0), SignMask = _mm256_set1_pd(-0.0);
  const __m128i Down = _mm_set1_epi16(static_cast<int16_t>(0xFF01));  // W x 255 / 65535 = (W x 0xFF01) >> 24
  const __m256 F0 = _mm256_set1_ps(SrcSwap ? WeightR : WeightB), F1 = _mm256_set1_ps(WeightG);
  const __m256 F2 = _mm256_set1_ps(SrcSwap ? WeightB : WeightR);
  const __m256 Times255 = _mm256_set1_ps(255.0f), Offset = _mm256_set1_ps(1.0f / 514.0f);
  int64_t I = 0;
  for (; I + 8 <= N; I += 8, S += 64, D += 8) {
    __m256 C0, C1, C2;
    GatherPlanes(S, C0, C1, C2, ClampedHalves);
    const __m256 Value = _mm256_add_ps(_mm256_mul_ps(WeightedPlanes(C0, C1, C2, F0, F1, F2), Times255), Offset);
    if (StoreFloorsAwayFromIntegers(Value, D)) continue;
    __m256d Nearest[2], Ties[2];
    for (int K = 0; K < 2; ++K) {
      const __m256d Sum =
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(Widen(C0, K), W0), _mm256_mul_pd(Widen(C1, K), W1)),
                        _mm256_mul_pd(Widen(C2, K), W2));
      const __m256d Scaled = _mm256_mul_pd(Sum, Scale);
      Nearest[K] = _mm256_round_pd(Scaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      Ties[K] = _mm256_cmp_pd(_mm256_andnot_pd(SignMask, _mm256_sub_pd(Scaled, Nearest[K])), Half, _CMP_EQ_OQ);
    }
    if (_mm256_movemask_pd(_mm256_or_pd(Ties[0], Ties[1])) != 0) {
      for (int K = 0; K < 8; ++K) D[K] = HalfPixelToGray8<SrcSwap>(S + 8 * K);
      continue;
    }
    const __m128i Gray16 = _mm_packus_epi32(_mm256_cvtpd_epi32(Nearest[0]), _mm256_cvtpd_epi32(Nearest[1]));
    const __m128i Gray8 = _mm_srli_epi16(_mm_mulhi_epu16(Gray16, Down), 8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(D), _mm_packus_epi16(Gray8, Gray8));
  }
  return I;
}

}  // namespace
#endif  // CONVERSION_X86

namespace {

TVectorBodies PickVectorBodies() {
  TVectorBodies B;
#if CONVERSION_X86
  // SSE2 is part of every x86-64 processor.
  B.Gray8ToArgb = Gray8ToRgb32Vector<255>;
  B.Gray8ToXrgb = Gray8ToRgb32Vector<0>;
  if (CpuHas(TCpuFeature::Ssse3)) {
    B.Rgb24ToArgb = Rgb24ToRgb32Vector<255>;
    B.Rgb24ToXrgb = Rgb24ToRgb32Vector<0>;
    B.Rgb32ToRgb24 = Rgb32ToRgb24Vector;
    B.Gray8ToRgb24 = Gray8ToRgb24Vector;
    B.Rgb24ToGray8 = RgbToGray8Vector<3>;
    B.Rgb32ToGray8 = RgbToGray8Vector<4>;
    B.ArgbToWords[0] = ArgbToWordsVector<false>, B.ArgbToWords[1] = ArgbToWordsVector<true>;
    B.WordsToArgb[0] = WordsToArgbVector<false>, B.WordsToArgb[1] = WordsToArgbVector<true>;
    // The halves below 4 are taken as exact multiples of 256 (see WordsToHalves8).
    if (SmallWordsAreExact()) {
      B.ArgbToHalves[0] = ArgbToHalvesVector<false>, B.ArgbToHalves[1] = ArgbToHalvesVector<true>;
      B.WordsToHalves[0] = WordsToHalvesVector<false>, B.WordsToHalves[1] = WordsToHalvesVector<true>;
      if (CpuHas(TCpuFeature::Avx2)) {
        B.ArgbToHalves[0] = ArgbToHalvesAvx2<false>, B.ArgbToHalves[1] = ArgbToHalvesAvx2<true>;
        B.WordsToHalves[0] = WordsToHalvesAvx2<false>, B.WordsToHalves[1] = WordsToHalvesAvx2<true>;
      }
    }
  }
  if (CpuHasF16c()) {
    B.HalvesToArgb[0] = HalvesToArgbVector<false>, B.HalvesToArgb[1] = HalvesToArgbVector<true>;
    B.WordsToGray8[0] = WordsToGray8Vector<false>, B.WordsToGray8[1] = WordsToGray8Vector<true>;
    B.HalvesToGray8[0] = HalvesToGray8Vector<false>, B.HalvesToGray8[1] = HalvesToGray8Vector<true>;
    if (CpuHas(TCpuFeature::Ssse3))
      B.HalvesToWords[0] = HalvesToWordsVector<false>, B.HalvesToWords[1] = HalvesToWordsVector<true>;
  }
#endif
  return B;
}

}  // namespace

const TVectorBodies& VectorBodies() {
  static const TVectorBodies Bodies = PickVectorBodies();
  return Bodies;
}

}  // namespace imaging::conversion
