#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Imaging.h"
#include "Dds.h"
#include "TestDds.h"

using namespace imaging;
using namespace dds_test;

namespace {

// A header built field by field; the defaults describe a plain 4x4 8-bit
// luminance texture whose size comes from its dimensions.
struct TDdsHeaderFields {
  uint32_t Magic = DDSMagic;
  uint32_t Flags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
  uint32_t Height = 4, Width = 4, PitchOrLinearSize = 0, Depth = 0, MipMaps = 0;
  uint32_t PfFlags = DDPF_LUMINANCE, FourCC = 0, BitCount = 8;
  uint32_t RMask = 0xFF, GMask = 0, BMask = 0, AMask = 0;
  uint32_t Caps = DDSCAPS_TEXTURE, Caps2 = 0;
};

// Header followed by DataBytes bytes; byte k of the data is DataByte(k).
std::vector<uint8_t> MakeDds(const TDdsHeaderFields& S, size_t DataBytes) {
  std::vector<uint8_t> B(128 + DataBytes);
  Put32(B, 0, S.Magic);
  Put32(B, 4, 124);
  Put32(B, 8, S.Flags);
  Put32(B, 12, S.Height);
  Put32(B, 16, S.Width);
  Put32(B, 20, S.PitchOrLinearSize);
  Put32(B, 24, S.Depth);
  Put32(B, 28, S.MipMaps);
  Put32(B, 76, 32);
  Put32(B, 80, S.PfFlags);
  Put32(B, 84, S.FourCC);
  Put32(B, 88, S.BitCount);
  Put32(B, 92, S.RMask);
  Put32(B, 96, S.GMask);
  Put32(B, 100, S.BMask);
  Put32(B, 104, S.AMask);
  Put32(B, 108, S.Caps);
  Put32(B, 112, S.Caps2);
  for (size_t K = 0; K < DataBytes; ++K) B[128 + K] = DataByte(K);
  return B;
}

std::vector<uint8_t> Save(const TDynImageDataArray& Images) {
  std::vector<uint8_t> Buf(4 << 20);
  int64_t Size = int64_t(Buf.size());
  EXPECT_TRUE(Dds().SaveToMemory(Buf.data(), Size, Images, false));
  Buf.resize(size_t(Size));
  return Buf;
}

// The data bytes from Offset onwards, as a surface should hold them.
bool BitsEqualData(const TImageData& Image, size_t Offset, size_t Count) {
  const uint8_t* P = static_cast<const uint8_t*>(Image.Bits);
  for (size_t K = 0; K < Count; ++K)
    if (P[K] != DataByte(Offset + K)) return false;
  return true;
}

// ---------------------------------------------------------------------------

struct TMappingRow {
  const char* Name;
  uint32_t PfFlags, FourCC, BitCount, R, G, B, A;
  TImageFormat Expected;  // ifUnknown: the file is not loaded
  bool Swapped;
};

constexpr uint32_t FourCC(const char* S) { return MakeFourCC(S[0], S[1], S[2], S[3]); }

const TMappingRow MappingRows[] = {
    {"fourcc 36", DDPF_FOURCC, 36, 0, 0, 0, 0, 0, ifA16B16G16R16, false},
    {"fourcc 111", DDPF_FOURCC, 111, 0, 0, 0, 0, 0, ifR16F, false},
    {"fourcc 113", DDPF_FOURCC, 113, 0, 0, 0, 0, 0, ifA16B16G16R16F, false},
    {"fourcc 114", DDPF_FOURCC, 114, 0, 0, 0, 0, 0, ifR32F, false},
    {"fourcc 116", DDPF_FOURCC, 116, 0, 0, 0, 0, 0, ifA32B32G32R32F, false},
    {"DXT1", DDPF_FOURCC, FourCC("DXT1"), 0, 0, 0, 0, 0, ifDXT1, false},
    {"DXT3", DDPF_FOURCC, FourCC("DXT3"), 0, 0, 0, 0, 0, ifDXT3, false},
    {"DXT5", DDPF_FOURCC, FourCC("DXT5"), 0, 0, 0, 0, 0, ifDXT5, false},
    {"ATI1", DDPF_FOURCC, FourCC("ATI1"), 0, 0, 0, 0, 0, ifATI1N, false},
    {"ATI2", DDPF_FOURCC, FourCC("ATI2"), 0, 0, 0, 0, 0, ifATI2N, false},
    {"DXT2", DDPF_FOURCC, FourCC("DXT2"), 0, 0, 0, 0, 0, ifDXT3, false},
    {"DXT4", DDPF_FOURCC, FourCC("DXT4"), 0, 0, 0, 0, 0, ifDXT5, false},
    {"BC4U", DDPF_FOURCC, FourCC("BC4U"), 0, 0, 0, 0, 0, ifATI1N, false},
    {"BC5U", DDPF_FOURCC, FourCC("BC5U"), 0, 0, 0, 0, 0, ifATI2N, false},
    {"other FourCC unknown", DDPF_FOURCC, FourCC("AS54"), 0, 0, 0, 0, 0, ifUnknown, false},
    {"A4R4G4B4", DDPF_RGB | DDPF_ALPHAPIXELS, 0, 16, 0xF00, 0xF0, 0xF, 0xF000, ifA4R4G4B4, false},
    {"A1R5G5B5", DDPF_RGB | DDPF_ALPHAPIXELS, 0, 16, 0x7C00, 0x3E0, 0x1F, 0x8000, ifA1R5G5B5, false},
    {"16-bit alpha, other masks", DDPF_RGB | DDPF_ALPHAPIXELS, 0, 16, 0xFF, 0xFF, 0xFF, 0xFF00, ifUnknown, false},
    {"A8R8G8B8", DDPF_RGB | DDPF_ALPHAPIXELS, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, ifA8R8G8B8, false},
    {"A8B8G8R8", DDPF_RGB | DDPF_ALPHAPIXELS, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, ifA8R8G8B8, true},
    {"R3G3B2", DDPF_RGB, 0, 8, 0xE0, 0x1C, 0x3, 0, ifR3G3B2, false},
    {"X4R4G4B4", DDPF_RGB, 0, 16, 0xF00, 0xF0, 0xF, 0, ifX4R4G4B4, false},
    {"X1R5G5B5", DDPF_RGB, 0, 16, 0x7C00, 0x3E0, 0x1F, 0, ifX1R5G5B5, false},
    {"R5G6B5", DDPF_RGB, 0, 16, 0xF800, 0x7E0, 0x1F, 0, ifR5G6B5, false},
    {"R8G8B8 masks not examined", DDPF_RGB, 0, 24, 0xFF, 0xFF00, 0xFF0000, 0, ifR8G8B8, false},
    {"X8R8G8B8", DDPF_RGB, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0, ifX8R8G8B8, false},
    {"X8B8G8R8", DDPF_RGB, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0, ifX8R8G8B8, true},
    {"RGB 48 bits", DDPF_RGB, 0, 48, 0, 0, 0, 0, ifUnknown, false},
    {"A8L8", DDPF_LUMINANCE | DDPF_ALPHAPIXELS, 0, 16, 0xFF, 0, 0, 0xFF00, ifA8Gray8, false},
    {"L8", DDPF_LUMINANCE, 0, 8, 0xFF, 0, 0, 0, ifGray8, false},
    {"L16", DDPF_LUMINANCE, 0, 16, 0xFFFF, 0, 0, 0, ifGray16, false},
    {"bump luminance", DDPF_BUMPLUMINANCE, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0, ifX8R8G8B8, true},
    {"bump luminance, blue mask 0xFF", DDPF_BUMPLUMINANCE, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0, ifUnknown, false},
    {"du/dv 16", DDPF_BUMPDUDV, 0, 16, 0xFF, 0xFF00, 0, 0, ifA8Gray8, false},
    {"du/dv 32", DDPF_BUMPDUDV, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, ifA8R8G8B8, true},
    {"du/dv 64", DDPF_BUMPDUDV, 0, 64, 0, 0, 0, 0, ifA16B16G16R16, false},
    {"no known flag", 0x2, 0, 8, 0, 0, 0, 0xFF, ifUnknown, false},
};

TEST(DdsRead, PixelFormatMappingTable) {
  for (const TMappingRow& Row : MappingRows) {
    SCOPED_TRACE(Row.Name);
    TDdsHeaderFields S;
    S.PfFlags = Row.PfFlags;
    S.FourCC = Row.FourCC;
    S.BitCount = Row.BitCount;
    S.RMask = Row.R;
    S.GMask = Row.G;
    S.BMask = Row.B;
    S.AMask = Row.A;
    TImages Images;
    bool Ok = false;
    try {
      Ok = Load(MakeDds(S, 4096), Images);
    } catch (const EImagingError& E) {
      // A pixel format the reader does not take is named in the message.
      EXPECT_EQ(Row.Expected, ifUnknown) << E.what();
      EXPECT_NE(std::string(E.what()).find("DDS pixel format is not supported: flags"), std::string::npos)
          << E.what();
    }
    if (Row.Expected == ifUnknown) {
      EXPECT_FALSE(Ok);
      EXPECT_EQ(Images.size(), 0u);
      continue;
    }
    ASSERT_TRUE(Ok);
    ASSERT_EQ(Images.size(), 1u);
    EXPECT_EQ(Images[0].Format, Row.Expected);
    EXPECT_EQ(Images[0].Width, 4);
    // Red and blue of a swapped row end up exchanged: byte 0 of each pixel
    // holds what byte 2 held in the file.
    const uint8_t* P = static_cast<const uint8_t*>(Images[0].Bits);
    if (Row.Swapped) {
      EXPECT_EQ(P[0], DataByte(2));
      EXPECT_EQ(P[2], DataByte(0));
      EXPECT_EQ(P[5], DataByte(5));
    } else {
      EXPECT_TRUE(BitsEqualData(Images[0], 0, size_t(Images[0].Size)));
    }
  }
}

// 10:10:10:2 masks are read the way the common writers mean them, backwards:
// masks naming red high go with words whose red is low (the bytes of a DX10
// R10G10B10A2_UNORM file), and the other way round. Found on real files,
// which decoded to noise as 8-bit channels.
TEST(DdsRead, TenBitMasksAreReadBackwards) {
  // Red 1023 in the low bits, green 0, blue 256 in the high bits, alpha 1.
  const uint32_t Word = 1023u | 256u << 20 | 1u << 30;
  const uint16_t Full = 65535, Quarter = 256 << 6 | 256 >> 4, AlphaOne = 0x5555;
  struct TRow {
    const char* Name;
    uint32_t PfFlags, R, B, A;
    uint16_t Red, Blue, Alpha;
  } Rows[] = {
      {"masks red high", DDPF_RGB | DDPF_ALPHAPIXELS, 0x3FF00000, 0x3FF, 0xC0000000, Full, Quarter, AlphaOne},
      {"masks red low", DDPF_RGB | DDPF_ALPHAPIXELS, 0x3FF, 0x3FF00000, 0xC0000000, Quarter, Full, AlphaOne},
      {"no alpha flag", DDPF_RGB, 0x3FF00000, 0x3FF, 0, Full, Quarter, Full},
  };
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    TDdsHeaderFields S;
    S.PfFlags = Row.PfFlags;
    S.BitCount = 32;
    S.RMask = Row.R;
    S.GMask = 0xFFC00;
    S.BMask = Row.B;
    S.AMask = Row.A;
    std::vector<uint8_t> File = MakeDds(S, 64);
    for (size_t K = 0; K < 16; ++K) Put32(File, 128 + 4 * K, Word);
    TImages Images;
    ASSERT_TRUE(Load(File, Images));
    ASSERT_EQ(Images[0].Format, ifA16B16G16R16);
    const uint16_t* P = static_cast<const uint16_t*>(Images[0].Bits);
    EXPECT_EQ(P[0], Row.Red);
    EXPECT_EQ(P[1], 0);
    EXPECT_EQ(P[2], Row.Blue);
    EXPECT_EQ(P[3], Row.Alpha);
  }
}

