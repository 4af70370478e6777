// Saving to files through a temporary name, and the memory budget of one
// operation, at the library level.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Imaging.h"
#include "PlatformFiles.h"
#include "TestFiles.h"

using namespace imaging;
namespace fs = std::filesystem;

namespace {

// A single-image format that writes 100 bytes per image and then fails on
// the image whose index is FailAt.
int32_t FailAt = -1;

class TFailingFormat : public TImageFileFormat {
 public:
  TFailingFormat() {
    FName = "Failing test format";
    FCanLoad = true;
    FCanSave = true;
    FSupportedFormats = TImageFormats{ifGray8};
    AssignMasks("*.tst");
  }

 protected:
  bool WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray&, int32_t Index,
                   int32_t) const override {
    const std::vector<uint8_t> Bytes(100, uint8_t('a' + Index));
    Context.IO.Write(Handle, Bytes.data(), int64_t(Bytes.size()));
    if (Index == FailAt) throw std::runtime_error("writer failed");
    return true;
  }
};

class SafeSaves : public ::testing::Test {
 protected:
  void SetUp() override {
    InitImaging();
    std::random_device Rd;
    FDir = fs::temp_directory_path() / ("tavisker-safe-saves-" + std::to_string(Rd()));
    fs::create_directories(FDir);
    FailAt = -1;
  }
  void TearDown() override {
    std::error_code Ec;
    fs::remove_all(FDir, Ec);
  }
  std::string P(const std::string& Name) const { return (FDir / Name).string(); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> Names;
    for (const auto& E : fs::directory_iterator(FDir)) Names.push_back(E.path().filename().string());
    std::sort(Names.begin(), Names.end());
    return Names;
  }

  fs::path FDir;
};

TDynImageDataArray GrayImages(int Count) {
  TDynImageDataArray Images(static_cast<size_t>(Count));
  for (TImageData& I : Images) AllocImageData(2, 2, ifGray8, I);
  return Images;
}

TEST_F(SafeSaves, FailedSaveKeepsTheOldFileAndLeavesNoFragment) {
  TFileFormatRegistryScope Registry;
  AddFileFormatClass<TFailingFormat>();
  TImageArrayOwner Images(GrayImages(1));
  WriteBytes(P("out.tst"), {'o', 'l', 'd'});
  FailAt = 0;
  EXPECT_THROW(SaveImageArrayToFile(P("out.tst"), Images.Get()), EImagingError);
  EXPECT_EQ(ReadBytes(P("out.tst")), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.tst"});

  FailAt = -1;
  ASSERT_TRUE(SaveImageArrayToFile(P("out.tst"), Images.Get()));
  EXPECT_EQ(ReadBytes(P("out.tst")).size(), 100u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.tst"});
}

TEST_F(SafeSaves, NumberedSeriesFailingPartWayRemovesWhatItWrote) {
  TFileFormatRegistryScope Registry;
  AddFileFormatClass<TFailingFormat>();
  TImageArrayOwner Images(GrayImages(3));
  WriteBytes(P("s001.tst"), {'o', 'l', 'd'});
  FailAt = 2;
  EXPECT_THROW(SaveImageArrayToFile(P("s.tst"), Images.Get()), EImagingError);
  EXPECT_EQ(Entries(), std::vector<std::string>{"s001.tst"});
  EXPECT_EQ(ReadBytes(P("s001.tst")).size(), 3u);
}

TEST_F(SafeSaves, CreateNewRefusesAnyEntryAndReplaceReplacesLinksThemselves) {
  TFileFormatRegistryScope Registry;
  AddFileFormatClass<TFailingFormat>();
  TImageArrayOwner Images(GrayImages(1));
  fs::create_symlink(P("target.tst"), P("dangling.tst"));
  EXPECT_THROW(SaveImageArrayToFile(P("dangling.tst"), Images.Get(), rmCreateNew), EImagingError);
  EXPECT_FALSE(fs::exists(P("target.tst")));

  ASSERT_TRUE(SaveImageArrayToFile(P("dangling.tst"), Images.Get(), rmReplace));
  EXPECT_FALSE(fs::is_symlink(P("dangling.tst")));
  EXPECT_FALSE(fs::exists(P("target.tst")));
  EXPECT_EQ(Entries(), std::vector<std::string>{"dangling.tst"});
}

TEST_F(SafeSaves, ReplacedFilesKeepTheirPermissions) {
  WriteBytes(P("mode.bin"), {1});
  ::chmod(P("mode.bin").c_str(), 0640);
  WriteBytes(P("src.bin"), {2, 3});
  ASSERT_TRUE(CopyFileAtomic(P("src.bin"), P("mode.bin"), rmReplace));
  struct stat St {};
  ASSERT_EQ(::stat(P("mode.bin").c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadBytes(P("mode.bin")), (std::vector<uint8_t>{2, 3}));
  EXPECT_FALSE(CopyFileAtomic(P("src.bin"), P("mode.bin"), rmCreateNew));
  EXPECT_FALSE(CopyFileAtomic(P("missing.bin"), P("new.bin"), rmCreateNew));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"mode.bin", "src.bin"}));
}

