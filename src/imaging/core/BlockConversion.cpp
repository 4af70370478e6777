// The conversion step that every format change touching a block format goes
// through: decode the picture, convert, encode into whole blocks. It needs
// the whole record operations (conversion, copying), so it sits above the
// kernels.
#include <cstdint>

#include "Pixels.h"
#include "Operations.h"

namespace imaging {

namespace {

// Hands the record over to Image, releasing what Image held before.
void MoveTo(TImageDataOwner& From, TImageData& Image) {
  DisposeImageData(Image);
  Image = From.Release();
}

void AllocOrRaise(int32_t Width, int32_t Height, TImageFormat Format, TImageData& Image) {
  // A decoded block image is 4 to 8 times larger than its stream, so a
  // legal block image can lead here to a size that cannot be made.
  if (!AllocImageData(Width, Height, Format, Image))
    RaiseImageError("Cannot create a %dx%d image in format %s.",
                    {int64_t(Width), int64_t(Height), FormatDisplayName(Format)});
}

void ConvertOrRaise(TImageData& Image, TImageFormat Target) {
  if (Image.Format != Target && !ConvertImageData(Image, Target))
    RaiseImageError("Cannot convert image to format %s.", {FormatDisplayName(Target)});
}

// Encodes Work (a picture in DstInfo's decoded form, any size) into a new
// image that replaces Image. The storage is rounded up to whole blocks and
// the picture's own size recorded on it; the encoder fills the padding from
// the picture's last column and row instead of stretching the picture.
void EncodeInto(const TImageData& Work, const TImageFormatInfo& DstInfo, TImageData& Image) {
  TImageDataOwner Encoded;
  AllocOrRaise(Work.Width, Work.Height, DstInfo.Format, *Encoded);
  SetImageVisibleSize(*Encoded, Work.Width, Work.Height);
  CompressBlocks(Work.Bits, *Encoded, DstInfo.Format);
  MoveTo(Encoded, Image);
}

}  // namespace

// Image is replaced only once the new contents are complete, so a failure
// anywhere (allocation, conversion, encoding) leaves it as it was. A block
// source is decoded at its picture's size, so an ordinary result never holds
// the block padding.
void ConvertBlockFormat(TImageData& Image, const TImageFormatInfo& SrcInfo,
                        const TImageFormatInfo& DstInfo) {
  if (SrcInfo.IsSpecial) {
    TImageDataOwner Work;
    AllocOrRaise(ImageVisibleWidth(Image), ImageVisibleHeight(Image), SrcInfo.SpecialNearestFormat, *Work);
    DecompressBlocks(Image, Work->Bits, SrcInfo.Format);
    if (DstInfo.IsSpecial) {
      ConvertOrRaise(*Work, DstInfo.SpecialNearestFormat);
      EncodeInto(*Work, DstInfo, Image);
    } else {
      ConvertOrRaise(*Work, DstInfo.Format);
      MoveTo(Work, Image);
    }
    return;
  }

  IMAGING_ASSERT(DstInfo.IsSpecial, "ImagingFormats", "ConvertBlockFormat: neither format is special");
  if (Image.Format == DstInfo.SpecialNearestFormat) {
    // Already in the encoder's input form: encode straight from the pixels.
    EncodeInto(Image, DstInfo, Image);
    return;
  }
  TImageDataOwner Work;
  if (!DuplicateImageData(Image, *Work))
    RaiseImageError("Cannot copy image %s.", {DescribeImageData(Image)});
  ConvertOrRaise(*Work, DstInfo.SpecialNearestFormat);
  EncodeInto(*Work, DstInfo, Image);
}

bool EncodeBlocksFrom(const TImageData& Src, const TImageFormatInfo& DstInfo, TImageData& Dst) {
  if (!DstInfo.IsSpecial || Src.Format != DstInfo.SpecialNearestFormat) return false;
  EncodeInto(Src, DstInfo, Dst);
  return true;
}

}  // namespace imaging