// 256x256 DXT1 with 9 levels: the levels' byte counts, the 2x2 and 1x1
// levels stored as one block each, and each level taken from its own place.
TEST(DdsRead, Dxt1MipChainConsumesExactBytes) {
  TDdsHeaderFields S;
  S.Flags |= DDSD_LINEARSIZE | DDSD_MIPMAPCOUNT;
  S.Width = S.Height = 256;
  S.PitchOrLinearSize = 32768;
  S.MipMaps = 9;
  S.PfFlags = DDPF_FOURCC;
  S.FourCC = FourCC("DXT1");
  S.BitCount = 0;
  const int32_t Sizes[] = {32768, 8192, 2048, 512, 128, 32, 8, 8, 8};
  const int32_t Widths[] = {256, 128, 64, 32, 16, 8, 4, 4, 4};
  size_t Total = 0;
  for (int32_t Sz : Sizes) Total += size_t(Sz);
  EXPECT_EQ(Total, 43704u);

  TImages Images;
  ASSERT_TRUE(Load(MakeDds(S, Total), Images));
  ASSERT_EQ(Images.size(), 9u);
  EXPECT_EQ(Dds().LoadedMipMapCount(), 9);
  size_t Offset = 0;
  for (size_t I = 0; I < 9; ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Images[I].Width, Widths[I]);
    EXPECT_EQ(Images[I].Size, Sizes[I]);
    EXPECT_TRUE(BitsEqualData(Images[I], Offset, size_t(Sizes[I])));
    Offset += size_t(Sizes[I]);
  }

}

