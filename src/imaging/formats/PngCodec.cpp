// PNG-coded image data: the five row filters (with vector paths for the
// serial ones), Adam7, the byte order of samples, and the zlib streams.
#include <emmintrin.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "Pixels.h"
#include "Png.h"
#include "Threads.h"

namespace imaging {

namespace {

[[noreturn]] void RaiseZlib(bool Compressing, int Result) {
  const std::string Message = std::string("zlib: ") + zError(Result);
  if (Compressing) throw ECompressionError(Message);
  throw EDecompressionError(Message);
}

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
template <int Bpp>
void UnfilterPaethVector(uint8_t* Row, const uint8_t* Prev, int64_t Length) {
  const __m128i Zero = _mm_setzero_si128();
  __m128i A = Zero, C = Zero;
  for (int64_t I = 0; I + Bpp <= Length; I += Bpp) {
    const __m128i B = _mm_unpacklo_epi8(LoadPixel<Bpp>(Prev + I), Zero);
    const __m128i Raw = LoadPixel<Bpp>(Row + I);
    const __m128i Pred = _mm_packus_epi16(Paeth16(A, B, C), Zero);
    const __m128i X = _mm_add_epi8(Raw, Pred);
    StorePixel<Bpp>(Row + I, X);
    A = _mm_unpacklo_epi8(X, Zero);
    C = B;
  }
}

template <int Bpp>
void UnfilterAverageVector(uint8_t* Row, const uint8_t* Prev, int64_t Length) {
  const __m128i One = _mm_set1_epi8(1);
  __m128i A = _mm_setzero_si128();
  for (int64_t I = 0; I + Bpp <= Length; I += Bpp) {
    const __m128i B = LoadPixel<Bpp>(Prev + I);
    // avg_epu8 rounds up; the filter's (a + b) >> 1 rounds down.
    const __m128i Avg = _mm_sub_epi8(_mm_avg_epu8(A, B), _mm_and_si128(_mm_xor_si128(A, B), One));
    A = _mm_add_epi8(LoadPixel<Bpp>(Row + I), Avg);
    StorePixel<Bpp>(Row + I, A);
  }
}

template <int Bpp>
void UnfilterSubVector(uint8_t* Row, int64_t Length) {
  __m128i A = _mm_setzero_si128();
  for (int64_t I = 0; I + Bpp <= Length; I += Bpp) {
    A = _mm_add_epi8(LoadPixel<Bpp>(Row + I), A);
    StorePixel<Bpp>(Row + I, A);
  }
}

// Dest may be Row or lie before it: each part of Row is read before anything
// is stored over it.
void UnfilterUp(uint8_t* Dest, const uint8_t* Row, const uint8_t* Prev, int64_t Length) {
  int64_t I = 0;
  for (; I + 16 <= Length; I += 16) {
    const __m128i X = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + I));
    const __m128i B = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Prev + I));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Dest + I), _mm_add_epi8(X, B));
  }
  for (; I < Length; ++I) Dest[I] = uint8_t(Row[I] + Prev[I]);
}

void UnfilterPaethScalar(uint8_t* Row, const uint8_t* Prev, int64_t Length, int32_t Bpp) {
  for (int64_t I = 0; I < std::min<int64_t>(Bpp, Length); ++I) Row[I] = uint8_t(Row[I] + Prev[I]);
  for (int64_t I = Bpp; I < Length; ++I) Row[I] = uint8_t(Row[I] + PaethPredictor(Row[I - Bpp], Prev[I], Prev[I - Bpp]));
}

void UnfilterAverageScalar(uint8_t* Row, const uint8_t* Prev, int64_t Length, int32_t Bpp) {
  for (int64_t I = 0; I < std::min<int64_t>(Bpp, Length); ++I) Row[I] = uint8_t(Row[I] + (Prev[I] >> 1));
  for (int64_t I = Bpp; I < Length; ++I) Row[I] = uint8_t(Row[I] + ((Row[I - Bpp] + Prev[I]) >> 1));
}

// Encoding Paeth reads only original bytes, so sixteen of them go at once.
void FilterPaeth(const uint8_t* Row, const uint8_t* Prev, uint8_t* Out, int64_t Length, int32_t Bpp) {
  int64_t I = 0;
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

inline int32_t AbsSigned(int32_t Filtered) { return std::abs(int32_t(int8_t(Filtered))); }

// |x| of each signed byte, summed into the two 64-bit lanes of Sum.
inline __m128i AddAbsSigned(__m128i Sum, __m128i V) {
  const __m128i Zero = _mm_setzero_si128();
  return _mm_add_epi64(Sum, _mm_sad_epu8(_mm_min_epu8(V, _mm_sub_epi8(Zero, V)), Zero));
}

inline int64_t LaneSum(__m128i V) { return _mm_cvtsi128_si64(V) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(V, V)); }

