// Everything that works on pixels in bulk: conversion between formats, colour
// reduction, the block codecs and resampling, over the pixel format
// catalogue (Catalogue.h, included here). The .cpp files are split by
// topic:
//   Conversion.cpp         family converters, Unpack*, AnyAlpha*
//   ConversionVectors.cpp  their vector bodies
//   Quantizer.cpp          median-cut colour reduction
//   BlockDecode.cpp        DXT1/3/5, BTC, ATI1N/2N decoders
//   BlockEncode.cpp        their encoders
//   Bc7Decode.cpp          BC7 decoder
//   Bc6hDecode.cpp         BC6H decoder
//   Bc7Encode.cpp          BC7 encoder: fitting and packing
//   Bc7Search.cpp          BC7 encoder: modes and partitions per level
//   Bc6hEncode.cpp         BC6H encoder
//   Resampling.cpp         kernels, contributor tables, stretches
#pragma once

#include <cstdint>
#include <vector>

#include "Catalogue.h"
#include "Types.h"
#include "Utility.h"

namespace imaging {

// ===========================================================================
// Conversion and colour reduction

// Converts NumPixels pixels of one ordinary format into another. Dst must
// hold NumPixels x DstInfo.BytesPerPixel bytes, zero-filled unless
// ConversionTraits says the pair fills its target; DstPal must be
// zero-filled with DstInfo.PaletteEntries entries when the destination is
// indexed. SrcPal is read only for an indexed source. The routine for the pair
// of families is chosen once per call. Block formats do not come here.
// Conversion into an indexed format reduces colours with ReduceToPalette and
// the mask of QuantizeMask().
void ConvertPixels(const void* Src, void* Dst, int64_t NumPixels, const TImageFormatInfo& SrcInfo,
                   const TImageFormatInfo& DstInfo, const TColor32Rec* SrcPal, TColor32Rec* DstPal);
// What the pair's loop allows the caller who manages the memory: InPlace,
// Dst may equal Src (both formats have the same size and no pixel is read
// after its bytes were written); FillsTarget, every byte of Dst is written,
// so Dst need not be zero-filled.
struct TConversionTraits {
  bool InPlace = false;
  bool FillsTarget = false;
};
TConversionTraits ConversionTraits(const TImageFormatInfo& SrcInfo, const TImageFormatInfo& DstInfo);
// The same through the family loops alone, without the dedicated loops of the
// common pairs: the reference whose bytes those loops reproduce.
void ConvertPixelsGeneral(const void* Src, void* Dst, int64_t NumPixels, const TImageFormatInfo& SrcInfo,
                          const TImageFormatInfo& DstInfo, const TColor32Rec* SrcPal, TColor32Rec* DstPal);

// Bits of the Actions argument of ReduceToPalette.
constexpr uint32_t ReduceClearTable = 1;  // empty the colour hash table
constexpr uint32_t ReduceAddColors = 2;   // count the source's colours
constexpr uint32_t ReduceMakePalette = 4; // median cut into boxes, fill DstPal
constexpr uint32_t ReduceMapPixels = 8;   // write palette indices to Dst
constexpr uint32_t ReduceAll = 15;

// Median-cut colour reduction. Its colour table and boxes belong to the calling
// thread and survive between its calls (so a palette can be built from several
// images); reductions on different threads never meet.
// MaxColors is limited to 2..4096; DstPal receives MaxColors entries.
void ReduceToPalette(int64_t NumPixels, const void* Src, void* Dst, const TImageFormatInfo& SrcInfo,
                     const TImageFormatInfo& DstInfo, int32_t MaxColors, int32_t ChannelMask,
                     TColor32Rec* DstPal, uint32_t Actions);

// The channel mask used when conversions reduce colours (default 255). The
// option table binds its numbered option to this variable: the default
// context's setting.
int32_t& QuantizeMaskOption();
// The mask in force on the calling thread: an operation's own while a
// TQuantizeMaskScope is open, else the default.
int32_t QuantizeMask();
class TQuantizeMaskScope {
 public:
  explicit TQuantizeMaskScope(int32_t Mask);
  ~TQuantizeMaskScope();
  TQuantizeMaskScope(const TQuantizeMaskScope&) = delete;
  TQuantizeMaskScope& operator=(const TQuantizeMaskScope&) = delete;

