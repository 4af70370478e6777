#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Imaging.h"
#include "Pixels.h"

using namespace imaging;

namespace {

struct TExpected {
  int32_t Pos;
  float Weight;
};
using TExpectedCluster = std::vector<TExpected>;

void ExpectMap(const TMappingTable& Map, const std::vector<TExpectedCluster>& Expected) {
  ASSERT_EQ(Map.size(), Expected.size());
  for (size_t I = 0; I < Map.size(); ++I) {
    ASSERT_EQ(Map[I].size(), Expected[I].size()) << "cluster " << I;
    for (size_t J = 0; J < Map[I].size(); ++J) {
      EXPECT_EQ(Map[I][J].Pos, Expected[I][J].Pos) << "cluster " << I << " entry " << J;
      EXPECT_FLOAT_EQ(Map[I][J].Weight, Expected[I][J].Weight) << "cluster " << I << " entry " << J;
    }
  }
}

float ClusterSum(const TCluster& C) {
  float S = 0;
  for (const TPointRec& P : C) S += P.Weight;
  return S;
}

// Owns an image for the length of a test.
struct TImage {
  TImageData D;
  TImage(int32_t W, int32_t H, TImageFormat F) { AllocImageData(W, H, F, D); }
  ~TImage() { DisposeImageData(D); }
  uint8_t* Bytes() { return static_cast<uint8_t*>(D.Bits); }
};

}  // namespace

TEST(SamplingKernels, ValuesAndRadii) {
  const float Radii[] = {1.0f, 1.0f, 1.0f, 1.0f, 1.5f, 1.25f, 2.0f, 3.0f, 2.0f, 2.0f};
  for (int I = 0; I < SamplingKernelCount; ++I) EXPECT_EQ(SamplingKernelRadii[I], Radii[I]) << I;

  struct TRow {
    TSamplingKernel K;
    float X;
    float Expected;
  } Rows[] = {
      {skBox, 0.5f, 1.0f},       {skBox, -0.5f, 0.0f},          {skLinear, 0.25f, 0.75f},
      {skCosine, 0.5f, 0.5f},    {skHermite, 0.5f, 0.5f},        {skQuadratic, 0.0f, 0.75f},
      {skQuadratic, 1.0f, 0.125f}, {skGaussian, 0.0f, 0.7978845608f}, {skGaussian, 3.0f, 1.2151765e-8f},
      {skSpline, 0.0f, 2.0f / 3}, {skSpline, 1.0f, 1.0f / 6},     {skLanczos, 0.0f, 1.0f},
      {skLanczos, 1.0f, 0.0f},   {skMitchell, 0.0f, 16.0f / 18}, {skMitchell, 1.0f, 1.0f / 18},
      {skCatmullRom, 0.0f, 1.0f}, {skCatmullRom, 1.5f, -0.0625f}, {skCatmullRom, -2.0f, 0.0f},
  };
  for (const TRow& R : Rows)
    EXPECT_NEAR(SamplingKernels[R.K](R.X), R.Expected, 1e-6f) << "kernel " << R.K << " at " << R.X;
}

TEST(ContributorTable, EnlargeTwoToFourLinear) {
  TMappingTable Map;
  BuildContributorTable(0, 4, 0, 2, 2, SamplingKernels[skLinear], 1.0f, false, Map);
  // The outer pixels repeat the edge: positions outside are clamped and kept
  // as separate entries.
  ExpectMap(Map, {{{0, 0.25f}, {0, 0.75f}}, {{0, 0.75f}, {1, 0.25f}}, {{0, 0.25f}, {1, 0.75f}},
                  {{1, 0.75f}, {1, 0.25f}}});
}

TEST(ContributorTable, ReduceFourToTwoLinear) {
  TMappingTable Map;
  BuildContributorTable(0, 2, 0, 4, 4, SamplingKernels[skLinear], 1.0f, false, Map);
  ExpectMap(Map, {{{0, 0.125f}, {0, 0.375f}, {1, 0.375f}, {2, 0.125f}},
                  {{1, 0.125f}, {2, 0.375f}, {3, 0.375f}, {3, 0.125f}}});
}

