// fix FILE... [-o OUT | -d OUTDIR] [--dry-run] [--force] [--best] [--signals LIST]
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "Arguments.h"
#include "Commands.h"
#include "PlatformFiles.h"
#include "Ranking.h"
#include "Patch.h"
#include "Rank.h"
#include "Utility.h"
#include "Workers.h"

using namespace imaging;

namespace {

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

struct TFixArguments {
  std::vector<std::string> Files;
  TFixOptions Options;
  std::string Signals;
  unsigned Jobs = 0;
  CLI::Option *OutputOption = nullptr, *DirOption = nullptr, *SignalsOption = nullptr;
};

int RunFix(TFixArguments& A, TMemoryBudget& Budget) {
  const std::vector<std::string>& Files = A.Files;
  TFixOptions& O = A.Options;
  const bool HasOutput = A.OutputOption->count() > 0, HasDir = A.DirOption->count() > 0;
  if (A.SignalsOption->count() > 0) O.Signals = ParseSignals(A.Signals);
  if (HasOutput && HasDir) throw EUsage("fix takes -o or -d, not both");
  if (HasOutput && (Files.size() != 1 || O.Output.empty())) throw EUsage("-o OUT needs exactly one file");
  if (HasDir && (O.OutDir.empty() || !std::filesystem::is_directory(O.OutDir)))
    throw EUsage("-d needs an existing folder, not \"" + O.OutDir + "\"");

  const size_t Failed = RunJobs(
      Files,
      [&](size_t I) {
        TFixResult R = FixOne(Files[I], O);
        return TJobResult{R.Ok, std::move(R.Line)};
      },
      Budget, WorkerCount(A.Jobs));
  return Failed == 0 ? ExitOk : ExitFailure;
}

TCommandRun DeclareFix(CLI::App& Parser) {
  auto A = std::make_shared<TFixArguments>();
  TFixOptions& O = A->Options;
  Parser.add_option("FILE", A->Files, "The DDS textures to repair; never written.")->required();
  A->OutputOption = Parser.add_option("-o", O.Output, "The name of the repaired copy (one FILE only).");
  A->OutputOption->type_name("OUT");
  A->DirOption = Parser.add_option("-d", O.OutDir, "Writes the repaired copies into this existing folder.");
  A->DirOption->type_name("OUTDIR");
  Parser.add_flag("--dry-run", O.DryRun, "Prints the choice and writes nothing.");
  Parser.add_flag("--force", O.Force, "Replaces an existing output.");
  Parser.add_flag("--best", O.Best, "Writes the best candidate even when the best two are too close to call.");
  A->SignalsOption = Parser.add_option("--signals", A->Signals,
                                       "The evidence the ranking uses: a comma-separated list of length, "
                                       "smoothness, blocks, mipmaps (default all).");
  A->SignalsOption->type_name("LIST");
  Parser.add_option("--jobs", A->Jobs, "Files ranked at once (default: one per core).")
      ->type_name("N")
      ->check(CLI::Range(1u, 4096u).description(""));
  return [A](TMemoryBudget& Budget) { return RunFix(*A, Budget); };
}

}  // namespace

const TCommand FixCommand = {
    "fix",
    "fix FILE... [-o OUT | -d OUTDIR] [--dry-run] [--force] [--best] [--signals LIST] [--jobs N]",
    "Ranks each file as candidates --rank does and writes the winner into bytes 12-19 of a copy named "
    "NAME.FIXED.dds beside it (-o: that name, one FILE only; -d: in that folder). Prints the choice and how sure "
    "it is. A file whose ranking is not sure enough (below 99%, or resting on evidence that cannot be trusted: a "
    "picture repeating exactly, a width past 16:1 the data length does not confirm) is left alone unless --best is "
    "given, which writes the best guess and says so with its real confidence; one whose header is already right "
    "gets no copy. FILE is never written; an existing output only with --force. "
    "--dry-run writes nothing. Several files are ranked at once, one per core (--jobs N: N at once), sharing the "
    "command's --limit-memory; the results are printed in the order of the files. Exit status 1 when any file "
    "was left alone or failed.",
    nullptr,
    DeclareFix,
};
