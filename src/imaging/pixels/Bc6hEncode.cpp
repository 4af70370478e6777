// BC6H encoder, unsigned and signed: one 4x4 block of half-float pixels in,
// 16 bytes out; whole images on every core.
//
// BC6H interpolates integers that the decoder scales into half-float bit
// patterns, so the encoder works on those patterns: a half's bits grow
// with its value roughly as a logarithm does, and the squared difference of
// bit patterns weighs a relative error alike in dark and bright areas. Each
// pixel's pattern (negative values become 0 in the unsigned format, values
// beyond the largest finite half become it) is the target; the endpoints are
// fitted to it scaled back by the decoder's 64/31 (signed: 32/31), rounded
// to a mode's precision, and every candidate is measured by the patterns its
// palette decodes to, exactly as the decoder makes them.
//
// A block is tried with one region (modes 10 to 13, 4-bit indices) and with
// the likeliest partitions of two regions (modes 0 to 9, 3-bit indices). A
// mode stores the first endpoint in full and, in most modes, the others as
// differences of fewer bits; the precision a block can use is the finest
// whose differences hold its endpoints, so each fit tries the modes from the
// finest that fits downwards.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Bptc.h"
#include "BlockImages.h"

namespace imaging {

namespace bc6 {
namespace {

using namespace bptc;

// The pixels of a block: the decoded value each one should get (a half's
// bits as an integer, negative for negative signed values) and the
// interpolated value that decodes to it.
struct TPixels {
  int32_t H[3][16];
  float X[3][16];
};

struct TEffort {
  int Refits;        // least-squares passes per mode tried
  int Partitions;    // partitions of two regions encoded, by rank
  int ModesPerFit;   // modes tried per fit, from the finest that fits down
  bool Exhaustive;   // every palette entry tried for every pixel
  bool Perturb;      // endpoint codes moved a step while that helps
};

constexpr TEffort Efforts[3] = {
    {0, 1, 1, false, false},   // fast
    {1, 32, 2, false, false},   // normal
    {2, 32, 10, true, true},   // best
};

// The decoder's last step: the interpolated value to a half's bits.
template <bool Signed>
inline int32_t Finish(int32_t V) {
  if constexpr (!Signed) return (V * 31) >> 6;
  return V < 0 ? -(((-V) * 31) >> 5) : (V * 31) >> 5;
}

// The code of Bits bits whose unquantized value comes nearest U.
template <bool Signed>
int32_t Quantize(float U, int Bits) {
  if constexpr (!Signed) {
    const int32_t Max = (1 << std::min(Bits, 16)) - 1;
    if (Bits >= 15) return std::clamp(int32_t(std::lround(U)), 0, Max);
    const int32_t Guess = std::clamp(int32_t(U) >> (16 - Bits), 0, Max);
    int32_t Best = Guess;
    float BestD = std::fabs(float(Unquantize<false>(Guess, Bits)) - U);
    for (int32_t Q = std::max(Guess - 1, 0); Q <= std::min(Guess + 1, Max); ++Q) {
      const float D = std::fabs(float(Unquantize<false>(Q, Bits)) - U);
      if (D < BestD) {
        BestD = D;
        Best = Q;
      }
    }
    return Best;
  } else {
    if (Bits >= 16) return std::clamp(int32_t(std::lround(U)), -32767, 32767);
    const int32_t Max = (1 << (Bits - 1)) - 1;
    const float M = std::fabs(U);
    const int32_t Guess = std::clamp(int32_t(M) >> (16 - Bits), 0, Max);
    int32_t Best = Guess;
    float BestD = std::fabs(float(Unquantize<true>(Guess, Bits)) - M);
    for (int32_t Q = std::max(Guess - 1, 0); Q <= std::min(Guess + 1, Max); ++Q) {
      const float D = std::fabs(float(Unquantize<true>(Q, Bits)) - M);
      if (D < BestD) {
        BestD = D;
        Best = Q;
      }
    }
    return U < 0 ? -Best : Best;
  }
}

// One candidate: the endpoint fields as the header stores them, indices by
// pixel, and the squared error of its decoded pixels.
struct TCandidate {
  int Mode = 10, Partition = 0;
  int32_t F[FieldCount] = {};
  uint8_t Index[16] = {};
  double Error = 1e300;
};

// Where the pixels of the block go: the regions of the partition, with the
// anchor of each (the pixel whose index loses its top bit).
struct TLayout {
  int Regions;
  uint32_t Map;  // region of pixel K at bits 2K
  int Anchor[2];
};

TLayout LayoutOf(int Regions, int Partition) {
  TLayout L{Regions, 0, {0, 0}};
  if (Regions == 2) {
    L.Map = Partition2[Partition];
    L.Anchor[1] = Anchor2[Partition];
  }
  return L;
}

inline int RegionOf(const TLayout& L, int K) { return int(L.Map >> (2 * K) & 3); }

// ---------------------------------------------------------------------------
// Fitting

// The principal line of the pixels of region R, from the lowest to the
// highest projection.
void FitLine(const TPixels& P, const TLayout& L, int R, float E[2][3]) {
  float Mean[3] = {0, 0, 0};
  int N = 0;
  for (int K = 0; K < 16; ++K) {
    if (RegionOf(L, K) != R) continue;
    ++N;
    for (int C = 0; C < 3; ++C) Mean[C] += P.X[C][K];
  }
  for (float& M : Mean) M /= float(N);
  float Cov[3][3] = {};
  for (int K = 0; K < 16; ++K) {
    if (RegionOf(L, K) != R) continue;
    for (int A = 0; A < 3; ++A)
      for (int B = 0; B < 3; ++B) Cov[A][B] += (P.X[A][K] - Mean[A]) * (P.X[B][K] - Mean[B]);
  }
  int Start = 0;
  for (int C = 1; C < 3; ++C)
    if (Cov[C][C] > Cov[Start][Start]) Start = C;
  float Axis[3] = {Cov[Start][0], Cov[Start][1], Cov[Start][2]};
  for (int Iter = 0; Iter < 4; ++Iter) {
    float Next[3] = {0, 0, 0}, Len = 0.0f;
    for (int A = 0; A < 3; ++A) {
      for (int B = 0; B < 3; ++B) Next[A] += Cov[A][B] * Axis[B];
      Len = std::fmax(Len, std::fabs(Next[A]));
    }
    if (Len <= 0.0f) break;
    for (int C = 0; C < 3; ++C) Axis[C] = Next[C] / Len;
  }
  const float Len2 = Axis[0] * Axis[0] + Axis[1] * Axis[1] + Axis[2] * Axis[2];
  float Low = 0.0f, High = 0.0f;
  if (Len2 > 0.0f) {
    Low = 1e30f;
    High = -1e30f;
    for (int K = 0; K < 16; ++K) {
      if (RegionOf(L, K) != R) continue;
      float T = 0.0f;
      for (int C = 0; C < 3; ++C) T += (P.X[C][K] - Mean[C]) * Axis[C];
      Low = std::fmin(Low, T / Len2);
      High = std::fmax(High, T / Len2);
    }
  }
  for (int C = 0; C < 3; ++C) {
    E[0][C] = Mean[C] + Low * Axis[C];
    E[1][C] = Mean[C] + High * Axis[C];
  }
}

// Least-squares endpoints of region R for the indices of a candidate; false
// when they cannot determine two endpoints.
bool RefitLine(const TPixels& P, const TLayout& L, int R, const uint8_t* Index, int IndexBits, float E[2][3]) {
  const uint8_t* W = IndexBits == 3 ? Weights3 : Weights4;
  float AA = 0, AB = 0, BB = 0, RA[3] = {0, 0, 0}, RB[3] = {0, 0, 0};
  for (int K = 0; K < 16; ++K) {
    if (RegionOf(L, K) != R) continue;
    const float B = float(W[Index[K]]) * (1.0f / 64.0f), A = 1.0f - B;
    AA += A * A;
    AB += A * B;
    BB += B * B;
    for (int C = 0; C < 3; ++C) {
      RA[C] += A * P.X[C][K];
      RB[C] += B * P.X[C][K];
    }
  }
  const float Det = AA * BB - AB * AB;
  if (Det < 1e-3f) return false;
  for (int C = 0; C < 3; ++C) {
    E[0][C] = (BB * RA[C] - AB * RB[C]) / Det;
    E[1][C] = (AA * RB[C] - AB * RA[C]) / Det;
  }
  return true;
}

// ---------------------------------------------------------------------------
// One mode

// Codes of the endpoints (region R, endpoint E, channel C) for a mode: the
// float endpoints rounded, each region turned so that its anchor pixel lies
// nearer its first endpoint, and, in modes that store differences, the
// differences that do not fit brought in as far as they must.
template <bool Signed>
void EndpointCodes(const TPixels& P, const TLayout& L, const TBC6Mode& M, const float Ends[2][2][3],
                   int32_t Q[2][2][3]) {
  for (int R = 0; R < L.Regions; ++R) {
    float D[3], DD = 0.0f, T = 0.0f;
    for (int C = 0; C < 3; ++C) {
      D[C] = Ends[R][1][C] - Ends[R][0][C];
      DD += D[C] * D[C];
      T += (P.X[C][L.Anchor[R]] - Ends[R][0][C]) * D[C];
    }
    const bool Swap = DD > 0.0f && T > 0.5f * DD;
    for (int E = 0; E < 2; ++E)
      for (int C = 0; C < 3; ++C) Q[R][E][C] = Quantize<Signed>(Ends[R][Swap ? 1 - E : E][C], M.BaseBits);
  }
  if (!M.Transformed) return;
  const int32_t Wrap = 1 << M.BaseBits;
  const int32_t Max = Signed ? (1 << (M.BaseBits - 1)) - 1 : (1 << M.BaseBits) - 1, Min = Signed ? -Max : 0;
  for (int C = 0; C < 3; ++C) {
    const int32_t Low = -(1 << (M.DeltaBits[C] - 1)), High = (1 << (M.DeltaBits[C] - 1)) - 1;
    const int32_t Base = Q[0][0][C];
    for (int I = 1; I < 2 * L.Regions; ++I) {
      int32_t& V = Q[I / 2][I % 2][C];
      int32_t Delta = V - Base;
      // A difference may also reach its code around the wrap of the base's bits.
      if (Delta > High && Delta - Wrap >= Low) Delta -= Wrap;
      if (Delta < Low && Delta + Wrap <= High) Delta += Wrap;
      if (Delta >= Low && Delta <= High) continue;
      // Brought in as far as the difference must, and kept inside the
      // base's range, where no wrap can take it elsewhere.
      V = std::clamp(Base + std::clamp(Delta, Low, High), Min, Max);
    }
  }
}

// Decodes the endpoint codes as the decoder does (through the stored
// fields), builds the palettes, picks every pixel's entry and fills the
// candidate.
template <bool Signed>
void Evaluate(const TPixels& P, const TLayout& L, int ModeIndex, int Partition, const int32_t Q[2][2][3],
              bool Exhaustive, TCandidate& Out) {
  const TBC6Mode& M = BC6Modes[ModeIndex];
  Out.Mode = ModeIndex;
  Out.Partition = Partition;
  std::memset(Out.F, 0, sizeof Out.F);
  const int32_t BaseMask = (1 << M.BaseBits) - 1;
  // Fields as stored, then the endpoints as the decoder gets them back.
  int32_t U[2][2][3];
  for (int C = 0; C < 3; ++C) {
    const int32_t Base = Q[0][0][C];
    Out.F[RW + C] = Base & BaseMask;
    int32_t E0 = Base;
    for (int I = 0; I < 2 * L.Regions; ++I) {
      const int32_t V = Q[I / 2][I % 2][C];
      int32_t Decoded = V;
      if (I > 0) {
        const int32_t DeltaMask = (1 << M.DeltaBits[C]) - 1;
        const int32_t Stored = (M.Transformed ? V - Base : V) & DeltaMask;
        Out.F[RW + 3 * I + C] = Stored;
        if (M.Transformed) {
          Decoded = (E0 + SignExtend(Stored, M.DeltaBits[C])) & BaseMask;
          if (Signed) Decoded = SignExtend(Decoded, M.BaseBits);
        } else {
          Decoded = Signed ? SignExtend(Stored, M.DeltaBits[C]) : Stored;
        }
      } else {
        Decoded = Signed ? SignExtend(Base & BaseMask, M.BaseBits) : Base & BaseMask;
        E0 = Decoded;
      }
      U[I / 2][I % 2][C] = Unquantize<Signed>(Decoded, M.BaseBits);
    }
  }
  Out.F[PD] = Partition;

  const int IndexBits = L.Regions == 2 ? 3 : 4;
  const int N = 1 << IndexBits;
  const uint8_t* W = IndexBits == 3 ? Weights3 : Weights4;
  int32_t Pal[2][16][3];
  for (int R = 0; R < L.Regions; ++R)
    for (int K = 0; K < N; ++K)
      for (int C = 0; C < 3; ++C)
        Pal[R][K][C] = Finish<Signed>(((64 - W[K]) * U[R][0][C] + W[K] * U[R][1][C] + 32) >> 6);

  double Error = 0.0;
  for (int K = 0; K < 16; ++K) {
    const int R = RegionOf(L, K);
    const int Limit = K == L.Anchor[R] ? N / 2 : N;
    int First = 0, Last = Limit - 1;
    if (!Exhaustive) {
      // The projection on the region's line, then its neighbours.
      float T = 0.0f, DD = 0.0f;
      for (int C = 0; C < 3; ++C) {
        const float D = float(Pal[R][N - 1][C] - Pal[R][0][C]);
        T += float(P.H[C][K] - Pal[R][0][C]) * D;
        DD += D * D;
      }
      const int Guess = DD > 0.0f ? std::clamp(int(T / DD * float(N - 1) + 0.5f), 0, Limit - 1) : 0;
      First = std::max(Guess - 1, 0);
      Last = std::min(Guess + 1, Limit - 1);
    }
    int64_t Best = INT64_MAX;
    for (int I = First; I <= Last; ++I) {
      int64_t D = 0;
      for (int C = 0; C < 3; ++C) {
        const int64_t X = P.H[C][K] - Pal[R][I][C];
        D += X * X;
      }
      if (D < Best) {
        Best = D;
        Out.Index[K] = uint8_t(I);
      }
    }
    Error += double(Best);
  }
  Out.Error = Error;
}

// How far the endpoints of each channel lie from the first one, in codes of
// the mode's base precision: what decides whether a mode's differences hold
// them.
template <bool Signed>
bool DifferencesFit(const TBC6Mode& M, const TLayout& L, const float Ends[2][2][3]) {
  if (!M.Transformed) return true;
  for (int C = 0; C < 3; ++C) {
    int32_t Low = INT32_MAX, High = INT32_MIN;
    for (int I = 0; I < 2 * L.Regions; ++I) {
      const int32_t Q = Quantize<Signed>(Ends[I / 2][I % 2][C], M.BaseBits);
      Low = std::min(Low, Q);
      High = std::max(High, Q);
    }
    // The first endpoint is one of them, so the span must fit on each side.
    if (High - Low > (1 << (M.DeltaBits[C] - 1)) - 1) return false;
  }
  return true;
}

// Moves each endpoint code (but a first endpoint that differences hang on) a
// step either way while that lowers the error.
template <bool Signed>
void Perturb(const TPixels& P, const TLayout& L, int ModeIndex, int Partition, const TEffort& Effort,
             int32_t Q[2][2][3], TCandidate& Best) {
  const TBC6Mode& M = BC6Modes[ModeIndex];
  const int32_t Max = Signed ? (1 << (std::min(M.BaseBits, 16) - 1)) - 1 : (1 << std::min(M.BaseBits, 16)) - 1;
  const int32_t Min = Signed ? -Max : 0;
  TCandidate Trial;
  for (int Round = 0; Round < 2; ++Round) {
    bool Moved = false;
    for (int I = M.Transformed ? 1 : 0; I < 2 * L.Regions; ++I)
      for (int C = 0; C < 3; ++C)
        for (int Step = -1; Step <= 1; Step += 2) {
          int32_t Next[2][2][3];
          std::memcpy(Next, Q, sizeof Next);
          int32_t& V = Next[I / 2][I % 2][C];
          V += Step;
          if (V < Min || V > Max) continue;
          if (M.Transformed) {
            const int32_t Delta = V - Next[0][0][C], Half = 1 << (M.DeltaBits[C] - 1);
            if (Delta < -Half || Delta >= Half) continue;
          }
          Evaluate<Signed>(P, L, ModeIndex, Partition, Next, Effort.Exhaustive, Trial);
          if (Trial.Error < Best.Error) {
            Best = Trial;
            std::memcpy(Q, Next, sizeof Next);
            Moved = true;
          }
        }
    if (!Moved) break;
  }
}

// The modes of one or two regions, finest base precision first.
constexpr int OneRegionModes[] = {13, 12, 11, 10};
constexpr int TwoRegionModes[] = {3, 2, 4, 0, 5, 6, 7, 8, 1, 9};

// Fits the block with the layout's regions: the modes from the finest whose
// differences hold the endpoints down, ModesPerFit of them, each refitted.
template <bool Signed>
void FitLayout(const TPixels& P, const TLayout& L, int Partition, const TEffort& Effort, TCandidate& Best) {
  float Ends[2][2][3];
  for (int R = 0; R < L.Regions; ++R) FitLine(P, L, R, Ends[R]);
  const int* Modes = L.Regions == 1 ? OneRegionModes : TwoRegionModes;
  const int Count = L.Regions == 1 ? 4 : 10;
  int Tried = 0;
  for (int I = 0; I < Count && Tried < Effort.ModesPerFit; ++I) {
    const TBC6Mode& M = BC6Modes[Modes[I]];
    // The last mode takes anything: its endpoints are stored in full.
    if (I + 1 < Count && !DifferencesFit<Signed>(M, L, Ends)) continue;
    ++Tried;
    float E[2][2][3];
    std::memcpy(E, Ends, sizeof E);
    TCandidate Trial, Local;
    int32_t Q[2][2][3], LocalQ[2][2][3];
    EndpointCodes<Signed>(P, L, M, E, LocalQ);
    Evaluate<Signed>(P, L, Modes[I], Partition, LocalQ, Effort.Exhaustive, Local);
    for (int Pass = 0; Pass < Effort.Refits && Local.Error > 0.0; ++Pass) {
      bool Refitted = true;
      for (int R = 0; R < L.Regions; ++R)
        Refitted = Refitted && RefitLine(P, L, R, Local.Index, L.Regions == 2 ? 3 : 4, E[R]);
      if (!Refitted) break;
      EndpointCodes<Signed>(P, L, M, E, Q);
      Evaluate<Signed>(P, L, Modes[I], Partition, Q, Effort.Exhaustive, Trial);
      if (Trial.Error >= Local.Error) break;
      Local = Trial;
      std::memcpy(LocalQ, Q, sizeof Q);
    }
    if (Effort.Perturb && Local.Error > 0.0) Perturb<Signed>(P, L, Modes[I], Partition, Effort, LocalQ, Local);
    if (Local.Error < Best.Error) Best = Local;
  }
}

// ---------------------------------------------------------------------------
// Partitions

// How far the pixels of each region lie from the line through them (the
// trace of the region's covariance less its largest eigenvalue), summed.
float PartitionResidual(const TPixels& P, uint32_t Map) {
  float Total = 0.0f;
  for (int R = 0; R < 2; ++R) {
    // The values reach 2^17: sums of squares less squared sums would lose
    // every digit in floats, so the covariance is taken about the mean.
    float Mean[3] = {0, 0, 0}, N = 0.0f;
    for (int K = 0; K < 16; ++K) {
      if (int(Map >> (2 * K) & 3) != R) continue;
      N += 1.0f;
      for (int A = 0; A < 3; ++A) Mean[A] += P.X[A][K];
    }
    if (N <= 1.0f) continue;
    for (float& M : Mean) M /= N;
    float Cov[3][3] = {}, Trace = 0.0f;
    for (int K = 0; K < 16; ++K) {
      if (int(Map >> (2 * K) & 3) != R) continue;
      for (int A = 0; A < 3; ++A)
        for (int B = A; B < 3; ++B) Cov[A][B] += (P.X[A][K] - Mean[A]) * (P.X[B][K] - Mean[B]);
    }
    for (int A = 0; A < 3; ++A)
      for (int B = 0; B < A; ++B) Cov[A][B] = Cov[B][A];
    int Start = 0;
    for (int C = 0; C < 3; ++C) {
      Trace += Cov[C][C];
      if (Cov[C][C] > Cov[Start][Start]) Start = C;
    }
    if (Trace <= 0.0f) continue;
    float V[3] = {Cov[Start][0], Cov[Start][1], Cov[Start][2]};
    for (int Iter = 0; Iter < 3; ++Iter) {
      float Next[3] = {0, 0, 0}, Len = 0.0f;
      for (int A = 0; A < 3; ++A) {
        for (int B = 0; B < 3; ++B) Next[A] += Cov[A][B] * V[B];
        Len = std::fmax(Len, std::fabs(Next[A]));
      }
      if (Len <= 0.0f) break;
      for (int C = 0; C < 3; ++C) V[C] = Next[C] / Len;
    }
    float VV = 0.0f, VCV = 0.0f;
    for (int A = 0; A < 3; ++A) {
      VV += V[A] * V[A];
      for (int B = 0; B < 3; ++B) VCV += V[A] * Cov[A][B] * V[B];
    }
    Total += VV > 0.0f ? std::fmax(Trace - VCV / VV, 0.0f) : Trace;
  }
  return Total;
}

// ---------------------------------------------------------------------------
// Packing

void Pack(const TCandidate& B, uint8_t* Out) {
  const TBC6Mode& M = BC6Modes[B.Mode];
  int Code = 0;
  while (BC6ModeOf[Code] != B.Mode) ++Code;
  TBits Bits = TBits(uint32_t(Code));
  int Pos = M.ModeBits;
  for (int I = 0; I < M.RunCount; ++I) {
    const TBC6Run& Run = M.Runs[I];
    Bits |= TBits((uint32_t(B.F[Run.Field]) >> Run.Low) & ((1u << Run.Length) - 1)) << Pos;
    Pos += Run.Length;
  }
  const int IndexBits = M.Regions == 2 ? 3 : 4;
  const int Anchor = M.Regions == 2 ? Anchor2[B.Partition] : 0;
  for (int K = 0; K < 16; ++K) {
    const int Length = IndexBits - (K == 0 || (M.Regions == 2 && K == Anchor));
    Bits |= TBits(B.Index[K]) << Pos;
    Pos += Length;
  }
  StoreLE64(Out, uint64_t(Bits));
  StoreLE64(Out + 8, uint64_t(Bits >> 64));
}

// ---------------------------------------------------------------------------

// The targets of one block of R, G, B, A halves.
template <bool Signed>
void LoadPixels(const uint16_t* Px, TPixels& P) {
  for (int K = 0; K < 16; ++K)
    for (int C = 0; C < 3; ++C) {
      const uint16_t H = Px[4 * K + C];
      int32_t V;
      const int32_t Magnitude = H & 0x7FFF;
      if (Magnitude > 0x7C00)
        V = 0;  // not a number
      else if (!Signed)
        V = H & 0x8000 ? 0 : std::min(Magnitude, 0x7BFF);
      else
        V = (H & 0x8000 ? -1 : 1) * std::min(Magnitude, 0x7BFF);
      P.H[C][K] = V;
      P.X[C][K] = float(V) * (Signed ? 32.0f / 31.0f : 64.0f / 31.0f);
    }
}

template <bool Signed>
void EncodeBlock(const uint16_t* Px, uint8_t* Out, const TEffort& Effort) {
  TPixels P;
  LoadPixels<Signed>(Px, P);
  TCandidate Best;
  FitLayout<Signed>(P, LayoutOf(1, 0), 0, Effort, Best);
  if (Best.Error > 0.0 && Effort.Partitions > 0) {
    float Score[32];
    int Order[32];
    for (int I = 0; I < 32; ++I) {
      Score[I] = PartitionResidual(P, Partition2[I]);
      Order[I] = I;
    }
    std::stable_sort(Order, Order + 32, [&](int A, int B) { return Score[A] < Score[B]; });
    for (int I = 0; I < Effort.Partitions && I < 32; ++I)
      FitLayout<Signed>(P, LayoutOf(2, Order[I]), Order[I], Effort, Best);
  }
  Pack(Best, Out);
}

}  // namespace
}  // namespace bc6

void EncodeBC6HBlock(const uint16_t Px[64], uint8_t* Out, bool Signed, TBptcQuality Quality) {
  const bc6::TEffort& Effort = bc6::Efforts[Quality < bqFast ? bqFast : Quality > bqBest ? bqBest : Quality];
  if (Signed)
    bc6::EncodeBlock<true>(Px, Out, Effort);
  else
    bc6::EncodeBlock<false>(Px, Out, Effort);
}

void EncodeBC6HImage(const uint8_t* Src, int32_t Width, int32_t Height, uint8_t* Dst, bool Signed,
                     TBptcQuality Quality) {
  EncodeBlockImageInBands(Src, Width, Height, 8, Dst, 16, [Signed, Quality](const uint8_t* Pixels, uint8_t* Out) {
    uint16_t Px[64];
    std::memcpy(Px, Pixels, sizeof Px);
    EncodeBC6HBlock(Px, Out, Signed, Quality);
  });
}

}  // namespace imaging
