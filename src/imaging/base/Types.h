// Shared records and procedural types of the image library.
//
// The records here are plain data: copying a TImageData copies its pointers,
// it never duplicates pixel memory. Ownership lives in the image operations
// (AllocImageData / FreeImageData) and in the image classes above them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

// ---------------------------------------------------------------------------
// Pixel formats

// Stored in 32 bits with explicit values; only the listed values are formats,
// every other value in 0..225 is unknown.
enum TImageFormat : int32_t {
  ifUnknown = 0,
  ifDefault = 1,  // "whatever the default is": ifA8R8G8B8
  ifIndex8 = 10,
  ifGray8 = 40,
  ifA8Gray8 = 41,
  ifGray16 = 42,
  ifGray32 = 43,
  ifGray64 = 44,
  ifA16Gray16 = 45,
  ifX5R1G1B1 = 80,
  ifR3G3B2 = 81,
  ifR5G6B5 = 82,
  ifA1R5G5B5 = 83,
  ifA4R4G4B4 = 84,
  ifX1R5G5B5 = 85,
  ifX4R4G4B4 = 86,
  ifR8G8B8 = 87,
  ifA8R8G8B8 = 88,
  ifX8R8G8B8 = 89,
  ifR16G16B16 = 90,
  ifA16R16G16B16 = 91,
  ifB16G16R16 = 92,
  ifA16B16G16R16 = 93,
  ifR32F = 170,
  ifA32R32G32B32F = 171,
  ifA32B32G32R32F = 172,
  ifR16F = 173,
  ifA16R16G16B16F = 174,
  ifA16B16G16R16F = 175,
  ifDXT1 = 220,
  ifDXT3 = 221,
  ifDXT5 = 222,
  ifBTC = 223,
  ifATI1N = 224,
  ifATI2N = 225,
};

constexpr int32_t kImageFormatMax = 225;  // FormatInfoTable covers 0..225

// ---------------------------------------------------------------------------
// Colour records. All little-endian in memory, blue first.

#pragma pack(push, 1)

struct TColor24Rec {
  union {
    struct {
      uint8_t B, G, R;
    };
    uint8_t Channels[3];
  };
};
static_assert(sizeof(TColor24Rec) == 3);

struct TColor32Rec {
  union {
    struct {
      uint8_t B, G, R, A;
    };
    uint32_t Color;  // A<<24 | R<<16 | G<<8 | B on a little-endian machine
    uint8_t Channels[4];
    TColor24Rec Color24Rec;
  };
};
static_assert(sizeof(TColor32Rec) == 4);

struct TColorFPRec {
  union {
    struct {
      float B, G, R, A;
    };
    float Channels[4];
  };
};
static_assert(sizeof(TColorFPRec) == 16);

struct TColorWordRec {
  union {
    struct {
      uint16_t B, G, R, A;
    };
    uint16_t Channels[4];
  };
};
static_assert(sizeof(TColorWordRec) == 8);

#pragma pack(pop)

// Channel indices used by the channel swapping operations (byte positions in
// TColor32Rec).
constexpr int ChannelBlue = 0;
constexpr int ChannelGreen = 1;
constexpr int ChannelRed = 2;
constexpr int ChannelAlpha = 3;

using TColor32RecArray = TColor32Rec[];
using PPalette32 = TColor32Rec*;
using TColor24RecArray = TColor24Rec[];
using PPalette24 = TColor24Rec*;

using TByteArray = uint8_t[];
using PByteArray = uint8_t*;
using TChar2 = char[2];
using TChar8 = char[8];

// ---------------------------------------------------------------------------
// The image record

struct TImageData {
  int32_t Width = 0;
  int32_t Height = 0;
  TImageFormat Format = ifUnknown;
  int64_t Size = 0;  // bytes of pixel data
  void* Bits = nullptr;
  PPalette32 Palette = nullptr;
  // The picture's own size when its storage is larger: block formats store
  // whole 4x4 blocks, so a 123x77 texture is held as 124x80 and says 123x77
  // here. 0 means "the same as Width / Height". Read them through
  // ImageVisibleWidth / ImageVisibleHeight (Record.h), which also
  // ignore values that do not fit the storage. Last in the record so that
  // positional initialisers of the fields above keep their meaning.
  int32_t VisibleWidth = 0;
  int32_t VisibleHeight = 0;
};
using PImageData = TImageData*;
using TDynImageDataArray = std::vector<TImageData>;

// ---------------------------------------------------------------------------
// Format descriptors

