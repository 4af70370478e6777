// Block textures whose sides are not multiples of 4: the record stores whole
// blocks, and the texture's own size reaches every output (decoded pixels,
// headers, saved files, mip levels).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TestBlockTextures.h"
#include "TestDds.h"

namespace {

using namespace imaging;
using namespace dds_test;
using block_textures::MakeBlockDds;

struct TSize {
  int32_t Width, Height;
  // The defaulted == and the operator<< below let EXPECT_EQ compare sizes and print them when a
  // check fails.
  bool operator==(const TSize&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const TSize& S) { return Out << S.Width << "x" << S.Height; }

TSize PictureOf(const TImageData& Image) { return {ImageVisibleWidth(Image), ImageVisibleHeight(Image)}; }

// The textures of these tests: two single-level ones and one whose levels go
// below a block in height long before they do in width.
struct TTextureCase {
  const char* Name;
  // LevelSizes halve each side, rounding down but never below 1. 512x64 has ten levels, and the
  // height reaches 1 at 8x1 while the width keeps halving.
  uint32_t Width, Height, Levels;
  const char* FourCC;
  std::vector<TSize> LevelSizes;
};

const TTextureCase TextureCases[] = {
    {"123x77 DXT1", 123, 77, 1, "DXT1", {{123, 77}}},
    {"123x77 DXT5", 123, 77, 1, "DXT5", {{123, 77}}},
    {"512x64 DXT5 mips",
     512,
     64,
     10,
     "DXT5",
     {{512, 64}, {256, 32}, {128, 16}, {64, 8}, {32, 4}, {16, 2}, {8, 1}, {4, 1}, {2, 1}, {1, 1}}},
};

std::vector<uint8_t> SaveAll(const TDynImageDataArray& Images, int32_t MipMaps) {
  // Pushed options keep these DDS settings from leaking into later tests. The save is 2D, not a
  // cube map or a volume, with depth 1 and the given number of mip levels. Size goes in as the
  // capacity and comes back as the bytes written.
  PushOptionValues();
  SetOptionValue(OptionDDSSaveCubeMap, 0);
  SetOptionValue(OptionDDSSaveVolume, 0);
  SetOptionValue(OptionDDSSaveMipMapCount, MipMaps);
  SetOptionValue(OptionDDSSaveDepth, 1);
  std::vector<uint8_t> Buf(1 << 20);
  int64_t Size = int64_t(Buf.size());
  EXPECT_TRUE(Dds().SaveToMemory(Buf.data(), Size, Images, false));
  PopOptionValues();
  Buf.resize(size_t(Size));
  return Buf;
}

// Raw record bytes, including block padding, so block data can be compared byte for byte.
std::vector<uint8_t> PixelsOf(const TImageData& Image) {
  const auto* P = static_cast<const uint8_t*>(Image.Bits);
  return std::vector<uint8_t>(P, P + Image.Size);
}

// A Width x Height ARGB picture that differs in every pixel and channel.
void MakePicture(int32_t Width, int32_t Height, TImageData& Image) {
  ASSERT_TRUE(AllocImageData(Width, Height, ifA8R8G8B8, Image));
  auto* P = static_cast<uint8_t*>(Image.Bits);
  // I * 7 + I / 97 makes neighbouring bytes differ and shifts the pattern every 97 bytes.
  for (int32_t I = 0; I < Image.Size; ++I) P[I] = uint8_t(I * 7 + I / 97);
}

// ---------------------------------------------------------------------------
// The record

TEST(TrueSize, PictureSizeOfARecord) {
  struct TCase {
    const char* What;
    TImageFormat Format;
    int32_t Width, Height, VisibleWidth, VisibleHeight;
    TSize Picture;
  } Cases[] = {
      {"no picture size: the storage", ifDXT1, 124, 80, 0, 0, {124, 80}},
      {"inside the last block", ifDXT1, 124, 80, 123, 77, {123, 77}},
      {"one side only", ifATI1N, 8, 8, 0, 5, {8, 5}},
      {"a whole block less: not this storage's picture", ifDXT5, 124, 80, 120, 76, {124, 80}},
      {"larger than the storage", ifDXT1, 124, 80, 125, 81, {124, 80}},
      {"an ordinary format's storage is its picture", ifA8R8G8B8, 124, 80, 123, 77, {124, 80}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TImageData Image;
    Image.Format = C.Format;
    Image.Width = C.Width;
    Image.Height = C.Height;
    Image.VisibleWidth = C.VisibleWidth;
    Image.VisibleHeight = C.VisibleHeight;
    EXPECT_EQ(PictureOf(Image), C.Picture);
  }

  // Allocation knows only the storage; the picture is recorded on it, kept
  // by copies, and left at 0 where it fills the storage.
  TImageDataOwner Block, Copy;
  // Allocation rounds 123x77 up to whole blocks, 124x80, and records no picture size.
  ASSERT_TRUE(AllocImageData(123, 77, ifDXT1, *Block));
  EXPECT_EQ((TSize{Block->Width, Block->Height}), (TSize{124, 80}));
  EXPECT_EQ(Block->VisibleWidth, 0);
  // A height equal to the storage's is recorded as 0, so only the width is kept.
  SetImageVisibleSize(*Block, 123, 80);
  EXPECT_EQ(Block->VisibleWidth, 123);
  EXPECT_EQ(Block->VisibleHeight, 0);
  ASSERT_TRUE(DuplicateImageData(*Block, *Copy));
  EXPECT_EQ(PictureOf(*Copy), (TSize{123, 80}));
  // 120 is a whole block below 124, and a plain format has no padding, so both requests must raise
  // an assertion.
  EXPECT_THROW(SetImageVisibleSize(*Block, 120, 80), EImagingAssertion);
  TImageDataOwner Plain;
  ASSERT_TRUE(AllocImageData(10, 10, ifA8R8G8B8, *Plain));
  EXPECT_THROW(SetImageVisibleSize(*Plain, 9, 10), EImagingAssertion);
}

// ---------------------------------------------------------------------------
// DDS: loading, describing and saving

TEST(TrueSize, DdsLevelsHaveTheTexturesOwnSizes) {
  const std::string Path =
      (std::filesystem::temp_directory_path() / ("true-size-" + std::to_string(getpid()) + ".dds")).string();
  for (const TTextureCase& C : TextureCases) {
    SCOPED_TRACE(C.Name);
    const std::vector<uint8_t> File = MakeBlockDds(C.Width, C.Height, C.Levels, C.FourCC);
    TImages Images;
    ASSERT_TRUE(Load(File, Images));
    ASSERT_EQ(Images.size(), C.LevelSizes.size());
    for (size_t L = 0; L < Images.size(); ++L) {
      EXPECT_EQ(PictureOf(Images[L]), C.LevelSizes[L]) << "level " << L;
      // Stored as whole blocks, as the format's records always are.
      EXPECT_EQ(Images[L].Width % 4, 0);
      EXPECT_EQ(Images[L].Height % 4, 0);
    }

    // The headers alone tell the same sizes.
    { std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(File.data()), File.size()); }
    TImageHeaders Headers;
    ASSERT_TRUE(Dds().LoadHeadersFromFile(Path, Headers));
    ASSERT_EQ(Headers.size(), C.LevelSizes.size());
    for (size_t L = 0; L < Headers.size(); ++L)
      EXPECT_EQ((TSize{Headers[L].Width, Headers[L].Height}), C.LevelSizes[L]) << "level " << L;
  }
  std::filesystem::remove(Path);
}

TEST(TrueSize, DdsToDdsKeepsTheHeaderAndTheData) {
  struct TFile {
    const char* Name;
    std::vector<uint8_t> Bytes;
  };
  std::vector<TFile> Files;
  for (const TTextureCase& C : TextureCases)
    Files.push_back({C.Name, MakeBlockDds(C.Width, C.Height, C.Levels, C.FourCC)});
  // A real file of 129x66 pixels with 8 levels is checked alongside the generated textures.
  Files.push_back({"DX9_BC3_UNORM.dds (129x66, 8 levels)", ReadFile("DX9_BC3_UNORM.dds")});
  for (const TFile& F : Files) {
    SCOPED_TRACE(F.Name);
    TImages Images;
    ASSERT_TRUE(Load(F.Bytes, Images));
    // The mip count comes from the format's last load, which is this file's load just above.
    const std::vector<uint8_t> Saved = SaveAll(Images.A, Dds().LoadedMipMapCount());
    // Height, width, linear size and mipmap count as they were; every level's
    // blocks as they were.
    for (size_t At : {12, 16, 20, 28}) EXPECT_EQ(Get32(Saved, At), Get32(F.Bytes, At)) << "byte " << At;
    ASSERT_EQ(Saved.size(), F.Bytes.size());
    // 128 is the 4-byte magic plus the 124-byte header. Everything after that, every level's block
    // data, must come out identical.
    EXPECT_TRUE(std::equal(Saved.begin() + 128, Saved.end(), F.Bytes.begin() + 128));
    TImages Again;
    ASSERT_TRUE(Load(Saved, Again));
    ASSERT_EQ(Again.size(), Images.size());
    for (size_t L = 0; L < Again.size(); ++L)
      EXPECT_EQ(PictureOf(Again[L]), PictureOf(Images[L])) << "level " << L;
  }
}

// ---------------------------------------------------------------------------
// Conversions, mip levels and geometry

TEST(TrueSize, DecodingCropsThePaddingAndEncodingPadsThePicture) {
  TImages Images;
  ASSERT_TRUE(Load(MakeBlockDds(123, 77, 1, "DXT1"), Images));
  // The storage decoded whole, as the reference for the picture's pixels.
  TImageDataOwner Storage;
  ASSERT_TRUE(DuplicateImageData(Images[0], *Storage));
  // With the picture size cleared, the conversion decodes the whole 124x80 storage, which serves
  // as the reference.
  Storage->VisibleWidth = Storage->VisibleHeight = 0;
  ASSERT_TRUE(ConvertImageData(*Storage, ifA8R8G8B8));
  ASSERT_EQ((TSize{Storage->Width, Storage->Height}), (TSize{124, 80}));
  // Each of the 77 picture rows, 123 pixels long, must equal the start of the matching storage row
  // of 124 pixels. The strides differ: 123 * 4 against 124 * 4 bytes.
  auto ExpectTopLeftOfStorage = [&](const TImageData& Picture) {
    ASSERT_EQ(Picture.Format, ifA8R8G8B8);
    ASSERT_EQ((TSize{Picture.Width, Picture.Height}), (TSize{123, 77}));
    EXPECT_EQ(Picture.VisibleWidth, 0);
    for (int32_t Y = 0; Y < 77; ++Y)
      ASSERT_EQ(std::memcmp(static_cast<const uint8_t*>(Picture.Bits) + Y * 123 * 4,
                            static_cast<const uint8_t*>(Storage->Bits) + Y * 124 * 4, 123 * 4),
                0)
          << "row " << Y;
  };

  TImageDataOwner Converted;
  ASSERT_TRUE(ConvertImageDataTo(Images[0], ifA8R8G8B8, *Converted));
  ExpectTopLeftOfStorage(*Converted);
  TImageDataOwner InPlace;
  ASSERT_TRUE(DuplicateImageData(Images[0], *InPlace));
  ASSERT_TRUE(ConvertImageData(*InPlace, ifA8R8G8B8));
  ExpectTopLeftOfStorage(*InPlace);

  // Block to block and ordinary to block: whole-block storage, the picture
  // unchanged in size.
  TImageDataOwner Dxt5;
  // Block to block keeps 124x80 storage and the 123x77 picture. Converting to gray gives plain
  // storage of exactly the picture size.
  ASSERT_TRUE(ConvertImageDataTo(Images[0], ifDXT5, *Dxt5));
  EXPECT_EQ((TSize{Dxt5->Width, Dxt5->Height}), (TSize{124, 80}));
  EXPECT_EQ(PictureOf(*Dxt5), (TSize{123, 77}));
  ASSERT_TRUE(ConvertImageData(*InPlace, ifATI1N));
  EXPECT_EQ(PictureOf(*InPlace), (TSize{123, 77}));
  ASSERT_TRUE(ConvertImageData(*InPlace, ifGray8));
  EXPECT_EQ((TSize{InPlace->Width, InPlace->Height}), (TSize{123, 77}));
}

TEST(TrueSize, MipMapChainHalvesThePicture) {
  TImages Images;
  Images.A.resize(1);
  MakePicture(123, 77, Images[0]);
  ASSERT_TRUE(ConvertImageData(Images[0], ifDXT1));
  ASSERT_TRUE(BuildMipMapChain(Images.A));
  // Each level halves the picture, rounding down: 123 becomes 61, 30, 15, 7, 3, 1 and 77 becomes
  // 38, 19, 9, 4, 2, 1. That makes seven levels.
  const std::vector<TSize> Expected = {{123, 77}, {61, 38}, {30, 19}, {15, 9}, {7, 4}, {3, 2}, {1, 1}};
  ASSERT_EQ(Images.size(), Expected.size());
  for (size_t L = 0; L < Expected.size(); ++L) {
    EXPECT_EQ(Images[L].Format, ifDXT1);
    EXPECT_EQ(PictureOf(Images[L]), Expected[L]) << "level " << L;
  }
  // Written as a 123x77 texture of seven levels, which loads back level for
  // level.
  const std::vector<uint8_t> File = SaveAll(Images.A, int32_t(Expected.size()));
  // The header stores the picture size, 123x77, not the 124x80 block storage.
  EXPECT_EQ(Get32(File, 12), 77u);
  EXPECT_EQ(Get32(File, 16), 123u);
  EXPECT_EQ(Get32(File, 28), 7u);
  TImages Back;
  ASSERT_TRUE(Load(File, Back));
  ASSERT_EQ(Back.size(), Expected.size());
  for (size_t L = 0; L < Expected.size(); ++L) {
    EXPECT_EQ(PictureOf(Back[L]), Expected[L]) << "level " << L;
    // Raw block bytes, padding included, must come back unchanged at every level.
    EXPECT_EQ(PixelsOf(Back[L]), PixelsOf(Images[L])) << "level " << L;
  }
}

TEST(TrueSize, GeometryWorksOnThePicture) {
  TImageDataOwner Source;
  MakePicture(123, 77, *Source);
  TImageDataOwner Block;
  ASSERT_TRUE(ConvertImageDataTo(*Source, ifDXT1, *Block));

  // Flipped: the picture's last row comes first, not a padding row.
  TImageDataOwner Flipped, Expected;
  ASSERT_TRUE(DuplicateImageData(*Block, *Flipped));
  ASSERT_TRUE(FlipImageData(*Flipped));
  EXPECT_EQ(PictureOf(*Flipped), (TSize{123, 77}));
  ASSERT_TRUE(ConvertImageDataTo(*Block, ifA8R8G8B8, *Expected));
  ASSERT_TRUE(FlipImageData(*Expected));
  ASSERT_TRUE(ConvertImageData(*Flipped, ifA8R8G8B8));
  ASSERT_TRUE(ConvertImageData(*Expected, ifDXT1));
  ASSERT_TRUE(ConvertImageData(*Expected, ifA8R8G8B8));
  EXPECT_EQ(PixelsOf(*Flipped), PixelsOf(*Expected));

  struct TCase {
    const char* What;
    std::function<bool(TImageData&)> Operation;
    TSize Picture;
  } Cases[] = {
      {"quarter turn", [](TImageData& I) { return RotateImageData(I, 90); }, {77, 123}},
      {"resize", [](TImageData& I) { return ResizeImageData(I, 50, 30, rfBilinear); }, {50, 30}},
      {"resize to the storage's size",
       [](TImageData& I) { return ResizeImageData(I, 124, 80, rfNearest); },
       {124, 80}},
      {"mirror", [](TImageData& I) { return MirrorImageData(I); }, {123, 77}},
      // Rectangles reach the storage's padding: clipped to the picture.
      {"fill",
       [](TImageData& I) {
         const uint32_t C = 0xFF00FF00;
         // The rectangle reaches into the padding, but only the 123x77 picture may be drawn on.
         return FillImageDataRect(I, 0, 0, 124, 80, &C);
       },
       {123, 77}},
      {"copy", [&](TImageData& I) { return CopyImageDataRect(*Source, 0, 0, 124, 80, I, 1, 1); }, {123, 77}},
      {"stretch",
       [&](TImageData& I) { return StretchImageDataRect(*Source, 0, 0, 124, 80, I, 0, 0, 248, 160, rfBilinear); },
       {123, 77}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TImageDataOwner Image;
    ASSERT_TRUE(DuplicateImageData(*Block, *Image));
    ASSERT_TRUE(C.Operation(*Image));
    EXPECT_EQ(Image->Format, ifDXT1);
    EXPECT_EQ(PictureOf(*Image), C.Picture);
    // After any operation the storage must be the picture rounded up to whole blocks; for example,
    // 50x30 is stored as 52x32 and 77x123 as 80x124.
    EXPECT_EQ(Image->Width, (C.Picture.Width + 3) / 4 * 4);
    EXPECT_EQ(Image->Height, (C.Picture.Height + 3) / 4 * 4);
  }
}

}  // namespace
