// Rules every reader keeps: data far shorter than the header declares is
// refused before anything is allocated, slightly short data loads with the
// loss reported; and the decoder cases that files in the wild depend on
// (bit-field bitmaps, palettized and luminance DDS, Netpbm headers).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Bmp.h"
#include "Dds.h"
#include "Gif.h"
#include "Imaging.h"
#include "Jpeg.h"
#include "Png.h"
#include "PortableMaps.h"
#include "Targa.h"
#include "TestReferenceDecode.h"

using namespace imaging;
using testref::DataFile;
using testref::PixelBytes;
using testref::TImages;

namespace {

using TBytes = std::vector<uint8_t>;

void Le16(TBytes& B, uint32_t V) {
  for (int I = 0; I < 2; ++I) B.push_back(uint8_t(V >> (8 * I)));
}
void Le32(TBytes& B, uint32_t V) {
  for (int I = 0; I < 4; ++I) B.push_back(uint8_t(V >> (8 * I)));
}
void Be32(TBytes& B, uint32_t V) {
  for (int I = 3; I >= 0; --I) B.push_back(uint8_t(V >> (8 * I)));
}
void Text(TBytes& B, const std::string& S) { B.insert(B.end(), S.begin(), S.end()); }

template <class T>
T& Format() {
  InitImaging();
  return *FileFormatByClass<T>();
}

// A bitmap with a 56-byte info header (masks red, green, blue, alpha) and
// Data as its pixels.
TBytes Bitmap(int32_t Width, int32_t Height, uint16_t BitCount, uint32_t Compression, const uint32_t (&Masks)[4],
              const TBytes& Data) {
  TBytes B = {'B', 'M'};
  Le32(B, uint32_t(14 + 56 + Data.size()));
  Le32(B, 0);
  Le32(B, 14 + 56);
  Le32(B, 56);
  Le32(B, uint32_t(Width));
  Le32(B, uint32_t(Height));
  Le16(B, 1);
  Le16(B, BitCount);
  Le32(B, Compression);
  for (int I = 0; I < 5; ++I) Le32(B, 0);
  for (uint32_t M : Masks) Le32(B, M);
  B.insert(B.end(), Data.begin(), Data.end());
  return B;
}

// A legacy DDS header of Width x Height with the given pixel format block,
// then Data.
TBytes Dds(uint32_t Width, uint32_t Height, uint32_t Flags, uint32_t PitchOrLinearSize, uint32_t PfFlags,
           uint32_t FourCC, uint32_t BitCount, const uint32_t (&Masks)[4], const TBytes& Data, uint32_t MipMaps = 0) {
  TBytes B;
  Le32(B, DDSMagic);
  Le32(B, 124);
  Le32(B, DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT | Flags | (MipMaps ? DDSD_MIPMAPCOUNT : 0));
  Le32(B, Height);
  Le32(B, Width);
  Le32(B, PitchOrLinearSize);
  Le32(B, 0);
  Le32(B, MipMaps);
  B.resize(76, 0);
  Le32(B, 32);
  Le32(B, PfFlags);
  Le32(B, FourCC);
  Le32(B, BitCount);
  for (uint32_t M : Masks) Le32(B, M);
  Le32(B, DDSCAPS_TEXTURE);
  B.resize(128, 0);
  B.insert(B.end(), Data.begin(), Data.end());
  return B;
}

void AddPngChunk(TBytes& File, const char* Type, const TBytes& Data) {
  Be32(File, uint32_t(Data.size()));
  File.insert(File.end(), Type, Type + 4);
  File.insert(File.end(), Data.begin(), Data.end());
  Be32(File, 0);  // the reader does not verify checksums
}

// Loads Bytes through Format with a context of its own; the warnings come
// back in Warnings.
bool LoadWith(TImageFileFormat& Format, TBytes Bytes, TImages& Out, std::vector<std::string>* Warnings = nullptr) {
  TImagingContext Context;
  const bool Ok = Format.LoadFromMemory(Context, Bytes.data(), int64_t(Bytes.size()), Out.A);
  if (Warnings != nullptr) *Warnings = Context.Info.Warnings;
  return Ok;
}

std::string LoadError(TImageFileFormat& Format, const TBytes& Bytes) {
  TImages Out;
  try {
    LoadWith(Format, Bytes, Out);
  } catch (const EImagingError& E) {
    EXPECT_TRUE(Out.A.empty());
    return E.what();
  }
  return "loaded";
}

}  // namespace