TEST(DdsRead, PatchedDimensionsCutTheSameData) {
  TDdsHeaderFields S;
  S.Flags |= DDSD_LINEARSIZE | DDSD_MIPMAPCOUNT;
  S.Width = 512;
  S.Height = 128;
  S.PitchOrLinearSize = 32768;
  S.MipMaps = 9;
  S.PfFlags = DDPF_FOURCC;
  S.FourCC = FourCC("DXT1");
  TImages Images;
  ASSERT_TRUE(Load(MakeDds(S, 43704), Images));
  ASSERT_EQ(Images.size(), 9u);
  EXPECT_EQ(Images[0].Width, 512);
  EXPECT_EQ(Images[0].Height, 128);
  EXPECT_EQ(Images[0].Size, 32768);
  EXPECT_TRUE(BitsEqualData(Images[0], 0, 32768));
  EXPECT_EQ(Images[1].Width, 256);
  EXPECT_EQ(Images[1].Height, 64);
  EXPECT_TRUE(BitsEqualData(Images[1], 32768, 8192));
}

TEST(DdsRead, PitchWiderThanRowKeepsRowBytesOnly) {
  // 24-bit, width 3, pitch 12: each 12-byte row gives its first 9 bytes; the
  // 1x1 level 1 takes a padded row of 4 bytes of which 3 are used.
  TDdsHeaderFields S;
  S.Flags |= DDSD_PITCH | DDSD_MIPMAPCOUNT;
  S.Width = 3;
  S.Height = 2;
  S.PitchOrLinearSize = 12;
  S.MipMaps = 2;
  S.PfFlags = DDPF_RGB;
  S.BitCount = 24;
  TImages Images;
  ASSERT_TRUE(Load(MakeDds(S, 24 + 4 + 8), Images));
  ASSERT_EQ(Images.size(), 2u);
  const uint8_t* P = static_cast<const uint8_t*>(Images[0].Bits);
  for (int Row = 0; Row < 2; ++Row)
    for (int K = 0; K < 9; ++K) EXPECT_EQ(P[Row * 9 + K], DataByte(size_t(Row * 12 + K)));
  EXPECT_EQ(Images[1].Width, 1);
  EXPECT_TRUE(BitsEqualData(Images[1], 24, 3));
}

TEST(DdsRead, CubeMapIsFaceMajor) {
  TDdsHeaderFields S;
  S.Flags |= DDSD_MIPMAPCOUNT;
  S.Width = S.Height = 8;
  S.MipMaps = 3;
  S.Caps |= DDSCAPS_COMPLEX;
  S.Caps2 = DDSCAPS2_CUBEMAP | DDSCAPS2_CUBEFACES;
  const size_t FaceBytes = 64 + 16 + 4;
  TImages Images;
  ASSERT_TRUE(Load(MakeDds(S, 6 * FaceBytes), Images));
  ASSERT_EQ(Images.size(), 18u);
  EXPECT_TRUE(Dds().LoadedCubeMap());
  EXPECT_FALSE(Dds().LoadedVolume());
  EXPECT_EQ(Dds().LoadedDepth(), 6);
  EXPECT_EQ(Dds().LoadedMipMapCount(), 3);
  EXPECT_EQ(GetOptionValue(OptionDDSLoadedCubeMap), -1);  // true is all bits set
  for (size_t I = 0; I < 18; ++I) EXPECT_EQ(Images[I].Width, 8 >> (I % 3)) << I;
  // Image 4 is level 1 of the second face.
  EXPECT_TRUE(BitsEqualData(Images[4], FaceBytes + 64, 16));

  // Only the faces whose bits are set count.
  S.Caps2 = DDSCAPS2_CUBEMAP | 0x400 | 0x1000;
  TImages Two;
  ASSERT_TRUE(Load(MakeDds(S, 2 * FaceBytes), Two));
  EXPECT_EQ(Two.size(), 6u);
  EXPECT_EQ(Dds().LoadedDepth(), 2);
}

