// BC7 and BC6H decoding: hand-built blocks of each kind of mode with values
// worked out from the format's definition, random blocks of every mode and
// real textures against Pillow 9.4's decodes (kept as PAM files next to the
// textures).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Imaging.h"
#include "Pixels.h"

using namespace imaging;

namespace {

// Fields written least significant bit first, one after the other.
class TBlockWriter {
 public:
  TBlockWriter& Put(uint64_t Value, int Bits) {
    for (int I = 0; I < Bits; ++I, ++FPos)
      if (Value >> I & 1) FBytes[FPos / 8] |= uint8_t(1 << (FPos % 8));
    return *this;
  }
  // Count fields of Bits bits each, all Value.
  TBlockWriter& Repeat(uint64_t Value, int Bits, int Count) {
    for (int I = 0; I < Count; ++I) Put(Value, Bits);
    return *this;
  }
  int Position() const { return FPos; }
  std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(FBytes, FBytes + 16); }

 private:
  uint8_t FBytes[16] = {};
  int FPos = 0;
};

struct TArgb {
  int R, G, B, A;
  bool operator==(const TArgb&) const = default;
};

std::ostream& operator<<(std::ostream& Os, const TArgb& C) {
  return Os << "(R " << C.R << ", G " << C.G << ", B " << C.B << ", A " << C.A << ")";
}

// Decodes one BC7 block into the middle of a larger buffer, so that writes
// outside the 4x4 pixels show up, and returns the 16 pixels.
std::vector<TArgb> DecodeBC7(const std::vector<uint8_t>& Block) {
  constexpr ptrdiff_t Pitch = 6 * 4;  // rows of 6 pixels, block at column 1
  std::vector<uint8_t> Buffer(Pitch * 6, 0xA5);
  DecodeBC7Block(Block.data(), Buffer.data() + Pitch + 4, Pitch);
  std::vector<TArgb> Px;
  for (int Y = 0; Y < 6; ++Y)
    for (int X = 0; X < 6; ++X) {
      const uint8_t* P = &Buffer[Y * Pitch + X * 4];
      if (Y >= 1 && Y <= 4 && X >= 1 && X <= 4) {
        Px.push_back(TArgb{P[2], P[1], P[0], P[3]});
      } else {
        for (int I = 0; I < 4; ++I) EXPECT_EQ(P[I], 0xA5) << "written outside the block at " << X << "," << Y;
      }
    }
  return Px;
}

struct TBC7Case {
  const char* Name;
  std::vector<uint8_t> Block;
  std::vector<std::pair<int, TArgb>> Expected;  // pixel k, colour
};

