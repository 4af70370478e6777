// DX10 textures: the extension header, its DXGI format rows, texture and
// cube arrays, the failures of bad extension headers, and the writer keeping
// the legacy header.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Imaging.h"
#include "Dds.h"
#include "TestDds.h"
#include "Pixels.h"

using namespace imaging;
using namespace dds_test;

namespace {

struct TDX10Fields {
  uint32_t Width = 4, Height = 4, Depth = 0, MipMaps = 1, LinearSize = 0;
  uint32_t Dxgi = 61;  // R8_UNORM
  uint32_t Dimension = DDSDimensionTexture2D, Misc = 0, ArraySize = 1;
};

// A DX10 texture whose data byte k is DataByte(k); sizes come from the
// dimensions (linear size 0 or as given).
std::vector<uint8_t> MakeDX10(const TDX10Fields& F, size_t DataBytes) {
  std::vector<uint8_t> B(148 + DataBytes);
  Put32(B, 0, DDSMagic);
  Put32(B, 4, 124);
  Put32(B, 8, DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT | DDSD_LINEARSIZE | DDSD_MIPMAPCOUNT |
                  (F.Depth ? DDSD_DEPTH : 0));
  Put32(B, 12, F.Height);
  Put32(B, 16, F.Width);
  Put32(B, 20, F.LinearSize);
  Put32(B, 24, F.Depth);
  Put32(B, 28, F.MipMaps);
  Put32(B, 76, 32);
  Put32(B, 80, DDPF_FOURCC);
  Put32(B, 84, FOURCC_DX10);
  Put32(B, 108, DDSCAPS_TEXTURE);
  Put32(B, 128, F.Dxgi);
  Put32(B, 132, F.Dimension);
  Put32(B, 136, F.Misc);
  Put32(B, 140, F.ArraySize);
  for (size_t K = 0; K < DataBytes; ++K) B[148 + K] = DataByte(K);
  return B;
}

const uint8_t* Bytes(const TImageData& Image) { return static_cast<const uint8_t*>(Image.Bits); }

// ---------------------------------------------------------------------------
// One row per DXGI format: a 4x4 texture of known bytes.

enum TCheck { ckSame, ckSwapRB, ckR8G8, ckR10G10B10A2, ckSigned, ckBC7, ckBC6HU, ckBC6HS };

struct TDxgiCase {
  uint32_t Dxgi;
  const char* Name;       // DXGI name
  const char* Shown;      // what the window shows
  int StoredBytes;        // bytes of the 4x4 texture
  TImageFormat Expected;
  TCheck Check;
  bool Srgb;
};

const TDxgiCase DxgiCases[] = {
    {2, "R32G32B32A32_FLOAT", "R32G32B32A32_FLOAT", 256, ifA32B32G32R32F, ckSame, false},
    {10, "R16G16B16A16_FLOAT", "R16G16B16A16_FLOAT", 128, ifA16B16G16R16F, ckSame, false},
    {11, "R16G16B16A16_UNORM", "R16G16B16A16_UNORM", 128, ifA16B16G16R16, ckSame, false},
    {23, "R10G10B10A2_TYPELESS", "R10G10B10A2_TYPELESS", 64, ifA16B16G16R16, ckR10G10B10A2, false},
    {24, "R10G10B10A2_UNORM", "R10G10B10A2_UNORM", 64, ifA16B16G16R16, ckR10G10B10A2, false},
    {27, "R8G8B8A8_TYPELESS", "R8G8B8A8_TYPELESS", 64, ifA8R8G8B8, ckSwapRB, false},
    {28, "R8G8B8A8_UNORM", "R8G8B8A8_UNORM", 64, ifA8R8G8B8, ckSwapRB, false},
    {29, "R8G8B8A8_UNORM_SRGB", "R8G8B8A8_UNORM_SRGB", 64, ifA8R8G8B8, ckSwapRB, true},
    {41, "R32_FLOAT", "R32_FLOAT", 64, ifR32F, ckSame, false},
    {48, "R8G8_TYPELESS", "R8G8_TYPELESS", 32, ifR8G8B8, ckR8G8, false},
    {49, "R8G8_UNORM", "R8G8_UNORM", 32, ifR8G8B8, ckR8G8, false},
    {54, "R16_FLOAT", "R16_FLOAT", 32, ifR16F, ckSame, false},
    {56, "R16_UNORM", "R16_UNORM", 32, ifGray16, ckSame, false},
    {60, "R8_TYPELESS", "R8_TYPELESS", 16, ifGray8, ckSame, false},
    {61, "R8_UNORM", "R8_UNORM", 16, ifGray8, ckSame, false},
    {70, "BC1_TYPELESS", "BC1", 8, ifDXT1, ckSame, false},
    {71, "BC1_UNORM", "BC1", 8, ifDXT1, ckSame, false},
    {72, "BC1_UNORM_SRGB", "BC1_SRGB", 8, ifDXT1, ckSame, true},
    {73, "BC2_TYPELESS", "BC2", 16, ifDXT3, ckSame, false},
    {74, "BC2_UNORM", "BC2", 16, ifDXT3, ckSame, false},
    {75, "BC2_UNORM_SRGB", "BC2_SRGB", 16, ifDXT3, ckSame, true},
    {76, "BC3_TYPELESS", "BC3", 16, ifDXT5, ckSame, false},
    {77, "BC3_UNORM", "BC3", 16, ifDXT5, ckSame, false},
    {78, "BC3_UNORM_SRGB", "BC3_SRGB", 16, ifDXT5, ckSame, true},
    {79, "BC4_TYPELESS", "BC4", 8, ifATI1N, ckSame, false},
    {80, "BC4_UNORM", "BC4", 8, ifATI1N, ckSame, false},
    {81, "BC4_SNORM", "BC4_SNORM", 8, ifATI1N, ckSigned, false},
    {82, "BC5_TYPELESS", "BC5", 16, ifATI2N, ckSame, false},
    {83, "BC5_UNORM", "BC5", 16, ifATI2N, ckSame, false},
    {84, "BC5_SNORM", "BC5_SNORM", 16, ifATI2N, ckSigned, false},
    {85, "B5G6R5_UNORM", "B5G6R5_UNORM", 32, ifR5G6B5, ckSame, false},
    {86, "B5G5R5A1_UNORM", "B5G5R5A1_UNORM", 32, ifA1R5G5B5, ckSame, false},
    {87, "B8G8R8A8_UNORM", "B8G8R8A8_UNORM", 64, ifA8R8G8B8, ckSame, false},
    {88, "B8G8R8X8_UNORM", "B8G8R8X8_UNORM", 64, ifX8R8G8B8, ckSame, false},
    {90, "B8G8R8A8_TYPELESS", "B8G8R8A8_TYPELESS", 64, ifA8R8G8B8, ckSame, false},
    {91, "B8G8R8A8_UNORM_SRGB", "B8G8R8A8_UNORM_SRGB", 64, ifA8R8G8B8, ckSame, true},
    {92, "B8G8R8X8_TYPELESS", "B8G8R8X8_TYPELESS", 64, ifX8R8G8B8, ckSame, false},
    {93, "B8G8R8X8_UNORM_SRGB", "B8G8R8X8_UNORM_SRGB", 64, ifX8R8G8B8, ckSame, true},
    {94, "BC6H_TYPELESS", "BC6H", 16, ifA16B16G16R16F, ckBC6HU, false},
    {95, "BC6H_UF16", "BC6H", 16, ifA16B16G16R16F, ckBC6HU, false},
    {96, "BC6H_SF16", "BC6H_SF16", 16, ifA16B16G16R16F, ckBC6HS, false},
    {97, "BC7_TYPELESS", "BC7", 16, ifA8R8G8B8, ckBC7, false},
    {98, "BC7_UNORM", "BC7", 16, ifA8R8G8B8, ckBC7, false},
    {99, "BC7_UNORM_SRGB", "BC7_SRGB", 16, ifA8R8G8B8, ckBC7, true},
    {115, "B4G4R4A4_UNORM", "B4G4R4A4_UNORM", 32, ifA4R4G4B4, ckSame, false},
};

TEST(DdsDX10, DxgiFormatTable) {
  for (const TDxgiCase& C : DxgiCases) {
    SCOPED_TRACE(C.Name);
    TDX10Fields F;
    F.Dxgi = C.Dxgi;
    TImages Images;
    ASSERT_TRUE(Load(MakeDX10(F, size_t(C.StoredBytes)), Images));
    ASSERT_EQ(Images.size(), 1u);
    const TImageData& Image = Images[0];
    EXPECT_EQ(Image.Format, C.Expected);
    EXPECT_EQ(Image.Width, 4);
    EXPECT_EQ(Image.Height, 4);
    EXPECT_EQ(DxgiFormatName(C.Dxgi), C.Name);
    EXPECT_EQ(Dds().LoadedDxgiFormat(), C.Dxgi);
    EXPECT_EQ(Dds().LoadedFormatName(), C.Shown);
    EXPECT_EQ(Dds().LoadedSrgb(), C.Srgb);
    EXPECT_EQ(Dds().LoadedArraySize(), 1);
    const uint8_t* P = Bytes(Image);
    std::vector<uint8_t> Data(size_t(C.StoredBytes));
    for (size_t K = 0; K < Data.size(); ++K) Data[K] = DataByte(K);
    switch (C.Check) {
      case ckSame:
        ASSERT_EQ(Image.Size, C.StoredBytes);
        EXPECT_EQ(std::memcmp(P, Data.data(), Data.size()), 0);
        break;
      case ckSwapRB:  // R, G, B, A bytes into B, G, R, A
        for (int K = 0; K < 16; ++K) {
          EXPECT_EQ(P[4 * K], Data[4 * K + 2]);
          EXPECT_EQ(P[4 * K + 1], Data[4 * K + 1]);
          EXPECT_EQ(P[4 * K + 2], Data[4 * K]);
          EXPECT_EQ(P[4 * K + 3], Data[4 * K + 3]);
        }
        break;
      case ckR8G8:  // R, G into B 0, G, R
        for (int K = 0; K < 16; ++K) {
          EXPECT_EQ(P[3 * K], 0);
          EXPECT_EQ(P[3 * K + 1], Data[2 * K + 1]);
          EXPECT_EQ(P[3 * K + 2], Data[2 * K]);
        }
        break;
      case ckR10G10B10A2: {
        // Pixel 0 is the word 0x160F0801: red 0x001, green 0x3C2, blue
        // 0x160, alpha 0; ten bits widen by replication (x << 6 | x >> 4).
        ASSERT_EQ(Get32(Data, 0), 0x160F0801u);
        const uint16_t* Q = reinterpret_cast<const uint16_t*>(P);
        EXPECT_EQ(Q[0], 0x0040);
        EXPECT_EQ(Q[1], 0xF0BC);
        EXPECT_EQ(Q[2], 0x5816);
        EXPECT_EQ(Q[3], 0);
        break;
      }
      case ckSigned:  // both endpoints of every alpha-style block move by 128
        for (size_t K = 0; K < Data.size(); ++K)
          EXPECT_EQ(P[K], K % 8 < 2 ? Data[K] ^ 0x80 : Data[K]) << "byte " << K;
        break;
      case ckBC7: {
        uint8_t Expected[64];
        DecodeBC7Block(Data.data(), Expected, 16);
        EXPECT_EQ(std::memcmp(P, Expected, 64), 0);
        break;
      }
      case ckBC6HU:
      case ckBC6HS: {
        uint8_t Expected[128];
        DecodeBC6HBlock(Data.data(), Expected, 32, C.Check == ckBC6HS);
        EXPECT_EQ(std::memcmp(P, Expected, 128), 0);
        break;
      }
    }
  }
}

// The legacy FourCCs that name the same blocks.
TEST(DdsDX10, LegacyFourCCsForTheSameBlocks) {
  struct TCase {
    const char* FourCC;
    TImageFormat Expected;
    const char* Shown;
    bool Rebiased;
  };
  for (const TCase C : {TCase{"DXT2", ifDXT3, "DXT2", false}, TCase{"DXT4", ifDXT5, "DXT4", false},
                        TCase{"BC4U", ifATI1N, "", false}, TCase{"BC4S", ifATI1N, "BC4_SNORM", true},
                        TCase{"BC5U", ifATI2N, "", false}, TCase{"BC5S", ifATI2N, "BC5_SNORM", true}}) {
    SCOPED_TRACE(C.FourCC);
    std::vector<uint8_t> File = MakeDX10(TDX10Fields{}, 0);
    File.resize(128);
    Put32(File, 84, MakeFourCC(C.FourCC[0], C.FourCC[1], C.FourCC[2], C.FourCC[3]));
    for (size_t K = 0; K < 16; ++K) File.push_back(DataByte(K));
    TImages Images;
    ASSERT_TRUE(Load(File, Images));
    EXPECT_EQ(Images[0].Format, C.Expected);
    EXPECT_EQ(Dds().LoadedFormatName(), C.Shown);
    EXPECT_EQ(Dds().LoadedDxgiFormat(), 0u);
    const uint8_t* P = Bytes(Images[0]);
    for (int K = 0; K < Images[0].Size; ++K)
      EXPECT_EQ(P[K], C.Rebiased && K % 8 < 2 ? DataByte(size_t(K)) ^ 0x80 : DataByte(size_t(K)));
  }
}

// ---------------------------------------------------------------------------
// Arrays, cubes and volumes

// Three 8x8 slices of R8 with four levels each: slice-major, every slice
// with all its levels (64 + 16 + 4 + 1 bytes) before the next.
TEST(DdsDX10, ArrayOfThreeSlicesWithMipmaps) {
  TDX10Fields F;
  F.Width = F.Height = 8;
  F.MipMaps = 4;
  F.ArraySize = 3;
  TImages Images;
  ASSERT_TRUE(Load(MakeDX10(F, 3 * 85), Images));
  ASSERT_EQ(Images.size(), 12u);
  EXPECT_EQ(Dds().LoadedArraySize(), 3);
  EXPECT_EQ(Dds().LoadedMipMapCount(), 4);
  EXPECT_FALSE(Dds().LoadedCubeMap());
  const int Sides[] = {8, 4, 2, 1}, Offsets[] = {0, 64, 80, 84};
  for (int I = 0; I < 12; ++I) {
    SCOPED_TRACE(I);
    const TImageData& Image = Images[size_t(I)];
    EXPECT_EQ(Image.Width, Sides[I % 4]);
    EXPECT_EQ(Image.Height, Sides[I % 4]);
    EXPECT_EQ(Bytes(Image)[0], DataByte(size_t(85 * (I / 4) + Offsets[I % 4])));
    EXPECT_EQ(Bytes(Image)[Image.Size - 1], DataByte(size_t(85 * (I / 4) + Offsets[I % 4] + Image.Size - 1)));
  }
}

// Writers that leave the resource dimension or the array size at 0 on a
// plain texture: nothing else is meant, so the texture reads as the 2D one it
// is (the refusals of what stays ambiguous are above).
TEST(DdsDX10, ZeroDimensionOrArraySizeReadsAsOnePlainTexture) {
  for (int Field = 0; Field < 3; ++Field) {
    SCOPED_TRACE(Field);
    TDX10Fields F;
    if (Field != 1) F.Dimension = 0;
    if (Field != 0) F.ArraySize = 0;
    TImages Images;
    ASSERT_TRUE(Load(MakeDX10(F, 16), Images));
    ASSERT_EQ(Images.size(), 1u);
    EXPECT_EQ(Images[0].Width, 4);
    EXPECT_EQ(Bytes(Images[0])[15], DataByte(15));
    EXPECT_FALSE(Dds().LoadedVolume());
  }
}

// Two cubes of six 4x4 faces: twelve faces one after the other.
TEST(DdsDX10, CubeArrayIsCubeThenFaceMajor) {
  TDX10Fields F;
  F.Misc = DDSResourceMiscTextureCube;
  F.ArraySize = 2;
  TImages Images;
  ASSERT_TRUE(Load(MakeDX10(F, 12 * 16), Images));
  ASSERT_EQ(Images.size(), 12u);
  EXPECT_TRUE(Dds().LoadedCubeMap());
  EXPECT_EQ(Dds().LoadedDepth(), 6);
  EXPECT_EQ(Dds().LoadedArraySize(), 2);
  for (int I = 0; I < 12; ++I) EXPECT_EQ(Bytes(Images[size_t(I)])[0], DataByte(size_t(16 * I))) << I;
}

// A 3D resource is a volume whatever the legacy bits say.
TEST(DdsDX10, VolumeFromTheResourceDimension) {
  TDX10Fields F;
  F.Dimension = DDSDimensionTexture3D;
  F.Depth = 4;
  F.MipMaps = 2;
  TImages Images;
  ASSERT_TRUE(Load(MakeDX10(F, 4 * 16 + 2 * 4), Images));
  EXPECT_TRUE(Dds().LoadedVolume());
  ASSERT_EQ(Images.size(), 6u);  // 4 slices of 4x4, then 2 of 2x2
  EXPECT_EQ(Images[4].Width, 2);
  EXPECT_EQ(Bytes(Images[4])[0], DataByte(64));
}

// ---------------------------------------------------------------------------
// Bad extension headers fail with the library's error, before allocating.

TEST(DdsDX10, BadExtensionHeadersFailCleanly) {
  struct TCase {
    const char* Name;
    TDX10Fields Fields;
    size_t KeepBytes;  // 0: the whole file
    const char* Message;
  };
  auto With = [](auto Change) {
    TDX10Fields F;
    Change(F);
    return F;
  };
  const TCase Cases[] = {
      {"unknown DXGI format", With([](TDX10Fields& F) { F.Dxgi = 150; }), 0,
       "DDS texture has the DXGI format 150, which is not supported."},
      {"DXGI format 0", With([](TDX10Fields& F) { F.Dxgi = 0; }), 0,
       "DDS texture has the DXGI format 0, which is not supported."},
      {"dimension 0 with a depth", With([](TDX10Fields& F) {
         F.Dimension = 0;
         F.Depth = 2;
       }),
       0, "DDS texture has the resource dimension 0 and a depth of 2: it may be a volume or not."},
      {"1D texture", With([](TDX10Fields& F) { F.Dimension = 2; }), 0,
       "DDS texture has the resource dimension 2; only 2D and 3D textures are supported."},
      {"volume array", With([](TDX10Fields& F) {
         F.Dimension = DDSDimensionTexture3D;
         F.ArraySize = 2;
       }),
       0, "DDS volume texture has an array size of 2; volumes cannot be arrays."},
      {"short extension header", TDX10Fields{}, 140, "DDS texture ends inside its DX10 header."},
      {"huge array", With([](TDX10Fields& F) { F.ArraySize = 0xFFFFFFFF; }), 0, nullptr},
      {"huge cube array", With([](TDX10Fields& F) {
         F.ArraySize = 0x7FFFFFFF;
         F.Misc = DDSResourceMiscTextureCube;
         F.MipMaps = 0xFFFFFFFF;
       }),
       0, nullptr},
      // 5000 slices of 256x256 BC7: each fits, together beyond the pixel budget.
      {"array beyond the pixel budget", With([](TDX10Fields& F) {
         F.Dxgi = 98;
         F.Width = F.Height = 256;
         F.ArraySize = 5000;
       }),
       0, nullptr},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> File = MakeDX10(C.Fields, 64);
    if (C.KeepBytes) File.resize(C.KeepBytes);
    TImages Images;
    try {
      Load(File, Images);
      ADD_FAILURE() << "loaded";
    } catch (const EImagingError& E) {
      if (C.Message != nullptr) {
        EXPECT_NE(std::string(E.what()).find(C.Message), std::string::npos) << E.what();
      }
    }
    EXPECT_EQ(Images.size(), 0u);
  }
  // A real file of an unsupported format (ASTC 6x6).
  TImages Images;
  EXPECT_THROW(Load(ReadFile("bad/ASTC_6x6.dds"), Images), EImagingError);
}

// Short data leaves the missing blocks zero: BC7 zero blocks are the
// reserved mode, transparent black; no read past the data.
TEST(DdsDX10, ShortBlockDataDecodesTheMissingBlocksAsZero) {
  TDX10Fields F;
  F.Dxgi = 98;
  F.Width = F.Height = 8;
  TImages Images;
  // At least half the declared data, or the read budget refuses the file.
  ASSERT_TRUE(Load(MakeDX10(F, 32), Images));  // two blocks of 4
  const uint8_t* P = Bytes(Images[0]);
  for (int Y = 4; Y < 8; ++Y)
    for (int X = 0; X < 32; ++X) EXPECT_EQ(P[Y * 32 + X], 0);
}

// ---------------------------------------------------------------------------
// Real files

// BC5 SNORM against the upstream reference decode (image-rs), which maps
// -1..1 to 0..255 with rounding; re-biased blocks give value + 128, at most
// one level above it. Blue is 0 in both.
TEST(DdsDX10, SignedBc5AgainstUpstreamReference) {
  TImageData Ours{}, Ref{};
  InitImaging();
  ASSERT_TRUE(LoadImageDataFromFile(std::string(TEST_DATA_DIR) + "/DX10_BC5_SNORM.dds", Ours));
  ASSERT_TRUE(LoadImageDataFromFile(std::string(TEST_DATA_DIR) + "/DX10_BC5_SNORM.upstream.pam", Ref));
  EXPECT_EQ(Dds().LoadedFormatName(), "BC5_SNORM");
  ASSERT_TRUE(ConvertImageData(Ours, ifA8R8G8B8));
  ASSERT_TRUE(ConvertImageData(Ref, ifA8R8G8B8));
  // Block storage is 132x68; the decoded texture has its own size.
  ASSERT_EQ(Ours.Width, 129);
  ASSERT_EQ(Ours.Height, 66);
  ASSERT_EQ(Ref.Width, 129);
  int Low = 0, High = 0;
  for (int Y = 0; Y < Ref.Height; ++Y)
    for (int X = 0; X < Ref.Width; ++X)
      for (int Ch = 1; Ch <= 2; ++Ch) {
        const int D = Bytes(Ours)[(Y * Ours.Width + X) * 4 + Ch] - Bytes(Ref)[(Y * Ref.Width + X) * 4 + Ch];
        Low = std::min(Low, D);
        High = std::max(High, D);
      }
  EXPECT_EQ(Low, 0);
  EXPECT_EQ(High, 1);
  DisposeImageData(Ours);
  DisposeImageData(Ref);
}

TEST(DdsDX10, RealFiles) {
  struct TRow {
    const char* File;
    size_t Images;
    int32_t Width, Height;
    TImageFormat Format;
    const char* Shown;
    bool Srgb;
  };
  const TRow Rows[] = {
      {"DX10_BC7_UNORM.dds", 8, 129, 66, ifA8R8G8B8, "BC7", false},
      {"DXGI_FORMAT_BC7_UNORM_SRGB.dds", 5, 16, 16, ifA8R8G8B8, "BC7_SRGB", true},
      {"DXGI_FORMAT_R8G8B8A8_UNORM_SRGB.dds", 1, 16, 16, ifA8R8G8B8, "R8G8B8A8_UNORM_SRGB", true},
      {"DX10_BC6H_UF16.dds", 8, 129, 66, ifA16B16G16R16F, "BC6H", false},
      {"DX10_BC5_SNORM.dds", 8, 132, 68, ifATI2N, "BC5_SNORM", false},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.File);
    TImages Images;
    ASSERT_TRUE(Load(ReadFile(Row.File), Images));
    ASSERT_EQ(Images.size(), Row.Images);
    EXPECT_EQ(Images[0].Width, Row.Width);
    EXPECT_EQ(Images[0].Height, Row.Height);
    EXPECT_EQ(Images[0].Format, Row.Format);
    EXPECT_EQ(Images[Row.Images - 1].Format, Row.Format);
    EXPECT_EQ(Dds().LoadedFormatName(), Row.Shown);
    EXPECT_EQ(Dds().LoadedSrgb(), Row.Srgb);
  }
}

TEST(DdsDX10, WriterKeepsTheLegacyHeader) {
  TImages Images;
  ASSERT_TRUE(Load(ReadFile("DX10_BC7_UNORM.dds"), Images));
  ASSERT_EQ(Images.size(), 8u);
  std::vector<uint8_t> Buf(1 << 20);
  int64_t Size = int64_t(Buf.size());
  ASSERT_TRUE(Dds().SaveToMemory(Buf.data(), Size, Images.A, false));
  Buf.resize(size_t(Size));
  EXPECT_EQ(Get32(Buf, 80), DDPF_RGB | DDPF_ALPHAPIXELS);
  EXPECT_NE(Get32(Buf, 84), FOURCC_DX10);
  EXPECT_EQ(Get32(Buf, 16), 129u);
  EXPECT_EQ(std::memcmp(&Buf[128], Images[0].Bits, size_t(Images[0].Size)), 0);
  TImages Again;
  ASSERT_TRUE(Load(Buf, Again));
  EXPECT_EQ(Dds().LoadedDxgiFormat(), 0u);
  EXPECT_EQ(Dds().LoadedFormatName(), "");
}

}  // namespace
