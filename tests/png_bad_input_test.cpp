// PNG, APNG and MNG files that are damaged, cut or hostile.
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
// Bad input

TEST(PngBadInput, MalformedFilesFailCleanly) {
  const std::vector<uint8_t> Good = MakePng(IHDRBytes(2, 2, 8, 0), {0, 1, 2, 0, 3, 4});
  std::vector<uint8_t> HugeLength = Good;
  HugeLength[33] = 0x7F, HugeLength[34] = HugeLength[35] = HugeLength[36] = 0xFF;  // IDAT length 2^31-1
  std::vector<uint8_t> CutIdat(Good.begin(), Good.begin() + 33 + 8 + 6);
  std::vector<uint8_t> IdatFirst{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  AddChunk(IdatFirst, "IDAT", Zlib({0, 1}));
  AddChunk(IdatFirst, "IHDR", IHDRBytes(1, 1, 8, 0));

  // zlib stream cut inside the data: the reader runs out of input.
  std::vector<uint8_t> Truncated{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  AddChunk(Truncated, "IHDR", IHDRBytes(64, 64, 8, 0));
  std::vector<uint8_t> Noise(64 * 65);
  for (size_t I = 0; I < Noise.size(); ++I) Noise[I] = I % 65 == 0 ? 0 : uint8_t(I * 2654435761u >> 24);
  std::vector<uint8_t> Stream = Zlib(Noise);
  Stream.resize(Stream.size() / 2);
  AddChunk(Truncated, "IDAT", Stream);
  AddChunk(Truncated, "IEND", {});

  struct TCase {
    const char* Name;
    std::vector<uint8_t> File;
    const char* Message;
  };
  const std::vector<TCase> Cases{
      {"image data cut short", Truncated,
       "PNG header declares 4160 bytes of image data, but the file holds only 961 bytes."},
      {"data before the header", IdatFirst, "Chunk IDAT comes before any image header."},
      {"colour type 1", MakePng(IHDRBytes(2, 2, 8, 1), {0, 1, 2, 0, 3, 4}), "colour type 1 and bit depth 8"},
      {"RGB of depth 4", MakePng(IHDRBytes(2, 2, 4, 2), {0, 1, 2, 0, 3, 4}), "colour type 2 and bit depth 4"},
      {"filter type 5", MakePng(IHDRBytes(2, 2, 8, 0), {5, 1, 2, 0, 3, 4}), "Unknown row filter type 5"},
      {"stream gives less than half", MakePng(IHDRBytes(2, 2, 8, 0), {0, 1}),
       "PNG header declares 6 bytes of image data, but the file holds only 2 bytes."},
      {"zero width", MakePng(IHDRBytes(0, 2, 8, 0), {0, 0}), "0x2 pixels"},
      {"width past 2^31", MakePng(IHDRBytes(0x80000000u, 1, 8, 0), {0, 0}), "empty or too large"},
      {"too many pixels", MakePng(IHDRBytes(60000, 60000, 8, 6), {0, 0}), "limit"},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.Name);
    TImages Img;
    try {
      LoadMemory(Format<TPNGFileFormat>(), T.File, Img);
      ADD_FAILURE() << "loaded";
    } catch (const EImagingError& E) {
      EXPECT_NE(std::string(E.what()).find(T.Message), std::string::npos) << E.what();
    }
    EXPECT_TRUE(Img.Images.empty());
  }

  // Data cut at half or later loads, the missing rows zero, the loss
  // reported; a chunk that claims more than the file holds is cut there.
  struct TShort {
    const char* Name;
    std::vector<uint8_t> File;
    std::vector<uint8_t> Pixels;
    const char* Warning;  // null: all the data is there
  };
  const std::vector<TShort> Short{
      {"chunk longer than the file", HugeLength, {1, 2, 3, 4}, nullptr},
      {"chunk data cut", CutIdat, {1, 2, 0, 0}, "PNG data is short: the header declares 6 bytes of image data"},
      {"stream ends at half", MakePng(IHDRBytes(2, 2, 8, 0), {0, 1, 2}), {1, 2, 0, 0},
       "PNG data is short: the header declares 6 bytes of image data, but the file holds only 3 bytes"},
  };
  for (const TShort& T : Short) {
    SCOPED_TRACE(T.Name);
    TImagingContext Context;
    TImages Img;
    ASSERT_TRUE(Format<TPNGFileFormat>().LoadFromMemory(Context, T.File.data(), int64_t(T.File.size()), Img.Images));
    ASSERT_EQ(Img.Images.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(Img[0].Bits), static_cast<uint8_t*>(Img[0].Bits) + 4),
              T.Pixels);
    if (T.Warning == nullptr) {
      EXPECT_TRUE(Context.Info.Warnings.empty());
    } else {
      ASSERT_EQ(Context.Info.Warnings.size(), 1u);
      EXPECT_NE(Context.Info.Warnings[0].find(T.Warning), std::string::npos) << Context.Info.Warnings[0];
    }
  }

  // The files kept for this, real ones among them.
  for (const auto& Entry : std::filesystem::directory_iterator(DataDir / "bad")) {
    const std::string Name = Entry.path().filename().string();
    if (Name.rfind("png-", 0) != 0 && Name.rfind("mng-", 0) != 0) continue;
    SCOPED_TRACE(Name);
    TImages Img;
    EXPECT_THROW(LoadImageArrayFromFile(Entry.path().string(), Img.Images), EImagingError);
  }
}

