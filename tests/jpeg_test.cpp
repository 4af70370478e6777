// The JPEG format: reading real files against reference decodes, writing,
// options, the stream position after the end-of-image marker, damaged input
// and the error bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "Imaging.h"
#include "Colors.h"
#include "IOFunctions.h"
#include "Jpeg.h"
#include "PlatformStreams.h"
#include "TestFiles.h"

using namespace imaging;

namespace {

namespace fs = std::filesystem;

using TBytes = std::vector<uint8_t>;

TJpegFileFormat& Jpeg() {
  InitImaging();
  return *FileFormatByClass<TJpegFileFormat>();
}

TBytes DataFile(const std::string& Name) { return ReadBytes(fs::path(TEST_DATA_DIR) / Name); }

// Loads Data through the JPEG format from memory; false when it says no.
bool LoadJpeg(TBytes Data, TImageArrayOwner& Out, TJpegFileFormat& Format = Jpeg()) {
  return Format.LoadFromMemory(Data.data(), int32_t(Data.size()), Out.Get(), false);
}

TImageDataOwner LoadOne(const TBytes& Data) {
  TImageArrayOwner Images;
  EXPECT_TRUE(LoadJpeg(Data, Images));
  if (Images.Get().size() != 1) return TImageDataOwner();
  return TImageDataOwner(Images.Release()[0]);
}

TBytes SaveJpeg(const TImageData& Image, TImageFileFormat& Format = Jpeg()) {
  TBytes Buffer(size_t(4) << 20);
  int64_t Size = int64_t(Buffer.size());
  TDynImageDataArray One{Image};
  EXPECT_TRUE(Format.SaveToMemory(Buffer.data(), Size, One, true));
  Buffer.resize(size_t(Size));
  return Buffer;
}

TImageDataOwner LoadReference(const std::string& Name) {
  TImageDataOwner Image;
  EXPECT_TRUE(LoadImageDataFromFile((fs::path(TEST_DATA_DIR) / Name).string(), Image.Get())) << Name;
  return Image;
}

TBytes Pixels(const TImageData& Image) {
  const uint8_t* P = static_cast<const uint8_t*>(Image.Bits);
  return TBytes(P, P + Image.Size);
}

// Over the rows from FirstRow down.
int MaxDifference(const TImageData& A, const TImageData& B, int32_t FirstRow = 0) {
  if (A.Size != B.Size || A.Height != B.Height) return 256;
  const int32_t RowBytes = A.Size / A.Height;
  const uint8_t* P = static_cast<const uint8_t*>(A.Bits);
  const uint8_t* Q = static_cast<const uint8_t*>(B.Bits);
  int Max = 0;
  for (int32_t I = FirstRow * RowBytes; I < A.Size; ++I) Max = std::max(Max, std::abs(P[I] - Q[I]));
  return Max;
}

// The smooth part below the red band, where chroma subsampling blurs the
// band's lower edge.
constexpr int32_t SmoothRows = 24;

bool LooksRed(const TImageData& Image, int32_t X = 10) {
  const TColor32Rec C = ReadPixel32(Image, X, 4);
  return std::abs(C.R - 220) <= 12 && std::abs(C.G - 20) <= 12 && std::abs(C.B - 30) <= 12;
}

// A smooth picture with a saturated red band on top, so that a swap of red
// and blue cannot go unnoticed.
TImageDataOwner Picture(int32_t Width, int32_t Height, TImageFormat Format) {
  TImageDataOwner Image;
  AllocImageData(Width, Height, ifA8R8G8B8, Image.Get());
  auto* P = static_cast<TColor32Rec*>(Image->Bits);
  for (int32_t Y = 0; Y < Height; ++Y)
    for (int32_t X = 0; X < Width; ++X) {
      TColor32Rec& C = P[Y * Width + X];
      C.A = uint8_t(X * 3);
      if (Y < 16) {
        C.R = 220, C.G = 20, C.B = 30;
      } else {
        C.R = uint8_t(X * 255 / Width), C.G = uint8_t(Y * 255 / Height), C.B = uint8_t((X + Y) * 127 / Width);
      }
    }
  ConvertImageData(Image.Get(), Format);
  return Image;
}

// Incompressible pixels, for files larger than the coder's buffers.
TImageDataOwner Noise(int32_t Width, int32_t Height) {
  TImageDataOwner Image;
  AllocImageData(Width, Height, ifR8G8B8, Image.Get());
  uint32_t Seed = 1;
  uint8_t* P = static_cast<uint8_t*>(Image->Bits);
  for (int32_t I = 0; I < Image->Size; ++I) P[I] = uint8_t((Seed = Seed * 1664525u + 1013904223u) >> 24);
  return Image;
}

// A file written by libjpeg directly, for colour spaces our writer never
// produces (CMYK, YCCK, two components). Flat 8x8 blocks at quality 100 keep
// every sample exact.
TBytes EncodeDirectly(int32_t Width, int32_t Height, int Components, J_COLOR_SPACE In, J_COLOR_SPACE Stored,
                      const TBytes& Samples) {
  jpeg_compress_struct C{};
  jpeg_error_mgr Errors{};
  C.err = jpeg_std_error(&Errors);
  jpeg_create_compress(&C);
  unsigned char* Out = nullptr;
  unsigned long OutSize = 0;
  jpeg_mem_dest(&C, &Out, &OutSize);
  C.image_width = JDIMENSION(Width);
  C.image_height = JDIMENSION(Height);
  C.input_components = Components;
  C.in_color_space = In;
  jpeg_set_defaults(&C);
  jpeg_set_colorspace(&C, Stored);
  jpeg_set_quality(&C, 100, TRUE);
  jpeg_start_compress(&C, TRUE);
  for (int32_t Y = 0; Y < Height; ++Y) {
    JSAMPROW Row = const_cast<uint8_t*>(Samples.data()) + size_t(Y) * Width * Components;
    jpeg_write_scanlines(&C, &Row, 1);
  }
  jpeg_finish_compress(&C);
  jpeg_destroy_compress(&C);
  TBytes File(Out, Out + OutSize);
  std::free(Out);
  return File;
}

bool HasMarker(const TBytes& File, uint8_t Marker) {
  for (size_t I = 0; I + 1 < File.size(); ++I)
    if (File[I] == 0xFF && File[I + 1] == Marker) return true;
  return false;
}

// The first entry of the first quantisation table: 3 at quality 90, 16 at 50.
int FirstQuantEntry(const TBytes& File) {
  for (size_t I = 0; I + 5 < File.size(); ++I)
    if (File[I] == 0xFF && File[I + 1] == 0xDB) return File[I + 5];
  return -1;
}

class TOptionScope {
 public:
  TOptionScope() { PushOptionValues(); }
  ~TOptionScope() { PopOptionValues(); }
};

// ---------------------------------------------------------------------------
// Reading real files

struct TReferenceRow {
  const char* File;
  const char* Reference;
  TImageFormat Format;
};

// The references were decoded by Pillow over the same libjpeg-turbo (same
// IDCT, upsampling and block smoothing), so they must match exactly. The
// CMYK reference applies ConvertCMYKPixel's formula to Pillow's ink values.
TEST(JpegRead, RealFilesMatchReferenceDecodes) {
  const TReferenceRow Rows[] = {
      {"hopper.jpg", "hopper.ref.ppm", ifR8G8B8},
      {"hopper_gray.jpg", "hopper_gray.ref.pgm", ifGray8},
      {"progressive_test.jpg", "progressive_test.ref.ppm", ifR8G8B8},
      {"pil_sample_cmyk.jpg", "pil_sample_cmyk.ref.ppm", ifA8R8G8B8},
  };
  for (const TReferenceRow& Row : Rows) {
    SCOPED_TRACE(Row.File);
    TImageDataOwner Image = LoadOne(DataFile(Row.File));
    TImageDataOwner Reference = LoadReference(Row.Reference);
    ASSERT_EQ(Image->Format, Row.Format);
    ASSERT_EQ(Image->Width, Reference->Width);
    ASSERT_EQ(Image->Height, Reference->Height);
    if (Row.Format == ifA8R8G8B8) {
      const auto* P = static_cast<const TColor32Rec*>(Image->Bits);
      EXPECT_TRUE(std::all_of(P, P + Image->Width * Image->Height, [](TColor32Rec C) { return C.A == 255; }));
      ConvertImageData(Image.Get(), ifR8G8B8);
    }
    EXPECT_EQ(Pixels(Image.Get()), Pixels(Reference.Get()));
  }
}

TEST(JpegRead, CmykAndYcckInkTurnsIntoColour) {
  // Samples as libjpeg delivers them, Adobe-inverted: 255 means no ink.
  const uint8_t NoInk[4] = {255, 255, 255, 255}, FullBlack[4] = {255, 255, 255, 0};
  const uint8_t Cyan[4] = {0, 255, 255, 255};
  TBytes Samples;
  for (int32_t Y = 0; Y < 8; ++Y)
    for (const uint8_t* Block : {NoInk, FullBlack, Cyan})
      for (int32_t X = 0; X < 8; ++X) Samples.insert(Samples.end(), Block, Block + 4);
  for (J_COLOR_SPACE Space : {JCS_CMYK, JCS_YCCK}) {
    SCOPED_TRACE(Space == JCS_CMYK ? "CMYK" : "YCCK");
    TImageDataOwner Image = LoadOne(EncodeDirectly(24, 8, 4, JCS_CMYK, Space, Samples));
    ASSERT_EQ(Image->Format, ifA8R8G8B8);
    // YCCK passes through a colour transform and may be off by one.
    const int Tolerance = Space == JCS_CMYK ? 0 : 1;
    auto Near = [&](TColor32Rec C, uint8_t R, uint8_t G, uint8_t B) {
      return std::abs(C.R - R) <= Tolerance && std::abs(C.G - G) <= Tolerance && std::abs(C.B - B) <= Tolerance &&
             C.A == 255;
    };
    for (int32_t Y : {0, 7}) {
      EXPECT_TRUE(Near(ReadPixel32(Image.Get(), 3, Y), 255, 255, 255));
      EXPECT_TRUE(Near(ReadPixel32(Image.Get(), 11, Y), 0, 0, 0));
      EXPECT_TRUE(Near(ReadPixel32(Image.Get(), 19, Y), 0, 255, 255));
    }
  }
}

TEST(JpegColors, ConvertCMYKPixel) {
  struct {
    uint8_t C, M, Y, K, R, G, B;
  } const Rows[] = {
      {0, 0, 0, 0, 255, 255, 255},       {0, 0, 0, 255, 0, 0, 0},       {255, 0, 0, 0, 0, 255, 255},
      {255, 255, 255, 255, 0, 0, 0},     {128, 64, 0, 128, 63, 95, 127}, {254, 1, 100, 254, 0, 0, 0},
  };
  for (const auto& Row : Rows) {
    uint8_t R, G, B;
    ConvertCMYKPixel(Row.C, Row.M, Row.Y, Row.K, R, G, B);
    EXPECT_EQ(R, Row.R) << int(Row.C) << " " << int(Row.K);
    EXPECT_EQ(G, Row.G);
    EXPECT_EQ(B, Row.B);
  }
}

TEST(JpegRead, TwoComponentFileIsRefused) {
  TBytes Samples(size_t(8) * 8 * 2, 100);
  TImageArrayOwner Images;
  EXPECT_FALSE(LoadJpeg(EncodeDirectly(8, 8, 2, JCS_UNKNOWN, JCS_UNKNOWN, Samples), Images));
  EXPECT_TRUE(Images.Get().empty());
}

// ---------------------------------------------------------------------------
// Damaged input

TEST(JpegRead, FileCutInsideEntropyDataFollowsTheShortDataRule) {
  const TBytes Whole = DataFile("hopper.jpg");
  TImageDataOwner Full = LoadOne(Whole);
  // Cut after more than half its rows: loads, the first rows unchanged, and
  // the loss is reported.
  for (size_t Keep : {Whole.size() * 4 / 5, Whole.size() - 3}) {
    SCOPED_TRACE(Keep);
    TImagingContext Context;
    TImageArrayOwner Cut;
    TBytes Data(Whole.begin(), Whole.begin() + long(Keep));
    ASSERT_TRUE(Jpeg().LoadFromMemory(Context, Data.data(), int64_t(Data.size()), Cut.Get()));
    ASSERT_EQ(Cut.Get()[0].Format, ifR8G8B8);
    ASSERT_EQ(Cut.Get()[0].Size, Full->Size);
    const TBytes CutBytes = Pixels(Cut.Get()[0]), FullBytes = Pixels(*Full);
    EXPECT_TRUE(std::equal(CutBytes.begin(), CutBytes.begin() + 16 * 128 * 3, FullBytes.begin()));
    ASSERT_EQ(Context.Info.Warnings.size(), 1u);
    EXPECT_NE(Context.Info.Warnings[0].find("of the 128 rows its header declares (premature end of data)"),
              std::string::npos)
        << Context.Info.Warnings[0];
  }
  // Cut before half of them: refused.
  try {
    LoadOne(TBytes(Whole.begin(), Whole.begin() + long(Whole.size() / 2)));
    ADD_FAILURE() << "loaded";
  } catch (const EImagingError& E) {
    EXPECT_NE(std::string(E.what()).find("JPEG data ends after 46 of the 128 rows its header declares"),
              std::string::npos)
        << E.what();
  }
  // A real progressive file that ends early: every row has what the scans
  // before the end gave, and the loss is reported.
  TImagingContext Context;
  TImageArrayOwner Truncated;
  TBytes Progressive = DataFile("truncated_jpeg.jpg");
  ASSERT_TRUE(Jpeg().LoadFromMemory(Context, Progressive.data(), int64_t(Progressive.size()), Truncated.Get()));
  EXPECT_EQ(Truncated.Get()[0].Width, 100);
  ASSERT_EQ(Context.Info.Warnings.size(), 1u);
  EXPECT_NE(Context.Info.Warnings[0].find("ends before its last scan"), std::string::npos);
}

struct TBadRow {
  const char* Name;
  TBytes Data;
  const char* Message;  // part of the error text
};

// Files that must fail with the framework's load message, the cause
// appended; tests/data/bad holds the ones kept as files.
TEST(JpegRead, BadInputFailsCleanly) {
  const TBytes Hopper = DataFile("hopper.jpg");
  TBytes ZeroHeight = Hopper;
  for (size_t I = 0; I + 6 < ZeroHeight.size(); ++I)
    if (ZeroHeight[I] == 0xFF && ZeroHeight[I + 1] == 0xC0) {
      ZeroHeight[I + 5] = ZeroHeight[I + 6] = 0;
      break;
    }
  TBytes NoFrame = {0xFF, 0xD8, 0xFF, 0xD9, 0, 0, 0, 0, 0, 0};
  const TBadRow Rows[] = {
      {"garbage after the start marker", DataFile("bad/jpeg-garbage-after-soi.jpg"),
       "JPEG Error 51: JPEG datastream contains no image"},
      {"65500x65500 header in 200 bytes", DataFile("bad/jpeg-65500x65500-header.jpg"), "65500x65500"},
      {"frame of height 0", ZeroHeight, "JPEG Error 32: Empty JPEG image (DNL not supported)"},
      {"no frame before the end marker", NoFrame, "JPEG datastream contains no image"},
  };
  for (const TBadRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    TImageArrayOwner Images;
    try {
      LoadJpeg(Row.Data, Images);
      ADD_FAILURE() << "loaded";
    } catch (const EImagingError& E) {
      const std::string Message = E.what();
      EXPECT_EQ(Message.rfind("Error while loading images from memory", 0), 0u) << Message;
      EXPECT_NE(Message.find(Row.Message), std::string::npos) << Message;
    }
    EXPECT_TRUE(Images.Get().empty());
  }
}

TEST(JpegRead, ScanCountIsBounded) {
  // A progressive file with its scans repeated far beyond any encoder's count.
  TImageDataOwner Image = Picture(16, 16, ifGray8);
  TJpegFileFormat& F = Jpeg();
  TOptionScope Options;
  SetOptionValue(OptionJpegProgressive, 1);
  TBytes File = SaveJpeg(Image.Get());
  ASSERT_TRUE(HasMarker(File, 0xC2));
  // Repeat the last (refinement) scan: from its SOS to just before EOI.
  size_t LastSos = 0;
  for (size_t I = 0; I + 1 < File.size(); ++I)
    if (File[I] == 0xFF && File[I + 1] == 0xDA) LastSos = I;
  const TBytes Scan(File.begin() + long(LastSos), File.end() - 2);
  TBytes Many(File.begin(), File.end() - 2);
  for (int I = 0; I < 600; ++I) Many.insert(Many.end(), Scan.begin(), Scan.end());
  Many.push_back(0xFF), Many.push_back(0xD9);
  TImageArrayOwner Images;
  try {
    LoadJpeg(Many, Images, F);
    ADD_FAILURE() << "loaded";
  } catch (const EImagingError& E) {
    EXPECT_NE(std::string(E.what()).find("more than 500 scans"), std::string::npos) << E.what();
  }
}

TEST(JpegRead, ProgressiveCoefficientsCountAgainstTheBudget) {
  // 512x512 gray: 256 KiB of pixels, 512 KiB of coefficients held between
  // scans.
  TOptionScope Options;
  SetOptionValue(OptionJpegProgressive, 1);
  const TBytes File = SaveJpeg(Picture(512, 512, ifGray8).Get());
  struct TBudgetScope {
    TReadBudget Saved = ReadBudget();
    ~TBudgetScope() { ReadBudget() = Saved; }
  } Budget;
  ReadBudget().MaxPixelMemory = 600 << 10;
  TImageArrayOwner Images;
  try {
    LoadJpeg(File, Images);
    ADD_FAILURE() << "loaded";
  } catch (const EImagingError& E) {
    EXPECT_NE(std::string(E.what()).find("Backing store not supported"), std::string::npos) << E.what();
  }
  ReadBudget().MaxPixelMemory = 2 << 20;
  EXPECT_TRUE(LoadJpeg(File, Images));
}

// ---------------------------------------------------------------------------
// Writing

struct TWriteRow {
  TImageFormat Source;
  TImageFormat Loaded;
  int Tolerance;  // of the smooth part against the source converted to Loaded
};

TEST(JpegWrite, RoundTripsByPixelFormat) {
  const TWriteRow Rows[] = {
      {ifGray8, ifGray8, 4},         {ifA8Gray8, ifGray8, 4},   {ifGray16, ifGray8, 4},
      {ifR8G8B8, ifR8G8B8, 12},      {ifA8R8G8B8, ifR8G8B8, 12}, {ifR16G16B16, ifR8G8B8, 12},
      {ifA32B32G32R32F, ifR8G8B8, 12}, {ifDXT1, ifR8G8B8, 24},
  };
  for (const TWriteRow& Row : Rows) {
    SCOPED_TRACE(FormatDisplayName(Row.Source));
    TImageDataOwner Source = Picture(64, 48, Row.Source);
    const TBytes File = SaveJpeg(Source.Get());
    EXPECT_TRUE(HasMarker(File, 0xC0));  // baseline
    EXPECT_FALSE(HasMarker(File, 0xC2));
    EXPECT_EQ(FirstQuantEntry(File), 3);  // quality 90
    TImageDataOwner Loaded = LoadOne(File);
    ASSERT_EQ(Loaded->Format, Row.Loaded);
    if (Row.Loaded == ifR8G8B8) {
      // DXT1 keeps one bit of alpha: left of x = 43 (alpha below 128) the
      // pixels are transparent black, which JPEG shows as black.
      EXPECT_TRUE(LooksRed(Loaded.Get(), Row.Source == ifDXT1 ? 50 : 10));
    }
    ConvertImageData(Source.Get(), Row.Loaded);
    EXPECT_LE(MaxDifference(Source.Get(), Loaded.Get(), SmoothRows), Row.Tolerance);
  }
}

TEST(JpegWrite, OptionsAndTheirValidity) {
  TOptionScope Options;
  TImageDataOwner Image = Picture(32, 32, ifR8G8B8);
  TJpegFileFormat& F = Jpeg();

  SetOptionValue(OptionJpegQuality, 50);
  EXPECT_EQ(F.Quality(), 50);
  EXPECT_EQ(FirstQuantEntry(SaveJpeg(Image.Get())), 16);
  for (int32_t Bad : {0, 101, -5}) {
    SetOptionValue(OptionJpegQuality, Bad);
    // Quality 90; the save's own copy of the options is corrected, not the
    // process-wide value it started from.
    EXPECT_EQ(FirstQuantEntry(SaveJpeg(Image.Get())), 3) << Bad;
    EXPECT_EQ(GetOptionValue(OptionJpegQuality), Bad) << Bad;
  }

  SetOptionValue(OptionJpegProgressive, 7);
  const TBytes Progressive = SaveJpeg(Image.Get());
  EXPECT_TRUE(HasMarker(Progressive, 0xC2));
  EXPECT_FALSE(HasMarker(Progressive, 0xC0));
  TImageDataOwner Loaded = LoadOne(Progressive);
  EXPECT_TRUE(LooksRed(Loaded.Get()));
  EXPECT_LE(MaxDifference(Image.Get(), Loaded.Get(), SmoothRows), 12);
}

TEST(JpegWrite, ImageTooWideForJpegFailsWithLibraryMessage) {
  TImageDataOwner Image;
  AllocImageData(70000, 1, ifGray8, Image.Get());
  TBytes Buffer(1 << 16);
  int64_t Size = int64_t(Buffer.size());
  TDynImageDataArray One{Image.Get()};
  try {
    Jpeg().SaveToMemory(Buffer.data(), Size, One, true);
    ADD_FAILURE() << "saved";
  } catch (const EImagingError& E) {
    EXPECT_NE(std::string(E.what()).find("JPEG Error 41: Maximum supported image dimension is 65500 pixels"),
              std::string::npos)
        << E.what();
  }
}

// ---------------------------------------------------------------------------
// Streams and the I/O table

TEST(JpegStream, PositionEndsRightAfterEndOfImage) {
  // One file smaller and one larger than the reader's 16384-byte buffer.
  const TBytes Large = SaveJpeg(Noise(160, 160).Get());
  ASSERT_GT(Large.size(), 16384u);
  for (const TBytes& File : {DataFile("hopper.jpg"), Large}) {
    SCOPED_TRACE(File.size());
    TMemoryStream Stream;
    const std::string Before = "lead", After = "TAIL and more data behind the image";
    Stream.Write(Before.data(), int32_t(Before.size()));
    Stream.Write(File.data(), int32_t(File.size()));
    Stream.Write(After.data(), int32_t(After.size()));
    Stream.SetPosition(int64_t(Before.size()));
    TImageArrayOwner Images;
    ASSERT_TRUE(Jpeg().LoadFromStream(&Stream, Images.Get(), true));
    EXPECT_EQ(Stream.Position(), int64_t(Before.size() + File.size()));
    std::string Rest(After.size(), '\0');
    EXPECT_EQ(Stream.Read(Rest.data(), int32_t(Rest.size())), int32_t(After.size()));
    EXPECT_EQ(Rest, After);
  }
}

TEST(JpegStream, DetectionKeepsThePositionAndNeedsTenBytes) {
  TMemoryStream Stream;
  const TBytes Hopper = DataFile("hopper.jpg");
  Stream.Write("xy", 2);
  Stream.Write(Hopper.data(), int32_t(Hopper.size()));
  Stream.SetPosition(2);
  InitImaging();
  EXPECT_EQ(DetectStreamFormat(&Stream), "jpg");
  EXPECT_EQ(Stream.Position(), 2);

  // A damaged file is still claimed; the read reports the damage.
  const TBytes Damaged = DataFile("bad/jpeg-garbage-after-soi.jpg");
  EXPECT_EQ(DetectMemoryFormat(Damaged.data(), int32_t(Damaged.size())), "jpg");
  EXPECT_EQ(DetectMemoryFormat(Hopper.data(), 10), "jpg");
  EXPECT_EQ(DetectMemoryFormat(Hopper.data(), 9), "");
}

// A stream whose reads or writes break after some bytes, as a failing disk
// or network stream would.
class TBreakingStream : public TMemoryStream {
 public:
  int32_t Read(void* Buffer, int32_t Count) override {
    if (Position() + Count > FReadLimit) throw std::runtime_error("disk went away while reading");
    return TMemoryStream::Read(Buffer, Count);
  }
  int32_t Write(const void* Buffer, int32_t Count) override {
    if (Position() + Count > FWriteLimit) throw std::runtime_error("disk full while writing");
    return TMemoryStream::Write(Buffer, Count);
  }
  int64_t FReadLimit = INT64_MAX;
  int64_t FWriteLimit = INT64_MAX;
};

// The exception of the I/O table crosses libjpeg by the jump, not by
// unwinding; the sanitizers' leak check covers the coder object.
TEST(JpegStream, StreamFailuresBecomeImagingErrors) {
  TImageDataOwner Image = Noise(200, 200);
  const TBytes File = SaveJpeg(Image.Get());
  ASSERT_GT(File.size(), 20000u);
  {
    TBreakingStream Stream;
    Stream.Write(File.data(), int32_t(File.size()));
    Stream.SetPosition(0);
    Stream.FReadLimit = 20000;
    TImageArrayOwner Images;
    try {
      Jpeg().LoadFromStream(&Stream, Images.Get(), true);
      ADD_FAILURE() << "loaded";
    } catch (const EImagingError& E) {
      EXPECT_NE(std::string(E.what()).find("disk went away while reading"), std::string::npos) << E.what();
    }
    EXPECT_TRUE(Images.Get().empty());
  }
  {
    TBreakingStream Stream;
    Stream.FWriteLimit = 20000;
    TDynImageDataArray One{Image.Get()};
    try {
      Jpeg().SaveToStream(&Stream, One, true);
      ADD_FAILURE() << "saved";
    } catch (const EImagingError& E) {
      EXPECT_NE(std::string(E.what()).find("disk full while writing"), std::string::npos) << E.what();
    }
  }
}

// ---------------------------------------------------------------------------
// The coder for embedded JPEG data

int CustomReads = 0;
TIOFunctions CountingIO;
int64_t CountingRead(TImagingHandle Handle, void* Buffer, int64_t Count) {
  ++CustomReads;
  return StreamIO.Read(Handle, Buffer, Count);
}

TEST(JpegCustomIO, CodesThroughItsOwnSettingsAndTable) {
  TOptionScope Options;
  TImageDataOwner Image = Picture(32, 32, ifR8G8B8);
  {
    TCustomIOJpegFileFormat J;
    J.SetQuality(50);
    J.SetProgressive(true);
    // The registered instance keeps options 10 and 11.
    SetOptionValue(OptionJpegQuality, 77);
    EXPECT_EQ(Jpeg().Quality(), 77);
    EXPECT_EQ(J.Quality(), 50);

    TMemoryStream Stream;
    TImageArrayOwner Source(TDynImageDataArray{Image.Release()});
    ASSERT_TRUE(J.SaveToStream(&Stream, Source.Get(), true));
    const TBytes File = Stream.Data();
    EXPECT_EQ(FirstQuantEntry(File), 16);
    EXPECT_TRUE(HasMarker(File, 0xC2));

    CountingIO = StreamIO;
    CountingIO.Read = CountingRead;
    J.AssignCustomIO(CountingIO);
    Stream.SetPosition(0);
    TImageArrayOwner Loaded;
    ASSERT_TRUE(J.LoadFromStream(&Stream, Loaded.Get(), true));
    EXPECT_GT(CustomReads, 0);
    EXPECT_EQ(Loaded.Get()[0].Format, ifR8G8B8);
    EXPECT_EQ(Stream.Position(), int64_t(File.size()));
  }
  // Its destruction leaves the registered bindings alone.
  EXPECT_EQ(GetOptionValue(OptionJpegQuality), 77);
}

}  // namespace
