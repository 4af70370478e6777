// Bulk conversion between the ordinary pixel formats, and the small pixel
// helpers used by the file formats.
//
// A conversion picks one loop per image from the families of the two formats
// (indexed, gray, floating point, channel). The general loops go through the
// family readers and writers of the catalogue; the pairs that every load and
// save meets have their own loops that produce byte for byte what the general
// path would, most with a vector body (ConversionVectors.cpp) for the bulk of
// the row. All of them are one row loop, ForEachPixel, over a pixel rule.
#include <cstring>

#include "ConversionRules.h"
#include "Pixels.h"

namespace imaging {

namespace {

using namespace conversion;

// ---------------------------------------------------------------------------
// The row loop

// Pixel(S, D) writes the pixel at D from the one at S. Where a pair fixes the
// pixel sizes they are constants here once inlined, and the compiler unrolls
// and vectorises as it would a loop written for the pair alone.
template <class TPixel>
__attribute__((always_inline)) inline void ForEachPixel(const uint8_t* S, ptrdiff_t SB, uint8_t* D, ptrdiff_t DB,
                                                        int64_t N, TPixel Pixel) {
  for (int64_t I = 0; I < N; ++I, S += SB, D += DB) Pixel(S, D);
}

struct TConvertArgs {
  const uint8_t* Src;
  uint8_t* Dst;
  int64_t N;
  const TImageFormatInfo& SI;
  const TImageFormatInfo& DI;
  const TColor32Rec* SrcPal;
  TColor32Rec* DstPal;
};

using TConverter = void (*)(const TConvertArgs& A);

// Body (a vector body, or null where the processor has none) over the leading
// pixels, then Rest(S, D, N) over those it left; SB and DB are the pixel sizes.
template <class TRest>
inline void BodyThenRest(const TConvertArgs& A, TRowBody Body, ptrdiff_t SB, ptrdiff_t DB, TRest Rest) {
  const int64_t Done = Body ? Body(A.Src, A.Dst, A.N) : 0;
  Rest(A.Src + SB * Done, A.Dst + DB * Done, A.N - Done);
}

// ---------------------------------------------------------------------------
// Families
//
// The gray, float and channel families each read and write a pixel as one
// working value through the catalogue: a 64-bit gray level with 16-bit alpha,
// four floats, four 16-bit channels. A conversion between them is the row
// loop over read, recast, write.

enum TPixelFamily { pfIndexed, pfGray, pfFloat, pfChannel };

TPixelFamily FamilyOf(const TImageFormatInfo& Info) {
  if (Info.IsIndexed) return pfIndexed;
  if (Info.HasGrayChannel) return pfGray;
  if (Info.IsFloatingPoint) return pfFloat;
  return pfChannel;
}

struct TGrayValue {
  uint64_t Gray;  // full scale 2^64 - 1; the top 16 bits carry 8/16-bit grays
  uint16_t Alpha;
};

inline uint64_t GrayFrom16(uint32_t G16) { return static_cast<uint64_t>(G16) << 48; }
inline uint32_t Gray16Of(uint64_t Gray) { return static_cast<uint32_t>(Gray >> 48); }

template <TPixelFamily Family>
struct TFamily;

template <>
struct TFamily<pfChannel> {
  using TValue = TColorWordRec;
  static TValue Read(const uint8_t* P, const TImageFormatInfo& Info) { return ReadChannelPixel(P, &Info); }
  static void Write(uint8_t* P, const TImageFormatInfo& Info, const TValue& C) { WriteChannelPixel(P, &Info, C); }
};

template <>
struct TFamily<pfGray> {
  using TValue = TGrayValue;
  static TValue Read(const uint8_t* P, const TImageFormatInfo& Info) {
    TGrayValue V;
    ReadGrayPixel(P, &Info, V.Gray, V.Alpha);
    return V;
  }
  static void Write(uint8_t* P, const TImageFormatInfo& Info, const TValue& G) {
    WriteGrayPixel(P, &Info, G.Gray, G.Alpha);
  }
};

template <>
struct TFamily<pfFloat> {
  using TValue = TColorFPRec;
  static TValue Read(const uint8_t* P, const TImageFormatInfo& Info) { return ReadFloatPixel(P, &Info); }
  static void Write(uint8_t* P, const TImageFormatInfo& Info, const TValue& F) { WriteFloatPixel(P, &Info, F); }
};

// One family's working value as another's; within a family it passes as it
// is. SI is the source format.
template <TPixelFamily From, TPixelFamily To>
typename TFamily<To>::TValue Recast(const typename TFamily<From>::TValue& V, const TImageFormatInfo&) {
  return V;
}

template <>
TGrayValue Recast<pfChannel, pfGray>(const TColorWordRec& C, const TImageFormatInfo&) {
  return TGrayValue{GrayFrom16(WeightedGray(C.R, C.G, C.B)), C.A};
}

template <>
TColorFPRec Recast<pfChannel, pfFloat>(const TColorWordRec& C, const TImageFormatInfo&) {
  TColorFPRec F;
  F.B = C.B * Inv65535;
  F.G = C.G * Inv65535;
  F.R = C.R * Inv65535;
  F.A = C.A * Inv65535;
  return F;
}

template <>
TColorWordRec Recast<pfGray, pfChannel>(const TGrayValue& G, const TImageFormatInfo&) {
  TColorWordRec C;
  C.B = C.G = C.R = static_cast<uint16_t>(Gray16Of(G.Gray));
  C.A = G.Alpha;
  return C;
}

template <>
TColorFPRec Recast<pfGray, pfFloat>(const TGrayValue& G, const TImageFormatInfo&) {
  TColorFPRec F;
  F.B = F.G = F.R = Gray16Of(G.Gray) * Inv65535;
  F.A = G.Alpha * Inv65535;
  return F;
}

template <>
TColorWordRec Recast<pfFloat, pfChannel>(const TColorFPRec& F, const TImageFormatInfo&) {
  TColorWordRec C;
  C.B = FloatToWord(Clamp01(F.B));
  C.G = FloatToWord(Clamp01(F.G));
  C.R = FloatToWord(Clamp01(F.R));
  C.A = FloatToWord(Clamp01(F.A));
  return C;
}

// A one-channel float already is the gray level; the weights, which sum to a
// little over 1, could round it one step up.
template <>
TGrayValue Recast<pfFloat, pfGray>(const TColorFPRec& Value, const TImageFormatInfo& SI) {
  TColorFPRec F = Value;
  for (float& Ch : F.Channels) Ch = Clamp01(Ch);
  return TGrayValue{GrayFrom16(SI.ChannelCount == 1 ? FloatToWord(F.R) : FloatGrayToWord(F)), FloatToWord(F.A)};
}

template <TPixelFamily From, TPixelFamily To>
void FamilyRows(const TConvertArgs& A) {
  ForEachPixel(A.Src, A.SI.BytesPerPixel, A.Dst, A.DI.BytesPerPixel, A.N, [&A](const uint8_t* S, uint8_t* D) {
    TFamily<To>::Write(D, A.DI, Recast<From, To>(TFamily<From>::Read(S, A.SI), A.SI));
  });
}

void ReduceColors(const TConvertArgs& A) {
  ReduceToPalette(A.N, A.Src, A.Dst, A.SI, A.DI, A.DI.PaletteEntries, QuantizeMask(), A.DstPal, ReduceAll);
}

// ---------------------------------------------------------------------------
// Into and out of indexed formats

void GrayToIndexed(const TConvertArgs& A) {
  const int32_t Entries = A.DI.PaletteEntries;
  int32_t Bits = 0;
  while ((int32_t(1) << (Bits + 1)) <= Entries) ++Bits;
  for (int32_t I = 0; I < Entries; ++I) {
    const uint8_t V = static_cast<uint8_t>(I);
    A.DstPal[I].B = A.DstPal[I].G = A.DstPal[I].R = V;
    A.DstPal[I].A = 255;
  }
  if (A.SI.Format == ifGray8 && A.DI.BytesPerPixel == 1 && Bits == 8) {
    std::memcpy(A.Dst, A.Src, static_cast<size_t>(A.N));
    return;
  }
  ForEachPixel(A.Src, A.SI.BytesPerPixel, A.Dst, A.DI.BytesPerPixel, A.N, [&](const uint8_t* S, uint8_t* D) {
    WriteIndexPixel(D, &A.DI, Gray16Of(TFamily<pfGray>::Read(S, A.SI).Gray) >> (16 - Bits));
  });
}

void IndexCopy(const TConvertArgs& A) {
  const int32_t SB = A.SI.BytesPerPixel, DB = A.DI.BytesPerPixel;
  if (SB == 1 && DB == 1)
    std::memcpy(A.Dst, A.Src, static_cast<size_t>(A.N));
  else
    ForEachPixel(A.Src, SB, A.Dst, DB, A.N,
                 [&A](const uint8_t* S, uint8_t* D) { WriteIndexPixel(D, &A.DI, ReadIndexPixel(S, &A.SI)); });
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
        TFamily<pfChannel>::Write(D, DI, C);
      }
      break;
    case pfGray: {
      const uint32_t G = WeightedGray(P.R, P.G, P.B);
      if (SI.Format == ifIndex8 && DI.Format == ifGray8)
        D[0] = static_cast<uint8_t>(G);
      else
        WriteGrayPixel(D, &DI, GrayFrom16(G * 65535 / 255), static_cast<uint16_t>(P.A << 8));
      break;
    }
    case pfFloat: {
      TColorFPRec F;
      F.B = P.B * Inv255;
      F.G = P.G * Inv255;
      F.R = P.R * Inv255;
      F.A = P.A * Inv255;
      TFamily<pfFloat>::Write(D, DI, F);
      break;
    }
    case pfIndexed:
      break;
  }
}

