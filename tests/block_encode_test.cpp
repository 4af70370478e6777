// Block encoders: single colours, error bounds, alpha modes, round trips and
// the edge blocks of odd-sized images.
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
// Encoding

namespace {

// The nearest a channel of a single-colour block can come to V: the closest
// expansion of a code or two-thirds entry of a pair of codes (Max is 31 or 63).
int NearestReachable(int V, int Max) {
  int Best = 255;
  for (int C0 = 0; C0 <= Max; ++C0)
    for (int C1 = 0; C1 <= Max; ++C1) {
      const int E0 = C0 * 255 / Max, E1 = C1 * 255 / Max;
      Best = std::min({Best, std::abs(E0 - V), std::abs((2 * E0 + E1 + 1) / 3 - V)});
    }
  return Best;
}

}  // namespace

TEST(BlockEncode, SingleColourBlocksComeAsCloseAs565Allows) {
  // Every gray level, one block each, plus colours whose channels differ: each
  // channel must decode as close as any endpoints and entry allow (exactly
  // where that is possible), in DXT1 still opaque.
  std::vector<std::array<int, 3>> Colours;  // R, G, B
  for (int V = 0; V < 256; ++V) Colours.push_back({V, V, V});
  for (const auto& C : {std::array<int, 3>{200, 144, 64}, {255, 0, 7}, {3, 250, 129}, {131, 129, 131}})
    Colours.push_back(C);
  const int W = 4 * int(Colours.size());
  std::vector<uint8_t> Px;
  for (int Y = 0; Y < 4; ++Y)
    for (int X = 0; X < W; ++X) {
      const auto& C = Colours[X / 4];
      Px.insert(Px.end(), {uint8_t(C[2]), uint8_t(C[1]), uint8_t(C[0]), 255});
    }
  for (const TImageFormat Format : {ifDXT1, ifDXT5}) {
    SCOPED_TRACE(testing::Message() << "format " << int(Format));
    const auto Out = Decode(Encode(Px, Format, W, 4), Format, W, 4, 4);
    for (size_t B = 0; B < Colours.size(); ++B) {
      const auto& C = Colours[B];
      const int R = NearestReachable(C[0], 31), G = NearestReachable(C[1], 63), Bl = NearestReachable(C[2], 31);
      for (int K = 0; K < 16; ++K) {
        const TArgb Got = ArgbAt(Out, W, int(B) * 4 + K % 4, K / 4);
        ASSERT_EQ(std::abs(Got.R - C[0]), R) << "colour " << B << " pixel " << K;
        ASSERT_EQ(std::abs(Got.G - C[1]), G) << "colour " << B << " pixel " << K;
        ASSERT_EQ(std::abs(Got.B - C[2]), Bl) << "colour " << B << " pixel " << K;
        ASSERT_EQ(Got.A, 255);
      }
    }
  }
}

TEST(BlockEncode, Dxt1PixelBelowHalfAlphaSelectsThreeColourModeAndIndex3) {
  std::vector<uint8_t> Px;
  for (int K = 0; K < 16; ++K) {
    const uint8_t V = uint8_t(K * 16);
    Px.insert(Px.end(), {V, V, uint8_t(255 - V), uint8_t(K == 5 ? 127 : 255)});
  }
  const auto Block = Encode(Px, ifDXT1, 4, 4);
  const uint32_t C0 = Block[0] | Block[1] << 8, C1 = Block[2] | Block[3] << 8;
  const uint32_t Indices = Block[4] | Block[5] << 8 | Block[6] << 16 | uint32_t(Block[7]) << 24;
  EXPECT_LE(C0, C1);
  EXPECT_EQ((Indices >> 10) & 3, 3u);
  for (int K = 0; K < 16; ++K)
    if (K != 5) {
      EXPECT_NE((Indices >> (2 * K)) & 3, 3u) << "pixel " << K;
    }
  const auto Out = Decode(Block, ifDXT1, 4, 4, 4);
  EXPECT_EQ(ArgbAt(Out, 4, 1, 1).A, 0);
  EXPECT_EQ(ArgbAt(Out, 4, 0, 1).A, 255);

  // Alpha 128 is still opaque: four-colour mode, colour 0 > colour 1.
  Px[5 * 4 + 3] = 128;
  const auto Opaque = Encode(Px, ifDXT1, 4, 4);
  EXPECT_GT(Opaque[0] | Opaque[1] << 8, Opaque[2] | Opaque[3] << 8);
}

