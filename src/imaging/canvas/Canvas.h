// Software canvas over one image record: fills, lines, shapes, blending
// draws (plain and stretched), convolution and point filters.
//
// TImagingCanvas works through the pixel format descriptor of its image and
// handles every ordinary format; TFastARGB32Canvas handles ifA8R8G8B8 only and
// replaces the blending draws by integer code on rows of 32-bit pixels. The
// canvas class registry picks the most specialised class for a format.
//
// A canvas never owns its image. After anything that reallocates the image or
// changes its size or format, call UpdateCanvasState before drawing again.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Imaging.h"
#include "Types.h"
#include "Utility.h"

namespace imaging {

class TBaseImage;
class TImagingCanvas;

// ---------------------------------------------------------------------------
// Types

enum class TPenMode : int32_t { pmSolid = 0, pmClear = 1 };
enum class TFillMode : int32_t { fmSolid = 0, fmClear = 1 };

enum TBlendingFactor : int32_t {
  bfIgnore = 0,
  bfZero,
  bfOne,
  bfSrcAlpha,
  bfOneMinusSrcAlpha,
  bfDstAlpha,
  bfOneMinusDstAlpha,
  bfSrcColor,
  bfOneMinusSrcColor,
  bfDstColor,
  bfOneMinusDstColor,
};

struct TConvolutionFilter3x3 {
  int32_t Kernel[3][3];
  int32_t Divisor;
  float Bias;
};

struct TConvolutionFilter5x5 {
  int32_t Kernel[5][5];
  int32_t Divisor;
  float Bias;
};

using THistogramArray = std::array<int32_t, 256>;
using TDynFPPixelArray = std::vector<TColorFPRec>;

using TPointTransformFunction = TColorFPRec (*)(const TColorFPRec& Pixel, float Param1, float Param2,
                                                float Param3);
using TSelectPixelFunction = TColorFPRec (*)(TDynFPPixelArray& Pixels);

using PScanlineArray = TColor32Rec* const*;

class EImagingCanvasError : public EImagingError {
 public:
  using EImagingError::EImagingError;
};

class EImagingCanvasBlendingError : public EImagingError {
 public:
  using EImagingError::EImagingError;
};

// A canvas class as a value: what the registry stores and hands out.
struct TCanvasClassInfo {
  const char* ClassName;
  TImageFormats (*GetSupportedFormats)();
  std::unique_ptr<TImagingCanvas> (*CreateForData)(PImageData ImageDataPointer);
  std::unique_ptr<TImagingCanvas> (*CreateForImage)(TBaseImage* Image);
};
using TImagingCanvasClass = const TCanvasClassInfo*;

// ---------------------------------------------------------------------------
// The general canvas

class TImagingCanvas {
 public:
  // Bound to no image: such a canvas can only be destroyed.
  TImagingCanvas();
  // Raise EImagingCanvasError for a null pointer, an invalid image or a
  // format outside GetSupportedFormats.
  explicit TImagingCanvas(PImageData ImageDataPointer);
  // Binds to Image's current record; recreate the canvas when the image
  // switches subimage or reallocates its array.
  explicit TImagingCanvas(TBaseImage* Image);
  virtual ~TImagingCanvas();

  TImagingCanvas(const TImagingCanvas&) = delete;
  TImagingCanvas& operator=(const TImagingCanvas&) = delete;

  static std::unique_ptr<TImagingCanvas> CreateForData(PImageData ImageDataPointer);
  static std::unique_ptr<TImagingCanvas> CreateForImage(TBaseImage* Image);
  // Format numbers 10..219: every ordinary format, no block formats.
  static TImageFormats GetSupportedFormats();
  static TImagingCanvasClass ClassType();
  virtual TImagingCanvasClass ClassOf() const { return ClassType(); }

  // Pixels. PixelAt* do no clip test (X, Y must lie inside the image);
  // PutPixel* write only inside the clip rectangle.
  virtual uint32_t PixelAt32(int32_t X, int32_t Y) const;
  virtual TColorFPRec PixelAtFP(int32_t X, int32_t Y) const;
  virtual void PutPixel32(int32_t X, int32_t Y, uint32_t Value);
  virtual void PutPixelFP(int32_t X, int32_t Y, const TColorFPRec& Value);
  // Fills row Y from min(X1, X2) up to max(X1, X2) (exclusive), clipped, with
  // Value, one pixel in the image's own format of BytesPerPixel bytes.
  virtual void FillSpan(int32_t X1, int32_t X2, int32_t Y, const void* Value, int32_t BytesPerPixel);

  virtual void UpdateCanvasState();
  void ResetClipRect();
  // The whole image in the fill colour, whatever the clip rectangle and mode.
  void Clear();

