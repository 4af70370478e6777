#include "Workers.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "Arguments.h"
#include "Utility.h"

using namespace imaging;

namespace {

// ---------------------------------------------------------------------------
// Printing

// Writes all of Text with as few writes as the system allows: a line of one
// write is never split by another process's line in the same file opened
// for appending, nor in a pipe when it is up to PIPE_BUF bytes long.
void WriteAll(int Fd, const std::string& Text) {
  for (size_t Done = 0; Done < Text.size();) {
    const ssize_t N = ::write(Fd, Text.data() + Done, Text.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return;  // a closed pipe: nobody reads the rest
    Done += size_t(N);
  }
}

// The results as they come in: lines of text in input order, JSON lines as
// each file is done; the progress line below them shows how many files are
// done and the one started last.
class TResultPrinter {
 public:
  TResultPrinter(const std::vector<std::string>& Names, bool JsonLines)
      : FNames(Names), FJsonLines(JsonLines), FResults(JsonLines ? 0 : Names.size()),
        FDone(JsonLines ? 0 : Names.size(), false), FTerminal(isatty(STDERR_FILENO) != 0) {}

  void Started(size_t Index) {
    std::lock_guard<std::mutex> Guard(FLock);
    FCurrent = Index;
    ShowProgress();
  }

  void Finished(size_t Index, TJobResult Result) {
    std::lock_guard<std::mutex> Guard(FLock);
    ++FFinished;
    ClearProgress();
    if (FJsonLines) {
      Print(Index, Result);
    } else {
      FResults[Index] = std::move(Result);
      FDone[Index] = true;
      for (; FPrinted < FResults.size() && FDone[FPrinted]; ++FPrinted) Print(FPrinted, FResults[FPrinted]);
    }
    if (FFinished < FNames.size()) ShowProgress();
  }

  size_t Failed() const { return FFailed; }
  size_t Finished() const { return FFinished; }

 private:
  void Print(size_t Index, const TJobResult& R) {
    if (!R.Ok) ++FFailed;
    if (FJsonLines)
      WriteAll(STDOUT_FILENO, !R.Json.empty() ? R.Json
                                              : FileReport(FNames[Index], TFileStatus::Failed, {}, R.Line).End().Line());
    if (R.Line.empty() || (FJsonLines && R.Ok)) return;
    // Names are bytes: quoted here, they must not steer the terminal.
    (R.Ok ? std::cout : std::cerr) << (R.Text ? R.Line : EscapeControlCharacters(R.Line) + "\n") << std::flush;
  }

  void ShowProgress() {
    if (!FTerminal) return;
    // Appended piece by piece: GCC 12 warns (-Wrestrict) on "[" + std::string&& at -O3.
    std::string Line = "[";
    Line += std::to_string(FFinished);
    Line += '/';
    Line += std::to_string(FNames.size());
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
  const bool FJsonLines;
  std::vector<TJobResult> FResults;
  std::vector<bool> FDone;
  const bool FTerminal;
  std::mutex FLock;
  size_t FPrinted = 0, FFinished = 0, FFailed = 0, FCurrent = 0;
  bool FShown = false;
};

// A failure's line names the file; its JSON line gives the message alone.
TJobResult RunOne(const std::function<TJobResult(size_t)>& Job, size_t Index, const std::string& Name) {
  std::string Message;
  try {
    return Job(Index);
  } catch (const std::exception& E) {
    Message = WithoutLineBreaks(E.what());
  } catch (...) {
    Message = "unknown error";
  }
  TJobResult R{false, "tavisker-cli: " + Name + ": " + Message};
  R.Json = FileReport(Name, TFileStatus::Failed, {}, Message).End().Line();
  return R;
}

// ---------------------------------------------------------------------------
// Stopping

std::atomic<int> GStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void OnStopSignal(int Signal) { GStopSignal.store(Signal, std::memory_order_relaxed); }

// SIGINT and SIGTERM only ask the workers to stop while the files are
// worked on; a signal the caller ignores (a background job's SIGINT) stays
// ignored. The handler resets itself: a second signal ends the process.
class TStopSignals {
 public:
  TStopSignals() {
    GStopSignal = 0;
    for (size_t I = 0; I < std::size(kSignals); ++I) {
      struct sigaction Action {};
      Action.sa_handler = OnStopSignal;
      sigemptyset(&Action.sa_mask);
      Action.sa_flags = SA_RESETHAND | SA_RESTART;
      FInstalled[I] = ::sigaction(kSignals[I], nullptr, &FOld[I]) == 0 && FOld[I].sa_handler == SIG_DFL &&
                      ::sigaction(kSignals[I], &Action, nullptr) == 0;
    }
  }
  ~TStopSignals() { Restore(); }
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  static bool Stopping() { return GStopSignal.load(std::memory_order_relaxed) != 0; }

  // Ends the process by the signal that stopped the run, with the handlers
  // of before (the default action) in place.
  [[noreturn]] void EndBySignal() {
    const int Signal = GStopSignal.load();
    Restore();
    std::cout << std::flush;
    std::signal(Signal, SIG_DFL);
    std::raise(Signal);
    std::_Exit(128 + Signal);
  }

 private:
  void Restore() {
    for (size_t I = 0; I < std::size(kSignals); ++I)
      if (FInstalled[I]) ::sigaction(kSignals[I], &FOld[I], nullptr);
    std::fill(std::begin(FInstalled), std::end(FInstalled), false);
  }

  static constexpr int kSignals[] = {SIGINT, SIGTERM};
  struct sigaction FOld[std::size(kSignals)] {};
  bool FInstalled[std::size(kSignals)] = {};
};

}  // namespace

const char* StatusName(TFileStatus Status) {
  switch (Status) {
    case TFileStatus::Ok: return "ok";
    case TFileStatus::Undecided: return "undecided";
    case TFileStatus::Failed: return "failed";
    case TFileStatus::Skipped: return "skipped";
  }
  return "failed";
}

TJson FileReport(const std::string& Input, TFileStatus Status, const std::vector<std::string>& Outputs,
                 const std::string& Reason) {
  TJson J;
  J.Object().Key("input").String(Input).Key("status").String(StatusName(Status)).Key("outputs").Array();
  for (const std::string& Output : Outputs) J.String(Output);
  J.End().Key("reason");
  if (Reason.empty())
    J.Null();
  else
    J.String(Reason);
  return J;
}

size_t RunJobs(const std::vector<std::string>& Names, const std::function<TJobResult(size_t)>& Job,
               TMemoryBudget& Budget, const TJobOptions& Options) {
  TResultPrinter Printer(Names, Options.JsonLines);
  TStopSignals Signals;
  std::atomic<size_t> Next{0};
  // No file is taken once a stop is asked for, so the files started are
  // always the first ones and every result before the last is printed.
  const auto Work = [&] {
    TMemoryBudgetScope Scope(&Budget);
    while (!TStopSignals::Stopping()) {
      const size_t I = Next++;
      if (I >= Names.size()) break;
      Printer.Started(I);
      Printer.Finished(I, RunOne(Job, I, Names[I]));
    }
  };
  std::cout << std::flush;
  std::vector<std::thread> Threads;
  const size_t Count = std::min<size_t>(Names.size(), std::max(1u, Options.Workers));
  for (size_t W = 0; W < Count; ++W) {
    try {
      Threads.emplace_back(Work);
    } catch (const std::system_error&) {
      break;  // the threads there are take every file
    }
  }
  if (Threads.empty()) Work();
  for (std::thread& T : Threads) T.join();
  if (TStopSignals::Stopping()) {
    std::cerr << "tavisker-cli: stopped by a signal after " << Printer.Finished() << " of " << Names.size()
              << " files\n";
    Signals.EndBySignal();
  }
  return Printer.Failed();
}

size_t RunJobs(const std::vector<std::string>& Names, const std::function<TJobResult(size_t)>& Job,
               TMemoryBudget& Budget, unsigned Workers) {
  return RunJobs(Names, Job, Budget, TJobOptions{Workers, false});
}
