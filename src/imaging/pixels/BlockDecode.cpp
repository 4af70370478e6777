// Block-compressed formats: the DXT1, DXT3, DXT5, BTC, ATI1N and ATI2N decoders
// (the encoders are in BlockEncode.cpp).
//
// Decoding a DXT texture is the bulk of every texture load, and the viewer
// decodes the whole texture again for each candidate resolution. The kernels
// therefore work on one 4x4 block at a time, build the block's palettes once
// and write the rows straight into the destination with plain stores; the
// drivers pick the kernel once per image.
#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <emmintrin.h>
#include <tmmintrin.h>
#define BLOCKS_X86 1
#endif

#include "BlockImages.h"
#include "ByteOrder.h"
#include "Cpu.h"
#include "Pixels.h"
#include "Record.h"

namespace imaging {

static_assert(std::endian::native == std::endian::little,
              "pixel words (TColor32Rec) and the vector kernels' loads of blocks assume little-endian");

namespace {

// Pixels are stored as the processor's words (TColor32Rec); the block stream
// is read in its own byte order (ByteOrder.h).
inline void Store32(uint8_t* P, uint32_t V) { std::memcpy(P, &V, 4); }

// Four pixels of one block row, written with plain stores.
inline void StoreRow(uint8_t* Dst, uint32_t P0, uint32_t P1, uint32_t P2, uint32_t P3) {
  Store32(Dst, P0);
  Store32(Dst + 4, P1);
  Store32(Dst + 8, P2);
  Store32(Dst + 12, P3);
}

inline uint32_t PackRgb(uint32_t R, uint32_t G, uint32_t B) { return (R << 16) | (G << 8) | B; }

// Builds the four palette entries of a colour block as ARGB words.
// ThreeColourAllowed is true for DXT1 only: there colour 0 <= colour 1 selects
// the mode with the midpoint and entry 3 transparent black. Encoders put
// black texels there, so a colour kept under alpha 0 would show as specks
// wherever alpha is dropped (JPEG, 24-bit bitmaps). The other formats take
// alpha from elsewhere and get entries without alpha.
// The mode is selected by mask rather than by branch: it changes from block
// to block in textures with cut-outs, and mispredictions would dominate.
// The palettes are finished in place entry by entry: patching a small array
// afterwards in a loop gets vectorised into wide loads of narrow stores, which
// stall on store forwarding.
template <bool ThreeColourAllowed>
inline void BuildColorPalette(const uint8_t* Block, uint32_t Pal[4]) {
  const uint32_t C0 = LoadLE16(Block), C1 = LoadLE16(Block + 2);
  const TRgb8 E0 = Expand565(C0), E1 = Expand565(C1);
  const uint32_t Opaque = ThreeColourAllowed ? 0xFF000000u : 0u;
  Pal[0] = Opaque | PackRgb(E0.R, E0.G, E0.B);
  Pal[1] = Opaque | PackRgb(E1.R, E1.G, E1.B);
  const uint32_t TwoThirds = PackRgb((2 * E0.R + E1.R + 1) / 3, (2 * E0.G + E1.G + 1) / 3,
                                     (2 * E0.B + E1.B + 1) / 3);
  const uint32_t Third = PackRgb((E0.R + 2 * E1.R + 1) / 3, (E0.G + 2 * E1.G + 1) / 3,
                                 (E0.B + 2 * E1.B + 1) / 3);
  if constexpr (ThreeColourAllowed) {
    const uint32_t Four = C0 > C1 ? ~0u : 0u;
    const uint32_t Half = PackRgb((E0.R + E1.R) / 2, (E0.G + E1.G) / 2, (E0.B + E1.B) / 2);
    Pal[2] = Opaque | (TwoThirds & Four) | (Half & ~Four);
    Pal[3] = (Opaque | Third) & Four;
  } else {
    Pal[2] = TwoThirds;
    Pal[3] = Third;
  }
}

// The eight values of an alpha-style block, shifted left by Shift and ORed
// with Extra, selected by mask between the two modes for the same reason.
template <int Shift = 0, uint32_t Extra = 0>
inline void BuildAlphaPalette(uint32_t A0, uint32_t A1, uint32_t Pal[8]) {
  const uint32_t Seven = A0 > A1 ? ~0u : 0u, Five = ~Seven;
  auto Put = [&](int K, uint32_t V) { Pal[K] = (V << Shift) | Extra; };
  Put(0, A0);
  Put(1, A1);
  Put(2, (((6 * A0 + A1 + 3) / 7) & Seven) | (((4 * A0 + A1 + 2) / 5) & Five));
  Put(3, (((5 * A0 + 2 * A1 + 3) / 7) & Seven) | (((3 * A0 + 2 * A1 + 2) / 5) & Five));
  Put(4, (((4 * A0 + 3 * A1 + 3) / 7) & Seven) | (((2 * A0 + 3 * A1 + 2) / 5) & Five));
  Put(5, (((3 * A0 + 4 * A1 + 3) / 7) & Seven) | (((A0 + 4 * A1 + 2) / 5) & Five));
  Put(6, ((2 * A0 + 5 * A1 + 3) / 7) & Seven);
  Put(7, (((A0 + 6 * A1 + 3) / 7) & Seven) | (255 & Five));
}

// The 16 three-bit indices of an alpha-style block, pixel k at bits 3k.
inline uint64_t AlphaIndices(const uint8_t* Block) { return LoadLE64(Block) >> 16; }

// The rows of a DXT5 block from its colour palette (Pal, ARGB words without
// alpha) and its alpha palette (APal, alpha in the top byte).
inline void StoreDxt5Rows(const uint8_t* Block, const uint32_t Pal[4], const uint32_t APal[8], uint8_t* Dst,
                          ptrdiff_t Pitch) {
  uint64_t A = AlphaIndices(Block);
  uint32_t I = LoadLE32(Block + 12);
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch, I >>= 8, A >>= 12)
    StoreRow(Dst, Pal[I & 3] | APal[A & 7], Pal[(I >> 2) & 3] | APal[(A >> 3) & 7],
             Pal[(I >> 4) & 3] | APal[(A >> 6) & 7], Pal[(I >> 6) & 3] | APal[(A >> 9) & 7]);
}

inline void KernelBTC(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  const uint8_t Low = Block[0], High = Block[1];
  uint32_t Mask = LoadLE16(Block + 2);
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch, Mask >>= 4) {
    Dst[0] = Mask & 1 ? High : Low;
    Dst[1] = Mask & 2 ? High : Low;
    Dst[2] = Mask & 4 ? High : Low;
    Dst[3] = Mask & 8 ? High : Low;
  }
}

