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
#include "TestCli.h"

using namespace imaging;
namespace fs = std::filesystem;

namespace {

using clitest::Quote;

// Fixture for the bitmap and Targa format tests; it adds only a helper that names files in the
// test data folder.
class CliFormatsTest : public clitest::TCliProcessTest {
 protected:
  // Builds the path as a string so it can be passed to the tool like any other command-line
  // argument.
  static std::string Data(const std::string& Name) { return (fs::path(TEST_DATA_DIR) / Name).string(); }
};

}  // namespace

TEST_F(CliFormatsTest, HelpListsEveryRegisteredFormat) {
  ASSERT_EQ(Run({"--help"}), 0);
  // The format list is read from the library in this process, so the help of the separate tool
  // process is checked against it.
  InitImaging();
  ASSERT_GT(FileFormatCount(), 0);
  for (int32_t I = 0; I < FileFormatCount(); ++I) {
    const TImageFileFormat& F = *FileFormatAt(I);
    SCOPED_TRACE(F.Name());
    const size_t Line = Out.find(F.Name());
    ASSERT_NE(Line, std::string::npos);
    // The line begins after the last line feed before the name; if there is none, npos plus one
    // wraps to 0, the start of the output.
    const size_t Start = Out.rfind('\n', Line) + 1;
    const std::string Text = Out.substr(Start, Line - Start);
    EXPECT_NE(Text.find(F.Extensions().front()), std::string::npos) << Text;
    // "write" must appear before the name exactly when the format can save.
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
  // The sizes must match first so that memcmp never reads past the smaller buffer.
  ASSERT_EQ(Bmp[0].Size, Tga[0].Size);
  EXPECT_EQ(std::memcmp(Bmp[0].Bits, Tga[0].Bits, size_t(Bmp[0].Size)), 0);
  DisposeImageDataArray(Bmp);
  DisposeImageDataArray(Tga);
}