TEST(PngBadInput, DamagedStreamsReadAsTheyAlwaysHave) {
  // A stream that the whole-stream inflate refuses goes the zlib way, with
  // its messages, or loads where that way always loaded it.
  std::vector<uint8_t> Raw(64 * 65);
  for (size_t I = 0; I < Raw.size(); ++I) Raw[I] = I % 65 == 0 ? 2 : uint8_t(I * 7 + I / 65 * 3);
  const std::vector<uint8_t> Stream = Zlib(Raw);
  auto FileWith = [](const std::vector<uint8_t>& Data) {
    std::vector<uint8_t> File{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    AddChunk(File, "IHDR", IHDRBytes(64, 64, 8, 0));
    AddChunk(File, "IDAT", Data);
    AddChunk(File, "IEND", {});
    return File;
  };
  std::vector<uint8_t> BadChecksum = Stream, BadBlock = Stream;
  BadChecksum[BadChecksum.size() - 4] ^= 1;
  BadBlock[2] |= 6;  // block type 3, which does not exist
  const std::vector<uint8_t> NoChecksum(Stream.begin(), Stream.end() - 4);
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Data;
    const char* Message;  // null: loads
  };
  for (const TCase& T : {TCase{"wrong checksum", BadChecksum, "zlib: data error"},
                         TCase{"bad block type", BadBlock, "zlib: data error"},
                         TCase{"checksum missing", NoChecksum, nullptr}, TCase{"intact", Stream, nullptr}}) {
    SCOPED_TRACE(T.Name);
    TImages Img;
    try {
      ASSERT_TRUE(LoadMemory(Format<TPNGFileFormat>(), FileWith(T.Data), Img));
      ASSERT_EQ(T.Message, nullptr);
      // Every row is Up: each pixel is the sum of its column's bytes so far.
      const uint8_t* Bits = static_cast<const uint8_t*>(Img[0].Bits);
      std::vector<uint8_t> Column(64, 0);
      for (int Y = 0; Y < 64; ++Y)
        for (int X = 0; X < 64; ++X) {
          Column[size_t(X)] = uint8_t(Column[size_t(X)] + Raw[size_t(Y * 65 + 1 + X)]);
          ASSERT_EQ(Bits[Y * 64 + X], Column[size_t(X)]) << X << "," << Y;
        }
    } catch (const EImagingError& E) {
      ASSERT_NE(T.Message, nullptr) << E.what();
      EXPECT_NE(std::string(E.what()).find(T.Message), std::string::npos) << E.what();
    }
  }
}

