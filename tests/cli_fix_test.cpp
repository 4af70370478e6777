// The repair commands of the command-line tool (fix, candidates --rank), run
// as a real process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "TestCli.h"

namespace fs = std::filesystem;

namespace {

using clitest::Quote;
using clitest::Slurp;

void PutLE32(std::vector<uint8_t>& File, size_t Offset, uint32_t V) {
  for (int I = 0; I < 4; ++I) File[Offset + size_t(I)] = uint8_t(V >> (8 * I));
}

class CliFixTest : public clitest::TCliProcessTest {
 protected:
  void SetUp() override {
    TCliProcessTest::SetUp();
    if (IsSkipped()) return;
    // Two real textures with broken headers: one the data length and mip
    // levels give away, one (no mip levels) only the picture can.
    Bc1 = ReadBytes(fs::path(TEST_DATA_DIR) / "texture_compression_bc1.dds");
    Dxt5 = ReadBytes(fs::path(TEST_DATA_DIR) / "qt-DXT5.dds");
    WriteBytes(FDir / "bc1.dds", BrokenTo(Bc1, 256, 64));
    WriteBytes(FDir / "dxt5.dds", BrokenTo(Dxt5, 32, 128));
    // A solid colour without mip levels: every width looks the same.
    std::vector<uint8_t> Solid = Dxt5;
    for (size_t I = 128; I < Solid.size(); ++I) Solid[I] = I % 16 < 8 ? 0xFF : 0x00;
    WriteBytes(FDir / "solid.dds", BrokenTo(Solid, 128, 32));
  }

  static std::vector<uint8_t> BrokenTo(std::vector<uint8_t> File, uint32_t Width, uint32_t Height) {
    PutLE32(File, 12, Height);
    PutLE32(File, 16, Width);
    return File;
  }

  std::vector<uint8_t> Bc1, Dxt5;
};

TEST_F(CliFixTest, FixRestoresBrokenTexturesAndNeverWritesTheInput) {
  const std::vector<uint8_t> BrokenBc1 = ReadBytes(P("bc1.dds"));
  ASSERT_EQ(Run({"fix", P("bc1.dds"), P("dxt5.dds")}), 0) << Err;
  EXPECT_EQ(ReadBytes(P("bc1.FIXED.dds")), Bc1);
  EXPECT_EQ(ReadBytes(P("dxt5.FIXED.dds")), Dxt5);
  EXPECT_EQ(ReadBytes(P("bc1.dds")), BrokenBc1);
  // One line per file, in the order given, with the choice and its
  // confidence, which is never shown as a certainty.
  EXPECT_EQ(Out.find(P("bc1.dds") + ": 256x64 -> 128x128 (confidence 99."), 0u) << Out;
  EXPECT_EQ(Out.find("100%"), std::string::npos) << Out;
  EXPECT_NE(Out.find(P("dxt5.dds") + ": 32x128 -> 64x64 (confidence "), std::string::npos) << Out;
  EXPECT_LT(Out.find("bc1.dds"), Out.find("dxt5.dds"));
  EXPECT_TRUE(Err.empty()) << Err;

  // The repaired file is right already: nothing to write.
  ASSERT_EQ(Run({"fix", P("bc1.FIXED.dds")}), 0) << Err;
  EXPECT_NE(Out.find("128x128 is already right"), std::string::npos) << Out;
  EXPECT_FALSE(fs::exists(P("bc1.FIXED.FIXED.dds")));
}

// Undecided: nothing written, the reason and the best guess with its real
// confidence on stderr. --best writes the guess and says it is one, at that
// confidence (it once said "confidence 100%, best guess: too close to call").
TEST_F(CliFixTest, UndecidedIsLeftAloneUnlessBest) {
  const std::string Before = Slurp(P("solid.dds"));
  EXPECT_EQ(Run({"fix", P("solid.dds"), P("bc1.dds")}), 1);
  EXPECT_NE(Err.find("solid.dds: left alone: the picture fits "), std::string::npos) << Err;
  EXPECT_NE(Err.find("widths exactly (best guess "), std::string::npos) << Err;
  EXPECT_NE(Err.find(", confidence 50%)"), std::string::npos) << Err;
  EXPECT_FALSE(fs::exists(P("solid.FIXED.dds")));
  EXPECT_TRUE(fs::exists(P("bc1.FIXED.dds")));  // the other file is still repaired
  EXPECT_EQ(Slurp(P("solid.dds")), Before);

  ASSERT_EQ(Run({"fix", P("solid.dds"), "--best"}), 0) << Err;
  EXPECT_NE(Out.find("(a guess at confidence 50%: the picture fits "), std::string::npos) << Out;
  EXPECT_EQ(Out.find("100%"), std::string::npos) << Out;
}

TEST_F(CliFixTest, OutputsAndOverwriting) {
  ASSERT_EQ(Run({"fix", P("bc1.dds"), "--dry-run"}), 0) << Err;
  EXPECT_NE(Out.find("would write " + P("bc1.FIXED.dds")), std::string::npos) << Out;
  EXPECT_FALSE(fs::exists(P("bc1.FIXED.dds")));

  ASSERT_EQ(Run({"fix", P("bc1.dds"), "-o", P("named.dds")}), 0) << Err;
  EXPECT_EQ(ReadBytes(P("named.dds")), Bc1);

  fs::create_directories(FDir / "out");
  ASSERT_EQ(Run({"fix", P("bc1.dds"), P("dxt5.dds"), "-d", P("out")}), 0) << Err;
  EXPECT_EQ(ReadBytes(FDir / "out" / "bc1.FIXED.dds"), Bc1);
  EXPECT_EQ(ReadBytes(FDir / "out" / "dxt5.FIXED.dds"), Dxt5);

  // An existing output is kept without --force, replaced with it.
  std::ofstream(P("taken.dds")) << "keep me";
  EXPECT_EQ(Run({"fix", P("bc1.dds"), "-o", P("taken.dds")}), 1);
  EXPECT_NE(Err.find("exists (use --force to overwrite)"), std::string::npos) << Err;
  EXPECT_EQ(Slurp(P("taken.dds")), "keep me");
  ASSERT_EQ(Run({"fix", P("bc1.dds"), "-o", P("taken.dds"), "--force"}), 0) << Err;
  EXPECT_EQ(ReadBytes(P("taken.dds")), Bc1);

  // The input is never the output, not even with --force.
  const std::string Before = Slurp(P("bc1.dds"));
  EXPECT_EQ(Run({"fix", P("bc1.dds"), "-o", P("bc1.dds"), "--force"}), 1);
  EXPECT_EQ(Slurp(P("bc1.dds")), Before);

  std::vector<std::string> Left;
  for (const auto& E : fs::directory_iterator(FDir))
    if (E.path().filename().string().find(".tmp-") != std::string::npos) Left.push_back(E.path().string());
  EXPECT_TRUE(Left.empty()) << Left.front();
}

TEST_F(CliFixTest, UsageErrors) {
  for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{
           {"fix"},
           {"fix", P("bc1.dds"), P("dxt5.dds"), "-o", P("x.dds")},
           {"fix", P("bc1.dds"), "-o", P("x.dds"), "-d", P("")},
           {"fix", P("bc1.dds"), "-d", P("no-such-folder")},
           {"fix", P("bc1.dds"), "--signals", "colour"},
           {"fix", P("bc1.dds"), "--fast"},
           {"candidates", P("bc1.dds"), "--rank", "--yaml"}}) {
    EXPECT_EQ(Run(Args), 2) << Args.back();
    EXPECT_FALSE(Err.empty());
  }
  EXPECT_FALSE(fs::exists(P("x.dds")));
  ASSERT_EQ(Run({"--help"}), 0);
  for (const char* Word : {"fix FILE...", "--rank", "--dry-run", "--best", "-d OUTDIR"})
    EXPECT_NE(Out.find(Word), std::string::npos) << Word;
}