TEST(DdsRead, VolumeLevelsHalveTheSlices) {
  TDdsHeaderFields S;
  S.Flags |= DDSD_MIPMAPCOUNT | DDSD_DEPTH;
  S.Width = S.Height = 8;
  S.Depth = 4;
  S.MipMaps = 3;
  S.Caps2 = DDSCAPS2_VOLUME;
  TImages Images;
  ASSERT_TRUE(Load(MakeDds(S, 4 * 64 + 2 * 16 + 4), Images));
  ASSERT_EQ(Images.size(), 7u);
  EXPECT_TRUE(Dds().LoadedVolume());
  EXPECT_EQ(Dds().LoadedDepth(), 4);
  const int32_t Widths[] = {8, 8, 8, 8, 4, 4, 2};
  for (size_t I = 0; I < 7; ++I) EXPECT_EQ(Images[I].Width, Widths[I]) << I;
  EXPECT_TRUE(BitsEqualData(Images[5], 4 * 64 + 16, 16));
  EXPECT_TRUE(BitsEqualData(Images[6], 4 * 64 + 32, 4));

  // Without the depth flag the volume bit alone is ignored.
  S.Flags &= ~DDSD_DEPTH;
  TImages Plain;
  ASSERT_TRUE(Load(MakeDds(S, 100), Plain));
  EXPECT_EQ(Plain.size(), 3u);
  EXPECT_FALSE(Dds().LoadedVolume());
}

TEST(DdsRead, MipMapCounts) {
  struct {
    uint32_t Header;
    size_t Images;
    int32_t Loaded;
  } Rows[] = {{0, 1, 1}, {1, 1, 1}, {3, 3, 3}, {5, 5, 5}};  // 4x4 has 3 real levels
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Header);
    TDdsHeaderFields S;
    S.MipMaps = R.Header;
    TImages Images;
    ASSERT_TRUE(Load(MakeDds(S, 16 + 4 + 1 + 1), Images));
    ASSERT_EQ(Images.size(), R.Images);
    EXPECT_EQ(Dds().LoadedMipMapCount(), R.Loaded);
    // Levels past 1x1 stay 1x1 and are read like the others.
    if (R.Images == 5) {
      EXPECT_EQ(Images[3].Width, 1);
      EXPECT_EQ(Images[4].Width, 1);
      EXPECT_TRUE(BitsEqualData(Images[3], 21, 1));
    }
  }
}

TEST(DdsRead, SizeFieldAndShortData) {
  // Linear size 0: the first size comes from the dimensions.
  TDdsHeaderFields S;
  S.Flags |= DDSD_LINEARSIZE;
  TImages Images;
  ASSERT_TRUE(Load(MakeDds(S, 16), Images));
  EXPECT_TRUE(BitsEqualData(Images[0], 0, 16));

  // Data a little shorter than the header implies (12 of 21 bytes): the
  // missing bytes and the later levels are zeros, and the load succeeds.
  S.MipMaps = 3;
  TImages Short;
  ASSERT_TRUE(Load(MakeDds(S, 12), Short));
  ASSERT_EQ(Short.size(), 3u);
  EXPECT_TRUE(BitsEqualData(Short[0], 0, 12));
  const uint8_t* P = static_cast<const uint8_t*>(Short[0].Bits);
  for (int K = 12; K < 16; ++K) EXPECT_EQ(P[K], 0);
  EXPECT_EQ(static_cast<const uint8_t*>(Short[1].Bits)[0], 0);

  // Less than half of it (10 of 21): refused before anything is allocated,
  // naming both sizes.
  TImages TooShort;
  try {
    Load(MakeDds(S, 10), TooShort);
    ADD_FAILURE() << "a file holding less than half of its data loaded";
  } catch (const EImagingError& E) {
    EXPECT_NE(std::string(E.what()).find("declares 21 bytes of pixel data, but the file holds only 10 bytes"),
              std::string::npos)
        << E.what();
  }
  EXPECT_EQ(TooShort.size(), 0u);
}

