/*
 * Checks a pixel-format catalogue against fixed expectations. One test compares every descriptor
 * from GetFormatInfo with a row of the shared Rows table: name, sizes, flags, red/blue twin and
 * which accessor routines it uses. Other tests cover the lookup table, bit-packed channel layouts,
 * size and dimension rounding, and reading and writing single pixels through the descriptor's
 * function pointers. They also cover one-pixel conversion, palette search and half-float
 * conversion. Rows is also reused by the round-trip test for its expected colours, and descriptor
 * fields are always read through Val or memcpy because they are packed.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Pixels.h"

using namespace imaging;

namespace {

// Copies all 16 code units out of the packed descriptor with memcpy, then requires the last one to
// be zero so the name is terminated inside the field. It stops at the first zero and narrows each
// unit to char, so only plain ASCII names compare as expected.
std::string NameOf(const TImageFormatInfo* Info) {
  char16_t Name[16];
  std::memcpy(Name, Info->Name, sizeof(Name));
  EXPECT_EQ(Name[15], 0);
  std::string S;
  for (char16_t C : Name) {
    if (C == 0) break;
    S += static_cast<char>(C);
  }
  return S;
}

// Sorts formats by which accessor routines they use; Generic is anything not caught by the other
// three.
enum TGroup { Generic, Byte8, Direct, Float32, Special };

// The order of the tests decides the group: a null GetPixel32 wins first, then the two 32-bit
// routines are matched, and only then is GetPixelFP looked at. A format whose GetPixel32 is the
// direct routine counts as Direct whatever its float routine is.
TGroup GroupOf(const TImageFormatInfo* Info) {
  if (Info->GetPixel32 == nullptr) return Special;
  if (Info->GetPixel32 == GetPixel32Direct) return Direct;
  if (Info->GetPixel32 == GetPixel32Channel8Bit) return Byte8;
  if (Info->GetPixelFP == GetPixelFPFloat32) return Float32;
  return Generic;
}

// One row per catalogued format. Size is GetPixelsSize(3, 3); Rounded is what
// CheckDimensions makes of (1, 7). Color is what GetPixel32 reads back after
// SetPixel32 of (R 200, G 100, B 50, A 128), as B, G, R, A.
struct TFormatRow {
  TImageFormat Format;
  const char* Name;
  // Pal is the expected palette entry count, nonzero only for the indexed format.
  int Bpp, Channels, Pal;
  const char* Flags;  // G A F P S I X
  // Swap is the red/blue twin and Nearest the plain format a special format maps to; either is
  // ifUnknown when absent.
  TImageFormat Swap, Nearest;
  TGroup Group;
  int Size;
  int RoundedW, RoundedH;
  // Special rows leave the colour at zero because they are never round-tripped, and Index8 does
  // too because its round trip is checked against the palette index instead.
  uint8_t B = 0, G = 0, R = 0, A = 0;
};

// Worked colour for Gray8: 0.299*200 + 0.587*100 + 0.114*50 = 124.2, stored as 124 and read into
// all three channels. Size for plain formats is 9*Bpp, e.g. 36 for A8R8G8B8. A 3x3 block format
// needs one 4x4 block: 8 bytes for DXT1, 4 for BTC. A lone set bit, such as the 1-bit red of
// X5R1G1B1 from R 200, reads back as 254.
const TFormatRow Rows[] = {
    // clang-format off
    {ifIndex8,        "Index8",        1, 1, 256, "AI",  ifUnknown,       ifUnknown,  Generic,  9, 1, 7,   0,   0,   0,   0},
    {ifGray8,         "Gray8",         1, 1, 0,   "G",   ifUnknown,       ifUnknown,  Byte8,    9, 1, 7, 124, 124, 124, 255},
    {ifA8Gray8,       "A8Gray8",       2, 2, 0,   "GA",  ifUnknown,       ifUnknown,  Byte8,   18, 1, 7, 124, 124, 124, 128},
    {ifGray16,        "Gray16",        2, 1, 0,   "G",   ifUnknown,       ifUnknown,  Generic, 18, 1, 7, 124, 124, 124, 255},
    {ifGray32,        "Gray32",        4, 1, 0,   "G",   ifUnknown,       ifUnknown,  Generic, 36, 1, 7, 124, 124, 124, 255},
    {ifGray64,        "Gray64",        8, 1, 0,   "G",   ifUnknown,       ifUnknown,  Generic, 72, 1, 7, 124, 124, 124, 255},
    {ifA16Gray16,     "A16Gray16",     4, 2, 0,   "GA",  ifUnknown,       ifUnknown,  Generic, 36, 1, 7, 124, 124, 124, 128},
    {ifX5R1G1B1,      "X5R1G1B1",      1, 3, 0,   "P",   ifUnknown,       ifUnknown,  Generic,  9, 1, 7,   0,   0, 254, 255},
    {ifR3G3B2,        "R3G3B2",        1, 3, 0,   "P",   ifUnknown,       ifUnknown,  Generic,  9, 1, 7,   0, 108, 217, 255},
    {ifR5G6B5,        "R5G6B5",        2, 3, 0,   "P",   ifUnknown,       ifUnknown,  Generic, 18, 1, 7,  48, 100, 204, 255},
    {ifA1R5G5B5,      "A1R5G5B5",      2, 4, 0,   "AP",  ifUnknown,       ifUnknown,  Generic, 18, 1, 7,  48,  97, 204, 254},
    {ifA4R4G4B4,      "A4R4G4B4",      2, 4, 0,   "AP",  ifUnknown,       ifUnknown,  Generic, 18, 1, 7,  50, 101, 203, 135},
    {ifX1R5G5B5,      "X1R5G5B5",      2, 3, 0,   "P",   ifUnknown,       ifUnknown,  Generic, 18, 1, 7,  48,  97, 204, 255},
    {ifX4R4G4B4,      "X4R4G4B4",      2, 3, 0,   "P",   ifUnknown,       ifUnknown,  Generic, 18, 1, 7,  50, 101, 203, 255},
    {ifR8G8B8,        "R8G8B8",        3, 3, 0,   "",    ifUnknown,       ifUnknown,  Byte8,   27, 1, 7,  50, 100, 200, 255},
    {ifA8R8G8B8,      "A8R8G8B8",      4, 4, 0,   "A",   ifUnknown,       ifUnknown,  Direct,  36, 1, 7,  50, 100, 200, 128},
    {ifX8R8G8B8,      "X8R8G8B8",      4, 3, 0,   "",    ifUnknown,       ifUnknown,  Byte8,   36, 1, 7,  50, 100, 200, 255},
    {ifR16G16B16,     "R16G16B16",     6, 3, 0,   "",    ifB16G16R16,     ifUnknown,  Generic, 54, 1, 7,  50, 100, 200, 255},
    {ifA16R16G16B16,  "A16R16G16B16",  8, 4, 0,   "A",   ifA16B16G16R16,  ifUnknown,  Generic, 72, 1, 7,  50, 100, 200, 128},
    {ifB16G16R16,     "B16G16R16",     6, 3, 0,   "S",   ifR16G16B16,     ifUnknown,  Generic, 54, 1, 7,  50, 100, 200, 255},
    {ifA16B16G16R16,  "A16B16G16R16",  8, 4, 0,   "AS",  ifA16R16G16B16,  ifUnknown,  Generic, 72, 1, 7,  50, 100, 200, 128},
    {ifR32F,          "R32F",          4, 1, 0,   "F",   ifUnknown,       ifUnknown,  Float32, 36, 1, 7, 124, 124, 124, 255},
    {ifA32R32G32B32F, "A32R32G32B32F",16, 4, 0,   "AF",  ifA32B32G32R32F, ifUnknown,  Float32,144, 1, 7,  50, 100, 200, 128},
    {ifA32B32G32R32F, "A32B32G32R32F",16, 4, 0,   "AFS", ifA32R32G32B32F, ifUnknown,  Float32,144, 1, 7,  50, 100, 200, 128},
    {ifR16F,          "R16F",          2, 1, 0,   "F",   ifUnknown,       ifUnknown,  Generic, 18, 1, 7, 124, 124, 124, 255},
    {ifA16R16G16B16F, "A16R16G16B16F", 8, 4, 0,   "AF",  ifA16B16G16R16F, ifUnknown,  Generic, 72, 1, 7,  50, 100, 200, 128},
    {ifA16B16G16R16F, "A16B16G16R16F", 8, 4, 0,   "AFS", ifA16R16G16B16F, ifUnknown,  Generic, 72, 1, 7,  50, 100, 200, 128},
    {ifDXT1,          "DXT1",          0, 4, 0,   "AX",  ifUnknown,       ifA8R8G8B8, Special,  8, 4, 8},
    {ifDXT3,          "DXT3",          0, 4, 0,   "AX",  ifUnknown,       ifA8R8G8B8, Special, 16, 4, 8},
    {ifDXT5,          "DXT5",          0, 4, 0,   "AX",  ifUnknown,       ifA8R8G8B8, Special, 16, 4, 8},
    {ifBTC,           "BTC",           0, 1, 0,   "X",   ifUnknown,       ifGray8,    Special,  4, 4, 8},
    {ifATI1N,         "ATI1N",         0, 1, 0,   "X",   ifUnknown,       ifGray8,    Special,  8, 4, 8},
    {ifATI2N,         "ATI2N",         0, 2, 0,   "X",   ifUnknown,       ifA8R8G8B8, Special, 16, 4, 8},
    // clang-format on
};

// True when the flag letter appears anywhere in the row's flag string; an empty string means no
// flags.
bool Has(const char* Flags, char F) { return std::strchr(Flags, F) != nullptr; }

// Descriptor fields are packed and mostly unaligned: read them by value
// before a macro binds a reference to them.
template <typename T>
T Val(T V) {
  return V;
}

}  // namespace

TEST(Catalogue, EveryFormatMatchesItsRow) {
  for (const TFormatRow& Row : Rows) {
    // Labels every failure inside this iteration with the format name.
    SCOPED_TRACE(Row.Name);
    const TImageFormatInfo* Info = GetFormatInfo(Row.Format);
    // ASSERT returns from the whole test on a null descriptor, so later rows are not checked after
    // such a failure.
    ASSERT_NE(Info, nullptr);
    EXPECT_TRUE(IsFormatKnown(Row.Format));
    EXPECT_EQ(Val(Info->Format), Row.Format);
    EXPECT_EQ(NameOf(Info), Row.Name);
    EXPECT_EQ(Val(Info->BytesPerPixel), Row.Bpp);
    EXPECT_EQ(Val(Info->ChannelCount), Row.Channels);
    EXPECT_EQ(Val(Info->PaletteEntries), Row.Pal);
    EXPECT_EQ(Val(Info->HasGrayChannel), Has(Row.Flags, 'G'));
    EXPECT_EQ(Val(Info->HasAlphaChannel), Has(Row.Flags, 'A'));
    EXPECT_EQ(Val(Info->IsFloatingPoint), Has(Row.Flags, 'F'));
    EXPECT_EQ(Val(Info->UsePixelFormat), Has(Row.Flags, 'P'));
    // The pixel-format pointer must be set exactly when UsePixelFormat is, so the P flag covers
    // both fields.
    EXPECT_EQ(Val(Info->PixelFormat) != nullptr, Has(Row.Flags, 'P'));
    EXPECT_EQ(Val(Info->IsRBSwapped), Has(Row.Flags, 'S'));
    EXPECT_EQ(Val(Info->IsIndexed), Has(Row.Flags, 'I'));
    EXPECT_EQ(Val(Info->IsSpecial), Has(Row.Flags, 'X'));
    EXPECT_EQ(Val(Info->RBSwapFormat), Row.Swap);
    EXPECT_EQ(Val(Info->SpecialNearestFormat), Row.Nearest);
    EXPECT_EQ(GroupOf(Info), Row.Group);
    // Special formats have no per-pixel accessors at all; GroupOf already showed GetPixel32 is
    // null for them.
    if (Row.Group == Special) {
      EXPECT_EQ(Val(Info->GetPixelFP), nullptr);
      EXPECT_EQ(Val(Info->SetPixel32), nullptr);
      EXPECT_EQ(Val(Info->SetPixelFP), nullptr);
    }
    // A red/blue twin points back and differs only in the order.
    if (Row.Swap != ifUnknown) {
      const TImageFormatInfo* Twin = GetFormatInfo(Row.Swap);
      EXPECT_EQ(Val(Twin->RBSwapFormat), Row.Format);
      // Exactly one of the two twins is marked swapped, and both occupy the same number of bytes.
      EXPECT_NE(Val(Twin->IsRBSwapped), Val(Info->IsRBSwapped));
      EXPECT_EQ(Val(Twin->BytesPerPixel), Val(Info->BytesPerPixel));
    }

    ASSERT_NE(Val(Info->GetPixelsSize), nullptr);
    EXPECT_EQ(Info->GetPixelsSize(Row.Format, 3, 3), Row.Size);
    int32_t W = 1, H = 7;
    // CheckDimensions rewrites W and H in place; plain formats keep 1x7, block formats round up to
    // 4x8.
    Info->CheckDimensions(Row.Format, W, H);
    EXPECT_EQ(W, Row.RoundedW);
    EXPECT_EQ(H, Row.RoundedH);
  }
}

TEST(Catalogue, LookupTable) {
  TImageFormatInfoArray Table;
  // Filling every slot with 0xAB bytes beforehand means any slot the fill leaves unwritten shows
  // up as a non-null garbage pointer rather than a lucky null.
  std::memset(Table, 0xAB, sizeof(Table));
  FillFormatInfoTable(Table);

  int Known = 0;
  // The bound is inclusive, so kImageFormatMax itself is a valid index.
  for (int32_t V = 0; V <= kImageFormatMax; ++V) {
    const auto F = static_cast<TImageFormat>(V);
    EXPECT_EQ(Table[V], GetFormatInfo(F)) << V;
    EXPECT_EQ(IsFormatKnown(F), Table[V] != nullptr) << V;
    // ifDefault is skipped because its descriptor reports ifA8R8G8B8 as its format. Counting it
    // would also make Known exceed the number of rows.
    if (Table[V] != nullptr && V != ifDefault) {
      EXPECT_EQ(Val(Table[V]->Format), F);
      ++Known;
    }
  }
  // With the per-row test showing every row is known, an equal count of 33 means no known format
  // exists beyond the table.
  EXPECT_EQ(Known, static_cast<int>(std::size(Rows)));

  // ifDefault aliases the ifA8R8G8B8 descriptor; 0 and gaps are absent.
  EXPECT_EQ(Table[ifDefault], Table[ifA8R8G8B8]);
  EXPECT_EQ(Val(GetFormatInfo(ifDefault)->Format), ifA8R8G8B8);
  EXPECT_EQ(Table[ifUnknown], nullptr);
  for (int32_t V : {2, 9, 11, 39, 46, 79, 94, 169, 176, 219}) EXPECT_EQ(Table[V], nullptr) << V;

  // Values outside the table are unknown rather than read out of bounds.
  for (int32_t V : {-1, 226, 1000, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    // GetFormatInfo has to range-check the value before indexing, since negative and very large
    // values are among those passed.
    EXPECT_EQ(GetFormatInfo(static_cast<TImageFormat>(V)), nullptr) << V;
    EXPECT_FALSE(IsFormatKnown(static_cast<TImageFormat>(V))) << V;
    // An unknown format yields a size of zero instead of a computed one.
    EXPECT_EQ(GetStdPixelsSize(static_cast<TImageFormat>(V), 4, 4), 0) << V;
  }
}

// This local Rows table shadows the shared one. Each mask is (2^bits - 1) shifted, e.g. R5G6B5 red
// is 31 << 11 = 0xF800. RecDiv is 2^bits - 1 for present channels and 1 for absent ones. The alpha
// shift of a format without alpha equals the total channel bits, e.g. 16 for R5G6B5.
TEST(Catalogue, BitPackedLayouts) {
  struct Row {
    TImageFormat Format;
    uint8_t Bits[4];
    uint32_t Masks[4];
    uint8_t Shifts[4], RecDiv[4];  // A, R, G, B
  } Rows[] = {
      {ifX5R1G1B1, {0, 1, 1, 1}, {0x0, 0x4, 0x2, 0x1}, {3, 2, 1, 0}, {1, 1, 1, 1}},
      {ifR3G3B2, {0, 3, 3, 2}, {0x0, 0xE0, 0x1C, 0x3}, {8, 5, 2, 0}, {1, 7, 7, 3}},
      {ifR5G6B5, {0, 5, 6, 5}, {0x0, 0xF800, 0x7E0, 0x1F}, {16, 11, 5, 0}, {1, 31, 63, 31}},
      {ifA1R5G5B5, {1, 5, 5, 5}, {0x8000, 0x7C00, 0x3E0, 0x1F}, {15, 10, 5, 0}, {1, 31, 31, 31}},
      {ifA4R4G4B4, {4, 4, 4, 4}, {0xF000, 0xF00, 0xF0, 0xF}, {12, 8, 4, 0}, {15, 15, 15, 15}},
      {ifX1R5G5B5, {0, 5, 5, 5}, {0x0, 0x7C00, 0x3E0, 0x1F}, {15, 10, 5, 0}, {1, 31, 31, 31}},
      {ifX4R4G4B4, {0, 4, 4, 4}, {0x0, 0xF00, 0xF0, 0xF}, {12, 8, 4, 0}, {1, 15, 15, 15}},
  };
  for (const Row& R : Rows) {
    const TPixelFormatInfo* P = GetFormatInfo(R.Format)->PixelFormat;
    ASSERT_NE(P, nullptr);
    const TPixelFormatInfo Built = BuildPixelFormatInfo(R.Bits[0], R.Bits[1], R.Bits[2], R.Bits[3]);
    // The catalogue's layout must equal, byte for byte, what BuildPixelFormatInfo derives from the
    // four bit counts alone.
    EXPECT_EQ(std::memcmp(P, &Built, sizeof(Built)), 0) << R.Format;
    const uint8_t Bits[4] = {P->ABitCount, P->RBitCount, P->GBitCount, P->BBitCount};
    const uint32_t Masks[4] = {P->ABitMask, P->RBitMask, P->GBitMask, P->BBitMask};
    const uint8_t Shifts[4] = {P->AShift, P->RShift, P->GShift, P->BShift};
    const uint8_t Divs[4] = {P->ARecDiv, P->RRecDiv, P->GRecDiv, P->BRecDiv};
    for (int K = 0; K < 4; ++K) {
      EXPECT_EQ(Bits[K], R.Bits[K]) << R.Format << " channel " << K;
      EXPECT_EQ(Masks[K], R.Masks[K]) << R.Format << " channel " << K;
      EXPECT_EQ(Shifts[K], R.Shifts[K]) << R.Format << " channel " << K;
      EXPECT_EQ(Divs[K], R.RecDiv[K]) << R.Format << " channel " << K;
    }
  }
}

// Block formats count whole 4x4 blocks: DXT5 5x3 needs 2x1 blocks of 16 bytes, giving 32. ATI2N
// 8x4 also needs 2 blocks, 32 bytes. DXT1 at INT32_MAX x 4 needs 536870912 blocks of 8 bytes,
// exactly 2^32.
TEST(Catalogue, SizesAndDimensions) {
  struct Case {
    TImageFormat Format;
    int32_t W, H;
    int64_t Size;
  } Cases[] = {
      {ifDXT1, 1, 1, 8},
      {ifDXT5, 5, 3, 32},
      {ifBTC, 8, 8, 16},
      {ifA8R8G8B8, 3, 3, 36},
      {ifATI1N, 2, 2, 8},
      {ifATI2N, 8, 4, 32},
      {ifBTC, 1, 1, 4},
      {ifGray8, 46340, 46340, 2147395600},
      // Sizes are 64-bit: past 2^31 they are exact.
      {ifGray8, 46341, 46341, 2147488281},
      {ifA8R8G8B8, 65536, 65536, int64_t(1) << 34},
      {ifA32R32G32B32F, 0x10000000, 1, int64_t(1) << 32},
      {ifDXT1, 65536, 32768, 1 << 30},
      {ifDXT5, 46344, 46344, 2147766336},
      {ifBTC, 131072, 65536, int64_t(1) << 31},
      {ifDXT1, std::numeric_limits<int32_t>::max(), 4, int64_t(1) << 32},
      {ifGray8, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(), 4611686014132420609},
      // What 64 bits cannot hold is refused, not wrapped.
      {ifA8R8G8B8, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(), 0},
      {ifA32R32G32B32F, 0x7FFFFFF0, 0x7FFFFFF0, 0},
      // Empty and negative dimensions have no pixels.
      {ifA8R8G8B8, 0, 5, 0},
      {ifA8R8G8B8, -3, -3, 0},
      {ifDXT1, -1, 4, 0},
      {ifBTC, 4, 0, 0},
  };
  for (const Case& C : Cases) {
    const TImageFormatInfo* Info = GetFormatInfo(C.Format);
    // For the large cases, 46340 squared is 2147395600, still below INT32_MAX, while 46341 squared
    // is 2147488281, above it. INT32_MAX squared times 4 bytes exceeds INT64_MAX, so that case
    // expects 0.
    EXPECT_EQ(Info->GetPixelsSize(C.Format, C.W, C.H), C.Size) << C.Format << " " << C.W << "x" << C.H;
  }

  struct DimCase {
    TImageFormat Format;
    int32_t W, H, OutW, OutH;
  } Dims[] = {
      {ifDXT1, 1, 7, 4, 8},
      {ifDXT3, 8, 12, 8, 12},
      {ifBTC, 6, 6, 8, 8},
      {ifATI2N, 0, 4, 0, 4},
      {ifR5G6B5, 1, 7, 1, 7},
      {ifA8R8G8B8, 6, 6, 6, 6},
      // Near the 32-bit limit there is no multiple of 4 above; stay below it.
      {ifDXT1, std::numeric_limits<int32_t>::max(), 4, 2147483644, 4},
  };
  for (const DimCase& D : Dims) {
    int32_t W = D.W, H = D.H;
    // Zero stays zero because it is already a multiple of 4, and a negative or odd size is only
    // ever rounded up. The exception is INT32_MAX, where the next multiple, 2^31, does not fit in
    // int32_t.
    GetFormatInfo(D.Format)->CheckDimensions(D.Format, W, H);
    EXPECT_EQ(W, D.OutW) << D.Format << " " << D.W << "x" << D.H;
    EXPECT_EQ(H, D.OutH) << D.Format << " " << D.W << "x" << D.H;
  }
}

TEST(PixelAccess, RoundTripThroughEveryFormat) {
  TColor32Rec Palette[256] = {};
  // Palette entry 7 is a different colour and entry 9 equals In exactly, so the Index8 writer has
  // to store 9 for the exact match.
  Palette[7].Color = 0xFF102030;
  Palette[9].Color = 0x80C86432;  // A 128, R 200, G 100, B 50
  TColor32Rec In;
  In.Color = 0x80C86432;
  for (const TFormatRow& Row : Rows) {
    if (Row.Group == Special) continue;
    SCOPED_TRACE(Row.Name);
    const TImageFormatInfo* Info = GetFormatInfo(Row.Format);
    // Sixteen bytes hold the widest format, A32R32G32B32F.
    uint8_t Pixel[16];
    std::memset(Pixel, 0, sizeof(Pixel));
    Info->SetPixel32(Pixel, Info, Palette, In);
    const TColor32Rec Out = Info->GetPixel32(Pixel, Info, Palette);
    if (Row.Format == ifIndex8) {
      EXPECT_EQ(Pixel[0], 9);
      EXPECT_EQ(Out.Color, In.Color);
      continue;
    }
    EXPECT_EQ(Out.B, Row.B);
    EXPECT_EQ(Out.G, Row.G);
    EXPECT_EQ(Out.R, Row.R);
    EXPECT_EQ(Out.A, Row.A);
    // The pixel never reaches past its bytes.
    for (int K = Row.Bpp; K < 16; ++K) EXPECT_EQ(Pixel[K], 0) << "byte " << K;

    // The float pair agrees with the 32-bit pair on what it stores.
    TColorFPRec FP = Info->GetPixelFP(Pixel, Info, Palette);
    // Again starts zeroed like Pixel, so bytes a writer leaves untouched, such as the fourth byte
    // of X8R8G8B8, compare equal.
    uint8_t Again[16] = {};
    Info->SetPixelFP(Again, Info, Palette, FP);
    EXPECT_EQ(std::memcmp(Pixel, Again, sizeof(Pixel)), 0);
  }
}

TEST(PixelAccess, BitPackedReads) {
  struct Case {
    TImageFormat Format;
    uint16_t Value;
    uint8_t B, G, R, A;
  } Cases[] = {
      {ifR5G6B5, 0xFFFF, 254, 254, 254, 255},
      {ifR5G6B5, 0x0000, 0, 0, 0, 255},
      // The lone alpha bit reads as 255 shifted to 65280, which scales to 254.
      {ifA1R5G5B5, 0x8000, 0, 0, 0, 254},
      {ifA4R4G4B4, 0xF000, 0, 0, 0, 254},
      // Undescribed X bits are ignored on reading.
      {ifX1R5G5B5, 0x8000, 0, 0, 0, 255},
      {ifX5R1G1B1, 0x00F8, 0, 0, 0, 255},
      {ifR3G3B2, 0x00E0, 0, 0, 254, 255},
  };
  for (const Case& C : Cases) {
    const TImageFormatInfo* Info = GetFormatInfo(C.Format);
    // The 16-bit value is laid out low byte first, matching a little-endian uint16_t pixel.
    uint8_t Pixel[2] = {static_cast<uint8_t>(C.Value), static_cast<uint8_t>(C.Value >> 8)};
    // A null palette is passed because none of these formats is indexed.
    const TColor32Rec Out = Info->GetPixel32(Pixel, Info, nullptr);
    EXPECT_EQ(Out.B, C.B) << C.Format << " " << C.Value;
    EXPECT_EQ(Out.G, C.G) << C.Format << " " << C.Value;
    EXPECT_EQ(Out.R, C.R) << C.Format << " " << C.Value;
    EXPECT_EQ(Out.A, C.A) << C.Format << " " << C.Value;
  }

  // X bits are written as zero.
  const TImageFormatInfo* Info = GetFormatInfo(ifX1R5G5B5);
  uint16_t Stored = 0xFFFF;
  TColor32Rec White;
  White.Color = 0xFFFFFFFF;
  // White sets all 15 channel bits of X1R5G5B5; the top bit stays clear, giving 0x7FFF over the
  // initial 0xFFFF.
  Info->SetPixel32(&Stored, Info, nullptr, White);
  EXPECT_EQ(Stored, 0x7FFF);
}

TEST(PixelAccess, GrayWeights) {
  const TImageFormatInfo* Gray8 = GetFormatInfo(ifGray8);
  struct Case {
    uint8_t R, G, B, Gray;
  } Cases[] = {{255, 255, 255, 255}, {255, 0, 0, 76}, {0, 255, 0, 150}, {0, 0, 255, 29}, {0, 0, 0, 0}};
  for (const Case& C : Cases) {
    TColor32Rec Color;
    Color.R = C.R;
    Color.G = C.G;
    Color.B = C.B;
    Color.A = 255;
    // Starting at 1 rather than 0 makes a writer that stores nothing fail the black case.
    uint8_t Pixel = 1;
    Gray8->SetPixel32(&Pixel, Gray8, nullptr, Color);
    EXPECT_EQ(Pixel, C.Gray) << int(C.R) << "," << int(C.G) << "," << int(C.B);
    // The generic routine of Gray16 rounds the same 8-bit level.
    const TImageFormatInfo* Gray16 = GetFormatInfo(ifGray16);
    uint16_t Word = 1;
    Gray16->SetPixel32(&Word, Gray16, nullptr, Color);
    // Widening an 8-bit level to 16 bits multiplies by 257, e.g. 76 becomes 19532.
    EXPECT_EQ(Word, C.Gray * 257);
  }

  // White through the float path saturates the 16-bit level.
  const TImageFormatInfo* Gray16 = GetFormatInfo(ifGray16);
  uint16_t Word = 0;
  Gray16->SetPixelFP(&Word, Gray16, nullptr, TColorFPRec{{{1.0f, 1.0f, 1.0f, 1.0f}}});
  EXPECT_EQ(Word, 65535);
  const TColorFPRec Back = Gray16->GetPixelFP(&Word, Gray16, nullptr);
  // The expected value repeats the same product with Inv65535, so the comparison holds even when
  // 65535*Inv65535 is not exactly 1.
  EXPECT_EQ(Back.R, 65535 * Inv65535);
  EXPECT_EQ(Back.A, 65535 * Inv65535);
}

TEST(PixelAccess, X8R8G8B8FourthByte) {
  const TImageFormatInfo* Info = GetFormatInfo(ifX8R8G8B8);
  uint8_t Pixel[4] = {0, 0, 0, 0x5A};
  TColor32Rec Color;
  // The colour splits into B 0x33, G 0x22 and R 0x11 in bytes 0 to 2; byte 3 holds 0x5A before
  // each write and must keep it.
  Color.Color = 0x00112233;
  Info->SetPixel32(Pixel, Info, nullptr, Color);
  EXPECT_EQ(Pixel[0], 0x33);
  EXPECT_EQ(Pixel[2], 0x11);
  EXPECT_EQ(Pixel[3], 0x5A);
  Info->SetPixelFP(Pixel, Info, nullptr, TColorFPRec{{{0.0f, 0.0f, 0.0f, 0.0f}}});
  EXPECT_EQ(Pixel[3], 0x5A);

  // The family writer used by bulk conversion stores the alpha there.
  TColorWordRec Opaque{};
  Opaque.A = 65535;
  WriteChannelPixel(Pixel, Info, Opaque);
  EXPECT_EQ(Pixel[3], 255);
  // And the reader ignores it: the format has no alpha.
  Pixel[3] = 7;
  EXPECT_EQ(ReadChannelPixel(Pixel, Info).A, 65535);
}

TEST(PixelAccess, FloatFamily) {
  // One float channel is a gray level, read into all three channels; R16F
  // has no alpha channel, so its alpha reads as 1.
  const TImageFormatInfo* R16F = GetFormatInfo(ifR16F);
  // The half-float bit pattern for 0.5.
  const uint16_t Half = 0x3800;  // 0.5
  TColorFPRec P = ReadFloatPixel(&Half, R16F);
  EXPECT_EQ(P.R, 0.5f);
  EXPECT_EQ(P.G, 0.5f);
  EXPECT_EQ(P.B, 0.5f);
  EXPECT_EQ(P.A, 1.0f);

  // A colour stored into R32F keeps its brightness, unclamped.
  const TImageFormatInfo* R32F = GetFormatInfo(ifR32F);
  float Stored = 0;
  R32F->SetPixelFP(&Stored, R32F, nullptr, TColorFPRec{{{0.25f, 0.5f, 3.5f, 0.0f}}});
  // TColorFPRec initialisers run B, G, R, A, so 3.5 is red and takes the 0.299 weight; the sum is
  // about 1.37 and stays above 1.
  EXPECT_FLOAT_EQ(Stored, 0.299f * 3.5f + 0.587f * 0.5f + 0.114f * 0.25f);
  P = R32F->GetPixelFP(&Stored, R32F, nullptr);
  EXPECT_EQ(P.R, Stored);
  EXPECT_EQ(P.B, Stored);
  EXPECT_EQ(P.A, 1.0f);
  // The stored gray is above 1, so its 8-bit reading saturates at 255.
  EXPECT_EQ(R32F->GetPixel32(&Stored, R32F, nullptr).G, 255);

  // A gray stored back comes out as the same float: the weights sum to a
  // little over 1, which must not move any value by a step, the smallest,
  // the largest and the negative ones included.
  for (const float V : {0.1f, 1.0f / 3, 0.016243229f, -2.5f, 1e-40f, 3.4028235e38f, 0.0f, -0.0f}) {
    for (const TImageFormatInfo* Info : {R32F, R16F}) {
      uint8_t Pixel[4] = {};
      WriteFloatPixel(Pixel, Info, TColorFPRec{{{V, V, V, 1.0f}}});
      // R16F cannot hold every single, so its expected value is V after one trip through half
      // precision; -0 becomes +0 there.
      const float Expected = Info == R32F ? V : HalfToSingle(SingleToHalf(V));
      const float Got = ReadFloatPixel(Pixel, Info).G;
      // memcmp compares bit patterns, so -0 against +0 and subnormal differences fail where ==
      // would pass.
      EXPECT_EQ(std::memcmp(&Got, &Expected, 4), 0) << V << (Info == R32F ? " in R32F" : " in R16F");
    }
  }

  // The swapped twin stores R first.
  const TImageFormatInfo* ABGR = GetFormatInfo(ifA32B32G32R32F);
  float Four[4] = {};
  ABGR->SetPixelFP(Four, ABGR, nullptr, TColorFPRec{{{0.1f, 0.2f, 0.3f, 0.4f}}});
  // In the record 0.3 is red; the swapped format puts red in the first float and blue, 0.1, in the
  // third.
  EXPECT_EQ(Four[0], 0.3f);
  EXPECT_EQ(Four[2], 0.1f);
  P = ABGR->GetPixelFP(Four, ABGR, nullptr);
  EXPECT_EQ(P.B, 0.1f);
  EXPECT_EQ(P.R, 0.3f);
}

TEST(PixelAccess, SwappedTwinsReadTheSame) {
  // Both arrays hold the same colour, each in its own format's memory order.
  const uint16_t ARGB[4] = {100, 2000, 30000, 65535};  // B, G, R, A
  const uint16_t ABGR[4] = {30000, 2000, 100, 65535};  // R, G, B, A
  const TImageFormatInfo* I1 = GetFormatInfo(ifA16R16G16B16);
  const TImageFormatInfo* I2 = GetFormatInfo(ifA16B16G16R16);
  const TColorFPRec C1 = I1->GetPixelFP(ARGB, I1, nullptr);
  const TColorFPRec C2 = I2->GetPixelFP(ABGR, I2, nullptr);
  // Comparing whole records shows the twins differ only in channel order, with no difference in
  // scaling.
  EXPECT_EQ(std::memcmp(&C1, &C2, sizeof(C1)), 0);
  EXPECT_EQ(C1.R, 30000 * Inv65535);

  // Writing back through the twin restores its own order.
  uint16_t Out[4] = {};
  I2->SetPixelFP(Out, I2, nullptr, C1);
  EXPECT_EQ(std::memcmp(Out, ABGR, sizeof(Out)), 0);
}

TEST(PixelAccess, OutOfRangeFloatsClamp) {
  // Channels run B, G, R, A: a negative blue, green above one, infinite red and NaN alpha.
  const TColorFPRec Wild{{{-0.5f, 2.0f, std::numeric_limits<float>::infinity(), std::nanf("")}}};
  struct Case {
    TImageFormat Format;
    uint8_t B, G, R, A;
  } Cases[] = {
      {ifA8R8G8B8, 0, 255, 255, 0},
      {ifA16R16G16B16, 0, 255, 255, 0},
      {ifR8G8B8, 0, 255, 255, 255},
  };
  for (const Case& C : Cases) {
    const TImageFormatInfo* Info = GetFormatInfo(C.Format);
    uint8_t Pixel[8] = {};
    Info->SetPixelFP(Pixel, Info, nullptr, Wild);
    const TColor32Rec Out = Info->GetPixel32(Pixel, Info, nullptr);
    EXPECT_EQ(Out.B, C.B) << C.Format;
    EXPECT_EQ(Out.G, C.G) << C.Format;
    EXPECT_EQ(Out.R, C.R) << C.Format;
    EXPECT_EQ(Out.A, C.A) << C.Format;
  }
  // Huge float channels read as 32-bit colour saturate.
  const TImageFormatInfo* F = GetFormatInfo(ifA32R32G32B32F);
  const float Big[4] = {1e30f, -1e30f, std::numeric_limits<float>::infinity(), 0.5f};
  // Each float is scaled to 0..255 and saturated: 1e30 and infinity give 255, -1e30 gives 0, and
  // 0.5 gives 127.5.
  const TColor32Rec Out = F->GetPixel32(Big, F, nullptr);
  EXPECT_EQ(Out.B, 255);
  EXPECT_EQ(Out.G, 0);
  EXPECT_EQ(Out.R, 255);
  EXPECT_EQ(Out.A, 128);  // 127.5 rounds to even
}

TEST(PixelAccess, ConvertOnePixel) {
  // Every byte value survives A8R8G8B8 -> A8R8G8B8 through the 16-bit scale.
  for (int V = 0; V < 256; ++V) {
    TColor32Rec In, Out;
    // Setting all four channels to V tests each byte value on every channel at once.
    In.B = In.G = In.R = In.A = static_cast<uint8_t>(V);
    Out.Color = 0;
    ConvertOnePixel(&In, &Out, ifA8R8G8B8, ifA8R8G8B8);
    EXPECT_EQ(Out.Color, In.Color) << V;
  }

  // Gray to colour and back to an indexed palette.
  uint8_t Gray = 128;
  TColor32Rec Rgb;
  ConvertOnePixel(&Gray, &Rgb, ifGray8, ifA8R8G8B8);
  // Gray 128 fills R, G and B with 0x80 and alpha becomes opaque.
  EXPECT_EQ(Rgb.Color, 0xFF808080u);
  TColor32Rec Palette[256] = {};
  Palette[3].Color = 0xFF7F7F7F;
  uint8_t Index = 0;
  // The fifth argument is the source palette and the sixth the destination palette. Entry 3 is
  // three steps from 0x80 per channel, while the zeroed entries are farther, so index 3 is chosen.
  ConvertOnePixel(&Rgb, &Index, ifA8R8G8B8, ifIndex8, nullptr, Palette);
  EXPECT_EQ(Index, 3);
  TColorWordRec Wide;
  ConvertOnePixel(&Index, &Wide, ifIndex8, ifA16R16G16B16, Palette, nullptr);
  // Index 3 reads red 127 from the palette and widens it by 257 to 32639; alpha 255 becomes 65535.
  EXPECT_EQ(Wide.R, 127 * 257);
  EXPECT_EQ(Wide.A, 65535);

  // Half floats in, bit-packed out.
  const uint16_t Halves[4] = {0x3C00, 0x0000, 0x3C00, 0x3C00};  // B 1, G 0, R 1, A 1
  uint16_t Packed = 0;
  ConvertOnePixel(Halves, &Packed, ifA16R16G16B16F, ifR5G6B5);
  // Red 1 fills the top five bits (0xF800) and blue 1 the low five (0x1F); green 0 adds nothing.
  EXPECT_EQ(Packed, 0xF81F);

  uint8_t Block[16] = {};
  // The source is a special format, the destination value 2 is a gap in the table, and an Index8
  // destination has no palette; each raises EImagingAssertion.
  EXPECT_THROW(ConvertOnePixel(Block, &Rgb, ifDXT1, ifA8R8G8B8), EImagingAssertion);
  EXPECT_THROW(ConvertOnePixel(&Rgb, Block, ifA8R8G8B8, static_cast<TImageFormat>(2)), EImagingAssertion);
  EXPECT_THROW(ConvertOnePixel(&Rgb, &Index, ifA8R8G8B8, ifIndex8), EImagingAssertion);
}

TEST(PixelAccess, FindPaletteColor) {
  TColor32Rec Pal[5];
  Pal[0].Color = 0xFF000000;
  Pal[1].Color = 0xFF102030;
  Pal[2].Color = 0xFF102031;
  Pal[3].Color = 0xFF102030;
  Pal[4].Color = 0x00102030;
  auto Find = [&](uint32_t C, int32_t N = 5) {
    TColor32Rec Color;
    Color.Color = C;
    return FindPaletteColor(Pal, N, Color);
  };
  // Entries 1 and 3 hold the same colour, so the earlier index is the expected answer.
  EXPECT_EQ(Find(0xFF102030), 1);  // first exact match
  EXPECT_EQ(Find(0x00102030), 4);  // alpha takes part in the match
  // 0xFF102032 is one step from entry 2 and two from entry 1, so entry 2 wins.
  EXPECT_EQ(Find(0xFF102032), 2);  // nearest
  EXPECT_EQ(Find(0xFF10202F), 1);  // ties go to the earlier entry
  EXPECT_EQ(Find(0xFF000001), 0);
  // A zero count or a null palette gives -1, meaning no entry.
  EXPECT_EQ(Find(0xFF102030, 0), -1);
  EXPECT_EQ(FindPaletteColor(nullptr, 5, Pal[0]), -1);

  // Nothing is closer than the largest possible distance.
  TColor32Rec Black{};
  TColor32Rec White;
  White.Color = 0xFFFFFFFF;
  // Black against white is the largest possible distance, and only a strictly smaller one is
  // accepted, so even a one-entry palette yields -1.
  EXPECT_EQ(FindPaletteColor(&Black, 1, White), -1);
}

// Rounding is to nearest: 65520 lies halfway past 65504 and goes to infinity. 2^-25, half the
// smallest subnormal, rounds up to 0x0001. A NaN keeps a mantissa bit so it stays NaN.
TEST(HalfFloat, SingleToHalf) {
  struct Case {
    float In;
    uint16_t Out;
  } Cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {0.5f, 0x3800},
      {65504.0f, 0x7BFF},
      {65520.0f, 0x7C00},  // rounds past the largest half
      {1e6f, 0x7C00},
      {-1e6f, 0xFC00},
      {1.99951171875f, 0x4000},  // the mantissa carry bumps the exponent
      {40000.0f, 0x78E2},
      {0.0f, 0x0000},
      {-0.0f, 0x0000},  // sign of zero is dropped
      {std::ldexp(1.0f, -14), 0x0400},
      {std::ldexp(1.0f, -24), 0x0001},
      {-std::ldexp(1.0f, -24), 0x8001},
      {std::ldexp(1.0f, -25), 0x0001},  // half of the smallest subnormal rounds up
      {std::ldexp(1.0f, -26), 0x0000},
      {-1e-30f, 0x0000},
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {-std::numeric_limits<float>::infinity(), 0xFC00},
      {std::bit_cast<float>(0x7FC00000u), 0x7E00},
      {std::bit_cast<float>(0x7F800001u), 0x7C01},  // stays a NaN
  };
  for (const Case& C : Cases) EXPECT_EQ(SingleToHalf(C.In), C.Out) << C.In;
}

TEST(HalfFloat, HalfToSingle) {
  EXPECT_EQ(HalfToSingle(0x3C00), 1.0f);
  EXPECT_EQ(HalfToSingle(0x0001), std::ldexp(1.0f, -24));
  // 0x03FF is the largest subnormal half, 1023 units of 2^-24.
  EXPECT_EQ(HalfToSingle(0x03FF), std::ldexp(1023.0f, -24));
  EXPECT_EQ(HalfToSingle(0x0400), std::ldexp(1.0f, -14));
  EXPECT_EQ(HalfToSingle(0x7BFF), 65504.0f);
  EXPECT_EQ(HalfToSingle(0xC000), -2.0f);
  // Negative zero keeps its sign here, even though it compares equal to 0.
  EXPECT_TRUE(std::signbit(HalfToSingle(0x8000)));
  EXPECT_EQ(HalfToSingle(0x8000), 0.0f);
  EXPECT_EQ(HalfToSingle(0x7C00), std::numeric_limits<float>::infinity());
  EXPECT_EQ(HalfToSingle(0xFC00), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(std::bit_cast<uint32_t>(HalfToSingle(0x7E00)), 0x7FC00000u);

  // Every half survives the round trip, except that -0 becomes +0.
  for (uint32_t H = 0; H <= 0xFFFF; ++H) {
    const float F = HalfToSingle(static_cast<uint16_t>(H));
    const uint16_t Back = SingleToHalf(F);
    // NaN payloads need not survive the trip, so NaN halves are only required to come back as NaN.
    if (std::isnan(F))
      EXPECT_TRUE(std::isnan(HalfToSingle(Back))) << std::hex << H;
    else if (H == 0x8000)
      EXPECT_EQ(Back, 0);
    else
      EXPECT_EQ(Back, H) << std::hex << H;
  }
}
