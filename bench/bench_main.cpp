// The benchmark driver: runs everything, then prints each figure next to its
// peer from the same run (libsquish, or memcpy as the physical limit).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BenchCommon.h"

using namespace imaging;

std::vector<uint32_t> SynthesizeArgb(int32_t Width, int32_t Height) {
  std::vector<uint32_t> Out(size_t(Width) * size_t(Height));
  const double Pi = 3.14159265358979323846;
  std::vector<double> WaveX(static_cast<size_t>(Width)), WaveY(static_cast<size_t>(Height));
  for (int32_t X = 0; X < Width; ++X) WaveX[size_t(X)] = std::sin(2 * Pi * 3 * X / Width);
  for (int32_t Y = 0; Y < Height; ++Y) WaveY[size_t(Y)] = std::cos(2 * Pi * 2 * Y / Height);
  uint32_t Seed = 12345;
  for (int32_t Y = 0; Y < Height; ++Y) {
    const double V = double(Y) / Height;
    for (int32_t X = 0; X < Width; ++X) {
      const double U = double(X) / Width;
      double R = 40 + 170 * U, G = 30 + 190 * V, B = 128 + 90 * WaveX[size_t(X)] * WaveY[size_t(Y)];
      double A = 255;
      // Shapes with hard edges: a disc, a band and a checker of tiles.
      const double DX = U - 0.35, DY = V - 0.4;
      if (DX * DX + DY * DY < 0.04) { R = 230 - 60 * V; G = 60; B = 40 + 100 * U; }
      if (U > 0.6 && U < 0.85 && V > 0.15 && V < 0.8) { R *= 0.4; G = 200 - 80 * U; B *= 0.5; A = 160 + 90 * V; }
      if (V > 0.82 && ((X / 64 + Y / 64) & 1)) { R = 250; G = 250; B = 240; A = 0; }
      if (U < 0.2) A = 255 * (U / 0.2);
      Seed = Seed * 1664525u + 1013904223u;
      const double Noise = double(int32_t(Seed >> 27) - 16) * 0.5;  // about +-8
      auto Byte = [](double C) { return uint32_t(C < 0 ? 0 : C > 255 ? 255 : C); };
      Out[size_t(Y) * size_t(Width) + size_t(X)] =
          Byte(A) << 24 | Byte(R + Noise) << 16 | Byte(G + Noise) << 8 | Byte(B + Noise);
    }
  }
  return Out;
}

const std::vector<uint32_t>& BenchPicture() {
  static const std::vector<uint32_t> Picture = SynthesizeArgb(BenchSize, BenchSize);
  return Picture;
}

std::vector<uint8_t> ArgbToRgba(const uint32_t* Src, size_t Count) {
  std::vector<uint8_t> Out(Count * 4);
  for (size_t I = 0; I < Count; ++I) {
    Out[4 * I] = uint8_t(Src[I] >> 16);
    Out[4 * I + 1] = uint8_t(Src[I] >> 8);
    Out[4 * I + 2] = uint8_t(Src[I]);
    Out[4 * I + 3] = uint8_t(Src[I] >> 24);
  }
  return Out;
}

namespace {

struct TFigure {
  double Rate = 0;    // MP/s, 0 when the benchmark has none
  double Millis = 0;  // real time of one iteration
  double Rmse = -1;
  double DstRate = 0;
};

// Keeps the median (or the only) figure of every benchmark while the console
// reporter prints as usual.
class TRecordingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, TFigure> Figures;

  void ReportRuns(const std::vector<Run>& Reports) override {
    for (const Run& R : Reports) {
      const bool Aggregate = R.run_type == Run::RT_Aggregate;
      if (Aggregate && R.aggregate_name != "median") continue;
      const std::string Name = R.run_name.function_name;
      if (!Aggregate && Medians.count(Name)) continue;
      if (Aggregate) Medians[Name] = true;
      TFigure F;
      auto It = R.counters.find("MP/s");
      if (It != R.counters.end()) F.Rate = It->second.value;
      It = R.counters.find("dstMP/s");
      if (It != R.counters.end()) F.DstRate = It->second.value;
      It = R.counters.find("RMSE");
      if (It != R.counters.end()) F.Rmse = It->second.value;
      F.Millis = R.GetAdjustedRealTime() * MillisPerUnit(R.time_unit);
      Figures[Name] = F;
    }
    ConsoleReporter::ReportRuns(Reports);
  }

 private:
  std::map<std::string, bool> Medians;
  static double MillisPerUnit(benchmark::TimeUnit Unit) {
    switch (Unit) {
      case benchmark::kSecond: return 1e3;
      case benchmark::kMillisecond: return 1;
      case benchmark::kMicrosecond: return 1e-3;
      default: return 1e-6;
    }
  }
};

const TFigure* Find(const TRecordingReporter& R, const std::string& Name) {
  auto It = R.Figures.find(Name);
  return It == R.Figures.end() ? nullptr : &It->second;
}

void Ratio(const TRecordingReporter& R, const std::string& Name, const std::string& Peer, double PeerScale = 1) {
  const TFigure* A = Find(R, Name);
  const TFigure* B = Find(R, Peer);
  if (!A) return;
  std::printf("  %-34s %9.1f MP/s", Name.c_str(), A->Rate);
  if (B && B->Rate > 0) std::printf("   x%-6.2f of %s", A->Rate / (B->Rate * PeerScale), Peer.c_str());
  if (A->Rmse >= 0) std::printf("   RMSE %.3f", A->Rmse);
  std::printf("\n");
}

