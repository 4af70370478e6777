// Ranking the resolutions of a big texture: a 4096 x 4096 DXT5 with its 13
// mip levels, in process and as a whole tavisker-cli run (start-up, reading
// 22 MB, decoding and scoring).
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "BenchCommon.h"
#include "Rank.h"

using namespace imaging;

namespace {

// Removes the texture when the run ends.
struct TTempFile {
  std::string Path;
  ~TTempFile() {
    std::error_code Ec;
    if (!Path.empty()) std::filesystem::remove(Path, Ec);
  }
};

// Written once per run into the temporary folder.
const std::string& BigTexture() {
  static TTempFile File;
  static const std::string Path = [] {
    const std::string P =
        (std::filesystem::temp_directory_path() / ("tavisker-rank-bench-" + std::to_string(::getpid()) + ".dds"))
            .string();
    constexpr int32_t Size = 4096;
    TDynImageDataArray Levels;
    const std::vector<uint32_t> Picture = SynthesizeArgb(Size, Size);
    TImageData Top{};
    AllocImageData(Size, Size, ifA8R8G8B8, Top);
    std::memcpy(Top.Bits, Picture.data(), Picture.size() * 4);
    Levels.push_back(Top);
    for (int32_t S = Size / 2; S >= 1; S /= 2) {
      TImageData Next{};
      DuplicateImageData(Levels.back(), Next);
      ResizeImageData(Next, S, S, rfBilinear);
      Levels.push_back(Next);
    }
    for (TImageData& Level : Levels) ConvertImageData(Level, ifDXT5);
    SaveImageArrayToFile(P, Levels);
    DisposeImageDataArray(Levels);
    File.Path = P;
    return P;
  }();
  return Path;
}

void BM_RankDxt5_4096(benchmark::State& State) {
  const std::string& Path = BigTexture();
  for (auto _ : State) {
    TRanking R = RankResolutions(Path);
    benchmark::DoNotOptimize(R.Confidence);
  }
  SetMegapixelRate(State, 4096.0 * 4096.0);
}
BENCHMARK(BM_RankDxt5_4096)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RankDxt5_4096_WholeProcess(benchmark::State& State) {
  const std::string Cli = CLI_PATH;
  if (Cli.empty()) {
    State.SkipWithError("tavisker-cli is not built");
    return;
  }
  const std::string Command = "'" + Cli + "' candidates '" + BigTexture() + "' --rank >/dev/null";
  for (auto _ : State)
    if (std::system(Command.c_str()) != 0) State.SkipWithError("tavisker-cli failed");
  SetMegapixelRate(State, 4096.0 * 4096.0);
}
BENCHMARK(BM_RankDxt5_4096_WholeProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
