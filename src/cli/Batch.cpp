// convert IN... -d OUTDIR --to EXT: many inputs into one folder, one failure
// not stopping the rest.
#include <filesystem>
#include <iostream>

#include "Arguments.h"
#include "Convert.h"
#include "Dds.h"
#include "Loading.h"
#include "OutputNames.h"
#include "Workers.h"

using namespace imaging;

namespace {

TBatchRequest RequestOf(const TConvertArguments& A) {
  if (A.Inputs.empty()) throw EUsage("convert -d needs at least one input");
  if (A.To.empty()) throw EUsage("convert -d needs --to EXT");
  TBatchRequest Request;
  Request.Inputs = A.Inputs;
  Request.OutDir = A.Directory;
  Request.Ext = A.To[0] == '.' ? A.To.substr(1) : A.To;
  Request.Recursive = A.Recursive;
  return Request;
}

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

}  // namespace

int RunBatchConvert(const TConvertArguments& A, const TConvertSettings& S) {
  const TBatchRequest Request = RequestOf(A);
  const TImageFileFormat* Writer = FileFormatByExtension(Request.Ext);
  if (Writer == nullptr || !Writer->CanSave()) throw EUsage("no writer for the extension " + Request.Ext);
  if (S.MipMaps && dynamic_cast<const TDDSFileFormat*>(Writer) == nullptr)
    throw EUsage("--mipmaps needs a DDS output");
  std::vector<std::pair<std::string, std::string>> Jobs;
  try {
    Jobs = BatchJobs(Request);
  } catch (const std::runtime_error& E) {
    throw EFailure(E.what());
  }
  if (Jobs.empty()) throw EFailure("no image files to convert");

  // Two inputs that would write the same name are refused before anything
  // is written: one result would silently replace the other.
  const bool OneFileEach = Writer->IsMultiImageFormat() || S.First || S.MipMaps;
  const std::vector<std::string> Refused =
      RefuseCollidingJobs(Jobs, *Writer, [&](const std::string& In, bool Decode) -> size_t {
        return OneFileEach ? 1 : ImageCount(In, Decode, S);
      });
  const size_t Total = Jobs.size() + Refused.size();
  for (const std::string& Line : Refused) std::cerr << "tavisker-cli: " << OneLine(Line) << "\n";
  std::error_code Ec;
  std::filesystem::create_directories(Request.OutDir, Ec);
  if (!std::filesystem::is_directory(Request.OutDir, Ec)) throw EFailure("cannot create the folder " + Request.OutDir);

  size_t Failed = Refused.size();
  if (!Jobs.empty()) {
    std::vector<std::string> Names;
    for (const auto& Job : Jobs) Names.push_back(Job.first);
    Failed += RunJobs(
        Names,
        [&](size_t I) -> TJobResult {
          std::error_code Ignored;
          std::filesystem::create_directories(std::filesystem::path(Jobs[I].second).parent_path(), Ignored);
          ConvertFile(Jobs[I].first, Jobs[I].second, S);
          return {true, ""};
        },
        *S.Budget, WorkerCount(A.Jobs));
  }
  if (Failed > 0) throw EFailure(std::to_string(Failed) + " of " + std::to_string(Total) + " files failed");
  return ExitOk;
}
