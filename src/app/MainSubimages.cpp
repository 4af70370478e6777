/*
 * Converts between the flat list of loaded images and places by mipmap level, cube face and slice.
 * ForTexture keeps a texture's reported shape only when it accounts for exactly the loaded count;
 * otherwise it falls back to ForImages. IndexOf and PlaceOf then convert both ways, and both use
 * SlicesAt wherever a volume's depth shrinks by level.
 */
#include "MainSubimages.h"

#include <algorithm>

TSubimageLayout TSubimageLayout::ForImages(int32_t Count) {
  TSubimageLayout L;
  L.Count = std::max(Count, 0);
  // A count of zero still leaves one slice, so SlicesAt never reports an empty range.
  L.Slices = std::max(Count, 1);
  return L;
}

TSubimageLayout TSubimageLayout::ForTexture(const imaging::TLoadInfo& Info, int32_t Count) {
  TSubimageLayout L;
  L.Count = Count;
  L.Texture = true;
  L.Levels = std::max(Info.MipMaps, 1);
  L.Volume = Info.Volume;
  if (Info.Volume) {
    L.Slices = std::max(Info.Depth, 1);
  } else {
    L.Faces = Info.CubeMap ? std::max(Info.Depth, 1) : 1;
    L.Slices = std::max(Info.ArraySize, 1);
  }
  // A volume's count stops once the levels reach one pixel; every other
  // texture holds all its levels of all its faces and slices.
  int64_t Total = 0;
  for (int32_t Level = 0; Level < L.Levels && (!L.Volume || Total < Count); ++Level)
    Total += L.Volume ? L.SlicesAt(Level) : int64_t(L.Faces) * L.Slices;
  if (L.Volume) {
    if (Total == Count) {
      int32_t Levels = 0;
      // Keeps only the levels that the count fills: depth 4 with Count 7 sums 4+2+1 and sets
      // Levels to 3.
      for (int64_t Seen = 0; Seen < Count; ++Levels) Seen += L.SlicesAt(Levels);
      L.Levels = Levels;
      return L;
    }
  } else if (Total == Count) {
    return L;
  }
  return ForImages(Count);
}

int32_t TSubimageLayout::SlicesAt(int32_t Level) const {
  if (!Volume) return Slices;
  // Depth 4 gives 4, 2, 1, 1, because the clamp holds deep levels at one slice.
  const int32_t Halved = Level < 31 ? Slices >> Level : 0;
  return std::clamp(Halved, 1, Slices);
}

int32_t TSubimageLayout::IndexOf(const TPlace& P) const {
  if (P.Level < 0 || P.Level >= Levels || P.Face < 0 || P.Face >= Faces || P.Slice < 0 ||
      P.Slice >= SlicesAt(P.Level))
    return -1;
  int64_t Index;
  if (Volume) {
    Index = P.Slice;
    for (int32_t L = 0; L < P.Level; ++L) Index += SlicesAt(L);
  } else {
    // Level varies fastest, then face, then slice: with 6 faces and 3 levels, slice 1, face 2,
    // level 0 is (1*6+2)*3 = 24.
    Index = (int64_t(P.Slice) * Faces + P.Face) * Levels + P.Level;
  }
  return Index < Count ? int32_t(Index) : -1;
}

TSubimageLayout::TPlace TSubimageLayout::PlaceOf(int32_t Index) const {
  TPlace P;
  if (Index < 0 || Index >= Count) return P;
  if (Volume) {
    while (P.Level + 1 < Levels && Index >= SlicesAt(P.Level)) Index -= SlicesAt(P.Level++);
    P.Slice = Index;
    return P;
  }
  P.Level = Index % Levels;
  const int32_t Layer = Index / Levels;
  P.Face = Layer % Faces;
  P.Slice = Layer / Faces;
  return P;
}