// ---------------------------------------------------------------------------
// Short data

// The files of the attack on the readers: a few bytes whose headers claim
// hundreds of megabytes. Each is refused by the short-data rule (the message
// names what the header declares and what the file holds) before any pixel
// memory is taken. Every claim fits the default memory budget, so only the
// rule stops them.
TEST(ReaderRules, TinyFilesWithHugeClaimsAreRefusedBeforeAllocating) {
  struct TCase {
    const char* Name;
    TImageFileFormat* Format;
    TBytes File;
    const char* Message;
  };
  std::vector<TCase> Cases;

  Cases.push_back({"BMP 16384 x -16384, 24-bit, 154 bytes", &Format<TBitmapFileFormat>(),
                   Bitmap(16384, -16384, 24, 0, {0, 0, 0, 0}, TBytes(84, 7)),
                   "Bitmap header declares 805306368 bytes of pixel data, but the file holds only 84 bytes."});

  TBytes Tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0x40, 24, 32};
  Tga.resize(118, 9);
  Cases.push_back({"TGA 16384 x 16384, 118 bytes", &Format<TTargaFileFormat>(), Tga,
                   "Targa header declares 805306368 bytes of pixel data, but the file holds only 100 bytes."});
  TBytes Rle = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0x40, 24, 32, 0xFF, 1, 2, 3};
  Cases.push_back({"RLE TGA 16384 x 16384, 22 bytes", &Format<TTargaFileFormat>(), Rle,
                   "Targa header declares 268435456 pixels, but the file holds only 128 pixels."});

  // hopper_gray.jpg (128 x 128) with a frame header that says 30000 x 30000.
  TBytes Jpeg = DataFile("hopper_gray.jpg");
  for (size_t I = 0; I + 8 < Jpeg.size(); ++I)
    if (Jpeg[I] == 0xFF && Jpeg[I + 1] == 0xC0) {
      Jpeg[I + 5] = Jpeg[I + 7] = 30000 >> 8;
      Jpeg[I + 6] = Jpeg[I + 8] = 30000 & 0xFF;
      break;
    }
  Cases.push_back({"JPEG 30000 x 30000", &Format<TJpegFileFormat>(), Jpeg,
                   "JPEG header declares 30000x30000 pixels, which take at least"});

  TBytes Gif;
  Text(Gif, "GIF89a");
  Le16(Gif, 16384);
  Le16(Gif, 16384);
  Gif.insert(Gif.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x2C, 0, 0, 0, 0});
  Le16(Gif, 16384);
  Le16(Gif, 16384);
  Gif.insert(Gif.end(), {0, 2, 3, 0x84, 0x8F, 0x01, 0, 0x3B});
  Cases.push_back({"GIF frame 16384 x 16384", &Format<TGIFFileFormat>(), Gif,
                   "GIF frame header declares 16384x16384 pixels, which take at least"});

  // A deflate stream gives at most 1032 bytes for each of its bytes: 30 KB
  // cannot hold the 900 MB of rows of a 30000 x 30000 gray image.
  TBytes Png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  TBytes Ihdr;
  Be32(Ihdr, 30000);
  Be32(Ihdr, 30000);
  Ihdr.insert(Ihdr.end(), {8, 0, 0, 0, 0});
  AddPngChunk(Png, "IHDR", Ihdr);
  AddPngChunk(Png, "IDAT", TBytes(30000, 0));
  AddPngChunk(Png, "IEND", {});
  Cases.push_back({"PNG 30000 x 30000, 30 KB of data", &Format<TPNGFileFormat>(), Png,
                   "PNG header declares 30000x30000 pixels, which take at least 872122 bytes of coded data, but "
                   "the file holds only 30000 bytes."});

  TBytes Pgm;
  Text(Pgm, "P5\n16384 16384\n255\n");
  Pgm.resize(Pgm.size() + 50, 1);
  Cases.push_back({"PGM 16384 x 16384", &Format<TPGMFileFormat>(), Pgm,
                   "Portable map header declares 268435456 bytes of pixel data, but the file holds only 50 bytes."});

  // The pitch field's 4 cannot be true of 16384 pixels of 4 bytes: the
  // data is judged by the format's own row size.
  Cases.push_back({"DDS 16384 x 16384 A8R8G8B8 with a pitch of 4", &Format<TDDSFileFormat>(),
                   Dds(16384, 16384, DDSD_PITCH, 4, DDPF_RGB | DDPF_ALPHAPIXELS, 0, 32,
                       {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, TBytes(900000, 5)),
                   "DDS header declares 1073741824 bytes of pixel data, but the file holds only 900000 bytes."});

  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Error = LoadError(*C.Format, C.File);
    EXPECT_NE(Error.find(C.Message), std::string::npos) << Error;
  }
}

