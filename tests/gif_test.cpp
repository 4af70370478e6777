// GIF reading (frames, tables, interlacing, composition), writing and the
// LZW coder. Files are built here byte by byte with a literal-only LZW
// stream (every code a single index, a clear code before the table would
// widen the codes), so the reader is checked against data that owes nothing
// to the library's own encoder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Imaging.h"
#include "Gif.h"
#include "TestFiles.h"

using namespace imaging;

namespace {

namespace fs = std::filesystem;

TGIFFileFormat& Gif() {
  InitImaging();
  TGIFFileFormat* F = FileFormatByClass<TGIFFileFormat>();
  EXPECT_NE(F, nullptr);
  return *F;
}

// Owns loaded images.
struct TImages {
  TDynImageDataArray A;
  TImages() = default;
  TImages(const TImages&) = delete;
  ~TImages() { DisposeImageDataArray(A); }
  size_t size() const { return A.size(); }
  TImageData& operator[](size_t I) { return A[I]; }
};

// Loads with option 56 (LoadAnimated) as given, restoring it afterwards.
bool Load(const std::vector<uint8_t>& Bytes, TImages& Out, bool Animated = true) {
  TGIFFileFormat& F = Gif();
  const int32_t Was = GetOptionValue(OptionGIFLoadAnimated);
  EXPECT_TRUE(SetOptionValue(OptionGIFLoadAnimated, Animated ? 1 : 0));
  EXPECT_EQ(F.LoadAnimated(), Animated);
  std::vector<uint8_t> Copy = Bytes;
  bool Ok = false;
  try {
    Ok = F.LoadFromMemory(Copy.data(), int32_t(Copy.size()), Out.A, false);
  } catch (...) {
    SetOptionValue(OptionGIFLoadAnimated, Was);
    throw;
  }
  SetOptionValue(OptionGIFLoadAnimated, Was);
  return Ok;
}

std::vector<uint8_t> Save(const TDynImageDataArray& Images) {
  std::vector<uint8_t> Buf(8 << 20);
  int64_t Size = int64_t(Buf.size());
  EXPECT_TRUE(Gif().SaveToMemory(Buf.data(), Size, Images, false));
  Buf.resize(size_t(Size));
  return Buf;
}

void Put16(std::vector<uint8_t>& B, int32_t V) {
  B.push_back(uint8_t(V));
  B.push_back(uint8_t(V >> 8));
}

// Codes of MinCodeSize + 1 bits, each a literal, with a clear code whenever
// the decoder's table would reach the next code width; then the end code.
std::vector<uint8_t> LiteralLZW(const std::vector<uint8_t>& Pixels, int32_t MinCodeSize = 8,
                                bool WithEnd = true) {
  const uint32_t Clear = 1u << MinCodeSize, Width = uint32_t(MinCodeSize) + 1;
  const uint32_t PerRun = (1u << Width) - Clear - 2;  // literals before the width would grow
  std::vector<uint8_t> Bytes;
  uint64_t Acc = 0;
  uint32_t Bits = 0;
  auto Put = [&](uint32_t Code) {
    Acc |= uint64_t(Code) << Bits;
    Bits += Width;
    while (Bits >= 8) {
      Bytes.push_back(uint8_t(Acc));
      Acc >>= 8;
      Bits -= 8;
    }
  };
  for (size_t I = 0; I < Pixels.size(); ++I) {
    if (I % PerRun == 0) Put(Clear);
    Put(Pixels[I] & (Clear - 1));
  }
  if (WithEnd) Put(Clear + 1);
  if (Bits > 0) Bytes.push_back(uint8_t(Acc));
  return Bytes;
}

// The minimum code size byte, then Codes in sub-blocks of at most Block
// bytes, then the terminator.
std::vector<uint8_t> SubBlocks(int32_t MinCodeSize, const std::vector<uint8_t>& Codes, size_t Block = 255) {
  std::vector<uint8_t> Out{uint8_t(MinCodeSize)};
  for (size_t I = 0; I < Codes.size(); I += Block) {
    const size_t N = std::min(Block, Codes.size() - I);
    Out.push_back(uint8_t(N));
    Out.insert(Out.end(), Codes.begin() + long(I), Codes.begin() + long(I + N));
  }
  Out.push_back(0);
  return Out;
}

struct TTestFrame {
  int32_t Left = 0, Top = 0, Width = 0, Height = 0;
  std::vector<uint8_t> Pixels;          // rows top to bottom
  std::vector<uint32_t> LocalTable;     // 0xRRGGBB entries; a power of two from 2 to 256
  bool Interlaced = false;
  bool Control = false;
  int32_t Disposal = 0;
  bool Transparent = false;
  int32_t TransIndex = 0;
  // Raw image data (code size byte, sub-blocks, terminator); made from
  // Pixels when empty.
  std::vector<uint8_t> Data;
};

struct TTestGif {
  const char* Version = "89a";
  int32_t Width = 0, Height = 0;
  std::vector<uint32_t> GlobalTable;
  int32_t BackIndex = 0;
  uint8_t NoTableBits = 7;  // the table size bits when there is no global table
  std::vector<TTestFrame> Frames;
};

TTestGif MakeGif(int32_t Width, int32_t Height, std::vector<uint32_t> Table = {}, std::vector<TTestFrame> Frames = {},
                 int32_t BackIndex = 0) {
  TTestGif G;
  G.Width = Width;
  G.Height = Height;
  G.GlobalTable = std::move(Table);
  G.Frames = std::move(Frames);
  G.BackIndex = BackIndex;
  return G;
}

int32_t TableBits(size_t Entries) {
  int32_t N = 0;
  while ((size_t(2) << N) < Entries) ++N;
  return N;
}

void PutTable(std::vector<uint8_t>& B, const std::vector<uint32_t>& Table) {
  for (uint32_t C : Table) {
    B.push_back(uint8_t(C >> 16));
    B.push_back(uint8_t(C >> 8));
    B.push_back(uint8_t(C));
  }
}

std::vector<uint8_t> Build(const TTestGif& G) {
  std::vector<uint8_t> B = {'G', 'I', 'F', uint8_t(G.Version[0]), uint8_t(G.Version[1]), uint8_t(G.Version[2])};
  Put16(B, G.Width);
  Put16(B, G.Height);
  B.push_back(G.GlobalTable.empty() ? G.NoTableBits : uint8_t(0x80 | TableBits(G.GlobalTable.size())));
  B.push_back(uint8_t(G.BackIndex));
  B.push_back(0);
  PutTable(B, G.GlobalTable);
  for (const TTestFrame& F : G.Frames) {
    if (F.Control) {
      const uint8_t Packed = uint8_t(F.Disposal << 2 | (F.Transparent ? 1 : 0));
      for (uint8_t V : {0x21, 0xF9, 0x04, int(Packed), 0x0A, 0x00, F.TransIndex, 0x00}) B.push_back(uint8_t(V));
    }
    B.push_back(0x2C);
    Put16(B, F.Left);
    Put16(B, F.Top);
    Put16(B, F.Width);
    Put16(B, F.Height);
    uint8_t Packed = F.Interlaced ? 0x40 : 0;
    if (!F.LocalTable.empty()) Packed |= uint8_t(0x80 | TableBits(F.LocalTable.size()));
    B.push_back(Packed);
    PutTable(B, F.LocalTable);
    if (!F.Data.empty()) {
      B.insert(B.end(), F.Data.begin(), F.Data.end());
      continue;
    }
    std::vector<uint8_t> Stream = F.Pixels;
    if (F.Interlaced) {  // rows in the order of the four passes
      Stream.clear();
      const int32_t W = F.Width;
      for (auto [Start, Step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
        for (int32_t Y = Start; Y < F.Height; Y += Step)
          Stream.insert(Stream.end(), F.Pixels.begin() + long(Y) * W, F.Pixels.begin() + long(Y + 1) * W);
    }
    const std::vector<uint8_t> Data = SubBlocks(8, LiteralLZW(Stream));
    B.insert(B.end(), Data.begin(), Data.end());
  }
  B.push_back(0x3B);
  return B;
}

uint32_t Pixel(const TImageData& Image, int32_t X, int32_t Y) {
  return static_cast<const uint32_t*>(Image.Bits)[size_t(Y) * size_t(Image.Width) + size_t(X)];
}

uint8_t Index(const TImageData& Image, int32_t X, int32_t Y) {
  return static_cast<const uint8_t*>(Image.Bits)[size_t(Y) * size_t(Image.Width) + size_t(X)];
}

constexpr uint32_t Opaque(uint32_t Rgb) { return 0xFF000000u | Rgb; }

// Four colours: black, red, green, blue.
const std::vector<uint32_t> Rgbk = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};

TTestFrame SolidFrame(int32_t Left, int32_t Top, int32_t W, int32_t H, uint8_t Value) {
  TTestFrame F;
  F.Left = Left;
  F.Top = Top;
  F.Width = W;
  F.Height = H;
  F.Pixels.assign(size_t(W) * size_t(H), Value);
  return F;
}

}  // namespace

// ---------------------------------------------------------------------------
// Detection

TEST(GifFormat, TestFormatNeedsThirteenBytesAndAKnownVersion) {
  struct TCase {
    std::string Bytes;
    bool Expected;
  } Cases[] = {
      {std::string("GIF89a") + std::string(7, '\0'), true},
      {std::string("GIF87a") + std::string(7, '\0'), true},
      {std::string("GIF89a") + std::string(6, '\0'), false},  // 12 bytes
      {std::string("GIF88a") + std::string(7, '\0'), false},
      {std::string("GIF89b") + std::string(7, '\0'), false},
      {std::string("gif89a") + std::string(7, '\0'), false},
  };
  TGIFFileFormat& F = Gif();
  for (const TCase& C : Cases) {
    std::string Bytes = C.Bytes;
    TMemoryIOBlock Block;
    MakeMemoryIOBlock(Bytes.data(), int32_t(Bytes.size()), Block);
    SelectMemoryIO();
    EXPECT_EQ(F.TestFormat(MemoryIO, &Block), C.Expected) << C.Bytes.substr(0, 6) << " " << C.Bytes.size();
    EXPECT_EQ(Block.Position, 0);
  }
  EXPECT_FALSE(F.TestFormat(MemoryIO, nullptr));
  const std::vector<uint8_t> Real = Build(MakeGif(2, 2, Rgbk, {SolidFrame(0, 0, 2, 2, 1)}));
  EXPECT_EQ(DetectMemoryFormat(Real.data(), int32_t(Real.size())), "gif");
}

// ---------------------------------------------------------------------------
// Frames and tables

TEST(GifRead, SingleFrameComposedOnTheBackground) {
  TTestGif G = MakeGif(8, 6, Rgbk, {}, 3);
  TTestFrame F = SolidFrame(2, 1, 4, 3, 1);
  F.Pixels[0] = 2;
  G.Frames = {F};
  TImages Images;
  ASSERT_TRUE(Load(Build(G), Images));
  ASSERT_EQ(Images.size(), 1u);
  const TImageData& Image = Images[0];
  ASSERT_EQ(Image.Format, ifA8R8G8B8);
  ASSERT_EQ(Image.Width, 8);
  ASSERT_EQ(Image.Height, 6);
  EXPECT_EQ(Pixel(Image, 0, 0), Opaque(0x0000FF));  // background: entry 3
  EXPECT_EQ(Pixel(Image, 7, 5), Opaque(0x0000FF));
  EXPECT_EQ(Pixel(Image, 2, 1), Opaque(0x00FF00));
  EXPECT_EQ(Pixel(Image, 5, 3), Opaque(0xFF0000));
  EXPECT_EQ(Pixel(Image, 6, 3), Opaque(0x0000FF));

  // With transparency the outside takes the transparent entry, alpha 0, and
  // transparent pixels of the frame leave it so.
  G.Frames[0].Control = true;
  G.Frames[0].Transparent = true;
  G.Frames[0].TransIndex = 2;
  TImages Clear;
  ASSERT_TRUE(Load(Build(G), Clear));
  EXPECT_EQ(Pixel(Clear[0], 0, 0), 0x0000FF00u);
  EXPECT_EQ(Pixel(Clear[0], 2, 1), 0x0000FF00u);
  EXPECT_EQ(Pixel(Clear[0], 3, 1), Opaque(0xFF0000));
}

TEST(GifRead, FrameSizesAgainstTheScreen) {
  struct TCase {
    const char* Name;
    int32_t Left, Width, FrameWidth;  // frame as written
    int32_t IndexedWidth, ComposedWidth;
  } Cases[] = {
      {"width 0 takes the screen's", 0, 0, 0, 16, 16},
      {"wider than the screen is narrowed", 0, 40, 40, 16, 16},
      {"at left 10 as wide as the screen", 10, 16, 16, 16, 26},
      {"at left 10 and wider", 10, 20, 20, 16, 26},
  };
  for (const TCase& C : Cases) {
    TTestGif G = MakeGif(16, 4, Rgbk);
    TTestFrame F = SolidFrame(C.Left, 0, C.IndexedWidth, 4, 1);
    F.Width = C.FrameWidth;  // as the descriptor says; the data fills the narrowed size
    G.Frames = {F};
    TImages Indexed, Composed;
    ASSERT_TRUE(Load(Build(G), Indexed, false)) << C.Name;
    EXPECT_EQ(Indexed[0].Width, C.IndexedWidth) << C.Name;
    ASSERT_TRUE(Load(Build(G), Composed)) << C.Name;
    ASSERT_EQ(Composed[0].Width, C.ComposedWidth) << C.Name;
    EXPECT_EQ(Pixel(Composed[0], C.ComposedWidth - 1, 3), Opaque(0xFF0000)) << C.Name;
  }
}

TEST(GifRead, InterlacedRowOrders) {
  struct TCase {
    int32_t Height;
    std::vector<int32_t> Rows;  // destination of the n-th row in the stream
  } Cases[] = {{3, {0, 2, 1}}, {10, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}}, {1, {0}}, {2, {0, 1}}};
  for (const TCase& C : Cases) {
    // Row n of the stream holds the value n.
    std::vector<uint8_t> Stream;
    for (int32_t N = 0; N < C.Height; ++N) Stream.insert(Stream.end(), 5, uint8_t(N));
    TTestFrame F;
    F.Width = 5;
    F.Height = C.Height;
    F.Interlaced = true;
    F.Data = SubBlocks(8, LiteralLZW(Stream));
    TImages Images;
    ASSERT_TRUE(Load(Build(MakeGif(5, C.Height, Rgbk, {F})), Images, false));
    for (int32_t N = 0; N < C.Height; ++N)
      for (int32_t X = 0; X < 5; ++X)
        EXPECT_EQ(Index(Images[0], X, C.Rows[size_t(N)]), N) << "height " << C.Height << " stream row " << N;
  }
}

