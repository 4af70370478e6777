// tavisker-cli thumbnail, run as the file manager runs it: a real process.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Imaging.h"
#include "TestBlockTextures.h"
#include "TestCli.h"
#include "TestFiles.h"

using namespace imaging;
namespace fs = std::filesystem;

namespace {

class CliThumbnail : public clitest::TCliProcessTest {
 protected:
  int Run(std::vector<std::string> Args) {
    Args.insert(Args.begin(), "thumbnail");
    return TCliProcessTest::Run(Args);
  }
  std::string Data(const char* Name) const { return std::string(TEST_DATA_DIR) + "/" + Name; }
};

// The decoded pixels of image Index of File, through the library.
void LoadImage(const std::string& File, int64_t Index, TImageDataOwner& Image) {
  TImagingContext Context;
  TImageArrayOwner All;
  ASSERT_TRUE(LoadImageArrayFromFile(Context, File, All.Get()));
  ConvertImageDataTo(All.Get()[size_t(Index)], ifA8R8G8B8, Image.Get());
}

}  // namespace

TEST_F(CliThumbnail, WritesAPngOfTheSizeAskedForFromTheLevelThatServesIt) {
  struct TCase {
    const char* File;
    const char* Size;
    int Width, Height;
  } Cases[] = {
      {"texture_alpha_dxt1_no_alpha.dds", "64", 64, 64},  // level 2 exactly
      {"texture_alpha_dxt1_no_alpha.dds", "100", 100, 100},
      {"DX10_BC7_UNORM.dds", "64", 64, 33},             // 129x66: level 1 is 64x33
      {"DX10_BC7_UNORM.dds", "256", 129, 66},           // never enlarged
      {"DXT1_Pretoria_Gardens_DX9.dds", "32", 32, 32},  // the first face
      {"hopper.jpg", "48", 48, 48},                     // not a texture: its one image
      {"png/apng_mode_grayscale.png", "64", 64, 32},    // an animation: its first frame
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.File) + " " + C.Size);
    // The name the file manager gives need not end in .png.
    const std::string Target = P("thumbnail.tmp");
    ASSERT_EQ(Run({Data(C.File), Target, C.Size}), 0);
    EXPECT_EQ(DetectFileFormat(Target), "png");
    TImageDataOwner Thumb;
    LoadImage(Target, 0, Thumb);
    EXPECT_EQ(Thumb.Get().Width, C.Width);
    EXPECT_EQ(Thumb.Get().Height, C.Height);
  }
  // A level of exactly the size asked for is the thumbnail, pixel for pixel.
  ASSERT_EQ(Run({Data("texture_alpha_dxt1_no_alpha.dds"), P("exact.png"), "64"}), 0);
  TImageDataOwner Thumb, Level;
  LoadImage(P("exact.png"), 0, Thumb);
  LoadImage(Data("texture_alpha_dxt1_no_alpha.dds"), 2, Level);
  ASSERT_EQ(Thumb.Get().Size, Level.Get().Size);
  EXPECT_EQ(std::memcmp(Thumb.Get().Bits, Level.Get().Bits, size_t(Level.Get().Size)), 0);
}

// A large texture whose top level would be refused by a small memory
// limit: only the level read counts.
TEST_F(CliThumbnail, ReadsOnlyTheSmallLevel) {
  const fs::path Big = FDir / "big.dds";
  WriteBytes(Big, block_textures::MakeBlockDds(2048, 2048, 12, "DXT5"));
  ASSERT_EQ(Run({"--limit-memory", "1M", Big.string(), P("big.png"), "128"}), 0);
  TImageDataOwner Thumb;
  LoadImage(P("big.png"), 0, Thumb);
  EXPECT_EQ(Thumb.Get().Width, 128);
}

TEST_F(CliThumbnail, FailuresWriteNothing) {
  EXPECT_EQ(Run({Data("missing.dds"), P("a.png"), "64"}), 1);
  EXPECT_EQ(Run({Data("bad/dds-short-header.dds"), P("b.png"), "64"}), 1);
  EXPECT_EQ(Run({Data("texture_alpha_dxt1_no_alpha.dds"), P("c.png"), "0"}), 2);
  EXPECT_EQ(Run({Data("texture_alpha_dxt1_no_alpha.dds"), P("d.png")}), 2);
  for (const char* Name : {"a.png", "b.png", "c.png", "d.png"}) EXPECT_FALSE(fs::exists(FDir / Name)) << Name;
}
