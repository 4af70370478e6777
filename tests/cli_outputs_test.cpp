// What the command-line tool leaves on disk when things go wrong: full and
// read-only file systems, links at the output name, failing conversions,
// patches that do not load, memory limits. Run as a real process.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "TestJson.h"
#include "TestCli.h"

namespace fs = std::filesystem;

namespace {

using clitest::Quote;
using clitest::Slurp;

void Put(const fs::path& P, const std::string& Bytes) {
  std::ofstream(P, std::ios::binary) << Bytes;
}

void Le32(std::string& S, size_t At, uint32_t V) {
  for (int I = 0; I < 4; ++I) S[At + size_t(I)] = char(V >> (8 * I));
}

// A DDS file: header fields by offset, then Data.
std::string Dds(uint32_t Width, uint32_t Height, uint32_t MipMaps, uint32_t Caps2, uint32_t Depth, bool Dxt1,
                const std::string& Data) {
  std::string H(128, '\0');
  H.replace(0, 4, "DDS ");
  Le32(H, 4, 124);
  Le32(H, 8, 0x1007 | 0x20000 | (Depth > 0 ? 0x800000 : 0));
  Le32(H, 12, Height);
  Le32(H, 16, Width);
  Le32(H, 24, Depth);
  Le32(H, 28, MipMaps);
  Le32(H, 76, 32);
  if (Dxt1) {
    Le32(H, 80, 0x4);
    H.replace(84, 4, "DXT1");
  } else {
    Le32(H, 80, 0x41);
    Le32(H, 88, 32);
    Le32(H, 92, 0xFF0000);
    Le32(H, 96, 0xFF00);
    Le32(H, 100, 0xFF);
    Le32(H, 104, 0xFF000000);
  }
  Le32(H, 108, 0x401008);
  Le32(H, 112, Caps2);
  return H + Data;
}

std::string Noise(size_t Size, uint32_t Seed) {
  std::mt19937 Gen(Seed);
  std::string S(Size, '\0');
  for (char& C : S) C = char(Gen());
  return S;
}

// Entries left in a folder, hidden temporary files included.
std::vector<std::string> Entries(const fs::path& Dir) {
  std::vector<std::string> Names;
  for (const auto& E : fs::directory_iterator(Dir)) Names.push_back(E.path().filename().string());
  std::sort(Names.begin(), Names.end());
  return Names;
}

class CliOutputs : public clitest::TCliProcessTest {
 protected:
  void SetUp() override {
    TCliProcessTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(FDir / "in");
    fs::copy_file(fs::path(TEST_DATA_DIR) / "texture_compression_bc1.dds", FDir / "in" / "tex.dds");
    fs::copy_file(fs::path(TEST_DATA_DIR) / "narrow.pbm", FDir / "in" / "narrow.pbm");
  }
  void TearDown() override {
    for (const fs::path& M : FMounts) ::umount2(M.c_str(), MNT_DETACH);
    TCliProcessTest::TearDown();
  }

  // A small tmpfs at Name (read-only when asked); false where mounting is
  // not allowed.
  bool Mount(const std::string& Name, const char* Options, bool ReadOnly = false) {
    const fs::path Dir = FDir / Name;
    fs::create_directories(Dir);
    if (::mount("tmpfs", Dir.c_str(), "tmpfs", ReadOnly ? MS_RDONLY : 0, Options) != 0) return false;
    FMounts.push_back(Dir);
    return true;
  }

  std::string In(const std::string& Name) const { return (FDir / "in" / Name).string(); }