TEST(BC7Decode, HandBuiltBlocksOfEachKindOfMode) {
  const TBC7Case Cases[] = {
      // Mode 6: one subset, 7-bit colour and alpha plus one p-bit per
      // endpoint, 4-bit indices (pixel k has index k, pixel 0 with 3 bits).
      // E0 = (0x40, 0x20, 0x10, 0x7F) with p 1 -> (129, 65, 33, 255);
      // E1 = (0x7F, 0, 0x3F, 0) with p 0 -> (254, 0, 126, 0). Index 8 has
      // weight 34: red (30 * 129 + 34 * 254 + 32) >> 6 = 195.
      {"mode 6",
       [] {
         TBlockWriter W;
         W.Put(1 << 6, 7).Put(0x40, 7).Put(0x7F, 7).Put(0x20, 7).Put(0, 7).Put(0x10, 7).Put(0x3F, 7);
         W.Put(0x7F, 7).Put(0, 7).Put(1, 1).Put(0, 1).Put(0, 3);
         for (int K = 1; K < 16; ++K) W.Put(uint64_t(K), 4);
         return W.Bytes();
       }(),
       {{0, {129, 65, 33, 255}}, {8, {195, 30, 82, 120}}, {15, {254, 0, 126, 0}}}},
      // Mode 1: two subsets sharing one p-bit each; partition 0 puts the
      // two left columns in subset 0. Subset 0 is red 63 with p 1 (7-bit
      // 127 -> 255, the zero channels 1 -> 2); subset 1 blue 63 with p 0
      // (126 -> 253).
      {"mode 1 shared p-bits",
       [] {
         TBlockWriter W;
         W.Put(1 << 1, 2).Put(0, 6);
         W.Put(63, 6).Put(63, 6).Put(0, 6).Put(0, 6);  // red of E0..E3
         W.Repeat(0, 6, 4);                             // green
         W.Put(0, 6).Put(0, 6).Put(63, 6).Put(63, 6);  // blue
         W.Put(1, 1).Put(0, 1);
         return W.Bytes();
       }(),
       {{0, {255, 2, 2, 255}}, {5, {255, 2, 2, 255}}, {2, {0, 0, 253, 255}}, {15, {0, 0, 253, 255}}}},
      // Mode 5 with rotation 1: colour red 0x7F (-> 255), alpha 0x10; the
      // rotation exchanges alpha and red.
      {"mode 5 rotation",
       [] {
         TBlockWriter W;
         W.Put(1 << 5, 6).Put(1, 2).Put(0x7F, 7).Put(0x7F, 7).Repeat(0, 7, 4).Put(0x10, 8).Put(0x10, 8);
         return W.Bytes();
       }(),
       {{0, {16, 0, 0, 255}}, {9, {16, 0, 0, 255}}}},
      // Mode 4 with the index selector set (colour takes the 3-bit indices,
      // all 0 here; alpha the 2-bit ones: 1 at the anchor, 3 elsewhere) and
      // rotation 2 (alpha and green exchanged). Red 31 -> 255, alpha 63 ->
      // 255; alpha index 1 has weight 21: (21 * 255 + 32) >> 6 = 84.
      {"mode 4 selector and rotation",
       [] {
         TBlockWriter W;
         W.Put(1 << 4, 5).Put(2, 2).Put(1, 1);
         W.Put(31, 5).Put(31, 5).Repeat(0, 5, 4).Put(0, 6).Put(63, 6);
         W.Put(1, 1).Repeat(3, 2, 15);  // the 2-bit index field
         return W.Bytes();
       }(),
       {{0, {255, 84, 0, 0}}, {5, {255, 255, 0, 0}}}},
      // No mode bit in the first byte: reserved, transparent black.
      {"mode 8", std::vector<uint8_t>{0, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4, 5, 6},
       {{0, {0, 0, 0, 0}}, {15, {0, 0, 0, 0}}}},
  };
  for (const TBC7Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::vector<TArgb> Px = DecodeBC7(C.Block);
    ASSERT_EQ(Px.size(), 16u);
    for (const auto& [K, Colour] : C.Expected) EXPECT_EQ(Px[K], Colour) << "pixel " << K;
  }
}

// ---------------------------------------------------------------------------
// BC6H

struct THalfRgb {
  uint16_t R, G, B;
  bool operator==(const THalfRgb&) const = default;
};

std::ostream& operator<<(std::ostream& Os, const THalfRgb& C) {
  return Os << std::hex << "(" << C.R << ", " << C.G << ", " << C.B << ")" << std::dec;
}

std::vector<THalfRgb> DecodeBC6H(const std::vector<uint8_t>& Block, bool Signed) {
  uint16_t Out[16 * 4];
  DecodeBC6HBlock(Block.data(), reinterpret_cast<uint8_t*>(Out), 16 * 2, Signed);
  std::vector<THalfRgb> Px;
  for (int K = 0; K < 16; ++K) {
    EXPECT_EQ(Out[4 * K + 3], 0x3C00) << "alpha of pixel " << K;
    Px.push_back(THalfRgb{Out[4 * K], Out[4 * K + 1], Out[4 * K + 2]});
  }
  return Px;
}

// A one-region block of mode 10 (10-bit endpoints, not transformed) or 11
// (11-bit base, 9-bit deltas): pixel 0 takes index 0, the others Rest.
std::vector<uint8_t> OneRegionBlock(int Mode, uint32_t W, uint32_t X, int Rest = 15) {
  TBlockWriter B;
  if (Mode == 10) {
    B.Put(0x03, 5).Put(W, 10).Repeat(0, 10, 2).Put(X, 10).Repeat(0, 10, 2);
  } else {
    B.Put(0x07, 5).Put(W & 1023, 10).Repeat(0, 10, 2);
    B.Put(X, 9).Put(W >> 10, 1).Repeat(0, 10, 2);  // gx, gw10, bx, bw10
  }
  EXPECT_EQ(B.Position(), 65);
  B.Put(0, 3).Repeat(uint64_t(Rest), 4, 15);
  return B.Bytes();
}

