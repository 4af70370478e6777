// The five row filters, with vector bodies for the chained ones (Sub,
// Average and Paeth unfilter one pixel at a time, all bytes of the pixel at
// once) and sixteen bytes at a time where only original bytes are read.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Png.h"
#include "PngFilters.h"

namespace imaging {

namespace {

// Picks whichever of left (A), above (B) and upper left (C) lies nearest to A + B - C, with ties
// going to A, then B. Example: A=10, B=20, C=15 gives P=15, PA=5, PB=5, PC=0; A loses because PA >
// PC, and B loses because PB > PC, so C (15) is returned.
inline uint8_t PaethPredictor(int A, int B, int C) {
  const int P = A + B - C;
  const int PA = std::abs(P - A), PB = std::abs(P - B), PC = std::abs(P - C);
  if (PA <= PB && PA <= PC) return uint8_t(A);
  if (PB <= PC) return uint8_t(B);
  return uint8_t(C);
}

// One pixel of Bpp bytes in the low bytes of a vector register.
template <int Bpp>
inline __m128i LoadPixel(const uint8_t* P) {
  // An 8-byte pixel is one 64-bit load; narrower pixels are copied into a zeroed 64-bit value, so
  // no byte past the pixel is read and the upper lanes stay zero.
  if constexpr (Bpp == 8) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(P));
  } else {
    uint64_t V = 0;
    std::memcpy(&V, P, Bpp);
    return _mm_cvtsi64_si128(int64_t(V));
  }
}

template <int Bpp>
inline void StorePixel(uint8_t* P, __m128i V) {
  // Only Bpp bytes are written, so the next pixel's filtered bytes, which the following iteration
  // still has to load, are left untouched.
  if constexpr (Bpp == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(P), V);
  } else {
    const uint64_t X = uint64_t(_mm_cvtsi128_si64(V));
    std::memcpy(P, &X, Bpp);
  }
}

inline __m128i Abs16(__m128i X) { return _mm_max_epi16(X, _mm_sub_epi16(_mm_setzero_si128(), X)); }

// The Paeth choice on 16-bit lanes: A where |b-c| is smallest, else B where
// |a-c| is, else C (the order of the definition's ties).
inline __m128i Paeth16(__m128i A, __m128i B, __m128i C) {
  // Since p - a = b - c and p - b = a - c, the three distances need no p: PC is |(b-c) + (a-c)|,
  // at most 510, which fits a signed 16-bit lane. UseB is cleared wherever UseA is set and UseC
  // covers the rest, so each lane takes exactly one input.
  const __m128i PA = Abs16(_mm_sub_epi16(B, C));
  const __m128i PB = Abs16(_mm_sub_epi16(A, C));
  const __m128i PC = Abs16(_mm_add_epi16(_mm_sub_epi16(B, C), _mm_sub_epi16(A, C)));
  const __m128i Smallest = _mm_min_epi16(PC, _mm_min_epi16(PA, PB));
  const __m128i UseA = _mm_cmpeq_epi16(Smallest, PA);
  const __m128i UseB = _mm_andnot_si128(UseA, _mm_cmpeq_epi16(Smallest, PB));
  const __m128i UseC = _mm_andnot_si128(_mm_or_si128(UseA, UseB), _mm_set1_epi16(-1));
  return _mm_or_si128(_mm_or_si128(_mm_and_si128(UseA, A), _mm_and_si128(UseB, B)), _mm_and_si128(UseC, C));
}

// Paeth and Average depend on the pixel to the left, so a row is one chain of
// pixels; the vector path works on all bytes of one pixel at once.
// Each body starts at byte Begin, a whole number of pixels into the row,
// with the pixels left of it final already.
template <int Bpp>
void UnfilterPaethVector(uint8_t* Row, const uint8_t* Prev, int64_t Begin, int64_t Length) {
  // A and C hold the previous pixel's final left and upper-left bytes widened to 16 bits; at Begin
  // 0 they stay zero, which is how the filter treats bytes left of the first pixel.
  const __m128i Zero = _mm_setzero_si128();
  __m128i A = Zero, C = Zero;
  if (Begin > 0) {
    A = _mm_unpacklo_epi8(LoadPixel<Bpp>(Row + Begin - Bpp), Zero);
    C = _mm_unpacklo_epi8(LoadPixel<Bpp>(Prev + Begin - Bpp), Zero);
  }
  for (int64_t I = Begin; I + Bpp <= Length; I += Bpp) {
    const __m128i B = _mm_unpacklo_epi8(LoadPixel<Bpp>(Prev + I), Zero);
    const __m128i Raw = LoadPixel<Bpp>(Row + I);
    // Paeth16 returns one of its inputs, all 0..255, so packing back to bytes never saturates.
    const __m128i Pred = _mm_packus_epi16(Paeth16(A, B, C), Zero);
    const __m128i X = _mm_add_epi8(Raw, Pred);
    StorePixel<Bpp>(Row + I, X);
    // The reconstructed pixel is the next pixel's left neighbour, and this pixel's upper byte
    // becomes the next upper-left.
    A = _mm_unpacklo_epi8(X, Zero);
    C = B;
  }
}