 private:
  int32_t FPrevious;
};

// Expand 1-bit (most significant bit first) and 4-bit (high nibble first)
// rows of SrcRowBytes bytes into one byte per pixel, Width x Height.
void Unpack1BitPixels(const void* Src, void* Dst, int32_t Width, int32_t Height, int32_t SrcRowBytes);
void Unpack4BitPixels(const void* Src, void* Dst, int32_t Width, int32_t Height, int32_t SrcRowBytes);

// True when any of NumPixels values has a bit of its alpha part set: 16-bit
// values with the top bit, 32-bit values with a non-zero top byte.
bool AnyAlpha16(int64_t NumPixels, const void* Data);
bool AnyAlpha32(int64_t NumPixels, const void* Data);

// ===========================================================================
// Block-compressed formats
//
// Six formats store 4x4 pixel blocks and have no per-pixel access. A block
// stream runs block row by block row, left to right, nothing between blocks.
// ifDXT1, ifDXT3, ifDXT5 and ifATI2N decode to ifA8R8G8B8; ifBTC and ifATI1N
// decode to ifGray8.

// DXT endpoints are 5:6:5 colours. Every decoder, encoder and summary of
// them expands a code the same way, by truncating division: the 5-bit 16
// becomes 131 and the 6-bit 32 becomes 129, one below what bit replication
// would give.
struct TRgb8 {
  uint32_t R, G, B;
};
constexpr uint32_t Expand5(uint32_t Code) { return Code * 255 / 31; }
constexpr uint32_t Expand6(uint32_t Code) { return Code * 255 / 63; }
constexpr TRgb8 Expand565(uint32_t Color) {
  return TRgb8{Expand5((Color >> 11) & 31), Expand6((Color >> 5) & 63), Expand5(Color & 31)};
}

// Bytes of one 4x4 block of a special format, 0 for ordinary formats.
int32_t BlockFormatBytes(TImageFormat Format);

// Decodes the picture of the block stream Image.Bits into DstBits, a pixel
// buffer of ImageVisibleWidth x ImageVisibleHeight pixels (the picture, not
// the padded storage) in the format's decoded form. Format selects the
// decoder. The stream must hold GetPixelsSize(Format, Width, Height) bytes;
// partial blocks at the right and bottom edges are clipped.
void DecompressBlocks(const TImageData& Image, void* DstBits, TImageFormat Format);

// Encodes SrcBits (a picture of ImageVisibleWidth x ImageVisibleHeight pixels
// in the decoded form) into the already allocated block stream Image.Bits.
// Edge blocks that stick out of the picture repeat its last column and row:
// the padding is filled, the picture never stretched.
void CompressBlocks(const void* SrcBits, TImageData& Image, TImageFormat Format);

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
void DecodeBC7Block(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch);
void DecodeBC6HBlock(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch, bool Signed);
void DecodeBC7Image(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height);
void DecodeBC6HImage(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height, bool Signed);

// The encoders of both, at three levels: fast (a few modes, little search),
// normal (BC7: every mode, the likeliest partition of each; BC6H: every
// partition), best (more partitions and modes, every p-bit choice and
// rotation, endpoints refined step by step). Images: Width x Height pixels (ifA8R8G8B8 for BC7,
// ifA16B16G16R16F for BC6H) into ceil(Width / 4) x ceil(Height / 4) blocks,
// edge blocks repeating the last column and row, on every core; the stream
// does not depend on the number of threads. Every block decodes with the
// decoders above to the pixels the encoder measured.
enum TBptcQuality : int32_t { bqFast = 0, bqNormal = 1, bqBest = 2 };
void EncodeBC7Block(const uint32_t Px[16], uint8_t* Out, TBptcQuality Quality);
void EncodeBC7Image(const uint8_t* Src, int32_t Width, int32_t Height, uint8_t* Dst, TBptcQuality Quality);
// Px: 16 pixels of R, G, B, A halves (alpha is not stored). Unsigned BC6H
// makes negative values 0; both make values beyond the largest finite half
// that half and not-a-number 0.
void EncodeBC6HBlock(const uint16_t Px[64], uint8_t* Out, bool Signed, TBptcQuality Quality);
void EncodeBC6HImage(const uint8_t* Src, int32_t Width, int32_t Height, uint8_t* Dst, bool Signed,
                     TBptcQuality Quality);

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

}  // namespace imaging
