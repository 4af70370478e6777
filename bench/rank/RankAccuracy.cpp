// How often the ranking restores a texture whose header was broken, signal
// by signal, on textures it was never tuned on.
//
// Every plain 2D texture (DDS files under the folders given, the generated
// pictures of RankPictures.cpp, photographs made textures) is taken with its
// mip chain and with the chain stripped (mipmap count 1, data cut after level
// 0). Each is broken to every candidate the ranking lists (the window's
// ratios and every other width), and also left unbroken; the outcome of
// each signal alone and of all together is counted as restored (decided, the
// original), undecided, or wrong (decided, anything else: fix would write a
// wrong file, or call a broken header right). Textures are split into a
// tuning half and a held-out half by a hash of their name.
//
// usage: tavisker-rank-accuracy [options] [DIR...]
//   --photos DIR   JPEG and PNG pictures made DXT1 textures (power-of-two sizes)
//   --no-generated leave the generated pictures out
//   --crops N      N crops of every natural picture as textures of their own
//   --cli PATH     also run `PATH fix` on one broken copy of each texture and
//                  check it writes what the ranking decided
//   --csv FILE     one line per case and signal, for fitting the calibration
//   --threads N    (default: all cores)
//   --only TEXT    only the textures whose name holds TEXT
//   --save DIR     write every texture as measured (mips kept or stripped)
//   -v             list every wrong and undecided case of every signal
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Imaging.h"
#include "RankPictures.h"
#include "Patch.h"
#include "Rank.h"

namespace fs = std::filesystem;
using namespace imaging;