// Slightly short data loads, the missing part zero, and says so; the
// formats not covered by their own tests are here.
TEST(ReaderRules, SlightlyShortDataLoadsWithAWarning) {
  // A 16 x 4 DXT5 texture: four blocks, the last 10 of their 64 bytes
  // missing.
  TBytes Blocks(54, 0xFF);
  TImages Dxt;
  std::vector<std::string> Warnings;
  ASSERT_TRUE(LoadWith(Format<TDDSFileFormat>(),
                       Dds(16, 4, DDSD_LINEARSIZE, 64, DDPF_FOURCC, 0x35545844 /* DXT5 */, 0, {0, 0, 0, 0}, Blocks),
                       Dxt, &Warnings));
  EXPECT_EQ(Warnings, std::vector<std::string>{"DDS data is short: the header declares 64 bytes of pixel data, but "
                                               "the file holds only 54 bytes; the missing part is zero."});

  // A binary PGM missing its last row.
  TBytes Pgm;
  Text(Pgm, "P5\n2 3\n255\n");
  Pgm.insert(Pgm.end(), {1, 2, 3, 4});
  TImages Gray;
  ASSERT_TRUE(LoadWith(Format<TPGMFileFormat>(), Pgm, Gray, &Warnings));
  EXPECT_EQ(PixelBytes(Gray[0]), (TBytes{1, 2, 3, 4, 0, 0}));
  EXPECT_EQ(Warnings, std::vector<std::string>{"Portable map data is short: the header declares 6 bytes of pixel "
                                               "data, but the file holds only 4 bytes; the missing part is zero."});

  // A plain PPM missing its last sample; one missing more than half.
  TImages Plain;
  TBytes Ppm;
  Text(Ppm, "P3 2 1 255 1 2 3 4 5");
  ASSERT_TRUE(LoadWith(Format<TPPMFileFormat>(), Ppm, Plain, &Warnings));
  EXPECT_EQ(PixelBytes(Plain[0]), (TBytes{3, 2, 1, 0, 5, 4}));
  ASSERT_EQ(Warnings.size(), 1u);
  EXPECT_NE(Warnings[0].find("declares 6 samples, but the file holds only 5 samples"), std::string::npos);
  TBytes FarShort;
  Text(FarShort, "P3 2 2 255 1 2 3 4 5");
  const std::string Error = LoadError(Format<TPPMFileFormat>(), FarShort);
  EXPECT_NE(Error.find("but the file holds only"), std::string::npos) << Error;
}

