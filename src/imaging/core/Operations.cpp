// Operations on image records: conversion, geometry, single pixels and
// palettes (creation, validation and release are the record's own, in
// Record.cpp).
//
// Error handling pattern: each public operation runs its work in a try block
// and reports any failure with its own message, which RaiseImageError composes
// with the caught one. Assertions (programming errors) pass through untouched
// so callers can tell them from bad input.
#include "Operations.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "Pixels.h"

namespace imaging {

namespace {

constexpr const char* UnitName = "Imaging";

// Src itself when it already has Format, otherwise a converted copy that
// Copy owns: the caller's source is never changed.
const TImageData& InFormatOf(const TImageData& Src, TImageFormat Format, TImageDataOwner& Copy) {
  if (Src.Format == Format) return Src;
  DuplicateImageData(Src, Copy.Get());
  ConvertImageData(Copy.Get(), Format);
  return Copy.Get();
}

bool InRange(TImageFormat Format) { return Format >= 0 && Format <= kImageFormatMax; }

// Rectangles address the picture: a block image is worked on decoded
// (TSpecialScope, InFormatOf), which holds the picture without the padding.
TRect VisibleRect(const TImageData& Image) {
  return Rect(0, 0, ImageVisibleWidth(Image), ImageVisibleHeight(Image));
}

// Rounding in the clippers must never let a rectangle leave its image.
bool RectInside(int32_t X, int32_t Y, int32_t Width, int32_t Height, const TImageData& Image) {
  return X >= 0 && Y >= 0 && Width > 0 && Height > 0 && int64_t{X} + Width <= ImageVisibleWidth(Image) &&
         int64_t{Y} + Height <= ImageVisibleHeight(Image);
}

int64_t PixelCount(const TImageData& Image) { return int64_t{Image.Width} * Image.Height; }

uint8_t* PixelAt(const TImageData& Image, int32_t X, int32_t Y, int32_t Bpp) {
  return static_cast<uint8_t*>(Image.Bits) + (static_cast<size_t>(Y) * Image.Width + X) * Bpp;
}

// Converts a special image to ifDefault for per-pixel work and back to its
// own format when the scope ends normally or by an exception.
class TSpecialScope {
 public:
  explicit TSpecialScope(TImageData& Image) : FImage(Image) {
    const TImageFormatInfo* Info = GetFormatInfo(Image.Format);
    if (Info && Info->IsSpecial) {
      FOldFormat = Image.Format;
      ConvertImageData(Image, ifDefault);
    }
  }
  TSpecialScope(const TSpecialScope&) = delete;
  TSpecialScope& operator=(const TSpecialScope&) = delete;
  // Converts back now, letting a failure propagate.
  void Finish() {
    if (FOldFormat != ifUnknown) {
      TImageFormat F = FOldFormat;
      FOldFormat = ifUnknown;
      ConvertImageData(FImage, F);
    }
  }
  // On an error path the image goes back to its format as best it can; the
  // original error is what the caller reports.
  ~TSpecialScope() {
    if (FOldFormat != ifUnknown) {
      try {
        ConvertImageData(FImage, FOldFormat);
      } catch (...) {
      }
    }
  }

