// Deflating image data on every core (PngDeflate.cpp). The inflate paths and
// the one-shot helpers are declared in Png.h.
#pragma once

#include <cstdint>

#include "PlatformStreams.h"

namespace imaging {

// The stored rows of an image (filter type byte and filtered bytes), made
// on demand: the compressor asks for each row once, and for up to a window's
// worth of rows twice, from several threads at once.
class TRowSource {
 public:
  virtual ~TRowSource() = default;
  // Bytes of scratch memory that one call of StoreRow may use.
  virtual int64_t ScratchBytes() const = 0;
  // Writes the stored bytes of row Y into Out.
  virtual void StoreRow(int32_t Y, uint8_t* Out, uint8_t* Scratch) const = 0;
};

// Compresses Height rows of RowBytes stored bytes each into one zlib stream
// at Level (0..9) and appends it to Out. Strips of rows are deflated in
// parallel; the stream depends on the rows, the level and FilteredRows only,
// never on the number of threads. FilteredRows selects the deflate strategy
// that suits rows filtered other than with None.
void DeflateRows(const TRowSource& Rows, int64_t RowBytes, int32_t Height, int32_t Level, bool FilteredRows,
                 TMemoryStream& Out);

}  // namespace imaging
