// PNG-coded frames: the byte order of samples, the header mapping, Adam7,
// decoding a frame from its image data and encoding one into it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "PngDeflate.h"
#include "PngFilters.h"
#include "PngFrames.h"
#include "PngUnfilter.h"

namespace imaging {

namespace {

// ---------------------------------------------------------------------------
// Sample order. The file holds R, G, B (A) with 16-bit samples big-endian;
// memory holds B, G, R (A) little-endian (or R first for the swapped
// formats). Both mappings exchange bytes within a pixel only, and every
// filter works per byte position at a distance of whole pixels, so the
// exchange may be done on filtered bytes, before unfiltering or after
// filtering, with the same result.

enum TSampleOrder { soNone, soSwapRB8, soSwapRB8Alpha, soSwapBytes16, soReverse6, soReverse6Swap2 };

TSampleOrder SampleOrderFor(int32_t ColorType, int32_t BitDepth, bool RedFirst) {
  if (BitDepth == 16) {
    if ((ColorType == 2 || ColorType == 6) && !RedFirst) return ColorType == 2 ? soReverse6 : soReverse6Swap2;
    return soSwapBytes16;
  }
  if (BitDepth == 8 && !RedFirst) {
    if (ColorType == 2) return soSwapRB8;
    if (ColorType == 6) return soSwapRB8Alpha;
  }
  return soNone;
}

// Every order is its own inverse: the same call serves reading and writing.
void ReorderSamples(TSampleOrder Order, uint8_t* Row, int64_t Length) {
  switch (Order) {
    case soNone:
      break;
    case soSwapRB8:
      for (int64_t I = 0; I + 3 <= Length; I += 3) std::swap(Row[I], Row[I + 2]);
      break;
    case soSwapRB8Alpha:
      for (int64_t I = 0; I + 4 <= Length; I += 4) {
        uint32_t V;
        std::memcpy(&V, Row + I, 4);
        V = (V & 0xFF00FF00u) | ((V >> 16) & 0xFFu) | ((V & 0xFFu) << 16);
        std::memcpy(Row + I, &V, 4);
      }
      break;
    case soSwapBytes16:
      for (int64_t I = 0; I + 2 <= Length; I += 2) std::swap(Row[I], Row[I + 1]);
      break;
    case soReverse6:
      for (int64_t I = 0; I + 6 <= Length; I += 6) std::reverse(Row + I, Row + I + 6);
      break;
    case soReverse6Swap2:
      for (int64_t I = 0; I + 8 <= Length; I += 8) {
        std::reverse(Row + I, Row + I + 6);
        std::swap(Row[I + 6], Row[I + 7]);
      }
      break;
  }
}

// MNG intrapixel differencing: red and blue were stored minus green.
void UndoIntrapixel(TImageData& Image, int32_t ColorType, int32_t BitDepth) {
  const int32_t Channels = ColorType == 2 ? 3 : 4;
  const int64_t Pixels = int64_t(Image.Width) * Image.Height;
  if (BitDepth == 8) {
    uint8_t* P = static_cast<uint8_t*>(Image.Bits);
    for (int64_t I = 0; I < Pixels; ++I, P += Channels) {
      P[0] = uint8_t(P[0] + P[1]);
      P[2] = uint8_t(P[2] + P[1]);
    }
  } else {
    uint16_t* P = static_cast<uint16_t*>(Image.Bits);
    for (int64_t I = 0; I < Pixels; ++I, P += Channels) {
      P[0] = uint16_t(P[0] + P[1]);
      P[2] = uint16_t(P[2] + P[1]);
    }
  }
}

// ---------------------------------------------------------------------------
// Header mapping

struct TPNGLayout {
  TImageFormat Format = ifUnknown;
  int32_t BitsPerPixel = 0;
};

TPNGLayout LayoutFor(const TIHDR& IHDR) {
  const int32_t D = IHDR.BitDepth;
  switch (IHDR.ColorType) {
    case 0:
      if (D == 1 || D == 2 || D == 4 || D == 8) return {ifGray8, D};
      if (D == 16) return {ifGray16, 16};
      break;
    case 2:
      if (D == 8) return {ifR8G8B8, 24};
      if (D == 16) return {ifR16G16B16, 48};
      break;
    case 3:
      if (D == 1 || D == 2 || D == 4 || D == 8) return {ifIndex8, D};
      break;
    case 4:
      if (D == 8) return {ifA8Gray8, 16};
      if (D == 16) return {ifA16Gray16, 32};
      break;
    case 6:
      if (D == 8) return {ifA8R8G8B8, 32};
      if (D == 16) return {ifA16R16G16B16, 64};
      break;
  }
  return {};
}

// The whole stream at once into a block that holds the rows with their filter
// bytes, which then replaces the image's own block (R bytes a row, the same
// rows, so H bytes smaller). Only a stream that gives exactly the frame's
// bytes takes this way; any other (cut short, corrupt, with a bad checksum
// or more data than the frame needs) is left to the stream path, which reads
// it as before and raises the messages it always has.
bool InflateWholeFrame(const std::vector<uint8_t>& Data, int64_t R, int32_t Height, TImageData& Image) {
  const int64_t Needed = SaturatingMul(R + 1, Height);
  if (Data.empty() || Needed > MemoryBudgetLimit()) return false;
  uint8_t* Block = nullptr;
  try {
    Block = static_cast<uint8_t*>(GetMemory(size_t(Needed)));
  } catch (const EImagingError&) {
    // Over the memory budget by the filter bytes: the stream path needs none.
  }
  if (Block == nullptr) return false;
  if (!InflateWhole(Data.data(), int64_t(Data.size()), Block, Needed)) {
    ReleaseMemory(Block);
    return false;
  }
  ReleaseMemory(Image.Bits);
  Image.Bits = Block;
  return true;
}

struct TAdam7Pass {
  int32_t RowStart, ColStart, RowStep, ColStep;
};
constexpr TAdam7Pass Adam7[7] = {{0, 0, 8, 8}, {0, 4, 8, 8}, {4, 0, 8, 4}, {0, 2, 4, 4},
                                 {2, 0, 4, 2}, {0, 1, 2, 2}, {1, 0, 2, 1}};

// The bytes that the seven passes of an interlaced frame store, filter bytes
// included.
int64_t InterlacedBytes(int32_t FrameWidth, int32_t FrameHeight, int32_t BitsPerPixel) {
  int64_t Needed = 0;
  for (const TAdam7Pass& Pass : Adam7) {
    if (Pass.ColStart >= FrameWidth || Pass.RowStart >= FrameHeight) continue;
    const int64_t W = (int64_t(FrameWidth) + Pass.ColStep - Pass.ColStart - 1) / Pass.ColStep;
    const int64_t Rows = (int64_t(FrameHeight) + Pass.RowStep - Pass.RowStart - 1) / Pass.RowStep;
    Needed = SaturatingAdd(Needed, SaturatingMul((W * BitsPerPixel + 7) / 8 + 1, Rows));
  }
  return Needed;
}

// Places Count samples of a packed row (depth below 8) into one-byte pixels
// at Dest, Dest + Step, ...; gray samples are scaled to 0..255.
void ExpandLowDepth(const uint8_t* Packed, int32_t Depth, bool Gray, int64_t Count, uint8_t* Dest, int64_t Step) {
  const int32_t Mask = (1 << Depth) - 1;
  const int32_t Scale = !Gray ? 1 : (Depth == 1 ? 255 : (Depth == 2 ? 85 : 17));
  for (int64_t I = 0; I < Count; ++I) {
    const int64_t Bit = I * Depth;
    const int32_t Sample = (Packed[Bit >> 3] >> (8 - Depth - int32_t(Bit & 7))) & Mask;
    Dest[I * Step] = uint8_t(Sample * Scale);
  }
}

// The stored rows of an image being written: each row filtered (with the
// type the setting names, or the one the row's sums choose) and brought into
// the file's sample order.
class TFilteredRows : public TRowSource {
 public:
  TFilteredRows(const uint8_t* Bits, int64_t RowLength, int32_t Bpp, int32_t Fixed, TSampleOrder Order)
      : FBits(Bits), FR(RowLength), FBpp(Bpp), FFixed(Fixed), FOrder(Order), FZeroRow(size_t(RowLength), 0) {}

