// The library's entry points in one include: the image record, the
// operations on it and the file format framework.
//   ImagingRecord.h      record, allocation, validity, owners (record/)
//   ImagingOperations.h  convert, resize, copy, rotate, pixels (core/)
//   ImagingFramework.h   formats, registry, load/save, options (io/)
#pragma once

#include "ImagingFramework.h"
#include "ImagingOperations.h"
#include "ImagingRecord.h"

namespace imaging {

}  // namespace imaging
