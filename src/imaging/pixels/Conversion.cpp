// Bulk conversion between the ordinary pixel formats, and the small pixel
// helpers used by the file formats.
//
// A conversion picks one loop per image from the families of the two formats
// (indexed, gray, floating point, channel). The general loops go through the
// family readers and writers of the catalogue; the pairs of 8-bit formats that
// every load and save meets have their own loops that produce byte for byte
// what the general path would.
#include <cmath>
#include <cstring>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>
#define CONVERSION_X86 1
// Compiled for SSSE3 and called only after the processor was found to have it.
#define CONVERSION_SSSE3 __attribute__((target("ssse3")))
#endif

#include "Cpu.h"
#include "Pixels.h"

namespace imaging {

namespace {

// ---------------------------------------------------------------------------
// The catalogue's family readers and writers, taking the descriptor by
// reference and the gray level as one value.

struct TGrayValue {
  uint64_t Gray;   // full scale 2^64 - 1; the top 16 bits carry 8/16-bit grays
  uint16_t Alpha;
};

inline uint64_t GrayFrom16(uint32_t G16) { return static_cast<uint64_t>(G16) << 48; }
inline uint32_t Gray16Of(uint64_t Gray) { return static_cast<uint32_t>(Gray >> 48); }

inline TColorWordRec ReadChannel(const uint8_t* P, const TImageFormatInfo& Info) {
  return ReadChannelPixel(P, &Info);
}
inline void WriteChannel(uint8_t* P, const TImageFormatInfo& Info, const TColorWordRec& C) {
  WriteChannelPixel(P, &Info, C);
}
inline TGrayValue ReadGray(const uint8_t* P, const TImageFormatInfo& Info) {
  TGrayValue V;
  ReadGrayPixel(P, &Info, V.Gray, V.Alpha);
  return V;
}
inline void WriteGray(uint8_t* P, const TImageFormatInfo& Info, uint64_t Gray, uint16_t Alpha) {
  WriteGrayPixel(P, &Info, Gray, Alpha);
}
inline TColorFPRec ReadFloat(const uint8_t* P, const TImageFormatInfo& Info) { return ReadFloatPixel(P, &Info); }
inline void WriteFloat(uint8_t* P, const TImageFormatInfo& Info, const TColorFPRec& C) {
  WriteFloatPixel(P, &Info, C);
}
inline uint32_t ReadIndex(const uint8_t* P, const TImageFormatInfo& Info) { return ReadIndexPixel(P, &Info); }
inline void WriteIndex(uint8_t* P, const TImageFormatInfo& Info, uint32_t Index) {
  WriteIndexPixel(P, &Info, Index);
}

// ---------------------------------------------------------------------------
// Arithmetic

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

// The gray the general channel-to-gray path gives for 8-bit channels written
// to an 8-bit gray: the channels are widened x257, rounded at 16 bits, then
// scaled back down with truncation.
inline uint8_t WeightedGrayVia16(uint32_t R, uint32_t G, uint32_t B) {
  return static_cast<uint8_t>(WeightedGray(R * 257, G * 257, B * 257) * 255 / 65535);
}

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
// Families

enum TPixelFamily { pfIndexed, pfGray, pfFloat, pfChannel };

TPixelFamily FamilyOf(const TImageFormatInfo& Info) {
  if (Info.IsIndexed) return pfIndexed;
  if (Info.HasGrayChannel) return pfGray;
  if (Info.IsFloatingPoint) return pfFloat;
  return pfChannel;
}

struct TConvertArgs {
  const uint8_t* Src;
  uint8_t* Dst;
  int32_t N;
  const TImageFormatInfo& SI;
  const TImageFormatInfo& DI;
  const TColor32Rec* SrcPal;
  TColor32Rec* DstPal;
};

using TConverter = void (*)(const TConvertArgs& A);

// ---------------------------------------------------------------------------
// Channel source

void ChannelToChannel(const TConvertArgs& A) {
  const int32_t SB = A.SI.BytesPerPixel, DB = A.DI.BytesPerPixel;
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  for (int32_t I = 0; I < A.N; ++I, S += SB, D += DB) WriteChannel(D, A.DI, ReadChannel(S, A.SI));
}

void ChannelToGray(const TConvertArgs& A) {
  const int32_t SB = A.SI.BytesPerPixel, DB = A.DI.BytesPerPixel;
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  for (int32_t I = 0; I < A.N; ++I, S += SB, D += DB) {
    const TColorWordRec C = ReadChannel(S, A.SI);
    WriteGray(D, A.DI, GrayFrom16(WeightedGray(C.R, C.G, C.B)), C.A);
  }
}

void ChannelToFloat(const TConvertArgs& A) {
  const int32_t SB = A.SI.BytesPerPixel, DB = A.DI.BytesPerPixel;
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  for (int32_t I = 0; I < A.N; ++I, S += SB, D += DB) {
    const TColorWordRec C = ReadChannel(S, A.SI);
    TColorFPRec F;
    F.B = C.B * Inv65535;
    F.G = C.G * Inv65535;
    F.R = C.R * Inv65535;
    F.A = C.A * Inv65535;
    WriteFloat(D, A.DI, F);
  }
}

void ReduceColors(const TConvertArgs& A) {
  ReduceToPalette(A.N, A.Src, A.Dst, A.SI, A.DI, A.DI.PaletteEntries, QuantizeMask(), A.DstPal, ReduceAll);
}

// ---------------------------------------------------------------------------
// Gray source

void GrayToGray(const TConvertArgs& A) {
  const int32_t SB = A.SI.BytesPerPixel, DB = A.DI.BytesPerPixel;
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  for (int32_t I = 0; I < A.N; ++I, S += SB, D += DB) {
    const TGrayValue G = ReadGray(S, A.SI);
    WriteGray(D, A.DI, G.Gray, G.Alpha);
  }
}

void GrayToChannel(const TConvertArgs& A) {
  const int32_t SB = A.SI.BytesPerPixel, DB = A.DI.BytesPerPixel;
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  for (int32_t I = 0; I < A.N; ++I, S += SB, D += DB) {
    const TGrayValue G = ReadGray(S, A.SI);
    TColorWordRec C;
    C.B = C.G = C.R = static_cast<uint16_t>(Gray16Of(G.Gray));
    C.A = G.Alpha;
    WriteChannel(D, A.DI, C);
  }
}

void GrayToFloat(const TConvertArgs& A) {
  const int32_t SB = A.SI.BytesPerPixel, DB = A.DI.BytesPerPixel;
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  for (int32_t I = 0; I < A.N; ++I, S += SB, D += DB) {
    const TGrayValue G = ReadGray(S, A.SI);
    TColorFPRec F;
    F.B = F.G = F.R = Gray16Of(G.Gray) * Inv65535;
    F.A = G.Alpha * Inv65535;
    WriteFloat(D, A.DI, F);
  }
}

void GrayToIndexed(const TConvertArgs& A) {
  const int32_t Entries = A.DI.PaletteEntries;
  int32_t Bits = 0;
  while ((int32_t(1) << (Bits + 1)) <= Entries) ++Bits;
  for (int32_t I = 0; I < Entries; ++I) {
    const uint8_t V = static_cast<uint8_t>(I);
    A.DstPal[I].B = A.DstPal[I].G = A.DstPal[I].R = V;
    A.DstPal[I].A = 255;
  }
  const int32_t SB = A.SI.BytesPerPixel, DB = A.DI.BytesPerPixel;
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  if (A.SI.Format == ifGray8 && DB == 1 && Bits == 8) {
    std::memcpy(D, S, static_cast<size_t>(A.N));
    return;
  }
  for (int32_t I = 0; I < A.N; ++I, S += SB, D += DB)
    WriteIndex(D, A.DI, Gray16Of(ReadGray(S, A.SI).Gray) >> (16 - Bits));
}

// ---------------------------------------------------------------------------
// Floating-point source

void FloatToFloat(const TConvertArgs& A) {
  const int32_t SB = A.SI.BytesPerPixel, DB = A.DI.BytesPerPixel;
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  for (int32_t I = 0; I < A.N; ++I, S += SB, D += DB) WriteFloat(D, A.DI, ReadFloat(S, A.SI));
}

void FloatToChannel(const TConvertArgs& A) {
  const int32_t SB = A.SI.BytesPerPixel, DB = A.DI.BytesPerPixel;
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  for (int32_t I = 0; I < A.N; ++I, S += SB, D += DB) {
    const TColorFPRec F = ReadFloat(S, A.SI);
    TColorWordRec C;
    C.B = FloatToWord(Clamp01(F.B));
    C.G = FloatToWord(Clamp01(F.G));
    C.R = FloatToWord(Clamp01(F.R));
    C.A = FloatToWord(Clamp01(F.A));
    WriteChannel(D, A.DI, C);
  }
}

void FloatToGray(const TConvertArgs& A) {
  const int32_t SB = A.SI.BytesPerPixel, DB = A.DI.BytesPerPixel;
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  // A one-channel float already is the gray level; the weights, which sum to
  // a little over 1, could round it one step up.
  const bool OneChannel = A.SI.ChannelCount == 1;
  for (int32_t I = 0; I < A.N; ++I, S += SB, D += DB) {
    TColorFPRec F = ReadFloat(S, A.SI);
    for (float& Ch : F.Channels) Ch = Clamp01(Ch);
    WriteGray(D, A.DI, GrayFrom16(OneChannel ? FloatToWord(F.R) : FloatGrayToWord(F)), FloatToWord(F.A));
  }
}

// ---------------------------------------------------------------------------
// Indexed source

void IndexCopy(const TConvertArgs& A) {
  const int32_t SB = A.SI.BytesPerPixel, DB = A.DI.BytesPerPixel;
  if (SB == 1 && DB == 1) {
    std::memcpy(A.Dst, A.Src, static_cast<size_t>(A.N));
  } else {
    const uint8_t* S = A.Src;
    uint8_t* D = A.Dst;
    for (int32_t I = 0; I < A.N; ++I, S += SB, D += DB) WriteIndex(D, A.DI, ReadIndex(S, A.SI));
  }
  const int32_t Entries = A.SI.PaletteEntries < A.DI.PaletteEntries ? A.SI.PaletteEntries : A.DI.PaletteEntries;
  if (A.SrcPal && Entries > 0) std::memcpy(A.DstPal, A.SrcPal, static_cast<size_t>(Entries) * sizeof(TColor32Rec));
}

// One palette entry in the destination format, by the rules of the indexed
// source: channels widened by a shift of 8, gray of the 8-bit entry.
void PaletteEntryToPixel(const TColor32Rec& P, uint8_t* D, const TImageFormatInfo& SI, const TImageFormatInfo& DI) {
  switch (FamilyOf(DI)) {
    case pfChannel:
      if (SI.Format == ifIndex8 && DI.Format == ifR8G8B8) {
        D[0] = P.B, D[1] = P.G, D[2] = P.R;
      } else if (SI.Format == ifIndex8 && DI.Format == ifA8R8G8B8) {
        D[0] = P.B, D[1] = P.G, D[2] = P.R, D[3] = P.A;
      } else {
        TColorWordRec C;
        C.B = static_cast<uint16_t>(P.B << 8);
        C.G = static_cast<uint16_t>(P.G << 8);
        C.R = static_cast<uint16_t>(P.R << 8);
        C.A = static_cast<uint16_t>(P.A << 8);
        WriteChannel(D, DI, C);
      }
      break;
    case pfGray: {
      const uint32_t G = WeightedGray(P.R, P.G, P.B);
      if (SI.Format == ifIndex8 && DI.Format == ifGray8)
        D[0] = static_cast<uint8_t>(G);
      else
        WriteGray(D, DI, GrayFrom16(G * 65535 / 255), static_cast<uint16_t>(P.A << 8));
      break;
    }
    case pfFloat: {
      TColorFPRec F;
      F.B = P.B * Inv255;
      F.G = P.G * Inv255;
      F.R = P.R * Inv255;
      F.A = P.A * Inv255;
      WriteFloat(D, DI, F);
      break;
    }
    case pfIndexed:
      break;
  }
}

template <int Bytes>
void CopyFromTable(const uint8_t* S, uint8_t* D, int32_t N, const uint8_t (*Table)[16]) {
  for (int32_t I = 0; I < N; ++I, D += Bytes) std::memcpy(D, Table[S[I]], Bytes);
}

// Every pixel of an indexed source is one of at most 256 palette entries, so
// each entry is converted once and the pixels copy the prepared bytes.
void PaletteToAny(const TConvertArgs& A) {
  const int32_t DB = A.DI.BytesPerPixel;
  alignas(16) uint8_t Table[256][16] = {};
  for (int32_t I = 0; I < 256; ++I) {
    TColor32Rec P{};
    if (A.SrcPal && I < A.SI.PaletteEntries) P = A.SrcPal[I];
    PaletteEntryToPixel(P, Table[I], A.SI, A.DI);
  }
  if (A.SI.BytesPerPixel == 1) {
    switch (DB) {
      case 1: return CopyFromTable<1>(A.Src, A.Dst, A.N, Table);
      case 2: return CopyFromTable<2>(A.Src, A.Dst, A.N, Table);
      case 3: return CopyFromTable<3>(A.Src, A.Dst, A.N, Table);
      case 4: return CopyFromTable<4>(A.Src, A.Dst, A.N, Table);
      case 6: return CopyFromTable<6>(A.Src, A.Dst, A.N, Table);
      case 8: return CopyFromTable<8>(A.Src, A.Dst, A.N, Table);
      case 16: return CopyFromTable<16>(A.Src, A.Dst, A.N, Table);
      default: break;
    }
  }
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  for (int32_t I = 0; I < A.N; ++I, S += A.SI.BytesPerPixel, D += DB) {
    const uint32_t Index = ReadIndex(S, A.SI);
    if (Index < 256) {
      std::memcpy(D, Table[Index], static_cast<size_t>(DB));
    } else {
      TColor32Rec P{};
      if (A.SrcPal && Index < static_cast<uint32_t>(A.SI.PaletteEntries)) P = A.SrcPal[Index];
      PaletteEntryToPixel(P, D, A.SI, A.DI);
    }
  }
}

// ---------------------------------------------------------------------------
// Loops between the 8-bit formats
//
// The pairs a texture load meets most have vector bodies that handle whole
// groups of 16 pixels; the scalar loops below them finish the rest and are
// the reference the vector bodies are tested against. Each body returns how
// many pixels it did.

#if CONVERSION_X86
inline bool HasSsse3() { return CpuHas(TCpuFeature::Ssse3); }

inline __m128i Load128(const uint8_t* P) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(P)); }
inline void Store128(uint8_t* P, __m128i V) { _mm_storeu_si128(reinterpret_cast<__m128i*>(P), V); }

