// DirectDraw Surface textures: plain, cube map and volume, every mipmap
// level, read and written through the file format framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DdsHeader.h"
#include "Imaging.h"

namespace imaging {

class TDDSFileFormat : public TImageFileFormat {
 public:
  TDDSFileFormat();

  bool TestFormat(const TIOFunctions& IO, TImagingHandle Handle) const override;
  void CheckOptionsValidity(TOptionValues& Options) const override;

  // What the last load through the default context learned (a load through
  // a context of one's own gives it in Context.Info instead).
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
  std::string LoadedFormatName() const;
  bool SaveCubeMap() const { return FSaveCubeMap != 0; }
  void SetSaveCubeMap(bool Value) { FSaveCubeMap = Value ? -1 : 0; }
  bool SaveVolume() const { return FSaveVolume != 0; }
  void SetSaveVolume(bool Value) { FSaveVolume = Value ? -1 : 0; }
  int32_t SaveMipMapCount() const { return FSaveMipMapCount; }
  void SetSaveMipMapCount(int32_t Value) { FSaveMipMapCount = Value; }
  int32_t SaveDepth() const { return FSaveDepth; }
  void SetSaveDepth(int32_t Value) { FSaveDepth = Value; }
  // The DXGI format the writer encodes into (0: the images' own format),
  // the encoders' quality (TBptcQuality), a DX10 header even where a legacy
  // one would do, and the slices of a texture array.
  int32_t SaveDxgiFormat() const { return FSaveDxgiFormat; }
  void SetSaveDxgiFormat(int32_t Value) { FSaveDxgiFormat = Value; }
  int32_t SaveQuality() const { return FSaveQuality; }
  void SetSaveQuality(int32_t Value) { FSaveQuality = Value; }
  bool SaveDX10() const { return FSaveDX10 != 0; }
  void SetSaveDX10(bool Value) { FSaveDX10 = Value ? -1 : 0; }
  int32_t SaveArraySize() const { return FSaveArraySize; }
  void SetSaveArraySize(int32_t Value) { FSaveArraySize = Value; }

  // How many images a save of Count images, the first one FirstWidth x
  // FirstHeight, writes with the context's save options (a plain mipmap
  // chain may keep fewer than Count). Raises when the options ask for a cube
  // map or a volume that Count images cannot fill.
  int64_t SavedImageCount(const TImagingContext& Context, int64_t Count, int32_t FirstWidth,
                          int32_t FirstHeight) const;