template <int Bytes>
void CopyFromTable(const uint8_t* S, uint8_t* D, int64_t N, const uint8_t (*Table)[16]) {
  ForEachPixel(S, 1, D, Bytes, N, [Table](const uint8_t* P, uint8_t* Q) { std::memcpy(Q, Table[*P], Bytes); });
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
  ForEachPixel(A.Src, A.SI.BytesPerPixel, A.Dst, DB, A.N, [&](const uint8_t* S, uint8_t* D) {
    const uint32_t Index = ReadIndexPixel(S, &A.SI);
    if (Index < 256) {
      std::memcpy(D, Table[Index], static_cast<size_t>(DB));
    } else {
      TColor32Rec P{};
      if (A.SrcPal && Index < static_cast<uint32_t>(A.SI.PaletteEntries)) P = A.SrcPal[Index];
      PaletteEntryToPixel(P, D, A.SI, A.DI);
    }
  });
}

// ---------------------------------------------------------------------------
// Pairs of fixed pixel sizes
//
// A pair's loop is its vector body (if any) over the leading groups and its
// pixel rule over the rest; the rules are the reference the bodies are tested
// against.

using TPixelRule = void (*)(const uint8_t* S, uint8_t* D);

template <TRowBody TVectorBodies::*Body, int SB, int DB, TPixelRule Pixel>
void FixedRows(const TConvertArgs& A) {
  TRowBody Run = nullptr;
  if constexpr (Body != nullptr) Run = VectorBodies().*Body;
  BodyThenRest(A, Run, SB, DB, [](const uint8_t* S, uint8_t* D, int64_t N) {
    ForEachPixel(S, SB, D, DB, N, [](const uint8_t* P, uint8_t* Q) { Pixel(P, Q); });
  });
}