// Bad input: one clear line, exit 1, the file untouched and nothing written.
TEST_F(CliFixTest, FilesThatCannotBeRanked) {
  std::vector<uint8_t> ZeroWidth = Dxt5;
  PutLE32(ZeroWidth, 16, 0);
  std::vector<uint8_t> Short(Dxt5.begin(), Dxt5.begin() + 200);
  const struct {
    const char* Name;
    std::vector<uint8_t> Bytes;
    const char* Message;
  } Cases[] = {
      {"junk.dds", std::vector<uint8_t>(300, 'x'), "not a DDS texture"},
      {"zero.dds", ZeroWidth, "no pixel count"},
      {"short.dds", Short, "shorter than any candidate resolution needs"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    WriteBytes(FDir / C.Name, C.Bytes);
    for (const char* Command : {"fix", "candidates"}) {
      std::vector<std::string> Args = {Command, P(C.Name)};
      if (std::strcmp(Command, "candidates") == 0) Args.push_back("--rank");
      EXPECT_EQ(Run(Args), 1);
      EXPECT_NE(Err.find(C.Message), std::string::npos) << Err;
      EXPECT_EQ(std::count(Err.begin(), Err.end(), '\n'), 1) << Err;
    }
    EXPECT_EQ(ReadBytes(FDir / C.Name), C.Bytes);
    EXPECT_FALSE(fs::exists(P(std::string(C.Name).substr(0, std::strlen(C.Name) - 4) + ".FIXED.dds")));
  }
  EXPECT_EQ(Run({"fix", P("missing.dds")}), 1);
  EXPECT_NE(Err.find("cannot open"), std::string::npos) << Err;
}

TEST_F(CliFixTest, RankedCandidatesTextAndJson) {
  ASSERT_EQ(Run({"candidates", P("bc1.dds"), "--rank"}), 0) << Err;
  EXPECT_NE(Out.find("Format: DXT1, header 256x64 (16384 pixels), 8 levels"), std::string::npos) << Out;
  EXPECT_NE(Out.find("   1  128x128 *"), std::string::npos) << Out;
  EXPECT_NE(Out.find("Decision: 128x128 (confidence "), std::string::npos) << Out;

  ASSERT_EQ(Run({"candidates", "--rank", "--json", P("bc1.dds")}), 0) << Err;
  EXPECT_EQ(std::count(Out.begin(), Out.end(), '\n'), 1);
  EXPECT_EQ(Out.rfind("{\"file\":" + std::string("\"") + P("bc1.dds") + "\",\"format\":\"DXT1\",", 0), 0u) << Out;
  for (const char* Part :
       {"\"header\":{\"width\":256,\"height\":64},\"pixelCount\":16384,\"dataBytes\":10936,\"mipmaps\":8,",
        "\"decided\":true,\"best\":{\"width\":128,\"height\":128},\"confidence\":", "\"reason\":\"by ",
        "\"candidates\":[{\"width\":128,\"height\":128,\"share\":",
        ",\"window\":true,\"header\":false,\"chainBytes\":10936,\"length\":\"exact\",\"sizeField\":true,"
        "\"smoothness\":0.000,",
        "{\"width\":256,\"height\":64,", "\"header\":true,", "\"length\":\"short\"", "\"mipmaps\":null"})
    EXPECT_NE(Out.find(Part), std::string::npos) << Part << "\n" << Out;
  EXPECT_EQ(Out.substr(Out.size() - 3), "]}\n");
}

}  // namespace
