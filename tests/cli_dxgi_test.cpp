// convert --format with the DXGI names the DDS writer encodes into, and the
// DDS options of the command line, run as a real process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "TestCli.h"

namespace fs = std::filesystem;

namespace {

using clitest::Quote;
using clitest::Slurp;

class CliDxgiTest : public clitest::TCliProcessTest {
 protected:
  void SetUp() override {
    TCliProcessTest::SetUp();
    if (IsSkipped()) return;
    fs::copy_file(fs::path(TEST_DATA_DIR) / "hopper.ref.ppm", FDir / "pic.ppm");
  }
};

TEST_F(CliDxgiTest, EveryShortNameWritesWhatInfoReadsBack) {
  struct TCase {
    const char* Name;
    const char* Info;  // dxgiFormat info prints, "null" for a legacy header
    bool Srgb;
  };
  const TCase Cases[] = {
      {"BC1", "null", false},           {"BC1_SRGB", "\"BC1_UNORM_SRGB\"", true},
      {"BC3", "null", false},           {"BC3_SRGB", "\"BC3_UNORM_SRGB\"", true},
      {"BC7", "\"BC7_UNORM\"", false},  {"bc7_srgb", "\"BC7_UNORM_SRGB\"", true},
      {"BC6H", "\"BC6H_UF16\"", false}, {"BC6H_SF16", "\"BC6H_SF16\"", false},
      {"R8G8B8A8_UNORM_SRGB", "\"R8G8B8A8_UNORM_SRGB\"", true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Name = std::string(C.Name) + ".dds";
    ASSERT_EQ(Run({"convert", P("pic.ppm"), P(Name), "--format", C.Name, "--mipmaps", "--option",
                   "dds.quality=fast"}),
              0)
        << Err;
    ASSERT_EQ(Run({"info", P(Name), "--json"}), 0) << Err;
    EXPECT_NE(Out.find(std::string("\"dxgiFormat\":") + C.Info), std::string::npos) << Out;
    EXPECT_NE(Out.find(C.Srgb ? "\"srgb\":true" : "\"srgb\":false"), std::string::npos) << Out;
    EXPECT_NE(Out.find("{\"width\":1,\"height\":1,"), std::string::npos) << Out;
  }
  // dds.dx10 puts a legacy format under the extension header.
  ASSERT_EQ(Run({"convert", P("pic.ppm"), P("dx10.dds"), "--format", "BC1", "--option", "dds.dx10=1"}), 0) << Err;
  ASSERT_EQ(Run({"info", P("dx10.dds"), "--json"}), 0);
  EXPECT_NE(Out.find("\"dxgiFormat\":\"BC1_UNORM\""), std::string::npos) << Out;
}

TEST_F(CliDxgiTest, ArraysAreWrittenAndStayArrays) {
  const std::string Gif = std::string(TEST_DATA_DIR) + "/gif-any-disposal.gif";  // five 32x32 frames
  ASSERT_EQ(Run({"convert", Gif, P("a.dds"), "--format", "BC7", "--option", "dds.arraysize=5"}), 0) << Err;
  ASSERT_EQ(Run({"convert", P("a.dds"), P("b.dds"), "--format", "BC1_SRGB"}), 0) << Err;
  ASSERT_EQ(Run({"info", P("b.dds"), "--json"}), 0);
  EXPECT_NE(Out.find("\"arraySize\":5,\"dxgiFormat\":\"BC1_UNORM_SRGB\",\"srgb\":true"), std::string::npos) << Out;
  // Five frames are not an array of three.
  EXPECT_EQ(Run({"convert", Gif, P("c.dds"), "--option", "dds.arraysize=3"}), 1);
  EXPECT_FALSE(fs::exists(P("c.dds")));
}

// A texture the game reads as sRGB keeps the flag through DDS to DDS without
// --format: decoded BC7 is stored as it is under the uncompressed sRGB form,
// DXT1 kept as blocks under BC1_SRGB, and a format without an sRGB form is
// refused rather than written as linear.
TEST_F(CliDxgiTest, SrgbStaysSrgbFromDdsToDds) {
  const std::string Bc7 = std::string(TEST_DATA_DIR) + "/DXGI_FORMAT_BC7_UNORM_SRGB.dds";
  struct TCase {
    const char* Format;  // --format, "" for none
    const char* Info;    // dxgiFormat info prints
  };
  const TCase Cases[] = {{"", "\"B8G8R8A8_UNORM_SRGB\""}, {"DXT1", "\"BC1_UNORM_SRGB\""}, {"BC7", "\"BC7_UNORM\""}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Format);
    std::vector<std::string> Args = {"convert", Bc7, P("s.dds"), "--force"};
    if (*C.Format != 0) Args.insert(Args.end(), {"--format", C.Format});
    ASSERT_EQ(Run(Args), 0) << Err;
    ASSERT_EQ(Run({"info", P("s.dds"), "--json"}), 0);
    EXPECT_NE(Out.find(std::string("\"dxgiFormat\":") + C.Info), std::string::npos) << Out;
  }
  EXPECT_EQ(Run({"convert", Bc7, P("r.dds"), "--format", "R5G6B5"}), 1);
  EXPECT_NE(Err.find("no sRGB form"), std::string::npos) << Err;
  EXPECT_FALSE(fs::exists(P("r.dds")));
}

TEST_F(CliDxgiTest, WrongNamesAndPicturesAreRefused) {
  EXPECT_EQ(Run({"convert", P("pic.ppm"), P("x.dds"), "--format", "BC9"}), 2);
  EXPECT_NE(Err.find("BC7_SRGB"), std::string::npos) << Err;
  EXPECT_NE(Err.find("A8R8G8B8"), std::string::npos) << Err;
  EXPECT_EQ(Run({"convert", P("pic.ppm"), P("x.dds"), "--option", "dds.quality=slow"}), 2);
  // A DXGI format is a DDS format only.
  EXPECT_EQ(Run({"convert", P("pic.ppm"), P("x.png"), "--format", "BC7"}), 1);
  EXPECT_FALSE(fs::exists(P("x.png")));
  // Colour does not fit in one channel: a message, no file.
  EXPECT_EQ(Run({"convert", P("pic.ppm"), P("x.dds"), "--format", "BC4"}), 1);
  EXPECT_NE(Err.find("stores one channel"), std::string::npos) << Err;
  EXPECT_FALSE(fs::exists(P("x.dds")));
}

}  // namespace