// A figure that has a speed to reach, with its memcpy peer and the verdict.
void Goal(const TRecordingReporter& R, const std::string& Name, const std::string& Peer, double Target) {
  const TFigure* A = Find(R, Name);
  const TFigure* B = Find(R, Peer);
  if (!A) return;
  std::printf("  %-34s %9.1f MP/s", Name.c_str(), A->Rate);
  if (B && B->Rate > 0) std::printf("   x%-6.2f of %s", A->Rate / B->Rate, Peer.c_str());
  std::printf("   goal %.0f: %s\n", Target, A->Rate >= Target ? "met" : "NOT MET");
}

void PrintSummary(const TRecordingReporter& R) {
  std::printf("\nSummary (median of the repetitions; ratio = ours / peer, from this run;\n"
              "rates from the CPU time of the benchmark thread; paint, repair, encode and\n"
              "all-core decode from real time)\n");
  std::printf("1. Block decode, 2048x2048\n");
  for (const char* F : {"DXT1", "DXT3", "DXT5"}) {
    Ratio(R, std::string("BM_Decode/") + F, std::string("BM_SquishDecode/") + F);
    Ratio(R, std::string("BM_Decode/") + F, "BM_MemcpyDecoded/ARGB");
  }
  Ratio(R, "BM_Decode/ATI1N", "BM_MemcpyDecoded/Gray");
  Ratio(R, "BM_Decode/ATI2N", "BM_MemcpyDecoded/ARGB");
  // Per byte of block stream: ATI1N blocks are half the size of DXT5 blocks.
  if (const TFigure* A1 = Find(R, "BM_Decode/ATI1N"), *A2 = Find(R, "BM_Decode/ATI2N"),
      *D5 = Find(R, "BM_Decode/DXT5");
      A1 && A2 && D5 && D5->Rate > 0)
    std::printf(
        "  per stream byte vs DXT5: ATI1N x%.2f, ATI2N x%.2f; per decoded byte: ATI1N x%.2f, ATI2N x%.2f\n",
        A1->Rate * 0.5 / D5->Rate, A2->Rate / D5->Rate, A1->Rate * 0.25 / D5->Rate, A2->Rate / D5->Rate);
  // Random blocks of every mode; the goals are for one core.
  Goal(R, "BM_DecodeBC7/OneCore", "BM_MemcpyDecoded/ARGB", 400);
  Goal(R, "BM_DecodeBC6H/UF16", "BM_MemcpyDecoded/RGBA16F", 150);
  Goal(R, "BM_DecodeBC6H/SF16", "BM_MemcpyDecoded/RGBA16F", 150);
  // Whole images of a megapixel and more use every core (real time).
  Ratio(R, "BM_Decode/DXT5AllCores", "BM_Decode/DXT5");
  Ratio(R, "BM_DecodeBC7/AllCores", "BM_DecodeBC7/OneCore");
  std::printf("2. Block encode, 2048x2048 (RMSE over the encoded channels, 0..255; ours from real time,\n"
              "   threads allowed, libsquish on one thread)\n");
  for (const char* F : {"DXT1", "DXT5"}) {
    Ratio(R, std::string("BM_Encode/") + F, std::string("BM_SquishEncodeRangeFit/") + F);
    Ratio(R, std::string("BM_SquishEncodeRangeFit/") + F, "");
  }
  std::printf("3. ConvertImageData, 2048x1024 (ratio to memcpy of the destination bytes)\n");
  for (const auto& [Name, F] : R.Figures) {
    if (Name.rfind("BM_Convert/", 0) != 0) continue;
    const std::string Dst = Name.substr(Name.find("_to_") + 4);
    Ratio(R, Name, "BM_MemcpyDst/" + Dst);
  }
  std::printf("4. Paint into 810x497 (MP/s of source pixels; real time, threads allowed)\n");
  for (const auto& [Name, F] : R.Figures)
    if (Name.rfind("BM_Paint/", 0) == 0)
      std::printf("  %-34s %9.2f ms  %9.1f MP/s  %9.1f view MP/s\n", Name.c_str(), F.Millis, F.Rate, F.DstRate);
  std::printf("5. Repair step, 4096x4096 DXT5 with mipmaps\n");
  if (const TFigure* F = Find(R, "BM_RepairStep"))
    std::printf("  %-34s %9.2f ms  %9.1f MP/s\n", "BM_RepairStep", F->Millis, F->Rate);
  std::printf("6. JPEG, 4096x4096 photo-like, quality 90 (ratio to libjpeg-turbo called directly)\n");
  Ratio(R, "BM_JpegDecode", "BM_LibjpegDecode");
  Ratio(R, "BM_JpegEncode", "BM_LibjpegEncode");
  std::printf("7. PNG, 4096x4096 RGBA, level 5, Paeth (ratio to libpng with the same zlib)\n");
  Ratio(R, "BM_PngDecode", "BM_LibpngDecode");
  Ratio(R, "BM_PngEncode", "BM_LibpngEncode");
  std::printf("8. GIF, 1024x1024, 30 frames (ratio to giflib on the same file and frames)\n");
  Ratio(R, "BM_GifDecodeCompose", "BM_GiflibSlurp");
  Ratio(R, "BM_GifDecodeFrames", "BM_GiflibSlurp");
  Ratio(R, "BM_GifEncode", "BM_GiflibSpew");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TRecordingReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  PrintSummary(Reporter);
  benchmark::Shutdown();
  return 0;
}