struct TBC6Case {
  const char* Name;
  std::vector<uint8_t> Block;
  bool Signed;
  THalfRgb First, Rest;  // pixel 0, pixels 1..15
};

TEST(BC6HDecode, HandBuiltBlocksGiveTheDefinedHalfBits) {
  const TBC6Case Cases[] = {
      // All-ones 10-bit endpoint unquantizes to 0xFFFF, finished as
      // 0xFFFF * 31 >> 6 = 0x7BFF (the largest finite half); zero stays zero.
      {"mode 10 unsigned extremes", OneRegionBlock(10, 1023, 0), false, {0x7BFF, 0, 0}, {0, 0, 0}},
      // Signed: 0x3FF is -1, unquantized to -((1 << 15) + 0x4000 >> 9) = -96
      // and finished as -(96 * 31 >> 5) = -93: sign bit and 0x5D. 511 is the
      // largest positive value: 0x7FFF, finished 0x7BFF.
      {"mode 10 signed", OneRegionBlock(10, 0x3FF, 0x1FF), true, {0x805D, 0, 0}, {0x7BFF, 0, 0}},
      // Transformed: base 1024 (11 bits), delta 0x1FF (-1 in 9 bits) gives
      // 1023. Unquantized ((v << 16) + 0x8000) >> 11: 32784 and 32752,
      // finished * 31 >> 6: 0x3E07 and 0x3DF8.
      {"mode 11 transformed", OneRegionBlock(11, 1024, 0x1FF), false, {0x3E07, 0, 0}, {0x3DF8, 0, 0}},
      // Signed and transformed: base 1, delta 0x1FE (-2) gives 0x7FF, which
      // sign-extends to -1. Unquantized +-((1 << 15) + 0x4000) >> 10 = 48,
      // finished 48 * 31 >> 5 = 46 = 0x2E, the second with the sign bit.
      {"mode 11 signed transformed", OneRegionBlock(11, 1, 0x1FE), true, {0x002E, 0, 0}, {0x802E, 0, 0}},
      // Endpoints -19 and 9 unquantize to -1248 and 608; weight 43 (index
      // 10) interpolates to -1, whose 31/32 truncates to zero: plain 0x0000,
      // not a negative zero. Pixel 0: -(1248 * 31 >> 5) = -1209 = 0x84B9.
      {"mode 10 signed, interpolated -1", OneRegionBlock(10, 1024 - 19, 9, 10), true, {0x84B9, 0, 0}, {0, 0, 0}},
      // Reserved mode 10011: zero.
      {"reserved mode", std::vector<uint8_t>{0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       false, {0, 0, 0}, {0, 0, 0}},
  };
  for (const TBlockKernels Kernels : {bkPortable, bkBest}) {
    ForceBlockKernels(Kernels);
    for (const TBC6Case& C : Cases) {
      SCOPED_TRACE(std::string(C.Name) + (Kernels == bkBest ? ", best kernels" : ", portable kernels"));
      const std::vector<THalfRgb> Px = DecodeBC6H(C.Block, C.Signed);
      EXPECT_EQ(Px[0], C.First);
      for (int K = 1; K < 16; ++K) EXPECT_EQ(Px[K], C.Rest) << "pixel " << K;
    }
  }
  ForceBlockKernels(bkBest);
}

// ---------------------------------------------------------------------------
// Against Pillow 9.4

struct TOwnedImage {
  TImageData Data{};
  ~TOwnedImage() { DisposeImageData(Data); }
};

std::string DataPath(const std::string& Name) { return std::string(TEST_DATA_DIR) + "/" + Name; }

void LoadTexture(const std::string& Name, TImageData& Image) {
  ASSERT_TRUE(LoadImageDataFromFile(DataPath(Name), Image)) << Name;
}

// Pillow's decode, 8-bit RGB or RGBA, as ifA8R8G8B8.
void LoadReference(const std::string& Name, TImageData& Image) {
  ASSERT_TRUE(LoadImageDataFromFile(DataPath(Name), Image)) << Name;
  ASSERT_TRUE(ConvertImageData(Image, ifA8R8G8B8));
}

const uint8_t* PixelAt(const TImageData& Image, int X, int Y, int BytesPerPixel) {
  return static_cast<const uint8_t*>(Image.Bits) + (size_t(Y) * Image.Width + X) * BytesPerPixel;
}

// Random blocks of every mode (8 per mode, one block row each, mode 8 last)
// and two real textures: Pillow decodes BC7 bit for bit like us, except the
// reserved mode, which it leaves opaque black instead of transparent.
TEST(BC7Decode, MatchesPillowBitForBit) {
  for (const char* Name : {"bc7_modes", "DX10_BC7_UNORM", "DXGI_FORMAT_BC7_UNORM_SRGB"}) {
    SCOPED_TRACE(Name);
    TOwnedImage Ours, Ref;
    LoadTexture(std::string(Name) + ".dds", Ours.Data);
    LoadReference(std::string(Name) + ".pillow.pam", Ref.Data);
    ASSERT_EQ(Ours.Data.Format, ifA8R8G8B8);
    ASSERT_EQ(Ours.Data.Width, Ref.Data.Width);
    ASSERT_EQ(Ours.Data.Height, Ref.Data.Height);
    const bool ReservedRow = std::string(Name) == "bc7_modes";
    int Mismatches = 0;
    for (int Y = 0; Y < Ours.Data.Height; ++Y)
      for (int X = 0; X < Ours.Data.Width; ++X) {
        const uint8_t* O = PixelAt(Ours.Data, X, Y, 4);
        const uint8_t* R = PixelAt(Ref.Data, X, Y, 4);
        if (ReservedRow && Y >= 32) {
          EXPECT_EQ(std::vector<uint8_t>(O, O + 4), std::vector<uint8_t>(4, 0));
          EXPECT_EQ(std::vector<uint8_t>(R, R + 4), (std::vector<uint8_t>{0, 0, 0, 255}));
          continue;
        }
        Mismatches += std::memcmp(O, R, 4) != 0;
      }
    EXPECT_EQ(Mismatches, 0);
  }
}

float HalfValue(uint16_t H) { return HalfToSingle(H); }

// Pillow turns the halves into 8 bits: negative values 0, above 1.0 255,
// otherwise the value times 255 truncated. Its own half-to-float conversion
// is slightly low, so values a hair above a whole level (176.06) come out
// one level lower (175); measured, no channel differs by more than that.
// Pillow's signed decode goes wrong as soon as an endpoint is negative (its
// levels come out arbitrary, 255 for values just below zero), so signed
// blocks are compared on a real texture, which has only positive values;
// the hand-built blocks above cover negative endpoints.
TEST(BC6HDecode, MatchesPillowWithinItsEightBitConversion) {
  for (const char* Name : {"bc6h_uf16_modes", "DX10_BC6H_UF16", "DX10_BC6H_SF16"}) {
    SCOPED_TRACE(Name);
    TOwnedImage Ours, Ref;
    LoadTexture(std::string(Name) + ".dds", Ours.Data);
    LoadReference(std::string(Name) + ".pillow.pam", Ref.Data);
    ASSERT_EQ(Ours.Data.Format, ifA16B16G16R16F);
    ASSERT_EQ(Ours.Data.Width, Ref.Data.Width);
    ASSERT_EQ(Ours.Data.Height, Ref.Data.Height);
    int MaxDiff = 0, Negative = 0;
    for (int Y = 0; Y < Ours.Data.Height; ++Y)
      for (int X = 0; X < Ours.Data.Width; ++X) {
        const auto* O = reinterpret_cast<const uint16_t*>(PixelAt(Ours.Data, X, Y, 8));
        const uint8_t* R = PixelAt(Ref.Data, X, Y, 4);
        EXPECT_EQ(O[3], 0x3C00);
        for (int Ch = 0; Ch < 3; ++Ch) {
          Negative += HalfValue(O[Ch]) < 0;
          const float V = std::clamp(HalfValue(O[Ch]), 0.0f, 1.0f);
          MaxDiff = std::max(MaxDiff, std::abs(int(V * 255.0f) - R[2 - Ch]));
        }
      }
    EXPECT_LE(MaxDiff, 1);
    EXPECT_EQ(Negative, 0);
  }
}

// Every mode of the random file, both signs: the reserved modes (the last
// four block rows) are zero, the others are not all zero.
TEST(BC6HDecode, ReservedModesOfRandomBlocksAreZero) {
  for (const char* Name : {"bc6h_uf16_modes.dds", "bc6h_sf16_modes.dds"}) {
    SCOPED_TRACE(Name);
    TOwnedImage Ours;
    LoadTexture(Name, Ours.Data);
    ASSERT_EQ(Ours.Data.Height, 72);
    for (int BlockRow = 0; BlockRow < 18; ++BlockRow) {
      bool AnyColour = false;
      for (int Y = 4 * BlockRow; Y < 4 * BlockRow + 4; ++Y)
        for (int X = 0; X < Ours.Data.Width; ++X) {
          const auto* O = reinterpret_cast<const uint16_t*>(PixelAt(Ours.Data, X, Y, 8));
          AnyColour |= O[0] != 0 || O[1] != 0 || O[2] != 0;
        }
      EXPECT_EQ(AnyColour, BlockRow < 14) << "block row " << BlockRow;
    }
  }
}

// The byte-shuffle kernels against the SSE2 ones, pixel for pixel, on random
// blocks: every BC7 mode and the reserved one, every BC6H header byte, edge
// blocks clipped by an odd image size.
TEST(BptcDecode, KernelSetsGiveIdenticalPixels) {
  if (ActiveBlockKernels() < bkSSSE3) GTEST_SKIP() << "no SSSE3";
  constexpr int32_t Width = 61, Height = 39, BlockCount = 16 * 10;
  std::vector<uint8_t> Stream(BlockCount * 16);
  uint64_t Seed = 0x9E3779B97F4A7C15u;
  for (uint8_t& Byte : Stream) {
    Seed = Seed * 6364136223846793005u + 1442695040888963407u;
    Byte = uint8_t(Seed >> 56);
  }
  struct TKind {
    const char* Name;
    int PixelBytes;
    void (*Decode)(const uint8_t*, uint8_t*, int32_t, int32_t);
    void (*FirstByte)(uint8_t&, int);
  };
  const TKind Kinds[] = {
      {"BC7", 4, DecodeBC7Image, [](uint8_t& B, int K) { B = K % 9 == 8 ? 0 : uint8_t((B | 1) << (K % 9)); }},
      {"BC6H UF16", 8,
       [](const uint8_t* S, uint8_t* D, int32_t W, int32_t H) { DecodeBC6HImage(S, D, W, H, false); },
       [](uint8_t& B, int K) { B = uint8_t((B & 0xE0) | K % 32); }},
      {"BC6H SF16", 8,
       [](const uint8_t* S, uint8_t* D, int32_t W, int32_t H) { DecodeBC6HImage(S, D, W, H, true); },
       [](uint8_t& B, int K) { B = uint8_t((B & 0xE0) | K % 32); }},
  };
  for (const TKind& Kind : Kinds) {
    SCOPED_TRACE(Kind.Name);
    std::vector<uint8_t> Input = Stream;
    for (int K = 0; K < BlockCount; ++K) Kind.FirstByte(Input[K * 16], K);
    std::vector<uint8_t> Sse2(size_t(Width) * Height * Kind.PixelBytes), Ssse3(Sse2.size(), 0xA5);
    ForceBlockKernels(bkSSE2);
    Kind.Decode(Input.data(), Sse2.data(), Width, Height);
    ForceBlockKernels(bkBest);
    Kind.Decode(Input.data(), Ssse3.data(), Width, Height);
    EXPECT_TRUE(Sse2 == Ssse3);
  }
}

}  // namespace
