// The command-line tool, run as a real process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "TestBlockTextures.h"
#include "TestCli.h"

namespace fs = std::filesystem;

namespace {

using clitest::Quote;
using clitest::Slurp;

class CliTest : public clitest::TCliProcessTest {
 protected:
  void SetUp() override {
    TCliProcessTest::SetUp();
    if (IsSkipped()) return;
    fs::copy_file(fs::path(TEST_DATA_DIR) / "texture_compression_bc1.dds", FDir / "tex.dds");
    fs::copy_file(fs::path(TEST_DATA_DIR) / "narrow.pbm", FDir / "narrow.pbm");
  }
};

TEST_F(CliTest, HelpDocumentsEveryCommand) {
  for (const char* Help : {"--help", "-h", "help"}) {
    SCOPED_TRACE(Help);
    ASSERT_EQ(Run({Help}), 0);
    for (const char* Word :
         {"info", "--json", "convert", "--first", "--format", "--force", "candidates", "patch", "-o"})
      EXPECT_NE(Out.find(Word), std::string::npos) << Word;
  }
}

// Each command's own help: its forms, its arguments and every option.
TEST_F(CliTest, CommandHelp) {
  const std::vector<std::vector<const char*>> Cases = {
      {"info", "info FILE... [--json | --jsonl]", "FILE", "--json", "--files-from LIST", "--null", "--shard K/N",
       "--jobs N"},
      {"convert", "convert IN... -d OUTDIR --to EXT", "IN...", "--first", "--mipmaps", "--format NAME", "--force",
       "--option NAME=VALUE", "-d OUTDIR", "--to EXT", "-r ", "--jobs N", "png.compresslevel", "--files-from LIST",
       "--shard K/N", "--jsonl", "--skip-existing"},
      {"candidates", "candidates FILE --rank", "--json", "--signals LIST"},
      {"patch", "patch FILE WIDTH HEIGHT -o OUT", "WIDTH", "HEIGHT", "-o OUT"},
      {"fix", "fix FILE...", "-o OUT", "-d OUTDIR", "--dry-run", "--force", "--best", "--signals LIST", "--jobs N",
       "--files-from LIST", "--null", "--shard K/N", "--jsonl", "--skip-existing"}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case[0]);
    ASSERT_EQ(Run({Case[0], "--help"}), 0) << Err;
    EXPECT_EQ(Out.rfind("Usage: ", 0), 0u) << Out;
    for (const char* Word : Case) EXPECT_NE(Out.find(Word), std::string::npos) << Word << "\n" << Out;
    EXPECT_EQ(Out.find("File formats"), std::string::npos) << "the whole help instead of the command's";
  }
}

TEST_F(CliTest, UsageErrorsExitWithTwo) {
  for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"info"}, {"info", P("tex.dds"), "--yaml"}, {"convert", P("tex.dds")},
           {"patch", P("tex.dds"), "128", "128"}, {"patch", P("tex.dds"), "wide", "128", "-o", P("o.dds")},
           {"patch", P("tex.dds"), "0", "128", "-o", P("o.dds")},
           {"convert", P("tex.dds"), P("o.png"), "--format", "NoSuchFormat"},
           {"convert", P("tex.dds"), P("o.png"), "--jobs", "2"},
           {"convert", P("tex.dds"), "-d", P("outdir"), "--to", "png", "--jobs", "0"}}) {
    std::string Joined;
    for (const std::string& A : Args) Joined += A + " ";
    SCOPED_TRACE(Joined);
    EXPECT_EQ(Run(Args), 2);
    EXPECT_FALSE(Err.empty());
  }
  EXPECT_FALSE(fs::exists(P("o.dds")));
}

