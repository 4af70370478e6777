// Pixel format catalogue and single-pixel access (being filled in).
#include "ImagingFormats.h"

namespace {
[[noreturn]] void NotYet() { RaiseAssertion("ImagingFormats", "pixel catalogue not implemented yet"); }
}  // namespace

const TImageFormatInfo* GetFormatInfo(TImageFormat) { NotYet(); }
void FillFormatInfoTable(TImageFormatInfoArray&) { NotYet(); }
bool IsFormatKnown(TImageFormat) { NotYet(); }
int32_t GetStdPixelsSize(TImageFormat, int32_t, int32_t) { NotYet(); }
int32_t GetBlockPixelsSize(TImageFormat, int32_t, int32_t) { NotYet(); }
int32_t GetQuarterPixelsSize(TImageFormat, int32_t, int32_t) { NotYet(); }
void CheckStdDimensions(TImageFormat, int32_t&, int32_t&) { NotYet(); }
void CheckBlockDimensions(TImageFormat, int32_t&, int32_t&) { NotYet(); }
TColor32Rec GetPixel32Direct(const void*, const TImageFormatInfo*, const TColor32Rec*) { NotYet(); }
void SetPixel32Direct(void*, const TImageFormatInfo*, const TColor32Rec*, const TColor32Rec&) { NotYet(); }
TColorFPRec GetPixelFPDirect(const void*, const TImageFormatInfo*, const TColor32Rec*) { NotYet(); }
void SetPixelFPDirect(void*, const TImageFormatInfo*, const TColor32Rec*, const TColorFPRec&) { NotYet(); }
TColor32Rec GetPixel32Channel8Bit(const void*, const TImageFormatInfo*, const TColor32Rec*) { NotYet(); }
void SetPixel32Channel8Bit(void*, const TImageFormatInfo*, const TColor32Rec*, const TColor32Rec&) { NotYet(); }
TColorFPRec GetPixelFPChannel8Bit(const void*, const TImageFormatInfo*, const TColor32Rec*) { NotYet(); }
void SetPixelFPChannel8Bit(void*, const TImageFormatInfo*, const TColor32Rec*, const TColorFPRec&) { NotYet(); }
TColorFPRec GetPixelFPFloat32(const void*, const TImageFormatInfo*, const TColor32Rec*) { NotYet(); }
void SetPixelFPFloat32(void*, const TImageFormatInfo*, const TColor32Rec*, const TColorFPRec&) { NotYet(); }
TColor32Rec GetPixel32Generic(const void*, const TImageFormatInfo*, const TColor32Rec*) { NotYet(); }
void SetPixel32Generic(void*, const TImageFormatInfo*, const TColor32Rec*, const TColor32Rec&) { NotYet(); }
TColorFPRec GetPixelFPGeneric(const void*, const TImageFormatInfo*, const TColor32Rec*) { NotYet(); }
void SetPixelFPGeneric(void*, const TImageFormatInfo*, const TColor32Rec*, const TColorFPRec&) { NotYet(); }
TColorWordRec ReadChannelPixel(const void*, const TImageFormatInfo*) { NotYet(); }
void WriteChannelPixel(void*, const TImageFormatInfo*, const TColorWordRec&) { NotYet(); }
void ReadGrayPixel(const void*, const TImageFormatInfo*, uint64_t&, uint16_t&) { NotYet(); }
void WriteGrayPixel(void*, const TImageFormatInfo*, uint64_t, uint16_t) { NotYet(); }
TColorFPRec ReadFloatPixel(const void*, const TImageFormatInfo*) { NotYet(); }
void WriteFloatPixel(void*, const TImageFormatInfo*, const TColorFPRec&) { NotYet(); }
uint32_t ReadIndexPixel(const void*, const TImageFormatInfo*) { NotYet(); }
void WriteIndexPixel(void*, const TImageFormatInfo*, uint32_t) { NotYet(); }
float HalfToSingle(uint16_t) { NotYet(); }
uint16_t SingleToHalf(float) { NotYet(); }
void ConvertOnePixel(const void*, void*, TImageFormat, TImageFormat, const TColor32Rec*, const TColor32Rec*) { NotYet(); }
int32_t FindPaletteColor(const TColor32Rec*, int32_t, const TColor32Rec&) { NotYet(); }
