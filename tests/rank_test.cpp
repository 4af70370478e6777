// Ranking of candidate resolutions: real textures broken and restored, the
// cases with no safe answer, and files that cannot be ranked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Repair.h"
#include "RepairRank.h"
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

// A DXT1 header over Data with linear size, MipMaps levels and no pitch.
std::vector<uint8_t> Dxt1File(int32_t Width, int32_t Height, int32_t MipMaps, const std::vector<uint8_t>& Data) {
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
  std::memcpy(&File[84], "DXT1", 4);
  PutLE32(File, 108, 0x1000);
  return File;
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
      EXPECT_GT(Ranking.Confidence, 0.5);
      ++Broken;
    }
    EXPECT_EQ(Broken, 4) << T.Name;
    // Unbroken, the header's own resolution wins.
    const TRanking Ranking = RankResolutionsInMemory(Original);
    EXPECT_TRUE(Ranking.Best().Current) << T.Name;
  }
}

// Nothing in a solid colour tells one width from another, and without mip
// levels the data length fits them all: no answer, rather than a wrong one.
TEST(RankResolutions, SolidColourIsUndecided) {
  std::vector<uint8_t> Blocks;
  for (int I = 0; I < 16 * 16; ++I) Blocks.insert(Blocks.end(), {0x1F, 0xA8, 0x1F, 0xA8, 0, 0, 0, 0});
  const std::vector<uint8_t> File = Dxt1File(128, 32, 1, Blocks);  // a 64x64 broken to 128x32
  const TRanking Ranking = RankResolutionsInMemory(File);
  EXPECT_FALSE(Ranking.Decided);
  EXPECT_NE(Ranking.Reason.find("too close to call"), std::string::npos) << Ranking.Reason;
  EXPECT_LT(Ranking.Confidence, 0.9);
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
// list can bring it back. The picture: red rising along the 1024 pixels,
// green slowly down the 32 rows, in solid blocks.
TEST(RankResolutions, FindsWidthsBeyondTheWindowsList) {
  constexpr int32_t W = 1024, H = 32;
  std::vector<uint8_t> Blocks;
  for (int32_t By = 0; By < H / 4; ++By)
    for (int32_t Bx = 0; Bx < W / 4; ++Bx) {
      const uint16_t C = uint16_t((Bx * 31 / (W / 4 - 1)) << 11 | (20 + By * 10 / (H / 4)) << 5 | 16);
      Blocks.insert(Blocks.end(), {uint8_t(C), uint8_t(C >> 8), uint8_t(C), uint8_t(C >> 8), 0, 0, 0, 0});
    }
  // Level 1 as the reduction of level 0 so the mip levels agree too.
  std::vector<uint8_t> Level1;
  for (int32_t By = 0; By < H / 8; ++By)
    for (int32_t Bx = 0; Bx < W / 8; ++Bx) {
      const size_t From = (size_t(2 * By) * (W / 4) + size_t(2 * Bx)) * 8;
      Level1.insert(Level1.end(), Blocks.begin() + ptrdiff_t(From), Blocks.begin() + ptrdiff_t(From + 8));
    }
  std::vector<uint8_t> Data = Blocks;
  Data.insert(Data.end(), Level1.begin(), Level1.end());
  const std::vector<TResolution> Window = ResolutionCandidates(W * H);
  ASSERT_FALSE(Window.empty());
  for (const TResolution& R : Window) {
    ASSERT_FALSE(R.Width == W && R.Height == H);
    SCOPED_TRACE(std::to_string(R.Width) + "x" + std::to_string(R.Height));
    const TRanking Ranking = RankResolutionsInMemory(Dxt1File(R.Width, R.Height, 2, Data));
    EXPECT_TRUE(Ranking.Decided) << Ranking.Reason;
    EXPECT_EQ(Ranking.Best().Resolution.Width, W);
    EXPECT_EQ(Ranking.Best().Resolution.Height, H);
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
      {"data shorter than every chain", Dxt1File(16, 16, 5, std::vector<uint8_t>(16 * 8, 0)), "is shorter than any"},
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