TEST_F(CliTest, Info) {
  ASSERT_EQ(Run({"info", P("tex.dds")}), 0) << Err;
  EXPECT_NE(Out.find("dds (DirectDraw Surface)"), std::string::npos) << Out;
  EXPECT_NE(Out.find("Images: 8"), std::string::npos) << Out;
  EXPECT_NE(Out.find("0: 128x128 DXT1"), std::string::npos) << Out;
  EXPECT_NE(Out.find("Mipmaps: 8"), std::string::npos) << Out;
  EXPECT_NE(Out.find("Cube map: no"), std::string::npos) << Out;

  ASSERT_EQ(Run({"info", P("tex.dds"), "--json"}), 0) << Err;
  EXPECT_EQ(Out.rfind("{\"file\":", 0), 0u) << Out;
  EXPECT_NE(Out.find("\"format\":\"dds\",\"formatName\":\"DirectDraw Surface\""), std::string::npos) << Out;
  EXPECT_NE(Out.find("{\"width\":128,\"height\":128,\"format\":\"DXT1\"}"), std::string::npos) << Out;
  EXPECT_NE(Out.find("\"mipmaps\":8,\"cubemap\":false,\"volume\":false,\"depth\":1,\"arraySize\":1,"
                     "\"dxgiFormat\":null,\"srgb\":false}"),
            std::string::npos)
      << Out;

  ASSERT_EQ(Run({"info", "--json", P("narrow.pbm")}), 0) << Err;
  EXPECT_NE(Out.find("\"format\":\"pbm\""), std::string::npos) << Out;
  EXPECT_EQ(Out.find("mipmaps"), std::string::npos) << Out;
}

TEST_F(CliTest, InfoFailures) {
  EXPECT_EQ(Run({"info", P("missing.dds")}), 1);
  EXPECT_NE(Err.find("missing.dds"), std::string::npos);
  std::ofstream(P("junk.dds")) << "not an image at all";
  EXPECT_EQ(Run({"info", P("junk.dds")}), 1);
  EXPECT_EQ(std::count(Err.begin(), Err.end(), '\n'), 1) << Err;
}

TEST_F(CliTest, Candidates) {
  ASSERT_EQ(Run({"candidates", P("tex.dds")}), 0) << Err;
  EXPECT_EQ(Out, "128x128\n64x256\n256x64\n32x512\n512x32\n");
  // 1x9 pixels: only 3x3.
  ASSERT_EQ(Run({"candidates", P("narrow.pbm")}), 0) << Err;
  EXPECT_EQ(Out, "3x3\n");
  EXPECT_EQ(Run({"candidates", P("missing.dds")}), 1);
}

TEST_F(CliTest, CandidatesNoneIsEmptySuccess) {
  // A 3x1 gray map: 3 pixels fit no ratio.
  std::ofstream(P("three.pgm"), std::ios::binary) << "P5\n3 1\n255\nabc";
  ASSERT_EQ(Run({"candidates", P("three.pgm")}), 0) << Err;
  EXPECT_EQ(Out, "");
}

TEST_F(CliTest, Patch) {
  const std::string Before = Slurp(P("tex.dds"));
  ASSERT_EQ(Run({"patch", P("tex.dds"), "256", "64", "-o", P("out.dds")}), 0) << Err;
  EXPECT_NE(Out.find("0: 256x64 DXT1"), std::string::npos) << Out;
  const std::string After = Slurp(P("out.dds"));
  ASSERT_EQ(After.size(), Before.size());
  EXPECT_EQ(After.substr(12, 8), std::string("\x40\x00\x00\x00\x00\x01\x00\x00", 8));
  EXPECT_EQ(After.substr(0, 12), Before.substr(0, 12));
  EXPECT_EQ(After.substr(20), Before.substr(20));
  EXPECT_EQ(Slurp(P("tex.dds")), Before);  // the input is never written

  // An existing output is refused and left alone.
  EXPECT_EQ(Run({"patch", P("tex.dds"), "64", "256", "-o", P("out.dds")}), 1);
  EXPECT_EQ(Slurp(P("out.dds")), After);
  EXPECT_EQ(Run({"patch", P("missing.dds"), "64", "256", "-o", P("out2.dds")}), 1);
  EXPECT_FALSE(fs::exists(P("out2.dds")));
}

TEST_F(CliTest, Convert) {
  ASSERT_EQ(Run({"convert", P("tex.dds"), P("one.dds"), "--first", "--format", "A8R8G8B8"}), 0) << Err;
  ASSERT_EQ(Run({"info", "--json", P("one.dds")}), 0) << Err;
  EXPECT_NE(Out.find("\"images\":[{\"width\":128,\"height\":128,\"format\":\"A8R8G8B8\"}]"), std::string::npos)
      << Out;

  // A single-image writer gets one file per subimage.
  ASSERT_EQ(Run({"convert", P("tex.dds"), P("levels.pgm")}), 0) << Err;
  EXPECT_TRUE(fs::exists(P("levels000.pgm")));
  EXPECT_TRUE(fs::exists(P("levels007.pgm")));
  EXPECT_FALSE(fs::exists(P("levels.pgm")));
}

