// fix FILE... [-o OUT | -d OUTDIR] [--dry-run] [--force] [--best] [--signals LIST], and the batch options
#include <CLI/CLI.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "Arguments.h"
#include "Commands.h"
#include "Inputs.h"
#include "OutputNames.h"
#include "Patch.h"
#include "PlatformFiles.h"
#include "Rank.h"
#include "Ranking.h"
#include "Utility.h"
#include "Workers.h"

using namespace imaging;

namespace {

// True only when both paths exist and name the same file. Any filesystem error, or an Out that
// does not exist yet, gives false, so a copy still to be created is never taken for the input.
bool SameFile(const std::string& A, const std::string& B) {
  std::error_code Ec;
  return std::filesystem::exists(A, Ec) && std::filesystem::exists(B, Ec) && std::filesystem::equivalent(A, B, Ec);
}

// One set of options for the whole command, read by every job at once and never changed while they
// run. Signals starts as every signal and is replaced only when --signals is given.
struct TFixOptions {
  std::string Output, OutDir;
  bool DryRun = false, Force = false, Best = false, SkipExisting = false, JsonLines = false;
  uint32_t Signals = rsAll;
};

// What became of one file: the line a person reads (stdout when the file
// is done or skipped, stderr otherwise) and what its JSON line says.
struct TFixOutcome {
  // Failed is the default, so an outcome that nothing fills in, such as a file refused before
  // ranking, counts as not done.
  TFileStatus Status = TFileStatus::Failed;
  std::string Line;
  std::vector<std::string> Outputs;  // written, or with --dry-run to be written
  std::string Reason;
  // Set only once RankResolutions returns; FixJson writes nulls for the ranking keys while it is
  // empty.
  std::optional<TRanking> Ranking;
};

// Copies In to Out with the resolution written into the copy; In is only
// read. The copy is patched under a temporary name and moved into place
// only then, so that no half-done copy ever stands at Out (a resumed run
// would take it for done); without Force an entry at Out is never replaced.
void WritePatchedCopy(const std::string& In, const std::string& Out, const TResolution& R, bool Force) {
  // With Force an existing entry at Out is replaced; without it the patch must create Out anew and
  // fails if anything is already there.
  try {
    PatchDdsResolutionSafely(In, Out, R.Width, R.Height, Force ? rmReplace : rmCreateNew);
  } catch (const std::exception& E) {
    // When Out exists and Force is off, the existing entry is the cause worth reporting, so the
    // message says so instead of passing on the underlying error.
    throw std::runtime_error(!Force && PathEntryExists(Out) ? Out + " exists (use --force to overwrite)"
                                                            : std::string("cannot write ") + Out + ": " + E.what());
  }
}

// -o wins as given. Otherwise the name FixedFileName builds beside the input is used, and with -d
// only its last component is kept and joined to OutDir. For example, In "a/b.dds" with -d "out"
// gives "out/" plus the file name of FixedFileName("a/b.dds").
std::string OutputName(const std::string& In, const TFixOptions& O) {
  if (!O.Output.empty()) return O.Output;
  const std::string Fixed = FixedFileName(In);
  if (O.OutDir.empty()) return Fixed;
  return (std::filesystem::path(O.OutDir) / std::filesystem::path(Fixed).filename()).string();
}

// Ranks In and writes the winner when the ranking is sure enough (or
// --best); Out is the copy's name.
void RankAndWrite(const std::string& In, const std::string& Out, const TFixOptions& O, TFixOutcome& F) {
  // Any exception from ranking goes up to FixOne, which turns it into a Failed outcome; F.Ranking
  // stays empty then.
  F.Ranking = RankResolutions(In, O.Signals);
  const TRanking& R = *F.Ranking;
  const TCandidateScore& Best = R.Best();
  const std::string Header = std::to_string(R.HeaderWidth) + "x" + std::to_string(R.HeaderHeight);
  F.Reason = R.Reason;
  // Not sure enough and no --best: status Undecided, nothing written, no Outputs. Undecided is not
  // Done in RunFix, so the exit status becomes 1, and --skip-existing ranks the file again since
  // no copy exists.
  if (!R.Decided && !O.Best) {
    F.Status = TFileStatus::Undecided;
    F.Line = "tavisker-cli: " + In + ": left alone: " + R.Reason + " (best guess " + Dimensions(Best.Resolution) +
             ", confidence " + Percent(R.Confidence) + ")";
    return;
  }
  // An undecided ranking written anyway says that it is a guess, and how
  // likely the guess is.
  const std::string Why = R.Decided ? "confidence " + Percent(R.Confidence) + ", " + R.Reason
                                    : "a guess at confidence " + Percent(R.Confidence) + ": " + R.Reason;
  // The winner is the header's own resolution, so no copy is made: the file counts as Ok with an
  // empty Outputs list.
  if (Best.Current) {
    F.Status = TFileStatus::Ok;
    F.Line = In + ": " + Header + (R.Decided ? " is already right (" : " is probably right (") + Why +
             "); nothing written";
    return;
  }
  // These refusals run before the dry-run test, so --dry-run reports the same failures a real run
  // would meet. The same-file check comes first, so even --force cannot overwrite the input.
  if (SameFile(In, Out)) throw std::runtime_error("refusing to overwrite the input file " + In);
  if (!O.Force && PathEntryExists(Out)) throw std::runtime_error(Out + " exists (use --force to overwrite)");
  const std::string Choice = In + ": " + Header + " -> " + Dimensions(Best.Resolution) + " (" + Why + ")";
  // In a dry run Outputs still lists Out, the name that would be written.
  if (!O.DryRun) WritePatchedCopy(In, Out, Best.Resolution, O.Force);
  F.Status = TFileStatus::Ok;
  F.Outputs = {Out};
  F.Line = Choice + (O.DryRun ? ": would write " : ": ") + Out;
}

// Every std::exception from checking, ranking or writing ends as a Failed outcome here, so one bad
// file never stops the other jobs.
TFixOutcome FixOne(const std::string& In, const TFixOptions& O) {
  TFixOutcome F;
  try {
    if (!FileExists(In)) throw std::runtime_error("cannot open " + In);
    const std::string Out = OutputName(In, O);
    // The up-to-date test comes before ranking, so a skipped file costs no ranking work.
    if (O.SkipExisting && OutputsUpToDate(In, {Out})) {
      F.Status = TFileStatus::Skipped;
      F.Outputs = {Out};
      F.Reason = "the output exists and is not older than the input";
      F.Line = In + ": skipped: " + Out + " exists and is not older";
      return F;
    }
    RankAndWrite(In, Out, O, F);
  } catch (const std::exception& E) {
    F.Status = TFileStatus::Failed;
    // Line breaks are removed so the human line and the JSON reason each stay on a single line.
    F.Reason = WithoutLineBreaks(E.what());
    F.Line = "tavisker-cli: " + In + ": " + F.Reason;
  }
  return F;
}

// Writes Key as an object with width and height.
void ResolutionJson(TJson& J, const char* Key, const TResolution& R) {
  J.Key(Key).Object().Key("width").Integer(R.Width).Key("height").Integer(R.Height).End();
}

// The common keys, then what the ranking chose: the header's resolution,
// the chosen one, its confidence and the runner-up with its share (null
// where the file was not ranked).
std::string FixJson(const std::string& In, const TFixOutcome& F, const TFixOptions& O) {
  // FileReport leaves the object open for the keys added below; the closing End() ends it.
  TJson J = FileReport(In, F.Status, F.Outputs, F.Reason);
  J.Key("dryRun").Bool(O.DryRun);
  // A file that was skipped, refused or failed still gets all five ranking keys, as nulls, so
  // every JSON line has the same keys.
  if (!F.Ranking) {
    for (const char* Key : {"header", "decided", "resolution", "confidence", "runnerUp"}) J.Key(Key).Null();
    return J.End().Line();
  }
  const TRanking& R = *F.Ranking;
  ResolutionJson(J, "header", {R.HeaderWidth, R.HeaderHeight});
  J.Key("decided").Bool(R.Decided);
  ResolutionJson(J, "resolution", R.Best().Resolution);
  J.Key("confidence").Fixed(R.Confidence, 4).Key("runnerUp");
  // The second candidate is reported as the runner-up; with fewer than two candidates runnerUp is
  // null.
  if (R.Candidates.size() < 2) {
    J.Null();
  } else {
    const TCandidateScore& Second = R.Candidates[1];
    J.Object().Key("width").Integer(Second.Resolution.Width).Key("height").Integer(Second.Resolution.Height);
    J.Key("share").Fixed(Second.Share, 4).End();
  }
  return J.End().Line();
}

// The .dds suffix is matched in any case, but the .FIXED.dds test compares the name as given, so
// only that exact casing is passed over.
bool IsTextureName(const std::string& Name) {
  const std::string Lower = LowerCase(Name);
  const auto EndsWith = [](const std::string& S, const std::string& Tail) {
    return S.size() >= Tail.size() && S.compare(S.size() - Tail.size(), Tail.size(), Tail) == 0;
  };
  // Copies an earlier run wrote are not inputs: a resumed run would repair
  // them again, and the share of each process would shift under it.
  return EndsWith(Lower, ".dds") && !EndsWith(Name, ".FIXED.dds");
}

// Filled in by CLI11 through DeclareFix. The option pointers let RunFix tell an option that was
// given apart from one left empty, through count().
struct TFixArguments {
  TInputOptions Sources;
  TFixOptions Options;
  std::string Signals;
  unsigned Jobs = 0;
  CLI::Option *OutputOption = nullptr, *DirOption = nullptr, *SignalsOption = nullptr;
};

// This process's files, each with the reason it is refused ("" when it is
// not): two files that would write one name are refused in every share
// alike, before any share is taken.
std::vector<std::pair<std::string, std::string>> PlanFix(const TFixArguments& A, TShard Shard) {
  // Folders and the --files-from list are expanded here, so the -o check below counts the real
  // files, not the arguments.
  const std::vector<TInputFile> Files = GatherInputs(A.Sources, IsTextureName);
  if (A.OutputOption->count() > 0 && Files.size() != 1) throw EUsage("-o OUT needs exactly one file");
  std::vector<std::pair<std::string, std::string>> Jobs;
  std::vector<std::string> Paths;
  for (const TInputFile& F : Files) {
    // Output names are worked out for every file, not only this shard's, so a collision between
    // files in different shares is seen alike in every process.
    Jobs.emplace_back(F.Path, OutputName(F.Path, A.Options));
    Paths.push_back(F.Path);
  }
  std::unordered_set<std::string> Own;
  // Own holds the paths of this process's share; every other file is dropped from the plan below.
  for (size_t I : ShardPositions(Paths, Shard)) Own.insert(Paths[I]);
  // Returns one refusal per job in Jobs order, empty when the job is accepted. The lambda states
  // that each job writes exactly one output.
  const std::vector<std::string> Refusals = RefuseCollidingJobs(
      Jobs, *FileFormatByExtension("dds"), [](const std::string&, bool) -> size_t { return 1; }, "not repaired");
  std::vector<std::pair<std::string, std::string>> Plan;
  // The plan keeps the order of the gathered files, which is the order results are printed in.
  for (size_t I = 0; I < Jobs.size(); ++I)
    if (Own.count(Jobs[I].first) > 0) Plan.emplace_back(Jobs[I].first, Refusals[I]);
  return Plan;
}

int RunFix(TFixArguments& A, TMemoryBudget& Budget) {
  TFixOptions& O = A.Options;
  const bool HasOutput = A.OutputOption->count() > 0, HasDir = A.DirOption->count() > 0;
  // Parsed only when --signals was given, so O.Signals otherwise keeps its all-signals default.
  if (A.SignalsOption->count() > 0) O.Signals = ParseSignals(A.Signals);
  if (A.Sources.Arguments.empty() && !A.Sources.HasList()) throw EUsage("fix needs a FILE or --files-from LIST");
  if (HasOutput && HasDir) throw EUsage("fix takes -o or -d, not both");
  // -o was given but with an empty name.
  if (HasOutput && O.Output.empty()) throw EUsage("-o OUT needs exactly one file");
  if (HasDir && (O.OutDir.empty() || !std::filesystem::is_directory(O.OutDir)))
    throw EUsage("-d needs an existing folder, not \"" + O.OutDir + "\"");
  // Without --shard the default TShard is used.
  const TShard Shard = A.Sources.HasShard() ? ParseShard(A.Sources.ShardText) : TShard{};
  const std::vector<std::pair<std::string, std::string>> Plan = PlanFix(A, Shard);
  std::vector<std::string> Files;
  for (const auto& Job : Plan) Files.push_back(Job.first);

  const size_t Failed = RunJobs(
      Files,
      [&](size_t I) {
        TFixOutcome F;
        const std::string& Refusal = Plan[I].second;
        if (Refusal.empty()) {
          F = FixOne(Files[I], O);
        } else {
          // The refusal text starts with the input name and two more characters. These are cut off
          // for the JSON reason, while the human line keeps the full text; Status stays Failed.
          F.Reason = Refusal.substr(Files[I].size() + 2);
          F.Line = "tavisker-cli: " + Refusal;
        }
        // Only Ok and Skipped count as done; Undecided, refused and failed files all add to
        // Failed.
        const bool Done = F.Status == TFileStatus::Ok || F.Status == TFileStatus::Skipped;
        TJobResult R{Done, std::move(F.Line)};
        // JSON is built only with --jsonl.
        if (O.JsonLines) R.Json = FixJson(Files[I], F, O);
        return R;
      },
      Budget, TJobOptions{WorkerCount(A.Jobs), O.JsonLines});
  // A single file that is not done makes the whole command exit with failure.
  return Failed == 0 ? ExitOk : ExitFailure;
}

TCommandRun DeclareFix(CLI::App& Parser) {
  // Shared so that the returned closure keeps alive the storage CLI11 writes into until the
  // command runs.
  auto A = std::make_shared<TFixArguments>();
  TFixOptions& O = A->Options;
  Parser.add_option("FILE", A->Sources.Arguments, "The DDS textures to repair (folders too with -r); never written.");
  A->OutputOption = Parser.add_option("-o", O.Output, "The name of the repaired copy (one FILE only).");
  A->OutputOption->type_name("OUT");
  A->DirOption = Parser.add_option("-d", O.OutDir, "Writes the repaired copies into this existing folder.");
  A->DirOption->type_name("OUTDIR");
  Parser.add_flag("-r", A->Sources.Recursive,
                  "Repairs the .dds files in folders given as FILE and in their sub-folders (not the NAME.FIXED.dds "
                  "copies).");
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
  DeclareInputOptions(Parser, A->Sources);
  Parser.add_flag("--jsonl", O.JsonLines, "Prints one JSON object a line for each file as it is done.");
  Parser.add_flag("--skip-existing", O.SkipExisting,
                  "Passes over a file whose repaired copy exists and is not older than it.");
  return [A](TMemoryBudget& Budget) { return RunFix(*A, Budget); };
}

}  // namespace

