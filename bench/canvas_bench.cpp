// The window's paint path: grey background fill, then the texture stretched
// into it with alpha blending.
#include <benchmark/benchmark.h>

#include <random>

#include "Imaging.h"
#include "Canvas.h"

using namespace imaging;

namespace {

struct TBenchImage {
  TImageData Data{};
  TBenchImage(int32_t W, int32_t H) { AllocImageData(W, H, ifA8R8G8B8, Data); }
  ~TBenchImage() { DisposeImageData(Data); }
};

void RandomFill(TImageData& Image) {
  std::mt19937 Rng(42);
  auto* P = static_cast<uint32_t*>(Image.Bits);
  for (int32_t I = 0; I < Image.Width * Image.Height; ++I) P[I] = Rng() | 0xFF000000u;
}

// A square texture fitted into the 810 x 497 view: 497 x 497, centred.
void PaintTexture(benchmark::State& State, int32_t Size, TResizeFilter Filter) {
  TBenchImage Texture(Size, Size), Back(810, 497);
  RandomFill(Texture.Data);
  TFastARGB32Canvas TextureCanvas(&Texture.Data), BackCanvas(&Back.Data);
  const TRect Target = Rect((810 - 497) / 2, 0, (810 - 497) / 2 + 497, 497);
  for (auto _ : State) {
    BackCanvas.SetFillColor32(0xCC979797);
    BackCanvas.FillRect(Rect(0, 0, 810, 497));
    TextureCanvas.StretchDrawAlpha(Rect(0, 0, Size, Size), &BackCanvas, Target, Filter);
    benchmark::DoNotOptimize(Back.Data.Bits);
  }
}

void BM_PaintBicubic4096(benchmark::State& State) { PaintTexture(State, 4096, rfBicubic); }
void BM_PaintBicubic1024(benchmark::State& State) { PaintTexture(State, 1024, rfBicubic); }
void BM_PaintBicubic256(benchmark::State& State) { PaintTexture(State, 256, rfBicubic); }
void BM_PaintNearestPlaceholder(benchmark::State& State) { PaintTexture(State, 8, rfNearest); }
void BM_PaintBilinear1024(benchmark::State& State) { PaintTexture(State, 1024, rfBilinear); }

// A 24-bit texture stays ifR8G8B8 in the window: read through its descriptor
// into cached float rows.
void BM_PaintBicubic1024Rgb24(benchmark::State& State) {
  TImageData Texture{};
  AllocImageData(1024, 1024, ifR8G8B8, Texture);
  std::mt19937 Rng(42);
  auto* P = static_cast<uint8_t*>(Texture.Bits);
  for (int32_t I = 0; I < Texture.Size; ++I) P[I] = static_cast<uint8_t>(Rng());
  TBenchImage Back(810, 497);
  TImagingCanvas TextureCanvas(&Texture);
  TFastARGB32Canvas BackCanvas(&Back.Data);
  for (auto _ : State)
    TextureCanvas.StretchDrawAlpha(Rect(0, 0, 1024, 1024), &BackCanvas, Rect(156, 0, 653, 497), rfBicubic);
  DisposeImageData(Texture);
}

}  // namespace

BENCHMARK(BM_PaintBicubic4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintBicubic1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintBicubic256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintNearestPlaceholder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintBilinear1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintBicubic1024Rgb24)->Unit(benchmark::kMillisecond);