TEST_F(CliTest, ConvertWithMipMaps) {
  // The first level of a texture becomes a whole chain, in the stored format
  // asked for; the input's own levels are not carried over.
  ASSERT_EQ(Run({"convert", P("tex.dds"), P("chain.dds"), "--mipmaps", "--option", "dds.compression=dxt5"}), 0)
      << Err;
  ASSERT_EQ(Run({"info", "--json", P("chain.dds")}), 0) << Err;
  // 128 down to 1 pixel: the levels below 4 pixels keep their own sizes
  // although they are stored as whole blocks.
  EXPECT_NE(Out.find("{\"width\":4,\"height\":4,\"format\":\"DXT5\"},{\"width\":2,\"height\":2,\"format\":"
                     "\"DXT5\"},{\"width\":1,\"height\":1,\"format\":\"DXT5\"}],\"mipmaps\":8,"),
            std::string::npos)
      << Out;

  // Anything but a DDS output is a usage error, before the input is read.
  EXPECT_EQ(Run({"convert", P("tex.dds"), P("chain.png"), "--mipmaps"}), 2);
  EXPECT_EQ(Run({"convert", P("tex.dds"), "-d", P("outdir"), "--to", "png", "--mipmaps"}), 2);
  EXPECT_FALSE(fs::exists(P("chain.png")));
}

TEST_F(CliTest, ConvertToAndFromJpeg) {
  // The first level of a DXT1 texture, written as a colour JPEG.
  ASSERT_EQ(Run({"convert", P("tex.dds"), P("tex.jpg"), "--first"}), 0) << Err;
  ASSERT_EQ(Run({"info", P("tex.jpg")}), 0) << Err;
  EXPECT_NE(Out.find("jpg (Joint Photographic Experts Group Image)"), std::string::npos) << Out;
  EXPECT_NE(Out.find("0: 128x128 R8G8B8"), std::string::npos) << Out;

  fs::copy_file(fs::path(TEST_DATA_DIR) / "hopper_gray.jpg", FDir / "photo.jpg");
  ASSERT_EQ(Run({"info", P("photo.jpg")}), 0) << Err;
  EXPECT_NE(Out.find("0: 128x128 Gray8"), std::string::npos) << Out;
  ASSERT_EQ(Run({"convert", P("photo.jpg"), P("photo.pam")}), 0) << Err;
  ASSERT_EQ(Run({"info", P("photo.pam")}), 0) << Err;
  EXPECT_NE(Out.find("0: 128x128 Gray8"), std::string::npos) << Out;
}

TEST_F(CliTest, ConvertRefusesToOverwrite) {
  std::ofstream(P("taken.ppm")) << "keep me";
  EXPECT_EQ(Run({"convert", P("narrow.pbm"), P("taken.ppm")}), 1);
  EXPECT_EQ(Slurp(P("taken.ppm")), "keep me");
  ASSERT_EQ(Run({"convert", P("narrow.pbm"), P("taken.ppm"), "--force"}), 0) << Err;
  EXPECT_EQ(Slurp(P("taken.ppm")).substr(0, 3), "P6\n");

  // The input is never the output, not even with --force.
  const std::string Before = Slurp(P("tex.dds"));
  EXPECT_EQ(Run({"convert", P("tex.dds"), P("tex.dds"), "--force"}), 1);
  EXPECT_EQ(Slurp(P("tex.dds")), Before);

  EXPECT_EQ(Run({"convert", P("tex.dds"), P("out.xyz")}), 1);  // no writer for the name
  EXPECT_EQ(Run({"convert", P("tex.dds"), P("out.pbm")}), 1);  // PBM cannot be written
  EXPECT_EQ(Run({"convert", P("missing.dds"), P("out.dds")}), 1);
  EXPECT_FALSE(fs::exists(P("out.dds")));
}

}  // namespace

