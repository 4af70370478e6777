// BC6H and BC7 (the BPTC block formats of DX10 textures): one 16-byte 4x4
// block in, pitch-addressed rows out, nothing allocated.
//
// BC7 decodes to ifA8R8G8B8 bit-exactly; BC6H to ifA16B16G16R16F (R, G, B,
// A halves in memory) exactly to the half-float bits of the format's
// definition, with alpha 1.0 since the format stores none.
//
// Both kernels are specialised per mode at compile time, so the bit fields of
// a mode are extracted by straight-line code, and build each subset's palette
// once per block before the sixteen pixels are looked up. Each comes twice:
// an SSE2 kernel looking pixels up one by one and an SSSE3 one looking whole
// channels up by byte shuffles; the pair is picked once per image, and the
// two give the same pixels (the tests compare them).
#include <cstring>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <emmintrin.h>
#include <tmmintrin.h>
#define BPTC_X86 1
#endif

#include "BlockImages.h"
#include "ByteOrder.h"
#include "Pixels.h"

namespace imaging {
namespace {

using TBits = unsigned __int128;

inline TBits LoadBlock(const uint8_t* Block) { return TBits(LoadLE64(Block + 8)) << 64 | LoadLE64(Block); }

// Calls Decode(std::integral_constant<int, Mode>{}), the decoder specialised
// for Mode, when Mode is below Count, and Reserved() otherwise. The compiler
// makes one jump table of it, as of a switch over the modes.
template <int Count, typename TDecode, typename TReserved>
inline void DispatchMode(int Mode, TDecode&& Decode, TReserved&& Reserved) {
  [&]<int... Modes>(std::integer_sequence<int, Modes...>) {
    if (!((Mode == Modes && (Decode(std::integral_constant<int, Modes>{}), true)) || ...)) Reserved();
  }(std::make_integer_sequence<int, Count>{});
}

// The mode of a BC7 block is the position of the lowest set bit of its first
// byte; a byte of zeros is a reserved mode.
inline int BC7Mode(const uint8_t* Block) { return __builtin_ctz(uint32_t(Block[0]) | 0x100); }

// Takes fields from the bottom of the block one after the other. The
// lengths are constants in the specialised kernels, so every step is a
// shift by an immediate; a variable 128-bit shift would cost a branch.
struct TBitReader {
  TBits B;
  int Pos = 0;
  uint32_t Take(int Count) {
    const uint32_t V = uint32_t(B) & ((1u << Count) - 1);
    B >>= Count;
    Pos += Count;
    return V;
  }
};

// Subset of each pixel, two bits per pixel (pixel k at bits 2k), for the 64
// partitions of two and of three subsets; the anchors are the pixels whose
// index loses its top bit (pixel 0 is always the anchor of subset 0).
constexpr uint32_t Partition2[64] = {
    0x50505050, 0x40404040, 0x54545454, 0x54505040, 0x50404000, 0x55545450, 0x55545040, 0x54504000,
    0x50400000, 0x55555450, 0x55544000, 0x54400000, 0x55555440, 0x55550000, 0x55555500, 0x55000000,
    0x55150100, 0x00004054, 0x15010000, 0x00405054, 0x00004050, 0x15050100, 0x05010000, 0x40505054,
    0x00404050, 0x05010100, 0x14141414, 0x05141450, 0x01155440, 0x00555500, 0x15014054, 0x05414150,
    0x44444444, 0x55005500, 0x11441144, 0x05055050, 0x05500550, 0x11114444, 0x41144114, 0x44111144,
    0x15055054, 0x01055040, 0x05041050, 0x05455150, 0x14414114, 0x50050550, 0x41411414, 0x00141400,
    0x00041504, 0x00105410, 0x10541000, 0x04150400, 0x50410514, 0x41051450, 0x05415014, 0x14054150,
    0x41050514, 0x41505014, 0x40011554, 0x54150140, 0x50505500, 0x00555050, 0x15151010, 0x54540404,
};
constexpr uint32_t Partition3[64] = {
    0xAA685050, 0x6A5A5040, 0x5A5A4200, 0x5450A0A8, 0xA5A50000, 0xA0A05050, 0x5555A0A0, 0x5A5A5050,
    0xAA550000, 0xAA555500, 0xAAAA5500, 0x90909090, 0x94949494, 0xA4A4A4A4, 0xA9A59450, 0x2A0A4250,
    0xA5945040, 0x0A425054, 0xA5A5A500, 0x55A0A0A0, 0xA8A85454, 0x6A6A4040, 0xA4A45000, 0x1A1A0500,
    0x0050A4A4, 0xAAA59090, 0x14696914, 0x69691400, 0xA08585A0, 0xAA821414, 0x50A4A450, 0x6A5A0200,
    0xA9A58000, 0x5090A0A8, 0xA8A09050, 0x24242424, 0x00AA5500, 0x24924924, 0x24499224, 0x50A50A50,
    0x500AA550, 0xAAAA4444, 0x66660000, 0xA5A0A5A0, 0x50A050A0, 0x69286928, 0x44AAAA44, 0x66666600,
    0xAA444444, 0x54A854A8, 0x95809580, 0x96969600, 0xA85454A8, 0x80959580, 0xAA141414, 0x96960000,
    0xAAAA1414, 0xA05050A0, 0xA0A5A5A0, 0x96000000, 0x40804080, 0xA9A8A9A8, 0xAAAAAA44, 0x2A4A5254,
};
constexpr uint8_t Anchor2[64] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2, 8, 2, 2, 8, 8, 15, 2, 8, 2, 2, 8, 8, 2, 2, 15, 15, 6, 8, 2, 8, 15, 15, 2, 8, 2, 2, 2, 15, 15, 6, 6, 2, 6, 8, 15, 15, 2, 2, 15, 15, 15, 15, 15, 2, 2, 15};
constexpr uint8_t Anchor3a[64] = {3, 3, 15, 15, 8, 3, 15, 15, 8, 8, 6, 6, 6, 5, 3, 3, 3, 3, 8, 15, 3, 3, 6, 10, 5, 8, 8, 6, 8, 5, 15, 15, 8, 15, 3, 5, 6, 10, 8, 15, 15, 3, 15, 5, 15, 15, 15, 15, 3, 15, 5, 5, 5, 8, 5, 10, 5, 10, 8, 13, 15, 12, 3, 3};
constexpr uint8_t Anchor3b[64] = {15, 8, 8, 3, 15, 15, 3, 8, 15, 15, 15, 15, 15, 15, 15, 8, 15, 8, 15, 3, 15, 8, 15, 8, 3, 15, 6, 10, 15, 15, 10, 8, 15, 3, 15, 10, 10, 8, 9, 10, 6, 15, 8, 15, 3, 6, 6, 8, 15, 3, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3, 15, 15, 8};

constexpr uint8_t Weights2[4] = {0, 21, 43, 64};
constexpr uint8_t Weights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr uint8_t Weights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

template <int IndexBits>
constexpr const uint8_t* WeightsFor() {
  return IndexBits == 2 ? Weights2 : IndexBits == 3 ? Weights3 : Weights4;
}

// The index field of a block with the anchors' missing top bits put back as
// zeros: afterwards pixel k's index is the IndexBits bits at k * IndexBits.
// Anchors must come in ascending pixel order; 16 x 4 bits fit in 64.
template <int IndexBits>
inline uint64_t SpreadIndices(uint64_t Packed, const int* Anchors, int AnchorCount) {
  for (int I = 0; I < AnchorCount; ++I) {
    const int Top = Anchors[I] * IndexBits + IndexBits - 1;
    const uint64_t Low = Packed & ((uint64_t(1) << Top) - 1);
    Packed = Low | (Packed >> Top) << (Top + 1);
  }
  return Packed;
}

// ===========================================================================
// BC7

struct TBC7Mode {
  int Subsets, PartitionBits, RotationBits, SelectorBits, ColorBits, AlphaBits, EndpointPBits, SharedPBits,
      IndexBits, IndexBits2;
};

constexpr TBC7Mode BC7Modes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Bit replication from Bits (4..8) to 8 bits.
inline uint32_t Expand8(uint32_t V, int Bits) { return (V << (8 - Bits)) | (V >> (2 * Bits - 8)); }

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

#define BPTC_SSSE3 __attribute__((target("ssse3")))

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

// Index fields of IndexBits bits each (anchors already spread) to one byte
// per pixel: pixel K's two bytes into lane K, its field to the top, down.
struct TIndexLanes {
  alignas(16) uint8_t Ctrl[2][16];
  alignas(16) uint16_t ToTop[2][8];
  alignas(16) uint16_t Keep[8];
};
constexpr TIndexLanes MakeIndexLanes(int Bits) {
  TIndexLanes L{};
  for (int K = 0; K < 16; ++K) {
    const int Start = K * Bits;
    L.Ctrl[K / 8][2 * (K % 8)] = uint8_t(Start / 8);
    L.Ctrl[K / 8][2 * (K % 8) + 1] = uint8_t(Start / 8 + 1);
    L.ToTop[K / 8][K % 8] = uint16_t(1 << (16 - Start % 8 - Bits));
  }
  for (int X = 0; X < 8; ++X) L.Keep[X] = uint16_t(1 << Bits);
  return L;
}
constexpr TIndexLanes IndexLanes[5] = {{}, {}, MakeIndexLanes(2), MakeIndexLanes(3), MakeIndexLanes(4)};

// The subset of every pixel as bytes, per partition.
struct TSubsetBytes {
  alignas(16) uint8_t B[64][16];
};
constexpr TSubsetBytes MakeSubsetBytes(const uint32_t* Partitions) {
  TSubsetBytes T{};
  for (int P = 0; P < 64; ++P)
    for (int K = 0; K < 16; ++K) T.B[P][K] = uint8_t(Partitions[P] >> (2 * K) & 3);
  return T;
}
constexpr TSubsetBytes SubsetBytes2 = MakeSubsetBytes(Partition2), SubsetBytes3 = MakeSubsetBytes(Partition3);

BPTC_SSSE3 inline __m128i Load(const void* P) { return _mm_load_si128(static_cast<const __m128i*>(P)); }

BPTC_SSSE3 inline __m128i IndexBytes(uint64_t Spread, const TIndexLanes& L) {
  const __m128i X = _mm_cvtsi64_si128(int64_t(Spread)), Keep = Load(L.Keep);
  const __m128i Lo =
      _mm_mulhi_epu16(_mm_mullo_epi16(_mm_shuffle_epi8(X, Load(L.Ctrl[0])), Load(L.ToTop[0])), Keep);
  const __m128i Hi =
      _mm_mulhi_epu16(_mm_mullo_epi16(_mm_shuffle_epi8(X, Load(L.Ctrl[1])), Load(L.ToTop[1])), Keep);
  return _mm_packus_epi16(Lo, Hi);
}

// Eight palette entries of one channel, ((64 - w) e0 + w e1 + 32) >> 6: the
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

// ===========================================================================
// BC6H

// Endpoint fields: w and x are the endpoints of the first region, y and z of
// the second; D is the partition.
enum TBC6Field : uint8_t { RW, GW, BW, RX, GX, BX, RY, GY, BY, RZ, GZ, BZ, PD, FieldCount };

// One run of the header: Length bits from the stream go to bits Low.. of Field.
struct TBC6Run {
  TBC6Field Field;
  uint8_t Low, Length;
};

struct TBC6Mode {
  int Regions;      // 1 or 2
  bool Transformed; // x, y, z are deltas from w
  int BaseBits;     // precision of w
  int DeltaBits[3]; // precision of x, y, z per channel
  int ModeBits;     // 2 or 5
  TBC6Run Runs[32];
  int RunCount;
};

// The fourteen header layouts, runs in stream order after the mode bits.
#define R(F, L, N) TBC6Run{F, L, N}
constexpr int BC6ModeCount = 14;
constexpr TBC6Mode BC6Modes[BC6ModeCount] = {
    {2, true, 10, {5, 5, 5}, 2,
     {R(GY, 4, 1), R(BY, 4, 1), R(BZ, 4, 1), R(RW, 0, 10), R(GW, 0, 10), R(BW, 0, 10), R(RX, 0, 5), R(GZ, 4, 1),
      R(GY, 0, 4), R(GX, 0, 5), R(BZ, 0, 1), R(GZ, 0, 4), R(BX, 0, 5), R(BZ, 1, 1), R(BY, 0, 4), R(RY, 0, 5),
      R(BZ, 2, 1), R(RZ, 0, 5), R(BZ, 3, 1), R(PD, 0, 5)}, 20},
    {2, true, 7, {6, 6, 6}, 2,
     {R(GY, 5, 1), R(GZ, 4, 2), R(RW, 0, 7), R(BZ, 0, 2), R(BY, 4, 1), R(GW, 0, 7), R(BY, 5, 1), R(BZ, 2, 1),
      R(GY, 4, 1), R(BW, 0, 7), R(BZ, 3, 1), R(BZ, 5, 1), R(BZ, 4, 1), R(RX, 0, 6), R(GY, 0, 4), R(GX, 0, 6),
      R(GZ, 0, 4), R(BX, 0, 6), R(BY, 0, 4), R(RY, 0, 6), R(RZ, 0, 6), R(PD, 0, 5)}, 22},
    {2, true, 11, {5, 4, 4}, 5,
     {R(RW, 0, 10), R(GW, 0, 10), R(BW, 0, 10), R(RX, 0, 5), R(RW, 10, 1), R(GY, 0, 4), R(GX, 0, 4), R(GW, 10, 1),
      R(BZ, 0, 1), R(GZ, 0, 4), R(BX, 0, 4), R(BW, 10, 1), R(BZ, 1, 1), R(BY, 0, 4), R(RY, 0, 5), R(BZ, 2, 1),
      R(RZ, 0, 5), R(BZ, 3, 1), R(PD, 0, 5)}, 19},
    {2, true, 11, {4, 5, 4}, 5,
     {R(RW, 0, 10), R(GW, 0, 10), R(BW, 0, 10), R(RX, 0, 4), R(RW, 10, 1), R(GZ, 4, 1), R(GY, 0, 4), R(GX, 0, 5),
      R(GW, 10, 1), R(GZ, 0, 4), R(BX, 0, 4), R(BW, 10, 1), R(BZ, 1, 1), R(BY, 0, 4), R(RY, 0, 4), R(BZ, 0, 1),
      R(BZ, 2, 1), R(RZ, 0, 4), R(GY, 4, 1), R(BZ, 3, 1), R(PD, 0, 5)}, 21},
    {2, true, 11, {4, 4, 5}, 5,
     {R(RW, 0, 10), R(GW, 0, 10), R(BW, 0, 10), R(RX, 0, 4), R(RW, 10, 1), R(BY, 4, 1), R(GY, 0, 4), R(GX, 0, 4),
      R(GW, 10, 1), R(BZ, 0, 1), R(GZ, 0, 4), R(BX, 0, 5), R(BW, 10, 1), R(BY, 0, 4), R(RY, 0, 4), R(BZ, 1, 2),
      R(RZ, 0, 4), R(BZ, 4, 1), R(BZ, 3, 1), R(PD, 0, 5)}, 20},
    {2, true, 9, {5, 5, 5}, 5,
     {R(RW, 0, 9), R(BY, 4, 1), R(GW, 0, 9), R(GY, 4, 1), R(BW, 0, 9), R(BZ, 4, 1), R(RX, 0, 5), R(GZ, 4, 1),
      R(GY, 0, 4), R(GX, 0, 5), R(BZ, 0, 1), R(GZ, 0, 4), R(BX, 0, 5), R(BZ, 1, 1), R(BY, 0, 4), R(RY, 0, 5),
      R(BZ, 2, 1), R(RZ, 0, 5), R(BZ, 3, 1), R(PD, 0, 5)}, 20},
    {2, true, 8, {6, 5, 5}, 5,
     {R(RW, 0, 8), R(GZ, 4, 1), R(BY, 4, 1), R(GW, 0, 8), R(BZ, 2, 1), R(GY, 4, 1), R(BW, 0, 8), R(BZ, 3, 2),
      R(RX, 0, 6), R(GY, 0, 4), R(GX, 0, 5), R(BZ, 0, 1), R(GZ, 0, 4), R(BX, 0, 5), R(BZ, 1, 1), R(BY, 0, 4),
      R(RY, 0, 6), R(RZ, 0, 6), R(PD, 0, 5)}, 19},
    {2, true, 8, {5, 6, 5}, 5,
     {R(RW, 0, 8), R(BZ, 0, 1), R(BY, 4, 1), R(GW, 0, 8), R(GY, 5, 1), R(GY, 4, 1), R(BW, 0, 8), R(GZ, 5, 1),
      R(BZ, 4, 1), R(RX, 0, 5), R(GZ, 4, 1), R(GY, 0, 4), R(GX, 0, 6), R(GZ, 0, 4), R(BX, 0, 5), R(BZ, 1, 1),
      R(BY, 0, 4), R(RY, 0, 5), R(BZ, 2, 1), R(RZ, 0, 5), R(BZ, 3, 1), R(PD, 0, 5)}, 22},
    {2, true, 8, {5, 5, 6}, 5,
     {R(RW, 0, 8), R(BZ, 1, 1), R(BY, 4, 1), R(GW, 0, 8), R(BY, 5, 1), R(GY, 4, 1), R(BW, 0, 8), R(BZ, 5, 1),
      R(BZ, 4, 1), R(RX, 0, 5), R(GZ, 4, 1), R(GY, 0, 4), R(GX, 0, 5), R(BZ, 0, 1), R(GZ, 0, 4), R(BX, 0, 6),
      R(BY, 0, 4), R(RY, 0, 5), R(BZ, 2, 1), R(RZ, 0, 5), R(BZ, 3, 1), R(PD, 0, 5)}, 22},
    {2, false, 6, {6, 6, 6}, 5,
     {R(RW, 0, 6), R(GZ, 4, 1), R(BZ, 0, 2), R(BY, 4, 1), R(GW, 0, 6), R(GY, 5, 1), R(BY, 5, 1), R(BZ, 2, 1),
      R(GY, 4, 1), R(BW, 0, 6), R(GZ, 5, 1), R(BZ, 3, 1), R(BZ, 5, 1), R(BZ, 4, 1), R(RX, 0, 6), R(GY, 0, 4),
      R(GX, 0, 6), R(GZ, 0, 4), R(BX, 0, 6), R(BY, 0, 4), R(RY, 0, 6), R(RZ, 0, 6), R(PD, 0, 5)}, 23},
    {1, false, 10, {10, 10, 10}, 5,
     {R(RW, 0, 10), R(GW, 0, 10), R(BW, 0, 10), R(RX, 0, 10), R(GX, 0, 10), R(BX, 0, 10)}, 6},
    {1, true, 11, {9, 9, 9}, 5,
     {R(RW, 0, 10), R(GW, 0, 10), R(BW, 0, 10), R(RX, 0, 9), R(RW, 10, 1), R(GX, 0, 9), R(GW, 10, 1), R(BX, 0, 9),
      R(BW, 10, 1)}, 9},
    // The top bits of w come in descending order in the last two modes.
    {1, true, 12, {8, 8, 8}, 5,
     {R(RW, 0, 10), R(GW, 0, 10), R(BW, 0, 10), R(RX, 0, 8), R(RW, 11, 1), R(RW, 10, 1), R(GX, 0, 8), R(GW, 11, 1),
      R(GW, 10, 1), R(BX, 0, 8), R(BW, 11, 1), R(BW, 10, 1)}, 12},
    {1, true, 16, {4, 4, 4}, 5,
     {R(RW, 0, 10), R(GW, 0, 10), R(BW, 0, 10), R(RX, 0, 4), R(RW, 15, 1), R(RW, 14, 1), R(RW, 13, 1),
      R(RW, 12, 1), R(RW, 11, 1), R(RW, 10, 1), R(GX, 0, 4), R(GW, 15, 1), R(GW, 14, 1), R(GW, 13, 1),
      R(GW, 12, 1), R(GW, 11, 1), R(GW, 10, 1), R(BX, 0, 4), R(BW, 15, 1), R(BW, 14, 1), R(BW, 13, 1),
      R(BW, 12, 1), R(BW, 11, 1), R(BW, 10, 1)}, 24},
};
#undef R

constexpr int RunBits(const TBC6Mode& M) {
  int N = M.ModeBits;
  for (int I = 0; I < M.RunCount; ++I) N += M.Runs[I].Length;
  return N;
}

// Every header fills exactly the bits before the index field.
constexpr bool HeadersComplete() {
  for (const TBC6Mode& M : BC6Modes)
    if (RunBits(M) != (M.Regions == 2 ? 82 : 65)) return false;
  return true;
}
static_assert(HeadersComplete(), "a BC6H header layout does not add up");

// Mode number (0..13) of the low five bits of a block, -1 for reserved ones.
constexpr int8_t BC6ModeOf[32] = {0,  1, 2,  10, 0, 1, 3,  11, 0, 1, 4,  12, 0, 1, 5,  13,
                                  0,  1, 6,  -1, 0, 1, 7,  -1, 0, 1, 8,  -1, 0, 1, 9,  -1};

inline int32_t SignExtend(int32_t V, int Bits) { return int32_t(uint32_t(V) << (32 - Bits)) >> (32 - Bits); }

// Written with selects rather than branches: the signs and extremes of
// endpoints vary from block to block.
template <bool Signed>
inline int32_t Unquantize(int32_t V, int Bits) {
  if constexpr (!Signed) {
    if (Bits >= 15) return V;
    const int32_t Scaled = ((V << 16) + 0x8000) >> Bits;
    const int32_t U = V == (1 << Bits) - 1 ? 0xFFFF : Scaled;
    return V == 0 ? 0 : U;
  } else {
    if (Bits >= 16) return V;
    const int32_t Sign = V >> 31;
    const int32_t Magnitude = (V ^ Sign) - Sign;
    const int32_t Scaled = ((Magnitude << 15) + 0x4000) >> (Bits - 1);
    int32_t U = Magnitude >= (1 << (Bits - 1)) - 1 ? 0x7FFF : Scaled;
    U = Magnitude == 0 ? 0 : U;
    return (U ^ Sign) - Sign;
  }
}

// The interpolated value scaled to the half-float bit pattern: 31/64 of the
// unsigned range lands below the infinities, 31/32 of the signed magnitude.
template <bool Signed>
inline uint16_t FinishUnquantize(int32_t V) {
  if constexpr (!Signed) {
    return uint16_t((V * 31) >> 6);
  } else {
    const int32_t Scaled = V < 0 ? -(((-V) * 31) >> 5) : (V * 31) >> 5;
    return Scaled < 0 ? uint16_t(0x8000 | -Scaled) : uint16_t(Scaled);
  }
}

constexpr uint64_t HalfOne = 0x3C00;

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

template <void (*Kernel)(const uint8_t*, uint8_t*, ptrdiff_t), int PixelBytes>
__attribute__((always_inline)) inline void DecodeBlocksImage(const uint8_t* Src, uint8_t* Dst, int32_t Width,
                                                             int32_t Height) {
  DecodeBlockRows<Kernel, PixelBytes, 16>(Src, Dst, Width, Height);
}

#if BPTC_X86
BPTC_SSSE3 void DecodeBC7ImageSsse3(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height) {
  DecodeBlocksImage<KernelBC7Ssse3, 4>(Src, Dst, Width, Height);
}
BPTC_SSSE3 void DecodeBC6HImageSsse3(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height,
                                     bool Signed) {
  if (Signed)
    DecodeBlocksImage<KernelBC6HSSsse3, 8>(Src, Dst, Width, Height);
  else
    DecodeBlocksImage<KernelBC6HUSsse3, 8>(Src, Dst, Width, Height);
}
BPTC_SSSE3 void DecodeBC7BlockSsse3(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  KernelBC7Ssse3(Block, Dst, Pitch);
}
#endif

// The shuffle kernels unless a lower kernel set is forced (the tests compare
// the two).
bool UseSsse3() {
#if BPTC_X86
  return ActiveBlockKernels() >= bkSSSE3;
#else
  return false;
#endif
}

}  // namespace

void DecodeBC7Block(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
#if BPTC_X86
  if (UseSsse3()) return DecodeBC7BlockSsse3(Block, Dst, Pitch);
#endif
  KernelBC7(Block, Dst, Pitch);
}

void DecodeBC6HBlock(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch, bool Signed) {
#if BPTC_X86
  if (UseSsse3()) return Signed ? KernelBC6HSSsse3(Block, Dst, Pitch) : KernelBC6HUSsse3(Block, Dst, Pitch);
#endif
  if (Signed)
    KernelBC6HS(Block, Dst, Pitch);
  else
    KernelBC6HU(Block, Dst, Pitch);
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