// ---------------------------------------------------------------------------
// Sample order. The file holds R, G, B (A) with 16-bit samples big-endian;
// memory holds B, G, R (A) little-endian (or R first for the swapped
// formats). Both mappings exchange bytes within a pixel only, and every
// filter works per byte position at a distance of whole pixels, so the
// exchange may be done on filtered bytes, before unfiltering or after
// filtering, with the same result.

enum TSampleOrder { soNone, soSwapRB8, soSwapRB8Alpha, soSwapBytes16, soReverse6, soReverse6Swap2 };

TSampleOrder SampleOrderFor(int32_t ColorType, int32_t BitDepth, bool RedFirst) {
  if (BitDepth == 16) {
    if ((ColorType == 2 || ColorType == 6) && !RedFirst) return ColorType == 2 ? soReverse6 : soReverse6Swap2;
    return soSwapBytes16;
  }
  if (BitDepth == 8 && !RedFirst) {
    if (ColorType == 2) return soSwapRB8;
    if (ColorType == 6) return soSwapRB8Alpha;
  }
  return soNone;
}

// Every order is its own inverse: the same call serves reading and writing.
void ReorderSamples(TSampleOrder Order, uint8_t* Row, int64_t Length) {
  switch (Order) {
    case soNone:
      break;
    case soSwapRB8:
      for (int64_t I = 0; I + 3 <= Length; I += 3) std::swap(Row[I], Row[I + 2]);
      break;
    case soSwapRB8Alpha:
      for (int64_t I = 0; I + 4 <= Length; I += 4) {
        uint32_t V;
        std::memcpy(&V, Row + I, 4);
        V = (V & 0xFF00FF00u) | ((V >> 16) & 0xFFu) | ((V & 0xFFu) << 16);
        std::memcpy(Row + I, &V, 4);
      }
      break;
    case soSwapBytes16:
      for (int64_t I = 0; I + 2 <= Length; I += 2) std::swap(Row[I], Row[I + 1]);
      break;
    case soReverse6:
      for (int64_t I = 0; I + 6 <= Length; I += 6) std::reverse(Row + I, Row + I + 6);
      break;
    case soReverse6Swap2:
      for (int64_t I = 0; I + 8 <= Length; I += 8) {
        std::reverse(Row + I, Row + I + 6);
        std::swap(Row[I + 6], Row[I + 7]);
      }
      break;
  }
}

// MNG intrapixel differencing: red and blue were stored minus green.
void UndoIntrapixel(TImageData& Image, int32_t ColorType, int32_t BitDepth) {
  const int32_t Channels = ColorType == 2 ? 3 : 4;
  const int64_t Pixels = int64_t(Image.Width) * Image.Height;
  if (BitDepth == 8) {
    uint8_t* P = static_cast<uint8_t*>(Image.Bits);
    for (int64_t I = 0; I < Pixels; ++I, P += Channels) {
      P[0] = uint8_t(P[0] + P[1]);
      P[2] = uint8_t(P[2] + P[1]);
    }
  } else {
    uint16_t* P = static_cast<uint16_t*>(Image.Bits);
    for (int64_t I = 0; I < Pixels; ++I, P += Channels) {
      P[0] = uint16_t(P[0] + P[1]);
      P[2] = uint16_t(P[2] + P[1]);
    }
  }
}

// ---------------------------------------------------------------------------
// Header mapping

struct TPNGLayout {
  TImageFormat Format = ifUnknown;
  int32_t BitsPerPixel = 0;
};

TPNGLayout LayoutFor(const TIHDR& IHDR) {
  const int32_t D = IHDR.BitDepth;
  switch (IHDR.ColorType) {
    case 0:
      if (D == 1 || D == 2 || D == 4 || D == 8) return {ifGray8, D};
      if (D == 16) return {ifGray16, 16};
      break;
    case 2:
      if (D == 8) return {ifR8G8B8, 24};
      if (D == 16) return {ifR16G16B16, 48};
      break;
    case 3:
      if (D == 1 || D == 2 || D == 4 || D == 8) return {ifIndex8, D};
      break;
    case 4:
      if (D == 8) return {ifA8Gray8, 16};
      if (D == 16) return {ifA16Gray16, 32};
      break;
    case 6:
      if (D == 8) return {ifA8R8G8B8, 32};
      if (D == 16) return {ifA16R16G16B16, 64};
      break;
  }
  return {};
}

