// The window's paint and one whole repair step, on synthetic content.
#include <squish.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "BenchCommon.h"
#include "Canvas.h"
#include "Classes.h"
#include "Pixels.h"
#include "Patch.h"

using namespace imaging;

namespace {

constexpr int32_t ViewWidth = 810, ViewHeight = 497;

// The view's fit of a square texture: 497 x 497, centred.
const TRect SquareTarget = Rect((ViewWidth - ViewHeight) / 2, 0, (ViewWidth - ViewHeight) / 2 + ViewHeight, ViewHeight);

void FillBackground(TImagingCanvas& Back) {
  Back.SetFillColor32(0xCC979797u);
  Back.FillRect(Rect(0, 0, ViewWidth, ViewHeight));
}

void BM_Paint(benchmark::State& State, int32_t Size, TResizeFilter Filter) {
  TBenchImage Texture(Size, Size, ifA8R8G8B8), Back(ViewWidth, ViewHeight, ifA8R8G8B8);
  const std::vector<uint32_t> Picture = SynthesizeArgb(Size, Size);
  std::memcpy(Texture.Data.Bits, Picture.data(), Picture.size() * 4);
  TFastARGB32Canvas TextureCanvas(&Texture.Data), BackCanvas(&Back.Data);
  for (auto _ : State) {
    FillBackground(BackCanvas);
    TextureCanvas.StretchDrawAlpha(Rect(0, 0, Size, Size), &BackCanvas, SquareTarget, Filter);
    benchmark::DoNotOptimize(Back.Data.Bits);
    benchmark::ClobberMemory();
  }
  SetMegapixelRate(State, double(Size) * Size);
  SetMegapixelRate(State, double(ViewHeight) * ViewHeight, "dstMP/s");
}

// A 4096 x 4096 DXT5 texture with its 13 mipmap levels, written once to a
// temporary file.
class TRepairFile {
 public:
  static constexpr int32_t Size = 4096;
  std::string Name;

  TRepairFile() {
    char Template[] = "/tmp/tavisker_bench_XXXXXX";
    const int Fd = mkstemp(Template);
    if (Fd >= 0) close(Fd);
    Name = std::string(Template);
    std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
    int32_t Levels = 0;
    for (int32_t S = Size; S >= 1; S /= 2) ++Levels;
    uint32_t Header[32] = {};
    Header[0] = 0x20534444u;                    // "DDS "
    Header[1] = 124;                            // header size
    Header[2] = 0x1 | 0x2 | 0x4 | 0x1000 | 0x20000 | 0x80000;  // caps, height, width, format, mipmaps, linear size
    Header[3] = Size;                           // height
    Header[4] = Size;                           // width
    Header[5] = uint32_t(Size / 4) * uint32_t(Size / 4) * 16;
    Header[7] = uint32_t(Levels);
    Header[19] = 32;                            // pixel format size
    Header[20] = 0x4;                           // four-character code
    Header[21] = 0x35545844u;                   // "DXT5"
    Header[27] = 0x1000 | 0x8 | 0x400000;       // texture, complex, mipmap
    Out.write(reinterpret_cast<const char*>(Header), sizeof Header);
    for (int32_t S = Size; S >= 1; S /= 2) {
      const std::vector<uint32_t> Picture = SynthesizeArgb(S, S);
      const std::vector<uint8_t> Rgba = ArgbToRgba(Picture.data(), Picture.size());
      std::vector<uint8_t> Blocks(size_t(squish::GetStorageRequirements(S, S, squish::kDxt5)));
      squish::CompressImage(Rgba.data(), S, S, Blocks.data(), squish::kDxt5 | squish::kColourRangeFit);
      Out.write(reinterpret_cast<const char*>(Blocks.data()), std::streamsize(Blocks.size()));
    }
  }
  ~TRepairFile() { std::remove(Name.c_str()); }
};

// What the window does for one candidate, minus putting the result on the
// screen: patch the header, reload every subimage, decode what the canvas
// cannot draw, paint the view with the bicubic filter.
void BM_RepairStep(benchmark::State& State) {
  static const TRepairFile File;
  TBenchImage Back(ViewWidth, ViewHeight, ifA8R8G8B8);
  TFastARGB32Canvas BackCanvas(&Back.Data);
  double Pixels = 0;
  for (auto _ : State) {
    PatchDdsResolution(File.Name, TRepairFile::Size, TRepairFile::Size);
    TMultiImage Image;
    Image.LoadMultiFromFile(File.Name);
    Pixels = 0;
    for (int32_t I = 0; I < Image.ImageCount(); ++I) {
      Image.SetActiveImage(I);
      Pixels += double(Image.Width()) * Image.Height();
      Image.SetFormat(ifA8R8G8B8);
    }
    Image.SetActiveImage(0);
    FillBackground(BackCanvas);
    auto Canvas = CanvasClassForImage(&Image)->CreateForImage(&Image);
    Canvas->StretchDrawAlpha(Image.BoundsRect(), &BackCanvas, SquareTarget, rfBicubic);
    benchmark::DoNotOptimize(Back.Data.Bits);
    benchmark::ClobberMemory();
  }
  SetMegapixelRate(State, Pixels);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Paint, Bicubic2048, 2048, rfBicubic)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Paint, Bicubic4096, 4096, rfBicubic)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Paint, Nearest8, 8, rfNearest)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RepairStep)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
