/*
 * Exercises the imaging library's image records end to end: allocation, validation, disposal and
 * duplication, format queries and names, description text, format conversion, the geometry
 * operations, single-pixel access and the palette helpers. TImage allocates in its constructor and
 * disposes in its destructor, so memory is released even when an ASSERT returns early from a test.
 * ErrorOf captures an EImagingError message so tests can check its fixed prefix. Most tests are
 * table-driven: a local case struct holds inputs beside the expected format, size or bytes, and a
 * loop compares each case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "Imaging.h"
#include "Pixels.h"

using namespace imaging;

namespace {

// Owns an image for the length of a test.
struct TImage {
  // The owned record. Tests read and write its fields directly; where ownership passes elsewhere
  // they reset it to {} so the destructor gets an empty record.
  TImageData D;
  // Leaves D default-initialised for calls such as DuplicateImageData or ConvertImageDataTo to
  // fill.
  TImage() = default;
  // If AllocImageData throws, construction never finishes and the destructor does not run.
  TImage(int32_t W, int32_t H, TImageFormat F) { AllocImageData(W, H, F, D); }
  ~TImage() { DisposeImageData(D); }
  uint8_t* Bytes() { return static_cast<uint8_t*>(D.Bits); }
  // Copies all D.Size bytes, so whole-image EXPECT_EQ comparisons print both contents on mismatch.
  std::vector<uint8_t> Vector() const {
    const uint8_t* P = static_cast<const uint8_t*>(D.Bits);
    return std::vector<uint8_t>(P, P + D.Size);
  }
};

// A Gray8 image from rows of values.
void FillGray(TImage& I, const std::vector<uint8_t>& Values) {
  // An ASSERT in a void helper leaves only this helper, not the calling test. The count must match
  // exactly, e.g. 8 values for a 4x2 Gray8 image.
  ASSERT_EQ(static_cast<size_t>(I.D.Size), Values.size());
  std::memcpy(I.D.Bits, Values.data(), Values.size());
}

// Returns the message of an EImagingError thrown by Fn, or "(no error)" when nothing is thrown;
// other exception types propagate to gtest.
template <typename F>
std::string ErrorOf(F&& Fn) {
  try {
    Fn();
  } catch (const EImagingError& E) {
    return E.what();
  }
  return "(no error)";
}

// rfind from position 0 only matches at the start, so this is a prefix test.
bool StartsWith(const std::string& S, const std::string& Prefix) { return S.rfind(Prefix, 0) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Creation, validation, release

TEST(ImageRecord, AllocationAppliesDefaultAndBlockRounding) {
  // Worked sizes: ifDefault resolves to A8R8G8B8, 16*16*4 = 1024 bytes; DXT1 5x5 rounds up to 8x8,
  // four 4x4 blocks of 8 bytes = 32; Index8 3x2 is 6 bytes plus a palette; four float channels at
  // 2x2 give 2*2*16 = 64.
  struct TCase {
    int32_t W, H;
    TImageFormat F;
    TImageFormat Format;
    int32_t Width, Height, Size;
    bool Palette;
  } Cases[] = {
      {16, 16, ifDefault, ifA8R8G8B8, 16, 16, 1024, false},
      {5, 5, ifDXT1, ifDXT1, 8, 8, 32, false},
      {3, 2, ifIndex8, ifIndex8, 3, 2, 6, true},
      {2, 2, ifA32R32G32B32F, ifA32R32G32B32F, 2, 2, 64, false},
  };
  for (const TCase& C : Cases) {
    TImage I(C.W, C.H, C.F);
    EXPECT_TRUE(IsImageDataValid(I.D));
    EXPECT_EQ(I.D.Format, C.Format);
    EXPECT_EQ(I.D.Width, C.Width);
    EXPECT_EQ(I.D.Height, C.Height);
    ASSERT_EQ(I.D.Size, C.Size);
    // Fresh pixel memory is expected to be zeroed.
    EXPECT_EQ(I.Vector(), std::vector<uint8_t>(C.Size, 0));
    EXPECT_EQ(I.D.Palette != nullptr, C.Palette);
  }
}

TEST(ImageRecord, OversizedOrBadRequestsFailCleanly) {
  // Default-initialised record; after each failed call it must still have no Bits and Size 0.
  TImageData I;
  // A size that 64 bits cannot hold.
  const std::string E = ErrorOf([&] { AllocImageData(0x7FFFFFF0, 0x7FFFFFF0, ifA32R32G32B32F, I); });
  // Only the prefix is checked, because the text after "Exception Message: " comes from the
  // underlying failure.
  EXPECT_TRUE(StartsWith(E, "Error while creating image data with params: Width=2147483632 Height=2147483632 "
                            "Format=A32R32G32B32F. Exception Message: "))
      << E;
  EXPECT_EQ(I.Bits, nullptr);
  EXPECT_EQ(I.Size, 0);
  // One the memory budget in force refuses before anything is allocated.
  {
    // A 1 GiB budget (1 << 30) against 65536*65536*4 = 16 GiB; InUse staying 0 shows the request
    // was refused before any memory was reserved.
    TMemoryBudgetScope Budget(int64_t(1) << 30);
    EXPECT_THROW(AllocImageData(65536, 65536, ifA8R8G8B8, I), EImagingError);
    EXPECT_EQ(Budget.Budget()->InUse(), 0);
  }
  EXPECT_EQ(I.Bits, nullptr);
  // Rounding 2147483647 up to whole 4-pixel blocks would give 2147483648, one past the int32
  // range.
  EXPECT_THROW(AllocImageData(0x7FFFFFFF, 1, ifDXT1, I), EImagingError);

  // A zero side raises EImagingAssertion, a different type from the allocation error, and it
  // reports its unit name.
  try {
    AllocImageData(0, 4, ifGray8, I);
    FAIL() << "zero width accepted";
  } catch (const EImagingAssertion& A) {
    EXPECT_EQ(A.Unit(), "Imaging");
  }
  EXPECT_THROW(AllocImageData(4, 4, static_cast<TImageFormat>(11), I), EImagingAssertion);
  EXPECT_THROW(AllocImageData(4, 4, static_cast<TImageFormat>(300), I), EImagingAssertion);
}

TEST(ImageRecord, ValidityAndDisposal) {
  TImage Good(4, 4, ifGray8);
  // Shallow copy sharing Good's buffer; Size one short of 4*4 makes the record inconsistent.
  TImageData Bad = Good.D;
  Bad.Size -= 1;
  EXPECT_FALSE(IsImageDataValid(Bad));
  // Disposing an invalid record only zeroes it (Good still owns the memory,
  // so a release here would show up as a double free).
  DisposeImageData(Bad);
  EXPECT_EQ(Bad.Bits, nullptr);
  EXPECT_EQ(Bad.Width, 0);

  struct TCase {
    int32_t W, H;
    TImageFormat F;
    int32_t Size;
  } Invalid[] = {{0, 0, ifUnknown, 0}, {0, 0, ifA8R8G8B8, 0}, {-4, -4, ifGray8, 16},
                 {4, 4, static_cast<TImageFormat>(500), 16}, {4, 4, static_cast<TImageFormat>(-3), 16}};
  for (const TCase& C : Invalid) {
    // Each record points at Good's live buffer, so an operation that ignored validity would write
    // into real memory instead of failing visibly.
    TImageData R{C.W, C.H, C.F, C.Size, Good.D.Bits, nullptr};
    EXPECT_FALSE(IsImageDataValid(R)) << C.W << "x" << C.H << " format " << C.F;
    // None of the operations may touch memory through an invalid record.
    EXPECT_FALSE(FlipImageData(R));
    EXPECT_FALSE(ResizeImageData(R, 2, 2, rfBilinear));
  }
  TImageData NoPalette = TImage(2, 2, ifIndex8).D;  // freed: only the fields are used
  NoPalette.Palette = nullptr;
  NoPalette.Bits = Good.D.Bits;
  // An Index8 record without a palette is expected to be invalid even when Bits is real.
  EXPECT_FALSE(IsImageDataValid(NoPalette));

  TDynImageDataArray Array;
  // An empty array counts as invalid.
  EXPECT_FALSE(IsImageDataArrayValid(Array));
  Array.resize(2);
  AllocImageData(2, 2, ifGray8, Array[0]);
  AllocImageData(2, 2, ifGray8, Array[1]);
  EXPECT_TRUE(IsImageDataArrayValid(Array));
  // One bad element makes the whole array invalid. Size goes back to 4 (2x2 Gray8) before
  // disposal, because disposing an invalid record only zeroes it and would not release its memory.
  Array[1].Size = 1;
  EXPECT_FALSE(IsImageDataArrayValid(Array));
  Array[1].Size = 4;
  DisposeImageDataArray(Array);
  EXPECT_TRUE(Array.empty());
}

TEST(ImageRecord, DuplicateIsDeep) {
  TImage Src(3, 2, ifIndex8);
  Src.Bytes()[4] = 7;
  Src.D.Palette[7].Color = 0xFF112233;
  // Starts with a different size and format, so duplication must release and replace its buffer.
  TImage Clone(5, 5, ifA8R8G8B8);  // replaced, its memory released
  ASSERT_TRUE(DuplicateImageData(Src.D, Clone.D));
  EXPECT_NE(Clone.D.Bits, Src.D.Bits);
  EXPECT_NE(Clone.D.Palette, Src.D.Palette);
  EXPECT_EQ(Clone.Vector(), Src.Vector());
  EXPECT_EQ(Clone.D.Palette[7].Color, 0xFF112233u);
  EXPECT_EQ(Clone.D.Format, ifIndex8);

  TImageData Invalid;
  // An invalid source yields false and leaves the destination as it was.
  EXPECT_FALSE(DuplicateImageData(Invalid, Clone.D));
  EXPECT_EQ(Clone.D.Format, ifIndex8);  // untouched
  // Duplicating a record into itself is an assertion, not a false return.
  EXPECT_THROW(DuplicateImageData(Src.D, Src.D), EImagingAssertion);
}

TEST(ImageRecord, FormatQueriesAndNames) {
  TImageFormatInfo Info;
  // ifDefault resolves to A8R8G8B8. An unsupported value yields false with Info cleared; a value
  // outside the table's range raises an assertion.
  ASSERT_TRUE(QueryFormatInfo(ifDefault, Info));
  EXPECT_EQ(Info.Format, ifA8R8G8B8);
  EXPECT_FALSE(QueryFormatInfo(static_cast<TImageFormat>(12), Info));
  EXPECT_EQ(Info.BytesPerPixel, 0);
  EXPECT_THROW(QueryFormatInfo(static_cast<TImageFormat>(226), Info), EImagingAssertion);

  EXPECT_EQ(FormatDisplayName(ifA16B16G16R16F), "A16B16G16R16F");
  EXPECT_EQ(FormatDisplayName(ifDXT5), "DXT5");
  EXPECT_EQ(FormatDisplayName(static_cast<TImageFormat>(12)), "Unknown and unsupported format");
  EXPECT_EQ(FormatDisplayName(ifUnknown), "Unknown and unsupported format");

  // The table is indexed by format; the default slot shares the A8R8G8B8 entry and the unknown
  // slot is null.
  EXPECT_EQ(FormatInfoTable()[ifDefault], FormatInfoTable()[ifA8R8G8B8]);
  EXPECT_EQ(FormatInfoTable()[ifUnknown], nullptr);
  // The second argument is chosen when the flag is true, the third when it is false.
  EXPECT_EQ(ChooseFormat(true, ifGray8, ifGray16), ifGray8);
  EXPECT_EQ(ChooseFormat(false, ifGray8, ifGray16), ifGray16);
}

TEST(ImageRecord, Descriptions) {
  // The grouped number is built with the same formatter, so the expected text follows the locale's
  // digit grouping.
  const std::string Grouped8192 = FormatText("%.0n", {int64_t{8192}});
  struct TCase {
    int32_t W, H;
    std::string Size;
  } Cases[] = {{100, 100, "Size = 39 KiB,"}, {64, 32, "Size = " + Grouped8192 + " B,"}, {1, 1, "Size = 4 B,"}};
  for (const TCase& C : Cases) {
    TImage I(C.W, C.H, ifA8R8G8B8);
    const std::string D = DescribeImageData(I.D);
    const std::string Expected = FormatText(
        "Image @%p info: Width = %dpx, Height = %dpx, Format = A8R8G8B8, " + C.Size + " Bits @%p, Palette @%p.",
        {static_cast<const void*>(&I.D), int64_t{C.W}, int64_t{C.H}, static_cast<const void*>(I.D.Bits),
         static_cast<const void*>(nullptr)});
    EXPECT_EQ(D, Expected);
  }
  // An empty record gets the fallback text naming its own address.
  TImageData Empty;
  EXPECT_EQ(DescribeImageData(Empty),
            FormatText("Access violation encountered when getting info on image at address %p.",
                       {static_cast<const void*>(&Empty)}));
}

// ---------------------------------------------------------------------------
// Conversion

TEST(ImageConversion, SameFormatAndRedBlueTwins) {
  TImage I(2, 1, ifA8R8G8B8);
  void* Bits = I.D.Bits;
  I.Bytes()[0] = 9;
  // ifDefault resolves to the current format, so nothing is reallocated: Bits and the data are
  // unchanged.
  EXPECT_TRUE(ConvertImageData(I.D, ifDefault));
  EXPECT_EQ(I.D.Bits, Bits);
  EXPECT_EQ(I.Bytes()[0], 9);

  // Words in memory: B G R A for A16R16G16B16; the twin stores R G B A.
  TImage W(2, 1, ifA16R16G16B16);
  const uint16_t Words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(W.D.Bits, Words, sizeof Words);
  ASSERT_TRUE(ConvertImageData(W.D, ifA16B16G16R16));
  EXPECT_EQ(W.D.Format, ifA16B16G16R16);
  // The first and third words of each pixel trade places: 1,2,3,4 becomes 3,2,1,4.
  const uint16_t Expected[8] = {3, 2, 1, 4, 7, 6, 5, 8};
  EXPECT_EQ(std::memcmp(W.D.Bits, Expected, sizeof Expected), 0);

  TImage F(1, 1, ifA32B32G32R32F);
  const float Floats[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  std::memcpy(F.D.Bits, Floats, sizeof Floats);
  ASSERT_TRUE(ConvertImageData(F.D, ifA32R32G32B32F));
  // The float twins swap the same way: 0.25 and 0.75 change places.
  const float Swapped[4] = {0.75f, 0.5f, 0.25f, 1.0f};
  EXPECT_EQ(std::memcmp(F.D.Bits, Swapped, sizeof Swapped), 0);

  TImageData Invalid;
  EXPECT_FALSE(ConvertImageData(Invalid, ifGray8));
  // A cast value outside the named formats raises an assertion instead of returning false.
  EXPECT_THROW(ConvertImageData(I.D, static_cast<TImageFormat>(2)), EImagingAssertion);
}

TEST(ImageConversion, ReachesEveryFamilyAndTheBlockFormats) {
  // An opaque red pixel and a black one survive a round trip through each
  // family (gray keeps only the weighted level).
  struct TCase {
    TImageFormat Via;
    uint32_t Red;
  } Cases[] = {{ifR8G8B8, 0xFFFF0000}, {ifA16B16G16R16, 0xFFFF0000}, {ifA32R32G32B32F, 0xFFFF0000},
               {ifIndex8, 0xFFFF0000}, {ifGray8, 0xFF4C4C4C},        {ifDXT1, 0xFFFF0000}};
  for (const TCase& C : Cases) {
    TImage I(4, 4, ifA8R8G8B8);
    auto* P = static_cast<uint32_t*>(I.D.Bits);
    // The top two rows are red and the bottom two black, so the single 4x4 DXT1 block uses only
    // two colours, which its two endpoints can hold exactly.
    for (int K = 0; K < 16; ++K) P[K] = K < 8 ? 0xFFFF0000 : 0xFF000000;
    ASSERT_TRUE(ConvertImageData(I.D, C.Via)) << FormatDisplayName(C.Via);
    EXPECT_EQ(I.D.Format, C.Via);
    EXPECT_TRUE(IsImageDataValid(I.D));
    ASSERT_TRUE(ConvertImageData(I.D, ifDefault));
    EXPECT_EQ(I.D.Format, ifA8R8G8B8);
    // Returning to a non-indexed format drops the palette.
    EXPECT_EQ(I.D.Palette, nullptr);
    // Bits is read again because conversion may reallocate.
    P = static_cast<uint32_t*>(I.D.Bits);
    EXPECT_EQ(P[0], C.Red) << FormatDisplayName(C.Via);
    EXPECT_EQ(P[15], 0xFF000000u) << FormatDisplayName(C.Via);
  }
}

// A converted copy made without copying must equal converting a copy, for
// plain, block, palette and red/blue-twin conversions, and leave the source
// as it was. 10x6 is not block-aligned, so the block paths pad as usual.
TEST(ImageConversion, ConvertedCopyEqualsConvertingACopy) {
  struct TCase {
    TImageFormat From, To;
  } Cases[] = {{ifA8R8G8B8, ifR8G8B8}, {ifA8R8G8B8, ifDXT5},   {ifR8G8B8, ifDXT1},
               {ifDXT5, ifA8R8G8B8},   {ifDXT1, ifR8G8B8},     {ifGray8, ifA16B16G16R16},
               {ifA8R8G8B8, ifIndex8},   {ifR16G16B16, ifB16G16R16}, {ifR8G8B8, ifR8G8B8}};
  for (int32_t W : {8, 10}) {
    for (const TCase& C : Cases) {
      TImage Src(W, 6, ifA8R8G8B8);
      // A fixed byte pattern, so every run and both conversion paths see the same input.
      for (int32_t K = 0; K < Src.D.Size; ++K) Src.Bytes()[K] = uint8_t(K * 37 + (K >> 3) * 11);
      ASSERT_TRUE(ConvertImageData(Src.D, C.From));
      const std::vector<uint8_t> Before = Src.Vector();
      TImage Expected;
      // Expected is produced by duplicating and then converting in place; Got comes from
      // ConvertImageDataTo; the two must agree byte for byte.
      ASSERT_TRUE(DuplicateImageData(Src.D, Expected.D));
      ASSERT_TRUE(ConvertImageData(Expected.D, C.To));
      TImage Got;
      ASSERT_TRUE(ConvertImageDataTo(Src.D, C.To, Got.D)) << FormatDisplayName(C.From);
      const std::string Name = std::string(FormatDisplayName(C.From)) + " to " + FormatDisplayName(C.To);
      EXPECT_EQ(Got.D.Format, Expected.D.Format) << Name;
      // Width is compared because block targets round 10 up to 12.
      EXPECT_EQ(Got.D.Width, Expected.D.Width) << Name;
      EXPECT_EQ(Got.Vector(), Expected.Vector()) << Name;
      if (Expected.D.Palette) {
        ASSERT_NE(Got.D.Palette, nullptr) << Name;
        // Palettes are compared over all 256 entries.
        EXPECT_EQ(0, std::memcmp(Got.D.Palette, Expected.D.Palette, 256 * sizeof(TColor32Rec))) << Name;
      }
      EXPECT_EQ(Src.Vector(), Before) << Name;
    }
  }
}

TEST(ImageConversion, OversizedTargetFailsAndKeepsTheImage) {
  // A record whose converted size would not fit 32 bits: the size check comes
  // before anything reads the pixels, so a small buffer stands in for them.
  uint8_t Dummy[16] = {};
  // 32768 x 16384 Gray8 is 2^29 bytes; at 16 bytes per pixel the target would be 2^33, beyond 32
  // bits.
  TImageData I{1 << 15, 1 << 14, ifGray8, 1 << 29, Dummy, nullptr};
  const TImageData Before = I;
  const std::string E = ErrorOf([&] { ConvertImageData(I, ifA32R32G32B32F); });
  EXPECT_TRUE(StartsWith(E, "Error while converting image to format \"A32R32G32B32F\". Image @")) << E;
  EXPECT_NE(E.find(" Exception Message: "), std::string::npos) << E;
  // The whole record, Bits included, must be unchanged after the failure.
  EXPECT_EQ(std::memcmp(&I, &Before, sizeof I), 0);
}

// ---------------------------------------------------------------------------
// Geometry

TEST(Geometry, FillClipsToTheImage) {
  struct TCase {
    int32_t X, Y, W, H;
    int32_t Left, Top, Right, Bottom;  // filled area, exclusive; empty when Left == Right
  } Cases[] = {
      {-5, 0, 10, 1, 0, 0, 5, 1},  {1, 1, 2, 2, 1, 1, 3, 3},     {-2, -2, 100, 100, 0, 0, 8, 4},
      {9, 0, 3, 3, 0, 0, 0, 0},    {2, -7, 2, 5, 0, 0, 0, 0},    {6, 3, 5, 5, 6, 3, 8, 4},
  };
  // Every pixel size goes through its own fill routine.
  for (TImageFormat F : {ifGray8, ifR5G6B5, ifR8G8B8, ifA8R8G8B8, ifA16R16G16B16, ifA32R32G32B32F}) {
    const int32_t Bpp = FormatInfoTable()[F]->BytesPerPixel;
    std::vector<uint8_t> Colour(Bpp);
    // Bytes 0xA0, 0xA1, ... differ from each other, so a byte-order mistake in any fill routine
    // shows.
    for (int32_t K = 0; K < Bpp; ++K) Colour[K] = static_cast<uint8_t>(0xA0 + K);
    for (const TCase& C : Cases) {
      TImage I(8, 4, F);
      // The fill returns true even when clipping leaves nothing to fill.
      EXPECT_TRUE(FillImageDataRect(I.D, C.X, C.Y, C.W, C.H, Colour.data()));
      for (int32_t Y = 0; Y < 4; ++Y)
        for (int32_t X = 0; X < 8; ++X) {
          const bool Inside = X >= C.Left && X < C.Right && Y >= C.Top && Y < C.Bottom;
          const uint8_t* P = I.Bytes() + (Y * 8 + X) * Bpp;
          // The temporary zero vector lives to the end of the full expression, so its data stays
          // valid for memcmp.
          EXPECT_EQ(std::memcmp(P, Inside ? Colour.data() : std::vector<uint8_t>(Bpp, 0).data(), Bpp), 0)
              << "format " << F << " rect " << C.X << "," << C.Y << " pixel " << X << "," << Y;
        }
    }
  }
  TImageData Invalid;
  const uint8_t Zero = 0;
  EXPECT_FALSE(FillImageDataRect(Invalid, 0, 0, 1, 1, &Zero));
}

TEST(Geometry, ReplaceColourInsideTheClippedRectangle) {
  TImage I(4, 2, ifGray8);
  FillGray(I, {1, 2, 1, 1, 1, 1, 2, 1});
  const uint8_t Old = 1, New = 9;
  // The rectangle clips to columns 0..1 of both rows; only the 1s there become 9, so the 1s in
  // columns 2 and 3 stay.
  EXPECT_TRUE(ReplaceImageDataColor(I.D, -1, 0, 3, 5, &Old, &New));
  EXPECT_EQ(I.Vector(), (std::vector<uint8_t>{9, 2, 1, 1, 9, 9, 2, 1}));
  // A null replacement colour raises an assertion.
  EXPECT_THROW(ReplaceImageDataColor(I.D, 0, 0, 1, 1, &Old, nullptr), EImagingAssertion);
}

TEST(Geometry, CopyRectClipsAgainstBothImages) {
  TImage Src(4, 3, ifGray8);
  FillGray(Src, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  struct TCase {
    int32_t SX, SY, W, H, DX, DY;
    bool Result;
    std::vector<uint8_t> Dst;
  } Cases[] = {
      {0, 0, 2, 2, 1, 1, true, {0, 0, 0, 0, 1, 2, 0, 5, 6}},
      {0, 0, 4, 3, -2, -1, true, {7, 8, 0, 11, 12, 0, 0, 0, 0}},
      {-1, -1, 3, 3, 0, 0, true, {0, 0, 0, 0, 1, 2, 0, 5, 6}},
      {3, 2, 5, 5, 2, 2, true, {0, 0, 0, 0, 0, 0, 0, 0, 12}},
      {0, 0, 2, 2, 3, 0, false, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {4, 0, 2, 2, 0, 0, false, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const TCase& C : Cases) {
    TImage Dst(3, 3, ifGray8);
    EXPECT_EQ(CopyImageDataRect(Src.D, C.SX, C.SY, C.W, C.H, Dst.D, C.DX, C.DY), C.Result);
    EXPECT_EQ(Dst.Vector(), C.Dst) << C.SX << "," << C.SY << " " << C.W << "x" << C.H << " -> " << C.DX << ","
                                   << C.DY;
  }
}

TEST(Geometry, StretchOfEqualSizesCopies) {
  TImage Src(4, 3, ifGray8);
  FillGray(Src, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  TImage A(5, 5, ifGray8), B(5, 5, ifGray8);
  // With equal sizes even the bicubic filter must reproduce a plain copy, including the clipping
  // at destination x = -1.
  EXPECT_TRUE(StretchImageDataRect(Src.D, 1, 0, 3, 3, A.D, -1, 2, 3, 3, rfBicubic));
  EXPECT_TRUE(CopyImageDataRect(Src.D, 1, 0, 3, 3, B.D, -1, 2));
  EXPECT_EQ(A.Vector(), B.Vector());
}

TEST(Geometry, StretchPicksTheFilter) {
  TImage Src(2, 1, ifGray8);
  FillGray(Src, {0, 255});
  struct TCase {
    TResizeFilter Filter;
    std::vector<uint8_t> Row;
  } Cases[] = {{rfNearest, {0, 0, 255, 255}}, {rfBilinear, {0, 63, 191, 255}}};
  for (const TCase& C : Cases) {
    TImage Dst(4, 1, ifGray8);
    EXPECT_TRUE(StretchImageDataRect(Src.D, 0, 0, 2, 1, Dst.D, 0, 0, 4, 1, C.Filter));
    EXPECT_EQ(Dst.Vector(), C.Row) << "filter " << C.Filter;
  }
  // Partly outside the destination: the source is cut in proportion.
  TImage Dst(4, 1, ifGray8);
  // Half the destination lies left of the image, so only the source's right half (255) is drawn
  // into x 0..1; x 2..3 stay 0.
  EXPECT_TRUE(StretchImageDataRect(Src.D, 0, 0, 2, 1, Dst.D, -2, 0, 4, 1, rfNearest));
  EXPECT_EQ(Dst.Vector(), (std::vector<uint8_t>{255, 255, 0, 0}));
  // A destination starting at x = 4 is wholly outside and returns false.
  EXPECT_FALSE(StretchImageDataRect(Src.D, 0, 0, 2, 1, Dst.D, 4, 0, 4, 1, rfNearest));
}

TEST(Geometry, ResizeKeepsPaletteAndUsesNearestForIndexed) {
  TImage I(2, 1, ifIndex8);
  I.Bytes()[0] = 3;
  I.Bytes()[1] = 200;
  I.D.Palette[3].Color = 0xFF0000FF;
  PPalette32 Palette = I.D.Palette;
  // Resizing to the same size returns false.
  EXPECT_FALSE(ResizeImageData(I.D, 2, 1, rfBicubic));
  ASSERT_TRUE(ResizeImageData(I.D, 4, 1, rfBicubic));
  EXPECT_EQ(I.D.Width, 4);
  EXPECT_EQ(I.D.Palette, Palette);
  // Indices are never blended: the requested bicubic filter gives nearest-neighbour copies
  // 3,3,200,200, and the palette pointer stays the same.
  EXPECT_EQ(I.Vector(), (std::vector<uint8_t>{3, 3, 200, 200}));
  EXPECT_THROW(ResizeImageData(I.D, 0, 4, rfNearest), EImagingAssertion);
}

TEST(Geometry, ResizeOfBlockImageStaysInItsFormat) {
  TImage I(8, 8, ifDXT1);
  ASSERT_TRUE(ResizeImageData(I.D, 4, 4, rfBilinear));
  EXPECT_EQ(I.D.Format, ifDXT1);
  EXPECT_EQ(I.D.Width, 4);
  // One 4x4 DXT1 block of 8 bytes.
  EXPECT_EQ(I.D.Size, 8);
}

TEST(Geometry, MipMapChainHalvesByTwoByTwoAverages) {
  // 5x2: the odd last column is dropped, halves round up, a side of 1 stays.
  TImage Top(5, 2, ifGray8);
  FillGray(Top, {0, 1, 10, 20, 99, 2, 4, 30, 41, 99});
  // The chain takes a copy of the record, and Top.D is then cleared so TImage does not free memory
  // the chain now owns.
  TDynImageDataArray Chain{Top.D};
  Top.D = {};
  TImageDataOwner Extra;
  AllocImageData(3, 3, ifGray8, Extra.Get());
  // Release hands the 3x3 record to the chain, where BuildMipMapChain replaces it with the
  // computed level.
  Chain.push_back(Extra.Release());  // replaced, not kept
  TImageArrayOwner Owner(std::move(Chain));
  ASSERT_TRUE(BuildMipMapChain(Owner.Get()));
  const TDynImageDataArray& L = Owner.Get();
  ASSERT_EQ(L.size(), 3u);
  EXPECT_EQ(L[1].Width, 2);
  EXPECT_EQ(L[1].Height, 1);
  const uint8_t* P = static_cast<const uint8_t*>(L[1].Bits);
  // Adding 2 before dividing by 4 rounds to nearest; level 2 comes from a 2x1 level, so its one
  // row counts twice.
  EXPECT_EQ(P[0], 2);   // (0 + 1 + 2 + 4 + 2) / 4
  EXPECT_EQ(P[1], 25);  // (10 + 20 + 30 + 41 + 2) / 4
  EXPECT_EQ(L[2].Width, 1);
  EXPECT_EQ(L[2].Height, 1);
  EXPECT_EQ(static_cast<const uint8_t*>(L[2].Bits)[0], 14);  // (2 + 25 + 2 + 25 + 2) / 4

  // Block and float images get levels in their own format; a limit is kept.
  for (TImageFormat F : {ifDXT5, ifA32R32G32B32F}) {
    TImage Big(16, 8, ifA8R8G8B8);
    ASSERT_TRUE(ConvertImageData(Big.D, F));
    TImageArrayOwner Levels(TDynImageDataArray{Big.D});
    Big.D = {};
    // With a limit of 3 levels, 16x8 goes to 8x4 and then 4x2.
    ASSERT_TRUE(BuildMipMapChain(Levels.Get(), 3));
    ASSERT_EQ(Levels.Get().size(), 3u) << FormatDisplayName(F);
    EXPECT_EQ(Levels.Get()[2].Format, F);
    EXPECT_EQ(Levels.Get()[2].Width, 4);
    EXPECT_EQ(Levels.Get()[2].Height, 2 + (F == ifDXT5 ? 2 : 0)) << "block images hold whole blocks";
  }
}

TEST(Geometry, FlipAndMirror) {
  TImage I(3, 2, ifGray8);
  FillGray(I, {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(FlipImageData(I.D));
  // Flip reverses the row order; mirror then reverses pixels within each row, and the two together
  // give a half turn.
  EXPECT_EQ(I.Vector(), (std::vector<uint8_t>{4, 5, 6, 1, 2, 3}));
  ASSERT_TRUE(MirrorImageData(I.D));
  EXPECT_EQ(I.Vector(), (std::vector<uint8_t>{6, 5, 4, 3, 2, 1}));

  TImage W(3, 1, ifR16G16B16);  // 6-byte pixels take the general path
  for (int K = 0; K < 18; ++K) W.Bytes()[K] = static_cast<uint8_t>(K);
  ASSERT_TRUE(MirrorImageData(W.D));
  // Whole 6-byte pixels move: the pixel that began at byte 12 now starts at byte 0.
  EXPECT_EQ(W.Bytes()[0], 12);
  EXPECT_EQ(W.Bytes()[6], 6);
  EXPECT_EQ(W.Bytes()[12], 0);
}

TEST(Geometry, QuarterTurnsOfAThreeByTwoImage) {
  // 1 2 3
  // 4 5 6
  struct TCase {
    float Angle;
    int32_t W, H;
    std::vector<uint8_t> Pixels;
  } Cases[] = {
      {90, 2, 3, {3, 6, 2, 5, 1, 4}},      // against the clock
      {180, 3, 2, {6, 5, 4, 3, 2, 1}},
      {270, 2, 3, {4, 1, 5, 2, 6, 3}},
      {-90, 2, 3, {4, 1, 5, 2, 6, 3}},
      {450, 2, 3, {3, 6, 2, 5, 1, 4}},
      {360, 3, 2, {1, 2, 3, 4, 5, 6}},
  };
  for (const TCase& C : Cases) {
    TImage I(3, 2, ifGray8);
    FillGray(I, {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(RotateImageData(I.D, C.Angle)) << C.Angle;
    EXPECT_EQ(I.D.Width, C.W) << C.Angle;
    EXPECT_EQ(I.D.Height, C.H) << C.Angle;
    EXPECT_EQ(I.Vector(), C.Pixels) << C.Angle;
  }
  // Three-byte pixels and an indexed image with its palette.
  TImage R(3, 2, ifR8G8B8);
  // Each pixel's three bytes hold its number 1..6, so after the turn byte 0 is pixel 3 and bytes
  // 3..5 are pixel 6.
  for (int K = 0; K < 18; ++K) R.Bytes()[K] = static_cast<uint8_t>(K / 3 + 1);
  ASSERT_TRUE(RotateImageData(R.D, 90));
  EXPECT_EQ(R.Bytes()[0], 3);
  EXPECT_EQ(R.Bytes()[5], 6);
  // Larger than the tiles the turns walk in: every pixel lands by the rule.
  TImage Big(70, 37, ifA8R8G8B8);
  auto* BP = static_cast<uint32_t*>(Big.D.Bits);
  for (uint32_t K = 0; K < 70 * 37; ++K) BP[K] = K;
  ASSERT_TRUE(RotateImageData(Big.D, 90));
  ASSERT_EQ(Big.D.Width, 37);
  BP = static_cast<uint32_t*>(Big.D.Bits);
  for (int32_t Y = 0; Y < 70; ++Y)
    for (int32_t X = 0; X < 37; ++X) ASSERT_EQ(BP[Y * 37 + X], static_cast<uint32_t>(X * 70 + 69 - Y));
  ASSERT_TRUE(RotateImageData(Big.D, 270));
  BP = static_cast<uint32_t*>(Big.D.Bits);
  for (uint32_t K = 0; K < 70 * 37; ++K) ASSERT_EQ(BP[K], K);

  TImage P(3, 2, ifIndex8);
  PPalette32 Palette = P.D.Palette;
  ASSERT_TRUE(RotateImageData(P.D, 270));
  // The indexed turn keeps the same palette pointer.
  EXPECT_EQ(P.D.Palette, Palette);
}

TEST(Geometry, ShearRotationTurnsAgainstTheClock) {
  // A single lit pixel right of the centre of a 21x21 image moves up when
  // turned by 30 degrees.
  TImage I(21, 21, ifGray8);
  // The lit pixel at (18,10) is 8 pixels right of the centre (10,10).
  I.Bytes()[10 * 21 + 18] = 255;
  ASSERT_TRUE(RotateImageData(I.D, 30));
  EXPECT_GT(I.D.Width, 21);
  EXPECT_GT(I.D.Height, 21);
  int64_t SumY = 0, SumX = 0, Total = 0;
  for (int32_t Y = 0; Y < I.D.Height; ++Y)
    for (int32_t X = 0; X < I.D.Width; ++X) {
      const int V = I.Bytes()[Y * I.D.Width + X];
      SumY += V * Y;
      SumX += V * X;
      Total += V;
    }
  ASSERT_GT(Total, 0);
  const double CY = static_cast<double>(SumY) / Total - (I.D.Height - 1) / 2.0;
  const double CX = static_cast<double>(SumX) / Total - (I.D.Width - 1) / 2.0;
  // Filtering spreads the brightness, so its centroid relative to the new centre is checked: about
  // (6.93, -4) within one pixel, where negative Y means up.
  EXPECT_NEAR(CX, 8 * std::cos(std::numbers::pi / 6), 1.0);
  EXPECT_NEAR(CY, -8 * std::sin(std::numbers::pi / 6), 1.0);

  TImage G(4, 4, ifA16Gray16);
  // A two-channel 16-bit format and a negative angle are accepted; an invalid record returns
  // false.
  EXPECT_TRUE(RotateImageData(G.D, -20));
  TImageData Invalid;
  EXPECT_FALSE(RotateImageData(Invalid, 30));
}

TEST(Geometry, SwapChannels) {
  TImage A(1, 1, ifA8R8G8B8);
  const uint8_t Pixel[4] = {1, 2, 3, 4};
  std::memcpy(A.D.Bits, Pixel, 4);
  ASSERT_TRUE(SwapImageDataChannels(A.D, ChannelRed, ChannelBlue));
  // Channels name byte positions: red and blue swap bytes 2 and 0, and alpha is byte 3, so the
  // next swap moves 4 to the front.
  EXPECT_EQ(A.Vector(), (std::vector<uint8_t>{3, 2, 1, 4}));
  ASSERT_TRUE(SwapImageDataChannels(A.D, ChannelAlpha, ChannelBlue));
  EXPECT_EQ(A.Vector(), (std::vector<uint8_t>{4, 2, 1, 3}));
  // Swapping a channel with itself returns false; index 4 is out of range and raises an assertion.
  EXPECT_FALSE(SwapImageDataChannels(A.D, 1, 1));
  EXPECT_THROW(SwapImageDataChannels(A.D, 0, 4), EImagingAssertion);

  // ifR8G8B8 has no alpha byte: refused instead of reaching into the next pixel.
  TImage R(2, 1, ifR8G8B8);
  EXPECT_FALSE(SwapImageDataChannels(R.D, ChannelAlpha, ChannelRed));

  TImage GA(1, 1, ifA8Gray8);
  GA.Bytes()[0] = 10;
  GA.Bytes()[1] = 200;
  ASSERT_TRUE(SwapImageDataChannels(GA.D, ChannelAlpha, ChannelGreen));
  // For A8Gray8 the green channel is the gray byte 0 and alpha is byte 1.
  EXPECT_EQ(GA.Vector(), (std::vector<uint8_t>{200, 10}));

  TImage P(1, 1, ifIndex8);
  P.D.Palette[0].Color = 0x04030201;
  ASSERT_TRUE(SwapImageDataChannels(P.D, ChannelBlue, ChannelRed));
  // Indexed images swap inside the palette: bytes 0x01 and 0x03 of the entry trade places.
  EXPECT_EQ(P.D.Palette[0].Color, 0x04010203u);

  TImage W(1, 1, ifA16R16G16B16);
  const uint16_t Words[4] = {100, 200, 300, 400};
  std::memcpy(W.D.Bits, Words, 8);
  ASSERT_TRUE(SwapImageDataChannels(W.D, ChannelGreen, ChannelAlpha));
  const uint16_t Expected[4] = {100, 400, 300, 200};
  // In 16-bit pixels green is word 1 and alpha word 3.
  EXPECT_EQ(std::memcmp(W.D.Bits, Expected, 8), 0);
}

// ---------------------------------------------------------------------------
// Single pixels and palettes

TEST(Pixels, AccessorsGoThroughTheFormat) {
  TImage I(3, 2, ifR8G8B8);
  TColor32Rec C;
  C.Color = 0xFF102030;
  WritePixel32(I.D, 2, 1, C);
  // Pixel (2,1) of a 3-wide R8G8B8 image starts at byte (1*3 + 2)*3 = 15; blue 0x30 is stored
  // there and red 0x10 at 17. Alpha is not stored but reads back as 0xFF.
  EXPECT_EQ(I.Bytes()[15], 0x30);
  EXPECT_EQ(I.Bytes()[17], 0x10);
  EXPECT_EQ(ReadPixel32(I.D, 2, 1).Color, 0xFF102030u);
  TColorFPRec F{};
  F.R = 1.0f;
  F.A = 1.0f;
  WritePixelFP(I.D, 0, 0, F);
  // A float write of R = 1 and A = 1 reads back through the 32-bit accessor as opaque red.
  EXPECT_EQ(ReadPixel32(I.D, 0, 0).Color, 0xFFFF0000u);
  EXPECT_FLOAT_EQ(ReadPixelFP(I.D, 0, 0).R, 1.0f);
  // x = 3 on a 3-wide image and y = -1 are outside the image and raise assertions.
  EXPECT_THROW(ReadPixel32(I.D, 3, 0), EImagingAssertion);
  EXPECT_THROW(WritePixel32(I.D, 0, -1, C), EImagingAssertion);

  TImage Indexed(1, 1, ifIndex8);
  Indexed.D.Palette[5].Color = 0x80402010;
  Indexed.Bytes()[0] = 5;
  // Indexed reads go through the palette and keep the entry's alpha, 0x80.
  EXPECT_EQ(ReadPixel32(Indexed.D, 0, 0).Color, 0x80402010u);
}

TEST(Palettes, FillAndSwap) {
  std::vector<TColor32Rec> Pal(260);
  // Entry i gets level i in each colour channel with alpha 0xFF; entries 256..259 are not written.
  FillGrayPalette(Pal.data(), 256);
  EXPECT_EQ(Pal[0].Color, 0xFF000000u);
  EXPECT_EQ(Pal[128].Color, 0xFF808080u);
  EXPECT_EQ(Pal[255].Color, 0xFFFFFFFFu);

  // 3:3:2 bit fields: index bits RRRGGGBB.
  for (auto& E : Pal) E.Color = 0xDEADBEEF;
  // 3:3:2 fields with alpha 200 = 0xC8. The 2-bit blue value 2 scales to 2*255/3 = 170 = 0xAA. A
  // count of 258 exceeds 2^8 colours, so entries 256 and 257 are zeroed while 258 keeps its old
  // value.
  FillBitfieldPalette(Pal.data(), 258, 3, 3, 2, 200);
  EXPECT_EQ(Pal[0].Color, 0xC8000000u);
  EXPECT_EQ(Pal[0b11100000].Color, 0xC8FF0000u);
  EXPECT_EQ(Pal[0b00011100].Color, 0xC800FF00u);
  EXPECT_EQ(Pal[0b00000010].Color, 0xC80000AAu);
  EXPECT_EQ(Pal[256].Color, 0u);  // beyond 2^8 colours: zeroed
  EXPECT_EQ(Pal[258].Color, 0xDEADBEEFu);

  // Alpha and blue of the first entry trade places: 0xC8000000 becomes 0x000000C8.
  SwapPaletteChannels(Pal.data(), 1, ChannelAlpha, ChannelBlue);
  EXPECT_EQ(Pal[0].Color, 0x000000C8u);
  // A null palette and channel index 7 both raise assertions.
  EXPECT_THROW(FillGrayPalette(nullptr, 4), EImagingAssertion);
  EXPECT_THROW(SwapPaletteChannels(Pal.data(), 1, 0, 7), EImagingAssertion);
}
