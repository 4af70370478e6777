// Automatic repair: every resolution that keeps a DDS texture's pixel count,
// scored against what the file itself holds and ranked, so that a broken
// header can be corrected without a person judging pictures. Shared by the
// window and the command-line tool; no UI here.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Patch.h"

// The evidence a ranking may use; the measuring tool switches them one by one.
enum TRankSignal : uint32_t {
  rsLength = 1,      // the data length against each candidate's surface chain
  rsSmoothness = 2,  // rows of the decoded top level continuing into each other
  rsBlocks = 4,      // block formats: endpoints of vertically neighbouring blocks
  rsMipMaps = 8,     // level 1 against a reduction of level 0
  rsAll = 15,
};

enum TLengthFit {
  lfExact,  // the chain uses the data to the last byte
  lfTail,   // the chain ends before the data does
  lfShort,  // the chain needs more bytes than the data holds
};

constexpr double kRankNotMeasured = -1.0;

struct TCandidateScore {
  TResolution Resolution{0, 0};
  bool Window = false;   // one of the window's candidates
  bool Current = false;  // what the header states now
  int64_t ChainBytes = 0;
  TLengthFit Fit = lfExact;
  // The header's pitch or linear-size field, which breaking leaves alone,
  // matches this resolution (or is 0).
  bool SizeFieldAgrees = true;
  // The data length (and the size field) keep this candidate in the running.
  bool LengthFits = true;
  // Per-signal costs: 0 for the candidate the signal likes best, natural log
  // units above it (0.69 means twice as rough); kRankNotMeasured when the
  // signal has nothing to compare at this resolution.
  double Smoothness = kRankNotMeasured;
  double Blocks = kRankNotMeasured;
  double MipMaps = kRankNotMeasured;
  // Share of the rows with detail that are exact copies of the row below at
  // this width: high where the picture repeats, which makes rows look smooth.
  double Copies = 0;
  double Cost = 0;   // everything together, lowest best
  double Share = 0;  // 0..1: how much of the belief this candidate holds
};

struct TRanking {
  std::string FormatName;
  int32_t HeaderWidth = 0, HeaderHeight = 0;
  int64_t PixelCount = 0;
  int64_t DataBytes = 0;  // bytes after the header(s)
  int32_t MipMaps = 1;
  std::vector<TCandidateScore> Candidates;  // best first
  bool Decided = false;
  // The probability that the first candidate is right (its Share),
  // calibrated on broken textures; low whenever nothing was decided.
  double Confidence = 0;
  double Margin = 0;  // cost of the runner-up above the first
  // Only for a margin that leaves the first at 90% to 99%: its weakest lead
  // over the close rivals on the same rows, in standard errors, and that
  // rival; 0 when not measured.
  double Duel = 0;
  TResolution DuelRival{0, 0};
  // Only for a decision by the picture: its weakest lead over a narrower
  // rival its width is a multiple of, in standard errors, and that rival; 0
  // when not measured, infinity when there is none.
  double RepeatDuel = 0;
  TResolution RepeatRival{0, 0};
  // Why the first candidate won ("data length", "picture", ...) or why
  // nothing was decided.
  std::string Reason;

  const TCandidateScore& Best() const { return Candidates.front(); }
};

// Raised when a file cannot be ranked at all: not a DDS texture, no pixel
// count, no candidate, data shorter than any candidate, unreadable.
class ERankError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ranks the resolutions of the DDS file FileName: the window's candidates for
// the header's width x height, every other width dividing that count (block
// formats: multiples of 4) and the header's own resolution. Signals is a mask
// of TRankSignal. Thread-safe: files may be ranked in parallel.
TRanking RankResolutions(const std::string& FileName, uint32_t Signals = rsAll);
TRanking RankResolutionsInMemory(const std::vector<uint8_t>& File, uint32_t Signals = rsAll);

const char* LengthFitName(TLengthFit Fit);

// A confidence as people read it: whole percent, rounded down, with one
// decimal from 99% on, so that 99.97% is never shown as a certain 100%.
std::string ConfidenceText(double Confidence);
