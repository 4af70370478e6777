// Block codecs: hand-built blocks with known palettes, encoder round trips,
// edge blocks of odd-sized images, real DXT1/DXT5 textures against a reference
// decode, and conversions that touch a block format.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Imaging.h"
#include "Pixels.h"
#include "BlockTestFiles.h"

using namespace imaging;


// ---------------------------------------------------------------------------
// Decoding hand-built blocks

TEST(BlockDecode, Dxt1FourColourRowsOfWhiteBlackAndTwoThirds) {
  const auto Out = Decode(ColorBlock(0xFFFF, 0x0000, 0xE4E4E4E4), ifDXT1, 4, 4, 4);
  for (int Y = 0; Y < 4; ++Y) {
    EXPECT_EQ(ArgbAt(Out, 4, 0, Y), (TArgb{255, 255, 255, 255}));
    EXPECT_EQ(ArgbAt(Out, 4, 1, Y), (TArgb{0, 0, 0, 255}));
    EXPECT_EQ(ArgbAt(Out, 4, 2, Y), (TArgb{170, 170, 170, 255}));
    EXPECT_EQ(ArgbAt(Out, 4, 3, Y), (TArgb{85, 85, 85, 255}));
  }
}

TEST(BlockDecode, Dxt1ThreeColourModeEntry3IsTransparentBlack) {
  // colour 0 <= colour 1: entry 2 is the midpoint, entry 3 transparent black.
  // Encoders use entry 3 for black texels, so a colour kept there would show
  // as specks wherever alpha is dropped.
  const auto Out = Decode(ColorBlock(0x0000, 0xF800, 0xFFFFFFFF), ifDXT1, 4, 4, 4);
  for (int K = 0; K < 16; ++K) EXPECT_EQ(ArgbAt(Out, 4, K % 4, K / 4), (TArgb{0, 0, 0, 0}));

  const auto Mid = Decode(ColorBlock(0x0000, 0xFFFF, 0xAAAAAAAA), ifDXT1, 4, 4, 4);
  EXPECT_EQ(ArgbAt(Mid, 4, 2, 1), (TArgb{127, 127, 127, 255}));

  // Equal colours are three-colour mode too.
  const auto Equal = Decode(ColorBlock(0x1234, 0x1234, 0xFFFFFFFF), ifDXT1, 4, 4, 4);
  EXPECT_EQ(ArgbAt(Equal, 4, 0, 0).A, 0);
}

TEST(BlockDecode, EndpointExpansionTruncates) {
  // 5-bit 16 -> 131 and 6-bit 32 -> 129 (bit replication would give 132, 130).
  const uint32_t C = (16u << 11) | (32u << 5) | 16u;
  const auto Out = Decode(ColorBlock(C, 0, 0), ifDXT1, 4, 4, 4);
  EXPECT_EQ(ArgbAt(Out, 4, 3, 3), (TArgb{131, 129, 131, 255}));
}

TEST(BlockDecode, Dxt3NibbleAlphaAndAlwaysFourColours) {
  std::vector<uint8_t> Alpha(8);
  // Row 0: nibbles A, F, 0, 1; other rows all 5.
  Put16(&Alpha[0], 0x10FA);
  for (int Row = 1; Row < 4; ++Row) Put16(&Alpha[2 * Row], 0x5555);
  // colour 0 < colour 1 would be three-colour mode in DXT1, not here.
  const auto Out = Decode(Concat(Alpha, ColorBlock(0x0000, 0xF800, 0xFFFFFFFF)), ifDXT3, 4, 4, 4);
  EXPECT_EQ(ArgbAt(Out, 4, 0, 0), (TArgb{170, 0, 0, 170}));
  EXPECT_EQ(ArgbAt(Out, 4, 1, 0).A, 255);
  EXPECT_EQ(ArgbAt(Out, 4, 2, 0).A, 0);
  EXPECT_EQ(ArgbAt(Out, 4, 3, 0).A, 17);
  EXPECT_EQ(ArgbAt(Out, 4, 2, 3), (TArgb{170, 0, 0, 85}));
}

