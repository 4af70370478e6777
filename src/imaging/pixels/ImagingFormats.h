// The pixel format catalogue and everything that works on pixels in bulk:
// per-format access routines, conversion between formats, colour reduction,
// the block codecs and resampling. The .cpp files are split by topic:
//   ImagingFormatsCatalogue.cpp   descriptors, sizes, single-pixel access
//   ImagingFormatsConversion.cpp  family converters, Unpack*, AnyAlpha*
//   ImagingFormatsQuantizer.cpp   median-cut colour reduction
//   ImagingFormatsBlocks.cpp      DXT1/3/5, BTC, ATI1N/2N codecs
//   ImagingFormatsResampling.cpp  kernels, contributor tables, stretches
#pragma once

#include <cstdint>
#include <vector>

#include "ImagingTypes.h"
#include "ImagingUtility.h"

// ===========================================================================
// Catalogue and single-pixel access

// ===========================================================================
// Conversion and colour reduction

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

// ===========================================================================
// Resampling
