// Loading test files and comparing a decode with a reference decode made by
// an independent decoder (stored as PAM next to the file, at the picture's
// own depth: GRAYSCALE, GRAYSCALE_ALPHA, RGB or RGB_ALPHA).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "Imaging.h"
#include "TestFiles.h"

namespace testref {

using namespace imaging;

struct TImages {
  TDynImageDataArray A;
  TImages() = default;
  TImages(const TImages&) = delete;
  ~TImages() { DisposeImageDataArray(A); }
  TImageData& operator[](size_t I) { return A[I]; }
};

inline std::vector<uint8_t> DataFile(const std::string& Name) {
  return ReadBytes(std::filesystem::path(TEST_DATA_DIR) / Name);
}

inline std::vector<uint8_t> PixelBytes(const TImageData& Image) {
  const uint8_t* P = static_cast<const uint8_t*>(Image.Bits);
  return std::vector<uint8_t>(P, P + Image.Size);
}

// Image as 8-bit ARGB (blue first) after the library's own conversion.
inline std::vector<uint8_t> AsArgb(const TImageData& Image) {
  TImageData Copy;
  EXPECT_TRUE(DuplicateImageData(Image, Copy));
  EXPECT_TRUE(ConvertImageData(Copy, ifA8R8G8B8));
  std::vector<uint8_t> Result = PixelBytes(Copy);
  DisposeImageData(Copy);
  return Result;
}

// Compares the first image of a file with its reference. Colour channels may
// differ by ColourTolerance; alpha is compared only when the reference has
// an alpha channel (some references drop alpha the file does carry).
inline void ExpectMatchesReference(const TImageData& Image, const std::string& Reference, int ColourTolerance) {
  SCOPED_TRACE(Reference);
  const std::vector<uint8_t> RefFile = DataFile(Reference);
  TImages Ref;
  ASSERT_TRUE(LoadImageArrayFromMemory(RefFile.data(), int32_t(RefFile.size()), Ref.A));
  ASSERT_EQ(Image.Width, Ref[0].Width);
  ASSERT_EQ(Image.Height, Ref[0].Height);
  TImageFormatInfo RefInfo;
  ASSERT_TRUE(QueryFormatInfo(Ref[0].Format, RefInfo));
  const std::vector<uint8_t> Ours = AsArgb(Image), Theirs = AsArgb(Ref[0]);
  int MaxColour = 0, MaxAlpha = 0;
  for (size_t I = 0; I < Ours.size(); I += 4) {
    for (size_t C = 0; C < 3; ++C) MaxColour = std::max(MaxColour, std::abs(Ours[I + C] - Theirs[I + C]));
    if (RefInfo.HasAlphaChannel) MaxAlpha = std::max(MaxAlpha, std::abs(Ours[I + 3] - Theirs[I + 3]));
  }
  EXPECT_LE(MaxColour, ColourTolerance);
  EXPECT_EQ(MaxAlpha, 0);
}

}  // namespace testref