// Run-length bitmaps are judged by the pixels their commands reach.
TEST(ReaderRules, CutRunLengthBitmapsFollowTheRule) {
  // 4 x 2 RLE8: a run of four 9s ends the bottom row; the next row gets a
  // run of two 8s, then the data ends without its end-of-bitmap command.
  TImages I;
  std::vector<std::string> Warnings;
  ASSERT_TRUE(
      LoadWith(Format<TBitmapFileFormat>(), Bitmap(4, 2, 8, 1, {0, 0, 0, 0}, {4, 9, 0, 0, 2, 8}), I, &Warnings));
  EXPECT_EQ(PixelBytes(I[0]), (TBytes{8, 8, 0, 0, 9, 9, 9, 9}));
  EXPECT_EQ(Warnings, std::vector<std::string>{"Bitmap data is short: the header declares 8 pixels, but the file "
                                               "holds only 6 pixels; the missing part is zero."});
  // An end-of-bitmap command accounts for every pixel: nothing is missing.
  TImages Ended;
  ASSERT_TRUE(LoadWith(Format<TBitmapFileFormat>(), Bitmap(4, 2, 8, 1, {0, 0, 0, 0}, {2, 9, 0, 1}), Ended,
                       &Warnings));
  EXPECT_TRUE(Warnings.empty());
  const std::string Error = LoadError(Format<TBitmapFileFormat>(), Bitmap(4, 2, 8, 1, {0, 0, 0, 0}, {3, 9}));
  EXPECT_NE(Error.find("Bitmap header declares 8 pixels, but the file holds only 3 pixels."), std::string::npos)
      << Error;
}

// ---------------------------------------------------------------------------
// Bitmaps: bit fields of any contiguous layout

TEST(ReaderRules, BitmapBitFieldsOfAnyLayoutScaleToEightBits) {
  struct TCase {
    const char* Name;
    uint16_t BitCount;
    uint32_t Masks[4];  // red, green, blue, alpha
    uint32_t Pixel;
    uint8_t Expected[4];  // blue, green, red, alpha
  };
  // Each channel: its bits shifted down, then v * 255 / max rounded.
  const TCase Cases[] = {
      // The case from the wild: red in the top byte, green 8 bits in the
      // middle of the low half, blue in the third byte.
      {"red on top, green in the middle", 32, {0xFF000000, 0x00000FF0, 0x00FF0000, 0}, 0x12345670, {0x34, 0x67, 0x12, 255}},
      // 10-bit channels: 1023 gives 255, 512 gives 128 (130560 / 1023).
      {"10:10:10:2", 32, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}, 0x7FF00200, {128, 0, 255, 85}},
      // 5:5:5 with a 1-bit alpha at the top; 31 gives 255, 16 gives 132.
      {"16-bit 1:5:5:5 of another order", 16, {0x001F, 0x03E0, 0x7C00, 0x8000}, 0xC010, {132, 0, 132, 255}},
      // 3-bit and 2-bit channels: 7 gives 255, 2 of 3 gives 170.
      {"16-bit 3:3:2 in the low byte", 16, {0x00E0, 0x001C, 0x0003, 0}, 0x00FE, {170, 255, 255, 255}},
      // 16-bit channel: 0x8000 gives 128.
      {"one 16-bit channel", 32, {0xFFFF0000, 0, 0x0000FF00, 0}, 0x80000100, {1, 0, 128, 255}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TBytes Data;
    if (C.BitCount == 16) {
      Le16(Data, C.Pixel);
      Le16(Data, 0);
    } else {
      Le32(Data, C.Pixel);
    }
    TImages I;
    ASSERT_TRUE(LoadWith(Format<TBitmapFileFormat>(), Bitmap(1, 1, C.BitCount, 3, C.Masks, Data), I));
    ASSERT_EQ(I[0].Format, C.Masks[3] != 0 ? ifA8R8G8B8 : ifX8R8G8B8);
    const uint8_t* P = static_cast<const uint8_t*>(I[0].Bits);
    EXPECT_EQ(TBytes(P, P + 3), TBytes(C.Expected, C.Expected + 3));
    if (C.Masks[3] != 0) {
      EXPECT_EQ(P[3], C.Expected[3]);
    }
  }
  // A mask of bits apart has no value or scale.
  const std::string Error =
      LoadError(Format<TBitmapFileFormat>(), Bitmap(1, 1, 32, 3, {0xF0F00000, 0xFF00, 0xFF, 0}, TBytes(4, 0)));
  EXPECT_NE(Error.find("Bitmap bit field mask 0xF0F00000 is not one run of bits inside a 32-bit pixel."),
            std::string::npos)
      << Error;
}