// A DX10 BC7 texture of 8x8 pixels whose header says 16x4: the candidates
// offer 8x8, the patch changes only bytes 12..19 (the DX10 header stays),
// and the patched file decodes exactly like one written with the right
// size.
TEST_F(CliTest, RepairsABrokenDX10Header) {
  const std::string Modes = Slurp(fs::path(TEST_DATA_DIR) / "bc7_modes.dds");
  ASSERT_GT(Modes.size(), 148u + 4 * 16);
  auto Texture = [&](uint32_t Width, uint32_t Height) {
    std::string T = Modes.substr(0, 148) + Modes.substr(148 + 16 * 8, 4 * 16);  // four mode-1 blocks
    for (int I = 0; I < 4; ++I) {
      T[12 + I] = char(Height >> (8 * I));
      T[16 + I] = char(Width >> (8 * I));
      T[20 + I] = char(I == 0 ? 64 : 0);  // linear size
    }
    return T;
  };
  std::ofstream(P("broken.dds"), std::ios::binary) << Texture(16, 4);
  std::ofstream(P("right.dds"), std::ios::binary) << Texture(8, 8);

  ASSERT_EQ(Run({"info", "--json", P("broken.dds")}), 0) << Err;
  EXPECT_NE(Out.find("{\"width\":16,\"height\":4,\"format\":\"A8R8G8B8\"}"), std::string::npos) << Out;
  EXPECT_NE(Out.find("\"arraySize\":1,\"dxgiFormat\":\"BC7_UNORM\",\"srgb\":false}"), std::string::npos) << Out;

  ASSERT_EQ(Run({"candidates", P("broken.dds")}), 0) << Err;
  EXPECT_EQ(Out.rfind("8x8\n", 0), 0u) << Out;
  ASSERT_EQ(Run({"patch", P("broken.dds"), "8", "8", "-o", P("fixed.dds")}), 0) << Err;
  EXPECT_NE(Out.find("0: 8x8 A8R8G8B8"), std::string::npos) << Out;
  EXPECT_EQ(Slurp(P("fixed.dds")), Texture(8, 8).substr(0, 20) + Texture(16, 4).substr(20));

  ASSERT_EQ(Run({"convert", P("fixed.dds"), P("fixed.pam")}), 0) << Err;
  ASSERT_EQ(Run({"convert", P("right.dds"), P("right.pam")}), 0) << Err;
  EXPECT_EQ(Slurp(P("fixed.pam")), Slurp(P("right.pam")));
  EXPECT_FALSE(Slurp(P("fixed.pam")).empty());
}

TEST_F(CliTest, ConvertToPngWritesEveryLevelAsAnAnimation) {
  ASSERT_EQ(Run({"convert", P("tex.dds"), P("tex.png")}), 0) << Err;
  const std::string File = Slurp(P("tex.png"));
  ASSERT_GT(File.size(), 8u);
  EXPECT_EQ(File.substr(1, 3), "PNG");
  EXPECT_NE(File.find("acTL"), std::string::npos);
  ASSERT_EQ(Run({"info", P("tex.png")}), 0) << Err;
  EXPECT_NE(Out.find("Portable Network Graphics"), std::string::npos);
  EXPECT_NE(Out.find("Images: 8"), std::string::npos) << Out;
  EXPECT_NE(Out.find("7: 128x128 A8R8G8B8"), std::string::npos) << Out;  // composed on the full canvas

  ASSERT_EQ(Run({"convert", P("tex.dds"), P("first.png"), "--first"}), 0) << Err;
  EXPECT_EQ(Slurp(P("first.png")).find("acTL"), std::string::npos);
  ASSERT_EQ(Run({"convert", P("first.png"), P("first.pam")}), 0) << Err;
  ASSERT_EQ(Run({"info", P("first.pam")}), 0) << Err;
  EXPECT_NE(Out.find("128x128"), std::string::npos) << Out;

  fs::copy_file(fs::path(TEST_DATA_DIR) / "png" / "ball.mng", FDir / "ball.mng");
  ASSERT_EQ(Run({"info", P("ball.mng")}), 0) << Err;
  EXPECT_NE(Out.find("Multiple Network Graphics"), std::string::npos);
  EXPECT_NE(Out.find("Images: 24"), std::string::npos) << Out;
}

