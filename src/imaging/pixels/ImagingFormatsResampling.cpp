// Sampling kernels, contributor tables and the two stretches.
//
// Kernels and contributor weights are 32-bit floats while intermediate sums
// and products are taken at extended precision, so tables come out the same
// on every compiler and optimisation level.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "ImagingFormats.h"

namespace {

using Real = long double;
constexpr Real Pi = std::numbers::pi_v<long double>;

float BoxKernel(float X) { return (X > -0.5f && X <= 0.5f) ? 1.0f : 0.0f; }

float LinearKernel(float X) {
  const Real A = std::fabs(X);
  return A < 1 ? static_cast<float>(1 - A) : 0.0f;
}

float CosineKernel(float X) {
  const Real A = std::fabs(X);
  return A < 1 ? static_cast<float>((std::cos(Pi * X) + 1) / 2) : 0.0f;
}

float HermiteKernel(float X) {
  const Real A = std::fabs(X);
  return A < 1 ? static_cast<float>((2 * A - 3) * A * A + 1) : 0.0f;
}

float QuadraticKernel(float X) {
  const Real A = std::fabs(X);
  if (A < 0.5L) return static_cast<float>(0.75L - A * A);
  if (A < 1.5L) return static_cast<float>(0.5L * (A - 1.5L) * (A - 1.5L));
  return 0.0f;
}

// Deliberately without a cut-off: the contributor loop bounds it by the radius.
float GaussianKernel(float X) {
  const Real V = X;
  return static_cast<float>(std::exp(-2 * V * V) * std::sqrt(2 / Pi));
}

float SplineKernel(float X) {
  const Real A = std::fabs(X);
  if (A < 1) return static_cast<float>(0.5L * A * A * A - A * A + 2.0L / 3);
  if (A < 2) return static_cast<float>((2 - A) * (2 - A) * (2 - A) / 6);
  return 0.0f;
}

Real Sinc(Real T) {
  if (T == 0) return 1;
  const Real PT = Pi * T;
  return std::sin(PT) / PT;
}

float LanczosKernel(float X) {
  const Real A = std::fabs(X);
  return A < 3 ? static_cast<float>(Sinc(A) * Sinc(A / 3)) : 0.0f;
}

float MitchellKernel(float X) {
  const Real A = std::fabs(X);
  if (A < 1) return static_cast<float>((7 * A * A * A - 12 * A * A + 16.0L / 3) / 6);
  if (A < 2) return static_cast<float>((-7.0L / 3 * A * A * A + 12 * A * A - 20 * A + 32.0L / 3) / 6);
  return 0.0f;
}

float CatmullRomKernel(float X) {
  const Real A = std::fabs(X);
  if (A < 1) return static_cast<float>(0.5L * (3 * A * A * A - 5 * A * A + 2));
  if (A < 2) return static_cast<float>(0.5L * (-A * A * A + 5 * A * A - 8 * A + 4));
  return 0.0f;
}

bool RectInside(int32_t X, int32_t Y, int32_t Width, int32_t Height, const TImageData& Image) {
  return X >= 0 && Y >= 0 && int64_t{X} + Width <= Image.Width && int64_t{Y} + Height <= Image.Height;
}

int32_t ClampPos(int64_t J, int32_t Low, int32_t High) {
  return static_cast<int32_t>(J < Low ? Low : (J > High ? High : J));
}

// Makes the weights of one cluster sum to exactly 1 by correcting the middle
// contributor. Total is the running sum minus one.
void Normalise(TCluster& Cluster, float Total) {
  if (Total != 0.0f && !Cluster.empty()) {
    TPointRec& P = Cluster[(Cluster.size() - 1) / 2];
    P.Weight = static_cast<float>(static_cast<Real>(P.Weight) - Total);
  }
}

// Rounded fixed-point weights of a mapping table, flattened so the pixel loops
// read them without touching the floats again.
struct TFixedMap {
  std::vector<int32_t> Start;  // DstCount + 1 offsets into Pos/Weight
  std::vector<int32_t> Pos;
  std::vector<int32_t> Weight;
};

TFixedMap MakeFixedMap(const TMappingTable& Map, int32_t PosBase) {
  TFixedMap F;
  F.Start.reserve(Map.size() + 1);
  F.Start.push_back(0);
  for (const TCluster& C : Map) {
    for (const TPointRec& P : C) {
      F.Pos.push_back(P.Pos - PosBase);
      F.Weight.push_back(static_cast<int32_t>(RoundEven(static_cast<Real>(P.Weight) * 256)));
    }
    F.Start.push_back(static_cast<int32_t>(F.Pos.size()));
  }
  return F;
}

// One-byte-per-channel formats: 8-bit fixed-point weights and integer sums,
// specialised by pixel size so the inner loops have constant trip counts.
template <int Bpp>
void ResampleInteger(const TImageData& Src, TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth,
                     const TMappingTable& MapX, const TMappingTable& MapY, int32_t MinX, int32_t MaxX) {
  const TFixedMap FX = MakeFixedMap(MapX, MinX);
  const TFixedMap FY = MakeFixedMap(MapY, 0);
  const int32_t LineCount = MaxX - MinX + 1;
  std::vector<int32_t> Line(static_cast<size_t>(LineCount) * Bpp);
  const uint8_t* SrcBits = static_cast<const uint8_t*>(Src.Bits);
  const size_t SrcStride = static_cast<size_t>(Src.Width) * Bpp;
  const size_t DstStride = static_cast<size_t>(Dst.Width) * Bpp;
  uint8_t* DstBits = static_cast<uint8_t*>(Dst.Bits);

  for (size_t I = 0; I + 1 < FY.Start.size(); ++I) {
    // Vertical pass over the columns that the horizontal pass will read.
    // Integer sums do not depend on the order, so walk each contributing row
    // left to right.
    std::fill(Line.begin(), Line.end(), 0);
    for (int32_t K = FY.Start[I]; K < FY.Start[I + 1]; ++K) {
      const int32_t W = FY.Weight[K];
      const uint8_t* Row = SrcBits + static_cast<size_t>(FY.Pos[K]) * SrcStride + static_cast<size_t>(MinX) * Bpp;
      int32_t* L = Line.data();
      for (int32_t C = 0; C < LineCount * Bpp; ++C) L[C] += Row[C] * W;
    }
    // Horizontal pass from the line buffer into the destination row.
    uint8_t* Out = DstBits + static_cast<size_t>(DstY + static_cast<int32_t>(I)) * DstStride +
                   static_cast<size_t>(DstX) * Bpp;
    for (int32_t X = 0; X < DstWidth; ++X, Out += Bpp) {
      int32_t Acc[Bpp] = {};
      for (int32_t K = FX.Start[X]; K < FX.Start[X + 1]; ++K) {
        const int32_t W = FX.Weight[K];
        const int32_t* L = Line.data() + static_cast<size_t>(FX.Pos[K]) * Bpp;
        for (int B = 0; B < Bpp; ++B) Acc[B] += L[B] * W;
      }
      for (int B = 0; B < Bpp; ++B) {
        const int32_t V = Acc[B] < 0 ? 0 : (Acc[B] > 0xFF0000 ? 0xFF0000 : Acc[B]);
        Out[B] = static_cast<uint8_t>(V >> 16);
      }
    }
  }
}

// Every multiply-add is rounded back to a 32-bit float, as the stored sums are.
inline float MulAdd(float Acc, float W, float V) {
  return static_cast<float>(static_cast<double>(Acc) + static_cast<double>(W) * static_cast<double>(V));
}

void ResampleFloat(const TImageData& Src, TImageData& Dst, const TImageFormatInfo& Info, int32_t DstX, int32_t DstY,
                   int32_t DstWidth, const TMappingTable& MapX, const TMappingTable& MapY, int32_t MinX,
                   int32_t MaxX) {
  const int32_t Bpp = Info.BytesPerPixel;
  const int32_t LineCount = MaxX - MinX + 1;
  std::vector<TColorFPRec> Line(static_cast<size_t>(LineCount));
  const uint8_t* SrcBits = static_cast<const uint8_t*>(Src.Bits);
  uint8_t* DstBits = static_cast<uint8_t*>(Dst.Bits);
  const TGetPixelFPFunc GetPixelFP = Info.GetPixelFP;
  const TSetPixelFPProc SetPixelFP = Info.SetPixelFP;

  for (size_t I = 0; I < MapY.size(); ++I) {
    const TCluster& ClusterY = MapY[I];
    for (int32_t C = 0; C < LineCount; ++C) {
      TColorFPRec Acc{};
      for (const TPointRec& P : ClusterY) {
        const TColorFPRec Pix = GetPixelFP(
            SrcBits + (static_cast<size_t>(P.Pos) * Src.Width + MinX + C) * Bpp, &Info, nullptr);
        for (int B = 0; B < 4; ++B) Acc.Channels[B] = MulAdd(Acc.Channels[B], P.Weight, Pix.Channels[B]);
      }
      Line[C] = Acc;
    }
    uint8_t* Out = DstBits + (static_cast<size_t>(DstY + static_cast<int32_t>(I)) * Dst.Width + DstX) * Bpp;
    for (int32_t X = 0; X < DstWidth; ++X, Out += Bpp) {
      TColorFPRec Acc{};
      for (const TPointRec& P : MapX[X]) {
        const TColorFPRec& L = Line[P.Pos - MinX];
        for (int B = 0; B < 4; ++B) Acc.Channels[B] = MulAdd(Acc.Channels[B], P.Weight, L.Channels[B]);
      }
      SetPixelFP(Out, &Info, nullptr, Acc);
    }
  }
}

template <int Bpp>
void PointSampleRows(const uint8_t* SrcBits, int32_t SrcStride, uint8_t* DstBits, int32_t DstStride,
                     const std::vector<int32_t>& Cols, int32_t SrcY, int32_t DstHeight, int64_t YStep) {
  const int32_t DstWidth = static_cast<int32_t>(Cols.size());
  int64_t YAcc = 0;
  int32_t PrevRow = -1;
  const uint8_t* PrevOut = nullptr;
  for (int32_t I = 0; I < DstHeight; ++I, YAcc += YStep) {
    const int32_t Row = SrcY + static_cast<int32_t>(YAcc >> 16);
    uint8_t* Out = DstBits + static_cast<size_t>(I) * DstStride;
    if (Row == PrevRow) {
      // Enlarging repeats source rows: copy the row already produced.
      std::memcpy(Out, PrevOut, static_cast<size_t>(DstWidth) * Bpp);
      continue;
    }
    const uint8_t* In = SrcBits + static_cast<size_t>(Row) * SrcStride;
    for (int32_t X = 0; X < DstWidth; ++X) std::memcpy(Out + static_cast<size_t>(X) * Bpp, In + Cols[X], Bpp);
    PrevRow = Row;
    PrevOut = Out;
  }
}

void PointSampleRowsAny(const uint8_t* SrcBits, int32_t SrcStride, uint8_t* DstBits, int32_t DstStride,
                        const std::vector<int32_t>& Cols, int32_t SrcY, int32_t DstHeight, int64_t YStep,
                        int32_t Bpp) {
  int64_t YAcc = 0;
  for (int32_t I = 0; I < DstHeight; ++I, YAcc += YStep) {
    const uint8_t* In = SrcBits + static_cast<size_t>(SrcY + static_cast<int32_t>(YAcc >> 16)) * SrcStride;
    uint8_t* Out = DstBits + static_cast<size_t>(I) * DstStride;
    for (size_t X = 0; X < Cols.size(); ++X) std::memcpy(Out + X * Bpp, In + Cols[X], Bpp);
  }
}

}  // namespace

const TKernelFunction SamplingKernels[SamplingKernelCount] = {
    BoxKernel,      LinearKernel, CosineKernel,  HermiteKernel,  QuadraticKernel,
    GaussianKernel, SplineKernel, LanczosKernel, MitchellKernel, CatmullRomKernel};
const float SamplingKernelRadii[SamplingKernelCount] = {1.0f, 1.0f, 1.0f, 1.0f, 1.5f,
                                                        1.25f, 2.0f, 3.0f, 2.0f, 2.0f};

void BuildContributorTable(int32_t DstLow, int32_t DstHigh, int32_t SrcLow, int32_t SrcHigh, int32_t SrcSize,
                           TKernelFunction Kernel, float Radius, bool Wrap, TMappingTable& Map) {
  Map.clear();
  const int32_t SrcCount = SrcHigh - SrcLow;
  const int32_t DstCount = DstHigh - DstLow;
  if (SrcCount == 1 && DstCount > 0) {
    Map.assign(static_cast<size_t>(DstCount), TCluster{TPointRec{SrcLow, 1.0f}});
    return;
  }
  if (SrcCount <= 0 || DstCount <= 0) return;
  IMAGING_ASSERT(Kernel != nullptr, "ImagingFormats", "Kernel function must be assigned");

  const float Scale = static_cast<float>(DstCount) / static_cast<float>(SrcCount);
  Map.resize(static_cast<size_t>(DstCount));
  const int32_t SrcLast = SrcHigh - 1;

  if (Scale >= 1.0f) {
    const float Step = static_cast<float>(1.0L / Scale);
    for (int32_t I = 0; I < DstCount; ++I) {
      TCluster& Cluster = Map[I];
      const float Centre = static_cast<float>((I + 0.5L) * Step + SrcLow - 0.5L);
      const int64_t Left = static_cast<int64_t>(std::floor(static_cast<Real>(Centre) - Radius));
      const int64_t Right = static_cast<int64_t>(std::ceil(static_cast<Real>(Centre) + Radius));
      float Total = -1.0f;
      for (int64_t J = Left; J <= Right; ++J) {
        const float W = Kernel(static_cast<float>(static_cast<Real>(Centre) - J));
        if (W == 0.0f) continue;
        Total = static_cast<float>(static_cast<Real>(Total) + W);
        int32_t Pos;
        if (Wrap && SrcSize > 0 && (J < 0 || J >= SrcSize)) {
          // A plain +-SrcSize can still miss the image when the radius is
          // larger than the image; the remainder never does.
          int64_t M = J % SrcSize;
          Pos = static_cast<int32_t>(M < 0 ? M + SrcSize : M);
        } else {
          Pos = ClampPos(J, SrcLow, SrcLast);
        }
        Cluster.push_back(TPointRec{Pos, W});
      }
      Normalise(Cluster, Total);
    }
  } else {
    const float Width = static_cast<float>(static_cast<Real>(Radius) / Scale);
    for (int32_t I = 0; I < DstCount; ++I) {
      TCluster& Cluster = Map[I];
      const float Centre = static_cast<float>((I + 0.5L) / Scale + SrcLow - 0.5L);
      const int64_t Left = static_cast<int64_t>(std::floor(static_cast<Real>(Centre) - Width));
      const int64_t Right = static_cast<int64_t>(std::ceil(static_cast<Real>(Centre) + Width));
      float Total = -1.0f;
      for (int64_t J = Left; J <= Right; ++J) {
        const float K = Kernel(static_cast<float>((static_cast<Real>(Centre) - J) * Scale));
        const float W = static_cast<float>(static_cast<Real>(Scale) * K);
        if (W == 0.0f) continue;
        Total = static_cast<float>(static_cast<Real>(Total) + W);
        Cluster.push_back(TPointRec{ClampPos(J, SrcLow, SrcLast), W});
      }
      Normalise(Cluster, Total);
    }
  }
}

