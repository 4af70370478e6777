// The canvas filters: convolution, the non-linear selections, point
// transforms, the histogram and channel fills.
#include "CanvasParts.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace imaging {

using namespace canvas_detail;

// ---------------------------------------------------------------------------
// Filters

void TImagingCanvas::ApplyConvolution(const int32_t* Kernel, int32_t KernelSize, int32_t Divisor, float Bias,
                                      bool ClampChannels) {
  IMAGING_ASSERT(Kernel != nullptr && KernelSize > 0 && KernelSize % 2 == 1, UnitName,
                 "ApplyConvolution needs an odd kernel size");
  const TRect C = FClipRect;
  if (C.Left >= C.Right || C.Top >= C.Bottom) return;
  CheckDrawable("ApplyConvolution");
  // Neighbours are read from a copy, so already filtered pixels never feed
  // their neighbours.
  const std::vector<uint8_t> Copy(static_cast<const uint8_t*>(FPData->Bits),
                                  static_cast<const uint8_t*>(FPData->Bits) + FPData->Size);
  TImageData Before = *FPData;
  Before.Bits = const_cast<uint8_t*>(Copy.data());
  const int32_t Bpp = FFormatInfo.BytesPerPixel, Half = KernelSize / 2;
  const float Factor = Divisor < 2 ? 1.0f : 1.0f / static_cast<float>(Divisor);
  for (int32_t Y = C.Top; Y < C.Bottom; ++Y) {
    for (int32_t X = C.Left; X < C.Right; ++X) {
      TColorFPRec Sum{};
      for (int32_t KY = 0; KY < KernelSize; ++KY) {
        const int32_t NY = static_cast<int32_t>(std::clamp<int64_t>(int64_t{Y} + KY - Half, C.Top, C.Bottom - 1));
        for (int32_t KX = 0; KX < KernelSize; ++KX) {
          const int32_t NX =
              static_cast<int32_t>(std::clamp<int64_t>(int64_t{X} + KX - Half, C.Left, C.Right - 1));
          const TColorFPRec N = FFormatInfo.GetPixelFP(PixelAddress(Before, Bpp, NX, NY), &FFormatInfo, Before.Palette);
          const float K = static_cast<float>(Kernel[KY * KernelSize + KX]);
          Sum.R = Sum.R + K * N.R;
          Sum.G = Sum.G + K * N.G;
          Sum.B = Sum.B + K * N.B;
        }
      }
      TColorFPRec Out;
      Out.R = Sum.R * Factor + Bias;
      Out.G = Sum.G * Factor + Bias;
      Out.B = Sum.B * Factor + Bias;
      Out.A = FFormatInfo.GetPixelFP(PixelAddress(Before, Bpp, X, Y), &FFormatInfo, Before.Palette).A;
      if (ClampChannels)
        for (float& Ch : Out.Channels) Ch = std::clamp(Ch, 0.0f, 1.0f);
      FFormatInfo.SetPixelFP(PixelPointer(X, Y), &FFormatInfo, FPData->Palette, Out);
    }
  }
}

void TImagingCanvas::ApplyConvolution3x3(const TConvolutionFilter3x3& Filter) {
  ApplyConvolution(&Filter.Kernel[0][0], 3, Filter.Divisor, Filter.Bias, true);
}

void TImagingCanvas::ApplyConvolution5x5(const TConvolutionFilter5x5& Filter) {
  ApplyConvolution(&Filter.Kernel[0][0], 5, Filter.Divisor, Filter.Bias, true);
}

void TImagingCanvas::ApplyNonLinearFilter(int32_t FilterSize, TSelectPixelFunction SelectFunc) {
  IMAGING_ASSERT(SelectFunc != nullptr && FilterSize > 0, UnitName,
                 "ApplyNonLinearFilter needs a positive size and a selection");
  const TRect C = FClipRect;
  if (C.Left >= C.Right || C.Top >= C.Bottom) return;
  CheckDrawable("ApplyNonLinearFilter");
  const std::vector<uint8_t> Copy(static_cast<const uint8_t*>(FPData->Bits),
                                  static_cast<const uint8_t*>(FPData->Bits) + FPData->Size);
  TImageData Before = *FPData;
  Before.Bits = const_cast<uint8_t*>(Copy.data());
  const int32_t Bpp = FFormatInfo.BytesPerPixel, Half = FilterSize / 2;
  TDynFPPixelArray Pixels(static_cast<size_t>(FilterSize) * static_cast<size_t>(FilterSize));
  for (int32_t Y = C.Top; Y < C.Bottom; ++Y) {
    for (int32_t X = C.Left; X < C.Right; ++X) {
      Pixels.resize(static_cast<size_t>(FilterSize) * static_cast<size_t>(FilterSize));
      size_t I = 0;
      for (int32_t KY = 0; KY < FilterSize; ++KY) {
        const int32_t NY = static_cast<int32_t>(std::clamp<int64_t>(int64_t{Y} + KY - Half, C.Top, C.Bottom - 1));
        for (int32_t KX = 0; KX < FilterSize; ++KX) {
          const int32_t NX =
              static_cast<int32_t>(std::clamp<int64_t>(int64_t{X} + KX - Half, C.Left, C.Right - 1));
          Pixels[I++] = FFormatInfo.GetPixelFP(PixelAddress(Before, Bpp, NX, NY), &FFormatInfo, Before.Palette);
        }
      }
      const TColorFPRec Out = SelectFunc(Pixels);
      FFormatInfo.SetPixelFP(PixelPointer(X, Y), &FFormatInfo, FPData->Palette, Out);
    }
  }
}

