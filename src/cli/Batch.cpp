// convert IN... -d OUTDIR --to EXT: many inputs into one folder, one failure
// not stopping the rest.
#include <filesystem>
#include <iostream>
#include <unordered_set>

#include "Arguments.h"
#include "Convert.h"
#include "Dds.h"
#include "Inputs.h"
#include "Loading.h"
#include "OutputNames.h"
#include "Workers.h"

using namespace imaging;

namespace {

std::string ExtensionOf(const TConvertArguments& A) {
  if (A.Sources.Arguments.empty() && !A.Sources.HasList()) throw EUsage("convert -d needs at least one input");
  if (A.To.empty()) throw EUsage("convert -d needs --to EXT");
  return A.To[0] == '.' ? A.To.substr(1) : A.To;
}

bool IsImageName(const std::string& Name) { return FileFormatByFileName(Name) != nullptr; }

// How many images In gives, for the names its outputs take; see TImageCount.
size_t ImageCount(const std::string& In, bool Decode, const TConvertSettings& S) {
  try {
    const TImageFileFormat* Format = DetectReadableFormat(In);
    if (!Format->IsMultiImageFormat()) return 1;
    TImagingContext Context = FileContext(S.Options, S.Budget);
    TImageHeaders Headers;
    if (Format->LoadHeadersFromFile(Context, In, Headers)) return Headers.size();
    if (!Decode) return 0;
    TLoadedFile Loaded;
    LoadFile(Context, In, Loaded);
    return Loaded.Images.Get().size();
  } catch (const std::exception&) {
    return 1;  // the conversion itself says what is wrong with the file
  }
}

// What one process of a batch does: every job it takes, each with the
// reason it is refused ("" when it is not).
struct TBatchPlan {
  std::vector<std::pair<std::string, std::string>> Jobs;
  std::vector<std::string> Refusals;
};

// The whole list is checked for outputs that would meet, in every process
// alike, since two processes must not write the same name either; then
// each takes its share. Files of other shares are counted (their headers
// read) only where their names could meet another's.
TBatchPlan PlanBatch(const TConvertArguments& A, const TConvertSettings& S, const TImageFileFormat& Writer,
                     const std::string& Ext) {
  const TShard Shard = A.Sources.HasShard() ? ParseShard(A.Sources.ShardText) : TShard{};
  const std::vector<TInputFile> Files = GatherInputs(A.Sources, IsImageName);
  if (Files.empty()) throw EFailure("no image files to convert");
  std::vector<std::string> Paths;
  for (const TInputFile& F : Files) Paths.push_back(F.Path);
  std::unordered_set<std::string> Own;
  for (size_t I : ShardPositions(Paths, Shard)) Own.insert(Paths[I]);

  std::vector<std::pair<std::string, std::string>> Jobs = BatchJobs(Files, A.Directory, Ext);
  const bool OneFileEach = Writer.IsMultiImageFormat() || S.First || S.MipMaps;
  const std::vector<std::string> Refusals =
      RefuseCollidingJobs(Jobs, Writer, [&](const std::string& In, bool Decode) -> size_t {
        if (OneFileEach) return 1;
        if (!Decode && Own.count(In) == 0) return 0;
        return ImageCount(In, Decode, S);
      });
  TBatchPlan Plan;
  for (size_t I = 0; I < Jobs.size(); ++I)
    if (Own.count(Jobs[I].first) > 0) {
      Plan.Jobs.push_back(std::move(Jobs[I]));
      Plan.Refusals.push_back(Refusals[I]);
    }
  return Plan;
}

// The names an earlier run would have written for In: with numbered
// outputs the images are counted, but only when the first name is there.
std::vector<std::string> ExpectedOutputs(const std::string& In, const std::string& Out,
                                         const TImageFileFormat& Writer, bool OneFileEach,
                                         const TConvertSettings& S) {
  if (OneFileEach || PathEntryExists(Out)) return {Out};
  if (!PathEntryExists(Writer.OutputFileNames(Out, 2).front())) return {};
  return Writer.OutputFileNames(Out, int32_t(std::min<size_t>(ImageCount(In, true, S), INT32_MAX)));
}

TJobResult Outcome(const std::string& In, TFileStatus Status, const std::vector<std::string>& Outputs,
                   const std::string& Reason, const std::string& Line) {
  TJobResult R{Status != TFileStatus::Failed, Line};
  R.Json = FileReport(In, Status, Outputs, Reason).End().Line();
  return R;
}

}  // namespace

int RunBatchConvert(const TConvertArguments& A, const TConvertSettings& S) {
  const std::string Ext = ExtensionOf(A);
  const TImageFileFormat* Writer = FileFormatByExtension(Ext);
  if (Writer == nullptr || !Writer->CanSave()) throw EUsage("no writer for the extension " + Ext);
  if (S.MipMaps && dynamic_cast<const TDDSFileFormat*>(Writer) == nullptr)
    throw EUsage("--mipmaps needs a DDS output");
  const TBatchPlan Plan = PlanBatch(A, S, *Writer, Ext);
  std::error_code Ec;
  std::filesystem::create_directories(A.Directory, Ec);
  if (!std::filesystem::is_directory(A.Directory, Ec)) throw EFailure("cannot create the folder " + A.Directory);
  if (Plan.Jobs.empty()) return ExitOk;  // a share with nothing in it

  const bool OneFileEach = Writer->IsMultiImageFormat() || S.First || S.MipMaps;
  std::vector<std::string> Names;
  for (const auto& Job : Plan.Jobs) Names.push_back(Job.first);
  const size_t Failed = RunJobs(
      Names,
      [&](size_t I) -> TJobResult {
        const auto& [In, Out] = Plan.Jobs[I];
        const std::string& Refusal = Plan.Refusals[I];
        if (!Refusal.empty())
          return Outcome(In, TFileStatus::Failed, {}, Refusal.substr(In.size() + 2), "tavisker-cli: " + Refusal);
        if (A.SkipExisting) {
          const std::vector<std::string> Done = ExpectedOutputs(In, Out, *Writer, OneFileEach, S);
          if (OutputsUpToDate(In, Done))
            return Outcome(In, TFileStatus::Skipped, Done, "the outputs exist and are not older than the input", "");
        }
        std::error_code Ignored;
        std::filesystem::create_directories(std::filesystem::path(Out).parent_path(), Ignored);
        return Outcome(In, TFileStatus::Ok, ConvertFile(In, Out, S), "", "");
      },
      *S.Budget, TJobOptions{WorkerCount(A.Jobs), A.JsonLines});
  if (Failed > 0)
    throw EFailure(std::to_string(Failed) + " of " + std::to_string(Names.size()) + " files failed");
  return ExitOk;
}