 protected:
  bool ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                  bool OnlyFirstLevel) const override;
  bool ReadHeaders(TImagingContext& Context, TImagingHandle Handle, TImageHeaders& Headers) const override;
  bool WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                   int32_t First, int32_t Last) const override;
  void ConvertForWriting(const TImagingContext& Context, TImageData& Image,
                         const TImageFormatInfo& Info) const override;
  void KeepLoadInfo(const TLoadInfo& Info) override;

 private:
  struct TSaveLayout {
    bool IsCubeMap = false;
    bool IsVolume = false;
    int64_t MipCount = 1;
    int64_t Faces = 1;      // cube faces (at most six)
    int64_t Depth = 1;      // volume slices at level 0
    int64_t ArraySize = 1;  // texture array slices (cube maps: cubes)
    int64_t Total = 1;      // images written
  };
  // The layout of a texture array (DdsWrite.cpp).
  static TSaveLayout ArrayLayout(TSaveLayout L, int64_t MipMaps, int32_t FirstWidth, int32_t FirstHeight);
  // Whether the save goes through the writer of DXGI formats (DdsWrite.cpp):
  // an array, a DXGI format named, or a DX10 header asked for.
  static bool WantsDxgiWriter(const TImagingContext& Context, const TSaveLayout& L);
  bool WriteDxgiImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                       int32_t First, int32_t Last) const;
  static bool WantsDX10(const TImagingContext& Context);
  // The caps, mipmap count and depth fields of a save's header (both
  // writers).
  static void FillLayoutCaps(const TSaveLayout& L, TDDSurfaceDesc2& Desc);
  // Reads the headers (and the palette of 8-bit indices into Palette, when
  // given), reports them in Context.Info and checks every size against the
  // data present and, ForDecoding, against the memory budget; false for a
  // file too short to hold a header, EImagingError naming the pixel format
  // that is not supported.
  bool ReadLayout(TImagingContext& Context, TImagingHandle Handle, bool OnlyFirstLevel, bool ForDecoding,
                  TDdsHeaderInfo& Header, TColor32Rec* Palette) const;
  // The layout a save of Count images takes; raises for a cube map or a
  // volume that the images cannot fill.
  TSaveLayout SaveLayout(const TImagingContext& Context, int64_t Count, int32_t FirstWidth,
                         int32_t FirstHeight) const;
  // Raises unless the faces of a cube map are square and of one size, and
  // the slices of a volume of one size.
  void CheckSaveShapes(const TSaveLayout& L, const TDynImageDataArray& Images, int32_t First) const;
  // Reads the surfaces of Header into Images (one per element), starting
  // Skip bytes after the handle's position; a palettized texture's images
  // take Palette.
  void ReadSurfaces(const TIOFunctions& IO, TImagingHandle Handle, const TDdsHeaderInfo& Header,
                    const TColor32Rec* Palette, TDynImageDataArray& Images, int64_t Skip = 0) const;
  // Reads surface Index alone (Context.OnlyImage), the data before it skipped.
  bool ReadOneSurface(TImagingContext& Context, TImagingHandle Handle, int64_t Index,
                      TDynImageDataArray& Images) const;

  // 32-bit booleans (true is all bits set) and counts, bound to options
  // 14..24 and 70..73.
  int32_t FLoadedCubeMap = 0;
  int32_t FLoadedVolume = 0;
  int32_t FLoadedMipMapCount = 1;
  int32_t FLoadedDepth = 1;
  int32_t FSaveCubeMap = 0;
  int32_t FSaveVolume = 0;
  int32_t FSaveMipMapCount = 1;
  int32_t FSaveDepth = 1;
  int32_t FSaveDxgiFormat = 0;
  int32_t FSaveQuality = 1;
  int32_t FSaveDX10 = 0;
  int32_t FSaveArraySize = 1;
  int32_t FMipFilter = 0;
  int32_t FMipAlphaCoverage = -1;
  int32_t FMipNormalMap = 0;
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
constexpr int32_t OptionDDSSaveDxgiFormat = 22;  // a DXGI format number of the writer's table, 0: none
constexpr int32_t OptionDDSSaveQuality = 23;     // 0 fast, 1 normal (default), 2 best
constexpr int32_t OptionDDSSaveDX10 = 24;        // non-zero: a DX10 header for every format
constexpr int32_t OptionDDSSaveArraySize = 70;   // slices of a texture array (cube maps: cubes), 1 default
// How a mipmap chain built for a DDS file is filtered (BuildMipMapChain's
// TMipMapSettings): the filter (TMipFilter), the alpha reference whose
// coverage every level keeps (-1: none), and whether the levels are normal
// maps to renormalise. The writer only stores them for the caller.
constexpr int32_t OptionDDSMipFilter = 71;
constexpr int32_t OptionDDSMipAlphaCoverage = 72;
constexpr int32_t OptionDDSMipNormalMap = 73;

// The legacy header's bytes, and its pixel format for a catalogue format
// (Dds.cpp; shared with the writer of DXGI formats).
void EncodeDdsHeader(const TDDSFileHeader& H, uint8_t* Bytes);
void FillDdsWritePixelFormat(const TImageFormatInfo& Info, TDDSPixelFormat& PF);

// The DXGI format number of a format the writer encodes into, by its name
// with or without "DXGI_FORMAT_" ("BC7_UNORM") or the short name info shows
// ("BC7", "BC7_SRGB", "BC6H"), any letter case; 0 when there is none.
uint32_t DdsWriteFormatNamed(const std::string& Name);
// The short names of every format the writer encodes into, in table order.
std::vector<std::string> DdsWriteFormatNames();
// The sRGB format that stores a catalogue format's bytes unchanged (DXT1 ->
// BC1_SRGB, A8R8G8B8 -> B8G8R8A8_UNORM_SRGB); 0 when there is none.
uint32_t DdsSrgbFormatStoring(TImageFormat Format);
// True for the sRGB formats of the writer's table.
bool DxgiFormatIsSrgb(uint32_t Dxgi);

}  // namespace imaging
