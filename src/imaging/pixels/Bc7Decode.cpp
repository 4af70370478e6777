// BC7: one 16-byte 4x4 block in, pitch-addressed ifA8R8G8B8 rows out,
// bit-exactly, nothing allocated.
//
// The kernel is specialised per mode at compile time, so the bit fields of a
// mode are extracted by straight-line code, and builds each subset's palette
// once per block before the sixteen pixels are looked up. It comes twice: an
// SSE2 kernel looking pixels up one by one and an SSSE3 one looking whole
// channels up by byte shuffles; the pair is picked once per image, and the
// two give the same pixels (the tests compare them).
#include "Bptc.h"

namespace imaging {
namespace {

using namespace bptc;

// The mode of a BC7 block is the position of the lowest set bit of its first
// byte; a byte of zeros is a reserved mode.
inline int BC7Mode(const uint8_t* Block) { return __builtin_ctz(uint32_t(Block[0]) | 0x100); }

// Interpolated entries of one subset as ARGB words. E0 and E1 are the
// endpoints as [B, G, R, A] bytes; a channel that is 0 in both stays 0.
template <int IndexBits>
inline void BuildBC7Palette(const uint8_t E0[4], const uint8_t E1[4], uint32_t* Pal) {
  constexpr const uint8_t* W = WeightsFor<IndexBits>();
  constexpr int N = 1 << IndexBits;
#if BPTC_X86
  // ((64 - w) e0 + w e1 + 32) >> 6 is e0 + ((w (e1 - e0) + 32) >> 6) with an
  // arithmetic shift, since 64 e0 is a multiple of 64; |w (e1 - e0)| fits 16 bits.
  uint32_t W0, W1;
  std::memcpy(&W0, E0, 4);
  std::memcpy(&W1, E1, 4);
  const __m128i Zero = _mm_setzero_si128();
  const __m128i A = _mm_unpacklo_epi64(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(W0)), Zero),
                                       _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(W0)), Zero));
  const __m128i B = _mm_unpacklo_epi64(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(W1)), Zero),
                                       _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(W1)), Zero));
  const __m128i D = _mm_sub_epi16(B, A), Round = _mm_set1_epi16(32);
  for (int I = 0; I < N; I += 4) {
    const __m128i W01 = _mm_setr_epi16(W[I], W[I], W[I], W[I], W[I + 1], W[I + 1], W[I + 1], W[I + 1]);
    const __m128i W23 = N > 2 ? _mm_setr_epi16(W[I + 2], W[I + 2], W[I + 2], W[I + 2], W[I + 3], W[I + 3],
                                               W[I + 3], W[I + 3])
                              : W01;
    const __m128i P01 = _mm_add_epi16(A, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(D, W01), Round), 6));
    const __m128i P23 = _mm_add_epi16(A, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(D, W23), Round), 6));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Pal + I), _mm_packus_epi16(P01, P23));
  }
#else
  for (int I = 0; I < N; ++I) {
    uint32_t Entry = 0;
    for (int C = 0; C < 4; ++C)
      Entry |= uint32_t(((64 - W[I]) * E0[C] + W[I] * E1[C] + 32) >> 6) << (8 * C);
    Pal[I] = Entry;
  }
#endif
}

// Writes the 16 pixels: pixel k is Pal[Subset(k) * 16 + Index(k)], ORed with
// APal[AlphaIndex(k)] when the mode has a separate alpha index.
template <int IndexBits, int AlphaIndexBits>
inline void StoreBC7Pixels(const uint32_t* Pal, uint32_t Subsets, uint64_t Indices, const uint32_t* APal,
                           uint64_t AlphaIndices, uint8_t* Dst, ptrdiff_t Pitch) {
  constexpr uint64_t Mask = (1u << IndexBits) - 1;
#pragma GCC unroll 4
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch) {
    uint32_t Row[4];
#pragma GCC unroll 4
    for (int X = 0; X < 4; ++X) {
      const int K = 4 * Y + X;
      uint32_t P = Pal[((Subsets >> (2 * K)) & 3) * 16 + ((Indices >> (IndexBits * K)) & Mask)];
      if constexpr (AlphaIndexBits > 0)
        P |= APal[(AlphaIndices >> (AlphaIndexBits * K)) & ((1u << AlphaIndexBits) - 1)];
      Row[X] = P;
    }
    std::memcpy(Dst, Row, 16);
  }
}

