// The image record: creation, validation, release, duplication and the
// texts that describe records and formats.
#include "Record.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>

#include "Catalogue.h"

namespace imaging {

namespace {

constexpr const char* UnitName = "Imaging";

bool InRange(TImageFormat Format) { return Format >= 0 && Format <= kImageFormatMax; }

// The record's fields agree with each other: a known format, positive
// dimensions and the size that format needs. Says nothing about the memory.
bool IsRecordConsistent(const TImageData& Image) {
  const TImageFormatInfo* Info = GetFormatInfo(Image.Format);
  if (!Info || !Info->GetPixelsSize || Image.Width <= 0 || Image.Height <= 0) return false;
  return Info->GetPixelsSize(Image.Format, Image.Width, Image.Height) == Image.Size;
}

// The descriptor is packed, so its name may be misaligned: read it bytewise.
std::string NameToString(const TImageFormatInfo& Info) {
  char16_t S[16];
  std::memcpy(S, reinterpret_cast<const unsigned char*>(&Info) + offsetof(TImageFormatInfo, Name), sizeof S);
  std::string R;
  for (size_t I = 0; I < 16 && S[I]; ++I) {
    char16_t C = S[I];
    if (C < 0x80) {
      R += static_cast<char>(C);
    } else if (C < 0x800) {
      R += static_cast<char>(0xC0 | (C >> 6));
      R += static_cast<char>(0x80 | (C & 0x3F));
    } else {
      R += static_cast<char>(0xE0 | (C >> 12));
      R += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      R += static_cast<char>(0x80 | (C & 0x3F));
    }
  }
  return R;
}

}  // namespace

// ===========================================================================
// Creation, validation and release

void ZeroImageData(TImageData& Image) { Image = TImageData{}; }

bool AllocImageData(int32_t Width, int32_t Height, TImageFormat Format, TImageData& Image) {
  IMAGING_ASSERT(Width > 0 && Height > 0, UnitName, "Image dimensions must be positive");
  IMAGING_ASSERT(InRange(Format) && IsFormatKnown(Format), UnitName, "Unknown image format");
  DisposeImageData(Image);
  Image.Width = Width;
  Image.Height = Height;
  Image.Format = Format == ifDefault ? ifA8R8G8B8 : Format;
  try {
    const TImageFormatInfo* Info = GetFormatInfo(Image.Format);
    if (!Info) {
      ZeroImageData(Image);
      return false;
    }
    // Rounding up to whole blocks must not wrap either.
    if (Width > std::numeric_limits<int32_t>::max() - 3 || Height > std::numeric_limits<int32_t>::max() - 3)
      throw EImagingError("Image dimensions too large");
    Info->CheckDimensions(Image.Format, Image.Width, Image.Height);
    Image.Size = Info->GetPixelsSize(Image.Format, Image.Width, Image.Height);
    // With positive dimensions a zero size means the product does not fit
    // 64 bits.
    if (Image.Size <= 0) throw EImagingError("Image data size exceeds 64 bits");
    TMemoryBlock Bits(GetMemoryZeroed(static_cast<size_t>(Image.Size)));
    TMemoryBlock Palette;
    if (Info->PaletteEntries > 0)
      Palette.reset(GetMemoryZeroed(static_cast<size_t>(Info->PaletteEntries) * sizeof(TColor32Rec)));
    Image.Bits = Bits.release();
    Image.Palette = static_cast<PPalette32>(Palette.release());
    return IsImageDataValid(Image);
  } catch (...) {
    ZeroImageData(Image);
    RethrowImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
              {int64_t{Width}, int64_t{Height}, FormatDisplayName(Format)});
  }
}

bool IsImageDataValid(const TImageData& Image) {
  try {
    if (!IsRecordConsistent(Image) || !Image.Bits) return false;
    // Indexed pixels are read through the palette.
    return GetFormatInfo(Image.Format)->PaletteEntries == 0 || Image.Palette != nullptr;
  } catch (...) {
    return false;
  }
}

bool IsImageDataArrayValid(const TDynImageDataArray& Images) {
  if (Images.empty()) return false;
  for (const TImageData& I : Images)
    if (!IsImageDataValid(I)) return false;
  return true;
}

void DisposeImageData(TImageData& Image) {
  if (IsRecordConsistent(Image)) {
    ReleaseMemory(Image.Bits);
    ReleaseMemory(Image.Palette);
  }
  ZeroImageData(Image);
}

void DisposeImageDataArray(TDynImageDataArray& Images) {
  for (TImageData& I : Images) DisposeImageData(I);
  Images.clear();
}