// ---------------------------------------------------------------------------
// DDS: palettized and luminance files

TEST(ReaderRules, PalettizedDdsLoadsItsIndicesAndPalette) {
  // 2 x 2 indices after 256 entries of red, green, blue, alpha.
  TBytes Data(1024, 0);
  for (int E = 0; E < 256; ++E) {
    Data[size_t(4 * E)] = uint8_t(E);
    Data[size_t(4 * E + 1)] = uint8_t(255 - E);
    Data[size_t(4 * E + 2)] = 7;
    Data[size_t(4 * E + 3)] = 255;
  }
  Data.insert(Data.end(), {0, 1, 200, 255});
  TImages I;
  ASSERT_TRUE(LoadWith(Format<TDDSFileFormat>(), Dds(2, 2, 0, 0, DDPF_PALETTEINDEXED8, 0, 8, {0, 0, 0, 0}, Data), I));
  ASSERT_EQ(I[0].Format, ifIndex8);
  EXPECT_EQ(PixelBytes(I[0]), (TBytes{0, 1, 200, 255}));
  EXPECT_EQ(I[0].Palette[200].Color, 0xFFC83707u);  // A, R = 200, G = 55, B = 7

  // Real files: the index of a pixel and its palette entry, read from the
  // files' bytes (entries at 128, indices at 1152).
  for (const char* Name : {"P8.dds", "palette.dds"}) {
    SCOPED_TRACE(Name);
    const TBytes File = DataFile(Name);
    TImages Real;
    std::vector<std::string> Warnings;
    ASSERT_TRUE(LoadWith(Format<TDDSFileFormat>(), File, Real, &Warnings));
    ASSERT_EQ(Real[0].Format, ifIndex8);
    const int64_t Pixels = int64_t(Real[0].Width) * Real[0].Height;
    ASSERT_EQ(int64_t(File.size()), 1152 + Pixels);
    for (int64_t K : {int64_t(0), Pixels / 3, Pixels - 1}) {
      const uint8_t Index = File[size_t(1152 + K)];
      EXPECT_EQ(static_cast<const uint8_t*>(Real[0].Bits)[K], Index);
      const TColor32Rec& C = Real[0].Palette[Index];
      EXPECT_EQ(C.R, File[size_t(128 + 4 * Index)]);
      EXPECT_EQ(C.G, File[size_t(128 + 4 * Index + 1)]);
      EXPECT_EQ(C.B, File[size_t(128 + 4 * Index + 2)]);
      EXPECT_EQ(C.A, File[size_t(128 + 4 * Index + 3)]);
    }
  }
}

