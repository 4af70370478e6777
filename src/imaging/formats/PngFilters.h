// The row filters the frame decoder calls by itself (PngFilters.cpp); the
// others are declared in Png.h.
#pragma once

#include <cstdint>

namespace imaging {

// Unfilters an Up row into Dest, which may be Row or lie before it: each
// part of Row is read before anything is stored over it.
void UnfilterUp(uint8_t* Dest, const uint8_t* Row, const uint8_t* Prev, int64_t Length);

// Unfilters bytes [Begin, Length) of Row in place, Begin a whole number of
// pixels into it, the bytes before Begin being final already: the right part
// of a row can be unfiltered once its left part is.
void UnfilterRowFrom(uint8_t Type, uint8_t* Row, const uint8_t* Prev, int64_t Begin, int64_t Length, int32_t Bpp);

// Whether the full adaptive choice, Average included, gives rows that
// compress better than the default choice does, judged on a sample of rows.
// Average's residues win on smooth pictures (decoded JPEG) and lose on
// pictures of few exact values (decoded block textures).
bool AverageSuitsImage(const uint8_t* Bits, int64_t RowBytes, int32_t Height, int32_t Bpp);

}  // namespace imaging
