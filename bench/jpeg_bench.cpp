// JPEG decode and encode of a 4096x4096 photo-like picture through the
// library (framework, memory I/O, image record) against libjpeg-turbo called
// directly with the same settings: the adapter should add nothing but its
// fixed costs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "BenchCommon.h"
#include "Jpeg.h"

using namespace imaging;

namespace {

constexpr int32_t JpegBenchSize = 4096;
// 4096 * 4096 = 16,777,216 pixels, the rate basis for all four JPEG benchmarks.
constexpr double JpegBenchPixels = double(JpegBenchSize) * JpegBenchSize;
// The quality the direct libjpeg encoder is given.
constexpr int JpegBenchQuality = 90;

// The picture as ifR8G8B8 (blue first in memory), made once.
const TImageData& JpegSource() {
  // Allocated once and never freed, so the picture lives until the process ends.
  static TBenchImage* Image = [] {
    auto* I = new TBenchImage(JpegBenchSize, JpegBenchSize, ifA8R8G8B8);
    const std::vector<uint32_t> Argb = SynthesizeArgb(JpegBenchSize, JpegBenchSize);
    std::memcpy(I->Data.Bits, Argb.data(), Argb.size() * 4);
    // ifR8G8B8 is 3 bytes per pixel, 12,288 bytes per row, the layout libjpeg's JCS_EXT_BGR reads
    // and writes.
    ConvertImageData(I->Data, ifR8G8B8);
    return I;
  }();
  return Image->Data;
}

TJpegFileFormat& Jpeg() {
  InitImaging();
  return *FileFormatByClass<TJpegFileFormat>();
}

// The picture encoded once by the library: what both decoders read.
const std::vector<uint8_t>& JpegFile() {
  static const std::vector<uint8_t> File = [] {
    // 64 << 20 = 67,108,864 bytes of room; SaveToMemory returns the encoded length in Size, and
    // resize trims the block to it.
    std::vector<uint8_t> Out(size_t(64) << 20);
    int64_t Size = int64_t(Out.size());
    TDynImageDataArray One{JpegSource()};
    // Every benchmark relies on this file, so a failed save ends the program.
    if (!Jpeg().SaveToMemory(Out.data(), Size, One, true)) std::abort();
    Out.resize(size_t(Size));
    return Out;
  }();
  return File;
}

void BM_JpegDecode(benchmark::State& State) {
  const std::vector<uint8_t>& File = JpegFile();
  // The library decodes from its own copy of the file.
  std::vector<uint8_t> Copy = File;
  for (auto _ : State) {
    TImageArrayOwner Images;
    if (!Jpeg().LoadFromMemory(Copy.data(), int32_t(Copy.size()), Images.Get(), true)) std::abort();
    benchmark::DoNotOptimize(Images.Get()[0].Bits);
  }
  SetMegapixelRate(State, JpegBenchPixels);
}

// What a program using libjpeg-turbo by hand does: memory source, blue-first
// output, rows straight into a freshly allocated image buffer.
void BM_LibjpegDecode(benchmark::State& State) {
  const std::vector<uint8_t>& File = JpegFile();
  for (auto _ : State) {
    // Fresh structs each iteration, so setup and teardown are timed as a hand-written program
    // would pay them.
    jpeg_decompress_struct D{};
    jpeg_error_mgr Errors{};
    D.err = jpeg_std_error(&Errors);
    jpeg_create_decompress(&D);
    jpeg_mem_src(&D, File.data(), (unsigned long)File.size());
    jpeg_read_header(&D, TRUE);
    // The libjpeg-turbo extension colour space, giving B, G, R bytes per pixel, the same order as
    // ifR8G8B8.
    D.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&D);
    const size_t RowBytes = size_t(D.output_width) * 3;
    // Zeroed room for output_height rows of RowBytes each.
    auto* Bits = static_cast<uint8_t*>(std::calloc(RowBytes, D.output_height));
    JSAMPROW Rows[16];
    while (D.output_scanline < D.output_height) {
      // Up to 16 rows per call, e.g. 4096 rows take 256 calls; rows are rebuilt from
      // output_scanline, so a call returning fewer rows still leaves the next call correct.
      const JDIMENSION N = std::min<JDIMENSION>(16, D.output_height - D.output_scanline);
      for (JDIMENSION I = 0; I < N; ++I) Rows[I] = Bits + (D.output_scanline + I) * RowBytes;
      jpeg_read_scanlines(&D, Rows, N);
    }
    jpeg_finish_decompress(&D);
    jpeg_destroy_decompress(&D);
    benchmark::DoNotOptimize(Bits);
    std::free(Bits);
  }
  SetMegapixelRate(State, JpegBenchPixels);
}

void BM_JpegEncode(benchmark::State& State) {
  const TImageData& Source = JpegSource();
  std::vector<uint8_t> Out(size_t(64) << 20);
  TDynImageDataArray One{Source};
  for (auto _ : State) {
    // Reset each iteration because SaveToMemory replaces it with the byte count.
    int64_t Size = int64_t(Out.size());
    if (!Jpeg().SaveToMemory(Out.data(), Size, One, true)) std::abort();
    benchmark::DoNotOptimize(Size);
  }
  SetMegapixelRate(State, JpegBenchPixels);
}

void BM_LibjpegEncode(benchmark::State& State) {
  const TImageData& Source = JpegSource();
  std::vector<uint8_t> Out(size_t(64) << 20);
  for (auto _ : State) {
    jpeg_compress_struct C{};
    jpeg_error_mgr Errors{};
    C.err = jpeg_std_error(&Errors);
    jpeg_create_compress(&C);
    unsigned char* Buffer = Out.data();
    unsigned long Size = (unsigned long)Out.size();
    // The preset block and its size go to the memory destination; libjpeg-turbo writes into it
    // while it fits, and Size holds the compressed length after jpeg_finish_compress.
    jpeg_mem_dest(&C, &Buffer, &Size);
    C.image_width = JDIMENSION(Source.Width);
    C.image_height = JDIMENSION(Source.Height);
    // Three components in BGR order match the source's ifR8G8B8 layout.
    C.input_components = 3;
    C.in_color_space = JCS_EXT_BGR;
    // jpeg_set_defaults reads in_color_space, so the colour space must be set before this call.
    jpeg_set_defaults(&C);
    // TRUE forces baseline-compatible quantisation tables.
    jpeg_set_quality(&C, JpegBenchQuality, TRUE);
    jpeg_start_compress(&C, TRUE);
    const size_t RowBytes = size_t(Source.Width) * 3;
    auto* Bits = static_cast<uint8_t*>(Source.Bits);
    JSAMPROW Rows[16];
    while (C.next_scanline < C.image_height) {
      // Writes in batches of up to 16 rows from next_scanline, as the decoder reads.
      const JDIMENSION N = std::min<JDIMENSION>(16, C.image_height - C.next_scanline);
      for (JDIMENSION I = 0; I < N; ++I) Rows[I] = Bits + (C.next_scanline + I) * RowBytes;
      jpeg_write_scanlines(&C, Rows, N);
    }
    jpeg_finish_compress(&C);
    jpeg_destroy_compress(&C);
    if (Buffer != Out.data()) std::abort();  // the output must fit the block
    benchmark::DoNotOptimize(Size);
  }
  SetMegapixelRate(State, JpegBenchPixels);
}

}  // namespace

BENCHMARK(BM_JpegDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibjpegDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibjpegEncode)->Unit(benchmark::kMillisecond);
