#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cstring>

#include "Imaging.h"
#include "QtBridge.h"
#include "Utility.h"

using namespace imaging;

namespace {

// Owns a record for the length of a test.
struct TOwnedImage {
  TOwnedImage(int32_t W, int32_t H, TImageFormat F) { EXPECT_TRUE(AllocImageData(W, H, F, Data)); }
  ~TOwnedImage() { DisposeImageData(Data); }
  TImageData Data;
};

uint32_t* Pixels32(TImageData& D) { return static_cast<uint32_t*>(D.Bits); }

}  // namespace

TEST(WindowDisplay, DrawsA32BitRecordPixelForPixelIgnoringAlpha) {
  TOwnedImage Image(810, 497, ifA8R8G8B8);
  for (int32_t I = 0; I < 810 * 497; ++I) Pixels32(Image.Data)[I] = (uint32_t(I % 251) << 24) | (I * 2654435761u >> 8);
  // An opaque target takes the record's memory directly; a target with alpha
  // goes through the bitmap copy. Both must show the colours as they are.
  for (QImage::Format TargetFormat : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
    QImage Target(810, 497, TargetFormat);
    Target.fill(Qt::red);
    {
      QPainter Painter(&Target);
      Painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
      PaintImageDataOnCanvas(Painter, Rect(0, 0, 810, 497), Image.Data, Rect(0, 0, 810, 497));
      EXPECT_TRUE(Painter.testRenderHint(QPainter::SmoothPixmapTransform));  // restored
    }
    int Wrong = 0;
    for (int Y = 0; Y < 497; ++Y)
      for (int X = 0; X < 810; ++X)
        if (Target.pixel(X, Y) != (Pixels32(Image.Data)[Y * 810 + X] | 0xFF000000u)) ++Wrong;
    EXPECT_EQ(Wrong, 0) << "target format " << TargetFormat;
  }
}

TEST(WindowDisplay, StretchesWithoutSmoothingAndSkipsInvalidRecords) {
  TOwnedImage Image(2, 1, ifX8R8G8B8);
  Pixels32(Image.Data)[0] = 0x00102030;
  Pixels32(Image.Data)[1] = 0x00405060;
  QImage Target(8, 2, QImage::Format_RGB32);
  Target.fill(Qt::red);
  QPainter Painter(&Target);
  PaintImageDataOnCanvas(Painter, Rect(0, 0, 8, 2), Image.Data, Rect(0, 0, 2, 1));
  TImageData Empty;
  PaintImageDataOnCanvas(Painter, Rect(0, 0, 8, 2), Empty, Rect(0, 0, 2, 1));
  Painter.end();
  EXPECT_EQ(Target.pixel(0, 0), 0xFF102030u);
  EXPECT_EQ(Target.pixel(3, 1), 0xFF102030u);
  EXPECT_EQ(Target.pixel(4, 0), 0xFF405060u);
  EXPECT_EQ(Target.pixel(7, 1), 0xFF405060u);
}

TEST(WindowDisplay, OnlyTakes32BitRecords) {
  TOwnedImage Image(4, 4, ifR8G8B8);
  QImage Target(4, 4, QImage::Format_RGB32);
  QPainter Painter(&Target);
  try {
    PaintImageDataOnCanvas(Painter, Rect(0, 0, 4, 4), Image.Data, Rect(0, 0, 4, 4));
    ADD_FAILURE() << "no assertion";
  } catch (const EImagingAssertion& E) {
    EXPECT_EQ(E.Unit(), "ImagingComponents");
    EXPECT_NE(std::string(E.what()).find("Unsupported image format passed"), std::string::npos);
  }
}

TEST(WindowDisplay, CopiesRecordsToBitmapsOfTheMatchingDepth) {
  struct Case {
    TImageFormat Format;
    QImage::Format Expected;
  } Cases[] = {
      {ifA8R8G8B8, QImage::Format_ARGB32},     {ifX8R8G8B8, QImage::Format_ARGB32},
      {ifR8G8B8, QImage::Format_BGR888},       {ifR5G6B5, QImage::Format_RGB16},
      {ifIndex8, QImage::Format_Indexed8},     {ifA16B16G16R16F, QImage::Format_ARGB32},
      {ifGray8, QImage::Format_Indexed8},      {ifX1R5G5B5, QImage::Format_RGB16},
      {ifA1R5G5B5, QImage::Format_ARGB32},     {ifDXT1, QImage::Format_ARGB32},
      {ifR16G16B16, QImage::Format_BGR888},    {ifA32R32G32B32F, QImage::Format_ARGB32},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Format);
    TOwnedImage Image(8, 4, C.Format);
    QImage Bitmap;
    CopyImageDataToBitmap(Image.Data, Bitmap);
    EXPECT_EQ(Bitmap.format(), C.Expected);
    EXPECT_EQ(Bitmap.size(), QSize(8, 4));
  }
}