  int64_t ScratchBytes() const override { return FFixed == -1 ? FR : 0; }

  void StoreRow(int32_t Y, uint8_t* Out, uint8_t* Scratch) const override {
    const uint8_t* Row = FBits + FR * Y;
    const uint8_t* Prev = Y == 0 ? FZeroRow.data() : Row - FR;
    uint8_t Type;
    if (FFixed == -1) {
      Type = FilterRowAdaptive(Row, Prev, Out + 1, FR, FBpp, Scratch);
    } else {
      Type = FFixed >= 0 ? uint8_t(FFixed) : ChooseRowFilter(Row, Prev, FR, FBpp);
      FilterRow(Type, Row, Prev, Out + 1, FR, FBpp);
    }
    Out[0] = Type;
    ReorderSamples(FOrder, Out + 1, FR);
  }

 private:
  const uint8_t* FBits;
  int64_t FR;
  int32_t FBpp, FFixed;
  TSampleOrder FOrder;
  std::vector<uint8_t> FZeroRow;
};

}  // namespace

TImageFormat PNGFrameFormat(const TIHDR& IHDR) { return LayoutFor(IHDR).Format; }

// ---------------------------------------------------------------------------
// Decoding a PNG-coded frame

void DecodePNGFrame(int32_t FrameWidth, int32_t FrameHeight, const TIHDR& IHDR, const TMemoryStream& IDATStream,
                    TImageData& Image, const TFrameData& Data) {
  const TPNGLayout Layout = LayoutFor(IHDR);
  if (Layout.Format == ifUnknown)
    RaiseImageError("PNG header with colour type %d and bit depth %d describes no image format.",
                    {int64_t(IHDR.ColorType), int64_t(IHDR.BitDepth)});
  if (FrameWidth <= 0 || FrameHeight <= 0)
    RaiseImageError("PNG frame of %dx%d pixels is empty or too large.", {int64_t(FrameWidth), int64_t(FrameHeight)});
  CheckReadBudget("PNG", FrameWidth, FrameHeight, Layout.Format);

  const int32_t P = Layout.BitsPerPixel;
  const int32_t D = (P + 7) / 8;
  const int64_t R = (int64_t(FrameWidth) * P + 7) / 8;
  const bool LowDepth = P < 8;
  const bool Gray = IHDR.ColorType == 0;
  const TSampleOrder Order = SampleOrderFor(IHDR.ColorType, IHDR.BitDepth, false);
  const std::vector<uint8_t>& Stream = IDATStream.Data();
  const bool Interlaced = IHDR.Interlacing == 1;
  const int64_t Needed = Interlaced ? InterlacedBytes(FrameWidth, FrameHeight, P) : SaturatingMul(R + 1, FrameHeight);

  // The rule for short data, before anything is allocated. The stored rows
  // have no compressed size to hold against the data: deflate gives at most
  // 1032 bytes for each byte (a match of 258 bytes in two bits), so fewer
  // than Needed / 1032 bytes cannot hold the rows, and half that is far
  // short whatever the rows hold. Data that was cut off (the file ends
  // inside it) is inflated once without being kept, to judge it by the
  // bytes it gives.
  CheckCodedDataSize(Data.What, FrameWidth, FrameHeight, Needed / 1032, int64_t(Stream.size()));
  if (Data.MayBeCut)
    CheckDeclaredData(Data.Info, Data.What, Needed, InflatedSize(Stream.data(), int64_t(Stream.size()), Needed),
                      "bytes of image data");

  TImageDataOwner Owner;
  if (!AllocImageData(FrameWidth, FrameHeight, Layout.Format, *Owner))
    RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                    {int64_t(FrameWidth), int64_t(FrameHeight), FormatDisplayName(Layout.Format)});
  uint8_t* Bits = static_cast<uint8_t*>(Owner->Bits);
  const int64_t ImageRow = int64_t(FrameWidth) * D;

