// The parts of the BC7 encoder: fitting the endpoints of one subset, rounding
// them to a mode's precision, choosing indices and packing a block
// (Bc7Encode.cpp), and the search over modes and partitions that each
// quality level makes with them (Bc7Search.cpp). Internal to the encoder.
#pragma once

#include <cstdint>

#include "Bptc.h"

namespace imaging::bc7 {

using namespace bptc;

// How the endpoints of a mode carry p-bits: none, one per subset, one per
// endpoint.
enum TPBits : int { pbNone, pbShared, pbEach };

// What fitting a subset of a mode needs to know: the channels its endpoints
// store (3, alpha then decodes as 255, or 4), their bits without the p-bit,
// and the bits of an index.
struct TModeShape {
  int Channels, ColorBits, AlphaBits, PBits, IndexBits;
};

// The single-index modes, by mode number (modes 4 and 5 have two index sets
// and are fitted channel group by channel group).
constexpr TModeShape ModeShapes[8] = {
    {3, 4, 0, pbEach, 3}, {3, 6, 0, pbShared, 3}, {3, 5, 0, pbNone, 2}, {3, 7, 0, pbEach, 2},
    {3, 5, 6, pbNone, 2}, {3, 7, 8, pbNone, 2},   {4, 7, 7, pbEach, 4}, {4, 5, 5, pbEach, 2},
};

// For endpoints of Bits (4..8) bits and a p-bit of 0 or 1 (P = 2: none), the
// code whose expansion comes nearest each 8-bit value, and that expansion.
struct TQuantEntry {
  uint8_t Code, Value;
};
struct TQuantTables {
  TQuantEntry E[9][3][256];
};
const TQuantTables& QuantTables();

// The pixels of a block or of one subset, as channel planes R, G, B, A, and
// where each one sits in the block. The planes hold Count values padded
// with zeros to a multiple of four.
struct TPixels {
  int Count = 0;
  float X[4][16];
  uint8_t Pos[16];
};

// Two endpoints as stored (codes and p-bits) and as decoded (8-bit values).
struct TEndpoints {
  uint8_t Code[2][4];
  uint8_t Value[2][4];
  uint8_t P[2];
};

// How hard a subset is fitted.
struct TEffort {
  int Refits = 1;          // least-squares passes after the first fit
  bool AllPBits = false;   // every p-bit choice measured, not the nearest rounding
  bool Exhaustive = false; // every palette entry tried for every pixel
  bool Perturb = false;    // endpoint codes moved a step while that helps
  int ForcedPBits = -1;    // >= 0: these p-bits (bit I for endpoint I) and no others
};

struct TSubsetFit {
  float Error;
  TEndpoints Ends;
  uint8_t Index[16];  // by pixel of the subset
};

struct TScalarFit {
  float Error;
  uint8_t Code[2], Value[2];
  uint8_t Index[16];
};

// A block ready to pack: endpoints by endpoint number (subset S has 2S and
// 2S + 1), indices by pixel of the block, anchors' top bits already zero.
struct TEncoded {
  int Mode = 6, Partition = 0, Rotation = 0, Selector = 0;
  uint8_t Code[6][4] = {};
  uint8_t P[6] = {};
  uint8_t Index[16] = {};
  uint8_t Index2[16] = {};
};

// Rounds float endpoints to the shape's precision; Forced >= 0 imposes the
// p-bits (bit I for endpoint I) instead of the nearest.
void QuantizeEndpoints(const TModeShape& M, const float E[2][4], TEndpoints& Out, int Forced);
// The palette the decoder builds from E, as floats, alpha included.
void BuildPalette(const TEndpoints& E, int IndexBits, float Pal[16][4]);
// Chooses each pixel's entry and returns the squared error over all four
// channels. Exhaustive tries every entry, else the projection on the line
// between the endpoints (over the first Channels channels) decides.
float SelectIndices(const TPixels& S, const TEndpoints& E, int IndexBits, int Channels, bool Exhaustive,
                    uint8_t* Index);
// The line through the pixels (over the first Channels channels) from the
// lowest to the highest projection; other channels take their mean.
void PrincipalLine(const TPixels& S, int Channels, float E[2][4]);
// The endpoints that fit the pixels best by least squares for the given
// indices; false when the indices cannot determine two endpoints.
bool LeastSquaresEndpoints(const TPixels& S, const uint8_t* Index, int IndexBits, float E[2][4]);
// Line, when given, is PrincipalLine(S, M.Channels) already at hand.
float FitSubset(const TPixels& S, const TModeShape& M, const TEffort& Effort, TSubsetFit& Fit,
                const float (*Line)[4] = nullptr);
void PerturbEndpoints(const TPixels& S, const TModeShape& M, const TEffort& Effort, TSubsetFit& Fit);
// One channel with its own index and Bits-bit endpoints without p-bits.
float FitScalar(const TPixels& S, int Channel, int Bits, int IndexBits, const TEffort& Effort, TScalarFit& Fit);

void PackBlock(const TEncoded& B, uint8_t* Out);

}  // namespace imaging::bc7