  std::vector<fs::path> FMounts;
};

TEST_F(CliOutputs, FullFileSystemLeavesNoFragmentAndKeepsTheOldFile) {
  if (!Mount("full", "size=64k")) GTEST_SKIP() << "cannot mount a tmpfs here";
  // 128x128 ARGB with its header is more than the 64 KiB there are.
  EXPECT_EQ(Run({"convert", In("tex.dds"), P("full/big.dds"), "--first", "--format", "A8R8G8B8"}), 1);
  EXPECT_NE(Err.find("No space left on device"), std::string::npos) << Err;
  EXPECT_TRUE(Entries(FDir / "full").empty());

  // With --force an existing file that the failed conversion may replace
  // stays as it was.
  Put(P("full/keep.dds"), "old contents");
  EXPECT_EQ(Run({"convert", In("tex.dds"), P("full/keep.dds"), "--first", "--format", "A8R8G8B8", "--force"}), 1);
  EXPECT_EQ(Slurp(P("full/keep.dds")), "old contents");
  EXPECT_EQ(Entries(FDir / "full"), std::vector<std::string>{"keep.dds"});

  // A numbered series that runs out of space half-way (the first level
  // fits, the second no more) removes what it wrote.
  EXPECT_EQ(Run({"convert", In("tex.dds"), P("full/level.ppm"), "--format", "A8R8G8B8"}), 1);
  EXPECT_EQ(Entries(FDir / "full"), std::vector<std::string>{"keep.dds"});
}

TEST_F(CliOutputs, ReadOnlyFolderIsReportedAndNothingIsWritten) {
  if (!Mount("ro", "size=16k", true)) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(Run({"convert", In("narrow.pbm"), P("ro/out.pgm")}), 1);
  EXPECT_NE(Err.find("Read-only file system"), std::string::npos) << Err;
  EXPECT_EQ(Run({"patch", In("tex.dds"), "64", "256", "-o", P("ro/out.dds")}), 1);
  EXPECT_TRUE(Entries(FDir / "ro").empty());
}

TEST_F(CliOutputs, LinksAtTheOutputAreNeverWrittenThrough) {
  // A dangling link: refused without --force, and its target never made.
  fs::create_symlink(P("elsewhere.pgm"), P("dangling.pgm"));
  EXPECT_EQ(Run({"convert", In("narrow.pbm"), P("dangling.pgm")}), 1);
  EXPECT_NE(Err.find("exists"), std::string::npos) << Err;
  EXPECT_FALSE(fs::exists(P("elsewhere.pgm")));
  EXPECT_EQ(Run({"patch", In("tex.dds"), "64", "256", "-o", P("dangling.pgm")}), 1);
  EXPECT_FALSE(fs::exists(P("elsewhere.pgm")));

  // --force replaces the link itself.
  ASSERT_EQ(Run({"convert", In("narrow.pbm"), P("dangling.pgm"), "--force"}), 0) << Err;
  EXPECT_FALSE(fs::is_symlink(P("dangling.pgm")));
  EXPECT_EQ(Slurp(P("dangling.pgm")).substr(0, 3), "P5\n");
  EXPECT_FALSE(fs::exists(P("elsewhere.pgm")));

  // The same for a link to an existing file: the file it points to stays.
  Put(P("precious.pgm"), "precious");
  fs::create_symlink(P("precious.pgm"), P("link.pgm"));
  ASSERT_EQ(Run({"convert", In("narrow.pbm"), P("link.pgm"), "--force"}), 0) << Err;
  EXPECT_FALSE(fs::is_symlink(P("link.pgm")));
  EXPECT_EQ(Slurp(P("precious.pgm")), "precious");
}

TEST_F(CliOutputs, FailedConversionKeepsTheFileItMayReplace) {
  // The writer's conversion to 32-bit (64 KiB) does not fit the limit.
  Put(P("old.pam"), "an earlier result");
  EXPECT_EQ(Run({"convert", In("tex.dds"), P("old.pam"), "--force", "--first", "--limit-memory", "40K"}), 1);
  EXPECT_NE(Err.find("limit of 40960 bytes"), std::string::npos) << Err;
  EXPECT_EQ(Slurp(P("old.pam")), "an earlier result");
  EXPECT_EQ(Entries(FDir).size(), 4u) << "in, old.pam, stdout, stderr only";
}

TEST_F(CliOutputs, FailedPatchLeavesNoOutput) {
  // Empty, too short to have a header, and not a DDS at all (patching a
  // portable map would change its pixels): no OUT.
  Put(In("empty.dds"), "");
  Put(In("short.dds"), "DDS");
  for (const char* Name : {"empty.dds", "short.dds", "narrow.pbm"}) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(Run({"patch", In(Name), "4", "4", "-o", P("out.dds")}), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(P("out.dds"))));
  }
  EXPECT_EQ(Entries(FDir).size(), 3u) << "in, stdout, stderr only";
}

