// DirectDraw Surface textures: plain, cube map and volume, every mipmap
// level, read and written through the file format framework.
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

class TDDSFileFormat : public TImageFileFormat {
 public:
  TDDSFileFormat();

  bool TestFormat(TImagingHandle Handle) override;
  void CheckOptionsValidity() override;

  bool LoadedCubeMap() const { return FLoadedCubeMap != 0; }
  bool LoadedVolume() const { return FLoadedVolume != 0; }
  int32_t LoadedMipMapCount() const { return FLoadedMipMapCount; }
  int32_t LoadedDepth() const { return FLoadedDepth; }
  // Slices of a texture array (1 for everything else), the DXGI format of
  // a DX10 texture (0 for legacy headers), whether its data is sRGB, and the
  // name of the stored format when the catalogue's name of the loaded
  // images does not say it ("BC7", "R8G8B8A8_UNORM_SRGB"; "" otherwise).
  int32_t LoadedArraySize() const { return FLoadedArraySize; }
  uint32_t LoadedDxgiFormat() const { return FLoadedDxgiFormat; }
  bool LoadedSrgb() const { return FLoadedSrgb; }
  const std::string& LoadedFormatName() const { return FLoadedFormatName; }
  bool SaveCubeMap() const { return FSaveCubeMap != 0; }
  void SetSaveCubeMap(bool Value) { FSaveCubeMap = Value ? -1 : 0; }
  bool SaveVolume() const { return FSaveVolume != 0; }
  void SetSaveVolume(bool Value) { FSaveVolume = Value ? -1 : 0; }
  int32_t SaveMipMapCount() const { return FSaveMipMapCount; }
  void SetSaveMipMapCount(int32_t Value) { FSaveMipMapCount = Value; }
  int32_t SaveDepth() const { return FSaveDepth; }
  void SetSaveDepth(int32_t Value) { FSaveDepth = Value; }

  // How many images a save of Count images, the first one FirstWidth x
  // FirstHeight, writes with the current save options: a layout that needs
  // more images than given falls back to a plain mipmap chain, which may
  // keep fewer than Count.
  int64_t SavedImageCount(int64_t Count, int32_t FirstWidth, int32_t FirstHeight);

 protected:
  bool ReadImages(TImagingHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool ReadHeaders(TImagingHandle Handle, TImageHeaders& Headers) override;
  bool WriteImages(TImagingHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertForWriting(TImageData& Image, const TImageFormatInfo& Info) override;

 private:
  struct TLayout;
  // Reads the header, sets the loaded-state fields and checks every size
  // against the data present and, ForDecoding, against the memory budget;
  // false for an unknown pixel format.
  bool ReadLayout(const TIOFunctions& IO, TImagingHandle Handle, bool OnlyFirstLevel, bool ForDecoding,
                  TDDSurfaceDesc2& Desc, TLayout& Layout, int64_t& ImageCount);
  // The layout a save of Count images takes (Reading: sub-image dimensions).
  void SaveLayout(int64_t Count, int32_t FirstWidth, int32_t FirstHeight, bool& IsCubeMap, bool& IsVolume,
                  int64_t& MipCount) const;
  void ReadSurfaces(const TIOFunctions& IO, TImagingHandle Handle, const TDDSurfaceDesc2& Desc,
                    const TLayout& Layout, TDynImageDataArray& Images);

  // 32-bit booleans (true is all bits set) and counts, bound to options 14..21.
  int32_t FLoadedCubeMap = 0;
  int32_t FLoadedVolume = 0;
  int32_t FLoadedMipMapCount = 1;
  int32_t FLoadedDepth = 1;
  int32_t FSaveCubeMap = 0;
  int32_t FSaveVolume = 0;
  int32_t FSaveMipMapCount = 1;
  int32_t FSaveDepth = 1;
  int32_t FLoadedArraySize = 1;
  uint32_t FLoadedDxgiFormat = 0;
  bool FLoadedSrgb = false;
  std::string FLoadedFormatName;
};

constexpr int32_t OptionDDSLoadedCubeMap = 14;
constexpr int32_t OptionDDSLoadedVolume = 15;
constexpr int32_t OptionDDSLoadedMipMapCount = 16;
constexpr int32_t OptionDDSLoadedDepth = 17;
constexpr int32_t OptionDDSSaveCubeMap = 18;
constexpr int32_t OptionDDSSaveVolume = 19;
constexpr int32_t OptionDDSSaveMipMapCount = 20;
constexpr int32_t OptionDDSSaveDepth = 21;

}  // namespace imaging