// The pitch-or-linear-size field is often wrong in files of old tools; the
// size the format and the dimensions give places every surface.
TEST(DdsRead, SizeFieldNeverMovesOrCutsASurface) {
  // 4x4 8-bit, 2 levels: level 0 is bytes 0..15, level 1 (2x2, rows padded
  // to 4 bytes) starts at 16, whatever the field says.
  struct TCase {
    const char* Name;
    uint32_t Flag, Field;
  };
  for (const TCase& C : {TCase{"linear size too large", DDSD_LINEARSIZE, 100},
                         TCase{"linear size too small", DDSD_LINEARSIZE, 4},
                         TCase{"pitch too large", DDSD_PITCH, 40}, TCase{"pitch too small", DDSD_PITCH, 1},
                         TCase{"no size", 0, 0}}) {
    SCOPED_TRACE(C.Name);
    TDdsHeaderFields S;
    S.Flags |= C.Flag | DDSD_MIPMAPCOUNT;
    S.PitchOrLinearSize = C.Field;
    S.MipMaps = 2;
    TImages Images;
    ASSERT_TRUE(Load(MakeDds(S, 24), Images));
    ASSERT_EQ(Images.size(), 2u);
    EXPECT_TRUE(BitsEqualData(Images[0], 0, 16));
    const uint8_t* L1 = static_cast<const uint8_t*>(Images[1].Bits);
    if (C.Flag == DDSD_PITCH) {
      EXPECT_EQ(L1[1], DataByte(17));
      EXPECT_EQ(L1[2], DataByte(20));
    } else {
      EXPECT_TRUE(BitsEqualData(Images[1], 16, 4));
    }
  }

  // A 4x4 32-bit image whose pitch says 4: its rows are 16 bytes apart.
  TDdsHeaderFields S;
  S.Flags |= DDSD_PITCH | DDSD_MIPMAPCOUNT;
  S.PitchOrLinearSize = 4;
  S.PfFlags = DDPF_RGB | DDPF_ALPHAPIXELS;
  S.BitCount = 32;
  S.RMask = 0xFF0000;
  S.GMask = 0xFF00;
  S.BMask = 0xFF;
  S.AMask = 0xFF000000;
  S.MipMaps = 2;
  TImages Images;
  ASSERT_TRUE(Load(MakeDds(S, 64 + 16), Images));
  EXPECT_TRUE(BitsEqualData(Images[0], 0, 64));
  EXPECT_TRUE(BitsEqualData(Images[1], 64, 16));

  // The case from the wild: 256x256 ATI2 with 9 levels whose linear size is
  // that of a 4-bit format (16384 of 65536). Level k starts where the levels
  // above it end; the last byte of every level is its own.
  TDdsHeaderFields A;
  A.Width = A.Height = 256;
  A.Flags |= DDSD_LINEARSIZE | DDSD_MIPMAPCOUNT;
  A.PitchOrLinearSize = 16384;
  A.PfFlags = DDPF_FOURCC;
  A.FourCC = 0x32495441;  // "ATI2"
  A.BitCount = 0;
  A.RMask = 0;
  A.MipMaps = 9;
  int64_t Offset = 0;
  std::vector<int64_t> Offsets;
  for (int L = 0, W = 256; L < 9; ++L, W = std::max(W / 2, 1)) {
    Offsets.push_back(Offset);
    Offset += int64_t((W + 3) / 4) * ((W + 3) / 4) * 16;
  }
  TImages Ati2;
  ASSERT_TRUE(Load(MakeDds(A, size_t(Offset)), Ati2));
  ASSERT_EQ(Ati2.size(), 9u);
  for (size_t L = 0; L < 9; ++L) {
    SCOPED_TRACE(L);
    const int64_t Stored = (L + 1 < 9 ? Offsets[L + 1] : Offset) - Offsets[L];
    ASSERT_EQ(Ati2[L].Size, Stored);
    EXPECT_TRUE(BitsEqualData(Ati2[L], size_t(Offsets[L]), size_t(Stored)));
  }
}

TEST(DdsRead, BadDimensionsAndSizesFailWithTheLibraryError) {
  struct {
    const char* Name;
    uint32_t Width, Height, MipMaps, Caps2, Depth, Flags, BitCount;
  } Rows[] = {
      {"width 0", 0, 4, 0, 0, 0, 0, 8},
      {"height 0", 4, 0, 0, 0, 0, 0, 8},
      {"negative width", 0x80000000u, 4, 0, 0, 0, 0, 8},
      {"size above 32 bits", 65536, 65536, 0, 0, 0, 0, 8},
      {"over the memory limit in all", 32768, 32768, 2, 0, 0, 0, 8},
      {"huge mipmap count", 4, 4, 0xFFFFFFFFu, 0, 0, 0, 8},
      {"huge volume", 4, 4, 0, DDSCAPS2_VOLUME, 0xFFFFFFFFu, DDSD_DEPTH, 8},
      {"16-bit pixels, 2^31-1 squared", 0x7FFFFFFF, 0x7FFFFFFF, 0, 0, 0, 0, 16},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    TDdsHeaderFields S;
    S.Width = R.Width;
    S.Height = R.Height;
    S.MipMaps = R.MipMaps;
    S.Caps2 = R.Caps2;
    S.Depth = R.Depth;
    S.Flags |= R.Flags;
    S.BitCount = R.BitCount;
    TImages Images;
    EXPECT_THROW(Load(MakeDds(S, 64), Images), EImagingError);
    EXPECT_EQ(Images.size(), 0u);
  }
}

TEST(DdsRead, TheMemoryLimitMessageNamesTheSizes) {
  TDdsHeaderFields S;
  S.Width = S.Height = 32768;
  S.MipMaps = 2;
  TImages Images;
  try {
    Load(MakeDds(S, 16), Images);
    FAIL() << "no error";
  } catch (const EImagingError& E) {
    const std::string M = E.what();
    EXPECT_NE(M.find("32768x32768"), std::string::npos) << M;
    EXPECT_NE(M.find("1342177280"), std::string::npos) << M;  // 1 GiB + 256 MiB
  }
}

TEST(DdsFormat, TestFormatNeedsAWholeHeader) {
  InitImaging();
  TDdsHeaderFields S;
  std::vector<uint8_t> Good = MakeDds(S, 16);
  EXPECT_EQ(DetectMemoryFormat(Good.data(), int32_t(Good.size())), "dds");

  std::vector<uint8_t> Short(Good.begin(), Good.begin() + 100);
  EXPECT_EQ(DetectMemoryFormat(Short.data(), int32_t(Short.size())), "");

  S.Caps = DDSCAPS_COMPLEX;  // no texture bit
  std::vector<uint8_t> NoTexture = MakeDds(S, 16);
  EXPECT_EQ(DetectMemoryFormat(NoTexture.data(), int32_t(NoTexture.size())), "");

  S = TDdsHeaderFields();
  S.Magic = MakeFourCC('D', 'D', 'S', '!');
  std::vector<uint8_t> BadMagic = MakeDds(S, 16);
  EXPECT_EQ(DetectMemoryFormat(BadMagic.data(), int32_t(BadMagic.size())), "");
  EXPECT_FALSE(Dds().TestFormat(MemoryIO, nullptr));
}