TEST(PngBadInput, DeflateBombInflatesOnlyWhatTheFrameNeeds) {
  // 32 MiB of zeros in a few KiB, behind a 1 x 1 header: only two bytes are
  // ever inflated, and the rest is ignored.
  std::vector<uint8_t> Zeros(32 << 20, 0);
  const std::vector<uint8_t> Stream = Zlib(Zeros);
  std::vector<uint8_t> File{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  AddChunk(File, "IHDR", IHDRBytes(1, 1, 8, 0));
  AddChunk(File, "IDAT", Stream);
  AddChunk(File, "IEND", {});
  ASSERT_LT(File.size(), 100000u);
  TImages Img;
  ASSERT_TRUE(LoadMemory(Format<TPNGFileFormat>(), File, Img));
  EXPECT_EQ(Img[0].Size, 1);
  // Both inflate paths stop where their caller does: the stream path gives
  // what is asked for, the whole-buffer path refuses a stream larger than
  // the room it is given.
  std::vector<uint8_t> Some(4096, 1);
  EXPECT_EQ(TZlibInflater(Stream.data(), int64_t(Stream.size())).Read(Some.data(), 4096), 4096);
  EXPECT_EQ(Some, std::vector<uint8_t>(4096, 0));
  EXPECT_FALSE(InflateWhole(Stream.data(), int64_t(Stream.size()), Some.data(), 4096));
}

TEST(PngInflate, WholeBufferAndStreamReadTheSameData) {
  std::vector<uint8_t> Text(100000);
  for (size_t I = 0; I < Text.size(); ++I) Text[I] = uint8_t(I / 7 + I % 13 * 3);
  const std::vector<uint8_t> Stream = DeflateBuffer(Text.data(), int64_t(Text.size()), 9);
  const int64_t N = int64_t(Text.size());

  // The whole-buffer path takes only an intact stream of exactly the size
  // it is told; the frame reader then goes the stream way for the reason.
  std::vector<uint8_t> BadChecksum = Stream;
  BadChecksum.back() ^= 1;
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Data;
    int64_t Size;
    bool Inflates;
  };
  for (const TCase& T : {TCase{"exact size", Stream, N, true}, TCase{"one byte more room", Stream, N + 1, false},
                         TCase{"one byte less room", Stream, N - 1, false},
                         TCase{"wrong checksum", BadChecksum, N, false}, TCase{"no input", {}, N, false}}) {
    SCOPED_TRACE(T.Name);
    std::vector<uint8_t> Out(size_t(T.Size));
    EXPECT_EQ(InflateWhole(T.Data.data(), int64_t(T.Data.size()), Out.data(), T.Size), T.Inflates);
    if (T.Inflates) {
      EXPECT_EQ(Out, Text);
    }
  }

  // The stream path in parts, then past the end, then over damaged data.
  std::vector<uint8_t> Out(Text.size());
  // A read past the end gives what there is; a cut stream gives what its
  // input holds.
  TZlibInflater Inflater(Stream.data(), int64_t(Stream.size()));
  EXPECT_EQ(Inflater.Read(Out.data(), 12345), 12345);
  EXPECT_EQ(Inflater.Read(Out.data() + 12345, N - 12345), N - 12345);
  EXPECT_EQ(Out, Text);
  uint8_t Past = 0;
  EXPECT_EQ(Inflater.Read(&Past, 1), 0);
  const int64_t Cut = InflatedSize(Stream.data(), int64_t(Stream.size()) / 2, N);
  EXPECT_GT(Cut, 0);
  EXPECT_LT(Cut, N);
  EXPECT_EQ(InflatedSize(Stream.data(), int64_t(Stream.size()), N + 1), N);
  std::vector<uint8_t> BadBlock = Stream;
  BadBlock[2] |= 6;  // block type 3, which does not exist
  TZlibInflater Damaged(BadBlock.data(), int64_t(BadBlock.size()));
  EXPECT_THROW(Damaged.Read(Out.data(), N), EDecompressionError);
}