// Pulls exactly the bytes asked for out of one zlib stream and never more
// than that: the caller asks for what the frame needs, so data that would
// inflate past the frame is never produced.
class TInflater {
 public:
  TInflater(const uint8_t* Data, int64_t Size) {
    if (inflateInit(&FStream) != Z_OK) RaiseZlib(false, Z_MEM_ERROR);
    FStream.next_in = const_cast<uint8_t*>(Data);
    FRemaining = Size;
    Feed();
  }
  ~TInflater() { inflateEnd(&FStream); }
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;

  void Read(uint8_t* Dest, int64_t Count) {
    while (Count > 0) {
      const uInt Step = uInt(std::min<int64_t>(Count, 1 << 30));
      FStream.next_out = Dest;
      FStream.avail_out = Step;
      while (FStream.avail_out > 0) {
        Feed();
        const int Result = inflate(&FStream, Z_NO_FLUSH);
        if (Result == Z_STREAM_END && FStream.avail_out > 0)
          RaiseImageError("PNG image data ends after %d bytes, short of the %d bytes that the frame needs.",
                          {int64_t(FStream.total_out), FNeeded});
        if (Result == Z_NEED_DICT) RaiseZlib(false, Z_DATA_ERROR);
        if (Result < 0) RaiseZlib(false, Result);
        if (Result == Z_STREAM_END) break;
      }
      Dest += Step;
      Count -= Step;
    }
  }
  int64_t FNeeded = 0;  // for the message of a short stream

 private:
  // zlib counts input in 32 bits; a larger block is fed in parts.
  void Feed() {
    if (FStream.avail_in == 0 && FRemaining > 0) {
      FStream.avail_in = uInt(std::min<int64_t>(FRemaining, 1 << 30));
      FRemaining -= FStream.avail_in;
    }
  }
  z_stream FStream{};
  int64_t FRemaining = 0;
};

// The whole stream at once into a block that holds the rows with their filter
// bytes, which then replaces the image's own block (R bytes a row, the same
// rows, so H bytes smaller). Only a stream that gives exactly the frame's
// bytes takes this way; any other (cut short, corrupt, with a bad checksum
// or more data than the frame needs) is left to the zlib path, which reads
// it as before and raises the messages it always has.
bool InflateWholeFrame(const std::vector<uint8_t>& Data, int64_t R, int32_t Height, TImageData& Image) {
  const int64_t Needed = SaturatingMul(R + 1, Height);
  if (Data.empty() || Needed > MemoryBudgetLimit()) return false;
  libdeflate_decompressor* Decompressor = libdeflate_alloc_decompressor();
  if (Decompressor == nullptr) return false;
  uint8_t* Block = nullptr;
  try {
    Block = static_cast<uint8_t*>(GetMemory(size_t(Needed)));
  } catch (const EImagingError&) {
    // Over the memory budget by the filter bytes: the zlib path needs none.
  }
  bool Done = false;
  if (Block != nullptr) {
    Done = libdeflate_zlib_decompress(Decompressor, Data.data(), Data.size(), Block, size_t(Needed), nullptr) ==
           LIBDEFLATE_SUCCESS;
  }
  libdeflate_free_decompressor(Decompressor);
  if (!Done) {
    ReleaseMemory(Block);
    return false;
  }
  ReleaseMemory(Image.Bits);
  Image.Bits = Block;
  return true;
}

struct TAdam7Pass {
  int32_t RowStart, ColStart, RowStep, ColStep;
};
constexpr TAdam7Pass Adam7[7] = {{0, 0, 8, 8}, {0, 4, 8, 8}, {4, 0, 8, 4}, {0, 2, 4, 4},
                                 {2, 0, 4, 2}, {0, 1, 2, 2}, {1, 0, 2, 1}};

// Places Count samples of a packed row (depth below 8) into one-byte pixels
// at Dest, Dest + Step, ...; gray samples are scaled to 0..255.
void ExpandLowDepth(const uint8_t* Packed, int32_t Depth, bool Gray, int64_t Count, uint8_t* Dest, int64_t Step) {
  const int32_t Mask = (1 << Depth) - 1;
  const int32_t Scale = !Gray ? 1 : (Depth == 1 ? 255 : (Depth == 2 ? 85 : 17));
  for (int64_t I = 0; I < Count; ++I) {
    const int64_t Bit = I * Depth;
    const int32_t Sample = (Packed[Bit >> 3] >> (8 - Depth - int32_t(Bit & 7))) & Mask;
    Dest[I * Step] = uint8_t(Sample * Scale);
  }
}

}  // namespace

TImageFormat PNGFrameFormat(const TIHDR& IHDR) { return LayoutFor(IHDR).Format; }

// ---------------------------------------------------------------------------
// Row filters