 private:
  TImageData& FImage;
  TImageFormat FOldFormat = ifUnknown;
};

// ---------------------------------------------------------------------------
// Pixel loops shared by fill, replace, mirror and rotation

template <int Bpp>
void MirrorRows(uint8_t* Bits, int32_t Width, int32_t Height) {
  for (int32_t Y = 0; Y < Height; ++Y) {
    uint8_t* Row = Bits + static_cast<size_t>(Y) * Width * Bpp;
    uint8_t* L = Row;
    uint8_t* R = Row + static_cast<size_t>(Width - 1) * Bpp;
    for (int32_t J = 0; J < Width / 2; ++J, L += Bpp, R -= Bpp) {
      uint8_t T[Bpp];
      std::memcpy(T, L, Bpp);
      std::memcpy(L, R, Bpp);
      std::memcpy(R, T, Bpp);
    }
  }
}

void MirrorRowsAny(uint8_t* Bits, int32_t Width, int32_t Height, int32_t Bpp) {
  uint8_t T[16];
  for (int32_t Y = 0; Y < Height; ++Y) {
    uint8_t* Row = Bits + static_cast<size_t>(Y) * Width * Bpp;
    for (int32_t J = 0; J < Width / 2; ++J) {
      uint8_t* L = Row + static_cast<size_t>(J) * Bpp;
      uint8_t* R = Row + static_cast<size_t>(Width - 1 - J) * Bpp;
      std::memcpy(T, L, Bpp);
      std::memcpy(L, R, Bpp);
      std::memcpy(R, T, Bpp);
    }
  }
}

template <int Bpp>
void ReplaceInRow(uint8_t* Row, int32_t Count, const uint8_t* OldColor, const uint8_t* NewColor) {
  for (int32_t I = 0; I < Count; ++I, Row += Bpp)
    if (std::memcmp(Row, OldColor, Bpp) == 0) std::memcpy(Row, NewColor, Bpp);
}

void ReplaceInRowAny(uint8_t* Row, int32_t Count, int32_t Bpp, const uint8_t* OldColor, const uint8_t* NewColor) {
  for (int32_t I = 0; I < Count; ++I, Row += Bpp)
    if (std::memcmp(Row, OldColor, Bpp) == 0) std::memcpy(Row, NewColor, Bpp);
}

// ---------------------------------------------------------------------------
// Channel swapping through the 16-bit working colour of the channel and gray
// families.

TColorWordRec ReadWordColor(const uint8_t* P, const TImageFormatInfo& Info) {
  if (Info.HasGrayChannel) {
    uint64_t Gray;
    uint16_t Alpha;
    ReadGrayPixel(P, &Info, Gray, Alpha);
    const uint16_t G16 = static_cast<uint16_t>(Gray >> 48);
    TColorWordRec C;
    C.B = C.G = C.R = G16;
    C.A = Alpha;
    return C;
  }
  return ReadChannelPixel(P, &Info);
}

void WriteWordColor(uint8_t* P, const TImageFormatInfo& Info, const TColorWordRec& C) {
  if (Info.HasGrayChannel) {
    const long double G = C.R * static_cast<long double>(GrayWeightR) + C.G * static_cast<long double>(GrayWeightG) +
                          C.B * static_cast<long double>(GrayWeightB);
    const uint64_t G16 = ClampToWord(RoundEven(G));
    WriteGrayPixel(P, &Info, G16 << 48, C.A);
    return;
  }
  WriteChannelPixel(P, &Info, C);
}

// ---------------------------------------------------------------------------
// Rotation

TImageData NewLike(const TImageData& Image, int32_t Width, int32_t Height) {
  TImageData R;
  AllocImageData(Width, Height, Image.Format, R);
  return R;
}

// Moves the pixels of a W x H image into Dst turned by Quarters quarter
// turns. Turns by 90 and 270 walk the destination in square tiles so that
// the column-wise reads stay in cache.
template <int Bpp>
void MoveQuarter(const uint8_t* Src, int32_t W, int32_t H, uint8_t* Dst, int32_t Quarters) {
  if (Quarters == 2) {
    const size_t N = static_cast<size_t>(W) * H;
    for (size_t K = 0; K < N; ++K) std::memcpy(Dst + K * Bpp, Src + (N - 1 - K) * Bpp, Bpp);
    return;
  }
  const int32_t DW = H, DH = W;
  constexpr int32_t Tile = 32;
  for (int32_t TY = 0; TY < DH; TY += Tile)
    for (int32_t TX = 0; TX < DW; TX += Tile)
      for (int32_t Y = TY; Y < std::min(TY + Tile, DH); ++Y) {
        uint8_t* Out = Dst + (static_cast<size_t>(Y) * DW + TX) * Bpp;
        for (int32_t X = TX; X < std::min(TX + Tile, DW); ++X, Out += Bpp) {
          // 90: against the clock; 270: with it.
          const int32_t SX = Quarters == 1 ? W - 1 - Y : Y;
          const int32_t SY = Quarters == 1 ? X : H - 1 - X;
          std::memcpy(Out, Src + (static_cast<size_t>(SY) * W + SX) * Bpp, Bpp);
        }
      }
}

// Quarter turns: exact pixel moves into a new image; the palette moves over.
void RotateQuarter(TImageData& Image, int32_t Quarters, int32_t Bpp) {
  const int32_t W = Image.Width, H = Image.Height;
  TImageDataOwner New;
  New.Get() = NewLike(Image, Quarters == 2 ? W : H, Quarters == 2 ? H : W);
  const uint8_t* Src = static_cast<const uint8_t*>(Image.Bits);
  uint8_t* Dst = static_cast<uint8_t*>(New.Get().Bits);
  switch (Bpp) {
    case 1: MoveQuarter<1>(Src, W, H, Dst, Quarters); break;
    case 2: MoveQuarter<2>(Src, W, H, Dst, Quarters); break;
    case 3: MoveQuarter<3>(Src, W, H, Dst, Quarters); break;
    case 4: MoveQuarter<4>(Src, W, H, Dst, Quarters); break;
    case 6: MoveQuarter<6>(Src, W, H, Dst, Quarters); break;
    case 8: MoveQuarter<8>(Src, W, H, Dst, Quarters); break;
    case 16: MoveQuarter<16>(Src, W, H, Dst, Quarters); break;
    default: throw EImagingError("Unsupported pixel size");
  }
  ReleaseMemory(Image.Bits);
  if (Image.Palette) {
    ReleaseMemory(New.Get().Palette);
    New.Get().Palette = Image.Palette;
  }
  Image = New.Release();
}

// Element layout of the formats the shears work on: Count values of Size bytes.
struct TShearLayout {
  int32_t Count;
  int32_t Size;
};

bool ShearLayout(TImageFormat Format, TShearLayout& L) {
  switch (Format) {
    case ifGray8: L = {1, 1}; return true;
    case ifA8Gray8: L = {2, 1}; return true;
    case ifGray16: L = {1, 2}; return true;
    case ifGray32: L = {1, 4}; return true;
    case ifA16Gray16: L = {2, 2}; return true;
    case ifR8G8B8: L = {3, 1}; return true;
    case ifA8R8G8B8: L = {4, 1}; return true;
    case ifX8R8G8B8: L = {4, 1}; return true;
    default: return false;
  }
}

uint64_t LoadElement(const uint8_t* P, int32_t Size) {
  switch (Size) {
    case 1: return *P;
    case 2: { uint16_t V; std::memcpy(&V, P, 2); return V; }
    default: { uint32_t V; std::memcpy(&V, P, 4); return V; }
  }
}

void StoreElement(uint8_t* P, int32_t Size, uint64_t V) {
  switch (Size) {
    case 1: *P = static_cast<uint8_t>(V); break;
    case 2: { uint16_t W = static_cast<uint16_t>(V); std::memcpy(P, &W, 2); break; }
    default: { uint32_t W = static_cast<uint32_t>(V); std::memcpy(P, &W, 4); break; }
  }
}

// Blends the line Src (Count pixels, Stride bytes apart) shifted right by
// Shift into Dst (DstCount pixels): linear between the two source pixels
// around each destination position, with 8-bit weights; uncovered positions
// stay zero.
void ShearLine(const uint8_t* Src, size_t SrcStride, int32_t Count, uint8_t* Dst, size_t DstStride,
               int32_t DstCount, double Shift, const TShearLayout& L) {
  const int32_t IShift = static_cast<int32_t>(std::floor(Shift));
  const uint64_t Frac = static_cast<uint64_t>(RoundEven((Shift - IShift) * 256));
  for (int32_t X = 0; X < DstCount; ++X) {
    // Destination X takes source X - IShift with weight 256 - Frac and the
    // source pixel left of it with weight Frac.
    const int32_t S = X - IShift;
    const uint8_t* A = (S >= 0 && S < Count) ? Src + S * SrcStride : nullptr;
    const uint8_t* B = (S - 1 >= 0 && S - 1 < Count) ? Src + (S - 1) * SrcStride : nullptr;
    uint8_t* Out = Dst + X * DstStride;
    if (!A && !B) continue;
    for (int32_t E = 0; E < L.Count; ++E) {
      const uint64_t VA = A ? LoadElement(A + E * L.Size, L.Size) : 0;
      const uint64_t VB = B ? LoadElement(B + E * L.Size, L.Size) : 0;
      StoreElement(Out + E * L.Size, L.Size, (VA * (256 - Frac) + VB * Frac) >> 8);
    }
  }
}

// One shear. Horizontal: row Y moves right by Factor x Y; vertical: column X
// moves down by Factor x X; shifts are offset so the smallest is 0 and the
// image grows to hold the largest.
void Shear(TImageData& Image, double Factor, bool Horizontal, const TShearLayout& L) {
  const int32_t Bpp = L.Count * L.Size;
  const int32_t W = Image.Width, H = Image.Height;
  const int32_t Lines = Horizontal ? H : W;
  const int32_t Along = Horizontal ? W : H;
  const double Base = Factor < 0 ? -Factor * (Lines - 1) : 0.0;
  std::vector<double> Shifts(static_cast<size_t>(Lines));
  int64_t NewAlong = Along;
  for (int32_t I = 0; I < Lines; ++I) {
    const double S = Factor * I + Base;
    Shifts[I] = S;
    const int64_t IS = static_cast<int64_t>(std::floor(S));
    const bool Frac = RoundEven((S - IS) * 256) != 0;
    NewAlong = std::max<int64_t>(NewAlong, Along + IS + (Frac ? 1 : 0));
  }
  if (NewAlong > std::numeric_limits<int32_t>::max()) throw EImagingError("Rotated image too large");
  TImageDataOwner New;
  New.Get() = NewLike(Image, Horizontal ? static_cast<int32_t>(NewAlong) : W,
                      Horizontal ? H : static_cast<int32_t>(NewAlong));
  const uint8_t* Src = static_cast<const uint8_t*>(Image.Bits);
  uint8_t* Dst = static_cast<uint8_t*>(New.Get().Bits);
  const int32_t NW = New.Get().Width;
  for (int32_t I = 0; I < Lines; ++I) {
    if (Horizontal)
      ShearLine(Src + static_cast<size_t>(I) * W * Bpp, Bpp, W, Dst + static_cast<size_t>(I) * NW * Bpp, Bpp, NW,
                Shifts[I], L);
    else
      ShearLine(Src + static_cast<size_t>(I) * Bpp, static_cast<size_t>(W) * Bpp, H, Dst + static_cast<size_t>(I) * Bpp,
                static_cast<size_t>(NW) * Bpp, New.Get().Height, Shifts[I], L);
  }
  ReleaseMemory(Image.Bits);
  ReleaseMemory(New.Get().Palette);
  New.Get().Palette = Image.Palette;
  Image = New.Release();
}

// Rotation by a small angle (|Angle| <= 45 degrees) by three shears. In image
// coordinates (y down) a positive angle turns against the clock, like the
// quarter turns.
void RotateByShears(TImageData& Image, double Angle) {
  const double Theta = Angle * std::numbers::pi / 180.0;
  const double A = std::tan(Theta / 2);
  const double B = -std::sin(Theta);
  TShearLayout L;
  if (ShearLayout(Image.Format, L)) {
    Shear(Image, A, true, L);
    Shear(Image, B, false, L);
    Shear(Image, A, true, L);
    return;
  }
  const TImageFormat Old = Image.Format;
  ConvertImageData(Image, ifA8R8G8B8);
  ShearLayout(ifA8R8G8B8, L);
  Shear(Image, A, true, L);
  Shear(Image, B, false, L);
  Shear(Image, A, true, L);
  ConvertImageData(Image, Old);
}

}  // namespace

bool ConvertImageData(TImageData& Image, TImageFormat Target) {
  IMAGING_ASSERT(InRange(Target) && IsFormatKnown(Target), UnitName, "Unknown target format");
  if (!IsImageDataValid(Image)) return false;
  if (Target == ifDefault) Target = ifA8R8G8B8;
  const TImageFormatInfo* SrcInfo = GetFormatInfo(Image.Format);
  const TImageFormatInfo* DstInfo = GetFormatInfo(Target);
  if (SrcInfo == DstInfo) return true;
  if (!SrcInfo || !DstInfo) return false;
  try {
    // The source stays alive until the target is complete: both count.
    TMemoryBudgetScope Budget(ReadBudget().MaxPixelMemory);
    Budget.Hold(Image.Bits, Image.Size);
    if (SrcInfo->RBSwapFormat == Target && DstInfo->RBSwapFormat == Image.Format) {
      const bool Result = SwapImageDataChannels(Image, ChannelRed, ChannelBlue);
      Image.Format = SrcInfo->RBSwapFormat;
      return Result;
    }
    const TImageFormat OldFormat = Image.Format;
    if (SrcInfo->IsSpecial || DstInfo->IsSpecial) {
      ConvertBlockFormat(Image, *SrcInfo, *DstInfo);
    } else if (const TConversionTraits Traits = ConversionTraits(*SrcInfo, *DstInfo); Traits.InPlace) {
      // Fresh memory for the target would cost more in page faults than the
      // conversion itself.
      ConvertPixels(Image.Bits, Image.Bits, PixelCount(Image), *SrcInfo, *DstInfo, nullptr, nullptr);
      Image.Format = DstInfo->Format;
    } else {
      const int64_t Count = PixelCount(Image);
      const int64_t Bytes = DstInfo->GetPixelsSize(DstInfo->Format, Image.Width, Image.Height);
      if (Bytes <= 0) throw EImagingError("Image data size exceeds 64 bits");
      // Zeroing memory the loop overwrites whole would cost a full pass.
      TMemoryBlock Bits(Traits.FillsTarget ? GetMemory(static_cast<size_t>(Bytes))
                                           : GetMemoryZeroed(static_cast<size_t>(Bytes)));
      TMemoryBlock Palette;
      if (DstInfo->PaletteEntries > 0)
        Palette.reset(GetMemoryZeroed(static_cast<size_t>(DstInfo->PaletteEntries) * sizeof(TColor32Rec)));
      ConvertPixels(Image.Bits, Bits.get(), Count, *SrcInfo, *DstInfo, Image.Palette,
                    static_cast<TColor32Rec*>(Palette.get()));
      ReleaseMemory(Image.Bits);
      ReleaseMemory(Image.Palette);
      Image.Format = DstInfo->Format;
      Image.Bits = Bits.release();
      Image.Size = Bytes;
      Image.Palette = static_cast<PPalette32>(Palette.release());
    }
    IMAGING_ASSERT(Image.Format != OldFormat, UnitName, "Conversion left the format unchanged");
    return true;
  } catch (...) {
    RethrowImageError("Error while converting image to format \"%s\". %s",
              {FormatDisplayName(Target), DescribeImageData(Image)});
  }
}

bool ConvertImageDataTo(const TImageData& Src, TImageFormat Target, TImageData& Dst) {
  IMAGING_ASSERT(InRange(Target) && IsFormatKnown(Target), UnitName, "Unknown target format");
  if (!IsImageDataValid(Src)) return false;
  if (Target == ifDefault) Target = ifA8R8G8B8;
  const TImageFormatInfo* SrcInfo = GetFormatInfo(Src.Format);
  const TImageFormatInfo* DstInfo = GetFormatInfo(Target);
  if (!SrcInfo || !DstInfo) return false;
  try {
    TMemoryBudgetScope Budget(ReadBudget().MaxPixelMemory);
    Budget.Hold(Src.Bits, Src.Size);
    TImageDataOwner Out;
    const bool Plain = !SrcInfo->IsSpecial && !DstInfo->IsSpecial && SrcInfo != DstInfo &&
                       !(SrcInfo->RBSwapFormat == Target && DstInfo->RBSwapFormat == Src.Format);
    if (Plain) {
      if (!AllocImageData(Src.Width, Src.Height, Target, Out.Get()))
        RaiseImageError("Cannot create a %dx%d image in format %s.",
                        {int64_t(Src.Width), int64_t(Src.Height), FormatDisplayName(Target)});
      ConvertPixels(Src.Bits, Out.Get().Bits, PixelCount(Src), *SrcInfo, *DstInfo, Src.Palette,
                    Out.Get().Palette);
    } else if (!SrcInfo->IsSpecial && DstInfo->IsSpecial) {
      // Into the encoder's input form first (no copy when Src already is),
      // then encoded from there.
      if (!EncodeBlocksFrom(Src, *DstInfo, Out.Get())) {
        if (Src.Format == DstInfo->SpecialNearestFormat)
          DuplicateImageData(Src, Out.Get());
        else
          ConvertImageDataTo(Src, DstInfo->SpecialNearestFormat, Out.Get());
        ConvertImageData(Out.Get(), Target);
      }
    } else if (SrcInfo->IsSpecial && !DstInfo->IsSpecial) {
      // Decoded straight from Src into the nearest plain format, at the
      // picture's size: the block padding is left behind.
      const int32_t Width = ImageVisibleWidth(Src), Height = ImageVisibleHeight(Src);
      if (!AllocImageData(Width, Height, SrcInfo->SpecialNearestFormat, Out.Get()))
        RaiseImageError("Cannot create a %dx%d image in format %s.",
                        {int64_t(Width), int64_t(Height), FormatDisplayName(SrcInfo->SpecialNearestFormat)});
      DecompressBlocks(Src, Out.Get().Bits, Src.Format);
      ConvertImageData(Out.Get(), Target);
    } else {
      // Swaps and identity are plain copies; block to block is rare.
      DuplicateImageData(Src, Out.Get());
      ConvertImageData(Out.Get(), Target);
    }
    Dst = Out.Release();
    return true;
  } catch (...) {
    RethrowImageError("Error while converting image to format \"%s\". %s",
                      {FormatDisplayName(Target), DescribeImageData(Src)});
  }
}

// ===========================================================================
// Geometry

// The picture is resized, not its block storage: a block result is stored in
// whole blocks and records NewWidth x NewHeight as its picture's size.
bool ResizeImageData(TImageData& Image, int32_t NewWidth, int32_t NewHeight, TResizeFilter Filter) {
  IMAGING_ASSERT(NewWidth > 0 && NewHeight > 0, UnitName, "New dimensions must be positive");
  if (!IsImageDataValid(Image)) return false;
  const int32_t Width = ImageVisibleWidth(Image), Height = ImageVisibleHeight(Image);
  if (Width == NewWidth && Height == NewHeight) return false;
  try {
    TMemoryBudgetScope Budget(ReadBudget().MaxPixelMemory);
    Budget.Hold(Image.Bits, Image.Size);
    TImageDataOwner New;
    AllocImageData(NewWidth, NewHeight, Image.Format, New.Get());
    SetImageVisibleSize(New.Get(), NewWidth, NewHeight);
    StretchImageDataRect(Image, 0, 0, Width, Height, New.Get(), 0, 0, NewWidth, NewHeight, Filter);
    ReleaseMemory(Image.Bits);
    if (Image.Palette) {
      ReleaseMemory(New.Get().Palette);
      New.Get().Palette = Image.Palette;
    }
    Image = New.Release();
    return true;
  } catch (...) {
    RethrowImageError("Error while resizing image.  %s", {DescribeImageData(Image)});
  }
}

namespace {

// One 2x2 box step for formats of 8-bit samples; Channels samples a pixel.
void HalveBytes(const TImageData& Src, TImageData& Dst, int32_t Channels) {
  const size_t SrcRow = size_t(Src.Width) * size_t(Channels);
  const int32_t StepX = Src.Width > 1 ? 2 : 1;
  const size_t NextRow = Src.Height > 1 ? SrcRow : 0;
  const size_t NextPixel = Src.Width > 1 ? size_t(Channels) : 0;
  for (int32_t Y = 0; Y < Dst.Height; ++Y) {
    const uint8_t* A = static_cast<const uint8_t*>(Src.Bits) + size_t(Y) * (Src.Height > 1 ? 2 : 1) * SrcRow;
    const uint8_t* B = A + NextRow;
    uint8_t* D = static_cast<uint8_t*>(Dst.Bits) + size_t(Y) * size_t(Dst.Width) * size_t(Channels);
    for (int32_t X = 0; X < Dst.Width; ++X, A += StepX * Channels, B += StepX * Channels)
      for (int32_t C = 0; C < Channels; ++C)
        *D++ = uint8_t((A[C] + A[NextPixel + C] + B[C] + B[NextPixel + C] + 2) >> 2);
  }
}

}  // namespace

bool BuildMipMapChain(TDynImageDataArray& Images, int32_t Levels) {
  if (Images.empty() || !IsImageDataValid(Images[0])) return false;
  const TImageFormat TopFormat = Images[0].Format;  // Images grows below: no references into it
  // Levels halve the picture, not its block storage: a 123x77 top level
  // goes on 61x38, 30x19, ... (each block level records its own picture).
  const int32_t Available = MipMapLevelCount(ImageVisibleWidth(Images[0]), ImageVisibleHeight(Images[0]));
  const int32_t Count = Levels > 0 ? std::min(Levels, Available) : Available;
  for (size_t I = 1; I < Images.size(); ++I) DisposeImageData(Images[I]);
  Images.resize(1);
  try {
    // Block formats are halved decoded and each level encoded again.
    const bool Special = GetFormatInfo(TopFormat)->IsSpecial;
    TImageDataOwner Decoded;
    if (Special) {
      ConvertImageDataTo(Images[0], ifA8R8G8B8, Decoded.Get());
    }
    const TImageFormat WorkFormat = Special ? ifA8R8G8B8 : TopFormat;
    const TImageFormatInfo& Info = *GetFormatInfo(WorkFormat);
    const bool Bytes = !Info.IsIndexed && !Info.IsFloatingPoint && Info.BytesPerPixel == Info.ChannelCount;
    TImageDataOwner Previous;  // the level above in WorkFormat, when that is not Images.back()
    for (int32_t L = 1; L < Count; ++L) {
      const TImageData Above = Special ? (L == 1 ? Decoded.Get() : Previous.Get()) : Images.back();
      const int32_t W = std::max(1, Above.Width / 2), H = std::max(1, Above.Height / 2);
      TImageDataOwner Level;
      AllocImageData(W, H, WorkFormat, Level.Get());
      if (Bytes)
        HalveBytes(Above, Level.Get(), Info.ChannelCount);
      else
        StretchImageDataRect(Above, 0, 0, Above.Width, Above.Height, Level.Get(), 0, 0, W, H, rfBilinear);
      if (Info.PaletteEntries > 0 && Above.Palette && Level.Get().Palette)
        std::memcpy(Level.Get().Palette, Above.Palette, size_t(Info.PaletteEntries) * sizeof(TColor32Rec));
      if (Special) {
        TImageDataOwner Encoded;
        DuplicateImageData(Level.Get(), Encoded.Get());
        ConvertImageData(Encoded.Get(), TopFormat);
        Images.push_back(Encoded.Release());
        Previous = std::move(Level);
      } else {
        Images.push_back(Level.Release());
      }
    }
  } catch (...) {
    for (size_t I = 1; I < Images.size(); ++I) DisposeImageData(Images[I]);
    Images.resize(1);
    RethrowImageError("Error while building mipmaps.  %s", {DescribeImageData(Images[0])});
  }
  return true;
}

bool StretchImageDataRect(const TImageData& SrcImage, int32_t SrcX, int32_t SrcY, int32_t SrcWidth,
                          int32_t SrcHeight, TImageData& DstImage, int32_t DstX, int32_t DstY,
                          int32_t DstWidth, int32_t DstHeight, TResizeFilter Filter) {
  if (!IsImageDataValid(SrcImage) || !IsImageDataValid(DstImage)) return false;
  ClipStretchRects(SrcX, SrcY, SrcWidth, SrcHeight, ImageVisibleWidth(SrcImage), ImageVisibleHeight(SrcImage),
                   DstX, DstY, DstWidth, DstHeight, VisibleRect(DstImage));
  if (SrcWidth == DstWidth && SrcHeight == DstHeight)
    return CopyImageDataRect(SrcImage, SrcX, SrcY, SrcWidth, SrcHeight, DstImage, DstX, DstY);
  if (SrcWidth <= 0 || SrcHeight <= 0 || DstWidth <= 0 || DstHeight <= 0) return false;
  if (!RectInside(SrcX, SrcY, SrcWidth, SrcHeight, SrcImage) ||
      !RectInside(DstX, DstY, DstWidth, DstHeight, DstImage))
    return false;
  try {
    TSpecialScope Special(DstImage);
    TImageDataOwner Copy;
    const TImageData* Src = &InFormatOf(SrcImage, DstImage.Format, Copy);
    const TImageFormatInfo& Info = *GetFormatInfo(DstImage.Format);
    if (Info.IsIndexed || Filter == rfNearest)
      PointSampleRect(*Src, SrcX, SrcY, SrcWidth, SrcHeight, DstImage, DstX, DstY, DstWidth, DstHeight);
    else
      ResampleRect(*Src, SrcX, SrcY, SrcWidth, SrcHeight, DstImage, DstX, DstY, DstWidth, DstHeight,
                   Filter == rfBilinear ? skLinear : skCatmullRom, false);
    Special.Finish();
    return true;
  } catch (...) {
    RethrowImageError("Error while stretching rect from image %s to image %s.",
              {DescribeImageData(SrcImage), DescribeImageData(DstImage)});
  }
}

bool CopyImageDataRect(const TImageData& SrcImage, int32_t SrcX, int32_t SrcY, int32_t Width, int32_t Height,
                       TImageData& DstImage, int32_t DstX, int32_t DstY) {
  if (!IsImageDataValid(SrcImage) || !IsImageDataValid(DstImage)) return false;
  ClipCopyRects(SrcX, SrcY, Width, Height, ImageVisibleWidth(SrcImage), ImageVisibleHeight(SrcImage), DstX, DstY,
                VisibleRect(DstImage));
  if (Width <= 0 || Height <= 0) return false;
  if (!RectInside(SrcX, SrcY, Width, Height, SrcImage) || !RectInside(DstX, DstY, Width, Height, DstImage))
    return false;
  try {
    TSpecialScope Special(DstImage);
    TImageDataOwner Copy;
    const TImageData* Src = &InFormatOf(SrcImage, DstImage.Format, Copy);
    const int32_t Bpp = GetFormatInfo(DstImage.Format)->BytesPerPixel;
    const size_t RowBytes = static_cast<size_t>(Width) * Bpp;
    for (int32_t Row = 0; Row < Height; ++Row)
      // memmove: source and destination may be the same image.
      std::memmove(PixelAt(DstImage, DstX, DstY + Row, Bpp), PixelAt(*Src, SrcX, SrcY + Row, Bpp), RowBytes);
    Special.Finish();
    return true;
  } catch (...) {
    RethrowImageError("Error while copying rect from image %s to image %s.",
              {DescribeImageData(SrcImage), DescribeImageData(DstImage)});
  }
}

bool FillImageDataRect(TImageData& Image, int32_t X, int32_t Y, int32_t Width, int32_t Height,
                       const void* FillColor) {
  IMAGING_ASSERT(FillColor != nullptr, UnitName, "Fill colour must be given");
  if (!IsImageDataValid(Image)) return false;
  ClipRectToBounds(X, Y, Width, Height, VisibleRect(Image));
  if (Width <= 0 || Height <= 0) return true;
  try {
    TSpecialScope Special(Image);
    const int32_t Bpp = GetFormatInfo(Image.Format)->BytesPerPixel;
    const int64_t RowBytes = int64_t{Width} * Bpp;
    for (int32_t Row = 0; Row < Height; ++Row) {
      uint8_t* P = PixelAt(Image, X, Y + Row, Bpp);
      switch (Bpp) {
        case 1:
          FillBytes(P, RowBytes, *static_cast<const uint8_t*>(FillColor));
          break;
        case 2: {
          uint16_t V;
          std::memcpy(&V, FillColor, 2);
          FillWords(P, RowBytes, V);
          break;
        }
        case 4: {
          uint32_t V;
          std::memcpy(&V, FillColor, 4);
          FillLongWords(P, RowBytes, V);
          break;
        }
        default:
          for (int32_t I = 0; I < Width; ++I, P += Bpp) std::memcpy(P, FillColor, Bpp);
          break;
      }
    }
    Special.Finish();
    return true;
  } catch (...) {
    RethrowImageError("Error while filling rectangle X:%d Y:%d W:%d H:%d in image %s",
              {int64_t{X}, int64_t{Y}, int64_t{Width}, int64_t{Height}, DescribeImageData(Image)});
  }
}

bool ReplaceImageDataColor(TImageData& Image, int32_t X, int32_t Y, int32_t Width, int32_t Height,
                           const void* OldColor, const void* NewColor) {
  IMAGING_ASSERT(OldColor != nullptr && NewColor != nullptr, UnitName, "Old and new colours must be given");
  if (!IsImageDataValid(Image)) return false;
  ClipRectToBounds(X, Y, Width, Height, VisibleRect(Image));
  if (Width <= 0 || Height <= 0) return true;
  try {
    TSpecialScope Special(Image);
    const int32_t Bpp = GetFormatInfo(Image.Format)->BytesPerPixel;
    const uint8_t* O = static_cast<const uint8_t*>(OldColor);
    const uint8_t* N = static_cast<const uint8_t*>(NewColor);
    for (int32_t Row = 0; Row < Height; ++Row) {
      uint8_t* P = PixelAt(Image, X, Y + Row, Bpp);
      switch (Bpp) {
        case 1: ReplaceInRow<1>(P, Width, O, N); break;
        case 2: ReplaceInRow<2>(P, Width, O, N); break;
        case 3: ReplaceInRow<3>(P, Width, O, N); break;
        case 4: ReplaceInRow<4>(P, Width, O, N); break;
        default: ReplaceInRowAny(P, Width, Bpp, O, N); break;
      }
    }
    Special.Finish();
    return true;
  } catch (...) {
    RethrowImageError("Error while replacing colors in rectangle X:%d Y:%d W:%d H:%d of image %s",
              {int64_t{X}, int64_t{Y}, int64_t{Width}, int64_t{Height}, DescribeImageData(Image)});
  }
}

bool FlipImageData(TImageData& Image) {
  if (!IsImageDataValid(Image)) return false;
  try {
    TSpecialScope Special(Image);
    const size_t RowBytes = static_cast<size_t>(Image.Width) * GetFormatInfo(Image.Format)->BytesPerPixel;
    std::vector<uint8_t> Buffer(RowBytes);
    uint8_t* Bits = static_cast<uint8_t*>(Image.Bits);
    for (int32_t I = 0; I < Image.Height / 2; ++I) {
      uint8_t* A = Bits + I * RowBytes;
      uint8_t* B = Bits + (Image.Height - 1 - I) * RowBytes;
      std::memcpy(Buffer.data(), A, RowBytes);
      std::memcpy(A, B, RowBytes);
      std::memcpy(B, Buffer.data(), RowBytes);
    }
    Special.Finish();
    return true;
  } catch (...) {
    RethrowImageError("Error while flipping image. %s", {DescribeImageData(Image)});
  }
}

bool MirrorImageData(TImageData& Image) {
  if (!IsImageDataValid(Image)) return false;
  try {
    TSpecialScope Special(Image);
    const int32_t Bpp = GetFormatInfo(Image.Format)->BytesPerPixel;
    uint8_t* Bits = static_cast<uint8_t*>(Image.Bits);
    switch (Bpp) {
      case 1: MirrorRows<1>(Bits, Image.Width, Image.Height); break;
      case 2: MirrorRows<2>(Bits, Image.Width, Image.Height); break;
      case 3: MirrorRows<3>(Bits, Image.Width, Image.Height); break;
      case 4: MirrorRows<4>(Bits, Image.Width, Image.Height); break;
      default: MirrorRowsAny(Bits, Image.Width, Image.Height, Bpp); break;
    }
    Special.Finish();
    return true;
  } catch (...) {
    RethrowImageError("Error while mirroring image. %s", {DescribeImageData(Image)});
  }
}

bool SwapImageDataChannels(TImageData& Image, int32_t SrcChannel, int32_t DstChannel) {
  IMAGING_ASSERT(SrcChannel >= 0 && SrcChannel < 4 && DstChannel >= 0 && DstChannel < 4, UnitName,
                 "Channel index must be 0..3");
  if (!IsImageDataValid(Image) || SrcChannel == DstChannel) return false;
  // ifR8G8B8 has no fourth byte to swap with.
  if (Image.Format == ifR8G8B8 && (SrcChannel == ChannelAlpha || DstChannel == ChannelAlpha)) return false;
  try {
    const TImageFormatInfo& Info = *GetFormatInfo(Image.Format);
    const int64_t N = PixelCount(Image);
    uint8_t* Bits = static_cast<uint8_t*>(Image.Bits);
    // A byte exchange gives the same result as the 16-bit path for these two
    // formats (x * 257 * 255 / 65535 == x).
    if (Image.Format == ifR8G8B8 || Image.Format == ifA8R8G8B8) {
      const int32_t Bpp = Info.BytesPerPixel;
      for (int64_t I = 0; I < N; ++I, Bits += Bpp) std::swap(Bits[SrcChannel], Bits[DstChannel]);
    } else if (Info.IsIndexed) {
      SwapPaletteChannels(Image.Palette, Info.PaletteEntries, SrcChannel, DstChannel);
    } else if (Info.IsSpecial) {
      TSpecialScope Special(Image);
      SwapImageDataChannels(Image, SrcChannel, DstChannel);
      Special.Finish();
    } else if (Info.HasGrayChannel && Info.HasAlphaChannel &&
               (SrcChannel == ChannelAlpha || DstChannel == ChannelAlpha)) {
      // Gray and alpha are two equal-sized values side by side.
      const int32_t Half = Info.BytesPerPixel / 2;
      for (int64_t I = 0; I < N; ++I, Bits += Info.BytesPerPixel)
        for (int32_t K = 0; K < Half; ++K) std::swap(Bits[K], Bits[Half + K]);
    } else if (Info.IsFloatingPoint) {
      for (int64_t I = 0; I < N; ++I, Bits += Info.BytesPerPixel) {
        TColorFPRec C = ReadFloatPixel(Bits, &Info);
        std::swap(C.Channels[SrcChannel], C.Channels[DstChannel]);
        WriteFloatPixel(Bits, &Info, C);
      }
    } else {
      for (int64_t I = 0; I < N; ++I, Bits += Info.BytesPerPixel) {
        TColorWordRec C = ReadWordColor(Bits, Info);
        std::swap(C.Channels[SrcChannel], C.Channels[DstChannel]);
        WriteWordColor(Bits, Info, C);
      }
    }
    return true;
  } catch (...) {
    RethrowImageError("Error while swapping channels of image. %s", {DescribeImageData(Image)});
  }
}

bool RotateImageData(TImageData& Image, float Angle) {
  if (!IsImageDataValid(Image) || !std::isfinite(Angle)) return false;
  double A = std::fmod(static_cast<double>(Angle), 360.0);
  if (A < 0) A += 360.0;
  if (A == 0) return true;
  try {
    TSpecialScope Special(Image);
    const int32_t Bpp = GetFormatInfo(Image.Format)->BytesPerPixel;
    int32_t Quarters = 0;
    if (A > 45 && A <= 135) {
      Quarters = 1;
      A -= 90;
    } else if (A > 135 && A <= 225) {
      Quarters = 2;
      A -= 180;
    } else if (A > 225 && A <= 315) {
      Quarters = 3;
      A -= 270;
    } else if (A > 315) {
      A -= 360;
    }
    if (Quarters) RotateQuarter(Image, Quarters, Bpp);
    if (A != 0) RotateByShears(Image, A);
    Special.Finish();
    return true;
  } catch (...) {
    RethrowImageError("Error while rotating image %s by %.2n degrees",
              {DescribeImageData(Image), static_cast<double>(Angle)});
  }
}

// ===========================================================================
// Single pixels

namespace {
// The pixel at X, Y and its format's descriptor.
struct TPixelRef {
  const TImageFormatInfo& Info;
  uint8_t* Pixel;
};

TPixelRef PixelRef(const TImageData& Image, int32_t X, int32_t Y) {
  const TImageFormatInfo* Info = GetFormatInfo(Image.Format);
  IMAGING_ASSERT(Info != nullptr && !Info->IsSpecial, UnitName, "Pixel access needs an ordinary format");
  IMAGING_ASSERT(X >= 0 && Y >= 0 && X < Image.Width && Y < Image.Height && Image.Bits, UnitName,
                 "Pixel position outside the image");
  return TPixelRef{*Info, PixelAt(Image, X, Y, Info->BytesPerPixel)};
}
}  // namespace

TColor32Rec ReadPixel32(const TImageData& Image, int32_t X, int32_t Y) {
  const TPixelRef R = PixelRef(Image, X, Y);
  return R.Info.GetPixel32(R.Pixel, &R.Info, Image.Palette);
}

void WritePixel32(TImageData& Image, int32_t X, int32_t Y, const TColor32Rec& Color) {
  const TPixelRef R = PixelRef(Image, X, Y);
  R.Info.SetPixel32(R.Pixel, &R.Info, Image.Palette, Color);
}

TColorFPRec ReadPixelFP(const TImageData& Image, int32_t X, int32_t Y) {
  const TPixelRef R = PixelRef(Image, X, Y);
  return R.Info.GetPixelFP(R.Pixel, &R.Info, Image.Palette);
}

void WritePixelFP(TImageData& Image, int32_t X, int32_t Y, const TColorFPRec& Color) {
  const TPixelRef R = PixelRef(Image, X, Y);
  R.Info.SetPixelFP(R.Pixel, &R.Info, Image.Palette, Color);
}

// ===========================================================================
// Palettes

void FillGrayPalette(PPalette32 Palette, int32_t Entries) {
  IMAGING_ASSERT(Palette != nullptr, UnitName, "Palette must be given");
  for (int32_t I = 0; I < Entries; ++I) {
    const uint8_t V = static_cast<uint8_t>(I);
    Palette[I].B = Palette[I].G = Palette[I].R = V;
    Palette[I].A = 255;
  }
}

void FillBitfieldPalette(PPalette32 Palette, int32_t Entries, uint8_t RBits, uint8_t GBits, uint8_t BBits,
                         uint8_t Alpha) {
  IMAGING_ASSERT(Palette != nullptr, UnitName, "Palette must be given");
  if (Entries <= 0) return;
  std::memset(Palette, 0, static_cast<size_t>(Entries) * sizeof(TColor32Rec));
  const int32_t TotalBits = RBits + GBits + BBits;
  const int64_t Colors = TotalBits >= 31 ? std::numeric_limits<int32_t>::max() : (int64_t{1} << TotalBits);
  const int32_t Count = static_cast<int32_t>(std::min<int64_t>(Entries, Colors));
  auto Scale = [](uint32_t Value, uint8_t Bits) -> uint8_t {
    if (Bits == 0) return 0;
    const uint64_t Max = (Bits >= 32 ? 0xFFFFFFFFull : ((uint64_t{1} << Bits) - 1));
    return static_cast<uint8_t>(Value * 255ull / Max);
  };
  auto Field = [](uint32_t Index, int32_t Shift, uint8_t Bits) -> uint32_t {
    if (Bits == 0 || Shift >= 32) return 0;
    const uint64_t Mask = Bits >= 32 ? 0xFFFFFFFFull : ((uint64_t{1} << Bits) - 1);
    return static_cast<uint32_t>((Index >> Shift) & Mask);
  };
  for (int32_t I = 0; I < Count; ++I) {
    const uint32_t U = static_cast<uint32_t>(I);
    Palette[I].B = Scale(Field(U, 0, BBits), BBits);
    Palette[I].G = Scale(Field(U, BBits, GBits), GBits);
    Palette[I].R = Scale(Field(U, BBits + GBits, RBits), RBits);
    Palette[I].A = Alpha;
  }
}

void SwapPaletteChannels(PPalette32 Palette, int32_t Entries, int32_t SrcChannel, int32_t DstChannel) {
  IMAGING_ASSERT(Palette != nullptr, UnitName, "Palette must be given");
  IMAGING_ASSERT(SrcChannel >= 0 && SrcChannel < 4 && DstChannel >= 0 && DstChannel < 4, UnitName,
                 "Channel index must be 0..3");
  for (int32_t I = 0; I < Entries; ++I) std::swap(Palette[I].Channels[SrcChannel], Palette[I].Channels[DstChannel]);
}

}  // namespace imaging