template <int Mode>
void DecodeBC7Mode(TBits B, uint8_t* Dst, ptrdiff_t Pitch) {
  constexpr TBC7Mode M = BC7Modes[Mode];
  constexpr int Endpoints = 2 * M.Subsets;
  TBitReader R{B};
  R.Take(Mode + 1);
  const uint32_t Partition = M.PartitionBits ? R.Take(M.PartitionBits) : 0;
  const uint32_t Rotation = M.RotationBits ? R.Take(M.RotationBits) : 0;
  const uint32_t Selector = M.SelectorBits ? R.Take(1) : 0;

  // Endpoint channels in stream order R, G, B, A; stored as [B, G, R, A].
  uint32_t E[Endpoints][4];
#pragma GCC unroll 4
  for (int C = 2; C >= 0; --C)
#pragma GCC unroll 6
    for (int I = 0; I < Endpoints; ++I) E[I][C] = R.Take(M.ColorBits);
#pragma GCC unroll 6
  for (int I = 0; I < Endpoints; ++I) E[I][3] = M.AlphaBits > 0 ? R.Take(M.AlphaBits) : 255;
  constexpr int PBits = M.EndpointPBits + M.SharedPBits;
  if constexpr (PBits > 0) {
    uint32_t P[6];
#pragma GCC unroll 6
    for (int I = 0; I < (M.EndpointPBits ? Endpoints : M.Subsets); ++I) P[I] = R.Take(1);
#pragma GCC unroll 6
    for (int I = 0; I < Endpoints; ++I) {
      const uint32_t Bit = M.EndpointPBits ? P[I] : P[I / 2];
#pragma GCC unroll 4
      for (int C = 0; C < (M.AlphaBits > 0 ? 4 : 3); ++C) E[I][C] = E[I][C] << 1 | Bit;
    }
  }
  const int Pos = R.Pos;
  uint8_t E8[Endpoints][4];
#pragma GCC unroll 6
  for (int I = 0; I < Endpoints; ++I) {
    for (int C = 0; C < 3; ++C) E8[I][C] = uint8_t(Expand8(E[I][C], M.ColorBits + PBits));
    E8[I][3] = uint8_t(M.AlphaBits > 0 ? Expand8(E[I][3], M.AlphaBits + PBits) : 255);
  }

  // Anchors of the subsets beyond the first, ascending.
  int Anchors[3] = {0, 0, 0};
  int AnchorCount = 1;
  uint32_t Subsets = 0;
  if constexpr (M.Subsets == 2) {
    Subsets = Partition2[Partition];
    Anchors[AnchorCount++] = Anchor2[Partition];
  } else if constexpr (M.Subsets == 3) {
    Subsets = Partition3[Partition];
    const int A = Anchor3a[Partition], C = Anchor3b[Partition];
    Anchors[AnchorCount++] = A < C ? A : C;
    Anchors[AnchorCount++] = A < C ? C : A;
  }

  alignas(16) uint32_t Pal[48];
  if constexpr (M.IndexBits2 == 0) {
    const uint64_t Indices = SpreadIndices<M.IndexBits>(uint64_t(B >> Pos), Anchors, AnchorCount);
    for (int S = 0; S < M.Subsets; ++S) BuildBC7Palette<M.IndexBits>(E8[2 * S], E8[2 * S + 1], Pal + 16 * S);
    StoreBC7Pixels<M.IndexBits, 0>(Pal, Subsets, Indices, nullptr, 0, Dst, Pitch);
  } else {
    // Modes 4 and 5: colour and alpha have index fields of their own. The
    // rotation exchanges alpha with one colour channel; since interpolation
    // works per channel it is applied to the endpoints, the colour value
    // going to the alpha byte and the alpha value to that channel's byte.
    const uint64_t Primary = SpreadIndices<M.IndexBits>(uint64_t(B >> Pos), Anchors, 1);
    const uint64_t Secondary =
        SpreadIndices<M.IndexBits2>(uint64_t(B >> (Pos + 16 * M.IndexBits - 1)), Anchors, 1);
    uint8_t C0[4] = {E8[0][0], E8[0][1], E8[0][2], 0}, C1[4] = {E8[1][0], E8[1][1], E8[1][2], 0};
    uint8_t A0[4] = {0, 0, 0, E8[0][3]}, A1[4] = {0, 0, 0, E8[1][3]};
    if (Rotation != 0) {
      const int Channel = 3 - int(Rotation);  // 1: red, 2: green, 3: blue
      std::swap(C0[Channel], C0[3]);
      std::swap(C1[Channel], C1[3]);
      std::swap(A0[Channel], A0[3]);
      std::swap(A1[Channel], A1[3]);
    }
    alignas(16) uint32_t APal[16];
    if (Selector == 0) {
      BuildBC7Palette<M.IndexBits>(C0, C1, Pal);
      BuildBC7Palette<M.IndexBits2>(A0, A1, APal);
      StoreBC7Pixels<M.IndexBits, M.IndexBits2>(Pal, 0, Primary, APal, Secondary, Dst, Pitch);
    } else {
      BuildBC7Palette<M.IndexBits2>(C0, C1, Pal);
      BuildBC7Palette<M.IndexBits>(A0, A1, APal);
      StoreBC7Pixels<M.IndexBits2, M.IndexBits>(Pal, 0, Secondary, APal, Primary, Dst, Pitch);
    }
  }
}

