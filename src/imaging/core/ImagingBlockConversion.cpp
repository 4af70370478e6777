// The conversion step that every format change touching a block format goes
// through: decode, convert, fit the block grid, encode. It needs the whole
// record operations (conversion, resizing), so it sits above the kernels.
#include <cstdint>

#include "ImagingFormats.h"
#include "ImagingOperations.h"

namespace imaging {

namespace {

// Hands the record over to Image, releasing what Image held before.
void MoveTo(TImageDataOwner& From, TImageData& Image) {
  DisposeImageData(Image);
  Image = From.Release();
}

void AllocOrRaise(int32_t Width, int32_t Height, TImageFormat Format, TImageData& Image) {
  // AllocImageData answers false when the size does not fit 32 bits; a
  // decoded block image is 4 to 8 times larger than its stream, so this is
  // reachable from a legal block image.
  if (!AllocImageData(Width, Height, Format, Image))
    RaiseImageError("Cannot create a %dx%d image in format %s.",
                    {int64_t(Width), int64_t(Height), FormatDisplayName(Format)});
}

void ConvertOrRaise(TImageData& Image, TImageFormat Target) {
  if (Image.Format != Target && !ConvertImageData(Image, Target))
    RaiseImageError("Cannot convert image to format %s.", {FormatDisplayName(Target)});
}

// Stretches Work (nearest neighbour, never padding) to the dimensions the
// block format can store: a 6x6 picture becomes 8x8.
void FitBlockDimensions(TImageData& Work, const TImageFormatInfo& DstInfo) {
  int32_t Width = Work.Width, Height = Work.Height;
  DstInfo.CheckDimensions(DstInfo.Format, Width, Height);
  if (Width != Work.Width || Height != Work.Height) {
    if (!ResizeImageData(Work, Width, Height, rfNearest))
      RaiseImageError("Cannot resize image to %dx%d.", {int64_t(Width), int64_t(Height)});
  }
}

// Encodes Work (in DstInfo's decoded form, block-aligned dimensions) into a
// new image that replaces Image.
void EncodeInto(const TImageData& Work, const TImageFormatInfo& DstInfo, TImageData& Image) {
  TImageDataOwner Encoded;
  AllocOrRaise(Work.Width, Work.Height, DstInfo.Format, *Encoded);
  CompressBlocks(Work.Bits, *Encoded, DstInfo.Format);
  MoveTo(Encoded, Image);
}

}  // namespace

// Image is replaced only once the new contents are complete, so a failure
// anywhere (allocation, conversion, resize) leaves it as it was.
void ConvertBlockFormat(TImageData& Image, const TImageFormatInfo& SrcInfo,
                        const TImageFormatInfo& DstInfo) {
  if (SrcInfo.IsSpecial) {
    TImageDataOwner Work;
    AllocOrRaise(Image.Width, Image.Height, SrcInfo.SpecialNearestFormat, *Work);
    DecompressBlocks(Image, Work->Bits, SrcInfo.Format);
    if (DstInfo.IsSpecial) {
      ConvertOrRaise(*Work, DstInfo.SpecialNearestFormat);
      FitBlockDimensions(*Work, DstInfo);
      EncodeInto(*Work, DstInfo, Image);
    } else {
      ConvertOrRaise(*Work, DstInfo.Format);
      MoveTo(Work, Image);
    }
    return;
  }

  IMAGING_ASSERT(DstInfo.IsSpecial, "ImagingFormats", "ConvertBlockFormat: neither format is special");
  int32_t Width = Image.Width, Height = Image.Height;
  DstInfo.CheckDimensions(DstInfo.Format, Width, Height);
  if (Image.Format == DstInfo.SpecialNearestFormat && Width == Image.Width && Height == Image.Height) {
    // Already in the encoder's input form: encode straight from the pixels.
    EncodeInto(Image, DstInfo, Image);
    return;
  }
  TImageDataOwner Work;
  if (!DuplicateImageData(Image, *Work))
    RaiseImageError("Cannot copy image %s.", {DescribeImageData(Image)});
  ConvertOrRaise(*Work, DstInfo.SpecialNearestFormat);
  FitBlockDimensions(*Work, DstInfo);
  EncodeInto(*Work, DstInfo, Image);
}

bool EncodeBlocksFrom(const TImageData& Src, const TImageFormatInfo& DstInfo, TImageData& Dst) {
  int32_t Width = Src.Width, Height = Src.Height;
  DstInfo.CheckDimensions(DstInfo.Format, Width, Height);
  if (!DstInfo.IsSpecial || Src.Format != DstInfo.SpecialNearestFormat || Width != Src.Width || Height != Src.Height)
    return false;
  EncodeInto(Src, DstInfo, Dst);
  return true;
}

}  // namespace imaging