// Portable kernels: plain integer arithmetic, for any processor.
namespace Portable {

inline void KernelDXT1(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  uint32_t Pal[4];
  BuildColorPalette<true>(Block, Pal);
  uint32_t I = LoadLE32(Block + 4);
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch, I >>= 8)
    StoreRow(Dst, Pal[I & 3], Pal[(I >> 2) & 3], Pal[(I >> 4) & 3], Pal[(I >> 6) & 3]);
}

inline void KernelDXT3(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  uint32_t Pal[4];
  BuildColorPalette<false>(Block + 8, Pal);
  // Each nibble n becomes n * 17, the nibble copied into both halves.
  uint64_t A = LoadLE64(Block);
  uint32_t I = LoadLE32(Block + 12);
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch, I >>= 8, A >>= 16)
    StoreRow(Dst, Pal[I & 3] | uint32_t(A & 15) * 17 << 24,
             Pal[(I >> 2) & 3] | uint32_t((A >> 4) & 15) * 17 << 24,
             Pal[(I >> 4) & 3] | uint32_t((A >> 8) & 15) * 17 << 24,
             Pal[(I >> 6) & 3] | uint32_t((A >> 12) & 15) * 17 << 24);
}

inline void KernelDXT5(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  uint32_t APal[8];
  BuildAlphaPalette<24>(Block[0], Block[1], APal);
  uint32_t Pal[4];
  BuildColorPalette<false>(Block + 8, Pal);
  StoreDxt5Rows(Block, Pal, APal, Dst, Pitch);
}

inline void KernelATI1N(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  uint32_t Pal[8];
  BuildAlphaPalette(Block[0], Block[1], Pal);
  uint64_t A = AlphaIndices(Block);
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch, A >>= 12) {
    Dst[0] = uint8_t(Pal[A & 7]);
    Dst[1] = uint8_t(Pal[(A >> 3) & 7]);
    Dst[2] = uint8_t(Pal[(A >> 6) & 7]);
    Dst[3] = uint8_t(Pal[(A >> 9) & 7]);
  }
}

inline void KernelATI2N(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  uint32_t Red[8], Green[8];
  BuildAlphaPalette<16, 0xFF000000u>(Block[0], Block[1], Red);
  BuildAlphaPalette<8>(Block[8], Block[9], Green);
  uint64_t R = AlphaIndices(Block), G = AlphaIndices(Block + 8);
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch, R >>= 12, G >>= 12)
    StoreRow(Dst, Red[R & 7] | Green[G & 7], Red[(R >> 3) & 7] | Green[(G >> 3) & 7],
             Red[(R >> 6) & 7] | Green[(G >> 6) & 7], Red[(R >> 9) & 7] | Green[(G >> 9) & 7]);
}

}  // namespace Portable