// A reserved BC7 mode decodes to transparent black.
inline void StoreReservedBC7(uint8_t* Dst, ptrdiff_t Pitch) {
  for (int Y = 0; Y < 4; ++Y) std::memset(Dst + Y * Pitch, 0, 16);
}

inline void KernelBC7(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  const TBits B = LoadBlock(Block);
  DispatchMode<8>(
      BC7Mode(Block), [&](auto Mode) { DecodeBC7Mode<Mode()>(B, Dst, Pitch); },
      [&] { StoreReservedBC7(Dst, Pitch); });
}

#if BPTC_X86
// ---------------------------------------------------------------------------
// BC7 with byte shuffles. Every channel is decoded as a plane of 16 bytes:
// the palette of a channel (all subsets, up to 16 entries) is one register
// and a shuffle by the pixels' combined indices (subset * entries + index)
// looks the 16 pixels up at once, so no pixel branches on its subset. The
// endpoint fields come out of the block the same way, a shuffle putting each
// field into a 16-bit lane and per-lane multipliers standing in for shifts.
// Everything that depends on the mode is in constant tables built below.


// Endpoint lanes of one mode: channel K (R, G, B, A in stream order) of
// endpoint I is 16-bit lane K * Stride + I of the field vectors, and byte
// K * Stride + I (mod 16) of Packed[(K * Stride) / 16] once they are packed.
// Stride keeps a channel's endpoints within one packed register.
struct TBC7Lanes {
  int Vectors, Stride, Channels;
  bool PBits;
  int IndexPos;                          // first bit of the index fields
  alignas(16) uint8_t Ctrl[3][16];       // bytes holding each field into its lane
  alignas(16) uint16_t ToTop[3][8];      // multipliers moving the field to the top bits
  alignas(16) uint16_t Keep[3][8];       // 2^bits: a high multiply then leaves the field
  alignas(16) uint8_t PCtrl[3][16];      // byte holding each endpoint's p-bit
  alignas(16) uint16_t PToTop[3][8];     // multipliers putting the p-bit at bit 15
  alignas(16) uint16_t Replicate[3][8];  // 2^b + 1: bit replication to 8 bits is
  alignas(16) uint16_t Down[3][8];       // (v (2^b + 1)) >> (2 b - 8), by 2^(24 - 2 b) high
  // Shuffles forming the (e0, e1) byte pairs of palette entries 8 G .. 8 G + 7
  // of channel K from its packed register.
  alignas(16) uint8_t Pairs[4][3][16];
};