void UnfilterRow(uint8_t Type, uint8_t* Row, const uint8_t* Prev, int64_t Length, int32_t Bpp) {
  switch (Type) {
    case 0:
      return;
    case 1:
      if (Length % Bpp == 0) {
        switch (Bpp) {
          case 3: return UnfilterSubVector<3>(Row, Length);
          case 4: return UnfilterSubVector<4>(Row, Length);
          case 6: return UnfilterSubVector<6>(Row, Length);
          case 8: return UnfilterSubVector<8>(Row, Length);
        }
      }
      for (int64_t I = Bpp; I < Length; ++I) Row[I] = uint8_t(Row[I] + Row[I - Bpp]);
      return;
    case 2:
      return UnfilterUp(Row, Row, Prev, Length);
    case 3:
      if (Length % Bpp == 0) {
        switch (Bpp) {
          case 3: return UnfilterAverageVector<3>(Row, Prev, Length);
          case 4: return UnfilterAverageVector<4>(Row, Prev, Length);
          case 6: return UnfilterAverageVector<6>(Row, Prev, Length);
          case 8: return UnfilterAverageVector<8>(Row, Prev, Length);
        }
      }
      return UnfilterAverageScalar(Row, Prev, Length, Bpp);
    case 4:
      if (Length % Bpp == 0) {
        switch (Bpp) {
          case 3: return UnfilterPaethVector<3>(Row, Prev, Length);
          case 4: return UnfilterPaethVector<4>(Row, Prev, Length);
          case 6: return UnfilterPaethVector<6>(Row, Prev, Length);
          case 8: return UnfilterPaethVector<8>(Row, Prev, Length);
        }
      }
      return UnfilterPaethScalar(Row, Prev, Length, Bpp);
  }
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
      for (int64_t I = 0; I < Head; ++I) Out[I] = uint8_t(Row[I] - (Prev[I] >> 1));
      for (int64_t I = Bpp; I < Length; ++I) Out[I] = uint8_t(Row[I] - ((Row[I - Bpp] + Prev[I]) >> 1));
      return;
    case 4:
      FilterPaeth(Row, Prev, Out, Length, Bpp);
      return;
  }
  IMAGING_ASSERT(false, "ImagingNetworkGraphics", "filter type 0..4");
}

uint8_t FilterRowAdaptive(const uint8_t* Row, const uint8_t* Prev, uint8_t* Out, int64_t Length, int32_t Bpp,
                          uint8_t* Scratch) {
  int64_t Best = 2147483647;
  uint8_t BestType = 0;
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
  static constexpr uint8_t Types[4] = {0, 1, 2, 4};
  int Best = 0;
  for (int K = 1; K < 4; ++K)
    if (Sum[K] < Sum[Best]) Best = K;
  return Types[Best];
}

// ---------------------------------------------------------------------------
// zlib helpers

