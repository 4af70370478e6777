// PNG, APNG and MNG reading and writing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Imaging.h"
#include "IOFunctions.h"
#include "Png.h"
#include "PngTestFiles.h"
#include "TestFiles.h"

using namespace imaging;


// ---------------------------------------------------------------------------
// Real files against reference decodes

TEST(PngFixtures, FramesMatchReferenceDecodes) {
  // Each line of the table holds a file name, a frame index, a width, a height and a hash. Lines
  // for one file are appended in table order, so that order must be the frame order.
  std::ifstream Table(DataDir / "png" / "reference_hashes.tsv");
  ASSERT_TRUE(Table.good());
  std::map<std::string, std::vector<std::string>> Expected;  // file -> "WxH hash" per frame
  std::string Line;
  while (std::getline(Table, Line)) {
    std::istringstream In(Line);
    std::string File, Frame, W, H, Hash;
    // The frame index is read only to step past its column; position in the table stands for it.
    In >> File >> Frame >> W >> H >> Hash;
    Expected[File].push_back(W + "x" + H + " " + Hash);
  }
  // Guards against an empty or truncated table, which would leave the loop below with nothing to
  // check and let the test pass.
  ASSERT_GT(Expected.size(), 60u);
  for (const auto& [File, Frames] : Expected) {
    SCOPED_TRACE(File);
    TImages Loaded;
    ASSERT_TRUE(LoadImageArrayFromFile((DataDir / "png" / File).string(), Loaded.Images));
    std::vector<std::string> Got;
    for (const TImageData& Image : Loaded.Images) {
      char Hash[17];
      // Formats the 64-bit hash of ToRgba's result as 16 zero-padded lowercase hex digits, to
      // match the table's text. The 17th byte holds the terminator.
      std::snprintf(Hash, sizeof Hash, "%016llx", static_cast<unsigned long long>(Fnv(ToRgba(Image))));
      Got.push_back(std::to_string(Image.Width) + "x" + std::to_string(Image.Height) + " " + Hash);
    }
    // Comparing whole vectors checks frame count, sizes and hashes together. A missing or extra
    // frame fails here too.
    EXPECT_EQ(Got, Frames);
  }
}

TEST(PngFixtures, InterlacedEqualsPlainAtEveryDepth) {
  // Pairs of the same picture stored with and without Adam7: gray 1..16,
  // RGB 8/16, palette 1..8, gray+alpha and RGBA 8/16, and widths 1 to 9.
  for (const char* Depth : {"0g01", "0g02", "0g04", "0g08", "0g16", "2c08", "2c16", "3p01", "3p02", "3p04", "3p08",
                            "4a08", "4a16", "6a08", "6a16"}) {
    SCOPED_TRACE(Depth);
    TImages Plain, Interlaced;
    ASSERT_TRUE(LoadImageArrayFromFile((DataDir / "png" / ("basn" + std::string(Depth) + ".png")).string(), Plain.Images));
    ASSERT_TRUE(LoadImageArrayFromFile((DataDir / "png" / ("basi" + std::string(Depth) + ".png")).string(), Interlaced.Images));
    // Only the first image of each array is compared.
    EXPECT_TRUE(SameBits(Plain[0], Interlaced[0]));
  }
  for (const char* Size : {"01", "02", "03", "04", "05", "06", "07", "09"}) {
    SCOPED_TRACE(Size);
    // The names are two digits with a leading zero, so string order is numeric order. "01" to "04"
    // pick the 1-bit palette files, and "05" to "09" the 2-bit ones.
    const std::string Depth = std::string(Size) < "05" ? "3p01" : "3p02";
    TImages Plain, Interlaced;
    ASSERT_TRUE(LoadImageArrayFromFile((DataDir / "png" / ("s" + std::string(Size) + "n" + Depth + ".png")).string(), Plain.Images));
    ASSERT_TRUE(LoadImageArrayFromFile((DataDir / "png" / ("s" + std::string(Size) + "i" + Depth + ".png")).string(), Interlaced.Images));
    EXPECT_TRUE(SameBits(Plain[0], Interlaced[0]));
    // The number in the name is the width, e.g. std::stoi("09") gives 9.
    EXPECT_EQ(Plain[0].Width, std::stoi(Size));
  }
}

TEST(PngFixtures, GrayTransparencyAtLowAndHighDepth) {
  // The reference decoder leaves these tRNS values unapplied; the tRNS value
  // of a 4-bit image is a 4-bit sample (15 = white), of a 16-bit one a
  // 16-bit sample.
  TImages Low, High;
  ASSERT_TRUE(LoadImageArrayFromFile((DataDir / "png" / "tbbn0g04.png").string(), Low.Images));
  ASSERT_EQ(Low[0].Format, ifA8Gray8);
  int Clear = 0;
  const uint8_t* P = static_cast<const uint8_t*>(Low[0].Bits);
  // Walks 32 x 32 pixels of two bytes each; byte 1 of a pair is taken as alpha and byte 0 as gray.
  for (int I = 0; I < 32 * 32; ++I) {
    if (P[2 * I + 1] == 0) ++Clear;
    if (P[2 * I + 1] == 0) {
      EXPECT_EQ(P[2 * I], 0) << "transparent white takes the black background";
    }
  }
  EXPECT_EQ(Clear, 464);
  ASSERT_TRUE(LoadImageArrayFromFile((DataDir / "png" / "tbwn0g16.png").string(), High.Images));
  // A 16-bit gray file with tRNS is expected to keep 16 bits per sample and gain an alpha channel.
  EXPECT_EQ(High[0].Format, ifA16Gray16);
}