// Luminance files whose bit count is that of an RGB layout (a writer that
// puts the bit count and masks of 24- and 32-bit RGB into 8-bit L and LA
// files): the masks say one 8-bit luminance channel (and an 8-bit alpha
// above it), which is how they are read. Masks that do not say that are
// refused naming the fields.
TEST(ReaderRules, LuminanceDdsWithABitCountItsMasksContradict) {
  TImages L;
  ASSERT_TRUE(LoadWith(Format<TDDSFileFormat>(),
                       Dds(2, 1, DDSD_PITCH, 6, DDPF_LUMINANCE, 0, 24, {0xFF0000, 0xFF00, 0xFF, 0}, {10, 20}), L));
  ASSERT_EQ(L[0].Format, ifGray8);
  EXPECT_EQ(PixelBytes(L[0]), (TBytes{10, 20}));

  TImages La;
  ASSERT_TRUE(LoadWith(Format<TDDSFileFormat>(),
                       Dds(2, 1, DDSD_PITCH, 8, DDPF_LUMINANCE | DDPF_ALPHAPIXELS, 0, 32,
                           {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {10, 200, 20, 100}),
                       La));
  ASSERT_EQ(La[0].Format, ifA8Gray8);
  EXPECT_EQ(PixelBytes(La[0]), (TBytes{10, 200, 20, 100}));

  const std::string Error = LoadError(
      Format<TDDSFileFormat>(), Dds(2, 1, DDSD_PITCH, 6, DDPF_LUMINANCE, 0, 24, {0xFFF000, 0, 0, 0}, {10, 20, 30}));
  EXPECT_NE(Error.find("DDS luminance pixel format has a bit count of 24, which its masks (luminance 0xFFF000, "
                       "alpha 0x0) do not describe; the bit count or the masks are wrong."),
            std::string::npos)
      << Error;
}

// ---------------------------------------------------------------------------
// Netpbm headers

TEST(ReaderRules, NetpbmCommentsAnywhereInTheHeader) {
  struct TCase {
    const char* Name;
    std::string Header;
    int32_t Width;
  };
  // A comment runs to the end of its line, a carriage return or a line
  // feed, wherever it starts; inside a value the value goes on after it.
  const TCase Cases[] = {
      {"inside a value, ended by a carriage return", "P5 12#comment\r8 1 255\n", 128},
      {"inside a value, ended by a line feed", "P5 1#a\n2 1 255\n", 12},
      {"between values", "P5\n#one\n2 #two\n1\n# three\n255\n", 2},
      // After the last value a comment's line end is the whitespace that
      // ends the header: the raster follows it.
      {"after the last value", "P5 2 1 255#last\n", 2},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TBytes File(C.Header.begin(), C.Header.end());
    for (int32_t X = 0; X < C.Width; ++X) File.push_back(uint8_t(X + 1));
    TImages I;
    ASSERT_TRUE(LoadWith(Format<TPGMFileFormat>(), File, I));
    EXPECT_EQ(I[0].Width, C.Width);
    EXPECT_EQ(I[0].Height, 1);
    const TBytes Pixels = PixelBytes(I[0]);
    EXPECT_EQ(Pixels.front(), 1);
    EXPECT_EQ(Pixels.back(), uint8_t(C.Width));
  }
}

TEST(ReaderRules, PfmScaleThatSaysNothingIsRefused) {
  for (const char* Scale : {"nan", "inf", "-inf", "0", "-0.0"}) {
    SCOPED_TRACE(Scale);
    TBytes File;
    Text(File, std::string("Pf\n1 1\n") + Scale + "\n");
    File.resize(File.size() + 4, 0);
    const std::string Error = LoadError(Format<TPFMFileFormat>(), File);
    EXPECT_NE(Error.find(std::string("PFM scale '") + Scale +
                         "' is not a finite number other than 0; its sign gives the byte order."),
              std::string::npos)
        << Error;
  }
  // Either sign of a real scale reads.
  for (const char* Scale : {"-1.0", "1.0"}) {
    TBytes File;
    Text(File, std::string("Pf\n1 1\n") + Scale + "\n");
    const float One = 1.0f;
    uint32_t Bits;
    std::memcpy(&Bits, &One, 4);
    if (Scale[0] == '-')
      Le32(File, Bits);
    else
      Be32(File, Bits);
    TImages I;
    ASSERT_TRUE(LoadWith(Format<TPFMFileFormat>(), File, I)) << Scale;
    EXPECT_EQ(*static_cast<const float*>(I[0].Bits), 1.0f) << Scale;
  }
}