std::vector<uint8_t> DeflateBuffer(const void* Input, int64_t Size, int32_t Level) {
  z_stream S{};
  int Result = deflateInit2(&S, Level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (Result != Z_OK) RaiseZlib(true, Result);
  std::vector<uint8_t> Out;
  try {
    Out.resize(size_t(std::min<uint64_t>(deflateBound(&S, uLong(Size)), uint64_t(1) << 31)) + 256);
    S.next_in = static_cast<Bytef*>(const_cast<void*>(Input));
    int64_t Left = Size;
    do {
      if (S.avail_in == 0 && Left > 0) {
        S.avail_in = uInt(std::min<int64_t>(Left, 1 << 30));
        Left -= S.avail_in;
      }
      if (S.total_out >= Out.size()) Out.resize(Out.size() + Out.size() / 2 + 256);
      S.next_out = Out.data() + S.total_out;
      S.avail_out = uInt(std::min<size_t>(Out.size() - S.total_out, 1u << 30));
      Result = deflate(&S, Left > 0 ? Z_NO_FLUSH : Z_FINISH);
      if (Result < 0 && Result != Z_BUF_ERROR) RaiseZlib(true, Result);
    } while (Result != Z_STREAM_END);
    Out.resize(S.total_out);
  } catch (...) {
    deflateEnd(&S);
    throw;
  }
  deflateEnd(&S);
  return Out;
}

std::vector<uint8_t> InflateBuffer(const void* Input, int64_t Size, int64_t SizeHint, int64_t MaxSize) {
  z_stream S{};
  int Result = inflateInit(&S);
  if (Result != Z_OK) RaiseZlib(false, Result);
  std::vector<uint8_t> Out;
  try {
    const int64_t Raised = (Size + 255) / 256 * 256;
    const int64_t Step = std::max<int64_t>(Raised, 256);
    Out.resize(size_t(std::min(SizeHint > 0 ? SizeHint : Step, MaxSize)));
    S.next_in = static_cast<Bytef*>(const_cast<void*>(Input));
    int64_t Left = Size;
    int64_t Done = 0;
    for (;;) {
      if (S.avail_in == 0 && Left > 0) {
        S.avail_in = uInt(std::min<int64_t>(Left, 1 << 30));
        Left -= S.avail_in;
      }
      if (Done == int64_t(Out.size())) {
        if (Done >= MaxSize) break;
        // Doubling keeps a large stream from being copied over and over.
        Out.resize(size_t(std::min(Done + std::max(Step, Done), MaxSize)));
      }
      S.next_out = Out.data() + Done;
      S.avail_out = uInt(std::min<int64_t>(int64_t(Out.size()) - Done, 1 << 30));
      const uInt Before = S.avail_out;
      Result = inflate(&S, Z_NO_FLUSH);
      Done += Before - S.avail_out;
      if (Result == Z_STREAM_END) break;
      if (Result == Z_NEED_DICT) RaiseZlib(false, Z_DATA_ERROR);
      if (Result < 0) RaiseZlib(false, Result);
    }
    Out.resize(size_t(Done));
  } catch (...) {
    inflateEnd(&S);
    throw;
  }
  inflateEnd(&S);
  return Out;
}

// ---------------------------------------------------------------------------
// Decoding a PNG-coded frame

void TNGFileLoader::LoadImageFromPNGFrame(int32_t FrameWidth, int32_t FrameHeight, const TIHDR& IHDR,
                                          const TMemoryStream& IDATStream, TImageData& Image) {
  const TPNGLayout Layout = LayoutFor(IHDR);
  if (Layout.Format == ifUnknown)
    RaiseImageError("PNG header with colour type %d and bit depth %d describes no image format.",
                    {int64_t(IHDR.ColorType), int64_t(IHDR.BitDepth)});
  if (FrameWidth <= 0 || FrameHeight <= 0)
    RaiseImageError("PNG frame of %dx%d pixels is empty or too large.", {int64_t(FrameWidth), int64_t(FrameHeight)});
  CheckReadBudget("PNG", FrameWidth, FrameHeight, Layout.Format);

  const int32_t P = Layout.BitsPerPixel;
  const int32_t D = (P + 7) / 8;
  const int64_t R = (int64_t(FrameWidth) * P + 7) / 8;
  const bool LowDepth = P < 8;
  const bool Gray = IHDR.ColorType == 0;
  const TSampleOrder Order = SampleOrderFor(IHDR.ColorType, IHDR.BitDepth, false);

  TImageDataOwner Owner;
  if (!AllocImageData(FrameWidth, FrameHeight, Layout.Format, *Owner))
    RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                    {int64_t(FrameWidth), int64_t(FrameHeight), FormatDisplayName(Layout.Format)});
  uint8_t* Bits = static_cast<uint8_t*>(Owner->Bits);
  const int64_t ImageRow = int64_t(FrameWidth) * D;

  const std::vector<uint8_t>& Data = IDATStream.Data();
  const bool Interlaced = IHDR.Interlacing == 1;
  if (!Interlaced && !LowDepth && InflateWholeFrame(Data, R, FrameHeight, *Owner)) {
    Bits = static_cast<uint8_t*>(Owner->Bits);
    // The rows, R + 1 bytes apart behind their filter bytes, move down to
    // their places R bytes apart; each is unfiltered there against the row
    // above, which is final already. Up, the commonest filter, unfilters on
    // the way down.
    std::vector<uint8_t> ZeroRow(size_t(R), 0);
    for (int32_t Y = 0; Y < FrameHeight; ++Y) {
      uint8_t* Stored = Bits + (R + 1) * Y;
      const uint8_t Type = Stored[0];
      uint8_t* Row = Bits + ImageRow * Y;
      const uint8_t* Prev = Y == 0 ? ZeroRow.data() : Row - ImageRow;
      if (Type == 2) {
        // The row above is in memory order already, so this one goes into
        // it before the sums.
        ReorderSamples(Order, Stored + 1, R);
        UnfilterUp(Row, Stored + 1, Prev, R);
      } else {
        std::memmove(Row, Stored + 1, size_t(R));
        ReorderSamples(Order, Row, R);
        UnfilterRow(Type, Row, Prev, R, D);
      }
    }
    if (IHDR.Filter == 64 && (IHDR.ColorType == 2 || IHDR.ColorType == 6))
      UndoIntrapixel(*Owner, IHDR.ColorType, IHDR.BitDepth);
    Image = Owner.Release();
    return;
  }
  TInflater Inflater(Data.data(), int64_t(Data.size()));
  if (!Interlaced) Inflater.FNeeded = SaturatingMul(R + 1, FrameHeight);

  if (!Interlaced && !LowDepth) {
    // Rows are inflated straight into the image and unfiltered there against
    // the row above, which is already final.
    std::vector<uint8_t> ZeroRow(size_t(R), 0);
    for (int32_t Y = 0; Y < FrameHeight; ++Y) {
      uint8_t Type;
      Inflater.Read(&Type, 1);
      uint8_t* Row = Bits + ImageRow * Y;
      Inflater.Read(Row, R);
      ReorderSamples(Order, Row, R);
      UnfilterRow(Type, Row, Y == 0 ? ZeroRow.data() : Row - ImageRow, R, D);
    }
  } else {
    CheckReadBudgetBytes("PNG", "row buffer", SaturatingMul(R + 1, 2));
    std::vector<uint8_t> Cur(size_t(R + 1)), Prev(size_t(R + 1));
    if (Interlaced) {
      int64_t Needed = 0;
      for (const TAdam7Pass& Pass : Adam7) {
        if (Pass.ColStart >= FrameWidth || Pass.RowStart >= FrameHeight) continue;
        const int64_t W = (int64_t(FrameWidth) + Pass.ColStep - Pass.ColStart - 1) / Pass.ColStep;
        const int64_t Rows = (int64_t(FrameHeight) + Pass.RowStep - Pass.RowStart - 1) / Pass.RowStep;
        Needed = SaturatingAdd(Needed, SaturatingMul((W * P + 7) / 8 + 1, Rows));
      }
      Inflater.FNeeded = Needed;
    }
    const int PassCount = Interlaced ? 7 : 1;
    for (int PassIndex = 0; PassIndex < PassCount; ++PassIndex) {
      const TAdam7Pass Pass = Interlaced ? Adam7[PassIndex] : TAdam7Pass{0, 0, 1, 1};
      if (Pass.ColStart >= FrameWidth) continue;
      const int64_t W = (int64_t(FrameWidth) + Pass.ColStep - Pass.ColStart - 1) / Pass.ColStep;
      const int64_t PassRow = (W * P + 7) / 8;
      std::fill(Cur.begin(), Cur.end(), 0);
      std::fill(Prev.begin(), Prev.end(), 0);
      for (int64_t Y = Pass.RowStart; Y < FrameHeight; Y += Pass.RowStep) {
        Inflater.Read(Cur.data(), PassRow + 1);
        uint8_t* Row = Cur.data() + 1;
        ReorderSamples(Order, Row, PassRow);
        UnfilterRow(Cur[0], Row, Prev.data() + 1, PassRow, D);
        uint8_t* Dest = Bits + ImageRow * Y + int64_t(Pass.ColStart) * D;
        if (LowDepth) {
          ExpandLowDepth(Row, P, Gray, W, Dest, Pass.ColStep);
        } else if (Pass.ColStep == 1) {
          std::memcpy(Dest, Row, size_t(PassRow));
        } else {
          for (int64_t X = 0; X < W; ++X) std::memcpy(Dest + X * Pass.ColStep * D, Row + X * D, size_t(D));
        }
        std::swap(Cur, Prev);
      }
    }
  }

  if (IHDR.Filter == 64 && (IHDR.ColorType == 2 || IHDR.ColorType == 6))
    UndoIntrapixel(*Owner, IHDR.ColorType, IHDR.BitDepth);
  Image = Owner.Release();
}