constexpr TBC7Lanes MakeBC7Lanes(int Mode) {
  const TBC7Mode M = BC7Modes[Mode];
  const int Endpoints = 2 * M.Subsets, PBits = M.EndpointPBits + M.SharedPBits;
  TBC7Lanes L{};
  L.Channels = M.AlphaBits > 0 ? 4 : 3;
  L.Stride = Endpoints > 4 ? 8 : Endpoints;
  L.Vectors = ((L.Channels - 1) * L.Stride + Endpoints + 7) / 8;
  L.PBits = PBits > 0;
  const int Header = Mode + 1 + M.PartitionBits + M.RotationBits + M.SelectorBits;
  const int PStart = Header + 3 * Endpoints * M.ColorBits + Endpoints * M.AlphaBits;
  L.IndexPos = PStart + (M.EndpointPBits ? Endpoints : M.SharedPBits ? M.Subsets : 0);
  for (int V = 0; V < 3; ++V)
    for (int B = 0; B < 16; ++B) L.Ctrl[V][B] = L.PCtrl[V][B] = 0x80;
  for (int K = 0; K < L.Channels; ++K)
    for (int I = 0; I < Endpoints; ++I) {
      const int Lane = K * L.Stride + I, V = Lane / 8, X = Lane % 8;
      const int Bits = K < 3 ? M.ColorBits : M.AlphaBits;
      const int Start = K < 3 ? Header + (K * Endpoints + I) * Bits : PStart - Endpoints * Bits + I * Bits;
      L.Ctrl[V][2 * X] = uint8_t(Start / 8);
      L.Ctrl[V][2 * X + 1] = Start / 8 + 1 < 16 ? uint8_t(Start / 8 + 1) : 0x80;
      L.ToTop[V][X] = uint16_t(1 << (16 - Start % 8 - Bits));
      L.Keep[V][X] = uint16_t(1 << Bits);
      const int P = PStart + (M.EndpointPBits ? I : I / 2);
      L.PCtrl[V][2 * X] = uint8_t(P / 8);
      L.PToTop[V][X] = uint16_t(1 << (15 - P % 8));
      const int Total = Bits + PBits;
      L.Replicate[V][X] = uint16_t((1 << Total) + 1);
      L.Down[V][X] = uint16_t(1 << (24 - 2 * Total));
    }
  // Entry E of a palette belongs to subset E / N, N entries per subset; the
  // entries past the last subset are never looked up.
  const int N = 1 << M.IndexBits;
  for (int K = 0; K < 4; ++K)
    for (int G = 0; G < 3; ++G)
      for (int J = 0; J < 8; ++J) {
        int S = M.Subsets > 1 ? (8 * G + J) / N : 0;
        if (S >= M.Subsets) S = 0;
        const int Byte = (K * L.Stride + 2 * S) % 16;
        L.Pairs[K][G][2 * J] = uint8_t(Byte);
        L.Pairs[K][G][2 * J + 1] = uint8_t(Byte + 1);
      }
  return L;
}

// The weights of entries 8 G .. 8 G + 7 for IndexBits 2..4 as (64 - w, w)
// byte pairs, the entries repeating every 2^IndexBits.
struct TBC7WeightPairs {
  alignas(16) int8_t W[5][2][16];
};
constexpr TBC7WeightPairs MakeBC7WeightPairs() {
  TBC7WeightPairs T{};
  for (int Bits = 2; Bits <= 4; ++Bits)
    for (int E = 0; E < 16; ++E) {
      const int W = (Bits == 2 ? Weights2 : Bits == 3 ? Weights3 : Weights4)[E % (1 << Bits)];
      T.W[Bits][E / 8][2 * (E % 8)] = int8_t(64 - W);
      T.W[Bits][E / 8][2 * (E % 8) + 1] = int8_t(W);
    }
  return T;
}
constexpr TBC7WeightPairs BC7WeightPairs = MakeBC7WeightPairs();

// rounding shift is a rounding high multiply by 512.
BPTC_SSSE3 inline __m128i Interpolate8(__m128i Ends, const uint8_t* Pairs, const int8_t* Weights) {
  const __m128i Sums = _mm_maddubs_epi16(_mm_shuffle_epi8(Ends, Load(Pairs)), Load(Weights));
  return _mm_mulhrs_epi16(Sums, _mm_set1_epi16(512));
}

// Writes planes of B, G, R and A bytes as 16 ARGB pixels.
BPTC_SSSE3 inline void StorePlanes(__m128i B, __m128i G, __m128i R, __m128i A, uint8_t* Dst, ptrdiff_t Pitch) {
  const __m128i BGLo = _mm_unpacklo_epi8(B, G), BGHi = _mm_unpackhi_epi8(B, G);
  const __m128i RALo = _mm_unpacklo_epi8(R, A), RAHi = _mm_unpackhi_epi8(R, A);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Dst), _mm_unpacklo_epi16(BGLo, RALo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Dst + Pitch), _mm_unpackhi_epi16(BGLo, RALo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Dst + 2 * Pitch), _mm_unpacklo_epi16(BGHi, RAHi));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Dst + 3 * Pitch), _mm_unpackhi_epi16(BGHi, RAHi));
}

