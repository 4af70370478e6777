// PNG rows at speed: the two-thread unfiltering of a frame inflated whole,
// and the fast compression level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "Imaging.h"
#include "Png.h"
#include "PngUnfilter.h"

using namespace imaging;

namespace {

// Unfiltering as the format's definition writes it, one byte at a time.
void ReferenceUnfilter(uint8_t Type, uint8_t* Row, const uint8_t* Prev, int64_t R, int32_t Bpp) {
  for (int64_t I = 0; I < R; ++I) {
    const int A = I >= Bpp ? Row[I - Bpp] : 0, B = Prev[I], C = I >= Bpp ? Prev[I - Bpp] : 0;
    int Predicted = 0;
    if (Type == 1) Predicted = A;
    if (Type == 2) Predicted = B;
    if (Type == 3) Predicted = (A + B) / 2;
    if (Type == 4) {
      const int P = A + B - C, PA = std::abs(P - A), PB = std::abs(P - B), PC = std::abs(P - C);
      Predicted = PA <= PB && PA <= PC ? A : (PB <= PC ? B : C);
    }
    Row[I] = uint8_t(Row[I] + Predicted);
  }
}

// Reverses the bytes of each pixel: a sample order that shows a part of a
// row left in file order.
TReorderPixels Reverser(int32_t Bpp) {
  return [Bpp](uint8_t* P, int64_t Length) {
    for (int64_t I = 0; I + Bpp <= Length; I += Bpp) std::reverse(P + I, P + I + Bpp);
  };
}

// Stored rows (type byte, R bytes) of random filters and bytes; runs of equal
// bytes too, so that the predictors' ties are met.
std::vector<uint8_t> StoredRows(int64_t R, int32_t Height, uint32_t Seed) {
  std::mt19937 Random(Seed);
  std::vector<uint8_t> Stored(size_t((R + 1) * Height));
  for (int32_t Y = 0; Y < Height; ++Y) {
    uint8_t* Row = Stored.data() + (R + 1) * Y;
    Row[0] = uint8_t(Random() % 5);
    const bool Flat = Random() % 4 == 0;
    for (int64_t I = 1; I <= R; ++I) Row[I] = Flat ? uint8_t(I / 97) : uint8_t(Random());
  }
  return Stored;
}

std::vector<uint8_t> ReferenceImage(const std::vector<uint8_t>& Stored, int64_t R, int32_t Height, int32_t Bpp) {
  std::vector<uint8_t> Image(size_t(R * Height)), Zero(size_t(R), 0);
  const TReorderPixels Reorder = Reverser(Bpp);
  for (int32_t Y = 0; Y < Height; ++Y) {
    uint8_t* Row = Image.data() + R * Y;
    std::memcpy(Row, Stored.data() + (R + 1) * Y + 1, size_t(R));
    Reorder(Row, R);
    ReferenceUnfilter(Stored[size_t((R + 1) * Y)], Row, Y == 0 ? Zero.data() : Row - R, R, Bpp);
  }
  return Image;
}

TEST(PngUnfilterRows, SplitAndSerialMatchTheDefinition) {
  // Wide frames of over a MiB go to two threads, the rest to one; every
  // filter distance that has a vector body and those that have none.
  struct TCase {
    int32_t Bpp;
    int64_t Width;
    int32_t Height;
  };
  const TCase Cases[] = {{1, 9000, 130}, {2, 4500, 130}, {3, 3001, 130}, {4, 2250, 130}, {6, 1501, 130},
                         {8, 1125, 130}, {4, 300000, 1},  {3, 1, 5000},  {4, 1100, 2},   {3, 40, 9}};
  for (const TCase& T : Cases) {
    SCOPED_TRACE(testing::Message() << "Bpp " << T.Bpp << ", " << T.Width << " x " << T.Height);
    const int64_t R = T.Width * T.Bpp;
    std::vector<uint8_t> Block = StoredRows(R, T.Height, uint32_t(R + T.Height));
    const std::vector<uint8_t> Expected = ReferenceImage(Block, R, T.Height, T.Bpp);
    UnfilterStoredRows(Block.data(), R, T.Height, T.Bpp, Reverser(T.Bpp));
    Block.resize(size_t(R * T.Height));
    EXPECT_TRUE(Block == Expected);
  }
}

TEST(PngUnfilterRows, UnknownFilterTypeIsRaised) {
  for (int32_t BadRow : {0, 77, 129}) {
    std::vector<uint8_t> Block = StoredRows(12000, 130, 5);
    Block[size_t(12001 * BadRow)] = 5;
    try {
      UnfilterStoredRows(Block.data(), 12000, 130, 4, Reverser(4));
      ADD_FAILURE() << "row " << BadRow << ": no error";
    } catch (const EImagingError& E) {
      EXPECT_NE(std::string(E.what()).find("Unknown row filter type 5"), std::string::npos) << E.what();
    }
  }
}

struct TImages {
  TDynImageDataArray Images;
  TImages() = default;
  TImages(const TImages&) = delete;
  ~TImages() { DisposeImageDataArray(Images); }
};

TPNGFileFormat& PngFormat() {
  InitImaging();
  return *FileFormatByClass<TPNGFileFormat>();
}

std::vector<uint8_t> SavePng(const TDynImageDataArray& Images, int32_t Level) {
  TPNGFileFormat& F = PngFormat();
  F.SetCompressLevel(Level);
  std::vector<uint8_t> Buffer(size_t(Images[0].Size) * 2 + 65536);
  int64_t Size = int64_t(Buffer.size());
  const bool Saved = F.SaveToMemory(Buffer.data(), Size, Images);
  F.SetCompressLevel(5);
  EXPECT_TRUE(Saved);
  Buffer.resize(Saved ? size_t(Size) : 0);
  return Buffer;
}

// Smooth areas, edges and noise: each filter and each search finds work.
TImageData Picture(int32_t W, int32_t H, TImageFormat Format) {
  TImageData Image;
  EXPECT_TRUE(AllocImageData(W, H, Format, Image));
  std::mt19937 Random(uint32_t(W * 31 + H));
  uint8_t* P = static_cast<uint8_t*>(Image.Bits);
  const int64_t RowBytes = Image.Size / H;
  for (int32_t Y = 0; Y < H; ++Y)
    for (int64_t I = 0; I < RowBytes; ++I) {
      const int64_t X = I * W / RowBytes;
      const int Noise = (X / 64 + Y / 64) % 3 == 0 ? int(Random() % 9) : 0;
      P[Y * RowBytes + I] = uint8_t((X < W / 3 ? X + Y : (Y / 40) * 60 + I % 7) + Noise);
    }
  if (Image.Palette)
    for (int K = 0; K < 256; ++K) Image.Palette[K].Color = 0xFF000000u | uint32_t(K * 0x030507);
  return Image;
}

TEST(PngRowsRoundTrip, FastAndDefaultLevelsReadBackExactly) {
  // Large frames cross the strips of the writer and the split of the
  // reader; small, one-row and one-column frames take neither.
  struct TCase {
    TImageFormat Format;
    int32_t W, H;
  };
  const TCase Cases[] = {{ifA8R8G8B8, 1500, 400}, {ifR8G8B8, 2000, 300},      {ifA16R16G16B16, 700, 300},
                         {ifR16G16B16, 900, 200}, {ifGray8, 5000, 300},       {ifA8Gray8, 3000, 200},
                         {ifGray16, 2600, 250},   {ifIndex8, 3000, 400},      {ifA8R8G8B8, 40000, 1},
                         {ifR8G8B8, 1, 3000},     {ifA16R16G16B16, 3, 5}};
  for (const TCase& T : Cases) {
    for (int32_t Level : {1, 5}) {
      SCOPED_TRACE(testing::Message() << FormatDisplayName(T.Format) << " " << T.W << " x " << T.H << ", level "
                                      << Level);
      TImages Source, Back;
      Source.Images.push_back(Picture(T.W, T.H, T.Format));
      std::vector<uint8_t> File = SavePng(Source.Images, Level);
      ASSERT_FALSE(File.empty());
      ASSERT_TRUE(PngFormat().LoadFromMemory(File.data(), int32_t(File.size()), Back.Images));
      ASSERT_EQ(Back.Images.size(), 1u);
      const TImageData &A = Source.Images[0], &B = Back.Images[0];
      ASSERT_EQ(B.Format, A.Format);
      ASSERT_EQ(B.Size, A.Size);
      EXPECT_EQ(std::memcmp(A.Bits, B.Bits, size_t(A.Size)), 0);
    }
  }
}

TEST(PngRowsRoundTrip, FastLevelStaysNearTheDefaultOnSmoothRows) {
  // The fast level trades size for time, within reason: on rows that filter
  // well it stays within half again of the default's size.
  TImages Source;
  Source.Images.push_back(Picture(1500, 400, ifA8R8G8B8));
  const size_t Fast = SavePng(Source.Images, 1).size(), Default = SavePng(Source.Images, 5).size();
  EXPECT_LE(Default, Fast);
  EXPECT_LE(Fast, Default * 3 / 2);
}

TEST(PngRowsRoundTrip, TruncatedLargeStreamFailsOrKeepsItsRows) {
  // A cut stream cannot be inflated whole, so it never reaches the split
  // unfiltering: it is read as a stream, which reports the cut or keeps the
  // rows before it.
  TImages Source;
  Source.Images.push_back(Picture(1500, 400, ifA8R8G8B8));
  std::vector<uint8_t> File = SavePng(Source.Images, 5);
  // Cut the image data chunk in half, keeping the file's chunk structure.
  const size_t IdatStart = 8 + 25 + 8;
  ASSERT_EQ(std::memcmp(&File[IdatStart - 4], "IDAT", 4), 0);
  const uint32_t Length = uint32_t(File[IdatStart - 8]) << 24 | uint32_t(File[IdatStart - 7]) << 16 |
                          uint32_t(File[IdatStart - 6]) << 8 | File[IdatStart - 5];
  File.resize(IdatStart + Length / 2);
  TImages Back;
  try {
    if (!PngFormat().LoadFromMemory(File.data(), int32_t(File.size()), Back.Images)) return;
    const TImageData &A = Source.Images[0], &B = Back.Images[0];
    ASSERT_EQ(B.Size, A.Size);
    const int64_t RowBytes = A.Size / A.Height;
    EXPECT_EQ(std::memcmp(A.Bits, B.Bits, size_t(RowBytes * 10)), 0);
  } catch (const EImagingError&) {
  }
}

}  // namespace
