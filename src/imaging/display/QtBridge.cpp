/*
 * Translates between image records and the toolkit's QImage bitmaps, and paints 32-bit records
 * with a QPainter. Three small tables link image formats, bitmap pixel formats and QImage layouts;
 * the copy functions use them to pick a layout and convert through a temporary copy when there is
 * no direct match. Painting chooses between two routes: it wraps the record's memory without
 * copying when the target keeps no alpha, or it draws a bitmap copy made opaque. Rows are copied
 * one at a time because QImage pads each scanline to 32 bits.
 */
#include "QtBridge.h"

#include <QPixmap>
#include <QWidget>
#include <cstring>

#include "Imaging.h"
#include "Classes.h"
#include "Utility.h"

namespace imaging {

namespace {

// Unit name that IMAGING_ASSERT reports with each failed precondition in this file.
const char* const kUnit = "ImagingComponents";

// Puts the painter's smoothing back as it was, also when drawing raises.
class TStretchModeGuard {
 public:
  // Saves the current smoothing hint before turning it off, so the destructor can restore it.
  // Painter must not be null; PaintImageDataOnDC asserts this before it builds the guard.
  explicit TStretchModeGuard(QPainter* Painter)
      : FPainter(Painter), FSmooth(Painter->testRenderHint(QPainter::SmoothPixmapTransform)) {
    // Eliminated pixels are dropped, no blending between neighbours: a
    // one-to-one view stays exact and a scaled one stays crisp.
    FPainter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  }
  ~TStretchModeGuard() { FPainter->setRenderHint(QPainter::SmoothPixmapTransform, FSmooth); }
  TStretchModeGuard(const TStretchModeGuard&) = delete;
  TStretchModeGuard& operator=(const TStretchModeGuard&) = delete;