// Channel K's palette of Entries entries, 0..15 returned and, with 24
// entries, 16..23 in Second.
BPTC_SSSE3 inline __m128i BC7Palette(const TBC7Lanes& L, const __m128i* Packed, int K, int IndexBits, int Entries,
                                     __m128i& Second) {
  const __m128i Ends = Packed[K * L.Stride / 16];
  const int8_t(*W)[16] = BC7WeightPairs.W[IndexBits];
  const __m128i Lo = Interpolate8(Ends, L.Pairs[K][0], W[0]);
  const __m128i Hi = Entries > 8 ? Interpolate8(Ends, L.Pairs[K][1], W[1]) : Lo;
  if (Entries > 16) {
    const __m128i Top = Interpolate8(Ends, L.Pairs[K][2], W[0]);
    Second = _mm_packus_epi16(Top, Top);
  }
  return _mm_packus_epi16(Lo, Hi);
}

template <int Mode>
BPTC_SSSE3 void DecodeBC7ModeSsse3(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  constexpr TBC7Mode M = BC7Modes[Mode];
  static constexpr TBC7Lanes L = MakeBC7Lanes(Mode);
  const __m128i Raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Block));
  const TBits B = LoadBlock(Block);
  const uint32_t Head = uint32_t(B) >> (Mode + 1);

  // Endpoints, expanded to 8 bits, in the packed registers.
  __m128i V[3];