TEST(GifRead, ColourTables) {
  // A 4-entry local table: entries 4..255 stay zero, so index 5 composes as
  // transparent and the background shows.
  TTestGif G = MakeGif(4, 1, {0x111111, 0x222222}, {}, 1);
  TTestFrame F = SolidFrame(0, 0, 4, 1, 0);
  F.Pixels = {0, 1, 3, 5};
  F.LocalTable = {0xA00000, 0x00B000, 0x0000C0, 0xD0D0D0};
  G.Frames = {F};
  TImages Indexed;
  ASSERT_TRUE(Load(Build(G), Indexed, false));
  const TImageData& I = Indexed[0];
  EXPECT_EQ(I.Palette[0].Color, Opaque(0xA00000));
  EXPECT_EQ(I.Palette[3].Color, Opaque(0xD0D0D0));
  for (int32_t E = 4; E < 256; ++E) EXPECT_EQ(I.Palette[E].Color, 0u) << E;
  TImages Composed;
  ASSERT_TRUE(Load(Build(G), Composed));
  EXPECT_EQ(Pixel(Composed[0], 0, 0), Opaque(0xA00000));
  EXPECT_EQ(Pixel(Composed[0], 2, 0), Opaque(0xD0D0D0));
  EXPECT_EQ(Pixel(Composed[0], 3, 0), Opaque(0x00B000));  // background: local entry 1

  // No table at all: a 3-3-2 bit-field palette of the screen's table size.
  TTestGif NoTable = MakeGif(2, 1);
  NoTable.Version = "87a";
  NoTable.NoTableBits = 7;
  NoTable.Frames = {SolidFrame(0, 0, 2, 1, 0)};
  NoTable.Frames[0].Pixels = {0xE0, 0x03};
  TImages Bitfield;
  ASSERT_TRUE(Load(Build(NoTable), Bitfield));
  EXPECT_EQ(Pixel(Bitfield[0], 0, 0), Opaque(0xFF0000));
  EXPECT_EQ(Pixel(Bitfield[0], 1, 0), Opaque(0x0000FF));
}

