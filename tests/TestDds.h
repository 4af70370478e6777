// Building and loading DDS files in memory, for the DDS reader's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Imaging.h"
#include "Dds.h"

namespace dds_test {

using namespace imaging;

inline void Put32(std::vector<uint8_t>& B, size_t Offset, uint32_t V) {
  for (int I = 0; I < 4; ++I) B[Offset + I] = uint8_t(V >> (8 * I));
}

inline uint32_t Get32(const std::vector<uint8_t>& B, size_t Offset) {
  return uint32_t(B[Offset]) | uint32_t(B[Offset + 1]) << 8 | uint32_t(B[Offset + 2]) << 16 |
         uint32_t(B[Offset + 3]) << 24;
}

// Byte k of a built file's data: every surface's bytes tell where in the
// file they came from.
inline uint8_t DataByte(size_t K) { return uint8_t(K * 7 + K / 251 + 1); }

inline TDDSFileFormat& Dds() {
  InitImaging();
  TDDSFileFormat* F = FileFormatByClass<TDDSFileFormat>();
  EXPECT_NE(F, nullptr);
  return *F;
}

// Owns the loaded images.
struct TImages {
  TDynImageDataArray A;
  ~TImages() { DisposeImageDataArray(A); }
  size_t size() const { return A.size(); }
  TImageData& operator[](size_t I) { return A[I]; }
};

inline bool Load(std::vector<uint8_t> Bytes, TImages& Out) {
  return Dds().LoadFromMemory(Bytes.data(), int32_t(Bytes.size()), Out.A, false);
}

// A file of tests/data.
inline std::vector<uint8_t> ReadFile(const std::string& Name) {
  std::ifstream F(std::string(TEST_DATA_DIR) + "/" + Name, std::ios::binary);
  EXPECT_TRUE(F.good()) << Name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(F), {});
}

}  // namespace dds_test
