// Where the images of a loaded file sit: the mipmap levels of each face or
// slice of a texture, or the frames of an animation, kept by the library as
// one list in the file's order.
#pragma once

#include <cstdint>

#include "Context.h"

struct TSubimageLayout {
  // A place in the file: mipmap level, cube face, and array slice (a
  // volume's slice at that level, an animation's frame).
  struct TPlace {
    int32_t Level = 0, Face = 0, Slice = 0;
    bool operator==(const TPlace&) const = default;
  };

  // A DDS texture's layout as its load reported it, for Count loaded
  // images. A layout that does not account for exactly Count images is
  // taken as Count images side by side.
  static TSubimageLayout ForTexture(const imaging::TLoadInfo& Info, int32_t Count);
  // Count images side by side: the frames of an animation, the pages of a
  // file.
  static TSubimageLayout ForImages(int32_t Count);

  // The image at Place; -1 when there is none.
  int32_t IndexOf(const TPlace& Place) const;
  TPlace PlaceOf(int32_t Index) const;
  // The slices of a level: a volume's halve with its levels.
  int32_t SlicesAt(int32_t Level) const;

  int32_t Count = 1;
  int32_t Levels = 1;  // mipmap levels of each face and slice
  int32_t Faces = 1;   // cube faces (1: no cube map)
  int32_t Slices = 1;  // array slices, a volume's slices at level 0, or images side by side
  bool Volume = false;
  bool Texture = false;  // a DDS texture, not images side by side
};