TEST(PngFixtures, BlendOverMixesWithTheCanvas) {
  // The last frame is white at alpha 128 drawn over opaque black.
  TImages Loaded;
  ASSERT_TRUE(LoadImageArrayFromFile((DataDir / "png" / "apng_mode_grayscale_alpha.png").string(), Loaded.Images));
  ASSERT_EQ(Loaded.Images.size(), 2u);
  // Bytes 0 and 1 of the second frame are read as gray and alpha of its first pixel.
  const uint8_t* P = static_cast<const uint8_t*>(Loaded[1].Bits);
  // White at alpha 128 over black gives 255 * 128 / 255 = 128. A tolerance of one allows for
  // rounding in the blend.
  EXPECT_NEAR(P[0], 128, 1);
  // Blending over an opaque canvas leaves the result opaque.
  EXPECT_EQ(P[1], 255);
}

// ---------------------------------------------------------------------------
// Writing

// The default filter of each row is the cheap choice among None, Sub, Up and
// Paeth; the raw rows say which one was taken.
std::vector<uint8_t> ExpectedDefaultFilters(const TImageData& Image, int32_t Bpp) {
  // Rows are taken as packed: the stride is Width * Bpp with no padding.
  const int64_t R = int64_t(Image.Width) * Bpp;
  const uint8_t* Bits = static_cast<const uint8_t*>(Image.Bits);
  const std::vector<uint8_t> Zero(size_t(R), 0);
  std::vector<uint8_t> Types;
  for (int32_t Y = 0; Y < Image.Height; ++Y)
    Types.push_back(ChooseRowFilter(Bits + R * Y, Y == 0 ? Zero.data() : Bits + R * (Y - 1), R, Bpp));
  return Types;
}

TEST(PngWrite, DefaultRgbaFileHasChosenRowsAndReadsBack) {
  TImages Source;
  Source.Images.push_back(Pattern(13, 7, ifA8R8G8B8));
  const std::vector<uint8_t> File = SaveMemory(Format<TPNGFileFormat>(), Source.Images);
  const auto C = Chunks(File);
  EXPECT_EQ(ChunkTypes(C), "IHDR IDAT IEND");
  // In IHDR, byte 8 is the bit depth and byte 9 the colour type (6 is RGBA).
  EXPECT_EQ(C[0].Data[8], 8);
  EXPECT_EQ(C[0].Data[9], 6);
  // Seven rows of one filter byte plus 13 * 4 sample bytes: 7 * 53 = 371 bytes.
  uLongf RawSize = 7 * (13 * 4 + 1);
  std::vector<uint8_t> Raw(RawSize);
  ASSERT_EQ(uncompress(Raw.data(), &RawSize, C[1].Data.data(), uLong(C[1].Data.size())), Z_OK);
  const std::vector<uint8_t> Types = ExpectedDefaultFilters(Source[0], 4);
  // The filter byte opens each 53-byte row.
  for (int Y = 0; Y < 7; ++Y) EXPECT_EQ(Raw[size_t(Y * (13 * 4 + 1))], Types[size_t(Y)]);
  TImages Back;
  ASSERT_TRUE(LoadMemory(Format<TPNGFileFormat>(), File, Back));
  EXPECT_TRUE(SameBits(Back[0], Source[0]));
}

TEST(PngWrite, DefaultRowFilterChoiceMatchesTheSums) {
  // Against the plain sums over FilterRow's bytes, at every filter distance,
  // with lengths around the vector width and rows of every kind.
  uint32_t State = 12345;
  // A fixed linear congruential generator, so every run sees the same rows; its top byte is taken.
  auto Next = [&] { return uint8_t((State = State * 1103515245u + 12345u) >> 24); };
  for (int32_t Bpp : {1, 2, 3, 4, 6, 8}) {
    for (int64_t Length : {1, 5, 15, 16, 17, 33, 100, 257}) {
      // Skips lengths shorter than one pixel, e.g. Bpp 6 with length 5.
      if (Length < Bpp) continue;
      for (int Kind = 0; Kind < 4; ++Kind) {
        SCOPED_TRACE(testing::Message() << "Bpp " << Bpp << " length " << Length << " kind " << Kind);
        const size_t N = static_cast<size_t>(Length);
        std::vector<uint8_t> Row(N), Prev(N), Out(N);
        for (int64_t I = 0; I < Length; ++I) {
          Prev[size_t(I)] = Next();
          switch (Kind) {
            case 0: Row[size_t(I)] = Next(); break;                                // noise
            case 1: Row[size_t(I)] = uint8_t(Prev[size_t(I)] + (Next() & 3)); break;  // like the row above
            case 2: Row[size_t(I)] = uint8_t(I * 3 + (Next() & 1)); break;          // a slope
            case 3: Row[size_t(I)] = uint8_t(I / Bpp * 5 + Prev[size_t(I)] / 2); break;
          }
        }
        int64_t Best = -1;
        uint8_t Expected = 0;
        // Average (3) is not among the candidates.
        for (uint8_t Type : {0, 1, 2, 4}) {
          FilterRow(Type, Row.data(), Prev.data(), Out.data(), Length, Bpp);
          int64_t Sum = 0;
          // Bytes count as signed magnitudes: 0xFF adds 1, 0x80 adds 128.
          for (uint8_t B : Out) Sum += std::abs(int32_t(int8_t(B)));
          // The strict comparison keeps the earlier type on a tie, so the order 0, 1, 2, 4 is the
          // preference order.
          if (Best < 0 || Sum < Best) Best = Sum, Expected = Type;
        }
        EXPECT_EQ(ChooseRowFilter(Row.data(), Prev.data(), Length, Bpp), Expected);
      }
    }
  }
}