struct TAlphaPaletteCase {
  uint8_t A0, A1;
  int Entries[8];
};

TEST(BlockDecode, AlphaPalettesOfBothModes) {
  const TAlphaPaletteCase Cases[] = {
      {255, 0, {255, 0, 219, 182, 146, 109, 73, 36}},
      {0, 255, {0, 255, 51, 102, 153, 204, 0, 255}},
      {100, 100, {100, 100, 100, 100, 100, 100, 0, 255}},  // equal: the five-step mode
      {10, 3, {10, 3, 9, 8, 7, 6, 5, 4}},
  };
  const int Index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::Message() << "A0 " << int(C.A0) << " A1 " << int(C.A1));
    const auto Block = AlphaBlock(C.A0, C.A1, Index);
    const auto Gray = Decode(Block, ifATI1N, 4, 4, 1);
    // DXT5 carries the same alpha block in front of a colour block.
    const auto Argb = Decode(Concat(Block, ColorBlock(0xFFFF, 0, 0)), ifDXT5, 4, 4, 4);
    for (int K = 0; K < 16; ++K) {
      EXPECT_EQ(Gray[K], C.Entries[Index[K]]) << "pixel " << K;
      EXPECT_EQ(ArgbAt(Argb, 4, K % 4, K / 4), (TArgb{255, 255, 255, C.Entries[Index[K]]})) << "pixel " << K;
    }
  }
}

TEST(BlockDecode, Dxt5ColourPaletteIgnoresEndpointOrder) {
  const int Zero[16] = {};
  const auto Out = Decode(Concat(AlphaBlock(200, 200, Zero), ColorBlock(0x0000, 0xF800, 0xFFFFFFFF)), ifDXT5, 4, 4, 4);
  EXPECT_EQ(ArgbAt(Out, 4, 1, 2), (TArgb{170, 0, 0, 200}));
}

TEST(BlockDecode, BtcPicksHighForSetMaskBits) {
  std::vector<uint8_t> Block = {10, 200, 0, 0};
  Put16(&Block[2], 0x8421);  // the diagonal
  const auto Out = Decode(Block, ifBTC, 4, 4, 1);
  for (int K = 0; K < 16; ++K) EXPECT_EQ(Out[K], K % 5 == 0 ? 200 : 10) << "pixel " << K;
}

TEST(BlockDecode, Ati2nRedFromFirstBlockGreenFromSecondBlueZeroAlphaOpaque) {
  const int Ramp[16] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};
  const int Zero[16] = {};
  const auto Out = Decode(Concat(AlphaBlock(255, 0, Ramp), AlphaBlock(40, 40, Zero)), ifATI2N, 4, 4, 4);
  const int Red[8] = {255, 0, 219, 182, 146, 109, 73, 36};
  for (int K = 0; K < 16; ++K) EXPECT_EQ(ArgbAt(Out, 4, K % 4, K / 4), (TArgb{Red[Ramp[K]], 40, 0, 255}));
}

TEST(BlockDecode, BlocksLandInRowMajorPositions) {
  // 8x8 DXT1: four solid blocks, red, green, blue, white.
  const auto Stream = Concat(Concat(ColorBlock(0xF800, 0, 0), ColorBlock(0x07E0, 0, 0)),
                             Concat(ColorBlock(0x001F, 0, 0), ColorBlock(0xFFFF, 0, 0)));
  const auto Out = Decode(Stream, ifDXT1, 8, 8, 4);
  EXPECT_EQ(ArgbAt(Out, 8, 3, 3), (TArgb{255, 0, 0, 255}));
  EXPECT_EQ(ArgbAt(Out, 8, 4, 0), (TArgb{0, 255, 0, 255}));
  EXPECT_EQ(ArgbAt(Out, 8, 0, 7), (TArgb{0, 0, 255, 255}));
  EXPECT_EQ(ArgbAt(Out, 8, 7, 4), (TArgb{255, 255, 255, 255}));
}

