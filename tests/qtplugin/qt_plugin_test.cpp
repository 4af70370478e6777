// The image-format plugin as any Qt 6 program sees it: QImageReader and
// QImageWriter find it through the plugin path (the build's imageformats
// folder, set by the test's environment), with no link to the library.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QMovie>
#include <QSignalSpy>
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

// The loop every multi-image reader of Qt's own (TIFF, ICO) serves:
// read() reads the current image, a jump moves to the next.
TEST(QtPlugin, ReadAndJumpWalkEveryLevelAndFace) {
  std::vector<int> Cube;
  for (int I = 0; I < 48; ++I) Cube.push_back(128 >> (I % 8));  // six faces, each with eight levels
  const struct {
    const char* File;
    std::vector<int> Widths;  // of each image, in order
  } Cases[] = {
      {"texture_alpha_dxt1_no_alpha.dds", {256, 128, 64, 32, 16, 8, 4, 2, 1}},
      {"DXT1_Pretoria_Gardens_DX9.dds", Cube},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.File);
    QImageReader Reader(QString(TEST_DATA_DIR "/") + C.File);
    ASSERT_EQ(Reader.imageCount(), int(C.Widths.size()));
    std::vector<int> Widths;
    do {
      const QImage Image = Reader.read();
      ASSERT_FALSE(Image.isNull()) << Reader.errorString().toStdString();
      Widths.push_back(Image.width());
    } while (Reader.jumpToNextImage());
    EXPECT_EQ(Widths, C.Widths);
  }
  // Reading again without a jump gives the same image.
  QImageReader Reader(kTexture);
  ASSERT_TRUE(Reader.jumpToImage(3));
  const QImage First = Reader.read();
  EXPECT_EQ(Reader.currentImageNumber(), 3);
  EXPECT_EQ(Reader.read(), First);
  EXPECT_EQ(First.size(), QSize(32, 32));
}

// Size and format come from the headers; a scaled read takes the smallest
// level that is at least the size asked, so an exact level comes back as it
// is stored.
TEST(QtPlugin, ScaledReadsTakeTheLevelThatServesTheSize) {
  QImageReader Levels(kTexture);
  ASSERT_TRUE(Levels.jumpToImage(2));
  EXPECT_EQ(Levels.size(), QSize(64, 64));
  const QImage Level2 = Levels.read();
  ASSERT_TRUE(Levels.jumpToImage(1));
  const QImage Level1 = Levels.read();

  QImageReader Exact(kTexture);
  EXPECT_EQ(Exact.size(), QSize(256, 256));
  Exact.setScaledSize(QSize(64, 64));
  EXPECT_EQ(Exact.read(), Level2);

  // 100 px is served by the 128 px level, scaled down.
  QImageReader Between(kTexture);
  Between.setScaledSize(QSize(100, 100));
  EXPECT_EQ(Between.read(), Level1.scaled(100, 100, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));

  // Larger than the texture: the top level, scaled up.
  QImageReader Larger(kTexture);
  Larger.setScaledSize(QSize(300, 300));
  EXPECT_EQ(Larger.read().size(), QSize(300, 300));

  // Opaque pixel formats come as RGB32, any alpha as ARGB32, as the headers say.
  EXPECT_EQ(QImageReader(TEST_DATA_DIR "/DX9_B5G6R5_UNORM.dds").imageFormat(), QImage::Format_RGB32);
  QImageReader Dxt5(TEST_DATA_DIR "/qt-DXT5.dds");
  EXPECT_EQ(Dxt5.imageFormat(), QImage::Format_ARGB32);
  EXPECT_EQ(Dxt5.read().format(), QImage::Format_ARGB32);
}

// Animations advance on read() as QMovie expects, with the file's frame
// count, delays and loops.
TEST(QtPlugin, QMoviePlaysMngAndApng) {
  QMovie Ball(TEST_DATA_DIR "/png/ball.mng", "mng");
  ASSERT_TRUE(Ball.isValid());
  EXPECT_EQ(Ball.frameCount(), 24);
  EXPECT_EQ(Ball.loopCount(), -1);  // TERM repeats for ever
  ASSERT_TRUE(Ball.jumpToFrame(0));
  EXPECT_EQ(Ball.currentImage().size(), QSize(32, 32));
  EXPECT_EQ(Ball.nextFrameDelay(), 100);
  ASSERT_TRUE(Ball.jumpToFrame(23));
  EXPECT_EQ(Ball.currentFrameNumber(), 23);

  // Played through, ten times as fast: two frames shown 100 and 1000 ms,
  // once.
  QMovie Apng(TEST_DATA_DIR "/png/apng_mode_grayscale.png", "apng");
  ASSERT_TRUE(Apng.isValid());
  EXPECT_EQ(Apng.frameCount(), 2);
  EXPECT_EQ(Apng.loopCount(), 0);
  std::vector<int> Delays;
  QObject::connect(&Apng, &QMovie::frameChanged, [&] { Delays.push_back(Apng.nextFrameDelay()); });
  QSignalSpy Finished(&Apng, &QMovie::finished);
  Apng.setSpeed(1000);
  Apng.start();
  ASSERT_TRUE(Finished.wait(5000));
  EXPECT_EQ(Delays, (std::vector<int>{10, 100}));

  // The infinite ball passes its last frame and starts again.
  QSignalSpy Frames(&Ball, &QMovie::frameChanged);
  Ball.setSpeed(1000);
  Ball.start();
  for (int Tries = 0; Tries < 100 && Frames.count() < 30; ++Tries) Frames.wait(200);
  EXPECT_GE(Frames.count(), 30);
  EXPECT_EQ(Ball.state(), QMovie::Running);
  Ball.stop();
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