TEST(PngBadInput, BrokenAnimationsFallBackToTheDefaultImage) {
  // What the definition tells a decoder to do with an animation that breaks
  // its rules: show the default image. Frames past the canvas, sequence
  // numbers out of order, an impossible frame count; and fcTL/fdAT chunks
  // without acTL are no animation at all.
  auto Fctl = [](uint32_t Seq, uint32_t W, uint32_t H, uint32_t X, uint32_t Y, uint8_t Dispose, uint8_t Blend) {
    std::vector<uint8_t> D;
    for (uint32_t V : {Seq, W, H, X, Y}) PutBE32(D, V);
    D.insert(D.end(), {0, 1, 0, 3, Dispose, Blend});
    return D;
  };
  auto Frame = [](uint32_t W, uint32_t H, uint8_t Value) {
    std::vector<uint8_t> Raw;
    for (uint32_t Y = 0; Y < H; ++Y) {
      Raw.push_back(0);
      for (uint32_t X = 0; X < W * 4; ++X) Raw.push_back(Value);
    }
    return Zlib(Raw);
  };
  std::vector<uint8_t> File{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  AddChunk(File, "IHDR", IHDRBytes(4, 4, 8, 6));
  std::vector<uint8_t> Actl;
  PutBE32(Actl, 4);
  PutBE32(Actl, 0);
  AddChunk(File, "acTL", Actl);
  AddChunk(File, "fcTL", Fctl(0, 4, 4, 0, 0, 2, 0));
  AddChunk(File, "IDAT", Frame(4, 4, 0x11));
  auto AddFrame = [&](uint32_t Seq, std::vector<uint8_t> Control, std::vector<uint8_t> Data) {
    AddChunk(File, "fcTL", Control);
    std::vector<uint8_t> Fdat;
    PutBE32(Fdat, Seq);
    Fdat.insert(Fdat.end(), Data.begin(), Data.end());
    AddChunk(File, "fdAT", Fdat);
  };
  AddFrame(9, Fctl(7, 3, 3, 2, 2, 1, 1), Frame(3, 3, 0xFF));
  AddFrame(3, Fctl(5, 2, 2, 0xFFFFFFF0u, 1, 0, 0), Frame(2, 2, 0x22));
  AddFrame(1, Fctl(2, 6, 1, 1, 3, 0, 0), Frame(6, 1, 0x33));
  AddChunk(File, "IEND", {});
  auto Check = [](const std::vector<uint8_t>& Bytes, const char* Warning) {
    TImagingContext Context;
    TImages Img;
    ASSERT_TRUE(
        Format<TPNGFileFormat>().LoadFromMemory(Context, Bytes.data(), int64_t(Bytes.size()), Img.Images));
    ASSERT_EQ(Img.Images.size(), 1u);
    const uint32_t* P = static_cast<const uint32_t*>(Img[0].Bits);
    for (int I = 0; I < 16; ++I) EXPECT_EQ(P[I], 0x11111111u) << I;
    if (Warning == nullptr) {
      EXPECT_TRUE(Context.Info.Warnings.empty());
    } else {
      ASSERT_EQ(Context.Info.Warnings.size(), 1u);
      EXPECT_NE(Context.Info.Warnings[0].find(Warning), std::string::npos) << Context.Info.Warnings[0];
    }
  };
  {
    SCOPED_TRACE("frames out of sequence and past the canvas");
    Check(File, "PNG animation is not valid: its frame chunks are numbered out of sequence (7 where 1 belongs)");
  }
  // A valid animation of two frames, then the same with faults.
  auto Animation = [&](uint32_t Frames, bool WithActl, uint32_t SecondSeq) {
    std::vector<uint8_t> F{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    AddChunk(F, "IHDR", IHDRBytes(4, 4, 8, 6));
    std::vector<uint8_t> A;
    PutBE32(A, Frames);
    PutBE32(A, 0);
    if (WithActl) AddChunk(F, "acTL", A);
    AddChunk(F, "fcTL", Fctl(0, 4, 4, 0, 0, 0, 0));
    AddChunk(F, "IDAT", Frame(4, 4, 0x11));
    AddChunk(F, "fcTL", Fctl(SecondSeq, 4, 4, 0, 0, 0, 0));
    std::vector<uint8_t> Fdat;
    PutBE32(Fdat, SecondSeq + 1);
    const std::vector<uint8_t> Data = Frame(4, 4, 0x22);
    Fdat.insert(Fdat.end(), Data.begin(), Data.end());
    AddChunk(F, "fdAT", Fdat);
    AddChunk(F, "IEND", {});
    return F;
  };
  TImages Valid;
  ASSERT_TRUE(LoadMemory(Format<TPNGFileFormat>(), Animation(2, true, 1), Valid));
  EXPECT_EQ(Valid.Images.size(), 2u);
  {
    SCOPED_TRACE("no acTL");
    Check(Animation(2, false, 1), nullptr);
  }
  {
    SCOPED_TRACE("2,147,483,649 frames");
    Check(Animation(2147483649u, true, 1), "its animation control chunk counts 2147483649 frames");
  }
  {
    SCOPED_TRACE("sequence starts again");
    Check(Animation(2, true, 0), "its frame chunks are numbered out of sequence (0 where 1 belongs)");
  }
}

TEST(PngBadInput, FullSizeFramesAreNotComposed) {
  TImages Source;
  Source.Images.push_back(Pattern(8, 8, ifA8R8G8B8, 1));
  Source.Images.push_back(Pattern(8, 8, ifA8R8G8B8, 2));
  TImages Back;
  ASSERT_TRUE(LoadMemory(Format<TPNGFileFormat>(), SaveMemory(Format<TPNGFileFormat>(), Source.Images), Back));
  ASSERT_EQ(Back.Images.size(), 2u);
  EXPECT_TRUE(SameBits(Back[1], Source[1]));  // a blend over the first would have mixed them
}

TEST(PngBadInput, FuzzFindingsLoadOrFailCleanly) {
  // Inputs that once upset the sanitizers; each must now load or fail with
  // the library's error.
  for (const char* Name : {"fuzz-png-empty-plte.png", "fuzz-png-zero-frame-count.png", "fuzz-mng-empty-header.mng"}) {
    SCOPED_TRACE(Name);
    TImages Img;
    try {
      LoadImageArrayFromFile((DataDir / "png" / Name).string(), Img.Images);
    } catch (const EImagingError&) {
    }
  }
}