TEST(BlockDecode, DimensionsNotMultipleOfFourAreClippedToTheImage) {
  // A 6x5 picture still has 2x2 blocks in its stream; the decoders must not
  // write past the 6x5 buffer (checked by the sanitizers) and must place the
  // visible parts of the edge blocks.
  struct TCase {
    TImageFormat Format;
    int PixelBytes;
  };
  for (const TCase C : {TCase{ifDXT1, 4}, TCase{ifDXT3, 4}, TCase{ifDXT5, 4}, TCase{ifBTC, 1},
                        TCase{ifATI1N, 1}, TCase{ifATI2N, 4}}) {
    SCOPED_TRACE(testing::Message() << "format " << int(C.Format));
    const int BlockBytes = BlockFormatBytes(C.Format);
    std::vector<uint8_t> Stream(4 * BlockBytes);
    for (size_t I = 0; I < Stream.size(); ++I) Stream[I] = uint8_t(I * 37 + 11);
    const auto Clipped = Decode(Stream, C.Format, 6, 5, C.PixelBytes);
    const auto Full = Decode(Stream, C.Format, 8, 8, C.PixelBytes);
    for (int Y = 0; Y < 5; ++Y)
      EXPECT_EQ(0, std::memcmp(&Clipped[Y * 6 * C.PixelBytes], &Full[Y * 8 * C.PixelBytes], 6 * C.PixelBytes))
          << "row " << Y;
  }
}

TEST(BlockDecode, LargeImagesDecodeAsTheirBlockRowsDecodedAlone) {
  // Images of a megapixel and more are shared among threads by rows of
  // blocks; each 4-pixel strip decoded as an image of its own (one thread)
  // must give its rows. Neither side is a multiple of 4, so the last band
  // ends on a partial block row.
  const int W = 1030, H = 1027, Cols = (W + 3) / 4, Rows = (H + 3) / 4;
  std::vector<uint8_t> Random(size_t(Cols) * Rows * 16);
  uint32_t Seed = 2024;
  for (uint8_t& B : Random) {
    Seed = Seed * 1103515245u + 12345u;
    B = uint8_t(Seed >> 24);
  }
  struct TCase {
    const char* Name;
    int BlockBytes, PixelBytes;
    std::function<void(const uint8_t*, uint8_t*, int, int)> Image;
  };
  auto Blocks = [](TImageFormat Format) {
    return [Format](const uint8_t* S, uint8_t* D, int Width, int Height) {
      TImageData Image;
      Image.Width = Width;
      Image.Height = Height;
      Image.Format = Format;
      Image.Bits = const_cast<uint8_t*>(S);
      DecompressBlocks(Image, D, Format);
    };
  };
  const TCase Cases[] = {
      {"DXT1", 8, 4, Blocks(ifDXT1)},
      {"DXT5", 16, 4, Blocks(ifDXT5)},
      {"ATI1N", 8, 1, Blocks(ifATI1N)},
      {"BC7", 16, 4, DecodeBC7Image},
      {"BC6H signed", 16, 8, [](const uint8_t* S, uint8_t* D, int Width, int Height) {
         DecodeBC6HImage(S, D, Width, Height, true);
       }},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const size_t RowBytes = size_t(W) * C.PixelBytes;
    std::vector<uint8_t> Whole(RowBytes * H);
    C.Image(Random.data(), Whole.data(), W, H);
    for (int Y = 0; Y < H; Y += 4) {
      const int StripHeight = std::min(4, H - Y);
      std::vector<uint8_t> Alone(RowBytes * StripHeight);
      C.Image(Random.data() + size_t(Y / 4) * Cols * C.BlockBytes, Alone.data(), W, StripHeight);
      ASSERT_TRUE(std::equal(Alone.begin(), Alone.end(), Whole.begin() + ptrdiff_t(Y * RowBytes))) << "row " << Y;
    }
  }
}

// ---------------------------------------------------------------------------
// Kernel sets: the vector decoders must give the portable decoder's pixels