TEST(PngWrite, LargeImageIsOneStreamJoinedFromStrips) {
  // Over 2 MiB of rows: compressed in strips (on several cores where there
  // are), each primed with the rows before it, joined with full flushes into
  // one stream that zlib reads back with its checksum.
  TImages Source;
  Source.Images.push_back(Pattern(1024, 700, ifA8R8G8B8));
  uint8_t* Bits = static_cast<uint8_t*>(Source[0].Bits);
  // A slow ramp (I % 4096 / 16, 0 to 255) plus the top two bits of a multiplicative hash (0 to 3),
  // so rows compress neither trivially nor not at all. 1024 * 700 * 4 = 2,867,200 bytes, over 2
  // MiB.
  for (int32_t I = 0; I < Source[0].Size; ++I) Bits[I] = uint8_t(I % 4096 / 16 + ((I * 2654435761u) >> 30));
  const std::vector<uint8_t> File = SaveMemory(Format<TPNGFileFormat>(), Source.Images);
  const auto C = Chunks(File);
  ASSERT_EQ(ChunkTypes(C), "IHDR IDAT IEND");
  const std::vector<uint8_t>& Stream = C[1].Data;
  // A full flush emits an empty stored block, whose length fields are these four bytes.
  const uint8_t Flush[4] = {0, 0, 0xFF, 0xFF};
  EXPECT_NE(std::search(Stream.begin(), Stream.end(), Flush, Flush + 4), Stream.end());
  // 700 rows of 1 + 4096 bytes: 2,867,900.
  uLongf RawSize = 700 * (1024 * 4 + 1);
  std::vector<uint8_t> Raw(RawSize);
  ASSERT_EQ(uncompress(Raw.data(), &RawSize, Stream.data(), uLong(Stream.size())), Z_OK);
  // The joined strips must inflate to exactly the full raw size, with no row missing or repeated.
  EXPECT_EQ(RawSize, 700u * (1024 * 4 + 1));
  const std::vector<uint8_t> Types = ExpectedDefaultFilters(Source[0], 4);
  // ASSERT stops at the first wrong row instead of reporting up to 700 failures.
  for (int Y = 0; Y < 700; ++Y) ASSERT_EQ(Raw[size_t(Y * (1024 * 4 + 1))], Types[size_t(Y)]) << Y;
  TImages Back;
  ASSERT_TRUE(LoadMemory(Format<TPNGFileFormat>(), File, Back));
  EXPECT_TRUE(SameBits(Back[0], Source[0]));
  // Every level and the fixed filters take the same way.
  for (int32_t Level : {0, 1, 9}) {
    SCOPED_TRACE(Level);
    // Each change is undone right after the save, so later saves and tests see level 5 and
    // pre-filter 5 again.
    Format<TPNGFileFormat>().SetCompressLevel(Level);
    Format<TPNGFileFormat>().SetPreFilter(Level == 9 ? 6 : 2);
    const std::vector<uint8_t> Other = SaveMemory(Format<TPNGFileFormat>(), Source.Images);
    Format<TPNGFileFormat>().SetCompressLevel(5);
    Format<TPNGFileFormat>().SetPreFilter(5);
    TImages Again;
    ASSERT_TRUE(LoadMemory(Format<TPNGFileFormat>(), Other, Again));
    EXPECT_TRUE(SameBits(Again[0], Source[0]));
  }
}