// Most pairs between the 8-bit formats only move bytes. Byte K of the
// destination is source byte Map[K], or one of these constants.
constexpr int Zero = -1, Full = -2;

template <int From>
inline uint8_t ByteOf(const uint8_t* S) {
  if constexpr (From >= 0)
    return S[From];
  else
    return From == Zero ? 0 : 255;
}

template <int... Map>
inline void MoveBytes(const uint8_t* S, uint8_t* D) {
  int K = 0;
  ((D[K++] = ByteOf<Map>(S)), ...);
}

template <TRowBody TVectorBodies::*Body, int SB, int... Map>
constexpr TConverter ByteRows = FixedRows<Body, SB, sizeof...(Map), MoveBytes<Map...>>;

// Used on their own below as the steps of longer pairs.
constexpr TConverter Rgb24ToArgb = ByteRows<&TVectorBodies::Rgb24ToArgb, 3, 0, 1, 2, Full>;
constexpr TConverter Gray8ToArgb = ByteRows<&TVectorBodies::Gray8ToArgb, 1, 0, 0, 0, Full>;
constexpr TConverter Rgb32ToRgb24 = ByteRows<&TVectorBodies::Rgb32ToRgb24, 4, 0, 1, 2>;

// ifA8R8G8B8 into ifX8R8G8B8 takes the general path, which keeps the alpha in
// the unused byte: a plain copy.
void Copy32(const TConvertArgs& A) { std::memcpy(A.Dst, A.Src, static_cast<size_t>(A.N) * 4); }

