/*
 * Formats a resolution ranking for the terminal, and parses the --signals list that chooses which
 * signals the ranking measures. PrintRanking writes one of two forms: a JSON object with the
 * header, the decision and one entry per candidate, or a table with a decision line under it. The
 * numbers in both come from the small formatting helpers here, and either form is built whole in
 * memory and then written to stdout at once.
 */
#include "Ranking.h"

#include <cstdio>
#include <iostream>
#include <sstream>

#include "Arguments.h"
#include "Json.h"
#include "Utility.h"

using namespace imaging;

namespace {

void Usage(const std::string& Message) { throw EUsage(Message); }

// A negative cost marks a signal that was not measured and shows as "-", the text counterpart of
// JSON's null.
std::string SignalText(double Cost) { return Cost < 0 ? "-" : Number(Cost, "%.3f"); }

}  // namespace

// Format must take exactly one double; anything beyond 63 characters is cut off by snprintf.
std::string Number(double V, const char* Format) {
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, Format, V);
  return Buf;
}

std::string Dimensions(const TResolution& R) { return std::to_string(R.Width) + "x" + std::to_string(R.Height); }

std::string Percent(double Share) { return ConfidenceText(Share); }

// Names are split at commas and ORed together, so repeating a name does nothing. An empty piece,
// as in ",length" or "length,,blocks", is reported as an unknown signal. A single trailing comma
// yields no piece, so "length," is accepted.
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
  // Reached with an empty list, since getline then yields no name at all.
  if (Mask == 0) Usage("--signals needs at least one signal");
  return Mask;
}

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
    // The two Ends close the candidates array and then the outer object.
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
      // The header's own candidate is marked "(h)" even when it is also one of the window's
      // candidates.
      std::string Name = Dimensions(C.Resolution) + (C.Current ? " (h)" : C.Window ? " *" : "");
      // A Name longer than 13 characters pushes the rest of the row out of column. ChainBytes is
      // cast to long long to match %lld.
      std::snprintf(Line, sizeof Line, "%4zu  %-13s %6s  %-6s %10lld  %6s  %6s  %6s\n", I + 1, Name.c_str(),
                    Number(C.Share, "%.3f").c_str(),
                    (std::string(LengthFitName(C.Fit)) + (C.SizeFieldAgrees ? "" : "!")).c_str(),
                    static_cast<long long>(C.ChainBytes),
                    SignalText(C.Smoothness).c_str(), SignalText(C.Blocks).c_str(),
                    SignalText(C.MipMaps).c_str());
      Out << Line;
    }
    Out << "(* one of the window's candidates, (h) the header's own; ! the header's size field disagrees)\n";
    // Both outcomes name Best(); only the wording tells whether it was decided.
    if (R.Decided)
      Out << "Decision: " << Dimensions(R.Best().Resolution) << " (confidence " << Percent(R.Confidence) << ", "
          << R.Reason << ")\n";
    else
      Out << "Undecided: " << R.Reason << " (best guess " << Dimensions(R.Best().Resolution) << ", confidence "
          << Percent(R.Confidence) << ")\n";
  }
  // The report goes out as one piece and is flushed before returning.
  std::cout << Out.str() << std::flush;
}
