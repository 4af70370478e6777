// The ifA8R8G8B8 canvas: integer blends over a table of row pointers.
#include "CanvasParts.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace imaging {

using namespace canvas_detail;

// ===========================================================================
// TFastARGB32Canvas

TFastARGB32Canvas::TFastARGB32Canvas(PImageData ImageDataPointer)
    : TImagingCanvas(ImageDataPointer, GetSupportedFormats()) {
  TFastARGB32Canvas::UpdateCanvasState();
}

TFastARGB32Canvas::~TFastARGB32Canvas() = default;

std::unique_ptr<TImagingCanvas> TFastARGB32Canvas::CreateForData(PImageData ImageDataPointer) {
  return std::make_unique<TFastARGB32Canvas>(ImageDataPointer);
}

std::unique_ptr<TImagingCanvas> TFastARGB32Canvas::CreateForImage(TBaseImage* Image) {
  return std::make_unique<TFastARGB32Canvas>(Image);
}

TImageFormats TFastARGB32Canvas::GetSupportedFormats() { return TImageFormats{ifA8R8G8B8}; }

TImagingCanvasClass TFastARGB32Canvas::ClassType() {
  static const TCanvasClassInfo Info{"TFastARGB32Canvas", &TFastARGB32Canvas::GetSupportedFormats,
                                     &TFastARGB32Canvas::CreateForData, &TFastARGB32Canvas::CreateForImage};
  return &Info;
}

void TFastARGB32Canvas::UpdateCanvasState() {
  TImagingCanvas::UpdateCanvasState();
  FScanlines.clear();
  if (FPData == nullptr) return;
  // The row table is only meaningful for the one format this class draws;
  // for anything else the canvas stays not drawable until recreated.
  if (FPData->Format != ifA8R8G8B8 || FPData->Bits == nullptr ||
      static_cast<int64_t>(FPData->Width) * FPData->Height * 4 != FPData->Size) {
    FFormatInfo = TImageFormatInfo{};
    return;
  }
  FScanlines.resize(static_cast<size_t>(FPData->Height));
  auto* Bits = static_cast<TColor32Rec*>(FPData->Bits);
  for (int32_t I = 0; I < FPData->Height; ++I)
    FScanlines[static_cast<size_t>(I)] = Bits + static_cast<size_t>(I) * static_cast<size_t>(FPData->Width);
}

uint32_t TFastARGB32Canvas::PixelAt32(int32_t X, int32_t Y) const {
  return FScanlines[static_cast<size_t>(Y)][X].Color;
}

void TFastARGB32Canvas::PutPixel32(int32_t X, int32_t Y, uint32_t Value) {
  if (X >= FClipRect.Left && Y >= FClipRect.Top && X < FClipRect.Right && Y < FClipRect.Bottom) {
    CheckDrawable("PutPixel32");
    FScanlines[static_cast<size_t>(Y)][X].Color = Value;
  }
}

void TFastARGB32Canvas::DrawAlpha(const TRect& SrcRect, TImagingCanvas* DestCanvas, int32_t DestX, int32_t DestY) {
  if (DestCanvas == nullptr || typeid(*DestCanvas) != typeid(TFastARGB32Canvas)) {
    TImagingCanvas::DrawAlpha(SrcRect, DestCanvas, DestX, DestY);
    return;
  }
  auto* Dest = static_cast<TFastARGB32Canvas*>(DestCanvas);
  ValidateBlending(bfIgnore, bfIgnore, Dest);
  CheckDrawable("DrawAlpha");
  Dest->CheckDrawable("DrawAlpha");
  int32_t SX, SY, W, H;
  if (!ClipDraw(SrcRect, *FPData, SX, SY, W, H, DestX, DestY, Dest->FClipRect)) return;
  for (int32_t J = 0; J < H; ++J) {
    const TColor32Rec* S = FScanlines[static_cast<size_t>(SY + J)] + SX;
    TColor32Rec* D = Dest->FScanlines[static_cast<size_t>(DestY + J)] + DestX;
    for (int32_t I = 0; I < W; ++I) BlendInteger(S[I], D[I]);
  }
}

