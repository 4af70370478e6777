// Ranking of candidate resolutions: real textures broken and restored, the
// cases with no safe answer, and files that cannot be ranked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Imaging.h"
#include "Patch.h"
#include "Rank.h"
#include "TestFiles.h"

namespace {

void PutLE32(std::vector<uint8_t>& File, size_t Offset, uint32_t V) {
  for (int I = 0; I < 4; ++I) File[Offset + size_t(I)] = uint8_t(V >> (8 * I));
}

std::vector<uint8_t> Broken(std::vector<uint8_t> File, const TResolution& R) {
  PutLE32(File, 12, uint32_t(R.Height));
  PutLE32(File, 16, uint32_t(R.Width));
  return File;
}

// A header with FourCC over Data, MipMaps levels and no size field.
std::vector<uint8_t> DdsFile(const char* FourCC, int32_t Width, int32_t Height, int32_t MipMaps,
                             const std::vector<uint8_t>& Data) {
  std::vector<uint8_t> File(128 + Data.size(), 0);
  std::copy(Data.begin(), Data.end(), File.begin() + 128);
  std::memcpy(File.data(), "DDS ", 4);
  PutLE32(File, 4, 124);
  PutLE32(File, 8, 0x1007 | (MipMaps > 1 ? 0x20000 : 0));
  PutLE32(File, 12, uint32_t(Height));
  PutLE32(File, 16, uint32_t(Width));
  PutLE32(File, 28, uint32_t(MipMaps));
  PutLE32(File, 76, 32);
  PutLE32(File, 80, 0x4);
  std::memcpy(&File[84], FourCC, 4);
  PutLE32(File, 108, 0x1000);
  return File;
}

std::vector<uint8_t> Dxt1File(int32_t Width, int32_t Height, int32_t MipMaps, const std::vector<uint8_t>& Data) {
  return DdsFile("DXT1", Width, Height, MipMaps, Data);
}

uint32_t Argb(double R, double G, double B) {
  auto C = [](double V) { return uint32_t(std::clamp(std::lround(V), 0l, 255l)); };
  return 0xFF000000u | C(R) << 16 | C(G) << 8 | C(B);
}

// A picture painted pixel by pixel and encoded by the library, without mip
// levels.
std::vector<uint8_t> Encoded(int32_t Width, int32_t Height, imaging::TImageFormat Format,
                             const std::function<uint32_t(int32_t, int32_t)>& Paint) {
  imaging::TImageDataOwner Image;
  EXPECT_TRUE(imaging::AllocImageData(Width, Height, imaging::ifA8R8G8B8, *Image));
  uint32_t* Px = static_cast<uint32_t*>(Image->Bits);
  for (int32_t Y = 0; Y < Height; ++Y)
    for (int32_t X = 0; X < Width; ++X) Px[size_t(Y) * size_t(Width) + size_t(X)] = Paint(X, Y);
  EXPECT_TRUE(imaging::ConvertImageData(*Image, Format));
  const uint8_t* Bits = static_cast<const uint8_t*>(Image->Bits);
  return std::vector<uint8_t>(Bits, Bits + Image->Size);
}

// A wooden sign face, 128x64: a frame, a grain running along it and a few
// glyphs of random bits.
uint32_t SignFace(int32_t X, int32_t Y) {
  if (X < 3 || Y < 3 || X >= 125 || Y >= 61) return Argb(50, 30, 20);
  const uint64_t Glyphs = 0x5A3C96E1F00FB4D2ull;
  const int32_t GX = X - 14, GY = Y - 20;
  if (GX >= 0 && GY >= 0 && GY < 24 && GX < 100 && GX % 20 < 16) {
    const int Bit = (GX % 20) * 5 / 16 + 5 * (GY * 7 / 24) + GX / 20 * 7;
    if ((Glyphs >> (Bit % 64)) & 1) return Argb(240, 230, 190);
  }
  const double Grain = 0.5 + 0.5 * std::sin(Y * 2 * M_PI / 4.3 + 0.4 * std::sin(X / 23.0));
  const double V = 110 + 40 * Grain;
  return Argb(V, V * 0.6, V * 0.3);
}

// A decided ranking is one fix writes, so it must be sure; an undecided one
// must not look sure.
void ExpectConsistent(const TRanking& R) {
  EXPECT_EQ(R.Decided, R.Confidence >= 0.99) << R.Confidence << " " << R.Reason;
  EXPECT_FALSE(R.Reason.empty());
  double Sum = 0;
  for (const TCandidateScore& C : R.Candidates) Sum += C.Share;
  EXPECT_NEAR(Sum, 1.0, 1e-9);
  EXPECT_DOUBLE_EQ(R.Best().Share, R.Confidence);
}

struct TRealTexture {
  const char* Name;
  TResolution Original;
  uint32_t Signals;  // what decides it: the length alone cannot for mip-less files
};

// Every other candidate of the window's list written into the header: the
// ranking must name the original, for a texture with a full mip chain (data
// length and levels decide) and for mip-less ones in a block and a pixel
// format (only the picture can).
TEST(RankResolutions, RealTexturesBrokenAndRestored) {
  const TRealTexture Textures[] = {
      {"texture_compression_bc1.dds", {128, 128}, rsAll},
      {"texture_compression_bc1.dds", {128, 128}, rsSmoothness | rsMipMaps},
      {"qt-DXT5.dds", {64, 64}, rsAll},
      {"qt-R5G6B5.dds", {64, 64}, rsAll},
      // BC7 blocks, which only the reader decodes, with their mip chain.
      {"DXGI_FORMAT_BC7_UNORM_SRGB.dds", {16, 16}, rsAll},
      // Palette indices: the colours they stand for are the picture.
      {"qt-P8.dds", {64, 64}, rsAll},
  };
  for (const TRealTexture& T : Textures) {
    const std::vector<uint8_t> Original = ReadBytes(std::filesystem::path(TEST_DATA_DIR) / T.Name);
    ASSERT_GT(Original.size(), 128u) << T.Name;
    int Broken = 0;
    for (const TResolution& R : ResolutionCandidates(int64_t(T.Original.Width) * T.Original.Height)) {
      if (R.Width == T.Original.Width && R.Height == T.Original.Height) continue;
      SCOPED_TRACE(std::string(T.Name) + " broken to " + std::to_string(R.Width) + "x" + std::to_string(R.Height) +
                   ", signals " + std::to_string(T.Signals));
      const TRanking Ranking = RankResolutionsInMemory(::Broken(Original, R), T.Signals);
      EXPECT_TRUE(Ranking.Decided) << Ranking.Reason;
      EXPECT_EQ(Ranking.Best().Resolution.Width, T.Original.Width);
      EXPECT_EQ(Ranking.Best().Resolution.Height, T.Original.Height);
      EXPECT_FALSE(Ranking.Best().Current);
      ExpectConsistent(Ranking);
      ++Broken;
    }
    EXPECT_EQ(Broken, 4) << T.Name;
    // Unbroken, the header's own resolution wins.
    const TRanking Ranking = RankResolutionsInMemory(Original);
    EXPECT_TRUE(Ranking.Best().Current) << T.Name;
  }
}

// The pixel count comes from the header's own width x height, not from the
// image the reader makes of it (32x2 is read as 32x4 whole blocks): an 8x8
// DXT1 with its four levels is found from a header saying 32x2.
TEST(RankResolutions, BlockHeaderWithSideBelowFour) {
  std::vector<uint8_t> Blocks;
  for (int I = 0; I < 7; ++I)
    Blocks.insert(Blocks.end(), {uint8_t(0x10 * I), 0xF8, 0x00, 0x1F, 0x1B, 0xE4, 0x1B, 0xE4});
  const TRanking Ranking = RankResolutionsInMemory(Dxt1File(32, 2, 4, Blocks));
  EXPECT_EQ(Ranking.PixelCount, 64);
  ASSERT_TRUE(Ranking.Decided) << Ranking.Reason;
  EXPECT_EQ(Ranking.Best().Resolution.Width, 8);
  EXPECT_EQ(Ranking.Best().Resolution.Height, 8);
  EXPECT_EQ(Ranking.Best().Fit, lfExact);
  EXPECT_NE(Ranking.Reason.find("data length"), std::string::npos) << Ranking.Reason;
  // Every candidate is listed once: the window's five, the multiples of 4
  // and the header's own.
  std::vector<std::string> Seen;
  for (const TCandidateScore& C : Ranking.Candidates) {
    const std::string Name = std::to_string(C.Resolution.Width) + "x" + std::to_string(C.Resolution.Height);
    EXPECT_EQ(std::count(Seen.begin(), Seen.end(), Name), 0) << Name;
    Seen.push_back(Name);
  }
  for (const char* Expected : {"8x8", "4x16", "16x4", "2x32", "32x2", "64x1"})
    EXPECT_EQ(std::count(Seen.begin(), Seen.end(), std::string(Expected)), 1) << Expected;
}

// A sign of 32:1 is past the window's 16:1, so only the widths beyond its
// list can bring it back, and only the data length may vouch for such a
// width: with the whole mip chain it is found, with level 0 alone (where
// every width fits the length) it is not. The picture: red rising along the
// 1024 pixels, green slowly down the 32 rows, in solid blocks.
TEST(RankResolutions, WidthsBeyondTheWindowsListNeedTheDataLength) {
  constexpr int32_t W = 1024, H = 32;
  std::vector<uint8_t> Blocks;
  for (int32_t By = 0; By < H / 4; ++By)
    for (int32_t Bx = 0; Bx < W / 4; ++Bx) {
      const uint16_t C = uint16_t((Bx * 31 / (W / 4 - 1)) << 11 | (20 + By * 10 / (H / 4)) << 5 | 16);
      Blocks.insert(Blocks.end(), {uint8_t(C), uint8_t(C >> 8), uint8_t(C), uint8_t(C >> 8), 0, 0, 0, 0});
    }
  // Level 1 as the reduction of level 0 so the mip levels agree too; the
  // levels below it (64x2 blocks down to 1x1 pixel: 193 blocks) only count
  // for the length.
  std::vector<uint8_t> Level1;
  for (int32_t By = 0; By < H / 8; ++By)
    for (int32_t Bx = 0; Bx < W / 8; ++Bx) {
      const size_t From = (size_t(2 * By) * (W / 4) + size_t(2 * Bx)) * 8;
      Level1.insert(Level1.end(), Blocks.begin() + ptrdiff_t(From), Blocks.begin() + ptrdiff_t(From + 8));
    }
  std::vector<uint8_t> Chain = Blocks;
  Chain.insert(Chain.end(), Level1.begin(), Level1.end());
  Chain.resize(Chain.size() + 193 * 8, 0);
  const std::vector<TResolution> Window = ResolutionCandidates(W * H);
  ASSERT_FALSE(Window.empty());
  for (const TResolution& R : Window) {
    ASSERT_FALSE(R.Width == W && R.Height == H);
    SCOPED_TRACE(std::to_string(R.Width) + "x" + std::to_string(R.Height));
    const TRanking Ranking = RankResolutionsInMemory(Dxt1File(R.Width, R.Height, 11, Chain));
    ExpectConsistent(Ranking);
    EXPECT_TRUE(Ranking.Decided) << Ranking.Reason;
    EXPECT_EQ(Ranking.Best().Resolution.Width, W);
    EXPECT_EQ(Ranking.Best().Resolution.Height, H);

    const TRanking Alone = RankResolutionsInMemory(Dxt1File(R.Width, R.Height, 1, Blocks));
    ExpectConsistent(Alone);
    EXPECT_FALSE(Alone.Decided) << Alone.Best().Resolution.Width << " " << Alone.Reason;
  }
}

// Seen going wrong: a 256x64 sign, mips stripped, whose texture holds the
// same face twice (front and back). Cut at 128 every other row pair is an
// exact copy and the rest are true neighbours, which looked smoother than
// the true width and was written as 128x128 at "confidence 100%". Nothing
// in the data tells the two apart, so no answer; and not a sure-looking one.
TEST(RankResolutions, SignOfTwoEqualFacesIsNotCutInHalf) {
  const std::vector<uint8_t> Data =
      Encoded(256, 64, imaging::ifDXT1, [](int32_t X, int32_t Y) { return SignFace(X % 128, Y); });
  for (const TResolution& Header : {TResolution{256, 64}, TResolution{64, 256}, TResolution{1024, 16}}) {
    SCOPED_TRACE(std::to_string(Header.Width) + "x" + std::to_string(Header.Height));
    const TRanking R = RankResolutionsInMemory(Dxt1File(Header.Width, Header.Height, 1, Data));
    ExpectConsistent(R);
    EXPECT_FALSE(R.Decided) << R.Best().Resolution.Width << " " << R.Reason;
    EXPECT_LT(R.Confidence, 0.9);
  }
  // A sign whose back is the mirror of its front has no such repeat: its
  // own width comes first (sure enough to write only with more rows).
  const TRanking Mirrored = RankResolutionsInMemory(Dxt1File(
      64, 256, 1,
      Encoded(256, 64, imaging::ifDXT1, [](int32_t X, int32_t Y) { return SignFace(X < 128 ? X : 255 - X, Y); })));
  ExpectConsistent(Mirrored);
  EXPECT_EQ(Mirrored.Best().Resolution.Width, 256) << Mirrored.Reason;
  EXPECT_GT(Mirrored.Confidence, 0.9);
}

// Small textures without mip levels whose margin ends at 90-99%: written
// only when duels on the same rows confirm the lead against every close
// rival. A 64x64 16-bit texture they confirm, and two crops of real
// textures whose best-scoring width is wrong at 94% and 98% (seen): the
// duels must not vouch for those, and as a lead that may be rows of a
// narrower width side by side they show no more than 90%.
TEST(RankResolutions, CloseLeadsNeedTheSameRowsToAgree) {
  struct TCase {
    const char* Name;
    TResolution Original;
    bool Decided;
  };
  const TCase Cases[] = {
      {"qt-X4R4G4B4.dds", {64, 64}, true},
      {"rank-crop-r5g6b5-128x128.dds", {128, 128}, false},
      {"rank-crop-dxt1-64x64.dds", {64, 64}, false},
  };
  for (const TCase& C : Cases) {
    const std::vector<uint8_t> Original = ReadBytes(std::filesystem::path(TEST_DATA_DIR) / C.Name);
    ASSERT_GT(Original.size(), 128u) << C.Name;
    for (const TResolution& R : ResolutionCandidates(int64_t(C.Original.Width) * C.Original.Height)) {
      SCOPED_TRACE(std::string(C.Name) + " broken to " + std::to_string(R.Width) + "x" + std::to_string(R.Height));
      const TRanking Ranking = RankResolutionsInMemory(::Broken(Original, R));
      ExpectConsistent(Ranking);
      if (C.Decided) {
        EXPECT_TRUE(Ranking.Decided) << Ranking.Reason;
        EXPECT_NE(Ranking.Reason.find("confirmed row by row"), std::string::npos) << Ranking.Reason;
      } else {
        EXPECT_FALSE(Ranking.Decided) << Ranking.Best().Resolution.Width << " " << Ranking.Reason;
        EXPECT_GE(Ranking.Confidence, 0.9);  // the margin alone would have come close
        EXPECT_LE(Ranking.Confidence, 0.9);
      }
      if (Ranking.Decided) {
        EXPECT_EQ(Ranking.Best().Resolution.Width, C.Original.Width);
        EXPECT_EQ(Ranking.Best().Resolution.Height, C.Original.Height);
      }
    }
  }
}

// Seen going wrong: rows 16-79 of the filtering test pattern's crop, a
// 128x64 texture whose pattern repeats every few rows, so that pixels two
// rows apart (256x32) agree better than neighbours; decided 256x32 at 99.0%.
// A width that may be rows of a narrower one side by side needs a clear lead
// on the rows where the two differ.
TEST(RankResolutions, RowsOfANarrowerWidthSideBySideNeedAClearLead) {
  const std::vector<uint8_t> Crop = ReadBytes(std::filesystem::path(TEST_DATA_DIR) / "rank-crop-r5g6b5-128x128.dds");
  ASSERT_EQ(Crop.size(), 128u + 128 * 128 * 2);
  std::vector<uint8_t> File(128 + 64 * 256);
  std::copy(Crop.begin(), Crop.begin() + 128, File.begin());
  std::copy(Crop.begin() + 128 + 16 * 256, Crop.begin() + 128 + 80 * 256, File.begin() + 128);
  for (const TResolution& R : ResolutionCandidates(128 * 64)) {
    SCOPED_TRACE(std::to_string(R.Width) + "x" + std::to_string(R.Height));
    const TRanking Ranking = RankResolutionsInMemory(::Broken(File, R));
    ExpectConsistent(Ranking);
    EXPECT_FALSE(Ranking.Decided && Ranking.Best().Resolution.Width != 128) << Ranking.Reason;
    if (Ranking.Best().Resolution.Width == 256) {
      EXPECT_NE(Ranking.Reason.find("side by side"), std::string::npos) << Ranking.Reason;
    }
  }
}

// Pictures whose rows give no width away, without mip levels: each stays
// undecided, at a confidence that does not look sure. A normal map of pure
// sine waves (seen chosen 8192x32, far past 16:1, where rows a whole period
// apart match exactly), exact tiles side by side, rows that are all alike,
// a solid colour.
TEST(RankResolutions, DegeneratePicturesAreLeftAlone) {
  struct TCase {
    const char* What;
    int32_t Width, Height;
    imaging::TImageFormat Format;
    const char* FourCC;
    std::function<uint32_t(int32_t, int32_t)> Paint;
    const char* Reason;
  };
  const TCase Cases[] = {
      {"sine normal map", 512, 512, imaging::ifATI2N, "ATI2",
       [](int32_t X, int32_t Y) {
         return Argb(128 + 127 * std::sin(2 * M_PI * X / 64), 128 + 127 * std::sin(2 * M_PI * Y / 64), 255);
       },
       "outside the ratios 1:1 to 16:1"},
      {"two by two equal tiles", 256, 128, imaging::ifDXT1, "DXT1",
       [](int32_t X, int32_t Y) { return SignFace(X % 128, Y % 64); }, "repeats exactly"},
      {"every row alike", 256, 256, imaging::ifDXT1, "DXT1",
       [](int32_t X, int32_t) { return Argb(X % 37 * 6, 255 - X % 23 * 9, X % 16 * 16); }, "widths exactly"},
      {"solid colour", 128, 128, imaging::ifDXT1, "DXT1", [](int32_t, int32_t) { return Argb(90, 140, 200); },
       "widths exactly"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    const std::vector<uint8_t> Data = Encoded(C.Width, C.Height, C.Format, C.Paint);
    const TRanking R = RankResolutionsInMemory(DdsFile(C.FourCC, C.Height, C.Width, 1, Data));
    ExpectConsistent(R);
    EXPECT_FALSE(R.Decided) << R.Best().Resolution.Width << "x" << R.Best().Resolution.Height << ": " << R.Reason;
    EXPECT_LE(R.Confidence, 0.8);
    EXPECT_NE(R.Reason.find(C.Reason), std::string::npos) << R.Reason;
  }
}

TEST(RankResolutions, FilesThatCannotBeRanked) {
  const std::vector<uint8_t> Block = {0x1F, 0xA8, 0x00, 0xF8, 0x1B, 0xE4, 0x1B, 0xE4};
  struct TCase {
    const char* What;
    std::vector<uint8_t> File;
    const char* Message;
  };
  std::vector<uint8_t> NotDds = Dxt1File(8, 8, 1, std::vector<uint8_t>(32, 0));
  NotDds[0] = 'X';
  std::vector<uint8_t> Unknown = Dxt1File(8, 8, 1, std::vector<uint8_t>(32, 0));
  std::memcpy(&Unknown[84], "ZZZZ", 4);
  const TCase Cases[] = {
      {"not a DDS file", NotDds, "not a DDS texture"},
      {"too short for a header", std::vector<uint8_t>(100, 0), "not a DDS texture"},
      {"width 0", Dxt1File(0, 8, 1, std::vector<uint8_t>(32, 0)), "no pixel count (width 0, height 8)"},
      {"unknown pixel format", Unknown, "unsupported pixel format"},
      {"one pixel: no other resolution", Dxt1File(1, 1, 1, Block), "no other resolution has 1 pixels"},
      {"data shorter than level 0", Dxt1File(64, 64, 1, std::vector<uint8_t>(100, 0)), "is shorter than any"},
      {"data shorter than every chain", Dxt1File(16, 16, 5, std::vector<uint8_t>(16 * 8, 0)),
       "is shorter than any"},
      // Header sizes far past anything a file holds: refused without a
      // divisor being counted.
      {"huge header", Dxt1File(0x7FFFFFFF, 0x7FFFFFFF, 1, Block), "is shorter than any"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    try {
      RankResolutionsInMemory(C.File);
      ADD_FAILURE() << "no error";
    } catch (const ERankError& E) {
      EXPECT_NE(std::string(E.what()).find(C.Message), std::string::npos) << E.what();
    }
  }
}

}  // namespace