// ---------------------------------------------------------------------------
// Real files

struct TFixtureRow {
  const char* File;
  bool Loads;
  size_t Images;
  int32_t Width, Height;
  TImageFormat Format;
  int32_t MipMaps, Depth;
  bool Volume;
};

const TFixtureRow FixtureRows[] = {
    {"texture_compression_bc1.dds", true, 8, 128, 128, ifDXT1, 8, 1, false},
    {"DX9_B5G6R5_UNORM.dds", true, 8, 129, 66, ifR5G6B5, 8, 1, false},
    {"trivial_3d_tex.dds", true, 2, 2, 2, ifR8G8B8, 1, 2, true},
    {"white_noise_3d.dds", true, 8 + 4 + 2 + 1, 8, 8, ifGray8, 4, 8, true},
    {"bc4u.dds", true, 7, 64, 64, ifATI1N, 7, 1, false},  // BC4U: the ATI1 blocks under another name
    // 1 x 16777217 pixels with 3 bytes of data: loads at once, mostly zeros.
    // 1 x 16777217 pixels declared, 3 bytes present: refused up front.
    {"pillow-timeout-c60a3d73.dds", false, 1, 1, 16777217, ifR8G8B8, 1, 1, false},
};

TEST(DdsRead, RealFiles) {
  for (const TFixtureRow& Row : FixtureRows) {
    SCOPED_TRACE(Row.File);
    std::vector<uint8_t> Bytes = ReadFile(Row.File);
    ASSERT_FALSE(Bytes.empty());
    TImages Images;
    bool Ok = false;
    try {
      Ok = Load(Bytes, Images);
    } catch (const EImagingError&) {
      Ok = false;
    }
    ASSERT_EQ(Ok, Row.Loads);
    if (!Ok) continue;
    ASSERT_EQ(Images.size(), Row.Images);
    EXPECT_EQ(Images[0].Width, (Row.Format == ifDXT1 ? (Row.Width + 3) & ~3 : Row.Width));
    EXPECT_EQ(Images[0].Height, Row.Height);
    EXPECT_EQ(Images[0].Format, Row.Format);
    EXPECT_EQ(Dds().LoadedMipMapCount(), Row.MipMaps);
    EXPECT_EQ(Dds().LoadedDepth(), Row.Depth);
    EXPECT_EQ(Dds().LoadedVolume(), Row.Volume);
  }
}

TEST(DdsRead, UnpaddedRowsOfLaterSurfaces) {
  // A 2x2x2 24-bit volume whose level-0 pitch is 6 (rows not padded to 4):
  // the second slice starts 12 bytes in and keeps 6-byte rows.
  std::vector<uint8_t> Bytes = ReadFile("trivial_3d_tex.dds");
  ASSERT_EQ(Bytes.size(), 152u);
  TImages Images;
  ASSERT_TRUE(Load(Bytes, Images));
  ASSERT_EQ(Images.size(), 2u);
  EXPECT_EQ(std::memcmp(Images[1].Bits, Bytes.data() + 128 + 12, 12), 0);

  // The 129x66 R5G6B5 file stores its last 1x1 level in its last 2 bytes.
  std::vector<uint8_t> B565 = ReadFile("DX9_B5G6R5_UNORM.dds");
  TImages Levels;
  ASSERT_TRUE(Load(B565, Levels));
  EXPECT_EQ(std::memcmp(Levels[7].Bits, B565.data() + B565.size() - 2, 2), 0);
}

// ---------------------------------------------------------------------------
// Writing

TImageData NewImage(int32_t W, int32_t H, TImageFormat F, uint8_t Seed) {
  TImageData I;
  AllocImageData(W, H, F, I);
  uint8_t* P = static_cast<uint8_t*>(I.Bits);
  for (int32_t K = 0; K < I.Size; ++K) P[K] = uint8_t(Seed + K * 3);
  return I;
}

struct TSaveOptions {
  TSaveOptions(int32_t Cube, int32_t Volume, int32_t Mips, int32_t Depth) {
    PushOptionValues();
    SetOptionValue(OptionDDSSaveCubeMap, Cube);
    SetOptionValue(OptionDDSSaveVolume, Volume);
    SetOptionValue(OptionDDSSaveMipMapCount, Mips);
    SetOptionValue(OptionDDSSaveDepth, Depth);
  }
  ~TSaveOptions() { PopOptionValues(); }
};

TEST(DdsWrite, PlainMipChainRoundTrip) {
  Dds();
  TImages Src;
  for (int32_t L = 0; L < 4; ++L) Src.A.push_back(NewImage(8 >> L, 8 >> L, ifA8R8G8B8, uint8_t(L * 40)));
  TSaveOptions Options(0, 0, 1, 1);
  std::vector<uint8_t> File = Save(Src.A);
  EXPECT_EQ(File.size(), 128u + 4 * (64 + 16 + 4 + 1));
  EXPECT_EQ(Get32(File, 8), 0x81007u | DDSD_MIPMAPCOUNT);
  EXPECT_EQ(Get32(File, 20), 256u);
  EXPECT_EQ(Get32(File, 28), 4u);
  EXPECT_EQ(Get32(File, 80), DDPF_RGB | DDPF_ALPHAPIXELS);
  EXPECT_EQ(Get32(File, 88), 32u);
  EXPECT_EQ(Get32(File, 92), 0xFF0000u);
  EXPECT_EQ(Get32(File, 104), 0xFF000000u);
  EXPECT_EQ(Get32(File, 108), DDSCAPS_TEXTURE | DDSCAPS_MIPMAP | DDSCAPS_COMPLEX);

  TImages Back;
  ASSERT_TRUE(Load(File, Back));
  ASSERT_EQ(Back.size(), 4u);
  for (size_t I = 0; I < 4; ++I) {
    ASSERT_EQ(Back[I].Size, Src[I].Size);
    EXPECT_EQ(std::memcmp(Back[I].Bits, Src[I].Bits, size_t(Src[I].Size)), 0) << I;
  }
}