// Block textures whose sides are not multiples of 4 keep their own size in
// every output, although they are held as whole blocks.
TEST_F(CliTest, BlockTexturesKeepTheirOwnSize) {
  const auto WriteFile = [&](const std::string& Name, const std::vector<uint8_t>& Bytes) {
    std::ofstream(P(Name), std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());
  };
  const std::vector<uint8_t> Odd = block_textures::MakeBlockDds(123, 77, 1, "DXT1");
  const std::vector<uint8_t> Wide = block_textures::MakeBlockDds(512, 64, 10, "DXT5");
  WriteFile("odd.dds", Odd);
  WriteFile("wide.dds", Wide);

  ASSERT_EQ(Run({"info", P("odd.dds")}), 0) << Err;
  EXPECT_NE(Out.find("  0: 123x77 DXT1\n"), std::string::npos) << Out;
  ASSERT_EQ(Run({"info", "--json", P("wide.dds")}), 0) << Err;
  EXPECT_NE(Out.find("\"images\":[{\"width\":512,\"height\":64,\"format\":\"DXT5\"},"
                     "{\"width\":256,\"height\":32,\"format\":\"DXT5\"},"
                     "{\"width\":128,\"height\":16,\"format\":\"DXT5\"},"
                     "{\"width\":64,\"height\":8,\"format\":\"DXT5\"},"
                     "{\"width\":32,\"height\":4,\"format\":\"DXT5\"},"
                     "{\"width\":16,\"height\":2,\"format\":\"DXT5\"},"
                     "{\"width\":8,\"height\":1,\"format\":\"DXT5\"},"
                     "{\"width\":4,\"height\":1,\"format\":\"DXT5\"},"
                     "{\"width\":2,\"height\":1,\"format\":\"DXT5\"},"
                     "{\"width\":1,\"height\":1,\"format\":\"DXT5\"}]"),
            std::string::npos)
      << Out;

  // Decoded into other formats: the picture, without the block padding.
  ASSERT_EQ(Run({"convert", P("odd.dds"), P("odd.pam")}), 0) << Err;
  EXPECT_EQ(Slurp(P("odd.pam")).rfind("P7\nWIDTH 123\nHEIGHT 77\n", 0), 0u);
  ASSERT_EQ(Run({"convert", P("odd.dds"), P("odd.png")}), 0) << Err;
  const std::string Png = Slurp(P("odd.png"));
  ASSERT_GT(Png.size(), 24u);
  EXPECT_EQ(Png.substr(16, 8), std::string("\0\0\0\x7B\0\0\0\x4D", 8));  // IHDR width 123, height 77
  ASSERT_EQ(Run({"convert", P("wide.dds"), P("level.pam")}), 0) << Err;
  EXPECT_EQ(Slurp(P("level006.pam")).rfind("P7\nWIDTH 8\nHEIGHT 1\n", 0), 0u);

  // DDS to DDS: the header's sizes and every level's blocks as they were.
  for (const auto& [In, Bytes] : {std::pair{"odd", Odd}, std::pair{"wide", Wide}}) {
    SCOPED_TRACE(In);
    ASSERT_EQ(Run({"convert", P(std::string(In) + ".dds"), P(std::string(In) + ".copy.dds")}), 0) << Err;
    const std::string Copy = Slurp(P(std::string(In) + ".copy.dds"));
    ASSERT_EQ(Copy.size(), Bytes.size());
    for (size_t At : {12, 16, 20, 28})
      EXPECT_EQ(Copy.substr(At, 4), std::string(Bytes.begin() + At, Bytes.begin() + At + 4));
    EXPECT_EQ(Copy.substr(128), std::string(Bytes.begin() + 128, Bytes.end()));
  }

  // Candidates count the texture's pixels: 36x9 has 324 (18x18, 9x36,
  // 36x9), where its 36x12 of whole blocks would give none.
  WriteFile("strip.dds", block_textures::MakeBlockDds(36, 9, 1, "DXT1"));
  ASSERT_EQ(Run({"candidates", P("strip.dds")}), 0) << Err;
  EXPECT_EQ(Out, "18x18\n9x36\n36x9\n");

  // A new chain halves the picture: 123x77 down to 1x1 in seven levels.
  ASSERT_EQ(Run({"convert", P("odd.dds"), P("chain.dds"), "--mipmaps"}), 0) << Err;
  ASSERT_EQ(Run({"info", P("chain.dds")}), 0) << Err;
  EXPECT_NE(Out.find("  1: 61x38 DXT1\n  2: 30x19 DXT1\n  3: 15x9 DXT1\n  4: 7x4 DXT1\n  5: 3x2 DXT1\n"
                     "  6: 1x1 DXT1\nMipmaps: 7\n"),
            std::string::npos)
      << Out;
}