TEST(PngWrite, EveryWrittenFormatRoundTripsWithBigEndianSamples) {
  struct TCase {
    TImageFormat Format, ReadAs;
    uint8_t ColorType, Depth;
  };
  // The BGR-ordered 16-bit formats are expected back in RGB order (ReadAs), since only one order
  // is read back.
  for (const TCase& T : {TCase{ifGray8, ifGray8, 0, 8}, TCase{ifA8Gray8, ifA8Gray8, 4, 8}, TCase{ifGray16, ifGray16, 0, 16},
                         TCase{ifA16Gray16, ifA16Gray16, 4, 16}, TCase{ifR8G8B8, ifR8G8B8, 2, 8},
                         TCase{ifR16G16B16, ifR16G16B16, 2, 16}, TCase{ifA16R16G16B16, ifA16R16G16B16, 6, 16},
                         TCase{ifB16G16R16, ifR16G16B16, 2, 16}, TCase{ifA16B16G16R16, ifA16R16G16B16, 6, 16}}) {
    SCOPED_TRACE(FormatDisplayName(T.Format));
    for (int32_t PreFilter : {0, 1, 2, 3, 4, 5, 6}) {
      Format<TPNGFileFormat>().SetPreFilter(PreFilter);
      TImages Source;
      Source.Images.push_back(Pattern(9, 5, T.Format));
      const std::vector<uint8_t> File = SaveMemory(Format<TPNGFileFormat>(), Source.Images);
      const auto C = Chunks(File);
      ASSERT_EQ(C[0].Type, "IHDR");
      EXPECT_EQ(C[0].Data[9], T.ColorType);
      EXPECT_EQ(C[0].Data[8], T.Depth);
      TImages Back;
      ASSERT_TRUE(LoadMemory(Format<TPNGFileFormat>(), File, Back));
      TImageData Expected;
      DuplicateImageData(Source[0], Expected);
      // The expected image is the source converted to the format the reader returns.
      ConvertImageData(Expected, T.ReadAs);
      EXPECT_TRUE(SameBits(Back[0], Expected)) << "PreFilter " << PreFilter;
      // Raw[0] is the first row's filter byte. Raw[1] and Raw[2] are the first sample's two bytes,
      // which must be most significant first.
      if (T.Depth == 16 && PreFilter == 0) {
        // First sample of the file is the most significant byte of the first
        // channel in file order (gray, or red).
        uLongf RawSize = 1 << 12;
        std::vector<uint8_t> Raw(RawSize);
        ASSERT_EQ(uncompress(Raw.data(), &RawSize, C[1].Data.data(), uLong(C[1].Data.size())), Z_OK);
        const uint16_t* W = static_cast<const uint16_t*>(Expected.Bits);
        // In memory the words of an RGB pixel run blue, green, red, so W[2] is the red the file
        // writes first. Gray formats start with their gray word.
        const uint16_t First = T.ColorType == 0 || T.ColorType == 4 ? W[0] : W[2];
        EXPECT_EQ(Raw[1], First >> 8);
        EXPECT_EQ(Raw[2], First & 0xFF);
      }
      DisposeImageData(Expected);
    }
  }
  // Restores the default pre-filter for later tests.
  Format<TPNGFileFormat>().SetPreFilter(5);
}

TEST(PngWrite, AdaptiveFilterChoice) {
  std::vector<uint8_t> Row(12, 10), Zero(12, 0), Out(12), Scratch(12);
  // Sums: 120 (none), 30 (sub), 120 (up), 75 (average), 30 (Paeth): the tie
  // keeps sub.
  EXPECT_EQ(FilterRowAdaptive(Row.data(), Zero.data(), Out.data(), 12, 3, Scratch.data()), 1);
  // An all-zero row gives zero sums for every filter; the tie keeps None.
  EXPECT_EQ(FilterRowAdaptive(Zero.data(), Zero.data(), Out.data(), 12, 3, Scratch.data()), 0);

  // The same through a file: first row all 10 gets filter 1, a zero row 0.
  TImages Source;
  Source.Images.push_back(Pattern(4, 2, ifR8G8B8));
  std::memset(Source[0].Bits, 10, 12);
  std::memset(static_cast<uint8_t*>(Source[0].Bits) + 12, 10, 12);
  Format<TPNGFileFormat>().SetPreFilter(6);
  const auto C = Chunks(SaveMemory(Format<TPNGFileFormat>(), Source.Images));
  Format<TPNGFileFormat>().SetPreFilter(5);
  // Two rows of one filter byte plus 4 * 3 sample bytes.
  uLongf RawSize = 2 * 13;
  std::vector<uint8_t> Raw(RawSize);
  ASSERT_EQ(uncompress(Raw.data(), &RawSize, C[1].Data.data(), uLong(C[1].Data.size())), Z_OK);
  EXPECT_EQ(Raw[0], 1);
  EXPECT_EQ(Raw[13], 2);  // equal to the row above: up gives all zeros
}