void ContributorRange(const TMappingTable& Map, int32_t& MinPos, int32_t& MaxPos) {
  bool First = true;
  for (const TCluster& C : Map)
    for (const TPointRec& P : C) {
      if (First) {
        MinPos = MaxPos = P.Pos;
        First = false;
      } else if (P.Pos < MinPos) {
        MinPos = P.Pos;
      } else if (P.Pos > MaxPos) {
        MaxPos = P.Pos;
      }
    }
}

void ResampleRect(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight,
                  TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight,
                  int32_t KernelIndex, bool Wrap) {
  IMAGING_ASSERT(Src.Format == Dst.Format, "ImagingFormats", "Source and destination formats must be the same");
  const TImageFormatInfo* Info = GetFormatInfo(Src.Format);
  IMAGING_ASSERT(Info != nullptr, "ImagingFormats", "Unknown image format");
  IMAGING_ASSERT(!Info->IsSpecial && !Info->IsIndexed, "ImagingFormats",
                 "Resampling needs an ordinary, non-indexed format");
  IMAGING_ASSERT(KernelIndex >= 0 && KernelIndex < SamplingKernelCount, "ImagingFormats",
                 "Sampling kernel index out of range");
  if (SrcWidth <= 0 || SrcHeight <= 0 || DstWidth <= 0 || DstHeight <= 0) return;
  IMAGING_ASSERT(RectInside(SrcX, SrcY, SrcWidth, SrcHeight, Src) && RectInside(DstX, DstY, DstWidth, DstHeight, Dst),
                 "ImagingFormats", "Rectangles must lie inside their images");

  const TKernelFunction Kernel = SamplingKernels[KernelIndex];
  const float Radius = SamplingKernelRadii[KernelIndex];
  TMappingTable MapX, MapY;
  BuildContributorTable(DstX, DstX + DstWidth, SrcX, SrcX + SrcWidth, Src.Width, Kernel, Radius, Wrap, MapX);
  BuildContributorTable(DstY, DstY + DstHeight, SrcY, SrcY + SrcHeight, Src.Height, Kernel, Radius, Wrap, MapY);
  if (MapX.empty() || MapY.empty()) return;
  int32_t MinX = 0, MaxX = -1;
  ContributorRange(MapX, MinX, MaxX);
  if (MaxX < MinX) return;

  const bool IntegerPath =
      Info->ChannelCount > 0 && Info->BytesPerPixel / Info->ChannelCount == 1 && !Info->UsePixelFormat;
  if (IntegerPath) {
    switch (Info->BytesPerPixel) {
      case 1:
        return ResampleInteger<1>(Src, Dst, DstX, DstY, DstWidth, MapX, MapY, MinX, MaxX);
      case 2:
        return ResampleInteger<2>(Src, Dst, DstX, DstY, DstWidth, MapX, MapY, MinX, MaxX);
      case 3:
        return ResampleInteger<3>(Src, Dst, DstX, DstY, DstWidth, MapX, MapY, MinX, MaxX);
      case 4:
        return ResampleInteger<4>(Src, Dst, DstX, DstY, DstWidth, MapX, MapY, MinX, MaxX);
      default:
        break;
    }
  }
  ResampleFloat(Src, Dst, *Info, DstX, DstY, DstWidth, MapX, MapY, MinX, MaxX);
}