template <int Bpp>
void UnfilterAverageVector(uint8_t* Row, const uint8_t* Prev, int64_t Begin, int64_t Length) {
  const __m128i One = _mm_set1_epi8(1);
  __m128i A = Begin > 0 ? LoadPixel<Bpp>(Row + Begin - Bpp) : _mm_setzero_si128();
  for (int64_t I = Begin; I + Bpp <= Length; I += Bpp) {
    const __m128i B = LoadPixel<Bpp>(Prev + I);
    // avg_epu8 rounds up; the filter's (a + b) >> 1 rounds down.
    const __m128i Avg = _mm_sub_epi8(_mm_avg_epu8(A, B), _mm_and_si128(_mm_xor_si128(A, B), One));
    A = _mm_add_epi8(LoadPixel<Bpp>(Row + I), Avg);
    StorePixel<Bpp>(Row + I, A);
  }
}

template <int Bpp>
void UnfilterSubVector(uint8_t* Row, int64_t Begin, int64_t Length) {
  // Each pixel adds the already reconstructed pixel to its left, so the row is a running sum taken
  // one pixel at a time.
  __m128i A = Begin > 0 ? LoadPixel<Bpp>(Row + Begin - Bpp) : _mm_setzero_si128();
  for (int64_t I = Begin; I + Bpp <= Length; I += Bpp) {
    A = _mm_add_epi8(LoadPixel<Bpp>(Row + I), A);
    StorePixel<Bpp>(Row + I, A);
  }
}

void UnfilterPaethScalar(uint8_t* Row, const uint8_t* Prev, int64_t Begin, int64_t Length, int32_t Bpp) {
  // For the first pixel both left and upper-left are zero, where Paeth always yields the byte
  // above, so only Prev is added. The second loop starts at max(Bpp, Begin) so bytes before Begin
  // are left alone.
  for (int64_t I = Begin; I < std::min<int64_t>(Bpp, Length); ++I) Row[I] = uint8_t(Row[I] + Prev[I]);
  for (int64_t I = std::max<int64_t>(Bpp, Begin); I < Length; ++I)
    Row[I] = uint8_t(Row[I] + PaethPredictor(Row[I - Bpp], Prev[I], Prev[I - Bpp]));
}

void UnfilterAverageScalar(uint8_t* Row, const uint8_t* Prev, int64_t Begin, int64_t Length, int32_t Bpp) {
  // With no left neighbour the Average prediction is half the byte above, rounded down.
  for (int64_t I = Begin; I < std::min<int64_t>(Bpp, Length); ++I) Row[I] = uint8_t(Row[I] + (Prev[I] >> 1));
  for (int64_t I = std::max<int64_t>(Bpp, Begin); I < Length; ++I)
    Row[I] = uint8_t(Row[I] + ((Row[I - Bpp] + Prev[I]) >> 1));
}

// Encoding Paeth reads only original bytes, so sixteen of them go at once.
void FilterPaeth(const uint8_t* Row, const uint8_t* Prev, uint8_t* Out, int64_t Length, int32_t Bpp) {
  int64_t I = 0;
  // The first pixel's prediction is the byte above, as in the scalar unfilter. From here on, I >=
  // Bpp whenever the vector loop runs, so Row + I - Bpp is in bounds.
  for (; I < std::min<int64_t>(Bpp, Length); ++I) Out[I] = uint8_t(Row[I] - Prev[I]);
  const __m128i Zero = _mm_setzero_si128();
  for (; I + 16 <= Length; I += 16) {
    const __m128i A = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + I - Bpp));
    const __m128i B = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Prev + I));
    const __m128i C = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Prev + I - Bpp));
    const __m128i Lo = Paeth16(_mm_unpacklo_epi8(A, Zero), _mm_unpacklo_epi8(B, Zero), _mm_unpacklo_epi8(C, Zero));
    const __m128i Hi = Paeth16(_mm_unpackhi_epi8(A, Zero), _mm_unpackhi_epi8(B, Zero), _mm_unpackhi_epi8(C, Zero));
    const __m128i X = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + I));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + I), _mm_sub_epi8(X, _mm_packus_epi16(Lo, Hi)));
  }
  for (; I < Length; ++I) Out[I] = uint8_t(Row[I] - PaethPredictor(Row[I - Bpp], Prev[I], Prev[I - Bpp]));
}

