// The command-line tool with the bitmap and Targa formats, and the format
// list in its help, run as a real process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Imaging.h"
#include "TestFiles.h"

using namespace imaging;
namespace fs = std::filesystem;

namespace {

std::string Quote(const std::string& S) {
  std::string R = "'";
  for (char C : S) R += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return R + "'";
}

class CliFormatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(CLI_PATH).empty()) GTEST_SKIP() << "tavisker-cli is not built";
    std::random_device Rd;
    FDir = fs::temp_directory_path() / ("tavisker-cli-formats-" + std::to_string(Rd()));
    fs::create_directories(FDir);
  }
  void TearDown() override {
    std::error_code Ec;
    if (!FDir.empty()) fs::remove_all(FDir, Ec);
  }

  int Run(const std::vector<std::string>& Args) {
    std::string Cmd = Quote(CLI_PATH);
    for (const std::string& A : Args) Cmd += " " + Quote(A);
    Cmd += " >" + Quote(P("stdout")) + " 2>" + Quote(P("stderr"));
    const int Status = std::system(Cmd.c_str());
    const auto OutBytes = ReadBytes(FDir / "stdout");
    Out.assign(OutBytes.begin(), OutBytes.end());
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }
  std::string P(const std::string& Name) const { return (FDir / Name).string(); }
  static std::string Data(const std::string& Name) { return (fs::path(TEST_DATA_DIR) / Name).string(); }

  fs::path FDir;
  std::string Out;
};

}  // namespace

TEST_F(CliFormatsTest, HelpListsEveryRegisteredFormat) {
  ASSERT_EQ(Run({"--help"}), 0);
  InitImaging();
  ASSERT_GT(FileFormatCount(), 0);
  for (int32_t I = 0; I < FileFormatCount(); ++I) {
    const TImageFileFormat& F = *FileFormatAt(I);
    SCOPED_TRACE(F.Name());
    const size_t Line = Out.find(F.Name());
    ASSERT_NE(Line, std::string::npos);
    const size_t Start = Out.rfind('\n', Line) + 1;
    const std::string Text = Out.substr(Start, Line - Start);
    EXPECT_NE(Text.find(F.Extensions().front()), std::string::npos) << Text;
    EXPECT_EQ(Text.find("write") != std::string::npos, F.CanSave()) << Text;
  }
}

TEST_F(CliFormatsTest, ConvertsTexturesToBitmapsAndTargaToPam) {
  ASSERT_EQ(Run({"convert", Data("texture_compression_bc1.dds"), P("tex.bmp"), "--first"}), 0);
  ASSERT_EQ(Run({"info", P("tex.bmp")}), 0);
  EXPECT_NE(Out.find("Format: bmp (Windows Bitmap Image)"), std::string::npos) << Out;
  EXPECT_NE(Out.find("128x128 A8R8G8B8"), std::string::npos) << Out;

  ASSERT_EQ(Run({"convert", Data("la.tga"), P("la.pam")}), 0);
  ASSERT_EQ(Run({"info", Data("la.tga")}), 0);
  EXPECT_NE(Out.find("Format: tga (Truevision Targa Image)"), std::string::npos) << Out;
  EXPECT_NE(Out.find("64x64 A8Gray8"), std::string::npos) << Out;
  ASSERT_EQ(Run({"info", P("la.pam")}), 0);
  EXPECT_NE(Out.find("64x64"), std::string::npos) << Out;

  // And back: the bitmap to Targa keeps every pixel.
  ASSERT_EQ(Run({"convert", P("tex.bmp"), P("tex.tga")}), 0);
  TDynImageDataArray Bmp, Tga;
  ASSERT_TRUE(LoadImageArrayFromFile(P("tex.bmp"), Bmp));
  ASSERT_TRUE(LoadImageArrayFromFile(P("tex.tga"), Tga));
  ASSERT_EQ(Bmp[0].Size, Tga[0].Size);
  EXPECT_EQ(std::memcmp(Bmp[0].Bits, Tga[0].Bits, size_t(Bmp[0].Size)), 0);
  DisposeImageDataArray(Bmp);
  DisposeImageDataArray(Tga);
}