// Three or four bytes B, G, R (and alpha) into ifGray8.
inline void GrayOfBytes(const uint8_t* S, uint8_t* D) {
  D[0] = static_cast<uint8_t>(WeightedGray(S[2], S[1], S[0]));
}

// Into ifA8Gray8 the general path runs at 16 bits: the channels are widened
// x257, the gray rounded at 16 bits, then scaled back down with truncation.
template <bool SrcAlpha>
inline void A8GrayOfBytes(const uint8_t* S, uint8_t* D) {
  D[0] = static_cast<uint8_t>(WeightedGray(S[2] * 257u, S[1] * 257u, S[0] * 257u) * 255 / 65535);
  D[1] = SrcAlpha ? S[3] : 255;
}

// Four-channel 32-bit floats into 8-bit channels: clamped, rounded at 16 bits
// and scaled down, as the general float-to-channel path does. Memory order is
// B, G, R, A, or R, G, B, A for the swapped formats; the unused byte of
// ifX8R8G8B8 receives the alpha like any 4-byte channel write.
inline uint8_t FloatToByteVia16(float V) { return static_cast<uint8_t>(FloatToWord(Clamp01(V)) * 255u / 65535u); }

template <bool Swapped, int DB>
inline void FloatsToBytes(const uint8_t* S, uint8_t* D) {
  float C[4];
  std::memcpy(C, S, sizeof(C));
  D[0] = FloatToByteVia16(Swapped ? C[2] : C[0]);
  D[1] = FloatToByteVia16(C[1]);
  D[2] = FloatToByteVia16(Swapped ? C[0] : C[2]);
  if constexpr (DB == 4) D[3] = FloatToByteVia16(C[3]);
}

// The compiler's vector form of this loop (64-bit products pieced together
// from 32-bit ones) is slower than the scalar one. Only gcc knows the
// attribute.
#if defined(__clang__)
#define TAVISKER_SCALAR_LOOP
#else
#define TAVISKER_SCALAR_LOOP __attribute__((optimize("no-tree-vectorize")))
#endif
template <int SB, bool SrcAlpha>
TAVISKER_SCALAR_LOOP void RgbToA8Gray8(const TConvertArgs& A) {
  ForEachPixel(A.Src, SB, A.Dst, 2, A.N, [](const uint8_t* S, uint8_t* D) { A8GrayOfBytes<SrcAlpha>(S, D); });
}

template <bool Swapped, int DB>
constexpr TConverter FloatRgbaTo8Bit = FixedRows<nullptr, 16, DB, FloatsToBytes<Swapped, DB>>;

// ---------------------------------------------------------------------------
// Pairs with the 16-bit and half-float four-channel formats
//
// Every channel of these pairs is a function of one source channel alone: the
// scalar rests and processors without the vector units use the per-channel
// rule, or a table made once from it. Gray destinations mix the channels and
// have their own rules.

