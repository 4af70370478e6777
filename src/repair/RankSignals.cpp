#include "RankSignals.h"

#include "Pixels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Rank.h"

using namespace imaging;

namespace ranking {

namespace {

// Pairs compared per candidate and signal: a mean over this many is stable to
// a fraction of a percent, and keeps big textures fast.
constexpr int64_t kSamples = 49152;
// Fewer pixels across than this and the pixel "below" is a near neighbour
// along the row: every picture looks smooth there, so it says nothing.
constexpr int64_t kLeastWidth = 32;

// ---------------------------------------------------------------------------
// Decoded units

int ChannelDiff(uint32_t A, uint32_t B) {
  int S = 0;
  for (int Shift = 0; Shift < 32; Shift += 8) S += std::abs(int((A >> Shift) & 0xFF) - int((B >> Shift) & 0xFF));
  return S;
}

uint32_t MeanOf(const uint32_t* Px, int Count) {
  uint32_t Sum[4] = {};
  for (int I = 0; I < Count; ++I)
    for (int C = 0; C < 4; ++C) Sum[C] += (Px[I] >> (8 * C)) & 0xFF;
  uint32_t R = 0;
  for (int C = 0; C < 4; ++C) R |= ((Sum[C] + uint32_t(Count) / 2) / uint32_t(Count)) << (8 * C);
  return R;
}

}  // namespace

// Decodes Count units from Data through the library's own converters, a run
// of units at a time: a row of pixels, or a strip of blocks four pixels high
// (a stream of consecutive blocks is exactly such a strip).
void DecodeUnits(const uint8_t* Data, int64_t Count, const TLayout& L, bool WithRows, TUnits& Out) {
  Out.Count = Count;
  Out.Mean.assign(size_t(Count), 0);
  if (WithRows && L.Block) {
    Out.Top.assign(size_t(Count) * 4, 0);
    Out.Bottom.assign(size_t(Count) * 4, 0);
  }
  constexpr int64_t Run = 8192;
  for (int64_t First = 0; First < Count; First += Run) {
    const int64_t N = std::min(Run, Count - First);
    TImageDataOwner Image;
    std::vector<uint32_t> Strip;
    const uint32_t* Px = nullptr;
    if (L.DecodeStrip) {
      Strip.resize(size_t(N) * (L.Block ? 16 : 1));
      L.DecodeStrip(Data + First * L.UnitBytes, N, Strip.data());
      Px = Strip.data();
    } else {
      if (!AllocImageData(int32_t(L.Block ? 4 * N : N), L.Block ? 4 : 1, L.Format, *Image) ||
          Image->Size != N * L.UnitBytes)
        throw ERankError("cannot decode " + FormatDisplayName(L.Format) + " data");
      std::memcpy(Image->Bits, Data + First * L.UnitBytes, size_t(N * L.UnitBytes));
      if (!ConvertImageData(*Image, ifA8R8G8B8))
        throw ERankError("cannot decode " + FormatDisplayName(L.Format) + " data");
      Px = static_cast<const uint32_t*>(Image->Bits);
    }
    if (!L.Block) {
      std::memcpy(&Out.Mean[size_t(First)], Px, size_t(N) * 4);
      continue;
    }
    const int64_t Pitch = 4 * N;
    for (int64_t B = 0; B < N; ++B) {
      uint32_t Block[16];
      for (int Y = 0; Y < 4; ++Y) std::memcpy(Block + 4 * Y, Px + Y * Pitch + 4 * B, 16);
      const size_t U = size_t(First + B);
      Out.Mean[U] = MeanOf(Block, 16);
      if (WithRows) {
        std::memcpy(&Out.Top[4 * U], Block, 16);
        std::memcpy(&Out.Bottom[4 * U], Block + 12, 16);
      }
    }
  }
}

namespace {

// An endpoint as the block decoder expands it, so the summaries match the
// decoded pixels.
uint32_t EndpointColor(uint16_t C) {
  const TRgb8 E = Expand565(C);
  return uint32_t(E.R) << 16 | uint32_t(E.G) << 8 | E.B;
}

uint32_t AverageChannels(uint32_t A, uint32_t B) {
  uint32_t R = 0;
  for (int S = 0; S < 32; S += 8) R |= ((((A >> S) & 0xFF) + ((B >> S) & 0xFF) + 1) / 2) << S;
  return R;
}

}  // namespace

// The block's own summary without decoding a pixel: the middle of its two
// colour endpoints (and alpha endpoints). Empty for formats without them.
std::vector<uint32_t> BlockEndpoints(const uint8_t* Data, int64_t Count, const TLayout& L) {
  std::vector<uint32_t> E;
  const bool Known = !L.DecodeStrip && (L.Format == ifDXT1 || L.Format == ifDXT3 || L.Format == ifDXT5 ||
                                        L.Format == ifATI1N || L.Format == ifATI2N);
  if (!Known) return E;
  E.resize(size_t(Count));
  for (int64_t I = 0; I < Count; ++I) {
    const uint8_t* B = Data + I * L.UnitBytes;
    uint32_t V = 0;
    switch (L.Format) {
      case ifDXT1:
      case ifDXT3:
      case ifDXT5: {
        const uint8_t* C = L.Format == ifDXT1 ? B : B + 8;
        V = AverageChannels(EndpointColor(uint16_t(C[0] | C[1] << 8)), EndpointColor(uint16_t(C[2] | C[3] << 8)));
        uint32_t Alpha = 255;
        const uint16_t C0 = uint16_t(C[0] | C[1] << 8), C1 = uint16_t(C[2] | C[3] << 8);
        if (L.Format == ifDXT1 && C0 <= C1) {
          // Three-colour mode: index 3 is transparent black, and a block
          // made of it alone has endpoints that mean nothing.
          const uint32_t Indices = LoadLE32(C + 4);
          const int Transparent = __builtin_popcount(Indices & (Indices >> 1) & 0x55555555u);
          if (Transparent == 16) V = 0;
          Alpha = uint32_t(255 * (16 - Transparent) / 16);
        }
        if (L.Format == ifDXT5) Alpha = (uint32_t(B[0]) + B[1] + 1) / 2;
        if (L.Format == ifDXT3) {
          uint32_t Sum = 0;
          for (int K = 0; K < 8; ++K) Sum += (B[K] & 15) + (B[K] >> 4);
          Alpha = Sum * 17 / 16;
        }
        V |= Alpha << 24;
        break;
      }
      case ifATI1N: {
        const uint32_t X = (uint32_t(B[0]) + B[1] + 1) / 2;
        V = X | X << 8 | X << 16;
        break;
      }
      default: {  // ATI2N: two single-channel blocks
        V = (uint32_t(B[0]) + B[1] + 1) / 2 << 16 | (uint32_t(B[8]) + B[9] + 1) / 2 << 8;
        break;
      }
    }
    E[size_t(I)] = V;
  }
  return E;
}

namespace {

// ---------------------------------------------------------------------------
// Sampling: runs of consecutive pairs at an even spread with a jitter, so
// that no stride of the candidate widths lines the samples up on one column,
// while each run walks memory in order (single pairs at random places would
// spend their time waiting for the cache on a big texture).

constexpr int64_t kRun = 256;

// Calls Visit(I) for every I in 0..Range-1, or for kSamples of them.
template <typename F>
void ForEachSample(int64_t Range, F&& Visit) {
  if (Range <= kSamples) {
    for (int64_t I = 0; I < Range; ++I) Visit(I);
    return;
  }
  const int64_t Runs = kSamples / kRun;
  const double Step = double(Range - kRun) / double(Runs);
  uint64_t State = 0x9E3779B97F4A7C15ull;
  for (int64_t K = 0; K < Runs; ++K) {
    State ^= State << 13;
    State ^= State >> 7;
    State ^= State << 17;
    const double Jitter = double(State >> 11) * (1.0 / 9007199254740992.0);
    const int64_t First = std::min(Range - kRun, int64_t((double(K) + Jitter) * Step));
    for (int64_t I = First; I < First + kRun; ++I) Visit(I);
  }
}

template <typename F>
double MeanOverSamples(int64_t Range, F&& Pair) {
  if (Range <= 0) return -1;
  double Sum = 0;
  int64_t Count = 0;
  ForEachSample(Range, [&](int64_t I) {
    Sum += Pair(I);
    ++Count;
  });
  return Sum / double(Count);
}

// Adds up the pairs one row apart. Pair(I, Detail) gives the difference of
// unit I and the unit below it and whether unit I is a place with detail
// (it differs from its right-hand neighbour). A row with detail whose pairs
// all match exactly is a copy.
//
// A width that is the true one divided by K shows each true row as K rows in
// turn; the pairs leaving rows K-1, 2K-1, ... join the end of one true row
// to the start of the next (far apart, rough), all others pair pieces of one
// true row side by side, which a picture smoother along its rows than down
// them (wood grain, planks, bands) or a row of similar frames (flipbooks,
// sprite sheets) makes look smooth. So besides the mean over all pairs, the
// rows K-1 modulo K are looked at for each K in Periods: the median of their
// row means, which at such a width is the rough wrap. The median, because at
// the true width those rows are a spread-out sample whose few rough ones
// (the mortar lines of bricks, the seams of planks) must not count; a
// picture repeating every K rows exactly would still fool it, which is why
// the caller asks only for the K that make a candidate in the window's
// ratios.
template <typename F>
TRowMeasure MeasureLag(int64_t Units, TGrid G, int64_t UnitWidth, uint32_t Periods, F&& Pair) {
  TRowMeasure M;
  if (G.Across * UnitWidth < kLeastWidth || G.Down < 2 || Units <= G.Across) return M;
  double Sum = 0, Count = 0;
  int64_t Detailed = 0, Copied = 0;
  // The samples come in order, so each row's pairs are together.
  std::vector<std::pair<int64_t, double>> RowMeans;
  int64_t Row = -1;
  double RowSum = 0, RowCount = 0;
  bool RowDetail = false;
  auto EndRow = [&] {
    if (RowCount >= 4) {
      RowMeans.push_back({Row, RowSum / RowCount});
      Detailed += RowDetail;
      Copied += RowDetail && RowSum == 0;
    }
    RowSum = RowCount = 0;
    RowDetail = false;
  };
  int64_t RowStart = 0, RowEnd = 0;  // of Row, in units; divided out only on leaving it
  ForEachSample(Units - G.Across, [&](int64_t I) {
    bool Detail = false;
    const double D = Pair(I, Detail);
    if (I < RowStart || I >= RowEnd) {
      EndRow();
      Row = I / G.Across;
      RowStart = Row * G.Across;
      RowEnd = RowStart + G.Across;
    }
    RowSum += D;
    RowCount += 1;
    RowDetail |= Detail;
    Sum += D;
    Count += 1;
  });
  EndRow();
  M.Mean = Sum / Count;
  M.Worst = M.Mean;
  std::vector<double> Class;
  for (int64_t K : {2, 3, 4, 8}) {
    if ((Periods & (1u << K)) == 0) continue;
    Class.clear();
    for (const auto& [R, Mean] : RowMeans)
      if (R % K == K - 1) Class.push_back(Mean);
    // Two or three rows are their own content, not a class.
    if (Class.size() < 8) continue;
    std::nth_element(Class.begin(), Class.begin() + ptrdiff_t(Class.size() / 2), Class.end());
    M.Worst = std::max(M.Worst, Class[Class.size() / 2]);
  }
  M.Copies = Detailed > 0 ? double(Copied) / double(Detailed) : 0;
  return M;
}

}  // namespace

TGrid GridAt(const TLayout& L, int64_t Width, int64_t Height) {
  if (!L.Block) return {Width, Height};
  return {(Width + 3) / 4, (Height + 3) / 4};
}

// Row smoothness. Natural pictures change little from one row to the next, so
// at the right width every unit sits above its true neighbour; at a wrong one
// it sits above a pixel some way along the row (a diagonal shear) or rows
// apart (repeated strips), which differ more. Pixel formats compare pixels
// directly; block formats compare the last pixel row of each block with the
// first row of the block below, one pixel apart at the right width and five
// or more at a wrong one, so the block grid sharpens the signal for free.
// Fails on noise (every neighbour differs alike: no winner, not a wrong
// one), on solid colours (nothing differs), on pictures that repeat at a
// wrong width (the copies show it) and, for small textures, on pictures
// smoother along a slant than down (stripes, waves): their margins are
// discounted.
TRowMeasure MeasureRows(const TUnits& U0, const TLayout& L, TGrid G, uint32_t Periods) {
  const int64_t Units = std::min(G.Across * G.Down, U0.Count);
  const int64_t A = G.Across;
  if (!L.Block)
    return MeasureLag(Units, G, 1, Periods, [&](int64_t I, bool& Detail) {
      const uint32_t P = U0.Mean[size_t(I)];
      Detail = I + 1 < Units && P != U0.Mean[size_t(I + 1)];
      return double(ChannelDiff(P, U0.Mean[size_t(I + A)]));
    });
  return MeasureLag(Units, G, 4, Periods, [&](int64_t I, bool& Detail) {
    const uint32_t* Bottom = &U0.Bottom[size_t(4 * I)];
    const uint32_t* Top = &U0.Top[size_t(4 * (I + A))];
    Detail = Bottom[0] != Bottom[1] || Bottom[1] != Bottom[2] || Bottom[2] != Bottom[3];
    return 0.25 * (ChannelDiff(Bottom[0], Top[0]) + ChannelDiff(Bottom[1], Top[1]) +
                   ChannelDiff(Bottom[2], Top[2]) + ChannelDiff(Bottom[3], Top[3]));
  });
}

// Block endpoints. An encoder picks each block's endpoints around the block's
// colours, so the middle of the endpoints follows the picture at a quarter of
// its size, readable without decoding: vertically neighbouring blocks agree at
// the right width. Coarser than the seams (four pixels apart instead of one)
// and blind inside a block; fails like the seams on noise and solid colours,
// and on normal maps only where the map is flat.
TRowMeasure MeasureEndpointRows(const std::vector<uint32_t>& E, TGrid G, uint32_t Periods) {
  if (E.empty()) return {};
  const int64_t Units = std::min<int64_t>(G.Across * G.Down, int64_t(E.size()));
  const int64_t A = G.Across;
  return MeasureLag(Units, G, 4, Periods, [&](int64_t I, bool& Detail) {
    Detail = I + 1 < Units && E[size_t(I)] != E[size_t(I + 1)];
    return double(ChannelDiff(E[size_t(I)], E[size_t(I + A)]));
  });
}

namespace {

// Added to a pair's difference (channel sum, 0..1020 per pixel) before its
// logarithm: below this, differences are dithering and encoder noise, and a
// flat place weighs nothing either way.
constexpr double kDuelFloor = 8.0;
// Batches of rows the duel's error is estimated from.
constexpr int64_t kDuelBatches = 32;

// log(Sum + Floor) for the integer sums one pair gives (four pixels for a
// block's seam), so that the duel's loop takes no logarithm.
struct TLogTable {
  double Value[4 * 1020 + 1];
  explicit TLogTable(double Floor) {
    for (int I = 0; I <= 4 * 1020; ++I) Value[I] = std::log(I + Floor);
  }
};

const TLogTable& PixelLogs() {
  static const TLogTable Table(kDuelFloor);
  return Table;
}

const TLogTable& SeamLogs() {
  static const TLogTable Table(4 * kDuelFloor);
  return Table;
}

int SeamDiff(const TUnits& U, int64_t Upper, int64_t Lower) {
  const uint32_t* Bottom = &U.Bottom[size_t(4 * Upper)];
  const uint32_t* Top = &U.Top[size_t(4 * Lower)];
  return ChannelDiff(Bottom[0], Top[0]) + ChannelDiff(Bottom[1], Top[1]) + ChannelDiff(Bottom[2], Top[2]) +
         ChannelDiff(Bottom[3], Top[3]);
}

}  // namespace

TDuel DuelRows(const TUnits& U0, const TLayout& L, TGrid A, TGrid B) {
  TDuel D;
  const int64_t Narrow = std::min(A.Across, B.Across), Wide = std::max(A.Across, B.Across);
  const int64_t Units = std::min({U0.Count, A.Across * A.Down, B.Across * B.Down});
  if (Narrow == Wide || Narrow < 1 || Units <= Wide) return D;
  const int64_t K = Wide % Narrow == 0 ? Wide / Narrow : 1;
  // Rows of the narrow grid holding a unit whose pair at the wide width is
  // in the data, and of those the ones taking part.
  const int64_t Rows = (Units - Wide + Narrow - 1) / Narrow;
  const int64_t Used = Rows / K;
  if (Used < 1) return D;
  const int64_t Stride = std::max<int64_t>(1, (Used * Narrow + kSamples - 1) / kSamples);
  const int64_t Visited = (Used + Stride - 1) / Stride;
  const int64_t Batches = std::min(kDuelBatches, Visited);
  std::vector<double> Sum(size_t(Batches), 0.0);
  std::vector<int64_t> Count(size_t(Batches), 0);
  const bool Block = L.Block && !U0.Top.empty();
  const double* Logs = Block ? SeamLogs().Value : PixelLogs().Value;
  for (int64_t V = 0; V < Visited; ++V) {
    const int64_t Row = V * Stride * K + K - 1;
    const int64_t First = Row * Narrow, Last = std::min(First + Narrow, Units - Wide);
    double S = 0;
    for (int64_t I = First; I < Last; ++I) {
      const int DA = Block ? SeamDiff(U0, I, I + A.Across)
                           : ChannelDiff(U0.Mean[size_t(I)], U0.Mean[size_t(I + A.Across)]);
      const int DB = Block ? SeamDiff(U0, I, I + B.Across)
                           : ChannelDiff(U0.Mean[size_t(I)], U0.Mean[size_t(I + B.Across)]);
      S += Logs[DB] - Logs[DA];
    }
    const size_t Batch = size_t(V * Batches / Visited);
    Sum[Batch] += S;
    Count[Batch] += std::max<int64_t>(Last - First, 0);
  }
  double Total = 0;
  for (size_t G = 0; G < Sum.size(); ++G) {
    Total += Sum[G];
    D.Pairs += Count[G];
  }
  if (D.Pairs == 0) return D;
  D.Mean = Total / double(D.Pairs);
  // The ratio estimator's variance over the batches.
  double Var = 0;
  for (size_t G = 0; G < Sum.size(); ++G) {
    const double Dev = Sum[G] - D.Mean * double(Count[G]);
    Var += Dev * Dev;
  }
  D.Error = Batches > 1 ? std::sqrt(Var * double(Batches) / double(Batches - 1)) / double(D.Pairs) : 0;
  return D;
}

namespace {

uint32_t Average4(uint32_t A, uint32_t B, uint32_t C, uint32_t D) {
  uint32_t R = 0;
  for (int S = 0; S < 32; S += 8)
    R |= ((((A >> S) & 0xFF) + ((B >> S) & 0xFF) + ((C >> S) & 0xFF) + ((D >> S) & 0xFF) + 2) / 4) << S;
  return R;
}

}  // namespace

// Mip levels. Level 1 was made from level 0 by halving it, so at the right
// resolution every level-1 unit matches the average of the 2x2 level-0 units
// it came from; at a wrong one the level-1 data is cut into rows of a
// different length than the reduction and the two drift apart. This holds
// for noise and normal maps too (it needs no smoothness, only that the
// levels belong together), so it is the strongest picture signal; it fails
// when the levels were not made from each other (hand-painted or missing
// levels, all zero), on solid colours, and is weak against a candidate twice
// as wide, whose reduction averages rows two apart instead of one.
double MipMatch(const TUnits& U0, const TUnits& U1, TGrid G0, TGrid G1) {
  const int64_t HalfAcross = G0.Across / 2, HalfDown = G0.Down / 2;
  if (HalfAcross < 1 || HalfDown < 1 || G0.Across < 2 || G0.Down < 2 || G1.Across < 1) return -1;
  // Only whole rows of places whose four level-0 units and level-1 unit
  // were all in the data; the rows that fit form a prefix, found by halving.
  auto RowFits = [&](int64_t Y) {
    return (2 * Y + 1) * G0.Across + 2 * HalfAcross - 1 < U0.Count && Y * G1.Across + HalfAcross - 1 < U1.Count;
  };
  int64_t Low = 0, High = HalfDown;  // rows 0..Low-1 fit, rows from High on do not
  while (Low < High) {
    const int64_t Mid = Low + (High - Low) / 2;
    if (RowFits(Mid))
      Low = Mid + 1;
    else
      High = Mid;
  }
  const int64_t Usable = Low * HalfAcross;
  if (Usable < 4) return -1;
  return MeanOverSamples(Usable, [&](int64_t K) {
    const int64_t Y = K / HalfAcross, X = K % HalfAcross;
    const size_t I = size_t(2 * Y * G0.Across + 2 * X);
    const size_t A = size_t(G0.Across);
    const uint32_t R = Average4(U0.Mean[I], U0.Mean[I + 1], U0.Mean[I + A], U0.Mean[I + A + 1]);
    return ChannelDiff(R, U1.Mean[size_t(Y * G1.Across + X)]);
  });
}

}  // namespace ranking
