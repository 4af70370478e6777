// The pixel format catalogue and everything that works on pixels in bulk:
// per-format access routines, conversion between formats, colour reduction,
// the block codecs and resampling. The .cpp files are split by topic:
//   ImagingFormatsCatalogue.cpp   descriptors, sizes, single-pixel access
//   ImagingFormatsConversion.cpp  family converters, Unpack*, AnyAlpha*
//   ImagingFormatsQuantizer.cpp   median-cut colour reduction
//   ImagingFormatsBlocks.cpp      DXT1/3/5, BTC, ATI1N/2N codecs
//   ImagingFormatsBlocksBPTC.cpp  BC6H and BC7 decoders
//   ImagingFormatsResampling.cpp  kernels, contributor tables, stretches
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "ImagingTypes.h"
#include "ImagingUtility.h"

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
// signed 32-bit value give 0, never a wrapped value.
int32_t GetStdPixelsSize(TImageFormat Format, int32_t Width, int32_t Height);
int32_t GetBlockPixelsSize(TImageFormat Format, int32_t Width, int32_t Height);    // DXT1/3/5, ATI1N/2N
int32_t GetQuarterPixelsSize(TImageFormat Format, int32_t Width, int32_t Height);  // BTC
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

// ===========================================================================
// Conversion and colour reduction

// Converts NumPixels pixels of one ordinary format into another. Dst must be
// zero-filled and hold NumPixels x DstInfo.BytesPerPixel bytes; DstPal must be
// zero-filled with DstInfo.PaletteEntries entries when the destination is
// indexed. SrcPal is read only for an indexed source. The routine for the pair
// of families is chosen once per call. Block formats do not come here.
// Conversion into an indexed format reduces colours with ReduceToPalette and
// the mask of QuantizeMaskOption().
void ConvertPixels(const void* Src, void* Dst, int32_t NumPixels, const TImageFormatInfo& SrcInfo,
                   const TImageFormatInfo& DstInfo, const TColor32Rec* SrcPal, TColor32Rec* DstPal);

// Bits of the Actions argument of ReduceToPalette.
constexpr uint32_t ReduceClearTable = 1;  // empty the colour hash table
constexpr uint32_t ReduceAddColors = 2;   // count the source's colours
constexpr uint32_t ReduceMakePalette = 4; // median cut into boxes, fill DstPal
constexpr uint32_t ReduceMapPixels = 8;   // write palette indices to Dst
constexpr uint32_t ReduceAll = 15;

// Median-cut colour reduction. Its colour table and boxes are process-wide and
// survive between calls (so a palette can be built from several images), which
// makes it non-reentrant: one reduction at a time in the whole process.
// MaxColors is limited to 2..4096; DstPal receives MaxColors entries.
void ReduceToPalette(int32_t NumPixels, const void* Src, void* Dst, const TImageFormatInfo& SrcInfo,
                     const TImageFormatInfo& DstInfo, int32_t MaxColors, int32_t ChannelMask,
                     TColor32Rec* DstPal, uint32_t Actions);

// The channel mask used when conversions reduce colours (default 255). The
// option table binds its numbered option to this variable.
int32_t& QuantizeMaskOption();

// Expand 1-bit (most significant bit first) and 4-bit (high nibble first)
// rows of SrcRowBytes bytes into one byte per pixel, Width x Height.
void Unpack1BitPixels(const void* Src, void* Dst, int32_t Width, int32_t Height, int32_t SrcRowBytes);
void Unpack4BitPixels(const void* Src, void* Dst, int32_t Width, int32_t Height, int32_t SrcRowBytes);

// True when any of NumPixels values has a bit of its alpha part set: 16-bit
// values with the top bit, 32-bit values with a non-zero top byte.
bool AnyAlpha16(int32_t NumPixels, const void* Data);
bool AnyAlpha32(int32_t NumPixels, const void* Data);

// ===========================================================================
// Block-compressed formats
//
// Six formats store 4x4 pixel blocks and have no per-pixel access. A block
// stream runs block row by block row, left to right, nothing between blocks.
// ifDXT1, ifDXT3, ifDXT5 and ifATI2N decode to ifA8R8G8B8; ifBTC and ifATI1N
// decode to ifGray8.

// Bytes of one 4x4 block of a special format, 0 for ordinary formats.
int32_t BlockFormatBytes(TImageFormat Format);