TEST(GifRead, SeparateFramesMarkTheTransparentIndex) {
  TTestGif G = MakeGif(3, 2, Rgbk);
  TTestFrame A = SolidFrame(0, 0, 3, 2, 1);
  A.Control = true;
  A.Transparent = true;
  A.TransIndex = 2;
  TTestFrame B = SolidFrame(1, 1, 2, 1, 3);
  G.Frames = {A, B};
  TImages Images;
  ASSERT_TRUE(Load(Build(G), Images, false));
  ASSERT_EQ(Images.size(), 2u);
  EXPECT_EQ(Images[0].Format, ifIndex8);
  for (int32_t E = 0; E < 4; ++E) EXPECT_EQ(Images[0].Palette[E].A, E == 2 ? 0 : 255) << E;
  EXPECT_EQ(Images[0].Palette[4].A, 0);
  EXPECT_EQ(Images[1].Width, 2);
  EXPECT_EQ(Images[1].Height, 1);
  EXPECT_EQ(Images[1].Palette[2].A, 255);  // the note belongs to the first frame only
}

TEST(GifRead, ExtensionsAreSkipped) {
  // A loop-count block, a comment, a plain-text block and an unknown label
  // before the frame, a comment after it.
  TTestGif G = MakeGif(2, 1, Rgbk, {SolidFrame(0, 0, 2, 1, 2)});
  std::vector<uint8_t> B = Build(G);
  const std::vector<uint8_t> Extensions = {
      0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0,
      0x21, 0xFE, 3, 'a', 'b', 'c', 2, 'd', 'e', 0,
      0x21, 0x01, 12, 0, 0, 0, 0, 2, 0, 1, 0, 8, 8, 1, 0, 2, 'h', 'i', 0,
      0x21, 0x99, 2, 0x2C, 0x3B, 0};
  const size_t FrameAt = 13 + 12;
  B.insert(B.begin() + long(FrameAt), Extensions.begin(), Extensions.end());
  const std::vector<uint8_t> Comment = {0x21, 0xFE, 1, 'z', 0};
  B.insert(B.end() - 1, Comment.begin(), Comment.end());
  TImages Images;
  ASSERT_TRUE(Load(B, Images));
  ASSERT_EQ(Images.size(), 1u);
  EXPECT_EQ(Pixel(Images[0], 1, 0), Opaque(0x00FF00));
}