void TFastARGB32Canvas::StretchDrawAlpha(const TRect& SrcRect, TImagingCanvas* DestCanvas, const TRect& DestRect,
                                         TResizeFilter Filter) {
  if (Filter == rfBicubic || DestCanvas == nullptr || typeid(*DestCanvas) != typeid(TFastARGB32Canvas)) {
    TImagingCanvas::StretchDrawAlpha(SrcRect, DestCanvas, DestRect, Filter);
    return;
  }
  auto* Dest = static_cast<TFastARGB32Canvas*>(DestCanvas);
  ValidateBlending(bfIgnore, bfIgnore, Dest);
  CheckDrawable("StretchDrawAlpha");
  Dest->CheckDrawable("StretchDrawAlpha");
  TStretchPlan P;
  if (!ClipStretch(SrcRect, *FPData, DestRect, Dest->FClipRect, P)) return;
  // 16.16 steps. The products are taken in 64 bits so sources of 32768
  // pixels and more step correctly instead of overflowing.
  const int64_t XS = static_cast<int64_t>(P.SW) * 65536 / P.DW;
  const int64_t YS = static_cast<int64_t>(P.SH) * 65536 / P.DH;
  if (Filter == rfNearest) {
    int64_t V = 0;
    for (int32_t J = 0; J < P.DH; ++J, V += YS) {
      const TColor32Rec* S = FScanlines[static_cast<size_t>(P.SY + (V >> 16))] + P.SX;
      TColor32Rec* D = Dest->FScanlines[static_cast<size_t>(P.DY + J)] + P.DX;
      int64_t U = 0;
      for (int32_t I = 0; I < P.DW; ++I, U += XS) BlendInteger(S[U >> 16], D[I]);
    }
    return;
  }
  // Bilinear: sample centres start half a step in; weights in 16.16.
  int64_t V = (YS >> 1) - 32768;
  for (int32_t J = 0; J < P.DH; ++J, V += YS) {
    int64_t Y0, FY, GY;
    if (V < 0) {
      Y0 = 0;
      FY = 0;
      GY = 65536;
    } else {
      Y0 = std::min<int64_t>(V >> 16, P.SH - 1);
      FY = V & 0xFFFF;
      GY = 65536 - FY;
    }
    const int64_t Y1 = Y0 < P.SH - 1 ? Y0 + 1 : Y0;
    const TColor32Rec* Row0 = FScanlines[static_cast<size_t>(P.SY + Y0)] + P.SX;
    const TColor32Rec* Row1 = FScanlines[static_cast<size_t>(P.SY + Y1)] + P.SX;
    TColor32Rec* D = Dest->FScanlines[static_cast<size_t>(P.DY + J)] + P.DX;
    int64_t U = (XS >> 1) - 32768;
    for (int32_t I = 0; I < P.DW; ++I, U += XS) {
      int64_t X0, FX;
      if (U < 0) {
        X0 = 0;
        FX = 0;
      } else {
        X0 = std::min<int64_t>(U >> 16, P.SW - 1);
        FX = U & 0xFFFF;
      }
      const int64_t X1 = X0 < P.SW - 1 ? X0 + 1 : X0;
      const int64_t W10 = (GY * FX) >> 16, W00 = GY - W10;
      const int64_t W11 = (FY * FX) >> 16, W01 = FY - W11;
      const TColor32Rec P00 = Row0[X0], P10 = Row0[X1], P01 = Row1[X0], P11 = Row1[X1];
      TColor32Rec Sample;
      for (int C = 0; C < 4; ++C)
        Sample.Channels[C] = static_cast<uint8_t>((P00.Channels[C] * W00 + P10.Channels[C] * W10 +
                                                   P01.Channels[C] * W01 + P11.Channels[C] * W11 + 32768) >>
                                                  16);
      BlendInteger(Sample, D[I]);
    }
  }
}

void TFastARGB32Canvas::InvertColors() {
  const TRect C = FClipRect;
  if (C.Left >= C.Right || C.Top >= C.Bottom) return;
  CheckDrawable("InvertColors");
  for (int32_t Y = C.Top; Y < C.Bottom; ++Y) {
    TColor32Rec* Row = FScanlines[static_cast<size_t>(Y)];
    for (int32_t X = C.Left; X < C.Right; ++X) Row[X].Color ^= 0x00FFFFFFu;
  }
}

}  // namespace imaging