// Decodes the block stream Image.Bits into DstBits, a pixel buffer of
// Image.Width x Image.Height pixels in the format's decoded form. Format
// selects the decoder. The stream must hold GetPixelsSize(Format, Width,
// Height) bytes; partial blocks at the right and bottom edges are clipped.
void DecompressBlocks(const TImageData& Image, void* DstBits, TImageFormat Format);

// Encodes SrcBits (Image.Width x Image.Height pixels in the decoded form) into
// the already allocated block stream Image.Bits. Edge blocks of dimensions that
// are not multiples of 4 repeat the last column and row.
void CompressBlocks(const void* SrcBits, TImageData& Image, TImageFormat Format);

// Converts Image in place when its format or the target format is special;
// called by ConvertImageData instead of the ordinary family conversion. On an
// exception the image keeps its old contents.
void ConvertBlockFormat(TImageData& Image, const TImageFormatInfo& SrcInfo,
                        const TImageFormatInfo& DstInfo);

// The single-block kernels behind the codecs: one block in, Pitch-addressed
// rows out (Pitch in bytes). Decoded pixels are ifA8R8G8B8 (32-bit) or ifGray8.
void DecodeDXT1Block(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch);
void DecodeDXT3Block(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch);
void DecodeDXT5Block(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch);
void DecodeBTCBlock(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch);
void DecodeATI1NBlock(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch);
void DecodeATI2NBlock(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch);

// The decoders come in kernel sets that give identical pixels: portable
// integer code, SSE2 and SSSE3. The best set the processor supports is used
// unless a lower one is forced (tests compare the sets this way).
enum TBlockKernels : int32_t { bkPortable, bkSSE2, bkSSSE3, bkBest };
void ForceBlockKernels(TBlockKernels Kernels);
TBlockKernels ActiveBlockKernels();

// BC7 and BC6H, the block formats of DX10 textures. They have no catalogue
// entry of their own: the DDS reader decodes them at load, BC7 to
// ifA8R8G8B8 and BC6H to ifA16B16G16R16F (alpha 1.0). A block is 16 bytes;
// the image decoders take ceil(Width / 4) x ceil(Height / 4) blocks and
// clip the edge blocks to Width x Height pixels of Width-pixel rows.
namespace imaging {
void DecodeBC7Block(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch);
void DecodeBC6HBlock(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch, bool Signed);
void DecodeBC7Image(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height);
void DecodeBC6HImage(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height, bool Signed);
}  // namespace imaging

// ===========================================================================
// Resampling

using TKernelFunction = float (*)(float X);

// Index into SamplingKernels / SamplingKernelRadii.
enum TSamplingKernel : int32_t {
  skBox = 0,
  skLinear = 1,
  skCosine = 2,
  skHermite = 3,
  skQuadratic = 4,
  skGaussian = 5,
  skSpline = 6,
  skLanczos = 7,
  skMitchell = 8,
  skCatmullRom = 9,
};
constexpr int32_t SamplingKernelCount = 10;

// Constant data: usable from any initialiser.
extern const TKernelFunction SamplingKernels[SamplingKernelCount];
extern const float SamplingKernelRadii[SamplingKernelCount];

struct TPointRec {
  int32_t Pos;   // absolute source column or row
  float Weight;
};
using TCluster = std::vector<TPointRec>;    // contributors of one destination pixel
using TMappingTable = std::vector<TCluster>;  // one cluster per destination column/row

// Maps destination DstLow..DstHigh-1 onto source SrcLow..SrcHigh-1. SrcSize
// (the whole source extent) matters only with Wrap. Map is cleared first.
void BuildContributorTable(int32_t DstLow, int32_t DstHigh, int32_t SrcLow, int32_t SrcHigh, int32_t SrcSize,
                           TKernelFunction Kernel, float Radius, bool Wrap, TMappingTable& Map);
// Smallest and largest Pos in a non-empty Map; an empty Map leaves both as they are.
void ContributorRange(const TMappingTable& Map, int32_t& MinPos, int32_t& MaxPos);

// Both need Src and Dst in the same, non-special format and rectangles
// already clipped to their images; ResampleRect also refuses indexed formats.
void ResampleRect(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight,
                  TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight,
                  int32_t KernelIndex, bool Wrap);
void PointSampleRect(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight,
                     TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight);
