// Bulk pixel conversion and colour reduction: the loops between the 8-bit
// formats that loads and exports meet, the general family path, floats, and
// the median-cut quantiser on a smooth and on a noisy picture.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "Pixels.h"

using namespace imaging;

namespace {

constexpr int32_t Side = 1024;
constexpr int32_t Pixels = Side * Side;

// Source bytes for Format: random bytes, or floats spread a little beyond
// 0..1 for the floating-point formats.
std::vector<uint8_t> SourceFor(const TImageFormatInfo& Info) {
  std::vector<uint8_t> Data(static_cast<size_t>(Pixels) * Info.BytesPerPixel);
  std::mt19937 Rng(7);
  if (Info.IsFloatingPoint && Info.BytesPerPixel >= 4 && Info.BytesPerPixel != 8) {
    std::uniform_real_distribution<float> Dist(-0.1f, 1.1f);
    for (size_t I = 0; I + 4 <= Data.size(); I += 4) {
      const float V = Dist(Rng);
      std::memcpy(&Data[I], &V, 4);
    }
  } else if (Info.IsFloatingPoint) {
    std::uniform_real_distribution<float> Dist(-0.1f, 1.1f);
    for (size_t I = 0; I + 2 <= Data.size(); I += 2) {
      const uint16_t H = SingleToHalf(Dist(Rng));
      std::memcpy(&Data[I], &H, 2);
    }
  } else {
    for (uint8_t& B : Data) B = static_cast<uint8_t>(Rng());
  }
  return Data;
}

void Convert(benchmark::State& State, TImageFormat From, TImageFormat To) {
  const TImageFormatInfo& SI = *GetFormatInfo(From);
  const TImageFormatInfo& DI = *GetFormatInfo(To);
  const std::vector<uint8_t> Src = SourceFor(SI);
  std::vector<uint8_t> Dst(static_cast<size_t>(Pixels) * DI.BytesPerPixel);
  std::vector<TColor32Rec> SrcPal(256), DstPal(static_cast<size_t>(DI.PaletteEntries));
  for (int I = 0; I < 256; ++I) SrcPal[I].Color = 0xFF000000u | static_cast<uint32_t>(I * 0x010203);
  for (auto _ : State) {
    ConvertPixels(Src.data(), Dst.data(), Pixels, SI, DI, SrcPal.data(), DstPal.empty() ? nullptr : DstPal.data());
    benchmark::DoNotOptimize(Dst.data());
  }
  State.SetItemsProcessed(State.iterations() * Pixels);
}

// 8-bit loops.
void BM_ConvertRGB24ToARGB(benchmark::State& S) { Convert(S, ifR8G8B8, ifA8R8G8B8); }
void BM_ConvertARGBToRGB24(benchmark::State& S) { Convert(S, ifA8R8G8B8, ifR8G8B8); }
void BM_ConvertARGBToGray8(benchmark::State& S) { Convert(S, ifA8R8G8B8, ifGray8); }
void BM_ConvertARGBToA8Gray8(benchmark::State& S) { Convert(S, ifA8R8G8B8, ifA8Gray8); }
void BM_ConvertGray8ToARGB(benchmark::State& S) { Convert(S, ifGray8, ifA8R8G8B8); }
void BM_ConvertIndex8ToARGB(benchmark::State& S) { Convert(S, ifIndex8, ifA8R8G8B8); }
// Floats into 8 bits.
void BM_ConvertFloat32ToARGB(benchmark::State& S) { Convert(S, ifA32B32G32R32F, ifA8R8G8B8); }
void BM_ConvertHalfToARGB(benchmark::State& S) { Convert(S, ifA16B16G16R16F, ifA8R8G8B8); }
// General family path: one reader and one writer call per pixel.
void BM_ConvertR5G6B5ToARGB(benchmark::State& S) { Convert(S, ifR5G6B5, ifA8R8G8B8); }
void BM_ConvertARGBToA16B16G16R16(benchmark::State& S) { Convert(S, ifA8R8G8B8, ifA16B16G16R16); }
void BM_ConvertARGBToFloat32(benchmark::State& S) { Convert(S, ifA8R8G8B8, ifA32R32G32B32F); }

BENCHMARK(BM_ConvertRGB24ToARGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertARGBToRGB24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertARGBToGray8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertARGBToA8Gray8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertGray8ToARGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertIndex8ToARGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertFloat32ToARGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertHalfToARGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertR5G6B5ToARGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertARGBToA16B16G16R16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertARGBToFloat32)->Unit(benchmark::kMillisecond);

// Colour reduction into ifIndex8. The smooth picture has few colours per
// bucket; the noisy one has nearly one colour per pixel, the worst case for
// counting and cutting.
void Quantize(benchmark::State& State, bool Noisy) {
  const int32_t N = static_cast<int32_t>(State.range(0)) * static_cast<int32_t>(State.range(0));
  const int32_t W = static_cast<int32_t>(State.range(0));
  std::vector<uint8_t> Src(static_cast<size_t>(N) * 4), Dst(static_cast<size_t>(N));
  std::mt19937 Rng(11);
  for (int32_t I = 0; I < N; ++I) {
    const int32_t X = I % W, Y = I / W;
    uint8_t* P = &Src[static_cast<size_t>(I) * 4];
    if (Noisy) {
      const uint32_t V = Rng();
      P[0] = static_cast<uint8_t>(V), P[1] = static_cast<uint8_t>(V >> 8), P[2] = static_cast<uint8_t>(V >> 16);
    } else {
      P[0] = static_cast<uint8_t>(X * 255 / W), P[1] = static_cast<uint8_t>(Y * 255 / W);
      P[2] = static_cast<uint8_t>((X + Y) * 127 / W);
    }
    P[3] = 255;
  }
  std::vector<TColor32Rec> Pal(256);
  for (auto _ : State) {
    ConvertPixels(Src.data(), Dst.data(), N, *GetFormatInfo(ifA8R8G8B8), *GetFormatInfo(ifIndex8), nullptr,
                  Pal.data());
    benchmark::DoNotOptimize(Dst.data());
  }
  State.SetItemsProcessed(State.iterations() * N);
}

void BM_QuantizeSmooth(benchmark::State& S) { Quantize(S, false); }
void BM_QuantizeNoise(benchmark::State& S) { Quantize(S, true); }

BENCHMARK(BM_QuantizeSmooth)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuantizeNoise)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace
