// Windows bitmaps (and the OS/2 core variant): 1/4/8/16/24/32 bits, RLE8,
// RLE4 and 16-bit bit fields read; 8 (RLE8 or plain), 16, 24 and 32 bits
// written, always bottom-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Imaging.h"

namespace imaging {

// ---------------------------------------------------------------------------
// On-disk layout, little-endian. The reader decodes the fields byte by byte;
// the structs document the layout and give the offsets to the asserts.

#pragma pack(push, 1)
struct TBitmapFileHeader {
  uint16_t Type;  // "BM"
  uint32_t Size;  // bytes from the file header to the end of the pixel data
  uint16_t Reserved1;
  uint16_t Reserved2;
  uint32_t OffBits;  // pixel data, from the first byte of this header
};

// The Windows info header up to the end of the 108-byte version; longer
// headers (124 bytes) carry nothing the reader uses.
struct TBitmapInfoHeader {
  uint32_t Size;
  int32_t Width;
  int32_t Height;  // negative: rows stored top-down
  uint16_t Planes;
  uint16_t BitCount;
  uint32_t Compression;
  uint32_t SizeImage;
  int32_t XPelsPerMeter;
  int32_t YPelsPerMeter;
  uint32_t ClrUsed;
  uint32_t ClrImportant;
  uint32_t RedMask;
  uint32_t GreenMask;
  uint32_t BlueMask;
  uint32_t AlphaMask;
  uint32_t CSType;
  int32_t Endpoints[9];
  uint32_t GammaRed;
  uint32_t GammaGreen;
  uint32_t GammaBlue;
};

// The OS/2 core header: unsigned 16-bit sizes, no compression, no masks.
struct TBitmapCoreHeader {
  uint32_t Size;  // 12
  uint16_t Width;
  uint16_t Height;
  uint16_t Planes;
  uint16_t BitCount;
};
#pragma pack(pop)

static_assert(sizeof(TBitmapFileHeader) == 14);
static_assert(sizeof(TBitmapInfoHeader) == 108);
static_assert(sizeof(TBitmapCoreHeader) == 12);
static_assert(offsetof(TBitmapInfoHeader, Compression) == 16);
static_assert(offsetof(TBitmapInfoHeader, ClrUsed) == 32);
static_assert(offsetof(TBitmapInfoHeader, RedMask) == 40);
static_assert(offsetof(TBitmapInfoHeader, AlphaMask) == 52);

constexpr uint16_t BitmapMagic = 0x4D42;  // "BM"
constexpr uint32_t BI_RGB = 0;
constexpr uint32_t BI_RLE8 = 1;
constexpr uint32_t BI_RLE4 = 2;
constexpr uint32_t BI_BITFIELDS = 3;

constexpr int32_t OptionBitmapUseRLE = 12;

// Run-length coding of one 8-bit row: the bytes the writer emits for Row,
// ending with the end-of-line command. Exposed for tests.
void EncodeBitmapRLE8Row(const uint8_t* Row, int32_t Width, std::vector<uint8_t>& Out);

class TBitmapFileFormat : public TImageFileFormat {
 public:
  TBitmapFileFormat();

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
  // 32-bit boolean (true is all bits set), bound to OptionBitmapUseRLE.
  int32_t FUseRLE = -1;
};

}  // namespace imaging