// 16 pixels of three bytes (48 bytes) to four bytes with Fourth in byte 3.
CONVERSION_SSSE3 int32_t Rgb24ToRgb32Vector(const uint8_t* S, uint8_t* D, int32_t N, uint8_t Fourth) {
  const __m128i Spread = _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
  const __m128i Alpha = _mm_set1_epi32(int32_t(uint32_t(Fourth) << 24));
  int32_t I = 0;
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
CONVERSION_SSSE3 int32_t Rgb32ToRgb24Vector(const uint8_t* S, uint8_t* D, int32_t N) {
  const __m128i Pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128);
  int32_t I = 0;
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
int32_t Gray8ToRgb32Vector(const uint8_t* S, uint8_t* D, int32_t N, uint8_t Fourth) {
  const __m128i F = _mm_set1_epi8(char(Fourth));
  int32_t I = 0;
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
CONVERSION_SSSE3 int32_t Gray8ToRgb24Vector(const uint8_t* S, uint8_t* D, int32_t N) {
  const __m128i P0 = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
  const __m128i P1 = _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
  const __m128i P2 = _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
  int32_t I = 0;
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
CONVERSION_SSSE3 int32_t RgbToGray8Vector(const uint8_t* S, uint8_t* D, int32_t N) {
  const __m128i Spread = _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
  int32_t I = 0;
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
#endif  // CONVERSION_X86

// Channel formats with three or four bytes.
void Rgb24ToArgb(const TConvertArgs& A) {  // fourth byte 255
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  int32_t I = 0;
#if CONVERSION_X86
  if (HasSsse3()) I = Rgb24ToRgb32Vector(S, D, A.N, 255);
  S += 3 * ptrdiff_t(I);
  D += 4 * ptrdiff_t(I);
#endif
  for (; I < A.N; ++I, S += 3, D += 4) D[0] = S[0], D[1] = S[1], D[2] = S[2], D[3] = 255;
}

void Rgb24ToXrgb(const TConvertArgs& A) {  // the destination has no alpha: fourth byte 0
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  int32_t I = 0;
#if CONVERSION_X86
  if (HasSsse3()) I = Rgb24ToRgb32Vector(S, D, A.N, 0);
  S += 3 * ptrdiff_t(I);
  D += 4 * ptrdiff_t(I);
#endif
  for (; I < A.N; ++I, S += 3, D += 4) D[0] = S[0], D[1] = S[1], D[2] = S[2], D[3] = 0;
}

void Rgb32ToRgb24(const TConvertArgs& A) {
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  int32_t I = 0;
#if CONVERSION_X86
  if (HasSsse3()) I = Rgb32ToRgb24Vector(S, D, A.N);
  S += 4 * ptrdiff_t(I);
  D += 3 * ptrdiff_t(I);
#endif
  for (; I < A.N; ++I, S += 4, D += 3) D[0] = S[0], D[1] = S[1], D[2] = S[2];
}

// ifA8R8G8B8 into ifX8R8G8B8 takes the general path, which keeps the alpha in
// the unused byte: a plain copy.
void Copy32(const TConvertArgs& A) { std::memcpy(A.Dst, A.Src, static_cast<size_t>(A.N) * 4); }

// ifX8R8G8B8 has no alpha, so it reads as opaque.
void Xrgb32ToArgb(const TConvertArgs& A) {
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  for (int32_t I = 0; I < A.N; ++I, S += 4, D += 4) D[0] = S[0], D[1] = S[1], D[2] = S[2], D[3] = 255;
}

template <int SrcBytes>
void RgbToGray8(const TConvertArgs& A) {
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  int32_t I = 0;
#if CONVERSION_X86
  if (HasSsse3()) I = RgbToGray8Vector<SrcBytes>(S, D, A.N);
  S += SrcBytes * ptrdiff_t(I);
  D += I;
#endif
  for (; I < A.N; ++I, S += SrcBytes, ++D) *D = static_cast<uint8_t>(WeightedGray(S[2], S[1], S[0]));
}

// Into ifA8Gray8 the general path runs at 16 bits.
template <int SrcBytes, bool SrcAlpha>
void RgbToA8Gray8(const TConvertArgs& A) {
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  for (int32_t I = 0; I < A.N; ++I, S += SrcBytes, D += 2) {
    D[0] = WeightedGrayVia16(S[2], S[1], S[0]);
    D[1] = SrcAlpha ? S[3] : 255;
  }
}

// ifGray8 into three or four bytes: the fourth byte is 255 only when the
// destination has alpha.
template <int DstBytes, uint8_t Fourth>
void Gray8ToRgb(const TConvertArgs& A) {
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  int32_t I = 0;
#if CONVERSION_X86
  if constexpr (DstBytes == 4)
    I = Gray8ToRgb32Vector(S, D, A.N, Fourth);
  else if (HasSsse3())
    I = Gray8ToRgb24Vector(S, D, A.N);
  D += DstBytes * ptrdiff_t(I);
#endif
  for (; I < A.N; ++I, D += DstBytes) {
    const uint8_t G = S[I];
    D[0] = D[1] = D[2] = G;
    if constexpr (DstBytes == 4) D[3] = Fourth;
  }
}

// ifA8Gray8 goes the general way, which writes the alpha into any fourth byte.
template <int DstBytes>
void A8Gray8ToRgb(const TConvertArgs& A) {
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  for (int32_t I = 0; I < A.N; ++I, S += 2, D += DstBytes) {
    D[0] = D[1] = D[2] = S[0];
    if constexpr (DstBytes == 4) D[3] = S[1];
  }
}

void Gray8ToA8Gray8(const TConvertArgs& A) {
  uint8_t* D = A.Dst;
  for (int32_t I = 0; I < A.N; ++I, D += 2) D[0] = A.Src[I], D[1] = 255;
}

void A8Gray8ToGray8(const TConvertArgs& A) {
  const uint8_t* S = A.Src;
  for (int32_t I = 0; I < A.N; ++I, S += 2) A.Dst[I] = S[0];
}

// ifGray8 <-> ifGray16 shift by 8 rather than scale: 255 becomes 65280.
void Gray8ToGray16(const TConvertArgs& A) {
  uint8_t* D = A.Dst;
  for (int32_t I = 0; I < A.N; ++I, D += 2) D[0] = 0, D[1] = A.Src[I];
}

void Gray16ToGray8(const TConvertArgs& A) {
  const uint8_t* S = A.Src;
  for (int32_t I = 0; I < A.N; ++I, S += 2) A.Dst[I] = S[1];
}

// Four-channel 32-bit floats into 8-bit channels: clamped, rounded at 16 bits and
// scaled down, as the general float-to-channel path does. Memory order is
// B, G, R, A, or R, G, B, A for the swapped formats; the unused byte of
// ifX8R8G8B8 receives the alpha like any 4-byte channel write.
inline uint8_t FloatToByteVia16(float V) { return static_cast<uint8_t>(FloatToWord(Clamp01(V)) * 255u / 65535u); }

template <bool Swapped, int DstBytes>
void FloatRgbaTo8Bit(const TConvertArgs& A) {
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  for (int32_t I = 0; I < A.N; ++I, S += 16, D += DstBytes) {
    float C[4];
    std::memcpy(C, S, sizeof(C));
    D[0] = FloatToByteVia16(Swapped ? C[2] : C[0]);
    D[1] = FloatToByteVia16(C[1]);
    D[2] = FloatToByteVia16(Swapped ? C[0] : C[2]);
    if constexpr (DstBytes == 4) D[3] = FloatToByteVia16(C[3]);
  }
}

#if !CONVERSION_X86
inline bool HasSsse3() { return false; }
#endif

// ---------------------------------------------------------------------------
// Loops touching the 16-bit and half-float four-channel formats
//
// Every channel of these pairs is a function of one source channel alone: the
// vector bodies compute it with the general path's own arithmetic (or an
// equivalent shown beside them), and the scalar rests and processors without
// the vector units use the per-channel rule or a table made once from it.
// Gray destinations mix the channels and have their own loops.

// Where B, G, R and A sit in a pixel of Channels channels (1, 3 or 4): the
// swapped formats keep R first, a gray source gives its one value to all.
template <int Channels, bool Swapped>
struct TLayout {
  static constexpr int B = Channels == 1 ? 0 : (Swapped ? 2 : 0);
  static constexpr int G = Channels == 1 ? 0 : 1;
  static constexpr int R = Channels == 1 ? 0 : (Swapped ? 0 : 2);
};

// Maps each channel through Map; a source without alpha reads as Opaque (the
// source's full scale, whose image under Map is the alpha the general path
// writes). Loads and stores go through memcpy: rows need not be aligned.
template <typename SrcT, int SrcCh, bool SrcSwap, typename DstT, int DstCh, bool DstSwap, typename TMap>
inline void MapChannelRows(const uint8_t* S, uint8_t* D, int32_t N, SrcT Opaque, TMap Map) {
  using TSrc = TLayout<SrcCh, SrcSwap>;
  using TDst = TLayout<DstCh, DstSwap>;
  for (int32_t I = 0; I < N; ++I, S += SrcCh * sizeof(SrcT), D += DstCh * sizeof(DstT)) {
    SrcT In[4];
    std::memcpy(In, S, SrcCh * sizeof(SrcT));
    DstT Out[4];
    Out[TDst::B] = Map(In[TSrc::B]);
    Out[TDst::G] = Map(In[TSrc::G]);
    Out[TDst::R] = Map(In[TSrc::R]);
    if constexpr (DstCh == 4) Out[3] = Map(SrcCh == 4 ? In[3] : Opaque);
    std::memcpy(D, Out, DstCh * sizeof(DstT));
  }
}

// A table over every value of a 16-bit source channel (or every byte), built
// on first use from the scalar rule.
template <typename T, int Size>
struct TChannelTable {
  T Values[Size];
  template <typename TRule>
  explicit TChannelTable(TRule Rule) {
    for (int V = 0; V < Size; ++V) Values[V] = Rule(static_cast<uint16_t>(V));
  }
};

// The general paths' per-channel rules: channels reach floats as the 16-bit
// value times Inv65535 (8-bit ones widened x257 first); floats reach channels
// clamped and rounded at 16 bits, and 8-bit channels from there scaled down.
inline uint16_t WordToHalf(uint16_t W) { return SingleToHalf(W * Inv65535); }
inline uint16_t HalfToWord(uint16_t H) { return FloatToWord(Clamp01(HalfToSingle(H))); }
inline uint8_t HalfToByte(uint16_t H) { return static_cast<uint8_t>(HalfToWord(H) * 255u / 65535u); }
inline uint8_t WordToByte(uint16_t W) { return static_cast<uint8_t>(W * 255u / 65535u); }
inline uint16_t ByteToWord(uint8_t V) { return static_cast<uint16_t>(V * 257); }

const uint16_t* ByteToHalfTable() {
  static const TChannelTable<uint16_t, 256> Table([](uint16_t V) { return WordToHalf(ByteToWord(uint8_t(V))); });
  return Table.Values;
}
const uint16_t* WordToHalfTable() {
  static const TChannelTable<uint16_t, 65536> Table(WordToHalf);
  return Table.Values;
}
const uint16_t* HalfToWordTable() {
  static const TChannelTable<uint16_t, 65536> Table(HalfToWord);
  return Table.Values;
}
const uint8_t* HalfToByteTable() {
  static const TChannelTable<uint8_t, 65536> Table(HalfToByte);
  return Table.Values;
}

#if CONVERSION_X86
#define CONVERSION_F16C __attribute__((target("avx,f16c")))

// Exchanges bytes 0 and 2 of each 4-byte pixel, or 16-bit lanes 0 and 2 of
// each 8-byte pixel: the swapped channel order.
inline __m128i SwapBytesRB() { return _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15); }
inline __m128i SwapWordsRB() { return _mm_setr_epi8(4, 5, 2, 3, 0, 1, 6, 7, 12, 13, 10, 11, 8, 9, 14, 15); }

// Four ifA8R8G8B8 pixels into four 16-bit ones: each byte x257 is the byte
// paired with itself.
template <bool DstSwap>
CONVERSION_SSSE3 int32_t ArgbToWordsVector(const uint8_t* S, uint8_t* D, int32_t N) {
  int32_t I = 0;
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
CONVERSION_SSSE3 int32_t WordsToArgbVector(const uint8_t* S, uint8_t* D, int32_t N) {
  const __m128i Down = _mm_set1_epi16(static_cast<int16_t>(0xFF01));
  int32_t I = 0;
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
CONVERSION_SSSE3 int32_t WordsToHalvesVector(const uint8_t* S, uint8_t* D, int32_t N) {
  int32_t I = 0;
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
CONVERSION_SSSE3 int32_t ArgbToHalvesVector(const uint8_t* S, uint8_t* D, int32_t N) {
  int32_t I = 0;
  for (; I + 4 <= N; I += 4, S += 16, D += 32) {
    __m128i V = Load128(S);
    if constexpr (DstSwap) V = _mm_shuffle_epi8(V, SwapBytesRB());
    Store128(D, WordsToHalves8(_mm_unpacklo_epi8(V, V)));
    Store128(D + 16, WordsToHalves8(_mm_unpackhi_epi8(V, V)));
  }
  return I;
}

#define CONVERSION_AVX2 __attribute__((target("avx2")))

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
CONVERSION_AVX2 int32_t ArgbToHalvesAvx2(const uint8_t* S, uint8_t* D, int32_t N) {
  const __m256i Swap = _mm256_broadcastsi128_si256(SwapBytesRB());
  int32_t I = 0;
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
CONVERSION_AVX2 int32_t WordsToHalvesAvx2(const uint8_t* S, uint8_t* D, int32_t N) {
  const __m256i SwapMask = _mm256_broadcastsi128_si256(SwapWordsRB());
  int32_t I = 0;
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
CONVERSION_F16C int32_t HalvesToWordsVector(const uint8_t* S, uint8_t* D, int32_t N) {
  const __m256d Scale = _mm256_set1_pd(65535.0);
  int32_t I = 0;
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
CONVERSION_F16C int32_t HalvesToArgbVector(const uint8_t* S, uint8_t* D, int32_t N) {
  const __m256 Times255 = _mm256_set1_ps(255.0f), One = _mm256_set1_ps(1.0f);
  const __m256 CarryFrom = _mm256_set1_ps(static_cast<float>((1 << 24) - 32640) / static_cast<float>(1 << 24));
  int32_t I = 0;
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
CONVERSION_F16C int32_t WordsToGray8Vector(const uint8_t* S, uint8_t* D, int32_t N) {
  using TSrc = TLayout<4, SrcSwap>;
  const __m256 F0 = _mm256_set1_ps(SrcSwap ? WeightR : WeightB), F1 = _mm256_set1_ps(WeightG);
  const __m256 F2 = _mm256_set1_ps(SrcSwap ? WeightB : WeightR);
  const __m256 Scale = _mm256_set1_ps(1.0f / 257.0f), Offset = _mm256_set1_ps(1.0f / 514.0f);
  int32_t I = 0;
  for (; I + 8 <= N; I += 8, S += 64, D += 8) {
    __m256 C0, C1, C2;
    GatherPlanes(S, C0, C1, C2, WordsAsFloats);
    const __m256 Value = _mm256_add_ps(_mm256_mul_ps(WeightedPlanes(C0, C1, C2, F0, F1, F2), Scale), Offset);
    if (StoreFloorsAwayFromIntegers(Value, D)) continue;
    for (int K = 0; K < 8; ++K) {
      uint16_t In[4];
      std::memcpy(In, S + 8 * K, sizeof(In));
      D[K] = WordToByte(static_cast<uint16_t>(WeightedGray(In[TSrc::R], In[TSrc::G], In[TSrc::B])));
    }
  }
  return I;
}
#endif  // CONVERSION_X86

// The pixels of a 16-bit or half source that a vector body left (Done of
// them done): a short rest through the scalar rule, a long one (no vector
// body on this processor) through a table of the rule over all 65536 values.
template <bool SrcSwap, typename DstT, int DstCh, bool DstSwap, typename TRule>
void FinishRows(const TConvertArgs& A, int32_t Done, TRule Rule, const DstT* (*Table)()) {
  const int32_t N = A.N - Done;
  const uint8_t* S = A.Src + 8 * ptrdiff_t(Done);
  uint8_t* D = A.Dst + DstCh * sizeof(DstT) * ptrdiff_t(Done);
  if (N < 256) {
    MapChannelRows<uint16_t, 4, SrcSwap, DstT, DstCh, DstSwap>(S, D, N, 0, Rule);
  } else {
    const DstT* Values = Table();
    MapChannelRows<uint16_t, 4, SrcSwap, DstT, DstCh, DstSwap>(S, D, N, 0,
                                                               [Values](uint16_t V) { return Values[V]; });
  }
}

// Runs a pair through ifA8R8G8B8 a block at a time, First into a buffer that
// stays in the first-level cache and Second out of it. Both steps give the
// general path's bytes for their pair, and the ARGB step loses nothing the
// pair keeps, so the composition gives the pair's bytes.
void ViaArgbBlocks(const TConvertArgs& A, TConverter First, TConverter Second) {
  constexpr int32_t BlockPixels = 512;
  alignas(16) uint8_t Block[BlockPixels * 4];
  const TImageFormatInfo& Argb = *GetFormatInfo(ifA8R8G8B8);
  const int32_t SB = A.SI.BytesPerPixel, DB = A.DI.BytesPerPixel;
  for (int32_t I = 0; I < A.N; I += BlockPixels) {
    const int32_t N = A.N - I < BlockPixels ? A.N - I : BlockPixels;
    First(TConvertArgs{A.Src + ptrdiff_t(SB) * I, Block, N, A.SI, Argb, A.SrcPal, nullptr});
    Second(TConvertArgs{Block, A.Dst + ptrdiff_t(DB) * I, N, Argb, A.DI, nullptr, A.DstPal});
  }
}

// ifA8R8G8B8 (4), ifR8G8B8 (3) or ifGray8 (1) into a 16-bit or half format.
template <int SrcCh, bool DstSwap>
void Bytes8ToWords(const TConvertArgs& A) {
  if constexpr (SrcCh == 4) {
    int32_t I = 0;
#if CONVERSION_X86
    if (HasSsse3()) I = ArgbToWordsVector<DstSwap>(A.Src, A.Dst, A.N);
#endif
    MapChannelRows<uint8_t, 4, false, uint16_t, 4, DstSwap>(A.Src + 4 * ptrdiff_t(I), A.Dst + 8 * ptrdiff_t(I),
                                                            A.N - I, 255, ByteToWord);
  } else if (HasSsse3()) {
    ViaArgbBlocks(A, SrcCh == 3 ? Rgb24ToArgb : Gray8ToRgb<4, 255>, Bytes8ToWords<4, DstSwap>);
  } else {
    MapChannelRows<uint8_t, SrcCh, false, uint16_t, 4, DstSwap>(A.Src, A.Dst, A.N, 255, ByteToWord);
  }
}
template <int SrcCh, bool DstSwap>
void Bytes8ToHalves(const TConvertArgs& A) {
  const uint16_t* Table = ByteToHalfTable();
  auto Map = [Table](uint8_t V) { return Table[V]; };
  if constexpr (SrcCh == 4) {
    int32_t I = 0;
#if CONVERSION_X86
    if (CpuHas(TCpuFeature::Avx2) && SmallWordsAreExact())
      I = ArgbToHalvesAvx2<DstSwap>(A.Src, A.Dst, A.N);
    else if (HasSsse3() && SmallWordsAreExact())
      I = ArgbToHalvesVector<DstSwap>(A.Src, A.Dst, A.N);
#endif
    MapChannelRows<uint8_t, 4, false, uint16_t, 4, DstSwap>(A.Src + 4 * ptrdiff_t(I), A.Dst + 8 * ptrdiff_t(I),
                                                            A.N - I, 255, Map);
  } else if (HasSsse3()) {
    ViaArgbBlocks(A, SrcCh == 3 ? Rgb24ToArgb : Gray8ToRgb<4, 255>, Bytes8ToHalves<4, DstSwap>);
  } else {
    MapChannelRows<uint8_t, SrcCh, false, uint16_t, 4, DstSwap>(A.Src, A.Dst, A.N, 255, Map);
  }
}

// A 16-bit or half format into ifA8R8G8B8/ifX8R8G8B8 (4) or ifR8G8B8 (3).
template <bool SrcSwap, int DstCh>
void WordsToBytes8(const TConvertArgs& A) {
  if constexpr (DstCh == 4) {
    int32_t I = 0;
#if CONVERSION_X86
    if (HasSsse3()) I = WordsToArgbVector<SrcSwap>(A.Src, A.Dst, A.N);
#endif
    MapChannelRows<uint16_t, 4, SrcSwap, uint8_t, 4, false>(A.Src + 8 * ptrdiff_t(I), A.Dst + 4 * ptrdiff_t(I),
                                                            A.N - I, 0, WordToByte);
  } else if (HasSsse3()) {
    ViaArgbBlocks(A, WordsToBytes8<SrcSwap, 4>, Rgb32ToRgb24);
  } else {
    MapChannelRows<uint16_t, 4, SrcSwap, uint8_t, DstCh, false>(A.Src, A.Dst, A.N, 0, WordToByte);
  }
}
template <bool SrcSwap, int DstCh>
void HalvesToBytes8(const TConvertArgs& A) {
  if (DstCh == 3 && CpuHasF16c() && HasSsse3()) {
    ViaArgbBlocks(A, HalvesToBytes8<SrcSwap, 4>, Rgb32ToRgb24);
    return;
  }
  int32_t I = 0;
#if CONVERSION_X86
  if (DstCh == 4 && CpuHasF16c()) I = HalvesToArgbVector<SrcSwap>(A.Src, A.Dst, A.N);
#endif
  FinishRows<SrcSwap, uint8_t, DstCh, false>(A, I, HalfToByte, HalfToByteTable);
}

// Between the 16-bit and half formats, in either channel order.
template <bool SrcSwap, bool DstSwap>
void WordsToHalves(const TConvertArgs& A) {
  int32_t I = 0;
#if CONVERSION_X86
  if (CpuHas(TCpuFeature::Avx2) && SmallWordsAreExact())
    I = WordsToHalvesAvx2<SrcSwap != DstSwap>(A.Src, A.Dst, A.N);
  else if (HasSsse3() && SmallWordsAreExact())
    I = WordsToHalvesVector<SrcSwap != DstSwap>(A.Src, A.Dst, A.N);
#endif
  FinishRows<SrcSwap, uint16_t, 4, DstSwap>(A, I, WordToHalf, WordToHalfTable);
}
template <bool SrcSwap, bool DstSwap>
void HalvesToWords(const TConvertArgs& A) {
  int32_t I = 0;
#if CONVERSION_X86
  if (CpuHasF16c() && HasSsse3()) I = HalvesToWordsVector<SrcSwap != DstSwap>(A.Src, A.Dst, A.N);
#endif
  FinishRows<SrcSwap, uint16_t, 4, DstSwap>(A, I, HalfToWord, HalfToWordTable);
}

// 16-bit channels into ifGray8: the rounded weighted gray at 16 bits, scaled
// down.
template <bool SrcSwap>
void WordsToGray8(const TConvertArgs& A) {
  using TSrc = TLayout<4, SrcSwap>;
  int32_t I = 0;
#if CONVERSION_X86
  if (CpuHasF16c()) I = WordsToGray8Vector<SrcSwap>(A.Src, A.Dst, A.N);
#endif
  const uint8_t* S = A.Src + 8 * ptrdiff_t(I);
  for (; I < A.N; ++I, S += 8) {
    uint16_t In[4];
    std::memcpy(In, S, sizeof(In));
    A.Dst[I] = WordToByte(static_cast<uint16_t>(WeightedGray(In[TSrc::R], In[TSrc::G], In[TSrc::B])));
  }
}

#if CONVERSION_X86

// Eight half pixels into ifGray8. The clamped channels are multiples of
// 2^-24 in [0, 1] and the weights multiples of 2^-27 below 1, so in double
// every product and the weighted sum S are exact: the general path's
// extended-precision sum is this same number. Its one rounding step, S x 65535
// to 64 bits and then to an integer, is followed exactly by rounding
// H = S x 65535 in double to the nearest integer, unless H lies on a half:
// otherwise H is at least half a double's unit from the half, so the 64-bit
// value cannot reach it either. Groups with such a tie (rare: none in
// billions of random triples) go the general way.
//
// Most groups need less. The byte is floor(n / 257) for that 16-bit gray n,
// which is floor(255 S + 1/514) whenever 65535 S is not within a 64-bit unit
// of a half below a multiple of 257. In float, 255 S + 1/514 comes within
// 2^-13 of the true value (three products, two sums, the scaling and the
// offset each round by at most half a unit); where every pixel's value lies
// 2^-12 or more from an integer its floor is the byte and the value is far
// from any such half, and only the other groups take the exact way above.
template <bool SrcSwap>
CONVERSION_F16C int32_t HalvesToGray8Vector(const TConvertArgs& A) {
  constexpr double WR = WeightR, WG = WeightG, WB = WeightB;
  const __m256d W0 = _mm256_set1_pd(SrcSwap ? WR : WB), W1 = _mm256_set1_pd(WG),
                W2 = _mm256_set1_pd(SrcSwap ? WB : WR);
  const __m256d Half = _mm256_set1_pd(0.5), Scale = _mm256_set1_pd(65535.0), SignMask = _mm256_set1_pd(-0.0);
  const __m128i Down = _mm_set1_epi16(static_cast<int16_t>(0xFF01));  // W x 255 / 65535 = (W x 0xFF01) >> 24
  const __m256 F0 = _mm256_set1_ps(SrcSwap ? WeightR : WeightB), F1 = _mm256_set1_ps(WeightG);
  const __m256 F2 = _mm256_set1_ps(SrcSwap ? WeightB : WeightR);
  const __m256 Times255 = _mm256_set1_ps(255.0f), Offset = _mm256_set1_ps(1.0f / 514.0f);
  const uint8_t* S = A.Src;
  uint8_t* D = A.Dst;
  int32_t I = 0;
  for (; I + 8 <= A.N; I += 8, S += 64, D += 8) {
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
      FloatToGray(TConvertArgs{S, D, 8, A.SI, A.DI, A.SrcPal, A.DstPal});
      continue;
    }
    const __m128i Gray16 = _mm_packus_epi32(_mm256_cvtpd_epi32(Nearest[0]), _mm256_cvtpd_epi32(Nearest[1]));
    const __m128i Gray8 = _mm_srli_epi16(_mm_mulhi_epu16(Gray16, Down), 8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(D), _mm_packus_epi16(Gray8, Gray8));
  }
  return I;
}
#endif  // CONVERSION_X86

template <bool SrcSwap>
void HalvesToGray8(const TConvertArgs& A) {
  int32_t I = 0;
#if CONVERSION_X86
  if (CpuHasF16c()) I = HalvesToGray8Vector<SrcSwap>(A);
#endif
  if (I < A.N)
    FloatToGray(TConvertArgs{A.Src + 8 * ptrdiff_t(I), A.Dst + I, A.N - I, A.SI, A.DI, A.SrcPal, A.DstPal});
}

// What a loop promises about its target beyond the bytes it writes.
constexpr uint8_t FillsTarget = 1;  // writes every byte: the target need not be zeroed
constexpr uint8_t InPlace = 2;      // same size, each pixel read before it is written

struct TFastPath {
  TImageFormat Src, Dst;
  TConverter Run;
  uint8_t Traits = 0;
};

constexpr TFastPath FastPaths[] = {
    {ifR8G8B8, ifA8R8G8B8, Rgb24ToArgb},
    {ifR8G8B8, ifX8R8G8B8, Rgb24ToXrgb},
    {ifA8R8G8B8, ifR8G8B8, Rgb32ToRgb24},
    {ifX8R8G8B8, ifR8G8B8, Rgb32ToRgb24},
    {ifA8R8G8B8, ifX8R8G8B8, Copy32},
    {ifX8R8G8B8, ifA8R8G8B8, Xrgb32ToArgb},
    {ifR8G8B8, ifGray8, RgbToGray8<3>},
    {ifA8R8G8B8, ifGray8, RgbToGray8<4>},
    {ifX8R8G8B8, ifGray8, RgbToGray8<4>},
    {ifR8G8B8, ifA8Gray8, RgbToA8Gray8<3, false>},
    {ifA8R8G8B8, ifA8Gray8, RgbToA8Gray8<4, true>},
    {ifX8R8G8B8, ifA8Gray8, RgbToA8Gray8<4, false>},
    {ifGray8, ifR8G8B8, Gray8ToRgb<3, 0>},
    {ifGray8, ifA8R8G8B8, Gray8ToRgb<4, 255>},
    {ifGray8, ifX8R8G8B8, Gray8ToRgb<4, 0>},
    {ifA8Gray8, ifR8G8B8, A8Gray8ToRgb<3>},
    {ifA8Gray8, ifA8R8G8B8, A8Gray8ToRgb<4>},
    {ifA8Gray8, ifX8R8G8B8, A8Gray8ToRgb<4>},
    {ifGray8, ifA8Gray8, Gray8ToA8Gray8},
    {ifA8Gray8, ifGray8, A8Gray8ToGray8},
    {ifGray8, ifGray16, Gray8ToGray16},
    {ifGray16, ifGray8, Gray16ToGray8},
    {ifA32R32G32B32F, ifA8R8G8B8, FloatRgbaTo8Bit<false, 4>},
    {ifA32R32G32B32F, ifX8R8G8B8, FloatRgbaTo8Bit<false, 4>},
    {ifA32R32G32B32F, ifR8G8B8, FloatRgbaTo8Bit<false, 3>},
    {ifA32B32G32R32F, ifA8R8G8B8, FloatRgbaTo8Bit<true, 4>},
    {ifA32B32G32R32F, ifX8R8G8B8, FloatRgbaTo8Bit<true, 4>},
    {ifA32B32G32R32F, ifR8G8B8, FloatRgbaTo8Bit<true, 3>},
    // The 16-bit (W) and half (H) formats, both channel orders.
    {ifA8R8G8B8, ifA16R16G16B16, Bytes8ToWords<4, false>, FillsTarget},
    {ifA8R8G8B8, ifA16B16G16R16, Bytes8ToWords<4, true>, FillsTarget},
    {ifR8G8B8, ifA16R16G16B16, Bytes8ToWords<3, false>, FillsTarget},
    {ifR8G8B8, ifA16B16G16R16, Bytes8ToWords<3, true>, FillsTarget},
    {ifGray8, ifA16R16G16B16, Bytes8ToWords<1, false>, FillsTarget},
    {ifGray8, ifA16B16G16R16, Bytes8ToWords<1, true>, FillsTarget},
    {ifA8R8G8B8, ifA16R16G16B16F, Bytes8ToHalves<4, false>, FillsTarget},
    {ifA8R8G8B8, ifA16B16G16R16F, Bytes8ToHalves<4, true>, FillsTarget},
    {ifR8G8B8, ifA16R16G16B16F, Bytes8ToHalves<3, false>, FillsTarget},
    {ifR8G8B8, ifA16B16G16R16F, Bytes8ToHalves<3, true>, FillsTarget},
    {ifGray8, ifA16R16G16B16F, Bytes8ToHalves<1, false>, FillsTarget},
    {ifGray8, ifA16B16G16R16F, Bytes8ToHalves<1, true>, FillsTarget},
    {ifA16R16G16B16, ifA8R8G8B8, WordsToBytes8<false, 4>, FillsTarget},
    {ifA16R16G16B16, ifX8R8G8B8, WordsToBytes8<false, 4>, FillsTarget},
    {ifA16R16G16B16, ifR8G8B8, WordsToBytes8<false, 3>, FillsTarget},
    {ifA16B16G16R16, ifA8R8G8B8, WordsToBytes8<true, 4>, FillsTarget},
    {ifA16B16G16R16, ifX8R8G8B8, WordsToBytes8<true, 4>, FillsTarget},
    {ifA16B16G16R16, ifR8G8B8, WordsToBytes8<true, 3>, FillsTarget},
    {ifA16R16G16B16F, ifA8R8G8B8, HalvesToBytes8<false, 4>, FillsTarget},
    {ifA16R16G16B16F, ifX8R8G8B8, HalvesToBytes8<false, 4>, FillsTarget},
    {ifA16R16G16B16F, ifR8G8B8, HalvesToBytes8<false, 3>, FillsTarget},
    {ifA16B16G16R16F, ifA8R8G8B8, HalvesToBytes8<true, 4>, FillsTarget},
    {ifA16B16G16R16F, ifX8R8G8B8, HalvesToBytes8<true, 4>, FillsTarget},
    {ifA16B16G16R16F, ifR8G8B8, HalvesToBytes8<true, 3>, FillsTarget},
    {ifA16R16G16B16, ifGray8, WordsToGray8<false>, FillsTarget},
    {ifA16B16G16R16, ifGray8, WordsToGray8<true>, FillsTarget},
    {ifA16R16G16B16F, ifGray8, HalvesToGray8<false>, FillsTarget},
    {ifA16B16G16R16F, ifGray8, HalvesToGray8<true>, FillsTarget},
    {ifA16R16G16B16, ifA16R16G16B16F, WordsToHalves<false, false>, FillsTarget | InPlace},
    {ifA16R16G16B16, ifA16B16G16R16F, WordsToHalves<false, true>, FillsTarget | InPlace},
    {ifA16B16G16R16, ifA16R16G16B16F, WordsToHalves<true, false>, FillsTarget | InPlace},
    {ifA16B16G16R16, ifA16B16G16R16F, WordsToHalves<true, true>, FillsTarget | InPlace},
    {ifA16R16G16B16F, ifA16R16G16B16, HalvesToWords<false, false>, FillsTarget | InPlace},
    {ifA16R16G16B16F, ifA16B16G16R16, HalvesToWords<false, true>, FillsTarget | InPlace},
    {ifA16B16G16R16F, ifA16R16G16B16, HalvesToWords<true, false>, FillsTarget | InPlace},
    {ifA16B16G16R16F, ifA16B16G16R16, HalvesToWords<true, true>, FillsTarget | InPlace},
};

// Rows: source family; columns: destination family.
constexpr TConverter FamilyConverters[4][4] = {
    /* indexed */ {IndexCopy, PaletteToAny, PaletteToAny, PaletteToAny},
    /* gray    */ {GrayToIndexed, GrayToGray, GrayToFloat, GrayToChannel},
    /* float   */ {ReduceColors, FloatToGray, FloatToFloat, FloatToChannel},
    /* channel */ {ReduceColors, ChannelToGray, ChannelToFloat, ChannelToChannel},
};

TConverter PickConverter(const TImageFormatInfo& SI, const TImageFormatInfo& DI) {
  for (const TFastPath& F : FastPaths)
    if (F.Src == SI.Format && F.Dst == DI.Format) return F.Run;
  return FamilyConverters[FamilyOf(SI)][FamilyOf(DI)];
}

}  // namespace

namespace {

void Convert(const void* Src, void* Dst, int32_t NumPixels, const TImageFormatInfo& SrcInfo,
             const TImageFormatInfo& DstInfo, const TColor32Rec* SrcPal, TColor32Rec* DstPal, bool General) {
  IMAGING_ASSERT(!SrcInfo.IsSpecial && !DstInfo.IsSpecial, "ImagingFormats",
                 "block formats are converted by ConvertBlockFormat");
  IMAGING_ASSERT(SrcInfo.BytesPerPixel > 0 && DstInfo.BytesPerPixel > 0, "ImagingFormats",
                 "pixel formats without bytes per pixel cannot be converted");
  IMAGING_ASSERT(!SrcInfo.IsIndexed || SrcPal != nullptr, "ImagingFormats", "indexed source needs a palette");
  IMAGING_ASSERT(!DstInfo.IsIndexed || DstPal != nullptr, "ImagingFormats",
                 "indexed destination needs a palette");
  if (NumPixels <= 0) return;
  if (SrcInfo.Format == DstInfo.Format) {
    std::memcpy(Dst, Src, static_cast<size_t>(NumPixels) * static_cast<size_t>(SrcInfo.BytesPerPixel));
    if (SrcInfo.PaletteEntries > 0)
      std::memcpy(DstPal, SrcPal, static_cast<size_t>(SrcInfo.PaletteEntries) * sizeof(TColor32Rec));
    return;
  }
  const TConvertArgs Args{static_cast<const uint8_t*>(Src), static_cast<uint8_t*>(Dst), NumPixels, SrcInfo, DstInfo,
                          SrcPal, DstPal};
  const TConverter Run =
      General ? FamilyConverters[FamilyOf(SrcInfo)][FamilyOf(DstInfo)] : PickConverter(SrcInfo, DstInfo);
  Run(Args);
}

}  // namespace

void ConvertPixels(const void* Src, void* Dst, int32_t NumPixels, const TImageFormatInfo& SrcInfo,
                   const TImageFormatInfo& DstInfo, const TColor32Rec* SrcPal, TColor32Rec* DstPal) {
  Convert(Src, Dst, NumPixels, SrcInfo, DstInfo, SrcPal, DstPal, false);
}

TConversionTraits ConversionTraits(const TImageFormatInfo& SrcInfo, const TImageFormatInfo& DstInfo) {
  for (const TFastPath& F : FastPaths)
    if (F.Src == SrcInfo.Format && F.Dst == DstInfo.Format)
      return TConversionTraits{(F.Traits & InPlace) != 0, (F.Traits & FillsTarget) != 0};
  return TConversionTraits{};
}

void ConvertPixelsGeneral(const void* Src, void* Dst, int32_t NumPixels, const TImageFormatInfo& SrcInfo,
                          const TImageFormatInfo& DstInfo, const TColor32Rec* SrcPal, TColor32Rec* DstPal) {
  Convert(Src, Dst, NumPixels, SrcInfo, DstInfo, SrcPal, DstPal, true);
}

// ---------------------------------------------------------------------------
// Small pixel routines for the file formats

void Unpack1BitPixels(const void* Src, void* Dst, int32_t Width, int32_t Height, int32_t SrcRowBytes) {
  const uint8_t* S = static_cast<const uint8_t*>(Src);
  uint8_t* D = static_cast<uint8_t*>(Dst);
  for (int32_t Y = 0; Y < Height; ++Y) {
    const uint8_t* Row = S + static_cast<size_t>(Y) * static_cast<size_t>(SrcRowBytes);
    for (int32_t X = 0; X < Width; ++X) *D++ = (Row[X >> 3] >> (7 - (X & 7))) & 1;
  }
}

void Unpack4BitPixels(const void* Src, void* Dst, int32_t Width, int32_t Height, int32_t SrcRowBytes) {
  const uint8_t* S = static_cast<const uint8_t*>(Src);
  uint8_t* D = static_cast<uint8_t*>(Dst);
  for (int32_t Y = 0; Y < Height; ++Y) {
    const uint8_t* Row = S + static_cast<size_t>(Y) * static_cast<size_t>(SrcRowBytes);
    for (int32_t X = 0; X < Width; ++X) *D++ = (X & 1) ? (Row[X >> 1] & 0x0F) : (Row[X >> 1] >> 4);
  }
}

// Byte access keeps these free of alignment assumptions about Data.
bool AnyAlpha16(int32_t NumPixels, const void* Data) {
  const uint8_t* P = static_cast<const uint8_t*>(Data);
  for (int32_t I = 0; I < NumPixels; ++I)
    if (P[static_cast<size_t>(I) * 2 + 1] & 0x80) return true;
  return false;
}

bool AnyAlpha32(int32_t NumPixels, const void* Data) {
  const uint8_t* P = static_cast<const uint8_t*>(Data);
  for (int32_t I = 0; I < NumPixels; ++I)
    if (P[static_cast<size_t>(I) * 4 + 3] != 0) return true;
  return false;
}

}  // namespace imaging