// Sub and Up read only original bytes too.
void FilterSub(const uint8_t* Row, uint8_t* Out, int64_t Length, int32_t Bpp) {
  // The first pixel has a zero left neighbour, so Sub leaves it as is.
  int64_t I = std::min<int64_t>(Bpp, Length);
  std::memcpy(Out, Row, size_t(I));
  for (; I + 16 <= Length; I += 16) {
    const __m128i X = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + I));
    const __m128i A = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + I - Bpp));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + I), _mm_sub_epi8(X, A));
  }
  for (; I < Length; ++I) Out[I] = uint8_t(Row[I] - Row[I - Bpp]);
}

void FilterUp(const uint8_t* Row, const uint8_t* Prev, uint8_t* Out, int64_t Length) {
  int64_t I = 0;
  for (; I + 16 <= Length; I += 16) {
    const __m128i X = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + I));
    const __m128i B = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Prev + I));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + I), _mm_sub_epi8(X, B));
  }
  for (; I < Length; ++I) Out[I] = uint8_t(Row[I] - Prev[I]);
}

// The filtered byte is read as signed, so 0xFF counts as 1 and 0x80 as 128; small differences in
// either direction score low.
inline int32_t AbsSigned(int32_t Filtered) { return std::abs(int32_t(int8_t(Filtered))); }

// |x| of each signed byte, summed into the two 64-bit lanes of Sum.
inline __m128i AddAbsSigned(__m128i Sum, __m128i V) {
  const __m128i Zero = _mm_setzero_si128();
  // min(v, -v) as unsigned bytes is |v| as signed: 0xFF gives 1, 0x80 gives 128, matching
  // AbsSigned. SAD against zero adds each group of eight into one 64-bit lane.
  return _mm_add_epi64(Sum, _mm_sad_epu8(_mm_min_epu8(V, _mm_sub_epi8(Zero, V)), Zero));
}

inline int64_t LaneSum(__m128i V) { return _mm_cvtsi128_si64(V) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(V, V)); }

}  // namespace

void UnfilterUp(uint8_t* Dest, const uint8_t* Row, const uint8_t* Prev, int64_t Length) {
  int64_t I = 0;
  for (; I + 16 <= Length; I += 16) {
    const __m128i X = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + I));
    const __m128i B = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Prev + I));
    // Each 16-byte block is loaded before it is stored, so Dest may be Row itself, as
    // UnfilterRowFrom passes it.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Dest + I), _mm_add_epi8(X, B));
  }
  for (; I < Length; ++I) Dest[I] = uint8_t(Row[I] + Prev[I]);
}

// ---------------------------------------------------------------------------
// Row filters

void UnfilterRow(uint8_t Type, uint8_t* Row, const uint8_t* Prev, int64_t Length, int32_t Bpp) {
  UnfilterRowFrom(Type, Row, Prev, 0, Length, Bpp);
}