#pragma GCC unroll 3
  for (int I = 0; I < L.Vectors; ++I) {
    __m128i F = _mm_shuffle_epi8(Raw, Load(L.Ctrl[I]));
    F = _mm_mulhi_epu16(_mm_mullo_epi16(F, Load(L.ToTop[I])), Load(L.Keep[I]));
    if constexpr (L.PBits) {
      const __m128i P =
          _mm_srli_epi16(_mm_mullo_epi16(_mm_shuffle_epi8(Raw, Load(L.PCtrl[I])), Load(L.PToTop[I])), 15);
      F = _mm_or_si128(_mm_add_epi16(F, F), P);
    }
    V[I] = _mm_mulhi_epu16(_mm_mullo_epi16(F, Load(L.Replicate[I])), Load(L.Down[I]));
  }
  __m128i Packed[2];
  Packed[0] = _mm_packus_epi16(V[0], L.Vectors > 1 ? V[1] : V[0]);
  Packed[1] = L.Vectors > 2 ? _mm_packus_epi16(V[2], V[2]) : Packed[0];

  __m128i Plane[4];
  if constexpr (M.IndexBits2 == 0) {
    constexpr int Entries = M.Subsets << M.IndexBits;
    int Anchors[3] = {0, 0, 0};
    int AnchorCount = 1;
    __m128i Offsets = _mm_setzero_si128();
    if constexpr (M.Subsets > 1) {
      const uint32_t Partition = Head & ((1u << M.PartitionBits) - 1);
      if constexpr (M.Subsets == 2) {
        Anchors[AnchorCount++] = Anchor2[Partition];
        Offsets = Load(SubsetBytes2.B[Partition]);
      } else {
        const int A = Anchor3a[Partition], C = Anchor3b[Partition];
        Anchors[AnchorCount++] = A < C ? A : C;
        Anchors[AnchorCount++] = A < C ? C : A;
        Offsets = Load(SubsetBytes3.B[Partition]);
      }
      Offsets = _mm_slli_epi16(Offsets, M.IndexBits);  // subset * entries; bytes stay below 32
    }
    const uint64_t Spread = SpreadIndices<M.IndexBits>(uint64_t(B >> L.IndexPos), Anchors, AnchorCount);
    const __m128i Index = _mm_add_epi8(IndexBytes(Spread, IndexLanes[M.IndexBits]), Offsets);
#pragma GCC unroll 4
    for (int K = 0; K < L.Channels; ++K) {
      __m128i Second = _mm_setzero_si128();
      const __m128i First = BC7Palette(L, Packed, K, M.IndexBits, Entries, Second);
      if constexpr (Entries > 16) {
        // Indices 16..23 have bit 7 set after the saturating add, so the
        // first shuffle gives 0 for them; the second one for 0..15.
        Plane[K] = _mm_or_si128(_mm_shuffle_epi8(First, _mm_adds_epu8(Index, _mm_set1_epi8(0x70))),
                                _mm_shuffle_epi8(Second, _mm_sub_epi8(Index, _mm_set1_epi8(16))));
      } else {
        Plane[K] = _mm_shuffle_epi8(First, Index);
      }
    }
    if constexpr (M.AlphaBits == 0) Plane[3] = _mm_set1_epi8(-1);
    StorePlanes(Plane[2], Plane[1], Plane[0], Plane[3], Dst, Pitch);
  } else {
    // Modes 4 and 5: colour and alpha have index fields of their own, the
    // selector swapping which one is which; the rotation then exchanges
    // alpha with one colour channel, here by picking the planes to store.
    const uint32_t Rotation = Head & 3;
    const bool Selector = M.SelectorBits && (Head >> 2 & 1);
    constexpr int Anchors[1] = {0};
    const uint64_t Primary = SpreadIndices<M.IndexBits>(uint64_t(B >> L.IndexPos), Anchors, 1);
    const uint64_t Secondary =
        SpreadIndices<M.IndexBits2>(uint64_t(B >> (L.IndexPos + 16 * M.IndexBits - 1)), Anchors, 1);
    const int ColourBits = Selector ? M.IndexBits2 : M.IndexBits;
    const int AlphaBits = Selector ? M.IndexBits : M.IndexBits2;
    const __m128i ColourIndex = IndexBytes(Selector ? Secondary : Primary, IndexLanes[ColourBits]);
    const __m128i AlphaIndex = IndexBytes(Selector ? Primary : Secondary, IndexLanes[AlphaBits]);
    alignas(16) __m128i P[4];
    __m128i Unused;
#pragma GCC unroll 3
    for (int K = 0; K < 3; ++K)
      P[K] = _mm_shuffle_epi8(BC7Palette(L, Packed, K, ColourBits, 8, Unused), ColourIndex);
    P[3] = _mm_shuffle_epi8(BC7Palette(L, Packed, 3, AlphaBits, 8, Unused), AlphaIndex);
    // Planes stored as B, G, R, A for each rotation.
    static constexpr uint8_t Order[4][4] = {{2, 1, 0, 3}, {2, 1, 3, 0}, {2, 3, 0, 1}, {3, 1, 0, 2}};
    const uint8_t* O = Order[Rotation];
    StorePlanes(P[O[0]], P[O[1]], P[O[2]], P[O[3]], Dst, Pitch);
  }
}

BPTC_SSSE3 inline void KernelBC7Ssse3(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  DispatchMode<8>(
      BC7Mode(Block), [&](auto Mode) { DecodeBC7ModeSsse3<Mode()>(Block, Dst, Pitch); },
      [&] { StoreReservedBC7(Dst, Pitch); });
}
#endif

#if BPTC_X86
BPTC_SSSE3 void DecodeBC7ImageSsse3(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height) {
  DecodeBlocksImage<KernelBC7Ssse3, 4>(Src, Dst, Width, Height);
}
BPTC_SSSE3 void DecodeBC7BlockSsse3(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  KernelBC7Ssse3(Block, Dst, Pitch);
}
#endif

}  // namespace

void DecodeBC7Block(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
#if BPTC_X86
  if (UseSsse3()) return DecodeBC7BlockSsse3(Block, Dst, Pitch);
#endif
  KernelBC7(Block, Dst, Pitch);
}

void DecodeBC7Image(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height) {
  // The variant is chosen once per image, for all its bands.
#if BPTC_X86
  const bool Ssse3 = UseSsse3();
#endif
  DecodeBlockImageInBands(Src, Dst, Width, Height, 16, 4, [&](const uint8_t* S, uint8_t* D, int32_t W, int32_t H) {
#if BPTC_X86
    if (Ssse3) return DecodeBC7ImageSsse3(S, D, W, H);
#endif
    DecodeBlocksImage<KernelBC7, 4>(S, D, W, H);
  });
}

}  // namespace imaging
