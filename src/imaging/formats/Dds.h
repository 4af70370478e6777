// DirectDraw Surface textures: plain, cube map and volume, every mipmap
// level, read and written through the file format framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
  struct TSaveLayout;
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