// ---------------------------------------------------------------------------
// Composition

TEST(GifCompose, DisposalMethods) {
  // Screen 4x1, background entry 0 (black). Frame 0 paints the whole screen
  // red; frame 1 paints x=1..2 green with the disposal under test; frame 2
  // paints x=3 blue.
  const uint32_t K = Opaque(0), R = Opaque(0xFF0000), Gr = Opaque(0x00FF00), B = Opaque(0x0000FF);
  struct TCase {
    int32_t Disposal;
    std::vector<uint32_t> Third;
  } Cases[] = {
      {0, {R, Gr, Gr, B}},
      {1, {R, Gr, Gr, B}},
      {2, {R, K, K, B}},  // the area goes back to the background
      {3, {R, R, R, B}},  // replayed from the start without frame 1
      {4, {R, Gr, Gr, B}},
  };
  for (const TCase& C : Cases) {
    TTestGif G = MakeGif(4, 1, Rgbk);
    TTestFrame F1 = SolidFrame(1, 0, 2, 1, 2);
    F1.Control = true;
    F1.Disposal = C.Disposal;
    G.Frames = {SolidFrame(0, 0, 4, 1, 1), F1, SolidFrame(3, 0, 1, 1, 3)};
    TImages Images;
    ASSERT_TRUE(Load(Build(G), Images));
    ASSERT_EQ(Images.size(), 3u);
    EXPECT_EQ(Pixel(Images[1], 1, 0), Gr) << C.Disposal;
    for (int32_t X = 0; X < 4; ++X) EXPECT_EQ(Pixel(Images[2], X, 0), C.Third[size_t(X)]) << C.Disposal << " x " << X;
  }
}

