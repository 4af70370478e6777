// ConvertImageData between the common 8-bit, 16-bit and half-float formats,
// against a memcpy of the destination bytes.
#include <cstring>
#include <memory>

#include "BenchCommon.h"
#include "Pixels.h"

using namespace imaging;

namespace {

// Each iteration converts 2048 x 1024 = 2,097,152 pixels, and the same count sizes the memcpy
// runs.
constexpr int32_t ConvWidth = 2048, ConvHeight = 1024;

// The synthetic picture in Format, made once per format.
const TImageData& SourceIn(TImageFormat Format) {
  // Sources and Formats are parallel arrays: slot K caches the picture for Formats[K] for the
  // whole run.
  static TBenchImage Sources[5];
  static const TImageFormat Formats[5] = {ifA8R8G8B8, ifR8G8B8, ifGray8, ifA16B16G16R16, ifA16B16G16R16F};
  // Format must be one of the five listed, since this search stops only on a match.
  int K = 0;
  while (Formats[K] != Format) ++K;
  TImageData& Image = Sources[K].Data;
  // A null Bits marks a slot not built yet, so each format's picture is made on first use only.
  if (!Image.Bits) {
    AllocImageData(ConvWidth, ConvHeight, ifA8R8G8B8, Image);
    const std::vector<uint32_t>& Picture = BenchPicture();
    // The copy goes row by row because the shared picture's rows are BenchSize pixels apart while
    // this image's rows are ConvWidth apart; each row is 2048 * 4 = 8192 bytes.
    for (int32_t Y = 0; Y < ConvHeight; ++Y)
      std::memcpy(static_cast<uint32_t*>(Image.Bits) + size_t(Y) * ConvWidth, Picture.data() + size_t(Y) * BenchSize,
                  size_t(ConvWidth) * 4);
    ConvertImageData(Image, Format);
  }
  return Image;
}

// Each iteration converts a fresh copy; making the copy is not timed.
void BM_Convert(benchmark::State& State, TImageFormat From, TImageFormat To) {
  // Built before the loop, so the first timed iteration does not pay for making the source.
  const TImageData& Source = SourceIn(From);
  for (auto _ : State) {
    // The conversion runs in place on the copy, so the cached source keeps its format for every
    // iteration.
    State.PauseTiming();
    TBenchImage Work;
    DuplicateImageData(Source, Work.Data);
    State.ResumeTiming();
    ConvertImageData(Work.Data, To);
    benchmark::DoNotOptimize(Work.Data.Bits);
    // DoNotOptimize and ClobberMemory keep the compiler from dropping the conversion's writes.
    benchmark::ClobberMemory();
    State.PauseTiming();
    DisposeImageData(Work.Data);
    State.ResumeTiming();
  }
  SetMegapixelRate(State, double(ConvWidth) * ConvHeight);
}

void BM_MemcpyDst(benchmark::State& State, int32_t BytesPerPixel) {
  // Copies the same pixel count at the destination's size, e.g. 2,097,152 * 3 bytes for R8G8B8.
  RunMemcpyPeer(State, int64_t(ConvWidth) * ConvHeight, BytesPerPixel);
}

struct TNamedFormat {
  const char* Name;
  TImageFormat Format;
  // Bytes per pixel of Format, handed to BM_MemcpyDst.
  int32_t Bytes;
};
constexpr TNamedFormat ConvFormats[] = {{"A8R8G8B8", ifA8R8G8B8, 4},
                                        {"R8G8B8", ifR8G8B8, 3},
                                        {"Gray8", ifGray8, 1},
                                        {"A16B16G16R16", ifA16B16G16R16, 8},
                                        {"A16B16G16R16F", ifA16B16G16R16F, 8}};

// Every ordered pair, then one memcpy per destination size.
const bool Registered = [] {
  // Runs during static initialisation; five formats give 20 ordered pairs once same-format pairs
  // are skipped, plus five memcpy runs.
  for (const TNamedFormat& From : ConvFormats)
    for (const TNamedFormat& To : ConvFormats)
      if (From.Format != To.Format)
        benchmark::RegisterBenchmark((std::string("BM_Convert/") + From.Name + "_to_" + To.Name).c_str(),
                                     BM_Convert, From.Format, To.Format)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.2);
  for (const TNamedFormat& To : ConvFormats)
    benchmark::RegisterBenchmark((std::string("BM_MemcpyDst/") + To.Name).c_str(), BM_MemcpyDst, To.Bytes)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.2);
  // Registered only exists to make the lambda run before main.
  return true;
}();

}  // namespace
