// Windows bitmaps: the writer's exact bytes, the run-length coder, the
// reader's header variants and commands, malformed files, real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Imaging.h"
#include "Bmp.h"
#include "PlatformStreams.h"
#include "TestReferenceDecode.h"

using namespace imaging;
using testref::DataFile;
using testref::PixelBytes;
using testref::TImages;

namespace {

// Calls InitImaging before every lookup so that any test may use this first, then returns the
// format object registered under TBitmapFileFormat.
TBitmapFileFormat& Bitmap() {
  InitImaging();
  return *FileFormatByClass<TBitmapFileFormat>();
}

// Assembles the little-endian 32-bit value at B[At..At+3]; the bytes 4E 00 00 00 give 78.
uint32_t Le32(const std::vector<uint8_t>& B, size_t At) {
  return uint32_t(B[At]) | uint32_t(B[At + 1]) << 8 | uint32_t(B[At + 2]) << 16 | uint32_t(B[At + 3]) << 24;
}
// The file signature bytes 'B' (0x42) then 'M' (0x4D) read as 0x4D42, which is the value the tests
// compare against.
uint16_t Le16(const std::vector<uint8_t>& B, size_t At) { return uint16_t(B[At] | B[At + 1] << 8); }

// Appends V low byte first, so 2835 (0x0B13) becomes 13 0B 00 00.
void Put32(std::vector<uint8_t>& B, uint32_t V) {
  for (int I = 0; I < 4; ++I) B.push_back(uint8_t(V >> (8 * I)));
}
// Only the low 16 bits of V are kept.
void Put16(std::vector<uint8_t>& B, uint32_t V) {
  B.push_back(uint8_t(V));
  B.push_back(uint8_t(V >> 8));
}

// A bitmap with a Windows info header of HeaderSize bytes (masks at 40..55
// when it reaches them), Palette entries of 4 bytes and Data at the offset
// right after them.
struct TBmpSpec {
  // The defaults give a 2x2, 8-bit, uncompressed bitmap with a 40-byte header, and the
  // malformed-header test relies on that being loadable; each test changes only the fields it
  // exercises.
  int32_t Width = 2, Height = 2;
  uint16_t BitCount = 8;
  uint32_t Compression = 0;
  // Written verbatim into the header even where MakeBmp lays out a header of a different length.
  uint32_t HeaderSize = 40;
  uint32_t ClrUsed = 0;
  uint32_t SizeImage = 0;
  uint32_t RedMask = 0, GreenMask = 0, BlueMask = 0, AlphaMask = 0;
  std::vector<uint8_t> Palette;  // 4 bytes an entry
  std::vector<uint8_t> Data;
};

// Lays out the 56 bytes of header fields up to and including the alpha mask, then cuts or
// zero-extends them to the declared size. A 40-byte header therefore drops all four masks, 56
// keeps them, and 108 adds zeros after them.
std::vector<uint8_t> MakeBmp(const TBmpSpec& S) {
  std::vector<uint8_t> Info;
  Put32(Info, S.HeaderSize);
  Put32(Info, uint32_t(S.Width));
  Put32(Info, uint32_t(S.Height));
  Put16(Info, 1);
  Put16(Info, S.BitCount);
  Put32(Info, S.Compression);
  Put32(Info, S.SizeImage);
  Put32(Info, 2835);
  Put32(Info, 2835);
  Put32(Info, S.ClrUsed);
  Put32(Info, 0);
  Put32(Info, S.RedMask);
  Put32(Info, S.GreenMask);
  Put32(Info, S.BlueMask);
  Put32(Info, S.AlphaMask);
  // Absurd sizes in the header field are not materialised.
  Info.resize(std::clamp<size_t>(S.HeaderSize, 16, 124), 0);
  // The pixel offset counts the file header, info header and palette; with defaults and no palette
  // it is 14 + 40 = 54, and with a 2-entry palette it is 62.
  const uint32_t Off = uint32_t(14 + Info.size() + S.Palette.size());
  std::vector<uint8_t> F = {'B', 'M'};
  // bfSize covers the whole file, pixel data included.
  Put32(F, uint32_t(Off + S.Data.size()));
  Put32(F, 0);
  Put32(F, Off);
  F.insert(F.end(), Info.begin(), Info.end());
  F.insert(F.end(), S.Palette.begin(), S.Palette.end());
  F.insert(F.end(), S.Data.begin(), S.Data.end());
  return F;
}

// Requires the load to succeed and to produce exactly one image; File is taken by value so that
// callers may pass temporaries.
void LoadBmp(std::vector<uint8_t> File, TImages& Out) {
  ASSERT_TRUE(Bitmap().LoadFromMemory(File.data(), int32_t(File.size()), Out.A));
  ASSERT_EQ(Out.A.size(), 1u);
}

// Size goes in as the 1 MiB capacity and comes back as the number of bytes written, so the resize
// trims Buf to the saved file.
std::vector<uint8_t> SaveBmp(const TImageData& Image) {
  std::vector<uint8_t> Buf(1 << 20);
  int64_t Size = int64_t(Buf.size());
  TDynImageDataArray One{Image};
  EXPECT_TRUE(Bitmap().SaveToMemory(Buf.data(), Size, One, false));
  Buf.resize(size_t(Size));
  return Buf;
}

// Encodes one row as an RLE8 stream; every result in the tests ends with the 0,0 end-of-line
// command.
std::vector<uint8_t> Rle8(const std::vector<uint8_t>& Row) {
  std::vector<uint8_t> Out;
  EncodeBitmapRLE8Row(Row.data(), int32_t(Row.size()), Out);
  return Out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing

TEST(BitmapWrite, ThreeByTwoArgbIsPlain32BitBottomUp) {
  TImageDataOwner Image;
  ASSERT_TRUE(AllocImageData(3, 2, ifA8R8G8B8, *Image));
  uint8_t* P = static_cast<uint8_t*>(Image->Bits);
  // Gives each byte a distinct value from 1 to 24 so that its place in the file can be traced.
  for (int I = 0; I < 24; ++I) P[I] = uint8_t(I + 1);
  const auto F = SaveBmp(Image.Get());
  // 54 header bytes plus 2 rows of 3 × 4 = 12 bytes; 12 is already a multiple of 4, so there is no
  // padding.
  ASSERT_EQ(F.size(), 78u);
  EXPECT_EQ(Le16(F, 0), 0x4D42);
  EXPECT_EQ(Le32(F, 2), 78u);   // bfSize
  EXPECT_EQ(Le32(F, 10), 54u);  // bfOffBits
  EXPECT_EQ(Le32(F, 14), 40u);  // biSize
  EXPECT_EQ(Le32(F, 18), 3u);
  EXPECT_EQ(Le32(F, 22), 2u);  // positive height: bottom-up
  EXPECT_EQ(Le16(F, 26), 1);
  EXPECT_EQ(Le16(F, 28), 32);
  EXPECT_EQ(Le32(F, 30), 0u);   // BI_RGB
  EXPECT_EQ(Le32(F, 34), 24u);  // biSizeImage
  // Horizontal resolution, written as 2835 pixels per metre.
  EXPECT_EQ(Le32(F, 38), 2835u);
  EXPECT_EQ(Le32(F, 46), 0u);  // biClrUsed
  // Bottom row first, alpha bytes as stored.
  EXPECT_EQ(std::vector<uint8_t>(F.begin() + 54, F.begin() + 66), std::vector<uint8_t>(P + 12, P + 24));
  // The top row comes last.
  EXPECT_EQ(std::vector<uint8_t>(F.begin() + 66, F.end()), std::vector<uint8_t>(P, P + 12));
}

TEST(BitmapWrite, RowsArePaddedToFourBytesWithZeros) {
  TImageDataOwner Image;
  ASSERT_TRUE(AllocImageData(1, 2, ifR8G8B8, *Image));
  std::memset(Image->Bits, 0xAB, 6);
  const auto F = SaveBmp(Image.Get());
  // A row of one 3-byte pixel is padded to 4 bytes, so 2 rows add 8 bytes.
  ASSERT_EQ(F.size(), 54u + 8u);
  EXPECT_EQ(std::vector<uint8_t>(F.begin() + 54, F.end()),
            (std::vector<uint8_t>{0xAB, 0xAB, 0xAB, 0, 0xAB, 0xAB, 0xAB, 0}));
}

TEST(BitmapWrite, RunLengthCoderRows) {
  const uint8_t A = 7, B = 8, C = 9, D = 10;
  // AAA becomes the run 3,A. The three differing bytes become the absolute run 0,3,B,C,D plus one
  // zero byte to reach an even length, and 0,0 ends the line.
  EXPECT_EQ(Rle8({A, A, A, B, C, D}), (std::vector<uint8_t>{3, A, 0, 3, B, C, D, 0, 0, 0}));
  // Two differing pixels are written as two runs of one rather than as an absolute run.
  EXPECT_EQ(Rle8({A, B}), (std::vector<uint8_t>{1, A, 1, B, 0, 0}));
  // A count byte stops at 255, so 300 pixels split into 255 + 45.
  EXPECT_EQ(Rle8(std::vector<uint8_t>(300, A)), (std::vector<uint8_t>{255, A, 45, A, 0, 0}));
  // Four different pixels: an even absolute run needs no padding byte.
  EXPECT_EQ(Rle8({A, B, C, D}), (std::vector<uint8_t>{0, 4, A, B, C, D, 0, 0}));
}

// Every format the writer takes comes back with the same pixels and the
// header layout that its format calls for.
TEST(BitmapWrite, EveryWrittenFormatReadsBack) {
  struct TCase {
    TImageFormat Format;
    bool UseRLE;
    uint32_t Compression, HeaderSize, OffBits;
  };
  // Offsets: 1078 = 14 + 40 + 256 × 4 palette bytes, 66 = 54 + 12 bytes of masks after a 40-byte
  // header, and 122 = 14 + 108. Compression 1 appears only for ifIndex8 with RLE on; the other RLE
  // cases still give 0 or 3.
  const TCase Cases[] = {
      {ifIndex8, true, 1, 40, 1078},    {ifIndex8, false, 0, 40, 1078},   {ifR5G6B5, true, 3, 40, 66},
      {ifX4R4G4B4, true, 3, 40, 66},    {ifX1R5G5B5, true, 0, 40, 54},    {ifA1R5G5B5, true, 3, 108, 122},
      {ifA4R4G4B4, true, 3, 108, 122},  {ifR8G8B8, true, 0, 40, 54},      {ifA8R8G8B8, true, 0, 40, 54},
      {ifX8R8G8B8, true, 0, 40, 54},
  };
  // A fixed seed makes the pixels and the palette the same on every run.
  std::mt19937 Rng(14);
  // Saves the option values so that the RLE setting changed inside the loop is restored by the
  // PopOptionValues after it.
  ASSERT_TRUE(PushOptionValues());
  for (const TCase& C : Cases) {
    SCOPED_TRACE(FormatDisplayName(C.Format) + (C.UseRLE ? " RLE" : ""));
    // RLE cases set the option to -1, the others to 0.
    ASSERT_TRUE(SetOptionValue(OptionBitmapUseRLE, C.UseRLE ? -1 : 0));
    TImageDataOwner Image;
    ASSERT_TRUE(AllocImageData(37, 5, C.Format, *Image));
    uint8_t* P = static_cast<uint8_t*>(Image->Bits);
    // Runs and literals both, for the run-length coder.
    for (int32_t I = 0; I < Image->Size; ++I) P[I] = (I / 7) % 3 == 0 ? uint8_t(I / 7) : uint8_t(Rng());
    // The unused bits of the X formats are zero, as the reader's alpha
    // detection expects of an image without alpha.
    if (C.Format == ifX8R8G8B8)
      for (int32_t I = 3; I < Image->Size; I += 4) P[I] = 0;
    // In a little-endian 16-bit pixel the odd byte is the high one, so clearing bit 7 clears the X
    // bit.
    if (C.Format == ifX1R5G5B5)
      for (int32_t I = 1; I < Image->Size; I += 2) P[I] &= 0x7F;
    // Clearing the high nibble of the high byte clears the four X bits.
    if (C.Format == ifX4R4G4B4)
      for (int32_t I = 1; I < Image->Size; I += 2) P[I] &= 0x0F;
    if (Image->Palette != nullptr)
      for (int I = 0; I < 256; ++I) Image->Palette[I].Color = uint32_t(Rng());
    const auto File = SaveBmp(Image.Get());
    EXPECT_EQ(Le32(File, 14), C.HeaderSize);
    EXPECT_EQ(Le32(File, 30), C.Compression);
    EXPECT_EQ(Le32(File, 10), C.OffBits);
    // bfSize must equal the saved length.
    EXPECT_EQ(Le32(File, 2), File.size());
    // SizeImage must equal exactly the bytes after the pixel offset, which for RLE is the coded
    // length.
    EXPECT_EQ(Le32(File, 34), File.size() - C.OffBits);

    TImages Back;
    LoadBmp(File, Back);
    EXPECT_EQ(Back[0].Format, C.Format);
    EXPECT_EQ(PixelBytes(Back[0]), PixelBytes(Image.Get()));
    if (Image->Palette != nullptr)
      for (int I = 0; I < 256; ++I) {
        TColor32Rec Expected = Image->Palette[I];
        Expected.A = 255;  // the reserved byte is not alpha on reading
        EXPECT_EQ(Back[0].Palette[I].Color, Expected.Color) << I;
      }
  }
  ASSERT_TRUE(PopOptionValues());
}

TEST(BitmapWrite, OffsetsCountFromTheStreamPositionAtEntry) {
  TImageDataOwner Image;
  ASSERT_TRUE(AllocImageData(2, 2, ifR8G8B8, *Image));
  std::memset(Image->Bits, 0x5A, size_t(Image->Size));
  TMemoryStream Stream;
  Stream.Write("prefix!", 7);
  TDynImageDataArray One{Image.Get()};
  ASSERT_TRUE(Bitmap().SaveToStream(&Stream, One, false));
  const std::vector<uint8_t>& Data = Stream.Data();
  // A 7-byte prefix, a 54-byte header and 2 rows of 6 pixel bytes each padded to 8.
  ASSERT_EQ(Data.size(), 7u + 54u + 16u);
  // bfSize is 54 + 16 = 70 and does not count the prefix.
  EXPECT_EQ(Le32(Data, 7 + 2), 70u);
  // The pixel offset is relative to the 'BM' signature, not to the start of the stream.
  EXPECT_EQ(Le32(Data, 7 + 10), 54u);
  // Saving leaves the stream at its end.
  EXPECT_EQ(Stream.Position(), int64_t(Data.size()));

  // Rewinds to the signature so the reader starts where the writer did.
  Stream.SetPosition(7);
  TImages Back;
  ASSERT_TRUE(Bitmap().LoadFromStream(&Stream, Back.A, false));
  EXPECT_EQ(PixelBytes(Back[0]), PixelBytes(Image.Get()));
}

TEST(BitmapWrite, OtherFormatsAreConvertedFirst) {
  struct TCase {
    TImageFormat From, Written;
  };
  for (const TCase C : {TCase{ifGray8, ifIndex8}, TCase{ifA8Gray8, ifA8R8G8B8}, TCase{ifR3G3B2, ifX1R5G5B5},
                        TCase{ifA16R16G16B16, ifA8R8G8B8}, TCase{ifR16G16B16, ifR8G8B8},
                        TCase{ifR32F, ifR8G8B8}, TCase{ifA32R32G32B32F, ifA8R8G8B8}, TCase{ifDXT1, ifA8R8G8B8}}) {
    SCOPED_TRACE(FormatDisplayName(C.From));
    TImageDataOwner Image;
    ASSERT_TRUE(AllocImageData(4, 4, C.From, *Image));
    const auto File = SaveBmp(Image.Get());
    ASSERT_GT(File.size(), 54u);
    TImageFormatInfo Info;
    ASSERT_TRUE(QueryFormatInfo(C.Written, Info));
    // The bit count must match the format the writer converts to; for example, ifGray8 is written
    // as ifIndex8, giving 8 bits.
    EXPECT_EQ(Le16(File, 28), 8 * Info.BytesPerPixel);
  }
}

// ---------------------------------------------------------------------------
// Reading

TEST(BitmapRead, OneBitPaletteExpandsToIndices) {
  TBmpSpec S;
  S.Width = 10;
  S.Height = 2;
  S.BitCount = 1;
  S.ClrUsed = 2;
  S.Palette = {10, 20, 30, 0, 40, 50, 60, 0};
  // Bottom row first: 1010101010, then 1100000001.
  S.Data = {0xAA, 0x80, 0, 0, 0xC0, 0x40, 0, 0};
  TImages I;
  LoadBmp(MakeBmp(S), I);
  ASSERT_EQ(I[0].Format, ifIndex8);
  EXPECT_EQ(PixelBytes(I[0]),
            (std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));
  // Palette entries are stored blue, green, red, reserved: 10, 20, 30 reads as 0xFF1E140A, with
  // the reserved byte replaced by alpha 255.
  EXPECT_EQ(I[0].Palette[0].Color, 0xFF1E140Au);
  EXPECT_EQ(I[0].Palette[1].Color, 0xFF3C3228u);
  // Entries beyond ClrUsed are filled as opaque black.
  for (int E = 2; E < 256; ++E) EXPECT_EQ(I[0].Palette[E].Color, 0xFF000000u) << E;
}

TEST(BitmapRead, AlphaDetection) {
  struct TCase {
    uint16_t BitCount;
    uint32_t Compression, HeaderSize, Masks[4];  // red, green, blue, alpha
    std::vector<uint8_t> Data;
    TImageFormat Expected;
  };
  // With BI_RGB, a nonzero fourth byte (32-bit) or a set top bit (16-bit) in any pixel selects the
  // alpha format. With masks (compression 3), the alpha mask decides even when all pixels are
  // zero. The default width of 2 makes each data row 8 or 4 bytes, so no padding is needed.
  const TCase Cases[] = {
      {32, 0, 40, {}, {1, 2, 3, 0, 4, 5, 6, 0}, ifX8R8G8B8},
      {32, 0, 40, {}, {1, 2, 3, 0, 4, 5, 6, 1}, ifA8R8G8B8},
      {16, 0, 40, {}, {0xFF, 0x7F, 0x00, 0x00}, ifX1R5G5B5},
      {16, 0, 40, {}, {0xFF, 0x7F, 0x00, 0x80}, ifA1R5G5B5},
      // A header that names an alpha mask keeps the alpha format.
      {16, 3, 56, {0x7C00, 0x3E0, 0x1F, 0x8000}, {0x00, 0x00, 0x00, 0x00}, ifA1R5G5B5},
      {16, 3, 56, {0x0F00, 0xF0, 0xF, 0xF000}, {0x00, 0x00, 0x00, 0x00}, ifA4R4G4B4},
      {16, 3, 56, {0x0F00, 0xF0, 0xF, 0}, {0x00, 0x00, 0x00, 0x00}, ifX4R4G4B4},
      {16, 3, 56, {0xF800, 0x7E0, 0x1F, 0}, {0x00, 0x00, 0x00, 0x00}, ifR5G6B5},
      {32, 3, 108, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {0, 0, 0, 0, 0, 0, 0, 0}, ifA8R8G8B8},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(FormatDisplayName(C.Expected));
    TBmpSpec S;
    S.Height = 1;
    S.BitCount = C.BitCount;
    S.Compression = C.Compression;
    S.HeaderSize = C.HeaderSize;
    S.RedMask = C.Masks[0];
    S.GreenMask = C.Masks[1];
    S.BlueMask = C.Masks[2];
    S.AlphaMask = C.Masks[3];
    S.Data = C.Data;
    TImages I;
    LoadBmp(MakeBmp(S), I);
    EXPECT_EQ(I[0].Format, C.Expected);
    EXPECT_EQ(PixelBytes(I[0]), C.Data);
  }
}

TEST(BitmapRead, FortyByteHeaderWithBitFieldsReadsMasksAfterIt) {
  TBmpSpec S;
  S.Width = 2;
  S.Height = 1;
  S.BitCount = 16;
  S.Compression = 3;
  std::vector<uint8_t> Masks;
  Put32(Masks, 0xF800);
  Put32(Masks, 0x07E0);
  Put32(Masks, 0x001F);
  // Compression 3 with a 40-byte header takes the three masks from the 12 bytes right after the
  // header; placing them in Palette makes MakeBmp's offset include them.
  S.Palette = Masks;  // sits where the palette would
  // Two little-endian pixels: 0x001F (pure blue) and 0xF800 (pure red).
  S.Data = {0x1F, 0x00, 0x00, 0xF8};
  TImages I;
  LoadBmp(MakeBmp(S), I);
  EXPECT_EQ(I[0].Format, ifR5G6B5);
  EXPECT_EQ(PixelBytes(I[0]), S.Data);
}

TEST(BitmapRead, TopDownRowsAndSavingBackBottomUp) {
  TBmpSpec S;
  S.Width = 1;
  // A negative height stores rows top first; each 3-byte row is padded to 4.
  S.Height = -3;
  S.BitCount = 24;
  S.Data = {1, 1, 1, 0, 2, 2, 2, 0, 3, 3, 3, 0};
  TImages I;
  LoadBmp(MakeBmp(S), I);
  ASSERT_EQ(I[0].Height, 3);
  EXPECT_EQ(PixelBytes(I[0]), (std::vector<uint8_t>{1, 1, 1, 2, 2, 2, 3, 3, 3}));
  const auto Saved = SaveBmp(I[0]);
  // Saving writes a positive height and reverses the rows to bottom first.
  EXPECT_EQ(int32_t(Le32(Saved, 22)), 3);
  EXPECT_EQ(std::vector<uint8_t>(Saved.begin() + 54, Saved.end()),
            (std::vector<uint8_t>{3, 3, 3, 0, 2, 2, 2, 0, 1, 1, 1, 0}));
}

TEST(BitmapRead, Os2CoreHeaderWithThreeBytePalette) {
  std::vector<uint8_t> F = {'B', 'M'};
  Put32(F, 0);
  Put32(F, 0);
  // The offset is 32: the file header, a 12-byte core header and two 3-byte palette entries.
  // bfSize is left at 0.
  Put32(F, 14 + 12 + 6);
  Put32(F, 12);
  // The core header holds 16-bit width and height, then planes and bit count.
  Put16(F, 2);  // width
  Put16(F, 1);  // height
  Put16(F, 1);
  Put16(F, 1);  // bit count
  F.insert(F.end(), {1, 2, 3, 4, 5, 6});
  // 0x40 is 01000000, so the two pixels are 0 and 1.
  F.insert(F.end(), {0x40, 0, 0, 0});
  TImages I;
  LoadBmp(F, I);
  EXPECT_EQ(PixelBytes(I[0]), (std::vector<uint8_t>{0, 1}));
  // Three-byte entries read as blue, green, red, so 1, 2, 3 becomes 0xFF030201.
  EXPECT_EQ(I[0].Palette[0].Color, 0xFF030201u);
  EXPECT_EQ(I[0].Palette[1].Color, 0xFF060504u);
}

TEST(BitmapRead, RunLengthCommands) {
  struct TCase {
    const char* Name;
    uint16_t BitCount;
    uint32_t Compression;
    int32_t Width, Height;
    std::vector<uint8_t> Data;
    std::vector<uint8_t> Expected;  // top row first
  };
  // First case: 2,5 gives 5,5, and the absolute run 7,8,9 is cut at the row end after 7,8; its pad
  // byte, 0,0 end of line, 4,6 for the next row and 0,1 end of bitmap follow. Delta 0,2,1,2 moves
  // from x=1 to x=2 two rows up. Once the end-of-bitmap command is read, the following bytes 2,4
  // are ignored. RLE4 runs alternate the high and low nibbles of their byte; the 3-nibble literal
  // 0x12,0x30 already fills a whole word.
  const TCase Cases[] = {
      {"RLE8 runs and absolute run", 8, 1, 4, 2,
       {2, 5, 0, 3, 7, 8, 9, 0, 0, 0, 4, 6, 0, 1},
       {6, 6, 6, 6, 5, 5, 7, 8}},
      {"RLE8 run clipped at the row end", 8, 1, 3, 1, {9, 4, 0, 1}, {4, 4, 4}},
      {"RLE8 delta moves dy rows further", 8, 1, 3, 3,
       {1, 1, 0, 2, 1, 2, 1, 9, 0, 1},
       {0, 0, 9, 0, 0, 0, 1, 0, 0}},
      {"RLE8 end of bitmap leaves index 0", 8, 1, 2, 2, {2, 3, 0, 1, 2, 4}, {0, 0, 3, 3}},
      {"RLE8 absolute run cut by the end of the data", 8, 1, 4, 1, {0, 4, 1, 2}, {1, 2, 0, 0}},
      {"RLE4 runs alternate nibbles", 4, 2, 5, 1, {5, 0x12, 0, 1}, {1, 2, 1, 2, 1}},
      {"RLE4 last row ends with a 16-pixel literal", 4, 2, 16, 2,
       {16, 0x33, 0, 0, 0, 16, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0, 1},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
      {"RLE4 odd literal is padded to a word", 4, 2, 4, 1, {0, 3, 0x12, 0x30, 1, 0x44, 0, 1}, {1, 2, 3, 4}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TBmpSpec S;
    S.Width = C.Width;
    S.Height = C.Height;
    S.BitCount = C.BitCount;
    S.Compression = C.Compression;
    S.Data = C.Data;
    TImages I;
    LoadBmp(MakeBmp(S), I);
    EXPECT_EQ(PixelBytes(I[0]), C.Expected);
  }
}

TEST(BitmapRead, TruncatedDataFollowsTheShortDataRule) {
  // 2x3 at 24 bits: rows of 8 bytes, 22 bytes of pixels (the last row needs
  // no padding).
  TBmpSpec S;
  S.Width = 2;
  S.Height = 3;
  S.BitCount = 24;
  S.Data = {1, 1, 1, 2, 2, 2, 0, 0, 3, 3, 3, 4};  // one whole row and part of the next
  TImagingContext Context;
  TImages I;
  std::vector<uint8_t> File = MakeBmp(S);
  // This overload takes a context so that the warning can be checked.
  ASSERT_TRUE(Bitmap().LoadFromMemory(Context, File.data(), int64_t(File.size()), I.A));
  // Rows top first: the missing top row and the missing tail of the middle row come back as zeros.
  EXPECT_EQ(PixelBytes(I[0]), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 3, 3, 3, 4, 0, 0, 1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(Context.Info.Warnings,
            std::vector<std::string>{"Bitmap data is short: the header declares 22 bytes of pixel data, but the file "
                                     "holds only 12 bytes; the missing part is zero."});

  // Less than half: refused before anything is allocated.
  S.Data.resize(10);
  File = MakeBmp(S);
  TImages None;
  try {
    Bitmap().LoadFromMemory(File.data(), int64_t(File.size()), None.A);
    ADD_FAILURE() << "loaded";
  } catch (const EImagingError& E) {
    EXPECT_NE(std::string(E.what()).find("Bitmap header declares 22 bytes of pixel data, but the file holds only 10 "
                                         "bytes."),
              std::string::npos)
        << E.what();
  }
}

TEST(BitmapRead, MorePaletteEntriesThanIndicesReadsTheFirst256) {
  TBmpSpec S;
  S.Width = 1;
  S.Height = 1;
  S.ClrUsed = 1000;
  // 300 entries are present although ClrUsed says 1000; entry E has E in its blue byte.
  for (int E = 0; E < 300; ++E) S.Palette.insert(S.Palette.end(), {uint8_t(E), 0, 0, 0});
  S.Data = {255, 0, 0, 0};
  TImages I;
  LoadBmp(MakeBmp(S), I);
  // Entry 255 has blue 255, read as 0xFF0000FF.
  EXPECT_EQ(I[0].Palette[255].Color, 0xFF0000FFu);
  EXPECT_EQ(PixelBytes(I[0]), std::vector<uint8_t>{255});
}

TEST(BitmapRead, TestFormatLeavesThePosition) {
  InitImaging();
  SelectMemoryIO();
  std::vector<uint8_t> Good = MakeBmp(TBmpSpec{});
  // Foreign lacks the signature, and Short has only the signature and two bytes.
  std::vector<uint8_t> Foreign(20, 'x'), Short = {'B', 'M', 0, 0};
  for (auto* Data : {&Good, &Foreign, &Short}) {
    TMemoryIOBlock Block;
    MakeMemoryIOBlock(Data->data(), int32_t(Data->size()), Block);
    EXPECT_EQ(Bitmap().TestFormat(MemoryIO, &Block), Data == &Good);
    // Testing must leave the read position where it found it, whether the answer is yes or no.
    EXPECT_EQ(Block.Position, 0);
  }
  EXPECT_FALSE(Bitmap().TestFormat(MemoryIO, nullptr));
}

// Each header must fail with the library's error, never load as a blank
// image or escape as another exception.
TEST(BitmapRead, MalformedHeadersFailCleanly) {
  struct TCase {
    const char* Name;
    void (*Change)(TBmpSpec&);
  };
  // Each case starts from the loadable default bitmap with 8 bytes of data (two rows of 2 pixels
  // padded to 4). Header sizes 8 and 15 are laid out as 16 bytes and header sizes above 124 as
  // 124, so only the declared value is wrong.
  const TCase Cases[] = {
      {"embedded JPEG", [](TBmpSpec& S) { S.Compression = 4; }},
      {"embedded PNG", [](TBmpSpec& S) { S.Compression = 5; }},
      {"alpha bit fields", [](TBmpSpec& S) { S.Compression = 6; }},
      {"huge compression", [](TBmpSpec& S) { S.Compression = 0xFFFFFFFF; }},
      {"header size 8", [](TBmpSpec& S) { S.HeaderSize = 8; }},
      {"header size 15", [](TBmpSpec& S) { S.HeaderSize = 15; }},
      {"header size 125", [](TBmpSpec& S) { S.HeaderSize = 125; }},
      {"header size 2^32-1", [](TBmpSpec& S) { S.HeaderSize = 0xFFFFFFFF; }},
      {"bit count 0", [](TBmpSpec& S) { S.BitCount = 0; }},
      {"bit count 2", [](TBmpSpec& S) { S.BitCount = 2; }},
      {"bit count 30000", [](TBmpSpec& S) { S.BitCount = 30000; }},
      {"zero width", [](TBmpSpec& S) { S.Width = 0; }},
      {"negative width", [](TBmpSpec& S) { S.Width = -5; }},
      {"zero height", [](TBmpSpec& S) { S.Height = 0; }},
      {"smallest height", [](TBmpSpec& S) { S.Height = INT32_MIN; }},
      {"over the pixel budget", [](TBmpSpec& S) { S.Width = S.Height = 100000; }},
      {"RLE8 on 24 bits", [](TBmpSpec& S) { S.Compression = 1, S.BitCount = 24; }},
      {"RLE4 on 8 bits", [](TBmpSpec& S) { S.Compression = 2; }},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TBmpSpec S;
    S.Data = {0, 0, 0, 0, 0, 0, 0, 0};
    C.Change(S);
    std::vector<uint8_t> File = MakeBmp(S);
    TImages I;
    EXPECT_THROW(Bitmap().LoadFromMemory(File.data(), int32_t(File.size()), I.A), EImagingError);
    // A failed load must leave the output array empty.
    EXPECT_TRUE(I.A.empty());
  }
  // Every .bmp file in the bad directory must also fail with EImagingError.
  for (const auto& Entry : std::filesystem::directory_iterator(std::filesystem::path(TEST_DATA_DIR) / "bad")) {
    if (Entry.path().extension() != ".bmp") continue;
    SCOPED_TRACE(Entry.path().filename().string());
    std::vector<uint8_t> File = ReadBytes(Entry.path());
    TImages I;
    EXPECT_THROW(Bitmap().LoadFromMemory(File.data(), int32_t(File.size()), I.A), EImagingError);
  }
}

// Real files against an independent decoder's output. 16-bit channels are
// widened by the library's own rule (x * 255 / 31, truncated) while the
// reference rounds, so those may differ by one level. The reference's RLE4
// decoder misplaces pixels after odd absolute runs, so pal4rle.bmp is held
// against the decode of its uncompressed twin. Info_A8_R8_G8_B8.bmp, despite
// its name, has every fourth byte zero: a plain 32-bit file without alpha.
TEST(BitmapRead, RealFilesMatchReferenceDecodes) {
  struct TCase {
    const char* File;
    TImageFormat Format;
    int Tolerance;
  };
  for (const TCase C : {TCase{"Info_1_Bit_Top_Down.bmp", ifIndex8, 0}, TCase{"Info_8_Bit_Top_Down.bmp", ifIndex8, 0},
                        TCase{"Info_R8_G8_B8_Top_Down.bmp", ifR8G8B8, 0},
                        TCase{"Info_A8_R8_G8_B8.bmp", ifX8R8G8B8, 0}, TCase{"V4_A8_R8_G8_B8.bmp", ifA8R8G8B8, 0},
                        TCase{"Info_X1_R5_G5_B5.bmp", ifX1R5G5B5, 1}, TCase{"V4_R5_G6_B5.bmp", ifR5G6B5, 1},
                        TCase{"pal8os2.bmp", ifIndex8, 0}, TCase{"pal8rle.bmp", ifIndex8, 0},
                        TCase{"pal4rle.bmp", ifIndex8, 0}}) {
    SCOPED_TRACE(C.File);
    TImages I;
    LoadBmp(DataFile(C.File), I);
    EXPECT_EQ(I[0].Format, C.Format);
    std::string Ref = C.File;
    // The reference name swaps the final ".bmp" for ".ref.pam", so pal8rle.bmp becomes
    // pal8rle.ref.pam.
    testref::ExpectMatchesReference(I[0], Ref.replace(Ref.size() - 4, 4, ".ref.pam"), C.Tolerance);
  }
}

TEST(BitmapFormat, RegisteredFirstWithItsMasks) {
  InitImaging();
  // The bitmap format must be the first registered format.
  EXPECT_EQ(FileFormatAt(0), &Bitmap());
  EXPECT_EQ(Bitmap().Name(), "Windows Bitmap Image");
  EXPECT_EQ(Bitmap().Extensions(), (std::vector<std::string>{"bmp", "dib"}));
  // Extension lookup ignores case, so "DIB" finds the format.
  EXPECT_EQ(FileFormatByExtension("DIB"), &Bitmap());
  // RLE is on by default.
  EXPECT_TRUE(Bitmap().UseRLE());
}