void PointSampleRect(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight,
                     TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight) {
  IMAGING_ASSERT(Src.Format == Dst.Format, "ImagingFormats", "Source and destination formats must be the same");
  const TImageFormatInfo* Info = GetFormatInfo(Src.Format);
  IMAGING_ASSERT(Info != nullptr, "ImagingFormats", "Unknown image format");
  IMAGING_ASSERT(!Info->IsSpecial, "ImagingFormats", "Point sampling needs an ordinary format");
  if (SrcWidth <= 0 || SrcHeight <= 0 || DstWidth <= 0 || DstHeight <= 0) return;
  IMAGING_ASSERT(RectInside(SrcX, SrcY, SrcWidth, SrcHeight, Src) && RectInside(DstX, DstY, DstWidth, DstHeight, Dst),
                 "ImagingFormats", "Rectangles must lie inside their images");

  // 16.16 fixed point; 64-bit so that sources of 32768 pixels and more do not
  // overflow the step.
  const int64_t XStep = (static_cast<int64_t>(SrcWidth) << 16) / DstWidth;
  const int64_t YStep = (static_cast<int64_t>(SrcHeight) << 16) / DstHeight;
  const int32_t Bpp = Info->BytesPerPixel;

  // Source byte offset of every destination column, computed once per call.
  std::vector<int32_t> Cols(static_cast<size_t>(DstWidth));
  int64_t XAcc = 0;
  for (int32_t X = 0; X < DstWidth; ++X, XAcc += XStep)
    Cols[X] = (SrcX + static_cast<int32_t>(XAcc >> 16)) * Bpp;

  const uint8_t* SrcBits = static_cast<const uint8_t*>(Src.Bits);
  uint8_t* DstBits = static_cast<uint8_t*>(Dst.Bits) + (static_cast<size_t>(DstY) * Dst.Width + DstX) * Bpp;
  const int32_t SrcStride = Src.Width * Bpp;
  const int32_t DstStride = Dst.Width * Bpp;
  switch (Bpp) {
    case 1:
      return PointSampleRows<1>(SrcBits, SrcStride, DstBits, DstStride, Cols, SrcY, DstHeight, YStep);
    case 2:
      return PointSampleRows<2>(SrcBits, SrcStride, DstBits, DstStride, Cols, SrcY, DstHeight, YStep);
    case 3:
      return PointSampleRows<3>(SrcBits, SrcStride, DstBits, DstStride, Cols, SrcY, DstHeight, YStep);
    case 4:
      return PointSampleRows<4>(SrcBits, SrcStride, DstBits, DstStride, Cols, SrcY, DstHeight, YStep);
    default:
      return PointSampleRowsAny(SrcBits, SrcStride, DstBits, DstStride, Cols, SrcY, DstHeight, YStep, Bpp);
  }
}
