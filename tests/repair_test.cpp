#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "PlatformClock.h"
#include "PlatformFiles.h"
#include "Patch.h"
#include "TestFiles.h"

using namespace imaging;
using enum TPatchFailure;

namespace fs = std::filesystem;

namespace {

// A fresh folder per test: tests run in parallel processes.
class RepairFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/tavisker-repair-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
  }
  void TearDown() override {
    std::error_code Ec;
    fs::remove_all(Dir, Ec);
  }
  std::string At(const std::string& Name) const { return (Dir / Name).string(); }
  fs::path Dir;
};

std::vector<uint8_t> Pattern(size_t Count) {
  std::vector<uint8_t> Bytes(Count);
  for (size_t I = 0; I < Count; ++I) Bytes[I] = static_cast<uint8_t>(I * 7 + 3);
  return Bytes;
}

}  // namespace

TEST(Repair, CandidatesInWindowOrder) {
  struct Case {
    int64_t Pixels;
    std::vector<TResolution> Expected;
  } Cases[] = {
      {65536, {{256, 256}, {128, 512}, {512, 128}, {64, 1024}, {1024, 64}}},
      {131072, {{256, 512}, {512, 256}, {128, 1024}, {1024, 128}}},
      {64, {{8, 8}, {4, 16}, {16, 4}, {2, 32}, {32, 2}}},
      // Ratios 8 and 16 need exact powers of two: 8 * 8 * 8 pixels.
      {512, {{16, 32}, {32, 16}, {8, 64}, {64, 8}}},
      {3000, {}},
      {1, {{1, 1}}},
      {0, {}},
      {-4, {}},
      // 2^40 pixels: above any 32-bit count, every side still fits 32 bits.
      {int64_t(1) << 40, {{1 << 20, 1 << 20}, {1 << 19, 1 << 21}, {1 << 21, 1 << 19}, {1 << 18, 1 << 22}, {1 << 22, 1 << 18}}},
      // 2^62 pixels: no side fits a signed 32-bit integer.
      {int64_t(1) << 62, {}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Pixels);
    std::vector<TResolution> Got = ResolutionCandidates(C.Pixels);
    ASSERT_EQ(Got.size(), C.Expected.size());
    for (size_t I = 0; I < Got.size(); ++I) {
      EXPECT_EQ(Got[I].Width, C.Expected[I].Width) << "entry " << I;
      EXPECT_EQ(Got[I].Height, C.Expected[I].Height) << "entry " << I;
    }
  }
}

TEST(Repair, HexDwordText) {
  struct Case {
    double Value;
    const char* Text;
  } Cases[] = {
      {128, "00000080"},   {512, "00000200"},      {0, "00000000"},           {1.9, "00000001"},
      {0xFFFFF, "000FFFFF"}, {0x100000, "100000"}, {0x2D414, "0002D414"},     {-1, "FFFFFFFFFFFFFFFF"},
  };
  for (const Case& C : Cases) EXPECT_EQ(HexDwordText(C.Value), C.Text) << C.Value;
}

TEST_F(RepairFiles, PatchWritesOnlyTheSizeFields) {
  std::vector<uint8_t> Before = Pattern(200);
  WriteBytes(At("t.dds"), Before);
  PatchDdsResolution(At("t.dds"), 128, 512);
  std::vector<uint8_t> After = ReadBytes(At("t.dds"));
  ASSERT_EQ(After.size(), Before.size());
  const uint8_t Height[4] = {0x00, 0x02, 0x00, 0x00}, Width[4] = {0x80, 0x00, 0x00, 0x00};
  for (size_t I = 0; I < After.size(); ++I) {
    if (I >= 12 && I < 16)
      EXPECT_EQ(After[I], Height[I - 12]) << I;
    else if (I >= 16 && I < 20)
      EXPECT_EQ(After[I], Width[I - 16]) << I;
    else
      EXPECT_EQ(After[I], Before[I]) << I;
  }
}

TEST_F(RepairFiles, PatchExtendsAShortFileAndRefusesMissingOrEmptyOnes) {
  WriteBytes(At("short.dds"), {1, 2, 3});
  PatchDdsResolution(At("short.dds"), 0x01020304, 0x0A0B0C0D);
  EXPECT_EQ(ReadBytes(At("short.dds")),
            (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, 4, 3, 2, 1}));

  WriteBytes(At("empty.dds"), {});
  struct Case {
    std::string Name;
    TPatchFailure Kind;
  } Cases[] = {{At("empty.dds"), pfEmpty}, {At("missing.dds"), pfNotFound}, {Dir.string(), pfNotFound}};
  for (const Case& C : Cases) {
    try {
      PatchDdsResolution(C.Name, 4, 4);
      ADD_FAILURE() << "no error for " << C.Name;
    } catch (const EPatchError& E) {
      EXPECT_EQ(E.Kind(), C.Kind) << C.Name;
    }
  }
  EXPECT_EQ(fs::file_size(At("empty.dds")), 0u);
  EXPECT_FALSE(fs::exists(At("missing.dds")));
}

