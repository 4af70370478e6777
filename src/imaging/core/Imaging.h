// The library's entry points: operations on image records and arrays
// (creation, validation, conversion, geometry, pixels, palettes), and the
// file format framework (registry, detection, loading and saving, options).
//   Imaging.cpp             image record operations
//   ImagingFramework.cpp    file formats, registry, options, load/save
#pragma once

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ImagingTypes.h"
#include "ImagingUtility.h"

// ===========================================================================
// Image record operations
//
// Boolean results: false means "nothing to do" or "not a valid image";
// failures part-way raise EImagingError; violated preconditions raise
// EImagingAssertion naming "Imaging".

// The descriptor table over format values 0..225 (null for unknown values,
// entry 1 aliases ifA8R8G8B8). Filled on first use, so it is safe to call
// from any static initialiser.
const TImageFormatInfoArray& FormatInfoTable();

// Creation, validation and release
void ZeroImageData(TImageData& Image);
bool AllocImageData(int32_t Width, int32_t Height, TImageFormat Format, TImageData& Image);
bool IsImageDataValid(const TImageData& Image);
bool IsImageDataArrayValid(const TDynImageDataArray& Images);
void DisposeImageData(TImageData& Image);
void DisposeImageDataArray(TDynImageDataArray& Images);
bool DuplicateImageData(const TImageData& Image, TImageData& Clone);
bool ConvertImageData(TImageData& Image, TImageFormat Target);
bool QueryFormatInfo(TImageFormat Format, TImageFormatInfo& Info);
std::string FormatDisplayName(TImageFormat Format);
std::string DescribeImageData(const TImageData& Image);
TImageFormat ChooseFormat(bool Condition, TImageFormat WhenTrue, TImageFormat WhenFalse);

// Geometry and pixels. Pixel values passed by pointer are one pixel in the
// image's own format.
bool ResizeImageData(TImageData& Image, int32_t NewWidth, int32_t NewHeight, TResizeFilter Filter);
bool StretchImageDataRect(const TImageData& SrcImage, int32_t SrcX, int32_t SrcY, int32_t SrcWidth,
                          int32_t SrcHeight, TImageData& DstImage, int32_t DstX, int32_t DstY,
                          int32_t DstWidth, int32_t DstHeight, TResizeFilter Filter);
bool CopyImageDataRect(const TImageData& SrcImage, int32_t SrcX, int32_t SrcY, int32_t Width, int32_t Height,
                       TImageData& DstImage, int32_t DstX, int32_t DstY);
bool FillImageDataRect(TImageData& Image, int32_t X, int32_t Y, int32_t Width, int32_t Height,
                       const void* FillColor);
bool ReplaceImageDataColor(TImageData& Image, int32_t X, int32_t Y, int32_t Width, int32_t Height,
                           const void* OldColor, const void* NewColor);
bool FlipImageData(TImageData& Image);
bool MirrorImageData(TImageData& Image);
bool SwapImageDataChannels(TImageData& Image, int32_t SrcChannel, int32_t DstChannel);
bool RotateImageData(TImageData& Image, float Angle);

// Single pixels; X and Y must lie inside the image, which must not be special.
TColor32Rec ReadPixel32(const TImageData& Image, int32_t X, int32_t Y);
void WritePixel32(TImageData& Image, int32_t X, int32_t Y, const TColor32Rec& Color);
TColorFPRec ReadPixelFP(const TImageData& Image, int32_t X, int32_t Y);
void WritePixelFP(TImageData& Image, int32_t X, int32_t Y, const TColorFPRec& Color);

// Palettes (FindPaletteColor is declared with the catalogue in
// ImagingFormats.h, whose indexed pixel writer needs it).
void FillGrayPalette(PPalette32 Palette, int32_t Entries);
void FillBitfieldPalette(PPalette32 Palette, int32_t Entries, uint8_t RBits, uint8_t GBits, uint8_t BBits,
                         uint8_t Alpha = 255);
void SwapPaletteChannels(PPalette32 Palette, int32_t Entries, int32_t SrcChannel, int32_t DstChannel);

// ===========================================================================
// Sets of pixel formats (the formats a writer or a canvas takes as they are)

// Members are format values 0..231; anything outside that range is never a
// member and is ignored when included.
class TImageFormats {
 public:
  static constexpr int32_t Limit = 232;

  TImageFormats() = default;
  TImageFormats(std::initializer_list<TImageFormat> Formats) {
    for (TImageFormat F : Formats) Include(F);
  }
  // Every value from Low to High, both included.
  static TImageFormats Range(int32_t Low, int32_t High) {
    TImageFormats Set;
    for (int32_t F = Low; F <= High; ++F) Set.Include(F);
    return Set;
  }

  bool Contains(int32_t Format) const { return Format >= 0 && Format < Limit && FBits.test(Format); }
  void Include(int32_t Format) {
    if (Format >= 0 && Format < Limit) FBits.set(Format);
  }
  void Exclude(int32_t Format) {
    if (Format >= 0 && Format < Limit) FBits.reset(Format);
  }
  bool Empty() const { return FBits.none(); }
  bool operator==(const TImageFormats&) const = default;

 private:
  std::bitset<Limit> FBits;
};

// ===========================================================================
// File format framework, registry and options