TEST(PngWrite, IndexedWithAndWithoutTransparency) {
  for (bool Translucent : {false, true}) {
    SCOPED_TRACE(Translucent);
    TImages Source;
    Source.Images.push_back(Pattern(6, 3, ifIndex8));
    // One translucent entry is enough to call for a tRNS chunk.
    if (Translucent) Source[0].Palette[77].A = 12;
    Format<TPNGFileFormat>().SetPreFilter(6);
    const std::vector<uint8_t> File = SaveMemory(Format<TPNGFileFormat>(), Source.Images);
    Format<TPNGFileFormat>().SetPreFilter(5);
    const auto C = Chunks(File);
    EXPECT_EQ(ChunkTypes(C), Translucent ? "IHDR PLTE tRNS IDAT IEND" : "IHDR PLTE IDAT IEND");
    EXPECT_EQ(C[0].Data[9], 3);
    // PLTE is written with all 256 entries of three bytes each, 768 bytes.
    EXPECT_EQ(C[1].Data.size(), 768u);
    if (Translucent) {
      // tRNS likewise holds one alpha byte for each of the 256 entries.
      ASSERT_EQ(C[2].Data.size(), 256u);
      EXPECT_EQ(C[2].Data[77], 12);
    }
    // Three rows of one filter byte plus six 8-bit indices.
    uLongf RawSize = 3 * 7;
    std::vector<uint8_t> Raw(RawSize);
    // The IDAT is the chunk before IEND; its index shifts with the optional tRNS.
    ASSERT_EQ(uncompress(Raw.data(), &RawSize, C.end()[-2].Data.data(), uLong(C.end()[-2].Data.size())), Z_OK);
    // Even with adaptive pre-filter 6 set, every indexed row is expected to carry filter 0.
    for (int Y = 0; Y < 3; ++Y) EXPECT_EQ(Raw[size_t(Y * 7)], 0);
    TImages Back;
    ASSERT_TRUE(LoadMemory(Format<TPNGFileFormat>(), File, Back));
    EXPECT_TRUE(SameBits(Back[0], Source[0]));
    // 1024 bytes: 256 palette entries of four bytes.
    EXPECT_EQ(std::memcmp(Back[0].Palette, Source[0].Palette, 1024), 0);
  }
}

TEST(PngWrite, SeveralImagesBecomeAnAnimatedPng) {
  TImages Source;
  Source.Images.push_back(Pattern(64, 64, ifA8R8G8B8, 1));
  Source.Images.push_back(Pattern(32, 32, ifA8R8G8B8, 2));
  const std::vector<uint8_t> File = SaveMemory(Format<TPNGFileFormat>(), Source.Images);
  const auto C = Chunks(File);
  // The first fcTL comes before IDAT, so the default image is also the first frame. The second
  // frame's data goes in fdAT.
  ASSERT_EQ(ChunkTypes(C), "IHDR acTL fcTL IDAT fcTL fdAT IEND");
  // acTL holds the frame count, then the play count.
  EXPECT_EQ(BE32(&C[1].Data[0]), 2u);  // frames
  EXPECT_EQ(BE32(&C[1].Data[4]), 1u);  // plays
  const uint8_t* F1 = C[2].Data.data();
  const uint8_t* F2 = C[4].Data.data();
  // fcTL starts with a sequence number, then width, height and x and y offsets.
  EXPECT_EQ(BE32(F1), 0u);
  EXPECT_EQ(BE32(F1 + 4), 64u);
  EXPECT_EQ(BE32(F2), 1u);
  EXPECT_EQ(BE32(F2 + 4), 32u);
  EXPECT_EQ(BE32(F2 + 8), 32u);
  EXPECT_EQ(BE32(F2 + 12), 0u);
  EXPECT_EQ(BE32(F2 + 16), 0u);
  for (const uint8_t* F : {F1, F2}) {
    // Bytes 20 to 23 of fcTL are the delay numerator and denominator: 1/3 second.
    EXPECT_EQ(F[20] << 8 | F[21], 1);
    EXPECT_EQ(F[22] << 8 | F[23], 3);
  }
  // fdAT's sequence number continues the count shared with fcTL: 0, 1, then 2.
  EXPECT_EQ(BE32(C[5].Data.data()), 2u);

  // Read back composed: the second frame sits on a transparent 64 x 64 canvas.
  TImages Back;
  ASSERT_TRUE(LoadMemory(Format<TPNGFileFormat>(), File, Back));
  ASSERT_EQ(Back.Images.size(), 2u);
  EXPECT_TRUE(SameBits(Back[0], Source[0]));
  // A composed frame takes the canvas size, 64 wide, not the 32 of the second frame.
  EXPECT_EQ(Back[1].Width, 64);
  const uint8_t* P = static_cast<const uint8_t*>(Back[1].Bits);
  // The second frame sits at offset (0, 0), so its first row fills the first 32 pixels of the
  // canvas row.
  EXPECT_EQ(std::memcmp(P, Source[1].Bits, 32 * 4), 0);
  // Outside the second frame the first one stays (it is disposed to none).
  const uint8_t* First = static_cast<const uint8_t*>(Source[0].Bits);
  // Row 40 lies below the 32 rows of the second frame, so it must still hold the first frame's row
  // 40.
  EXPECT_EQ(std::memcmp(P + 64 * 4 * 40, First + 64 * 4 * 40, 64 * 4), 0);
  // Without composition each frame keeps its own size.
  Format<TPNGFileFormat>().SetLoadAnimated(false);
  TImages Raw;
  ASSERT_TRUE(LoadMemory(Format<TPNGFileFormat>(), File, Raw));
  Format<TPNGFileFormat>().SetLoadAnimated(true);
  EXPECT_TRUE(SameBits(Raw[1], Source[1]));
}