// ---------------------------------------------------------------------------
// Filtering and compressing a PNG-coded frame

namespace {

// The deflate parameters behind a compression level. Level 5, the default,
// searches as zlib's level 6 does (chains of 128): shorter searches left
// photographs saved as PNG more than 3% larger than other tools write at
// their defaults, and the parallel strips pay for the time. Filtered rows go with the filtered strategy,
// which drops short far matches that cost more than the literals they
// replace.
struct TDeflateSettings {
  int Level;
  int Strategy;
};

TDeflateSettings DeflateSettingsFor(int32_t Level, bool FilteredRows) {
  const int Strategy = FilteredRows ? Z_FILTERED : Z_DEFAULT_STRATEGY;
  return {Level == 5 ? 6 : Level, Strategy};
}

// Rows are compressed in strips of at least this many filtered bytes. The
// strip boundaries depend on the image size only, so the stream is the same
// whatever number of threads ran.
constexpr int64_t StripBytes = int64_t(2) << 20;
constexpr int64_t WindowBytes = 32768;

// One strip's part of the stream: raw deflate blocks, the last strip's
// ending the stream, every other one's ending on a byte boundary with a full
// flush so that the parts join by plain concatenation.
struct TStripOutput {
  std::unique_ptr<uint8_t[]> Bytes;
  size_t Size = 0;
  uint32_t Adler = 1;
  int64_t RawSize = 0;
};

class TStripEncoder {
 public:
  TStripEncoder(const uint8_t* Bits, int64_t RowLength, int32_t Height, int32_t Bpp, int32_t Fixed,
                TSampleOrder Order, TDeflateSettings Settings)
      : FBits(Bits), FR(RowLength), FHeight(Height), FBpp(Bpp), FFixed(Fixed), FOrder(Order), FSettings(Settings) {}