  if (!Interlaced && !LowDepth && InflateWholeFrame(Stream, R, FrameHeight, *Owner)) {
    UnfilterStoredRows(static_cast<uint8_t*>(Owner->Bits), R, FrameHeight, D,
                       [Order](uint8_t* Pixels, int64_t Length) { ReorderSamples(Order, Pixels, Length); });
    if (IHDR.Filter == 64 && (IHDR.ColorType == 2 || IHDR.ColorType == 6))
      UndoIntrapixel(*Owner, IHDR.ColorType, IHDR.BitDepth);
    Image = Owner.Release();
    return;
  }
  TZlibInflater Inflater(Stream.data(), int64_t(Stream.size()));
  // Bytes the stream gave; a row it does not give whole stays zero, and so
  // does every row after it.
  int64_t Got = 0;
  auto ReadStored = [&](uint8_t* Dest, int64_t Count) {
    const int64_t N = Inflater.Read(Dest, Count);
    Got += N;
    return N == Count;
  };

  if (!Interlaced && !LowDepth) {
    // Rows are inflated straight into the image and unfiltered there against
    // the row above, which is already final.
    std::vector<uint8_t> ZeroRow(size_t(R), 0);
    for (int32_t Y = 0; Y < FrameHeight; ++Y) {
      uint8_t Type;
      uint8_t* Row = Bits + ImageRow * Y;
      if (!ReadStored(&Type, 1)) break;
      if (!ReadStored(Row, R)) {
        std::memset(Row, 0, size_t(R));
        break;
      }
      ReorderSamples(Order, Row, R);
      UnfilterRow(Type, Row, Y == 0 ? ZeroRow.data() : Row - ImageRow, R, D);
    }
  } else {
    CheckReadBudgetBytes("PNG", "row buffer", SaturatingMul(R + 1, 2));
    std::vector<uint8_t> Cur(size_t(R + 1)), Prev(size_t(R + 1));
    const int PassCount = Interlaced ? 7 : 1;
    bool Ended = false;
    for (int PassIndex = 0; PassIndex < PassCount && !Ended; ++PassIndex) {
      const TAdam7Pass Pass = Interlaced ? Adam7[PassIndex] : TAdam7Pass{0, 0, 1, 1};
      if (Pass.ColStart >= FrameWidth) continue;
      const int64_t W = (int64_t(FrameWidth) + Pass.ColStep - Pass.ColStart - 1) / Pass.ColStep;
      const int64_t PassRow = (W * P + 7) / 8;
      std::fill(Cur.begin(), Cur.end(), 0);
      std::fill(Prev.begin(), Prev.end(), 0);
      for (int64_t Y = Pass.RowStart; Y < FrameHeight; Y += Pass.RowStep) {
        if (!ReadStored(Cur.data(), PassRow + 1)) {
          Ended = true;
          break;
        }
        uint8_t* Row = Cur.data() + 1;
        ReorderSamples(Order, Row, PassRow);
        UnfilterRow(Cur[0], Row, Prev.data() + 1, PassRow, D);
        uint8_t* Dest = Bits + ImageRow * Y + int64_t(Pass.ColStart) * D;
        if (LowDepth) {
          ExpandLowDepth(Row, P, Gray, W, Dest, Pass.ColStep);
        } else if (Pass.ColStep == 1) {
          std::memcpy(Dest, Row, size_t(PassRow));
        } else {
          for (int64_t X = 0; X < W; ++X) std::memcpy(Dest + X * Pass.ColStep * D, Row + X * D, size_t(D));
        }
        std::swap(Cur, Prev);
      }
    }
  }
  CheckDeclaredData(Data.Info, Data.What, Needed, Got, "bytes of image data");