TEST(Repair, FixedFileNameDropsTheLastFourCharacters) {
  EXPECT_EQ(FixedFileName("/t/a.DDS"), "/t/a.FIXED.dds");
  EXPECT_EQ(FixedFileName("/t/abc"), "/t.FIXED.dds");
  EXPECT_EQ(FixedFileName("ab"), ".FIXED.dds");
  // Cyrillic letters are two bytes each in UTF-8.
  EXPECT_EQ(FixedFileName("/t/текстура"), "/t/текс.FIXED.dds");
  EXPECT_EQ(FixedFileName("/t/текстура.dds"), "/t/текстура.FIXED.dds");
}

TEST_F(RepairFiles, CopyExclusiveCopiesIntoANewFile) {
  std::vector<uint8_t> Content = Pattern(200000);
  WriteBytes(At("src.dds"), Content);
  ASSERT_TRUE(CopyFileExclusive(At("src.dds"), At("dst.dds")));
  EXPECT_EQ(ReadBytes(At("dst.dds")), Content);
  EXPECT_EQ(ReadBytes(At("src.dds")), Content);
}

TEST_F(RepairFiles, CopyExclusiveNeverReplacesOrLeavesAPartialFile) {
  WriteBytes(At("src.dds"), Pattern(100));
  WriteBytes(At("existing.dds"), {9, 9});
  EXPECT_FALSE(CopyFileExclusive(At("src.dds"), At("existing.dds")));
  EXPECT_EQ(ReadBytes(At("existing.dds")), (std::vector<uint8_t>{9, 9}));

  // A dangling link must not be followed to create its target.
  fs::create_symlink(At("elsewhere.dds"), At("link.dds"));
  EXPECT_FALSE(CopyFileExclusive(At("src.dds"), At("link.dds")));
  EXPECT_FALSE(fs::exists(At("elsewhere.dds")));

  // Sources that cannot be copied leave no target behind.
  fs::create_directory(At("folder"));
  for (const std::string& Source : {At("missing.dds"), At("folder")}) {
    EXPECT_FALSE(CopyFileExclusive(Source, At("out.dds"))) << Source;
    EXPECT_FALSE(fs::exists(fs::symlink_status(At("out.dds")))) << Source;
  }
  // A target folder that does not exist.
  EXPECT_FALSE(CopyFileExclusive(At("src.dds"), At("nowhere/out.dds")));
}

TEST_F(RepairFiles, DeleteRemovesOnlyFilesAndLinks) {
  WriteBytes(At("file.dds"), {1});
  WriteBytes(At("target.dds"), {2});
  fs::create_directory(At("folder"));
  fs::create_symlink(At("target.dds"), At("link.dds"));
  fs::create_directory_symlink(At("folder"), At("dirlink.dds"));

  EXPECT_TRUE(DeleteFileOrLink(At("file.dds")));
  EXPECT_FALSE(fs::exists(At("file.dds")));
  EXPECT_TRUE(DeleteFileOrLink(At("link.dds")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(At("link.dds"))));
  EXPECT_TRUE(fs::exists(At("target.dds")));
  EXPECT_TRUE(DeleteFileOrLink(At("dirlink.dds")));
  EXPECT_TRUE(fs::is_directory(At("folder")));
  EXPECT_FALSE(DeleteFileOrLink(At("folder")));
  EXPECT_TRUE(fs::is_directory(At("folder")));
  EXPECT_FALSE(DeleteFileOrLink(At("missing.dds")));
}

TEST_F(RepairFiles, ExistenceAndProgramFolder) {
  WriteBytes(At("file.dds"), {1});
  fs::create_symlink(At("file.dds"), At("link.dds"));
  fs::create_symlink(At("gone.dds"), At("dangling.dds"));
  EXPECT_TRUE(FileExists(At("file.dds")));
  EXPECT_TRUE(FileExists(At("link.dds")));
  EXPECT_FALSE(FileExists(At("dangling.dds")));
  EXPECT_TRUE(PathEntryExists(At("dangling.dds")));
  EXPECT_FALSE(FileExists(Dir.string()));
  EXPECT_FALSE(FileExists(""));

  EXPECT_EQ(fs::path(ExecutableDirectory()), fs::canonical("/proc/self/exe").parent_path());
}

TEST(Repair, MonotonicClockAdvances) {
  int64_t Start = MonotonicMicroseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  int64_t End = MonotonicMicroseconds();
  EXPECT_GE(End - Start, 3000);
}