  // Lines and shapes
  virtual void HorzLine(int32_t X1, int32_t X2, int32_t Y);
  virtual void VertLine(int32_t X, int32_t Y1, int32_t Y2);
  virtual void Line(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2);
  void FrameRect(const TRect& Rect);
  virtual void FillRect(const TRect& Rect);
  void FillRectBlend(const TRect& Rect, TBlendingFactor SrcFactor, TBlendingFactor DestFactor);
  void Rectangle(const TRect& Rect);
  void Ellipse(const TRect& Rect);
  void FloodFill(int32_t X, int32_t Y, bool BoundaryFillMode = false);

  // Drawing this canvas's image onto another canvas
  virtual void DrawAlpha(const TRect& SrcRect, TImagingCanvas* DestCanvas, int32_t DestX, int32_t DestY);
  void DrawAdd(const TRect& SrcRect, TImagingCanvas* DestCanvas, int32_t DestX, int32_t DestY);
  void DrawBlend(const TRect& SrcRect, TImagingCanvas* DestCanvas, int32_t DestX, int32_t DestY,
                 TBlendingFactor SrcFactor, TBlendingFactor DestFactor);
  virtual void StretchDrawAlpha(const TRect& SrcRect, TImagingCanvas* DestCanvas, const TRect& DestRect,
                                TResizeFilter Filter = rfBilinear);
  void StretchDrawAdd(const TRect& SrcRect, TImagingCanvas* DestCanvas, const TRect& DestRect,
                      TResizeFilter Filter = rfBilinear);
  void StretchDrawBlend(const TRect& SrcRect, TImagingCanvas* DestCanvas, const TRect& DestRect,
                        TBlendingFactor SrcFactor, TBlendingFactor DestFactor, TResizeFilter Filter = rfBilinear);

  // Filters, all limited to the clip rectangle. Kernel holds KernelSize x
  // KernelSize integers row by row; KernelSize is odd.
  virtual void ApplyConvolution(const int32_t* Kernel, int32_t KernelSize, int32_t Divisor, float Bias,
                                bool ClampChannels);
  void ApplyConvolution3x3(const TConvolutionFilter3x3& Filter);
  void ApplyConvolution5x5(const TConvolutionFilter5x5& Filter);
  void ApplyNonLinearFilter(int32_t FilterSize, TSelectPixelFunction SelectFunc);
  void ApplyMedianFilter(int32_t FilterSize);
  void ApplyMinFilter(int32_t FilterSize);
  void ApplyMaxFilter(int32_t FilterSize);
  void PointTransform(TPointTransformFunction Transform, float Param1, float Param2, float Param3);
  void ModifyContrastBrightness(float Contrast, float Brightness);
  void GammaCorection(float Red, float Green, float Blue);
  virtual void InvertColors();
  void Threshold(float Red, float Green, float Blue);
  void AdjustColorLevels(float BlackPoint, float WhitePoint, float MidPoint = 1.0f);
  void PremultiplyAlpha();
  void UnPremultiplyAlpha();
  void GetHistogram(THistogramArray& Red, THistogramArray& Green, THistogramArray& Blue, THistogramArray& Alpha,
                    THistogramArray& Gray);
  // ChannelId: 0 blue, 1 green, 2 red, 3 alpha.
  void FillChannel(int32_t ChannelId, uint8_t NewChannelValue);
  void FillChannelFP(int32_t ChannelId, float NewChannelValue);

  // Properties
  uint32_t PenColor32() const { return FPenColor32; }
  void SetPenColor32(uint32_t Value);
  const TColorFPRec& PenColorFP() const { return FPenColorFP; }
  void SetPenColorFP(const TColorFPRec& Value);
  int32_t PenWidth() const { return FPenWidth; }
  void SetPenWidth(int32_t Value);  // clamped to 0..256
  TPenMode PenMode() const { return FPenMode; }
  void SetPenMode(TPenMode Value) { FPenMode = Value; }
  uint32_t FillColor32() const { return FFillColor32; }
  void SetFillColor32(uint32_t Value);
  const TColorFPRec& FillColorFP() const { return FFillColorFP; }
  void SetFillColorFP(const TColorFPRec& Value);
  TFillMode FillMode() const { return FFillMode; }
  void SetFillMode(TFillMode Value) { FFillMode = Value; }
  const TRect& ClipRect() const { return FClipRect; }
  // Normalised (reversed edges swapped) and intersected with the image.
  void SetClipRect(const TRect& Value);
  const TImageFormatInfo& FormatInfo() const { return FFormatInfo; }
  // True while the image is the one seen at the last UpdateCanvasState: same
  // size, and also same pixel block, format and dimensions, so a canvas never
  // draws into memory the image has since released.
  bool Valid() const;
  PImageData ImageDataPointer() const { return FPData; }

 protected:
  // Checks ImageDataPointer against Supported and sets the defaults; the
  // caller runs its own UpdateCanvasState afterwards.
  TImagingCanvas(PImageData ImageDataPointer, const TImageFormats& Supported);

