// Median-cut colour reduction.
#include "ImagingFormats.h"

int32_t& QuantizeMaskOption() {
  static int32_t Mask = 255;
  return Mask;
}

void ReduceToPalette(int32_t, const void*, void*, const TImageFormatInfo&, const TImageFormatInfo&, int32_t,
                     int32_t, TColor32Rec*, uint32_t) {
  RaiseAssertion("ImagingFormats", "ReduceToPalette is not available yet");
}
