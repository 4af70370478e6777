// The headers of DirectDraw Surface files: their layout on disk, what a
// header says about the surfaces after it, and how the stored bytes of one
// surface become a loaded image. Shared by the reader and by everything else
// that reads or patches a DDS header (the repair of wrong sizes), so a header
// is understood the same way everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Imaging.h"

namespace imaging {

// ---------------------------------------------------------------------------
// On-disk layout. All fields are 32-bit little-endian; the reader decodes
// them byte by byte, so the structs only document the layout and give the
// offsets to the static_asserts below.

#pragma pack(push, 1)
struct TDDSPixelFormat {
  uint32_t Size;       // 76: 32
  uint32_t Flags;      // 80: DDPF_* below
  uint32_t FourCC;     // 84
  uint32_t BitCount;   // 88
  uint32_t RedMask;    // 92
  uint32_t GreenMask;  // 96
  uint32_t BlueMask;   // 100
  uint32_t AlphaMask;  // 104
};

struct TDDSurfaceDesc2 {
  uint32_t Size;               // 4: 124
  uint32_t Flags;              // 8: DDSD_* below
  uint32_t Height;             // 12
  uint32_t Width;              // 16
  uint32_t PitchOrLinearSize;  // 20
  uint32_t Depth;              // 24
  uint32_t MipMaps;            // 28
  uint32_t Reserved1[11];      // 32..75
  TDDSPixelFormat PixelFormat; // 76..107
  uint32_t Caps;               // 108
  uint32_t Caps2;              // 112
  uint32_t Caps3;              // 116
  uint32_t Caps4;              // 120
  uint32_t Reserved2;          // 124
};

struct TDDSFileHeader {
  uint32_t Magic;  // "DDS "
  TDDSurfaceDesc2 Desc;
};
#pragma pack(pop)

static_assert(sizeof(TDDSFileHeader) == 128);
static_assert(offsetof(TDDSFileHeader, Desc.Height) == 12);
static_assert(offsetof(TDDSFileHeader, Desc.Width) == 16);
static_assert(offsetof(TDDSFileHeader, Desc.MipMaps) == 28);
static_assert(offsetof(TDDSFileHeader, Desc.PixelFormat) == 76);
static_assert(offsetof(TDDSFileHeader, Desc.Caps) == 108);

constexpr uint32_t DDSMagic = 0x20534444;  // "DDS "

// Surface description flags
constexpr uint32_t DDSD_CAPS = 0x1;
constexpr uint32_t DDSD_HEIGHT = 0x2;
constexpr uint32_t DDSD_WIDTH = 0x4;
constexpr uint32_t DDSD_PITCH = 0x8;
constexpr uint32_t DDSD_PIXELFORMAT = 0x1000;
constexpr uint32_t DDSD_MIPMAPCOUNT = 0x20000;
constexpr uint32_t DDSD_LINEARSIZE = 0x80000;
constexpr uint32_t DDSD_DEPTH = 0x800000;

// Pixel format flags
constexpr uint32_t DDPF_ALPHAPIXELS = 0x1;
constexpr uint32_t DDPF_FOURCC = 0x4;
constexpr uint32_t DDPF_PALETTEINDEXED8 = 0x20;
constexpr uint32_t DDPF_RGB = 0x40;
constexpr uint32_t DDPF_LUMINANCE = 0x20000;
constexpr uint32_t DDPF_BUMPLUMINANCE = 0x40000;
constexpr uint32_t DDPF_BUMPDUDV = 0x80000;

// Caps
constexpr uint32_t DDSCAPS_COMPLEX = 0x8;
constexpr uint32_t DDSCAPS_TEXTURE = 0x1000;
constexpr uint32_t DDSCAPS_MIPMAP = 0x400000;

// Caps2
constexpr uint32_t DDSCAPS2_CUBEMAP = 0x200;
constexpr uint32_t DDSCAPS2_POSITIVEX = 0x400;
constexpr uint32_t DDSCAPS2_VOLUME = 0x200000;
constexpr uint32_t DDSCAPS2_CUBEFACES = 0xFC00;  // the six face bits, +X first

constexpr uint32_t MakeFourCC(char A, char B, char C, char D) {
  return uint32_t(uint8_t(A)) | uint32_t(uint8_t(B)) << 8 | uint32_t(uint8_t(C)) << 16 |
         uint32_t(uint8_t(D)) << 24;
}

// FourCC codes: four characters for the block formats, the Direct3D format
// number for the wide and floating-point ones.
constexpr uint32_t FOURCC_DXT1 = MakeFourCC('D', 'X', 'T', '1');
constexpr uint32_t FOURCC_DXT3 = MakeFourCC('D', 'X', 'T', '3');
constexpr uint32_t FOURCC_DXT5 = MakeFourCC('D', 'X', 'T', '5');
constexpr uint32_t FOURCC_ATI1 = MakeFourCC('A', 'T', 'I', '1');
constexpr uint32_t FOURCC_ATI2 = MakeFourCC('A', 'T', 'I', '2');
constexpr uint32_t FOURCC_A16B16G16R16 = 36;
constexpr uint32_t FOURCC_R16F = 111;
constexpr uint32_t FOURCC_A16B16G16R16F = 113;
constexpr uint32_t FOURCC_R32F = 114;
constexpr uint32_t FOURCC_A32B32G32R32F = 116;
// Legacy names of the same blocks as above (premultiplied DXT2/DXT4, the
// BC4/BC5 names, signed or not).
constexpr uint32_t FOURCC_DXT2 = MakeFourCC('D', 'X', 'T', '2');
constexpr uint32_t FOURCC_DXT4 = MakeFourCC('D', 'X', 'T', '4');
constexpr uint32_t FOURCC_BC4U = MakeFourCC('B', 'C', '4', 'U');
constexpr uint32_t FOURCC_BC4S = MakeFourCC('B', 'C', '4', 'S');
constexpr uint32_t FOURCC_BC5U = MakeFourCC('B', 'C', '5', 'U');
constexpr uint32_t FOURCC_BC5S = MakeFourCC('B', 'C', '5', 'S');

// The extension header of DX10 textures: 20 bytes right after the legacy
// header when the FourCC is "DX10"; the pixel data then starts at byte 148.
// The legacy header keeps width and height at bytes 16 and 12, so a repair
// patches DX10 files exactly like others.
#pragma pack(push, 1)
struct TDDSHeaderDX10 {
  uint32_t DxgiFormat;         // 128: DXGI_FORMAT value, see DxgiFormatName
  uint32_t ResourceDimension;  // 132: 2 = 1D, 3 = 2D, 4 = 3D
  uint32_t MiscFlag;           // 136: DDS_RESOURCE_MISC_TEXTURECUBE
  uint32_t ArraySize;          // 140: slices (cube maps: cubes)
  uint32_t MiscFlags2;         // 144: alpha mode in the low 3 bits
};
#pragma pack(pop)
static_assert(sizeof(TDDSHeaderDX10) == 20);
static_assert(offsetof(TDDSHeaderDX10, ArraySize) == 12);

constexpr uint32_t FOURCC_DX10 = MakeFourCC('D', 'X', '1', '0');
constexpr uint32_t DDSDimensionTexture2D = 3;
constexpr uint32_t DDSDimensionTexture3D = 4;
constexpr uint32_t DDSResourceMiscTextureCube = 0x4;

// What turns the stored data of a surface into the loaded image. The data is
// first read as the carrier format (a catalogue format with the same bytes
// per pixel or per block, so the reading code is the same for all), then:
enum TDDSTransform : uint8_t {
  tfNone,          // the carrier is the loaded format
  tfSignedBC4,     // BC4 SNORM: endpoints re-biased to unsigned (+128)
  tfSignedBC5,     // BC5 SNORM: the same for both halves
  tfBC7,           // 16-byte blocks decoded to ifA8R8G8B8
  tfBC6HUnsigned,  // 16-byte blocks decoded to ifA16B16G16R16F
  tfBC6HSigned,
  tfR8G8,          // two bytes R, G to ifR8G8B8 with blue 0
  tfR10G10B10A2,   // 10:10:10:2 words to ifA16B16G16R16
  tfB10G10R10A2,   // the same with red in the high bits
};

// What the headers of a DDS file say.
struct TDdsHeaderInfo {
  TDDSurfaceDesc2 Desc{};
  bool IsDX10 = false;
  TDDSHeaderDX10 Ext{};
  int64_t HeaderBytes = 128;         // where the data starts: 128, 148 after a DX10 header, 1152 after a palette
  TImageFormat Carrier = ifUnknown;  // the stored bytes are read as this format
  TImageFormat Format = ifUnknown;   // the format of the loaded images
  TDDSTransform Transform = tfNone;
  bool SwapRB = false;
  // 8-bit indices, their 256 palette entries (R, G, B, A) right after the
  // 128-byte header.
  bool Palettized = false;
  // Rows of formats described by pixels, in files sized by a pitch: padded
  // to whole 32-bit words, or packed. The reader decides (Dds.cpp).
  bool PaddedRows = true;
  bool IsVolume = false;
  bool IsCubeMap = false;
  bool Layered = false;   // cube faces or array slices: each holds all its levels
  int64_t MipMaps = 1;    // levels per chain (1 without a mipmap count)
  int64_t Depth = 1;      // volume slices at level 0, or cube faces
  int64_t ArraySize = 1;  // DX10 array slices
  int64_t ImageCount = 1; // every surface, counted up to just past the limit given
  uint32_t DxgiFormat = 0;
  bool Srgb = false;
  // The stored format's name where the catalogue's name of the loaded images
  // does not say it ("BC7", "DXT2", "R8G8B8A8_UNORM_SRGB"); "" otherwise.
  std::string StoredName;
};

// Reads the headers from the first Size bytes of a file (at least 148 for a
// DX10 file; bytes past Size count as zero). False when the pixel format is
// none the reader knows (DescribeDdsPixelFormat says which); EImagingError
// for a header no reader could take (no width or height, a DX10 header that
// is cut short or names what cannot be read, a luminance format whose bit
// count its masks contradict). The surface count stops growing past
// CountLimit.
bool ParseDdsHeader(const uint8_t* Data, size_t Size, TDdsHeaderInfo& Info, int64_t CountLimit);

// The pixel-format block in words, for a message about a format the reader
// does not take: flags, FourCC, bit count and masks.
std::string DescribeDdsPixelFormat(const TDDSPixelFormat& PF);

// The 256 entries of a palettized texture as stored between the header and
// the indices: red, green, blue and alpha bytes (the order of the system's
// palette entries).
void DecodeDdsPalette(const uint8_t* Entries, TColor32Rec Palette[256]);

// The loaded image (Info.Format, W x H) of a surface whose stored bytes, in
// the carrier format, are Stored: BC6H and BC7 blocks decoded, R8G8 and
// 10:10:10:2 words widened. Only for headers whose format differs from their
// carrier.
void DecodeDdsSurface(const TDdsHeaderInfo& Info, const TImageData& Stored, int32_t W, int32_t H, TImageData& Image);

// Fixes in place what reading the carrier's bytes leaves to do on every
// surface: red and blue exchanged in the first Filled bytes, signed BC4/BC5
// blocks re-biased.
void AdjustDdsStoredData(const TDdsHeaderInfo& Info, TImageData& Stored, int64_t Filled);

// The name of a DXGI format without its "DXGI_FORMAT_" prefix
// ("BC7_UNORM", "R8G8B8A8_UNORM_SRGB"), for the formats the reader knows;
// "" for any other value.
std::string DxgiFormatName(uint32_t DxgiFormat);

// Width and height of surface Index of a texture whose level 0 is
// Width x Height, with MipMaps levels (the header value) and Depth slices or
// faces. Exposed for the writer and for tests.
void DDSSubImageDimensions(int32_t Width, int32_t Height, int64_t MipMaps, int64_t Depth, bool IsVolume,
                           bool IsCubeMap, int64_t Index, int32_t& SubWidth, int32_t& SubHeight);

// Number of surfaces of a volume: Depth slices at level 0, then Depth >> L
// (at least 1, at most Depth) at level L. Stops counting once Limit is passed.
int64_t DDSVolumeImageCount(int64_t Depth, int64_t MipMaps, int64_t Limit = INT64_MAX);

}  // namespace imaging
