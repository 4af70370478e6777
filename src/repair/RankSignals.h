// The picture signals of the resolution ranking: the top levels decoded into
// units (pixels, or 4x4 blocks with the pixel rows their seams are judged
// on) and the measures every candidate width is scored with. Used by
// Rank.cpp only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "Imaging.h"

namespace ranking {

// How the surfaces follow each other in the data.
struct TLayout {
  imaging::TImageFormat Format = imaging::ifUnknown;
  bool Block = false;
  int64_t UnitBytes = 0;  // one pixel, or one 4x4 block
  int32_t BytesPerPixel = 0;
  bool Linear = true;  // the header's size field is level 0's byte count, not a row pitch
  bool Volume = false, Cube = false;
  int64_t MipMaps = 0, Depth = 0;
  int64_t ImageCount = 1;
  // The stored format as people know it ("BC7", "DXT1").
  std::string Name;
  // For units the converters cannot read as they are stored (Format then
  // only gives their sizes): Count units to ARGB, a strip 4 * Count pixels
  // wide and 4 high for blocks, a row of Count pixels otherwise.
  std::function<void(const uint8_t* Units, int64_t Count, uint32_t* Argb)> DecodeStrip;
};

struct TUnits {
  int64_t Count = 0;
  std::vector<uint32_t> Mean;    // per unit: the pixel, or the block's mean
  std::vector<uint32_t> Top;     // blocks: 4 pixels of the first row
  std::vector<uint32_t> Bottom;  // blocks: 4 pixels of the last row
};

// The grid a candidate cuts a level into: units per row and rows.
struct TGrid {
  int64_t Across = 0, Down = 0;
};

TGrid GridAt(const TLayout& L, int64_t Width, int64_t Height);

// Decodes Count units from Data through the library's own converters.
// WithRows keeps the first and last pixel row of every block.
void DecodeUnits(const uint8_t* Data, int64_t Count, const TLayout& L, bool WithRows, TUnits& Out);

// Per block, the middle of its colour (and alpha) endpoints, read without
// decoding; empty for formats without such endpoints.
std::vector<uint32_t> BlockEndpoints(const uint8_t* Data, int64_t Count, const TLayout& L);

// What the pairs one row apart at a candidate width say: their mean
// difference; Worst, the same or higher where the rows would join if the
// width were a piece of a wider one (see MeasureLag); and Copies, the share
// of the rows with detail (a unit differing from its right-hand neighbour)
// that match the row below exactly: whole rows of detail copied are what a
// picture repeated at that width gives, and what real neighbours seldom do.
struct TRowMeasure {
  double Mean = -1;  // -1: not measured (too narrow, or fewer than two rows)
  double Worst = -1;
  double Copies = 0;
};

// Periods: a mask of the K (bit K, for K = 2, 3, 4, 8) for which the width
// times K is a candidate too, so that the width may be a K-th of it.
//
// Level 0's rows: pixels directly, blocks by the seam between a block's last
// pixel row and the first row of the block below.
TRowMeasure MeasureRows(const TUnits& U0, const TLayout& L, TGrid G, uint32_t Periods);
// The block endpoints of vertically neighbouring blocks.
TRowMeasure MeasureEndpointRows(const std::vector<uint32_t>& Endpoints, TGrid G, uint32_t Periods);

// Two candidate widths compared on the same places of level 0: per unit,
// the log of how much rougher its pair at B is than its pair at A (blocks:
// by their seams), averaged; positive when A is smoother. When one width is
// K times the other, only the rows of the narrower one where the wider one
// would wrap (rows K-1 modulo K) take part: there the narrower width pairs
// true neighbours if it is right and the ends of two true rows if the wider
// one is, while the wider one pairs rows K apart or true neighbours, so
// neither side is favoured by a picture smoother along its rows than down
// them. Error is the standard error of Mean from batches of rows, so that a
// lead made by a few busy places counts for less than one found all over.
struct TDuel {
  double Mean = 0;
  double Error = 0;
  int64_t Pairs = 0;  // 0: nothing to compare (one width has a single row)
};

TDuel DuelRows(const TUnits& U0, const TLayout& L, TGrid A, TGrid B);

// The mean difference between level 1 and the 2x2 reduction of level 0
// cut at the same candidate; -1 when too little of either is there.
double MipMatch(const TUnits& U0, const TUnits& U1, TGrid G0, TGrid G1);

}  // namespace ranking