namespace {

constexpr uint32_t Signals[] = {rsLength, rsSmoothness, rsBlocks, rsMipMaps, rsAll};
constexpr const char* SignalNames[] = {"length", "smoothness", "blocks", "mipmaps", "all"};
constexpr int SignalCount = 5;

enum TOutcome { ocRestored, ocUndecided, ocWrong, ocFailed };

struct TSource {
  std::string Name, Kind;
  std::vector<uint8_t> File;
  bool HeldOut = false;
  bool OneBreak = false;  // crops: one broken header is as good as all
};

struct TVariant {
  const TSource* Source = nullptr;
  bool Mips = false;
  std::vector<uint8_t> File;
  TResolution Original{0, 0};
  std::vector<TResolution> Breaks;  // the original first
};

struct TSignalResult {
  TOutcome Outcome = ocFailed;
  double Confidence = 0, Margin = 0, Duel = 0;  // Duel: see TRanking
  TResolution DuelRival{0, 0};
  double RepeatDuel = 0;
  TResolution RepeatRival{0, 0};
  bool BestCorrect = false;
  int InRunning = 0;          // candidates the data length keeps
  double Copies[2] = {0, 0};  // of the first two candidates
  TResolution Best{0, 0};
  std::string Reason;
};

struct TCase {
  const TVariant* Variant = nullptr;
  TResolution Broken{0, 0};
  TSignalResult Result[SignalCount];
};

uint32_t LoadLE32(const std::vector<uint8_t>& F, size_t At) {
  return uint32_t(F[At]) | uint32_t(F[At + 1]) << 8 | uint32_t(F[At + 2]) << 16 | uint32_t(F[At + 3]) << 24;
}

void StoreLE32(std::vector<uint8_t>& F, size_t At, uint32_t V) {
  for (int I = 0; I < 4; ++I) F[At + size_t(I)] = uint8_t(V >> (8 * I));
}

uint64_t Fnv(const void* Data, size_t Size) {
  uint64_t H = 0xcbf29ce484222325ull;
  for (size_t I = 0; I < Size; ++I) H = (H ^ static_cast<const uint8_t*>(Data)[I]) * 0x100000001b3ull;
  return H;
}

bool Same(TResolution A, TResolution B) { return A.Width == B.Width && A.Height == B.Height; }

std::string Dims(TResolution R) { return std::to_string(R.Width) + "x" + std::to_string(R.Height); }

std::vector<uint8_t> ReadFile(const fs::path& P) {
  std::ifstream In(P, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

// No cube map, volume or array: the breaking rewrites one surface's size.
bool PlainTexture(const std::vector<uint8_t>& F) {
  if (F.size() < 128 || std::memcmp(F.data(), "DDS ", 4) != 0) return false;
  const uint32_t Caps2 = LoadLE32(F, 112);
  if (Caps2 & (0x200 | 0x200000)) return false;
  if ((LoadLE32(F, 8) & 0x800000) && LoadLE32(F, 24) > 1) return false;
  if ((LoadLE32(F, 80) & 4) && std::memcmp(&F[84], "DX10", 4) == 0) {
    if (F.size() < 148) return false;
    if (LoadLE32(F, 132) == 4 || (LoadLE32(F, 136) & 4) || LoadLE32(F, 140) > 1) return false;
  }
  return true;
}

std::vector<uint8_t> Broken(std::vector<uint8_t> File, TResolution R) {
  StoreLE32(File, 12, uint32_t(R.Height));
  StoreLE32(File, 16, uint32_t(R.Width));
  return File;
}

// The texture without its mip chain: mipmap count 1 and the data cut after
// level 0, whose size the ranking itself works out.
bool StripMips(const std::vector<uint8_t>& File, TResolution Original, std::vector<uint8_t>& Out) {
  Out = File;
  StoreLE32(Out, 28, 1);
  StoreLE32(Out, 8, LoadLE32(Out, 8) & ~0x20000u);
  StoreLE32(Out, 108, LoadLE32(Out, 108) & ~0x400008u);
  const size_t HeaderBytes = LoadLE32(Out, 84) == 0x30315844u && (LoadLE32(Out, 80) & 4) ? 148 : 128;
  try {
    const TRanking R = RankResolutionsInMemory(Out, rsLength);
    for (const TCandidateScore& C : R.Candidates)
      if (Same(C.Resolution, Original) && C.ChainBytes > 0 && size_t(C.ChainBytes) <= Out.size() - HeaderBytes) {
        Out.resize(HeaderBytes + size_t(C.ChainBytes));
        return true;
      }
  } catch (const std::exception&) {
  }
  return false;
}

void AddVariants(const TSource& S, std::vector<TVariant>& Out) {
  if (!PlainTexture(S.File)) return;
  const TResolution Original{int32_t(LoadLE32(S.File, 16)), int32_t(LoadLE32(S.File, 12))};
  std::vector<std::pair<bool, std::vector<uint8_t>>> Files;
  if (LoadLE32(S.File, 28) > 1) {
    Files.push_back({true, S.File});
    std::vector<uint8_t> Stripped;
    if (StripMips(S.File, Original, Stripped)) Files.push_back({false, std::move(Stripped)});
  } else {
    Files.push_back({false, S.File});
  }
  for (auto& [Mips, File] : Files) {
    TVariant V;
    V.Source = &S;
    V.Mips = Mips;
    V.Original = Original;
    try {
      const TRanking R = RankResolutionsInMemory(File, rsLength);
      V.Breaks.push_back(Original);
      for (const TCandidateScore& C : R.Candidates)
        if (!Same(C.Resolution, Original)) V.Breaks.push_back(C.Resolution);
      if (S.OneBreak && V.Breaks.size() > 2) {
        // The ranking hardly depends on the broken header (only on which
        // candidate it names): one break, chosen by the name.
        const size_t Pick = 1 + Fnv(S.Name.data(), S.Name.size()) % (V.Breaks.size() - 1);
        V.Breaks = {V.Breaks[Pick]};
      }
    } catch (const std::exception&) {
      continue;
    }
    V.File = std::move(File);
    Out.push_back(std::move(V));
  }
}

TSignalResult RankCase(const std::vector<uint8_t>& File, uint32_t Mask, TResolution Original) {
  TSignalResult S;
  try {
    const TRanking R = RankResolutionsInMemory(File, Mask);
    S.Best = R.Best().Resolution;
    S.BestCorrect = Same(S.Best, Original);
    S.Confidence = R.Confidence;
    S.Margin = R.Margin;
    S.Duel = R.Duel;
    S.DuelRival = R.DuelRival;
    S.RepeatDuel = R.RepeatDuel;
    S.RepeatRival = R.RepeatRival;
    for (const TCandidateScore& C : R.Candidates) S.InRunning += C.LengthFits;
    for (size_t I = 0; I < 2 && I < R.Candidates.size(); ++I) S.Copies[I] = R.Candidates[I].Copies;
    S.Reason = R.Reason;
    S.Outcome = !R.Decided ? ocUndecided : S.BestCorrect ? ocRestored : ocWrong;
  } catch (const std::exception& E) {
    S.Reason = E.what();
  }
  return S;
}

// Photographs as textures: power-of-two sides near their own, at most 1024
// and 16:1, DXT1 with mip levels.
void AddPhotos(const std::string& Dir, std::vector<TSource>& Out) {
  std::vector<fs::path> Files;
  for (const auto& E : fs::recursive_directory_iterator(Dir)) {
    const std::string Ext = E.path().extension().string();
    if (E.is_regular_file() && (Ext == ".jpg" || Ext == ".jpeg" || Ext == ".png")) Files.push_back(E.path());
  }
  std::sort(Files.begin(), Files.end());
  std::vector<uint64_t> Seen;
  for (const fs::path& P : Files) {
    TImageDataOwner Image;
    try {
      if (!LoadImageDataFromFile(P.string(), *Image) || !ConvertImageData(*Image, ifA8R8G8B8)) continue;
    } catch (const std::exception&) {
      continue;  // the test suites' broken pictures
    }
    if (Image->Width < 64 || Image->Height < 64) continue;
    // Test pictures of a few flat colours are no photographs.
    std::vector<uint32_t> Colours(static_cast<const uint32_t*>(Image->Bits),
                                  static_cast<const uint32_t*>(Image->Bits) + Image->Width * Image->Height);
    std::sort(Colours.begin(), Colours.end());
    if (std::unique(Colours.begin(), Colours.end()) - Colours.begin() < 1000) continue;
    const uint64_t Hash = Fnv(Image->Bits, size_t(Image->Size));
    if (std::find(Seen.begin(), Seen.end(), Hash) != Seen.end()) continue;
    Seen.push_back(Hash);
    auto Pow2 = [](int32_t V) {
      int32_t R = 1;
      while (R * 2 <= V && R < 1024) R *= 2;
      return R;
    };
    TPicture Picture{Image->Width, Image->Height,
                     std::vector<uint32_t>(size_t(Image->Width) * size_t(Image->Height))};
    std::memcpy(Picture.Pixels.data(), Image->Bits, Picture.Pixels.size() * 4);
    const TPicture Texture = Scaled(Picture, Pow2(Image->Width), Pow2(Image->Height));
    Out.push_back({"photo/" + P.filename().string(), "photo", MakeDdsFile(Texture, ifDXT1, true, true)});
  }
}

// Crops of the natural pictures (DDS fixtures and photographs), each its
// own texture in a random size, format and with or without mip levels: many
// more independent pictures than the files themselves, for calibrating the
// confidence. A crop is tuning or held out with the picture it comes from.
void AddCrops(std::vector<TSource>& Sources, int PerPicture) {
  const size_t Count = Sources.size();
  for (size_t Index = 0; Index < Count; ++Index) {
    const TSource& S = Sources[Index];
    if ((S.Kind != "fixture" && S.Kind != "photo") || !PlainTexture(S.File)) continue;
    TImageArrayOwner Images;
    try {
      if (!LoadImageArrayFromMemory(S.File.data(), int32_t(S.File.size()), Images.Get()) || Images.Get().empty())
        continue;
    } catch (const std::exception&) {
      continue;
    }
    TImageData& First = Images.Get()[0];
    if (First.Width < 64 || First.Height < 64 || !ConvertImageData(First, ifA8R8G8B8)) continue;
    TPicture Picture{First.Width, First.Height, std::vector<uint32_t>(size_t(First.Width) * size_t(First.Height))};
    std::memcpy(Picture.Pixels.data(), First.Bits, Picture.Pixels.size() * 4);
    const std::string Name = S.Name;  // Sources grows below
    const bool HeldOut = S.HeldOut;
    uint64_t Random = Fnv(Name.data(), Name.size());
    auto Next = [&](uint64_t Range) {
      Random = Random * 6364136223846793005ull + 1442695040888963407ull;
      return (Random >> 33) % Range;
    };
    const TImageFormat Formats[] = {ifDXT1, ifDXT1, ifDXT5, ifA8R8G8B8, ifR5G6B5};
    for (int K = 0; K < PerPicture; ++K) {
      int32_t W = 32 << Next(4), H = 32 << Next(4);
      while (W > Picture.Width) W /= 2;
      while (H > Picture.Height) H /= 2;
      if (W > 8 * H || H > 8 * W) continue;
      const int32_t X0 = int32_t(Next(uint64_t(Picture.Width - W + 1)));
      const int32_t Y0 = int32_t(Next(uint64_t(Picture.Height - H + 1)));
      TPicture Crop{W, H, std::vector<uint32_t>(size_t(W) * size_t(H))};
      for (int32_t Y = 0; Y < H; ++Y)
        std::memcpy(&Crop.Pixels[size_t(Y) * size_t(W)],
                    &Picture.Pixels[size_t(Y0 + Y) * size_t(Picture.Width) + size_t(X0)], size_t(W) * 4);
      const TImageFormat Format = Formats[Next(5)];
      const bool Mips = Next(3) == 0;
      TSource C{Name + "#" + std::to_string(K), "crop", MakeDdsFile(Crop, Format, Mips, Next(2) == 0), HeldOut,
                true};
      Sources.push_back(std::move(C));
    }
  }
}

struct TTally {
  int64_t Count[4] = {0, 0, 0, 0};
  int64_t Total() const { return Count[0] + Count[1] + Count[2] + Count[3]; }
};

void PrintTable(const std::string& Title, const std::vector<TCase>& Cases, int Split, int Mips) {
  TTally T[SignalCount];
  for (const TCase& C : Cases) {
    if (Same(C.Broken, C.Variant->Original)) continue;
    if (Split >= 0 && C.Variant->Source->HeldOut != (Split == 1)) continue;
    if (Mips >= 0 && C.Variant->Mips != (Mips == 1)) continue;
    for (int K = 0; K < SignalCount; ++K) ++T[K].Count[C.Result[K].Outcome];
  }
  std::printf("%s: %lld broken headers\n", Title.c_str(), static_cast<long long>(T[0].Total()));
  std::printf("  %-11s %9s %10s %6s %7s %8s\n", "signal", "restored", "undecided", "wrong", "failed", "rate");
  for (int K = 0; K < SignalCount; ++K)
    std::printf("  %-11s %9lld %10lld %6lld %7lld %7.1f%%\n", SignalNames[K],
                static_cast<long long>(T[K].Count[0]), static_cast<long long>(T[K].Count[1]),
                static_cast<long long>(T[K].Count[2]), static_cast<long long>(T[K].Count[3]),
                T[K].Total() ? 100.0 * double(T[K].Count[0]) / double(T[K].Total()) : 0.0);
}

// How often the best candidate is right at each printed confidence, all
// signals together: "99%" should be wrong about once in a hundred.
void PrintCalibration(const std::vector<TCase>& Cases, int Split) {
  const double Edges[] = {0, 0.5, 0.7, 0.9, 0.95, 0.99, 0.999, 1.0001};
  constexpr int Bins = 7;
  int64_t N[Bins] = {}, Right[Bins] = {}, Decided[Bins] = {};
  double Sum[Bins] = {};
  for (const TCase& C : Cases) {
    if (Split >= 0 && C.Variant->Source->HeldOut != (Split == 1)) continue;
    const TSignalResult& R = C.Result[SignalCount - 1];
    if (R.Outcome == ocFailed) continue;
    int B = 0;
    while (B + 1 < Bins && R.Confidence >= Edges[B + 1]) ++B;
    ++N[B];
    Right[B] += R.BestCorrect;
    Decided[B] += R.Outcome != ocUndecided;
    Sum[B] += R.Confidence;
  }
  std::printf("  %-14s %7s %8s %10s %9s\n", "confidence", "cases", "decided", "mean conf", "best right");
  for (int B = 0; B < Bins; ++B) {
    if (N[B] == 0) continue;
    char Range[32];
    std::snprintf(Range, sizeof Range, "%.3g-%.4g", Edges[B], std::min(1.0, Edges[B + 1]));
    std::printf("  %-14s %7lld %8lld %9.2f%% %8.2f%%\n", Range, static_cast<long long>(N[B]),
                static_cast<long long>(Decided[B]), 100 * Sum[B] / double(N[B]),
                100.0 * double(Right[B]) / double(N[B]));
  }
}

std::string Quote(const std::string& S) {
  std::string R = "'";
  for (char C : S) R += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return R + "'";
}

// One broken copy of each texture (of every tenth crop) through the real
// command: it must write exactly the original where the ranking decided
// right and nothing where it abstained.
int CheckCli(const std::string& Cli, const std::vector<TCase>& Cases) {
  const fs::path Dir = fs::temp_directory_path() / ("tavisker-rank-accuracy-" + std::to_string(::getpid()));
  fs::create_directories(Dir);
  int Checked = 0, Disagreed = 0;
  const TVariant* Last = nullptr;
  int Crops = 0;
  for (const TCase& C : Cases) {
    if (C.Variant == Last || Same(C.Broken, C.Variant->Original)) continue;
    Last = C.Variant;
    if (C.Variant->Source->Kind == "crop" && Crops++ % 10 != 0) continue;  // crops are many and alike
    const fs::path In = Dir / "broken.dds", Out = Dir / "out.dds";
    fs::remove(Out);
    const std::vector<uint8_t> Bytes = Broken(C.Variant->File, C.Broken);
    std::ofstream(In, std::ios::binary)
        .write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
    const int Status = std::system(
        (Quote(Cli) + " fix " + Quote(In.string()) + " -o " + Quote(Out.string()) + " >/dev/null 2>&1").c_str());
    const bool Wrote = fs::exists(Out);
    const bool Restored = Wrote && ReadFile(Out) == C.Variant->File;
    const TOutcome Expected = C.Result[SignalCount - 1].Outcome;
    const bool Agrees = Expected == ocRestored ? Status == 0 && Restored : !Wrote;
    ++Checked;
    if (!Agrees) {
      ++Disagreed;
      std::printf("CLI DISAGREES %s broken to %s\n", C.Variant->Source->Name.c_str(), Dims(C.Broken).c_str());
    }
  }
  fs::remove_all(Dir);
  std::printf("\n%s fix on %d broken copies: %d disagree with the ranking\n", Cli.c_str(), Checked, Disagreed);
  return Disagreed;
}

}  // namespace

int main(int Argc, char** Argv) {
  std::vector<std::string> Dirs, Photos;
  std::string Cli, Csv, Only, Save;
  bool Generated = true, Verbose = false;
  int Crops = 0;
  unsigned Threads = std::max(1u, std::thread::hardware_concurrency());
  for (int I = 1; I < Argc; ++I) {
    const std::string A = Argv[I];
    auto Value = [&]() -> std::string {
      if (I + 1 >= Argc) {
        std::fprintf(stderr, "%s needs a value\n", A.c_str());
        std::exit(2);
      }
      return Argv[++I];
    };
    if (A == "--photos")
      Photos.push_back(Value());
    else if (A == "--no-generated")
      Generated = false;
    else if (A == "--cli")
      Cli = Value();
    else if (A == "--csv")
      Csv = Value();
    else if (A == "--only")
      Only = Value();
    else if (A == "--crops")
      Crops = std::atoi(Value().c_str());
    else if (A == "--save")
      Save = Value();
    else if (A == "--threads")
      Threads = unsigned(std::max(1, std::atoi(Value().c_str())));
    else if (A == "-v")
      Verbose = true;
    else if (!A.empty() && A[0] == '-') {
      std::fprintf(stderr, "unknown option %s\n", A.c_str());
      return 2;
    } else
      Dirs.push_back(A);
  }

  std::vector<TSource> Sources;
  std::vector<uint64_t> Seen;
  for (const std::string& Dir : Dirs) {
    std::vector<fs::path> Files;
    for (const auto& E : fs::recursive_directory_iterator(Dir))
      if (E.is_regular_file() && E.path().extension() == ".dds") Files.push_back(E.path());
    std::sort(Files.begin(), Files.end());
    for (const fs::path& P : Files) {
      std::vector<uint8_t> File = ReadFile(P);
      const uint64_t Hash = Fnv(File.data(), File.size());
      if (std::find(Seen.begin(), Seen.end(), Hash) != Seen.end()) continue;  // the same file in two folders
      Seen.push_back(Hash);
      Sources.push_back({fs::relative(P, Dir).string(), "fixture", std::move(File)});
    }
  }
  if (Generated)
    for (TGeneratedTexture& G : GeneratedTextures())
      Sources.push_back({"generated/" + G.Name, G.Ambiguous ? "ambiguous" : "generated", std::move(G.File)});
  for (const std::string& Dir : Photos) AddPhotos(Dir, Sources);
  for (TSource& S : Sources) S.HeldOut = Fnv(S.Name.data(), S.Name.size()) % 2 == 1;
  if (Crops > 0) {
    AddCrops(Sources, Crops);
    // A file that is one of the crops (kept beside the unit tests because
    // the ranking once went wrong on it) counts once, as that crop: taken
    // again as a fixture with every break, and cropped again, it would weigh
    // a case picked for being hard many times over.
    std::vector<uint64_t> CropHashes;
    for (const TSource& S : Sources)
      if (S.Kind == "crop") CropHashes.push_back(Fnv(S.File.data(), S.File.size()));
    std::vector<std::string> Copies;
    for (const TSource& S : Sources)
      if (S.Kind == "fixture" &&
          std::find(CropHashes.begin(), CropHashes.end(), Fnv(S.File.data(), S.File.size())) != CropHashes.end())
        Copies.push_back(S.Name);
    Sources.erase(std::remove_if(Sources.begin(), Sources.end(),
                                 [&](const TSource& S) {
                                   for (const std::string& C : Copies)
                                     if (S.Name == C || S.Name.rfind(C + "#", 0) == 0) return true;
                                   return false;
                                 }),
                  Sources.end());
    for (const std::string& C : Copies) std::printf("%s is one of the crops: counted once, as that crop\n", C.c_str());
  }
  if (!Only.empty())
    Sources.erase(std::remove_if(Sources.begin(), Sources.end(),
                                 [&](const TSource& S) { return S.Name.find(Only) == std::string::npos; }),
                  Sources.end());

  std::vector<TVariant> Variants;
  for (const TSource& S : Sources) AddVariants(S, Variants);
  if (!Save.empty()) {
    fs::create_directories(Save);
    for (const TVariant& V : Variants) {
      std::string Name = V.Source->Name;
      std::replace(Name.begin(), Name.end(), '/', '_');
      std::ofstream(fs::path(Save) / (Name + (V.Mips ? "" : ".nomips") + ".dds"), std::ios::binary)
          .write(reinterpret_cast<const char*>(V.File.data()), std::streamsize(V.File.size()));
    }
  }
  std::vector<TCase> Cases;
  for (const TVariant& V : Variants)
    for (const TResolution& B : V.Breaks) Cases.push_back({&V, B, {}});

  std::atomic<size_t> Next{0};
  auto Work = [&] {
    for (size_t I = Next++; I < Cases.size(); I = Next++) {
      TCase& C = Cases[I];
      const std::vector<uint8_t> File = Broken(C.Variant->File, C.Broken);
      for (int K = 0; K < SignalCount; ++K) C.Result[K] = RankCase(File, Signals[K], C.Variant->Original);
    }
  };
  std::vector<std::thread> Pool;
  for (unsigned I = 1; I < Threads; ++I) Pool.emplace_back(Work);
  Work();
  for (std::thread& T : Pool) T.join();

  int64_t Textures[2] = {0, 0};
  const TSource* LastSource = nullptr;
  for (const TVariant& V : Variants)
    if (V.Source != LastSource) ++Textures[V.Source->HeldOut], LastSource = V.Source;

  // Every wrong or failed case; undecided ones once per texture (its breaks
  // rank alike) unless -v asks for each, of every signal.
  for (size_t I = 0; I < Cases.size(); ++I) {
    const TCase& C = Cases[I];
    for (int K = 0; K < SignalCount; ++K) {
      const TSignalResult& R = C.Result[K];
      const bool Broke = !Same(C.Broken, C.Variant->Original);
      if (R.Outcome == ocRestored || (R.Outcome == ocUndecided && !Broke)) continue;
      if (!Verbose && K != SignalCount - 1 && R.Outcome == ocUndecided) continue;
      int Alike = 1;
      if (R.Outcome == ocUndecided && !Verbose) {
        bool First = true;
        for (size_t J = I; J-- > 0 && Cases[J].Variant == C.Variant;)
          if (Cases[J].Result[K].Outcome == ocUndecided && !Same(Cases[J].Broken, C.Variant->Original))
            First = false;
        if (!First) continue;
        for (size_t J = I + 1; J < Cases.size() && Cases[J].Variant == C.Variant; ++J)
          Alike += Cases[J].Result[K].Outcome == ocUndecided;
      }
      const char* What = R.Outcome == ocWrong ? "WRONG" : R.Outcome == ocFailed ? "FAILED" : "undecided";
      const std::string Count = Alike > 1 ? " (and " + std::to_string(Alike - 1) + " more breaks)" : "";
      std::printf("%s [%s] %s%s %s %s broken to %s%s: %s%s (confidence %.3f)\n", What, SignalNames[K],
                  C.Variant->Source->HeldOut ? "held-out " : "", C.Variant->Source->Name.c_str(),
                  C.Variant->Mips ? "mips" : "no-mips", Dims(C.Variant->Original).c_str(), Dims(C.Broken).c_str(),
                  Count.c_str(), (R.Outcome == ocWrong ? "chose " + Dims(R.Best) + ", " : std::string()).c_str(),
                  R.Reason.c_str(), R.Confidence);
    }
  }

  std::printf("\n%lld textures for tuning, %lld held out; %zu variants (with and without mip levels)\n\n",
              static_cast<long long>(Textures[0]), static_cast<long long>(Textures[1]), Variants.size());
  const char* SplitNames[] = {"tuning", "held-out", "all"};
  for (int Split : {1, 0, -1})
    for (int Mips : {1, 0, -1}) {
      const std::string Title = std::string(SplitNames[Split < 0 ? 2 : Split]) + ", " +
                                (Mips < 0 ? "with and without mips"
                                 : Mips   ? "with mips"
                                          : "mips stripped");
      PrintTable(Title, Cases, Split, Mips);
    }

  // All signals together by kind of texture: the ambiguous pictures have no
  // right answer without mip levels.
  std::printf("\nall signals by kind of texture (broken headers; textures all of whose breaks were restored):\n");
  std::printf("  %-10s %-14s %9s %10s %6s %8s %10s\n", "kind", "mips", "restored", "undecided", "wrong", "rate",
              "textures");
  for (const char* Kind : {"fixture", "photo", "generated", "ambiguous", "crop"})
    for (int Mips : {1, 0}) {
      int64_t Count[4] = {0, 0, 0, 0}, Textures = 0, Whole = 0;
      const TVariant* Last = nullptr;
      bool All = true;
      for (const TCase& C : Cases) {
        if (C.Variant->Source->Kind != Kind || C.Variant->Mips != (Mips == 1)) continue;
        if (C.Variant != Last) {
          Whole += Last && All;
          ++Textures;
          Last = C.Variant;
          All = true;
        }
        if (Same(C.Broken, C.Variant->Original)) continue;
        ++Count[C.Result[SignalCount - 1].Outcome];
        All &= C.Result[SignalCount - 1].Outcome == ocRestored;
      }
      Whole += Last && All;
      const int64_t Total = Count[0] + Count[1] + Count[2] + Count[3];
      if (Total == 0) continue;
      std::printf("  %-10s %-14s %9lld %10lld %6lld %7.1f%% %5lld/%-4lld\n", Kind,
                  Mips ? "with mips" : "mips stripped", static_cast<long long>(Count[0]),
                  static_cast<long long>(Count[1]), static_cast<long long>(Count[2]),
                  100.0 * double(Count[0]) / double(Total), static_cast<long long>(Whole),
                  static_cast<long long>(Textures));
    }

  // The header already right: fix must call it right or abstain.
  int64_t Unbroken[4] = {0, 0, 0, 0};
  for (const TCase& C : Cases)
    if (Same(C.Broken, C.Variant->Original)) ++Unbroken[C.Result[SignalCount - 1].Outcome];
  std::printf("\nunbroken headers, all signals: %lld called right, %lld undecided, %lld wrong, %lld failed\n",
              static_cast<long long>(Unbroken[0]), static_cast<long long>(Unbroken[1]),
              static_cast<long long>(Unbroken[2]), static_cast<long long>(Unbroken[3]));
  for (int Split : {1, -1}) {
    std::printf("\nconfidence against outcome, all signals, %s (every case, broken or not):\n",
                Split == 1 ? "held-out" : "all");
    PrintCalibration(Cases, Split);
  }

  if (!Csv.empty()) {
    std::ofstream Out(Csv);
    Out << "split,source,kind,mips,original,broken,signal,outcome,best,correct,confidence,margin,running,copies1,"
           "copies2,duel,duelrival,repeatduel,repeatrival,reason\n";
    for (const TCase& C : Cases)
      for (int K = 0; K < SignalCount; ++K) {
        const TSignalResult& R = C.Result[K];
        std::string Reason = R.Reason;
        std::replace(Reason.begin(), Reason.end(), ',', ';');
        Out << (C.Variant->Source->HeldOut ? "held-out" : "tuning") << "," << C.Variant->Source->Name << ","
            << C.Variant->Source->Kind << "," << C.Variant->Mips << "," << Dims(C.Variant->Original) << ","
            << Dims(C.Broken) << "," << SignalNames[K] << "," << int(R.Outcome) << "," << Dims(R.Best) << ","
            << R.BestCorrect << "," << R.Confidence << "," << R.Margin << "," << R.InRunning << "," << R.Copies[0]
            << "," << R.Copies[1] << "," << R.Duel << "," << Dims(R.DuelRival) << "," << R.RepeatDuel << "," << Dims(R.RepeatRival) << "," << Reason << "\n";
      }
  }
  int Status = 0;
  if (!Cli.empty()) Status = CheckCli(Cli, Cases) ? 1 : 0;
  return Status;
}