TEST(PngWrite, WrittenFilesReadInAnIndependentDecoder) {
  // zlib's own inflate and a plain unfilter stand in for another decoder:
  // the written bytes must follow the format, not only this reader.
  TImages Source;
  Source.Images.push_back(Pattern(17, 9, ifA8R8G8B8));
  const auto C = Chunks(SaveMemory(Format<TPNGFileFormat>(), Source.Images));
  uLongf RawSize = 9 * (17 * 4 + 1);
  std::vector<uint8_t> Raw(RawSize);
  ASSERT_EQ(uncompress(Raw.data(), &RawSize, C[1].Data.data(), uLong(C[1].Data.size())), Z_OK);
  // Prev starts as zeros, the row above the first row.
  std::vector<uint8_t> Prev(17 * 4, 0), Row(17 * 4);
  const uint8_t* Src = static_cast<const uint8_t*>(Source[0].Bits);
  for (int Y = 0; Y < 9; ++Y) {
    for (int I = 0; I < 68; ++I) {
      // Every row is undone with Paeth, whatever its filter byte says. The check holds only if
      // each row was written with filter 4.
      const int A = I >= 4 ? Row[size_t(I - 4)] : 0, B = Prev[size_t(I)], Cc = I >= 4 ? Prev[size_t(I - 4)] : 0;
      const int P = A + B - Cc, PA = std::abs(P - A), PB = std::abs(P - B), PC = std::abs(P - Cc);
      const int Pred = PA <= PB && PA <= PC ? A : (PB <= PC ? B : Cc);
      // 69 = one filter byte plus 17 * 4 sample bytes; the +1 skips the filter byte.
      Row[size_t(I)] = uint8_t(Raw[size_t(Y * 69 + 1 + I)] + Pred);
    }
    for (int X = 0; X < 17; ++X) {
      const uint8_t* M = Src + (Y * 17 + X) * 4;
      // In memory a pixel runs blue, green, red, alpha; in the file red, green, blue, alpha. Green
      // is not checked.
      EXPECT_EQ(Row[size_t(X * 4)], M[2]);  // red first in the file
      EXPECT_EQ(Row[size_t(X * 4 + 2)], M[0]);
      EXPECT_EQ(Row[size_t(X * 4 + 3)], M[3]);
    }
    // The unfiltered row becomes the prediction source for the next row.
    Prev = Row;
  }
}

// A save works with its own copy of the options, brought into range; the
// process-wide values it started from are left as they were.
TEST(PngOptions, CheckOptionsValidityRestoresDefaults) {
  TPNGFileFormat& F = Format<TPNGFileFormat>();
  TImages Source;
  Source.Images.push_back(Pattern(2, 2, ifGray8));
  // Saves the process-wide option values so that PopOptionValues at the end can restore them.
  ASSERT_TRUE(PushOptionValues());
  for (int32_t Bad : {7, -1}) {
    ASSERT_TRUE(SetOptionValue(OptionPNGPreFilter, Bad));
    // Pre-filter 7 pairs with level 10, and -1 with -1: each lies outside its valid range.
    ASSERT_TRUE(SetOptionValue(OptionPNGCompressLevel, Bad == 7 ? 10 : -1));
    TImagingContext Context;
    // Only the context's copy is corrected, to 5 for both options.
    F.CheckOptionsValidity(Context.Options);
    EXPECT_EQ(Context.Option(OptionPNGPreFilter), 5);
    EXPECT_EQ(Context.Option(OptionPNGCompressLevel), 5);
    SaveMemory(F, Source.Images);  // the save takes the same values
    // The process-wide value is still the bad one after a save.
    EXPECT_EQ(F.PreFilter(), Bad);
  }
  for (int32_t Bad : {0, 101, -5}) {
    ASSERT_TRUE(SetOptionValue(OptionMNGQuality, Bad));
    TImagingContext Context;
    Format<TMNGFileFormat>().CheckOptionsValidity(Context.Options);
    // Quality 0, 101 and -5 are each replaced by 90.
    EXPECT_EQ(Context.Option(OptionMNGQuality), 90);
  }
  EXPECT_TRUE(SetOptionValue(OptionJNGQuality, 1));
  TImagingContext Context;
  Format<TJNGFileFormat>().CheckOptionsValidity(Context.Options);
  // JNG quality 1 is left as it is, so 1 lies within its range.
  EXPECT_EQ(Context.Option(OptionJNGQuality), 1);
  ASSERT_TRUE(PopOptionValues());
}

// ---------------------------------------------------------------------------
// Reading details

