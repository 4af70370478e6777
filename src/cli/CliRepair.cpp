#include "CliRepair.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Utility.h"
#include "Json.h"
#include "PlatformFiles.h"
#include "Patch.h"
#include "Rank.h"

using namespace imaging;

const char* const RepairUsageText =
    "  candidates FILE --rank [--json] [--signals LIST]\n"
    "      Scores every resolution with the file's pixel count (the window's\n"
    "      candidates, every other width dividing the count, block formats in\n"
    "      multiples of 4, and the header's own) and prints them best first:\n"
    "      share of the belief, fit of the surface chain to the data length\n"
    "      (exact, tail, short) and the cost of each picture signal (0 = best,\n"
    "      '-' = not measured), then the decision or why there is none. --json\n"
    "      prints one object with the keys file, format, header, pixelCount,\n"
    "      dataBytes, mipmaps, decided, best, confidence, reason, candidates.\n"
    "      --signals limits the evidence to a comma-separated list of length,\n"
    "      smoothness, blocks, mipmaps (default all), for measuring each.\n"
    "  fix FILE... [-o OUT | -d OUTDIR] [--dry-run] [--force] [--best]\n"
    "      Ranks each file as above and writes the winner into bytes 12-19 of\n"
    "      a copy named NAME.FIXED.dds beside it (-o: that name, one FILE only;\n"
    "      -d: in that folder). Prints the choice and how sure it is. A file\n"
    "      whose ranking is not sure enough (below 99%, or resting on evidence\n"
    "      that cannot be trusted: a picture repeating exactly, a width past\n"
    "      16:1 the data length does not confirm) is left alone unless --best\n"
    "      is given, which writes the best guess and says so with its real\n"
    "      confidence; one whose header is already right gets no\n"
    "      copy. FILE is never written; an existing output only with --force.\n"
    "      --dry-run writes nothing. Several files are ranked in parallel.\n"
    "      Exit status 1 when any file was left alone or failed.\n";

namespace {

void Usage(const std::string& Message) { throw std::invalid_argument(Message); }

std::string Number(double V, const char* Format = "%.4f") {
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, Format, V);
  return Buf;
}

std::string Dimensions(const TResolution& R) { return std::to_string(R.Width) + "x" + std::to_string(R.Height); }

// Rounded down, so that 99.9% never shows as a certainty; tenths where the
// decisions are made.
std::string Percent(double Share) {
  if (Share >= 0.99 && Share < 1) return Number(std::floor(Share * 1000) / 10, "%.1f") + "%";
  return std::to_string(int(Share * 100)) + "%";
}

uint32_t ParseSignals(const std::string& List) {
  uint32_t Mask = 0;
  std::stringstream In(List);
  std::string Name;
  while (std::getline(In, Name, ',')) {
    if (Name == "all") Mask |= rsAll;
    else if (Name == "length") Mask |= rsLength;
    else if (Name == "smoothness") Mask |= rsSmoothness;
    else if (Name == "blocks") Mask |= rsBlocks;
    else if (Name == "mipmaps") Mask |= rsMipMaps;
    else Usage("unknown signal \"" + Name + "\" (length, smoothness, blocks, mipmaps, all)");
  }
  if (Mask == 0) Usage("--signals needs at least one signal");
  return Mask;
}

std::string SignalText(double Cost) { return Cost < 0 ? "-" : Number(Cost, "%.3f"); }

