// Operations on image records: conversion between pixel formats (block
// formats included), geometry, single pixels and palettes.
#pragma once

#include <cstdint>

#include "Record.h"

namespace imaging {

// Results as for the record: false for "nothing to do" or an invalid image,
// EImagingError for a failure part-way, EImagingAssertion naming "Imaging"
// for a violated precondition.

bool ConvertImageData(TImageData& Image, TImageFormat Target);
// The result of ConvertImageData on a copy of Src, made without the copy:
// Dst (whose old contents are not released) receives a new image, Src is
// unchanged. False when Src is invalid.
bool ConvertImageDataTo(const TImageData& Src, TImageFormat Target, TImageData& Dst);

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

// Replaces whatever follows Images[0] with its mipmap levels, down to 1x1 or
// Levels images in all (0 for the whole chain). Each level halves the one
// above (a side of 1 stays 1); formats whose channels are all 8-bit average
// 2x2 blocks, rounding halves up, and an odd last row or column is dropped;
// other formats are resized bilinearly. False when Images[0] is invalid.
bool BuildMipMapChain(TDynImageDataArray& Images, int32_t Levels = 0);

// Single pixels; X and Y must lie inside the image, which must not be special.
TColor32Rec ReadPixel32(const TImageData& Image, int32_t X, int32_t Y);
void WritePixel32(TImageData& Image, int32_t X, int32_t Y, const TColor32Rec& Color);
TColorFPRec ReadPixelFP(const TImageData& Image, int32_t X, int32_t Y);
void WritePixelFP(TImageData& Image, int32_t X, int32_t Y, const TColorFPRec& Color);

// Palettes (FindPaletteColor is declared with the catalogue in
// Pixels.h, whose indexed pixel writer needs it).
void FillGrayPalette(PPalette32 Palette, int32_t Entries);
void FillBitfieldPalette(PPalette32 Palette, int32_t Entries, uint8_t RBits, uint8_t GBits, uint8_t BBits,
                         uint8_t Alpha = 255);
void SwapPaletteChannels(PPalette32 Palette, int32_t Entries, int32_t SrcChannel, int32_t DstChannel);

// Converts Image in place when its format or the target format is special;
// called by ConvertImageData instead of the ordinary family conversion. On an
// exception the image keeps its old contents. A block image converts as its
// picture (ImageVisibleWidth x ImageVisibleHeight): an ordinary result has
// the picture's size, a block result records it over storage padded to
// whole blocks, never a stretched picture.
void ConvertBlockFormat(TImageData& Image, const TImageFormatInfo& SrcInfo,
                        const TImageFormatInfo& DstInfo);
// Encodes Src into Dst (a new image; Dst's old contents are released) when
// Src is already in the block format's decoded form; false, with Dst
// untouched, otherwise. Dst's storage is rounded up to whole blocks and
// records Src's size as its picture's size.
bool EncodeBlocksFrom(const TImageData& Src, const TImageFormatInfo& DstInfo, TImageData& Dst);

}  // namespace imaging