TEST(MemoryBudget, CountsEverythingOneOperationHoldsAtOnce) {
  InitImaging();
  TImageDataOwner Image;
  AllocImageData(64, 64, ifGray8, *Image);  // 4 KiB, made outside any scope
  {
    // Gray8 to A8R8G8B8 needs 16 KiB beside the 4 KiB source: 20 KiB.
    TMemoryBudgetScope Scope(18 * 1024);
    TImageDataOwner Copy;
    DuplicateImageData(*Image, *Copy);
    try {
      ConvertImageData(*Copy, ifA8R8G8B8);
      ADD_FAILURE() << "the conversion went over the limit";
    } catch (const EImagingError& E) {
      EXPECT_NE(std::string(E.what()).find("more than the limit of 18432 bytes"), std::string::npos) << E.what();
    }
    EXPECT_EQ(Copy->Format, ifGray8);  // the source is left as it was
  }
  {
    TMemoryBudgetScope Scope(21 * 1024);
    TImageDataOwner Copy;
    DuplicateImageData(*Image, *Copy);
    EXPECT_TRUE(ConvertImageData(*Copy, ifA8R8G8B8));
    EXPECT_EQ(MemoryBudgetInUse(), 16 * 1024);  // the source was released
  }
  EXPECT_EQ(MemoryBudgetInUse(), 0);
  // Outside a scope a conversion holds its source beside its target.
  const int64_t Saved = ReadBudget().MaxPixelMemory;
  ReadBudget().MaxPixelMemory = 10 * 1024;
  EXPECT_THROW(ConvertImageData(*Image, ifA8R8G8B8), EImagingError);
  ReadBudget().MaxPixelMemory = Saved;
}

TEST(MemoryBudget, ImageSizedBlocksAreCountedZeroedAndReleasedLikeSmallOnes) {
  // Blocks of many megabytes come from another allocator than small ones;
  // to callers and to the budget they must look the same.
  TMemoryBudgetScope Scope(int64_t(64) << 20);
  for (size_t Bytes : {size_t(1000), size_t(24) << 20}) {
    auto* Zeroed = static_cast<uint8_t*>(GetMemoryZeroed(Bytes));
    auto* Plain = static_cast<uint8_t*>(GetMemory(Bytes));
    EXPECT_EQ(MemoryBudgetInUse(), int64_t(2 * Bytes));
    EXPECT_EQ(Zeroed[0] | Zeroed[Bytes / 2] | Zeroed[Bytes - 1], 0);
    std::memset(Plain, 0xA5, Bytes);
    ReleaseMemory(Plain);
    ReleaseMemory(Zeroed);
    EXPECT_EQ(MemoryBudgetInUse(), 0);
  }
  // A block released with data in it may serve the next request: zeroed
  // requests must still read zero.
  const size_t Bytes = size_t(20) << 20;
  auto* Again = static_cast<uint8_t*>(GetMemoryZeroed(Bytes));
  EXPECT_EQ(Again[0] | Again[Bytes / 2] | Again[Bytes - 1], 0);
  EXPECT_EQ(MemoryBudgetInUse(), int64_t(Bytes));
  ReleaseMemory(Again);
  EXPECT_THROW(GetMemory(size_t(65) << 20), EImagingError);
}

TEST(MemoryBudget, ReleasedImageBlocksOfTwoSizesServeTheNextRequests) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer every block stays on its heap";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "under AddressSanitizer every block stays on its heap";
#endif
#endif
  // A copy converted to a wider format, over and over: source and result
  // blocks of two sizes. Fresh pages read zero, so the marks left in the
  // released blocks show that both were reused.
  const size_t Small = size_t(8) << 20, Large = size_t(16) << 20;
  for (int Round = 0; Round < 3; ++Round) {
    auto* Source = static_cast<uint8_t*>(GetMemory(Small));
    auto* Result = static_cast<uint8_t*>(GetMemory(Large));
    if (Round > 0) {
      EXPECT_EQ(Source[Small - 1], 0x5A) << "round " << Round;
      EXPECT_EQ(Result[Large - 1], 0xA5) << "round " << Round;
    }
    Source[Small - 1] = 0x5A;
    Result[Large - 1] = 0xA5;
    ReleaseMemory(Source);
    ReleaseMemory(Result);
  }
}

TEST(SafeText, EscapesControlCharactersAndInvalidBytes) {
  EXPECT_EQ(EscapeControlCharacters("plain \xC3\xA9t\xC3\xA9"), "plain \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(EscapeControlCharacters("\x1B[2J\x07\x7F"), "\\x1B[2J\\x07\\x7F");
  // A lone continuation byte, an 8-bit CSI, an overlong slash and a C1
  // control written as UTF-8.
  EXPECT_EQ(EscapeControlCharacters("\x80\x9B\xC0\xAF\xC2\x9B"), "\\x80\\x9B\\xC0\\xAF\\xC2\\x9B");
}

}  // namespace
