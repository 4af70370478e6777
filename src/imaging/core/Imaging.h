// The library's entry points: operations on image records and arrays
// (creation, validation, conversion, geometry, pixels, palettes), and the
// file format framework (registry, detection, loading and saving, options).
//   Imaging.cpp             image record operations
//   ImagingFramework.cpp    file formats, registry, options, load/save
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ImagingTypes.h"
#include "ImagingUtility.h"

// ===========================================================================
// Image record operations

// ===========================================================================
// File format framework, registry and options
