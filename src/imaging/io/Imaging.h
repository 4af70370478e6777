// The library's entry points in one include: the image record, the
// operations on it and the file format framework.
//   Record.h      record, allocation, validity, owners (record/)
//   Operations.h  convert, resize, copy, rotate, pixels (core/)
//   FileFormat.h   formats, registry, load/save, options (io/)
#pragma once

#include "FileFormat.h"
#include "Operations.h"
#include "Record.h"

namespace imaging {

}  // namespace imaging
