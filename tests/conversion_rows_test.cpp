// The vector bodies of the 8-bit conversion loops handle groups of 16 pixels
// and leave the rest to the scalar loops; both must give the same bytes, at
// every length and alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Pixels.h"

using namespace imaging;

namespace {

using Bytes = std::vector<uint8_t>;

const TImageFormatInfo& Info(TImageFormat Format) { return *GetFormatInfo(Format); }

// Round(0.299 R + 0.587 G + 0.114 B) with the single-precision weights, at
// extended precision: the plain definition of the 8-bit gray.
uint8_t PlainGray(uint8_t R, uint8_t G, uint8_t B) {
  return static_cast<uint8_t>(std::nearbyint(static_cast<long double>(GrayWeightR) * R +
                                             static_cast<long double>(GrayWeightG) * G +
                                             static_cast<long double>(GrayWeightB) * B));
}

// One pixel of From into To, written out plainly.
void PlainPixel(const uint8_t* S, uint8_t* D, TImageFormat From, TImageFormat To) {
  const bool SrcGray = From == ifGray8;
  const uint8_t B = S[0], G = SrcGray ? S[0] : S[1], R = SrcGray ? S[0] : S[2];
  if (To == ifGray8) {
    D[0] = PlainGray(R, G, B);
    return;
  }
  D[0] = B, D[1] = G, D[2] = R;
  if (To == ifA8R8G8B8) D[3] = 255;
  if (To == ifX8R8G8B8) D[3] = 0;
}

struct TPair {
  TImageFormat From, To;
};

constexpr TPair VectorPairs[] = {{ifR8G8B8, ifA8R8G8B8}, {ifR8G8B8, ifX8R8G8B8}, {ifA8R8G8B8, ifR8G8B8},
                                 {ifX8R8G8B8, ifR8G8B8}, {ifGray8, ifA8R8G8B8}, {ifGray8, ifX8R8G8B8},
                                 {ifGray8, ifR8G8B8},    {ifA8R8G8B8, ifGray8}, {ifX8R8G8B8, ifGray8},
                                 {ifR8G8B8, ifGray8}};

}  // namespace

TEST(ConversionRows, EveryLengthAndAlignmentMatchesThePlainRule) {
  Bytes Noise(4 * 200 + 16);
  uint32_t Seed = 987654321u;
  for (uint8_t& B : Noise) B = static_cast<uint8_t>((Seed = Seed * 1103515245u + 12345u) >> 24);
  for (const TPair& P : VectorPairs) {
    const int32_t SB = Info(P.From).BytesPerPixel, DB = Info(P.To).BytesPerPixel;
    for (int32_t N : {1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 100, 200})
      for (int32_t Offset : {0, 1, 3}) {
        // Guard bytes after the destination catch a vector store running over.
        Bytes Dst(size_t(N) * DB + 32, 0xA5), Expected(size_t(N) * DB + 32, 0xA5);
        const uint8_t* Src = Noise.data() + Offset;
        ConvertPixels(Src, Dst.data() + Offset % 2, N, Info(P.From), Info(P.To), nullptr, nullptr);
        for (int32_t I = 0; I < N; ++I)
          PlainPixel(Src + I * SB, Expected.data() + Offset % 2 + I * DB, P.From, P.To);
        EXPECT_EQ(Dst, Expected) << "format " << P.From << " into " << P.To << ", " << N << " pixels, offset "
                                 << Offset;
      }
  }
}

// Every green and blue against a spread of reds (all of them would take
// seconds in the sanitizer build for little more cover).
TEST(ConversionRows, GrayOfEveryColourMatchesThePlainRule) {
  for (const TImageFormat From : {ifA8R8G8B8, ifR8G8B8}) {
    const int32_t SB = Info(From).BytesPerPixel;
    Bytes Src(size_t(65536) * SB), Gray(65536);
    size_t Mismatches = 0;
    for (uint32_t R = 0; R < 256; R += 5) {
      for (uint32_t I = 0; I < 65536; ++I) {
        uint8_t* S = &Src[size_t(I) * SB];
        S[0] = uint8_t(I), S[1] = uint8_t(I >> 8), S[2] = uint8_t(R);
        if (SB == 4) S[3] = uint8_t(I * 7);
      }
      ConvertPixels(Src.data(), Gray.data(), 65536, Info(From), Info(ifGray8), nullptr, nullptr);
      for (uint32_t I = 0; I < 65536; ++I)
        if (Gray[I] != PlainGray(uint8_t(R), uint8_t(I >> 8), uint8_t(I))) ++Mismatches;
    }
    EXPECT_EQ(Mismatches, 0u) << "format " << From;
  }
}