#if BLOCKS_X86
namespace Sse2 {
// SSE2 (every x86-64 processor has it) builds a block's palettes in a few
// vector operations instead of some hundred scalar ones, and selects four
// colour pixels of a row at once. Every multiply-high below is exact over the
// whole input range, so the results are those of the scalar formulas above.

inline __m128i Set16(int V0, int V1, int V2, int V3, int V4, int V5, int V6, int V7) {
  return _mm_setr_epi16(short(V0), short(V1), short(V2), short(V3), short(V4), short(V5), short(V6),
                        short(V7));
}

// Both endpoints expanded to 8 bits, 16-bit lanes [B0 G0 R0 0 B1 G1 R1 0].
inline __m128i ExpandEndpoints(uint32_t C0, uint32_t C1) {
  __m128i V = _mm_cvtsi32_si128(int(C0 | C1 << 16));
  V = _mm_unpacklo_epi16(V, V);
  V = _mm_shuffle_epi32(V, _MM_SHUFFLE(1, 1, 0, 0));
  // Each field to the top of its lane, then floor(f * 255 / 31) as
  // (f * 2048 * 33693) >> 23 and floor(f * 255 / 63) as (f * 1024 * 33159) >> 23.
  V = _mm_mullo_epi16(V, Set16(1 << 11, 1 << 5, 1, 0, 1 << 11, 1 << 5, 1, 0));
  V = _mm_and_si128(V, Set16(0xF800, 0xFC00, 0xF800, 0, 0xF800, 0xFC00, 0xF800, 0));
  return _mm_srli_epi16(_mm_mulhi_epu16(V, Set16(33693, 33159, 33693, 0, 33693, 33159, 33693, 0)), 7);
}

// The four entries as ARGB words in lanes 0..3. Without ThreeColourAllowed
// the alpha bytes are 0 (DXT3 and DXT5 add their own alpha).
template <bool ThreeColourAllowed>
inline __m128i ColorPaletteV(const uint8_t* Block) {
  const uint32_t C0 = LoadLE16(Block), C1 = LoadLE16(Block + 2);
  const __m128i E = ExpandEndpoints(C0, C1);
  const __m128i Swapped = _mm_shuffle_epi32(E, _MM_SHUFFLE(1, 0, 3, 2));
  // [2 E0 + E1 + 1 | E0 + 2 E1 + 1] / 3, exact for 16-bit numerators.
  __m128i Thirds = _mm_add_epi16(_mm_add_epi16(E, E), _mm_add_epi16(Swapped, _mm_set1_epi16(1)));
  Thirds = _mm_srli_epi16(_mm_mulhi_epu16(Thirds, _mm_set1_epi16(short(0xAAAB))), 1);
  const __m128i Four = _mm_packus_epi16(E, Thirds);
  if constexpr (!ThreeColourAllowed) {
    return Four;
  } else {
    const __m128i Half = _mm_srli_epi16(_mm_add_epi16(E, Swapped), 1);
    // Entry 2 the midpoint, entry 3 transparent black (the upper half of
    // Half cleared).
    const __m128i Three = _mm_packus_epi16(E, _mm_move_epi64(Half));
    const __m128i FourMode = _mm_set1_epi32(C0 > C1 ? -1 : 0);
    const __m128i Opaque = _mm_or_si128(_mm_setr_epi32(-16777216, -16777216, -16777216, 0),
                                        _mm_and_si128(FourMode, _mm_setr_epi32(0, 0, 0, -16777216)));
    return _mm_or_si128(Opaque, _mm_xor_si128(Three, _mm_and_si128(FourMode, _mm_xor_si128(Three, Four))));
  }
}

// The eight values of an alpha-style block in 16-bit lanes.
inline __m128i AlphaPaletteV(uint32_t A0, uint32_t A1) {
  const __m128i V0 = _mm_set1_epi16(short(A0)), V1 = _mm_set1_epi16(short(A1));
  // Sevenths: t / 7 as (t * 9363) >> 16 for t <= 1788.
  __m128i Seven = _mm_add_epi16(_mm_mullo_epi16(V0, Set16(7, 0, 6, 5, 4, 3, 2, 1)),
                                _mm_mullo_epi16(V1, Set16(0, 7, 1, 2, 3, 4, 5, 6)));
  Seven = _mm_mulhi_epu16(_mm_add_epi16(Seven, _mm_set1_epi16(3)), _mm_set1_epi16(9363));
  // Fifths: t / 5 as (t * 13108) >> 16 for t <= 1277; lanes 6 and 7 are 0 and 255.
  __m128i Five = _mm_add_epi16(_mm_mullo_epi16(V0, Set16(5, 0, 4, 3, 2, 1, 0, 0)),
                               _mm_mullo_epi16(V1, Set16(0, 5, 1, 2, 3, 4, 0, 0)));
  Five = _mm_mulhi_epu16(_mm_add_epi16(Five, _mm_set1_epi16(2)), _mm_set1_epi16(13108));
  Five = _mm_or_si128(Five, Set16(0, 0, 0, 0, 0, 0, 0, 255));
  const __m128i SevenMode = _mm_set1_epi16(A0 > A1 ? -1 : 0);
  return _mm_xor_si128(Five, _mm_and_si128(SevenMode, _mm_xor_si128(Five, Seven)));
}

// Stores the eight alpha values as 32-bit words shifted left by Shift.
template <int Shift>
inline void StoreAlphaWords(__m128i Pal, uint32_t Out[8]) {
  const __m128i Zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Out), _mm_slli_epi32(_mm_unpacklo_epi16(Pal, Zero), Shift));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + 4), _mm_slli_epi32(_mm_unpackhi_epi16(Pal, Zero), Shift));
}

