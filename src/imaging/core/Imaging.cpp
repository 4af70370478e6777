// Operations on image records and arrays.
#include "Imaging.h"

#include "ImagingFormats.h"

namespace {
[[noreturn]] void NotYet() { throw EImagingError("Image operation not available yet"); }
}  // namespace

const TImageFormatInfoArray& FormatInfoTable() {
  static TImageFormatInfoArray Table{};
  return Table;
}

void ZeroImageData(TImageData& Image) { Image = TImageData{}; }
bool AllocImageData(int32_t, int32_t, TImageFormat, TImageData&) { NotYet(); }
bool IsImageDataValid(const TImageData&) { return false; }
bool IsImageDataArrayValid(const TDynImageDataArray&) { return false; }
void DisposeImageData(TImageData& Image) { ZeroImageData(Image); }
void DisposeImageDataArray(TDynImageDataArray& Images) { Images.clear(); }
bool DuplicateImageData(const TImageData&, TImageData&) { return false; }
bool ConvertImageData(TImageData&, TImageFormat) { return false; }
bool QueryFormatInfo(TImageFormat, TImageFormatInfo& Info) {
  Info = TImageFormatInfo{};
  return false;
}
std::string FormatDisplayName(TImageFormat) { return "Unknown and unsupported format"; }
std::string DescribeImageData(const TImageData&) { return {}; }
TImageFormat ChooseFormat(bool Condition, TImageFormat WhenTrue, TImageFormat WhenFalse) {
  return Condition ? WhenTrue : WhenFalse;
}
bool ResizeImageData(TImageData&, int32_t, int32_t, TResizeFilter) { return false; }
bool StretchImageDataRect(const TImageData&, int32_t, int32_t, int32_t, int32_t, TImageData&, int32_t, int32_t,
                          int32_t, int32_t, TResizeFilter) {
  return false;
}
bool CopyImageDataRect(const TImageData&, int32_t, int32_t, int32_t, int32_t, TImageData&, int32_t, int32_t) {
  return false;
}
bool FillImageDataRect(TImageData&, int32_t, int32_t, int32_t, int32_t, const void*) { return false; }
bool ReplaceImageDataColor(TImageData&, int32_t, int32_t, int32_t, int32_t, const void*, const void*) {
  return false;
}
bool FlipImageData(TImageData&) { return false; }
bool MirrorImageData(TImageData&) { return false; }
bool SwapImageDataChannels(TImageData&, int32_t, int32_t) { return false; }
bool RotateImageData(TImageData&, float) { return false; }
TColor32Rec ReadPixel32(const TImageData&, int32_t, int32_t) { NotYet(); }
void WritePixel32(TImageData&, int32_t, int32_t, const TColor32Rec&) { NotYet(); }
TColorFPRec ReadPixelFP(const TImageData&, int32_t, int32_t) { NotYet(); }
void WritePixelFP(TImageData&, int32_t, int32_t, const TColorFPRec&) { NotYet(); }
void FillGrayPalette(PPalette32, int32_t) { NotYet(); }
void FillBitfieldPalette(PPalette32, int32_t, uint8_t, uint8_t, uint8_t, uint8_t) { NotYet(); }
void SwapPaletteChannels(PPalette32, int32_t, int32_t, int32_t) { NotYet(); }
