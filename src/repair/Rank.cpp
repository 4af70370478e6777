#include "Rank.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

#include "Imaging.h"
#include "ByteOrder.h"
#include "DdsHeader.h"
#include "RankSignals.h"

using namespace imaging;
using namespace ranking;

namespace {

// ---------------------------------------------------------------------------
// Tuning. Costs are natural logarithms of roughness ratios, so the numbers
// read as ratios: a margin of 0.5 means the runner-up is 65% rougher.

// Added to every roughness before taking ratios: a solid colour (all zero)
// or a texture with only dithering noise then scores the same everywhere and
// stays undecided instead of being won by a rounding difference.
constexpr double kRoughnessFloor = 1.0;
constexpr double kNotMeasured = std::numeric_limits<double>::quiet_NaN();

// A candidate whose chain does not explain the data this way is out of the
// running unless the picture makes up for more than this.
constexpr double kLengthCost = 4.0;
// Per doubling of the aspect ratio beyond 16:1. Ratios past 16:1 exist
// (signs, strips, lookup tables) but are rare, while a very narrow candidate
// lines up horizontal neighbours as if they were vertical ones and can look
// smooth; the prior only ever lowers the winner's margin or widens it against
// such strips, it never makes a winner by itself.
constexpr double kAspectPrior = 0.1;
// A signal that cannot measure a candidate it measures others at: too
// narrow for its rows to be judged, and such narrow textures are rare.
constexpr double kMissingCost = 1.0;
// The endpoints only second the seams: they see the same rows, coarser.
constexpr double kWeightSmoothness = 1.0;
constexpr double kWeightBlocks = 0.5;
constexpr double kWeightMipMaps = 1.0;
// A picture this much smoother elsewhere overrules the data length.
constexpr double kPictureVeto = 1.0;
// The spread of the shares of the candidates behind the first.
constexpr double kShareTemperature = 0.1;
// A width where this share of the rows with detail copy the row above
// exactly, and this much more than at the best other width the picture
// judges, wins by a repeat of the picture, not by being its width.
constexpr double kCopyShare = 0.5;
constexpr double kCopyLead = 0.25;
// Costs of small textures rest on few pairs and scatter: a margin counts in
// full from this many pixels on and shrinks with the square root below.
constexpr double kFullMarginPixels = 16384;

// Calibration, measured with bench/rank_accuracy.sh on the tuning half of
// its cases (broken real textures, crops of them as textures of their own,
// generated pictures; each texture weighted once however often it was
// broken): the share of rankings whose first candidate was right at each
// effective margin, rounded down. The held-out half agrees.
struct TCalibrationPoint {
  double Margin, Confidence;
};
constexpr TCalibrationPoint kCalibration[] = {
    {0.0, 0.6}, {0.2, 0.8}, {0.3, 0.9}, {0.4, 0.97}, {0.5, 0.99}, {0.6, 0.995}, {1.0, 0.998}, {2.0, 0.999},
};
// Deciding takes this confidence: an effective margin of 0.5, the smallest
// above which no tuning case was wrong (about 900 textures).
constexpr double kDecisionConfidence = 0.99;
constexpr double kDecisionMargin = 0.5;
// A lead the margin puts at 90% to 99% (small textures mostly, whose costs
// rest on few pairs) is checked again by duels on the same rows against
// every rival within the decision margin (see DuelRows). When each duel
// favours the winner by this many standard errors it is written at the
// decision confidence: on the tuning half the cases in that band whose
// winner was wrong (2 of about 200) led by 1.6 at most, and of the cases
// taken this way none was wrong on either half (110 tuning, 155 held out).
constexpr double kDuelFloorConfidence = 0.9;
constexpr double kDuelLead = 4.0;
// A winner K times as wide as a rival pairs the rival's rows K apart: a
// picture that repeats every few rows (test grids, scanline patterns) is as
// smooth there as a true width is one row apart. So a decision by the
// picture also takes a duel against every such narrower rival in the running
// within this margin, and abstains unless it leads by this many standard
// errors. Seen: a 128x64 crop of a filtering test pattern decided 256x32 at
// 99.0% with a lead of 1.6 (tuning half); of the winners this stops, 32 of 33
// were right, so the confidence then shown is at most 90%.
constexpr double kRepeatWithin = 1.0;
constexpr double kRepeatLead = 2.0;
constexpr double kRepeatConfidence = 0.9;
// The data length leaving one candidate: right in each of about 500 tuning
// textures.
constexpr double kLengthConfidence = 0.998;
// Abstentions on evidence that is not to be trusted (a picture whose rows
// repeat exactly, the length and the picture at odds, a lead made by the
// aspect prior) show at most this: whatever the margin, it measures the
// wrong thing, and their first candidate was right about half the time.
constexpr double kDegenerateConfidence = 0.5;
// A width past 16:1 that only the picture supports was right for about one
// tuning texture in eight.
constexpr double kOutsideConfidence = 0.2;

// The rows' cost: the mean roughness, or the roughness where a wider
// candidate would join its rows if that is higher (see MeasureRows).
double RowCost(const TRowMeasure& M) { return M.Mean < 0 ? kNotMeasured : std::log(M.Worst + kRoughnessFloor); }

// The log cost of a mean roughness, NaN for "not measured" (negative).
double LogCost(double Roughness) { return Roughness < 0 ? kNotMeasured : std::log(Roughness + kRoughnessFloor); }

// A candidate twice the true width pairs units two true rows apart, and the
// picture cut at half its width, one true row apart, is smoother still. Few
// pictures are smoother half a row along than a row down, so a half that
// beats its whole is evidence against the whole: the cost grows by the
// difference.
// Only a penalty: a rough half says nothing for a width (every right width
// has one), and rewarding it would let repeats at wrong widths win.
template <typename F>
double WithHalf(double Cost, TGrid G, F&& CostAt) {
  if (std::isnan(Cost) || G.Across % 2 != 0) return Cost;
  const double Half = CostAt(TGrid{G.Across / 2, G.Down * 2});
  return std::isnan(Half) ? Cost : Cost + std::max(0.0, Cost - Half);
}

// ---------------------------------------------------------------------------
// The file

// The headers as the reader understands them; ERankError for what is no DDS
// texture or a header the reader would refuse.
TDdsHeaderInfo ParseHeader(const std::vector<uint8_t>& File) {
  if (File.size() < 128 || LoadLE32(File.data()) != DDSMagic || (LoadLE32(&File[108]) & DDSCAPS_TEXTURE) == 0)
    throw ERankError("not a DDS texture");
  const uint32_t Width = LoadLE32(&File[16]), Height = LoadLE32(&File[12]);
  if (Width == 0 || Height == 0)
    throw ERankError("the header gives no pixel count (width " + std::to_string(Width) + ", height " +
                     std::to_string(Height) + ")");
  TDdsHeaderInfo H;
  try {
    if (!ParseDdsHeader(File.data(), File.size(), H, ReadBudget().MaxImageCount))
      throw ERankError("unsupported pixel format");
  } catch (const EImagingError& E) {
    throw ERankError(E.what());
  }
  return H;
}

// Units whose stored bytes the converters cannot read as they are (BC6H and
// BC7 blocks, R8G8 and 10:10:10:2 words, signed BC4/BC5, red and blue
// exchanged) go through the reader's own surface decoding: Count units (a
// strip of blocks four pixels high, or a row of pixels) to ARGB.
void DecodeThroughReader(const TDdsHeaderInfo& H, const TLayout& L, const uint8_t* Units, int64_t Count,
                         uint32_t* Argb) {
  const int32_t W = int32_t(L.Block ? 4 * Count : Count), Rows = L.Block ? 4 : 1;
  TImageDataOwner Stored, Loaded;
  if (!AllocImageData(W, Rows, H.Carrier, *Stored) || Stored->Size != Count * L.UnitBytes)
    throw ERankError("cannot decode " + L.Name + " data");
  std::memcpy(Stored->Bits, Units, size_t(Count * L.UnitBytes));
  AdjustDdsStoredData(H, *Stored, Stored->Size);
  TImageData* Image = &Stored.Get();
  if (H.Format != H.Carrier) {
    DecodeDdsSurface(H, *Stored, W, Rows, *Loaded);
    Image = &Loaded.Get();
  }
  if (!ConvertImageData(*Image, ifA8R8G8B8) || Image->Size != int64_t(W) * Rows * 4)
    throw ERankError("cannot decode " + L.Name + " data");
  std::memcpy(Argb, Image->Bits, size_t(Image->Size));
}

TLayout MakeLayout(const TDdsHeaderInfo& H) {
  TLayout L;
  // The stored bytes decide every size: the carrier's units.
  L.Format = H.Carrier;
  L.Name = !H.StoredName.empty() ? H.StoredName : FormatDisplayName(H.Format);
  TImageFormatInfo Info;
  if (!QueryFormatInfo(L.Format, Info)) throw ERankError("unsupported pixel format");
  L.Block = Info.IsSpecial;
  L.BytesPerPixel = Info.BytesPerPixel;
  L.UnitBytes = L.Block ? ImageBytes64(4, 4, L.Format) : Info.BytesPerPixel;
  if (L.UnitBytes <= 0) throw ERankError("unsupported pixel format " + L.Name);
  L.Linear = (H.Desc.Flags & DDSD_LINEARSIZE) != 0 || (H.Desc.Flags & DDSD_PITCH) == 0 || L.Block;
  L.MipMaps = H.Desc.MipMaps;
  L.Depth = H.Desc.Depth;
  L.Volume = H.IsVolume;
  L.Cube = H.IsCubeMap;
  if (H.ImageCount > ReadBudget().MaxImageCount)
    throw ERankError("the header announces " + std::to_string(H.ImageCount) + " surfaces, more than the limit of " +
                     std::to_string(ReadBudget().MaxImageCount));
  L.ImageCount = std::max<int64_t>(H.ImageCount, 1);
  return L;
}

struct TChain {
  int64_t Bytes = 0;
  int64_t Level1Offset = -1;  // from the start of the data
  int32_t Level1Width = 0, Level1Height = 0;
};

// The bytes every surface takes at Width x Height, each level's size worked
// out from its own dimensions: block formats by whole blocks, other formats
// with rows packed or, with RowsPadded, each row rounded up to 4 bytes (both
// are found in real files). The header's size field is left out on purpose:
// writers fill it carelessly (a pitch where a linear size belongs, the pixel
// count, zero), so it is judged on its own (SizeFieldAgrees).
TChain ChainAt(const TLayout& L, int64_t ArraySize, int32_t Width, int32_t Height, bool RowsPadded) {
  auto Bytes = [&](int64_t W, int64_t H) {
    return L.Block || !RowsPadded ? ImageBytes64(W, H, L.Format) : SaturatingMul(H, (W * L.BytesPerPixel + 3) / 4 * 4);
  };
  // The surfaces of one array element, walked level by level rather than
  // surface by surface: a header may announce tens of thousands of levels,
  // and past 1x1 they all cost the same.
  const int64_t PerArray = std::max<int64_t>(L.ImageCount / ArraySize, 1);
  TChain C;
  int64_t W = Width, H = Height, Element = 0;
  auto Halve = [&] {
    W = std::max<int64_t>(W >> 1, 1);
    H = std::max<int64_t>(H >> 1, 1);
  };
  if (L.MipMaps <= 1) {
    Element = SaturatingMul(PerArray, Bytes(W, H));
  } else if (!L.Volume) {
    const int64_t Levels = std::min<int64_t>(L.MipMaps, PerArray);
    int64_t Face = 0;
    for (int64_t Level = 0; Level < Levels; ++Level) {
      if (Level == 1) {
        C.Level1Offset = Face;
        C.Level1Width = int32_t(W);
        C.Level1Height = int32_t(H);
      }
      if (W == 1 && H == 1) {
        Face = SaturatingAdd(Face, SaturatingMul(Levels - Level, Bytes(1, 1)));
        break;
      }
      Face = SaturatingAdd(Face, Bytes(W, H));
      Halve();
    }
    Element = SaturatingMul(Face, std::max<int64_t>(PerArray / L.MipMaps, 1));
  } else {
    // Volume: level L holds Depth >> L slices (at least 1, at most Depth);
    // once the slices are 1x1 every further surface is one more 1x1.
    int64_t Left = PerArray;
    for (int64_t Level = 0; Left > 0; ++Level) {
      if (Level == 1) {
        C.Level1Offset = Element;
        C.Level1Width = int32_t(W);
        C.Level1Height = int32_t(H);
      }
      const int64_t Slices = std::min(Left, std::min(std::max<int64_t>(Level < 63 ? L.Depth >> Level : 0, 1),
                                                     std::max<int64_t>(L.Depth, 1)));
      Element = SaturatingAdd(Element, SaturatingMul(Slices, Bytes(W, H)));
      Left -= Slices;
      if (W == 1 && H == 1) {
        Element = SaturatingAdd(Element, SaturatingMul(Left, Bytes(1, 1)));
        break;
      }
      Halve();
    }
  }
  C.Bytes = SaturatingMul(Element, ArraySize);
  return C;
}

// Breaking a header rewrites only the width and height: the size field keeps
// the original's level-0 byte count or row pitch, which names the true width
// when it is a pitch. A field of 0 says nothing.
bool SizeFieldAgrees(const TDdsHeaderInfo& H, const TLayout& L, int64_t Width, int64_t Height) {
  const int64_t Field = H.Desc.PitchOrLinearSize;
  if (Field == 0) return true;
  if (L.Linear) return Field == ImageBytes64(Width, Height, L.Format);
  const int64_t Row = Width * L.BytesPerPixel;
  return Field == Row || Field == (Row + 3) / 4 * 4;
}


// ---------------------------------------------------------------------------
// Candidates

struct TWork {
  TCandidateScore Score;
  TChain Chain;
  bool FieldAgrees = true;
  bool LengthOk = true;  // the data length keeps it in the running
  TGrid Grid;
  double Prior = 0;
  bool InRatio = true;  // at most 16:1, the window's widest ratio
  // Smoothness, blocks, mipmaps as log costs; NaN when not measured.
  double Raw[3] = {kNotMeasured, kNotMeasured, kNotMeasured};
  double NoPrior = 0;
  TRowMeasure Rows;  // the smoothness measurement (the endpoints' without it), for the checks on it
};

void AddCandidate(std::vector<TWork>& List, int64_t W, int64_t H, bool Window, bool Current) {
  if (W < 1 || H < 1 || W > INT32_MAX || H > INT32_MAX) return;
  for (TWork& Item : List)
    if (Item.Score.Resolution.Width == W && Item.Score.Resolution.Height == H) {
      Item.Score.Window |= Window;
      Item.Score.Current |= Current;
      return;
    }
  TWork Item;
  Item.Score.Resolution = {int32_t(W), int32_t(H)};
  Item.Score.Window = Window;
  Item.Score.Current = Current;
  List.push_back(Item);
}

std::vector<TWork> MakeCandidates(const TDdsHeaderInfo& H, const TLayout& L, int64_t PixelCount) {
  std::vector<TWork> List;
  for (const TResolution& R : ResolutionCandidates(PixelCount)) AddCandidate(List, R.Width, R.Height, true, false);
  for (int64_t D = 1; D * D <= PixelCount; ++D) {
    if (PixelCount % D != 0) continue;
    for (int64_t W : {D, PixelCount / D})
      if (!L.Block || W % 4 == 0) AddCandidate(List, W, PixelCount / W, false, false);
  }
  AddCandidate(List, H.Desc.Width, H.Desc.Height, false, true);
  return List;
}

std::string Dimensions(const TResolution& R) { return std::to_string(R.Width) + "x" + std::to_string(R.Height); }

// The probability that the winner is right at an effective margin, read off
// the calibration between its points.
double CalibratedConfidence(double Margin) {
  const TCalibrationPoint* P = kCalibration;
  const size_t N = std::size(kCalibration);
  if (Margin <= P[0].Margin) return P[0].Confidence;
  for (size_t I = 1; I < N; ++I)
    if (Margin < P[I].Margin) {
      const double T = (Margin - P[I - 1].Margin) / (P[I].Margin - P[I - 1].Margin);
      return P[I - 1].Confidence + T * (P[I].Confidence - P[I - 1].Confidence);
    }
  return P[N - 1].Confidence;
}

std::string Percent(double Share) { return std::to_string(int(Share * 100)) + "%"; }

// Each signal's costs above its best candidate, weighted and summed per
// candidate; a signal that measures fewer than two candidates is left out.
std::vector<double> PictureCosts(std::vector<TWork>& List) {
  const double Weights[3] = {kWeightSmoothness, kWeightBlocks, kWeightMipMaps};
  std::vector<double> Cost(List.size(), 0.0);
  for (int K = 0; K < 3; ++K) {
    double Min = std::numeric_limits<double>::infinity();
    int Valid = 0;
    for (const TWork& W : List)
      if (!std::isnan(W.Raw[K])) {
        Min = std::min(Min, W.Raw[K]);
        ++Valid;
      }
    if (Valid < 2) continue;  // nothing to compare
    for (size_t I = 0; I < List.size(); ++I) {
      TWork& W = List[I];
      const bool Measured = !std::isnan(W.Raw[K]);
      double& Field = K == 0 ? W.Score.Smoothness : K == 1 ? W.Score.Blocks : W.Score.MipMaps;
      Field = Measured ? W.Raw[K] - Min : kRankNotMeasured;
      Cost[I] += Weights[K] * (Measured ? W.Raw[K] - Min : kMissingCost);
    }
  }
  return Cost;
}

// What the abstention checks look at, once the candidates are ordered.
struct TVerdict {
  const TWork* Winner = nullptr;
  const TWork* Second = nullptr;
  double WinnerPicture = 0;  // the winner's picture cost and prior
  double BestPicture = 0;    // the same, best over widths that do not repeat the picture
  double BestNoPrior = 0;
  double RivalCopies = 0;  // of the best other width the picture could judge
  int ZeroWidths = 0;      // widths where every row pair matches exactly
  bool UseLength = false, ByLength = false, InRatioInRunning = false;
};

// Why the winner must not be written, with the most the confidence may then
// show; an empty reason when it may.
std::pair<std::string, double> Objection(const TVerdict& V, double Confidence) {
  const TWork& W = *V.Winner;
  const std::string First = Dimensions(W.Score.Resolution), Second = Dimensions(V.Second->Score.Resolution);
  if (W.NoPrior > V.BestNoPrior + 1e-12)  // only the aspect prior put it first
    return {"the best two candidates, " + First + " and " + Second + ", are too close to call",
            kDegenerateConfidence};
  if (!V.ByLength && W.Score.Copies >= kCopyShare && W.Score.Copies >= V.RivalCopies + kCopyLead)
    return {"the picture repeats exactly at " + First + ": its rows there are copies, not neighbours",
            kDegenerateConfidence};
  if (!V.ByLength && W.Rows.Mean == 0 && V.ZeroWidths > 1)
    return {"the picture fits " + std::to_string(V.ZeroWidths) + " widths exactly", kDegenerateConfidence};
  // Past 16:1 a picture cut into long rows lines up pixels many rows apart,
  // which any vertical repeat makes look smooth; only the data length can
  // vouch for such a shape.
  if (!W.InRatio && !(V.UseLength && W.LengthOk && !V.InRatioInRunning))
    return {First + " is outside the ratios 1:1 to 16:1 and the data length does not confirm it",
            kOutsideConfidence};
  if (Confidence < kDecisionConfidence)
    return {Confidence < 0.9
                ? "the best two candidates, " + First + " and " + Second + ", are too close to call"
                : First + " leads " + Second + ", but not by enough to be sure (" + Percent(Confidence) + ")",
            Confidence};
  if (V.UseLength && V.WinnerPicture > V.BestPicture + kPictureVeto)
    return {"the data length points to " + First + " but the picture disagrees", kDegenerateConfidence};
  return {"", Confidence};
}

// The signals that separate the winner from the runner-up.
std::string Because(const TVerdict& V) {
  const TWork &W = *V.Winner, &S = *V.Second;
  std::vector<std::string> By;
  if (V.UseLength && W.LengthOk && !S.LengthOk) By.push_back("data length");
  const double WinnerFields[3] = {W.Score.Smoothness, W.Score.Blocks, W.Score.MipMaps};
  const double SecondFields[3] = {S.Score.Smoothness, S.Score.Blocks, S.Score.MipMaps};
  const char* Names[3] = {"row smoothness", "block endpoints", "mipmaps"};
  for (int K = 0; K < 3; ++K)
    if (WinnerFields[K] >= 0 && SecondFields[K] >= 0 && SecondFields[K] - WinnerFields[K] >= 0.1)
      By.push_back(Names[K]);
  if (By.empty()) By.push_back("all signals together");
  std::string Reason = "by ";
  for (size_t I = 0; I < By.size(); ++I) Reason += (I == 0 ? "" : I + 1 == By.size() ? " and " : ", ") + By[I];
  return Reason;
}

// The winner's weakest duel, in standard errors, against the rivals in the
// running within the decision margin; minus infinity when one of them cannot
// be compared on the same rows (a single row of units), which leaves the
// margin to decide alone.
template <typename F>
double WeakestDuel(const std::vector<TWork>& List, const std::vector<size_t>& Order, const TVerdict& V, TRanking& R,
                   F&& Duel, double Within = kDecisionMargin) {
  const double Scale = std::min(1.0, std::sqrt(double(R.PixelCount) / kFullMarginPixels));
  double Weakest = std::numeric_limits<double>::infinity();
  for (size_t K = 1; K < Order.size(); ++K) {
    const TWork& W = List[Order[K]];
    if ((V.UseLength && !W.LengthOk) || (W.Score.Cost - V.Winner->Score.Cost) * Scale >= Within) continue;
    const TDuel D = Duel(*V.Winner, W);
    const double Z = D.Pairs == 0 || D.Error <= 0 ? -std::numeric_limits<double>::infinity() : D.Mean / D.Error;
    if (Z < Weakest) {
      Weakest = Z;
      R.DuelRival = W.Score.Resolution;
    }
  }
  return Weakest;
}

// Turns the measurements into costs, orders the candidates and decides.
template <typename F>
void Decide(std::vector<TWork>& List, uint32_t Signals, TRanking& R, F&& Duel) {
  TVerdict V;
  V.UseLength = (Signals & rsLength) != 0;
  const std::vector<double> PictureCost = PictureCosts(List);
  int InRunning = 0;
  for (size_t I = 0; I < List.size(); ++I) {
    TWork& W = List[I];
    const bool Out = V.UseLength && !W.LengthOk;
    W.NoPrior = (Out ? kLengthCost : 0) + PictureCost[I];
    W.Score.Cost = W.NoPrior + W.Prior;
    InRunning += !Out;
    V.InRatioInRunning |= !Out && W.InRatio;
  }
  std::vector<size_t> Order(List.size());
  for (size_t I = 0; I < Order.size(); ++I) Order[I] = I;
  std::stable_sort(Order.begin(), Order.end(), [&](size_t A, size_t B) {
    if (List[A].Score.Cost != List[B].Score.Cost) return List[A].Score.Cost < List[B].Score.Cost;
    return List[A].Score.Window && !List[B].Score.Window;
  });
  V.Winner = &List[Order[0]];
  V.Second = List.size() > 1 ? &List[Order[1]] : nullptr;
  R.Margin = V.Second ? (V.Second->Score.Cost - V.Winner->Score.Cost) *
                            std::min(1.0, std::sqrt(double(R.PixelCount) / kFullMarginPixels))
                      : kLengthCost;
  // The data length alone settles it when the winner is the only candidate
  // it keeps; the picture then only has to not object.
  V.ByLength = V.UseLength && V.Winner->LengthOk && InRunning == 1;
  V.WinnerPicture = PictureCost[Order[0]] + V.Winner->Prior;
  V.BestNoPrior = V.Winner->NoPrior;
  V.BestPicture = std::numeric_limits<double>::infinity();
  for (size_t I = 0; I < List.size(); ++I) {
    const TWork& W = List[I];
    V.BestNoPrior = std::min(V.BestNoPrior, W.NoPrior);
    // A favourite that repeats the picture says nothing against the length.
    if (W.Score.Copies < kCopyShare) V.BestPicture = std::min(V.BestPicture, PictureCost[I] + W.Prior);
    V.ZeroWidths += W.Rows.Mean == 0;
  }
  for (size_t K = 1; K < Order.size(); ++K)
    if (List[Order[K]].Rows.Mean >= 0) {
      V.RivalCopies = List[Order[K]].Score.Copies;
      break;
    }

  R.Confidence = V.ByLength ? kLengthConfidence : CalibratedConfidence(R.Margin);
  bool ByDuel = false;
  if (V.Second && !V.ByLength && R.Confidence >= kDuelFloorConfidence && R.Confidence < kDecisionConfidence) {
    R.Duel = WeakestDuel(List, Order, V, R, Duel);
    ByDuel = R.Duel >= kDuelLead;
    if (ByDuel) R.Confidence = kDecisionConfidence;
  }
  // A picture decision against the narrower rivals it could be K rows of;
  // a lead short of a decision too, so that its confidence does not show
  // more than such leads earn.
  std::string Repeat;
  if (V.Second && !V.ByLength && R.Confidence >= kDuelFloorConfidence) {
    const double Scale = std::min(1.0, std::sqrt(double(R.PixelCount) / kFullMarginPixels));
    R.RepeatDuel = std::numeric_limits<double>::infinity();
    for (size_t K = 1; K < Order.size(); ++K) {
      const TWork& W = List[Order[K]];
      const int32_t Width = W.Score.Resolution.Width, WinnerWidth = V.Winner->Score.Resolution.Width;
      if ((V.UseLength && !W.LengthOk) || (W.Score.Cost - V.Winner->Score.Cost) * Scale >= kRepeatWithin ||
          Width >= WinnerWidth || WinnerWidth % Width != 0)
        continue;
      const TDuel D = Duel(*V.Winner, W);
      if (D.Pairs == 0 || D.Error <= 0) continue;
      const double Z = D.Mean / D.Error;
      if (Z < R.RepeatDuel) {
        R.RepeatDuel = Z;
        R.RepeatRival = W.Score.Resolution;
      }
    }
    if (R.RepeatDuel < kRepeatLead)
      Repeat = Dimensions(V.Winner->Score.Resolution) + " may be rows of " + Dimensions(R.RepeatRival) +
               " side by side: the picture may repeat every few rows";
    if (!Repeat.empty() && R.Confidence < kDecisionConfidence) {
      R.Confidence = std::min(R.Confidence, kRepeatConfidence);
      Repeat.clear();
    }
  }
  if (V.Second) {
    auto [Why, Cap] = Objection(V, R.Confidence);
    if (Why.empty() && !Repeat.empty()) {
      Why = Repeat;
      Cap = kRepeatConfidence;
    }
    R.Confidence = std::min(R.Confidence, Cap);
    R.Decided = Why.empty();
    R.Reason = R.Decided ? Because(V) + (ByDuel ? ", confirmed row by row against " + Dimensions(R.DuelRival) : "")
                         : Why;
  } else {
    R.Decided = true;
    R.Reason = "the only candidate";
  }
  // Shares: the winner holds the confidence, the others the rest in the
  // proportion of their costs.
  const double Best = V.Winner->Score.Cost;
  double Rest = 0;
  for (size_t I = 1; I < Order.size(); ++I)
    Rest += std::exp(-(List[Order[I]].Score.Cost - Best) / kShareTemperature);
  for (size_t K = 0; K < Order.size(); ++K) {
    TWork& W = List[Order[K]];
    W.Score.Share =
        K == 0 ? R.Confidence : (1 - R.Confidence) * std::exp(-(W.Score.Cost - Best) / kShareTemperature) / Rest;
  }
  for (size_t I : Order) R.Candidates.push_back(List[I].Score);
}

}  // namespace

