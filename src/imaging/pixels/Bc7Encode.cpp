// BC7 encoder: one 4x4 block of ifA8R8G8B8 pixels in, 16 bytes out, every
// mode of the format within reach; whole images on every core.
//
// Every candidate encoding is measured by the squared error its decoded
// pixels have, R, G, B and A alike, computed from the palette exactly as the
// decoder builds it, so the error that picks a block is the error the block
// has. Sums of squared 8-bit differences over a block stay below 2^24, so the
// float arithmetic of the search is exact and gives the same result on every
// processor and whatever the number of threads.
//
// A subset's endpoints start on the principal axis of its colours, spanning
// their projections; they are rounded to the mode's precision (choosing the
// p-bits that come closest), the pixels take the nearest palette entries,
// and the endpoints are refitted by least squares to those indices, as long
// as that lowers the error. The partitions worth encoding are picked by how
// well a straight line fits each subset, a figure that needs only sums over
// the pixels; the levels differ in how many of the candidates they encode and
// how hard they refine them (Bc7Search.cpp).
#include "Bc7Encode.h"

#include <cmath>
#include <cstring>

namespace imaging::bc7 {

// ===========================================================================
// Endpoint precision

const TQuantTables& QuantTables() {
  static const TQuantTables Tables = [] {
    TQuantTables T{};
    for (int Bits = 4; Bits <= 8; ++Bits)
      for (int P = 0; P < 3; ++P) {
        if (P < 2 && Bits == 8) continue;
        const int Total = P < 2 ? Bits + 1 : Bits;
        for (int V = 0; V < 256; ++V) {
          int Best = 1 << 30;
          for (int Q = 0; Q < (1 << Bits); ++Q) {
            const int Code = P < 2 ? (Q << 1 | P) : Q;
            const int E = int(Expand8(uint32_t(Code), Total));
            const int D = E > V ? E - V : V - E;
            if (D < Best) {
              Best = D;
              T.E[Bits][P][V] = TQuantEntry{uint8_t(Q), uint8_t(E)};
            }
          }
        }
      }
    return T;
  }();
  return Tables;
}

namespace {

inline int RoundByte(float V) { return V <= 0.0f ? 0 : V >= 255.0f ? 255 : int(V + 0.5f); }

}  // namespace

// Rounds both endpoints of a subset to the mode's precision. With p-bits
// each endpoint (or, with a shared bit, the pair) takes the bit whose
// rounded channels come nearer the wanted values; Forced >= 0 imposes bits
// (bit 0 for endpoint 0, bit 1 for endpoint 1).
void QuantizeEndpoints(const TModeShape& M, const float E[2][4], TEndpoints& Out, int Forced) {
  const TQuantTables& T = QuantTables();
  int V[2][4];
  for (int I = 0; I < 2; ++I)
    for (int C = 0; C < 4; ++C) V[I][C] = RoundByte(E[I][C]);
  auto Channel = [&](int I, int C, int P) -> const TQuantEntry& {
    const int Bits = C < 3 ? M.ColorBits : M.AlphaBits;
    return T.E[Bits][P][V[I][C]];
  };
  auto Cost = [&](int I, int P) {
    int Sum = 0;
    for (int C = 0; C < M.Channels; ++C) {
      const int D = Channel(I, C, P).Value - V[I][C];
      Sum += D * D;
    }
    return Sum;
  };
  int P[2] = {2, 2};
  if (M.PBits == pbEach) {
    for (int I = 0; I < 2; ++I)
      P[I] = Forced >= 0 ? (Forced >> I & 1) : (Cost(I, 1) < Cost(I, 0) ? 1 : 0);
  } else if (M.PBits == pbShared) {
    P[0] = P[1] = Forced >= 0 ? (Forced & 1) : (Cost(0, 1) + Cost(1, 1) < Cost(0, 0) + Cost(1, 0) ? 1 : 0);
  }
  for (int I = 0; I < 2; ++I) {
    Out.P[I] = uint8_t(P[I] & 1);
    for (int C = 0; C < 4; ++C) {
      if (C >= M.Channels) {
        // No stored alpha: the decoder makes it 255.
        Out.Code[I][C] = 0;
        Out.Value[I][C] = 255;
        continue;
      }
      const TQuantEntry& Q = Channel(I, C, P[I]);
      Out.Code[I][C] = Q.Code;
      Out.Value[I][C] = Q.Value;
    }
  }
}

// ===========================================================================
// Palettes and indices

void BuildPalette(const TEndpoints& E, int IndexBits, float Pal[16][4]) {
  const uint8_t* W = IndexBits == 2 ? Weights2 : IndexBits == 3 ? Weights3 : Weights4;
  const int N = 1 << IndexBits;
  for (int K = 0; K < N; ++K)
    for (int C = 0; C < 4; ++C)
      Pal[K][C] = float(((64 - W[K]) * E.Value[0][C] + W[K] * E.Value[1][C] + 32) >> 6);
}

namespace {

// Halfway between neighbouring weights of a palette of 4, 8 or 16 entries.
struct TMidpoints {
  float M[3][15];
};
constexpr TMidpoints MakeMidpoints() {
  TMidpoints T{};
  for (int K = 0; K < 3; ++K) T.M[0][K] = float(Weights2[K] + Weights2[K + 1]) * 0.5f;
  for (int K = 0; K < 7; ++K) T.M[1][K] = float(Weights3[K] + Weights3[K + 1]) * 0.5f;
  for (int K = 0; K < 15; ++K) T.M[2][K] = float(Weights4[K] + Weights4[K + 1]) * 0.5f;
  return T;
}
constexpr TMidpoints MidpointTable = MakeMidpoints();
inline const float* Midpoints(int IndexBits) { return MidpointTable.M[IndexBits - 2]; }

}  // namespace

float SelectIndices(const TPixels& S, const TEndpoints& E, int IndexBits, int Channels, bool Exhaustive,
                    uint8_t* Index) {
  float Pal[16][4];
  BuildPalette(E, IndexBits, Pal);
  const int N = 1 << IndexBits;
  float Error = 0.0f;
  if (Exhaustive) {
    for (int I = 0; I < S.Count; ++I) {
      float Best = 1e30f;
      int Which = 0;
      for (int K = 0; K < N; ++K) {
        float D = 0.0f;
        for (int C = 0; C < 4; ++C) {
          const float X = S.X[C][I] - Pal[K][C];
          D += X * X;
        }
        if (D < Best) {
          Best = D;
          Which = K;
        }
      }
      Index[I] = uint8_t(Which);
      Error += Best;
    }
    return Error;
  }
  // Along the line between the endpoints: the projection of a pixel gives
  // its entry, the one whose weight lies nearest, found by counting the
  // midpoints between weights below it. Channels beyond the mode's decode as
  // stored (255 alpha) and take no part in the direction. Four pixels at a
  // time (the planes are padded to a multiple of four), in a shape the
  // compiler turns into vector instructions.
  float D[4], Base[4], DD = 0.0f;
  for (int C = 0; C < 4; ++C) {
    Base[C] = float(E.Value[0][C]);
    D[C] = C < Channels ? float(E.Value[1][C]) - Base[C] : 0.0f;
    DD += D[C] * D[C];
  }
  const float Scale = DD > 0.0f ? 64.0f / DD : 0.0f;
  const float* Mid = Midpoints(IndexBits);
  for (int I = 0; I < S.Count; I += 4) {
    float T[4] = {0, 0, 0, 0};
    for (int C = 0; C < 4; ++C)
      for (int L = 0; L < 4; ++L) T[L] += (S.X[C][I + L] - Base[C]) * D[C];
    int K[4] = {0, 0, 0, 0};
    for (int L = 0; L < 4; ++L) T[L] *= Scale;
    for (int M = 0; M < N - 1; ++M)
      for (int L = 0; L < 4; ++L) K[L] += T[L] > Mid[M] ? 1 : 0;
    const int Lanes = S.Count - I < 4 ? S.Count - I : 4;
    for (int L = 0; L < Lanes; ++L) {
      Index[I + L] = uint8_t(K[L]);
      float Err = 0.0f;
      for (int C = 0; C < 4; ++C) {
        const float X = S.X[C][I + L] - Pal[K[L]][C];
        Err += X * X;
      }
      Error += Err;
    }
  }
  return Error;
}

// ===========================================================================
// Endpoint fitting

void PrincipalLine(const TPixels& S, int Channels, float E[2][4]) {
  // Four pixels at a time over the zero-padded planes; the padding is kept
  // out of the centred values.
  const int N = S.Count, Padded = (N + 3) & ~3;
  float Mean[4] = {0, 0, 0, 0};
  for (int C = 0; C < 4; ++C) {
    float Sum[4] = {0, 0, 0, 0};
    for (int I = 0; I < Padded; I += 4)
      for (int L = 0; L < 4; ++L) Sum[L] += S.X[C][I + L];
    Mean[C] = ((Sum[0] + Sum[1]) + (Sum[2] + Sum[3])) / float(N);
  }
  float Centred[4][16];
  for (int C = 0; C < 4; ++C)
    for (int I = 0; I < Padded; I += 4)
      for (int L = 0; L < 4; ++L) Centred[C][I + L] = I + L < N ? S.X[C][I + L] - Mean[C] : 0.0f;
  // Covariance of the channels that take part.
  float Cov[4][4] = {};
  for (int A = 0; A < Channels; ++A)
    for (int B = A; B < Channels; ++B) {
      float Sum[4] = {0, 0, 0, 0};
      for (int I = 0; I < Padded; I += 4)
        for (int L = 0; L < 4; ++L) Sum[L] += Centred[A][I + L] * Centred[B][I + L];
      Cov[A][B] = Cov[B][A] = (Sum[0] + Sum[1]) + (Sum[2] + Sum[3]);
    }
  // Power iteration from the channel that varies most.
  int Start = 0;
  for (int C = 1; C < Channels; ++C)
    if (Cov[C][C] > Cov[Start][Start]) Start = C;
  float Axis[4] = {0, 0, 0, 0};
  for (int C = 0; C < Channels; ++C) Axis[C] = Cov[Start][C];
  for (int Iter = 0; Iter < 4; ++Iter) {
    float Next[4] = {0, 0, 0, 0}, Len = 0.0f;
    for (int A = 0; A < Channels; ++A) {
      for (int B = 0; B < Channels; ++B) Next[A] += Cov[A][B] * Axis[B];
      Len = std::fabs(Next[A]) > Len ? std::fabs(Next[A]) : Len;
    }
    if (Len <= 0.0f) break;
    for (int C = 0; C < Channels; ++C) Axis[C] = Next[C] / Len;
  }
  float Len2 = 0.0f;
  for (int C = 0; C < Channels; ++C) Len2 += Axis[C] * Axis[C];
  float Low = 0.0f, High = 0.0f;
  if (Len2 > 0.0f) {
    const float Inv = 1.0f / Len2;
    Low = 1e30f;
    High = -1e30f;
    // The padding projects to 0, the mean's projection, which lies between
    // the lowest and the highest (up to rounding) anyway.
    float Lows[4] = {Low, Low, Low, Low}, Highs[4] = {High, High, High, High};
    for (int I = 0; I < Padded; I += 4) {
      float T[4] = {0, 0, 0, 0};
      for (int C = 0; C < Channels; ++C)
        for (int L = 0; L < 4; ++L) T[L] += Centred[C][I + L] * Axis[C];
      for (int L = 0; L < 4; ++L) {
        Lows[L] = T[L] * Inv < Lows[L] ? T[L] * Inv : Lows[L];
        Highs[L] = T[L] * Inv > Highs[L] ? T[L] * Inv : Highs[L];
      }
    }
    for (int L = 0; L < 4; ++L) {
      Low = Lows[L] < Low ? Lows[L] : Low;
      High = Highs[L] > High ? Highs[L] : High;
    }
  }
  for (int C = 0; C < 4; ++C) {
    E[0][C] = Mean[C] + Low * Axis[C];
    E[1][C] = Mean[C] + High * Axis[C];
    if (C >= Channels) E[0][C] = E[1][C] = Mean[C];
  }
}

bool LeastSquaresEndpoints(const TPixels& S, const uint8_t* Index, int IndexBits, float E[2][4]) {
  const uint8_t* W = IndexBits == 2 ? Weights2 : IndexBits == 3 ? Weights3 : Weights4;
  // The weights of both endpoints by pixel, zero on the padding, so that
  // the sums run four pixels at a time.
  const int Padded = (S.Count + 3) & ~3;
  float WA[16], WB[16];
  for (int I = 0; I < Padded; ++I) {
    WB[I] = I < S.Count ? float(W[Index[I]]) * (1.0f / 64.0f) : 0.0f;
    WA[I] = I < S.Count ? 1.0f - WB[I] : 0.0f;
  }
  float SAA[4] = {0, 0, 0, 0}, SAB[4] = {0, 0, 0, 0}, SBB[4] = {0, 0, 0, 0};
  for (int I = 0; I < Padded; I += 4)
    for (int L = 0; L < 4; ++L) {
      SAA[L] += WA[I + L] * WA[I + L];
      SAB[L] += WA[I + L] * WB[I + L];
      SBB[L] += WB[I + L] * WB[I + L];
    }
  float RA[4], RB[4];
  for (int C = 0; C < 4; ++C) {
    float SA[4] = {0, 0, 0, 0}, SB[4] = {0, 0, 0, 0};
    for (int I = 0; I < Padded; I += 4)
      for (int L = 0; L < 4; ++L) {
        SA[L] += WA[I + L] * S.X[C][I + L];
        SB[L] += WB[I + L] * S.X[C][I + L];
      }
    RA[C] = (SA[0] + SA[1]) + (SA[2] + SA[3]);
    RB[C] = (SB[0] + SB[1]) + (SB[2] + SB[3]);
  }
  const float AA = (SAA[0] + SAA[1]) + (SAA[2] + SAA[3]);
  const float AB = (SAB[0] + SAB[1]) + (SAB[2] + SAB[3]);
  const float BB = (SBB[0] + SBB[1]) + (SBB[2] + SBB[3]);
  const float Det = AA * BB - AB * AB;
  if (Det < 1e-3f) return false;
  const float Inv = 1.0f / Det;
  for (int C = 0; C < 4; ++C) {
    E[0][C] = (BB * RA[C] - AB * RB[C]) * Inv;
    E[1][C] = (AA * RB[C] - AB * RA[C]) * Inv;
  }
  return true;
}

float FitSubset(const TPixels& S, const TModeShape& M, const TEffort& Effort, TSubsetFit& Fit,
                const float (*Line)[4]) {
  float E[2][4];
  if (Line)
    std::memcpy(E, Line, sizeof E);
  else
    PrincipalLine(S, M.Channels, E);
  Fit.Error = 1e30f;
  uint8_t Index[16];
  TEndpoints Q;
  auto Try = [&](const float Ends[2][4]) {
    bool Better = false;
    const int Combos = Effort.ForcedPBits < 0 && Effort.AllPBits ? (M.PBits == pbEach ? 4 : M.PBits == pbShared ? 2 : 1) : 1;
    for (int P = 0; P < Combos; ++P) {
      QuantizeEndpoints(M, Ends, Q, Effort.ForcedPBits >= 0 ? Effort.ForcedPBits : Combos > 1 ? P : -1);
      const float Err = SelectIndices(S, Q, M.IndexBits, M.Channels, Effort.Exhaustive, Index);
      if (Err < Fit.Error) {
        Fit.Error = Err;
        Fit.Ends = Q;
        std::memcpy(Fit.Index, Index, size_t(S.Count));
        Better = true;
      }
    }
    return Better;
  };
  Try(E);
  for (int Pass = 0; Pass < Effort.Refits && Fit.Error > 0.0f; ++Pass) {
    if (!LeastSquaresEndpoints(S, Fit.Index, M.IndexBits, E)) break;
    if (!Try(E)) break;
  }
  if (Effort.Perturb && Fit.Error > 0.0f) PerturbEndpoints(S, M, Effort, Fit);
  return Fit.Error;
}

// Moves single endpoint codes one step up or down, channel by channel, while
// that lowers the error: rounding each endpoint on its own is not the best
// pair of codes for the pixels between them.
void PerturbEndpoints(const TPixels& S, const TModeShape& M, const TEffort& Effort, TSubsetFit& Fit) {
  uint8_t Index[16];
  for (int Round = 0; Round < 2; ++Round) {
    bool Moved = false;
    for (int I = 0; I < 2; ++I)
      for (int C = 0; C < M.Channels; ++C) {
        const int Bits = C < 3 ? M.ColorBits : M.AlphaBits;
        const int P = M.PBits == pbNone ? 2 : Fit.Ends.P[I];
        const int Total = P < 2 ? Bits + 1 : Bits;
        for (int Step = -1; Step <= 1; Step += 2) {
          const int Code = Fit.Ends.Code[I][C] + Step;
          if (Code < 0 || Code >= (1 << Bits)) continue;
          TEndpoints Q = Fit.Ends;
          Q.Code[I][C] = uint8_t(Code);
          Q.Value[I][C] = uint8_t(Expand8(uint32_t(P < 2 ? Code << 1 | P : Code), Total));
          const float Err = SelectIndices(S, Q, M.IndexBits, M.Channels, Effort.Exhaustive, Index);
          if (Err < Fit.Error) {
            Fit.Error = Err;
            Fit.Ends = Q;
            std::memcpy(Fit.Index, Index, size_t(S.Count));
            Moved = true;
          }
        }
      }
    if (!Moved) break;
  }
}

// ===========================================================================
// Scalar channels (the separate index of modes 4 and 5)

float FitScalar(const TPixels& S, int Channel, int Bits, int IndexBits, const TEffort& Effort, TScalarFit& Fit) {
  const TQuantTables& T = QuantTables();
  const uint8_t* W = IndexBits == 2 ? Weights2 : IndexBits == 3 ? Weights3 : Weights4;
  const int N = 1 << IndexBits;
  float Low = 255.0f, High = 0.0f;
  for (int I = 0; I < S.Count; ++I) {
    Low = S.X[Channel][I] < Low ? S.X[Channel][I] : Low;
    High = S.X[Channel][I] > High ? S.X[Channel][I] : High;
  }
  Fit.Error = 1e30f;
  auto Try = [&](float A, float B) {
    const TQuantEntry& Q0 = T.E[Bits][2][RoundByte(A)];
    const TQuantEntry& Q1 = T.E[Bits][2][RoundByte(B)];
    float Pal[16];
    for (int K = 0; K < N; ++K) Pal[K] = float(((64 - W[K]) * Q0.Value + W[K] * Q1.Value + 32) >> 6);
    // The nearest entry of the rounded palette, which runs one way from Q0
    // to Q1: the count of midpoints between neighbours the value passes,
    // four pixels at a time over the zero-padded plane.
    float Mid[15];
    const float Sign = Q1.Value >= Q0.Value ? 1.0f : -1.0f;
    for (int K = 0; K + 1 < N; ++K) Mid[K] = Sign * (Pal[K] + Pal[K + 1]) * 0.5f;
    float Err = 0.0f;
    uint8_t Index[16];
    for (int I = 0; I < S.Count; I += 4) {
      int K[4] = {0, 0, 0, 0};
      for (int M = 0; M + 1 < N; ++M)
        for (int L = 0; L < 4; ++L) K[L] += Sign * S.X[Channel][I + L] > Mid[M] ? 1 : 0;
      const int Lanes = S.Count - I < 4 ? S.Count - I : 4;
      for (int L = 0; L < Lanes; ++L) {
        const float D = S.X[Channel][I + L] - Pal[K[L]];
        Index[I + L] = uint8_t(K[L]);
        Err += D * D;
      }
    }
    if (Err < Fit.Error) {
      Fit.Error = Err;
      Fit.Code[0] = Q0.Code;
      Fit.Code[1] = Q1.Code;
      Fit.Value[0] = Q0.Value;
      Fit.Value[1] = Q1.Value;
      std::memcpy(Fit.Index, Index, size_t(S.Count));
      return true;
    }
    return false;
  };
  Try(Low, High);
  for (int Pass = 0; Pass < Effort.Refits && Fit.Error > 0.0f; ++Pass) {
    float AA = 0, AB = 0, BB = 0, RA = 0, RB = 0;
    for (int I = 0; I < S.Count; ++I) {
      const float B = float(W[Fit.Index[I]]) * (1.0f / 64.0f), A = 1.0f - B;
      AA += A * A;
      AB += A * B;
      BB += B * B;
      RA += A * S.X[Channel][I];
      RB += B * S.X[Channel][I];
    }
    const float Det = AA * BB - AB * AB;
    if (Det < 1e-3f) break;
    if (!Try((BB * RA - AB * RB) / Det, (AA * RB - AB * RA) / Det)) break;
  }
  if (Effort.Perturb && Fit.Error > 0.0f) {
    const uint8_t C0 = Fit.Code[0], C1 = Fit.Code[1];
    for (int D0 = -1; D0 <= 1; ++D0)
      for (int D1 = -1; D1 <= 1; ++D1) {
        const int A = C0 + D0, B = C1 + D1;
        if ((D0 == 0 && D1 == 0) || A < 0 || B < 0 || A >= (1 << Bits) || B >= (1 << Bits)) continue;
        Try(float(Expand8(uint32_t(A), Bits)), float(Expand8(uint32_t(B), Bits)));
      }
  }
  return Fit.Error;
}

// ===========================================================================
// Packing

namespace {

class TBitWriter {
 public:
  void Put(uint32_t Value, int Bits) {
    FBits |= TBits(Value & ((uint64_t(1) << Bits) - 1)) << FPos;
    FPos += Bits;
  }
  void Store(uint8_t* Out) const {
    StoreLE64(Out, uint64_t(FBits));
    StoreLE64(Out + 8, uint64_t(FBits >> 64));
  }

