#include "RepairRank.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>

#include "Imaging.h"
#include "Dds.h"

using namespace imaging;

namespace {

// ---------------------------------------------------------------------------
// Tuning. Costs are natural logarithms of roughness ratios, so the thresholds
// read as ratios: a margin of 0.2 means the runner-up is 22% rougher.

// Added to every roughness before taking ratios: a solid colour (all zero)
// or a texture with only dithering noise then scores the same everywhere and
// stays undecided instead of being won by a rounding difference.
constexpr double kRoughnessFloor = 1.0;
constexpr double kNotMeasured = std::numeric_limits<double>::quiet_NaN();

// The log cost of a mean roughness, NaN for "not measured" (negative).
double LogCost(double Roughness) { return Roughness < 0 ? kNotMeasured : std::log(Roughness + kRoughnessFloor); }

// A candidate whose chain does not explain the data this way is out of the
// running unless the picture makes up for more than this.
constexpr double kLengthCost = 4.0;
// Per doubling of the aspect ratio beyond 16:1. Ratios past 16:1 exist
// (signs, strips, lookup tables) but are rare, while a very narrow candidate
// lines up horizontal neighbours as if they were vertical ones and can look
// smooth; the prior only ever lowers the winner's margin or widens it against
// such strips, it never makes a winner by itself.
constexpr double kAspectPrior = 0.1;
// A signal that cannot measure a candidate that others are measured at.
constexpr double kMissingCost = 0.5;
// The margin the winner needs over every other candidate.
constexpr double kDecisionMargin = 0.2;
// A picture this much smoother elsewhere overrules the data length.
constexpr double kPictureVeto = 1.0;
// The spread of the shares shown to people.
constexpr double kShareTemperature = 0.1;
// Pairs compared per candidate and signal: a mean over this many is stable to
// a fraction of a percent, and keeps big textures fast.
constexpr int64_t kSamples = 49152;

constexpr double kWeightSmoothness = 1.0;
constexpr double kWeightBlocks = 0.5;
constexpr double kWeightMipMaps = 1.0;

// The library's registry, option table and I/O callbacks are process-wide;
// the one load this unit makes goes through them one thread at a time.
std::mutex LibraryMutex;

uint32_t LoadLE32(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

void StoreLE32(uint8_t* P, uint32_t V) {
  for (int I = 0; I < 4; ++I) P[I] = uint8_t(V >> (8 * I));
}

// ---------------------------------------------------------------------------
// The file

struct THeader {
  uint32_t Flags, Height, Width, PitchOrLinearSize, Depth, MipMaps, FourCC, Caps2;
  bool Dx10 = false;
  uint32_t Dx10Dimension = 0, Dx10Misc = 0, ArraySize = 1;
  size_t HeaderBytes = 128;
};

constexpr uint32_t FourCCDX10 = MakeFourCC('D', 'X', '1', '0');

THeader ParseHeader(const std::vector<uint8_t>& File) {
  if (File.size() < 128 || LoadLE32(File.data()) != DDSMagic || (LoadLE32(&File[108]) & DDSCAPS_TEXTURE) == 0)
    throw ERankError("not a DDS texture");
  THeader H{};
  H.Flags = LoadLE32(&File[8]);
  H.Height = LoadLE32(&File[12]);
  H.Width = LoadLE32(&File[16]);
  H.PitchOrLinearSize = LoadLE32(&File[20]);
  H.Depth = LoadLE32(&File[24]);
  H.MipMaps = LoadLE32(&File[28]);
  H.FourCC = (LoadLE32(&File[80]) & DDPF_FOURCC) != 0 ? LoadLE32(&File[84]) : 0;
  H.Caps2 = LoadLE32(&File[112]);
  H.Dx10 = H.FourCC == FourCCDX10;
  if (H.Dx10) {
    if (File.size() < 148) throw ERankError("the DDS extension header is cut short");
    H.HeaderBytes = 148;
    H.Dx10Dimension = LoadLE32(&File[132]);
    H.Dx10Misc = LoadLE32(&File[136]);
    H.ArraySize = std::max<uint32_t>(LoadLE32(&File[140]), 1);
  }
  return H;
}

// The pixel format as the library's reader maps the header: a copy of the
// header describing one 4x4 surface over zeros is loaded, so the mapping
// stays the reader's own and nothing of the real size is allocated.
TImageFormat ProbeFormat(const std::vector<uint8_t>& File, const THeader& H) {
  std::vector<uint8_t> Probe(File.begin(), File.begin() + ptrdiff_t(H.HeaderBytes));
  StoreLE32(&Probe[12], 4);
  StoreLE32(&Probe[16], 4);
  StoreLE32(&Probe[20], 0);
  StoreLE32(&Probe[24], 1);
  StoreLE32(&Probe[28], 0);
  StoreLE32(&Probe[112], H.Caps2 & ~(DDSCAPS2_CUBEMAP | DDSCAPS2_CUBEFACES | DDSCAPS2_VOLUME));
  if (H.Dx10) StoreLE32(&Probe[140], 1);
  Probe.resize(Probe.size() + 1024, 0);
  std::lock_guard<std::mutex> Lock(LibraryMutex);
  TDDSFileFormat* Dds = FileFormatByClass<TDDSFileFormat>();
  if (Dds == nullptr) return ifUnknown;
  TImageArrayOwner Images;
  try {
    if (!Dds->LoadFromMemory(Probe.data(), int32_t(Probe.size()), Images.Get(), true)) return ifUnknown;
  } catch (const std::exception&) {
    return ifUnknown;
  }
  return Images.Get().empty() ? ifUnknown : Images.Get()[0].Format;
}

// How the surfaces follow each other in the data.
struct TLayout {
  TImageFormat Format = ifUnknown;
  bool Block = false;
  int64_t UnitBytes = 0;  // one pixel, or one 4x4 block
  int32_t BytesPerPixel = 0;
  bool Linear = true;  // the header's size field is level 0's byte count, not a row pitch
  bool Volume = false, Cube = false;
  int64_t MipMaps = 0, Depth = 0;
  int64_t ImageCount = 1;
};

TLayout MakeLayout(const THeader& H, TImageFormat Format) {
  TLayout L;
  L.Format = Format;
  TImageFormatInfo Info;
  if (!QueryFormatInfo(Format, Info)) throw ERankError("unsupported pixel format");
  L.Block = Info.IsSpecial;
  L.BytesPerPixel = Info.BytesPerPixel;
  L.UnitBytes = L.Block ? ImageBytes64(4, 4, Format) : Info.BytesPerPixel;
  if (L.UnitBytes <= 0) throw ERankError("unsupported pixel format " + FormatDisplayName(Format));
  L.Linear = (H.Flags & DDSD_LINEARSIZE) != 0 || (H.Flags & DDSD_PITCH) == 0 || L.Block;
  L.MipMaps = H.MipMaps;
  L.Depth = H.Depth;
  int64_t Count = H.MipMaps > 1 ? H.MipMaps : 1;
  if (H.Dx10) {
    L.Volume = H.Dx10Dimension == 4;
    L.Cube = (H.Dx10Misc & 0x4) != 0;
  } else {
    L.Volume = (H.Caps2 & DDSCAPS2_VOLUME) != 0 && (H.Flags & DDSD_DEPTH) != 0;
    L.Cube = (H.Caps2 & DDSCAPS2_CUBEMAP) != 0;
  }
  if (L.Volume) Count = DDSVolumeImageCount(L.Depth, Count, ReadBudget().MaxImageCount);
  if (L.Cube) Count = SaturatingMul(Count, H.Dx10 ? 6 : __builtin_popcount(H.Caps2 & DDSCAPS2_CUBEFACES));
  Count = SaturatingMul(Count, H.ArraySize);
  if (Count > ReadBudget().MaxImageCount)
    throw ERankError("the header announces " + std::to_string(Count) + " surfaces, more than the limit of " +
                     std::to_string(ReadBudget().MaxImageCount));
  L.ImageCount = std::max<int64_t>(Count, 1);
  return L;
}

struct TChain {
  int64_t Bytes = 0;
  int64_t Level1Offset = -1;  // from the start of the data
  int32_t Level1Width = 0, Level1Height = 0;
};

// The bytes every surface takes at Width x Height, each level's size worked
// out from its own dimensions: block formats by whole blocks, other formats
// with rows packed or, with RowsPadded, each row rounded up to 4 bytes (both
// are found in real files). The header's size field is left out on purpose:
// writers fill it carelessly (a pitch where a linear size belongs, the pixel
// count, zero), so it is judged on its own (SizeFieldAgrees).
TChain ChainAt(const TLayout& L, int64_t ArraySize, int32_t Width, int32_t Height, bool RowsPadded) {
  auto Bytes = [&](int64_t W, int64_t H) {
    return L.Block || !RowsPadded ? ImageBytes64(W, H, L.Format) : SaturatingMul(H, (W * L.BytesPerPixel + 3) / 4 * 4);
  };
  // The surfaces of one array element, walked level by level rather than
  // surface by surface: a header may announce tens of thousands of levels,
  // and past 1x1 they all cost the same.
  const int64_t PerArray = std::max<int64_t>(L.ImageCount / ArraySize, 1);
  TChain C;
  int64_t W = Width, H = Height, Element = 0;
  auto Halve = [&] {
    W = std::max<int64_t>(W >> 1, 1);
    H = std::max<int64_t>(H >> 1, 1);
  };
  if (L.MipMaps <= 1) {
    Element = SaturatingMul(PerArray, Bytes(W, H));
  } else if (!L.Volume) {
    const int64_t Levels = std::min<int64_t>(L.MipMaps, PerArray);
    int64_t Face = 0;
    for (int64_t Level = 0; Level < Levels; ++Level) {
      if (Level == 1) {
        C.Level1Offset = Face;
        C.Level1Width = int32_t(W);
        C.Level1Height = int32_t(H);
      }
      if (W == 1 && H == 1) {
        Face = SaturatingAdd(Face, SaturatingMul(Levels - Level, Bytes(1, 1)));
        break;
      }
      Face = SaturatingAdd(Face, Bytes(W, H));
      Halve();
    }
    Element = SaturatingMul(Face, std::max<int64_t>(PerArray / L.MipMaps, 1));
  } else {
    // Volume: level L holds Depth >> L slices (at least 1, at most Depth);
    // once the slices are 1x1 every further surface is one more 1x1.
    int64_t Left = PerArray;
    for (int64_t Level = 0; Left > 0; ++Level) {
      if (Level == 1) {
        C.Level1Offset = Element;
        C.Level1Width = int32_t(W);
        C.Level1Height = int32_t(H);
      }
      const int64_t Slices = std::min(Left, std::min(std::max<int64_t>(Level < 63 ? L.Depth >> Level : 0, 1),
                                                     std::max<int64_t>(L.Depth, 1)));
      Element = SaturatingAdd(Element, SaturatingMul(Slices, Bytes(W, H)));
      Left -= Slices;
      if (W == 1 && H == 1) {
        Element = SaturatingAdd(Element, SaturatingMul(Left, Bytes(1, 1)));
        break;
      }
      Halve();
    }
  }
  C.Bytes = SaturatingMul(Element, ArraySize);
  return C;
}

// Breaking a header rewrites only the width and height: the size field keeps
// the original's level-0 byte count or row pitch, which names the true width
// when it is a pitch. A field of 0 says nothing.
bool SizeFieldAgrees(const THeader& H, const TLayout& L, int64_t Width, int64_t Height) {
  const int64_t Field = H.PitchOrLinearSize;
  if (Field == 0) return true;
  if (L.Linear) return Field == ImageBytes64(Width, Height, L.Format);
  const int64_t Row = Width * L.BytesPerPixel;
  return Field == Row || Field == (Row + 3) / 4 * 4;
}

// ---------------------------------------------------------------------------
// Decoded units: pixels, or blocks with the rows the seams are judged on.

struct TUnits {
  int64_t Count = 0;
  std::vector<uint32_t> Mean;    // per unit: the pixel, or the block's mean
  std::vector<uint32_t> Top;     // blocks: 4 pixels of the first row
  std::vector<uint32_t> Bottom;  // blocks: 4 pixels of the last row
};

inline int ChannelDiff(uint32_t A, uint32_t B) {
  int S = 0;
  for (int Shift = 0; Shift < 32; Shift += 8)
    S += std::abs(int((A >> Shift) & 0xFF) - int((B >> Shift) & 0xFF));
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
    if (!AllocImageData(int32_t(L.Block ? 4 * N : N), L.Block ? 4 : 1, L.Format, *Image) ||
        Image->Size != N * L.UnitBytes)
      throw ERankError("cannot decode " + FormatDisplayName(L.Format) + " data");
    std::memcpy(Image->Bits, Data + First * L.UnitBytes, size_t(N * L.UnitBytes));
    if (!ConvertImageData(*Image, ifA8R8G8B8))
      throw ERankError("cannot decode " + FormatDisplayName(L.Format) + " data");
    const uint32_t* Px = static_cast<const uint32_t*>(Image->Bits);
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

uint32_t Expand565(uint16_t C) {
  const uint32_t R = (C >> 11) & 31, G = (C >> 5) & 63, B = C & 31;
  return (R << 3 | R >> 2) << 16 | (G << 2 | G >> 4) << 8 | (B << 3 | B >> 2);
}

uint32_t AverageChannels(uint32_t A, uint32_t B) {
  uint32_t R = 0;
  for (int S = 0; S < 32; S += 8) R |= ((((A >> S) & 0xFF) + ((B >> S) & 0xFF) + 1) / 2) << S;
  return R;
}

// The block's own summary without decoding a pixel: the middle of its two
// colour endpoints (and alpha endpoints). Empty for formats without them.
std::vector<uint32_t> BlockEndpoints(const uint8_t* Data, int64_t Count, const TLayout& L) {
  std::vector<uint32_t> E;
  const bool Known = L.Format == ifDXT1 || L.Format == ifDXT3 || L.Format == ifDXT5 || L.Format == ifATI1N ||
                     L.Format == ifATI2N;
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
        V = AverageChannels(Expand565(uint16_t(C[0] | C[1] << 8)), Expand565(uint16_t(C[2] | C[3] << 8)));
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

// ---------------------------------------------------------------------------
// Sampling: runs of consecutive pairs at an even spread with a jitter, so
// that no stride of the candidate widths lines the samples up on one column,
// while each run walks memory in order (single pairs at random places would
// spend their time waiting for the cache on a big texture).

constexpr int64_t kRun = 256;

template <typename F>
double MeanOverSamples(int64_t Range, F&& Pair) {
  if (Range <= 0) return -1;
  double Sum = 0;
  if (Range <= kSamples) {
    for (int64_t I = 0; I < Range; ++I) Sum += Pair(I);
    return Sum / double(Range);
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
    for (int64_t I = First; I < First + kRun; ++I) Sum += Pair(I);
  }
  return Sum / double(Runs * kRun);
}

// The grid a candidate cuts level 0 into: units per row and rows.
struct TGrid {
  int64_t Across = 0, Down = 0;
};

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
// one), on solid colours (nothing differs), on pictures smoother along rows
// than down them when the wrong width is tiny (the aspect prior guards), and
// on tiles that repeat at the wrong width.
double Smoothness(const TUnits& U0, const TLayout& L, TGrid G, int64_t Lag) {
  if (G.Across < 2 || G.Down < 2 || Lag < 1) return -1;
  const int64_t Units = std::min(G.Across * G.Down, U0.Count);
  const int64_t Range = Units - Lag;
  if (!L.Block)
    return MeanOverSamples(Range, [&](int64_t I) { return ChannelDiff(U0.Mean[size_t(I)], U0.Mean[size_t(I + Lag)]); });
  return MeanOverSamples(Range, [&](int64_t I) {
    const uint32_t* Bottom = &U0.Bottom[size_t(4 * I)];
    const uint32_t* Top = &U0.Top[size_t(4 * (I + Lag))];
    return 0.25 * (ChannelDiff(Bottom[0], Top[0]) + ChannelDiff(Bottom[1], Top[1]) + ChannelDiff(Bottom[2], Top[2]) +
                   ChannelDiff(Bottom[3], Top[3]));
  });
}

// The smoothness cost of a grid: the roughness down the rows, measured also
// against the same picture shifted by half a row. At the right width the
// half-row shift is far rougher than the next row; at twice the right width
// the half-row shift is the true next row and beats the "next row", which is
// two rows down. So a picture of identical rows (vertical stripes), smooth at
// every multiple of its width, still picks its own width, and the common
// near miss, twice the width, loses by more than the plain roughness says.
double SmoothnessCost(const TUnits& U0, const TLayout& L, TGrid G) {
  const double Down = Smoothness(U0, L, G, G.Across);
  if (Down < 0) return kNotMeasured;
  const double Half = Smoothness(U0, L, G, G.Across / 2);
  const double Contrast = Half < 0 ? 0 : std::log((Down + kRoughnessFloor) / (Half + kRoughnessFloor));
  return std::log(Down + kRoughnessFloor) + Contrast;
}

// Block endpoints. An encoder picks each block's endpoints around the block's
// colours, so the middle of the endpoints follows the picture at a quarter of
// its size, readable without decoding: vertically neighbouring blocks agree at
// the right width. Coarser than the seams (four pixels apart instead of one)
// and blind inside a block; fails like the seams on noise and solid colours,
// and on normal maps only where the map is flat.
double EndpointCorrelation(const std::vector<uint32_t>& E, TGrid G) {
  if (E.empty() || G.Across < 2 || G.Down < 2) return -1;
  const int64_t Units = std::min<int64_t>(G.Across * G.Down, int64_t(E.size()));
  const int64_t A = G.Across;
  return MeanOverSamples(Units - A, [&](int64_t I) { return ChannelDiff(E[size_t(I)], E[size_t(I + A)]); });
}

uint32_t Average4(uint32_t A, uint32_t B, uint32_t C, uint32_t D) {
  uint32_t R = 0;
  for (int S = 0; S < 32; S += 8)
    R |= ((((A >> S) & 0xFF) + ((B >> S) & 0xFF) + ((C >> S) & 0xFF) + ((D >> S) & 0xFF) + 2) / 4) << S;
  return R;
}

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
    if (RowFits(Mid)) Low = Mid + 1; else High = Mid;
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

// ---------------------------------------------------------------------------
// Candidates

struct TWork {
  TCandidateScore Score;
  TChain Chain;
  bool FieldAgrees = true;
  bool LengthOk = true;  // the data length keeps it in the running
  TGrid Grid;
  double Prior = 0;
  // Smoothness, blocks, mipmaps as log costs; NaN when not measured.
  double Raw[3] = {kNotMeasured, kNotMeasured, kNotMeasured};
  double NoPrior = 0;
};

void AddCandidate(std::vector<TWork>& List, int64_t W, int64_t H, bool Window, bool Current) {
  if (W < 1 || H < 1 || W > INT32_MAX || H > INT32_MAX) return;
  for (TWork& Item : List)
    if (Item.Score.Resolution.Width == W && Item.Score.Resolution.Height == H) {
      Item.Score.Window |= Window;
      Item.Score.Current |= Current;
      return;
    }
  TWork Item;
  Item.Score.Resolution = {int32_t(W), int32_t(H)};
  Item.Score.Window = Window;
  Item.Score.Current = Current;
  List.push_back(Item);
}

std::vector<TWork> MakeCandidates(const THeader& H, const TLayout& L, int64_t PixelCount) {
  std::vector<TWork> List;
  for (const TResolution& R : ResolutionCandidates(PixelCount)) AddCandidate(List, R.Width, R.Height, true, false);
  for (int64_t D = 1; D * D <= PixelCount; ++D) {
    if (PixelCount % D != 0) continue;
    for (int64_t W : {D, PixelCount / D})
      if (!L.Block || W % 4 == 0) AddCandidate(List, W, PixelCount / W, false, false);
  }
  AddCandidate(List, H.Width, H.Height, false, true);
  return List;
}

std::string Dimensions(const TResolution& R) { return std::to_string(R.Width) + "x" + std::to_string(R.Height); }

// Turns the measurements into costs, orders the candidates and decides.
void Decide(std::vector<TWork>& List, uint32_t Signals, TRanking& R) {
  const bool UseLength = (Signals & rsLength) != 0;
  // The endpoints only second the seams; measured alone, a signal counts fully.
  const bool Alone = __builtin_popcount(Signals & (rsSmoothness | rsBlocks | rsMipMaps)) == 1;
  const double Weights[3] = {kWeightSmoothness, Alone ? 1.0 : kWeightBlocks, kWeightMipMaps};
  std::vector<double> PictureCost(List.size(), 0.0);
  for (int K = 0; K < 3; ++K) {
    double Min = std::numeric_limits<double>::infinity();
    int Valid = 0;
    for (const TWork& W : List)
      if (!std::isnan(W.Raw[K])) {
        Min = std::min(Min, W.Raw[K]);
        ++Valid;
      }
    if (Valid < 2) continue;  // nothing to compare
    for (size_t I = 0; I < List.size(); ++I) {
      TWork& W = List[I];
      const bool Measured = !std::isnan(W.Raw[K]);
      double& Field = K == 0 ? W.Score.Smoothness : K == 1 ? W.Score.Blocks : W.Score.MipMaps;
      Field = Measured ? W.Raw[K] - Min : kRankNotMeasured;
      PictureCost[I] += Weights[K] * (Measured ? W.Raw[K] - Min : kMissingCost);
    }
  }
  for (size_t I = 0; I < List.size(); ++I) {
    TWork& W = List[I];
    double Length = 0;
    if (UseLength && !W.LengthOk) Length = kLengthCost;
    W.NoPrior = Length + PictureCost[I];
    W.Score.Cost = W.NoPrior + W.Prior;
  }
  std::vector<size_t> Order(List.size());
  for (size_t I = 0; I < Order.size(); ++I) Order[I] = I;
  std::stable_sort(Order.begin(), Order.end(), [&](size_t A, size_t B) {
    if (List[A].Score.Cost != List[B].Score.Cost) return List[A].Score.Cost < List[B].Score.Cost;
    return List[A].Score.Window && !List[B].Score.Window;
  });

  double ShareSum = 0;
  const double Best = List[Order[0]].Score.Cost;
  for (TWork& W : List) ShareSum += std::exp(-(W.Score.Cost - Best) / kShareTemperature);
  for (TWork& W : List) W.Score.Share = std::exp(-(W.Score.Cost - Best) / kShareTemperature) / ShareSum;

  for (size_t I : Order) R.Candidates.push_back(List[I].Score);
  R.Confidence = R.Candidates.front().Share;
  const TWork& Winner = List[Order[0]];
  if (List.size() == 1) {
    R.Decided = true;
    R.Reason = "the only candidate";
    return;
  }
  const TWork& Second = List[Order[1]];
  const double Margin = Second.Score.Cost - Winner.Score.Cost;
  double BestNoPrior = Winner.NoPrior;
  for (const TWork& W : List) BestNoPrior = std::min(BestNoPrior, W.NoPrior);
  if (Margin < kDecisionMargin || Winner.NoPrior > BestNoPrior + 1e-12) {
    R.Reason = "the best two candidates, " + Dimensions(Winner.Score.Resolution) + " and " +
               Dimensions(Second.Score.Resolution) + ", are too close to call";
    return;
  }
  // The data length decides alone only when the picture does not object.
  if (UseLength) {
    const size_t WinnerIndex = Order[0];
    double BestPicture = std::numeric_limits<double>::infinity();
    for (size_t I = 0; I < List.size(); ++I) BestPicture = std::min(BestPicture, PictureCost[I] + List[I].Prior);
    if (PictureCost[WinnerIndex] + Winner.Prior > BestPicture + kPictureVeto) {
      R.Reason = "the data length points to " + Dimensions(Winner.Score.Resolution) + " but the picture disagrees";
      return;
    }
  }
  R.Decided = true;
  // Name the signals that separate the winner from the runner-up.
  std::vector<std::string> By;
  if (UseLength && Winner.LengthOk && !Second.LengthOk) By.push_back("data length");
  const double* WinnerFields[3] = {&Winner.Score.Smoothness, &Winner.Score.Blocks, &Winner.Score.MipMaps};
  const double* SecondFields[3] = {&Second.Score.Smoothness, &Second.Score.Blocks, &Second.Score.MipMaps};
  const char* Names[3] = {"row smoothness", "block endpoints", "mipmaps"};
  for (int K = 0; K < 3; ++K)
    if (*WinnerFields[K] >= 0 && *SecondFields[K] >= 0 && *SecondFields[K] - *WinnerFields[K] >= kDecisionMargin / 2)
      By.push_back(Names[K]);
  if (By.empty()) By.push_back("all signals together");
  R.Reason = "by ";
  for (size_t I = 0; I < By.size(); ++I) R.Reason += (I == 0 ? "" : I + 1 == By.size() ? " and " : ", ") + By[I];
}

}  // namespace

const char* LengthFitName(TLengthFit Fit) {
  switch (Fit) {
    case lfExact: return "exact";
    case lfTail: return "tail";
    default: return "short";
  }
}

namespace {

TRanking Rank(const std::vector<uint8_t>& File, uint32_t Signals) {
  const THeader H = ParseHeader(File);
  TRanking R;
  R.HeaderWidth = int32_t(std::min<uint32_t>(H.Width, INT32_MAX));
  R.HeaderHeight = int32_t(std::min<uint32_t>(H.Height, INT32_MAX));
  R.MipMaps = int32_t(std::min<uint32_t>(std::max<uint32_t>(H.MipMaps, 1), INT32_MAX));
  if (H.Width == 0 || H.Height == 0)
    throw ERankError("the header gives no pixel count (width " + std::to_string(H.Width) + ", height " +
                     std::to_string(H.Height) + ")");
  const TImageFormat Format = ProbeFormat(File, H);
  if (Format == ifUnknown) throw ERankError("unsupported pixel format");
  R.FormatName = FormatDisplayName(Format);
  const TLayout L = MakeLayout(H, Format);
  R.PixelCount = int64_t(H.Width) * int64_t(H.Height);
  R.DataBytes = int64_t(File.size()) - int64_t(H.HeaderBytes);
  const uint8_t* Data = File.data() + H.HeaderBytes;

  // Whatever the resolution, level 0 needs this much; checked before the
  // divisors are counted, which also bounds that count by the file size.
  const int64_t Level0Least =
      L.Block ? SaturatingMul((R.PixelCount + 15) / 16, L.UnitBytes) : SaturatingMul(R.PixelCount, L.UnitBytes);
  if (Level0Least > R.DataBytes)
    throw ERankError("the data after the header (" + std::to_string(R.DataBytes) +
                     " bytes) is shorter than any candidate resolution needs (" + std::to_string(Level0Least) +
                     " bytes for level 0 alone)");

  std::vector<TWork> List = MakeCandidates(H, L, R.PixelCount);
  bool Others = false;
  for (const TWork& W : List) Others |= !W.Score.Current;
  if (!Others) throw ERankError("no other resolution has " + std::to_string(R.PixelCount) + " pixels");

  int64_t LeastChain = INT64_MAX;
  bool AnyFits = false;
  for (TWork& W : List) {
    const TResolution& Res = W.Score.Resolution;
    // Packed rows first; padded rows only where they explain the data and
    // packed ones do not.
    W.Chain = ChainAt(L, H.ArraySize, Res.Width, Res.Height, false);
    if (!L.Block && W.Chain.Bytes != R.DataBytes) {
      const TChain Padded = ChainAt(L, H.ArraySize, Res.Width, Res.Height, true);
      if (Padded.Bytes == R.DataBytes) W.Chain = Padded;
    }
    W.Score.ChainBytes = W.Chain.Bytes;
    W.Score.Fit = W.Chain.Bytes == R.DataBytes ? lfExact : W.Chain.Bytes < R.DataBytes ? lfTail : lfShort;
    W.FieldAgrees = SizeFieldAgrees(H, L, Res.Width, Res.Height);
    AnyFits |= W.Score.Fit != lfShort;
    LeastChain = std::min(LeastChain, W.Chain.Bytes);
    W.Grid = GridAt(L, Res.Width, Res.Height);
    const double Aspect = std::fabs(std::log2(double(Res.Width) / double(Res.Height)));
    W.Prior = kAspectPrior * std::max(0.0, Aspect - 4.0);
  }
  // In the running: candidates that use the data exactly when any does (else
  // those that fit in it), and that agree with the size field when any does.
  bool AnyExact = false, AnyAgree = false;
  for (const TWork& W : List) {
    AnyExact |= W.Score.Fit == lfExact;
    AnyAgree |= W.FieldAgrees;
  }
  for (TWork& W : List) {
    W.LengthOk = (AnyExact ? W.Score.Fit == lfExact : W.Score.Fit != lfShort) && (!AnyAgree || W.FieldAgrees);
    W.Score.SizeFieldAgrees = W.FieldAgrees;
  }
  if (!AnyFits)
    throw ERankError("the data after the header (" + std::to_string(R.DataBytes) +
                     " bytes) is shorter than any candidate resolution needs (" + std::to_string(LeastChain) +
                     " bytes at the least)");

  const bool WantPicture = (Signals & (rsSmoothness | rsBlocks | rsMipMaps)) != 0;
  if (WantPicture) {
    // Level 0 as far as any candidate reaches and the data holds.
    int64_t Units0 = 0;
    for (const TWork& W : List) Units0 = std::max(Units0, W.Grid.Across * W.Grid.Down);
    Units0 = std::min(Units0, R.DataBytes / L.UnitBytes);
    CheckReadBudgetBytes("DDS", "ranking buffer", SaturatingMul(Units0, L.Block ? 36 : 4));
    TUnits U0;
    DecodeUnits(Data, Units0, L, (Signals & rsSmoothness) != 0, U0);
    std::vector<uint32_t> Endpoints;
    if (Signals & rsBlocks) Endpoints = BlockEndpoints(Data, Units0, L);

    // Level 1 only for the candidates the data length keeps in the running:
    // the others are out already, and their level 1 starts somewhere else.
    std::map<int64_t, TUnits> Level1;
    for (TWork& W : List) {
      if (Signals & rsSmoothness) W.Raw[0] = SmoothnessCost(U0, L, W.Grid);
      if (Signals & rsBlocks) W.Raw[1] = LogCost(EndpointCorrelation(Endpoints, W.Grid));
      const bool Contender = !(Signals & rsLength) || W.LengthOk;
      if (!(Signals & rsMipMaps) || !Contender || W.Chain.Level1Offset < 0) continue;
      const TGrid G1 = GridAt(L, W.Chain.Level1Width, W.Chain.Level1Height);
      const int64_t Offset = W.Chain.Level1Offset;
      if (Offset >= R.DataBytes) continue;
      const int64_t Units1 = std::min(G1.Across * G1.Down, (R.DataBytes - Offset) / L.UnitBytes);
      TUnits& U1 = Level1[Offset];
      if (U1.Count < Units1) DecodeUnits(Data + Offset, Units1, L, false, U1);
      W.Raw[2] = LogCost(MipMatch(U0, U1, W.Grid, G1));
    }
  }
  Decide(List, Signals, R);
  return R;
}

}  // namespace

TRanking RankResolutionsInMemory(const std::vector<uint8_t>& File, uint32_t Signals) {
  try {
    return Rank(File, Signals);
  } catch (const ERankError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw ERankError("not enough memory to rank the resolutions");
  } catch (const std::exception& E) {
    // The library's budget and decoding failures, with their own texts.
    throw ERankError(E.what());
  }
}

TRanking RankResolutions(const std::string& FileName, uint32_t Signals) {
  std::ifstream In(FileName, std::ios::binary | std::ios::ate);
  if (!In) throw ERankError("cannot open " + FileName);
  const std::streamoff Size = In.tellg();
  if (Size < 0) throw ERankError("cannot read " + FileName);
  try {
    CheckReadBudgetBytes("DDS", "file data", Size);
  } catch (const std::exception& E) {
    throw ERankError(E.what());
  }
  std::vector<uint8_t> File(static_cast<size_t>(Size));
  In.seekg(0);
  if (Size > 0 && !In.read(reinterpret_cast<char*>(File.data()), Size)) throw ERankError("cannot read " + FileName);
  return RankResolutionsInMemory(File, Signals);
}