namespace {

// Runs the body once per kernel set that this processor supports.
class BlockKernelSets : public testing::Test {
 protected:
  template <typename F>
  void ForEachKernelSet(F Body) {
    for (TBlockKernels K : {bkPortable, bkSSE2, bkSSSE3}) {
      ForceBlockKernels(K);
      if (ActiveBlockKernels() != K) continue;
      SCOPED_TRACE(testing::Message() << "kernel set " << int(K));
      Body();
    }
  }
  void TearDown() override { ForceBlockKernels(bkBest); }
};

// The palette rules written out plainly, as the oracle for every endpoint.
TArgb Expand(uint32_t C) { return TArgb{int((C >> 11) * 255 / 31), int(((C >> 5) & 63) * 255 / 63), int((C & 31) * 255 / 31), 255}; }

void ExpectedColors(uint32_t C0, uint32_t C1, bool Dxt1, TArgb Out[4]) {
  const TArgb A = Expand(C0), B = Expand(C1);
  Out[0] = A;
  Out[1] = B;
  Out[3] = TArgb{(A.R + 2 * B.R + 1) / 3, (A.G + 2 * B.G + 1) / 3, (A.B + 2 * B.B + 1) / 3, 255};
  if (Dxt1 && C0 <= C1) {
    Out[2] = TArgb{(A.R + B.R) / 2, (A.G + B.G) / 2, (A.B + B.B) / 2, 255};
    Out[3] = TArgb{0, 0, 0, 0};
  } else {
    Out[2] = TArgb{(2 * A.R + B.R + 1) / 3, (2 * A.G + B.G + 1) / 3, (2 * A.B + B.B + 1) / 3, 255};
  }
}

}  // namespace

TEST_F(BlockKernelSets, EveryColourEndpointDecodesByTheRules) {
  // Every 16-bit colour 0 against a scrambled colour 1 (both orders occur),
  // one block each; indices 0xE4 put entries 0..3 in every row.
  std::vector<uint8_t> Stream;
  for (uint32_t C0 = 0; C0 < 65536; ++C0) {
    const auto Block = ColorBlock(C0, (C0 * 40503u + 12345u) & 0xFFFF, 0xE4E4E4E4);
    Stream.insert(Stream.end(), Block.begin(), Block.end());
  }
  std::vector<uint8_t> Dxt3;
  for (size_t I = 0; I < Stream.size(); I += 8) {
    Dxt3.insert(Dxt3.end(), 8, 0xFF);
    Dxt3.insert(Dxt3.end(), Stream.begin() + I, Stream.begin() + I + 8);
  }
  ForEachKernelSet([&] {
    for (const bool Dxt1 : {true, false}) {
      const auto Out = Dxt1 ? Decode(Stream, ifDXT1, 1024, 1024, 4) : Decode(Dxt3, ifDXT3, 1024, 1024, 4);
      int Failures = 0;
      for (uint32_t C0 = 0; C0 < 65536 && Failures < 5; ++C0) {
        TArgb Want[4];
        ExpectedColors(C0, (C0 * 40503u + 12345u) & 0xFFFF, Dxt1, Want);
        const int BX = int(C0 % 256) * 4, BY = int(C0 / 256) * 4;
        for (int E = 0; E < 4; ++E)
          if (!(ArgbAt(Out, 1024, BX + E, BY + 2) == Want[E])) {
            ADD_FAILURE() << (Dxt1 ? "DXT1" : "DXT3") << " colour 0 " << C0 << " entry " << E << ": "
                          << ArgbAt(Out, 1024, BX + E, BY + 2) << " want " << Want[E];
            ++Failures;
          }
      }
    }
  });
}

