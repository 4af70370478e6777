// Block-compressed DDS textures built in memory, for the tests of every
// binary (library, command line, window, Qt plugin): no library code here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace block_textures {

// A legacy DXT texture of Width x Height with Levels mip levels (0 or 1 for
// one), linear size and mipmap count in the header; FourCC "DXT1" takes 8
// bytes a block, anything else 16. Level sizes halve down to 1, each level
// stored as whole 4x4 blocks; the block bytes are a fixed pattern, so every
// block decodes to some picture and a copy is recognisable byte for byte.
inline std::vector<uint8_t> MakeBlockDds(uint32_t Width, uint32_t Height, uint32_t Levels, const char* FourCC) {
  const uint32_t BlockBytes = FourCC[3] == '1' ? 8 : 16;
  auto Put = [](std::vector<uint8_t>& B, size_t At, uint32_t V) {
    for (int I = 0; I < 4; ++I) B[At + I] = uint8_t(V >> (8 * I));
  };
  auto LevelBytes = [&](uint32_t W, uint32_t H) { return size_t((W + 3) / 4) * ((H + 3) / 4) * BlockBytes; };
  std::vector<uint8_t> B(128);
  Put(B, 0, 0x20534444);  // "DDS "
  Put(B, 4, 124);
  Put(B, 8, 0x1007 | 0x80000 | (Levels > 1 ? 0x20000 : 0));  // caps, size, pixel format, linear size
  Put(B, 12, Height);
  Put(B, 16, Width);
  Put(B, 20, uint32_t(LevelBytes(Width, Height)));
  Put(B, 28, Levels > 1 ? Levels : 0);
  Put(B, 76, 32);
  Put(B, 80, 0x4);  // FourCC
  for (int I = 0; I < 4; ++I) B[84 + I] = uint8_t(FourCC[I]);
  Put(B, 108, 0x1000 | (Levels > 1 ? 0x400008 : 0));
  uint32_t W = Width, H = Height;
  for (uint32_t L = 0; L < std::max(Levels, 1u); ++L) {
    const size_t Start = B.size();
    B.resize(Start + LevelBytes(W, H));
    for (size_t K = Start; K < B.size(); ++K) B[K] = uint8_t(K * 13 + K / 256 + 5);
    W = std::max(W / 2, 1u);
    H = std::max(H / 2, 1u);
  }
  return B;
}

inline uint32_t Dword(const std::vector<uint8_t>& B, size_t At) {
  return uint32_t(B[At]) | uint32_t(B[At + 1]) << 8 | uint32_t(B[At + 2]) << 16 | uint32_t(B[At + 3]) << 24;
}

}  // namespace block_textures
