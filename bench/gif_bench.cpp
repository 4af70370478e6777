// GIF: decoding a 1024 x 1024, 30-frame animation (composed into full
// 32-bit frames, and as separate indexed frames) and encoding it, against
// giflib's DGifSlurp and EGifSpew on the same data.
#include <gif_lib.h>

#include <cstring>
#include <vector>

#include "BenchCommon.h"
#include "Gif.h"

using namespace imaging;

namespace {

constexpr int32_t AnimSize = 1024;
constexpr int32_t AnimFrames = 30;
// 1024 * 1024 * 30 = 31,457,280 pixels per iteration, the rate basis for all five GIF benchmarks.
constexpr double AnimPixels = double(AnimSize) * AnimSize * AnimFrames;

struct TAnimation {
  // Each frame holds AnimSize * AnimSize bytes, one palette index per pixel.
  std::vector<std::vector<uint8_t>> Frames;  // indexes, rows top to bottom
  // One 256-entry palette shared by every frame, used as giflib's global map and as each record's
  // palette.
  GifColorType Colors[256];
  std::vector<uint8_t> File;  // the frames as written by giflib
};

// Smooth diagonal bands, a disc with a texture moving across them and a
// square of noise: long runs for the codes to grow on, and a part where
// they cannot.
std::vector<uint8_t> MakeFrame(int32_t F) {
  // The three regions use separate index ranges: bands 0..127, the disc 128..191, the noise
  // 192..255.
  std::vector<uint8_t> P(size_t(AnimSize) * AnimSize);
  // The disc moves with the frame: centre (200, 300) in frame 0, (780, 590) in frame 29, radius
  // 150.
  const int32_t Cx = 200 + 20 * F, Cy = 300 + 10 * F;
  uint32_t Seed = 777u + uint32_t(F);
  for (int32_t Y = 0; Y < AnimSize; ++Y)
    for (int32_t X = 0; X < AnimSize; ++X) {
      uint8_t V = uint8_t(((X + 3 * F) / 8 + Y / 8) & 127);
      const int32_t Dx = X - Cx, Dy = Y - Cy;
      if (Dx * Dx + Dy * Dy < 150 * 150) V = uint8_t(128 + (((X ^ Y) >> 3) & 63));
      if (X >= 600 && X < 856 && Y >= 600 && Y < 856) {
        // A linear congruential step seeded by 777 + F, so each frame's noise differs but repeats
        // from run to run; Seed >> 26 keeps six bits.
        Seed = Seed * 1664525u + 1013904223u;
        V = uint8_t(192 + (Seed >> 26));
      }
      P[size_t(Y) * AnimSize + size_t(X)] = V;
    }
  return P;
}

// Output callback: appends the Count bytes to the vector held in UserData and reports all of them
// written.
int WriteToVector(GifFileType* Gif, const GifByteType* Data, int Count) {
  auto* Out = static_cast<std::vector<uint8_t>*>(Gif->UserData);
  Out->insert(Out->end(), Data, Data + Count);
  return Count;
}

struct TReadCursor {
  const uint8_t* Data;
  size_t Size;
  size_t Pos;
};

int ReadFromMemory(GifFileType* Gif, GifByteType* Buffer, int Count) {
  auto* C = static_cast<TReadCursor*>(Gif->UserData);
  // Hands back at most the bytes left, so a read at the end returns fewer than asked and Pos never
  // passes Size.
  const size_t N = std::min(size_t(Count), C->Size - C->Pos);
  std::memcpy(Buffer, C->Data + C->Pos, N);
  C->Pos += N;
  return int(N);
}

// giflib's writer set up over the frames: a global table, every frame a
// full screen with a 10/100 s delay. The rasters are copied in, as
// EGifSpew frees them.
GifFileType* GiflibWriter(const TAnimation& A, std::vector<uint8_t>& Out) {
  int Error = 0;
  // Out becomes the writer's UserData, which WriteToVector appends to.
  GifFileType* Gif = EGifOpen(&Out, WriteToVector, &Error);
  Gif->SWidth = AnimSize;
  Gif->SHeight = AnimSize;
  Gif->SColorResolution = 8;
  Gif->SBackGroundColor = 0;
  // A global colour map built from A.Colors.
  Gif->SColorMap = GifMakeMapObject(256, A.Colors);
  for (int32_t F = 0; F < AnimFrames; ++F) {
    SavedImage* Image = GifMakeSavedImage(Gif, nullptr);
    Image->ImageDesc.Width = AnimSize;
    Image->ImageDesc.Height = AnimSize;
    Image->RasterBits = static_cast<GifByteType*>(malloc(A.Frames[size_t(F)].size()));
    std::memcpy(Image->RasterBits, A.Frames[size_t(F)].data(), A.Frames[size_t(F)].size());
    GraphicsControlBlock Gcb{};
    Gcb.DelayTime = 10;
    Gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    // Attaches the control block, a 10 hundredths of a second delay with no transparent colour, to
    // frame F as an extension.
    EGifGCBToSavedExtension(&Gcb, Gif, F);
  }
  return Gif;
}

std::vector<uint8_t> SpewWithGiflib(const TAnimation& A) {
  std::vector<uint8_t> Out;
  // EGifSpew writes the whole file through the writer and closes it; its result is not checked
  // here.
  EGifSpew(GiflibWriter(A, Out));
  return Out;
}

const TAnimation& Animation() {
  static const TAnimation A = [] {
    TAnimation R;
    for (int32_t F = 0; F < AnimFrames; ++F) R.Frames.push_back(MakeFrame(F));
    for (int32_t I = 0; I < 256; ++I)
      R.Colors[I] = {GifByteType(I * 7), GifByteType(255 - I), GifByteType((I * 13) & 255)};
    // The file is encoded once, during this static initialisation, and both decoders then read it.
    R.File = SpewWithGiflib(R);
    return R;
  }();
  return A;
}

// The frames as image records, for the library's writer.
struct TIndexedFrames {
  TDynImageDataArray Images;
  // Each frame is copied into an ifIndex8 record whose palette is the shared colours, all opaque.
  TIndexedFrames() {
    const TAnimation& A = Animation();
    for (const std::vector<uint8_t>& F : A.Frames) {
      TImageData Image;
      AllocImageData(AnimSize, AnimSize, ifIndex8, Image);
      std::memcpy(Image.Bits, F.data(), F.size());
      for (int32_t I = 0; I < 256; ++I) {
        Image.Palette[I].R = A.Colors[I].Red;
        Image.Palette[I].G = A.Colors[I].Green;
        Image.Palette[I].B = A.Colors[I].Blue;
        Image.Palette[I].A = 255;
      }
      Images.push_back(Image);
    }
  }
  // The records are freed when the benchmark's Frames goes out of scope.
  ~TIndexedFrames() { DisposeImageDataArray(Images); }
};

TGIFFileFormat& Gif() {
  // InitImaging runs before the format lookup.
  InitImaging();
  return *FileFormatByClass<TGIFFileFormat>();
}

void RunLoad(benchmark::State& State, bool Animated) {
  // A local copy of the file, so the library reads its own buffer.
  std::vector<uint8_t> File = Animation().File;
  TGIFFileFormat& F = Gif();
  // True composes into full 32-bit frames, false keeps separate indexed frames.
  F.SetLoadAnimated(Animated);
  for (auto _ : State) {
    TDynImageDataArray Images;
    // Both a failed load and a frame count other than 30 mark the run as failed.
    if (!F.LoadFromMemory(File.data(), int32_t(File.size()), Images, false) || Images.size() != AnimFrames)
      State.SkipWithError("load failed");
    benchmark::DoNotOptimize(Images.data());
    DisposeImageDataArray(Images);
  }
  // Puts the setting back to animated, so whatever runs next starts from that.
  F.SetLoadAnimated(true);
  SetMegapixelRate(State, AnimPixels);
}

void BM_GifDecodeCompose(benchmark::State& State) { RunLoad(State, true); }
void BM_GifDecodeFrames(benchmark::State& State) { RunLoad(State, false); }

void BM_GiflibSlurp(benchmark::State& State) {
  const std::vector<uint8_t>& File = Animation().File;
  for (auto _ : State) {
    // A new cursor each iteration, so every read starts at byte 0.
    TReadCursor Cursor{File.data(), File.size(), 0};
    int Error = 0;
    GifFileType* Gif = DGifOpen(&Cursor, ReadFromMemory, &Error);
    if (!Gif || DGifSlurp(Gif) != GIF_OK || Gif->ImageCount != AnimFrames) State.SkipWithError("slurp failed");
    benchmark::DoNotOptimize(Gif);
    // DGifCloseFile releases what the slurp allocated.
    if (Gif) DGifCloseFile(Gif, &Error);
  }
  SetMegapixelRate(State, AnimPixels);
}

void BM_GifEncode(benchmark::State& State) {
  TIndexedFrames Frames;
  // A 64 MiB block allocated once; Size goes in as its capacity and comes back as the bytes
  // written.
  std::vector<uint8_t> Buffer(64 << 20);
  TGIFFileFormat& F = Gif();
  for (auto _ : State) {
    int64_t Size = int64_t(Buffer.size());
    if (!F.SaveToMemory(Buffer.data(), Size, Frames.Images, false)) State.SkipWithError("save failed");
    benchmark::DoNotOptimize(Buffer.data());
    State.counters["bytes"] = double(Size);
  }
  SetMegapixelRate(State, AnimPixels);
}

void BM_GiflibSpew(benchmark::State& State) {
  const TAnimation& A = Animation();
  std::vector<uint8_t> Out;
  Out.reserve(64 << 20);
  for (auto _ : State) {
    // Building the writer, which copies all 30 rasters, is left out of the timing; clear keeps the
    // reserved 64 MiB, so the spew appends without growing.
    State.PauseTiming();
    Out.clear();
    GifFileType* Writer = GiflibWriter(A, Out);
    State.ResumeTiming();
    if (EGifSpew(Writer) != GIF_OK) State.SkipWithError("spew failed");
    benchmark::DoNotOptimize(Out.data());
    State.counters["bytes"] = double(Out.size());
  }
  SetMegapixelRate(State, AnimPixels);
}

BENCHMARK(BM_GifDecodeCompose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifDecodeFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GiflibSlurp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GiflibSpew)->Unit(benchmark::kMillisecond);

}  // namespace