TEST_F(BlockKernelSets, EveryAlphaEndpointPairDecodesByTheRules) {
  const int Index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};
  std::vector<uint8_t> Ati1, Dxt5;
  for (int A = 0; A < 65536; ++A) {
    const auto Block = AlphaBlock(uint8_t(A >> 8), uint8_t(A), Index);
    Ati1.insert(Ati1.end(), Block.begin(), Block.end());
    Dxt5.insert(Dxt5.end(), Block.begin(), Block.end());
    const auto Colour = ColorBlock(0, 0, 0);
    Dxt5.insert(Dxt5.end(), Colour.begin(), Colour.end());
  }
  ForEachKernelSet([&] {
    const auto Gray = Decode(Ati1, ifATI1N, 1024, 1024, 1);
    const auto Argb = Decode(Dxt5, ifDXT5, 1024, 1024, 4);
    int Failures = 0;
    for (int A = 0; A < 65536 && Failures < 5; ++A) {
      int Want[8];
      ExpectedAlphas(A >> 8, A & 255, Want);
      const int BX = (A % 256) * 4, BY = (A / 256) * 4;
      for (int K = 0; K < 16; ++K) {
        const int X = BX + K % 4, Y = BY + K / 4;
        if (Gray[size_t(Y) * 1024 + X] != Want[Index[K]] || ArgbAt(Argb, 1024, X, Y).A != Want[Index[K]]) {
          ADD_FAILURE() << "A0 " << (A >> 8) << " A1 " << (A & 255) << " pixel " << K << ": gray "
                        << int(Gray[size_t(Y) * 1024 + X]) << ", DXT5 alpha " << ArgbAt(Argb, 1024, X, Y).A
                        << ", want " << Want[Index[K]];
          ++Failures;
        }
      }
    }
  });
}

TEST_F(BlockKernelSets, RandomStreamsDecodeAlikeInEverySet) {
  // Arbitrary bytes exercise every index pattern; the sets must agree bit for
  // bit, through the image decoder and through the single-block entry points.
  struct TCase {
    TImageFormat Format;
    int PixelBytes;
    void (*Block)(const uint8_t*, uint8_t*, ptrdiff_t);
  };
  const TCase Cases[] = {{ifDXT1, 4, DecodeDXT1Block}, {ifDXT3, 4, DecodeDXT3Block}, {ifDXT5, 4, DecodeDXT5Block},
                         {ifBTC, 1, DecodeBTCBlock},   {ifATI1N, 1, DecodeATI1NBlock}, {ifATI2N, 4, DecodeATI2NBlock}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(testing::Message() << "format " << int(C.Format));
    const int W = 64, H = 32;
    std::vector<uint8_t> Stream(size_t(W / 4) * (H / 4) * BlockFormatBytes(C.Format));
    uint32_t Seed = 2463534242u;
    for (auto& B : Stream) {
      Seed ^= Seed << 13;
      Seed ^= Seed >> 17;
      Seed ^= Seed << 5;
      B = uint8_t(Seed >> 24);
    }
    ForceBlockKernels(bkPortable);
    const auto Reference = Decode(Stream, C.Format, W, H, C.PixelBytes);
    ForEachKernelSet([&] {
      EXPECT_EQ(Decode(Stream, C.Format, W, H, C.PixelBytes), Reference);
      std::vector<uint8_t> ByBlocks(Reference.size());
      const size_t BlockBytes = size_t(BlockFormatBytes(C.Format));
      for (int BY = 0; BY < H / 4; ++BY)
        for (int BX = 0; BX < W / 4; ++BX)
          C.Block(&Stream[(size_t(BY) * (W / 4) + BX) * BlockBytes],
                  &ByBlocks[(size_t(BY) * 4 * W + BX * 4) * C.PixelBytes], ptrdiff_t(W) * C.PixelBytes);
      EXPECT_EQ(ByBlocks, Reference);
    });
  }
}

// ---------------------------------------------------------------------------
// Real textures against an independent reference decode

struct TFixtureCase {
  const char* Dds;
  const char* Reference;
  TImageFormat Format;
  int BlockBytes;
};

