// Connects the image library to the window toolkit: puts image records on a
// painter and converts between image records and QImage bitmaps.
//
// Window drawing takes 32-bit records only (ifA8R8G8B8, ifX8R8G8B8); their
// pixel memory is handed to the painter as it is, the fourth byte ignored.
#pragma once

#include <QImage>
#include <QPainter>

#include "Types.h"

namespace imaging {

class TBaseImage;

// The pixel formats a bitmap can have, by bit depth. "Device" is a bitmap
// without pixels of its own (a null QImage); "custom" every layout that has
// no direct match in an image record.
enum TBitmapPixelFormat : int32_t {
  pfDevice,
  pf1bit,
  pf4bit,
  pf8bit,
  pf15bit,
  pf16bit,
  pf24bit,
  pf32bit,
  pfCustom,
};

// Image format -> bitmap pixel format: ifIndex8 8 bits, ifR5G6B5 16 bits,
// ifR8G8B8 24 bits, ifA8R8G8B8 and ifX8R8G8B8 32 bits, anything else custom.
TBitmapPixelFormat BitmapPixelFormatFor(TImageFormat Format);
// Bitmap pixel format -> image format: 8 bits ifIndex8, 15 bits ifA1R5G5B5,
// 16 bits ifR5G6B5, 24 bits ifR8G8B8, 32 bits ifA8R8G8B8; ifUnknown for
// device, 1-bit, 4-bit and custom bitmaps.
TImageFormat DataFormatForBitmap(TBitmapPixelFormat PixelFormat);

// The QImage layout of a bitmap pixel format; rows in QImage have the same
// byte order as image records (24 bits B, G, R; 32 bits B, G, R, A).
// QImage::Format_Invalid for device, 4-bit and custom.
QImage::Format QImageFormatFor(TBitmapPixelFormat PixelFormat);
// The bitmap pixel format of a QImage layout.
TBitmapPixelFormat BitmapPixelFormatOf(QImage::Format Format);

// Draws the whole current image of Image into DestRect.
void PaintImageOnCanvas(QPainter& Canvas, const TRect& DestRect, TBaseImage& Image);
// Draws the SrcRect part of ImageData into DestRect, stretching without
// smoothing. An invalid record draws nothing; a format other than the two
// 32-bit ones fails the assertion "Unsupported image format passed".
void PaintImageDataOnCanvas(QPainter& Canvas, const TRect& DestRect, const TImageData& ImageData,
                            const TRect& SrcRect);
void PaintImageDataOnDC(QPainter* DC, const TRect& DestRect, const TImageData& ImageData, const TRect& SrcRect);

// Fills Bitmap with a copy of ImageData. A format without a direct bitmap
// match goes through a converted copy: ifA8R8G8B8 for floating-point, alpha
// or block formats, ifIndex8 for indexed and gray, ifR5G6B5 for packed
// layouts, else ifR8G8B8. 32-bit bitmaps carry their alpha (Format_ARGB32).
void CopyImageDataToBitmap(const TImageData& ImageData, QImage& Bitmap);
// Fills ImageData (released first) with a copy of Bitmap. Layouts without a
// direct match are read through a 32-bit copy (custom) or an 8-bit one
// (1-bit); the caller's bitmap is left as it is.
void CopyBitmapToImageData(const QImage& Bitmap, TImageData& ImageData);

}  // namespace imaging