TEST_F(CliOutputs, DdsToDdsKeepsCubeMapsVolumesAndSmallLevels) {
  // A DXT1 cube map of 8x8 with 4 levels: 6 x 4 surfaces, the last two
  // levels padded to one block each. Every block must come back unchanged.
  const std::string CubeData = Noise(6 * (32 + 8 + 8 + 8), 1);
  Put(In("cube.dds"), Dds(8, 8, 4, 0x200 | 0xFC00, 0, true, CubeData));
  ASSERT_EQ(Run({"convert", In("cube.dds"), P("cube.dds")}), 0) << Err;
  EXPECT_EQ(Slurp(P("cube.dds")).substr(128), CubeData);
  ASSERT_EQ(Run({"info", P("cube.dds")}), 0) << Err;
  EXPECT_NE(Out.find("Images: 24\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("Cube map: yes\n"), std::string::npos) << Out;

  // A 32-bit volume of 4x4x4 with 3 levels: 4 + 2 + 1 slices.
  const std::string VolumeData = Noise(4 * 64 + 2 * 16 + 4, 2);
  Put(In("volume.dds"), Dds(4, 4, 3, 0x200000, 4, false, VolumeData));
  ASSERT_EQ(Run({"convert", In("volume.dds"), P("volume.dds")}), 0) << Err;
  EXPECT_EQ(Slurp(P("volume.dds")).substr(128), VolumeData);
  ASSERT_EQ(Run({"info", P("volume.dds")}), 0) << Err;
  EXPECT_NE(Out.find("Images: 7\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("Volume: yes\nDepth: 4\n"), std::string::npos) << Out;

  // A plain chain with a 2x2 and a 1x1 level round-trips block for block.
  const std::string ChainData = Noise(32 + 8 + 8 + 8, 3);
  Put(In("chain.dds"), Dds(8, 8, 4, 0, 0, true, ChainData));
  ASSERT_EQ(Run({"convert", In("chain.dds"), P("chain.dds")}), 0) << Err;
  EXPECT_EQ(Slurp(P("chain.dds")).substr(128), ChainData);
}

TEST_F(CliOutputs, MemoryLimitCoversTheWholeCommand) {
  // 128x128 DXT1 (8 KiB) decoded to A8R8G8B8 (64 KiB): the load fits 70K,
  // the load and the conversion together do not.
  EXPECT_EQ(Run({"convert", In("tex.dds"), P("a.dds"), "--first", "--format", "A8R8G8B8", "--limit-memory", "70K"}),
            1);
  EXPECT_NE(Err.find("limit of 71680 bytes"), std::string::npos) << Err;
  EXPECT_FALSE(fs::exists(P("a.dds")));
  ASSERT_EQ(Run({"--limit-memory", "1M", "convert", In("tex.dds"), P("a.dds"), "--first", "--format", "A8R8G8B8"}),
            0)
      << Err;

  // info reads headers only: no pixel memory at all.
  ASSERT_EQ(Run({"info", In("tex.dds"), "--limit-memory", "1"}), 0) << Err;
  EXPECT_NE(Out.find("0: 128x128 DXT1"), std::string::npos) << Out;

  for (const char* Bad : {"0", "12Q", "-4G", "G", "99999999999T"}) {
    SCOPED_TRACE(Bad);
    EXPECT_EQ(Run({"info", In("tex.dds"), "--limit-memory", Bad}), 2);
  }
}

// --limit-memory is one limit for a whole batch: the files converted at once
// share it, and a file that does not fit beside what the others hold at that
// moment is refused with the budget's message, named as failed, exit 1.
TEST_F(CliOutputs, MemoryLimitIsOneForTheWholeBatch) {
  // A 1024x1024 DXT1 texture written as PNG holds at most 5 MiB: its blocks,
  // the writer's copy of them and the 32-bit image they become. Noise keeps
  // the PNG encoder busy long enough that two workers overlap.
  const int64_t Need = int64_t(5) << 20;
  const std::string Texture = Dds(1024, 1024, 1, 0, 0, true, Noise(1024 * 512, 4));
  fs::create_directories(FDir / "big");
  std::vector<std::string> Inputs;
  for (const char* Name : {"a", "b", "c"}) {
    Put(P("big/" + std::string(Name) + ".dds"), Texture);
    Inputs.push_back(P("big/" + std::string(Name) + ".dds"));
  }
  const auto Batch = [&](const std::string& Out, const char* Jobs, int64_t Limit) {
    std::vector<std::string> Args = {"convert"};
    Args.insert(Args.end(), Inputs.begin(), Inputs.end());
    for (const std::string& A : {std::string("-d"), P(Out), std::string("--to"), std::string("png"),
                                 std::string("--jobs"), std::string(Jobs), std::string("--limit-memory"),
                                 std::to_string(Limit)})
      Args.push_back(A);
    return Run(Args);
  };

  // Each file needs 60% of the limit: one at a time they all fit...
  const int64_t Limit = Need * 5 / 3;
  ASSERT_EQ(Batch("one", "1", Limit), 0) << Err;
  // ... two at a time they do not.
  EXPECT_EQ(Batch("two", "2", Limit), 1);
  const std::string Message = "more than the limit of " + std::to_string(Limit) + " bytes";
  size_t Refused = 0;
  for (size_t At = Err.find(Message); At != std::string::npos; At = Err.find(Message, At + 1)) ++Refused;
  EXPECT_GE(Refused, 1u) << Err;
  EXPECT_LE(Refused, 2u) << Err;  // the first to take its memory always finishes
  EXPECT_NE(Err.find(std::to_string(Refused) + " of 3 files failed"), std::string::npos) << Err;
  for (const char* Name : {"a", "b", "c"}) {
    SCOPED_TRACE(Name);
    const bool Named = Err.find(P("big/" + std::string(Name) + ".dds") + ": ") != std::string::npos;
    EXPECT_NE(fs::exists(FDir / "two" / (std::string(Name) + ".png")), Named) << Err;
  }

  // A file that needs 120% of the limit is refused on its own.
  const int64_t Small = Need * 5 / 6;
  Inputs.resize(1);
  EXPECT_EQ(Batch("alone", "2", Small), 1);
  EXPECT_NE(Err.find("more than the limit of " + std::to_string(Small) + " bytes"), std::string::npos) << Err;
  EXPECT_NE(Err.find("1 of 1 files failed"), std::string::npos) << Err;
  EXPECT_FALSE(fs::exists(FDir / "alone" / "a.png"));
}

TEST_F(CliOutputs, MessagesAndJsonAreSafeToPrint) {
  // A file name with a byte that is not UTF-8 and a control character.
  const std::string Odd = In(std::string("odd\xFF\x1B[31m.dds"));
  fs::copy_file(In("tex.dds"), Odd);
  ASSERT_EQ(Run({"info", "--json", Odd}), 0) << Err;
  EXPECT_NE(Out.find("odd\\ufffd\\u001b[31m.dds"), std::string::npos) << Out;
  ASSERT_EQ(Run({"info", Odd}), 0) << Err;
  EXPECT_EQ(Out.find('\x1B'), std::string::npos) << Out;

  // Every --json output is one line of valid UTF-8 JSON whatever the name:
  // bytes that are not UTF-8 (also a C1 control, which terminals obey), a
  // line feed and a quote, with a valid two-byte character beside them.
  const std::string Worse = In(std::string("w\xFF\xFE\nq\"\xC2\x9B\xC3\xA9.dds"));
  fs::copy_file(In("tex.dds"), Worse);
  for (const std::vector<std::string>& Args :
       {std::vector<std::string>{"info", "--json", Worse}, {"candidates", Worse, "--rank", "--json"}}) {
    SCOPED_TRACE(Args[0]);
    ASSERT_EQ(Run(Args), 0) << Err;
    EXPECT_TRUE(IsJsonLine(Out)) << Out;
    const std::string Quoted = "\"" + In("w") + "\\ufffd\\ufffd\\nq\\\"\\u009b\xC3\xA9.dds\"";
    EXPECT_EQ(Out.rfind("{\"file\":" + Quoted + ",", 0), 0u) << Out;
  }
  // The text forms quote the name escaped.
  ASSERT_EQ(Run({"candidates", Worse, "--rank"}), 0) << Err;
  EXPECT_NE(Out.find("File: " + In("w") + "\\xFF\\xFE\\x0Aq\"\\xC2\\x9B\xC3\xA9.dds\n"), std::string::npos) << Out;

  // Bytes from a file header reach stderr escaped.
  Put(In("escape.pgm"), "P5\n\x1B]0;title\x07 1\n255\n\x01");
  EXPECT_EQ(Run({"info", In("escape.pgm")}), 1);
  EXPECT_EQ(Err.find('\x1B'), std::string::npos) << Err;
  EXPECT_NE(Err.find("\\x1B]0;title\\x07"), std::string::npos) << Err;
}

TEST_F(CliOutputs, UnreadableInputIsReportedAsSuch) {
  if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and setpriv to run the tool as another user";
  fs::permissions(FDir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(FDir / "in", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(In("tex.dds"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Run({"info", In("tex.dds")}, "setpriv --reuid=65534 --regid=65534 --clear-groups "), 1);
  EXPECT_NE(Err.find("Permission denied"), std::string::npos) << Err;
  EXPECT_EQ(Err.find("unrecognised"), std::string::npos) << Err;
}

}  // namespace