// The loops of the pairs with 16-bit and half-float formats against the
// general family path, byte for byte. The source holds every value of a
// 16-bit channel in every channel position (for halves: NaNs, infinities,
// subnormals, negative values and those just around 1), or every byte for the
// 8-bit formats; odd lengths and offsets reach the scalar tails and unaligned
// rows.
TEST(ConversionRows, WideFormatLoopsMatchTheGeneralPath) {
  constexpr TPair WidePairs[] = {
      {ifA8R8G8B8, ifA16B16G16R16},      {ifR8G8B8, ifA16B16G16R16},        {ifGray8, ifA16B16G16R16},
      {ifA8R8G8B8, ifA16B16G16R16F},     {ifR8G8B8, ifA16B16G16R16F},       {ifGray8, ifA16B16G16R16F},
      {ifA16B16G16R16, ifA8R8G8B8},      {ifA16B16G16R16, ifR8G8B8},        {ifA16B16G16R16, ifGray8},
      {ifA16B16G16R16, ifA16B16G16R16F}, {ifA16B16G16R16F, ifA8R8G8B8},     {ifA16B16G16R16F, ifR8G8B8},
      {ifA16B16G16R16F, ifGray8},        {ifA16B16G16R16F, ifA16B16G16R16}, {ifA8R8G8B8, ifA16R16G16B16},
      {ifGray8, ifA16R16G16B16F},        {ifA16R16G16B16, ifX8R8G8B8},      {ifA16R16G16B16, ifA16B16G16R16F},
      {ifA16R16G16B16, ifGray8},         {ifA16R16G16B16F, ifR8G8B8},       {ifA16R16G16B16F, ifA16B16G16R16},
      {ifA16R16G16B16F, ifGray8},        {ifA16R16G16B16F, ifA16R16G16B16}, {ifA16B16G16R16F, ifA16R16G16B16},
      {ifA32B32G32R32F, ifA16B16G16R16F}, {ifA32R32G32B32F, ifA16B16G16R16F}, {ifA16B16G16R16F, ifA32B32G32R32F},
      {ifA16R16G16B16F, ifA32B32G32R32F}};
  // Channel K of pixel I is I x (2K + 1) + 977 K: every 16-bit value once per
  // channel over 65536 pixels, in four different mixes. Float sources read
  // two of these words a channel: normal numbers, NaNs and infinities.
  constexpr int32_t Count = 65536 + 7;
  Bytes Src(size_t(Count) * 16 + 16);
  for (size_t I = 0; I < Src.size() / 2; ++I) {
    const auto V = static_cast<uint16_t>((I / 4) * (2 * (I % 4) + 1) + 977 * (I % 4));
    std::memcpy(&Src[2 * I], &V, 2);
  }
  for (const TPair& P : WidePairs) {
    // These loops write every byte, so their target may start as garbage.
    EXPECT_TRUE(ConversionTraits(Info(P.From), Info(P.To)).FillsTarget) << P.From << " into " << P.To;
    const int32_t DB = Info(P.To).BytesPerPixel;
    for (int32_t Offset : {0, 1}) {
      const int32_t N = Count - Offset;
      Bytes Fast(size_t(N) * DB + 1, 0xA5), General(size_t(N) * DB + 1, 0xA5);
      std::fill(General.begin() + Offset, General.begin() + Offset + size_t(N) * DB, 0);
      ConvertPixels(Src.data() + Offset, Fast.data() + Offset, N, Info(P.From), Info(P.To), nullptr, nullptr);
      ConvertPixelsGeneral(Src.data() + Offset, General.data() + Offset, N, Info(P.From), Info(P.To), nullptr,
                           nullptr);
      EXPECT_TRUE(Fast == General) << "format " << P.From << " into " << P.To << ", offset " << Offset;
    }
  }
}

// Halves into gray mix three channels, so every value alone is not enough:
// a dense grid of values in 0..1 (where the weighted sum is not clamped) with
// a spread of the others, converted in place of the general path.
TEST(ConversionRows, HalfGrayOfMixedChannelsMatchesTheGeneralPath) {
  Bytes Src;
  for (uint16_t G : {0x0000, 0x0001, 0x03FF, 0x1234, 0x2E66, 0x3555, 0x3BFF, 0x3C00, 0x3C01, 0x7E00, 0xBC00})
    for (uint16_t B : {0x0000, 0x0400, 0x3000, 0x39AB, 0x3C00, 0x8001, 0x7C00})
      for (uint32_t R = 0; R <= 0x3C00; R += 3) {
        const uint16_t Px[4] = {uint16_t(R), G, B, uint16_t(R ^ G)};
        const auto* Q = reinterpret_cast<const uint8_t*>(Px);
        Src.insert(Src.end(), Q, Q + 8);
      }
  const int32_t N = int32_t(Src.size() / 8);
  for (const TImageFormat From : {ifA16B16G16R16F, ifA16R16G16B16F}) {
    Bytes Fast(static_cast<size_t>(N)), General(static_cast<size_t>(N));
    ConvertPixels(Src.data(), Fast.data(), N, Info(From), Info(ifGray8), nullptr, nullptr);
    ConvertPixelsGeneral(Src.data(), General.data(), N, Info(From), Info(ifGray8), nullptr, nullptr);
    EXPECT_TRUE(Fast == General) << "format " << From;
  }
}

// Between the 16-bit and half formats the image converts in its own memory;
// the result is the same as into fresh memory.
TEST(ConversionRows, InPlaceWideConversionsMatchFreshMemory) {
  for (const TPair& P : {TPair{ifA16B16G16R16, ifA16B16G16R16F}, TPair{ifA16B16G16R16F, ifA16B16G16R16},
                         TPair{ifA16R16G16B16, ifA16B16G16R16F}, TPair{ifA16R16G16B16F, ifA16B16G16R16}}) {
    ASSERT_TRUE(ConversionTraits(Info(P.From), Info(P.To)).InPlace);
    Bytes Data(size_t(4099) * 8);
    uint32_t Seed = 2024u;
    for (uint8_t& B : Data) B = static_cast<uint8_t>((Seed = Seed * 1103515245u + 12345u) >> 24);
    Bytes Fresh(Data.size());
    ConvertPixelsGeneral(Data.data(), Fresh.data(), 4099, Info(P.From), Info(P.To), nullptr, nullptr);
    ConvertPixels(Data.data(), Data.data(), 4099, Info(P.From), Info(P.To), nullptr, nullptr);
    EXPECT_TRUE(Data == Fresh) << "format " << P.From << " into " << P.To;
  }
  EXPECT_FALSE(ConversionTraits(Info(ifA8R8G8B8), Info(ifA16B16G16R16)).InPlace);
}