TEST(BlockDecode, RealTexturesMatchReferenceDecode) {
  // The reference decoder rounds the 5:6:5 expansion, the two-thirds colour
  // entries and the interpolated DXT5 alphas its own way, while this codec
  // truncates x * 255 / 31 and adds the +1 / +3 rounding terms; measured, the
  // two differ by one level at most, so a tolerance of 2 (colour) and 1
  // (alpha) still catches a wrong entry or a misplaced block. Transparent
  // pixels are compared too: both decode entry 3 of three-colour blocks as
  // transparent black.
  for (const TFixtureCase C : {TFixtureCase{"DX9_BC1_UNORM.dds", "DX9_BC1_UNORM.ref.png", ifDXT1, 8},
                               TFixtureCase{"DX9_BC3_UNORM.dds", "DX9_BC3_UNORM.ref.png", ifDXT5, 16}}) {
    SCOPED_TRACE(C.Dds);
    std::vector<uint8_t> File = ReadFile(C.Dds);
    ASSERT_GT(File.size(), 128u);
    const int Height = int(File[12] | File[13] << 8 | File[14] << 16 | File[15] << 24);
    const int Width = int(File[16] | File[17] << 8 | File[18] << 16 | File[19] << 24);
    int RefW = 0, RefH = 0;
    const auto Ref = ReadReferencePng(C.Reference, RefW, RefH);
    ASSERT_EQ(RefW, Width);
    ASSERT_EQ(RefH, Height);
    const size_t TopLevel = size_t((Width + 3) / 4) * ((Height + 3) / 4) * C.BlockBytes;
    ASSERT_GE(File.size(), 128 + TopLevel);
    const std::vector<uint8_t> Stream(File.begin() + 128, File.begin() + 128 + TopLevel);
    const auto Out = Decode(Stream, C.Format, Width, Height, 4);
    int MaxColour = 0, MaxAlpha = 0;
    for (size_t I = 0; I < Out.size(); I += 4) {
      for (int Ch = 0; Ch < 3; ++Ch) MaxColour = std::max(MaxColour, std::abs(Out[I + Ch] - Ref[I + Ch]));
      MaxAlpha = std::max(MaxAlpha, std::abs(Out[I + 3] - Ref[I + 3]));
    }
    EXPECT_LE(MaxColour, 2);
    EXPECT_LE(MaxAlpha, C.Format == ifDXT5 ? 1 : 0);
  }
}

// ---------------------------------------------------------------------------
// Conversions that touch a block format (through ConvertImageData)

namespace {

// Owns an image record for the length of a test.
struct TImage {
  TImageData Data;
  TImage() = default;
  TImage(const TImage&) = delete;
  ~TImage() { DisposeImageData(Data); }
};

// An 8x8 DXT1 image of four solid blocks: red, green, blue, white.
void MakeFourBlockDxt1(TImageData& Image) {
  ASSERT_TRUE(AllocImageData(8, 8, ifDXT1, Image));
  const auto Stream = Concat(Concat(ColorBlock(0xF800, 0, 0), ColorBlock(0x07E0, 0, 0)),
                             Concat(ColorBlock(0x001F, 0, 0), ColorBlock(0xFFFF, 0, 0)));
  ASSERT_EQ(size_t(Image.Size), Stream.size());
  std::memcpy(Image.Bits, Stream.data(), Stream.size());
}

std::vector<uint8_t> PixelsOf(const TImageData& Image) {
  const auto* P = static_cast<const uint8_t*>(Image.Bits);
  return std::vector<uint8_t>(P, P + Image.Size);
}

}  // namespace