  // Raises EImagingCanvasBlendingError before anything is drawn.
  void ValidateBlending(TBlendingFactor SrcFactor, TBlendingFactor DestFactor, TImagingCanvas* DestCanvas);
  // Asserts the canvas may draw: bound to an image that is still Valid.
  void CheckDrawable(const char* Operation) const;
  uint8_t* PixelPointer(int32_t X, int32_t Y) const;
  // Fills Rect (already inside the image) with Color converted into the
  // image's format.
  void FillRectWithColor(const TRect& Rect, const TColorFPRec& Color);
  void ConvertToNative(const TColorFPRec& Color, void* Native) const;

  int64_t FDataSizeOnUpdate = 0;
  bool FLineRecursion = false;
  PImageData FPData = nullptr;
  TRect FClipRect{};
  TColorFPRec FPenColorFP{};
  uint32_t FPenColor32 = 0;
  TPenMode FPenMode = TPenMode::pmSolid;
  int32_t FPenWidth = 0;
  TColorFPRec FFillColorFP{};
  uint32_t FFillColor32 = 0;
  TFillMode FFillMode = TFillMode::fmSolid;
  alignas(16) uint8_t FNativeColor[sizeof(TColorFPRec)] = {};
  TImageFormatInfo FFormatInfo{};
  // The record as it was at the last UpdateCanvasState (see Valid).
  TImageData FDataOnUpdate{};
};

// ---------------------------------------------------------------------------
// The fast canvas for ifA8R8G8B8

class TFastARGB32Canvas : public TImagingCanvas {
 public:
  TFastARGB32Canvas() = default;
  explicit TFastARGB32Canvas(PImageData ImageDataPointer);
  explicit TFastARGB32Canvas(TBaseImage* Image);
  ~TFastARGB32Canvas() override;

  static std::unique_ptr<TImagingCanvas> CreateForData(PImageData ImageDataPointer);
  static std::unique_ptr<TImagingCanvas> CreateForImage(TBaseImage* Image);
  // {ifA8R8G8B8} only.
  static TImageFormats GetSupportedFormats();
  static TImagingCanvasClass ClassType();
  TImagingCanvasClass ClassOf() const override { return ClassType(); }

  uint32_t PixelAt32(int32_t X, int32_t Y) const override;
  void PutPixel32(int32_t X, int32_t Y, uint32_t Value) override;
  void UpdateCanvasState() override;
  void DrawAlpha(const TRect& SrcRect, TImagingCanvas* DestCanvas, int32_t DestX, int32_t DestY) override;
  // Integer nearest and bilinear paths when DestCanvas is a TFastARGB32Canvas
  // too; rfBicubic and other destinations take the general path.
  void StretchDrawAlpha(const TRect& SrcRect, TImagingCanvas* DestCanvas, const TRect& DestRect,
                        TResizeFilter Filter = rfBilinear) override;
  void InvertColors() override;

  // One pointer per image row.
  PScanlineArray Scanlines() const { return FScanlines.data(); }

 private:
  std::vector<TColor32Rec*> FScanlines;
};

// ---------------------------------------------------------------------------
// Canvas class registry. Holds TFastARGB32Canvas from the first use on.

int32_t AddCanvasClass(TImagingCanvasClass CanvasClass);
// The most recently added class supporting Format, else TImagingCanvas.
TImagingCanvasClass CanvasClassForFormat(TImageFormat Format);
TImagingCanvasClass CanvasClassForData(const TImageData& ImageData);
// By the image's current format (0 when the image is not valid).
TImagingCanvasClass CanvasClassForImage(TBaseImage* Image);

// ---------------------------------------------------------------------------
// Pixel selections and point transforms used by the filters

// Gray intensity 0.299 R + 0.587 G + 0.114 B used to order pixels.
TColorFPRec PickMedianPixel(TDynFPPixelArray& Pixels);
TColorFPRec PickDarkestPixel(TDynFPPixelArray& Pixels);
TColorFPRec PickBrightestPixel(TDynFPPixelArray& Pixels);

TColorFPRec ContrastBrightnessPoint(const TColorFPRec& Pixel, float Contrast, float Brightness, float Unused);
TColorFPRec GammaPoint(const TColorFPRec& Pixel, float Red, float Green, float Blue);
TColorFPRec InvertPoint(const TColorFPRec& Pixel, float, float, float);
TColorFPRec ThresholdPoint(const TColorFPRec& Pixel, float Red, float Green, float Blue);
TColorFPRec LevelsPoint(const TColorFPRec& Pixel, float BlackPoint, float WhitePoint, float MidPoint);
TColorFPRec PremultiplyPoint(const TColorFPRec& Pixel, float, float, float);
TColorFPRec UnpremultiplyPoint(const TColorFPRec& Pixel, float, float, float);

}  // namespace imaging