// Maps each channel through Map; a source without alpha reads as Opaque (the
// source's full scale, whose image under Map is the alpha the general path
// writes). Loads and stores go through memcpy: rows need not be aligned.
template <typename SrcT, int SrcCh, bool SrcSwap, typename DstT, int DstCh, bool DstSwap, typename TMap>
inline void MapChannelRows(const uint8_t* S, uint8_t* D, int64_t N, SrcT Opaque, TMap Map) {
  using TSrc = TLayout<SrcCh, SrcSwap>;
  using TDst = TLayout<DstCh, DstSwap>;
  ForEachPixel(S, SrcCh * sizeof(SrcT), D, DstCh * sizeof(DstT), N, [&](const uint8_t* P, uint8_t* Q) {
    SrcT In[4];
    std::memcpy(In, P, SrcCh * sizeof(SrcT));
    DstT Out[4];
    Out[TDst::B] = Map(In[TSrc::B]);
    Out[TDst::G] = Map(In[TSrc::G]);
    Out[TDst::R] = Map(In[TSrc::R]);
    if constexpr (DstCh == 4) Out[3] = Map(SrcCh == 4 ? In[3] : Opaque);
    std::memcpy(Q, Out, DstCh * sizeof(DstT));
  });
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

// A 16-bit or half source into DstCh channels of DstT: Body over the leading
// groups, then a short rest through the scalar rule and a long one (no body on
// this processor) through a table of the rule over all 65536 values.
template <bool SrcSwap, typename DstT, int DstCh, bool DstSwap, typename TRule>
void WideRows(const TConvertArgs& A, TRowBody Body, TRule Rule, const DstT* (*Table)()) {
  BodyThenRest(A, Body, 8, DstCh * sizeof(DstT), [&](const uint8_t* S, uint8_t* D, int64_t N) {
    if (N < 256) {
      MapChannelRows<uint16_t, 4, SrcSwap, DstT, DstCh, DstSwap>(S, D, N, 0, Rule);
    } else {
      const DstT* Values = Table();
      MapChannelRows<uint16_t, 4, SrcSwap, DstT, DstCh, DstSwap>(S, D, N, 0,
                                                                 [Values](uint16_t V) { return Values[V]; });
    }
  });
}

// Runs a pair through ifA8R8G8B8 a block at a time, First into a buffer that
// stays in the first-level cache and Second out of it. Both steps give the
// general path's bytes for their pair, and the ARGB step loses nothing the
// pair keeps, so the composition gives the pair's bytes.
void ViaArgbBlocks(const TConvertArgs& A, TConverter First, TConverter Second) {
  constexpr int64_t BlockPixels = 512;
  alignas(16) uint8_t Block[BlockPixels * 4];
  const TImageFormatInfo& Argb = *GetFormatInfo(ifA8R8G8B8);
  const ptrdiff_t SB = A.SI.BytesPerPixel, DB = A.DI.BytesPerPixel;
  for (int64_t I = 0; I < A.N; I += BlockPixels) {
    const int64_t N = A.N - I < BlockPixels ? A.N - I : BlockPixels;
    First(TConvertArgs{A.Src + SB * I, Block, N, A.SI, Argb, A.SrcPal, nullptr});
    Second(TConvertArgs{Block, A.Dst + DB * I, N, Argb, A.DI, nullptr, A.DstPal});
  }
}

// ifA8R8G8B8 (4), ifR8G8B8 (3) or ifGray8 (1) into a 16-bit (Halves false) or
// half format. The narrower sources go through ARGB where its step has a
// body. Bytes reach halves through a table of all 256.
template <int SrcCh, bool DstSwap, bool Halves>
void Bytes8ToWide(const TConvertArgs& A) {
  const TVectorBodies& Bodies = VectorBodies();
  const TRowBody Body = Halves ? Bodies.ArgbToHalves[DstSwap] : Bodies.ArgbToWords[DstSwap];
  const uint16_t* Table = Halves ? ByteToHalfTable() : nullptr;
  auto Map = [=](uint8_t V) {
    if constexpr (Halves)
      return Table[V];
    else
      return ByteToWord(V);
  };
  if constexpr (SrcCh == 4) {
    BodyThenRest(A, Body, 4, 8, [Map](const uint8_t* S, uint8_t* D, int64_t N) {
      MapChannelRows<uint8_t, 4, false, uint16_t, 4, DstSwap>(S, D, N, 255, Map);
    });
  } else if (Body) {
    ViaArgbBlocks(A, SrcCh == 3 ? Rgb24ToArgb : Gray8ToArgb, Bytes8ToWide<4, DstSwap, Halves>);
  } else {
    MapChannelRows<uint8_t, SrcCh, false, uint16_t, 4, DstSwap>(A.Src, A.Dst, A.N, 255, Map);
  }
}
template <int SrcCh, bool DstSwap>
constexpr TConverter Bytes8ToWords = Bytes8ToWide<SrcCh, DstSwap, false>;
template <int SrcCh, bool DstSwap>
constexpr TConverter Bytes8ToHalves = Bytes8ToWide<SrcCh, DstSwap, true>;

// A 16-bit or half format into ifA8R8G8B8/ifX8R8G8B8 (4) or ifR8G8B8 (3),
// the latter through ARGB where that step has a body.
template <bool SrcSwap, int DstCh>
void WordsToBytes8(const TConvertArgs& A) {
  const TRowBody Body = VectorBodies().WordsToArgb[SrcSwap];
  if constexpr (DstCh == 4) {
    BodyThenRest(A, Body, 8, 4, [](const uint8_t* S, uint8_t* D, int64_t N) {
      MapChannelRows<uint16_t, 4, SrcSwap, uint8_t, 4, false>(S, D, N, 0, WordToByte);
    });
  } else if (Body) {
    ViaArgbBlocks(A, WordsToBytes8<SrcSwap, 4>, Rgb32ToRgb24);
  } else {
    MapChannelRows<uint16_t, 4, SrcSwap, uint8_t, DstCh, false>(A.Src, A.Dst, A.N, 0, WordToByte);
  }
}
template <bool SrcSwap, int DstCh>
void HalvesToBytes8(const TConvertArgs& A) {
  const TRowBody Body = VectorBodies().HalvesToArgb[SrcSwap];
  if (DstCh == 3 && Body && VectorBodies().Rgb32ToRgb24)
    ViaArgbBlocks(A, HalvesToBytes8<SrcSwap, 4>, Rgb32ToRgb24);
  else
    WideRows<SrcSwap, uint8_t, DstCh, false>(A, DstCh == 4 ? Body : nullptr, HalfToByte, HalfToByteTable);
}

// Between the 16-bit and half formats, in either channel order.
template <bool SrcSwap, bool DstSwap>
void WordsToHalves(const TConvertArgs& A) {
  WideRows<SrcSwap, uint16_t, 4, DstSwap>(A, VectorBodies().WordsToHalves[SrcSwap != DstSwap], WordToHalf,
                                          WordToHalfTable);
}
template <bool SrcSwap, bool DstSwap>
void HalvesToWords(const TConvertArgs& A) {
  WideRows<SrcSwap, uint16_t, 4, DstSwap>(A, VectorBodies().HalvesToWords[SrcSwap != DstSwap], HalfToWord,
                                          HalfToWordTable);
}

// Into ifGray8 (the rules are in ConversionRules.h, shared with the bodies).
template <bool SrcSwap>
void WordsToGray8(const TConvertArgs& A) {
  BodyThenRest(A, VectorBodies().WordsToGray8[SrcSwap], 8, 1, [](const uint8_t* S, uint8_t* D, int64_t N) {
    ForEachPixel(S, 8, D, 1, N, [](const uint8_t* P, uint8_t* Q) { *Q = WordPixelToGray8<SrcSwap>(P); });
  });
}
template <bool SrcSwap>
void HalvesToGray8(const TConvertArgs& A) {
  BodyThenRest(A, VectorBodies().HalvesToGray8[SrcSwap], 8, 1, [](const uint8_t* S, uint8_t* D, int64_t N) {
    ForEachPixel(S, 8, D, 1, N, [](const uint8_t* P, uint8_t* Q) { *Q = HalfPixelToGray8<SrcSwap>(P); });
  });
}

// Between four-channel 32-bit floats and halves: each channel through the
// catalogue's own conversion, as the general path does, without its two
// calls a pixel.
template <bool SrcSwap, bool DstSwap>
void FloatsToHalves(const TConvertArgs& A) {
  MapChannelRows<float, 4, SrcSwap, uint16_t, 4, DstSwap>(A.Src, A.Dst, A.N, 1.0f, SingleToHalf);
}
template <bool SrcSwap, bool DstSwap>
void HalvesToFloats(const TConvertArgs& A) {
  MapChannelRows<uint16_t, 4, SrcSwap, float, 4, DstSwap>(A.Src, A.Dst, A.N, 0, HalfToSingle);
}

// ---------------------------------------------------------------------------
// The choice

// What a loop promises about its target beyond the bytes it writes.
constexpr uint8_t FillsTarget = 1;  // writes every byte: the target need not be zeroed
constexpr uint8_t InPlace = 2;      // same size, each pixel read before it is written

struct TFastPath {
  TImageFormat Src, Dst;
  TConverter Run;
  uint8_t Traits = 0;
};

// Where a pair looks odd, it repeats what the general path does: ifX8R8G8B8
// has no alpha and reads as opaque; a destination without alpha gets 0 in its
// fourth byte, but ifA8Gray8 goes the general way, which writes its alpha
// into any fourth byte; ifGray8 <-> ifGray16 shift by 8 rather than scale, so
// 255 becomes 65280.
constexpr TFastPath FastPaths[] = {
    {ifR8G8B8, ifA8R8G8B8, Rgb24ToArgb},
    {ifR8G8B8, ifX8R8G8B8, ByteRows<&TVectorBodies::Rgb24ToXrgb, 3, 0, 1, 2, Zero>},
    {ifA8R8G8B8, ifR8G8B8, Rgb32ToRgb24},
    {ifX8R8G8B8, ifR8G8B8, Rgb32ToRgb24},
    {ifA8R8G8B8, ifX8R8G8B8, Copy32},
    {ifX8R8G8B8, ifA8R8G8B8, ByteRows<nullptr, 4, 0, 1, 2, Full>},
    {ifR8G8B8, ifGray8, FixedRows<&TVectorBodies::Rgb24ToGray8, 3, 1, GrayOfBytes>},
    {ifA8R8G8B8, ifGray8, FixedRows<&TVectorBodies::Rgb32ToGray8, 4, 1, GrayOfBytes>},
    {ifX8R8G8B8, ifGray8, FixedRows<&TVectorBodies::Rgb32ToGray8, 4, 1, GrayOfBytes>},
    {ifR8G8B8, ifA8Gray8, RgbToA8Gray8<3, false>},
    {ifA8R8G8B8, ifA8Gray8, RgbToA8Gray8<4, true>},
    {ifX8R8G8B8, ifA8Gray8, RgbToA8Gray8<4, false>},
    {ifGray8, ifR8G8B8, ByteRows<&TVectorBodies::Gray8ToRgb24, 1, 0, 0, 0>},
    {ifGray8, ifA8R8G8B8, Gray8ToArgb},
    {ifGray8, ifX8R8G8B8, ByteRows<&TVectorBodies::Gray8ToXrgb, 1, 0, 0, 0, Zero>},
    {ifA8Gray8, ifR8G8B8, ByteRows<nullptr, 2, 0, 0, 0>},
    {ifA8Gray8, ifA8R8G8B8, ByteRows<nullptr, 2, 0, 0, 0, 1>},
    {ifA8Gray8, ifX8R8G8B8, ByteRows<nullptr, 2, 0, 0, 0, 1>},
    {ifGray8, ifA8Gray8, ByteRows<nullptr, 1, 0, Full>},
    {ifA8Gray8, ifGray8, ByteRows<nullptr, 2, 0>},
    {ifGray8, ifGray16, ByteRows<nullptr, 1, Zero, 0>},
    {ifGray16, ifGray8, ByteRows<nullptr, 2, 1>},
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
    {ifA32R32G32B32F, ifA16R16G16B16F, FloatsToHalves<false, false>, FillsTarget},
    {ifA32R32G32B32F, ifA16B16G16R16F, FloatsToHalves<false, true>, FillsTarget},
    {ifA32B32G32R32F, ifA16R16G16B16F, FloatsToHalves<true, false>, FillsTarget},
    {ifA32B32G32R32F, ifA16B16G16R16F, FloatsToHalves<true, true>, FillsTarget},
    {ifA16R16G16B16F, ifA32R32G32B32F, HalvesToFloats<false, false>, FillsTarget},
    {ifA16R16G16B16F, ifA32B32G32R32F, HalvesToFloats<false, true>, FillsTarget},
    {ifA16B16G16R16F, ifA32R32G32B32F, HalvesToFloats<true, false>, FillsTarget},
    {ifA16B16G16R16F, ifA32B32G32R32F, HalvesToFloats<true, true>, FillsTarget},
};

// Rows: source family; columns: destination family.
constexpr TConverter FamilyConverters[4][4] = {
    /* indexed */ {IndexCopy, PaletteToAny, PaletteToAny, PaletteToAny},
    /* gray    */ {GrayToIndexed, FamilyRows<pfGray, pfGray>, FamilyRows<pfGray, pfFloat>, FamilyRows<pfGray, pfChannel>},
    /* float   */ {ReduceColors, FamilyRows<pfFloat, pfGray>, FamilyRows<pfFloat, pfFloat>, FamilyRows<pfFloat, pfChannel>},
    /* channel */ {ReduceColors, FamilyRows<pfChannel, pfGray>, FamilyRows<pfChannel, pfFloat>,
                   FamilyRows<pfChannel, pfChannel>},
};

TConverter PickConverter(const TImageFormatInfo& SI, const TImageFormatInfo& DI) {
  for (const TFastPath& F : FastPaths)
    if (F.Src == SI.Format && F.Dst == DI.Format) return F.Run;
  return FamilyConverters[FamilyOf(SI)][FamilyOf(DI)];
}

void Convert(const void* Src, void* Dst, int64_t NumPixels, const TImageFormatInfo& SrcInfo,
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

void ConvertPixels(const void* Src, void* Dst, int64_t NumPixels, const TImageFormatInfo& SrcInfo,
                   const TImageFormatInfo& DstInfo, const TColor32Rec* SrcPal, TColor32Rec* DstPal) {
  Convert(Src, Dst, NumPixels, SrcInfo, DstInfo, SrcPal, DstPal, false);
}

TConversionTraits ConversionTraits(const TImageFormatInfo& SrcInfo, const TImageFormatInfo& DstInfo) {
  for (const TFastPath& F : FastPaths)
    if (F.Src == SrcInfo.Format && F.Dst == DstInfo.Format)
      return TConversionTraits{(F.Traits & InPlace) != 0, (F.Traits & FillsTarget) != 0};
  return TConversionTraits{};
}

void ConvertPixelsGeneral(const void* Src, void* Dst, int64_t NumPixels, const TImageFormatInfo& SrcInfo,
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
bool AnyAlpha16(int64_t NumPixels, const void* Data) {
  const uint8_t* P = static_cast<const uint8_t*>(Data);
  for (int64_t I = 0; I < NumPixels; ++I)
    if (P[I * 2 + 1] & 0x80) return true;
  return false;
}

bool AnyAlpha32(int64_t NumPixels, const void* Data) {
  const uint8_t* P = static_cast<const uint8_t*>(Data);
  for (int64_t I = 0; I < NumPixels; ++I)
    if (P[I * 4 + 3] != 0) return true;
  return false;
}

}  // namespace imaging