void UnfilterRowFrom(uint8_t Type, uint8_t* Row, const uint8_t* Prev, int64_t Begin, int64_t Length, int32_t Bpp) {
  // Bpp must be positive. The vector bodies run only for 3, 4, 6 or 8 bytes per pixel with the row
  // and start on pixel boundaries; every other case falls to the scalar loops.
  const bool Whole = Length % Bpp == 0 && Begin % Bpp == 0;
  switch (Type) {
    case 0:
      return;
    case 1:
      if (Whole) {
        switch (Bpp) {
          case 3: return UnfilterSubVector<3>(Row, Begin, Length);
          case 4: return UnfilterSubVector<4>(Row, Begin, Length);
          case 6: return UnfilterSubVector<6>(Row, Begin, Length);
          case 8: return UnfilterSubVector<8>(Row, Begin, Length);
        }
      }
      // Bytes before Bpp have a zero left neighbour and so stay unchanged.
      for (int64_t I = std::max<int64_t>(Bpp, Begin); I < Length; ++I) Row[I] = uint8_t(Row[I] + Row[I - Bpp]);
      return;
    case 2:
      // Up has no chain along the row, so only bytes Begin..Length are touched.
      if (Begin < Length) UnfilterUp(Row + Begin, Row + Begin, Prev + Begin, Length - Begin);
      return;
    case 3:
      if (Whole) {
        switch (Bpp) {
          case 3: return UnfilterAverageVector<3>(Row, Prev, Begin, Length);
          case 4: return UnfilterAverageVector<4>(Row, Prev, Begin, Length);
          case 6: return UnfilterAverageVector<6>(Row, Prev, Begin, Length);
          case 8: return UnfilterAverageVector<8>(Row, Prev, Begin, Length);
        }
      }
      return UnfilterAverageScalar(Row, Prev, Begin, Length, Bpp);
    case 4:
      if (Whole) {
        switch (Bpp) {
          case 3: return UnfilterPaethVector<3>(Row, Prev, Begin, Length);
          case 4: return UnfilterPaethVector<4>(Row, Prev, Begin, Length);
          case 6: return UnfilterPaethVector<6>(Row, Prev, Begin, Length);
          case 8: return UnfilterPaethVector<8>(Row, Prev, Begin, Length);
        }
      }
      return UnfilterPaethScalar(Row, Prev, Begin, Length, Bpp);
  }
  // Every known type returns above; any other byte from the image data ends here.
  RaiseImageError("Unknown row filter type %d in PNG image data.", {int64_t(Type)});
}

void FilterRow(uint8_t Type, const uint8_t* Row, const uint8_t* Prev, uint8_t* Out, int64_t Length,
               int32_t Bpp) {
  const int64_t Head = std::min<int64_t>(Bpp, Length);
  switch (Type) {
    case 0:
      std::memcpy(Out, Row, size_t(Length));
      return;
    case 1:
      FilterSub(Row, Out, Length, Bpp);
      return;
    case 2:
      FilterUp(Row, Prev, Out, Length);
      return;
    case 3:
      // A row shorter than one pixel has Head equal to Length, and the second loop then never
      // runs.
      for (int64_t I = 0; I < Head; ++I) Out[I] = uint8_t(Row[I] - (Prev[I] >> 1));
      for (int64_t I = Bpp; I < Length; ++I) Out[I] = uint8_t(Row[I] - ((Row[I - Bpp] + Prev[I]) >> 1));
      return;
    case 4:
      FilterPaeth(Row, Prev, Out, Length, Bpp);
      return;
  }
  // Unlike unfiltering, a type outside 0..4 here is an assertion, not an image error.
  IMAGING_ASSERT(false, "ImagingNetworkGraphics", "filter type 0..4");
}

uint8_t FilterRowAdaptive(const uint8_t* Row, const uint8_t* Prev, uint8_t* Out, int64_t Length, int32_t Bpp,
                          uint8_t* Scratch) {
  int64_t Best = 2147483647;
  uint8_t BestType = 0;
  // All five filters are tried into Scratch, which must hold Length bytes; only a strictly smaller
  // sum replaces the best, so ties go to the lower type. Out ends up holding the winning bytes.
  for (uint8_t Type = 0; Type <= 4; ++Type) {
    FilterRow(Type, Row, Prev, Scratch, Length, Bpp);
    int64_t Sum = 0;
    for (int64_t I = 0; I < Length; ++I) Sum += std::abs(int32_t(int8_t(Scratch[I])));
    if (Sum < Best) {
      Best = Sum;
      BestType = Type;
      std::memcpy(Out, Scratch, size_t(Length));
    }
  }
  return BestType;
}

