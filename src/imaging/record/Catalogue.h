// The pixel format catalogue: one constant descriptor per format with its
// one lookup, the size and dimension rules, and single-pixel access
// (Catalogue.cpp).
#pragma once

#include <bit>
#include <cstdint>

#include "Types.h"
#include "Utility.h"

namespace imaging {

// ===========================================================================
// Catalogue and single-pixel access
//
// The descriptors are constant data: GetFormatInfo works from the very first
// call, before FillFormatInfoTable and independent of static initialisation
// order. The pixel routines trust their callers: the pointer addresses one
// whole pixel of the stated format and indexed formats come with a palette of
// PaletteEntries entries.

// 1/255 and 1/65535 as the exact 32-bit floats every scaling uses; results
// depend on these bit patterns, not on the nearest decimal.
inline constexpr float Inv255 = std::bit_cast<float>(0x3B808081u);
inline constexpr float Inv65535 = std::bit_cast<float>(0x37800080u);
// Gray from colour: 32-bit float weights, applied at long double precision.
inline constexpr float GrayWeightR = 0.299f;
inline constexpr float GrayWeightG = 0.587f;
inline constexpr float GrayWeightB = 0.114f;

// The descriptor of Format; null for unknown values and for values outside
// 0..225. ifDefault gives the ifA8R8G8B8 descriptor.
const TImageFormatInfo* GetFormatInfo(TImageFormat Format);

// Stores the 33 descriptors (and the ifDefault alias at entry 1) into Table;
// every other entry becomes null.
void FillFormatInfoTable(TImageFormatInfoArray& Table);
bool IsFormatKnown(TImageFormat Format);
constexpr TPixelFormatInfo BuildPixelFormatInfo(uint8_t ABits, uint8_t RBits, uint8_t GBits, uint8_t BBits);

// GetPixelsSize family. Non-positive dimensions and sizes that do not fit a
// signed 64-bit value give 0, never a wrapped value.
int64_t GetStdPixelsSize(TImageFormat Format, int32_t Width, int32_t Height);
int64_t GetBlockPixelsSize(TImageFormat Format, int32_t Width, int32_t Height);    // DXT1/3/5, ATI1N/2N
int64_t GetQuarterPixelsSize(TImageFormat Format, int32_t Width, int32_t Height);  // BTC
// CheckDimensions family.
void CheckStdDimensions(TImageFormat Format, int32_t& Width, int32_t& Height);    // unchanged
void CheckBlockDimensions(TImageFormat Format, int32_t& Width, int32_t& Height);  // up to multiples of 4

// Pixel access families, as pointed at by the descriptors.
// direct: ifA8R8G8B8
TColor32Rec GetPixel32Direct(const void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette);
void SetPixel32Direct(void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette, const TColor32Rec& Color);
TColorFPRec GetPixelFPDirect(const void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette);
void SetPixelFPDirect(void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette, const TColorFPRec& Color);
// 8-bit: ifGray8, ifA8Gray8, ifR8G8B8, ifX8R8G8B8
TColor32Rec GetPixel32Channel8Bit(const void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette);
void SetPixel32Channel8Bit(void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette,
                           const TColor32Rec& Color);
TColorFPRec GetPixelFPChannel8Bit(const void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette);
void SetPixelFPChannel8Bit(void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette,
                           const TColorFPRec& Color);
// float32: ifR32F, ifA32R32G32B32F, ifA32B32G32R32F (32-bit access is generic)
TColorFPRec GetPixelFPFloat32(const void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette);
void SetPixelFPFloat32(void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette, const TColorFPRec& Color);
// generic: every other ordinary format
TColor32Rec GetPixel32Generic(const void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette);
void SetPixel32Generic(void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette, const TColor32Rec& Color);
TColorFPRec GetPixelFPGeneric(const void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette);
void SetPixelFPGeneric(void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette, const TColorFPRec& Color);

// Family readers and writers, shared with the bulk conversions. Src/Dst point
// at one pixel; Info is that pixel's format descriptor.
TColorWordRec ReadChannelPixel(const void* Src, const TImageFormatInfo* Info);
void WriteChannelPixel(void* Dst, const TImageFormatInfo* Info, const TColorWordRec& Pix);
// Gray is a 64-bit level at full scale 2^64-1 (its top 16 bits are the
// 16-bit gray); alpha is 16-bit.
void ReadGrayPixel(const void* Src, const TImageFormatInfo* Info, uint64_t& Gray, uint16_t& Alpha);
void WriteGrayPixel(void* Dst, const TImageFormatInfo* Info, uint64_t Gray, uint16_t Alpha);
TColorFPRec ReadFloatPixel(const void* Src, const TImageFormatInfo* Info);
void WriteFloatPixel(void* Dst, const TImageFormatInfo* Info, const TColorFPRec& Pix);
uint32_t ReadIndexPixel(const void* Src, const TImageFormatInfo* Info);
void WriteIndexPixel(void* Dst, const TImageFormatInfo* Info, uint32_t Index);

// IEEE 754 binary16 <-> binary32.
float HalfToSingle(uint16_t Half);
uint16_t SingleToHalf(float Single);

// Converts one pixel through the generic float routines of both formats,
// whatever the descriptors point at. Palettes are needed by indexed formats
// only. Special (block) formats are refused with EImagingAssertion.
void ConvertOnePixel(const void* Src, void* Dst, TImageFormat SrcFormat, TImageFormat DstFormat,
                     const TColor32Rec* SrcPalette = nullptr, const TColor32Rec* DstPalette = nullptr);

// Index of the first entry equal to Color in all four channels, else of the
// first entry with the smallest sum of absolute channel differences; -1 when
// no entry is closer than the maximum distance (or there are no entries).
int32_t FindPaletteColor(const TColor32Rec* Palette, int32_t Entries, const TColor32Rec& Color);

constexpr TPixelFormatInfo BuildPixelFormatInfo(uint8_t ABits, uint8_t RBits, uint8_t GBits, uint8_t BBits) {
  auto Ones = [](uint8_t Bits) -> uint32_t { return Bits >= 32 ? 0xFFFFFFFFu : (1u << Bits) - 1; };
  auto RecDiv = [&](uint8_t Bits) -> uint8_t { return Bits == 0 ? 1 : static_cast<uint8_t>(Ones(Bits)); };
  TPixelFormatInfo P{};
  P.ABitCount = ABits;
  P.RBitCount = RBits;
  P.GBitCount = GBits;
  P.BBitCount = BBits;
  P.BShift = 0;
  P.GShift = BBits;
  P.RShift = static_cast<uint8_t>(GBits + BBits);
  P.AShift = static_cast<uint8_t>(RBits + GBits + BBits);
  P.BBitMask = Ones(BBits);
  P.GBitMask = Ones(GBits) << P.GShift;
  P.RBitMask = Ones(RBits) << P.RShift;
  P.ABitMask = P.AShift >= 32 ? 0 : Ones(ABits) << P.AShift;
  P.ARecDiv = RecDiv(ABits);
  P.RRecDiv = RecDiv(RBits);
  P.GRecDiv = RecDiv(GBits);
  P.BRecDiv = RecDiv(BBits);
  return P;
}

}  // namespace imaging
