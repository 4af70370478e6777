// BC6H: one 16-byte 4x4 block in, pitch-addressed ifA16B16G16R16F rows out
// (R, G, B, A halves in memory), exactly to the half-float bits of the
// format's definition, with alpha 1.0 since the format stores none; nothing
// allocated.
//
// The kernel is specialised per mode at compile time and builds each
// region's palette once per block. It comes twice: an SSE2 kernel looking
// pixels up one by one and an SSSE3 one looking whole channels up by byte
// shuffles; the pair is picked once per image, and the two give the same
// pixels (the tests compare them).
#include "Bptc.h"

namespace imaging {
namespace {

using namespace bptc;

// The interpolated and finished entries of region S as R, G, B, A halves.
// E holds the unquantized endpoints, [channel][w, x, y, z].
template <bool Signed, int IndexBits>
inline void BuildBC6Palette(const int32_t E[3][4], int S, uint64_t* Pal) {
  constexpr const uint8_t* W = WeightsFor<IndexBits>();
  constexpr int N = 1 << IndexBits;
#if BPTC_X86
  // ((64 - w) e0 + w e1 + 32) >> 6 for the three channels at once, as
  // multiply-adds of 16-bit pairs. Unsigned endpoints (0..65535) are moved
  // into the signed 16-bit range first and the 64 x 32768 put back after.
  constexpr int32_t Bias = Signed ? 0 : 32768;
  auto Pair = [&](int C) {
    return int32_t((uint32_t(E[C][2 * S] - Bias) & 0xFFFF) | uint32_t(E[C][2 * S + 1] - Bias) << 16);
  };
  const __m128i Ends = _mm_setr_epi32(Pair(0), Pair(1), Pair(2), 0);
  const __m128i Round = _mm_set1_epi32(32 + 64 * Bias), Alpha = _mm_setr_epi16(0, 0, 0, 0x3C00, 0, 0, 0, 0x3C00);
  const __m128i Flip = _mm_set1_epi16(-32768), Offset = _mm_set1_epi32(32768);
  const __m128i ColourLanes = _mm_setr_epi32(-1, -1, -1, 0);
  auto Entry = [&](int I) {
    const __m128i V = _mm_srai_epi32(
        _mm_add_epi32(_mm_madd_epi16(Ends, _mm_set1_epi32((64 - W[I]) | W[I] << 16)), Round), 6);
    __m128i H;
    if constexpr (!Signed) {
      H = _mm_srai_epi32(_mm_sub_epi32(_mm_slli_epi32(V, 5), V), 6);  // V * 31 >> 6
    } else {
      const __m128i Sign = _mm_srai_epi32(V, 31);
      const __m128i Abs = _mm_sub_epi32(_mm_xor_si128(V, Sign), Sign);
      const __m128i Scaled = _mm_srai_epi32(_mm_sub_epi32(_mm_slli_epi32(Abs, 5), Abs), 5);
      // -1 scales to zero and stays a plain zero, without the sign bit.
      const __m128i Negative = _mm_cmplt_epi32(V, _mm_set1_epi32(-1));
      H = _mm_or_si128(Scaled, _mm_and_si128(Negative, _mm_set1_epi32(0x8000)));
    }
    // Alpha is not interpolated: its lane becomes 0 before 1.0 is put in.
    return _mm_sub_epi32(_mm_and_si128(H, ColourLanes), Offset);  // signed range for the pack
  };
  for (int I = 0; I < N; I += 2) {
    const __m128i Two = _mm_xor_si128(_mm_packs_epi32(Entry(I), Entry(I + 1)), Flip);
    _mm_store_si128(reinterpret_cast<__m128i*>(Pal + I), _mm_or_si128(Two, Alpha));
  }
#else
  for (int I = 0; I < N; ++I) {
    uint64_t Entry = HalfOne << 48;
    for (int C = 0; C < 3; ++C) {
      const int32_t V = ((64 - W[I]) * E[C][2 * S] + W[I] * E[C][2 * S + 1] + 32) >> 6;
      Entry |= uint64_t(FinishUnquantize<Signed>(V)) << (16 * C);
    }
    Pal[I] = Entry;
  }
#endif
}

// Bits Start.. of the block; with constant arguments a shift or two.
inline uint32_t BlockField(uint64_t Lo, uint64_t Hi, int Start, int Length) {
  const uint64_t Bits = Start >= 64            ? Hi >> (Start - 64)
                        : Start + Length <= 64 ? Lo >> Start
                                               : Lo >> Start | Hi << (64 - Start);
  return uint32_t(Bits) & ((1u << Length) - 1);
}

// The endpoint and partition fields of a header; each run is taken from
// where it sits in the block, known when the mode's kernel is compiled.
template <int Mode>
inline void ParseBC6Header(uint64_t Lo, uint64_t Hi, int32_t F[FieldCount]) {
  constexpr TBC6Mode M = BC6Modes[Mode];
  for (int I = 0; I < FieldCount; ++I) F[I] = 0;
  int Start = M.ModeBits;
#pragma GCC unroll 32
  for (int I = 0; I < M.RunCount; ++I) {
    const TBC6Run& Run = M.Runs[I];
    F[Run.Field] |= int32_t(BlockField(Lo, Hi, Start, Run.Length)) << Run.Low;
    Start += Run.Length;
  }
}

template <int Mode, bool Signed>
void DecodeBC6Mode(TBits B, uint8_t* Dst, ptrdiff_t Pitch) {
  constexpr TBC6Mode M = BC6Modes[Mode];
  int32_t F[FieldCount];
  ParseBC6Header<Mode>(uint64_t(B), uint64_t(B >> 64), F);
  constexpr int Pos = RunBits(M);

  // Endpoints per channel: [channel][w, x, y, z].
  constexpr int Count = 2 * M.Regions;
  int32_t E[3][4];
  for (int C = 0; C < 3; ++C) {
    E[C][0] = F[RW + C];
    E[C][1] = F[RX + C];
    E[C][2] = F[RY + C];
    E[C][3] = F[RZ + C];
    if constexpr (Signed) E[C][0] = SignExtend(E[C][0], M.BaseBits);
    for (int I = 1; I < Count; ++I) {
      if (Signed || M.Transformed) E[C][I] = SignExtend(E[C][I], M.DeltaBits[C]);
      if constexpr (M.Transformed) {
        E[C][I] = (E[C][0] + E[C][I]) & ((1 << M.BaseBits) - 1);
        if constexpr (Signed) E[C][I] = SignExtend(E[C][I], M.BaseBits);
      }
    }
    for (int I = 0; I < Count; ++I) E[C][I] = Unquantize<Signed>(E[C][I], M.BaseBits);
  }

  constexpr int IndexBits = M.Regions == 2 ? 3 : 4;
  alignas(16) uint64_t Pal[32];
  for (int S = 0; S < M.Regions; ++S) BuildBC6Palette<Signed, IndexBits>(E, S, Pal + 16 * S);

  int Anchors[2] = {0, 0};
  uint32_t Subsets = 0;
  if constexpr (M.Regions == 2) {
    Subsets = Partition2[F[PD]];
    Anchors[1] = Anchor2[F[PD]];
  }
  const uint64_t Indices = SpreadIndices<IndexBits>(uint64_t(B >> Pos), Anchors, M.Regions);
  constexpr uint64_t Mask = (1u << IndexBits) - 1;
#pragma GCC unroll 4
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch) {
    uint64_t Row[4];
#pragma GCC unroll 4
    for (int X = 0; X < 4; ++X) {
      const int K = 4 * Y + X;
      Row[X] = Pal[((Subsets >> (2 * K)) & 3) * 16 + ((Indices >> (IndexBits * K)) & Mask)];
    }
    std::memcpy(Dst, Row, 32);
  }
}

// Reserved BC6H modes decode to zero colour; alpha stays 1.0 like every
// other BC6H pixel.
inline void StoreReservedBC6(uint8_t* Dst, ptrdiff_t Pitch) {
  const uint64_t Zero[4] = {HalfOne << 48, HalfOne << 48, HalfOne << 48, HalfOne << 48};
  for (int Y = 0; Y < 4; ++Y) std::memcpy(Dst + Y * Pitch, Zero, 32);
}

template <bool Signed>
inline void KernelBC6H(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  const TBits B = LoadBlock(Block);
  DispatchMode<BC6ModeCount>(
      BC6ModeOf[Block[0] & 31], [&](auto Mode) { DecodeBC6Mode<Mode(), Signed>(B, Dst, Pitch); },
      [&] { StoreReservedBC6(Dst, Pitch); });
}

void KernelBC6HU(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) { KernelBC6H<false>(Block, Dst, Pitch); }
void KernelBC6HS(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) { KernelBC6H<true>(Block, Dst, Pitch); }

#if BPTC_X86
// ---------------------------------------------------------------------------
// BC6H with byte shuffles. The endpoints are vectors of the three channels,
// one per endpoint (w, x, y, z), transformed and unquantized together; each
// channel's palette (both regions, 16 entries) is then computed four entries
// to a register and split into a plane of low and one of high bytes, which
// the pixels' combined indices (region * 8 + index) look up as in BC7.

// (64 - w) | w << 16 for entries 4 Q .. 4 Q + 3, the entries repeating
// every 2^IndexBits.
struct TBC6WeightWords {
  alignas(16) int32_t W[5][4][4];
};
constexpr TBC6WeightWords MakeBC6WeightWords() {
  TBC6WeightWords T{};
  for (int Bits = 3; Bits <= 4; ++Bits)
    for (int E = 0; E < 16; ++E) {
      const int W = (Bits == 3 ? Weights3 : Weights4)[E % (1 << Bits)];
      T.W[Bits][E / 4][E % 4] = (64 - W) | W << 16;
    }
  return T;
}
constexpr TBC6WeightWords BC6WeightWords = MakeBC6WeightWords();

// Sign extension of a Bits-wide field without shifts: (v ^ m) - m, m the sign bit.
BPTC_SSSE3 inline __m128i SignExtendLanes(__m128i V, __m128i SignBits) {
  return _mm_sub_epi32(_mm_xor_si128(V, SignBits), SignBits);
}

template <bool Signed, int Bits>
BPTC_SSSE3 inline __m128i UnquantizeLanes(__m128i V) {
  if constexpr (!Signed) {
    if constexpr (Bits >= 15) return V;
    const __m128i Scaled = _mm_srai_epi32(_mm_add_epi32(_mm_slli_epi32(V, 16), _mm_set1_epi32(0x8000)), Bits);
    const __m128i Max = _mm_cmpeq_epi32(V, _mm_set1_epi32((1 << Bits) - 1));
    const __m128i Zero = _mm_cmpeq_epi32(V, _mm_setzero_si128());
    const __m128i U = _mm_or_si128(_mm_andnot_si128(Max, Scaled), _mm_and_si128(Max, _mm_set1_epi32(0xFFFF)));
    return _mm_andnot_si128(Zero, U);
  } else {
    if constexpr (Bits >= 16) return V;
    const __m128i Magnitude = _mm_abs_epi32(V);
    const __m128i Scaled =
        _mm_srai_epi32(_mm_add_epi32(_mm_slli_epi32(Magnitude, 15), _mm_set1_epi32(0x4000)), Bits - 1);
    const __m128i Max = _mm_cmpgt_epi32(Magnitude, _mm_set1_epi32((1 << (Bits - 1)) - 2));
    const __m128i U = _mm_or_si128(_mm_andnot_si128(Max, Scaled), _mm_and_si128(Max, _mm_set1_epi32(0x7FFF)));
    return _mm_sign_epi32(U, V);  // 0 stays 0
  }
}

template <int Mode, bool Signed>
BPTC_SSSE3 void DecodeBC6ModeSsse3(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  constexpr TBC6Mode M = BC6Modes[Mode];
  const uint64_t Lo = LoadLE64(Block), Hi = LoadLE64(Block + 8);
  int32_t F[FieldCount];
  ParseBC6Header<Mode>(Lo, Hi, F);

  // Endpoints [R, G, B, 0]: w, x and, with two regions, y, z.
  constexpr int Count = 2 * M.Regions;
  __m128i E[4];
#pragma GCC unroll 4
  for (int I = 0; I < Count; ++I) E[I] = _mm_setr_epi32(F[RW + 3 * I], F[GW + 3 * I], F[BW + 3 * I], 0);
  const __m128i BaseSign = _mm_set1_epi32(1 << (M.BaseBits - 1));
  if constexpr (Signed) E[0] = SignExtendLanes(E[0], BaseSign);
  if constexpr (Signed || M.Transformed) {
    const __m128i DeltaSign =
        _mm_setr_epi32(1 << (M.DeltaBits[0] - 1), 1 << (M.DeltaBits[1] - 1), 1 << (M.DeltaBits[2] - 1), 0);
    const __m128i BaseMask = _mm_set1_epi32((1 << M.BaseBits) - 1);
#pragma GCC unroll 3
    for (int I = 1; I < Count; ++I) {
      E[I] = SignExtendLanes(E[I], DeltaSign);
      if constexpr (M.Transformed) {
        E[I] = _mm_and_si128(_mm_add_epi32(E[0], E[I]), BaseMask);
        if constexpr (Signed) E[I] = SignExtendLanes(E[I], BaseSign);
      }
    }
  }
#pragma GCC unroll 4
  for (int I = 0; I < Count; ++I) E[I] = UnquantizeLanes<Signed, M.BaseBits>(E[I]);

  // Endpoint pairs of each region as 16-bit halves for the multiply-adds,
  // unsigned ones moved into the signed range (see BuildBC6Palette).
  constexpr int32_t Bias = Signed ? 0 : 32768;
  __m128i Pairs[2];
#pragma GCC unroll 2
  for (int S = 0; S < M.Regions; ++S) {
    const __m128i B = _mm_set1_epi32(Bias);
    Pairs[S] = _mm_or_si128(_mm_and_si128(_mm_sub_epi32(E[2 * S], B), _mm_set1_epi32(0xFFFF)),
                            _mm_slli_epi32(_mm_sub_epi32(E[2 * S + 1], B), 16));
  }

  constexpr int IndexBits = M.Regions == 2 ? 3 : 4;
  const __m128i Round = _mm_set1_epi32(32 + 64 * Bias);
  // Byte 0 of each entry to the first dword, byte 1 to the second.
  const __m128i Split = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, -1, -1, -1, -1, -1, -1, -1, -1);
  __m128i LoPlane[3], HiPlane[3];
#pragma GCC unroll 3
  for (int C = 0; C < 3; ++C) {
    __m128i Q[4];
#pragma GCC unroll 4
    for (int I = 0; I < 4; ++I) {
      const int S = M.Regions == 2 ? I / 2 : 0;
      // Literal masks: unoptimized builds need the immediate without unrolling.
      const __m128i Pair = C == 0   ? _mm_shuffle_epi32(Pairs[S], 0x00)
                           : C == 1 ? _mm_shuffle_epi32(Pairs[S], 0x55)
                                    : _mm_shuffle_epi32(Pairs[S], 0xAA);
      const __m128i W = Load(BC6WeightWords.W[IndexBits][I]);
      const __m128i V = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(Pair, W), Round), 6);
      __m128i H;
      if constexpr (!Signed) {
        H = _mm_srai_epi32(_mm_sub_epi32(_mm_slli_epi32(V, 5), V), 6);  // V * 31 >> 6
      } else {
        const __m128i Abs = _mm_abs_epi32(V);
        const __m128i Scaled = _mm_srai_epi32(_mm_sub_epi32(_mm_slli_epi32(Abs, 5), Abs), 5);
        const __m128i Negative = _mm_cmplt_epi32(V, _mm_set1_epi32(-1));  // -1 gives a plain zero
        H = _mm_or_si128(Scaled, _mm_and_si128(Negative, _mm_set1_epi32(0x8000)));
      }
      Q[I] = _mm_shuffle_epi8(H, Split);
    }
    const __m128i A = _mm_unpacklo_epi32(Q[0], Q[1]), B = _mm_unpacklo_epi32(Q[2], Q[3]);
    LoPlane[C] = _mm_unpacklo_epi64(A, B);
    HiPlane[C] = _mm_unpackhi_epi64(A, B);
  }

  int Anchors[2] = {0, 0};
  __m128i Offsets = _mm_setzero_si128();
  if constexpr (M.Regions == 2) {
    Anchors[1] = Anchor2[F[PD]];
    Offsets = _mm_slli_epi16(Load(SubsetBytes2.B[F[PD]]), 3);
  }
  constexpr int Pos = RunBits(M);
  const uint64_t Spread =
      SpreadIndices<IndexBits>(Pos >= 64 ? Hi >> (Pos - 64) : Lo >> Pos | Hi << (64 - Pos), Anchors, M.Regions);
  const __m128i Index = _mm_add_epi8(IndexBytes(Spread, IndexLanes[IndexBits]), Offsets);

  // Halves of the 16 pixels per channel, then R, G, B, A interleaved.
  __m128i Ch[3][2];