void PrintRanking(const std::string& FileName, const TRanking& R, bool Json) {
  std::ostringstream Out;
  if (Json) {
    // A signal that was not measured is null.
    const auto Signal = [](TJson& J, const char* Name, double Cost) {
      J.Key(Name);
      if (Cost < 0)
        J.Null();
      else
        J.Fixed(Cost, 3);
    };
    TJson J;
    J.Object().Key("file").String(FileName).Key("format").String(R.FormatName);
    J.Key("header").Object().Key("width").Integer(R.HeaderWidth).Key("height").Integer(R.HeaderHeight).End();
    J.Key("pixelCount").Integer(R.PixelCount).Key("dataBytes").Integer(R.DataBytes);
    J.Key("mipmaps").Integer(R.MipMaps);
    J.Key("decided").Bool(R.Decided);
    J.Key("best").Object().Key("width").Integer(R.Best().Resolution.Width);
    J.Key("height").Integer(R.Best().Resolution.Height).End();
    J.Key("confidence").Fixed(R.Confidence, 4).Key("reason").String(R.Reason).Key("candidates").Array();
    for (const TCandidateScore& C : R.Candidates) {
      J.Object().Key("width").Integer(C.Resolution.Width).Key("height").Integer(C.Resolution.Height);
      J.Key("share").Fixed(C.Share, 4).Key("cost").Fixed(C.Cost, 4);
      J.Key("window").Bool(C.Window).Key("header").Bool(C.Current).Key("chainBytes").Integer(C.ChainBytes);
      J.Key("length").String(LengthFitName(C.Fit)).Key("sizeField").Bool(C.SizeFieldAgrees);
      Signal(J, "smoothness", C.Smoothness);
      Signal(J, "blocks", C.Blocks);
      Signal(J, "mipmaps", C.MipMaps);
      J.End();
    }
    Out << J.End().End().Line();
  } else {
    Out << "File: " << EscapeControlCharacters(FileName) << "\n";
    Out << "Format: " << R.FormatName << ", header " << R.HeaderWidth << "x" << R.HeaderHeight << " ("
        << R.PixelCount << " pixels), " << R.MipMaps << (R.MipMaps == 1 ? " level, " : " levels, ") << R.DataBytes
        << " bytes of data\n";
    char Line[160];
    std::snprintf(Line, sizeof Line, "%4s  %-13s %6s  %-6s %10s  %6s  %6s  %6s\n", "rank", "resolution", "share",
                  "length", "chain", "smooth", "blocks", "mips");
    Out << Line;
    for (size_t I = 0; I < R.Candidates.size(); ++I) {
      const TCandidateScore& C = R.Candidates[I];
      std::string Name = Dimensions(C.Resolution) + (C.Current ? " (h)" : C.Window ? " *" : "");
      std::snprintf(Line, sizeof Line, "%4zu  %-13s %6s  %-6s %10lld  %6s  %6s  %6s\n", I + 1, Name.c_str(),
                    Number(C.Share, "%.3f").c_str(),
                    (std::string(LengthFitName(C.Fit)) + (C.SizeFieldAgrees ? "" : "!")).c_str(),
                    static_cast<long long>(C.ChainBytes),
                    SignalText(C.Smoothness).c_str(), SignalText(C.Blocks).c_str(),
                    SignalText(C.MipMaps).c_str());
      Out << Line;
    }
    Out << "(* one of the window's candidates, (h) the header's own; ! the header's size field disagrees)\n";
    if (R.Decided)
      Out << "Decision: " << Dimensions(R.Best().Resolution) << " (confidence " << Percent(R.Confidence) << ", "
          << R.Reason << ")\n";
    else
      Out << "Undecided: " << R.Reason << " (best guess " << Dimensions(R.Best().Resolution) << ", confidence "
          << Percent(R.Confidence) << ")\n";
  }
  std::cout << Out.str() << std::flush;
}

bool SameFile(const std::string& A, const std::string& B) {
  std::error_code Ec;
  return std::filesystem::exists(A, Ec) && std::filesystem::exists(B, Ec) && std::filesystem::equivalent(A, B, Ec);
}

struct TFixOptions {
  std::string Output, OutDir;
  bool DryRun = false, Force = false, Best = false;
  uint32_t Signals = rsAll;
};

struct TFixResult {
  bool Ok = false;
  std::string Line;  // for stdout when Ok, for stderr otherwise
};

// Copies In to Out and writes the resolution into the copy; In is only read.
// Without Force, Out is created as a new file; with it, a new file beside Out
// replaces Out in one rename, so a reader never sees a half-written texture.
void WritePatchedCopy(const std::string& In, const std::string& Out, const TResolution& R, bool Force) {
  std::string Target = Out;
  if (Force) {
    static std::atomic<unsigned> Serial{0};
    Target = Out + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(Serial++);
  }
  if (!CopyFileExclusive(In, Target))
    throw std::runtime_error(PathEntryExists(Out) && !Force ? Out + " exists (use --force to overwrite)"
                                                            : "cannot write " + Out);
  try {
    PatchDdsResolution(Target, R.Width, R.Height);
    if (Force) std::filesystem::rename(Target, Out);
  } catch (const std::exception& E) {
    DeleteFileOrLink(Target);
    throw std::runtime_error(std::string("cannot write ") + Out + ": " + E.what());
  }
}

std::string OutputName(const std::string& In, const TFixOptions& O) {
  if (!O.Output.empty()) return O.Output;
  const std::string Fixed = FixedFileName(In);
  if (O.OutDir.empty()) return Fixed;
  return (std::filesystem::path(O.OutDir) / std::filesystem::path(Fixed).filename()).string();
}

TFixResult FixOne(const std::string& In, const TFixOptions& O) {
  TFixResult Result;
  try {
    if (!FileExists(In)) throw std::runtime_error("cannot open " + In);
    const TRanking R = RankResolutions(In, O.Signals);
    const TCandidateScore& Best = R.Best();
    const std::string Header = std::to_string(R.HeaderWidth) + "x" + std::to_string(R.HeaderHeight);
    if (!R.Decided && !O.Best)
      throw std::runtime_error("left alone: " + R.Reason + " (best guess " + Dimensions(Best.Resolution) +
                               ", confidence " + Percent(R.Confidence) + ")");
    // An undecided ranking written anyway says that it is a guess, and how
    // likely the guess is.
    const std::string Why = R.Decided ? "confidence " + Percent(R.Confidence) + ", " + R.Reason
                                      : "a guess at confidence " + Percent(R.Confidence) + ": " + R.Reason;
    if (Best.Current) {
      Result.Ok = true;
      Result.Line = In + ": " + Header + (R.Decided ? " is already right (" : " is probably right (") + Why +
                    "); nothing written";
      return Result;
    }
    const std::string Out = OutputName(In, O);
    if (SameFile(In, Out)) throw std::runtime_error("refusing to overwrite the input file " + In);
    if (!O.Force && PathEntryExists(Out)) throw std::runtime_error(Out + " exists (use --force to overwrite)");
    const std::string Choice = In + ": " + Header + " -> " + Dimensions(Best.Resolution) + " (" + Why + ")";
    if (O.DryRun) {
      Result.Line = Choice + ": would write " + Out;
    } else {
      WritePatchedCopy(In, Out, Best.Resolution, O.Force);
      Result.Line = Choice + ": " + Out;
    }
    Result.Ok = true;
  } catch (const std::exception& E) {
    std::string Message = E.what();
    for (char& C : Message)
      if (C == '\n' || C == '\r') C = ' ';
    Result.Line = "tavisker-cli: " + In + ": " + Message;
  }
  return Result;
}

}  // namespace

