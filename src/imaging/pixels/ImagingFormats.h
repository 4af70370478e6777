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
