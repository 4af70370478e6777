// The BC7 encoder's search: which modes, partitions and rotations each
// quality level tries on a block, and whole images on every core.
//
// Blocks of one colour take mode 5 with endpoints from tables that hit every
// 8-bit value exactly. Other blocks start with mode 6 (one subset, the
// finest endpoints and 16 palette entries), the best single encoding for
// smooth areas. Partitioned modes are tried on the partitions whose subsets
// lie nearest a straight line each; modes 4 and 5 give one channel (alpha,
// or with a rotation a colour channel) an index of its own. Opaque blocks
// skip the modes that store alpha with the colour's index; blocks with alpha
// skip the modes that store none.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Bc7Encode.h"
#include "BlockImages.h"
#include "Threads.h"

namespace imaging {

namespace bc7 {
namespace {

// How a quality level searches.
struct TSearch {
  TEffort Fit;
  int Partitions2;   // partitions of two subsets encoded per mode (by rank)
  int Partitions3;   // partitions of three subsets
  bool Modes0123;    // the opaque partitioned modes and mode 2's 3 subsets
  bool Mode7;
  bool Modes45;      // rotation 0 on blocks with alpha
  bool Rotations;    // rotations 1..3 of modes 4 and 5
  float GoodEnough;  // an error at or below this ends the search (normal: a
                     // quarter of a step squared per value, where the
                     // partitioned modes gain nothing visible)
  bool Mode3;        // mode 3 beside mode 1 on the ranked partitions
  float CoarseFrom;  // modes 0, 2 and 7 only above this error
};

constexpr TSearch Searches[3] = {
    // fast: modes 4 and 5, and mode 1 or 7 on the best-ranked partition,
    // only where mode 6 leaves more than about 2 per value
    {{1, false, false, false}, 1, 0, true, true, true, false, 200.0f, false, 400.0f},
    // normal: modes 0, 2 and 7, whose endpoints are coarse, pay only where
    // the block holds distinct groups of colours, which leave an error of
    // more than about 2.5 per value in the other modes
    {{1, false, false, false}, 1, 1, true, true, true, false, 16.0f, true, 400.0f},
    // best
    {{3, true, true, true}, 8, 6, true, true, true, true, 0.0f, true, 0.0f},
};

void LoadBlock(const uint32_t Px[16], TPixels& P) {
  P.Count = 16;
  for (int I = 0; I < 16; ++I) {
    P.X[0][I] = float((Px[I] >> 16) & 255);
    P.X[1][I] = float((Px[I] >> 8) & 255);
    P.X[2][I] = float(Px[I] & 255);
    P.X[3][I] = float(Px[I] >> 24);
    P.Pos[I] = uint8_t(I);
  }
}

// The pixels of subset S of a partition (subset of pixel K at bits 2K).
void GatherSubset(const TPixels& Block, uint32_t Subsets, int S, TPixels& Out) {
  Out.Count = 0;
  for (int K = 0; K < 16; ++K) {
    if (int(Subsets >> (2 * K) & 3) != S) continue;
    for (int C = 0; C < 4; ++C) Out.X[C][Out.Count] = Block.X[C][K];
    Out.Pos[Out.Count++] = uint8_t(K);
  }
  // Index selection reads the planes four pixels at a time.
  for (int I = Out.Count; I < ((Out.Count + 3) & ~3); ++I)
    for (int C = 0; C < 4; ++C) Out.X[C][I] = 0.0f;
}

uint32_t SubsetsOf(int Subsets, int Partition) {
  return Subsets == 1 ? 0 : Subsets == 2 ? Partition2[Partition] : Partition3[Partition];
}

int AnchorOf(int Subsets, int Partition, int S) {
  if (S == 0) return 0;
  if (Subsets == 2) return Anchor2[Partition];
  return S == 1 ? Anchor3a[Partition] : Anchor3b[Partition];
}

// Encodes the block in a mode with one index set (0, 1, 2, 3, 6, 7) and the
// given partition; returns the error.
// Line, for a mode of one subset, is the block's principal line if known.
float EncodeSingleIndex(const TPixels& Block, int Mode, int Partition, const TEffort& Effort, TEncoded& Out,
                        const float (*Line)[4] = nullptr) {
  const TBC7Mode& M = BC7Modes[Mode];
  const TModeShape& Shape = ModeShapes[Mode];
  const uint32_t Subsets = SubsetsOf(M.Subsets, Partition);
  const int Top = 1 << (Shape.IndexBits - 1);
  Out.Mode = Mode;
  Out.Partition = Partition;
  Out.Rotation = Out.Selector = 0;
  float Error = 0.0f;
  for (int S = 0; S < M.Subsets; ++S) {
    TPixels Sub;
    GatherSubset(Block, Subsets, S, Sub);
    TSubsetFit Fit;
    Error += FitSubset(Sub, Shape, Effort, Fit, M.Subsets == 1 ? Line : nullptr);
    // The anchor's index must have its top bit clear: the palette is
    // symmetric, so swapping the endpoints and mirroring the indices gives
    // the same pixels.
    const int Anchor = AnchorOf(M.Subsets, Partition, S);
    bool Swap = false;
    for (int I = 0; I < Sub.Count; ++I)
      if (Sub.Pos[I] == Anchor) Swap = Fit.Index[I] >= Top;
    for (int E = 0; E < 2; ++E) {
      const int From = Swap ? 1 - E : E;
      std::memcpy(Out.Code[2 * S + E], Fit.Ends.Code[From], 4);
      Out.P[2 * S + E] = Fit.Ends.P[From];
    }
    for (int I = 0; I < Sub.Count; ++I)
      Out.Index[Sub.Pos[I]] = uint8_t(Swap ? 2 * Top - 1 - Fit.Index[I] : Fit.Index[I]);
  }
  return Error;
}

// Modes 4 and 5: Rotation puts channel 3 - Rotation of [B, G, R] (1: red,
// 2: green, 3: blue) in the alpha slot and alpha in its place; the three
// colour slots share one index, the alpha slot has its own. Selector 1
// (mode 4) gives the colour the 3-bit index. The colour's principal line
// depends on the rotation alone: Line keeps it, Known says it is there.
float EncodeSeparateIndex(const TPixels& Block, int Mode, int Rotation, int Selector, const TEffort& Effort,
                          TEncoded& Out, float Line[2][4], bool& Known) {
  const TBC7Mode& M = BC7Modes[Mode];
  TPixels Colour = Block;
  if (Rotation != 0) {
    const int Channel = Rotation - 1;  // R, G, B planes
    std::memcpy(Colour.X[Channel], Block.X[3], sizeof(Colour.X[0]));
    std::memcpy(Colour.X[3], Block.X[Channel], sizeof(Colour.X[0]));
  }
  TPixels Scalar = Colour;
  // The colour fit sees alpha 255 decoded from 255: only its three channels count.
  for (int I = 0; I < 16; ++I) Colour.X[3][I] = 255.0f;
  const int ColourIndexBits = Selector ? M.IndexBits2 : M.IndexBits;
  const int ScalarIndexBits = Selector ? M.IndexBits : M.IndexBits2;
  const TModeShape Shape{3, M.ColorBits, 0, pbNone, ColourIndexBits};
  TSubsetFit Fit;
  TScalarFit AlphaFit;
  if (!Known) PrincipalLine(Colour, 3, Line);
  Known = true;
  const float Error = FitSubset(Colour, Shape, Effort, Fit, Line) +
                      FitScalar(Scalar, 3, M.AlphaBits, ScalarIndexBits, Effort, AlphaFit);
  Out.Mode = Mode;
  Out.Partition = 0;
  Out.Rotation = Rotation;
  Out.Selector = Selector;
  const int CTop = 1 << (ColourIndexBits - 1), ATop = 1 << (ScalarIndexBits - 1);
  const bool SwapColour = Fit.Index[0] >= CTop, SwapAlpha = AlphaFit.Index[0] >= ATop;
  for (int E = 0; E < 2; ++E) {
    std::memcpy(Out.Code[E], Fit.Ends.Code[SwapColour ? 1 - E : E], 3);
    Out.Code[E][3] = AlphaFit.Code[SwapAlpha ? 1 - E : E];
  }
  uint8_t* ColourIndex = Selector ? Out.Index2 : Out.Index;
  uint8_t* AlphaIndex = Selector ? Out.Index : Out.Index2;
  for (int K = 0; K < 16; ++K) {
    ColourIndex[K] = uint8_t(SwapColour ? 2 * CTop - 1 - Fit.Index[K] : Fit.Index[K]);
    AlphaIndex[K] = uint8_t(SwapAlpha ? 2 * ATop - 1 - AlphaFit.Index[K] : AlphaFit.Index[K]);
  }
  return Error;
}

// ---------------------------------------------------------------------------
// Blocks of one colour

// For every 8-bit value, 7-bit endpoint codes whose 2-bit palette entry 1
// (weight 21) decodes to exactly that value: mode 5 then stores any colour
// without error, its alpha in 8 bits anyway.
struct TSolidEntry {
  uint8_t Low, High;
};
struct TSolidTable {
  TSolidEntry E[256];
};

const TSolidTable& SolidTable() {
  static const TSolidTable Table = [] {
    TSolidTable T{};
    int Best[256];
    for (int& B : Best) B = 1 << 30;
    for (int A = 0; A < 128; ++A)
      for (int B = 0; B < 128; ++B) {
        const int VA = int(Expand8(uint32_t(A), 7)), VB = int(Expand8(uint32_t(B), 7));
        const int V = ((64 - 21) * VA + 21 * VB + 32) >> 6;
        const int Spread = A > B ? A - B : B - A;  // nearer codes filter more gently
        if (Spread < Best[V]) {
          Best[V] = Spread;
          T.E[V] = TSolidEntry{uint8_t(A), uint8_t(B)};
        }
      }
    return T;
  }();
  return Table;
}

void EncodeSolid(uint32_t Pixel, TEncoded& Out) {
  const TSolidTable& T = SolidTable();
  Out.Mode = 5;
  Out.Partition = Out.Rotation = Out.Selector = 0;
  const int Channels[3] = {int(Pixel >> 16 & 255), int(Pixel >> 8 & 255), int(Pixel & 255)};
  for (int C = 0; C < 3; ++C) {
    Out.Code[0][C] = T.E[Channels[C]].Low;
    Out.Code[1][C] = T.E[Channels[C]].High;
  }
  Out.Code[0][3] = Out.Code[1][3] = uint8_t(Pixel >> 24);
  for (int K = 0; K < 16; ++K) {
    Out.Index[K] = 1;
    Out.Index2[K] = 0;
  }
}

// ---------------------------------------------------------------------------
// Partition ranking

// What ranking needs of a set of pixels: their count, channel sums and sums
// of channel products (RR, RG, RB, RA, GG, GB, GA, BB, BA, AA), padded to 16
// floats.
struct alignas(16) TMoments {
  float V[16];
};
constexpr int ProductIndex[4][4] = {{5, 6, 7, 8}, {6, 9, 10, 11}, {7, 10, 12, 13}, {8, 11, 13, 14}};

inline void AddMoments(const TMoments& A, const TMoments& B, TMoments& Out) {
  // Through a local: Out may be A or B, which would keep the sums scalar.
  TMoments Sum;
  for (int I = 0; I < 16; ++I) Sum.V[I] = A.V[I] + B.V[I];
  Out = Sum;
}

// The moments of every subset of each group of four pixels (pixels 4G to
// 4G + 3, subset K holding pixel 4G + J where bit J of K is set), so that a
// subset of the block is the sum of four table entries.
struct TMomentTables {
  TMoments Group[4][16];
  TMoments Total;
};

void BuildMomentTables(const TPixels& Block, TMomentTables& T) {
  TMoments Pixel[16];
  for (int K = 0; K < 16; ++K) {
    float* V = Pixel[K].V;
    V[0] = 1.0f;
    for (int A = 0; A < 4; ++A) {
      V[1 + A] = Block.X[A][K];
      for (int B = A; B < 4; ++B) V[ProductIndex[A][B]] = Block.X[A][K] * Block.X[B][K];
    }
    V[15] = 0.0f;
  }
  for (int G = 0; G < 4; ++G) {
    std::memset(&T.Group[G][0], 0, sizeof(TMoments));
    for (int K = 1; K < 16; ++K) AddMoments(T.Group[G][K & (K - 1)], Pixel[4 * G + __builtin_ctz(K)], T.Group[G][K]);
  }
  AddMoments(T.Group[0][15], T.Group[1][15], T.Total);
  TMoments Upper;
  AddMoments(T.Group[2][15], T.Group[3][15], Upper);
  AddMoments(T.Total, Upper, T.Total);
}

inline void SubsetMoments(const TMomentTables& T, uint32_t Mask, TMoments& Out) {
  TMoments Low, High;
  AddMoments(T.Group[0][Mask & 15], T.Group[1][Mask >> 4 & 15], Low);
  AddMoments(T.Group[2][Mask >> 8 & 15], T.Group[3][Mask >> 12 & 15], High);
  AddMoments(Low, High, Out);
}

// How far the pixels lie from the line through them, estimated: the trace of
// their covariance C less |C v|, v the block's principal axis (unit length).
// |C v| lies between v C v and the largest eigenvalue, so the estimate is
// exact when the subset varies along v and errs towards more elsewhere.
// (LineResiduals below computes it for four sets at once.)

// The pixels of subsets 1 and 2 of every partition as bit masks.
struct TSubsetMasks {
  uint16_t Two[64];
  uint16_t Three[64][2];
};

constexpr TSubsetMasks MakeSubsetMasks() {
  TSubsetMasks M{};
  for (int P = 0; P < 64; ++P)
    for (int K = 0; K < 16; ++K) {
      if ((Partition2[P] >> (2 * K) & 3) == 1) M.Two[P] |= uint16_t(1 << K);
      const uint32_t S = Partition3[P] >> (2 * K) & 3;
      if (S == 1) M.Three[P][0] |= uint16_t(1 << K);
      if (S == 2) M.Three[P][1] |= uint16_t(1 << K);
    }
  return M;
}
constexpr TSubsetMasks SubsetMasks = MakeSubsetMasks();

// LineResidual of four sets of pixels at once, moment by moment across the
// sets (V[moment][set]), added to Out: the same arithmetic in the same order,
// in a shape the compiler turns into vector instructions.
template <int Channels>
inline void LineResiduals(const float V[16][4], const float* Axis, float* Out) {
  float Inv[4], Cov[4][4][4], Trace[4] = {0, 0, 0, 0}, Length2[4] = {0, 0, 0, 0};
  for (int L = 0; L < 4; ++L) Inv[L] = 1.0f / (V[0][L] > 1.0f ? V[0][L] : 1.0f);
  for (int A = 0; A < Channels; ++A) {
    for (int B = A; B < Channels; ++B)
      for (int L = 0; L < 4; ++L) Cov[A][B][L] = V[ProductIndex[A][B]][L] - V[1 + B][L] * (V[1 + A][L] * Inv[L]);
    for (int L = 0; L < 4; ++L) Trace[L] += Cov[A][A][L];
  }
  for (int A = 0; A < Channels; ++A) {
    float Row[4] = {0, 0, 0, 0};
    for (int B = 0; B < Channels; ++B) {
      const float(&C)[4] = B >= A ? Cov[A][B] : Cov[B][A];
      for (int L = 0; L < 4; ++L) Row[L] += C[L] * Axis[B];
    }
    for (int L = 0; L < 4; ++L) Length2[L] += Row[L] * Row[L];
  }
  for (int L = 0; L < 4; ++L) {
    const float R = Trace[L] - std::sqrt(Length2[L]);
    Out[L] += V[0][L] > 1.0f && R > 0.0f ? R : 0.0f;
  }
}

// How far the subsets of each of the first Count partitions (a multiple of
// four) lie from a line each (lower is better).
template <int Channels>
void ScorePartitionsOf(const TMomentTables& T, const float* Axis, int Subsets, int Count, float* Score) {
  for (int P = 0; P < Count; P += 4) {
    float One[16][4], Two[16][4], Zero[16][4];
    for (int L = 0; L < 4; ++L) {
      TMoments M1, M2;
      if (Subsets == 2) {
        SubsetMoments(T, SubsetMasks.Two[P + L], M1);
        for (int I = 0; I < 16; ++I) {
          One[I][L] = M1.V[I];
          Zero[I][L] = T.Total.V[I] - M1.V[I];
        }
      } else {
        SubsetMoments(T, SubsetMasks.Three[P + L][0], M1);
        SubsetMoments(T, SubsetMasks.Three[P + L][1], M2);
        for (int I = 0; I < 16; ++I) {
          One[I][L] = M1.V[I];
          Two[I][L] = M2.V[I];
          Zero[I][L] = T.Total.V[I] - M1.V[I] - M2.V[I];
        }
      }
    }
    float* Out = Score + P;
    for (int L = 0; L < 4; ++L) Out[L] = 0.0f;
    LineResiduals<Channels>(One, Axis, Out);
    LineResiduals<Channels>(Zero, Axis, Out);
    if (Subsets == 3) LineResiduals<Channels>(Two, Axis, Out);
  }
}

void ScorePartitions(const TMomentTables& T, const float* Axis, int Subsets, int Count, int Channels,
                     float* Score) {
  if (Channels == 3)
    ScorePartitionsOf<3>(T, Axis, Subsets, Count, Score);
  else
    ScorePartitionsOf<4>(T, Axis, Subsets, Count, Score);
}

// The Keep partitions of the first Count by Score, best first.
int RankPartitions(const float* Score, int Count, int Keep, int* Best) {
  Keep = std::min(Keep, Count);
  for (int I = 0; I < Keep; ++I) {
    int Which = -1;
    for (int P = 0; P < Count; ++P) {
      bool Taken = false;
      for (int J = 0; J < I; ++J) Taken = Taken || Best[J] == P;
      if (!Taken && (Which < 0 || Score[P] < Score[Which])) Which = P;
    }
    Best[I] = Which;
  }
  return Keep;
}

// The unit principal axis of the block over Channels channels from its
// principal line over all four (with alpha constant the first three are
// those over three), (1, 1, 1, 1) normalised when the block has none.
void BlockAxis(const float E[2][4], int Channels, float Axis[4]) {
  float Length2 = 0.0f;
  for (int C = 0; C < 4; ++C) {
    Axis[C] = C < Channels ? E[1][C] - E[0][C] : 0.0f;
    Length2 += Axis[C] * Axis[C];
  }
  if (Length2 <= 0.0f) {
    for (int C = 0; C < 4; ++C) Axis[C] = C < Channels ? 1.0f : 0.0f;
    Length2 = float(Channels);
  }
  const float Inv = 1.0f / std::sqrt(Length2);
  for (int C = 0; C < 4; ++C) Axis[C] *= Inv;
}

// ---------------------------------------------------------------------------

bool IsSolid(const uint32_t Px[16]) {
  for (int K = 1; K < 16; ++K)
    if (Px[K] != Px[0]) return false;
  return true;
}

void EncodeBlock(const uint32_t Px[16], uint8_t* Out, const TSearch& Search) {
  TEncoded Best, Trial;
  if (IsSolid(Px)) {
    EncodeSolid(Px[0], Best);
    PackBlock(Best, Out);
    return;
  }
  TPixels Block;
  LoadBlock(Px, Block);
  bool Opaque = true;
  for (int K = 0; K < 16; ++K) Opaque = Opaque && Block.X[3][K] == 255.0f;

  // An opaque block stays opaque: mode 6 decodes alpha 255 only from the
  // top code with both p-bits set, which its colour then shares.
  TEffort Mode6 = Search.Fit;
  if (Opaque) Mode6.ForcedPBits = 3;
  float Line[2][4];
  PrincipalLine(Block, 4, Line);
  float BestError = EncodeSingleIndex(Block, 6, 0, Mode6, Best, Line);
  auto Keep = [&](float Error) {
    if (Error < BestError) {
      BestError = Error;
      Best = Trial;
    }
  };
  auto Done = [&] { return BestError <= Search.GoodEnough; };

  for (int Rotation = 0; Rotation < 4 && !Done(); ++Rotation) {
    if (Rotation == 0 ? Opaque || !Search.Modes45 : !Search.Rotations) continue;
    float ColourLine[2][4];
    bool Known = false;
    Keep(EncodeSeparateIndex(Block, 5, Rotation, 0, Search.Fit, Trial, ColourLine, Known));
    Keep(EncodeSeparateIndex(Block, 4, Rotation, 0, Search.Fit, Trial, ColourLine, Known));
    Keep(EncodeSeparateIndex(Block, 4, Rotation, 1, Search.Fit, Trial, ColourLine, Known));
  }
  // Blocks with alpha have mode 7 alone of the partitioned modes.
  if (!(Search.Modes0123 || Search.Mode7) || Done() || (!Opaque && BestError <= Search.CoarseFrom)) {
    PackBlock(Best, Out);
    return;
  }
  int Ranked[64];
  TMomentTables Moments;
  float Axis[4];
  BuildMomentTables(Block, Moments);
  BlockAxis(Line, Opaque ? 3 : 4, Axis);

  if (Opaque && Search.Modes0123) {
    // Mode 0 has the first 16 partitions of three subsets, mode 2 all 64:
    // one scoring serves both.
    float Score[64];
    ScorePartitions(Moments, Axis, 2, 64, 3, Score);
    const int N2 = RankPartitions(Score, 64, Search.Partitions2, Ranked);
    for (int I = 0; I < N2; ++I) {
      Keep(EncodeSingleIndex(Block, 1, Ranked[I], Search.Fit, Trial));
      if (Search.Mode3) Keep(EncodeSingleIndex(Block, 3, Ranked[I], Search.Fit, Trial));
    }
    if (Search.Partitions3 > 0 && BestError > Search.CoarseFrom) {
      ScorePartitions(Moments, Axis, 3, 64, 3, Score);
      const int N3 = RankPartitions(Score, 64, Search.Partitions3, Ranked);
      for (int I = 0; I < N3; ++I) Keep(EncodeSingleIndex(Block, 2, Ranked[I], Search.Fit, Trial));
      const int N0 = RankPartitions(Score, 16, Search.Partitions3, Ranked);
      for (int I = 0; I < N0; ++I) Keep(EncodeSingleIndex(Block, 0, Ranked[I], Search.Fit, Trial));
    }
  }
  if (!Opaque && Search.Mode7) {
    float Score[64];
    ScorePartitions(Moments, Axis, 2, 64, 4, Score);
    const int N7 = RankPartitions(Score, 64, Search.Partitions2, Ranked);
    for (int I = 0; I < N7; ++I) Keep(EncodeSingleIndex(Block, 7, Ranked[I], Search.Fit, Trial));
  }
  PackBlock(Best, Out);
}

}  // namespace
}  // namespace bc7

void EncodeBC7Block(const uint32_t Px[16], uint8_t* Out, TBptcQuality Quality) {
  bc7::EncodeBlock(Px, Out, bc7::Searches[Quality < bqFast ? bqFast : Quality > bqBest ? bqBest : Quality]);
}

void EncodeBC7Image(const uint8_t* Src, int32_t Width, int32_t Height, uint8_t* Dst, TBptcQuality Quality) {
  EncodeBlockImageInBands(Src, Width, Height, 4, Dst, 16, [Quality](const uint8_t* Pixels, uint8_t* Out) {
    uint32_t Px[16];
    std::memcpy(Px, Pixels, sizeof Px);
    EncodeBC7Block(Px, Out, Quality);
  });
}

}  // namespace imaging
