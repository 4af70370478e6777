// Block decode and encode against libsquish, on the synthetic picture.
#include <squish.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "BenchCommon.h"
#include "Pixels.h"

using namespace imaging;

namespace {

int SquishFlags(TImageFormat Format) {
  switch (Format) {
    case ifDXT1: return squish::kDxt1;
    case ifDXT3: return squish::kDxt3;
    default: return squish::kDxt5;
  }
}

// The picture as a block stream of Format, made once per format. DXT streams
// come from libsquish (range fit), ATI streams from our encoder (libsquish
// reads their channels differently).
const TImageData& EncodedPicture(TImageFormat Format) {
  static TBenchImage Streams[ifATI2N - ifDXT1 + 1];
  TImageData& Image = Streams[Format - ifDXT1].Data;
  if (Image.Bits) return Image;
  AllocImageData(BenchSize, BenchSize, Format, Image);
  const std::vector<uint32_t>& Picture = BenchPicture();
  if (Format == ifDXT1 || Format == ifDXT3 || Format == ifDXT5) {
    const std::vector<uint8_t> Rgba = ArgbToRgba(Picture.data(), Picture.size());
    squish::CompressImage(Rgba.data(), BenchSize, BenchSize, Image.Bits,
                          SquishFlags(Format) | squish::kColourRangeFit);
  } else if (Format == ifATI1N) {
    std::vector<uint8_t> Gray(Picture.size());
    for (size_t I = 0; I < Picture.size(); ++I) Gray[I] = uint8_t(Picture[I] >> 8);
    CompressBlocks(Gray.data(), Image, Format);
  } else {
    CompressBlocks(Picture.data(), Image, Format);
  }
  return Image;
}

int32_t DecodedBytesPerPixel(TImageFormat Format) { return Format == ifATI1N ? 1 : 4; }

// Images of a megapixel and more are decoded on every core. The kernel
// figures are for one core: the picture goes through in strips of 256 rows,
// each below that size, as separate images.
constexpr int32_t OneCoreRows = 256;

// Decode(Src, Dst, Width, Height) over the picture's stream, one strip at a time.
template <class TDecode>
void DecodeOnOneCore(const uint8_t* Src, uint8_t* Dst, int32_t BlockBytes, int32_t PixelBytes, TDecode&& Decode) {
  for (int32_t Y = 0; Y < BenchSize; Y += OneCoreRows)
    Decode(Src + size_t(Y / 4) * (BenchSize / 4) * BlockBytes, Dst + size_t(Y) * BenchSize * PixelBytes, BenchSize,
           OneCoreRows);
}

void DecompressOnOneCore(const TImageData& Stream, uint8_t* Out, TImageFormat Format) {
  DecodeOnOneCore(static_cast<const uint8_t*>(Stream.Bits), Out, BlockFormatBytes(Format),
                  DecodedBytesPerPixel(Format), [&](const uint8_t* S, uint8_t* D, int32_t, int32_t H) {
                    TImageData Strip = Stream;
                    Strip.Bits = const_cast<uint8_t*>(S);
                    Strip.Height = H;
                    DecompressBlocks(Strip, D, Format);
                  });
}

// One core, or the whole picture as one image on every core (rate from real
// time then).
void BM_Decode(benchmark::State& State, TImageFormat Format, bool AllCores) {
  const TImageData& Stream = EncodedPicture(Format);
  std::unique_ptr<uint8_t[]> Out(new uint8_t[size_t(BenchSize) * BenchSize * DecodedBytesPerPixel(Format)]);
  for (auto _ : State) {
    if (AllCores)
      DecompressBlocks(Stream, Out.get(), Format);
    else
      DecompressOnOneCore(Stream, Out.get(), Format);
    benchmark::DoNotOptimize(Out.get());
    benchmark::ClobberMemory();
  }
  SetMegapixelRate(State, double(BenchSize) * BenchSize);
}

void BM_SquishDecode(benchmark::State& State, TImageFormat Format) {
  const TImageData& Stream = EncodedPicture(Format);
  std::unique_ptr<uint8_t[]> Out(new uint8_t[size_t(BenchSize) * BenchSize * 4]);
  for (auto _ : State) {
    squish::DecompressImage(Out.get(), BenchSize, BenchSize, Stream.Bits, SquishFlags(Format));
    benchmark::DoNotOptimize(Out.get());
    benchmark::ClobberMemory();
  }
  SetMegapixelRate(State, double(BenchSize) * BenchSize);
}

// The physical limit: the decoded bytes copied from one buffer to another.
void BM_MemcpyDecoded(benchmark::State& State, int32_t BytesPerPixel) {
  RunMemcpyPeer(State, int64_t(BenchSize) * BenchSize, BytesPerPixel);
}

// Root-mean-square error over the channels the format encodes (RGB for DXT1,
// ARGB for DXT5), decoded by our decoder in both cases.
const std::vector<uint32_t>& EncoderInput(TImageFormat Format);

double EncodeRmse(const TImageData& Stream, TImageFormat Format) {
  const std::vector<uint32_t>& Picture = EncoderInput(Format);
  std::vector<uint32_t> Decoded(Picture.size());
  DecompressBlocks(Stream, Decoded.data(), Format);
  const int Channels = Format == ifDXT1 ? 3 : 4;
  double Sum = 0;
  for (size_t I = 0; I < Picture.size(); ++I)
    for (int C = 0; C < Channels; ++C) {
      const double D = double((Picture[I] >> (8 * C)) & 255) - double((Decoded[I] >> (8 * C)) & 255);
      Sum += D * D;
    }
  return std::sqrt(Sum / (double(Picture.size()) * Channels));
}

// DXT1 keeps one bit of alpha at most, and libsquish turns pixels with little
// alpha into transparent black there: both encoders get the opaque picture.
const std::vector<uint32_t>& EncoderInput(TImageFormat Format) {
  static const std::vector<uint32_t> Opaque = [] {
    std::vector<uint32_t> P = BenchPicture();
    for (uint32_t& C : P) C |= 0xFF000000u;
    return P;
  }();
  return Format == ifDXT1 ? Opaque : BenchPicture();
}

void BM_Encode(benchmark::State& State, TImageFormat Format) {
  const std::vector<uint32_t>& Picture = EncoderInput(Format);
  TBenchImage Stream(BenchSize, BenchSize, Format);
  for (auto _ : State) {
    CompressBlocks(Picture.data(), Stream.Data, Format);
    benchmark::DoNotOptimize(Stream.Data.Bits);
    benchmark::ClobberMemory();
  }
  SetMegapixelRate(State, double(BenchSize) * BenchSize);
  State.counters["RMSE"] = EncodeRmse(Stream.Data, Format);
}

void BM_SquishEncodeRangeFit(benchmark::State& State, TImageFormat Format) {
  const std::vector<uint32_t>& Picture = EncoderInput(Format);
  const std::vector<uint8_t> Rgba = ArgbToRgba(Picture.data(), Picture.size());
  TBenchImage Stream(BenchSize, BenchSize, Format);
  for (auto _ : State) {
    squish::CompressImage(Rgba.data(), BenchSize, BenchSize, Stream.Data.Bits,
                          SquishFlags(Format) | squish::kColourRangeFit);
    benchmark::DoNotOptimize(Stream.Data.Bits);
    benchmark::ClobberMemory();
  }
  SetMegapixelRate(State, double(BenchSize) * BenchSize);
  State.counters["RMSE"] = EncodeRmse(Stream.Data, Format);
}

// BC7 and BC6H streams of random blocks, every mode equally often (the
// reserved ones left out): there is no encoder at hand, and a mix of all
// modes does not flatter the mode an encoder happens to prefer.
std::vector<uint8_t> RandomBptcStream(bool Bc6h) {
  static const uint8_t Bc6hModes[14] = {0x00, 0x01, 0x02, 0x06, 0x0A, 0x0E, 0x12,
                                        0x16, 0x1A, 0x1E, 0x03, 0x07, 0x0B, 0x0F};
  const size_t Blocks = size_t(BenchSize / 4) * (BenchSize / 4);
  std::vector<uint8_t> Stream(Blocks * 16);
  std::mt19937_64 Rng(19);
  for (size_t B = 0; B < Blocks; ++B) {
    uint8_t* P = &Stream[B * 16];
    const uint64_t Lo = Rng(), Hi = Rng();
    std::memcpy(P, &Lo, 8);
    std::memcpy(P + 8, &Hi, 8);
    if (Bc6h) {
      const uint8_t Mode = Bc6hModes[B % 14];
      P[0] = uint8_t((P[0] & (Mode < 2 ? 0xFC : 0xE0)) | Mode);
    } else {
      const int Mode = int(B % 8);
      P[0] = uint8_t((P[0] & ~((2 << Mode) - 1)) | (1 << Mode));
    }
  }
  return Stream;
}

void BM_DecodeBC7(benchmark::State& State, bool AllCores) {
  static const std::vector<uint8_t> Stream = RandomBptcStream(false);
  std::unique_ptr<uint8_t[]> Out(new uint8_t[size_t(BenchSize) * BenchSize * 4]);
  for (auto _ : State) {
    if (AllCores)
      imaging::DecodeBC7Image(Stream.data(), Out.get(), BenchSize, BenchSize);
    else
      DecodeOnOneCore(Stream.data(), Out.get(), 16, 4, imaging::DecodeBC7Image);
    benchmark::DoNotOptimize(Out.get());
    benchmark::ClobberMemory();
  }
  SetMegapixelRate(State, double(BenchSize) * BenchSize);
}

void BM_DecodeBC6H(benchmark::State& State, bool Signed) {
  static const std::vector<uint8_t> Stream = RandomBptcStream(true);
  std::unique_ptr<uint8_t[]> Out(new uint8_t[size_t(BenchSize) * BenchSize * 8]);
  for (auto _ : State) {
    DecodeOnOneCore(Stream.data(), Out.get(), 16, 8, [Signed](const uint8_t* S, uint8_t* D, int32_t W, int32_t H) {
      imaging::DecodeBC6HImage(S, D, W, H, Signed);
    });
    benchmark::DoNotOptimize(Out.get());
    benchmark::ClobberMemory();
  }
  SetMegapixelRate(State, double(BenchSize) * BenchSize);
}

}  // namespace

BENCHMARK_CAPTURE(BM_DecodeBC7, OneCore, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeBC7, AllCores, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Decode, DXT5AllCores, ifDXT5, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_DecodeBC6H, UF16, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeBC6H, SF16, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemcpyDecoded, RGBA16F, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, DXT1, ifDXT1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, DXT3, ifDXT3, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, DXT5, ifDXT5, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, ATI1N, ifATI1N, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, ATI2N, ifATI2N, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SquishDecode, DXT1, ifDXT1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SquishDecode, DXT3, ifDXT3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SquishDecode, DXT5, ifDXT5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemcpyDecoded, ARGB, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemcpyDecoded, Gray, 1)->Unit(benchmark::kMillisecond);
// The encoder shares rows of blocks among the cores: its rate is from real
// time, and the CPU column shows the whole process's time.
BENCHMARK_CAPTURE(BM_Encode, DXT1, ifDXT1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Encode, DXT5, ifDXT5)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_SquishEncodeRangeFit, DXT1, ifDXT1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SquishEncodeRangeFit, DXT5, ifDXT5)->Unit(benchmark::kMillisecond);