TEST(DdsWrite, CubeMapRoundTrip) {
  Dds();
  TImages Src;
  for (int32_t Face = 0; Face < 6; ++Face)
    for (int32_t L = 0; L < 2; ++L) Src.A.push_back(NewImage(4 >> L, 4 >> L, ifGray8, uint8_t(Face * 50 + L)));
  TSaveOptions Options(1, 0, 2, 6);
  std::vector<uint8_t> File = Save(Src.A);
  EXPECT_EQ(Get32(File, 112), DDSCAPS2_CUBEMAP | DDSCAPS2_CUBEFACES);
  TImages Back;
  ASSERT_TRUE(Load(File, Back));
  ASSERT_EQ(Back.size(), 12u);
  EXPECT_TRUE(Dds().LoadedCubeMap());
  for (size_t I = 0; I < 12; ++I)
    EXPECT_EQ(std::memcmp(Back[I].Bits, Src[I].Bits, size_t(Src[I].Size)), 0) << I;
}

// A cube map or a volume the images cannot make is refused, never written
// as something else.
TEST(DdsWrite, LayoutsTheImagesCannotFillAreRefused) {
  Dds();
  struct TCase {
    const char* Name;
    int32_t Cube, Volume, MipMaps, Depth;
    std::vector<int32_t> Sides;  // square images; a negative side is twice as wide as high
    const char* Message;
  };
  const TCase Cases[] = {
      {"cube of 12 faces", 1, 0, 1, 12, std::vector<int32_t>(12, 4), "A DDS cube map has at most 6 faces; the save asks for 12."},
      {"cube from 5 frames", 1, 0, 1, 6, std::vector<int32_t>(5, 4),
       "A DDS cube map of 6 faces with 1 mipmap levels needs 6 images; 5 are given."},
      {"cube of oblong faces", 1, 0, 1, 6, std::vector<int32_t>(6, -4),
       "DDS cube map faces must be square; the first face is 8x4."},
      {"cube faces of two sizes", 1, 0, 1, 6, {4, 4, 4, 8, 4, 4}, "DDS cube face 3 is 8x8, not 4x4 like the first."},
      {"volume short of slices", 0, 1, 3, 4, {8, 8, 8, 8, 4},
       "A DDS volume of depth 4 with 3 mipmap levels needs 6 images; 5 are given."},
      {"volume slices of two sizes", 0, 1, 1, 2, {8, 4}, "DDS volume slice 1 is 4x4, not 8x8 like the first."},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TImages Src;
    for (int32_t Side : C.Sides)
      Src.A.push_back(Side > 0 ? NewImage(Side, Side, ifGray8, 1) : NewImage(-2 * Side, -Side, ifGray8, 1));
    TSaveOptions Options(C.Cube, C.Volume, C.MipMaps, C.Depth);
    std::vector<uint8_t> Buf(1 << 16);
    int64_t Size = int64_t(Buf.size());
    try {
      Dds().SaveToMemory(Buf.data(), Size, Src.A, false);
      ADD_FAILURE() << "saved";
    } catch (const EImagingError& E) {
      EXPECT_NE(std::string(E.what()).find(C.Message), std::string::npos) << E.what();
    }
  }
}

TEST(DdsWrite, VolumeRoundTrip) {
  Dds();
  TImages Src;
  const int32_t Widths[] = {8, 8, 8, 8, 4, 4, 2};
  for (int32_t K = 0; K < 7; ++K) Src.A.push_back(NewImage(Widths[K], Widths[K], ifR8G8B8, uint8_t(K * 9)));
  TSaveOptions Options(0, 1, 3, 4);
  std::vector<uint8_t> File = Save(Src.A);
  EXPECT_EQ(Get32(File, 24), 4u);
  EXPECT_EQ(Get32(File, 112), DDSCAPS2_VOLUME);
  EXPECT_NE(Get32(File, 8) & DDSD_DEPTH, 0u);
  TImages Back;
  ASSERT_TRUE(Load(File, Back));
  ASSERT_EQ(Back.size(), 7u);
  for (size_t I = 0; I < 7; ++I)
    EXPECT_EQ(std::memcmp(Back[I].Bits, Src[I].Bits, size_t(Src[I].Size)), 0) << I;
}

TEST(DdsWrite, PlainModeResamplesLaterLevels) {
  Dds();
  TImages Src;
  Src.A.push_back(NewImage(64, 64, ifA8R8G8B8, 1));
  Src.A.push_back(NewImage(10, 10, ifA8R8G8B8, 2));
  Src.A.push_back(NewImage(5, 5, ifA8R8G8B8, 3));
  TSaveOptions Options(0, 0, 1, 1);
  std::vector<uint8_t> File = Save(Src.A);
  EXPECT_EQ(Get32(File, 28), 3u);
  EXPECT_EQ(File.size(), 128u + 4 * (64 * 64 + 32 * 32 + 16 * 16));
  TImages Back;
  ASSERT_TRUE(Load(File, Back));
  ASSERT_EQ(Back.size(), 3u);
  EXPECT_EQ(Back[1].Width, 32);
  EXPECT_EQ(Back[2].Width, 16);
  TImageData Expected;
  ASSERT_TRUE(DuplicateImageData(Src[1], Expected));
  ASSERT_TRUE(ResizeImageData(Expected, 32, 32, rfBilinear));
  EXPECT_EQ(std::memcmp(Back[1].Bits, Expected.Bits, size_t(Expected.Size)), 0);
  DisposeImageData(Expected);
}

