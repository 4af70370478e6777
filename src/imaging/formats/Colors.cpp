/*
 * Converts CMYK ink to RGB bytes, one pixel at a time or in place over a buffer of inverted
 * four-byte pixels, both through one helper that turns ink and black into a channel value.
 */
#include "Colors.h"

namespace imaging {

namespace {

// (255 - C)(255 - K) >= 0 keeps C + K - C * K div 255 within 0..255.
inline uint8_t InkToChannel(uint32_t Ink, uint32_t K) { return uint8_t(255 - (Ink - Ink * K / 255 + K)); }

}  // namespace

void ConvertCMYKPixel(uint8_t C, uint8_t M, uint8_t Y, uint8_t K, uint8_t& R, uint8_t& G, uint8_t& B) {
  R = InkToChannel(C, K);
  G = InkToChannel(M, K);
  B = InkToChannel(Y, K);
}

void ConvertInvertedCMYKToARGB(uint8_t* Pixels, int64_t Count) {
  for (int64_t I = 0; I < Count; ++I, Pixels += 4) {
    // Stored bytes are inverted, so 255 minus each byte gives the ink; for example, a stored 0 is
    // full ink 255.
    const uint32_t C = 255u - Pixels[0], M = 255u - Pixels[1], Y = 255u - Pixels[2], K = 255u - Pixels[3];
    Pixels[0] = InkToChannel(Y, K);
    Pixels[1] = InkToChannel(M, K);
    Pixels[2] = InkToChannel(C, K);
    Pixels[3] = 255;
  }
}

}  // namespace imaging
