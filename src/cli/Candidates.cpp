// candidates FILE, and candidates FILE --rank [--json] [--signals LIST].
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <sstream>

#include "Arguments.h"
#include "Commands.h"
#include "Loading.h"
#include "Ranking.h"
#include "Patch.h"
#include "Rank.h"

using namespace imaging;

namespace {

// The parser writes straight into these fields. SignalsOption is kept so the run can tell whether
// --signals was given at all, not only what text it held.
struct TCandidatesArguments {
  std::string File;
  bool Rank = false, Json = false;
  std::string Signals;
  CLI::Option* SignalsOption = nullptr;
};

// The window's candidates for the texture's own pixel count, as the window
// and the ranking count it: not that of its block storage.
int PrintCandidates(const std::string& File, TMemoryBudget& Budget) {
  // Only the budget is set on the context, so loading draws on the command's one memory budget.
  TImagingContext Context;
  Context.Budget = &Budget;
  TLoadedFile Loaded;
  LoadFile(Context, File, Loaded);
  const TImageData& First = Loaded.Images.Get().front();
  // The product is taken in 64 bits: 65536 x 65536 is 4294967296 pixels, which is past 32 bits.
  const int64_t PixelCount = int64_t(ImageVisibleWidth(First)) * ImageVisibleHeight(First);
  std::ostringstream Out;
  // The whole list is built in a string and written once, then flushed.
  for (const TResolution& R : ResolutionCandidates(PixelCount)) Out << R.Width << "x" << R.Height << "\n";
  std::cout << Out.str() << std::flush;
  return ExitOk;
}

int PrintRankedCandidates(const std::string& File, bool Json, uint32_t Signals) {
  try {
    // A missing file is reported as "cannot open" before the ranking starts.
    if (!FileExists(File)) throw ERankError("cannot open " + File);
    PrintRanking(File, RankResolutions(File, Signals), Json);
  } catch (const std::exception& E) {
    std::string Message = E.what();
    for (char& C : Message)
      if (C == '\n' || C == '\r') C = ' ';
    std::cerr << "tavisker-cli: " << EscapeControlCharacters(File + ": " + Message) << "\n";
    return ExitFailure;
  }
  return ExitOk;
}

TCommandRun DeclareCandidates(CLI::App& Parser) {
  // The values sit behind a shared pointer so that what the parser writes stays alive after this
  // call and can be reached from the returned run.
  auto A = std::make_shared<TCandidatesArguments>();
  Parser.add_option("FILE", A->File, "The texture or image whose pixel count is shared out.")->required();
  CLI::Option* Rank = Parser.add_flag("--rank", A->Rank, "Scores every resolution and prints them best first.");
  // needs(Rank) makes the parser refuse --json without --rank.
  Parser.add_flag("--json", A->Json, "Prints the ranking as one JSON object.")->needs(Rank);
  A->SignalsOption = Parser.add_option("--signals", A->Signals,
                                       "The evidence the ranking uses: a comma-separated list of length, "
                                       "smoothness, blocks, mipmaps (default all).");
  // --signals likewise needs --rank.
  A->SignalsOption->type_name("LIST")->needs(Rank);
  return [A](TMemoryBudget& Budget) {
    // Only the plain listing loads through Budget; the ranked path receives the file name alone.
    if (!A->Rank) return PrintCandidates(A->File, Budget);
    // When --signals is absent, all evidence kinds (rsAll) are used.
    const uint32_t Signals = A->SignalsOption->count() > 0 ? ParseSignals(A->Signals) : uint32_t(rsAll);
    return PrintRankedCandidates(A->File, A->Json, Signals);
  };
}

}  // namespace

// The command table row for candidates. Details is null, so no help lines follow the description,
// and DeclareCandidates sets up the parser.
const TCommand CandidatesCommand = {
    "candidates",
    "candidates FILE\n"
    "candidates FILE --rank [--json] [--signals LIST]",
    "Prints the candidate resolutions for the pixel count (width x height) of the file's first subimage, one "
    "WIDTHxHEIGHT per line in the order the window steps through them; nothing when there are none.\n\n"
    "With --rank, scores every resolution with the file's pixel count (the window's candidates, every other width "
    "dividing the count, block formats in multiples of 4, and the header's own) and prints them best first: share "
    "of the belief, fit of the surface chain to the data length (exact, tail, short) and the cost of each picture "
    "signal (0 = best, '-' = not measured), then the decision or why there is none. --json prints one object with "
    "the keys file, format, header, pixelCount, dataBytes, mipmaps, decided, best, confidence, reason, candidates. "
    "--signals limits the evidence to a comma-separated list of length, smoothness, blocks, mipmaps (default all), "
    "for measuring each.",
    nullptr,
    DeclareCandidates,
};