TEST(DdsWrite, UnsupportedFormatsAreConverted) {
  Dds();
  struct {
    TImageFormat Source;
    uint32_t PfFlags, FourCC, BitCount;
    TImageFormat Loaded;
  } Rows[] = {
      {ifIndex8, DDPF_RGB | DDPF_ALPHAPIXELS, 0, 32, ifA8R8G8B8},
      {ifA16R16G16B16F, DDPF_FOURCC, 113, 0, ifA16B16G16R16F},
      {ifA32R32G32B32F, DDPF_FOURCC, 116, 0, ifA32B32G32R32F},
      {ifA16Gray16, DDPF_LUMINANCE | DDPF_ALPHAPIXELS, 0, 16, ifA8Gray8},
      {ifGray32, DDPF_LUMINANCE, 0, 16, ifGray16},
      {ifR16G16B16, DDPF_FOURCC, 36, 0, ifA16B16G16R16},
      {ifX5R1G1B1, DDPF_RGB, 0, 32, ifX8R8G8B8},
      {ifBTC, DDPF_RGB | DDPF_ALPHAPIXELS, 0, 32, ifA8R8G8B8},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(FormatDisplayName(R.Source));
    TImages Src;
    TImageData Image;
    ASSERT_TRUE(AllocImageData(4, 4, R.Source, Image));
    Src.A.push_back(Image);
    TSaveOptions Options(0, 0, 1, 1);
    std::vector<uint8_t> File = Save(Src.A);
    EXPECT_EQ(Get32(File, 80), R.PfFlags);
    EXPECT_EQ(Get32(File, 84), R.FourCC);
    EXPECT_EQ(Get32(File, 88), R.BitCount);
    TImages Back;
    ASSERT_TRUE(Load(File, Back));
    EXPECT_EQ(Back[0].Format, R.Loaded);
  }
}

TEST(DdsFormat, OptionsStayConsistent) {
  TSaveOptions Options(1, 1, 0, -3);
  TImagingContext Context;
  Dds().CheckOptionsValidity(Context.Options);
  EXPECT_NE(Context.Option(OptionDDSSaveCubeMap), 0);
  EXPECT_EQ(Context.Option(OptionDDSSaveVolume), 0);
  EXPECT_EQ(Context.Option(OptionDDSSaveMipMapCount), 1);
  EXPECT_EQ(Context.Option(OptionDDSSaveDepth), 1);
}

TEST(DdsLayout, SubImageDimensions) {
  int32_t W, H;
  DDSSubImageDimensions(256, 64, 9, 1, false, false, 8, W, H);
  EXPECT_EQ(W, 1);
  EXPECT_EQ(H, 1);
  DDSSubImageDimensions(256, 64, 9, 6, false, true, 9 + 2, W, H);  // face 1, level 2
  EXPECT_EQ(W, 64);
  EXPECT_EQ(H, 16);
  DDSSubImageDimensions(16, 16, 3, 4, true, false, 5, W, H);  // level 1 of a depth-4 volume
  EXPECT_EQ(W, 8);
  DDSSubImageDimensions(16, 16, 3, 4, true, false, 6, W, H);
  EXPECT_EQ(W, 4);
  EXPECT_EQ(DDSVolumeImageCount(4, 3), 7);
  EXPECT_EQ(DDSVolumeImageCount(1, 1000000000), 1000000000);
  EXPECT_EQ(DDSVolumeImageCount(0, 5), 0);
}

}  // namespace

namespace {

// Inputs the fuzzer found; each once made the reader slow or unsafe.
TEST(DdsRead, FuzzFindings) {
  // A 184x196608 surface whose pitch (12) is below its row (736 bytes), with
  // 32 bytes of data where the header declares 2359296: refused before the
  // 144 MB image is allocated.
  std::vector<uint8_t> Bytes = ReadFile("fuzz-dds-overlapping-rows.dds");
  ASSERT_EQ(Bytes.size(), 160u);
  TImages Images;
  EXPECT_THROW(Load(Bytes, Images), EImagingError);
  EXPECT_EQ(Images.size(), 0u);

  // 1953523043 x 2019899764 pixels of 3 bytes: the size check itself
  // overflowed; now it refuses the header.
  TImages Huge;
  EXPECT_THROW(Load(ReadFile("fuzz-dds-size-overflow.dds"), Huge), EImagingError);
}

TEST(DdsWrite, SavedImageCountTellsWhatALayoutKeeps) {
  // Six 4x4 images as a plain chain keep only the three levels a 4x4 image
  // has; as a cube map of six faces they are all kept.
  ASSERT_TRUE(PushOptionValues());
  Dds().SetSaveCubeMap(false);
  Dds().SetSaveVolume(false);
  Dds().SetSaveMipMapCount(1);
  Dds().SetSaveDepth(1);
  EXPECT_EQ(Dds().SavedImageCount(TImagingContext(), 6, 4, 4), 3);
  Dds().SetSaveCubeMap(true);
  Dds().SetSaveDepth(6);
  EXPECT_EQ(Dds().SavedImageCount(TImagingContext(), 6, 4, 4), 6);
  // A volume of depth 4 with 3 levels: 4 + 2 + 1.
  Dds().SetSaveCubeMap(false);
  Dds().SetSaveVolume(true);
  Dds().SetSaveDepth(4);
  Dds().SetSaveMipMapCount(3);
  EXPECT_EQ(Dds().SavedImageCount(TImagingContext(), 7, 4, 4), 7);
  ASSERT_TRUE(PopOptionValues());
}

}  // namespace
