// Software canvas: the general class through the format descriptors, its
// drawing and blending entry points, and the canvas class registry.
#include "Canvas.h"

#include "CanvasParts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "Classes.h"

namespace imaging {

using namespace canvas_detail;

namespace {

const char* const SInvalidPointer = "Invalid pointer (%p) to TImageData passed to TImagingCanvas constructor.";
const char* const SInvalidImage = "Invalid image data passed to TImagingCanvas constructor (%s).";
const char* const SUnsupportedFormat = "Image passed to TImagingCanvas constructor is in unsupported format (%s)";
const char* const SInvalidSrcFactor = "Invalid source blending factor. Check the documentation for TBlendingFactor.";
const char* const SInvalidDestFactor =
    "Invalid destination blending factor. Check the documentation for TBlendingFactor.";
const char* const SIndexedDestination = "Blending destination canvas cannot be in indexed mode.";

// ---------------------------------------------------------------------------
// Registry

std::vector<TImagingCanvasClass>& CanvasClassRegistry() {
  // Created on first use with the fast class in it, so any caller sees the
  // start-up registration whatever the order of static initialisers.
  static std::vector<TImagingCanvasClass> Registry{TFastARGB32Canvas::ClassType()};
  return Registry;
}

}  // namespace

// ===========================================================================
// TImagingCanvas

TImagingCanvas::TImagingCanvas() = default;

// Checks, in order, the pointer, the image data and the format against Supported, raising
// EImagingCanvasError for the first failure. It then sets opaque white as the pen (in A8R8G8B8)
// and opaque black as the fill. It takes no snapshot of the data, and CheckDrawable refuses
// drawing until UpdateCanvasState has taken one.
TImagingCanvas::TImagingCanvas(PImageData ImageDataPointer, const TImageFormats& Supported) {
  if (ImageDataPointer == nullptr)
    throw EImagingCanvasError(FormatText(SInvalidPointer, {static_cast<const void*>(nullptr)}));
  if (!IsImageDataValid(*ImageDataPointer))
    throw EImagingCanvasError(FormatText(SInvalidImage, {DescribeImageData(*ImageDataPointer)}));
  if (!Supported.Contains(ImageDataPointer->Format))
    throw EImagingCanvasError(FormatText(SUnsupportedFormat, {DescribeImageData(*ImageDataPointer)}));
  FPData = ImageDataPointer;
  FPenWidth = 1;
  SetPenColor32(0xFFFFFFFF);
  SetFillColor32(0xFF000000);
  FFillMode = TFillMode::fmSolid;
}

// The qualified call runs this class's UpdateCanvasState, so the new canvas is ready to draw with
// its clip set to the whole image.
TImagingCanvas::TImagingCanvas(PImageData ImageDataPointer)
    : TImagingCanvas(ImageDataPointer, GetSupportedFormats()) {
  TImagingCanvas::UpdateCanvasState();
}

TImagingCanvas::~TImagingCanvas() = default;

// These two factories are stored in the class info record, so the registry can build a canvas
// without knowing its type.
std::unique_ptr<TImagingCanvas> TImagingCanvas::CreateForData(PImageData ImageDataPointer) {
  return std::make_unique<TImagingCanvas>(ImageDataPointer);
}

std::unique_ptr<TImagingCanvas> TImagingCanvas::CreateForImage(TBaseImage* Image) {
  return std::make_unique<TImagingCanvas>(Image);
}

TImageFormats TImagingCanvas::GetSupportedFormats() { return TImageFormats::Range(10, 219); }

// Built once. Its address identifies the class, and AddCanvasClass compares classes by this
// pointer.
TImagingCanvasClass TImagingCanvas::ClassType() {
  static const TCanvasClassInfo Info{"TImagingCanvas", &TImagingCanvas::GetSupportedFormats,
                                     &TImagingCanvas::CreateForData, &TImagingCanvas::CreateForImage};
  return &Info;
}

// Compares the live record with the snapshot from UpdateCanvasState. Any reallocation, resize or
// format change since then makes the canvas invalid until UpdateCanvasState runs again.
bool TImagingCanvas::Valid() const {
  return FPData != nullptr && FPData->Size == FDataSizeOnUpdate && FPData->Bits == FDataOnUpdate.Bits &&
         FPData->Format == FDataOnUpdate.Format && FPData->Width == FDataOnUpdate.Width &&
         FPData->Height == FDataOnUpdate.Height;
}

// Raises an assertion rather than an image error, so RethrowImageError passes it through as a
// programming error.
void TImagingCanvas::CheckDrawable(const char* Operation) const {
  if (!Valid() || FFormatInfo.GetPixelFP == nullptr) {
    std::string What = std::string(Operation) + ": canvas is not bound to a valid image (call UpdateCanvasState)";
    RaiseAssertion(UnitName, What.c_str());
  }
}

// No bounds check; every caller clips X and Y first.
uint8_t* TImagingCanvas::PixelPointer(int32_t X, int32_t Y) const {
  return PixelAddress(*FPData, FFormatInfo.BytesPerPixel, X, Y);
}

// Copies the record as the snapshot Valid compares against, and resets the clip to the whole
// image, so a custom clip rectangle is lost. An unknown format leaves FFormatInfo empty, and
// CheckDrawable then refuses to draw.
void TImagingCanvas::UpdateCanvasState() {
  if (FPData == nullptr) return;
  FDataSizeOnUpdate = FPData->Size;
  FDataOnUpdate = *FPData;
  ResetClipRect();
  if (!QueryFormatInfo(FPData->Format, FFormatInfo)) FFormatInfo = TImageFormatInfo{};
}

// The clip is half-open, Left..Right-1 by Top..Bottom-1, as the pixel tests in PutPixel32 show.
void TImagingCanvas::ResetClipRect() {
  if (FPData == nullptr)
    FClipRect = TRect{};
  else
    FClipRect = TRect{0, 0, FPData->Width, FPData->Height};
}

// Swapped edges are put in order first, then every edge is clamped into the image. Example on
// 100x100: Left 50, Top -10, Right -20, Bottom 500 becomes Left 0, Top 0, Right 50, Bottom 100.
void TImagingCanvas::SetClipRect(const TRect& Value) {
  TRect R = Value;
  if (R.Left > R.Right) SwapValues(R.Left, R.Right);
  if (R.Top > R.Bottom) SwapValues(R.Top, R.Bottom);
  // Without image data every edge clamps to 0, leaving an empty clip.
  const int32_t W = FPData ? FPData->Width : 0, H = FPData ? FPData->Height : 0;
  R.Left = std::clamp(R.Left, 0, W);
  R.Right = std::clamp(R.Right, 0, W);
  R.Top = std::clamp(R.Top, 0, H);
  R.Bottom = std::clamp(R.Bottom, 0, H);
  FClipRect = R;
}

// Each colour is kept both as 32-bit ARGB and as floating point, and every setter updates both
// forms. FloodFill compares pixels with the 32-bit form, and drawing converts the floating-point
// form.
void TImagingCanvas::SetPenColor32(uint32_t Value) {
  FPenColor32 = Value;
  TColor32Rec C;
  C.Color = Value;
  ConvertOnePixel(&C, &FPenColorFP, ifA8R8G8B8, ifA32R32G32B32F);
}

// The 32-bit copy is derived by conversion, so it is the value FloodFill's boundary test will meet
// when it reads pixels back.
void TImagingCanvas::SetPenColorFP(const TColorFPRec& Value) {
  FPenColorFP = Value;
  TColor32Rec C;
  ConvertOnePixel(&Value, &C, ifA32R32G32B32F, ifA8R8G8B8);
  FPenColor32 = C.Color;
}

void TImagingCanvas::SetFillColor32(uint32_t Value) {
  FFillColor32 = Value;
  TColor32Rec C;
  C.Color = Value;
  ConvertOnePixel(&C, &FFillColorFP, ifA8R8G8B8, ifA32R32G32B32F);
}

void TImagingCanvas::SetFillColorFP(const TColorFPRec& Value) {
  FFillColorFP = Value;
  TColor32Rec C;
  ConvertOnePixel(&Value, &C, ifA32R32G32B32F, ifA8R8G8B8);
  FFillColor32 = C.Color;
}

// Widths are clamped to 0..256; a width of 0 makes every line draw nothing.
void TImagingCanvas::SetPenWidth(int32_t Value) { FPenWidth = std::clamp(Value, 0, 256); }

// Native must hold one pixel of the image's format. The image palette is passed, so indexed images
// get a palette entry.
void TImagingCanvas::ConvertToNative(const TColorFPRec& Color, void* Native) const {
  ConvertOnePixel(&Color, Native, ifA32R32G32B32F, FPData->Format, nullptr, FPData->Palette);
}

// ---------------------------------------------------------------------------
// Pixels

uint32_t TImagingCanvas::PixelAt32(int32_t X, int32_t Y) const { return ReadPixel32(*FPData, X, Y).Color; }

// Reads without clipping or a validity check, so X and Y must lie inside the image.
TColorFPRec TImagingCanvas::PixelAtFP(int32_t X, int32_t Y) const { return ReadPixelFP(*FPData, X, Y); }

// The clip test comes before CheckDrawable, so writes outside the clip are dropped silently even
// on an invalid canvas.
void TImagingCanvas::PutPixel32(int32_t X, int32_t Y, uint32_t Value) {
  if (X >= FClipRect.Left && Y >= FClipRect.Top && X < FClipRect.Right && Y < FClipRect.Bottom) {
    CheckDrawable("PutPixel32");
    TColor32Rec C;
    C.Color = Value;
    WritePixel32(*FPData, X, Y, C);
  }
}

void TImagingCanvas::PutPixelFP(int32_t X, int32_t Y, const TColorFPRec& Value) {
  if (X >= FClipRect.Left && Y >= FClipRect.Top && X < FClipRect.Right && Y < FClipRect.Bottom) {
    CheckDrawable("PutPixelFP");
    WritePixelFP(*FPData, X, Y, Value);
  }
}

// Fills the half-open range from the smaller X to the larger, cut to the clip. Value must be one
// native pixel of this canvas's format, which the assertion checks by size.
void TImagingCanvas::FillSpan(int32_t X1, int32_t X2, int32_t Y, const void* Value, int32_t BytesPerPixel) {
  if (Y < FClipRect.Top || Y >= FClipRect.Bottom) return;
  CheckDrawable("FillSpan");
  IMAGING_ASSERT(BytesPerPixel == FFormatInfo.BytesPerPixel, UnitName, "FillSpan: pixel size of another format");
  const int32_t Low = std::max(std::min(X1, X2), FClipRect.Left);
  const int32_t High = std::min(std::max(X1, X2), FClipRect.Right);
  if (Low >= High) return;
  uint8_t* P = PixelPointer(Low, Y);
  for (int32_t X = Low; X < High; ++X, P += BytesPerPixel) std::memcpy(P, Value, static_cast<size_t>(BytesPerPixel));
}

// ---------------------------------------------------------------------------
// Fills, lines and shapes

void TImagingCanvas::FillRectWithColor(const TRect& Rect, const TColorFPRec& Color) {
  // Does no clipping of its own: callers pass a rectangle already intersected with the clip, or
  // the whole image.
  ConvertToNative(Color, FNativeColor);
  FillImageDataRect(*FPData, Rect.Left, Rect.Top, Rect.Right - Rect.Left, Rect.Bottom - Rect.Top, FNativeColor);
}

// Ignores both the clip rectangle and the fill mode, and fills the whole image with the fill
// colour.
void TImagingCanvas::Clear() {
  CheckDrawable("Clear");
  FillRectWithColor(TRect{0, 0, FPData->Width, FPData->Height}, FFillColorFP);
}

void TImagingCanvas::FillRect(const TRect& Rect) {
  if (FFillMode == TFillMode::fmClear) return;
  TRect R;
  if (!IntersectWith(FClipRect, Rect.Left, Rect.Top, Rect.Right, Rect.Bottom, R)) return;
  CheckDrawable("FillRect");
  FillRectWithColor(R, FFillColorFP);
}

void TImagingCanvas::HorzLine(int32_t X1, int32_t X2, int32_t Y) {
  if (FPenMode == TPenMode::pmClear) return;
  const int64_t W = FPenWidth;
  TRect R;
  // The pen's thickness spreads around Y: rows Y - W/2 up to Y + W/2 + W%2, exclusive. W=3 at Y=10
  // covers rows 9 to 11, and W=4 covers rows 8 to 11. The arithmetic is in int64 so it cannot wrap
  // near the int32 limits.
  if (!IntersectWith(FClipRect, std::min(X1, X2), Y - W / 2, std::max(X1, X2), Y + W / 2 + W % 2, R)) return;
  CheckDrawable("HorzLine");
  FillRectWithColor(R, FPenColorFP);
}

void TImagingCanvas::VertLine(int32_t X, int32_t Y1, int32_t Y2) {
  if (FPenMode == TPenMode::pmClear) return;
  const int64_t W = FPenWidth;
  TRect R;
  // The same thickness rule as HorzLine, applied across X.
  if (!IntersectWith(FClipRect, X - W / 2, std::min(Y1, Y2), X + W / 2 + W % 2, std::max(Y1, Y2), R)) return;
  CheckDrawable("VertLine");
  FillRectWithColor(R, FPenColorFP);
}

// Axis-aligned lines go to HorzLine and VertLine, which apply the pen width themselves.
void TImagingCanvas::Line(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  if (FPenMode == TPenMode::pmClear) return;
  if (Y1 == Y2) {
    HorzLine(X1, X2, Y1);
    return;
  }
  if (X1 == X2) {
    VertLine(X1, Y1, Y2);
    return;
  }
  const int64_t DX = static_cast<int64_t>(X2) - X1, DY = static_cast<int64_t>(Y2) - Y1;
  const bool XMajor = std::llabs(DX) >= std::llabs(DY);
  if (FPenWidth > 1 && !FLineRecursion) {
    // A wide pen is a bundle of one-pixel lines shifted across the line,
    // that is along its minor axis, so steep and shallow lines both widen.
    const int32_t From = -((FPenWidth + 1) / 2 - 1), To = FPenWidth / 2;
    // The flag makes the nested calls draw single-pixel lines instead of widening again.
    FLineRecursion = true;
    try {
      for (int32_t O = From; O <= To; ++O) {
        const int64_t AX1 = XMajor ? X1 : int64_t{X1} + O, AX2 = XMajor ? X2 : int64_t{X2} + O;
        const int64_t AY1 = XMajor ? int64_t{Y1} + O : Y1, AY2 = XMajor ? int64_t{Y2} + O : Y2;
        // An offset that pushes an end point outside int32 drops that one strand instead of
        // wrapping it.
        if (AX1 < INT32_MIN || AX1 > INT32_MAX || AX2 < INT32_MIN || AX2 > INT32_MAX || AY1 < INT32_MIN ||
            AY1 > INT32_MAX || AY2 < INT32_MIN || AY2 > INT32_MAX)
          continue;
        Line(static_cast<int32_t>(AX1), static_cast<int32_t>(AY1), static_cast<int32_t>(AX2),
             static_cast<int32_t>(AY2));
      }
    } catch (...) {
      // Reset before rethrowing, so later calls on this canvas still widen their lines.
      FLineRecursion = false;
      throw;
    }
    FLineRecursion = false;
    return;
  }
  if (FPenWidth == 0) return;  // as HorzLine and VertLine: a zero-width pen draws nothing
  if (FClipRect.Left >= FClipRect.Right || FClipRect.Top >= FClipRect.Bottom) return;
  CheckDrawable("Line");
  ConvertToNative(FPenColorFP, FNativeColor);
  const int32_t Bpp = FFormatInfo.BytesPerPixel;

  // Step k = 0 .. N along the major axis; the minor coordinate is the start
  // plus k x (minor delta / major delta) rounded half up. Computing it from k
  // lets the loop start and stop at the clip rectangle.
  const int64_t N = XMajor ? std::llabs(DX) : std::llabs(DY);
  const int64_t Major0 = XMajor ? X1 : Y1, MajorStep = (XMajor ? DX : DY) > 0 ? 1 : -1;
  const int64_t Minor0 = XMajor ? Y1 : X1, MinorDelta = XMajor ? DY : DX;
  const int64_t Lo = XMajor ? FClipRect.Left : FClipRect.Top, Hi = (XMajor ? FClipRect.Right : FClipRect.Bottom) - 1;
  int64_t KFrom, KTo;
  // Limits k to the steps whose major coordinate lies inside the clip. A line running backwards
  // counts k from the far end of the clip range.
  if (MajorStep > 0) {
    KFrom = Lo - Major0;
    KTo = Hi - Major0;
  } else {
    KFrom = Major0 - Hi;
    KTo = Major0 - Lo;
  }
  KFrom = std::max<int64_t>(KFrom, 0);
  KTo = std::min<int64_t>(KTo, N);
  for (int64_t K = KFrom; K <= KTo; ++K) {
    // 128-bit arithmetic is needed because, with k and the minor delta each near 2^32, 2 x k x
    // delta passes the int64 range.
    const __int128 Num = static_cast<__int128>(2) * K * MinorDelta + N;
    const __int128 Den = static_cast<__int128>(2) * N;
    __int128 Q = Num / Den;
    // C++ division truncates toward zero, so negative quotients with a remainder are stepped down
    // once to floor.
    if ((Num % Den != 0) && (Num < 0)) --Q;  // floor
    const int64_t Minor = Minor0 + static_cast<int64_t>(Q);
    const int64_t Major = Major0 + K * MajorStep;
    const int64_t PX = XMajor ? Major : Minor, PY = XMajor ? Minor : Major;
    // The minor coordinate can still fall outside the clip, so each pixel is tested before it is
    // written.
    if (PX >= FClipRect.Left && PX < FClipRect.Right && PY >= FClipRect.Top && PY < FClipRect.Bottom)
      std::memcpy(PixelPointer(static_cast<int32_t>(PX), static_cast<int32_t>(PY)), FNativeColor,
                  static_cast<size_t>(Bpp));
  }
}

// The horizontal edges are stretched by half the pen width so the corners are covered. The bottom
// and right edges are drawn at Bottom-1 and Right-1, inside the rectangle, with the sums clamped
// to int32.
void TImagingCanvas::FrameRect(const TRect& Rect) {
  if (FPenMode == TPenMode::pmClear) return;
  TRect R = Rect;
  if (R.Left > R.Right) SwapValues(R.Left, R.Right);
  if (R.Top > R.Bottom) SwapValues(R.Top, R.Bottom);
  const int64_t HalfPen = FPenWidth / 2;
  const int32_t L = static_cast<int32_t>(std::max<int64_t>(int64_t{R.Left} - HalfPen, INT32_MIN));
  const int32_t Rt = static_cast<int32_t>(std::min<int64_t>(int64_t{R.Right} + HalfPen, INT32_MAX));
  HorzLine(L, Rt, R.Top);
  HorzLine(L, Rt, static_cast<int32_t>(std::max<int64_t>(int64_t{R.Bottom} - 1, INT32_MIN)));
  VertLine(R.Left, R.Top, R.Bottom);
  VertLine(static_cast<int32_t>(std::max<int64_t>(int64_t{R.Right} - 1, INT32_MIN)), R.Top, R.Bottom);
}

void TImagingCanvas::Rectangle(const TRect& Rect) {
  // Fills first, so the frame is drawn on top of the fill.
  FillRect(Rect);
  FrameRect(Rect);
}

// Blends the fill colour into each pixel of the clipped rectangle. This canvas is both source and
// destination, so the same factor and indexed-format checks apply as for a draw onto it.
void TImagingCanvas::FillRectBlend(const TRect& Rect, TBlendingFactor SrcFactor, TBlendingFactor DestFactor) {
  if (FFillMode == TFillMode::fmClear) return;
  ValidateBlending(SrcFactor, DestFactor, this);
  TRect R;
  if (!IntersectWith(FClipRect, Rect.Left, Rect.Top, Rect.Right, Rect.Bottom, R)) return;
  CheckDrawable("FillRectBlend");
  const TFactorWriter Blend{SrcFactor, DestFactor};
  for (int32_t Y = R.Top; Y < R.Bottom; ++Y) {
    uint8_t* P = PixelPointer(R.Left, Y);
    for (int32_t X = R.Left; X < R.Right; ++X, P += FFormatInfo.BytesPerPixel)
      BlendInto(FFillColorFP, P, FFormatInfo, *FPData, Blend);
  }
}

// Draws the ellipse inscribed in Rect, with the outline pixels in the pen colour and the interior
// in the fill colour. Example, 5x5 at the origin: the spans are x=2, then 1..3, then 0..4, then
// 1..3, then x=2. Row 1 fills x=2 and pens x=1 and x=3.
void TImagingCanvas::Ellipse(const TRect& Rect) {
  TRect R = Rect;
  if (R.Left > R.Right) SwapValues(R.Left, R.Right);
  if (R.Top > R.Bottom) SwapValues(R.Top, R.Bottom);
  const int64_t W = int64_t{R.Right} - R.Left, H = int64_t{R.Bottom} - R.Top;
  if (W <= 0 || H <= 0) return;
  const int32_t Y0 = std::max(R.Top, FClipRect.Top), Y1 = std::min(R.Bottom, FClipRect.Bottom);
  if (Y0 >= Y1 || FClipRect.Left >= FClipRect.Right) return;
  CheckDrawable("Ellipse");

  // Doubled coordinates keep the centre on the integer grid: the centre is
  // (L + R - 1) / 2, the radii (W - 1) / 2 and (H - 1) / 2. A row's span is
  // the widest doubled offset A (of the parity of W - 1) with
  // A^2 (H-1)^2 + DY^2 (W-1)^2 <= (W-1)^2 (H-1)^2; every row keeps at least
  // its middle pixel or two.
  const int64_t CX2 = int64_t{R.Left} + R.Right - 1, CY2 = int64_t{R.Top} + R.Bottom - 1;
  const int64_t RX2 = W - 1, RY2 = H - 1;
  auto Span = [&](int64_t Y, int64_t& A0, int64_t& A1) -> bool {
    // Rows outside Rect have no span, so the top and bottom rows have no neighbour on one side and
    // are drawn all in pen.
    if (Y < R.Top || Y >= R.Bottom) return false;
    int64_t A;
    if (RY2 == 0) {
      A = RX2;
    } else {
      const int64_t DY = 2 * Y - CY2;
      const long double T = 1.0L - (static_cast<long double>(DY) / RY2) * (static_cast<long double>(DY) / RY2);
      // A floating-point first guess, one above the floor. The integer loop below then lowers it
      // to the exact largest offset when both radii fit below 2^31, where the squares fit in 128
      // bits.
      A = static_cast<int64_t>(std::floor(static_cast<long double>(RX2) * std::sqrt(std::max(T, 0.0L))));
      A = std::clamp<int64_t>(A + 1, 0, RX2);
      if (RX2 < (int64_t{1} << 31) && RY2 < (int64_t{1} << 31)) {
        const unsigned __int128 Lim = static_cast<unsigned __int128>(RX2 * RX2) * static_cast<unsigned __int128>(RY2 * RY2);
        const unsigned __int128 DYT = static_cast<unsigned __int128>(DY * DY) * static_cast<unsigned __int128>(RX2 * RX2);
        while (A > 0 && static_cast<unsigned __int128>(A * A) * static_cast<unsigned __int128>(RY2 * RY2) + DYT > Lim)
          --A;
      }
    }
    // Matching parity keeps (CX2 ± A) / 2 exact. A zero offset with an odd diameter becomes 1,
    // keeping the middle two pixels.
    if ((A & 1) != (RX2 & 1)) A = A > 0 ? A - 1 : 1;
    if (A < 0) A = RX2 & 1;
    A0 = (CX2 - A) / 2;
    A1 = (CX2 + A) / 2;
    return true;
  };

  uint8_t FillNative[sizeof(TColorFPRec)];
  uint8_t PenNative[sizeof(TColorFPRec)];
  // Both native colours are converted once, before the row loop.
  ConvertToNative(FFillColorFP, FillNative);
  ConvertToNative(FPenColorFP, PenNative);
  const int32_t Bpp = FFormatInfo.BytesPerPixel;
  for (int32_t Y = Y0; Y < Y1; ++Y) {
    // The empty defaults (end before start) stand for a neighbour row that Span rejects.
    int64_t A0 = 0, A1 = -1, P0 = 0, P1 = -1, N0 = 0, N1 = -1;
    Span(Y, A0, A1);
    const bool HasAbove = Span(int64_t{Y} - 1, P0, P1), HasBelow = Span(int64_t{Y} + 1, N0, N1);
    // Interior: inside this row's span and covered by both neighbours'.
    int64_t I0 = A0 + 1, I1 = A1 - 1;
    // An interior pixel needs rows above and below it that reach it; otherwise the whole row is
    // outline.
    if (HasAbove && HasBelow) {
      I0 = std::max({I0, P0, N0});
      I1 = std::min({I1, P1, N1});
    } else {
      I1 = I0 - 1;
    }
    if (I0 <= I1) {
      // fmClear leaves the interior untouched but still draws the outline.
      if (FFillMode != TFillMode::fmClear)
        FillSpan(static_cast<int32_t>(I0), static_cast<int32_t>(I1 + 1), Y, FillNative, Bpp);
      FillSpan(static_cast<int32_t>(A0), static_cast<int32_t>(I0), Y, PenNative, Bpp);
      FillSpan(static_cast<int32_t>(I1 + 1), static_cast<int32_t>(A1 + 1), Y, PenNative, Bpp);
    } else {
      FillSpan(static_cast<int32_t>(A0), static_cast<int32_t>(A1 + 1), Y, PenNative, Bpp);
    }
  }
}

// A scanline fill confined to the clip rectangle. In normal mode the region is the pixels equal to
// the start colour. In boundary mode it is the pixels that match neither the 32-bit fill colour
// nor the 32-bit pen colour. Colours are compared in 32-bit form, as PixelAt32 returns them.
void TImagingCanvas::FloodFill(int32_t X, int32_t Y, bool BoundaryFillMode) {
  const TRect C = FClipRect;
  if (X < C.Left || Y < C.Top || X >= C.Right || Y >= C.Bottom) return;
  CheckDrawable("FloodFill");
  ConvertToNative(FFillColorFP, FNativeColor);
  const int32_t Bpp = FFormatInfo.BytesPerPixel;
  const uint32_t Start = PixelAt32(X, Y);
  const int32_t CW = C.Right - C.Left;
  // Filled pixels are remembered: the fill colour may read back as a value
  // that still belongs to the region (a lossy format, or the start colour
  // itself), which must not make the fill run forever.
  std::vector<bool> Done(static_cast<size_t>(CW) * static_cast<size_t>(C.Bottom - C.Top), false);
  auto Index = [&](int32_t PX, int32_t PY) {
    return static_cast<size_t>(PY - C.Top) * static_cast<size_t>(CW) + static_cast<size_t>(PX - C.Left);
  };
  auto Inside = [&](int32_t PX, int32_t PY) {
    if (Done[Index(PX, PY)]) return false;
    const uint32_t V = PixelAt32(PX, PY);
    return BoundaryFillMode ? (V != FFillColor32 && V != FPenColor32) : V == Start;
  };
  std::vector<TPoint> Stack{TPoint{X, Y}};
  while (!Stack.empty()) {
    const TPoint P = Stack.back();
    Stack.pop_back();
    if (!Inside(P.X, P.Y)) continue;
    int32_t L = P.X, R = P.X;
    while (L - 1 >= C.Left && Inside(L - 1, P.Y)) --L;
    while (R + 1 < C.Right && Inside(R + 1, P.Y)) ++R;
    uint8_t* Px = PixelPointer(L, P.Y);
    for (int32_t I = L; I <= R; ++I, Px += Bpp) {
      std::memcpy(Px, FNativeColor, static_cast<size_t>(Bpp));
      Done[Index(I, P.Y)] = true;
    }
    // Pushes one seed per run of region pixels in the rows above and below, not one seed per
    // pixel, which keeps the stack short.
    for (int32_t NY : {P.Y - 1, P.Y + 1}) {
      if (NY < C.Top || NY >= C.Bottom) continue;
      bool InRun = false;
      for (int32_t I = L; I <= R; ++I) {
        const bool In = Inside(I, NY);
        if (In && !InRun) Stack.push_back(TPoint{I, NY});
        InRun = In;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Blending draws

void TImagingCanvas::ValidateBlending(TBlendingFactor SrcFactor, TBlendingFactor DestFactor,
                                      TImagingCanvas* DestCanvas) {
  // Source-colour factors are refused on the source side and destination-colour factors on the
  // destination side, before the null check.
  if (SrcFactor == bfSrcColor || SrcFactor == bfOneMinusSrcColor) throw EImagingCanvasBlendingError(SInvalidSrcFactor);
  if (DestFactor == bfDstColor || DestFactor == bfOneMinusDstColor)
    throw EImagingCanvasBlendingError(SInvalidDestFactor);
  IMAGING_ASSERT(DestCanvas != nullptr, UnitName, "Blending needs a destination canvas");
  // Writing into an indexed image would need a palette lookup per blended pixel, which these draws
  // do not do, so indexed destinations are refused.
  if (DestCanvas->FFormatInfo.IsIndexed) throw EImagingCanvasBlendingError(SIndexedDestination);
}

namespace canvas_detail {

// Clips an unscaled draw; false when nothing is left to draw.
bool ClipDraw(const TRect& SrcRect, const TImageData& Src, int32_t& SX, int32_t& SY, int32_t& W, int32_t& H,
              int32_t& DX, int32_t& DY, const TRect& DestClip) {
  // Starts from the rectangle's top-left corner. Extent turns each pair of edges into a length,
  // and when it fails nothing is drawn.
  SX = SrcRect.Left;
  SY = SrcRect.Top;
  if (!Extent(SrcRect.Left, SrcRect.Right, W) || !Extent(SrcRect.Top, SrcRect.Bottom, H)) return false;
  ClipCopyRects(SX, SY, W, H, Src.Width, Src.Height, DX, DY, DestClip);
  // Repeats every bound after clipping, since a clip can leave a zero or negative length or a
  // start outside the image. Only a rectangle inside both images is drawn.
  return W > 0 && H > 0 && SX >= 0 && SY >= 0 && int64_t{SX} + W <= Src.Width && int64_t{SY} + H <= Src.Height &&
         DX >= DestClip.Left && DY >= DestClip.Top && int64_t{DX} + W <= DestClip.Right &&
         int64_t{DY} + H <= DestClip.Bottom;
}

// Clips a stretched draw into the plan's rectangles; false when nothing is left.
bool ClipStretch(const TRect& SrcRect, const TImageData& Src, const TRect& DestRect, const TRect& DestClip,
                 TStretchPlan& P) {
  P.SX = SrcRect.Left;
  P.SY = SrcRect.Top;
  P.DX = DestRect.Left;
  P.DY = DestRect.Top;
  if (!Extent(SrcRect.Left, SrcRect.Right, P.SW) || !Extent(SrcRect.Top, SrcRect.Bottom, P.SH) ||
      !Extent(DestRect.Left, DestRect.Right, P.DW) || !Extent(DestRect.Top, DestRect.Bottom, P.DH))
    return false;
  // Any empty or inverted rectangle stops here, before ClipStretchRects divides by a source
  // length.
  if (P.SW <= 0 || P.SH <= 0 || P.DW <= 0 || P.DH <= 0) return false;
  ClipStretchRects(P.SX, P.SY, P.SW, P.SH, Src.Width, Src.Height, P.DX, P.DY, P.DW, P.DH, DestClip);
  return P.SW > 0 && P.SH > 0 && P.DW > 0 && P.DH > 0 && P.SX >= 0 && P.SY >= 0 &&
         int64_t{P.SX} + P.SW <= Src.Width && int64_t{P.SY} + P.SH <= Src.Height && P.DX >= DestClip.Left &&
         P.DY >= DestClip.Top && int64_t{P.DX} + P.DW <= DestClip.Right && int64_t{P.DY} + P.DH <= DestClip.Bottom;
}

}  // namespace canvas_detail

// All the draws follow one order: validate the destination, check that both canvases can draw,
// clip, then write through a writer object. DestX and DestY are moved by the clip.
void TImagingCanvas::DrawAlpha(const TRect& SrcRect, TImagingCanvas* DestCanvas, int32_t DestX, int32_t DestY) {
  ValidateBlending(bfIgnore, bfIgnore, DestCanvas);
  CheckDrawable("DrawAlpha");
  DestCanvas->CheckDrawable("DrawAlpha");
  int32_t SX, SY, W, H;
  if (!ClipDraw(SrcRect, *FPData, SX, SY, W, H, DestX, DestY, DestCanvas->FClipRect)) return;
  DrawGeneral(*FPData, FFormatInfo, SX, SY, W, H, *DestCanvas->FPData, DestCanvas->FFormatInfo, DestX, DestY,
              TAlphaWriter{});
}

void TImagingCanvas::DrawAdd(const TRect& SrcRect, TImagingCanvas* DestCanvas, int32_t DestX, int32_t DestY) {
  ValidateBlending(bfIgnore, bfIgnore, DestCanvas);
  CheckDrawable("DrawAdd");
  DestCanvas->CheckDrawable("DrawAdd");
  int32_t SX, SY, W, H;
  if (!ClipDraw(SrcRect, *FPData, SX, SY, W, H, DestX, DestY, DestCanvas->FClipRect)) return;
  DrawGeneral(*FPData, FFormatInfo, SX, SY, W, H, *DestCanvas->FPData, DestCanvas->FFormatInfo, DestX, DestY,
              TAddWriter{});
}

void TImagingCanvas::DrawBlend(const TRect& SrcRect, TImagingCanvas* DestCanvas, int32_t DestX, int32_t DestY,
                               TBlendingFactor SrcFactor, TBlendingFactor DestFactor) {
  ValidateBlending(SrcFactor, DestFactor, DestCanvas);
  CheckDrawable("DrawBlend");
  DestCanvas->CheckDrawable("DrawBlend");
  int32_t SX, SY, W, H;
  if (!ClipDraw(SrcRect, *FPData, SX, SY, W, H, DestX, DestY, DestCanvas->FClipRect)) return;
  DrawGeneral(*FPData, FFormatInfo, SX, SY, W, H, *DestCanvas->FPData, DestCanvas->FFormatInfo, DestX, DestY,
              TFactorWriter{SrcFactor, DestFactor});
}

void TImagingCanvas::StretchDrawAlpha(const TRect& SrcRect, TImagingCanvas* DestCanvas, const TRect& DestRect,
                                      TResizeFilter Filter) {
  ValidateBlending(bfIgnore, bfIgnore, DestCanvas);
  CheckDrawable("StretchDrawAlpha");
  DestCanvas->CheckDrawable("StretchDrawAlpha");
  TStretchPlan P;
  if (!ClipStretch(SrcRect, *FPData, DestRect, DestCanvas->FClipRect, P)) return;
  // The draw is also skipped when BuildStretchPlan declines the plan.
  if (!BuildStretchPlan(*FPData, Filter, P)) return;
  TImageData& Dst = *DestCanvas->FPData;
  // Both images ARGB with the matching row layout take StretchArgb; every other combination goes
  // through the general stretch with the alpha writer.
  if (FPData->Format == ifA8R8G8B8 && Dst.Format == ifA8R8G8B8 && ArgbRowsMatchDescriptor())
    StretchArgb(*FPData, Dst, P);
  else
    StretchGeneral(*FPData, FFormatInfo, Dst, DestCanvas->FFormatInfo, P, TAlphaWriter{});
}

void TImagingCanvas::StretchDrawAdd(const TRect& SrcRect, TImagingCanvas* DestCanvas, const TRect& DestRect,
                                    TResizeFilter Filter) {
  ValidateBlending(bfIgnore, bfIgnore, DestCanvas);
  CheckDrawable("StretchDrawAdd");
  DestCanvas->CheckDrawable("StretchDrawAdd");
  TStretchPlan P;
  if (!ClipStretch(SrcRect, *FPData, DestRect, DestCanvas->FClipRect, P)) return;
  if (!BuildStretchPlan(*FPData, Filter, P)) return;
  StretchGeneral(*FPData, FFormatInfo, *DestCanvas->FPData, DestCanvas->FFormatInfo, P, TAddWriter{});
}

void TImagingCanvas::StretchDrawBlend(const TRect& SrcRect, TImagingCanvas* DestCanvas, const TRect& DestRect,
                                      TBlendingFactor SrcFactor, TBlendingFactor DestFactor, TResizeFilter Filter) {
  ValidateBlending(SrcFactor, DestFactor, DestCanvas);
  CheckDrawable("StretchDrawBlend");
  DestCanvas->CheckDrawable("StretchDrawBlend");
  TStretchPlan P;
  if (!ClipStretch(SrcRect, *FPData, DestRect, DestCanvas->FClipRect, P)) return;
  if (!BuildStretchPlan(*FPData, Filter, P)) return;
  StretchGeneral(*FPData, FFormatInfo, *DestCanvas->FPData, DestCanvas->FFormatInfo, P,
                 TFactorWriter{SrcFactor, DestFactor});
}

// ===========================================================================
// Registry

int32_t AddCanvasClass(TImagingCanvasClass CanvasClass) {
  // Adding a class twice returns its existing index instead of a second entry.
  IMAGING_ASSERT(CanvasClass != nullptr, UnitName, "AddCanvasClass needs a canvas class");
  std::vector<TImagingCanvasClass>& Registry = CanvasClassRegistry();
  auto It = std::find(Registry.begin(), Registry.end(), CanvasClass);
  if (It != Registry.end()) return static_cast<int32_t>(It - Registry.begin());
  Registry.push_back(CanvasClass);
  return static_cast<int32_t>(Registry.size() - 1);
}

TImagingCanvasClass CanvasClassForFormat(TImageFormat Format) {
  const std::vector<TImagingCanvasClass>& Registry = CanvasClassRegistry();
  // Searches newest first, so a later registration for a format wins over an earlier one. Any
  // format no class claims falls back to the general canvas.
  for (auto It = Registry.rbegin(); It != Registry.rend(); ++It)
    if ((*It)->GetSupportedFormats().Contains(Format)) return *It;
  return TImagingCanvas::ClassType();
}

TImagingCanvasClass CanvasClassForData(const TImageData& ImageData) { return CanvasClassForFormat(ImageData.Format); }

// ===========================================================================
// Binding to image objects

namespace {

// A null image yields a null record, which the delegated constructor rejects with
// EImagingCanvasError.
PImageData ImageRecordOf(TBaseImage* Image) { return Image != nullptr ? Image->ImageDataPointer() : nullptr; }

}  // namespace

TImagingCanvasClass CanvasClassForImage(TBaseImage* Image) {
  // A null or invalid image is looked up as ifUnknown, so only a class that claims ifUnknown is
  // chosen ahead of the general fallback.
  if (Image != nullptr && Image->Valid()) return CanvasClassForFormat(Image->Format());
  return CanvasClassForFormat(ifUnknown);
}

TImagingCanvas::TImagingCanvas(TBaseImage* Image) : TImagingCanvas(ImageRecordOf(Image)) {}

// Binds the fast canvas to the image's record in the same way, with the same null handling.
TFastARGB32Canvas::TFastARGB32Canvas(TBaseImage* Image) : TFastARGB32Canvas(ImageRecordOf(Image)) {}

}  // namespace imaging