TEST(BlockConvert, OrdinaryToBlockPadsAndKeepsThePictureSize) {
  // 10x6, left half opaque red, right half half-transparent blue: colours
  // that 5:6:5 holds exactly and two alphas, so DXT5 keeps them exactly.
  // The storage grows to whole blocks (12x8); the picture is neither
  // stretched nor grown: the record keeps 10x6 as its picture, decoding
  // gives the 10x6 picture back, and the padding repeats its edges.
  TImage Image, Original;
  ASSERT_TRUE(AllocImageData(10, 6, ifA8R8G8B8, Image.Data));
  auto* Px = static_cast<uint8_t*>(Image.Data.Bits);
  for (int I = 0; I < 60; ++I) {
    const bool Left = I % 10 < 5;
    const uint8_t Pixel[4] = {uint8_t(Left ? 0 : 255), 0, uint8_t(Left ? 255 : 0), uint8_t(Left ? 255 : 128)};
    std::memcpy(Px + 4 * I, Pixel, 4);
  }
  ASSERT_TRUE(DuplicateImageData(Image.Data, Original.Data));

  ASSERT_TRUE(ConvertImageData(Image.Data, ifDXT5));
  EXPECT_EQ(Image.Data.Format, ifDXT5);
  EXPECT_EQ(Image.Data.Width, 12);
  EXPECT_EQ(Image.Data.Height, 8);
  EXPECT_EQ(Image.Data.Size, 12 * 8);
  EXPECT_EQ(ImageVisibleWidth(Image.Data), 10);
  EXPECT_EQ(ImageVisibleHeight(Image.Data), 6);

  // The whole storage, decoded as if it were all picture: padding columns
  // and rows repeat the last ones of the picture.
  TImage Storage;
  ASSERT_TRUE(DuplicateImageData(Image.Data, Storage.Data));
  Storage.Data.VisibleWidth = Storage.Data.VisibleHeight = 0;
  ASSERT_TRUE(ConvertImageData(Storage.Data, ifA8R8G8B8));
  ASSERT_EQ(Storage.Data.Width, 12);
  const auto Padded = PixelsOf(Storage.Data);
  for (int Y = 0; Y < 8; ++Y)
    for (int X = 0; X < 12; ++X) {
      if (X < 10 && Y < 6) continue;
      EXPECT_EQ(ArgbAt(Padded, 12, X, Y), ArgbAt(Padded, 12, std::min(X, 9), std::min(Y, 5))) << X << "," << Y;
    }

  ASSERT_TRUE(ConvertImageData(Image.Data, ifA8R8G8B8));
  EXPECT_EQ(Image.Data.Width, 10);
  EXPECT_EQ(Image.Data.Height, 6);
  EXPECT_EQ(Image.Data.VisibleWidth, 0);
  EXPECT_EQ(PixelsOf(Image.Data), PixelsOf(Original.Data));
}

TEST(BlockConvert, BlockToOrdinaryDecodesThenConverts) {
  TImage Image;
  MakeFourBlockDxt1(Image.Data);
  ASSERT_TRUE(ConvertImageData(Image.Data, ifR8G8B8));
  ASSERT_EQ(Image.Data.Format, ifR8G8B8);
  const auto* P = static_cast<const uint8_t*>(Image.Data.Bits);
  auto Rgb = [&](int X, int Y) {
    const uint8_t* Q = P + (Y * 8 + X) * 3;
    return TArgb{Q[2], Q[1], Q[0], 255};
  };
  EXPECT_EQ(Rgb(0, 0), (TArgb{255, 0, 0, 255}));
  EXPECT_EQ(Rgb(7, 3), (TArgb{0, 255, 0, 255}));
  EXPECT_EQ(Rgb(3, 4), (TArgb{0, 0, 255, 255}));
  EXPECT_EQ(Rgb(4, 7), (TArgb{255, 255, 255, 255}));
}

