// The image-format plugin as any Qt 6 program sees it: QImageReader and
// QImageWriter find it through the plugin path (the build's imageformats
// folder, set by the test's environment), with no link to the library.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../TestBlockTextures.h"

namespace {

const char* const kTexture = TEST_DATA_DIR "/texture_alpha_dxt1_no_alpha.dds";

std::vector<char> Bytes(const char* Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(QtPlugin, QtListsTheLibraryFormats) {
  const QList<QByteArray> Formats = QImageReader::supportedImageFormats();
  for (const char* F : {"dds", "pam", "pfm"}) EXPECT_TRUE(Formats.contains(F)) << F;
  EXPECT_TRUE(QImageWriter::supportedImageFormats().contains("dds"));
}

TEST(QtPlugin, ReadsEveryMipmapLevelOfADdsTexture) {
  QImageReader Reader(kTexture);
  ASSERT_TRUE(Reader.canRead()) << Reader.errorString().toStdString();
  EXPECT_EQ(Reader.format(), "dds");
  ASSERT_EQ(Reader.imageCount(), 9);
  const QImage Top = Reader.read();
  ASSERT_FALSE(Top.isNull());
  EXPECT_EQ(Top.size(), QSize(256, 256));
  ASSERT_TRUE(Reader.jumpToImage(5));
  EXPECT_EQ(Reader.read().size(), QSize(8, 8));
  EXPECT_FALSE(Reader.jumpToImage(9));
  // Detection by content: the same bytes in a buffer with no name.
  const std::vector<char> Data = Bytes(kTexture);
  QByteArray Block(Data.data(), qsizetype(Data.size()));
  QBuffer Buffer(&Block);
  Buffer.open(QIODevice::ReadOnly);
  QImageReader FromBuffer(&Buffer);
  EXPECT_EQ(FromBuffer.format(), "dds");
  EXPECT_EQ(FromBuffer.read().pixel(10, 10), Top.pixel(10, 10));
}

TEST(QtPlugin, WritesAndReadsBack) {
  QImage Picture(37, 21, QImage::Format_ARGB32);
  for (int Y = 0; Y < Picture.height(); ++Y)
    for (int X = 0; X < Picture.width(); ++X) Picture.setPixel(X, Y, qRgba(X * 6, Y * 12, 200, 255 - X));
  QByteArray Pam;
  {
    QBuffer Buffer(&Pam);
    Buffer.open(QIODevice::WriteOnly);
    QImageWriter Writer(&Buffer, "pam");
    ASSERT_TRUE(Writer.write(Picture)) << Writer.errorString().toStdString();
  }
  QBuffer In(&Pam);
  In.open(QIODevice::ReadOnly);
  EXPECT_EQ(QImageReader(&In, "pam").read(), Picture);

  // A DDS with a block sub-type: the stored format follows it (DXT5 blocks
  // are 16 bytes per 4x4, so 10 x 6 blocks after the 128-byte header).
  QByteArray Dds;
  QBuffer Out(&Dds);
  Out.open(QIODevice::WriteOnly);
  QImageWriter DdsWriter(&Out, "dds");
  DdsWriter.setSubType("dxt5");
  ASSERT_TRUE(DdsWriter.write(Picture));
  EXPECT_EQ(Dds.mid(84, 4), "DXT5");
  EXPECT_EQ(Dds.size(), 128 + 10 * 6 * 16);
  // The header keeps the picture's size; the blocks only pad it.
  const std::vector<uint8_t> Header(Dds.begin(), Dds.begin() + 128);
  EXPECT_EQ(block_textures::Dword(Header, 12), 21u);
  EXPECT_EQ(block_textures::Dword(Header, 16), 37u);
  QBuffer Back(&Dds);
  Back.open(QIODevice::ReadOnly);
  EXPECT_EQ(QImageReader(&Back, "dds").read().size(), QSize(37, 21));
}

// Block textures whose sides are not multiples of 4 are read at their own
// size, every level too, although the library stores them as whole blocks.
TEST(QtPlugin, BlockTexturesHaveTheirOwnSize) {
  struct TCase {
    uint32_t Width, Height, Levels;
    const char* FourCC;
    int Level;
    QSize Size;
  } Cases[] = {{123, 77, 1, "DXT1", 0, {123, 77}},
               {123, 77, 1, "DXT5", 0, {123, 77}},
               {512, 64, 10, "DXT5", 5, {16, 2}},
               {512, 64, 10, "DXT5", 9, {1, 1}}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.FourCC + std::to_string(C.Level));
    const std::vector<uint8_t> File = block_textures::MakeBlockDds(C.Width, C.Height, C.Levels, C.FourCC);
    QByteArray Data(reinterpret_cast<const char*>(File.data()), qsizetype(File.size()));
    QBuffer Buffer(&Data);
    Buffer.open(QIODevice::ReadOnly);
    QImageReader Reader(&Buffer);
    ASSERT_EQ(Reader.imageCount(), int(C.Levels));
    ASSERT_TRUE(Reader.jumpToImage(C.Level));
    EXPECT_EQ(Reader.size(), C.Size);
    EXPECT_EQ(Reader.read().size(), C.Size);
  }
}

TEST(QtPlugin, BrokenFilesAreReadFailuresNotCrashes) {
  for (const char* Name : {"dds-huge-dimensions.dds", "dds-zero-width.dds", "dds-short-header.dds"}) {
    QImageReader Reader(QString(TEST_DATA_DIR "/bad/") + Name, "dds");
    EXPECT_TRUE(Reader.read().isNull()) << Name;
  }
}

int main(int argc, char** argv) {
  // Qt finds the plugin as it would in any program: through its plugin path.
  if (qEnvironmentVariableIsEmpty("QT_PLUGIN_PATH")) qputenv("QT_PLUGIN_PATH", PLUGIN_DIR);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication App(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
