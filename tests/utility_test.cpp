/*
 * Unit tests for the imaging utility helpers and the error-message helpers, run under GoogleTest.
 * Each test feeds one family of helpers hand-picked inputs and checks the exact results:
 * checksums, mip and slice counts, mask matching, buffer fills and byte swaps, rectangle clipping,
 * rounding, UTF-8 decoding and message formatting. The clipping tests pair worked examples with a
 * sweep over extreme 32-bit values. The formatting tests write the shared format settings before
 * calling FormatText, so their results depend on that global state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Utility.h"
#include "PlatformLocale.h"

using namespace imaging;

TEST(Utility, Crc32OfCheckString) {
  // The running CRC starts at all ones and the caller applies the final inversion, so UpdateCrc32
  // only advances the register; 0xCBF43926 is the standard CRC-32 check value for these nine
  // digits.
  uint32_t Crc = 0xFFFFFFFF;
  UpdateCrc32(Crc, "123456789", 9);
  EXPECT_EQ(Crc ^ 0xFFFFFFFF, 0xCBF43926u);
}

TEST(Utility, MipMapAndSliceCounts) {
  // 256x64 gives 9 levels, so the count follows the larger side: 256 halves to 1 in 8 steps, plus
  // the base level. A zero side gives no levels at all.
  EXPECT_EQ(MipMapLevelCount(256, 64), 9);
  EXPECT_EQ(MipMapLevelCount(1, 1), 1);
  EXPECT_EQ(MipMapLevelCount(0, 8), 0);
  EXPECT_EQ(MipMapLevelCount(256, 256), 9);
  EXPECT_EQ(VolumeSliceCount(4, 3), 4 + 2 + 1);
  // Depth halves 4, 2, 1 and then stays at 1 for each remaining level, so five levels sum to
  // 4+2+1+1+1.
  EXPECT_EQ(VolumeSliceCount(4, 5), 4 + 2 + 1 + 1 + 1);
  EXPECT_EQ(VolumeSliceCount(1, 1), 1);
}

TEST(Utility, MaskMatching) {
  struct Case {
    const char *Name, *Mask;
    bool Match;
  } Cases[] = {
      {"tex.dds", "*.dds", true},      {"TEX.DDS", "*.dds", true},    {"tex.ddsx", "*.dds", false},
      {"anything", "", true},          {"a.bmp", "?.bmp", true},      {"ab.bmp", "?.bmp", false},
      {"a.dd", "*.dd?", true},         {"abc", "a**c", true},         {"abc", "a*b", false},
      {"image.tar.dds", "*.dds", true}, {"x", "*", true},             {"", "?", true},
  };
  // The cases show that matching ignores case, that an empty mask accepts any name, that
  // consecutive stars act as one, and that the mask must cover the whole name.
  for (const auto& C : Cases) EXPECT_EQ(MatchMask(C.Name, C.Mask), C.Match) << C.Name << " ~ " << C.Mask;
}

TEST(Utility, ExtensionWithoutDot) {
  EXPECT_EQ(ExtensionWithoutDot("*.bmp"), "bmp");
  EXPECT_EQ(ExtensionWithoutDot("a/b/tex.DDS"), "DDS");
  // A trailing dot yields "." rather than an empty result.
  EXPECT_EQ(ExtensionWithoutDot("name."), ".");
  EXPECT_EQ(ExtensionWithoutDot("noext"), "");
}

TEST(Utility, FillsWriteWholeGroupsThenTail) {
  for (int Count : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
    std::vector<uint8_t> B(12, 0xEE);
    FillLongWords(B.data(), Count, 0x44332211);
    const uint8_t Expect[4] = {0x11, 0x22, 0x33, 0x44};
    for (int I = 0; I < Count; ++I) {
      int Rest = Count % 4, Whole = Count - Rest;
      // Count is in bytes: whole four-byte groups come first, then the tail repeats the low two
      // bytes. For Count 7 this gives 11 22 33 44, then 11 22 11.
      uint8_t E = I < Whole ? Expect[I % 4] : Expect[(I - Whole) % 2];
      EXPECT_EQ(B[I], E) << "count " << Count << " byte " << I;
    }
    // The byte just past Count must keep its 0xEE, so no fill writes beyond the requested length.
    // Twelve bytes leave room for the largest count, 9.
    EXPECT_EQ(B[Count], 0xEE);
  }
  std::vector<uint8_t> W(8, 0);
  // Five bytes give two whole words and then the low byte 0xAA, and byte 5 stays zero.
  FillWords(W.data(), 5, 0xBBAA);
  EXPECT_EQ(std::vector<uint8_t>(W.begin(), W.begin() + 6), (std::vector<uint8_t>{0xAA, 0xBB, 0xAA, 0xBB, 0xAA, 0}));
  std::vector<uint8_t> Neg(4, 7);
  // Negative counts must leave the buffer untouched.
  FillBytes(Neg.data(), -3, 1);
  FillLongWords(Neg.data(), -3, 1);
  EXPECT_EQ(Neg, std::vector<uint8_t>(4, 7));
}

TEST(Utility, ByteSwaps) {
  uint8_t W[4] = {1, 2, 3, 4};
  // Counts are in units: two 16-bit words here, then one 32-bit word, which reverses 02 01 04 03
  // into 03 04 01 02.
  SwapWordBytes(W, 2);
  EXPECT_EQ(std::memcmp(W, "\x02\x01\x04\x03", 4), 0);
  SwapLongWordBytes(W, 1);
  EXPECT_EQ(std::memcmp(W, "\x03\x04\x01\x02", 4), 0);
}

TEST(Utility, ClipRectToBounds) {
  int32_t X = -3, Y = 5, W = 10, H = 10;
  // X=-3 loses three columns, giving X=0 and W=7. Y=5 with H=10 runs past the bottom edge at 8, so
  // H becomes 3.
  ClipRectToBounds(X, Y, W, H, Rect(0, 0, 8, 8));
  EXPECT_EQ(X, 0);
  EXPECT_EQ(W, 7);
  EXPECT_EQ(Y, 5);
  EXPECT_EQ(H, 3);
  X = 20, Y = 0, W = 4, H = 4;
  ClipRectToBounds(X, Y, W, H, Rect(0, 0, 8, 8));
  // A rectangle starting right of the clip comes back with zero width.
  EXPECT_EQ(W, 0);
}

TEST(Utility, ClipCopyRects) {
  // Destination left of the clip: the source start moves right with it.
  int32_t SX = 0, SY = 0, W = 10, H = 10, DX = -4, DY = 2;
  // Cutting 4 destination columns moves the source start to 4 and leaves W=6. DY=2 with the bottom
  // edge at 8 leaves H=6.
  ClipCopyRects(SX, SY, W, H, 10, 10, DX, DY, Rect(0, 0, 8, 8));
  EXPECT_EQ(SX, 4);
  EXPECT_EQ(DX, 0);
  EXPECT_EQ(W, 6);
  EXPECT_EQ(SY, 0);
  EXPECT_EQ(DY, 2);
  EXPECT_EQ(H, 6);
  // Negative source start.
  SX = -2, SY = 0, W = 5, H = 1, DX = 1, DY = 0;
  // Dropping the 2 negative source columns shifts the destination start from 1 to 3 and shrinks W
  // from 5 to 3.
  ClipCopyRects(SX, SY, W, H, 10, 10, DX, DY, Rect(0, 0, 100, 100));
  EXPECT_EQ(SX, 0);
  EXPECT_EQ(DX, 3);
  EXPECT_EQ(W, 3);
  // Both starts negative: source columns -5..4 land on -3..6, so the visible
  // source 0..4 goes to 2..6 and nothing lands before the clip rectangle.
  SX = -5, SY = 0, W = 10, H = 1, DX = -3, DY = 0;
  ClipCopyRects(SX, SY, W, H, 10, 10, DX, DY, Rect(0, 0, 100, 100));
  EXPECT_EQ(SX, 0);
  EXPECT_EQ(DX, 2);
  EXPECT_EQ(W, 5);
}

TEST(Utility, ClipStretchRectsKeepsTheRatio) {
  // 10 source pixels onto 20 destination pixels starting 4 left of the clip.
  int32_t SX = 0, SY = 0, SW = 10, SH = 10, DX = -4, DY = 0, DW = 20, DH = 20;
  // The scale is 2:1, so the 4 destination pixels cut on the left remove 2 source pixels. That
  // leaves DW=16 and SW=16/2=8.
  ClipStretchRects(SX, SY, SW, SH, 10, 10, DX, DY, DW, DH, Rect(0, 0, 100, 100));
  EXPECT_EQ(DX, 0);
  EXPECT_EQ(DW, 16);
  EXPECT_EQ(SX, 2);
  EXPECT_EQ(SW, 8);
  // Clipped on the right by the destination.
  SX = 0, SY = 0, SW = 10, SH = 10, DX = 0, DY = 0, DW = 20, DH = 20;
  // A clip right edge of 10 caps DW at 10, and the source is cut in proportion to 5.
  ClipStretchRects(SX, SY, SW, SH, 10, 10, DX, DY, DW, DH, Rect(0, 0, 10, 100));
  EXPECT_EQ(DW, 10);
  EXPECT_EQ(SW, 5);
}

// Callers pass rectangles straight from their own arguments: whatever the
// values, a clipped rectangle is either empty or inside both the source and
// the clip, never the product of a wrapped sum.
TEST(Utility, ClippersStayInsideForExtremeValues) {
  // The ends of the int32 range make start plus length overflow in 32-bit arithmetic. The checks
  // below therefore sum in int64_t, so the test itself cannot wrap.
  const int32_t Values[] = {INT32_MIN, INT32_MIN + 1, -1000000000, -7, 0, 3, 1000000000, INT32_MAX - 1, INT32_MAX};
  const TRect Clip = Rect(0, 0, 8, 6);
  const int32_t SrcW = 10, SrcH = 5;
  for (int32_t Start : Values)
    for (int32_t Length : Values)
      for (int32_t Dst : Values) {
        int32_t SX = Start, SY = 1, W = Length, H = 2, DX = Dst, DY = 0;
        ClipCopyRects(SX, SY, W, H, SrcW, SrcH, DX, DY, Clip);
        // Only non-empty results are checked, because an empty rectangle is an accepted outcome.
        if (W > 0 && H > 0) {
          EXPECT_TRUE(SX >= 0 && int64_t{SX} + W <= SrcW && DX >= 0 && int64_t{DX} + W <= Clip.Right)
              << "copy " << Start << " " << Length << " " << Dst << " -> " << SX << " " << W << " " << DX;
        }
        for (int32_t DstLength : Values) {
          int32_t TX = Start, TY = 1, TW = Length, TH = 2, EX = Dst, EY = 0, EW = DstLength, EH = 2;
          ClipStretchRects(TX, TY, TW, TH, SrcW, SrcH, EX, EY, EW, EH, Clip);
          // Stretch clipping rounds, so only the destination side is exact.
          if (TW > 0 && EW > 0 && TX >= 0 && int64_t{TX} + TW <= SrcW) {
            EXPECT_TRUE(EX >= 0 && int64_t{EX} + EW <= Clip.Right)
                << "stretch " << Start << " " << Length << " " << Dst << " " << DstLength;
          }
        }
        // This reuses the same start and length in one row of height 1, so only the horizontal
        // bounds are checked.
        int32_t X = Start, Y = 0, BW = Length, BH = 1;
        ClipRectToBounds(X, Y, BW, BH, Clip);
        if (BW > 0) {
          EXPECT_TRUE(X >= 0 && int64_t{X} + BW <= Clip.Right) << "bounds " << Start << " " << Length;
        }
      }
}

TEST(Utility, PowerOf) {
  // The zero-exponent and zero-base cases are compared exactly, while 2^3 gets a tolerance.
  EXPECT_EQ(PowerOf(5.0f, 0.0f), 1.0f);
  EXPECT_EQ(PowerOf(0.0f, 2.0f), 0.0f);
  EXPECT_NEAR(PowerOf(2.0f, 3.0f), 8.0f, 1e-5);
}

TEST(Utility, RoundEvenTiesToEven) {
  // Ties go to the even neighbour on both signs, so -0.5 gives 0 and -1.5 gives -2.
  EXPECT_EQ(RoundEven(0.5L), 0);
  EXPECT_EQ(RoundEven(1.5L), 2);
  EXPECT_EQ(RoundEven(2.5L), 2);
  EXPECT_EQ(RoundEven(-0.5L), 0);
  EXPECT_EQ(RoundEven(-1.5L), -2);
}

TEST(Utility, Utf8SequencesAndTheirBounds) {
  struct TCase {
    const char* What;
    std::string Bytes;
    int Length;
    uint32_t Code;
  };
  // Utf8SequenceAt returns the sequence length and sets Code, or returns 0 for any rejected
  // sequence. Code is compared only when a length is expected.
  const TCase Cases[] = {
      {"ascii", "A", 1, 0x41},
      {"control", "\x1B", 1, 0x1B},
      {"two bytes, smallest", "\xC2\x80", 2, 0x80},
      {"three bytes", "\xE2\x82\xAC", 3, 0x20AC},
      {"below the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"four bytes, largest", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"stray continuation byte", "\x80", 0, 0},
      {"overlong two bytes", "\xC1\xBF", 0, 0},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"no such lead byte", "\xFF", 0, 0},
      {"cut short", "\xE2\x82", 0, 0},
      {"ascii where a continuation belongs", "\xC3" "A", 0, 0},
  };
  for (const TCase& C : Cases) {
    uint32_t Code = 0;
    EXPECT_EQ(Utf8SequenceAt(C.Bytes, 0, Code), C.Length) << C.What;
    if (C.Length > 0) {
      EXPECT_EQ(Code, C.Code) << C.What;
    }
  }
  // Only the bytes of the text count, not what lies past its end.
  const std::string Text = "x\xE2\x82\xAC";
  uint32_t Code = 0;
  // The substring keeps only two of the three bytes after offset 1, so the sequence counts as cut
  // short even though the full text continues.
  EXPECT_EQ(Utf8SequenceAt(Text.substr(0, 3), 1, Code), 0);
  EXPECT_EQ(Utf8SequenceAt(Text, 1, Code), 3);

  // The escaping for terminals: invalid bytes and C0, DEL and C1 controls as
  // \xNN, valid characters kept.
  EXPECT_EQ(EscapeControlCharacters("a\x1B\x7F\xC2\x9B\xC3\xA9\xFF"), "a\\x1B\\x7F\\xC2\\x9B\xC3\xA9\\xFF");
}

TEST(ErrorMessages, FormatDirectives) {
  // FormatSettings exposes shared, writable separators, and setting them first keeps the %n
  // results independent of the locale.
  FormatSettings().ThousandSeparator = ',';
  FormatSettings().DecimalSeparator = '.';
  EXPECT_EQ(FormatText("W=%d H=%d F=%s", {int64_t(3), int64_t(-4), std::string("DXT1")}), "W=3 H=-4 F=DXT1");
  // %.0n groups thousands with the separator and prints no decimals, while %.2n keeps two
  // decimals.
  EXPECT_EQ(FormatText("%.0n B", {int64_t(1234567)}), "1,234,567 B");
  EXPECT_EQ(FormatText("%.2n KiB", {39.0}), "39.00 KiB");
  EXPECT_EQ(FormatText("100%% %s", {std::string("x")}), "100% x");
}

TEST(ErrorMessages, CaughtMessageIsAppendedAndEscaped) {
  try {
    try {
      throw std::runtime_error("inner 50% done");
    } catch (...) {
      // Raised inside a catch block, the message gets the caught exception's text appended after "
      // Exception Message: ". The 50% in that text is copied as is, not read as a directive.
      RaiseImageError("Error while loading images from file \"%s\" (file format: %s).",
                      {std::string("a.dds"), std::string("dds")});
    }
    FAIL();
  } catch (const EImagingError& E) {
    EXPECT_STREQ(E.what(),
                 "Error while loading images from file \"a.dds\" (file format: dds). Exception Message: inner 50% done");
  }
  try {
    // Raised outside any catch block, the message gets no suffix.
    RaiseImageError("Plain %d", {int64_t(7)});
  } catch (const EImagingError& E) {
    EXPECT_STREQ(E.what(), "Plain 7");
  }
}

TEST(ErrorMessages, AssertionNamesTheUnit) {
  try {
    // A false condition throws EImagingAssertion, which carries the unit name both in Unit() and
    // inside what().
    IMAGING_ASSERT(false, "ImagingFormats", "Width must be positive");
    FAIL();
  } catch (const EImagingAssertion& E) {
    EXPECT_EQ(E.Unit(), "ImagingFormats");
    EXPECT_NE(std::string(E.what()).find("ImagingFormats"), std::string::npos);
  }
}