#pragma pack(push, 1)
struct TPixelFormatInfo {
  uint8_t ABitCount, RBitCount, GBitCount, BBitCount;
  uint32_t ABitMask, RBitMask, GBitMask, BBitMask;
  uint8_t AShift, RShift, GShift, BShift;
  uint8_t ARecDiv, RRecDiv, GRecDiv, BRecDiv;
};
#pragma pack(pop)
using PPixelFormatInfo = TPixelFormatInfo*;

struct TImageFormatInfo;
using PImageFormatInfo = TImageFormatInfo*;

using TFormatGetPixelsSizeFunc = int64_t (*)(TImageFormat Format, int32_t Width, int32_t Height);
using TFormatCheckDimensionsProc = void (*)(TImageFormat Format, int32_t& Width, int32_t& Height);
using TGetPixel32Func = TColor32Rec (*)(const void* Bits, const TImageFormatInfo* Info,
                                        const TColor32Rec* Palette);
using TGetPixelFPFunc = TColorFPRec (*)(const void* Bits, const TImageFormatInfo* Info,
                                        const TColor32Rec* Palette);
using TSetPixel32Proc = void (*)(void* Bits, const TImageFormatInfo* Info,
                                 const TColor32Rec* Palette, const TColor32Rec& Color);
using TSetPixelFPProc = void (*)(void* Bits, const TImageFormatInfo* Info,
                                 const TColor32Rec* Palette, const TColorFPRec& Color);

#pragma pack(push, 1)
struct TImageFormatInfo {
  TImageFormat Format;
  char16_t Name[16];  // display name, zero padded
  int32_t BytesPerPixel;
  int32_t ChannelCount;
  int32_t PaletteEntries;
  bool HasGrayChannel;
  bool HasAlphaChannel;
  bool IsFloatingPoint;
  bool UsePixelFormat;
  bool IsRBSwapped;
  TImageFormat RBSwapFormat;
  bool IsIndexed;
  bool IsSpecial;
  PPixelFormatInfo PixelFormat;
  TFormatGetPixelsSizeFunc GetPixelsSize;
  TFormatCheckDimensionsProc CheckDimensions;
  TGetPixel32Func GetPixel32;
  TGetPixelFPFunc GetPixelFP;
  TSetPixel32Proc SetPixel32;
  TSetPixelFPProc SetPixelFP;
  TImageFormat SpecialNearestFormat;
};
#pragma pack(pop)

using TImageFormatInfoArray = PImageFormatInfo[kImageFormatMax + 1];

// ---------------------------------------------------------------------------
// Resampling

enum TResizeFilter : int32_t { rfNearest, rfBilinear, rfBicubic };

// ---------------------------------------------------------------------------
// Input/output callbacks. A handle is opaque; its meaning belongs to the table
// that returned it. Source is a file name (UTF-8) for the file table and a
// pointer to the caller's stream or memory block for the other tables.

using TImagingHandle = void*;

enum TSeekMode : int32_t { smFromBeginning = 0, smFromCurrent = 1, smFromEnd = 2 };

using TOpenReadProc = TImagingHandle (*)(const char* Source);
using TOpenWriteProc = TImagingHandle (*)(const char* Source);
using TCloseProc = void (*)(TImagingHandle Handle);
using TEofProc = bool (*)(TImagingHandle Handle);
// Positions and counts are 64-bit: one image may hold more than 2 GiB.
using TSeekProc = int64_t (*)(TImagingHandle Handle, int64_t Offset, TSeekMode Mode);
using TTellProc = int64_t (*)(TImagingHandle Handle);
using TReadProc = int64_t (*)(TImagingHandle Handle, void* Buffer, int64_t Count);
using TWriteProc = int64_t (*)(TImagingHandle Handle, const void* Buffer, int64_t Count);

struct TIOFunctions {
  TOpenReadProc OpenRead = nullptr;
  TOpenWriteProc OpenWrite = nullptr;
  TCloseProc Close = nullptr;
  TEofProc Eof = nullptr;
  TSeekProc Seek = nullptr;
  TTellProc Tell = nullptr;
  TReadProc Read = nullptr;
  TWriteProc Write = nullptr;
};
using PIOFunctions = TIOFunctions*;

// ---------------------------------------------------------------------------
// Rectangles: left, top, right, bottom with right and bottom exclusive.

struct TRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

inline TRect Rect(int32_t Left, int32_t Top, int32_t Right, int32_t Bottom) {
  return TRect{Left, Top, Right, Bottom};
}

struct TPoint {
  int32_t X = 0, Y = 0;
};

}  // namespace imaging