#pragma GCC unroll 3
  for (int C = 0; C < 3; ++C) {
    const __m128i L = _mm_shuffle_epi8(LoPlane[C], Index), H = _mm_shuffle_epi8(HiPlane[C], Index);
    Ch[C][0] = _mm_unpacklo_epi8(L, H);
    Ch[C][1] = _mm_unpackhi_epi8(L, H);
  }
  const __m128i One = _mm_set1_epi16(short(HalfOne));
#pragma GCC unroll 2
  for (int Half = 0; Half < 2; ++Half) {
    const __m128i RG[2] = {_mm_unpacklo_epi16(Ch[0][Half], Ch[1][Half]),
                           _mm_unpackhi_epi16(Ch[0][Half], Ch[1][Half])};
    const __m128i BA[2] = {_mm_unpacklo_epi16(Ch[2][Half], One), _mm_unpackhi_epi16(Ch[2][Half], One)};
#pragma GCC unroll 2
    for (int Row = 0; Row < 2; ++Row) {
      uint8_t* D = Dst + (2 * Half + Row) * Pitch;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(D), _mm_unpacklo_epi32(RG[Row], BA[Row]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(D + 16), _mm_unpackhi_epi32(RG[Row], BA[Row]));
    }
  }
}

template <bool Signed>
BPTC_SSSE3 inline void KernelBC6HSsse3(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  DispatchMode<BC6ModeCount>(
      BC6ModeOf[Block[0] & 31], [&](auto Mode) { DecodeBC6ModeSsse3<Mode(), Signed>(Block, Dst, Pitch); },
      [&] { StoreReservedBC6(Dst, Pitch); });
}
BPTC_SSSE3 void KernelBC6HUSsse3(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  KernelBC6HSsse3<false>(Block, Dst, Pitch);
}
BPTC_SSSE3 void KernelBC6HSSsse3(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  KernelBC6HSsse3<true>(Block, Dst, Pitch);
}
#endif