TEST(BlockEncode, Dxt1ThreeColourEndpointsComeFromVisiblePixels) {
  // Two visible colours and transparent white: the white is lost anyway, so
  // it must not take an endpoint and push the visible colours apart.
  std::vector<uint8_t> Px;
  for (int K = 0; K < 16; ++K) {
    if (K % 2 == 0)
      Px.insert(Px.end(), {40, 30, 200, 255});
    else if (K < 8)
      Px.insert(Px.end(), {90, 180, 20, 255});
    else
      Px.insert(Px.end(), {255, 255, 255, 0});
  }
  const auto Block = Encode(Px, ifDXT1, 4, 4);
  const auto Out = Decode(Block, ifDXT1, 4, 4, 4);
  for (size_t I = 0; I < Px.size(); I += 4) {
    if (Px[I + 3] == 0) {
      EXPECT_EQ(Out[I] | Out[I + 1] | Out[I + 2] | Out[I + 3], 0) << "pixel " << I / 4;
      continue;
    }
    for (int Ch = 0; Ch < 3; ++Ch) EXPECT_NEAR(Out[I + Ch], Px[I + Ch], 8) << "byte " << I + Ch;
    EXPECT_EQ(Out[I + 3], 255);
  }
  // Whatever colours the transparent pixels hold, the block is the same.
  for (size_t I = 0; I < Px.size(); I += 4)
    if (Px[I + 3] == 0) Px[I] = uint8_t(I * 37), Px[I + 1] = uint8_t(I * 11), Px[I + 2] = uint8_t(255 - I);
  EXPECT_EQ(Encode(Px, ifDXT1, 4, 4), Block);
}

