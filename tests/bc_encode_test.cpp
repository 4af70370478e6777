// The block encoders (BC7, BC6H) against our own decoders, and the DDS
// writer's DXGI formats read back by our reader: headers, pixels, refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Dds.h"
#include "Imaging.h"
#include "MipMaps.h"
#include "Pixels.h"
#include "TestDds.h"

using namespace imaging;
using namespace dds_test;

namespace {

double Psnr(double SquaredError, double Samples) {
  if (SquaredError <= 0.0) return 999.0;
  return 10.0 * std::log10(255.0 * 255.0 * Samples / SquaredError);
}

// A picture of smooth gradients, sharp edges, noise and, with Alpha,
// transparent areas: what real textures mix in one image.
TImageData MakePicture(int32_t W, int32_t H, bool Alpha, uint32_t Seed) {
  TImageData Image;
  AllocImageData(W, H, ifA8R8G8B8, Image);
  std::mt19937 Rng(Seed);
  uint8_t* P = static_cast<uint8_t*>(Image.Bits);
  for (int32_t Y = 0; Y < H; ++Y)
    for (int32_t X = 0; X < W; ++X, P += 4) {
      const int Noise = int(Rng() % 9) - 4;
      const bool Edge = (X / 7 + Y / 5) % 3 == 0;
      P[0] = uint8_t(std::clamp(X * 255 / W + Noise, 0, 255));
      P[1] = uint8_t(Edge ? 40 : std::clamp(Y * 255 / H + Noise, 0, 255));
      P[2] = uint8_t(std::clamp((X + Y) * 127 / (W + H) + (Edge ? 100 : 0), 0, 255));
      P[3] = Alpha ? uint8_t(Y < H / 3 ? 0 : std::clamp(X * 255 / W, 0, 255)) : 255;
    }
  return Image;
}

struct TOwned {
  TImageData I{};
  ~TOwned() { DisposeImageData(I); }
};

// PSNR over R, G, B and A of two ifA8R8G8B8 pictures of equal size.
double PicturePsnr(const TImageData& A, const TImageData& B) {
  const uint8_t* P = static_cast<const uint8_t*>(A.Bits);
  const uint8_t* Q = static_cast<const uint8_t*>(B.Bits);
  const int64_t N = int64_t(A.Width) * A.Height * 4;
  double E = 0;
  for (int64_t I = 0; I < N; ++I) E += double(P[I] - Q[I]) * (P[I] - Q[I]);
  return Psnr(E, double(N));
}

std::vector<uint8_t> EncodeBC7(const TImageData& Image, TBptcQuality Q) {
  std::vector<uint8_t> Blocks(size_t((Image.Width + 3) / 4) * ((Image.Height + 3) / 4) * 16);
  EncodeBC7Image(static_cast<const uint8_t*>(Image.Bits), Image.Width, Image.Height, Blocks.data(), Q);
  return Blocks;
}

double BC7RoundTrip(const TImageData& Image, TBptcQuality Q) {
  const std::vector<uint8_t> Blocks = EncodeBC7(Image, Q);
  TOwned Out;
  AllocImageData(Image.Width, Image.Height, ifA8R8G8B8, Out.I);
  DecodeBC7Image(Blocks.data(), static_cast<uint8_t*>(Out.I.Bits), Image.Width, Image.Height);
  return PicturePsnr(Image, Out.I);
}

TEST(BC7Encode, PicturesKeepTheirQualityAtEveryLevel) {
  struct TCase {
    bool Alpha;
    TBptcQuality Q;
    double Floor;
  };
  const TCase Cases[] = {
      {false, bqFast, 33.0}, {false, bqNormal, 36.0}, {false, bqBest, 37.0},
      {true, bqFast, 33.0},  {true, bqNormal, 36.0},  {true, bqBest, 37.0},
  };
  double Previous = 0;
  for (const TCase& C : Cases) {
    TOwned Picture;
    Picture.I = MakePicture(64, 48, C.Alpha, 7);
    const double P = BC7RoundTrip(Picture.I, C.Q);
    EXPECT_GE(P, C.Floor) << "alpha " << C.Alpha << " level " << C.Q;
    // Each level at least as good as the one below it.
    if (C.Q != bqFast) {
      EXPECT_GE(P + 0.01, Previous) << "alpha " << C.Alpha << " level " << C.Q;
    }
    Previous = P;
  }
}

TEST(BC7Encode, RealTextureMeetsItsFloors) {
  TDynImageDataArray Loaded;
  ASSERT_TRUE(LoadImageArrayFromFile(std::string(TEST_DATA_DIR) + "/hopper.ref.ppm", Loaded));
  TOwned Picture;
  ConvertImageDataTo(Loaded[0], ifA8R8G8B8, Picture.I);
  DisposeImageDataArray(Loaded);
  EXPECT_GE(BC7RoundTrip(Picture.I, bqFast), 36.5);
  EXPECT_GE(BC7RoundTrip(Picture.I, bqNormal), 40.5);
  EXPECT_GE(BC7RoundTrip(Picture.I, bqBest), 41.5);
  // An opaque picture stays opaque at every level, to the last texel.
  for (const TBptcQuality Q : {bqFast, bqNormal, bqBest}) {
    const std::vector<uint8_t> Blocks = EncodeBC7(Picture.I, Q);
    TOwned Out;
    AllocImageData(Picture.I.Width, Picture.I.Height, ifA8R8G8B8, Out.I);
    DecodeBC7Image(Blocks.data(), static_cast<uint8_t*>(Out.I.Bits), Out.I.Width, Out.I.Height);
    const uint8_t* P = static_cast<const uint8_t*>(Out.I.Bits);
    int Translucent = 0;
    for (int32_t K = 0; K < Out.I.Width * Out.I.Height; ++K) Translucent += P[4 * K + 3] != 255;
    EXPECT_EQ(Translucent, 0) << "level " << Q;
  }
}

TEST(BC7Encode, RandomAndSolidBlocksDecodeToWhatWasMeasured) {
  std::mt19937 Rng(3);
  for (int Q = bqFast; Q <= bqBest; ++Q) {
    double Error = 0;
    for (int B = 0; B < 200; ++B) {
      uint32_t Px[16];
      const int Kind = B % 4;  // random, two-colour, opaque random, solid
      const uint32_t C0 = Rng(), C1 = Rng();
      for (int K = 0; K < 16; ++K) {
        Px[K] = Kind == 0 ? uint32_t(Rng()) : Kind == 1 ? ((K * 5 + B) % 3 ? C0 : C1)
                : Kind == 2 ? (uint32_t(Rng()) | 0xFF000000u) : C0;
      }
      uint8_t Block[16];
      EncodeBC7Block(Px, Block, TBptcQuality(Q));
      uint32_t Out[16];
      DecodeBC7Block(Block, reinterpret_cast<uint8_t*>(Out), 16);
      for (int K = 0; K < 16; ++K) {
        if (Kind == 3) {
          EXPECT_EQ(Out[K], Px[K]) << "a block of one colour is stored exactly";
        }
        for (int C = 0; C < 4; ++C) {
          const int D = int(Px[K] >> (8 * C) & 255) - int(Out[K] >> (8 * C) & 255);
          Error += D * D;
        }
      }
    }
    // Random blocks are the worst case; the floor catches broken modes.
    EXPECT_GE(Psnr(Error, 200.0 * 64), 17.5) << "level " << Q;
  }
}

// The image encoder runs bands on every core; its stream must be the blocks
// encoded one by one, edges repeating the last row and column.
TEST(BC7Encode, ImagesEncodeBlockByBlockWhateverTheThreads) {
  TOwned Picture;
  Picture.I = MakePicture(150, 77, true, 11);
  const std::vector<uint8_t> Image = EncodeBC7(Picture.I, bqNormal);
  const int32_t W = Picture.I.Width, H = Picture.I.Height;
  const uint32_t* Src = static_cast<const uint32_t*>(Picture.I.Bits);
  size_t Offset = 0;
  for (int32_t BY = 0; BY < (H + 3) / 4; ++BY)
    for (int32_t BX = 0; BX < (W + 3) / 4; ++BX, Offset += 16) {
      uint32_t Px[16];
      for (int K = 0; K < 16; ++K)
        Px[K] = Src[std::min(4 * BY + K / 4, H - 1) * W + std::min(4 * BX + K % 4, W - 1)];
      uint8_t Block[16];
      EncodeBC7Block(Px, Block, bqNormal);
      ASSERT_EQ(std::memcmp(Block, &Image[Offset], 16), 0) << "block " << BX << "," << BY;
    }
  EXPECT_EQ(EncodeBC7(Picture.I, bqNormal), Image);
}

// ---------------------------------------------------------------------------
// BC6H

float ToneMap(float X) { return X > 0.0f ? 255.0f * std::pow(X / (1.0f + X), 1.0f / 2.2f) : 0.0f; }

// An HDR picture: values from 0 to 16 (and below 0 when Signed).
std::vector<float> MakeHdr(int32_t W, int32_t H, bool Signed) {
  std::vector<float> F(size_t(W) * H * 4);
  std::mt19937 Rng(5);
  for (int32_t Y = 0; Y < H; ++Y)
    for (int32_t X = 0; X < W; ++X) {
      float* P = &F[(size_t(Y) * W + X) * 4];
      const float Base = std::exp2(float(X) / float(W) * 8.0f - 4.0f);
      P[0] = Base * (1.0f + 0.1f * float(Rng() % 10));
      P[1] = Base * float(Y) / float(H);
      P[2] = (X / 6 + Y / 6) % 2 ? Base : 0.05f;
      if (Signed && Y > H / 2) P[1] = -P[1];
      P[3] = 1.0f;
    }
  return F;
}

double BC6HRoundTrip(const std::vector<float>& Floats, int32_t W, int32_t H, bool Signed, TBptcQuality Q) {
  TOwned Source, Halves, Out;
  AllocImageData(W, H, ifA32B32G32R32F, Source.I);
  std::memcpy(Source.I.Bits, Floats.data(), Floats.size() * 4);
  ConvertImageDataTo(Source.I, ifA16B16G16R16F, Halves.I);
  std::vector<uint8_t> Blocks(size_t((W + 3) / 4) * ((H + 3) / 4) * 16);
  EncodeBC6HImage(static_cast<const uint8_t*>(Halves.I.Bits), W, H, Blocks.data(), Signed, Q);
  AllocImageData(W, H, ifA16B16G16R16F, Out.I);
  DecodeBC6HImage(Blocks.data(), static_cast<uint8_t*>(Out.I.Bits), W, H, Signed);
  TOwned A, B;
  ConvertImageDataTo(Halves.I, ifA32B32G32R32F, A.I);
  ConvertImageDataTo(Out.I, ifA32B32G32R32F, B.I);
  const float* P = static_cast<const float*>(A.I.Bits);
  const float* R = static_cast<const float*>(B.I.Bits);
  double E = 0;
  for (int64_t I = 0; I < int64_t(W) * H; ++I)
    for (int C = 0; C < 3; ++C) {
      // Signed pictures: the negative side tone-mapped as its own picture.
      const double D = ToneMap(std::fabs(P[4 * I + C])) * (P[4 * I + C] < 0 ? -1 : 1) -
                       ToneMap(std::fabs(R[4 * I + C])) * (R[4 * I + C] < 0 ? -1 : 1);
      E += D * D;
    }
  return Psnr(E, 3.0 * W * H);
}

TEST(BC6HEncode, HdrPicturesKeepTheirQuality) {
  struct TCase {
    bool Signed;
    TBptcQuality Q;
    double Floor;
  };
  const TCase Cases[] = {{false, bqFast, 36.0}, {false, bqNormal, 36.5}, {false, bqBest, 37.0},
                         {true, bqFast, 33.0},  {true, bqNormal, 35.0},  {true, bqBest, 35.0}};
  for (const TCase& C : Cases) {
    const std::vector<float> F = MakeHdr(40, 24, C.Signed);
    EXPECT_GE(BC6HRoundTrip(F, 40, 24, C.Signed, C.Q), C.Floor) << "signed " << C.Signed << " level " << C.Q;
  }
}

// ---------------------------------------------------------------------------
// The DDS writer's DXGI formats

std::vector<uint8_t> WriteDds(const TDynImageDataArray& Images, const std::vector<std::pair<int32_t, int32_t>>& Options) {
  TImagingContext Context;
  for (const auto& [Id, Value] : Options) Context.SetOption(Id, Value);
  std::vector<uint8_t> Buffer(1 << 22);
  int64_t Size = int64_t(Buffer.size());
  EXPECT_TRUE(Dds().SaveToMemory(Context, Buffer.data(), Size, Images));
  Buffer.resize(size_t(Size));
  return Buffer;
}

TEST(DdsWrite, EveryDxgiFormatWritesAndReadsBack) {
  struct TCase {
    const char* Name;
    uint32_t Dxgi;
    bool DX10;       // written with the extension header
    bool Srgb;
    bool Gray;       // the picture given is one channel (red)
    bool Alpha;      // the picture has graded transparency
    double Floor;    // PSNR of the picture read back, R, G, B, A
  };
  const TCase Cases[] = {
      {"BC1", 71, false, false, false, false, 33},       {"BC1_SRGB", 72, true, true, false, false, 33},
      {"BC2", 74, false, false, false, true, 30},       {"BC3_SRGB", 78, true, true, false, true, 30},
      {"BC4", 80, false, false, true, false, 38},        {"BC4_SNORM", 81, false, false, true, false, 38},
      {"BC5", 83, false, false, true, false, 38},        {"BC5_SNORM", 84, false, false, true, false, 38},
      {"BC7", 98, true, false, false, true, 34},        {"BC7_SRGB", 99, true, true, false, true, 34},
      {"R8G8B8A8_UNORM", 28, false, false, false, true, 99}, {"R8G8B8A8_UNORM_SRGB", 29, true, true, false, true, 99},
      {"B8G8R8A8_UNORM_SRGB", 91, true, true, false, true, 99}, {"R10G10B10A2_UNORM", 24, true, false, false, true, 26},
      {"R8G8_UNORM", 49, true, false, true, false, 99},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(DdsWriteFormatNamed(C.Name), C.Dxgi);
    TOwned Picture;
    Picture.I = MakePicture(36, 20, C.Alpha, 1);
    if (C.Gray) {
      uint8_t* P = static_cast<uint8_t*>(Picture.I.Bits);
      for (int32_t K = 0; K < 36 * 20; ++K) P[4 * K] = P[4 * K + 1] = P[4 * K + 2];
      if (C.Dxgi == 49) ConvertImageData(Picture.I, ifGray8), ConvertImageData(Picture.I, ifA8R8G8B8);
    }
    TDynImageDataArray In(1);
    DuplicateImageData(Picture.I, In[0]);
    const std::vector<uint8_t> File = WriteDds(In, {{OptionDDSSaveDxgiFormat, int32_t(C.Dxgi)}});
    DisposeImageDataArray(In);
    ASSERT_GT(File.size(), 128u);
    EXPECT_EQ(std::memcmp(&File[84], "DX10", 4) == 0, C.DX10);

    TImagingContext Context;
    TDynImageDataArray Out;
    ASSERT_TRUE(Dds().LoadFromMemory(Context, File.data(), int64_t(File.size()), Out));
    EXPECT_EQ(Context.Info.Srgb, C.Srgb);
    if (C.DX10) {
      EXPECT_EQ(Context.Info.DxgiFormat, C.Dxgi);
    }
    ASSERT_EQ(Out.size(), 1u);
    TOwned Back;
    ConvertImageDataTo(Out[0], ifA8R8G8B8, Back.I);
    DisposeImageDataArray(Out);
    ASSERT_EQ(Back.I.Width, 36);
    ASSERT_EQ(Back.I.Height, 20);
    if (C.Gray) {
      // One- and two-channel formats: compare the red channel alone.
      const uint8_t* P = static_cast<const uint8_t*>(Picture.I.Bits);
      const uint8_t* Q = static_cast<const uint8_t*>(Back.I.Bits);
      double E = 0;
      for (int32_t K = 0; K < 36 * 20; ++K) E += double(P[4 * K + 2] - Q[4 * K + 2]) * (P[4 * K + 2] - Q[4 * K + 2]);
      EXPECT_GE(Psnr(E, 36 * 20), C.Floor);
    } else {
      EXPECT_GE(PicturePsnr(Picture.I, Back.I), C.Floor);
    }
  }
}

TEST(DdsWrite, BC6HFromFloatAndFromEightBitPictures) {
  for (const bool Signed : {false, true}) {
    const std::vector<float> F = MakeHdr(20, 12, Signed);
    TDynImageDataArray In(2);
    AllocImageData(20, 12, ifA32B32G32R32F, In[0]);
    std::memcpy(In[0].Bits, F.data(), F.size() * 4);
    In[1] = MakePicture(10, 6, false, 2);  // the next level, 8-bit: converted
    const std::vector<uint8_t> File =
        WriteDds(In, {{OptionDDSSaveDxgiFormat, Signed ? 96 : 95}, {OptionDDSSaveMipMapCount, 2}});
    DisposeImageDataArray(In);
    TImagingContext Context;
    TDynImageDataArray Out;
    ASSERT_TRUE(Dds().LoadFromMemory(Context, File.data(), int64_t(File.size()), Out));
    EXPECT_EQ(Context.Info.DxgiFormat, Signed ? 96u : 95u);
    ASSERT_EQ(Out.size(), 2u);
    EXPECT_EQ(Out[1].Width, 10);
    // Bright values survive, the signed picture keeps its negative half.
    TOwned BackF;
    ConvertImageDataTo(Out[0], ifA32B32G32R32F, BackF.I);
    const float* P = static_cast<const float*>(BackF.I.Bits);
    EXPECT_NEAR(P[(11 * 20 + 19) * 4], F[(11 * 20 + 19) * 4], F[(11 * 20 + 19) * 4] * 0.1f);
    if (Signed) {
      EXPECT_LT(P[(11 * 20 + 19) * 4 + 1], 0.0f);
    }
    DisposeImageDataArray(Out);
  }
}

TEST(DdsWrite, OddSizedChainsKeepTheirLevelSizes) {
  TDynImageDataArray In(1);
  In[0] = MakePicture(37, 23, true, 8);
  TMipMapSettings S;
  S.Filter = mfKaiser;
  S.Srgb = true;
  ASSERT_TRUE(BuildMipMapChain(In, S));
  ASSERT_EQ(In.size(), 6u);
  const std::vector<uint8_t> File =
      WriteDds(In, {{OptionDDSSaveDxgiFormat, 99}, {OptionDDSSaveMipMapCount, int32_t(In.size())}});
  DisposeImageDataArray(In);
  TImagingContext Context;
  TDynImageDataArray Out;
  ASSERT_TRUE(Dds().LoadFromMemory(Context, File.data(), int64_t(File.size()), Out));
  const int32_t Sizes[][2] = {{37, 23}, {18, 11}, {9, 5}, {4, 2}, {2, 1}, {1, 1}};
  ASSERT_EQ(Out.size(), 6u);
  for (size_t L = 0; L < 6; ++L) {
    EXPECT_EQ(ImageVisibleWidth(Out[L]), Sizes[L][0]);
    EXPECT_EQ(ImageVisibleHeight(Out[L]), Sizes[L][1]);
  }
  EXPECT_TRUE(Context.Info.Srgb);
  DisposeImageDataArray(Out);
}

TEST(DdsWrite, ArraysAndCubeMapsWithTheDX10Header) {
  TDynImageDataArray In(6);
  for (int K = 0; K < 6; ++K) In[size_t(K)] = MakePicture(8, 8, true, uint32_t(K));
  const std::vector<uint8_t> File =
      WriteDds(In, {{OptionDDSSaveDxgiFormat, 98}, {OptionDDSSaveCubeMap, 1}, {OptionDDSSaveDepth, 6}});
  TImagingContext Context;
  TDynImageDataArray Out;
  ASSERT_TRUE(Dds().LoadFromMemory(Context, File.data(), int64_t(File.size()), Out));
  EXPECT_TRUE(Context.Info.CubeMap);
  EXPECT_EQ(Out.size(), 6u);
  DisposeImageDataArray(Out);

  const std::vector<uint8_t> Array = WriteDds(In, {{OptionDDSSaveArraySize, 3}, {OptionDDSSaveDxgiFormat, 28}});
  ASSERT_TRUE(Dds().LoadFromMemory(Context, Array.data(), int64_t(Array.size()), Out));
  EXPECT_EQ(Context.Info.ArraySize, 3);
  EXPECT_EQ(Context.Info.DxgiFormat, 28u);
  ASSERT_EQ(Out.size(), 3u);
  for (size_t K = 0; K < 3; ++K)
    EXPECT_EQ(std::memcmp(Out[K].Bits, In[K].Bits, size_t(In[K].Size)), 0) << "slice " << K;
  DisposeImageDataArray(Out);

  // A legacy format with dds.dx10: the same pixels under an extension header.
  TDynImageDataArray One(1);
  DuplicateImageData(In[0], One[0]);
  const std::vector<uint8_t> Forced = WriteDds(One, {{OptionDDSSaveDX10, 1}});
  EXPECT_EQ(std::memcmp(&Forced[84], "DX10", 4), 0);
  ASSERT_TRUE(Dds().LoadFromMemory(Context, Forced.data(), int64_t(Forced.size()), Out));
  EXPECT_EQ(Context.Info.DxgiFormat, 87u);
  EXPECT_EQ(std::memcmp(Out[0].Bits, In[0].Bits, size_t(In[0].Size)), 0);
  DisposeImageDataArray(Out);
  DisposeImageDataArray(One);
  DisposeImageDataArray(In);
}

TEST(DdsWrite, WhatAFormatCannotHoldIsRefusedAndNothingWritten) {
  struct TCase {
    const char* What;
    std::vector<std::pair<int32_t, int32_t>> Options;
    std::vector<std::pair<int32_t, int32_t>> Sizes;  // of the images given
    bool Alpha;
  };
  const TCase Cases[] = {
      {"colour into BC4", {{OptionDDSSaveDxgiFormat, 80}}, {{8, 8}}, false},
      {"alpha into B8G8R8X8", {{OptionDDSSaveDxgiFormat, 88}}, {{8, 8}}, true},
      {"mixed array slices", {{OptionDDSSaveDxgiFormat, 98}, {OptionDDSSaveArraySize, 2}}, {{8, 8}, {4, 8}}, false},
      {"an array short of images", {{OptionDDSSaveDxgiFormat, 98}, {OptionDDSSaveArraySize, 3}}, {{8, 8}, {8, 8}}, false},
      {"non-square cube faces",
       {{OptionDDSSaveDxgiFormat, 98}, {OptionDDSSaveCubeMap, 1}, {OptionDDSSaveDepth, 6}},
       {{8, 4}, {8, 4}, {8, 4}, {8, 4}, {8, 4}, {8, 4}},
       false},
      {"an unknown DXGI format", {{OptionDDSSaveDxgiFormat, 500}}, {{8, 8}}, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TDynImageDataArray In;
    for (const auto& [W, H] : C.Sizes) In.push_back(MakePicture(W, H, C.Alpha, 4));
    TImagingContext Context;
    for (const auto& [Id, Value] : C.Options) Context.SetOption(Id, Value);
    std::vector<uint8_t> Buffer(1 << 16, 0xEE);
    int64_t Size = int64_t(Buffer.size());
    EXPECT_THROW(Dds().SaveToMemory(Context, Buffer.data(), Size, In), EImagingError);
    EXPECT_EQ(Buffer[0], 0xEE) << "nothing was written";
    DisposeImageDataArray(In);
  }
}

}  // namespace
