// Median-cut colour reduction.
//
// Colours are counted in a hash table of 32768 buckets, all counted colours
// start in one box, and the box with the widest weighted channel range is cut
// at the middle of that range until the palette is full or no box can be cut.
// The table and the boxes are process-wide so that the actions can be run
// separately (count several images, then build one palette); that makes the
// reduction non-reentrant.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "Pixels.h"

namespace imaging {

namespace {

constexpr int32_t BucketCount = 32768;
constexpr int32_t MaxBoxes = 4096;

// Channel order of the box ranges: A, R, G, B.
enum { BoxA, BoxR, BoxG, BoxB };
// Weights of a range when choosing the box to cut.
constexpr int32_t SpreadWeights[4] = {1024, 612, 1202, 234};

struct TColorNode {
  uint32_t Color;  // TColor32Rec::Color of the masked colour
  uint32_t Count;
};

struct TBox {
  int32_t Min[4];  // A, R, G, B
  int32_t Max[4];
  uint64_t Total;
  TColor32Rec Color;
  // The nodes of a box are the range [First, Last) of the node array while
  // boxes are being cut.
  size_t First, Last;
};

// Bit position of each box channel inside TColor32Rec::Color.
constexpr int ChannelShift[4] = {24, 16, 8, 0};

inline int32_t ChannelOf(uint32_t Color, int Channel) {
  return static_cast<int32_t>((Color >> ChannelShift[Channel]) & 0xFF);
}

// One bucket of the colour table. Photographs and noise put hundreds of
// colours into a bucket, so instead of a chain that is walked for every pixel
// a bucket keeps its colours in a small open-addressed table of its own
// (linear probing, at most half full). The order of colours inside a bucket
// has no effect on the palette or the indices.
struct TColorBucket {
  std::unique_ptr<TColorNode[]> Slots;  // Count == 0 marks a free slot
  uint32_t Capacity = 0;                // 0 or a power of two
  uint32_t Used = 0;

  static uint32_t Probe(uint32_t Color, uint32_t Capacity) {
    return (Color * 0x9E3779B1u) >> (32 - std::countr_zero(Capacity));
  }

  void Grow() {
    const uint32_t NewCapacity = Capacity ? Capacity * 2 : 8;
    std::unique_ptr<TColorNode[]> New(new TColorNode[NewCapacity]());
    for (uint32_t I = 0; I < Capacity; ++I) {
      if (Slots[I].Count == 0) continue;
      uint32_t J = Probe(Slots[I].Color, NewCapacity);
      while (New[J].Count != 0) J = (J + 1) & (NewCapacity - 1);
      New[J] = Slots[I];
    }
    Slots = std::move(New);
    Capacity = NewCapacity;
  }

  void Add(uint32_t Color, uint32_t Times) {
    if (Capacity) {
      uint32_t J = Probe(Color, Capacity);
      for (; Slots[J].Count != 0; J = (J + 1) & (Capacity - 1)) {
        if (Slots[J].Color == Color) {
          // An image of more than 4G pixels can hold one colour that often;
          // the count stops at the top rather than wrap to a rare colour.
          Slots[J].Count = Slots[J].Count > UINT32_MAX - Times ? UINT32_MAX : Slots[J].Count + Times;
          return;
        }
      }
      if ((Used + 1) * 2 <= Capacity) {
        Slots[J] = TColorNode{Color, Times};
        ++Used;
        return;
      }
    }
    Grow();
    uint32_t J = Probe(Color, Capacity);
    while (Slots[J].Count != 0) J = (J + 1) & (Capacity - 1);
    Slots[J] = TColorNode{Color, Times};
    ++Used;
  }

  void Release() {
    Slots.reset();
    Capacity = Used = 0;
  }
};

struct TQuantizer {
  std::array<TColorBucket, BucketCount> Buckets;
  std::array<TBox, MaxBoxes> Boxes;
  int32_t BoxCount = 0;
  std::vector<TColorNode> Nodes;  // the colours while boxes are cut
  std::vector<TColorNode> Scratch;