// Batch conversion: a folder walked with -r, one broken file among good
// ones; the good ones are converted, the broken one is named, exit 1.
TEST_F(CliTest, BatchConvertsAFolderAndNamesTheFailures) {
  fs::create_directories(FDir / "in" / "sub");
  fs::copy_file(FDir / "tex.dds", FDir / "in" / "tex.dds");
  fs::copy_file(FDir / "narrow.pbm", FDir / "in" / "sub" / "narrow.pbm");
  fs::copy_file(fs::path(TEST_DATA_DIR) / "bad" / "dds-zero-width.dds", FDir / "in" / "broken.dds");
  fs::copy_file(fs::path(TEST_DATA_DIR) / "16_bit_binary.pgm", FDir / "loose.pgm");
  EXPECT_EQ(Run({"convert", P("in"), P("loose.pgm"), "-r", "-d", P("out"), "--to", "pam", "--first"}), 1);
  EXPECT_NE(Err.find("broken.dds"), std::string::npos) << Err;
  EXPECT_EQ(Err.find("tex.dds"), std::string::npos) << Err;
  EXPECT_TRUE(fs::exists(FDir / "out" / "tex.pam"));
  EXPECT_TRUE(fs::exists(FDir / "out" / "sub" / "narrow.pam"));
  EXPECT_TRUE(fs::exists(FDir / "out" / "loose.pam"));
  EXPECT_FALSE(fs::exists(FDir / "out" / "broken.pam"));
  // No terminal: no progress line, only the failure.
  EXPECT_EQ(Err.find('\r'), std::string::npos);

  // Existing outputs are refused without --force, replaced with it.
  EXPECT_EQ(Run({"convert", P("loose.pgm"), "-d", P("out"), "--to", "pam"}), 1);
  EXPECT_EQ(Run({"convert", P("loose.pgm"), "-d", P("out"), "--to", "pam", "--force"}), 0) << Err;
}

// Two inputs that would write the same output name: one result would
// silently replace the other, so both are refused up front, --force or not,
// and the rest are converted.
TEST_F(CliTest, BatchRefusesInputsThatWouldWriteTheSameName) {
  fs::copy_file(fs::path(TEST_DATA_DIR) / "cbw8.tga", FDir / "x.tga");
  fs::copy_file(fs::path(TEST_DATA_DIR) / "pal8rle.bmp", FDir / "x.bmp");
  fs::create_directories(FDir / "out");
  std::ofstream(FDir / "out" / "x.png") << "kept";
  for (const char* Force : {"--first", "--force"}) {
    SCOPED_TRACE(Force);
    EXPECT_EQ(Run({"convert", P("x.tga"), P("x.bmp"), P("narrow.pbm"), "-d", P("out"), "--to", "png", Force}), 1);
    EXPECT_NE(Err.find(P("x.tga") + ": not converted: " + P("x.bmp") + " would write " + P("out/x.png")),
              std::string::npos)
        << Err;
    EXPECT_NE(Err.find(P("x.bmp") + ": not converted: " + P("x.tga")), std::string::npos) << Err;
    EXPECT_NE(Err.find("2 of 3 files failed"), std::string::npos) << Err;
    EXPECT_EQ(Slurp(FDir / "out" / "x.png"), "kept");
    EXPECT_TRUE(fs::exists(FDir / "out" / "narrow.png"));
    fs::remove(FDir / "out" / "narrow.png");
  }

  // Folder trees meet under OUTDIR; numbered outputs of a texture's levels
  // meet a file named like one of them.
  fs::create_directories(FDir / "a" / "sub");
  fs::create_directories(FDir / "b" / "sub");
  fs::copy_file(FDir / "x.tga", FDir / "a" / "sub" / "x.tga");
  fs::copy_file(FDir / "x.bmp", FDir / "b" / "sub" / "x.bmp");
  EXPECT_EQ(Run({"convert", P("a"), P("b"), "-r", "-d", P("tree"), "--to", "pam"}), 1);
  EXPECT_NE(Err.find("would write " + P("tree/sub/x.pam")), std::string::npos) << Err;
  EXPECT_FALSE(fs::exists(FDir / "tree" / "sub" / "x.pam"));
  fs::copy_file(FDir / "x.tga", FDir / "tex003.tga");
  EXPECT_EQ(Run({"convert", P("tex.dds"), P("tex003.tga"), "-d", P("levels"), "--to", "bmp"}), 1);
  EXPECT_NE(Err.find("would write " + P("levels/tex003.bmp")), std::string::npos) << Err;
  EXPECT_FALSE(fs::exists(FDir / "levels" / "tex000.bmp"));
  // One image each: no numbers, no meeting.
  EXPECT_EQ(Run({"convert", P("tex.dds"), P("tex003.tga"), "-d", P("levels"), "--to", "bmp", "--first"}), 0)
      << Err;
}