// Writes the four colour rows of a block whose palette is Pal and whose
// 2-bit indices are Indices; Alpha (one word per pixel, row by row) is ORed in.
struct TColorRows {
  __m128i P0, D1, D2, D3;
  explicit TColorRows(__m128i Pal)
      : P0(_mm_shuffle_epi32(Pal, 0x00)),
        D1(_mm_xor_si128(P0, _mm_shuffle_epi32(Pal, 0x55))),
        D2(_mm_xor_si128(P0, _mm_shuffle_epi32(Pal, 0xAA))),
        D3(_mm_xor_si128(P0, _mm_shuffle_epi32(Pal, 0xFF))) {}

  // Row Y of a block: lane x picks entry (Indices >> (8 Y + 2 x)) & 3.
  inline __m128i Row(__m128i& Indices) const {
    const __m128i M = _mm_setr_epi32(3, 3 << 2, 3 << 4, 3 << 6);
    const __m128i I = _mm_and_si128(Indices, M);
    Indices = _mm_srli_epi32(Indices, 8);
    __m128i Out = _mm_xor_si128(P0, _mm_and_si128(D1, _mm_cmpeq_epi32(I, _mm_setr_epi32(1, 1 << 2, 1 << 4, 1 << 6))));
    Out = _mm_xor_si128(Out, _mm_and_si128(D2, _mm_cmpeq_epi32(I, _mm_setr_epi32(2, 2 << 2, 2 << 4, 2 << 6))));
    return _mm_xor_si128(Out, _mm_and_si128(D3, _mm_cmpeq_epi32(I, M)));
  }
};

inline void StoreRowV(uint8_t* Dst, __m128i V) { _mm_storeu_si128(reinterpret_cast<__m128i*>(Dst), V); }

inline void KernelDXT1(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  const TColorRows Rows(ColorPaletteV<true>(Block));
  __m128i I = _mm_set1_epi32(int(LoadLE32(Block + 4)));
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch) StoreRowV(Dst, Rows.Row(I));
}

// The explicit alphas of a DXT3 block as four rows of 32-bit words with the
// alpha in the top byte: every nibble n becomes n * 17 (n | n << 4).
inline void Dxt3AlphaRows(const uint8_t* Block, __m128i Rows[4]) {
  const __m128i Packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Block));
  const __m128i Low = _mm_set1_epi8(0x0F);
  __m128i Nibbles = _mm_unpacklo_epi8(_mm_and_si128(Packed, Low), _mm_and_si128(_mm_srli_epi16(Packed, 4), Low));
  Nibbles = _mm_or_si128(Nibbles, _mm_slli_epi16(Nibbles, 4));
  const __m128i Zero = _mm_setzero_si128();
  const __m128i Rows01 = _mm_unpacklo_epi8(Zero, Nibbles), Rows23 = _mm_unpackhi_epi8(Zero, Nibbles);
  Rows[0] = _mm_unpacklo_epi16(Zero, Rows01);
  Rows[1] = _mm_unpackhi_epi16(Zero, Rows01);
  Rows[2] = _mm_unpacklo_epi16(Zero, Rows23);
  Rows[3] = _mm_unpackhi_epi16(Zero, Rows23);
}