TEST(ContributorTable, SingleSourcePixelAndEmptyRanges) {
  TMappingTable Map;
  BuildContributorTable(10, 13, 5, 6, 20, SamplingKernels[skCatmullRom], 2.0f, false, Map);
  ExpectMap(Map, {{{5, 1.0f}}, {{5, 1.0f}}, {{5, 1.0f}}});

  BuildContributorTable(0, 0, 0, 4, 4, SamplingKernels[skLinear], 1.0f, false, Map);
  EXPECT_TRUE(Map.empty());
  BuildContributorTable(0, 4, 3, 3, 4, SamplingKernels[skLinear], 1.0f, false, Map);
  EXPECT_TRUE(Map.empty());

  int32_t Min = 77, Max = 88;
  ContributorRange(Map, Min, Max);
  EXPECT_EQ(Min, 77);
  EXPECT_EQ(Max, 88);
}

TEST(ContributorTable, EveryKernelNormalisesAndStaysInRange) {
  for (int K = 0; K < SamplingKernelCount; ++K) {
    for (auto [Src, Dst] : {std::pair{7, 23}, std::pair{23, 7}, std::pair{5, 5}}) {
      TMappingTable Map;
      BuildContributorTable(0, Dst, 2, 2 + Src, 40, SamplingKernels[K], SamplingKernelRadii[K], false, Map);
      ASSERT_EQ(Map.size(), static_cast<size_t>(Dst));
      for (const TCluster& C : Map) {
        EXPECT_NEAR(ClusterSum(C), 1.0f, 1e-5f) << "kernel " << K;
        for (const TPointRec& P : C) {
          EXPECT_GE(P.Pos, 2);
          EXPECT_LT(P.Pos, 2 + Src);
        }
      }
      int32_t Min = -1, Max = -1;
      ContributorRange(Map, Min, Max);
      EXPECT_GE(Min, 2);
      EXPECT_LT(Max, 2 + Src);
    }
  }
}

TEST(ContributorTable, WrapNeverLeavesTheImage) {
  // Lanczos reaches three pixels out: more than a whole two-pixel image.
  TMappingTable Map;
  BuildContributorTable(0, 9, 0, 2, 2, SamplingKernels[skLanczos], 3.0f, true, Map);
  for (const TCluster& C : Map)
    for (const TPointRec& P : C) {
      EXPECT_GE(P.Pos, 0);
      EXPECT_LT(P.Pos, 2);
    }
  // Within one image width the wrap lands on the opposite edge.
  BuildContributorTable(0, 8, 0, 4, 4, SamplingKernels[skLinear], 1.0f, true, Map);
  EXPECT_EQ(Map[0][0].Pos, 3);
}

TEST(PointSample, ThreeToSevenColumns) {
  TImage Src(3, 1, ifGray8), Dst(7, 1, ifGray8);
  const uint8_t Values[] = {10, 20, 30};
  std::memcpy(Src.Bytes(), Values, 3);
  PointSampleRect(Src.D, 0, 0, 3, 1, Dst.D, 0, 0, 7, 1);
  const std::vector<uint8_t> Got(Dst.Bytes(), Dst.Bytes() + 7);
  EXPECT_EQ(Got, (std::vector<uint8_t>{10, 10, 10, 20, 20, 30, 30}));
}

TEST(PointSample, WideSourceDoesNotOverflowTheStep) {
  // 40000 x 65536 does not fit 32 bits.
  const int32_t W = 40000;
  TImage Src(W, 1, ifGray16), Dst(3, 1, ifGray16);
  auto* S = static_cast<uint16_t*>(Src.D.Bits);
  for (int32_t I = 0; I < W; ++I) S[I] = static_cast<uint16_t>(I);
  PointSampleRect(Src.D, 0, 0, W, 1, Dst.D, 0, 0, 3, 1);
  const auto* D = static_cast<const uint16_t*>(Dst.D.Bits);
  EXPECT_EQ(D[0], 0);
  EXPECT_EQ(D[1], 13333);
  EXPECT_EQ(D[2], 26666);
}

TEST(PointSample, RectanglesAndPixelSizes) {
  // A 2x2 block into the middle of a 6x4 image of 3-byte pixels: each source
  // pixel becomes a 2x1 run, the border stays untouched.
  TImage Src(3, 3, ifR8G8B8), Dst(6, 4, ifR8G8B8);
  for (int I = 0; I < 27; ++I) Src.Bytes()[I] = static_cast<uint8_t>(I);
  PointSampleRect(Src.D, 1, 1, 2, 2, Dst.D, 1, 1, 4, 2);
  auto Pix = [&](int X, int Y) { return Dst.Bytes()[(Y * 6 + X) * 3]; };
  EXPECT_EQ(Pix(0, 1), 0);
  EXPECT_EQ(Pix(1, 1), 12);
  EXPECT_EQ(Pix(2, 1), 12);
  EXPECT_EQ(Pix(3, 1), 15);
  EXPECT_EQ(Pix(4, 1), 15);
  EXPECT_EQ(Pix(5, 1), 0);
  EXPECT_EQ(Pix(1, 2), 21);
  EXPECT_EQ(Pix(4, 2), 24);
  EXPECT_EQ(Pix(2, 3), 0);
}

