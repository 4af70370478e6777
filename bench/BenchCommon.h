// Shared by the benchmark files: the synthetic picture every figure is taken
// on, and a few owning wrappers.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Imaging.h"

using namespace imaging;

// An image record released when it goes out of scope.
struct TBenchImage {
  TImageData Data{};
  TBenchImage() = default;
  TBenchImage(int32_t W, int32_t H, TImageFormat Format) { AllocImageData(W, H, Format, Data); }
  TBenchImage(const TBenchImage&) = delete;
  TBenchImage& operator=(const TBenchImage&) = delete;
  ~TBenchImage() { DisposeImageData(Data); }
};

// A picture that block codecs find realistic: smooth gradients, hard-edged
// shapes, mild noise and an alpha channel with both ramps and cut-outs.
// ifA8R8G8B8 words, row by row, deterministic.
std::vector<uint32_t> SynthesizeArgb(int32_t Width, int32_t Height);

// The 2048 x 2048 picture above, made once.
constexpr int32_t BenchSize = 2048;
const std::vector<uint32_t>& BenchPicture();

// ARGB words to the R, G, B, A bytes libsquish reads and writes.
std::vector<uint8_t> ArgbToRgba(const uint32_t* Src, size_t Count);

// Megapixels per second over the whole run.
inline void SetMegapixelRate(benchmark::State& State, double PixelsPerIteration, const char* Name = "MP/s") {
  State.counters[Name] =
      benchmark::Counter(PixelsPerIteration * double(State.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

// The physical limit a peer is measured against: Pixels pixels of
// BytesPerPixel bytes copied from one buffer to another.
inline void RunMemcpyPeer(benchmark::State& State, int64_t Pixels, int32_t BytesPerPixel) {
  const size_t Bytes = size_t(Pixels) * size_t(BytesPerPixel);
  std::unique_ptr<uint8_t[]> From(new uint8_t[Bytes]), To(new uint8_t[Bytes]);
  std::memset(From.get(), 1, Bytes);
  std::memset(To.get(), 0, Bytes);
  for (auto _ : State) {
    std::memcpy(To.get(), From.get(), Bytes);
    benchmark::DoNotOptimize(To.get());
    benchmark::ClobberMemory();
  }
  SetMegapixelRate(State, double(Pixels));
}