TEST_F(CliTest, OptionsAreSetByName) {
  EXPECT_EQ(Run({"convert", P("narrow.pbm"), P("plain.pgm"), "--option", "pgm.binary=0"}), 0) << Err;
  EXPECT_EQ(Slurp(FDir / "plain.pgm").substr(0, 2), "P2");
  EXPECT_EQ(Run({"convert", P("tex.dds"), P("dxt5.dds"), "--option", "dds.compression=dxt5", "--first"}), 0)
      << Err;
  EXPECT_EQ(Slurp(FDir / "dxt5.dds").substr(84, 4), "DXT5");
  EXPECT_EQ(Run({"convert", P("tex.dds"), P("x.pam"), "--option", "no.such=1"}), 2);
  EXPECT_EQ(Run({"convert", P("tex.dds"), P("x.pam"), "--option", "jpeg.quality=high"}), 2);
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_NE(Out.find("png.compresslevel"), std::string::npos);
}

// A file shorter than its header says: slightly short converts with a
// warning line, --strict fails it and writes nothing; far short fails
// whatever the flags.
TEST_F(CliTest, ShortInputsWarnOrFail) {
  auto Pgm = [&](const std::string& Name, size_t Bytes) {
    std::string File = "P5\n4 4\n255\n" + std::string(Bytes, '\x40');
    std::ofstream(FDir / Name, std::ios::binary) << File;
  };
  Pgm("short.pgm", 12);
  Pgm("cut.pgm", 3);
  ASSERT_EQ(Run({"convert", P("short.pgm"), P("short.pam")}), 0) << Err;
  EXPECT_EQ(Err, "tavisker-cli: " + P("short.pgm") +
                     ": warning: Portable map data is short: the header declares 16 bytes of pixel data, but the "
                     "file holds only 12 bytes; the missing part is zero.\n");
  EXPECT_TRUE(fs::exists(P("short.pam")));

  EXPECT_EQ(Run({"--strict", "convert", P("short.pgm"), P("strict.pam")}), 1);
  EXPECT_NE(Err.find("(refused with --strict)"), std::string::npos) << Err;
  EXPECT_FALSE(fs::exists(P("strict.pam")));

  EXPECT_EQ(Run({"convert", P("cut.pgm"), P("cut.pam")}), 1);
  EXPECT_NE(Err.find("header declares 16 bytes of pixel data, but the file holds only 3 bytes"), std::string::npos)
      << Err;
  EXPECT_FALSE(fs::exists(P("cut.pam")));
}

// Save settings the writer cannot honour fail instead of writing another
// layout.
TEST_F(CliTest, DdsLayoutOptionsTheImagesCannotFillFail) {
  // Eight levels of a 128 x 128 chain are no six equal square faces.
  EXPECT_EQ(Run({"convert", P("tex.dds"), P("cube.dds"), "--option", "dds.cubemap=1", "--option", "dds.depth=6"}), 1);
  EXPECT_NE(Err.find("DDS cube"), std::string::npos) << Err;
  EXPECT_FALSE(fs::exists(P("cube.dds")));
}