std::string ConfidenceText(double Confidence) {
  char Text[32];
  if (Confidence >= 0.99 && Confidence < 1)
    std::snprintf(Text, sizeof Text, "%.1f%%", std::floor(Confidence * 1000) / 10);
  else
    std::snprintf(Text, sizeof Text, "%d%%", int(Confidence * 100));
  return Text;
}

const char* LengthFitName(TLengthFit Fit) {
  switch (Fit) {
    case lfExact: return "exact";
    case lfTail: return "tail";
    default: return "short";
  }
}

namespace {

TRanking Rank(const std::vector<uint8_t>& File, uint32_t Signals) {
  const TDdsHeaderInfo H = ParseHeader(File);
  TRanking R;
  R.HeaderWidth = int32_t(std::min<uint32_t>(H.Desc.Width, INT32_MAX));
  R.HeaderHeight = int32_t(std::min<uint32_t>(H.Desc.Height, INT32_MAX));
  R.MipMaps = int32_t(std::min<uint32_t>(std::max<uint32_t>(H.Desc.MipMaps, 1), INT32_MAX));
  TLayout L = MakeLayout(H);
  R.FormatName = L.Name;
  // Indices say nothing by their values (neighbouring entries of a palette
  // need not be alike, and the converters would read them against a palette
  // of their own): the colours they stand for are what rows are judged on.
  TColor32Rec Palette[256];
  if (H.Palettized) {
    if (int64_t(File.size()) < H.HeaderBytes) throw ERankError("the palette is cut short");
    DecodeDdsPalette(File.data() + H.HeaderBytes - 256 * 4, Palette);
    L.DecodeStrip = [&Palette](const uint8_t* Units, int64_t Count, uint32_t* Argb) {
      for (int64_t I = 0; I < Count; ++I) Argb[I] = Palette[Units[I]].Color;
    };
  } else if (H.Transform != tfNone || H.SwapRB)
    L.DecodeStrip = [&H, &L](const uint8_t* Units, int64_t Count, uint32_t* Argb) {
      DecodeThroughReader(H, L, Units, Count, Argb);
    };
  R.PixelCount = int64_t(H.Desc.Width) * int64_t(H.Desc.Height);
  R.DataBytes = int64_t(File.size()) - int64_t(H.HeaderBytes);
  const uint8_t* Data = File.data() + H.HeaderBytes;

  // Whatever the resolution, level 0 needs this much; checked before the
  // divisors are counted, which also bounds that count by the file size.
  const int64_t Level0Least =
      L.Block ? SaturatingMul((R.PixelCount + 15) / 16, L.UnitBytes) : SaturatingMul(R.PixelCount, L.UnitBytes);
  if (Level0Least > R.DataBytes)
    throw ERankError("the data after the header (" + std::to_string(R.DataBytes) +
                     " bytes) is shorter than any candidate resolution needs (" + std::to_string(Level0Least) +
                     " bytes for level 0 alone)");

  std::vector<TWork> List = MakeCandidates(H, L, R.PixelCount);
  bool Others = false;
  for (const TWork& W : List) Others |= !W.Score.Current;
  if (!Others) throw ERankError("no other resolution has " + std::to_string(R.PixelCount) + " pixels");

  int64_t LeastChain = INT64_MAX;
  bool AnyFits = false;
  for (TWork& W : List) {
    const TResolution& Res = W.Score.Resolution;
    // Packed rows first; padded rows only where they explain the data and
    // packed ones do not.
    W.Chain = ChainAt(L, H.ArraySize, Res.Width, Res.Height, false);
    if (!L.Block && W.Chain.Bytes != R.DataBytes) {
      const TChain Padded = ChainAt(L, H.ArraySize, Res.Width, Res.Height, true);
      if (Padded.Bytes == R.DataBytes) W.Chain = Padded;
    }
    W.Score.ChainBytes = W.Chain.Bytes;
    W.Score.Fit = W.Chain.Bytes == R.DataBytes ? lfExact : W.Chain.Bytes < R.DataBytes ? lfTail : lfShort;
    W.FieldAgrees = SizeFieldAgrees(H, L, Res.Width, Res.Height);
    AnyFits |= W.Score.Fit != lfShort;
    LeastChain = std::min(LeastChain, W.Chain.Bytes);
    W.Grid = GridAt(L, Res.Width, Res.Height);
    const double Aspect = std::fabs(std::log2(double(Res.Width) / double(Res.Height)));
    W.Prior = kAspectPrior * std::max(0.0, Aspect - 4.0);
    W.InRatio = Aspect <= 4.0;
  }
  // In the running: candidates that use the data exactly when any does (else
  // those that fit in it), and that agree with the size field when any does.
  bool AnyExact = false, AnyAgree = false;
  for (const TWork& W : List) AnyExact |= W.Score.Fit == lfExact;
  for (TWork& W : List) {
    W.LengthOk = AnyExact ? W.Score.Fit == lfExact : W.Score.Fit != lfShort;
    AnyAgree |= W.LengthOk && W.FieldAgrees;
  }
  // The size field only picks among the candidates the length leaves: a
  // field that names none of them was written by a careless writer.
  for (TWork& W : List) {
    W.LengthOk = W.LengthOk && (!AnyAgree || W.FieldAgrees);
    W.Score.SizeFieldAgrees = W.FieldAgrees;
    W.Score.LengthFits = W.LengthOk;
  }
  if (!AnyFits)
    throw ERankError("the data after the header (" + std::to_string(R.DataBytes) +
                     " bytes) is shorter than any candidate resolution needs (" + std::to_string(LeastChain) +
                     " bytes at the least)");

  const bool WantPicture = (Signals & (rsSmoothness | rsBlocks | rsMipMaps)) != 0;
  TUnits U0;
  if (WantPicture) {
    // Level 0 as far as any candidate reaches and the data holds.
    int64_t Units0 = 0;
    for (const TWork& W : List) Units0 = std::max(Units0, W.Grid.Across * W.Grid.Down);
    Units0 = std::min(Units0, R.DataBytes / L.UnitBytes);
    CheckReadBudgetBytes("DDS", "ranking buffer", SaturatingMul(Units0, L.Block ? 36 : 4));
    DecodeUnits(Data, Units0, L, (Signals & rsSmoothness) != 0, U0);
    std::vector<uint32_t> Endpoints;
    if (Signals & rsBlocks) Endpoints = BlockEndpoints(Data, Units0, L);

    // Level 1 only for the candidates the data length keeps in the running:
    // the others are out already, and their level 1 starts somewhere else.
    std::map<int64_t, TUnits> Level1;
    // The wider candidates a width may be a K-th of: only those within
    // 16:1, so that a square texture's own period (bricks, planks, tiles
    // repeating every 8 block rows) is not taken for the pieces of a width
    // 64 times as wide as high.
    auto Periods = [&](int64_t Width) {
      uint32_t Mask = 0;
      for (int64_t K : {2, 3, 4, 8})
        for (const TWork& Other : List)
          if (Other.Score.Resolution.Width == K * Width && Other.InRatio) Mask |= 1u << K;
      return Mask;
    };
    for (TWork& W : List) {
      const int64_t Width = W.Score.Resolution.Width;
      if (Signals & rsSmoothness) {
        W.Rows = MeasureRows(U0, L, W.Grid, Periods(Width));
        W.Raw[0] = WithHalf(RowCost(W.Rows), W.Grid,
                            [&](TGrid G) { return RowCost(MeasureRows(U0, L, G, Periods(Width / 2))); });
        W.Score.Copies = W.Rows.Copies;
      }
      if (Signals & rsBlocks) {
        const TRowMeasure Ends = MeasureEndpointRows(Endpoints, W.Grid, Periods(Width));
        W.Raw[1] = WithHalf(RowCost(Ends), W.Grid, [&](TGrid G) {
          return RowCost(MeasureEndpointRows(Endpoints, G, Periods(Width / 2)));
        });
        W.Score.Copies = std::max(W.Score.Copies, Ends.Copies);
        if (W.Rows.Mean < 0) W.Rows = Ends;
      }
      const bool Contender = !(Signals & rsLength) || W.LengthOk;
      if (!(Signals & rsMipMaps) || !Contender || W.Chain.Level1Offset < 0) continue;
      const TGrid G1 = GridAt(L, W.Chain.Level1Width, W.Chain.Level1Height);
      const int64_t Offset = W.Chain.Level1Offset;
      if (Offset >= R.DataBytes) continue;
      const int64_t Units1 = std::min(G1.Across * G1.Down, (R.DataBytes - Offset) / L.UnitBytes);
      TUnits& U1 = Level1[Offset];
      if (U1.Count < Units1) DecodeUnits(Data + Offset, Units1, L, false, U1);
      W.Raw[2] = LogCost(MipMatch(U0, U1, W.Grid, G1));
    }
  }
  Decide(List, Signals, R, [&](const TWork& A, const TWork& B) {
    return (Signals & rsSmoothness) ? DuelRows(U0, L, A.Grid, B.Grid) : TDuel{};
  });
  return R;
}

}  // namespace

TRanking RankResolutionsInMemory(const std::vector<uint8_t>& File, uint32_t Signals) {
  try {
    return Rank(File, Signals);
  } catch (const ERankError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw ERankError("not enough memory to rank the resolutions");
  } catch (const std::exception& E) {
    // The library's budget and decoding failures, with their own texts.
    throw ERankError(E.what());
  }
}

TRanking RankResolutions(const std::string& FileName, uint32_t Signals) {
  std::ifstream In(FileName, std::ios::binary | std::ios::ate);
  if (!In) throw ERankError("cannot open " + FileName);
  const std::streamoff Size = In.tellg();
  if (Size < 0) throw ERankError("cannot read " + FileName);
  try {
    CheckReadBudgetBytes("DDS", "file data", Size);
  } catch (const std::exception& E) {
    throw ERankError(E.what());
  }
  std::vector<uint8_t> File(static_cast<size_t>(Size));
  In.seekg(0);
  if (Size > 0 && !In.read(reinterpret_cast<char*>(File.data()), Size)) throw ERankError("cannot read " + FileName);
  return RankResolutionsInMemory(File, Signals);
}
