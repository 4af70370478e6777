// Every file in tests/data/bad must fail to load cleanly: the library's own
// error, or the plain refusal (false) that a reader gives for a header it
// does not take; never another exception, a crash, a hang, a part-loaded
// image, or an allocation beyond a small budget. Each format adds its
// malformed files to that folder; this test needs no change for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Imaging.h"

using namespace imaging;

namespace {

std::vector<std::filesystem::path> BadFiles() {
  std::vector<std::filesystem::path> Files;
  for (const auto& Entry : std::filesystem::directory_iterator(TEST_DATA_DIR "/bad"))
    if (Entry.is_regular_file() && Entry.path().extension() != ".md") Files.push_back(Entry.path());
  std::sort(Files.begin(), Files.end());
  return Files;
}

// Lowers the budget for the test's duration so a header that asks for too
// much is refused long before it could strain the machine.
class TSmallBudget {
 public:
  TSmallBudget() : FSaved(ReadBudget()) { ReadBudget().MaxPixelMemory = 256 << 20; }
  ~TSmallBudget() { ReadBudget() = FSaved; }

 private:
  TReadBudget FSaved;
};

}  // namespace

TEST(BadFiles, EveryFileFailsCleanly) {
  InitImaging();
  TSmallBudget Budget;
  const auto Files = BadFiles();
  ASSERT_FALSE(Files.empty());
  for (const auto& File : Files) {
    SCOPED_TRACE(File.filename().string());
    // The reader named by the extension, as a user opening the file would get.
    TImageFileFormat* Format = FileFormatByFileName(File.string());
    ASSERT_NE(Format, nullptr) << "no format claims this name";
    TDynImageDataArray Images;
    bool Loaded = false;
    try {
      Loaded = Format->LoadFromFile(File.string(), Images, false);
    } catch (const EImagingError&) {
      Loaded = false;
    }
    EXPECT_FALSE(Loaded);
    EXPECT_TRUE(Images.empty());
    DisposeImageDataArray(Images);
  }
}