// The same sum-of-signed-magnitudes score as FilterRowAdaptive, but Average is never scored and no
// filtered bytes are written: all four sums come from one pass over the row.
uint8_t ChooseRowFilter(const uint8_t* Row, const uint8_t* Prev, int64_t Length, int32_t Bpp) {
  // Sums for None, Sub, Up and Paeth, in that order.
  int64_t Sum[4] = {0, 0, 0, 0};
  int64_t I = 0;
  for (; I < std::min<int64_t>(Bpp, Length); ++I) {
    // Left of the first pixel everything is zero: Sub keeps the byte and
    // Paeth predicts from above.
    Sum[0] += AbsSigned(Row[I]);
    Sum[1] += AbsSigned(Row[I]);
    Sum[2] += AbsSigned(Row[I] - Prev[I]);
    Sum[3] += AbsSigned(Row[I] - Prev[I]);
  }
  const __m128i Zero = _mm_setzero_si128();
  __m128i V0 = Zero, V1 = Zero, V2 = Zero, V3 = Zero;
  // Each iteration adds at most 8 × 128 to a 64-bit lane, so the lanes cannot overflow for any row
  // length.
  for (; I + 16 <= Length; I += 16) {
    const __m128i X = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + I));
    const __m128i A = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + I - Bpp));
    const __m128i B = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Prev + I));
    const __m128i C = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Prev + I - Bpp));
    const __m128i Lo = Paeth16(_mm_unpacklo_epi8(A, Zero), _mm_unpacklo_epi8(B, Zero), _mm_unpacklo_epi8(C, Zero));
    const __m128i Hi = Paeth16(_mm_unpackhi_epi8(A, Zero), _mm_unpackhi_epi8(B, Zero), _mm_unpackhi_epi8(C, Zero));
    V0 = AddAbsSigned(V0, X);
    V1 = AddAbsSigned(V1, _mm_sub_epi8(X, A));
    V2 = AddAbsSigned(V2, _mm_sub_epi8(X, B));
    V3 = AddAbsSigned(V3, _mm_sub_epi8(X, _mm_packus_epi16(Lo, Hi)));
  }
  for (; I < Length; ++I) {
    Sum[0] += AbsSigned(Row[I]);
    Sum[1] += AbsSigned(Row[I] - Row[I - Bpp]);
    Sum[2] += AbsSigned(Row[I] - Prev[I]);
    Sum[3] += AbsSigned(Row[I] - PaethPredictor(Row[I - Bpp], Prev[I], Prev[I - Bpp]));
  }
  Sum[0] += LaneSum(V0);
  Sum[1] += LaneSum(V1);
  Sum[2] += LaneSum(V2);
  Sum[3] += LaneSum(V3);
  // Index 3 holds Paeth, filter type 4; the strict comparison below settles ties in the order
  // None, Sub, Up, Paeth.
  static constexpr uint8_t Types[4] = {0, 1, 2, 4};
  int Best = 0;
  for (int K = 1; K < 4; ++K)
    if (Sum[K] < Sum[Best]) Best = K;
  return Types[Best];
}

namespace {

// Bits that an order-0 code of the bytes counted in Histogram would take.
double EntropyBits(const int64_t (&Histogram)[256]) {
  // Example: counts of 2 and 2 give a total of 4, and each adds -2·log2(0.5) = 2, so 4 bits. An
  // all-zero histogram adds nothing and yields 0.
  int64_t Total = 0;
  for (int64_t C : Histogram) Total += C;
  double Bits = 0;
  for (int64_t C : Histogram)
    if (C > 0) Bits -= double(C) * std::log2(double(C) / double(Total));
  return Bits;
}

}  // namespace

bool AverageSuitsImage(const uint8_t* Bits, int64_t RowBytes, int32_t Height, int32_t Bpp) {
  // Every eighth row is filtered both ways; the way whose bytes an order-0
  // code would take fewer bits for wins.
  const size_t Length = static_cast<size_t>(RowBytes);
  // The zero row stands in above row 0. Both histograms count the filter type byte along with the
  // filtered bytes.
  std::vector<uint8_t> Zero(Length, 0), Out(Length), Scratch(Length);
  int64_t Without[256] = {}, With[256] = {};
  // Rows 0, 8, 16, … are sampled; with Height 20 that is rows 0, 8 and 16. Prev is always the real
  // unfiltered row directly above, not the previous sample.
  for (int32_t Y = 0; Y < Height; Y += 8) {
    const uint8_t* Row = Bits + RowBytes * Y;
    const uint8_t* Prev = Y == 0 ? Zero.data() : Row - RowBytes;
    const uint8_t Type = ChooseRowFilter(Row, Prev, RowBytes, Bpp);
    FilterRow(Type, Row, Prev, Out.data(), RowBytes, Bpp);
    ++Without[Type];
    for (uint8_t B : Out) ++Without[B];
    ++With[FilterRowAdaptive(Row, Prev, Out.data(), RowBytes, Bpp, Scratch.data())];
    for (uint8_t B : Out) ++With[B];
  }
  // Average wins only with strictly fewer bits; a tie, or a Height of zero where both come to 0,
  // returns false.
  return EntropyBits(With) < EntropyBits(Without);
}

}  // namespace imaging
