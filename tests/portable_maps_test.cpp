/*
 * Exercises the portable map readers and writers (PBM, PGM, PPM, PAM, PFM) through the library's
 * public entry points. Reads go through Load, which runs content detection on an in-memory copy,
 * so each case also checks that the right format claims the bytes. Writes go through Save, which
 * asks one format class to fill a fixed buffer and returns exactly the bytes written. TImages and
 * TOwned free what a test allocates when the scope ends, so a failed ASSERT does not leak. Tests
 * that change save options bracket the change with PushOptionValues and PopOptionValues so that
 * later tests see the defaults.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Imaging.h"
#include "PortableMaps.h"

using namespace imaging;

namespace {

// Owns every image a load produced and disposes of them on scope exit. operator[] indexes A
// without checking the size, so callers rely on an earlier successful load.
struct TImages {
  TDynImageDataArray A;
  ~TImages() { DisposeImageDataArray(A); }
  TImageData& operator[](size_t I) { return A[I]; }
};

// Copies each char as one byte. Rows whose data holds NUL bytes build their std::string with an
// explicit length, because a plain literal would stop at the first NUL.
std::vector<uint8_t> Bytes(const std::string& S) { return std::vector<uint8_t>(S.begin(), S.end()); }

// Loads through detection from memory, as any caller would.
bool Load(std::vector<uint8_t> Data, TImages& Out) {
  // Runs before every load so that the formats are registered whichever test runs first.
  InitImaging();
  // The size is passed as int32_t, which is ample for these small inputs.
  return LoadImageArrayFromMemory(Data.data(), int32_t(Data.size()), Out.A);
}

template <class T>
T& Format() {
  // Returns the registered instance for class T, the same object detection would pick.
  InitImaging();
  return *FileFormatByClass<T>();
}

template <class T>
std::string Save(const TImageData& Image) {
  std::vector<uint8_t> Buf(1 << 20);
  int64_t Size = int64_t(Buf.size());
  // SaveToMemory takes an array, so the single image is wrapped in a one-element array.
  TDynImageDataArray One{Image};
  EXPECT_TRUE(Format<T>().SaveToMemory(Buf.data(), Size, One, false));
  return std::string(Buf.begin(), Buf.begin() + Size);
}

std::vector<uint8_t> ReadFile(const std::string& Name) {
  // TEST_DATA_DIR comes from the build. If the file cannot be opened, the iterators meet at once
  // and the result is empty.
  std::ifstream F(std::string(TEST_DATA_DIR) + "/" + Name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(F), {});
}

std::vector<uint8_t> Pixels(const TImageData& I) {
  const uint8_t* P = static_cast<const uint8_t*>(I.Bits);
  // Copies all Size bytes, so every channel is included, in the library's memory order.
  return std::vector<uint8_t>(P, P + I.Size);
}

std::vector<uint16_t> Words(const TImageData& I) {
  const uint16_t* P = static_cast<const uint16_t*>(I.Bits);
  // Reinterprets the buffer as Size/2 16-bit samples in host byte order.
  return std::vector<uint16_t>(P, P + I.Size / 2);
}

// ---------------------------------------------------------------------------
// Reading

struct TReadRow {
  const char* Name;
  std::string Data;
  TImageFormat Format;
  int32_t Width, Height;
  // Memory order is blue first for RGB formats. For example, P3 "10 20 30" is expected as {30, 20,
  // 10}.
  std::vector<uint8_t> Expected;  // pixel bytes in memory
};

const std::vector<TReadRow>& ReadRows() {
  // Built once, on first call. P4 example: 0xA0 0x40 give the bits 1010000001 for ten pixels, and
  // a 1 bit is black (0). Maxval-15 example: 7 scales to 7*255/15 = 119.
  static const std::vector<TReadRow> Rows = {
      {"P1 text, 1 is black", "P1\n2 1\n1 0\n", ifGray8, 2, 1, {0, 255}},
      {"P1 digits run together", "P1\n4 1\n0110", ifGray8, 4, 1, {255, 0, 0, 255}},
      {"P4 binary, most significant bit first", "P4\n10 1\n\xA0\x40", ifGray8, 10, 1,
       {0, 255, 0, 255, 255, 255, 255, 255, 255, 0}},
      {"P2 with comments and odd whitespace", "P2\n# a comment\n2\t# another\r\n1\n255 \n 7\n\n200", ifGray8, 2,
       1, {7, 200}},
      {"P5, data starting with a line feed byte", std::string("P5\n2 1\n255\n") + "\x0A\xC8", ifGray8, 2, 1,
       {10, 200}},
      {"P5 maxval 15 is scaled", std::string("P5\n3 1\n15\n") + std::string("\x00\x0F\x07", 3), ifGray8, 3, 1, {0, 255, 119}},
      {"P3 red first", "P3\n1 1\n255\n10 20 30\n", ifR8G8B8, 1, 1, {30, 20, 10}},
      {"P6 red first", std::string("P6\n1 1\n255\n") + "\x0A\x14\x1E", ifR8G8B8, 1, 1, {30, 20, 10}},
      {"values on the first line", std::string("P6 1 1 255\n") + "\x0A\x14\x1E", ifR8G8B8, 1, 1, {30, 20, 10}},
      {"P7 RGB_ALPHA", std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n") +
                           "\x01\x02\x03\x04",
       ifA8R8G8B8, 1, 1, {3, 2, 1, 4}},
      {"P7 tuple name in lower case", std::string("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\n"
                                                  "TUPLTYPE blackandwhite\nENDHDR\n") + std::string("\x01\x00", 2),
       ifGray8, 2, 1, {255, 0}},
      {"P7 GRAYSCALE_ALPHA", std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n"
                                         "ENDHDR\n") + "\x50\x60",
       ifA8Gray8, 1, 1, {0x50, 0x60}},
  };
  return Rows;
}

TEST(PortableMapsRead, Variants) {
  for (const TReadRow& Row : ReadRows()) {
    SCOPED_TRACE(Row.Name);
    TImages Images;
    // An ASSERT ends the whole test at the first failing row; SCOPED_TRACE names that row.
    ASSERT_TRUE(Load(Bytes(Row.Data), Images));
    ASSERT_EQ(Images.A.size(), 1u);
    EXPECT_EQ(Images[0].Format, Row.Format);
    EXPECT_EQ(Images[0].Width, Row.Width);
    EXPECT_EQ(Images[0].Height, Row.Height);
    EXPECT_EQ(Pixels(Images[0]), Row.Expected);
  }
}

TEST(PortableMapsRead, SixteenBitSamples) {
  // Maximum 256 already means 16-bit samples, big-endian after a plain line
  // feed, and scaled to the full range.
  TImages A;
  ASSERT_TRUE(Load(Bytes(std::string("P5\n1 1\n256\n") + std::string("\x01\x00", 2)), A));
  EXPECT_EQ(A[0].Format, ifGray16);
  // The bytes 01 00 read big-endian give 256, which equals maxval, so the scaled value is
  // 256*65535/256 = 65535.
  EXPECT_EQ(Words(A[0]), std::vector<uint16_t>({uint16_t(256 * 65535 / 256)}));

  // A first line ended by carriage return and line feed makes them little-endian.
  TImages B;
  ASSERT_TRUE(Load(Bytes(std::string("P6\r\n1 1\n65535\n") + std::string("\x01\x02\x03\x04\x05\x06", 6)), B));
  EXPECT_EQ(B[0].Format, ifR16G16B16);
  // Each byte pair is little-endian: 01 02 becomes 0x0201, red. Red comes last because memory
  // order is blue, green, red.
  EXPECT_EQ(Words(B[0]), std::vector<uint16_t>({0x0605, 0x0403, 0x0201}));  // blue, green, red

  TImages C;
  // With maxval 65535 the text samples pass through unscaled.
  ASSERT_TRUE(Load(Bytes("P2\n2 1\n65535\n65535 258\n"), C));
  EXPECT_EQ(Words(C[0]), std::vector<uint16_t>({65535, 258}));

  TImages Real;
  // Only the format and dimensions of this fixture are checked.
  ASSERT_TRUE(Load(ReadFile("16_bit_binary.pgm"), Real));
  EXPECT_EQ(Real[0].Format, ifGray16);
  EXPECT_EQ(Real[0].Width, 20);
  EXPECT_EQ(Real[0].Height, 100);
}

TEST(PortableMapsRead, FloatMapsByScaleSign) {
  // Positive scale: big-endian; negative: little-endian. The bottom row
  // comes first, as every other program writes it.
  const std::string BE = std::string("Pf\n1 2\n1.0\n") + std::string("\x3F\x80\x00\x00\x40\x00\x00\x00", 8);
  // The same two floats as BE, with each 4-byte group reversed to match the negative scale.
  const std::string LE = std::string("Pf\n1 2\n-1.0\n") + std::string("\x00\x00\x80\x3F\x00\x00\x00\x40", 8);
  for (const std::string& Data : {BE, LE}) {
    TImages Images;
    ASSERT_TRUE(Load(Bytes(Data), Images));
    ASSERT_EQ(Images[0].Format, ifR32F);
    const float* F = static_cast<const float*>(Images[0].Bits);
    // The first stored row is the bottom one, so the top pixel is the second value, 2.0.
    EXPECT_EQ(F[0], 2.0f);  // top row: the second stored
    EXPECT_EQ(F[1], 1.0f);
  }
  TImages Rgb;
  float Samples[3] = {0.25f, 0.5f, 0.75f};
  // Scale -1 declares little-endian floats, and the samples are appended in host byte order.
  std::string Data = "PF\n1 1\n-1\n";
  Data.append(reinterpret_cast<const char*>(Samples), sizeof Samples);
  ASSERT_TRUE(Load(Bytes(Data), Rgb));
  // Three-channel PF becomes a four-channel format.
  ASSERT_EQ(Rgb[0].Format, ifA32B32G32R32F);
  const float* F = static_cast<const float*>(Rgb[0].Bits);
  EXPECT_EQ(F[0], 0.25f);
  EXPECT_EQ(F[1], 0.5f);
  EXPECT_EQ(F[2], 0.75f);
  // PF has no alpha, so the reader fills alpha with 1.0.
  EXPECT_EQ(F[3], 1.0f);
}

TEST(PortableMapsRead, RealBitmaps) {
  TImages Narrow;
  // A fixture one pixel wide and nine high, with one expected byte per pixel.
  ASSERT_TRUE(Load(ReadFile("narrow.pbm"), Narrow));
  EXPECT_EQ(Narrow[0].Width, 1);
  EXPECT_EQ(Narrow[0].Height, 9);
  EXPECT_EQ(Pixels(Narrow[0]), std::vector<uint8_t>({255, 0, 0, 255, 0, 255, 0, 255, 255}));
  TImages Wide;
  ASSERT_TRUE(Load(ReadFile("issue-794.pbm"), Wide));
  EXPECT_EQ(Wide[0].Width, 10);
  EXPECT_EQ(Wide[0].Height, 10);
}

TEST(PortableMapsRead, InvalidHeaders) {
  struct {
    const char* Name;
    std::string Data;
    // Marks which of the two ways a row must fail; both are checked against the same empty-array
    // rule.
    bool Raises;  // else the load returns false
  } Rows[] = {
      {"PAM without MAXVAL", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nTUPLTYPE GRAYSCALE\nENDHDR\n\x01", false},
      {"PAM keyword twice", "P7\nWIDTH 1\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x01", false},
      {"PAM unknown keyword", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nCOLOUR 1\nENDHDR\n\x01", false},
      {"PAM without TUPLTYPE, depth 5", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n12345", false},
      {"PAM float type, depth 3", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE GRAYSCALEFP\nENDHDR\n", false},
      {"PAM float RGB, depth 4", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGBFP\nENDHDR\n", false},
      {"maxval above 16 bits", "P5\n1 1\n65536\n\x01\x02", false},
      {"PAM unknown tuple type", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n", false},
      {"PAM depth not fitting", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", false},
      {"width 0", "P5\n0 1\n255\n", false},
      {"maxval 0", "P5\n1 1\n0\n\x01", false},
      {"negative maxval", "P2\n1 1\n-4\n1", false},
      {"not a number", "P5\nten 1\n255\n", true},
      {"number too large", "P5\n99999999999 1\n255\n", true},
      {"size above 32 bits", "P6\n50000 50000\n255\n", true},
      {"2^31-1 squared, 16-bit", "P6\n2147483647 2147483647\n65535\n", true},
      {"over the memory limit", "P6\n20000 20000\n255\n", true},
      {"text data far short", "P2\n2 2\n255\n1\n", true},
      {"text data not a number", "P3\n1 1\n255\n1 x 3\n", true},
  };
  // Worked sizes for the throwing rows: 50000*50000*3 = 7.5e9 exceeds 32 bits, and 20000*20000*3 =
  // 1.2e9 is refused as too large.
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    TImages Images;
    if (R.Raises) {
      EXPECT_THROW(Load(Bytes(R.Data), Images), EImagingError);
    } else {
      EXPECT_FALSE(Load(Bytes(R.Data), Images));
    }
    // Whichever way a load fails, no image may be left in the array.
    EXPECT_TRUE(Images.A.empty());
  }
  // "P632 358888888632!": no whitespace after the id, so no format claims it.
  TImages Negative;
  EXPECT_FALSE(Load(ReadFile("negative_size.ppm"), Negative));
}

// Without TUPLTYPE, the depth picks the format: 1 gives gray, 2 gray with alpha, 3 RGB, 4 RGB with
// alpha. MAXVAL 65535 gives 16-bit samples.
TEST(PortableMapsRead, PamHeaderFieldsInAnyOrderAndTupleTypeFromDepth) {
  struct {
    const char* Header;
    const char* Data;
    TImageFormat Format;
  } Rows[] = {
      {"P7\nHEIGHT 1\nMAXVAL 255\nWIDTH 2\nTUPLTYPE GRAYSCALE\nDEPTH 1\nENDHDR\n", "\x0A\xC8", ifGray8},
      {"P7\n# no tuple type\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n", "\x0A\xC8", ifGray8},
      {"P7\nDEPTH 2\nWIDTH 1\nHEIGHT 1\nMAXVAL 255\nENDHDR\n", "\x0A\xC8", ifA8Gray8},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 65535\nENDHDR\n", "\x00\x01\x00\x02\x00\x03", ifR16G16B16},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nENDHDR\n", "\x01\x02\x03\x04", ifA8R8G8B8},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Header);
    TImages Images;
    // The pixel data holds NUL bytes, so its length is given explicitly: 6 bytes for three 16-bit
    // samples, 4 for RGBA, 2 otherwise.
    const std::string Data(R.Data, R.Format == ifR16G16B16 ? 6 : (R.Format == ifA8R8G8B8 ? 4 : 2));
    ASSERT_TRUE(Load(Bytes(R.Header + Data), Images));
    EXPECT_EQ(Images[0].Format, R.Format);
  }
}

// The sizes in the messages follow from the headers. For example, 32768*32768 bits / 8 = 134217728
// bytes, and 23170*23170 samples * 2 bytes = 1073697800.
TEST(PortableMapsRead, DataFarShorterThanDeclaredIsRefusedBeforeAllocating) {
  // The files in bad/ claim up to 1 GiB with a few bytes: each is refused
  // with both sizes named, without taking the memory the header asks for.
  struct {
    const char* File;
    const char* Sizes;
  } Rows[] = {
      {"bad/pfm-claims-1gib.pfm", "declares 1073741824 bytes of pixel data, but the file holds only 0 bytes"},
      {"bad/pbm-claims-32768-square.pbm", "declares 134217728 bytes of pixel data, but the file holds only 16 bytes"},
      {"bad/pgm16-claims-23170-square.pgm", "declares 1073697800 bytes of pixel data, but the file holds only 0 bytes"},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.File);
    const std::vector<uint8_t> Data = ReadFile(R.File);
    // Guards against a missing fixture, since ReadFile returns empty instead of failing.
    ASSERT_FALSE(Data.empty());
    TImages Images;
    try {
      Load(Data, Images);
      // Reached only if Load returns, whether with true or false; only a throw counts as refusal
      // here.
      ADD_FAILURE() << "loaded";
    } catch (const EImagingError& E) {
      // The message must contain both the declared and the available byte counts.
      EXPECT_NE(std::string(E.what()).find(R.Sizes), std::string::npos) << E.what();
    }
    EXPECT_TRUE(Images.A.empty());
  }
}

TEST(PortableMapsRead, MessagesShowFileBytesEscaped) {
  // A width token made of terminal escape sequences must not reach a
  // terminal as such.
  TImages Images;
  try {
    Load(ReadFile("bad/pgm-terminal-escapes.pgm"), Images);
    ADD_FAILURE() << "loaded";
  } catch (const EImagingError& E) {
    const std::string Message = E.what();
    // Every byte of the message must be printable, at or above 0x20.
    for (unsigned char C : Message) EXPECT_GE(C, 0x20) << Message;
    // Control bytes must appear as the text \x followed by their hex value.
    EXPECT_NE(Message.find("\\x1B[2J\\x1B]0;title\\x07"), std::string::npos) << Message;
  }
}

TEST(PortableMapsRead, ShortBinaryDataLoadsWithZeros) {
  TImages Images;
  // Only two of the four declared bytes are present; the missing samples come back as zero.
  ASSERT_TRUE(Load(Bytes(std::string("P5\n4 1\n255\n") + "\x05\x06"), Images));
  EXPECT_EQ(Pixels(Images[0]), std::vector<uint8_t>({5, 6, 0, 0}));
}

// ---------------------------------------------------------------------------
// Writing

TImageData Image(int32_t W, int32_t H, TImageFormat F, std::vector<uint8_t> Data) {
  TImageData I;
  AllocImageData(W, H, F, I);
  // Copies at most Size bytes. Shorter or empty data leaves the rest as AllocImageData set it.
  if (!Data.empty()) std::memcpy(I.Bits, Data.data(), std::min(Data.size(), size_t(I.Size)));
  return I;
}

// Frees one image; the Save and Image helpers allocate nothing that needs freeing.
struct TOwned {
  TImageData I;
  ~TOwned() { DisposeImageData(I); }
};

TEST(PortableMapsWrite, BinaryAndTextVariants) {
  TOwned Gray{Image(2, 1, ifGray8, {10, 200})};
  TOwned Rgb{Image(1, 1, ifR8G8B8, {30, 20, 10})};
  TOwned Gray16{Image(1, 1, ifGray16, {0x34, 0x12})};

  // The writer puts width, height and maxval each on its own line, with no comments.
  EXPECT_EQ(Save<TPGMFileFormat>(Gray.I), std::string("P5\n2\n1\n255\n\x0A\xC8"));
  EXPECT_EQ(Save<TPPMFileFormat>(Rgb.I), std::string("P6\n1\n1\n255\n\x0A\x14\x1E"));
  // 16-bit samples are written big-endian. The memory bytes 34 12 form 0x1234 on a little-endian
  // host and are written as 12 34.
  EXPECT_EQ(Save<TPGMFileFormat>(Gray16.I), std::string("P5\n1\n1\n65535\n\x12\x34"));

  // Push/Pop keep the binary options from leaking into later tests. EXPECTs do not return early,
  // so the Pop always runs.
  PushOptionValues();
  SetOptionValue(OptionPGMSaveBinary, 0);
  SetOptionValue(OptionPPMSaveBinary, 0);
  // The text writer follows every sample with a space and adds no final newline.
  EXPECT_EQ(Save<TPGMFileFormat>(Gray.I), "P2\n2\n1\n255\n10 200 ");
  EXPECT_EQ(Save<TPPMFileFormat>(Rgb.I), "P3\n1\n1\n255\n10 20 30 ");
  PopOptionValues();
}

TEST(PortableMapsWrite, TextLinesWrapAfter65Characters) {
  // Twenty white pixels, each written as "255 255 255 " (12 characters).
  std::vector<uint8_t> Data(3 * 20, 255);
  TOwned Rgb{Image(20, 1, ifR8G8B8, Data)};
  PushOptionValues();
  SetOptionValue(OptionPPMSaveBinary, 0);
  const std::string Text = Save<TPPMFileFormat>(Rgb.I);
  PopOptionValues();
  // Strips the 12-character header to leave only the samples.
  const std::string Body = Text.substr(std::string("P3\n20\n1\n255\n").size());
  // "255 255 255 " is 12 characters: a line breaks once it passes 65, after
  // the sixth pixel (72 characters).
  const size_t FirstBreak = Body.find('\n');
  // The first break comes after 6 pixels, 6*12 = 72 characters, the first multiple of 12 above 65.
  EXPECT_EQ(FirstBreak, 72u);
  size_t Start = 0;
  // Each complete line is checked to be longer than 65 characters and at most one pixel (12
  // characters) past that. The last line, which has no newline, is not checked.
  for (size_t Nl; (Nl = Body.find('\n', Start)) != std::string::npos; Start = Nl + 1) {
    EXPECT_GT(Nl - Start, 65u);
    EXPECT_LE(Nl - Start, 65u + 12u);
  }
  TImages Back;
  // Reloading the text must give back the original bytes.
  ASSERT_TRUE(Load(Bytes(Text), Back));
  EXPECT_EQ(Pixels(Back[0]), Data);
}

TEST(PortableMapsWrite, PamRgbAlpha) {
  // ARGB memory holds B, G, R, A, while the file stores R, G, B, A.
  TOwned Argb{Image(1, 1, ifA8R8G8B8, {3, 2, 1, 4})};  // B, G, R, A
  EXPECT_EQ(Save<TPAMFileFormat>(Argb.I),
            std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n\x01\x02\x03\x04"));
}

// Each writer takes only what it can represent: PGM takes gray, PPM takes RGB, and PAM takes all
// eight formats.
TEST(PortableMapsWrite, RoundTrips) {
  struct {
    const char* Name;
    TImageFormat Format;
    bool Pgm, Ppm, Pam;
  } Rows[] = {
      {"Gray8", ifGray8, true, false, true},
      {"Gray16", ifGray16, true, false, true},
      {"A8Gray8", ifA8Gray8, false, false, true},
      {"A16Gray16", ifA16Gray16, false, false, true},
      {"R8G8B8", ifR8G8B8, false, true, true},
      {"R16G16B16", ifR16G16B16, false, true, true},
      {"A8R8G8B8", ifA8R8G8B8, false, false, true},
      {"A16R16G16B16", ifA16R16G16B16, false, false, true},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    std::vector<uint8_t> Data(64);
    // K*37+5 wraps modulo 256 to give varied bytes. 64 bytes cover the largest image, 3x2 pixels
    // of 8 bytes each, which is 48 bytes.
    for (size_t K = 0; K < Data.size(); ++K) Data[K] = uint8_t(K * 37 + 5);
    TOwned Src{Image(3, 2, R.Format, Data)};
    auto Check = [&](const std::string& File) {
      TImages Back;
      ASSERT_TRUE(Load(Bytes(File), Back));
      EXPECT_EQ(Back[0].Format, R.Format);
      // Exact byte equality, so 16-bit samples and alpha must both survive the round trip.
      EXPECT_EQ(Pixels(Back[0]), Pixels(Src.I));
    };
    // PGM and PPM are tried in both text (0) and binary (1).
    for (int Binary = 0; Binary < 2; ++Binary) {
      PushOptionValues();
      SetOptionValue(OptionPGMSaveBinary, Binary);
      SetOptionValue(OptionPPMSaveBinary, Binary);
      if (R.Pgm) Check(Save<TPGMFileFormat>(Src.I));
      if (R.Ppm) Check(Save<TPPMFileFormat>(Src.I));
      PopOptionValues();
    }
    // PAM is saved once, outside the option loop, with no option set.
    if (R.Pam) Check(Save<TPAMFileFormat>(Src.I));
  }
}

TEST(PortableMapsWrite, FloatMapsAreLittleEndianWithScaleMinusOne) {
  float Gray[2] = {0.5f, -3.25f};
  TOwned G{Image(2, 1, ifR32F, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(Gray),
                                                   reinterpret_cast<uint8_t*>(Gray) + 8))};
  const std::string File = Save<TPFMFileFormat>(G.I);
  // The header is 10 characters, and scale -1 marks little-endian data.
  EXPECT_EQ(File.substr(0, 10), "Pf\n2\n1\n-1\n");
  EXPECT_EQ(File.size(), 10u + 8u);
  TImages Back;
  ASSERT_TRUE(Load(Bytes(File), Back));
  EXPECT_EQ(Pixels(Back[0]), Pixels(G.I));

  float Rgba[4] = {0.1f, 0.2f, 0.3f, 0.4f};  // R, G, B, A in ifA32B32G32R32F
  TOwned C{Image(1, 1, ifA32B32G32R32F, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(Rgba),
                                                            reinterpret_cast<uint8_t*>(Rgba) + 16))};
  const std::string Colour = Save<TPFMFileFormat>(C.I);
  EXPECT_EQ(Colour.substr(0, 10), "PF\n1\n1\n-1\n");
  // Three floats per pixel: alpha is not stored.
  EXPECT_EQ(Colour.size(), 10u + 12u);  // alpha is dropped
  TImages BackC;
  ASSERT_TRUE(Load(Bytes(Colour), BackC));
  const float* F = static_cast<const float*>(BackC[0].Bits);
  EXPECT_EQ(F[0], 0.1f);
  EXPECT_EQ(F[2], 0.3f);
  // Alpha reads back as 1.0, not 0.4.
  EXPECT_EQ(F[3], 1.0f);
}

TEST(PortableMapsWrite, FloatMapsStoreTheBottomRowFirst) {
  float Rows[2] = {1.0f, 2.0f};  // top, bottom
  TOwned G{Image(1, 2, ifR32F, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(Rows),
                                                   reinterpret_cast<uint8_t*>(Rows) + 8))};
  const std::string File = Save<TPFMFileFormat>(G.I);
  ASSERT_EQ(File.size(), 10u + 8u);
  float Stored[2];
  // The first stored float is the bottom row.
  std::memcpy(Stored, File.data() + 10, 8);
  EXPECT_EQ(Stored[0], 2.0f);
  EXPECT_EQ(Stored[1], 1.0f);
  TImages Back;
  ASSERT_TRUE(Load(Bytes(File), Back));
  EXPECT_EQ(Pixels(Back[0]), Pixels(G.I));
}

TEST(PortableMapsWrite, OneFloatChannelIsWrittenAsGray) {
  // 1.0 is white and 0.5 mid-gray in every writer, not 0.299 of it or red.
  float Values[2] = {1.0f, 0.5f};
  TOwned G{Image(2, 1, ifR32F, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(Values),
                                                   reinterpret_cast<uint8_t*>(Values) + 8))};
  const std::string Pgm = Save<TPGMFileFormat>(G.I);
  // One float channel becomes 16-bit gray with maxval 65535. 1.0 gives FFFF, and 0.5*65535 =
  // 32767.5 rounds to 32768, which is 0x8000.
  EXPECT_EQ(Pgm, std::string("P5\n2\n1\n65535\n\xFF\xFF\x80\x00", 17));
  const std::string Ppm = Save<TPPMFileFormat>(G.I);
  // PPM repeats each gray value in all three channels.
  EXPECT_EQ(Ppm.substr(Ppm.size() - 12),
            std::string("\xFF\xFF\xFF\xFF\xFF\xFF\x80\x00\x80\x00\x80\x00", 12));
  const std::string Pam = Save<TPAMFileFormat>(G.I);
  EXPECT_NE(Pam.find("TUPLTYPE GRAYSCALE\n"), std::string::npos);
  EXPECT_EQ(Pam.substr(Pam.size() - 4), std::string("\xFF\xFF\x80\x00", 4));
}

TEST(PortableMapsWrite, GrayFloatMapStaysGrayInEveryWriter) {
  // A gray PFM once came out red wherever a writer converted it; every
  // writer must give back gray at the map's levels.
  const int32_t W = 16, H = 4;
  std::vector<float> Levels(W * H);
  for (size_t I = 0; I < Levels.size(); ++I) Levels[I] = float(I) / float(Levels.size() - 1);
  std::string Pf = "Pf\n16 4\n-1\n";
  // Rows are appended from the bottom up, since PFM stores the bottom row first.
  for (int32_t Y = H - 1; Y >= 0; --Y)  // bottom row first
    Pf.append(reinterpret_cast<const char*>(&Levels[size_t(Y) * W]), W * 4);
  TImages Map;
  ASSERT_TRUE(Load(Bytes(Pf), Map));
  // Tries every registered format that can save, reloading each result through detection.
  for (int32_t I = 0, N = FileFormatCount(); I < N; ++I) {
    TImageFileFormat& Writer = *FileFormatAt(I);
    if (!Writer.CanSave()) continue;
    SCOPED_TRACE(Writer.Name());
    std::vector<uint8_t> Buf(1 << 16);
    int64_t Size = int64_t(Buf.size());
    ASSERT_TRUE(Writer.SaveToMemory(Buf.data(), Size, Map.A, false));
    Buf.resize(size_t(Size));
    TImages Back;
    ASSERT_TRUE(Load(Buf, Back));
    ASSERT_EQ(Back[0].Width, W);
    // Formats named JPEG are allowed small errors. The rest must give exact gray and stay within 1
    // of the level.
    const bool Lossy = Writer.Name().find("JPEG") != std::string::npos;
    for (int32_t K = 0; K < W * H; ++K) {
      const TColor32Rec C = ReadPixel32(Back[0], K % W, K / W);
      // The expected 8-bit level, for example pixel 63: round(1.0*255) = 255.
      const int Want = int(std::lround(Levels[size_t(K)] * 255));
      EXPECT_LE(std::abs(C.R - C.G) + std::abs(C.G - C.B), Lossy ? 2 : 0) << "pixel " << K;
      EXPECT_LE(std::abs(C.G - Want), Lossy ? 4 : 1) << "pixel " << K;
    }
  }
}

TEST(PortableMapsWrite, TallNarrowImagesAreWrittenInBlocksOfRows) {
  // One write per row made a 1 x 2^30 image take 20 s; count the writes.
  static int32_t Writes;
  static TIOFunctions Saved;
  Writes = 0;
  Saved = MemoryIO;
  MemoryIO.Write = [](TImagingHandle H, const void* B, int64_t C) {
    ++Writes;
    return Saved.Write(H, B, C);
  };
  // An empty data vector leaves the pixels as allocated; only the write count and sizes matter
  // here.
  TOwned Tall{Image(1, 100000, ifR32F, {})};
  TOwned Rgb{Image(1, 100000, ifR8G8B8, {})};
  const std::string Pfm = Save<TPFMFileFormat>(Tall.I);
  const int32_t PfmWrites = Writes;
  Writes = 0;
  const std::string Ppm = Save<TPPMFileFormat>(Rgb.I);
  const int32_t PpmWrites = Writes;
  MemoryIO = Saved;
  // "Pf\n1\n100000\n-1\n" is 15 characters, plus 100000 floats of 4 bytes each.
  EXPECT_EQ(Pfm.size(), 15u + 400000u);
  // "P6\n1\n100000\n255\n" is 16 characters, plus 3 bytes per pixel.
  EXPECT_EQ(Ppm.size(), 16u + 300000u);
  // At most three writes for 100000 rows, so rows must be written in blocks and not one call each.
  EXPECT_LE(PfmWrites, 3);
  EXPECT_LE(PpmWrites, 3);
}

TEST(PortableMapsFormat, Registry) {
  InitImaging();
  TImageFileFormat* Pbm = FileFormatByExtension("pbm");
  ASSERT_NE(Pbm, nullptr);
  EXPECT_EQ(Pbm->Name(), "Portable Bit Map");
  // PBM here is read-only.
  EXPECT_FALSE(Pbm->CanSave());
  EXPECT_EQ(FileFormatByExtension("pfm")->Name(), "Portable Float Map");
  // A P5 file is only a PGM; the test wants whitespace after the id.
  std::vector<uint8_t> P5 = Bytes("P5\n1 1\n255\n\x01");
  // Content detection names the format by its extension string.
  EXPECT_EQ(DetectMemoryFormat(P5.data(), int32_t(P5.size())), "pgm");
  std::vector<uint8_t> Bad = Bytes("P5x1 1\n255\n\x01");
  TImages Images;
  // Called directly, the PGM loader throws on an id with no whitespace after it, and the PPM
  // loader throws on a P5 id.
  EXPECT_THROW(Format<TPGMFileFormat>().LoadFromMemory(Bad.data(), int32_t(Bad.size()), Images.A), EImagingError);
  EXPECT_THROW(Format<TPPMFileFormat>().LoadFromMemory(P5.data(), int32_t(P5.size()), Images.A), EImagingError);
}

}  // namespace

namespace {

// Inputs the fuzzer found; each once broke the reader.
TEST(PortableMapsRead, FuzzFindings) {
  // 16-bit samples above a maximum of 1000 overflowed the rescale; they are
  // now held at full scale.
  TImages Images;
  ASSERT_TRUE(Load(ReadFile("fuzz-ppm-16bit-rescale.ppm"), Images));
  EXPECT_EQ(Images[0].Format, ifR16G16B16);
  // The middle sample is held at 65535 instead of wrapping.
  EXPECT_EQ(Words(Images[0]), std::vector<uint16_t>({33881, 65535, 33488}));
}

}  // namespace
