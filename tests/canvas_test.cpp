#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Imaging.h"
#include "Canvas.h"
#include "Classes.h"
#include "Pixels.h"

using namespace imaging;
using enum TFillMode;
using enum TPenMode;

namespace {

// An image record released at the end of the test.
struct TOwnedImage {
  TImageData Data{};
  TOwnedImage(int32_t W, int32_t H, TImageFormat F) { EXPECT_TRUE(AllocImageData(W, H, F, Data)); }
  ~TOwnedImage() { DisposeImageData(Data); }
  TOwnedImage(const TOwnedImage&) = delete;
  TOwnedImage& operator=(const TOwnedImage&) = delete;

  uint32_t* Pixels32() { return static_cast<uint32_t*>(Data.Bits); }
  uint32_t& At(int32_t X, int32_t Y) { return Pixels32()[Y * Data.Width + X]; }
  void Fill32(uint32_t V) {
    for (int32_t I = 0; I < Data.Width * Data.Height; ++I) Pixels32()[I] = V;
  }
};

std::string MessageOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const std::exception& E) {
    return E.what();
  }
  return "<no exception>";
}

TColorFPRec FP(float B, float G, float R, float A) {
  TColorFPRec C;
  C.B = B;
  C.G = G;
  C.R = R;
  C.A = A;
  return C;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry and construction

TEST(Canvas, RegistryPicksTheFastClassOnlyForARGB) {
  EXPECT_EQ(CanvasClassForFormat(ifA8R8G8B8), TFastARGB32Canvas::ClassType());
  for (TImageFormat F : {ifR8G8B8, ifDXT1, ifX8R8G8B8, ifIndex8, ifA32R32G32B32F, ifUnknown})
    EXPECT_EQ(CanvasClassForFormat(F), TImagingCanvas::ClassType()) << F;
  // Values beyond the set's range are never members.
  EXPECT_EQ(CanvasClassForFormat(static_cast<TImageFormat>(300)), TImagingCanvas::ClassType());
  EXPECT_EQ(CanvasClassForFormat(static_cast<TImageFormat>(-3)), TImagingCanvas::ClassType());

  // Already listed: its index comes back, nothing is appended.
  const int32_t Index = AddCanvasClass(TFastARGB32Canvas::ClassType());
  EXPECT_EQ(AddCanvasClass(TFastARGB32Canvas::ClassType()), Index);
  EXPECT_THROW(AddCanvasClass(nullptr), EImagingAssertion);

  TOwnedImage Rgb(2, 2, ifR8G8B8);
  EXPECT_EQ(CanvasClassForData(Rgb.Data), TImagingCanvas::ClassType());

  TSingleImage Argb(4, 3, ifA8R8G8B8), Gray(4, 3, ifGray8);
  EXPECT_EQ(CanvasClassForImage(&Argb), TFastARGB32Canvas::ClassType());
  EXPECT_EQ(CanvasClassForImage(&Gray), TImagingCanvas::ClassType());
  auto Canvas = CanvasClassForImage(&Argb)->CreateForImage(&Argb);
  EXPECT_EQ(Canvas->ClassOf(), TFastARGB32Canvas::ClassType());
  EXPECT_EQ(Canvas->ImageDataPointer(), Argb.ImageDataPointer());
  EXPECT_EQ(Canvas->ClipRect().Right, 4);
  EXPECT_EQ(Canvas->ClipRect().Bottom, 3);
}

TEST(Canvas, ConstructionErrors) {
  EXPECT_EQ(MessageOf([] { TImagingCanvas C(static_cast<PImageData>(nullptr)); }),
            "Invalid pointer (" + FormatText("%p", {static_cast<const void*>(nullptr)}) +
                ") to TImageData passed to TImagingCanvas constructor.");

  TOwnedImage Broken(4, 4, ifA8R8G8B8);
  Broken.Data.Size -= 1;
  EXPECT_EQ(MessageOf([&] { TImagingCanvas C(&Broken.Data); }),
            "Invalid image data passed to TImagingCanvas constructor (" + DescribeImageData(Broken.Data) + ").");
  Broken.Data.Size += 1;

  TOwnedImage Dxt(8, 8, ifDXT1);
  EXPECT_EQ(MessageOf([&] { TImagingCanvas C(&Dxt.Data); }),
            "Image passed to TImagingCanvas constructor is in unsupported format (" + DescribeImageData(Dxt.Data) +
                ")");
  TOwnedImage Rgb(2, 2, ifR8G8B8);
  EXPECT_THROW(TFastARGB32Canvas C(&Rgb.Data), EImagingCanvasError);
  EXPECT_NO_THROW(TImagingCanvas C(&Rgb.Data));

  // Both exception classes are library errors.
  EXPECT_THROW(TImagingCanvas C(&Dxt.Data), EImagingError);
}

TEST(Canvas, DefaultsAndPropertySetters) {
  TOwnedImage Img(8, 8, ifA8R8G8B8);
  TFastARGB32Canvas C(&Img.Data);
  EXPECT_EQ(C.PenWidth(), 1);
  EXPECT_EQ(C.PenColor32(), 0xFFFFFFFFu);
  EXPECT_EQ(C.FillColor32(), 0xFF000000u);
  EXPECT_EQ(C.FillMode(), fmSolid);
  EXPECT_EQ(C.PenMode(), pmSolid);
  EXPECT_FLOAT_EQ(C.PenColorFP().R, 1.0f);

  C.SetPenWidth(300);
  EXPECT_EQ(C.PenWidth(), 256);
  C.SetPenWidth(-5);
  EXPECT_EQ(C.PenWidth(), 0);

  C.SetClipRect(Rect(10, 10, -5, -5));
  EXPECT_EQ(C.ClipRect().Left, 0);
  EXPECT_EQ(C.ClipRect().Top, 0);
  EXPECT_EQ(C.ClipRect().Right, 8);
  EXPECT_EQ(C.ClipRect().Bottom, 8);
  C.SetClipRect(Rect(6, 5, 2, 1));
  EXPECT_EQ(C.ClipRect().Left, 2);
  EXPECT_EQ(C.ClipRect().Top, 1);
  EXPECT_EQ(C.ClipRect().Right, 6);
  EXPECT_EQ(C.ClipRect().Bottom, 5);

  // The two colour forms stay in step.
  C.SetFillColorFP(FP(0.0f, 128.0f / 255.0f, 1.0f, 1.0f));
  EXPECT_EQ(C.FillColor32(), 0xFFFF8000u);
  C.SetFillColor32(0x80402010);
  EXPECT_NEAR(C.FillColorFP().A, 128.0f / 255.0f, 1e-6);
  EXPECT_NEAR(C.FillColorFP().B, 16.0f / 255.0f, 1e-6);
}

TEST(Canvas, DrawingAfterTheImageWasReallocatedIsRefused) {
  TSingleImage Img(8, 8, ifA8R8G8B8);
  TFastARGB32Canvas C(&Img);
  EXPECT_TRUE(C.Valid());
  Img.Resize(16, 4, rfNearest);  // same size in bytes, new pixel block
  EXPECT_FALSE(C.Valid());
  EXPECT_THROW(C.FillRect(Rect(0, 0, 4, 4)), EImagingAssertion);
  C.UpdateCanvasState();
  EXPECT_TRUE(C.Valid());
  C.FillRect(Rect(0, 0, 16, 4));
  EXPECT_EQ(static_cast<uint32_t*>(Img.Bits())[63], 0xFF000000u);
}

// ---------------------------------------------------------------------------
// Blend arithmetic

TEST(Canvas, IntegerAlphaBlendOfTheFastCanvas) {
  struct Case {
    uint32_t Src, Dst, Expected;
  } Cases[] = {
      {0xFFFFFFFF, 0xCC979797, 0xFFFEFEFE},  // n = 256, f = 255: (255 x 255 + 151) >> 8 = 254
      {0x00123456, 0x00ABCDEF, 0x01ABCDEF},  // transparent on transparent: n = 1, colour kept
      {0x80FF0000, 0xFF0000FF, 0xFF7F007F},  // n = 256, f = 128, g = 128
      {0x00FFFFFF, 0xFF102030, 0xFF102030},  // transparent source leaves an opaque pixel alone
  };
  for (const Case& K : Cases) {
    TOwnedImage S(1, 1, ifA8R8G8B8), D(1, 1, ifA8R8G8B8);
    S.At(0, 0) = K.Src;
    D.At(0, 0) = K.Dst;
    TFastARGB32Canvas SC(&S.Data), DC(&D.Data);
    SC.DrawAlpha(Rect(0, 0, 1, 1), &DC, 0, 0);
    EXPECT_EQ(D.At(0, 0), K.Expected) << std::hex << K.Src << " over " << K.Dst;
  }
}

TEST(Canvas, FloatingPointBlendsOfTheGeneralCanvas) {
  // TImagingCanvas over ifA8R8G8B8 images runs the descriptor-based blends.
  struct Case {
    const char* Name;
    uint32_t Src, Dst, Expected;
  } Alpha[] = {
      {"opaque white over grey", 0xFFFFFFFF, 0xCC979797, 0xFFFFFFFF},
      {"half red over blue", 0x80FF0000, 0xFF0000FF, 0xFF80007F},
      {"transparent over transparent", 0x00FFFFFF, 0x00102030, 0x00102030},
  };
  for (const Case& K : Alpha) {
    TOwnedImage S(1, 1, ifA8R8G8B8), D(1, 1, ifA8R8G8B8);
    S.At(0, 0) = K.Src;
    D.At(0, 0) = K.Dst;
    TImagingCanvas SC(&S.Data), DC(&D.Data);
    SC.DrawAlpha(Rect(0, 0, 1, 1), &DC, 0, 0);
    EXPECT_EQ(D.At(0, 0), K.Expected) << K.Name;
  }

  TOwnedImage S(1, 1, ifA8R8G8B8), D(1, 1, ifA8R8G8B8);
  TImagingCanvas SC(&S.Data), DC(&D.Data);
  // Add: sums clamp in the destination's writer.
  S.At(0, 0) = 0x40102030;
  D.At(0, 0) = 0x40F0F0F0;
  SC.DrawAdd(Rect(0, 0, 1, 1), &DC, 0, 0);
  EXPECT_EQ(D.At(0, 0), 0x80FFFFFFu);
  // Factors: one/zero copies, zero/one keeps.
  S.At(0, 0) = 0x11223344;
  D.At(0, 0) = 0x55667788;
  SC.DrawBlend(Rect(0, 0, 1, 1), &DC, 0, 0, bfZero, bfOne);
  EXPECT_EQ(D.At(0, 0), 0x55667788u);
  SC.DrawBlend(Rect(0, 0, 1, 1), &DC, 0, 0, bfOne, bfZero);
  EXPECT_EQ(D.At(0, 0), 0x11223344u);
  // Source alpha / one minus source alpha with a half-transparent white on black.
  S.At(0, 0) = 0x80FFFFFF;
  D.At(0, 0) = 0xFF000000;
  SC.DrawBlend(Rect(0, 0, 1, 1), &DC, 0, 0, bfSrcAlpha, bfOneMinusSrcAlpha);
  // Colour 128/255 x 1; alpha (128/255)^2 + (1 - 128/255) = 0.75, x 255 = 191.25
  EXPECT_EQ(D.At(0, 0), 0xBF808080u);
}

TEST(Canvas, BlendingChecksRaiseBeforeAnyPixelChanges) {
  TOwnedImage Img(4, 4, ifA8R8G8B8);
  Img.Fill32(0x12345678);
  TImagingCanvas C(&Img.Data);
  EXPECT_EQ(MessageOf([&] { C.FillRectBlend(Rect(0, 0, 4, 4), bfSrcColor, bfOne); }),
            "Invalid source blending factor. Check the documentation for TBlendingFactor.");
  EXPECT_EQ(MessageOf([&] { C.FillRectBlend(Rect(0, 0, 4, 4), bfOne, bfOneMinusDstColor); }),
            "Invalid destination blending factor. Check the documentation for TBlendingFactor.");
  EXPECT_THROW(C.FillRectBlend(Rect(0, 0, 4, 4), bfOneMinusSrcColor, bfZero), EImagingCanvasBlendingError);
  for (int32_t I = 0; I < 16; ++I) EXPECT_EQ(Img.Pixels32()[I], 0x12345678u);

  TOwnedImage Indexed(4, 4, ifIndex8);
  TImagingCanvas IC(&Indexed.Data);
  for (auto Draw : {+[](TImagingCanvas& S, TImagingCanvas* D) { S.DrawAlpha(Rect(0, 0, 4, 4), D, 0, 0); },
                    +[](TImagingCanvas& S, TImagingCanvas* D) {
                      S.StretchDrawAlpha(Rect(0, 0, 4, 4), D, Rect(0, 0, 2, 2), rfBicubic);
                    },
                    +[](TImagingCanvas& S, TImagingCanvas* D) { S.DrawAdd(Rect(0, 0, 4, 4), D, 0, 0); }})
    EXPECT_EQ(MessageOf([&] { Draw(C, &IC); }), "Blending destination canvas cannot be in indexed mode.");
  for (int32_t I = 0; I < 16; ++I) EXPECT_EQ(static_cast<uint8_t*>(Indexed.Data.Bits)[I], 0);
}

// ---------------------------------------------------------------------------
// Clipping

TEST(Canvas, FillsAreClippedToTheImageAndTheClipRectangle) {
  struct Case {
    const char* Name;
    TRect Clip, Fill;
    TRect Expected;  // filled area; empty when Left == Right
  } Cases[] = {
      {"negative corner", Rect(0, 0, 8, 8), Rect(-5, -3, 2, 3), Rect(0, 0, 2, 3)},
      {"oversize", Rect(0, 0, 8, 8), Rect(-100, -100, 100, 100), Rect(0, 0, 8, 8)},
      {"beyond the right edge", Rect(0, 0, 8, 8), Rect(8, 0, 20, 8), Rect(0, 0, 0, 0)},
      {"inside a clip rectangle", Rect(2, 2, 5, 6), Rect(0, 0, 8, 8), Rect(2, 2, 5, 6)},
      {"reversed rectangle", Rect(0, 0, 8, 8), Rect(5, 5, 1, 1), Rect(0, 0, 0, 0)},
      {"extreme coordinates", Rect(0, 0, 8, 8), Rect(INT32_MIN, 6, INT32_MAX, INT32_MAX), Rect(0, 6, 8, 8)},
  };
  for (const Case& K : Cases) {
    TOwnedImage Img(8, 8, ifA8R8G8B8);
    TFastARGB32Canvas C(&Img.Data);
    C.SetClipRect(K.Clip);
    C.SetFillColor32(0xFFABCDEF);
    C.FillRect(K.Fill);
    for (int32_t Y = 0; Y < 8; ++Y)
      for (int32_t X = 0; X < 8; ++X) {
        const bool In = X >= K.Expected.Left && X < K.Expected.Right && Y >= K.Expected.Top && Y < K.Expected.Bottom;
        EXPECT_EQ(Img.At(X, Y), In ? 0xFFABCDEFu : 0u) << K.Name << " at " << X << "," << Y;
      }
  }

  // Clear ignores the clip rectangle and the fill mode; fmClear stops FillRect.
  TOwnedImage Img(3, 3, ifR8G8B8);
  TImagingCanvas C(&Img.Data);
  C.SetClipRect(Rect(1, 1, 2, 2));
  C.SetFillMode(fmClear);
  C.SetFillColor32(0xFF010203);
  C.FillRect(Rect(0, 0, 3, 3));
  EXPECT_EQ(static_cast<uint8_t*>(Img.Data.Bits)[0], 0);
  C.Clear();
  const uint8_t* B = static_cast<uint8_t*>(Img.Data.Bits);
  for (int32_t I = 0; I < 9; ++I) {
    EXPECT_EQ(B[I * 3 + 0], 3);
    EXPECT_EQ(B[I * 3 + 2], 1);
  }
}

TEST(Canvas, DrawsAreClippedAtEveryEdge) {
  // A 4 x 4 opaque source whose blue and green encode the position. Over
  // transparent black the general blend copies it; the integer blend keeps
  // (v x 255) >> 8, one less for these values.
  TOwnedImage Src(4, 4, ifA8R8G8B8);
  for (int32_t Y = 0; Y < 4; ++Y)
    for (int32_t X = 0; X < 4; ++X)
      Src.At(X, Y) = 0xFF000000u | static_cast<uint32_t>(((10 * Y + 10) << 8) | (10 * X + 10));
  struct Case {
    const char* Name;
    TRect SrcRect;
    int32_t DX, DY;
    TRect Clip;
    int32_t ShiftX, ShiftY;  // destination pixel (x, y) shows source (x - ShiftX, y - ShiftY)
    TRect Expected;          // destination area written
  } Cases[] = {
      {"negative destination", Rect(0, 0, 4, 4), -2, -1, Rect(0, 0, 6, 6), -2, -1, Rect(0, 0, 2, 3)},
      // Source -3 lands on destination 1, so source 0 on destination 4.
      {"oversize source", Rect(-3, -3, 40, 40), 1, 1, Rect(0, 0, 6, 6), 4, 4, Rect(4, 4, 6, 6)},
      // Both before their ranges: source -3 at destination -2, source 0 at 1.
      {"negative source and destination", Rect(-3, -3, 5, 5), -2, -2, Rect(0, 0, 6, 6), 1, 1, Rect(1, 1, 5, 5)},
      {"past the far edge", Rect(0, 0, 4, 4), 4, 5, Rect(0, 0, 6, 6), 4, 5, Rect(4, 5, 6, 6)},
      {"clip rectangle", Rect(0, 0, 4, 4), 0, 0, Rect(1, 2, 3, 6), 0, 0, Rect(1, 2, 3, 4)},
      {"fully outside", Rect(0, 0, 4, 4), 9, 0, Rect(0, 0, 6, 6), 0, 0, Rect(0, 0, 0, 0)},
  };
  for (bool Fast : {true, false}) {
    for (const Case& K : Cases) {
      TOwnedImage Dst(6, 6, ifA8R8G8B8);
      std::unique_ptr<TImagingCanvas> SC, DC;
      if (Fast) {
        SC = std::make_unique<TFastARGB32Canvas>(&Src.Data);
        DC = std::make_unique<TFastARGB32Canvas>(&Dst.Data);
      } else {
        SC = std::make_unique<TImagingCanvas>(&Src.Data);
        DC = std::make_unique<TImagingCanvas>(&Dst.Data);
      }
      DC->SetClipRect(K.Clip);
      SC->DrawAlpha(K.SrcRect, DC.get(), K.DX, K.DY);
      for (int32_t Y = 0; Y < 6; ++Y)
        for (int32_t X = 0; X < 6; ++X) {
          const bool In =
              X >= K.Expected.Left && X < K.Expected.Right && Y >= K.Expected.Top && Y < K.Expected.Bottom;
          const uint32_t Want = !In ? 0u : Src.At(X - K.ShiftX, Y - K.ShiftY) - (Fast ? 0x0101u : 0u);
          EXPECT_EQ(Dst.At(X, Y), Want) << K.Name << (Fast ? " fast" : " general") << " at " << X << "," << Y;
        }
    }
  }
}

TEST(Canvas, StretchesStayInsideTheDestination) {
  // Oversize and negative rectangles for every path; AddressSanitizer checks
  // that nothing outside the images is touched, the border that nothing
  // outside the clip rectangle changes.
  TOwnedImage Src(5, 3, ifA8R8G8B8);
  Src.Fill32(0xFF808080);
  const TRect DestRects[] = {Rect(-7, -9, 30, 20), Rect(3, 3, 4000, 5), Rect(-100, 2, 1, 3),
                             Rect(8, 8, 2, 2), Rect(INT32_MIN, 0, INT32_MAX, 9)};
  for (TResizeFilter Filter : {rfNearest, rfBilinear, rfBicubic})
    for (const TRect& R : DestRects) {
      TOwnedImage Dst(10, 10, ifA8R8G8B8);
      TFastARGB32Canvas SC(&Src.Data), DC(&Dst.Data);
      DC.SetClipRect(Rect(1, 1, 9, 9));
      SC.StretchDrawAlpha(Rect(-2, -1, 6, 7), &DC, R, Filter);
      for (int32_t I = 0; I < 10; ++I) {
        EXPECT_EQ(Dst.At(I, 0), 0u);
        EXPECT_EQ(Dst.At(I, 9), 0u);
        EXPECT_EQ(Dst.At(0, I), 0u);
        EXPECT_EQ(Dst.At(9, I), 0u);
      }
    }
}

// ---------------------------------------------------------------------------
// Fixed-point stretches of the fast canvas

TEST(Canvas, NearestStretchSamplesFromTheTopLeftCorner) {
  // 8 x 8 onto 497 x 497: step 1054, so destination columns 0..62 show
  // source column 0 and column 63 shows column 1.
  TOwnedImage Src(8, 8, ifA8R8G8B8), Dst(497, 497, ifA8R8G8B8);
  for (int32_t Y = 0; Y < 8; ++Y)
    for (int32_t X = 0; X < 8; ++X) Src.At(X, Y) = 0xFF000000u | static_cast<uint32_t>(Y * 8 + X);
  Dst.Fill32(0xFF000000);
  TFastARGB32Canvas SC(&Src.Data), DC(&Dst.Data);
  SC.StretchDrawAlpha(Rect(0, 0, 8, 8), &DC, Rect(0, 0, 497, 497), rfNearest);
  // Opaque over opaque keeps 255/256 of the colour: (v x 255) >> 8.
  auto Shown = [](uint32_t V) { return 0xFF000000u | ((V * 255u) >> 8); };
  EXPECT_EQ(Dst.At(62, 0), Shown(0));
  EXPECT_EQ(Dst.At(63, 0), 0xFF000000u);  // column 1 holds 1, shown as 0
  EXPECT_EQ(Dst.At(63, 63), Shown(9));
  EXPECT_EQ(Dst.At(496, 496), Shown(63));

  // 2 x 1 onto 5 x 1: step 26214, columns 0, 0, 0, 1, 1.
  TOwnedImage S2(2, 1, ifA8R8G8B8), D2(5, 1, ifA8R8G8B8);
  S2.At(0, 0) = 0xFF0000FF;
  S2.At(1, 0) = 0xFFFF0000;
  TFastARGB32Canvas SC2(&S2.Data), DC2(&D2.Data);
  SC2.StretchDrawAlpha(Rect(0, 0, 2, 1), &DC2, Rect(0, 0, 5, 1), rfNearest);
  const uint32_t Expected[] = {0xFF0000FE, 0xFF0000FE, 0xFF0000FE, 0xFFFE0000, 0xFFFE0000};
  for (int32_t I = 0; I < 5; ++I) EXPECT_EQ(D2.At(I, 0), Expected[I]) << I;
}

TEST(Canvas, BilinearFixedPointStretchOfTwoPixels) {
  // 2 x 1 (black, white) onto 4 x 1: step 32768, u = -16384, 16384, 49152,
  // 81920. Samples 0, (255 x 16384 + 32768) >> 16 = 64, 191 and 255; the
  // integer blend of an opaque sample gives (s x 255) >> 8: 0, 63, 190, 254.
  TOwnedImage Src(2, 1, ifA8R8G8B8), Dst(4, 1, ifA8R8G8B8);
  Src.At(0, 0) = 0xFF000000;
  Src.At(1, 0) = 0xFFFFFFFF;
  TFastARGB32Canvas SC(&Src.Data), DC(&Dst.Data);
  SC.StretchDrawAlpha(Rect(0, 0, 2, 1), &DC, Rect(0, 0, 4, 1), rfBilinear);
  const uint32_t Expected[] = {0xFF000000, 0xFF3F3F3F, 0xFFBEBEBE, 0xFFFEFEFE};
  for (int32_t I = 0; I < 4; ++I) EXPECT_EQ(Dst.At(I, 0), Expected[I]) << I;

  // Vertically the same stepping: 1 x 2 onto 1 x 4.
  TOwnedImage SrcV(1, 2, ifA8R8G8B8), DstV(1, 4, ifA8R8G8B8);
  SrcV.At(0, 0) = 0xFF000000;
  SrcV.At(0, 1) = 0xFFFFFFFF;
  TFastARGB32Canvas SCV(&SrcV.Data), DCV(&DstV.Data);
  SCV.StretchDrawAlpha(Rect(0, 0, 1, 2), &DCV, Rect(0, 0, 1, 4), rfBilinear);
  for (int32_t I = 0; I < 4; ++I) EXPECT_EQ(DstV.At(0, I), Expected[I]) << I;
}

// ---------------------------------------------------------------------------
// The general floating-point stretch

TEST(Canvas, BicubicStretchMatchesTheLibraryResampler) {
  // Into a zeroed floating-point image the alpha blend of an opaque sample
  // stores the sample itself, so the canvas must reproduce the resampler's
  // Catmull-Rom result. The resampler rounds each multiply-add once from
  // double, the canvas rounds product and sum in single precision, hence the
  // tolerance of a few units in the last place.
  std::mt19937 Rng(7);
  std::uniform_real_distribution<float> Dist(0.0f, 1.0f);
  struct Case {
    int32_t SW, SH, DW, DH;
  } Cases[] = {{5, 4, 9, 7}, {12, 10, 5, 3}, {7, 7, 7, 3}};
  for (const Case& K : Cases) {
    TOwnedImage Src(K.SW, K.SH, ifA32R32G32B32F), Canvas(K.DW, K.DH, ifA32R32G32B32F),
        Reference(K.DW, K.DH, ifA32R32G32B32F);
    auto* S = static_cast<TColorFPRec*>(Src.Data.Bits);
    for (int32_t I = 0; I < K.SW * K.SH; ++I) S[I] = FP(Dist(Rng), Dist(Rng), Dist(Rng), 1.0f);
    TImagingCanvas SC(&Src.Data), DC(&Canvas.Data);
    SC.StretchDrawAlpha(Rect(0, 0, K.SW, K.SH), &DC, Rect(0, 0, K.DW, K.DH), rfBicubic);
    ASSERT_TRUE(StretchImageDataRect(Src.Data, 0, 0, K.SW, K.SH, Reference.Data, 0, 0, K.DW, K.DH, rfBicubic));
    const auto* A = static_cast<const TColorFPRec*>(Canvas.Data.Bits);
    const auto* B = static_cast<const TColorFPRec*>(Reference.Data.Bits);
    bool Overshoot = false;
    for (int32_t I = 0; I < K.DW * K.DH; ++I)
      for (int C = 0; C < 4; ++C) {
        EXPECT_NEAR(A[I].Channels[C], B[I].Channels[C], 1e-5f) << K.SW << "->" << K.DW << " pixel " << I;
        Overshoot = Overshoot || B[I].Channels[C] < 0.0f || B[I].Channels[C] > 1.0f;
      }
    // Unclamped on a floating-point destination, Catmull-Rom overshoots somewhere.
    if (K.DW > K.SW) {
      EXPECT_TRUE(Overshoot);
    }
  }
}

namespace {

// Random pixels, with runs of fully transparent and fully opaque ones.
void RandomPixels(TOwnedImage& Img, std::mt19937& Rng) {
  for (int32_t I = 0; I < Img.Data.Width * Img.Data.Height; ++I) {
    uint32_t V = Rng();
    if (I % 7 == 0) V &= 0x00FFFFFF;
    if (I % 5 == 0) V |= 0xFF000000;
    Img.Pixels32()[I] = V;
  }
}

}  // namespace

TEST(Canvas, ARGBRowPathIsBitIdenticalToTheDescriptorPath) {
  // The row path runs for ifA8R8G8B8 onto ifA8R8G8B8 only. Two destination
  // formats that read the same floats take the descriptor path instead:
  // ifX8R8G8B8 reads alpha as 1.0 exactly like an opaque ifA8R8G8B8 pixel and
  // writes the same colour bytes, and an ifR8G8B8 source reads like an opaque
  // ifA8R8G8B8 one. The sizes make the row path split its rows over threads.
  std::mt19937 Rng(1234);
  struct Case {
    int32_t SW, SH;
    TRect Dest;
    TResizeFilter Filter;
  } Cases[] = {{257, 193, Rect(-3, 5, 128, 234), rfBicubic},
               {64, 48, Rect(2, 1, 311, 270), rfBicubic},
               {300, 40, Rect(0, 0, 100, 250), rfBilinear},
               {33, 31, Rect(10, 10, 290, 250), rfNearest}};
  for (const Case& K : Cases) {
    const int32_t DW = 300, DH = 260;
    // Semi-transparent source over an opaque destination.
    {
      TOwnedImage Src(K.SW, K.SH, ifA8R8G8B8), Fast(DW, DH, ifA8R8G8B8), Ref(DW, DH, ifX8R8G8B8);
      RandomPixels(Src, Rng);
      for (int32_t I = 0; I < DW * DH; ++I) {
        const uint32_t V = Rng() | 0xFF000000u;
        Fast.Pixels32()[I] = V;
        Ref.Pixels32()[I] = V;
      }
      TImagingCanvas SC(&Src.Data), FC(&Fast.Data), RC(&Ref.Data);
      SC.StretchDrawAlpha(Rect(0, 0, K.SW, K.SH), &FC, K.Dest, K.Filter);
      SC.StretchDrawAlpha(Rect(0, 0, K.SW, K.SH), &RC, K.Dest, K.Filter);
      int32_t Differences = 0;
      for (int32_t I = 0; I < DW * DH; ++I)
        Differences += (Fast.Pixels32()[I] & 0xFFFFFF) != (Ref.Pixels32()[I] & 0xFFFFFF);
      EXPECT_EQ(Differences, 0) << K.SW << "x" << K.SH << " filter " << K.Filter;
    }
    // Opaque source over a destination with any alpha.
    {
      TOwnedImage Src(K.SW, K.SH, ifA8R8G8B8), Rgb(K.SW, K.SH, ifR8G8B8), Fast(DW, DH, ifA8R8G8B8),
          Ref(DW, DH, ifA8R8G8B8);
      RandomPixels(Src, Rng);
      auto* RgbBytes = static_cast<uint8_t*>(Rgb.Data.Bits);
      for (int32_t I = 0; I < K.SW * K.SH; ++I) {
        Src.Pixels32()[I] |= 0xFF000000u;
        std::memcpy(RgbBytes + I * 3, &Src.Pixels32()[I], 3);
      }
      RandomPixels(Fast, Rng);
      std::memcpy(Ref.Data.Bits, Fast.Data.Bits, static_cast<size_t>(Fast.Data.Size));
      TImagingCanvas SC(&Src.Data), RgbC(&Rgb.Data), FC(&Fast.Data), RC(&Ref.Data);
      SC.StretchDrawAlpha(Rect(0, 0, K.SW, K.SH), &FC, K.Dest, K.Filter);
      RgbC.StretchDrawAlpha(Rect(0, 0, K.SW, K.SH), &RC, K.Dest, K.Filter);
      EXPECT_EQ(std::memcmp(Fast.Data.Bits, Ref.Data.Bits, static_cast<size_t>(Fast.Data.Size)), 0)
          << K.SW << "x" << K.SH << " filter " << K.Filter;
    }
  }
}

namespace {

// The stretch as the algorithm states it, pixel by pixel: the source column
// sums over the vertical contributors, the horizontal sum of those, then the
// alpha blend in single precision, read and written through the image's
// pixel accessors. Rectangles lie inside both images.
void ReferenceStretchAlpha(const TImageData& Src, TImageData& Dst, const TRect& DR, int32_t Kernel) {
  TMappingTable MapX, MapY;
  BuildContributorTable(DR.Left, DR.Right, 0, Src.Width, Src.Width, SamplingKernels[Kernel],
                        SamplingKernelRadii[Kernel], false, MapX);
  BuildContributorTable(DR.Top, DR.Bottom, 0, Src.Height, Src.Height, SamplingKernels[Kernel],
                        SamplingKernelRadii[Kernel], false, MapY);
  for (int32_t J = 0; J < DR.Bottom - DR.Top; ++J)
    for (int32_t I = 0; I < DR.Right - DR.Left; ++I) {
      TColorFPRec S = FP(0, 0, 0, 0);
      for (const TPointRec& C : MapX[static_cast<size_t>(I)]) {
        TColorFPRec L = FP(0, 0, 0, 0);
        for (const TPointRec& R : MapY[static_cast<size_t>(J)]) {
          const TColorFPRec V = ReadPixelFP(Src, C.Pos, R.Pos);
          for (int K = 0; K < 4; ++K) L.Channels[K] = L.Channels[K] + R.Weight * V.Channels[K];
        }
        for (int K = 0; K < 4; ++K) S.Channels[K] = S.Channels[K] + C.Weight * L.Channels[K];
      }
      TColorFPRec D = ReadPixelFP(Dst, DR.Left + I, DR.Top + J);
      const float A = S.A + D.A - S.A * D.A;
      const float Kf = A != 0.0f ? S.A / A : 0.0f;
      for (int K = 0; K < 3; ++K) D.Channels[K] = Kf * S.Channels[K] + (1.0f - Kf) * D.Channels[K];
      D.A = A;
      WritePixelFP(Dst, DR.Left + I, DR.Top + J, D);
    }
}

}  // namespace

TEST(Canvas, StretchDrawAlphaFollowsTheStatedArithmeticExactly) {
  // Every path of the general StretchDrawAlpha (rows of ifA8R8G8B8 on
  // several threads, cached float rows for other formats) must give the
  // reference's bytes exactly.
  std::mt19937 Rng(2024);
  struct Case {
    const char* Name;
    TImageFormat SrcFormat, DstFormat;
    int32_t SW, SH;
    TRect Dest;
    TResizeFilter Filter;
  } Cases[] = {
      {"ARGB rows, enlarging", ifA8R8G8B8, ifA8R8G8B8, 61, 47, Rect(3, 2, 100, 85), rfBicubic},
      {"ARGB rows, reducing", ifA8R8G8B8, ifA8R8G8B8, 150, 120, Rect(0, 5, 40, 40), rfBicubic},
      {"ARGB rows, threads", ifA8R8G8B8, ifA8R8G8B8, 200, 160, Rect(10, 4, 190, 154), rfBicubic},
      {"ARGB rows, bilinear", ifA8R8G8B8, ifA8R8G8B8, 30, 20, Rect(0, 0, 77, 61), rfBilinear},
      {"R5G6B5 onto ARGB", ifR5G6B5, ifA8R8G8B8, 45, 33, Rect(1, 1, 90, 50), rfBicubic},
      {"ARGB onto 16-bit", ifA8R8G8B8, ifA16R16G16B16, 37, 29, Rect(2, 3, 30, 70), rfBicubic},
      {"indexed onto gray with alpha", ifIndex8, ifA8Gray8, 25, 25, Rect(0, 0, 60, 41), rfBicubic},
      {"float onto ARGB", ifA32R32G32B32F, ifA8R8G8B8, 20, 30, Rect(5, 5, 95, 45), rfNearest},
  };
  for (const Case& K : Cases) {
    TOwnedImage Src(K.SW, K.SH, K.SrcFormat), Dst(200, 160, K.DstFormat), Ref(200, 160, K.DstFormat);
    auto* SB = static_cast<uint8_t*>(Src.Data.Bits);
    if (K.SrcFormat == ifA32R32G32B32F) {
      std::uniform_real_distribution<float> Dist(-0.2f, 1.2f);
      auto* F = static_cast<float*>(Src.Data.Bits);
      for (int32_t I = 0; I < Src.Data.Size / 4; ++I) F[I] = Dist(Rng);
    } else {
      for (int32_t I = 0; I < Src.Data.Size; ++I) SB[I] = static_cast<uint8_t>(Rng());
    }
    if (Src.Data.Palette)
      for (int32_t I = 0; I < 256; ++I) Src.Data.Palette[I].Color = Rng();
    auto* DB = static_cast<uint8_t*>(Dst.Data.Bits);
    for (int32_t I = 0; I < Dst.Data.Size; ++I) DB[I] = static_cast<uint8_t>(Rng());
    std::memcpy(Ref.Data.Bits, Dst.Data.Bits, static_cast<size_t>(Dst.Data.Size));

    TImagingCanvas SC(&Src.Data), DC(&Dst.Data);
    SC.StretchDrawAlpha(Rect(0, 0, K.SW, K.SH), &DC, K.Dest, K.Filter);
    ReferenceStretchAlpha(Src.Data, Ref.Data, K.Dest,
                          K.Filter == rfNearest ? skBox : (K.Filter == rfBilinear ? skLinear : skCatmullRom));
    int32_t Differences = 0;
    for (int32_t I = 0; I < Dst.Data.Size; ++I) Differences += DB[I] != static_cast<uint8_t*>(Ref.Data.Bits)[I];
    EXPECT_EQ(Differences, 0) << K.Name;
  }
}

TEST(Canvas, FastCanvasTakesTheGeneralPathForBicubic) {
  // Between two fast canvases rfBicubic is not an integer stretch: the result
  // equals that of two general canvases over the same pixels.
  std::mt19937 Rng(99);
  TOwnedImage Src(9, 7, ifA8R8G8B8), A(20, 15, ifA8R8G8B8), B(20, 15, ifA8R8G8B8);
  RandomPixels(Src, Rng);
  RandomPixels(A, Rng);
  std::memcpy(B.Data.Bits, A.Data.Bits, static_cast<size_t>(A.Data.Size));
  TFastARGB32Canvas FS(&Src.Data), FA(&A.Data);
  TImagingCanvas GS(&Src.Data), GB(&B.Data);
  FS.StretchDrawAlpha(Rect(0, 0, 9, 7), &FA, Rect(1, 2, 19, 14), rfBicubic);
  GS.StretchDrawAlpha(Rect(0, 0, 9, 7), &GB, Rect(1, 2, 19, 14), rfBicubic);
  EXPECT_EQ(std::memcmp(A.Data.Bits, B.Data.Bits, static_cast<size_t>(A.Data.Size)), 0);
}

// ---------------------------------------------------------------------------
// Lines and shapes

TEST(Canvas, LinesAndShapes) {
  TOwnedImage Img(9, 9, ifGray8);
  TImagingCanvas C(&Img.Data);
  auto Px = [&](int32_t X, int32_t Y) { return static_cast<uint8_t*>(Img.Data.Bits)[Y * 9 + X]; };
  auto Count = [&] {
    int32_t N = 0;
    for (int32_t I = 0; I < 81; ++I) N += static_cast<uint8_t*>(Img.Data.Bits)[I] != 0;
    return N;
  };

  // A pen of width 3 covers rows Y - 1 .. Y + 1; the right end is exclusive.
  C.SetPenWidth(3);
  C.HorzLine(6, 2, 4);
  EXPECT_EQ(Count(), 12);
  EXPECT_EQ(Px(2, 3), 255);
  EXPECT_EQ(Px(5, 5), 255);
  EXPECT_EQ(Px(6, 4), 0);
  C.Clear();

  // A one-pixel diagonal includes both end points.
  C.SetPenWidth(1);
  C.Line(0, 0, 8, 8);
  EXPECT_EQ(Count(), 9);
  for (int32_t I = 0; I < 9; ++I) EXPECT_EQ(Px(I, I), 255);
  C.Clear();
  // A wide shallow line is widened across itself.
  C.SetPenWidth(3);
  C.Line(0, 3, 8, 5);
  for (int32_t X = 0; X < 9; ++X) {
    int32_t Column = 0;
    for (int32_t Y = 0; Y < 9; ++Y) Column += Px(X, Y) != 0;
    EXPECT_EQ(Column, 3) << X;
  }
  C.Clear();
  // Lines far outside the image only draw their visible part.
  C.SetPenWidth(1);
  C.Line(INT32_MIN, 4, INT32_MAX, 5);
  EXPECT_GE(Count(), 9);
  C.SetPenMode(pmClear);
  C.Clear();
  C.Line(0, 0, 8, 8);
  C.FrameRect(Rect(0, 0, 9, 9));
  EXPECT_EQ(Count(), 0);
  C.SetPenMode(pmSolid);

  // Frame: edges at Left, Right - 1, Top and Bottom - 1.
  C.FrameRect(Rect(1, 1, 8, 6));
  EXPECT_EQ(Count(), 2 * 7 + 2 * 3);
  EXPECT_EQ(Px(7, 5), 255);
  EXPECT_EQ(Px(8, 6), 0);
  C.Clear();

  // Ellipse: symmetric, inside its rectangle, outline in the pen colour and
  // interior in the fill colour.
  C.SetFillColor32(0xFF808080);
  C.Ellipse(Rect(0, 0, 9, 7));
  for (int32_t Y = 0; Y < 9; ++Y)
    for (int32_t X = 0; X < 9; ++X) {
      EXPECT_EQ(Px(X, Y), Px(8 - X, Y)) << X << "," << Y;
      if (Y < 7) {
        EXPECT_EQ(Px(X, Y), Px(X, 6 - Y)) << X << "," << Y;
      }
    }
  EXPECT_EQ(Px(0, 0), 0);    // corners stay as cleared
  EXPECT_EQ(Px(4, 0), 255);  // top of the outline
  EXPECT_EQ(Px(0, 3), 255);  // left end of the middle row
  EXPECT_EQ(Px(4, 3), 128);  // inside
  EXPECT_EQ(Px(4, 7), 0);    // below the rectangle
}

TEST(Canvas, FloodFillStopsAtTheRegionBorder) {
  TOwnedImage Img(6, 5, ifA8R8G8B8);
  TFastARGB32Canvas C(&Img.Data);
  // A frame in the pen colour splits the image into inside and outside.
  C.FrameRect(Rect(1, 1, 5, 4));
  C.SetFillColor32(0xFF00FF00);
  C.FloodFill(2, 2);
  EXPECT_EQ(Img.At(2, 2), 0xFF00FF00u);
  EXPECT_EQ(Img.At(3, 2), 0xFF00FF00u);
  EXPECT_EQ(Img.At(0, 0), 0u);
  EXPECT_EQ(Img.At(1, 1), 0xFFFFFFFFu);

  // Boundary mode fills everything that is neither pen nor fill colour.
  C.SetFillColor32(0xFF0000FF);
  C.FloodFill(0, 0, true);
  EXPECT_EQ(Img.At(0, 0), 0xFF0000FFu);
  EXPECT_EQ(Img.At(5, 4), 0xFF0000FFu);
  EXPECT_EQ(Img.At(2, 2), 0xFF00FF00u);

  // Filling a region with its own colour terminates and changes nothing.
  C.SetFillColor32(0xFF0000FF);
  C.FloodFill(0, 0);
  EXPECT_EQ(Img.At(0, 0), 0xFF0000FFu);
}

// ---------------------------------------------------------------------------
// Filters

TEST(Canvas, ConvolutionReadsFromACopyAndKeepsAlpha) {
  // A white centre pixel in a 3 x 3 image of half-transparent black.
  struct Case {
    const char* Name;
    int32_t Kernel[9];
    int32_t Divisor;
    float Bias;
    uint8_t Centre, Edge;  // resulting colour bytes
  } Cases[] = {
      // Box blur: every neighbourhood (clamped) holds the centre once: 255 / 9 -> 28.
      {"box", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, 0.0f, 28, 28},
      // With a bias of 0.1: (1/9 + 0.1) x 255 = 53.8 -> 54.
      {"box with bias", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, 0.1f, 54, 54},
      // Edge detection: centre 4 clamps to 1, the neighbours -1 clamp to 0.
      {"laplace", {0, -1, 0, -1, 4, -1, 0, -1, 0}, 1, 0.0f, 255, 0},
  };
  for (const Case& K : Cases) {
    TOwnedImage Img(3, 3, ifA8R8G8B8);
    Img.Fill32(0x80000000);
    Img.At(1, 1) = 0xFFFFFFFF;
    TFastARGB32Canvas C(&Img.Data);
    TConvolutionFilter3x3 F;
    std::memcpy(F.Kernel, K.Kernel, sizeof K.Kernel);
    F.Divisor = K.Divisor;
    F.Bias = K.Bias;
    C.ApplyConvolution3x3(F);
    const uint32_t Rgb = 0x010101u;
    EXPECT_EQ(Img.At(1, 1), 0xFF000000u | Rgb * K.Centre) << K.Name;
    EXPECT_EQ(Img.At(0, 1), 0x80000000u | Rgb * K.Edge) << K.Name;
    EXPECT_EQ(Img.At(2, 2), 0x80000000u | Rgb * K.Edge) << K.Name;
  }
}

TEST(Canvas, HistogramCountsTheClipRectangle) {
  TOwnedImage Img(3, 2, ifA8R8G8B8);
  const uint32_t Pixels[] = {0xFFFF0000, 0xFFFF0000, 0x8000FF00, 0x00000000, 0xFFFFFFFF, 0x7F0000FF};
  std::memcpy(Img.Data.Bits, Pixels, sizeof Pixels);
  TFastARGB32Canvas C(&Img.Data);
  THistogramArray R, G, B, A, Gray;
  C.GetHistogram(R, G, B, A, Gray);
  EXPECT_EQ(R[255], 3);
  EXPECT_EQ(R[0], 3);
  EXPECT_EQ(G[255], 2);
  EXPECT_EQ(A[255], 3);
  EXPECT_EQ(A[0x80], 1);
  EXPECT_EQ(A[0x7F], 1);
  EXPECT_EQ(Gray[76], 2);   // red: 0.299 x 255 = 76.2
  EXPECT_EQ(Gray[150], 1);  // green: 0.587 x 255 = 149.7
  EXPECT_EQ(Gray[29], 1);   // blue: 0.114 x 255 = 29.1
  EXPECT_EQ(Gray[255], 1);
  EXPECT_EQ(Gray[0], 1);

  C.SetClipRect(Rect(1, 0, 2, 2));  // the middle column
  C.GetHistogram(R, G, B, A, Gray);
  EXPECT_EQ(R[255], 2);
  EXPECT_EQ(A[0xFF], 2);
  EXPECT_EQ(Gray[76], 1);
  int32_t Total = 0;
  for (int32_t V : Gray) Total += V;
  EXPECT_EQ(Total, 2);
}

TEST(Canvas, PointFiltersAndChannels) {
  TOwnedImage Img(2, 1, ifA8R8G8B8);
  Img.At(0, 0) = 0x80102030;
  Img.At(1, 0) = 0x00FFFFFF;
  TFastARGB32Canvas Fast(&Img.Data);
  Fast.InvertColors();
  EXPECT_EQ(Img.At(0, 0), 0x80EFDFCFu);
  EXPECT_EQ(Img.At(1, 0), 0x00000000u);
  TImagingCanvas General(&Img.Data);
  General.InvertColors();
  EXPECT_EQ(Img.At(0, 0), 0x80102030u);

  Img.At(0, 0) = 0x80FF8000;
  Img.At(1, 0) = 0x00FFFFFF;
  General.PremultiplyAlpha();
  EXPECT_EQ(Img.At(0, 0), 0x80804000u);
  EXPECT_EQ(Img.At(1, 0), 0x00000000u);
  General.UnPremultiplyAlpha();
  EXPECT_EQ(Img.At(0, 0), 0x80FF8000u);

  General.Threshold(0.5f, 0.5f, 0.5f);
  EXPECT_EQ(Img.At(0, 0), 0x80FFFF00u);  // 128/255 is above 0.5
  General.FillChannel(ChannelGreen, 0x42);
  EXPECT_EQ(Img.At(0, 0), 0x80FF4200u);
  General.FillChannelFP(ChannelAlpha, 1.0f);
  EXPECT_EQ(Img.At(0, 0), 0xFFFF4200u);
  General.ModifyContrastBrightness(0.0f, -100.0f);
  EXPECT_EQ(Img.At(0, 0), 0xFF000000u);

  // Median of a 3 x 1 neighbourhood (clamped at the ends) on a gray row.
  TOwnedImage Row(5, 1, ifGray8);
  const uint8_t Values[] = {10, 200, 30, 40, 250};
  std::memcpy(Row.Data.Bits, Values, 5);
  TImagingCanvas RC(&Row.Data);
  RC.ApplyMedianFilter(3);
  // Neighbourhoods are 3 x 3 with rows clamped: each column's median of
  // {left, self, right} (three times each).
  const uint8_t Median[] = {10, 30, 40, 40, 250};
  EXPECT_EQ(std::memcmp(Row.Data.Bits, Median, 5), 0);
  RC.ApplyMaxFilter(3);
  const uint8_t Max[] = {30, 40, 40, 250, 250};
  EXPECT_EQ(std::memcmp(Row.Data.Bits, Max, 5), 0);
}