inline void KernelDXT3(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  const TColorRows Rows(ColorPaletteV<false>(Block + 8));
  __m128i I = _mm_set1_epi32(int(LoadLE32(Block + 12)));
  __m128i Alpha[4];
  Dxt3AlphaRows(Block, Alpha);
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch) StoreRowV(Dst, _mm_or_si128(Rows.Row(I), Alpha[Y]));
}

inline void KernelDXT5(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  alignas(16) uint32_t APal[8];
  StoreAlphaWords<24>(AlphaPaletteV(Block[0], Block[1]), APal);
  alignas(16) uint32_t Pal[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(Pal), ColorPaletteV<false>(Block + 8));
  StoreDxt5Rows(Block, Pal, APal, Dst, Pitch);
}

inline void KernelATI1N(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  alignas(16) uint8_t Pal[16];
  const __m128i V = AlphaPaletteV(Block[0], Block[1]);
  _mm_store_si128(reinterpret_cast<__m128i*>(Pal), _mm_packus_epi16(V, V));
  uint64_t A = AlphaIndices(Block);
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch, A >>= 12) {
    Dst[0] = Pal[A & 7];
    Dst[1] = Pal[(A >> 3) & 7];
    Dst[2] = Pal[(A >> 6) & 7];
    Dst[3] = Pal[(A >> 9) & 7];
  }
}

inline void KernelATI2N(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  alignas(16) uint32_t Red[8], Green[8];
  const __m128i Opaque = _mm_set1_epi32(-16777216);
  const __m128i Zero = _mm_setzero_si128();
  const __m128i R = AlphaPaletteV(Block[0], Block[1]);
  _mm_store_si128(reinterpret_cast<__m128i*>(Red), _mm_or_si128(Opaque, _mm_unpacklo_epi16(Zero, R)));
  _mm_store_si128(reinterpret_cast<__m128i*>(Red + 4), _mm_or_si128(Opaque, _mm_unpackhi_epi16(Zero, R)));
  StoreAlphaWords<8>(AlphaPaletteV(Block[8], Block[9]), Green);
  uint64_t RI = AlphaIndices(Block), GI = AlphaIndices(Block + 8);
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch, RI >>= 12, GI >>= 12)
    StoreRow(Dst, Red[RI & 7] | Green[GI & 7], Red[(RI >> 3) & 7] | Green[(GI >> 3) & 7],
             Red[(RI >> 6) & 7] | Green[(GI >> 6) & 7], Red[(RI >> 9) & 7] | Green[(GI >> 9) & 7]);
}

}  // namespace Sse2
#endif  // BLOCKS_X86

using TDecodeBlockProc = void (*)(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch);

template <TDecodeBlockProc Decode, int PixelBytes, int BlockBytes>
void DecodeImage(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height) {
  DecodeBlockRows<Decode, PixelBytes, BlockBytes>(Src, Dst, Width, Height);
}

}  // namespace

// ---------------------------------------------------------------------------
// Kernel sets and their dispatch

#if BLOCKS_X86
// Every function here is compiled for SSSE3 and only called after the
// processor was found to support it.
#define BLOCKS_SSSE3 __attribute__((target("ssse3")))
namespace {
namespace Ssse3 {

// Byte shuffles look a whole row up at once: the colour palette is one
// register and each pixel's four bytes are picked by the control 4 i + 0..3.
class TColorRows {
 public:
  BLOCKS_SSSE3 TColorRows(__m128i Palette, uint32_t Indices) : FPal(Palette) {
    // The nibbles of the row bytes, [row 0 low, row 0 high, row 1 low, ...],
    // in bytes 0..7 shifted left by 2 and in bytes 8..15 as they are: masking
    // with 12 then leaves 4 i for pixels 0 and 2 in the first copy and for
    // pixels 1 and 3 in the second.
    const __m128i X = _mm_cvtsi32_si128(int(Indices));
    const __m128i Low = _mm_set1_epi8(0x0F);
    const __m128i Nibbles = _mm_unpacklo_epi8(_mm_and_si128(X, Low), _mm_and_si128(_mm_srli_epi16(X, 4), Low));
    FSources = _mm_unpacklo_epi64(_mm_slli_epi16(Nibbles, 2), Nibbles);
  }