TEST(GifCompose, RestorePreviousReplaysFromTheLastFullClear) {
  // 0: red everywhere; 1: blue everywhere, restore background (a full
  // canvas clear); 2: green at x=0; 3: blue at x=1 with restore previous;
  // 4: red at x=3. Frame 4 starts from the replay since frame 1: the
  // background, then frame 2 only (frame 3 is restored away).
  const uint32_t K = Opaque(0), R = Opaque(0xFF0000), Gr = Opaque(0x00FF00);
  TTestGif G = MakeGif(4, 1, Rgbk);
  TTestFrame F1 = SolidFrame(0, 0, 4, 1, 3);
  F1.Control = true;
  F1.Disposal = 2;
  TTestFrame F3 = SolidFrame(1, 0, 1, 1, 3);
  F3.Control = true;
  F3.Disposal = 3;
  G.Frames = {SolidFrame(0, 0, 4, 1, 1), F1, SolidFrame(0, 0, 1, 1, 2), F3, SolidFrame(3, 0, 1, 1, 1)};
  TImages Images;
  ASSERT_TRUE(Load(Build(G), Images));
  ASSERT_EQ(Images.size(), 5u);
  const std::vector<uint32_t> Expected = {Gr, K, K, R};
  for (int32_t X = 0; X < 4; ++X) EXPECT_EQ(Pixel(Images[4], X, 0), Expected[size_t(X)]) << X;

  // A chain of restore-previous frames: every frame sees only the first.
  TTestGif Chain = MakeGif(3, 1, Rgbk);
  Chain.Frames.push_back(SolidFrame(0, 0, 3, 1, 1));
  for (int32_t I = 0; I < 3; ++I) {
    TTestFrame F = SolidFrame(I, 0, 1, 1, 2);
    F.Control = true;
    F.Disposal = 3;
    Chain.Frames.push_back(F);
  }
  TImages Replayed;
  ASSERT_TRUE(Load(Build(Chain), Replayed));
  for (int32_t I = 1; I <= 3; ++I)
    for (int32_t X = 0; X < 3; ++X)
      EXPECT_EQ(Pixel(Replayed[size_t(I)], X, 0), X == I - 1 ? Gr : R) << I << " " << X;
}