  if (IHDR.Filter == 64 && (IHDR.ColorType == 2 || IHDR.ColorType == 6))
    UndoIntrapixel(*Owner, IHDR.ColorType, IHDR.BitDepth);
  Image = Owner.Release();
}

// ---------------------------------------------------------------------------
// Filtering and compressing a PNG-coded frame

void EncodePNGFrame(const TIHDR& IHDR, const void* Bits, const TImageFormatInfo& FmtInfo, int32_t PreFilter,
                    int32_t CompressLevel, TMemoryStream& IDATStream) {
  const int32_t Bpp = FmtInfo.BytesPerPixel;
  const int64_t R = int64_t(IHDR.Width) * Bpp;
  const int32_t Height = int32_t(IHDR.Height);
  const bool Filterable = IHDR.BitDepth >= 8 && IHDR.ColorType != 3;
  // The filter of every row, -1 for the full adaptive choice (all five
  // filters) or -2 for the default one.
  int32_t Fixed;
  if (PreFilter >= 0 && PreFilter <= 4)
    Fixed = PreFilter;
  else if (PreFilter == 6)
    Fixed = Filterable ? -1 : 0;
  else if (!Filterable)
    Fixed = 0;
  else
    Fixed = AverageSuitsImage(static_cast<const uint8_t*>(Bits), R, Height, Bpp) ? -1 : -2;
  const TSampleOrder Order = SampleOrderFor(IHDR.ColorType, IHDR.BitDepth, FmtInfo.IsRBSwapped);
  const TFilteredRows Rows(static_cast<const uint8_t*>(Bits), R, Bpp, Fixed, Order);
  DeflateRows(Rows, R + 1, Height, CompressLevel, Fixed != 0, IDATStream);
}

}  // namespace imaging
