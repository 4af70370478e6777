#include "ImagingJpegBridge.h"

namespace imaging {

void DecodeJpegFromStream(TMemoryStream& /*Stream*/, TImageData& /*Image*/) {
  RaiseImageError("JPEG data cannot be decoded: no JPEG coder is built in.");
}

void EncodeJpegToStream(const TImageData& /*Image*/, TMemoryStream& /*Stream*/, int32_t /*Quality*/,
                        bool /*Progressive*/) {
  RaiseImageError("JPEG data cannot be encoded: no JPEG coder is built in.");
}

}  // namespace imaging