  template <int Y>
  BLOCKS_SSSE3 __m128i Row() const {
    constexpr char A = 2 * Y, B = 8 + 2 * Y, C = 2 * Y + 1, D = 9 + 2 * Y;
    const __m128i Pick = _mm_setr_epi8(A, A, A, A, B, B, B, B, C, C, C, C, D, D, D, D);
    __m128i Control = _mm_and_si128(_mm_shuffle_epi8(FSources, Pick), _mm_set1_epi8(12));
    Control = _mm_or_si128(Control, _mm_setr_epi8(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3));
    return _mm_shuffle_epi8(FPal, Control);
  }

 private:
  __m128i FPal, FSources;
};

// The 16 three-bit indices of an alpha-style block spread to one byte each,
// pixels 0..7 in the low half and 8..15 in the high half. Each pixel's 16-bit
// lane receives the two stream bytes its field lies in; a multiply moves the
// field to the top three bits (whatever sits above falls off) and a shift
// brings it down. Fields that end in their first byte take no second one, so
// nothing past the block's eight bytes is read.
BLOCKS_SSSE3 inline __m128i AlphaIndexBytes(const uint8_t* Block) {
  const __m128i Bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Block));
  constexpr char Z = -128;
  const __m128i Low = _mm_shuffle_epi8(Bytes, _mm_setr_epi8(2, 3, 2, 3, 2, 3, 3, 4, 3, 4, 3, 4, 4, 5, 4, 5));
  const __m128i High = _mm_shuffle_epi8(Bytes, _mm_setr_epi8(5, 6, 5, 6, 5, 6, 6, 7, 6, 7, 6, 7, 7, Z, 7, Z));
  // 2^(13 - bit offset of the field in its lane): offsets 0, 3, 6, 1, 4, 7, 2, 5.
  const __m128i Scale = _mm_setr_epi16(8192, 1024, 128, 4096, 512, 64, 2048, 256);
  return _mm_packus_epi16(_mm_srli_epi16(_mm_mullo_epi16(Low, Scale), 13),
                          _mm_srli_epi16(_mm_mullo_epi16(High, Scale), 13));
}

// The decoded values of an alpha-style block, one byte per pixel.
BLOCKS_SSSE3 inline __m128i AlphaStyleBytes(const uint8_t* Block) {
  const __m128i Pal = Sse2::AlphaPaletteV(Block[0], Block[1]);
  return _mm_shuffle_epi8(_mm_packus_epi16(Pal, Pal), AlphaIndexBytes(Block));
}

// Bytes 4 Y .. 4 Y + 3 of Values moved to the top byte of four 32-bit lanes.
template <int Y>
BLOCKS_SSSE3 inline __m128i TopBytesOfRow(__m128i Values) {
  constexpr char Z = -128, A = 4 * Y;
  return _mm_shuffle_epi8(Values, _mm_setr_epi8(Z, Z, Z, A, Z, Z, Z, A + 1, Z, Z, Z, A + 2, Z, Z, Z, A + 3));
}

BLOCKS_SSSE3 inline void KernelDXT1(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  const TColorRows Rows(Sse2::ColorPaletteV<true>(Block), LoadLE32(Block + 4));
  Sse2::StoreRowV(Dst, Rows.Row<0>());
  Sse2::StoreRowV(Dst + Pitch, Rows.Row<1>());
  Sse2::StoreRowV(Dst + 2 * Pitch, Rows.Row<2>());
  Sse2::StoreRowV(Dst + 3 * Pitch, Rows.Row<3>());
}

BLOCKS_SSSE3 inline void KernelDXT3(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  const TColorRows Rows(Sse2::ColorPaletteV<false>(Block + 8), LoadLE32(Block + 12));
  __m128i Alpha[4];
  Sse2::Dxt3AlphaRows(Block, Alpha);
  Sse2::StoreRowV(Dst, _mm_or_si128(Rows.Row<0>(), Alpha[0]));
  Sse2::StoreRowV(Dst + Pitch, _mm_or_si128(Rows.Row<1>(), Alpha[1]));
  Sse2::StoreRowV(Dst + 2 * Pitch, _mm_or_si128(Rows.Row<2>(), Alpha[2]));
  Sse2::StoreRowV(Dst + 3 * Pitch, _mm_or_si128(Rows.Row<3>(), Alpha[3]));
}

BLOCKS_SSSE3 inline void KernelDXT5(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  const TColorRows Rows(Sse2::ColorPaletteV<false>(Block + 8), LoadLE32(Block + 12));
  const __m128i Alpha = AlphaStyleBytes(Block);
  Sse2::StoreRowV(Dst, _mm_or_si128(Rows.Row<0>(), TopBytesOfRow<0>(Alpha)));
  Sse2::StoreRowV(Dst + Pitch, _mm_or_si128(Rows.Row<1>(), TopBytesOfRow<1>(Alpha)));
  Sse2::StoreRowV(Dst + 2 * Pitch, _mm_or_si128(Rows.Row<2>(), TopBytesOfRow<2>(Alpha)));
  Sse2::StoreRowV(Dst + 3 * Pitch, _mm_or_si128(Rows.Row<3>(), TopBytesOfRow<3>(Alpha)));
}

