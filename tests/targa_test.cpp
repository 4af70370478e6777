// Truevision Targa: orientation, run-length packets both ways, colour maps,
// the trailer, malformed headers and real files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Imaging.h"
#include "Targa.h"
#include "PlatformStreams.h"
#include "TestReferenceDecode.h"

using namespace imaging;
using testref::DataFile;
using testref::PixelBytes;
using testref::TImages;

namespace {

// Runs InitImaging before each lookup, so any test can call this first. It hands back the one
// registered instance, so state set on it, such as the RLE flag, carries over into later tests
// unless it is reset.
TTargaFileFormat& Targa() {
  InitImaging();
  return *FileFormatByClass<TTargaFileFormat>();
}

// Fields follow the 18-byte Targa header in order. The defaults describe a 2x1 uncompressed
// true-colour image of 24 bits, and descriptor 32 sets bit 5, which puts the origin at the top.
struct TTgaSpec {
  uint8_t IdLength = 0, MapType = 0, ImageType = 2;
  uint16_t MapFirst = 0, MapLength = 0;
  uint8_t MapBits = 0;
  uint16_t Width = 2, Height = 1;
  uint8_t Depth = 24, Descriptor = 32;
  std::vector<uint8_t> Rest;  // id field, map, pixels, trailer
};

// Writes every 16-bit field low byte first; for example, width 40000 (0x9C40) becomes 0x40, 0x9C.
// Bytes 8 to 11, the x and y origin, are always zero. Rest follows the header unchanged.
std::vector<uint8_t> MakeTga(const TTgaSpec& S) {
  std::vector<uint8_t> F = {S.IdLength,
                            S.MapType,
                            S.ImageType,
                            uint8_t(S.MapFirst),
                            uint8_t(S.MapFirst >> 8),
                            uint8_t(S.MapLength),
                            uint8_t(S.MapLength >> 8),
                            S.MapBits,
                            0,
                            0,
                            0,
                            0,
                            uint8_t(S.Width),
                            uint8_t(S.Width >> 8),
                            uint8_t(S.Height),
                            uint8_t(S.Height >> 8),
                            S.Depth,
                            S.Descriptor};
  F.insert(F.end(), S.Rest.begin(), S.Rest.end());
  return F;
}

// The ASSERT macros return from this void helper on failure, so a caller that goes on after it
// gets no image. A load must succeed and give exactly one image.
void LoadTga(std::vector<uint8_t> File, TImages& Out) {
  ASSERT_TRUE(Targa().LoadFromMemory(File.data(), int32_t(File.size()), Out.A));
  ASSERT_EQ(Out.A.size(), 1u);
}

// Size is in and out: it goes in as the 1 MiB capacity and comes back as the bytes written, and
// the buffer is cut to that length.
std::vector<uint8_t> SaveTga(const TImageData& Image) {
  std::vector<uint8_t> Buf(1 << 20);
  int64_t Size = int64_t(Buf.size());
  TDynImageDataArray One{Image};
  EXPECT_TRUE(Targa().SaveToMemory(Buf.data(), Size, One, false));
  Buf.resize(size_t(Size));
  return Buf;
}

// The pixel count is the byte count divided by Bpp, so a row must hold whole pixels.
std::vector<uint8_t> Rle(const std::vector<uint8_t>& Row, int32_t Bpp = 1) {
  std::vector<uint8_t> Out;
  EncodeTargaRLERow(Row.data(), int32_t(Row.size()) / Bpp, Bpp, Out);
  return Out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading

TEST(TargaRead, DescriptorBitsOrientTheRows) {
  struct TCase {
    uint8_t Descriptor;
    std::vector<uint8_t> Expected;  // top row first, 2x2 pixels of 3 bytes
  };
  // Stored: pixel a b / c d (as the file lists them).
  const std::vector<uint8_t> Stored = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
  // Bit 5 chooses top-down order and bit 4 right-to-left order. Descriptor 0 lists rows from the
  // bottom, so the stored "c d" row comes out on top. Descriptor 16 is both bottom-up and
  // right-to-left, which turns the picture by 180 degrees.
  for (const TCase& C : {TCase{0, {3, 3, 3, 4, 4, 4, 1, 1, 1, 2, 2, 2}},  // bottom-up: flipped
                         TCase{32, Stored},                               // top-down as stored
                         TCase{48, {2, 2, 2, 1, 1, 1, 4, 4, 4, 3, 3, 3}},  // right-to-left: mirrored
                         TCase{16, {4, 4, 4, 3, 3, 3, 2, 2, 2, 1, 1, 1}}}) {
    SCOPED_TRACE(int(C.Descriptor));
    TTgaSpec S;
    S.Height = 2;
    S.Descriptor = C.Descriptor;
    S.Rest = Stored;
    TImages I;
    LoadTga(MakeTga(S), I);
    EXPECT_EQ(I[0].Format, ifR8G8B8);
    EXPECT_EQ(PixelBytes(I[0]), C.Expected);
  }
}

TEST(TargaRead, FormatsByTypeAndDepth) {
  struct TCase {
    uint8_t ImageType, Depth, Descriptor;
    std::vector<uint8_t> Pixels;  // two pixels
    TImageFormat Expected;
  };
  // Descriptor 32: top-down, no attribute bits; 33: one attribute bit.
  const TCase Cases[] = {
      {2, 16, 33, {0xFF, 0x7F, 0x00, 0x00}, ifX1R5G5B5},  // attribute bit never set
      {2, 16, 33, {0xFF, 0x7F, 0x00, 0x80}, ifA1R5G5B5},
      {2, 16, 32, {0xFF, 0x7F, 0x00, 0x80}, ifX1R5G5B5},  // set, but no attribute bits declared
      {2, 15, 32, {0xFF, 0x7F, 0x00, 0x00}, ifX1R5G5B5},
      {2, 32, 40, {1, 2, 3, 4, 5, 6, 7, 8}, ifA8R8G8B8},
      {3, 8, 32, {9, 10}, ifGray8},
      {3, 16, 40, {9, 200, 10, 100}, ifA8Gray8},
      {0, 8, 32, {9, 10}, ifGray8},  // no type: the depth decides
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(FormatDisplayName(C.Expected));
    TTgaSpec S;
    S.ImageType = C.ImageType;
    S.Depth = C.Depth;
    S.Descriptor = C.Descriptor;
    S.Rest = C.Pixels;
    TImages I;
    LoadTga(MakeTga(S), I);
    EXPECT_EQ(I[0].Format, C.Expected);
    // The format changes, but the pixel bytes come out exactly as stored.
    EXPECT_EQ(PixelBytes(I[0]), C.Pixels);
  }
}

TEST(TargaRead, RunLengthPackets) {
  struct TCase {
    const char* Name;
    uint16_t Width, Height;
    std::vector<uint8_t> Data;
    std::vector<uint8_t> Expected;
  };
  // A packet header with the top bit set is a run of (low 7 bits + 1) copies of one pixel;
  // otherwise it starts (value + 1) raw pixels. 130 gives three 7s, 0 gives one raw 8, and 129
  // gives two 9s. 132 gives a run of five that goes past the end of the 3-pixel row. 255 would
  // give 128 pixels but is cut to 2. Raw packet 3 asks for 4 pixels but finds only 2, which is
  // exactly half.
  const TCase Cases[] = {
      {"run, raw, run", 6, 1, {130, 7, 0, 8, 129, 9}, {7, 7, 7, 8, 9, 9}},
      {"a packet crosses the row end", 3, 2, {132, 5, 0, 6}, {5, 5, 5, 5, 5, 6}},
      {"a run longer than the image is cut", 2, 1, {255, 4}, {4, 4}},
      {"data ends inside a raw packet, at half", 4, 1, {3, 1, 2}, {1, 2, 0, 0}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTgaSpec S;
    S.ImageType = 11;
    S.Depth = 8;
    S.Width = C.Width;
    S.Height = C.Height;
    S.Rest = C.Data;
    TImagingContext Context;
    std::vector<uint8_t> File = MakeTga(S);
    TImages I;
    ASSERT_TRUE(Targa().LoadFromMemory(Context, File.data(), int64_t(File.size()), I.A));
    EXPECT_EQ(PixelBytes(I[0]), C.Expected);
    // The only case that ends with a 0 is the short raw packet, whose missing pixels are left 0.
    // That case must load with a warning, and the full cases must load without one.
    EXPECT_EQ(Context.Info.Warnings.empty(), C.Expected.back() != 0);
  }
  // Packets that give less than half the pixels: refused.
  TTgaSpec S;
  S.ImageType = 11;
  S.Depth = 8;
  S.Width = 5;
  // A 5-pixel row gets a single run of 2 pixels, less than half, so loading must throw with this
  // message rather than fill the rest.
  S.Rest = {129, 4};
  std::vector<uint8_t> File = MakeTga(S);
  TImages None;
  try {
    Targa().LoadFromMemory(File.data(), int64_t(File.size()), None.A);
    ADD_FAILURE() << "loaded";
  } catch (const EImagingError& E) {
    EXPECT_NE(std::string(E.what()).find("Targa header declares 5 pixels, but the file holds only 2 pixels."),
              std::string::npos)
        << E.what();
  }
}

TEST(TargaRead, ColourMaps) {
  struct TCase {
    const char* Name;
    uint16_t First;
    uint8_t Bits, Descriptor;
    std::vector<uint8_t> Map;
    std::vector<uint32_t> Expected;  // palette entries First, First + 1
  };
  // 5-bit channels are shifted left by 3: 31 gives 248.
  const TCase Cases[] = {
      {"24-bit entries", 0, 24, 32, {1, 2, 3, 4, 5, 6}, {0xFF030201, 0xFF060504}},
      {"32-bit entries", 0, 32, 40, {1, 2, 3, 4, 5, 6, 7, 8}, {0x04030201, 0x08070605}},
      {"16-bit entries with the attribute bit in use", 0, 16, 33, {0x1F, 0x80, 0xE0, 0x03},
       {0xFF0000F8, 0x0000F800}},
      {"16-bit entries that never set it are opaque", 0, 16, 33, {0x1F, 0x00, 0x00, 0x7C},
       {0xFF0000F8, 0xFFF80000}},
      {"16-bit entries without attribute bits declared are opaque", 0, 16, 32, {0x1F, 0x80, 0xE0, 0x03},
       {0xFF0000F8, 0xFF00F800}},
      {"a map that starts at entry 5", 5, 24, 32, {1, 2, 3, 4, 5, 6}, {0xFF030201, 0xFF060504}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTgaSpec S;
    // Type 1 is an uncompressed colour-mapped image with 8-bit indices. Rest holds the two map
    // entries followed by the two index pixels First and First + 1.
    S.MapType = 1;
    S.ImageType = 1;
    S.Depth = 8;
    S.MapFirst = C.First;
    S.MapLength = 2;
    S.MapBits = C.Bits;
    S.Descriptor = C.Descriptor;
    S.Rest = C.Map;
    S.Rest.insert(S.Rest.end(), {uint8_t(C.First), uint8_t(C.First + 1)});
    TImages I;
    LoadTga(MakeTga(S), I);
    ASSERT_EQ(I[0].Format, ifIndex8);
    EXPECT_EQ(PixelBytes(I[0]), (std::vector<uint8_t>{uint8_t(C.First), uint8_t(C.First + 1)}));
    // Entries are stored as blue, green, red (then alpha), read here as 0xAARRGGBB: bytes 1, 2, 3
    // give 0xFF030201. The 16-bit entry 0x801F has blue 31, giving 0xF8, with the attribute bit
    // set, giving alpha FF. The entry 0x03E0 has green 31 and alpha 0. With a first entry of 5,
    // the entries land at palette 5 and 6.
    EXPECT_EQ(I[0].Palette[C.First].Color, C.Expected[0]);
    EXPECT_EQ(I[0].Palette[C.First + 1].Color, C.Expected[1]);
  }
}

TEST(TargaRead, MapOnTrueColourImageIsSkipped) {
  TTgaSpec S;
  S.IdLength = 3;
  S.MapType = 1;
  S.MapLength = 2;
  S.MapBits = 24;
  // Three id bytes, then two 3-byte map entries of 9s that a true-colour image does not use, then
  // the two pixels. Only correct skipping of both blocks gives 1 to 6.
  S.Rest = {'i', 'd', '!', 9, 9, 9, 9, 9, 9, 1, 2, 3, 4, 5, 6};
  TImages I;
  LoadTga(MakeTga(S), I);
  EXPECT_EQ(PixelBytes(I[0]), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(TargaRead, SizesAbove32767AreUnsigned) {
  TTgaSpec S;
  S.ImageType = 3;
  S.Depth = 8;
  // 40000 is above the largest int16, so reading the header field as signed would give a negative
  // width.
  S.Width = 40000;
  S.Rest.assign(40000, 7);
  TImages I;
  LoadTga(MakeTga(S), I);
  EXPECT_EQ(I[0].Width, 40000);
  EXPECT_EQ(PixelBytes(I[0]), std::vector<uint8_t>(40000, 7));
}

TEST(TargaRead, TrailerIsReadToTheEndOfTheFooter) {
  TTgaSpec S;
  S.ImageType = 10;
  S.Depth = 24;
  // Run packet 129 repeats pixel (1, 2, 3) twice, using 4 bytes. The extension area starts with
  // its own size, little-endian. The 26-byte footer points to it at offset 22 (the 18-byte header
  // plus 4 pixel bytes), has a zero developer offset, and ends with the signature and a NUL.
  S.Rest = {129, 1, 2, 3};
  std::vector<uint8_t> Extension(TargaExtensionSize, 0);
  Extension[0] = TargaExtensionSize & 0xFF;
  Extension[1] = TargaExtensionSize >> 8;
  S.Rest.insert(S.Rest.end(), Extension.begin(), Extension.end());
  const std::vector<uint8_t> Footer = {22, 0, 0, 0, 0, 0, 0, 0, 'T', 'R', 'U', 'E', 'V', 'I', 'S',
                                       'I', 'O', 'N', '-', 'X', 'F', 'I', 'L', 'E', '.', 0};
  S.Rest.insert(S.Rest.end(), Footer.begin(), Footer.end());
  const std::vector<uint8_t> File = MakeTga(S);
  TMemoryStream Stream;
  Stream.Write(File.data(), int32_t(File.size()));
  Stream.Write("next", 4);
  Stream.SetPosition(0);
  TImages I;
  ASSERT_TRUE(Targa().LoadFromStream(&Stream, I.A, false));
  EXPECT_EQ(PixelBytes(I[0]), (std::vector<uint8_t>{1, 2, 3, 1, 2, 3}));
  // The extra "next" bytes must stay unread. The stream must stop right after the footer, not
  // after the pixels and not at the end of the stream.
  EXPECT_EQ(Stream.Position(), int64_t(File.size()));
}

TEST(TargaRead, MalformedHeadersFailCleanly) {
  struct TCase {
    const char* Name;
    void (*Change)(TTgaSpec&);
  };
  const TCase Cases[] = {
      {"image type 4", [](TTgaSpec& S) { S.ImageType = 4; }},
      {"image type 12", [](TTgaSpec& S) { S.ImageType = 12; }},
      {"depth 12", [](TTgaSpec& S) { S.Depth = 12; }},
      {"depth 1", [](TTgaSpec& S) { S.Depth = 1; }},
      {"map entries of 15 bits", [](TTgaSpec& S) { S.MapBits = 15; }},
      {"mapped pixels of 16 bits", [](TTgaSpec& S) { S.ImageType = 1, S.Depth = 16; }},
      {"gray pixels of 24 bits", [](TTgaSpec& S) { S.ImageType = 11, S.Depth = 24; }},
      {"zero width", [](TTgaSpec& S) { S.Width = 0; }},
      {"zero height", [](TTgaSpec& S) { S.Height = 0; }},
      {"over the pixel budget", [](TTgaSpec& S) { S.Width = S.Height = 65535, S.Depth = 32; }},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTgaSpec S;
    // The 16 zero bytes give each case enough pixel data, so the header field that was changed is
    // the only thing that can make the load fail.
    S.Rest.assign(16, 0);
    C.Change(S);
    std::vector<uint8_t> File = MakeTga(S);
    TImages I;
    EXPECT_THROW(Targa().LoadFromMemory(File.data(), int32_t(File.size()), I.A), EImagingError);
    // A refused header must leave the output array empty.
    EXPECT_TRUE(I.A.empty());
  }
  // One byte short of the 18-byte header.
  std::vector<uint8_t> Short(17, 0);
  TImages I;
  EXPECT_THROW(Targa().LoadFromMemory(Short.data(), int32_t(Short.size()), I.A), EImagingError);
  // Every .tga file in the "bad" data folder must throw; files with other extensions are passed
  // over.
  for (const auto& Entry : std::filesystem::directory_iterator(std::filesystem::path(TEST_DATA_DIR) / "bad")) {
    if (Entry.path().extension() != ".tga") continue;
    SCOPED_TRACE(Entry.path().filename().string());
    std::vector<uint8_t> File = ReadBytes(Entry.path());
    EXPECT_THROW(Targa().LoadFromMemory(File.data(), int32_t(File.size()), I.A), EImagingError);
  }
}

// Real files against an independent decoder's output. b5-attrib.tga holds
// 16-bit pixels, widened by the library's rule (x * 255 / 31, truncated)
// while the reference rounds: one level apart at most.
TEST(TargaRead, RealFilesMatchReferenceDecodes) {
  struct TCase {
    const char* File;
    TImageFormat Format;
    int Tolerance;
  };
  for (const TCase C : {TCase{"cross_scan_line.tga", ifGray8, 0}, TCase{"cmap_offset.tga", ifIndex8, 0},
                        TCase{"b5-attrib.tga", ifA1R5G5B5, 1}, TCase{"la.tga", ifA8Gray8, 0},
                        TCase{"cbw8.tga", ifGray8, 0}, TCase{"200x32_p_bl_rle.tga", ifIndex8, 0}}) {
    SCOPED_TRACE(C.File);
    TImages I;
    LoadTga(DataFile(C.File), I);
    EXPECT_EQ(I[0].Format, C.Format);
    std::string Ref = C.File;
    // Turns "name.tga" into "name.ref.pam"; for example, "la.tga" becomes "la.ref.pam". Tolerance
    // is the largest difference allowed per channel.
    testref::ExpectMatchesReference(I[0], Ref.replace(Ref.size() - 4, 4, ".ref.pam"), C.Tolerance);
  }
}

TEST(TargaRead, OriginCornersGiveTheSamePictureTurned) {
  // The two files hold the same stored pixels; one starts at the top left,
  // the other at the bottom right, so one decode is the other turned by 180
  // degrees.
  TImages TopLeft, BottomRight;
  LoadTga(DataFile("top_left.tga"), TopLeft);
  LoadTga(DataFile("bottom_right.tga"), BottomRight);
  ASSERT_EQ(TopLeft[0].Format, BottomRight[0].Format);
  // A flip followed by a mirror turns the picture by 180 degrees.
  ASSERT_TRUE(FlipImageData(BottomRight[0]));
  ASSERT_TRUE(MirrorImageData(BottomRight[0]));
  EXPECT_EQ(PixelBytes(TopLeft[0]), PixelBytes(BottomRight[0]));
}

// ---------------------------------------------------------------------------
// Writing

TEST(TargaWrite, RunLengthCoderRows) {
  const uint8_t A = 7, B = 8, C = 9;
  // The row 7 7 7 8 9 9 encodes as a run of 3 (130), one raw pixel (0) and a run of 2 (129).
  EXPECT_EQ(Rle({A, A, A, B, C, C}), (std::vector<uint8_t>{130, A, 0, B, 129, C}));
  // 300 equal pixels need runs of 128, 128 and 44, whose headers are 255, 255 and 128 + 43 = 171.
  EXPECT_EQ(Rle(std::vector<uint8_t>(300, A)), (std::vector<uint8_t>{255, A, 255, A, 171, A}));
  EXPECT_EQ(Rle({A, B, C}), (std::vector<uint8_t>{2, A, B, C}));
  // 24-bit pixels compare whole: these two differ only in their last byte.
  EXPECT_EQ(Rle({1, 2, 3, 1, 2, 4, 1, 2, 4}, 3), (std::vector<uint8_t>{0, 1, 2, 3, 129, 1, 2, 4}));
  std::vector<uint8_t> Mixed(200);
  for (size_t I = 0; I < Mixed.size(); ++I) Mixed[I] = uint8_t(I);
  const auto Out = Rle(Mixed);
  // 200 distinct bytes give a raw packet of 128 (header 127) followed by one of 72 (header 71 at
  // index 1 + 128). That is 2 headers plus 200 bytes.
  ASSERT_EQ(Out.size(), 202u);  // raw packets of at most 128 pixels
  EXPECT_EQ(Out[0], 127);
  EXPECT_EQ(Out[129], 71);
}

TEST(TargaWrite, ArgbHeader) {
  TImageDataOwner Image;
  ASSERT_TRUE(AllocImageData(3, 2, ifA8R8G8B8, *Image));
  for (bool UseRLE : {false, true}) {
    SCOPED_TRACE(UseRLE);
    // The option state is saved and restored around each save, so the RLE setting must not stay on
    // the format afterwards; the check after the loop confirms this.
    ASSERT_TRUE(PushOptionValues());
    ASSERT_TRUE(SetOptionValue(OptionTargaUseRLE, UseRLE ? 1 : 0));
    const auto F = SaveTga(Image.Get());
    ASSERT_TRUE(PopOptionValues());
    ASSERT_GE(F.size(), 18u);
    EXPECT_EQ(F[1], 0);
    EXPECT_EQ(F[2], UseRLE ? 10 : 2);
    EXPECT_EQ(F[12] | F[13] << 8, 3);
    EXPECT_EQ(F[14] | F[15] << 8, 2);
    EXPECT_EQ(F[16], 32);
    // 40 is the top-down bit plus 8 attribute bits, for the alpha channel.
    EXPECT_EQ(F[17], 40);
    // Uncompressed: 3 x 2 pixels of 4 bytes is 24 bytes. With RLE, each of the 2 rows is expected
    // to encode as one run packet: a header plus one 4-byte pixel, 5 bytes.
    EXPECT_EQ(F.size(), UseRLE ? 18u + 2 * 5 : 18u + 24);
  }
  EXPECT_FALSE(Targa().UseRLE());
}

TEST(TargaWrite, EveryWrittenFormatReadsBack) {
  struct TCase {
    TImageFormat Format;
    uint8_t ImageType, Depth, Descriptor;
  };
  const TCase Cases[] = {{ifIndex8, 1, 8, 32},   {ifGray8, 3, 8, 32},     {ifA1R5G5B5, 2, 16, 33},
                         {ifR8G8B8, 2, 24, 32},  {ifA8R8G8B8, 2, 32, 40}};
  for (bool UseRLE : {false, true})
    for (const TCase& C : Cases) {
      SCOPED_TRACE(FormatDisplayName(C.Format) + (UseRLE ? " RLE" : ""));
      TImageDataOwner Image;
      // Width 131 is longer than one 128-pixel packet, so rows must be split. The fill alternates
      // stretches of nine equal bytes with changing ones, so the coder sees both repeats and
      // changes.
      ASSERT_TRUE(AllocImageData(131, 3, C.Format, *Image));
      uint8_t* P = static_cast<uint8_t*>(Image->Bits);
      for (int32_t I = 0; I < Image->Size; ++I) P[I] = (I / 9) % 2 ? uint8_t(I * 37 + I / 5) : uint8_t(I / 9);
      // Bit 15 of the first little-endian pixel is set so that an attribute bit appears somewhere,
      // and the reader picks A1R5G5B5 rather than X1R5G5B5.
      if (C.Format == ifA1R5G5B5) P[1] |= 0x80;  // keeps the alpha format on reading
      if (Image->Palette != nullptr)
        for (int I = 0; I < 256; ++I) Image->Palette[I].Color = 0xFF000000u | uint32_t(I * 0x010203);
      // The flag is set directly on the shared instance, so it is cleared straight after the save
      // so later cases and tests start without RLE.
      Targa().SetUseRLE(UseRLE);
      const auto File = SaveTga(Image.Get());
      Targa().SetUseRLE(false);
      // Type 1 is colour-mapped, 3 is gray and 2 is true colour; RLE adds 8.
      EXPECT_EQ(File[2], C.ImageType + (UseRLE ? 8 : 0));
      EXPECT_EQ(File[16], C.Depth);
      EXPECT_EQ(File[17], C.Descriptor);
      TImages Back;
      LoadTga(File, Back);
      EXPECT_EQ(Back[0].Format, C.Format);
      EXPECT_EQ(PixelBytes(Back[0]), PixelBytes(Image.Get()));
      if (Image->Palette != nullptr) {
        // All 256 palette entries of 4 bytes must match exactly.
        EXPECT_EQ(std::memcmp(Back[0].Palette, Image->Palette, 256 * 4), 0);
      }
    }
}

TEST(TargaWrite, OtherFormatsAreConvertedFirst) {
  struct TCase {
    TImageFormat From, Written;
  };
  for (const TCase C : {TCase{ifGray16, ifGray8}, TCase{ifA8Gray8, ifA8R8G8B8}, TCase{ifR5G6B5, ifA1R5G5B5},
                        TCase{ifX8R8G8B8, ifR8G8B8}, TCase{ifA16R16G16B16, ifA8R8G8B8}, TCase{ifR32F, ifR8G8B8}}) {
    SCOPED_TRACE(FormatDisplayName(C.From));
    TImageDataOwner Image;
    ASSERT_TRUE(AllocImageData(4, 4, C.From, *Image));
    const auto File = SaveTga(Image.Get());
    TImages Back;
    LoadTga(File, Back);
    // A converted image with no attribute bit set reads back as X1R5G5B5, which counts as the
    // A1R5G5B5 that was written.
    const TImageFormat Loaded = Back[0].Format == ifX1R5G5B5 ? ifA1R5G5B5 : Back[0].Format;
    EXPECT_EQ(Loaded, C.Written);
  }
}

TEST(TargaFormat, RegisteredAfterDdsWithItsOption) {
  InitImaging();
  EXPECT_EQ(Targa().Name(), "Truevision Targa Image");
  // The extension lookup must find the format from the upper-case "TGA".
  EXPECT_EQ(FileFormatByExtension("TGA"), &Targa());
  int32_t Dds = -1, Tga = -1;
  for (int32_t I = 0; I < FileFormatCount(); ++I) {
    if (FileFormatAt(I)->Extensions().front() == "dds") Dds = I;
    if (FileFormatAt(I) == &Targa()) Tga = I;
  }
  // The format must sit directly after the one whose first extension is "dds".
  EXPECT_EQ(Tga, Dds + 1);
  ASSERT_TRUE(PushOptionValues());
  // Any nonzero option value, such as 5, turns RLE on, and popping the options turns it off again.
  EXPECT_TRUE(SetOptionValue(OptionTargaUseRLE, 5));
  EXPECT_TRUE(Targa().UseRLE());
  ASSERT_TRUE(PopOptionValues());
  EXPECT_FALSE(Targa().UseRLE());
}
