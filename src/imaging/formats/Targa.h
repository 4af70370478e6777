// Truevision Targa: colour-mapped, true-colour and gray images, plain or
// run-length encoded, read and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Imaging.h"

namespace imaging {

// The 18-byte file header, little-endian. The reader decodes it byte by byte.
#pragma pack(push, 1)
struct TTargaHeader {
  uint8_t IdFieldLength;
  uint8_t ColorMapType;  // 1: a colour map follows the id field
  uint8_t ImageType;     // 1 mapped, 2 true colour, 3 gray; +8 run-length encoded
  uint16_t MapFirstEntry;
  uint16_t MapLength;
  uint8_t MapEntryBits;
  uint16_t OriginX;
  uint16_t OriginY;
  uint16_t Width;
  uint16_t Height;
  uint8_t PixelDepth;
  uint8_t ImageDescriptor;  // bits 0-3 alpha bits, bit 4 right-to-left, bit 5 top-down
};
#pragma pack(pop)

static_assert(sizeof(TTargaHeader) == 18);
static_assert(offsetof(TTargaHeader, MapLength) == 5);
static_assert(offsetof(TTargaHeader, Width) == 12);
static_assert(offsetof(TTargaHeader, ImageDescriptor) == 17);

// The footer of version 2 files: two offsets, then this signature, a full
// stop and a zero byte.
constexpr char TargaSignature[] = "TRUEVISION-XFILE";
constexpr int32_t TargaFooterSize = 26;
constexpr int32_t TargaExtensionSize = 495;

constexpr int32_t OptionTargaUseRLE = 13;

// Run-length coding of one row of Width pixels of Bpp bytes, appended to Out.
// Exposed for tests.
void EncodeTargaRLERow(const uint8_t* Row, int32_t Width, int32_t Bpp, std::vector<uint8_t>& Out);

class TTargaFileFormat : public TImageFileFormat {
 public:
  TTargaFileFormat();

  bool TestFormat(const TIOFunctions& IO, TImagingHandle Handle) const override;

  bool UseRLE() const { return FUseRLE != 0; }
  void SetUseRLE(bool Value) { FUseRLE = Value ? -1 : 0; }

 protected:
  bool ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                  bool OnlyFirstLevel) const override;
  bool WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                   int32_t First, int32_t Last) const override;
  void ConvertForWriting(const TImagingContext& Context, TImageData& Image,
                         const TImageFormatInfo& Info) const override;

 private:
  // 32-bit boolean (true is all bits set), bound to OptionTargaUseRLE.
  int32_t FUseRLE = 0;
};

}  // namespace imaging