// One shuffle decodes all sixteen values; each row is one 32-bit store.
BLOCKS_SSSE3 inline void KernelATI1N(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  const __m128i Values = AlphaStyleBytes(Block);
  Store32(Dst, uint32_t(_mm_cvtsi128_si32(Values)));
  Store32(Dst + Pitch, uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(Values, 4))));
  Store32(Dst + 2 * Pitch, uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(Values, 8))));
  Store32(Dst + 3 * Pitch, uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(Values, 12))));
}

// Red and green decoded as bytes, then interleaved into [0, G, R, 255] pixels.
BLOCKS_SSSE3 inline void KernelATI2N(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  const __m128i Red = AlphaStyleBytes(Block), Green = AlphaStyleBytes(Block + 8);
  const __m128i Zero = _mm_setzero_si128(), Opaque = _mm_set1_epi8(-1);
  const __m128i G01 = _mm_unpacklo_epi8(Zero, Green), G23 = _mm_unpackhi_epi8(Zero, Green);
  const __m128i R01 = _mm_unpacklo_epi8(Red, Opaque), R23 = _mm_unpackhi_epi8(Red, Opaque);
  Sse2::StoreRowV(Dst, _mm_unpacklo_epi16(G01, R01));
  Sse2::StoreRowV(Dst + Pitch, _mm_unpackhi_epi16(G01, R01));
  Sse2::StoreRowV(Dst + 2 * Pitch, _mm_unpacklo_epi16(G23, R23));
  Sse2::StoreRowV(Dst + 3 * Pitch, _mm_unpackhi_epi16(G23, R23));
}

// The image loops are instantiated here, flattened so that the kernels inline
// into them (a plain instantiation would be compiled without SSSE3).
BLOCKS_SSSE3 __attribute__((flatten)) void ImageDXT1(const uint8_t* Src, uint8_t* Dst, int32_t W, int32_t H) { DecodeImage<KernelDXT1, 4, 8>(Src, Dst, W, H); }
BLOCKS_SSSE3 __attribute__((flatten)) void ImageDXT3(const uint8_t* Src, uint8_t* Dst, int32_t W, int32_t H) { DecodeImage<KernelDXT3, 4, 16>(Src, Dst, W, H); }
BLOCKS_SSSE3 __attribute__((flatten)) void ImageDXT5(const uint8_t* Src, uint8_t* Dst, int32_t W, int32_t H) { DecodeImage<KernelDXT5, 4, 16>(Src, Dst, W, H); }
BLOCKS_SSSE3 __attribute__((flatten)) void ImageATI1N(const uint8_t* Src, uint8_t* Dst, int32_t W, int32_t H) { DecodeImage<KernelATI1N, 1, 8>(Src, Dst, W, H); }
BLOCKS_SSSE3 __attribute__((flatten)) void ImageATI2N(const uint8_t* Src, uint8_t* Dst, int32_t W, int32_t H) { DecodeImage<KernelATI2N, 4, 16>(Src, Dst, W, H); }
void BlockDXT1(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) { KernelDXT1(Block, Dst, Pitch); }
BLOCKS_SSSE3 void BlockDXT3(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) { KernelDXT3(Block, Dst, Pitch); }
BLOCKS_SSSE3 void BlockDXT5(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) { KernelDXT5(Block, Dst, Pitch); }
BLOCKS_SSSE3 void BlockATI1N(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) { KernelATI1N(Block, Dst, Pitch); }
BLOCKS_SSSE3 void BlockATI2N(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) { KernelATI2N(Block, Dst, Pitch); }

}  // namespace Ssse3
}  // namespace
#undef BLOCKS_SSSE3
#endif  // BLOCKS_X86

