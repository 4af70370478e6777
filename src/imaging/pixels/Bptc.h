// What the BPTC block formats (BC6H and BC7) share between their decoders
// and encoders: the partitions and anchors, the interpolation weights, the
// layouts of the modes, the handling of index fields, and the choice of the
// byte-shuffle kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <emmintrin.h>
#include <tmmintrin.h>
#define BPTC_X86 1
#define BPTC_SSSE3 __attribute__((target("ssse3")))
#endif

#include "BlockImages.h"
#include "ByteOrder.h"
#include "Pixels.h"

namespace imaging::bptc {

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
inline constexpr uint32_t Partition2[64] = {
    0x50505050, 0x40404040, 0x54545454, 0x54505040, 0x50404000, 0x55545450, 0x55545040, 0x54504000,
    0x50400000, 0x55555450, 0x55544000, 0x54400000, 0x55555440, 0x55550000, 0x55555500, 0x55000000,
    0x55150100, 0x00004054, 0x15010000, 0x00405054, 0x00004050, 0x15050100, 0x05010000, 0x40505054,
    0x00404050, 0x05010100, 0x14141414, 0x05141450, 0x01155440, 0x00555500, 0x15014054, 0x05414150,
    0x44444444, 0x55005500, 0x11441144, 0x05055050, 0x05500550, 0x11114444, 0x41144114, 0x44111144,
    0x15055054, 0x01055040, 0x05041050, 0x05455150, 0x14414114, 0x50050550, 0x41411414, 0x00141400,
    0x00041504, 0x00105410, 0x10541000, 0x04150400, 0x50410514, 0x41051450, 0x05415014, 0x14054150,
    0x41050514, 0x41505014, 0x40011554, 0x54150140, 0x50505500, 0x00555050, 0x15151010, 0x54540404,
};
inline constexpr uint32_t Partition3[64] = {
    0xAA685050, 0x6A5A5040, 0x5A5A4200, 0x5450A0A8, 0xA5A50000, 0xA0A05050, 0x5555A0A0, 0x5A5A5050,
    0xAA550000, 0xAA555500, 0xAAAA5500, 0x90909090, 0x94949494, 0xA4A4A4A4, 0xA9A59450, 0x2A0A4250,
    0xA5945040, 0x0A425054, 0xA5A5A500, 0x55A0A0A0, 0xA8A85454, 0x6A6A4040, 0xA4A45000, 0x1A1A0500,
    0x0050A4A4, 0xAAA59090, 0x14696914, 0x69691400, 0xA08585A0, 0xAA821414, 0x50A4A450, 0x6A5A0200,
    0xA9A58000, 0x5090A0A8, 0xA8A09050, 0x24242424, 0x00AA5500, 0x24924924, 0x24499224, 0x50A50A50,
    0x500AA550, 0xAAAA4444, 0x66660000, 0xA5A0A5A0, 0x50A050A0, 0x69286928, 0x44AAAA44, 0x66666600,
    0xAA444444, 0x54A854A8, 0x95809580, 0x96969600, 0xA85454A8, 0x80959580, 0xAA141414, 0x96960000,
    0xAAAA1414, 0xA05050A0, 0xA0A5A5A0, 0x96000000, 0x40804080, 0xA9A8A9A8, 0xAAAAAA44, 0x2A4A5254,
};
inline constexpr uint8_t Anchor2[64] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2, 8, 2, 2, 8, 8, 15, 2, 8, 2, 2, 8, 8, 2, 2, 15, 15, 6, 8, 2, 8, 15, 15, 2, 8, 2, 2, 2, 15, 15, 6, 6, 2, 6, 8, 15, 15, 2, 2, 15, 15, 15, 15, 15, 2, 2, 15};
inline constexpr uint8_t Anchor3a[64] = {3, 3, 15, 15, 8, 3, 15, 15, 8, 8, 6, 6, 6, 5, 3, 3, 3, 3, 8, 15, 3, 3, 6, 10, 5, 8, 8, 6, 8, 5, 15, 15, 8, 15, 3, 5, 6, 10, 8, 15, 15, 3, 15, 5, 15, 15, 15, 15, 3, 15, 5, 5, 5, 8, 5, 10, 5, 10, 8, 13, 15, 12, 3, 3};
inline constexpr uint8_t Anchor3b[64] = {15, 8, 8, 3, 15, 15, 3, 8, 15, 15, 15, 15, 15, 15, 15, 8, 15, 8, 15, 3, 15, 8, 15, 8, 3, 15, 6, 10, 15, 15, 10, 8, 15, 3, 15, 10, 10, 8, 9, 10, 6, 15, 8, 15, 3, 6, 6, 8, 15, 3, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3, 15, 15, 8};

inline constexpr uint8_t Weights2[4] = {0, 21, 43, 64};
inline constexpr uint8_t Weights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
inline constexpr uint8_t Weights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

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

inline constexpr TBC7Mode BC7Modes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Bit replication from Bits (4..8) to 8 bits.
inline uint32_t Expand8(uint32_t V, int Bits) { return (V << (8 - Bits)) | (V >> (2 * Bits - 8)); }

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
inline constexpr int BC6ModeCount = 14;
inline constexpr TBC6Mode BC6Modes[BC6ModeCount] = {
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
inline constexpr int8_t BC6ModeOf[32] = {0,  1, 2,  10, 0, 1, 3,  11, 0, 1, 4,  12, 0, 1, 5,  13,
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

inline constexpr uint64_t HalfOne = 0x3C00;

#if BPTC_X86
// ---------------------------------------------------------------------------
// Helpers of the byte-shuffle kernels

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
inline constexpr TIndexLanes IndexLanes[5] = {{}, {}, MakeIndexLanes(2), MakeIndexLanes(3), MakeIndexLanes(4)};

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
inline constexpr TSubsetBytes SubsetBytes2 = MakeSubsetBytes(Partition2), SubsetBytes3 = MakeSubsetBytes(Partition3);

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
#endif

template <void (*Kernel)(const uint8_t*, uint8_t*, ptrdiff_t), int PixelBytes>
__attribute__((always_inline)) inline void DecodeBlocksImage(const uint8_t* Src, uint8_t* Dst, int32_t Width,
                                                             int32_t Height) {
  DecodeBlockRows<Kernel, PixelBytes, 16>(Src, Dst, Width, Height);
}

// The shuffle kernels unless a lower kernel set is forced (the tests compare
// the two).
inline bool UseSsse3() {
#if BPTC_X86
  return ActiveBlockKernels() >= bkSSSE3;
#else
  return false;
#endif
}

}  // namespace imaging::bptc