// The name, synopsis and description printed by THelpFormatter, then Details (none here) and
// DeclareFix, which declares the options and returns the function that runs the command.
const TCommand FixCommand = {
    "fix",
    "fix FILE... [-o OUT | -d OUTDIR] [-r] [--files-from LIST [--null]] [--shard K/N] [--skip-existing] [--jsonl] "
    "[--dry-run] [--force] [--best] [--signals LIST] [--jobs N]",
    "Ranks each file as candidates --rank does and writes the winner into bytes 12-19 of a copy named "
    "NAME.FIXED.dds beside it (-o: that name, one FILE only; -d: in that folder). Prints the choice and how sure "
    "it is. A file whose ranking is not sure enough (below 99%, or resting on evidence that cannot be trusted: a "
    "picture repeating exactly, a width past 16:1 the data length does not confirm) is left alone unless --best is "
    "given, which writes the best guess and says so with its real confidence; one whose header is already right "
    "gets no copy. FILE is never written; an existing output only with --force. Files that would write the same "
    "copy (with -d) are refused. "
    "--dry-run writes nothing. Several files are ranked at once, one per core (--jobs N: N at once), sharing the "
    "command's --limit-memory; the results are printed in the order of the files. Exit status 1 when any file "
    "was left alone or failed.\n\n"
    "For many machines: --files-from LIST adds the names in LIST (one a line, - for standard input; with --null "
    "separated by NUL bytes, as find -print0 writes them) to the FILEs. --shard K/N repairs only the files whose "
    "place in the byte-wise sorted list of all files is K modulo N, K counted from 0, so that N processes given "
    "the same files share them out without talking to each other. --skip-existing passes over a file whose copy "
    "exists and is not older than it (a copy only ever appears complete), so a run stopped part-way goes on "
    "where it stopped; files left alone are ranked again. --jsonl prints on stdout one line of JSON for each file "
    "as it is done: input, status (ok, undecided, failed or skipped), outputs, reason, dryRun, and from the "
    "ranking header, decided, resolution (the choice), confidence and runnerUp (width, height, share), null "
    "where the file was not ranked. SIGINT or SIGTERM lets the files being ranked finish, starts no more and ends "
    "the process by that signal.",
    nullptr,
    DeclareFix,
};