int CommandRankedCandidates(const std::vector<std::string>& Args) {
  std::vector<std::string> Files;
  bool Json = false;
  uint32_t Signals = rsAll;
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& A = Args[I];
    if (A == "--rank") continue;
    if (A == "--json") Json = true;
    else if (A == "--signals") {
      if (I + 1 >= Args.size()) Usage("option --signals needs a value");
      Signals = ParseSignals(Args[++I]);
    } else if (A.size() > 1 && A[0] == '-') Usage("unknown option " + A);
    else Files.push_back(A);
  }
  if (Files.size() != 1) Usage("candidates expects 1 argument");
  try {
    if (!FileExists(Files[0])) throw ERankError("cannot open " + Files[0]);
    PrintRanking(Files[0], RankResolutions(Files[0], Signals), Json);
  } catch (const std::exception& E) {
    std::string Message = E.what();
    for (char& C : Message)
      if (C == '\n' || C == '\r') C = ' ';
    std::cerr << "tavisker-cli: " << EscapeControlCharacters(Files[0] + ": " + Message) << "\n";
    return 1;
  }
  return 0;
}

int CommandFix(const std::vector<std::string>& Args) {
  std::vector<std::string> Files;
  TFixOptions O;
  bool HasOutput = false, HasDir = false;
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& A = Args[I];
    auto Value = [&]() -> const std::string& {
      if (I + 1 >= Args.size()) Usage("option " + A + " needs a value");
      return Args[++I];
    };
    if (A == "-o") {
      O.Output = Value();
      HasOutput = true;
    } else if (A == "-d") {
      O.OutDir = Value();
      HasDir = true;
    } else if (A == "--dry-run") O.DryRun = true;
    else if (A == "--force") O.Force = true;
    else if (A == "--best") O.Best = true;
    else if (A == "--signals") O.Signals = ParseSignals(Value());
    else if (A.size() > 1 && A[0] == '-') Usage("unknown option " + A);
    else Files.push_back(A);
  }
  if (Files.empty()) Usage("fix expects at least one file");
  if (HasOutput && HasDir) Usage("fix takes -o or -d, not both");
  if (HasOutput && (Files.size() != 1 || O.Output.empty())) Usage("-o OUT needs exactly one file");
  if (HasDir && (O.OutDir.empty() || !std::filesystem::is_directory(O.OutDir)))
    Usage("-d needs an existing folder, not \"" + O.OutDir + "\"");

  // Results are printed in the order of the files as soon as all before them
  // are done; the workers take files in turn.
  std::vector<TFixResult> Results(Files.size());
  std::vector<bool> Done(Files.size(), false);
  size_t Printed = 0, Finished = 0;
  std::mutex Lock;
  std::atomic<size_t> Next{0};
  const bool Progress = Files.size() > 1 && ::isatty(STDERR_FILENO);
  auto Report = [&](size_t Index, TFixResult R) {
    std::lock_guard<std::mutex> Guard(Lock);
    Results[Index] = std::move(R);
    Done[Index] = true;
    ++Finished;
    if (Progress) std::cerr << "\r\033[K" << std::flush;
    for (; Printed < Files.size() && Done[Printed]; ++Printed) {
      // Names are bytes: quoted here, they must not steer the terminal.
      const std::string Line = EscapeControlCharacters(Results[Printed].Line);
      if (Results[Printed].Ok) std::cout << Line << "\n" << std::flush;
      else std::cerr << Line << "\n" << std::flush;
    }
    if (Progress && Finished < Files.size())
      std::cerr << "[" << Finished << "/" << Files.size() << "] ranking..." << std::flush;
  };
  auto Work = [&] {
    for (size_t I = Next++; I < Files.size(); I = Next++) Report(I, FixOne(Files[I], O));
  };
  const size_t Workers = std::min<size_t>(Files.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> Threads;
  for (size_t I = 1; I < Workers; ++I) Threads.emplace_back(Work);
  Work();
  for (std::thread& T : Threads) T.join();
  if (Progress) std::cerr << "\r\033[K" << std::flush;
  return std::all_of(Results.begin(), Results.end(), [](const TFixResult& R) { return R.Ok; }) ? 0 : 1;
}