TEST(BlockConvert, BlockToBlockGoesThroughTheDecodedForms) {
  // DXT1 -> ATI1N: decoded to ARGB, converted to gray, encoded. Solid blocks
  // keep their gray exactly: Round(0.299 R + 0.587 G + 0.114 B).
  TImage Image;
  MakeFourBlockDxt1(Image.Data);
  ASSERT_TRUE(ConvertImageData(Image.Data, ifATI1N));
  EXPECT_EQ(Image.Data.Format, ifATI1N);
  EXPECT_EQ(Image.Data.Size, 32);
  ASSERT_TRUE(ConvertImageData(Image.Data, ifGray8));
  const auto* G = static_cast<const uint8_t*>(Image.Data.Bits);
  EXPECT_EQ(G[0], 76);
  EXPECT_EQ(G[7], 150);
  EXPECT_EQ(G[8 * 7], 29);
  EXPECT_EQ(G[8 * 7 + 7], 255);

  // DXT1 -> DXT5: same decoded form, solid colours survive, alpha opaque.
  TImage Other;
  MakeFourBlockDxt1(Other.Data);
  ASSERT_TRUE(ConvertImageData(Other.Data, ifDXT5));
  EXPECT_EQ(Other.Data.Size, 64);
  ASSERT_TRUE(ConvertImageData(Other.Data, ifA8R8G8B8));
  EXPECT_EQ(ArgbAt(PixelsOf(Other.Data), 8, 6, 1), (TArgb{0, 255, 0, 255}));
  EXPECT_EQ(ArgbAt(PixelsOf(Other.Data), 8, 1, 6), (TArgb{0, 0, 255, 255}));
}

TEST(BlockConvert, OrdinaryNeedingConversionBeforeEncoding) {
  // RGB -> BTC passes through gray: Round(0.299*100 + 0.587*150 + 0.114*200) = 141.
  TImage Image;
  ASSERT_TRUE(AllocImageData(4, 4, ifR8G8B8, Image.Data));
  auto* P = static_cast<uint8_t*>(Image.Data.Bits);
  for (int I = 0; I < 16; ++I) {
    P[3 * I] = 200;
    P[3 * I + 1] = 150;
    P[3 * I + 2] = 100;
  }
  ASSERT_TRUE(ConvertImageData(Image.Data, ifBTC));
  EXPECT_EQ(PixelsOf(Image.Data), (std::vector<uint8_t>{141, 0, 0, 0}));
}

TEST(BlockConvert, RecordNotMultipleOfFourDecodesClipped) {
  // A hand-made 6x5 DXT1 record is valid (its size is that of 8x8); decoding
  // must place the visible part of each block and stay inside 6x5 pixels.
  TImage Image;
  MakeFourBlockDxt1(Image.Data);
  Image.Data.Width = 6;
  Image.Data.Height = 5;
  ASSERT_TRUE(IsImageDataValid(Image.Data));
  ASSERT_TRUE(ConvertImageData(Image.Data, ifA8R8G8B8));
  ASSERT_EQ(Image.Data.Size, 6 * 5 * 4);
  const auto Px = PixelsOf(Image.Data);
  EXPECT_EQ(ArgbAt(Px, 6, 3, 3), (TArgb{255, 0, 0, 255}));
  EXPECT_EQ(ArgbAt(Px, 6, 5, 0), (TArgb{0, 255, 0, 255}));
  EXPECT_EQ(ArgbAt(Px, 6, 0, 4), (TArgb{0, 0, 255, 255}));
  EXPECT_EQ(ArgbAt(Px, 6, 5, 4), (TArgb{255, 255, 255, 255}));
}

TEST(BlockConvert, DecodedSizeBeyond32BitsFailsAndKeepsTheImage) {
  // 32768 x 32768 DXT1 is a legal 512 MiB stream, but its ARGB form would be
  // 4 GiB. The conversion must refuse before touching the pixels (the record
  // below points at a small block) and leave the record as it was.
  void* Small = GetMemoryZeroed(16);
  TImageData Image;
  Image.Width = 32768;
  Image.Height = 32768;
  Image.Format = ifDXT1;
  Image.Size = 32768 * 16384;
  Image.Bits = Small;
  ASSERT_TRUE(IsImageDataValid(Image));
  try {
    ConvertImageData(Image, ifA8R8G8B8);
    ADD_FAILURE() << "no error";
  } catch (const EImagingError& E) {
    EXPECT_EQ(std::string(E.what()).rfind("Error while converting image to format \"A8R8G8B8\".", 0), 0u)
        << E.what();
  }
  EXPECT_EQ(Image.Format, ifDXT1);
  EXPECT_EQ(Image.Bits, Small);
  EXPECT_EQ(Image.Width, 32768);
  ReleaseMemory(Small);
}