TEST(Resample, IntegerPathLinearTwoToFour) {
  TImage Src(2, 1, ifGray8), Dst(4, 1, ifGray8);
  Src.Bytes()[0] = 0;
  Src.Bytes()[1] = 255;
  ResampleRect(Src.D, 0, 0, 2, 1, Dst.D, 0, 0, 4, 1, skLinear, false);
  // 255 x 64 x 256 >> 16 = 63.75, truncated.
  const std::vector<uint8_t> Got(Dst.Bytes(), Dst.Bytes() + 4);
  EXPECT_EQ(Got, (std::vector<uint8_t>{0, 63, 191, 255}));
}

TEST(Resample, FloatPathLinearTwoToFour) {
  TImage Src(2, 1, ifGray16), Dst(4, 1, ifGray16);
  auto* S = static_cast<uint16_t*>(Src.D.Bits);
  S[0] = 0;
  S[1] = 65535;
  ResampleRect(Src.D, 0, 0, 2, 1, Dst.D, 0, 0, 4, 1, skLinear, false);
  const auto* D = static_cast<const uint16_t*>(Dst.D.Bits);
  EXPECT_EQ(D[0], 0);
  EXPECT_NEAR(D[1], 16384, 1);
  EXPECT_NEAR(D[2], 49151, 1);
  EXPECT_EQ(D[3], 65535);
}

TEST(Resample, CatmullRomOvershootClamps) {
  // A hard edge enlarged with Catmull-Rom rings below 0 and above 255; the
  // integer path must clamp, not wrap around.
  const uint8_t Row[] = {0, 0, 0, 255, 255, 255};
  TImage Src(6, 1, ifGray8), Dst(24, 1, ifGray8);
  std::memcpy(Src.Bytes(), Row, 6);
  ResampleRect(Src.D, 0, 0, 6, 1, Dst.D, 0, 0, 24, 1, skCatmullRom, false);
  bool SawZeroNearEdge = false, SawFullNearEdge = false;
  for (int I = 1; I < 24; ++I) EXPECT_GE(Dst.Bytes()[I], Dst.Bytes()[I - 1]) << "at " << I;
  for (int I = 6; I < 12; ++I) SawZeroNearEdge |= Dst.Bytes()[I] == 0;
  for (int I = 12; I < 18; ++I) SawFullNearEdge |= Dst.Bytes()[I] == 255;
  EXPECT_TRUE(SawZeroNearEdge);
  EXPECT_TRUE(SawFullNearEdge);
  EXPECT_EQ(Dst.Bytes()[0], 0);
  EXPECT_EQ(Dst.Bytes()[23], 255);
}

TEST(Resample, ChannelsStaySeparateInFourBytePixels) {
  const uint8_t P0[4] = {0, 100, 200, 255}, P1[4] = {255, 0, 40, 17};
  TImage Src(2, 1, ifA8R8G8B8), Dst(4, 1, ifA8R8G8B8);
  std::memcpy(Src.Bytes(), P0, 4);
  std::memcpy(Src.Bytes() + 4, P1, 4);
  ResampleRect(Src.D, 0, 0, 2, 1, Dst.D, 0, 0, 4, 1, skLinear, false);
  for (int K = 0; K < 4; ++K) {
    EXPECT_EQ(Dst.Bytes()[K], P0[K]);
    EXPECT_EQ(Dst.Bytes()[4 + K], (192 * P0[K] + 64 * P1[K]) / 256);
    EXPECT_EQ(Dst.Bytes()[8 + K], (64 * P0[K] + 192 * P1[K]) / 256);
    EXPECT_EQ(Dst.Bytes()[12 + K], P1[K]);
  }
}