bool DuplicateImageData(const TImageData& Image, TImageData& Clone) {
  IMAGING_ASSERT(&Image != &Clone, UnitName, "An image cannot be duplicated onto itself");
  if (!IsImageDataValid(Image)) return false;
  try {
    if (IsImageDataValid(Clone) && Clone.Bits != Image.Bits)
      DisposeImageData(Clone);
    else
      ZeroImageData(Clone);
    const TImageFormatInfo& Info = *GetFormatInfo(Image.Format);
    TMemoryBlock Palette;
    if (Info.PaletteEntries > 0) {
      const size_t Bytes = static_cast<size_t>(Info.PaletteEntries) * sizeof(TColor32Rec);
      Palette.reset(GetMemory(Bytes));
      std::memcpy(Palette.get(), Image.Palette, Bytes);
    }
    TMemoryBlock Bits(GetMemory(static_cast<size_t>(Image.Size)));
    std::memcpy(Bits.get(), Image.Bits, static_cast<size_t>(Image.Size));
    Clone.Width = Image.Width;
    Clone.Height = Image.Height;
    Clone.Format = Image.Format;
    Clone.Size = Image.Size;
    Clone.Bits = Bits.release();
    Clone.Palette = static_cast<PPalette32>(Palette.release());
    Clone.VisibleWidth = Image.VisibleWidth;
    Clone.VisibleHeight = Image.VisibleHeight;
    return true;
  } catch (...) {
    RethrowImageError("Error while cloning image. %s", {DescribeImageData(Image)});
  }
}

bool QueryFormatInfo(TImageFormat Format, TImageFormatInfo& Info) {
  IMAGING_ASSERT(InRange(Format), UnitName, "Format value out of range");
  std::memset(&Info, 0, sizeof Info);
  const TImageFormatInfo* P = GetFormatInfo(Format);
  if (!P) return false;
  Info = *P;
  return true;
}

std::string FormatDisplayName(TImageFormat Format) {
  // Also used while composing error messages, so any value is answered.
  const TImageFormatInfo* Info = GetFormatInfo(Format);
  if (!Info) return "Unknown and unsupported format";
  return NameToString(*Info);
}

std::string DescribeImageData(const TImageData& Image) {
  if (!IsRecordConsistent(Image))
    return FormatText("Access violation encountered when getting info on image at address %p.",
                      {static_cast<const void*>(&Image)});
  int64_t S = Image.Size;
  std::string Unit = "B";
  if (Image.Size > 8192) {
    S = Image.Size / 1024;
    Unit = "KiB";
  }
  return FormatText(
      "Image @%p info: Width = %dpx, Height = %dpx, Format = %s, Size = %.0n %s, Bits @%p, Palette @%p.",
      {static_cast<const void*>(&Image), int64_t{Image.Width}, int64_t{Image.Height},
       FormatDisplayName(Image.Format), S, Unit, static_cast<const void*>(Image.Bits),
       static_cast<const void*>(Image.Palette)});
}

TImageFormat ChooseFormat(bool Condition, TImageFormat WhenTrue, TImageFormat WhenFalse) {
  return Condition ? WhenTrue : WhenFalse;
}

// ===========================================================================
// The picture inside block storage

namespace {

bool IsBlockFormat(TImageFormat Format) {
  const TImageFormatInfo* Info = InRange(Format) ? GetFormatInfo(Format) : nullptr;
  return Info != nullptr && Info->IsSpecial;
}

// A picture side fits its storage side when both take the same number of
// blocks: the block stream is laid out by the storage, the decoders and
// encoders walk it by the picture, and the two must agree block for block.
bool FitsLastBlock(int32_t Picture, int32_t Storage) {
  return Picture > 0 && Picture <= Storage && Picture / 4 + (Picture % 4 != 0) == Storage / 4 + (Storage % 4 != 0);
}

int32_t VisibleSide(const TImageData& Image, int32_t Visible, int32_t Storage) {
  return Visible != 0 && FitsLastBlock(Visible, Storage) && IsBlockFormat(Image.Format) ? Visible : Storage;
}

}  // namespace

int32_t ImageVisibleWidth(const TImageData& Image) { return VisibleSide(Image, Image.VisibleWidth, Image.Width); }

int32_t ImageVisibleHeight(const TImageData& Image) {
  return VisibleSide(Image, Image.VisibleHeight, Image.Height);
}

void SetImageVisibleSize(TImageData& Image, int32_t Width, int32_t Height) {
  IMAGING_ASSERT(FitsLastBlock(Width, Image.Width) && FitsLastBlock(Height, Image.Height), UnitName,
                 "The picture must fill the last block column and row of its storage");
  IMAGING_ASSERT(IsBlockFormat(Image.Format) || (Width == Image.Width && Height == Image.Height), UnitName,
                 "Only block storage can be larger than its picture");
  Image.VisibleWidth = Width < Image.Width ? Width : 0;
  Image.VisibleHeight = Height < Image.Height ? Height : 0;
}

}  // namespace imaging