// Real animations against reference frames decoded by Pillow 9.4 (CRC-32
// of each frame's R, G, B, A bytes; fully transparent pixels included,
// which Pillow and this reader both give the colour of their entry).
TEST(GifCompose, RealAnimationsMatchReferenceFrames) {
  struct TCase {
    const char* File;
    int32_t Width, Height;
    std::vector<uint32_t> Crcs;
  } Cases[] = {
      {"gif-any-disposal.gif", 32, 32, {0xace8cccc, 0xbbea5b89, 0x434ba962, 0x3aab6d2b, 0x61214b59}},
      {"gif-dispose-prev.gif", 100, 100, {0x4ddb77b5, 0x54bbf816, 0x56d9f720, 0xc2358fda, 0xd61f9b6e}},
      {"gif-anim-interlaced.gif", 32, 32, {0xad3a4823}},
      {"gif-first-frame-transparency.gif", 75, 50, {0xc9797919}},
  };
  auto Crc = [](const TImageData& Image) {
    std::vector<uint8_t> Rgba;
    for (int32_t Y = 0; Y < Image.Height; ++Y)
      for (int32_t X = 0; X < Image.Width; ++X) {
        const uint32_t P = Pixel(Image, X, Y);
        for (int Shift : {16, 8, 0, 24}) Rgba.push_back(uint8_t(P >> Shift));
      }
    return uint32_t(crc32(0, Rgba.data(), uInt(Rgba.size())));
  };
  for (const TCase& C : Cases) {
    const std::vector<uint8_t> File = ReadBytes(fs::path(TEST_DATA_DIR) / C.File);
    TImages Images;
    ASSERT_TRUE(Load(File, Images)) << C.File;
    ASSERT_EQ(Images.size(), C.Crcs.size()) << C.File;
    for (size_t I = 0; I < Images.size(); ++I) {
      ASSERT_EQ(Images[I].Width, C.Width);
      ASSERT_EQ(Images[I].Height, C.Height);
      EXPECT_EQ(Crc(Images[I]), C.Crcs[I]) << C.File << " frame " << I;
    }
    // The single-image entry point composes the first frame alone.
    TImageData First{};
    ASSERT_TRUE(LoadImageDataFromMemory(File.data(), int32_t(File.size()), First)) << C.File;
    EXPECT_EQ(Crc(First), C.Crcs[0]) << C.File;
    DisposeImageData(First);
  }
}

// ---------------------------------------------------------------------------
// Bad input

TEST(GifRead, DamagedImageData) {
  const std::vector<uint8_t> Row = {1, 2, 3, 1, 2, 3, 1, 2};
  std::vector<uint8_t> Pixels;
  for (int I = 0; I < 4; ++I) Pixels.insert(Pixels.end(), Row.begin(), Row.end());
  const std::vector<uint8_t> Codes = LiteralLZW(Pixels);
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Data;
    int32_t GoodPixels;  // decoded before the damage; the rest is 0
    bool ToTheEnd = false;  // the data runs to the end of the file
  } Cases[] = {
      {"no end code", SubBlocks(8, LiteralLZW(Pixels, 8, false)), 32},
      {"ends half way", SubBlocks(8, std::vector<uint8_t>(Codes.begin(), Codes.begin() + 20)), 16},
      {"no terminator, data to the end of the file",
       [&] {
         std::vector<uint8_t> D = SubBlocks(8, std::vector<uint8_t>(Codes.begin(), Codes.begin() + 20));
         D.pop_back();
         return D;
       }(), 16, true},
      {"a sub-block longer than the data", {8, 200, Codes[0], Codes[1], Codes[2], Codes[3]}, 2, true},
      {"a code no entry defines",
       [&] {
         // clear, literal 1, then code 300 while only 258 is next.
         std::vector<uint8_t> C;
         uint64_t Acc = 256 | uint64_t(1) << 9 | uint64_t(300) << 18;
         for (int I = 0; I < 4; ++I) C.push_back(uint8_t(Acc >> (8 * I)));
         return SubBlocks(8, C);
       }(), 1},
      {"a first code that is no literal", SubBlocks(8, {0x03, 0x01}), 0},
  };
  for (const TCase& C : Cases) {
    TTestFrame F;
    F.Width = 8;
    F.Height = 4;
    F.Data = C.Data;
    std::vector<uint8_t> File = Build(MakeGif(8, 4, Rgbk, {F}));
    if (C.ToTheEnd) File.pop_back();
    // Data holding less than half the frame's pixels is refused; the rest
    // loads with the loss reported.
    TImagingContext Context;
    Context.SetOption(OptionGIFLoadAnimated, 0);
    TImages Images;
    if (C.GoodPixels < 16) {
      try {
        Gif().LoadFromMemory(Context, File.data(), int64_t(File.size()), Images.A);
        ADD_FAILURE() << C.Name << " loaded";
      } catch (const EImagingError& E) {
        EXPECT_NE(std::string(E.what()).find("GIF frame 0 declares 32 pixels, but its data holds only"),
                  std::string::npos)
            << E.what();
      }
      continue;
    }
    ASSERT_TRUE(Gif().LoadFromMemory(Context, File.data(), int64_t(File.size()), Images.A)) << C.Name;
    ASSERT_EQ(Images.size(), 1u) << C.Name;
    EXPECT_EQ(Context.Info.Warnings.empty(), C.GoodPixels == 32) << C.Name;
    for (int32_t P = 0; P < 32; ++P)
      EXPECT_EQ(static_cast<uint8_t*>(Images[0].Bits)[P], P < C.GoodPixels ? Pixels[size_t(P)] : 0)
          << C.Name << " pixel " << P;
  }
}