// The integer path written out plainly: vertical sums per source column, then
// horizontal sums, weights rounded to 1/256, clamped and shifted by 16.
std::vector<uint8_t> ReferenceResample(const TImageData& Src, int32_t SX, int32_t SY, int32_t SW, int32_t SH,
                                       int32_t DW, int32_t DH, int32_t Kernel) {
  const int32_t Bpp = FormatInfoTable()[Src.Format]->BytesPerPixel;
  TMappingTable MapX, MapY;
  BuildContributorTable(0, DW, SX, SX + SW, Src.Width, SamplingKernels[Kernel], SamplingKernelRadii[Kernel], false,
                        MapX);
  BuildContributorTable(0, DH, SY, SY + SH, Src.Height, SamplingKernels[Kernel], SamplingKernelRadii[Kernel], false,
                        MapY);
  const auto* S = static_cast<const uint8_t*>(Src.Bits);
  auto W256 = [](float W) { return static_cast<int64_t>(std::nearbyint(W * 256.0f)); };
  std::vector<uint8_t> Out(static_cast<size_t>(DW) * DH * Bpp);
  std::vector<int64_t> Line(static_cast<size_t>(Src.Width) * Bpp);
  for (int32_t Y = 0; Y < DH; ++Y) {
    std::fill(Line.begin(), Line.end(), 0);
    for (int32_t C = 0; C < Src.Width; ++C)
      for (const TPointRec& P : MapY[Y])
        for (int32_t B = 0; B < Bpp; ++B)
          Line[C * Bpp + B] += S[(static_cast<size_t>(P.Pos) * Src.Width + C) * Bpp + B] * W256(P.Weight);
    for (int32_t X = 0; X < DW; ++X)
      for (int32_t B = 0; B < Bpp; ++B) {
        int64_t Acc = 0;
        for (const TPointRec& P : MapX[X]) Acc += Line[P.Pos * Bpp + B] * W256(P.Weight);
        Out[(static_cast<size_t>(Y) * DW + X) * Bpp + B] = static_cast<uint8_t>(std::clamp<int64_t>(Acc, 0, 0xFF0000) >> 16);
      }
  }
  return Out;
}

TEST(Resample, FastIntegerPathsMatchThePlainArithmetic) {
  // Large enough that the work is split between threads; random bytes with
  // many extremes so overshooting kernels clamp often.
  uint32_t Seed = 12345;
  auto Rnd = [&] {
    Seed = Seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(Seed >> 16);
  };
  struct TCase {
    int32_t SX, SY, SW, SH, DW, DH;
  } Cases[] = {{3, 2, 590, 390, 411, 293}, {10, 5, 201, 133, 777, 555}};
  for (TImageFormat F : {ifGray8, ifA8Gray8, ifR8G8B8, ifA8R8G8B8}) {
    TImage Src(600, 400, F);
    for (int32_t I = 0; I < Src.D.Size; ++I) {
      const uint8_t V = Rnd();
      Src.Bytes()[I] = V < 64 ? 0 : (V > 192 ? 255 : V);
    }
    for (int32_t K : {skLinear, skCatmullRom, skLanczos})
      for (const TCase& C : Cases) {
        TImage Dst(C.DW, C.DH, F);
        ResampleRect(Src.D, C.SX, C.SY, C.SW, C.SH, Dst.D, 0, 0, C.DW, C.DH, K, false);
        const std::vector<uint8_t> Got(Dst.Bytes(), Dst.Bytes() + Dst.D.Size);
        EXPECT_TRUE(Got == ReferenceResample(Src.D, C.SX, C.SY, C.SW, C.SH, C.DW, C.DH, K))
            << "format " << F << " kernel " << K << " to " << C.DW << "x" << C.DH;
      }
  }
}

TEST(Resample, PreconditionsNameTheUnit) {
  TImage A(4, 4, ifGray8), B(4, 4, ifA8R8G8B8), P(4, 4, ifIndex8);
  try {
    ResampleRect(A.D, 0, 0, 4, 4, B.D, 0, 0, 2, 2, skLinear, false);
    FAIL() << "mixed formats accepted";
  } catch (const EImagingAssertion& E) {
    EXPECT_EQ(E.Unit(), "ImagingFormats");
  }
  EXPECT_THROW(ResampleRect(P.D, 0, 0, 4, 4, P.D, 0, 0, 2, 2, skLinear, false), EImagingAssertion);
  EXPECT_THROW(PointSampleRect(A.D, 0, 0, 4, 4, B.D, 0, 0, 2, 2), EImagingAssertion);
  EXPECT_THROW(PointSampleRect(A.D, 2, 0, 4, 4, A.D, 0, 0, 2, 2), EImagingAssertion);
}