  void Clear() {
    for (auto& B : Buckets) B.Release();
  }

  void AddColor(uint32_t Color, uint32_t Times) {
    const uint32_t B = Color & 0xFF, G = (Color >> 8) & 0xFF, R = (Color >> 16) & 0xFF, A = Color >> 24;
    Buckets[(A + 11 * B + 59 * R + 119 * G) & 0x7FFF].Add(Color, Times);
  }

  static void EmptyBox(TBox& Box) {
    for (int C = 0; C < 4; ++C) Box.Min[C] = 256, Box.Max[C] = -1;
    Box.Total = 0;
    Box.First = Box.Last = 0;
  }

  void MeasureBox(TBox& Box) const {
    uint32_t MinA = 255, MinR = 255, MinG = 255, MinB = 255, MaxA = 0, MaxR = 0, MaxG = 0, MaxB = 0;
    uint64_t Total = 0;
    for (size_t I = Box.First; I < Box.Last; ++I) {
      const uint32_t C = Nodes[I].Color;
      const uint32_t A = C >> 24, R = (C >> 16) & 0xFF, G = (C >> 8) & 0xFF, B = C & 0xFF;
      MinA = std::min(MinA, A), MaxA = std::max(MaxA, A);
      MinR = std::min(MinR, R), MaxR = std::max(MaxR, R);
      MinG = std::min(MinG, G), MaxG = std::max(MaxG, G);
      MinB = std::min(MinB, B), MaxB = std::max(MaxB, B);
      Total += Nodes[I].Count;
    }
    if (Box.First == Box.Last) {
      for (int C = 0; C < 4; ++C) Box.Min[C] = 256, Box.Max[C] = -1;
      Box.Total = 0;
      return;
    }
    Box.Min[BoxA] = static_cast<int32_t>(MinA), Box.Max[BoxA] = static_cast<int32_t>(MaxA);
    Box.Min[BoxR] = static_cast<int32_t>(MinR), Box.Max[BoxR] = static_cast<int32_t>(MaxR);
    Box.Min[BoxG] = static_cast<int32_t>(MinG), Box.Max[BoxG] = static_cast<int32_t>(MaxG);
    Box.Min[BoxB] = static_cast<int32_t>(MinB), Box.Max[BoxB] = static_cast<int32_t>(MaxB);
    Box.Total = Total;
  }

  // Moves the nodes of [First, Last) whose channel is at most Limit to the
  // front and returns where the others start. Without branches: on noisy
  // pictures either side is equally likely and a partition that branches
  // mispredicts half the time.
  size_t SplitNodes(size_t First, size_t Last, int Shift, uint32_t Limit) {
    if (Scratch.size() < Last - First) Scratch.resize(Last - First);
    TColorNode* N = Nodes.data();
    TColorNode* Upper = Scratch.data();
    size_t Low = First, High = 0;
    for (size_t I = First; I < Last; ++I) {
      const TColorNode Node = N[I];
      const size_t Up = ((Node.Color >> Shift) & 0xFF) > Limit;
      N[Low] = Node;  // Low <= I: that slot has been read already
      Upper[High] = Node;
      Low += 1 - Up;
      High += Up;
    }
    std::copy(Upper, Upper + High, N + Low);
    return Low;
  }

  static int64_t Spread(const TBox& Box, int Channel) {
    return static_cast<int64_t>(Box.Max[Channel] - Box.Min[Channel]) * SpreadWeights[Channel];
  }

  static int64_t Spread(const TBox& Box) {
    int64_t S = Spread(Box, BoxA);
    for (int C = BoxR; C <= BoxB; ++C) S = std::max(S, Spread(Box, C));
    return S;
  }