  // Filter type byte and filtered bytes of row Y into Out (R + 1 bytes).
  void FilterInto(int32_t Y, uint8_t* Out, uint8_t* Scratch, const uint8_t* ZeroRow) const {
    const uint8_t* Row = FBits + FR * Y;
    const uint8_t* Prev = Y == 0 ? ZeroRow : Row - FR;
    uint8_t Type;
    if (FFixed == -1) {
      Type = FilterRowAdaptive(Row, Prev, Out + 1, FR, FBpp, Scratch);
    } else {
      Type = FFixed >= 0 ? uint8_t(FFixed) : ChooseRowFilter(Row, Prev, FR, FBpp);
      FilterRow(Type, Row, Prev, Out + 1, FR, FBpp);
    }
    Out[0] = Type;
    ReorderSamples(FOrder, Out + 1, FR);
  }

  void Encode(int32_t FirstRow, int32_t EndRow, TStripOutput& Result) const {
    const int64_t RowBytes = FR + 1;
    std::vector<uint8_t> Line(static_cast<size_t>(RowBytes)), ZeroRow(size_t(FR), 0), Scratch(FFixed == -1 ? size_t(FR) : 0);
    z_stream S{};
    int Code = deflateInit2(&S, FSettings.Level, Z_DEFLATED, -15, 8, FSettings.Strategy);
    if (Code != Z_OK) RaiseZlib(true, Code);
    try {
      if (FirstRow > 0) {
        // The rows above, filtered again, are the window this strip's
        // matches may reach back into, as one stream's would.
        const int32_t Rows = int32_t(std::min<int64_t>(FirstRow, (WindowBytes + RowBytes - 1) / RowBytes));
        std::vector<uint8_t> Window(size_t(Rows * RowBytes));
        for (int32_t K = 0; K < Rows; ++K)
          FilterInto(FirstRow - Rows + K, Window.data() + K * RowBytes, Scratch.data(), ZeroRow.data());
        const size_t Use = size_t(std::min<int64_t>(int64_t(Window.size()), WindowBytes));
        Code = deflateSetDictionary(&S, Window.data() + Window.size() - Use, uInt(Use));
        if (Code != Z_OK) RaiseZlib(true, Code);
      }
      Result.RawSize = RowBytes * (EndRow - FirstRow);
      size_t Capacity = size_t(deflateBound(&S, uLong(std::min<int64_t>(Result.RawSize, 1 << 30)))) + 1024;
      Result.Bytes.reset(new uint8_t[Capacity]);
      Result.Adler = uint32_t(libdeflate_adler32(1, nullptr, 0));
      const bool LastStrip = EndRow == FHeight;
      for (int32_t Y = FirstRow; Y <= EndRow; ++Y) {
        const bool End = Y == EndRow;
        if (!End) {
          FilterInto(Y, Line.data(), Scratch.data(), ZeroRow.data());
          Result.Adler = libdeflate_adler32(Result.Adler, Line.data(), Line.size());
          S.next_in = Line.data();
          S.avail_in = uInt(RowBytes);
        }
        const int Flush = !End ? Z_NO_FLUSH : (LastStrip ? Z_FINISH : Z_FULL_FLUSH);
        for (;;) {
          if (Capacity - Result.Size < 64) {
            // Incompressible rows past the bound: room for more.
            const size_t Larger = Capacity + Capacity / 2 + 4096;
            std::unique_ptr<uint8_t[]> Grown(new uint8_t[Larger]);
            std::memcpy(Grown.get(), Result.Bytes.get(), Result.Size);
            Result.Bytes = std::move(Grown);
            Capacity = Larger;
          }
          S.next_out = Result.Bytes.get() + Result.Size;
          S.avail_out = uInt(std::min<size_t>(Capacity - Result.Size, 1u << 30));
          const uInt Before = S.avail_out;
          Code = deflate(&S, Flush);
          Result.Size += Before - S.avail_out;
          if (Code < 0 && Code != Z_BUF_ERROR) RaiseZlib(true, Code);
          if (Flush == Z_FINISH ? Code == Z_STREAM_END : (S.avail_in == 0 && S.avail_out > 0)) break;
        }
      }
    } catch (...) {
      deflateEnd(&S);
      throw;
    }
    deflateEnd(&S);
  }