TEST(GifRead, FramesThatCannotBeShown) {
  // A frame with a minimum code size outside 2..9 is dropped and the file
  // goes on; a frame placed beyond the screen ends the file.
  TTestGif G = MakeGif(4, 4, Rgbk);
  TTestFrame BadCodeSize = SolidFrame(0, 0, 4, 4, 1);
  BadCodeSize.Data = SubBlocks(12, {0xFF, 0xFF});
  TTestFrame Beyond = SolidFrame(6, 0, 1, 1, 1);
  G.Frames = {SolidFrame(0, 0, 4, 4, 1), BadCodeSize, SolidFrame(0, 0, 2, 2, 2), Beyond,
              SolidFrame(0, 0, 4, 4, 3)};
  TImages Images;
  ASSERT_TRUE(Load(Build(G), Images, false));
  ASSERT_EQ(Images.size(), 2u);
  EXPECT_EQ(Images[1].Width, 2);

  // Nothing left to show at all: a clear error.
  for (const char* File : {"gif-small-codesize.gif", "gif-zero-width.gif", "gif-out-of-range.gif"}) {
    TImages None;
    EXPECT_THROW(Load(ReadBytes(fs::path(TEST_DATA_DIR) / "bad" / File), None), EImagingError) << File;
    EXPECT_EQ(None.size(), 0u);
  }
  TImages Empty;
  EXPECT_THROW(Load(Build(MakeGif(4, 4)), Empty), EImagingError);
}

TEST(GifRead, ZeroScreenKeepsTheFrameSize) {
  TImages Images;
  ASSERT_TRUE(Load(Build(MakeGif(0, 0, Rgbk, {SolidFrame(0, 0, 3, 2, 1)})),
                   Images));
  ASSERT_EQ(Images.size(), 1u);
  EXPECT_EQ(Images[0].Width, 3);
  EXPECT_EQ(Images[0].Height, 2);
  EXPECT_EQ(Pixel(Images[0], 2, 1), Opaque(0xFF0000));
}

TEST(GifRead, HugeScreenFailsBeforeAllocating) {
  // 65535 x 65535 with 1000 frames of one pixel: 16 GiB per composed frame.
  TTestGif G = MakeGif(65535, 65535, Rgbk);
  for (int I = 0; I < 1000; ++I) G.Frames.push_back(SolidFrame(I, 0, 1, 1, 1));
  const std::vector<uint8_t> File = Build(G);
  TImages Images;
  try {
    Load(File, Images);
    FAIL() << "loaded";
  } catch (const EImagingError& E) {
    EXPECT_NE(std::string(E.what()).find("65535x65535"), std::string::npos) << E.what();
  }
  EXPECT_EQ(Images.size(), 0u);
  // As separate frames they are a thousand bytes.
  TImages Separate;
  ASSERT_TRUE(Load(File, Separate, false));
  EXPECT_EQ(Separate.size(), 1000u);
  EXPECT_THROW(Load(ReadBytes(fs::path(TEST_DATA_DIR) / "bad" / "gif-huge-screen.gif"), Images), EImagingError);
}

TEST(GifLZW, MinimumCodeSizes) {
  std::vector<uint8_t> Out(4);
  for (int M : {0, 1, 10, 12, 255}) {
    const std::vector<uint8_t> Data = {uint8_t(M), 0, 0};
    EXPECT_THROW(DecodeGIFLZW(Data.data(), Data.size(), Out.data(), 2, 2, false), EImagingError) << M;
  }
  EXPECT_THROW(DecodeGIFLZW(nullptr, 0, Out.data(), 2, 2, false), EImagingError);
  // Code size 2 (four colours) and 9: literal streams decode as written.
  for (int M : {2, 7, 9}) {
    const std::vector<uint8_t> Pixels = {3, 0, 1, 2};
    std::vector<uint8_t> Data = LiteralLZW(Pixels, M);
    Data.insert(Data.begin(), uint8_t(M));
    EXPECT_NO_THROW(DecodeGIFLZW(Data.data(), Data.size(), Out.data(), 2, 2, false));
    EXPECT_EQ(Out, Pixels) << M;
  }
}

// ---------------------------------------------------------------------------
// Writing

TEST(GifWrite, TwoFramesOfDifferentHeights) {
  TImages Source;
  for (int32_t H : {50, 80}) {
    TImageData Image;
    ASSERT_TRUE(AllocImageData(100, H, ifIndex8, Image));
    for (int32_t E = 0; E < 256; ++E) Image.Palette[E].Color = Opaque(uint32_t(E * 0x010203 + H));
    for (int32_t P = 0; P < Image.Size; ++P) static_cast<uint8_t*>(Image.Bits)[P] = uint8_t(P / 7 + H);
    Source.A.push_back(Image);
  }
  const std::vector<uint8_t> File = Save(Source.A);
  ASSERT_GE(File.size(), 13u);
  EXPECT_EQ(std::string(File.begin(), File.begin() + 6), "GIF89a");
  EXPECT_EQ(File[6] | File[7] << 8, 100);
  EXPECT_EQ(File[8] | File[9] << 8, 80);
  EXPECT_EQ(File[10], 0x70);  // no global table
  EXPECT_EQ(File.back(), 0x3B);
  // The first frame's control block and descriptor follow the screen.
  const std::vector<uint8_t> Control = {0x21, 0xF9, 0x04, 0x00, 0x41, 0x00, 0x00, 0x00, 0x2C, 0, 0, 0, 0, 100, 0, 50, 0,
                                        0x87};
  EXPECT_EQ(std::vector<uint8_t>(File.begin() + 13, File.begin() + 31), Control);

  TImages Back;
  ASSERT_TRUE(Load(File, Back, false));
  ASSERT_EQ(Back.size(), 2u);
  for (size_t I = 0; I < 2; ++I) {
    EXPECT_EQ(Back[I].Height, Source[I].Height);
    EXPECT_EQ(std::memcmp(Back[I].Bits, Source[I].Bits, size_t(Source[I].Size)), 0) << I;
    EXPECT_EQ(std::memcmp(Back[I].Palette, Source[I].Palette, 1024), 0) << I;
  }
}