 private:
  TBits FBits = 0;
  int FPos = 0;
};

}  // namespace

void PackBlock(const TEncoded& B, uint8_t* Out) {
  const TBC7Mode& M = BC7Modes[B.Mode];
  const int Endpoints = 2 * M.Subsets;
  TBitWriter W;
  W.Put(1u << B.Mode, B.Mode + 1);
  if (M.PartitionBits) W.Put(uint32_t(B.Partition), M.PartitionBits);
  if (M.RotationBits) W.Put(uint32_t(B.Rotation), M.RotationBits);
  if (M.SelectorBits) W.Put(uint32_t(B.Selector), 1);
  for (int C = 0; C < 3; ++C)
    for (int I = 0; I < Endpoints; ++I) W.Put(B.Code[I][C], M.ColorBits);
  if (M.AlphaBits)
    for (int I = 0; I < Endpoints; ++I) W.Put(B.Code[I][3], M.AlphaBits);
  if (M.EndpointPBits)
    for (int I = 0; I < Endpoints; ++I) W.Put(B.P[I], 1);
  if (M.SharedPBits)
    for (int S = 0; S < M.Subsets; ++S) W.Put(B.P[2 * S], 1);
  // The anchors of the subsets write their index without its top bit, which
  // the encoder has made zero.
  uint32_t Anchors = 1;
  if (M.Subsets == 2) Anchors |= 1u << Anchor2[B.Partition];
  if (M.Subsets == 3) Anchors |= 1u << Anchor3a[B.Partition] | 1u << Anchor3b[B.Partition];
  for (int K = 0; K < 16; ++K) W.Put(B.Index[K], M.IndexBits - (Anchors >> K & 1));
  if (M.IndexBits2)
    for (int K = 0; K < 16; ++K) W.Put(B.Index2[K], M.IndexBits2 - (K == 0));
  W.Store(Out);
}

}  // namespace imaging::bc7
