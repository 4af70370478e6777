// Integers in a file's byte order, read and written byte by byte: the same
// on every processor, and no alignment is assumed. The compiler turns each
// into one load or store where the processor's order matches.
#pragma once

#include <cstdint>

namespace imaging {

inline uint16_t LoadLE16(const uint8_t* P) { return uint16_t(P[0] | P[1] << 8); }
inline uint32_t LoadLE32(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}
inline uint64_t LoadLE64(const uint8_t* P) { return uint64_t(LoadLE32(P)) | uint64_t(LoadLE32(P + 4)) << 32; }
inline uint16_t LoadBE16(const uint8_t* P) { return uint16_t(P[0] << 8 | P[1]); }
inline uint32_t LoadBE32(const uint8_t* P) {
  return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | uint32_t(P[3]);
}

inline void StoreLE16(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V);
  P[1] = uint8_t(V >> 8);
}
inline void StoreLE32(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V);
  P[1] = uint8_t(V >> 8);
  P[2] = uint8_t(V >> 16);
  P[3] = uint8_t(V >> 24);
}
inline void StoreLE64(uint8_t* P, uint64_t V) {
  StoreLE32(P, uint32_t(V));
  StoreLE32(P + 4, uint32_t(V >> 32));
}
inline void StoreBE16(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V >> 8);
  P[1] = uint8_t(V);
}
inline void StoreBE32(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V >> 24);
  P[1] = uint8_t(V >> 16);
  P[2] = uint8_t(V >> 8);
  P[3] = uint8_t(V);
}

}  // namespace imaging
