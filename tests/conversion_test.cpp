/*
 * Checks the library's bulk pixel conversion and colour reduction against exact bytes, round
 * trips, its own general path and single-pixel access, then a few small pixel helpers. Most tests
 * go through Convert, which works like an image operation: it allocates a zero-filled destination
 * and a palette sized by the destination's PaletteEntries, and returns that palette to the caller.
 * Results are compared as Hex strings so a failure prints readable byte dumps. The quantize mask
 * (option 128) is global state, so the one test that changes it keeps a QuantizeMaskGuard alive
 * for its whole body.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Imaging.h"
#include "Pixels.h"

using namespace imaging;

namespace {

using Bytes = std::vector<uint8_t>;

// Looks up a format's description and records a test failure, naming the format number, when the
// lookup returns null.
const TImageFormatInfo& Info(TImageFormat F) {
  const TImageFormatInfo* I = GetFormatInfo(F);
  EXPECT_NE(I, nullptr) << "format " << F;
  return *I;
}

// Converts the pixels in Src (whole pixels of SrcFormat) into a zero-filled
// block of DstFormat, as the image operations do.
Bytes Convert(const Bytes& Src, TImageFormat SrcFormat, TImageFormat DstFormat, const TColor32Rec* SrcPal = nullptr,
              std::vector<TColor32Rec>* DstPal = nullptr) {
  const TImageFormatInfo& SI = Info(SrcFormat);
  const TImageFormatInfo& DI = Info(DstFormat);
  // Integer division drops any trailing partial pixel: 8 bytes of ifR8G8B8 (3 bytes a pixel) give
  // N = 2 and the last 2 bytes are ignored.
  const int32_t N = static_cast<int32_t>(Src.size()) / SI.BytesPerPixel;
  Bytes Dst(static_cast<size_t>(N) * DI.BytesPerPixel, 0);
  // Destinations without a palette have PaletteEntries 0, so the vector is empty and ConvertPixels
  // gets nullptr; callers test the returned palette for emptiness the same way.
  std::vector<TColor32Rec> Pal(static_cast<size_t>(DI.PaletteEntries));
  ConvertPixels(Src.data(), Dst.data(), N, SI, DI, SrcPal, Pal.empty() ? nullptr : Pal.data());
  if (DstPal) *DstPal = Pal;
  return Dst;
}

// Copies the values' bytes in host memory order, so Raw<uint16_t>({0x1234}) is 34 12 on a
// little-endian host, which is the order the pixel formats are laid out in.
template <typename T>
Bytes Raw(std::initializer_list<T> Values) {
  Bytes B(Values.size() * sizeof(T));
  std::memcpy(B.data(), std::data(Values), B.size());
  return B;
}

// Each byte becomes two uppercase hex digits and a space; Buf holds those three characters plus
// the terminator.
std::string Hex(const Bytes& B) {
  std::string S;
  char Buf[4];
  for (uint8_t V : B) {
    std::snprintf(Buf, sizeof(Buf), "%02X ", V);
    S += Buf;
  }
  return S;
}

// Sets the fields by name, so callers never depend on the member order of TColor32Rec.
TColor32Rec Argb(uint8_t A, uint8_t R, uint8_t G, uint8_t B) {
  TColor32Rec C;
  C.A = A, C.R = R, C.G = G, C.B = B;
  return C;
}

const float NaN = std::numeric_limits<float>::quiet_NaN();

// One pixel (or a few) with known values into another format. Bytes are in
// memory order: B, G, R, A for the channel formats.
struct PairCase {
  // What labels the case in SCOPED_TRACE; In and Out are whole pixels of Src and Dst as raw bytes.
  const char* What;
  TImageFormat Src;
  Bytes In;
  TImageFormat Dst;
  Bytes Out;
};

// Worked examples: into a4r4g4b4 the top nibbles of A 0x78, R 0x56, G 0x34, B 0x12 pack as 0x7531;
// red 255 into gray8 is 0.299 x 255 = 76.2, rounded to 76; red 255 into gray16 is 0.299 x 65535 =
// 19594.97, rounded to 19595; 0x1234 into 8 bits truncates to 0x12.
TEST(Conversion, StatedValuesOfFormatPairs) {
  const PairCase Cases[] = {
      // 8-bit channel formats and the fourth byte of ifX8R8G8B8.
      {"rgb24 into argb: opaque", ifR8G8B8, {10, 20, 30}, ifA8R8G8B8, {10, 20, 30, 255}},
      {"rgb24 into xrgb: fourth byte stays 0", ifR8G8B8, {10, 20, 30}, ifX8R8G8B8, {10, 20, 30, 0}},
      {"argb into xrgb keeps alpha in the fourth byte", ifA8R8G8B8, {1, 2, 3, 77}, ifX8R8G8B8, {1, 2, 3, 77}},
      {"xrgb into argb: opaque", ifX8R8G8B8, {1, 2, 3, 99}, ifA8R8G8B8, {1, 2, 3, 255}},
      {"argb into rgb24", ifA8R8G8B8, {1, 2, 3, 4, 5, 6, 7, 8}, ifR8G8B8, {1, 2, 3, 5, 6, 7}},
      {"xrgb into rgb24", ifX8R8G8B8, {1, 2, 3, 4}, ifR8G8B8, {1, 2, 3}},
      // Bit-packed channels widen by a shift (x256), so full 5 bits read as 254.
      {"r5g6b5 white into argb", ifR5G6B5, Raw<uint16_t>({0xFFFF}), ifA8R8G8B8, {254, 254, 254, 255}},
      {"a1r5g5b5 alpha only into argb", ifA1R5G5B5, Raw<uint16_t>({0x8000}), ifA8R8G8B8, {0, 0, 0, 254}},
      {"argb into r5g6b5 keeps the top bits", ifA8R8G8B8, {0xFF, 0x84, 0x0F, 0x00}, ifR5G6B5,
       Raw<uint16_t>({(0x0F >> 3) << 11 | (0x84 >> 2) << 5 | (0xFF >> 3)})},
      {"argb into a4r4g4b4", ifA8R8G8B8, {0x12, 0x34, 0x56, 0x78}, ifA4R4G4B4, Raw<uint16_t>({0x7531})},
      // 8 <-> 16 bits scale by 257 and back with truncation.
      {"argb into a16r16g16b16", ifA8R8G8B8, {0x12, 0x34, 0x56, 0xFF}, ifA16R16G16B16,
       Raw<uint16_t>({0x1212, 0x3434, 0x5656, 0xFFFF})},
      {"a16r16g16b16 into argb", ifA16R16G16B16, Raw<uint16_t>({0x1234, 0xFFFF, 0x0101, 0x00FF}), ifA8R8G8B8,
       {0x12, 0xFF, 0x01, 0x00}},
      {"rgb24 into b16g16r16 swaps red and blue", ifR8G8B8, {1, 2, 3}, ifB16G16R16,
       Raw<uint16_t>({0x0303, 0x0202, 0x0101})},
      // Gray.
      {"rgb24 red into gray8", ifR8G8B8, {0, 0, 255}, ifGray8, {76}},
      {"rgb24 white into gray8", ifR8G8B8, {255, 255, 255}, ifGray8, {255}},
      {"rgb24 green into gray8 rounds", ifR8G8B8, {0, 255, 0}, ifGray8, {150}},
      {"argb green into gray8 rounds", ifA8R8G8B8, {0, 255, 0, 7}, ifGray8, {150}},
      // Into ifA8Gray8 the gray is rounded at 16 bits and truncated to 8.
      {"rgb24 green into a8gray8", ifR8G8B8, {0, 255, 0}, ifA8Gray8, {149, 255}},
      {"argb green into a8gray8 keeps alpha", ifA8R8G8B8, {0, 255, 0, 7}, ifA8Gray8, {149, 7}},
      {"xrgb into a8gray8 is opaque", ifX8R8G8B8, {0, 255, 0, 7}, ifA8Gray8, {149, 255}},
      {"argb red into gray16", ifA8R8G8B8, {0, 0, 255, 0}, ifGray16, Raw<uint16_t>({19595})},
      {"argb into a16gray16 keeps alpha", ifA8R8G8B8, {0, 0, 0, 0x80}, ifA16Gray16, Raw<uint16_t>({0, 0x8080})},
      {"gray8 into gray16 shifts: 255 is 65280", ifGray8, {255}, ifGray16, Raw<uint16_t>({65280})},
      {"a8gray8 into gray16 scales: 255 is 65535", ifA8Gray8, {255, 10}, ifGray16, Raw<uint16_t>({65535})},
      {"gray16 into gray8 shifts", ifGray16, Raw<uint16_t>({0xABFF}), ifGray8, {0xAB}},
      {"gray8 into gray32", ifGray8, {0x80}, ifGray32, Raw<uint32_t>({0x80800000u})},
      {"gray64 into gray16", ifGray64, Raw<uint64_t>({0x123456789ABCDEF0ull}), ifGray16, Raw<uint16_t>({0x1234})},
      {"gray8 into a8gray8", ifGray8, {9}, ifA8Gray8, {9, 255}},
      {"a8gray8 into gray8", ifA8Gray8, {9, 3}, ifGray8, {9}},
      {"gray8 into argb", ifGray8, {100}, ifA8R8G8B8, {100, 100, 100, 255}},
      {"gray8 into xrgb: fourth byte stays 0", ifGray8, {100}, ifX8R8G8B8, {100, 100, 100, 0}},
      {"gray8 into rgb24", ifGray8, {100}, ifR8G8B8, {100, 100, 100}},
      {"a8gray8 into xrgb writes alpha", ifA8Gray8, {100, 50}, ifX8R8G8B8, {100, 100, 100, 50}},
      {"a8gray8 into argb", ifA8Gray8, {100, 50}, ifA8R8G8B8, {100, 100, 100, 50}},
      {"gray16 into r5g6b5", ifGray16, Raw<uint16_t>({0xFFFF}), ifR5G6B5, Raw<uint16_t>({0xFFFF})},
      // Floating point: clamped to 0..1, NaN to 0, rounded at 16 bits.
      {"float rgba out of range", ifA32B32G32R32F, Raw<float>({1.5f, -0.2f, 0.5f, 1.0f}), ifA8R8G8B8,
       {127, 0, 255, 255}},
      {"float NaN clamps to 0", ifA32R32G32B32F, Raw<float>({NaN, 1.0f, 0.25f, NaN}), ifA8R8G8B8, {0, 255, 63, 0}},
      {"float infinities clamp", ifA32R32G32B32F,
       Raw<float>({std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 0, 1}),
       ifA8R8G8B8, {255, 0, 0, 255}},
      // One float channel is a gray level, into gray without the weights
      // (which would round this value up to 1065).
      {"r32f is gray and opaque", ifR32F, Raw<float>({0.5f}), ifA8R8G8B8, {127, 127, 127, 255}},
      {"r32f into gray16 is its own level", ifR32F, Raw<float>({0.016243229f}), ifGray16, Raw<uint16_t>({1064})},
      {"r32f into rgb16 is the same level", ifR32F, Raw<float>({0.016243229f}), ifR16G16B16,
       Raw<uint16_t>({1064, 1064, 1064})},
      {"r16f is gray", ifR16F, Raw<uint16_t>({0x3C00}), ifR8G8B8, {255, 255, 255}},
      {"colour into r32f keeps its brightness", ifR8G8B8, {0, 0, 255}, ifR32F,
       Raw<float>({float(static_cast<long double>(0.299f) * (65535 * Inv65535))})},
      {"half floats into argb", ifA16R16G16B16F, Raw<uint16_t>({0x3C00, 0x3800, 0x0000, 0x3C00}), ifA8R8G8B8,
       {255, 127, 0, 255}},
      {"float white into gray8", ifA32R32G32B32F, Raw<float>({1, 1, 1, 1}), ifGray8, {255}},
      {"float NaN into a16gray16", ifA32R32G32B32F, Raw<float>({NaN, NaN, NaN, NaN}), ifA16Gray16,
       Raw<uint16_t>({0, 0})},
      {"float into float is not clamped", ifA32R32G32B32F, Raw<float>({2.0f, -1.0f, 0.5f, 1.0f}), ifA32B32G32R32F,
       Raw<float>({0.5f, -1.0f, 2.0f, 1.0f})},
      {"float into half", ifA32R32G32B32F, Raw<float>({1.0f, 2.0f, 0.5f, 0.0f}), ifA16R16G16B16F,
       Raw<uint16_t>({0x3C00, 0x4000, 0x3800, 0x0000})},
      {"argb into float", ifA8R8G8B8, {0, 255, 0, 255}, ifA32R32G32B32F,
       Raw<float>({0.0f, 65535 * Inv65535, 0.0f, 65535 * Inv65535})},
      {"gray8 into float", ifGray8, {0}, ifA32R32G32B32F, Raw<float>({0, 0, 0, 65535 * Inv65535})},
  };
  // The trace label names the failing case, since every case shares the single assertion below.
  for (const PairCase& C : Cases) {
    SCOPED_TRACE(C.What);
    const Bytes Out = Convert(C.In, C.Src, C.Dst);
    EXPECT_EQ(Hex(Out), Hex(C.Out));
  }
}

// Indexed sources: palette entries widen by a shift of 8 except on the
// direct 8-bit paths.
TEST(Conversion, IndexedSourceUsesPaletteRules) {
  // Unused entries are opaque black; entry 0 is white, 1 red and 2 half-transparent green.
  std::vector<TColor32Rec> Pal(256, Argb(255, 0, 0, 0));
  Pal[0] = Argb(255, 255, 255, 255);
  Pal[1] = Argb(255, 255, 0, 0);
  Pal[2] = Argb(128, 0, 255, 0);
  // Four indexed pixels, using entry 1 twice so a repeated index is covered.
  const Bytes Pixels = {0, 1, 2, 1};

  struct Case {
    TImageFormat Dst;
    Bytes Out;
  } Cases[] = {
      {ifA8R8G8B8, {255, 255, 255, 255, 0, 0, 255, 255, 0, 255, 0, 128, 0, 0, 255, 255}},
      {ifR8G8B8, {255, 255, 255, 0, 0, 255, 0, 255, 0, 0, 0, 255}},
      // x256 then x255 div 65535: 255 becomes 254.
      {ifX8R8G8B8, {254, 254, 254, 254, 0, 0, 254, 254, 0, 254, 0, 127, 0, 0, 254, 254}},
      {ifGray8, {255, 76, 150, 76}},
      {ifA8Gray8, {255, 254, 76, 254, 150, 127, 76, 254}},
      {ifA16R16G16B16, Raw<uint16_t>({0xFF00, 0xFF00, 0xFF00, 0xFF00, 0, 0, 0xFF00, 0xFF00, 0, 0xFF00, 0, 0x8000, 0, 0,
                                      0xFF00, 0xFF00})},
  };
  // Worked example for ifX8R8G8B8: entry 255 widens to 255 x 256 = 65280, and 65280 x 255 / 65535
  // = 254.0 gives 254; alpha 128 becomes 32768 x 255 / 65535 = 127.5, truncated to 127.
  for (const Case& C : Cases) {
    EXPECT_EQ(Hex(Convert(Pixels, ifIndex8, C.Dst, Pal.data())), Hex(C.Out)) << "into format " << C.Dst;
  }

  // Into float the palette byte is divided by 255 without the x256 widening, so the green and
  // alpha channels come out as exact multiples of Inv255.
  const Bytes F = Convert({2}, ifIndex8, ifA32R32G32B32F, Pal.data());
  float Out[4];
  std::memcpy(Out, F.data(), sizeof(Out));
  EXPECT_EQ(Out[0], 0.0f);
  EXPECT_EQ(Out[1], 255 * Inv255);
  EXPECT_EQ(Out[3], 128 * Inv255);

  // Indexed into indexed keeps the indices unchanged and copies all 256 source entries into the
  // destination palette, compared here byte for byte.
  std::vector<TColor32Rec> DstPal;
  EXPECT_EQ(Convert(Pixels, ifIndex8, ifIndex8, Pal.data(), &DstPal), Pixels);
  EXPECT_EQ(std::memcmp(DstPal.data(), Pal.data(), 256 * 4), 0);
}

TEST(Conversion, GrayIntoIndexedUsesGrayRamp) {
  std::vector<TColor32Rec> Pal;
  EXPECT_EQ(Convert(Raw<uint16_t>({0x0000, 0x7FFF, 0xABCD, 0xFFFF}), ifGray16, ifIndex8, nullptr, &Pal),
            Bytes({0x00, 0x7F, 0xAB, 0xFF}));
  ASSERT_EQ(Pal.size(), 256u);
  for (int I = 0; I < 256; ++I) ASSERT_EQ(Pal[I].Color, Argb(255, I, I, I).Color) << I;
  // Gray8 indices are the levels themselves; for ifA8Gray8 only the first byte of each two-byte
  // pixel is kept, so {7, 1} and {200, 2} give 7 and 200.
  EXPECT_EQ(Convert({0, 7, 255}, ifGray8, ifIndex8), Bytes({0, 7, 255}));
  EXPECT_EQ(Convert({7, 1, 200, 2}, ifA8Gray8, ifIndex8), Bytes({7, 200}));
}

// Known colours through every family and back: lossless wherever the middle
// format holds 8 bits per channel, alpha lost where it has none.
TEST(Conversion, RoundTripsThroughEveryFamily) {
  // Five ARGB pixels in B, G, R, A memory order, with the extremes, values either side of 0x80 and
  // a fully transparent pixel.
  const Bytes Colors = {0, 0, 0, 255,      255, 255, 255, 255, 0x12, 0x34, 0x56, 0x78,
                        0xFE, 0x01, 0x80, 0, 0x7F, 0x80, 0x81, 0xC0};
  // Pixels whose three colour channels are equal, so a gray middle format can hold them with only
  // alpha at risk.
  const Bytes Grays = {0, 0, 0, 255, 255, 255, 255, 255, 0x80, 0x80, 0x80, 0x40, 0x01, 0x01, 0x01, 0xFE};
  struct Case {
    TImageFormat Via;
    // Refers to Colors or Grays above, which outlive the case table.
    const Bytes& Image;
  } Cases[] = {
      {ifR8G8B8, Colors},        {ifX8R8G8B8, Colors},       {ifR16G16B16, Colors},
      {ifB16G16R16, Colors},     {ifA16R16G16B16, Colors},   {ifA16B16G16R16, Colors},
      {ifA32R32G32B32F, Colors}, {ifA32B32G32R32F, Colors},  {ifIndex8, Colors},
      {ifGray8, Grays},          {ifA8Gray8, Grays},         {ifGray16, Grays},
      {ifGray32, Grays},         {ifGray64, Grays},          {ifA16Gray16, Grays},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Via);
    const TImageFormatInfo& Via = Info(C.Via);
    std::vector<TColor32Rec> Pal;
    // Only ifIndex8 gives a non-empty palette here; the way back then reads the middle image
    // through that palette.
    const Bytes Middle = Convert(C.Image, ifA8R8G8B8, C.Via, nullptr, &Pal);
    const Bytes Back = Convert(Middle, C.Via, ifA8R8G8B8, Pal.empty() ? nullptr : Pal.data());
    Bytes Expected = C.Image;
    // A middle format without alpha comes back opaque, so every fourth byte, starting at index 3,
    // of the expectation becomes 255.
    if (!Via.HasAlphaChannel)
      for (size_t I = 3; I < Expected.size(); I += 4) Expected[I] = 255;
    EXPECT_EQ(Hex(Back), Hex(Expected));
  }
}

// The fast loops into the 8-bit formats must agree with the general family
// rules taken pixel by pixel.
TEST(Conversion, FastPathsMatchGeneralPath) {
  // The float and half sources exercise the clamping and rounding paths into the 8-bit
  // destinations.
  const TImageFormat Sources[] = {ifA8R8G8B8,      ifR8G8B8,        ifX8R8G8B8,      ifGray8,
                                   ifA8Gray8,       ifGray16,        ifA32R32G32B32F, ifA32B32G32R32F,
                                   ifA16R16G16B16F, ifA16B16G16R16F};
  // ifGray16 is included with the 8-bit destinations and gets its own gray rules in the reference
  // below.
  const TImageFormat Eight[] = {ifA8R8G8B8, ifR8G8B8, ifX8R8G8B8, ifGray8, ifA8Gray8, ifGray16};
  // 512 bytes of noise cover 64 pixels of the widest non-float source; each byte is the top byte
  // of a linear congruential generator step.
  Bytes Noise(4 * 64 * 2);
  uint32_t Seed = 12345;
  for (uint8_t& B : Noise) B = static_cast<uint8_t>((Seed = Seed * 1103515245 + 12345) >> 24);
  // Floats spread over -0.5..1.5 with a NaN and both infinities; halves
  // likewise, so clamping and rounding are both exercised.
  Bytes Floats(16 * 64), Halves(8 * 64);
  for (int I = 0; I < 4 * 64; ++I) {
    // (Seed >> 8) lies in 0 .. 2^24 - 1, and dividing by 2^23 then subtracting 0.5 spreads the
    // values over -0.5 .. 1.5.
    float V = static_cast<float>((Seed = Seed * 1103515245 + 12345) >> 8) / 8388608.0f - 0.5f;
    if (I == 5) V = NaN;
    if (I == 9) V = std::numeric_limits<float>::infinity();
    if (I == 14) V = -std::numeric_limits<float>::infinity();
    std::memcpy(Floats.data() + I * 4, &V, 4);
    // Halves come from the same values, so both float widths see the same special values.
    const uint16_t H = SingleToHalf(V);
    std::memcpy(Halves.data() + I * 2, &H, 2);
  }
  for (TImageFormat S : Sources)
    for (TImageFormat D : Eight) {
      if (S == D) continue;
      const TImageFormatInfo& SI = Info(S);
      const TImageFormatInfo& DI = Info(D);
      // 16-byte floating-point pixels come from Floats and other floating-point pixels from
      // Halves; every other source takes the noise.
      const Bytes& Pool = SI.IsFloatingPoint ? (SI.BytesPerPixel == 16 ? Floats : Halves) : Noise;
      const Bytes In(Pool.begin(), Pool.begin() + 64 * SI.BytesPerPixel);
      const Bytes Fast = Convert(In, S, D);
      // Reference: the family rules, computed from the readers and writers.
      Bytes Ref(64 * static_cast<size_t>(DI.BytesPerPixel), 0);
      for (int I = 0; I < 64; ++I) {
        const uint8_t* P = In.data() + I * SI.BytesPerPixel;
        uint8_t* Q = Ref.data() + I * DI.BytesPerPixel;
        if (SI.IsFloatingPoint) {
          TColorFPRec F = ReadFloatPixel(P, &SI);
          uint16_t W[4];
          for (int C = 0; C < 4; ++C) {
            // NaN becomes 0 and every other value is clamped to 0..1 before being rounded at 16
            // bits, matching the stated float cases.
            const float V = std::isnan(F.Channels[C]) ? 0.0f : std::clamp(F.Channels[C], 0.0f, 1.0f);
            F.Channels[C] = V;
            W[C] = static_cast<uint16_t>(std::nearbyint(static_cast<long double>(V) * 65535));
          }
          if (DI.HasGrayChannel) {
            const long double G = static_cast<long double>(GrayWeightR) * F.R +
                                  static_cast<long double>(GrayWeightG) * F.G +
                                  static_cast<long double>(GrayWeightB) * F.B;
            // The gray uses the clamped float channels at extended precision; its 16-bit level
            // goes into the top 16 bits of the 64-bit gray that WriteGrayPixel takes.
            WriteGrayPixel(Q, &DI, static_cast<uint64_t>(std::nearbyint(G * 65535)) << 48, W[3]);
          } else {
            WriteChannelPixel(Q, &DI, TColorWordRec{{{W[0], W[1], W[2], W[3]}}});
          }
        } else if (SI.HasGrayChannel) {
          uint64_t G;
          uint16_t A;
          ReadGrayPixel(P, &SI, G, A);
          if (DI.HasGrayChannel) {
            // Gray8 into gray16 is a plain shift, so the byte is placed at the top of the 16-bit
            // level instead of being scaled.
            if (S == ifGray8 && D == ifGray16) G = static_cast<uint64_t>(P[0]) << 56;
            // P[1] is the high byte of the little-endian gray16 word; scaling it by 257 makes the
            // writer's truncation give exactly that byte, as the gray16 into gray8 case states.
            if (S == ifGray16 && D == ifGray8) G = static_cast<uint64_t>(P[1]) * 257 << 48;
            WriteGrayPixel(Q, &DI, G, A);
          } else {
            TColorWordRec W;
            // The top 16 bits of the gray feed all three colour channels.
            W.B = W.G = W.R = static_cast<uint16_t>(G >> 48);
            W.A = A;
            WriteChannelPixel(Q, &DI, W);
            // Gray8 into a four-byte format without alpha leaves the fourth byte 0, as in the
            // stated gray8 into xrgb case.
            if (S == ifGray8 && !DI.HasAlphaChannel && DI.BytesPerPixel == 4) Q[3] = 0;
          }
        } else {
          TColorWordRec W = ReadChannelPixel(P, &SI);
          if (DI.HasGrayChannel) {
            if (D == ifGray8) {
              // Only ifA8R8G8B8, ifR8G8B8 and ifX8R8G8B8 reach this branch, so P[0], P[1] and P[2]
              // are their 8-bit B, G and R bytes, weighted and rounded directly at 8 bits.
              Q[0] = static_cast<uint8_t>(std::nearbyint(static_cast<long double>(GrayWeightR) * P[2] +
                                                         static_cast<long double>(GrayWeightG) * P[1] +
                                                         static_cast<long double>(GrayWeightB) * P[0]));
            } else {
              // Every other gray destination weights the 16-bit channels, and the rounded level
              // goes into the top 16 bits.
              const long double G = static_cast<long double>(GrayWeightR) * W.R +
                                    static_cast<long double>(GrayWeightG) * W.G +
                                    static_cast<long double>(GrayWeightB) * W.B;
              WriteGrayPixel(Q, &DI, static_cast<uint64_t>(std::nearbyint(G)) << 48, W.A);
            }
          } else {
            WriteChannelPixel(Q, &DI, W);
            // rgb24 into xrgb leaves the fourth byte 0, as the stated case says.
            if (S == ifR8G8B8 && D == ifX8R8G8B8) Q[3] = 0;
          }
        }
      }
      EXPECT_EQ(Hex(Fast), Hex(Ref)) << "format " << S << " into " << D;
    }
}

// Every pair of ordinary formats: the bulk conversion must agree with going
// through 8-bit single-pixel access, up to the rounding differences between
// the two routes (x256 widening of palettes and bit-packed channels, gray
// rounded at 16 rather than 8 bits, half precision). The channel values stay
// clear of the boundaries of 1- to 6-bit fields, so a one-step rounding
// difference can never flip a bit-packed field.
TEST(Conversion, EveryOrdinaryPairAgreesWithPixelAccess) {
  // Black, white and three mixes whose values are listed in the comment above as staying clear of
  // the bit-field boundaries.
  const TColor32Rec Colors[] = {Argb(255, 0, 0, 0), Argb(255, 255, 255, 255), Argb(0x45, 0xB6, 0x6A, 0x29),
                                Argb(0xB6, 0x29, 0xD5, 0x45), Argb(0x6A, 0xD5, 0x45, 0xB6)};
  constexpr int N = 5;
  std::vector<TImageFormat> Formats;
  // Keeps each format number whose description exists, reports that same number and is not
  // special; the count is then pinned, so a format added or removed fails at once.
  for (int32_t F = 0; F <= kImageFormatMax; ++F) {
    const TImageFormatInfo* I = GetFormatInfo(static_cast<TImageFormat>(F));
    if (I && I->Format == F && !I->IsSpecial) Formats.push_back(static_cast<TImageFormat>(F));
  }
  ASSERT_EQ(Formats.size(), 27u);
  std::vector<TColor32Rec> SrcPal(256);
  std::copy(std::begin(Colors), std::end(Colors), SrcPal.begin());

  for (TImageFormat S : Formats) {
    const TImageFormatInfo& SI = Info(S);
    Bytes Src(static_cast<size_t>(N) * SI.BytesPerPixel);
    for (int I = 0; I < N; ++I) {
      if (SI.IsIndexed)
        Src[I] = static_cast<uint8_t>(I);
      else
        SI.SetPixel32(Src.data() + I * SI.BytesPerPixel, &SI, nullptr, Colors[I]);
    }
    for (TImageFormat D : Formats) {
      const TImageFormatInfo& DI = Info(D);
      // Indexed destinations are skipped, since their palette comes from colour reduction rather
      // than a per-pixel rule.
      if (D == S || DI.IsIndexed) continue;
      const Bytes Out = Convert(Src, S, D, SrcPal.data());
      // Between two bit-packed formats the source's values themselves sit on
      // field boundaries, so allow one step of the destination field.
      int Tolerance[4] = {2, 2, 2, 2};
      if (SI.UsePixelFormat && DI.UsePixelFormat) {
        const TPixelFormatInfo& P = *DI.PixelFormat;
        const uint8_t Bits[4] = {P.BBitCount, P.GBitCount, P.RBitCount, P.ABitCount};
        // One step of a destination field is 256 >> bits in 8-bit terms: a 5-bit field allows 2 +
        // 8 = 10, a 6-bit field 2 + 4 = 6.
        for (int C = 0; C < 4; ++C) Tolerance[C] += 256 >> Bits[C];
      }
      for (int I = 0; I < N; ++I) {
        const TColor32Rec Read = SI.GetPixel32(Src.data() + I * SI.BytesPerPixel, &SI, SrcPal.data());
        Bytes Single(static_cast<size_t>(DI.BytesPerPixel));
        // Want passes through the destination's own writer and reader, so both sides are compared
        // after the same destination quantization.
        DI.SetPixel32(Single.data(), &DI, nullptr, Read);
        const TColor32Rec Want = DI.GetPixel32(Single.data(), &DI, nullptr);
        const TColor32Rec Got = DI.GetPixel32(Out.data() + I * DI.BytesPerPixel, &DI, nullptr);
        for (int C = 0; C < 4; ++C)
          ASSERT_LE(std::abs(Got.Channels[C] - Want.Channels[C]), Tolerance[C])
              << "format " << S << " into " << D << ", colour " << I << ", channel " << C;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Colour reduction

// Restores option 128 however the test ends.
struct QuantizeMaskGuard {
  // Read once, when the guard is built; the destructor writes it back.
  int32_t Saved = GetOptionValue(OptionQuantizeMask);
  ~QuantizeMaskGuard() { SetOptionValue(OptionQuantizeMask, Saved); }
};

// Lays colours out in ifA8R8G8B8 memory order, B, G, R, A.
Bytes ArgbPixels(std::initializer_list<TColor32Rec> Colors) {
  Bytes B;
  for (const TColor32Rec& C : Colors) B.insert(B.end(), {C.B, C.G, C.R, C.A});
  return B;
}

// Y occurs three times, Z twice and X once, so the entries come out Y, Z, X; the fully transparent
// Z still gets its own entry, and every unused entry is 0xFF000000.
TEST(ColorReduction, FewColoursBecomePaletteOrderedByCount) {
  const TColor32Rec X = Argb(255, 10, 20, 30), Y = Argb(128, 200, 100, 0), Z = Argb(0, 1, 2, 3);
  std::vector<TColor32Rec> Pal;
  const Bytes Indices = Convert(ArgbPixels({X, Y, Z, Y, Z, Y}), ifA8R8G8B8, ifIndex8, nullptr, &Pal);
  ASSERT_EQ(Pal.size(), 256u);
  EXPECT_EQ(Pal[0].Color, Y.Color);
  EXPECT_EQ(Pal[1].Color, Z.Color);
  EXPECT_EQ(Pal[2].Color, X.Color);
  for (int I = 3; I < 256; ++I) ASSERT_EQ(Pal[I].Color, 0xFF000000u) << I;
  EXPECT_EQ(Indices, Bytes({2, 0, 1, 0, 1, 0}));
}

// With mask 0xF0 (option 128, read inside ConvertImageData) two colours that
// differ only in their low bits share a palette entry.
TEST(ColorReduction, ChannelMaskMergesColours) {
  // Declared before the option is changed, so an early return from a failing ASSERT still restores
  // it.
  QuantizeMaskGuard Guard;
  TImageData Image;
  ASSERT_TRUE(AllocImageData(3, 1, ifA8R8G8B8, Image));
  const Bytes Pixels =
      ArgbPixels({Argb(255, 0x12, 0x34, 0x56), Argb(255, 0x1E, 0x3F, 0x50), Argb(255, 0x80, 0x80, 0x80)});
  std::memcpy(Image.Bits, Pixels.data(), Pixels.size());
  // With 0xF0, 0x12 0x34 0x56 and 0x1E 0x3F 0x50 both become 0x10 0x30 0x50, while 0x80 stays
  // apart; alpha 255 masks to 0xF0.
  ASSERT_TRUE(SetOptionValue(OptionQuantizeMask, 0xF0));
  ASSERT_TRUE(ConvertImageData(Image, ifIndex8));
  ASSERT_EQ(Image.Format, ifIndex8);
  ASSERT_NE(Image.Palette, nullptr);
  const uint8_t* Idx = static_cast<const uint8_t*>(Image.Bits);
  EXPECT_EQ(Idx[0], Idx[1]);
  EXPECT_NE(Idx[0], Idx[2]);
  // Palette entries are the masked colours, alpha included.
  EXPECT_EQ(Image.Palette[Idx[0]].Color, Argb(0xF0, 0x10, 0x30, 0x50).Color);
  EXPECT_EQ(Image.Palette[Idx[2]].Color, Argb(0xF0, 0x80, 0x80, 0x80).Color);
  // Frees the pixel and palette memory that AllocImageData and ConvertImageData set up.
  DisposeImageData(Image);
}

TEST(ColorReduction, MedianCutSplitsWidestWeightedRange) {
  const TImageFormatInfo& SI = Info(ifA8R8G8B8);
  const TImageFormatInfo& DI = Info(ifIndex8);
  // Runs every reduction step in one call with ReduceAll into a palette of MaxColors entries and
  // returns the indices.
  auto Reduce = [&](const Bytes& Src, int32_t MaxColors, std::vector<TColor32Rec>& Pal) {
    Bytes Dst(Src.size() / 4);
    Pal.assign(static_cast<size_t>(MaxColors), TColor32Rec{});
    ReduceToPalette(static_cast<int32_t>(Dst.size()), Src.data(), Dst.data(), SI, DI, MaxColors, 255, Pal.data(),
                    ReduceAll);
    return Dst;
  };
  std::vector<TColor32Rec> Pal;
  // Red spans 0..250: cut at 125; representatives are truncated averages.
  const TColor32Rec K = Argb(255, 0, 0, 0), R10 = Argb(255, 10, 0, 0), R200 = Argb(255, 200, 0, 0),
                    R250 = Argb(255, 250, 0, 0);
  EXPECT_EQ(Reduce(ArgbPixels({K, K, K, R10, R200, R250, R250}), 2, Pal), Bytes({0, 0, 0, 0, 1, 1, 1}));
  // Box averages truncate: (0 + 0 + 0 + 10) / 4 = 2.5 gives 2, and (200 + 250 + 250) / 3 = 233.3
  // gives 233.
  EXPECT_EQ(Pal[0].Color, Argb(255, 2, 0, 0).Color);
  EXPECT_EQ(Pal[1].Color, Argb(255, 233, 0, 0).Color);

  // Green range 100 weighs 120200, red range 190 only 116280: the cut is in
  // green, so the two colours without green share a box.
  const TColor32Rec C1 = Argb(255, 0, 0, 0), C2 = Argb(255, 190, 0, 0), C3 = Argb(255, 0, 100, 0);
  const Bytes Idx = Reduce(ArgbPixels({C1, C2, C3, C3, C3}), 2, Pal);
  EXPECT_EQ(Idx[0], Idx[1]);
  EXPECT_NE(Idx[0], Idx[2]);
  EXPECT_EQ(Pal[Idx[2]].Color, C3.Color);
  // The shared box holds reds 0 and 190, averaging 95.
  EXPECT_EQ(Pal[Idx[0]].Color, Argb(255, 95, 0, 0).Color);

  // MaxColors below 2 still yields two entries.
  Pal.assign(2, TColor32Rec{});
  // The palette has room for the two entries written even though MaxColors is 1.
  Bytes Dst(5);
  const Bytes Src = ArgbPixels({C1, C2, C3, C3, C3});
  ReduceToPalette(5, Src.data(), Dst.data(), SI, DI, 1, 255, Pal.data(), ReduceAll);
  EXPECT_NE(Pal[0].Color, Pal[1].Color);
}

// Colours counted over two images make one palette that both images map to.
TEST(ColorReduction, ActionsRunSeparatelyShareOnePalette) {
  const TImageFormatInfo& SI = Info(ifA8R8G8B8);
  const TImageFormatInfo& DI = Info(ifIndex8);
  const TColor32Rec Red = Argb(255, 255, 0, 0), Blue = Argb(255, 0, 0, 255), Green = Argb(255, 0, 255, 0);
  const Bytes First = ArgbPixels({Red, Red, Blue}), Second = ArgbPixels({Green, Green, Green, Green});
  std::vector<TColor32Rec> Pal(16);
  // The first call clears the table and counts First, the second adds Second's counts; null
  // pointers stand where a step uses neither destination nor palette.
  ReduceToPalette(3, First.data(), nullptr, SI, DI, 16, 255, nullptr, ReduceClearTable | ReduceAddColors);
  ReduceToPalette(4, Second.data(), nullptr, SI, DI, 16, 255, nullptr, ReduceAddColors);
  // From the counts Green 4, Red 2 and Blue 1 the palette comes out in that order.
  ReduceToPalette(0, nullptr, nullptr, SI, DI, 16, 255, Pal.data(), ReduceMakePalette);
  EXPECT_EQ(Pal[0].Color, Green.Color);
  EXPECT_EQ(Pal[1].Color, Red.Color);
  EXPECT_EQ(Pal[2].Color, Blue.Color);
  Bytes Idx1(3), Idx2(4);
  // Mapping uses the palette the earlier calls left in the table, so no palette pointer is passed.
  ReduceToPalette(3, First.data(), Idx1.data(), SI, DI, 16, 255, nullptr, ReduceMapPixels);
  ReduceToPalette(4, Second.data(), Idx2.data(), SI, DI, 16, 255, nullptr, ReduceMapPixels);
  EXPECT_EQ(Idx1, Bytes({1, 1, 2}));
  EXPECT_EQ(Idx2, Bytes({0, 0, 0, 0}));
  // Building the palette emptied the table: a new palette from nothing
  // leaves the given palette alone.
  std::vector<TColor32Rec> Untouched(16, Argb(1, 2, 3, 4));
  ReduceToPalette(0, nullptr, nullptr, SI, DI, 16, 255, Untouched.data(), ReduceMakePalette);
  EXPECT_EQ(Untouched[0].Color, Argb(1, 2, 3, 4).Color);
}

// Blue X x 4, green Y x 4 and red (X + Y) x 2 give 4096 different colours, far more than 256
// entries.
TEST(ColorReduction, ManyColoursFillPaletteAndMapNearby) {
  // 64 x 64 smooth gradient: far more colours than entries.
  Bytes Src;
  for (int Y = 0; Y < 64; ++Y)
    for (int X = 0; X < 64; ++X)
      Src.insert(Src.end(), {static_cast<uint8_t>(X * 4), static_cast<uint8_t>(Y * 4),
                             static_cast<uint8_t>((X + Y) * 2), 255});
  std::vector<TColor32Rec> Pal;
  const Bytes Idx = Convert(Src, ifA8R8G8B8, ifIndex8, nullptr, &Pal);
  int MaxError = 0;
  for (size_t I = 0; I < Idx.size(); ++I) {
    const TColor32Rec& P = Pal[Idx[I]];
    MaxError = std::max({MaxError, std::abs(P.B - Src[I * 4]), std::abs(P.G - Src[I * 4 + 1]),
                         std::abs(P.R - Src[I * 4 + 2]), std::abs(P.A - Src[I * 4 + 3])});
  }
  // Every channel of every pixel lies within 24 of its palette entry.
  EXPECT_LE(MaxError, 24);
  // Every entry is in use: boxes only stop being cut when the palette is full.
  std::vector<bool> Used(256);
  for (uint8_t I : Idx) Used[I] = true;
  EXPECT_EQ(std::count(Used.begin(), Used.end(), true), 256);
}

TEST(ColorReduction, OtherFamiliesAndRefusals) {
  // A float source is read through 8-bit access before counting.
  std::vector<TColor32Rec> Pal;
  // Memory order B, G, R, A makes pixels 0 and 2 opaque red and pixel 1 opaque white, so red, with
  // two pixels, takes entry 0.
  const Bytes Idx = Convert(Raw<float>({0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1}), ifA32R32G32B32F, ifIndex8, nullptr, &Pal);
  EXPECT_EQ(Idx, Bytes({0, 1, 0}));
  EXPECT_EQ(Pal[0].Color, Argb(255, 255, 0, 0).Color);
  EXPECT_EQ(Pal[1].Color, Argb(255, 255, 255, 255).Color);

  TColor32Rec P[256] = {};
  uint8_t Pixel = 0, Out = 0;
  // An indexed source makes ReduceToPalette throw EImagingAssertion naming its unit; returning
  // normally fails the test.
  try {
    ReduceToPalette(1, &Pixel, &Out, Info(ifIndex8), Info(ifIndex8), 256, 255, P, ReduceAll);
    FAIL() << "an indexed source was accepted";
  } catch (const EImagingAssertion& E) {
    EXPECT_EQ(E.Unit(), "ImagingFormats");
  }
}

// ---------------------------------------------------------------------------
// Small pixel routines

TEST(PixelHelpers, UnpackBitsAndNibbles) {
  // Rows are padded: 2 bytes per row for 10 one-bit or 3 four-bit pixels.
  const uint8_t Bits[] = {0b10110000, 0b01000000, 0b00000001, 0b11111111};
  uint8_t Out[20];
  // Bits are read most significant first: row 1 is 10110000 then the top two bits of 01000000, row
  // 2 is 00000001 then the top two bits of 11111111.
  Unpack1BitPixels(Bits, Out, 10, 2, 2);
  EXPECT_EQ(Bytes(Out, Out + 20), Bytes({1, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
  const uint8_t Nibbles[] = {0x12, 0x3F, 0xAB, 0xCD};
  // The high nibble comes first, and each row stops after 3 pixels, so the F of 0x3F and the D of
  // 0xCD are not read.
  Unpack4BitPixels(Nibbles, Out, 3, 2, 2);
  EXPECT_EQ(Bytes(Out, Out + 6), Bytes({1, 2, 3, 0xA, 0xB, 0xC}));
}

TEST(PixelHelpers, AnyAlpha) {
  // Only the top bit of each 16-bit word counts: 0x7FFF and 0x0001 have none, 0x8000 has it.
  const uint16_t W[] = {0x7FFF, 0x0001, 0x8000};
  EXPECT_FALSE(AnyAlpha16(2, W));
  EXPECT_TRUE(AnyAlpha16(3, W));
  // Only the top byte of each 32-bit word counts; a count of zero reads nothing and gives false.
  const uint32_t L[] = {0x00FFFFFF, 0x00000000, 0x01000000};
  EXPECT_FALSE(AnyAlpha32(2, L));
  EXPECT_TRUE(AnyAlpha32(3, L));
  EXPECT_FALSE(AnyAlpha32(0, L));
}

}  // namespace