namespace {

using TDecodeImageProc = void (*)(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height);

// One decoder per block format (in format order ifDXT1 .. ifATI2N), for a
// whole image and for a single block.
struct TKernelSet {
  TDecodeImageProc Image[6];
  TDecodeBlockProc Block[6];
};

template <TDecodeBlockProc K1, TDecodeBlockProc K3, TDecodeBlockProc K5, TDecodeBlockProc KA1,
          TDecodeBlockProc KA2>
constexpr TKernelSet MakeKernelSet() {
  return TKernelSet{{DecodeImage<K1, 4, 8>, DecodeImage<K3, 4, 16>, DecodeImage<K5, 4, 16>,
                     DecodeImage<KernelBTC, 1, 4>, DecodeImage<KA1, 1, 8>, DecodeImage<KA2, 4, 16>},
                    {K1, K3, K5, KernelBTC, KA1, KA2}};
}

constexpr TKernelSet PortableKernels =
    MakeKernelSet<Portable::KernelDXT1, Portable::KernelDXT3, Portable::KernelDXT5, Portable::KernelATI1N,
                  Portable::KernelATI2N>();
#if BLOCKS_X86
constexpr TKernelSet Sse2Kernels =
    MakeKernelSet<Sse2::KernelDXT1, Sse2::KernelDXT3, Sse2::KernelDXT5, Sse2::KernelATI1N, Sse2::KernelATI2N>();
constexpr TKernelSet Ssse3Kernels = {
    {Ssse3::ImageDXT1, Ssse3::ImageDXT3, Ssse3::ImageDXT5, Sse2Kernels.Image[3], Ssse3::ImageATI1N,
     Ssse3::ImageATI2N},
    {Ssse3::BlockDXT1, Ssse3::BlockDXT3, Ssse3::BlockDXT5, KernelBTC, Ssse3::BlockATI1N, Ssse3::BlockATI2N}};
#endif

TBlockKernels SupportedBlockKernels() {
#if BLOCKS_X86
  return CpuHas(TCpuFeature::Ssse3) ? bkSSSE3 : bkSSE2;
#else
  return bkPortable;
#endif
}

TBlockKernels& RequestedBlockKernels() {
  static TBlockKernels Requested = bkBest;
  return Requested;
}

const TKernelSet& ActiveKernelSet() {
  switch (ActiveBlockKernels()) {
#if BLOCKS_X86
    case bkSSSE3: return Ssse3Kernels;
    case bkSSE2: return Sse2Kernels;
#endif
    default: return PortableKernels;
  }
}

TDecodeBlockProc BlockKernel(TImageFormat Format) { return ActiveKernelSet().Block[Format - ifDXT1]; }

}  // namespace

void ForceBlockKernels(TBlockKernels Kernels) { RequestedBlockKernels() = Kernels; }

TBlockKernels ActiveBlockKernels() {
  const TBlockKernels Requested = RequestedBlockKernels(), Supported = SupportedBlockKernels();
  return Requested < Supported ? Requested : Supported;
}

void DecodeDXT1Block(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) { BlockKernel(ifDXT1)(Block, Dst, Pitch); }
void DecodeDXT3Block(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) { BlockKernel(ifDXT3)(Block, Dst, Pitch); }
void DecodeDXT5Block(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) { BlockKernel(ifDXT5)(Block, Dst, Pitch); }
void DecodeBTCBlock(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) { BlockKernel(ifBTC)(Block, Dst, Pitch); }
void DecodeATI1NBlock(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) { BlockKernel(ifATI1N)(Block, Dst, Pitch); }
void DecodeATI2NBlock(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) { BlockKernel(ifATI2N)(Block, Dst, Pitch); }

// ---------------------------------------------------------------------------
// Whole-image codecs

int32_t BlockFormatBytes(TImageFormat Format) {
  switch (Format) {
    case ifDXT1: return 8;
    case ifDXT3: return 16;
    case ifDXT5: return 16;
    case ifBTC: return 4;
    case ifATI1N: return 8;
    case ifATI2N: return 16;
    default: return 0;
  }
}

void DecompressBlocks(const TImageData& Image, void* DstBits, TImageFormat Format) {
  const auto* Src = static_cast<const uint8_t*>(Image.Bits);
  auto* Dst = static_cast<uint8_t*>(DstBits);
  // The picture takes as many blocks per row as the storage, so the stream
  // is walked the same way and the padding is simply not written out.
  const int32_t W = ImageVisibleWidth(Image), H = ImageVisibleHeight(Image);
  if (W <= 0 || H <= 0) return;
  IMAGING_ASSERT(Format >= ifDXT1 && Format <= ifATI2N, "ImagingFormats", "DecompressBlocks: not a block format");
  // The kernel set is chosen once per image.
  const TDecodeImageProc Decode = ActiveKernelSet().Image[Format - ifDXT1];
  const int32_t PixelBytes = Format == ifBTC || Format == ifATI1N ? 1 : 4;
  DecodeBlockImageInBands(Src, Dst, W, H, BlockFormatBytes(Format), PixelBytes, Decode);
}

}  // namespace imaging
