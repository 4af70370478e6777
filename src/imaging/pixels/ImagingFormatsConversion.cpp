// Bulk conversion between the ordinary pixel formats, and the small pixel
// helpers used by the file formats.
#include "ImagingFormats.h"

void ConvertPixels(const void*, void*, int32_t, const TImageFormatInfo&, const TImageFormatInfo&,
                   const TColor32Rec*, TColor32Rec*) {
  RaiseAssertion("ImagingFormats", "ConvertPixels is not available yet");
}

void Unpack1BitPixels(const void* Src, void* Dst, int32_t Width, int32_t Height, int32_t SrcRowBytes) {
  const uint8_t* S = static_cast<const uint8_t*>(Src);
  uint8_t* D = static_cast<uint8_t*>(Dst);
  for (int32_t Y = 0; Y < Height; ++Y) {
    const uint8_t* Row = S + static_cast<size_t>(Y) * SrcRowBytes;
    for (int32_t X = 0; X < Width; ++X) *D++ = (Row[X >> 3] >> (7 - (X & 7))) & 1;
  }
}

void Unpack4BitPixels(const void* Src, void* Dst, int32_t Width, int32_t Height, int32_t SrcRowBytes) {
  const uint8_t* S = static_cast<const uint8_t*>(Src);
  uint8_t* D = static_cast<uint8_t*>(Dst);
  for (int32_t Y = 0; Y < Height; ++Y) {
    const uint8_t* Row = S + static_cast<size_t>(Y) * SrcRowBytes;
    for (int32_t X = 0; X < Width; ++X) *D++ = (X & 1) ? (Row[X >> 1] & 0x0F) : (Row[X >> 1] >> 4);
  }
}

bool AnyAlpha16(int32_t NumPixels, const void* Data) {
  const uint8_t* P = static_cast<const uint8_t*>(Data);
  for (int32_t I = 0; I < NumPixels; ++I)
    if (P[I * 2 + 1] & 0x80) return true;
  return false;
}

bool AnyAlpha32(int32_t NumPixels, const void* Data) {
  const uint8_t* P = static_cast<const uint8_t*>(Data);
  for (int32_t I = 0; I < NumPixels; ++I)
    if (P[I * 4 + 3] != 0) return true;
  return false;
}