TEST(PngRead, LowDepthGrayAndPalette) {
  // 2-bit gray: samples 0..3 read as 0, 85, 170, 255.
  TImages Gray;
  // Byte 0x1B is 00 01 10 11, so the samples are 0 to 3. Scaled by 85 they give 0, 85, 170, 255.
  ASSERT_TRUE(LoadMemory(Format<TPNGFileFormat>(), MakePng(IHDRBytes(4, 1, 2, 0), {0, 0x1B}), Gray));
  ASSERT_EQ(Gray[0].Format, ifGray8);
  const uint8_t* G = static_cast<const uint8_t*>(Gray[0].Bits);
  EXPECT_EQ(std::vector<uint8_t>(G, G + 4), (std::vector<uint8_t>{0, 85, 170, 255}));

  // 4-bit palette of two entries: indices kept, entries beyond are opaque white.
  TImages Pal;
  // Nibbles of 0x10 0x20 are 1, 0, 2, 0. The fourth is padding past the three pixels, which leaves
  // indices 1, 0, 2.
  ASSERT_TRUE(LoadMemory(Format<TPNGFileFormat>(),
                         MakePng(IHDRBytes(3, 1, 4, 3), {0, 0x10, 0x20}, {{"PLTE", {1, 2, 3, 4, 5, 6}}}), Pal));
  ASSERT_EQ(Pal[0].Format, ifIndex8);
  const uint8_t* I = static_cast<const uint8_t*>(Pal[0].Bits);
  EXPECT_EQ(std::vector<uint8_t>(I, I + 3), (std::vector<uint8_t>{1, 0, 2}));
  // Colours read as 0xAARRGGBB: PLTE bytes 1, 2, 3 become 0xFF010203.
  EXPECT_EQ(Pal[0].Palette[0].Color, 0xFF010203u);
  EXPECT_EQ(Pal[0].Palette[1].Color, 0xFF040506u);
  // Index 2 is beyond the two PLTE entries, so it is opaque white.
  EXPECT_EQ(Pal[0].Palette[2].Color, 0xFFFFFFFFu);
}

TEST(PngRead, TransparentColourWithAndWithoutBackground) {
  // A filter byte 0, then pixel (10, 20, 30), which tRNS marks transparent, then pixel (1, 2, 3).
  const std::vector<uint8_t> Raw{0, 10, 20, 30, 1, 2, 3};
  const TChunk Trns{"tRNS", {0, 10, 0, 20, 0, 30}};
  const TChunk Bkgd{"bKGD", {0, 200, 0, 100, 0, 50}};
  for (bool WithBackground : {false, true}) {
    SCOPED_TRACE(WithBackground);
    std::vector<TChunk> Extra{Trns};
    if (WithBackground) Extra.push_back(Bkgd);
    TImages Img;
    ASSERT_TRUE(LoadMemory(Format<TPNGFileFormat>(), MakePng(IHDRBytes(2, 1, 8, 2), Raw, Extra), Img));
    ASSERT_EQ(Img[0].Format, ifA8R8G8B8);
    const TColor32Rec* P = static_cast<const TColor32Rec*>(Img[0].Bits);
    // With bKGD, the transparent pixel takes the background colour 200, 100, 50 (0xC86432) at
    // alpha 0. Without it, it keeps 10, 20, 30.
    EXPECT_EQ(P[0].Color, WithBackground ? 0x00C86432u : 0x000A141Eu);
    EXPECT_EQ(P[1].Color, 0xFF010203u);
  }
  // 1-bit gray with tRNS 1: white is transparent.
  TImages Bits;
  // 0x40 starts with bits 0 and 1: black, then white.
  ASSERT_TRUE(LoadMemory(Format<TPNGFileFormat>(), MakePng(IHDRBytes(2, 1, 1, 0), {0, 0x40}, {{"tRNS", {0, 1}}}), Bits));
  ASSERT_EQ(Bits[0].Format, ifA8Gray8);
  const uint8_t* B = static_cast<const uint8_t*>(Bits[0].Bits);
  // Gray then alpha per pixel: black stays opaque, while white keeps gray 255 and gets alpha 0.
  EXPECT_EQ(std::vector<uint8_t>(B, B + 4), (std::vector<uint8_t>{0, 255, 255, 0}));
}

