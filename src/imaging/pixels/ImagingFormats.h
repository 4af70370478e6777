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