void TImagingCanvas::ApplyMedianFilter(int32_t FilterSize) { ApplyNonLinearFilter(FilterSize, PickMedianPixel); }
void TImagingCanvas::ApplyMinFilter(int32_t FilterSize) { ApplyNonLinearFilter(FilterSize, PickDarkestPixel); }
void TImagingCanvas::ApplyMaxFilter(int32_t FilterSize) { ApplyNonLinearFilter(FilterSize, PickBrightestPixel); }

void TImagingCanvas::PointTransform(TPointTransformFunction Transform, float Param1, float Param2, float Param3) {
  IMAGING_ASSERT(Transform != nullptr, UnitName, "PointTransform needs a transform");
  const TRect C = FClipRect;
  if (C.Left >= C.Right || C.Top >= C.Bottom) return;
  CheckDrawable("PointTransform");
  for (int32_t Y = C.Top; Y < C.Bottom; ++Y) {
    uint8_t* P = PixelPointer(C.Left, Y);
    for (int32_t X = C.Left; X < C.Right; ++X, P += FFormatInfo.BytesPerPixel) {
      const TColorFPRec In = FFormatInfo.GetPixelFP(P, &FFormatInfo, FPData->Palette);
      FFormatInfo.SetPixelFP(P, &FFormatInfo, FPData->Palette, Transform(In, Param1, Param2, Param3));
    }
  }
}

void TImagingCanvas::ModifyContrastBrightness(float Contrast, float Brightness) {
  PointTransform(ContrastBrightnessPoint, Contrast, Brightness, 0.0f);
}

void TImagingCanvas::GammaCorection(float Red, float Green, float Blue) { PointTransform(GammaPoint, Red, Green, Blue); }

void TImagingCanvas::InvertColors() { PointTransform(InvertPoint, 0.0f, 0.0f, 0.0f); }

void TImagingCanvas::Threshold(float Red, float Green, float Blue) {
  PointTransform(ThresholdPoint, Red, Green, Blue);
}

void TImagingCanvas::AdjustColorLevels(float BlackPoint, float WhitePoint, float MidPoint) {
  PointTransform(LevelsPoint, BlackPoint, WhitePoint, MidPoint);
}

void TImagingCanvas::PremultiplyAlpha() { PointTransform(PremultiplyPoint, 0.0f, 0.0f, 0.0f); }

void TImagingCanvas::UnPremultiplyAlpha() { PointTransform(UnpremultiplyPoint, 0.0f, 0.0f, 0.0f); }

void TImagingCanvas::GetHistogram(THistogramArray& Red, THistogramArray& Green, THistogramArray& Blue,
                                  THistogramArray& Alpha, THistogramArray& Gray) {
  Red.fill(0);
  Green.fill(0);
  Blue.fill(0);
  Alpha.fill(0);
  Gray.fill(0);
  const TRect C = FClipRect;
  if (C.Left >= C.Right || C.Top >= C.Bottom) return;
  CheckDrawable("GetHistogram");
  for (int32_t Y = C.Top; Y < C.Bottom; ++Y) {
    for (int32_t X = C.Left; X < C.Right; ++X) {
      TColor32Rec P;
      P.Color = PixelAt32(X, Y);
      ++Red[P.R];
      ++Green[P.G];
      ++Blue[P.B];
      ++Alpha[P.A];
      const int64_t G = RoundEven(static_cast<long double>(GrayWeightR) * P.R +
                                  static_cast<long double>(GrayWeightG) * P.G +
                                  static_cast<long double>(GrayWeightB) * P.B);
      ++Gray[ClampToByte(G)];
    }
  }
}

void TImagingCanvas::FillChannel(int32_t ChannelId, uint8_t NewChannelValue) {
  IMAGING_ASSERT(ChannelId >= 0 && ChannelId <= 3, UnitName, "FillChannel: channel must be 0..3");
  const TRect C = FClipRect;
  if (C.Left >= C.Right || C.Top >= C.Bottom) return;
  CheckDrawable("FillChannel");
  for (int32_t Y = C.Top; Y < C.Bottom; ++Y)
    for (int32_t X = C.Left; X < C.Right; ++X) {
      TColor32Rec P;
      P.Color = PixelAt32(X, Y);
      P.Channels[ChannelId] = NewChannelValue;
      PutPixel32(X, Y, P.Color);
    }
}

