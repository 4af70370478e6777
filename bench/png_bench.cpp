// PNG decode and encode of a 4096 x 4096 RGBA picture, next to libpng with
// the same zlib. Both encoders run at their level 5: libpng with Paeth on
// every row, the library with its defaults (its own row filter choice, its
// level-5 search, strips on every core); the bytes counters show what each
// gives. Both sides work on B, G, R, A memory (libpng through png_set_bgr),
// so both do the same sample exchange.
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "BenchCommon.h"
#include "Png.h"

using namespace imaging;

namespace {

constexpr int32_t PngSize = 4096;

const std::vector<uint32_t>& PngPicture() {
  static const std::vector<uint32_t> Picture = SynthesizeArgb(PngSize, PngSize);
  return Picture;
}

std::vector<uint8_t> LibpngEncode(const uint32_t* Bgra, int32_t W, int32_t H) {
  std::vector<uint8_t> Out;
  png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop Info = png_create_info_struct(Png);
  if (setjmp(png_jmpbuf(Png))) {
    png_destroy_write_struct(&Png, &Info);
    throw std::runtime_error("libpng failed");
  }
  png_set_write_fn(
      Png, &Out,
      [](png_structp P, png_bytep Data, size_t N) {
        auto* V = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(P));
        V->insert(V->end(), Data, Data + N);
      },
      nullptr);
  png_set_IHDR(Png, Info, uint32_t(W), uint32_t(H), 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(Png, 5);
  png_set_compression_strategy(Png, Z_DEFAULT_STRATEGY);
  png_set_filter(Png, 0, PNG_FILTER_PAETH);
  png_write_info(Png, Info);
  png_set_bgr(Png);
  for (int32_t Y = 0; Y < H; ++Y)
    png_write_row(Png, reinterpret_cast<png_const_bytep>(Bgra + size_t(Y) * size_t(W)));
  png_write_end(Png, Info);
  png_destroy_write_struct(&Png, &Info);
  return Out;
}

void LibpngDecode(const std::vector<uint8_t>& File, uint8_t* Dest) {
  // The classic interface: inflate, unfilter and the byte exchange, nothing
  // more.
  png_structp Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop Info = png_create_info_struct(Png);
  struct TSource {
    const uint8_t* Data;
    size_t Pos;
  } Source{File.data(), 0};
  if (setjmp(png_jmpbuf(Png))) {
    png_destroy_read_struct(&Png, &Info, nullptr);
    throw std::runtime_error("libpng failed");
  }
  png_set_read_fn(Png, &Source, [](png_structp P, png_bytep Data, size_t N) {
    auto* S = static_cast<TSource*>(png_get_io_ptr(P));
    std::memcpy(Data, S->Data + S->Pos, N);
    S->Pos += N;
  });
  png_read_info(Png, Info);
  png_set_bgr(Png);
  const uint32_t W = png_get_image_width(Png, Info), H = png_get_image_height(Png, Info);
  for (uint32_t Y = 0; Y < H; ++Y) png_read_row(Png, Dest + size_t(Y) * W * 4, nullptr);
  png_read_end(Png, nullptr);
  png_destroy_read_struct(&Png, &Info, nullptr);
}

TImageData PictureImage() {
  TImageData Image{};
  AllocImageData(PngSize, PngSize, ifA8R8G8B8, Image);
  std::memcpy(Image.Bits, PngPicture().data(), size_t(Image.Size));
  return Image;
}

// The output block is allocated once, as a caller saving many files would.
size_t OurEncode(const TImageData& Image, std::vector<uint8_t>& Out) {
  InitImaging();
  int64_t Size = int64_t(Out.size());
  FileFormatByClass<TPNGFileFormat>()->SaveToMemory(Out.data(), Size, TDynImageDataArray{Image});
  return size_t(Size);
}

void BM_PngDecode(benchmark::State& State) {
  InitImaging();
  const std::vector<uint8_t> File = LibpngEncode(PngPicture().data(), PngSize, PngSize);
  std::vector<uint8_t> Copy = File;
  for (auto _ : State) {
    TDynImageDataArray Images;
    FileFormatByClass<TPNGFileFormat>()->LoadFromMemory(Copy.data(), int32_t(Copy.size()), Images);
    benchmark::DoNotOptimize(Images[0].Bits);
    DisposeImageDataArray(Images);
  }
  SetMegapixelRate(State, double(PngSize) * PngSize);
}
BENCHMARK(BM_PngDecode)->Unit(benchmark::kMillisecond);

void BM_LibpngDecode(benchmark::State& State) {
  const std::vector<uint8_t> File = LibpngEncode(PngPicture().data(), PngSize, PngSize);
  std::unique_ptr<uint8_t[]> Dest(new uint8_t[size_t(PngSize) * PngSize * 4]);
  for (auto _ : State) {
    LibpngDecode(File, Dest.get());
    benchmark::DoNotOptimize(Dest.get());
  }
  SetMegapixelRate(State, double(PngSize) * PngSize);
}
BENCHMARK(BM_LibpngDecode)->Unit(benchmark::kMillisecond);

void BM_PngEncode(benchmark::State& State) {
  TImageData Image = PictureImage();
  size_t Bytes = 0;
  std::vector<uint8_t> Out(size_t(Image.Size) * 2);
  for (auto _ : State) {
    Bytes = OurEncode(Image, Out);
    benchmark::DoNotOptimize(Out.data());
  }
  DisposeImageData(Image);
  State.counters["bytes"] = double(Bytes);
  SetMegapixelRate(State, double(PngSize) * PngSize);
}
BENCHMARK(BM_PngEncode)->Unit(benchmark::kMillisecond);

void BM_LibpngEncode(benchmark::State& State) {
  size_t Bytes = 0;
  for (auto _ : State) {
    const std::vector<uint8_t> File = LibpngEncode(PngPicture().data(), PngSize, PngSize);
    Bytes = File.size();
    benchmark::DoNotOptimize(File.data());
  }
  State.counters["bytes"] = double(Bytes);
  SetMegapixelRate(State, double(PngSize) * PngSize);
}
BENCHMARK(BM_LibpngEncode)->Unit(benchmark::kMillisecond);

}  // namespace