TEST(WindowDisplay, CopiedBitmapsKeepPixelsAndPalette) {
  TOwnedImage Rgb(3, 2, ifR8G8B8);
  for (int32_t I = 0; I < Rgb.Data.Size; ++I) static_cast<uint8_t*>(Rgb.Data.Bits)[I] = static_cast<uint8_t>(I * 13);
  QImage Bitmap;
  CopyImageDataToBitmap(Rgb.Data, Bitmap);
  // B, G, R in memory on both sides.
  EXPECT_EQ(Bitmap.pixel(0, 0), qRgb(26, 13, 0));
  EXPECT_EQ(Bitmap.pixel(2, 1), qRgb(221, 208, 195));

  TOwnedImage Indexed(2, 1, ifIndex8);
  Indexed.Data.Palette[7].Color = 0x80112233;
  static_cast<uint8_t*>(Indexed.Data.Bits)[1] = 7;
  CopyImageDataToBitmap(Indexed.Data, Bitmap);
  EXPECT_EQ(Bitmap.colorCount(), 256);
  EXPECT_EQ(Bitmap.pixel(1, 0), qRgb(0x11, 0x22, 0x33));

  // And back again.
  TImageData Back;
  CopyBitmapToImageData(Bitmap, Back);
  EXPECT_EQ(Back.Format, ifIndex8);
  EXPECT_EQ(static_cast<uint8_t*>(Back.Bits)[1], 7);
  EXPECT_EQ(Back.Palette[7].Color, 0xFF112233u);
  DisposeImageData(Back);
}

TEST(WindowDisplay, CopiesBitmapsToRecords) {
  struct Case {
    QImage::Format Format;
    TImageFormat Expected;
  } Cases[] = {
      {QImage::Format_Indexed8, ifIndex8},   {QImage::Format_RGB555, ifA1R5G5B5},
      {QImage::Format_RGB16, ifR5G6B5},      {QImage::Format_BGR888, ifR8G8B8},
      {QImage::Format_RGB32, ifA8R8G8B8},    {QImage::Format_ARGB32, ifA8R8G8B8},
      {QImage::Format_Mono, ifIndex8},       {QImage::Format_ARGB32_Premultiplied, ifA8R8G8B8},
      {QImage::Format_RGBA8888, ifA8R8G8B8}, {QImage::Format_Grayscale8, ifA8R8G8B8},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Format);
    QImage Bitmap(5, 3, C.Format);
    if (C.Format == QImage::Format_Indexed8) Bitmap.setColorCount(4);
    Bitmap.fill(1);
    TImageData Data;
    CopyBitmapToImageData(Bitmap, Data);
    EXPECT_EQ(Data.Format, C.Expected);
    EXPECT_EQ(Data.Width, 5);
    EXPECT_EQ(Data.Height, 3);
    DisposeImageData(Data);
  }
  // A 1-bit bitmap keeps its two colours through the 8-bit copy.
  QImage Mono(9, 1, QImage::Format_Mono);
  Mono.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
  Mono.fill(0);
  Mono.setPixel(8, 0, 1);
  TImageData Data;
  CopyBitmapToImageData(Mono, Data);
  EXPECT_EQ(Data.Palette[static_cast<uint8_t*>(Data.Bits)[8]].Color, 0xFFFFFFFFu);
  EXPECT_EQ(Data.Palette[static_cast<uint8_t*>(Data.Bits)[0]].Color, 0xFF000000u);
  DisposeImageData(Data);

  try {
    CopyBitmapToImageData(QImage(), Data);
    ADD_FAILURE() << "no error";
  } catch (const EImagingError& E) {
    EXPECT_EQ(std::string(E.what()).rfind("Cannot find compatible data format for bitmap ", 0), 0u) << E.what();
  }
}

TEST(WindowDisplay, InvalidRecordsHaveNoBitmapFormat) {
  TImageData Empty;
  QImage Bitmap;
  try {
    CopyImageDataToBitmap(Empty, Bitmap);
    ADD_FAILURE() << "no error";
  } catch (const EImagingError& E) {
    EXPECT_EQ(std::string(E.what()).rfind("Cannot find compatible bitmap format for image ", 0), 0u) << E.what();
  }
}