void TImagingCanvas::FillChannelFP(int32_t ChannelId, float NewChannelValue) {
  IMAGING_ASSERT(ChannelId >= 0 && ChannelId <= 3, UnitName, "FillChannelFP: channel must be 0..3");
  const TRect C = FClipRect;
  if (C.Left >= C.Right || C.Top >= C.Bottom) return;
  CheckDrawable("FillChannelFP");
  for (int32_t Y = C.Top; Y < C.Bottom; ++Y)
    for (int32_t X = C.Left; X < C.Right; ++X) {
      TColorFPRec P = PixelAtFP(X, Y);
      P.Channels[ChannelId] = NewChannelValue;
      PutPixelFP(X, Y, P);
    }
}

// ===========================================================================
// Selections and point transforms

TColorFPRec PickMedianPixel(TDynFPPixelArray& Pixels) {
  IMAGING_ASSERT(!Pixels.empty(), UnitName, "PickMedianPixel needs pixels");
  std::stable_sort(Pixels.begin(), Pixels.end(),
                   [](const TColorFPRec& A, const TColorFPRec& B) { return Intensity(A) < Intensity(B); });
  return Pixels[Pixels.size() / 2];
}

TColorFPRec PickDarkestPixel(TDynFPPixelArray& Pixels) {
  IMAGING_ASSERT(!Pixels.empty(), UnitName, "PickDarkestPixel needs pixels");
  size_t Best = 0;
  float BestValue = Intensity(Pixels[0]);
  for (size_t I = 1; I < Pixels.size(); ++I) {
    const float V = Intensity(Pixels[I]);
    if (V < BestValue) {
      BestValue = V;
      Best = I;
    }
  }
  return Pixels[Best];
}

TColorFPRec PickBrightestPixel(TDynFPPixelArray& Pixels) {
  IMAGING_ASSERT(!Pixels.empty(), UnitName, "PickBrightestPixel needs pixels");
  size_t Best = 0;
  float BestValue = Intensity(Pixels[0]);
  for (size_t I = 1; I < Pixels.size(); ++I) {
    const float V = Intensity(Pixels[I]);
    if (V > BestValue) {
      BestValue = V;
      Best = I;
    }
  }
  return Pixels[Best];
}

TColorFPRec ContrastBrightnessPoint(const TColorFPRec& Pixel, float Contrast, float Brightness, float) {
  TColorFPRec R = Pixel;
  const float Gain = 1.0f + Contrast / 100.0f, Offset = Brightness / 100.0f;
  R.R = Pixel.R * Gain + Offset;
  R.G = Pixel.G * Gain + Offset;
  R.B = Pixel.B * Gain + Offset;
  return R;
}

TColorFPRec GammaPoint(const TColorFPRec& Pixel, float Red, float Green, float Blue) {
  TColorFPRec R = Pixel;
  R.R = PowerOf(Pixel.R, 1.0f / Red);
  R.G = PowerOf(Pixel.G, 1.0f / Green);
  R.B = PowerOf(Pixel.B, 1.0f / Blue);
  return R;
}

TColorFPRec InvertPoint(const TColorFPRec& Pixel, float, float, float) {
  TColorFPRec R = Pixel;
  R.R = 1.0f - Pixel.R;
  R.G = 1.0f - Pixel.G;
  R.B = 1.0f - Pixel.B;
  return R;
}

TColorFPRec ThresholdPoint(const TColorFPRec& Pixel, float Red, float Green, float Blue) {
  TColorFPRec R = Pixel;
  R.R = Pixel.R >= Red ? 1.0f : 0.0f;
  R.G = Pixel.G >= Green ? 1.0f : 0.0f;
  R.B = Pixel.B >= Blue ? 1.0f : 0.0f;
  return R;
}

TColorFPRec LevelsPoint(const TColorFPRec& Pixel, float BlackPoint, float WhitePoint, float MidPoint) {
  TColorFPRec R = Pixel;
  const float Range = WhitePoint - BlackPoint, Exponent = 1.0f / MidPoint;
  for (int C = 0; C < 3; ++C) {
    const float V = Pixel.Channels[C];
    R.Channels[C] = V > BlackPoint ? PowerOf((V - BlackPoint) / Range, Exponent) : 0.0f;
  }
  return R;
}

TColorFPRec PremultiplyPoint(const TColorFPRec& Pixel, float, float, float) {
  TColorFPRec R = Pixel;
  R.R = Pixel.R * Pixel.A;
  R.G = Pixel.G * Pixel.A;
  R.B = Pixel.B * Pixel.A;
  return R;
}

TColorFPRec UnpremultiplyPoint(const TColorFPRec& Pixel, float, float, float) {
  TColorFPRec R = Pixel;
  if (Pixel.A == 0.0f) {
    R.R = R.G = R.B = 0.0f;
  } else {
    R.R = Pixel.R / Pixel.A;
    R.G = Pixel.G / Pixel.A;
    R.B = Pixel.B / Pixel.A;
  }
  return R;
}

}  // namespace imaging
