// Colour model conversions used by the file formats.
#pragma once

#include <cstdint>

namespace imaging {

// CMYK to RGB, all bytes: R = 255 - (C - C * K div 255 + K), the same for G
// with M and B with Y. The sum never exceeds 255.
void ConvertCMYKPixel(uint8_t C, uint8_t M, uint8_t Y, uint8_t K, uint8_t& R, uint8_t& G, uint8_t& B);

// Count pixels of inverted CMYK (four bytes each, 255 = no ink, as Adobe
// writes them and libjpeg delivers them) to ifA8R8G8B8, in place; alpha 255.
void ConvertInvertedCMYKToARGB(uint8_t* Pixels, int64_t Count);

}  // namespace imaging
