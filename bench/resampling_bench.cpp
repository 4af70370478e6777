// Stretching and resizing through the image operations: a large texture
// shown in a window-sized rectangle with each filter, an enlargement, the
// floating-point path, and a rotation by a quarter turn.
#include <benchmark/benchmark.h>

#include <random>

#include "Imaging.h"
#include "Pixels.h"

using namespace imaging;

namespace {

// Owns one image filled with random bytes.
struct TBenchImage {
  TImageData D;
  TBenchImage(int32_t W, int32_t H, TImageFormat F) {
    AllocImageData(W, H, F, D);
    // The fixed seed fills the same bytes on every run, so timings compare between runs; D.Size is
    // the byte count from AllocImageData, so the loop covers the whole buffer for any format.
    std::mt19937 Rng(11);
    auto* P = static_cast<uint8_t*>(D.Bits);
    for (int32_t I = 0; I < D.Size; ++I) P[I] = static_cast<uint8_t>(Rng());
  }
  ~TBenchImage() { DisposeImageData(D); }
};

void Stretch(benchmark::State& State, TImageFormat Format, int32_t SrcSide, int32_t DstW, int32_t DstH,
             TResizeFilter Filter) {
  // Both images are allocated before the timed loop, so only the stretch itself is measured and
  // not allocation or filling.
  TBenchImage Src(SrcSide, SrcSide, Format), Dst(DstW, DstH, Format);
  for (auto _ : State) {
    StretchImageDataRect(Src.D, 0, 0, SrcSide, SrcSide, Dst.D, 0, 0, DstW, DstH, Filter);
    benchmark::DoNotOptimize(Dst.D.Bits);
  }
  // Items are destination pixels: for the window-sized cases that is 810 x 497 = 402,570 per
  // iteration, whatever the source size.
  State.SetItemsProcessed(State.iterations() * int64_t{DstW} * DstH);
}

void RotateQuarter(benchmark::State& State) {
  TBenchImage Image(2048, 1024, ifA8R8G8B8);
  for (auto _ : State) {
    // Each iteration rotates the result of the one before; a quarter turn keeps the pixel count at
    // 2048 x 1024, so the item rate below holds.
    RotateImageData(Image.D, 90);
    benchmark::DoNotOptimize(Image.D.Bits);
  }
  State.SetItemsProcessed(State.iterations() * 2048 * 1024);
}

}  // namespace

// The three filters share one 4096 source and one target size, so their rows compare directly.
BENCHMARK_CAPTURE(Stretch, ARGB_4096_to_window_nearest, ifA8R8G8B8, 4096, 810, 497, rfNearest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Stretch, ARGB_4096_to_window_bilinear, ifA8R8G8B8, 4096, 810, 497, rfBilinear)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Stretch, ARGB_4096_to_window_bicubic, ifA8R8G8B8, 4096, 810, 497, rfBicubic)
    ->Unit(benchmark::kMillisecond);
// An enlargement that doubles each side, the reverse of the reductions above.
BENCHMARK_CAPTURE(Stretch, RGB_1024_to_2048_bicubic, ifR8G8B8, 1024, 2048, 2048, rfBicubic)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Stretch, Gray8_4096_to_window_bilinear, ifGray8, 4096, 810, 497, rfBilinear)
    ->Unit(benchmark::kMillisecond);
// The 16-bit-per-channel format, the floating-point path named above.
BENCHMARK_CAPTURE(Stretch, RGBA16_1024_to_window_bilinear, ifA16B16G16R16, 1024, 810, 497, rfBilinear)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(RotateQuarter)->Unit(benchmark::kMillisecond);