TEST(BlockEncode, Dxt1BlocksOfTheFormatComeBackExactly) {
  // Re-encoding a decoded DXT1 texture must lose nothing more: every block
  // decoded from the format has endpoints that reproduce it, also when no
  // pixel uses an endpoint and when an opaque block is in three-colour mode.
  // DXT5 has no three-colour mode: its colour block stays in four-colour mode.
  auto Rgb = [](uint32_t R, uint32_t G, uint32_t B) { return R << 11 | G << 5 | B; };
  struct TCase {
    const char* Name;
    uint32_t C0, C1;
    int Index[16];
  };
  const TCase Cases[] = {
      {"every entry", Rgb(28, 50, 3), Rgb(2, 9, 30), {0, 1, 2, 3, 3, 2, 1, 0, 0, 0, 2, 2, 1, 1, 3, 3}},
      {"endpoint 1 unused", Rgb(19, 38, 19), Rgb(15, 31, 15), {0, 2, 3, 3, 2, 0, 3, 3, 0, 0, 3, 3, 3, 2, 3, 3}},
      {"the thirds alone", Rgb(30, 60, 10), Rgb(4, 12, 25), {2, 3, 3, 2, 2, 2, 3, 3, 3, 2, 2, 3, 2, 3, 2, 2}},
      {"three colours, opaque", Rgb(6, 20, 9), Rgb(25, 45, 28), {0, 1, 2, 2, 1, 0, 2, 2, 0, 0, 1, 1, 2, 2, 2, 0}},
      {"midpoint and colour 1", Rgb(3, 3, 3), Rgb(30, 61, 29), {1, 2, 2, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2, 1, 2, 2}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    uint32_t Indices = 0;
    for (int K = 0; K < 16; ++K) Indices |= uint32_t(C.Index[K]) << (2 * K);
    const bool ThreeColour = C.C0 <= C.C1;
    const auto Px = Decode(ColorBlock(C.C0, C.C1, Indices), ifDXT1, 4, 4, 4);
    EXPECT_EQ(Decode(Encode(Px, ifDXT1, 4, 4), ifDXT1, 4, 4, 4), Px);

    const auto Dxt5 = Encode(Px, ifDXT5, 4, 4);
    const uint32_t D0 = Dxt5[8] | Dxt5[9] << 8, D1 = Dxt5[10] | Dxt5[11] << 8;
    EXPECT_TRUE(D0 > D1 || (D0 == D1 && (Dxt5[12] | Dxt5[13] | Dxt5[14] | Dxt5[15]) == 0));
    if (!ThreeColour) {
      EXPECT_EQ(Decode(Dxt5, ifDXT5, 4, 4, 4), Px);
    }
  }
}

struct TQualityCase {
  const char* Name;
  uint32_t (*Pixel)(int K);  // 0xRRGGBB of pixel K
  double MaxRmse;
};

TEST(BlockEncode, ColourBlocksStayWithinErrorBounds) {
  // Root-mean-square error over R, G and B of one DXT3 colour block. The
  // bounds lie a few percent above what the principal-axis fit with one
  // least-squares refit reaches; fitting the farthest pair of pixels without
  // a refit misses each of them (3.76, 6.91, 23.0 and 21.3).
  const TQualityCase Cases[] = {
      {"two colours", [](int K) { return (K % 4 + K / 4) % 2 ? 0xC81E5Au : 0x14B4F0u; }, 2.6},
      {"gradient across the block",
       [](int K) {
         const uint32_t X = uint32_t(K % 4), Y = uint32_t(K / 4);
         return (40 + 12 * X + 5 * Y) << 16 | (100 + 8 * Y) << 8 | (200 - 10 * X);
       },
       6.6},
      {"noise around a colour",
       [](int K) {
         const uint32_t H = uint32_t(K + 1) * 2654435761u;
         return (60 + (H >> 8) % 81) << 16 | (80 + (H >> 16) % 81) << 8 | (50 + (H >> 24) % 81);
       },
       18.0},
      {"black, white and grays between",
       [](int K) {
         const uint32_t V = K == 3 ? 0 : K == 12 ? 255 : uint32_t(60 + K * 8);
         return V << 16 | V << 8 | V;
       },
       20.5},
  };
  for (const TQualityCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> Px;
    for (int K = 0; K < 16; ++K) {
      const uint32_t P = C.Pixel(K);
      Px.insert(Px.end(), {uint8_t(P), uint8_t(P >> 8), uint8_t(P >> 16), 255});
    }
    const auto Out = Decode(Encode(Px, ifDXT3, 4, 4), ifDXT3, 4, 4, 4);
    double Sum = 0;
    for (size_t I = 0; I < Px.size(); I += 4)
      for (size_t Ch = 0; Ch < 3; ++Ch) {
        const double D = double(Out[I + Ch]) - Px[I + Ch];
        Sum += D * D;
      }
    const double Rmse = std::sqrt(Sum / 48);
    EXPECT_LE(Rmse, C.MaxRmse);
  }
}

TEST(BlockEncode, Dxt3KeepsTopFourBitsOfAlphaEarlierPixelLow) {
  std::vector<uint8_t> Px;
  for (int K = 0; K < 16; ++K) Px.insert(Px.end(), {0, 0, 0, uint8_t(K * 17 ^ 0x0F)});
  const auto Block = Encode(Px, ifDXT3, 4, 4);
  for (int M = 0; M < 8; ++M) EXPECT_EQ(Block[M], (2 * M) | (2 * M + 1) << 4) << "byte " << M;
}

TEST(BlockEncode, BtcOfEqualValuesIsLowOnly) {
  const auto Block = Encode(std::vector<uint8_t>(16, 77), ifBTC, 4, 4);
  EXPECT_EQ(Block, (std::vector<uint8_t>{77, 0, 0, 0}));

  std::vector<uint8_t> Two(16, 10);
  Two[3] = Two[9] = 250;  // mean 40: two high pixels
  const auto Split = Encode(Two, ifBTC, 4, 4);
  EXPECT_EQ(Split, (std::vector<uint8_t>{10, 250, 0x08, 0x02}));
}

namespace {

// Summed squared error of an alpha-style block fitted the plain way: the
// extremes as endpoints, each value at its nearest entry.
int ExtremesFitError(const std::vector<uint8_t>& V) {
  const int Max = *std::max_element(V.begin(), V.end()), Min = *std::min_element(V.begin(), V.end());
  int Entries[8];
  ExpectedAlphas(Max, Min, Entries);
  int Error = 0;
  for (const int X : V) {
    int Best = 255;
    for (const int E : Entries) Best = std::min(Best, std::abs(X - E));
    Error += Best * Best;
  }
  return Error;
}

}  // namespace

TEST(BlockEncode, AlphaStyleBlocksFitBetterThanTheirExtremes) {
  // A block of mostly one value with a few outliers: the refitted endpoints
  // give up a little at the outliers for much more elsewhere. A ramp is held
  // by its extremes already; noise is at least no worse.
  std::vector<uint8_t> Outliers(16, 100);
  Outliers[0] = 30;
  Outliers[15] = 170;
  Outliers[7] = 135;
  std::vector<uint8_t> Ramp(16), Noise(16);
  for (int K = 0; K < 16; ++K) {
    Ramp[K] = uint8_t(40 + 9 * K);
    Noise[K] = uint8_t(60 + (uint32_t(K + 1) * 2654435761u >> 24) % 90);
  }
  for (const auto* V : {&Outliers, &Ramp, &Noise}) {
    SCOPED_TRACE(testing::Message() << "block " << int(V == &Outliers ? 0 : V == &Ramp ? 1 : 2));
    const auto Out = Decode(Encode(*V, ifATI1N, 4, 4), ifATI1N, 4, 4, 1);
    int Error = 0;
    for (int K = 0; K < 16; ++K) Error += (Out[K] - (*V)[K]) * (Out[K] - (*V)[K]);
    if (V == &Outliers)
      EXPECT_LT(2 * Error, ExtremesFitError(*V));
    else
      EXPECT_LE(Error, ExtremesFitError(*V));
  }
}

TEST(BlockEncode, AlphaBlockWithZeroAndFullTakesTheFiveStepMode) {
  // Cut-out edges: fully transparent and opaque pixels around a narrow band.
  // Spanning 0..255 with seven steps would miss the band by up to 18; the
  // mode with 0 and 255 as entries of their own spans the band alone.
  std::vector<uint8_t> V = {0, 255, 100, 104, 108, 112, 116, 120, 124, 128, 130, 0, 255, 255, 0, 110};
  const auto Block = Encode(V, ifATI1N, 4, 4);
  EXPECT_LE(Block[0], Block[1]);
  const auto Out = Decode(Block, ifATI1N, 4, 4, 1);
  for (int K = 0; K < 16; ++K) {
    if (V[K] == 0 || V[K] == 255)
      EXPECT_EQ(Out[K], V[K]) << "pixel " << K;
    else
      EXPECT_NEAR(Out[K], V[K], 3) << "pixel " << K;
  }

  // Through DXT5 the same block is the alpha half.
  std::vector<uint8_t> Px;
  for (int K = 0; K < 16; ++K) Px.insert(Px.end(), {10, 20, 30, V[K]});
  const auto Argb = Decode(Encode(Px, ifDXT5, 4, 4), ifDXT5, 4, 4, 4);
  for (int K = 0; K < 16; ++K) EXPECT_NEAR(Argb[4 * K + 3], V[K], 3) << "pixel " << K;
}

TEST(BlockEncode, LargeImagesGiveTheStreamOfTheirBlockRowsEncodedAlone) {
  // Large images are shared among threads by rows of blocks; each 4-pixel
  // strip encoded as an image of its own (one thread) must give its part of
  // the stream.
  const int W = 256, H = 512;
  std::vector<uint8_t> Px(size_t(W) * H * 4);
  uint32_t Seed = 12345;
  for (size_t I = 0; I < Px.size(); ++I) {
    Seed = Seed * 1103515245u + 12345u;
    Px[I] = uint8_t((I / 4 % W + I / 4 / W) * 3 + (Seed >> 27));
  }
  for (const TImageFormat Format : {ifDXT1, ifDXT5}) {
    SCOPED_TRACE(testing::Message() << "format " << int(Format));
    const auto Whole = Encode(Px, Format, W, H);
    const size_t StripBytes = size_t(W / 4) * BlockFormatBytes(Format);
    for (int Y = 0; Y < H; Y += 4) {
      const std::vector<uint8_t> Strip(Px.begin() + size_t(Y) * W * 4, Px.begin() + size_t(Y + 4) * W * 4);
      const auto Alone = Encode(Strip, Format, W, 4);
      ASSERT_TRUE(std::equal(Alone.begin(), Alone.end(), Whole.begin() + (Y / 4) * StripBytes)) << "row " << Y;
    }
  }
}

struct TRoundTripCase {
  TImageFormat Format;
  int MaxColourError, MaxAlphaError;
};

TEST(BlockEncode, RoundTripsStayWithinEndpointPrecision) {
  // Each block holds two colours (and for the alpha formats two alphas), so
  // the only loss is the 5:6:5 (or 4-bit alpha) quantisation of the endpoints.
  const int W = 12, H = 8;
  std::vector<uint8_t> Px;
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W; ++X) {
      const int Block = (Y / 4) * 3 + X / 4;
      const bool Second = ((X + Y) & 1) != 0;
      const uint8_t R = uint8_t(Second ? 20 * Block + 13 : 250 - 17 * Block);
      const uint8_t G = uint8_t(Second ? 200 - 9 * Block : 31 * Block + 5);
      const uint8_t B = uint8_t(Second ? 90 : 7 * Block);
      const uint8_t A = uint8_t(Second ? 255 : 40 + 30 * Block);
      Px.insert(Px.end(), {B, G, R, A});
    }
  for (const TRoundTripCase C : {TRoundTripCase{ifDXT3, 8, 15}, TRoundTripCase{ifDXT5, 8, 0}}) {
    SCOPED_TRACE(testing::Message() << "format " << int(C.Format));
    const auto Out = Decode(Encode(Px, C.Format, W, H), C.Format, W, H, 4);
    for (size_t I = 0; I < Px.size(); I += 4) {
      for (int Ch = 0; Ch < 3; ++Ch) EXPECT_NEAR(Out[I + Ch], Px[I + Ch], C.MaxColourError) << "byte " << I + Ch;
      EXPECT_NEAR(Out[I + 3], Px[I + 3], C.MaxAlphaError) << "pixel " << I / 4;
    }
  }
  // DXT1 keeps colour; alpha is 1 bit: the first colours of the first three
  // blocks (alpha 40, 70, 100) must come out transparent black, the rest
  // opaque.
  const auto Out = Decode(Encode(Px, ifDXT1, W, H), ifDXT1, W, H, 4);
  for (size_t I = 0; I < Px.size(); I += 4) {
    if (Px[I + 3] < 128) {
      EXPECT_EQ(Out[I] | Out[I + 1] | Out[I + 2] | Out[I + 3], 0) << "pixel " << I / 4;
      continue;
    }
    for (int Ch = 0; Ch < 3; ++Ch) EXPECT_NEAR(Out[I + Ch], Px[I + Ch], 8) << "byte " << I + Ch;
    EXPECT_EQ(Out[I + 3], 255);
  }
  // ATI2N keeps red and green exactly when each block has two values.
  const auto Ati = Decode(Encode(Px, ifATI2N, W, H), ifATI2N, W, H, 4);
  for (size_t I = 0; I < Px.size(); I += 4) {
    EXPECT_EQ(Ati[I + 2], Px[I + 2]);
    EXPECT_EQ(Ati[I + 1], Px[I + 1]);
    EXPECT_EQ(Ati[I + 0], 0);
    EXPECT_EQ(Ati[I + 3], 255);
  }
}

TEST(BlockEncode, EdgeBlocksRepeatTheLastColumnAndRow) {
  // 5x5 gray image: the 8x8 stream's edge blocks read only inside the image
  // (checked by the sanitizers) and the visible pixels survive exactly.
  std::vector<uint8_t> V(25);
  for (int I = 0; I < 25; ++I) V[I] = (I % 5 + I / 5) % 2 ? 200 : 50;
  const auto Out = Decode(Encode(V, ifATI1N, 5, 5), ifATI1N, 5, 5, 1);
  EXPECT_EQ(Out, V);
}

