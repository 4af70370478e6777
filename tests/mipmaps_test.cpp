// Texture mipmaps: linear light for sRGB, alpha-weighted colour, alpha
// coverage, normal maps, the filters, true level sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "Imaging.h"
#include "MipMaps.h"

using namespace imaging;

namespace {

struct TChain {
  TDynImageDataArray A;
  ~TChain() { DisposeImageDataArray(A); }
  const uint8_t* Px(size_t Level) const { return static_cast<const uint8_t*>(A[Level].Bits); }
};

// An ARGB picture from a function of (X, Y) giving B, G, R, A.
template <class TFill>
void MakeChain(TChain& C, int32_t W, int32_t H, TFill&& Fill) {
  C.A.resize(1);
  AllocImageData(W, H, ifA8R8G8B8, C.A[0]);
  uint8_t* P = static_cast<uint8_t*>(C.A[0].Bits);
  for (int32_t Y = 0; Y < H; ++Y)
    for (int32_t X = 0; X < W; ++X) Fill(X, Y, P + 4 * (size_t(Y) * W + X));
}

TEST(MipMaps, StripesAverageInLinearLightForSrgb) {
  for (const TMipFilter Filter : {mfBox, mfKaiser})
    for (const bool Srgb : {false, true}) {
      TChain C;
      MakeChain(C, 32, 16, [](int32_t X, int32_t, uint8_t* P) {
        P[0] = P[1] = P[2] = X % 2 ? 255 : 0;
        P[3] = 255;
      });
      TMipMapSettings S;
      S.Filter = Filter;
      S.Srgb = Srgb;
      ASSERT_TRUE(BuildMipMapChain(C.A, S));
      // The box at every level; the wider filter where it does not reach
      // past the edges (which repeat the last texel, not the stripes).
      for (size_t L = 1; L < (Filter == mfBox ? C.A.size() : 2); ++L)
        for (int32_t X = Filter == mfBox ? 0 : 3; X < C.A[L].Width - (Filter == mfBox ? 0 : 3); ++X)
          ASSERT_NEAR(C.Px(L)[4 * X + 1], Srgb ? 188 : 128, 1) << "filter " << Filter << " level " << L;
    }
}

TEST(MipMaps, TransparentTexelsGiveNoColour) {
  TChain C;
  // Opaque green beside transparent red, as cut-outs are painted.
  MakeChain(C, 8, 8, [](int32_t X, int32_t Y, uint8_t* P) {
    const bool Opaque = (X + Y) % 2 == 0;
    P[0] = 0;
    P[1] = Opaque ? 200 : 0;
    P[2] = Opaque ? 0 : 255;
    P[3] = Opaque ? 255 : 0;
  });
  ASSERT_TRUE(BuildMipMapChain(C.A, TMipMapSettings{}));
  EXPECT_NEAR(C.Px(1)[1], 200, 1);
  EXPECT_LE(C.Px(1)[2], 1);
  EXPECT_NEAR(C.Px(1)[3], 128, 1);
  // A wholly transparent area keeps its own colour.
  TChain T;
  MakeChain(T, 4, 4, [](int32_t, int32_t, uint8_t* P) { P[0] = 10, P[1] = 20, P[2] = 30, P[3] = 0; });
  ASSERT_TRUE(BuildMipMapChain(T.A, TMipMapSettings{}));
  EXPECT_EQ(T.Px(2)[2], 30);
}

TEST(MipMaps, AlphaCoverageIsKeptOnEveryLevel) {
  std::mt19937 Rng(9);
  TChain Plain, Kept;
  auto Leaves = [&](int32_t, int32_t, uint8_t* P) {
    P[0] = P[1] = P[2] = 90;
    // Soft-edged sparse leaves: a fifth above the reference.
    const double U = double(Rng() % 1000) / 1000.0;
    P[3] = uint8_t(255.0 * U * U * U);
  };
  MakeChain(Plain, 64, 64, Leaves);
  DuplicateImageData(Plain.A[0], Kept.A.emplace_back());
  TMipMapSettings S;
  ASSERT_TRUE(BuildMipMapChain(Plain.A, S));
  S.AlphaCoverage = 128;
  ASSERT_TRUE(BuildMipMapChain(Kept.A, S));
  const double Top = AlphaCoverage(Kept.A[0], 128);
  EXPECT_LT(AlphaCoverage(Plain.A[3], 128), Top / 2) << "without the option the leaves thin out";
  for (size_t L = 1; L + 2 < Kept.A.size(); ++L) EXPECT_NEAR(AlphaCoverage(Kept.A[L], 128), Top, 0.05) << L;
}

TEST(MipMaps, NormalMapLevelsAreUnitLength) {
  TChain C;
  // Normals leaning 45 degrees left and right in turn: their plain average
  // is shorter than 1.
  MakeChain(C, 8, 8, [](int32_t X, int32_t, uint8_t* P) {
    P[2] = X % 2 ? 218 : 37;  // x = +-0.707
    P[1] = 128;
    P[0] = 218;  // z = 0.707
    P[3] = 255;
  });
  TMipMapSettings S;
  S.NormalMap = true;
  ASSERT_TRUE(BuildMipMapChain(C.A, S));
  const uint8_t* P = C.Px(1);
  const double X = P[2] / 127.5 - 1, Y = P[1] / 127.5 - 1, Z = P[0] / 127.5 - 1;
  EXPECT_NEAR(std::sqrt(X * X + Y * Y + Z * Z), 1.0, 0.02);
  EXPECT_GE(P[0], 253);
}

TEST(MipMaps, OddSizesKeepTheirTrueLevelSizesInEveryFormat) {
  for (const TImageFormat F : {ifA8R8G8B8, ifDXT5, ifA32B32G32R32F, ifGray16})
    for (const TMipFilter Filter : {mfBox, mfKaiser}) {
      TChain C;
      MakeChain(C, 123, 77, [](int32_t X, int32_t Y, uint8_t* P) {
        P[0] = uint8_t(X), P[1] = uint8_t(Y), P[2] = 77, P[3] = 255;
      });
      ConvertImageData(C.A[0], F);
      TMipMapSettings S;
      S.Filter = Filter;
      ASSERT_TRUE(BuildMipMapChain(C.A, S));
      const int32_t Sizes[][2] = {{123, 77}, {61, 38}, {30, 19}, {15, 9}, {7, 4}, {3, 2}, {1, 1}};
      ASSERT_EQ(C.A.size(), 7u);
      for (size_t L = 0; L < 7; ++L) {
        EXPECT_EQ(ImageVisibleWidth(C.A[L]), Sizes[L][0]);
        EXPECT_EQ(ImageVisibleHeight(C.A[L]), Sizes[L][1]);
        EXPECT_EQ(C.A[L].Format, F);
      }
      // A flat channel stays flat through every filter and level.
      TImageData Last;
      ConvertImageDataTo(C.A[3], ifA8R8G8B8, Last);
      if (F != ifGray16) {
        EXPECT_NEAR(static_cast<uint8_t*>(Last.Bits)[2], 77, F == ifDXT5 ? 4 : 1) << F;
      }
      DisposeImageData(Last);
    }
}

}  // namespace