  void BuildPalette(int32_t MaxColors, int32_t Mask, TColor32Rec* Palette) {
    BoxCount = 1;
    EmptyBox(Boxes[0]);
    Nodes.clear();
    size_t Total = 0, Widest = 0;
    for (const auto& Bucket : Buckets) Total += Bucket.Used, Widest = std::max<size_t>(Widest, Bucket.Capacity);
    // Room for a whole table past the last colour: every slot is written and
    // only the used ones advance the end, which keeps the copy free of
    // unpredictable branches.
    Nodes.resize(Total + Widest);
    size_t End = 0;
    for (auto& Bucket : Buckets) {
      for (uint32_t I = 0; I < Bucket.Capacity; ++I) {
        Nodes[End] = Bucket.Slots[I];
        End += Bucket.Slots[I].Count != 0;
      }
      Bucket.Release();
    }
    Nodes.resize(End);
    if (Nodes.empty()) return;
    Boxes[0].First = 0;
    Boxes[0].Last = Nodes.size();
    MeasureBox(Boxes[0]);

    // Cut boxes. Spreads are cached; only the two boxes of a cut change.
    std::array<int64_t, MaxBoxes> Spreads;
    Spreads[0] = Spread(Boxes[0]);
    while (BoxCount < MaxColors) {
      int32_t Best = 0;
      for (int32_t I = 1; I < BoxCount; ++I)
        if (Spreads[I] > Spreads[Best]) Best = I;
      if (Spreads[Best] == 0) break;
      TBox& Box = Boxes[Best];
      int Channel = BoxA;
      while (Spread(Box, Channel) != Spreads[Best]) ++Channel;
      const int32_t Mid = (Box.Min[Channel] + Box.Max[Channel]) / 2;
      TBox& NewBox = Boxes[BoxCount];
      NewBox.First = SplitNodes(Box.First, Box.Last, ChannelShift[Channel], static_cast<uint32_t>(Mid));
      NewBox.Last = Box.Last;
      Box.Last = NewBox.First;
      MeasureBox(Box);
      MeasureBox(NewBox);
      Spreads[Best] = Spread(Box);
      Spreads[BoxCount] = Spread(NewBox);
      ++BoxCount;
    }

    // Representative colours, then widen the ranges to every colour that
    // masks into them.
    for (int32_t I = 0; I < BoxCount; ++I) {
      TBox& Box = Boxes[I];
      uint64_t Sum[4] = {0, 0, 0, 0};
      for (size_t J = Box.First; J < Box.Last; ++J)
        for (int C = 0; C < 4; ++C) Sum[C] += static_cast<uint64_t>(ChannelOf(Nodes[J].Color, C)) * Nodes[J].Count;
      Box.Color.A = static_cast<uint8_t>(Sum[BoxA] / Box.Total);
      Box.Color.R = static_cast<uint8_t>(Sum[BoxR] / Box.Total);
      Box.Color.G = static_cast<uint8_t>(Sum[BoxG] / Box.Total);
      Box.Color.B = static_cast<uint8_t>(Sum[BoxB] / Box.Total);
      for (int C = 0; C < 4; ++C) {
        Box.Min[C] &= Mask;
        Box.Max[C] = (Box.Max[C] & Mask) + (255 - Mask);
      }
      Box.First = Box.Last = 0;
    }
    std::vector<TColorNode>().swap(Nodes);
    std::vector<TColorNode>().swap(Scratch);

    // Largest boxes first. The selection (first of the largest, exchanged
    // into place) decides the order of equal boxes and so the palette.
    for (int32_t J = 0; J < BoxCount - 1; ++J) {
      int32_t Largest = J;
      for (int32_t I = J + 1; I < BoxCount; ++I)
        if (Boxes[I].Total > Boxes[Largest].Total) Largest = I;
      if (Largest != J) std::swap(Boxes[J], Boxes[Largest]);
    }

    for (int32_t I = 0; I < MaxColors; ++I) {
      if (I < BoxCount) {
        Palette[I] = Boxes[I].Color;
      } else {
        Palette[I].Color = 0;
        Palette[I].A = 255;
      }
    }
  }
};

TQuantizer& Quantizer() {
  thread_local std::unique_ptr<TQuantizer> Q(new TQuantizer());
  return *Q;
}

// -1: no operation's own mask in force.
thread_local int32_t GQuantizeMask = -1;

// Reads Count pixels as 8-bit ARGB, the way single-pixel access does.
void ReadPixels32(const uint8_t* S, int32_t Count, const TImageFormatInfo& Info, TColor32Rec* Out) {
  switch (Info.Format) {
    case ifA8R8G8B8:
      std::memcpy(Out, S, static_cast<size_t>(Count) * 4);
      return;
    case ifX8R8G8B8:
      for (int32_t I = 0; I < Count; ++I, S += 4) Out[I].B = S[0], Out[I].G = S[1], Out[I].R = S[2], Out[I].A = 255;
      return;
    case ifR8G8B8:
      for (int32_t I = 0; I < Count; ++I, S += 3) Out[I].B = S[0], Out[I].G = S[1], Out[I].R = S[2], Out[I].A = 255;
      return;
    case ifGray8:
      for (int32_t I = 0; I < Count; ++I) Out[I].B = Out[I].G = Out[I].R = S[I], Out[I].A = 255;
      return;
    case ifA8Gray8:
      for (int32_t I = 0; I < Count; ++I, S += 2) Out[I].B = Out[I].G = Out[I].R = S[0], Out[I].A = S[1];
      return;
    default: {
      const int32_t Bpp = Info.BytesPerPixel;
      for (int32_t I = 0; I < Count; ++I, S += Bpp) Out[I] = GetPixel32Generic(S, &Info, nullptr);
    }
  }
}

constexpr int32_t ChunkPixels = 1024;

void CountColors(TQuantizer& Q, int64_t N, const uint8_t* Src, const TImageFormatInfo& SI, int32_t Mask) {
  const uint32_t Mask32 = static_cast<uint32_t>(Mask) * 0x01010101u;
  TColor32Rec Chunk[ChunkPixels];
  for (int64_t Done = 0; Done < N;) {
    const int32_t Count = static_cast<int32_t>(std::min<int64_t>(ChunkPixels, N - Done));
    ReadPixels32(Src + static_cast<size_t>(Done) * SI.BytesPerPixel, Count, SI, Chunk);
    // Runs of one colour are common; count them in one step.
    uint32_t Run = Chunk[0].Color & Mask32, Times = 0;
    for (int32_t I = 0; I < Count; ++I) {
      const uint32_t C = Chunk[I].Color & Mask32;
      if (C == Run) {
        ++Times;
      } else {
        Q.AddColor(Run, Times);
        Run = C;
        Times = 1;
      }
    }
    Q.AddColor(Run, Times);
    Done += Count;
  }
}

// Maps every pixel to the first box, in palette order, whose ranges hold it.
// For each channel and value a bit set marks the boxes whose range contains
// the value; a pixel's boxes are the AND of its four sets.
void MapPixels(const TQuantizer& Q, int64_t N, const uint8_t* Src, uint8_t* Dst, const TImageFormatInfo& SI,
               const TImageFormatInfo& DI) {
  const int32_t Words = (Q.BoxCount + 63) / 64;
  std::vector<uint64_t> Sets(static_cast<size_t>(4) * 256 * Words, 0);
  auto SetOf = [&](int Channel, int32_t Value) { return Sets.data() + (static_cast<size_t>(Channel) * 256 + Value) * Words; };
  for (int32_t B = 0; B < Q.BoxCount; ++B) {
    const TBox& Box = Q.Boxes[B];
    for (int C = 0; C < 4; ++C)
      for (int32_t V = std::max(Box.Min[C], 0); V <= std::min(Box.Max[C], 255); ++V)
        SetOf(C, V)[B / 64] |= uint64_t(1) << (B % 64);
  }
  auto Lookup = [&](const TColor32Rec& P) -> uint32_t {
    const uint64_t *SA = SetOf(BoxA, P.A), *SR = SetOf(BoxR, P.R), *SG = SetOf(BoxG, P.G), *SB = SetOf(BoxB, P.B);
    for (int32_t W = 0; W < Words; ++W) {
      const uint64_t Hit = SA[W] & SR[W] & SG[W] & SB[W];
      if (Hit) return static_cast<uint32_t>(W * 64 + std::countr_zero(Hit));
    }
    return 0;
  };

  const int32_t DB = DI.BytesPerPixel;
  TColor32Rec Chunk[ChunkPixels];
  uint32_t LastColor = 0, LastIndex = Lookup(TColor32Rec{});
  for (int64_t Done = 0; Done < N;) {
    const int32_t Count = static_cast<int32_t>(std::min<int64_t>(ChunkPixels, N - Done));
    ReadPixels32(Src + static_cast<size_t>(Done) * SI.BytesPerPixel, Count, SI, Chunk);
    uint8_t* D = Dst + static_cast<size_t>(Done) * DB;
    for (int32_t I = 0; I < Count; ++I, D += DB) {
      if (Chunk[I].Color != LastColor) {
        LastColor = Chunk[I].Color;
        LastIndex = Lookup(Chunk[I]);
      }
      if (DB == 1)
        *D = static_cast<uint8_t>(LastIndex);
      else
        WriteIndexPixel(D, &DI, LastIndex);
    }
    Done += Count;
  }
}

}  // namespace

int32_t& QuantizeMaskOption() {
  static int32_t Mask = 255;
  return Mask;
}

int32_t QuantizeMask() { return GQuantizeMask >= 0 ? GQuantizeMask : QuantizeMaskOption(); }

TQuantizeMaskScope::TQuantizeMaskScope(int32_t Mask) : FPrevious(GQuantizeMask) { GQuantizeMask = Mask; }

TQuantizeMaskScope::~TQuantizeMaskScope() { GQuantizeMask = FPrevious; }

void ReduceToPalette(int64_t NumPixels, const void* Src, void* Dst, const TImageFormatInfo& SrcInfo,
                     const TImageFormatInfo& DstInfo, int32_t MaxColors, int32_t ChannelMask, TColor32Rec* DstPal,
                     uint32_t Actions) {
  MaxColors = std::clamp(MaxColors, 2, MaxBoxes);
  // The option table already keeps the mask in a byte; a wider value would
  // make the range widening below run past 255.
  ChannelMask = std::clamp(ChannelMask, 0, 255);
  if (Actions & (ReduceAddColors | ReduceMapPixels))
    IMAGING_ASSERT(!SrcInfo.IsSpecial && !SrcInfo.IsIndexed && SrcInfo.BytesPerPixel > 0, "ImagingFormats",
                   "colour reduction needs a source that is neither block-compressed nor indexed");
  IMAGING_ASSERT(!(Actions & ReduceMakePalette) || DstPal != nullptr, "ImagingFormats",
                 "colour reduction needs a palette to fill");
  if (NumPixels < 0) NumPixels = 0;

  TQuantizer& Q = Quantizer();
  try {
    if (Actions & ReduceClearTable) Q.Clear();
    if (Actions & ReduceAddColors) CountColors(Q, NumPixels, static_cast<const uint8_t*>(Src), SrcInfo, ChannelMask);
    if (Actions & ReduceMakePalette) Q.BuildPalette(MaxColors, ChannelMask, DstPal);
    if (Actions & ReduceMapPixels)
      MapPixels(Q, NumPixels, static_cast<const uint8_t*>(Src), static_cast<uint8_t*>(Dst), SrcInfo, DstInfo);
  } catch (...) {
    // A half-counted table or half-cut boxes are of no use to a later call;
    // give their memory back now rather than at the next reduction.
    Q.Clear();
    std::vector<TColorNode>().swap(Q.Nodes);
    std::vector<TColorNode>().swap(Q.Scratch);
    Q.BoxCount = 0;
    throw;
  }
}

}  // namespace imaging