 private:
  const uint8_t* FBits;
  int64_t FR;
  int32_t FHeight, FBpp, FFixed;
  TSampleOrder FOrder;
  TDeflateSettings FSettings;
};

}  // namespace

// ---------------------------------------------------------------------------
// Filtering and compressing a PNG-coded frame

void TNGFileSaver::StoreImageToPNGFrame(const TIHDR& IHDR, const void* Bits, const TImageFormatInfo& FmtInfo,
                                        TMemoryStream& IDATStream) {
  const int32_t Bpp = FmtInfo.BytesPerPixel;
  const int64_t R = int64_t(IHDR.Width) * Bpp;
  const int32_t Height = int32_t(IHDR.Height);
  const bool Filterable = IHDR.BitDepth >= 8 && IHDR.ColorType != 3;
  // The filter of every row, -1 for the full adaptive choice (all five
  // filters) or -2 for the default one.
  int32_t Fixed;
  if (PreFilter >= 0 && PreFilter <= 4)
    Fixed = PreFilter;
  else if (PreFilter == 6)
    Fixed = Filterable ? -1 : 0;
  else
    Fixed = Filterable ? -2 : 0;
  const TSampleOrder Order = SampleOrderFor(IHDR.ColorType, IHDR.BitDepth, FmtInfo.IsRBSwapped);
  const TDeflateSettings Settings = DeflateSettingsFor(CompressLevel, Fixed != 0);
  const TStripEncoder Encoder(static_cast<const uint8_t*>(Bits), R, Height, Bpp, Fixed, Order, Settings);

  // Strips are compressed on every core and joined into one zlib stream; a
  // strip is a whole number of rows, so no filtered copy of the image is held.
  const int32_t RowsPerStrip = int32_t(std::clamp<int64_t>(StripBytes / (R + 1) + 1, 1, std::max(Height, 1)));
  const int32_t Strips = std::max((Height + RowsPerStrip - 1) / RowsPerStrip, 1);

  // The zlib header as zlib writes it for the level. The stream is given room
  // for stored rows, in address space only: what the strips do not fill is
  // never touched.
  const int Flags = Settings.Level < 2 ? 0 : (Settings.Level < 6 ? 1 : (Settings.Level == 6 ? 2 : 3));
  int Header = (0x78 << 8) | (Flags << 6);
  Header += 31 - Header % 31;
  const uint8_t HeaderBytes[2] = {uint8_t(Header >> 8), uint8_t(Header)};
  IDATStream.Reserve(IDATStream.Size() + SaturatingAdd(SaturatingMul(R + 1, Height), int64_t(Strips) * 64 + 1024));
  IDATStream.Write(HeaderBytes, 2);

  // Each strip joins the stream as soon as the ones before it have, and its
  // buffer goes then: only the strips finished out of order wait in memory.
  std::vector<TStripOutput> Outputs(static_cast<size_t>(Strips));
  std::vector<uint8_t> Finished(static_cast<size_t>(Strips), 0);
  std::mutex Joining;
  int32_t Joined = 0;
  uLong Adler = 1;
  std::atomic<int32_t> Next{0};
  const int32_t Threads = std::min(UsefulThreads(Strips), Strips);
  ForRowBands(Threads, Threads, [&](int32_t, int32_t, int32_t) {
    for (int32_t Strip; (Strip = Next.fetch_add(1)) < Strips;) {
      Encoder.Encode(Strip * RowsPerStrip, std::min(Height, (Strip + 1) * RowsPerStrip), Outputs[size_t(Strip)]);
      const std::lock_guard<std::mutex> Hold(Joining);
      Finished[size_t(Strip)] = 1;
      for (; Joined < Strips && Finished[size_t(Joined)]; ++Joined) {
        TStripOutput& O = Outputs[size_t(Joined)];
        for (size_t Done = 0; Done < O.Size;) {
          const size_t Step = std::min<size_t>(O.Size - Done, size_t(1) << 30);
          IDATStream.Write(O.Bytes.get() + Done, int32_t(Step));
          Done += Step;
        }
        Adler = Joined == 0 ? O.Adler : adler32_combine64(Adler, O.Adler, O.RawSize);
        O.Bytes.reset();
      }
    }
  });
  uint8_t Trailer[4];
  for (int K = 0; K < 4; ++K) Trailer[K] = uint8_t(Adler >> (24 - 8 * K));
  IDATStream.Write(Trailer, 4);
}

}  // namespace imaging
