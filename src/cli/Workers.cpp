#include "Workers.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "Arguments.h"
#include "Utility.h"

using namespace imaging;

namespace {

// The results as they come in, printed in input order; the progress line
// below them shows how many files are done and the one started last.
class TResultPrinter {
 public:
  explicit TResultPrinter(const std::vector<std::string>& Names)
      : FNames(Names), FResults(Names.size()), FDone(Names.size(), false),
        FTerminal(isatty(STDERR_FILENO) != 0) {}

  void Started(size_t Index) {
    std::lock_guard<std::mutex> Guard(FLock);
    FCurrent = Index;
    ShowProgress();
  }

  void Finished(size_t Index, TJobResult Result) {
    std::lock_guard<std::mutex> Guard(FLock);
    FResults[Index] = std::move(Result);
    FDone[Index] = true;
    ++FFinished;
    ClearProgress();
    for (; FPrinted < FResults.size() && FDone[FPrinted]; ++FPrinted) {
      const TJobResult& R = FResults[FPrinted];
      if (!R.Ok) ++FFailed;
      if (R.Line.empty()) continue;
      // Names are bytes: quoted here, they must not steer the terminal.
      (R.Ok ? std::cout : std::cerr) << EscapeControlCharacters(R.Line) << "\n" << std::flush;
    }
    if (FFinished < FResults.size()) ShowProgress();
  }

  size_t Failed() const { return FFailed; }

 private:
  void ShowProgress() {
    if (!FTerminal) return;
    // Appended piece by piece: GCC 12 warns (-Wrestrict) on "[" + std::string&& at -O3.
    std::string Line = "[";
    Line += std::to_string(FFinished);
    Line += '/';
    Line += std::to_string(FResults.size());
    Line += "] ";
    Line += EscapeControlCharacters(FNames[FCurrent]);
    if (Line.size() > 78) Line = Line.substr(0, 75) + "...";
    std::cerr << "\r\033[K" << Line << std::flush;
    FShown = true;
  }
  void ClearProgress() {
    if (FShown) std::cerr << "\r\033[K" << std::flush;
    FShown = false;
  }

  const std::vector<std::string>& FNames;
  std::vector<TJobResult> FResults;
  std::vector<bool> FDone;
  const bool FTerminal;
  std::mutex FLock;
  size_t FPrinted = 0, FFinished = 0, FFailed = 0, FCurrent = 0;
  bool FShown = false;
};

TJobResult RunOne(const std::function<TJobResult(size_t)>& Job, size_t Index, const std::string& Name) {
  try {
    return Job(Index);
  } catch (const std::exception& E) {
    return {false, "tavisker-cli: " + Name + ": " + WithoutLineBreaks(E.what())};
  } catch (...) {
    return {false, "tavisker-cli: " + Name + ": unknown error"};
  }
}

}  // namespace

size_t RunJobs(const std::vector<std::string>& Names, const std::function<TJobResult(size_t)>& Job,
               TMemoryBudget& Budget, unsigned Workers) {
  TResultPrinter Printer(Names);
  std::atomic<size_t> Next{0};
  const auto Work = [&] {
    TMemoryBudgetScope Scope(&Budget);
    for (size_t I = Next++; I < Names.size(); I = Next++) {
      Printer.Started(I);
      Printer.Finished(I, RunOne(Job, I, Names[I]));
    }
  };
  std::cout << std::flush;
  std::vector<std::thread> Threads;
  const size_t Count = std::min<size_t>(Names.size(), std::max(1u, Workers));
  for (size_t W = 0; W < Count; ++W) {
    try {
      Threads.emplace_back(Work);
    } catch (const std::system_error&) {
      break;  // the threads there are take every file
    }
  }
  if (Threads.empty()) Work();
  for (std::thread& T : Threads) T.join();
  return Printer.Failed();
}
