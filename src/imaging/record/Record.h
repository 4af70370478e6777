// The image record and what every layer above needs to hold one: creation,
// validation, release, duplication, the texts that describe records and
// formats, the owners that tie a record's lifetime to a scope, and sets of
// pixel formats.
#pragma once

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "Types.h"
#include "Utility.h"

namespace imaging {

// Boolean results: false means "nothing to do" or "not a valid image";
// failures part-way raise EImagingError; violated preconditions raise
// EImagingAssertion naming "Imaging".

// The descriptor table over format values 0..225 (null for unknown values,
// entry 1 aliases ifA8R8G8B8): the catalogue's own table, constant from the
// first call of any initialiser.
const TImageFormatInfoArray& FormatInfoTable();

// Creation, validation and release
void ZeroImageData(TImageData& Image);
bool AllocImageData(int32_t Width, int32_t Height, TImageFormat Format, TImageData& Image);
bool IsImageDataValid(const TImageData& Image);
bool IsImageDataArrayValid(const TDynImageDataArray& Images);
void DisposeImageData(TImageData& Image);
void DisposeImageDataArray(TDynImageDataArray& Images);
bool DuplicateImageData(const TImageData& Image, TImageData& Clone);
bool QueryFormatInfo(TImageFormat Format, TImageFormatInfo& Info);
std::string FormatDisplayName(TImageFormat Format);
std::string DescribeImageData(const TImageData& Image);
TImageFormat ChooseFormat(bool Condition, TImageFormat WhenTrue, TImageFormat WhenFalse);

// The picture's size. A block format's storage is whole 4x4 blocks, so it
// can be up to 3 pixels wider and taller than the picture it holds; these
// give VisibleWidth / VisibleHeight when the record sets them and they lie
// inside the storage's last block column / row, else Width / Height. Every
// output (file headers, decoded pixels, sizes shown) uses these, never the
// storage size.
int32_t ImageVisibleWidth(const TImageData& Image);
int32_t ImageVisibleHeight(const TImageData& Image);
// Records Width x Height as the picture's size of a block record whose
// storage was allocated for it (AllocImageData with the same Width and
// Height); the fields stay 0 where the picture fills the storage. Asserts
// that the picture fits the storage's last block column and row, and that
// an ordinary format (whose storage is the picture) is not given a smaller
// picture.
void SetImageVisibleSize(TImageData& Image, int32_t Width, int32_t Height);

// Owns one image record and disposes it when it goes out of scope, on every
// path, exceptions included. The record itself stays a plain struct; this is
// the one place that ties its lifetime to a scope.
class TImageDataOwner {
 public:
  TImageDataOwner() { ZeroImageData(FImage); }
  // Takes over Image (the caller must not dispose it any more).
  explicit TImageDataOwner(const TImageData& Image) : FImage(Image) {}
  TImageDataOwner(TImageDataOwner&& Other) noexcept : FImage(Other.Release()) {}
  TImageDataOwner& operator=(TImageDataOwner&& Other) noexcept {
    if (this != &Other) {
      DisposeImageData(FImage);
      FImage = Other.Release();
    }
    return *this;
  }
  TImageDataOwner(const TImageDataOwner&) = delete;
  TImageDataOwner& operator=(const TImageDataOwner&) = delete;
  ~TImageDataOwner() { DisposeImageData(FImage); }

  TImageData& Get() { return FImage; }
  const TImageData& Get() const { return FImage; }
  TImageData& operator*() { return FImage; }
  TImageData* operator->() { return &FImage; }
  // Hands the record to the caller; the owner is left empty.
  TImageData Release() {
    TImageData R = FImage;
    ZeroImageData(FImage);
    return R;
  }

 private:
  TImageData FImage;
};

// The same for an array of records: a reader's part-way result, a converted
// set of subimages.
class TImageArrayOwner {
 public:
  TImageArrayOwner() = default;
  explicit TImageArrayOwner(TDynImageDataArray&& Images) : FImages(std::move(Images)) {}
  TImageArrayOwner(const TImageArrayOwner&) = delete;
  TImageArrayOwner& operator=(const TImageArrayOwner&) = delete;
  ~TImageArrayOwner() { DisposeImageDataArray(FImages); }

  TDynImageDataArray& Get() { return FImages; }
  const TDynImageDataArray& Get() const { return FImages; }
  TDynImageDataArray Release() {
    TDynImageDataArray R = std::move(FImages);
    FImages.clear();
    return R;
  }

 private:
  TDynImageDataArray FImages;
};

// ===========================================================================
// Sets of pixel formats (the formats a writer or a canvas takes as they are)

// Members are format values 0..231; anything outside that range is never a
// member and is ignored when included.
class TImageFormats {
 public:
  static constexpr int32_t Limit = 232;

  TImageFormats() = default;
  TImageFormats(std::initializer_list<TImageFormat> Formats) {
    for (TImageFormat F : Formats) Include(F);
  }
  // Every value from Low to High, both included.
  static TImageFormats Range(int32_t Low, int32_t High) {
    TImageFormats Set;
    for (int32_t F = Low; F <= High; ++F) Set.Include(F);
    return Set;
  }

  bool Contains(int32_t Format) const { return Format >= 0 && Format < Limit && FBits.test(Format); }
  void Include(int32_t Format) {
    if (Format >= 0 && Format < Limit) FBits.set(Format);
  }
  void Exclude(int32_t Format) {
    if (Format >= 0 && Format < Limit) FBits.reset(Format);
  }
  bool Empty() const { return FBits.none(); }
  bool operator==(const TImageFormats&) const = default;

 private:
  std::bitset<Limit> FBits;
};

}  // namespace imaging
