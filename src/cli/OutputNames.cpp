#include "OutputNames.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>

using namespace imaging;

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Jobs

std::string OutputName(const fs::path& OutDir, const fs::path& Relative, const std::string& Ext) {
  fs::path Out = OutDir / Relative;
  Out.replace_extension("." + Ext);
  return Out.string();
}

// ---------------------------------------------------------------------------
// Collisions

// One job's outputs as far as known before converting. With Count 0 the
// number of images is not known: the job writes Out, or Stem + an index of
// three or more digits + Ext.
struct TJobOutputs {
  std::string Out, Stem, Ext;  // Out = Stem + Ext
  size_t Count = 0;
  std::vector<std::string> Names;  // every name, once Count is known
};

bool AllDigits(const std::string& S, size_t From, size_t To) {
  return std::all_of(S.begin() + std::ptrdiff_t(From), S.begin() + std::ptrdiff_t(To),
                     [](char C) { return C >= '0' && C <= '9'; });
}

size_t TrailingDigits(const std::string& S) {
  size_t N = 0;
  while (N < S.size() && AllDigits(S, S.size() - N - 1, S.size() - N)) ++N;
  return N;
}

// The stems (with their extension) whose numbered outputs could be called
// Name: Name without its extension and three or more of its last digits.
std::vector<std::string> StemsNumbering(const std::string& Name) {
  const std::string Ext = ExtractFileExt(Name);
  const std::string Base = Name.substr(0, Name.size() - Ext.size());
  std::vector<std::string> Keys;
  for (size_t K = 3, Digits = TrailingDigits(Base); K <= Digits; ++K)
    Keys.push_back(Base.substr(0, Base.size() - K) + '\0' + Ext);
  return Keys;
}

// Finds the jobs of unknown count whose possible outputs could meet those of
// another job: each name (and each stem of unknown count) is filed under
// every stem whose numbered outputs could reach it.
std::vector<bool> MayCollide(const std::vector<TJobOutputs>& Jobs) {
  std::map<std::string, std::vector<size_t>> ByName, ByStem;
  for (size_t I = 0; I < Jobs.size(); ++I) {
    const TJobOutputs& J = Jobs[I];
    for (const std::string& Name : J.Count > 0 ? J.Names : std::vector<std::string>{J.Out}) {
      ByName[Name].push_back(I);
      for (const std::string& Key : StemsNumbering(Name)) ByStem[Key].push_back(I);
    }
    // Stem + digits meets Stem' + digits whenever Stem = Stem' + digits.
    if (J.Count == 0)
      for (size_t K = 0, Digits = TrailingDigits(J.Stem); K <= Digits; ++K)
        ByStem[J.Stem.substr(0, J.Stem.size() - K) + '\0' + J.Ext].push_back(I);
  }
  std::vector<bool> Result(Jobs.size(), false);
  auto Mark = [&](const std::vector<size_t>& Group) {
    if (Group.size() > 1)
      for (size_t I : Group) Result[I] = Result[I] || Jobs[I].Count == 0;
  };
  for (const auto& [Name, Group] : ByName) Mark(Group);
  for (size_t I = 0; I < Jobs.size(); ++I) {
    if (Jobs[I].Count != 0) continue;
    const auto It = ByStem.find(Jobs[I].Stem + '\0' + Jobs[I].Ext);
    if (It == ByStem.end()) continue;
    std::vector<size_t> Group = It->second;
    Group.push_back(I);
    std::sort(Group.begin(), Group.end());
    Group.erase(std::unique(Group.begin(), Group.end()), Group.end());
    Mark(Group);
  }
  return Result;
}

bool SameInput(const std::string& A, const std::string& B) {
  std::error_code Ec;
  return fs::path(A).lexically_normal() == fs::path(B).lexically_normal() || fs::equivalent(A, B, Ec);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> BatchJobs(const std::vector<TInputFile>& Inputs,
                                                           const std::string& OutDir, const std::string& Ext) {
  std::vector<std::pair<std::string, std::string>> Jobs;
  Jobs.reserve(Inputs.size());
  for (const TInputFile& In : Inputs) Jobs.emplace_back(In.Path, OutputName(OutDir, In.Relative, Ext));
  return Jobs;
}

std::vector<std::string> RefuseCollidingJobs(std::vector<std::pair<std::string, std::string>>& Jobs,
                                             const TImageFileFormat& Writer, const TImageCount& Count,
                                             const std::string& NotDone) {
  const auto Names = [&](const std::string& Out, size_t N) {
    return Writer.OutputFileNames(Out, int32_t(std::min<size_t>(N, INT32_MAX)));
  };
  // The same file twice for the same output is one job.
  std::map<std::string, std::vector<size_t>> ByOut;
  std::vector<std::pair<std::string, std::string>> Unique;
  for (const auto& Job : Jobs) {
    std::vector<size_t>& Same = ByOut[fs::path(Job.second).lexically_normal().string()];
    if (std::none_of(Same.begin(), Same.end(), [&](size_t K) { return SameInput(Unique[K].first, Job.first); })) {
      Same.push_back(Unique.size());
      Unique.push_back(Job);
    }
  }
  Jobs = std::move(Unique);

  std::vector<TJobOutputs> Outputs(Jobs.size());
  for (size_t I = 0; I < Jobs.size(); ++I) {
    TJobOutputs& O = Outputs[I];
    O.Out = fs::path(Jobs[I].second).lexically_normal().string();
    O.Ext = ExtractFileExt(O.Out);
    O.Stem = O.Out.substr(0, O.Out.size() - O.Ext.size());
    O.Count = Count(Jobs[I].first, false);
    if (O.Count > 0) O.Names = Names(O.Out, O.Count);
  }
  // Files whose count is still open either decode to tell it, or cannot meet
  // any other job's names whatever it is.
  const std::vector<bool> Decode = MayCollide(Outputs);
  for (size_t I = 0; I < Jobs.size(); ++I) {
    if (Outputs[I].Count > 0) continue;
    Outputs[I].Count = Decode[I] ? std::max<size_t>(Count(Jobs[I].first, true), 1) : 1;
    if (Decode[I]) Outputs[I].Names = Names(Outputs[I].Out, Outputs[I].Count);
  }

  std::map<std::string, size_t> FirstWriter;  // each name with the first job that writes it
  std::vector<std::string> Reason(Jobs.size());
  for (size_t I = 0; I < Jobs.size(); ++I)
    for (const std::string& Name : Outputs[I].Names) {
      const auto [It, New] = FirstWriter.emplace(Name, I);
      if (New || It->second == I) continue;
      const size_t First = It->second;
      const auto Refuse = [&](size_t Job, size_t Other) {
        if (Reason[Job].empty())
          Reason[Job] = Jobs[Job].first + ": " + NotDone + ": " + Jobs[Other].first + " would write " + Name + " too";
      };
      Refuse(First, I);
      Refuse(I, First);
    }
  return Reason;
}