TEST(PngRead, MngIntrapixelFilterAddsGreen) {
  std::vector<uint8_t> IHDR = IHDRBytes(1, 1, 8, 2);
  // Byte 11 of IHDR data is the filter method; 64 selects MNG intrapixel differencing.
  IHDR[11] = 64;
  std::vector<uint8_t> File{0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  AddChunk(File, "MHDR", std::vector<uint8_t>(28, 0));
  AddChunk(File, "IHDR", IHDR);
  // One RGB pixel (250, 10, 20) after filter byte 0.
  AddChunk(File, "IDAT", Zlib({0, 250, 10, 20}));
  AddChunk(File, "IEND", {});
  AddChunk(File, "MEND", {});
  TImages Img;
  ASSERT_TRUE(LoadMemory(Format<TMNGFileFormat>(), File, Img));
  const uint8_t* P = static_cast<const uint8_t*>(Img[0].Bits);
  // Green is added to red and blue mod 256: 250 + 10 = 260 gives 4, and 20 + 10 gives 30.
  EXPECT_EQ(std::vector<uint8_t>(P, P + 3), (std::vector<uint8_t>{30, 10, 4}));  // B, G, R
}

TEST(MngWrite, FramesRoundTripWithHeader) {
  TImages Source;
  Source.Images.push_back(Pattern(5, 4, ifA8R8G8B8, 1));
  Source.Images.push_back(Pattern(7, 2, ifGray16, 2));
  const std::vector<uint8_t> File = SaveMemory(Format<TMNGFileFormat>(), Source.Images);
  const auto C = Chunks(File);
  EXPECT_EQ(ChunkTypes(C), "MHDR IHDR IDAT IEND IHDR IDAT IEND MEND");
  // The MHDR frame size is the largest width and height over the frames: 7 of (5, 7) and 4 of (4,
  // 2).
  EXPECT_EQ(BE32(&C[0].Data[0]), 7u);
  EXPECT_EQ(BE32(&C[0].Data[4]), 4u);
  // Offset 16 of MHDR is the frame count, 2 here.
  EXPECT_EQ(BE32(&C[0].Data[16]), 2u);
  EXPECT_EQ(BE32(&C[0].Data[24]), 473u);
  TImages Back;
  ASSERT_TRUE(LoadMemory(Format<TMNGFileFormat>(), File, Back));
  ASSERT_EQ(Back.Images.size(), 2u);
  EXPECT_TRUE(SameBits(Back[0], Source[0]));
  EXPECT_TRUE(SameBits(Back[1], Source[1]));
}

// ---------------------------------------------------------------------------
// JNG

TEST(JngWrite, ColourAndAlphaRoundTrip) {
  struct TCase {
    TImageFormat Format;
    bool LossyAlpha;
    const char* Chunks;
    uint8_t ColorType;
  };
  // JNG colour types: 8 gray, 10 colour, 12 gray with alpha, 14 colour with alpha (byte 8 of
  // JHDR). Lossless alpha goes in IDAT, lossy alpha in JDAA.
  for (const TCase& T : {TCase{ifGray8, false, "JHDR JDAT IEND", 8}, TCase{ifR8G8B8, false, "JHDR JDAT IEND", 10},
                         TCase{ifA8Gray8, false, "JHDR JDAT IDAT IEND", 12},
                         TCase{ifA8R8G8B8, false, "JHDR JDAT IDAT IEND", 14},
                         TCase{ifA8R8G8B8, true, "JHDR JDAT JDAA IEND", 14}}) {
    SCOPED_TRACE(FormatDisplayName(T.Format) + (T.LossyAlpha ? " lossy alpha" : ""));
    TImages Source;
    // Smooth content so the JPEG error stays small and comparable.
    TImageData& S = (Source.Images.push_back(TImageData{}), Source[0]);
    ASSERT_TRUE(AllocImageData(24, 16, T.Format, S));
    // Bytes per pixel, derived from the buffer size of 24 x 16 pixels.
    const int32_t Bpp = S.Size / (24 * 16);
    uint8_t* P = static_cast<uint8_t*>(S.Bits);
    for (int32_t Y = 0; Y < 16; ++Y)
      for (int32_t X = 0; X < 24; ++X)
        for (int32_t C = 0; C < Bpp; ++C) P[(Y * 24 + X) * Bpp + C] = uint8_t(40 + X * 4 + Y * 3 + C * 20);
    TJNGFileFormat& F = Format<TJNGFileFormat>();
    F.SetLossyAlpha(T.LossyAlpha);
    const std::vector<uint8_t> File = SaveMemory(F, Source.Images);
    F.SetLossyAlpha(false);
    const auto C = Chunks(File);
    EXPECT_EQ(ChunkTypes(C), T.Chunks);
    EXPECT_EQ(C[0].Data[8], T.ColorType);
    TImages Back;
    ASSERT_TRUE(LoadMemory(F, File, Back));
    ASSERT_EQ(Back[0].Format, T.Format);
    const uint8_t* Q = static_cast<const uint8_t*>(Back[0].Bits);
    int Worst = 0, WorstAlpha = 0;
    for (int32_t I = 0; I < S.Size; ++I) {
      // Alpha is taken as the last byte of each pixel in the alpha formats.
      const bool IsAlpha = (T.Format == ifA8Gray8 || T.Format == ifA8R8G8B8) && I % Bpp == Bpp - 1;
      (IsAlpha ? WorstAlpha : Worst) = std::max(IsAlpha ? WorstAlpha : Worst, std::abs(P[I] - Q[I]));
    }
    // Colour may drift by up to 6 through JPEG.
    EXPECT_LE(Worst, 6);
    // Lossless alpha must come back exact.
    EXPECT_LE(WorstAlpha, T.LossyAlpha ? 6 : 0);
  }
}

TEST(JngWrite, LossyMngFramesAreJngFrames) {
  TMNGFileFormat& M = Format<TMNGFileFormat>();
  TImages Source;
  Source.Images.push_back(Pattern(8, 8, ifA8R8G8B8, 1));
  Source.Images.push_back(Pattern(8, 8, ifGray8, 2));
  M.SetLossyCompression(true);
  const std::vector<uint8_t> File = SaveMemory(M, Source.Images);
  M.SetLossyCompression(false);
  // The RGBA frame carries its alpha in IDAT after JDAT; the gray frame has JDAT only.
  EXPECT_EQ(ChunkTypes(Chunks(File)), "MHDR JHDR JDAT IDAT IEND JHDR JDAT IEND MEND");
  TImages Back;
  ASSERT_TRUE(LoadMemory(M, File, Back));
  ASSERT_EQ(Back.Images.size(), 2u);
  EXPECT_EQ(Back[0].Format, ifA8R8G8B8);
  // Each frame keeps its own format through the lossy path.
  EXPECT_EQ(Back[1].Format, ifGray8);
}