#if BPTC_X86
BPTC_SSSE3 void DecodeBC6HImageSsse3(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height,
                                     bool Signed) {
  if (Signed)
    DecodeBlocksImage<KernelBC6HSSsse3, 8>(Src, Dst, Width, Height);
  else
    DecodeBlocksImage<KernelBC6HUSsse3, 8>(Src, Dst, Width, Height);
}
#endif

}  // namespace

void DecodeBC6HBlock(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch, bool Signed) {
#if BPTC_X86
  if (UseSsse3()) return Signed ? KernelBC6HSSsse3(Block, Dst, Pitch) : KernelBC6HUSsse3(Block, Dst, Pitch);
#endif
  if (Signed)
    KernelBC6HS(Block, Dst, Pitch);
  else
    KernelBC6HU(Block, Dst, Pitch);
}

void DecodeBC6HImage(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height, bool Signed) {
#if BPTC_X86
  const bool Ssse3 = UseSsse3();
#endif
  DecodeBlockImageInBands(Src, Dst, Width, Height, 16, 8, [&](const uint8_t* S, uint8_t* D, int32_t W, int32_t H) {
#if BPTC_X86
    if (Ssse3) return DecodeBC6HImageSsse3(S, D, W, H, Signed);
#endif
    if (Signed)
      DecodeBlocksImage<KernelBC6HS, 8>(S, D, W, H);
    else
      DecodeBlocksImage<KernelBC6HU, 8>(S, D, W, H);
  });
}

}  // namespace imaging