TEST(GifWrite, NoisePastTheTableRoundTrips) {
  // Random indexes make a new string at nearly every pixel: the 4094 codes
  // run out many times, each time with a clear code and 9-bit codes again.
  for (auto [W, H, Colors] : {std::tuple{256, 256, 256}, {300, 200, 4}, {1, 1, 2}, {4095, 3, 256}}) {
    TImages Source;
    TImageData Image;
    ASSERT_TRUE(AllocImageData(W, H, ifIndex8, Image));
    Source.A.push_back(Image);
    std::mt19937 Rng(uint32_t(W * H));
    for (int32_t P = 0; P < Image.Size; ++P) static_cast<uint8_t*>(Image.Bits)[P] = uint8_t(Rng() % uint32_t(Colors));
    for (int32_t E = 0; E < 256; ++E) Image.Palette[E].Color = Opaque(uint32_t(E) << 8);
    TImages Back;
    ASSERT_TRUE(Load(Save(Source.A), Back, false));
    ASSERT_EQ(Back.size(), 1u);
    EXPECT_EQ(std::memcmp(Back[0].Bits, Image.Bits, size_t(Image.Size)), 0) << W << "x" << H;
  }
}

TEST(GifWrite, ColourImagesAreReducedAndOversizedOnesRefused) {
  TImages Source;
  TImageData Image;
  ASSERT_TRUE(AllocImageData(16, 16, ifA8R8G8B8, Image));
  Source.A.push_back(Image);
  for (int32_t P = 0; P < 256; ++P) static_cast<uint32_t*>(Image.Bits)[P] = Opaque(P % 3 == 0 ? 0xFF0000 : 0x0000FF);
  TImages Back;
  ASSERT_TRUE(Load(Save(Source.A), Back));
  for (int32_t P = 0; P < 256; ++P)
    EXPECT_EQ(static_cast<uint32_t*>(Back[0].Bits)[P], Opaque(P % 3 == 0 ? 0xFF0000 : 0x0000FF)) << P;

  TImages Wide;
  TImageData Big;
  ASSERT_TRUE(AllocImageData(65536, 1, ifIndex8, Big));
  Wide.A.push_back(Big);
  std::vector<uint8_t> Buf(1 << 20);
  int64_t Size = int64_t(Buf.size());
  EXPECT_THROW(Gif().SaveToMemory(Buf.data(), Size, Wide.A, false), EImagingError);
}

// ---------------------------------------------------------------------------
// Command line

TEST(GifCli, ConvertWritesOneFilePerFrameAndInfoListsThem) {
  if (std::string(CLI_PATH).empty()) GTEST_SKIP() << "tavisker-cli is not built";
  const fs::path Dir = fs::temp_directory_path() / ("tavisker-gif-cli-" + std::to_string(::getpid()));
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  const std::string In = (fs::path(TEST_DATA_DIR) / "gif-any-disposal.gif").string();
  auto Run = [&](const std::string& Args) {
    const int S = std::system((std::string(CLI_PATH) + " " + Args + " >" + (Dir / "out.txt").string()).c_str());
    return WIFEXITED(S) ? WEXITSTATUS(S) : -1;
  };
  ASSERT_EQ(Run("convert '" + In + "' '" + (Dir / "out.pam").string() + "'"), 0);
  for (int I = 0; I < 5; ++I) EXPECT_TRUE(fs::exists(Dir / ("out00" + std::to_string(I) + ".pam"))) << I;
  EXPECT_FALSE(fs::exists(Dir / "out005.pam"));
  EXPECT_FALSE(fs::exists(Dir / "out.pam"));
  ASSERT_EQ(Run("info '" + In + "'"), 0);
  std::ifstream F(Dir / "out.txt");
  const std::string Text((std::istreambuf_iterator<char>(F)), {});
  EXPECT_NE(Text.find("Graphics Interchange Format"), std::string::npos) << Text;
  EXPECT_NE(Text.find("Images: 5"), std::string::npos) << Text;
  EXPECT_NE(Text.find("4: 32x32 A8R8G8B8"), std::string::npos) << Text;
  fs::remove_all(Dir);
}