 private:
  QPainter* FPainter;
  bool FSmooth;
};

// TRect's right and bottom edges are exclusive: Left 2 and Right 10 give a width of 8.
QRect ToQRect(const TRect& R) { return QRect(R.Left, R.Top, R.Right - R.Left, R.Bottom - R.Top); }

// A painter copies the fourth byte of an opaque 32-bit image straight into a
// target that keeps alpha, where it would turn into transparency. Only targets
// without alpha can take the record's memory directly.
bool TargetIgnoresAlpha(QPainter* Painter) {
  QPaintDevice* Device = Painter->device();
  // A painter without a device takes the copying route.
  if (Device == nullptr) return false;
  switch (Device->devType()) {
    case QInternal::Image:
      return !static_cast<QImage*>(Device)->hasAlphaChannel();
    case QInternal::Pixmap:
      return !static_cast<QPixmap*>(Device)->hasAlphaChannel();
    case QInternal::Widget: {
      // Only translucent windows have an alpha channel in their backing store.
      const QWidget* Widget = static_cast<const QWidget*>(Device);
      // A widget with no window counts as opaque.
      return Widget->window() == nullptr || !Widget->window()->testAttribute(Qt::WA_TranslucentBackground);
    }
    // Every other device, such as a printer or picture, is treated as keeping alpha and gets the
    // opaque copy.
    default:
      return false;
  }
}

}  // namespace

// ifA1R5G5B5 maps to custom here, so CopyImageDataToBitmap converts it, even though
// DataFormatForBitmap yields it for 15-bit bitmaps.
TBitmapPixelFormat BitmapPixelFormatFor(TImageFormat Format) {
  switch (Format) {
    case ifIndex8:
      return pf8bit;
    case ifR5G6B5:
      return pf16bit;
    case ifR8G8B8:
      return pf24bit;
    case ifA8R8G8B8:
    case ifX8R8G8B8:
      return pf32bit;
    default:
      return pfCustom;
  }
}

// 1-bit and 4-bit give ifUnknown, which makes CopyBitmapToImageData read such a bitmap through an
// Indexed8 copy.
TImageFormat DataFormatForBitmap(TBitmapPixelFormat PixelFormat) {
  switch (PixelFormat) {
    case pf8bit:
      return ifIndex8;
    case pf15bit:
      return ifA1R5G5B5;
    case pf16bit:
      return ifR5G6B5;
    case pf24bit:
      return ifR8G8B8;
    case pf32bit:
      return ifA8R8G8B8;
    default:
      return ifUnknown;
  }
}

QImage::Format QImageFormatFor(TBitmapPixelFormat PixelFormat) {
  switch (PixelFormat) {
    case pf1bit:
      return QImage::Format_Mono;
    case pf8bit:
      return QImage::Format_Indexed8;
    case pf15bit:
      return QImage::Format_RGB555;
    case pf16bit:
      return QImage::Format_RGB16;
    case pf24bit:
      return QImage::Format_BGR888;
    case pf32bit:
      return QImage::Format_ARGB32;
    default:
      return QImage::Format_Invalid;
  }
}

// RGB32 and ARGB32 both count as 32 bits, so either one reads back as ifA8R8G8B8.
TBitmapPixelFormat BitmapPixelFormatOf(QImage::Format Format) {
  switch (Format) {
    case QImage::Format_Invalid:
      return pfDevice;
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
      return pf1bit;
    case QImage::Format_Indexed8:
      return pf8bit;
    case QImage::Format_RGB555:
      return pf15bit;
    case QImage::Format_RGB16:
      return pf16bit;
    case QImage::Format_BGR888:
      return pf24bit;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
      return pf32bit;
    default:
      return pfCustom;
  }
}

// Draws the image's whole bounds rectangle; an image without data draws nothing.
void PaintImageOnCanvas(QPainter& Canvas, const TRect& DestRect, TBaseImage& Image) {
  if (Image.ImageDataPointer() == nullptr) return;
  PaintImageDataOnCanvas(Canvas, DestRect, *Image.ImageDataPointer(), Image.BoundsRect());
}

void PaintImageDataOnCanvas(QPainter& Canvas, const TRect& DestRect, const TImageData& ImageData,
                            const TRect& SrcRect) {
  PaintImageDataOnDC(&Canvas, DestRect, ImageData, SrcRect);
}

// The validity test comes before the assertions, so an invalid record returns quietly. The painter
// assertion comes before the guard, which dereferences DC.
void PaintImageDataOnDC(QPainter* DC, const TRect& DestRect, const TImageData& ImageData, const TRect& SrcRect) {
  if (!IsImageDataValid(ImageData)) return;
  IMAGING_ASSERT(ImageData.Format == ifA8R8G8B8 || ImageData.Format == ifX8R8G8B8, kUnit,
                 "Unsupported image format passed");
  IMAGING_ASSERT(DC != nullptr && DC->isActive(), kUnit, "Inactive painter passed");
  TStretchModeGuard Mode(DC);
  const QRect Dest = ToQRect(DestRect), Src = ToQRect(SrcRect);
  if (TargetIgnoresAlpha(DC)) {
    // The record's own memory, wrapped without a copy, drawn in one call.
    const QImage Wrapped(static_cast<const uchar*>(ImageData.Bits), ImageData.Width, ImageData.Height,
                         static_cast<qsizetype>(ImageData.Width) * 4, QImage::Format_RGB32);
    DC->drawImage(Dest, Wrapped, Src);
    return;
  }
  // Through a bitmap copy whose fourth byte is set to opaque.
  QImage Bitmap;
  CopyImageDataToBitmap(ImageData, Bitmap);
  // The copy is ARGB32 for 32-bit records; converting it to RGB32 sets every fourth byte to
  // opaque.
  Bitmap = Bitmap.convertToFormat(QImage::Format_RGB32);
  DC->drawImage(Dest, Bitmap, Src);
}

void CopyImageDataToBitmap(const TImageData& ImageData, QImage& Bitmap) {
  // Holds the converted duplicate when one is needed and releases it on return or on a raised
  // error.
  TImageDataOwner WorkCopy;
  const TImageData* Source = &ImageData;
  bool Valid = IsImageDataValid(ImageData);
  TBitmapPixelFormat PixelFormat = Valid ? BitmapPixelFormatFor(ImageData.Format) : pfCustom;
  if (Valid && PixelFormat == pfCustom) {
    TImageFormatInfo Info{};
    if (QueryFormatInfo(ImageData.Format, Info) && DuplicateImageData(ImageData, WorkCopy.Get())) {
      TImageFormat Target = ifR8G8B8;
      // Target choice, for example: a floating-point or block format becomes ifA8R8G8B8, and a
      // gray format becomes ifIndex8.
      if (Info.IsFloatingPoint || Info.HasAlphaChannel || Info.IsSpecial)
        Target = ifA8R8G8B8;
      else if (Info.IsIndexed || Info.HasGrayChannel)
        Target = ifIndex8;
      else if (Info.UsePixelFormat)
        Target = ifR5G6B5;
      // If the conversion fails, PixelFormat stays custom and the error below is raised.
      if (ConvertImageData(WorkCopy.Get(), Target)) {
        Source = &WorkCopy.Get();
        PixelFormat = BitmapPixelFormatFor(Source->Format);
      }
    }
  }
  if (!Valid || PixelFormat == pfCustom)
    RaiseImageError("Cannot find compatible bitmap format for image %s", {DescribeImageData(ImageData)});

  QImage Result(Source->Width, Source->Height, QImageFormatFor(PixelFormat));
  // A null QImage here means the allocation failed.
  if (Result.isNull())
    RaiseImageError("Cannot allocate a bitmap of %dx%d pixels", {int64_t(Source->Width), int64_t(Source->Height)});
  if (PixelFormat == pf8bit) {
    TImageFormatInfo Info{};
    QueryFormatInfo(Source->Format, Info);
    // qRgb makes every entry opaque, so palette alpha is not carried into the bitmap.
    QList<QRgb> Colors(Info.PaletteEntries);
    for (int32_t I = 0; I < Info.PaletteEntries; ++I) {
      const TColor32Rec& Entry = Source->Palette[I];
      Colors[I] = qRgb(Entry.R, Entry.G, Entry.B);
    }
    Result.setColorTable(Colors);
  }
  // A record row has no padding, but a QImage scanline is padded to 4 bytes. For a 24-bit image 3
  // pixels wide, each 9-byte row goes into a 12-byte scanline, and the last 3 bytes are left
  // untouched.
  const size_t RowBytes = static_cast<size_t>(Source->Size / Source->Height);
  const uint8_t* Row = static_cast<const uint8_t*>(Source->Bits);
  for (int32_t Y = 0; Y < Source->Height; ++Y, Row += RowBytes) std::memcpy(Result.scanLine(Y), Row, RowBytes);
  Bitmap = std::move(Result);
}

void CopyBitmapToImageData(const QImage& Bitmap, TImageData& ImageData) {
  // Work shares the caller's pixels until convertToFormat returns a separate image, so Bitmap
  // itself is never changed.
  QImage Work = Bitmap;
  TBitmapPixelFormat PixelFormat = BitmapPixelFormatOf(Work.format());
  TImageFormat Format = DataFormatForBitmap(PixelFormat);
  if (Format == ifUnknown && !Work.isNull()) {
    // Custom layouts become ARGB32; 1-bit and 4-bit layouts become Indexed8. A null bitmap is not
    // converted and fails below.
    Work = Work.convertToFormat(PixelFormat == pfCustom ? QImage::Format_ARGB32 : QImage::Format_Indexed8);
    PixelFormat = BitmapPixelFormatOf(Work.format());
    Format = DataFormatForBitmap(PixelFormat);
  }
  if (Format == ifUnknown || Work.isNull())
    RaiseImageError("Cannot find compatible data format for bitmap %p", {static_cast<const void*>(&Bitmap)});

  // The old contents are released first, so if allocation fails ImageData is left empty.
  DisposeImageData(ImageData);
  if (!AllocImageData(Work.width(), Work.height(), Format, ImageData))
    RaiseImageError("Cannot find compatible data format for bitmap %p", {static_cast<const void*>(&Bitmap)});
  if (Format == ifIndex8) {
    TImageFormatInfo Info{};
    QueryFormatInfo(Format, Info);
    const QList<QRgb> Colors = Work.colorTable();
    // Only as many entries as both tables hold are copied; the rest stay as AllocImageData left
    // them.
    const qsizetype Count = std::min<qsizetype>(Colors.size(), Info.PaletteEntries);
    for (qsizetype I = 0; I < Count; ++I) {
      TColor32Rec& Entry = ImageData.Palette[I];
      Entry.A = 255;
      Entry.R = static_cast<uint8_t>(qRed(Colors[I]));
      Entry.G = static_cast<uint8_t>(qGreen(Colors[I]));
      Entry.B = static_cast<uint8_t>(qBlue(Colors[I]));
    }
  }
  // Copies exactly one record row from each scanline, skipping the scanline's padding.
  const size_t RowBytes = static_cast<size_t>(ImageData.Size / ImageData.Height);
  uint8_t* Row = static_cast<uint8_t*>(ImageData.Bits);
  for (int32_t Y = 0; Y < ImageData.Height; ++Y, Row += RowBytes) std::memcpy(Row, Work.constScanLine(Y), RowBytes);
}

}  // namespace imaging
