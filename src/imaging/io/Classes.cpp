/*
 * Implements image objects that hold either one image record or an array of subimages. All shared
 * operations live in the base and reach the current record through FPData. Each subclass sets
 * FPData in RefreshDataPointer: TSingleImage points it at its own record, and TMultiImage points
 * it at the active element of its array, re-pointing after anything that can move, grow or shrink
 * that array. Changes to size or format go through DataSizeChanged, which fires the size event and
 * then the pixel event; pixel-only edits fire PixelsChanged alone. Construction, assignment and
 * insertion build the new records aside and dispose the old ones afterwards, so a source belonging
 * to the object itself is still readable while it is copied.
 */
#include "Classes.h"

#include <algorithm>
#include <utility>

namespace imaging {

namespace {

// Module name passed to the assertions below.
const char* const UnitName = "ImagingClasses";
// Side of the default images: 16 x 16, made by CreateDefault, by a growing SetImageCount and in
// place of invalid array elements.
constexpr int32_t DefaultSize = 16;

}  // namespace

// ---------------------------------------------------------------------------
// TBaseImage

void TBaseImage::DataSizeChanged() {
  // The size listener runs before the pixel listener, and a listener of pixels alone still hears
  // about size changes through the call below.
  if (FOnDataSizeChanged) FOnDataSizeChanged(this);
  PixelsChanged();
}

void TBaseImage::PixelsChanged() {
  if (FOnPixelsChanged) FOnPixelsChanged(this);
}

// A null source is reported as "nil"; declared noreturn, so every path ends in the throw.
void TBaseImage::AssignError(const TBaseImage* Source) const {
  throw EConvertError(std::string("Cannot assign a ") + (Source ? Source->ClassName() : "nil") + " to a " +
                      ClassName());
}

// The base accepts no source class at all; the subclasses override it for the classes they take.
void TBaseImage::Assign(const TBaseImage* Source) { AssignError(Source); }

// Needs both a pointer (null for an empty TMultiImage) and a record that IsImageDataValid accepts;
// the readers below fall back to 0, null or ifUnknown otherwise.
bool TBaseImage::Valid() const { return FPData != nullptr && IsImageDataValid(*FPData); }

// Visible size, so a block-compressed image may report less than its stored block size.
int32_t TBaseImage::Width() const { return Valid() ? ImageVisibleWidth(*FPData) : 0; }
int32_t TBaseImage::Height() const { return Valid() ? ImageVisibleHeight(*FPData) : 0; }
TImageFormat TBaseImage::Format() const { return Valid() ? FPData->Format : ifUnknown; }
int32_t TBaseImage::Size() const { return Valid() ? FPData->Size : 0; }
void* TBaseImage::Bits() const { return Valid() ? FPData->Bits : nullptr; }
PPalette32 TBaseImage::Palette() const { return Valid() ? FPData->Palette : nullptr; }
// Goes through FormatInfo, so an invalid image gives the zeroed descriptor's count.
int32_t TBaseImage::PaletteEntries() const { return FormatInfo().PaletteEntries; }

TImageFormatInfo TBaseImage::FormatInfo() const {
  TImageFormatInfo Info{};
  // A failed query also yields the zeroed descriptor, whatever QueryFormatInfo left in Info.
  if (!Valid() || !QueryFormatInfo(FPData->Format, Info)) Info = TImageFormatInfo{};
  return Info;
}

TRect TBaseImage::BoundsRect() const { return Rect(0, 0, Width(), Height()); }

// The event fires only when a conversion was made and succeeded.
void TBaseImage::SetFormat(TImageFormat Value) {
  if (Valid() && ConvertImageData(*FPData, Value)) DataSizeChanged();
}

void TBaseImage::RecreateImageData(int32_t AWidth, int32_t AHeight, TImageFormat AFormat) {
  // Needs a target record but not a valid one, so an invalid current image can be replaced.
  if (!FPData) return;
  // The new image is made aside first, so a refused size keeps the old one.
  TImageData NewData;
  if (!AllocImageData(AWidth, AHeight, AFormat, NewData)) return;
  // The plain assignment hands NewData's allocation to the current record; NewData is not disposed
  // afterwards.
  DisposeImageData(*FPData);
  *FPData = NewData;
  DataSizeChanged();
}

void TBaseImage::Resize(int32_t NewWidth, int32_t NewHeight, TResizeFilter Filter) {
  // No event when the image is invalid or the resize is refused.
  if (Valid() && ResizeImageData(*FPData, NewWidth, NewHeight, Filter)) DataSizeChanged();
}

void TBaseImage::Flip() {
  // Dimensions are unchanged, so only the pixel event fires.
  if (Valid() && FlipImageData(*FPData)) PixelsChanged();
}

void TBaseImage::Mirror() {
  if (Valid() && MirrorImageData(*FPData)) PixelsChanged();
}

void TBaseImage::Rotate(float Angle) {
  // A quarter turn swaps Width and Height, but only PixelsChanged fires, so size listeners must
  // re-read the size here too.
  if (Valid() && RotateImageData(*FPData, Angle)) PixelsChanged();
}

void TBaseImage::CopyTo(int32_t SrcX, int32_t SrcY, int32_t AWidth, int32_t AHeight, TBaseImage* DstImage,
                        int32_t DstX, int32_t DstY) {
  // Both images must be valid; only the destination's listeners are told, and they are told
  // whatever CopyImageDataRect did with the rectangle.
  if (Valid() && DstImage && DstImage->Valid()) {
    CopyImageDataRect(*FPData, SrcX, SrcY, AWidth, AHeight, *DstImage->FPData, DstX, DstY);
    DstImage->PixelsChanged();
  }
}

void TBaseImage::StretchTo(int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight, TBaseImage* DstImage,
                           int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight, TResizeFilter Filter) {
  if (Valid() && DstImage && DstImage->Valid()) {
    StretchImageDataRect(*FPData, SrcX, SrcY, SrcWidth, SrcHeight, *DstImage->FPData, DstX, DstY, DstWidth,
                         DstHeight, Filter);
    DstImage->PixelsChanged();
  }
}

void TBaseImage::ReplaceColor(int32_t X, int32_t Y, int32_t AWidth, int32_t AHeight, const void* OldColor,
                              const void* NewColor) {
  // The event fires whenever the image is valid, whatever ReplaceImageDataColor matched.
  if (Valid()) {
    ReplaceImageDataColor(*FPData, X, Y, AWidth, AHeight, OldColor, NewColor);
    PixelsChanged();
  }
}

void TBaseImage::SwapChannels(int32_t SrcChannel, int32_t DstChannel) {
  if (Valid()) {
    SwapImageDataChannels(*FPData, SrcChannel, DstChannel);
    PixelsChanged();
  }
}

std::string TBaseImage::ToString() const { return Valid() ? DescribeImageData(*FPData) : "empty image"; }

void TBaseImage::LoadFromFile(const std::string& FileName) {
  // Needs only a target record; DataSizeChanged fires on success because the loaded image may
  // differ in size and format.
  if (FPData && LoadImageDataFromFile(FileName, *FPData)) DataSizeChanged();
}

void TBaseImage::LoadFromStream(TStream* Stream) {
  if (FPData && LoadImageDataFromStream(Stream, *FPData)) DataSizeChanged();
}

// False without a valid image, with nothing attempted.
bool TBaseImage::SaveToFile(const std::string& FileName) { return Valid() && SaveImageDataToFile(FileName, *FPData); }

bool TBaseImage::SaveToStream(const std::string& Ext, TStream* Stream) {
  return Valid() && SaveImageDataToStream(Ext, Stream, *FPData);
}

// ---------------------------------------------------------------------------
// TSingleImage

TSingleImage::TSingleImage() {
  // FPData must be set first: RecreateImageData does nothing while it is null.
  RefreshDataPointer();
  CreateDefault();
}

TSingleImage::TSingleImage(int32_t AWidth, int32_t AHeight, TImageFormat AFormat) {
  RefreshDataPointer();
  // A refused size leaves no fallback image, unlike CreateFromData.
  CreateFromParams(AWidth, AHeight, AFormat);
}

TSingleImage::TSingleImage(const TImageData& AData) {
  RefreshDataPointer();
  CreateFromData(AData);
}

TSingleImage::TSingleImage(const TBaseImage* AImage) {
  RefreshDataPointer();
  // A default image first, which Assign then replaces; a source of an unrelated class makes Assign
  // throw out of the constructor.
  CreateDefault();
  Assign(AImage);
}

TSingleImage::~TSingleImage() { DisposeImageData(FImageData); }

std::unique_ptr<TSingleImage> TSingleImage::CreateFromFile(const std::string& FileName) {
  auto Result = std::make_unique<TSingleImage>();
  // When the load returns false, the object keeps its 16 x 16 default image.
  Result->LoadFromFile(FileName);
  return Result;
}

std::unique_ptr<TSingleImage> TSingleImage::CreateFromStream(TStream* Stream) {
  auto Result = std::make_unique<TSingleImage>();
  Result->LoadFromStream(Stream);
  return Result;
}

// For this class FPData never points anywhere but FImageData.
void TSingleImage::RefreshDataPointer() { FPData = &FImageData; }

void TSingleImage::CreateDefault() { RecreateImageData(DefaultSize, DefaultSize, ifDefault); }

void TSingleImage::CreateFromParams(int32_t AWidth, int32_t AHeight, TImageFormat AFormat) {
  RecreateImageData(AWidth, AHeight, AFormat);
}

void TSingleImage::CreateFromData(const TImageData& AData) {
  // An invalid source or a failed duplicate resets to the 16 x 16 default rather than keeping the
  // old image.
  if (IsImageDataValid(AData)) {
    // Copy first: AData may be this object's own image.
    TImageData Copy;
    if (DuplicateImageData(AData, Copy)) {
      DisposeImageData(FImageData);
      // The plain assignment hands Copy's buffers over; Copy is not disposed.
      FImageData = Copy;
      DataSizeChanged();
      return;
    }
  }
  CreateDefault();
}

void TSingleImage::Assign(const TBaseImage* Source) {
  if (!Source) {
    CreateDefault();
  } else if (auto* Single = dynamic_cast<const TSingleImage*>(Source)) {
    // A deep copy of the source's record.
    CreateFromData(Single->FImageData);
  } else if (auto* Multi = dynamic_cast<const TMultiImage*>(Source)) {
    // A multi image contributes only its active subimage; an empty one resets this object to the
    // default.
    if (Multi->Valid())
      CreateFromData(*Multi->ImageDataPointer());
    else
      Assign(nullptr);
  } else {
    AssignError(Source);
  }
}

// ---------------------------------------------------------------------------
// TMultiImage

TMultiImage::TMultiImage() { CreateDefault(); }

TMultiImage::TMultiImage(int32_t AWidth, int32_t AHeight, TImageFormat AFormat, int32_t Images) {
  // With Images 0 the array stays empty, the active index is -1 and FPData is null.
  CreateFromParams(AWidth, AHeight, AFormat, Images);
}

TMultiImage::TMultiImage(const TDynImageDataArray& ADataArray) { CreateFromArray(ADataArray); }

TMultiImage::TMultiImage(const TBaseImage* AImage) {
  CreateDefault();
  Assign(AImage);
}

// Disposes every subimage's data before the array goes.
TMultiImage::~TMultiImage() { DisposeImageDataArray(FDataArray); }

std::unique_ptr<TMultiImage> TMultiImage::CreateFromFile(const std::string& FileName) {
  auto Result = std::make_unique<TMultiImage>();
  Result->LoadMultiFromFile(FileName);
  return Result;
}

std::unique_ptr<TMultiImage> TMultiImage::CreateFromStream(TStream* Stream) {
  auto Result = std::make_unique<TMultiImage>();
  Result->LoadMultiFromStream(Stream);
  return Result;
}

void TMultiImage::CreateDefault() {
  // On an existing object, as in Assign(nullptr), this keeps subimage 0 as it is and disposes the
  // rest, rather than making a fresh default.
  SetImageCount(1);
  SetActiveImage(0);
}

void TMultiImage::RefreshDataPointer() {
  // Empty: -1 and null make every base operation treat the image as invalid.
  if (FDataArray.empty()) {
    FActiveImage = -1;
    FPData = nullptr;
    return;
  }
  // With 3 images an index of 7 becomes 2 and -5 becomes 0.
  FActiveImage = std::clamp(FActiveImage, 0, ImageCount() - 1);
  FPData = &FDataArray[FActiveImage];
}

void TMultiImage::SetActiveImage(int32_t Value) {
  FActiveImage = Value;
  RefreshDataPointer();
}

void TMultiImage::SetImageCount(int32_t Value) {
  IMAGING_ASSERT(Value >= 0, UnitName, "ImageCount must not be negative");
  const int32_t L = ImageCount();
  if (L < Value) {
    // New records are built in Pending, appended, and Pending is cleared so it no longer holds
    // records that FDataArray now owns.
    TImageArrayOwner Pending;
    Pending.Get().resize(static_cast<size_t>(Value - L));
    for (TImageData& Image : Pending.Get()) AllocImageData(DefaultSize, DefaultSize, ifDefault, Image);
    FDataArray.insert(FDataArray.end(), Pending.Get().begin(), Pending.Get().end());
    Pending.Get().clear();
  } else {
    // Shrinking from 5 to 2 disposes indices 2 to 4 before resize drops them.
    for (int32_t I = Value; I < L; ++I) DisposeImageData(FDataArray[I]);
    FDataArray.resize(static_cast<size_t>(Value));
  }
  // Appending may reallocate and shrinking may remove the active record, so FPData must be
  // re-pointed.
  RefreshDataPointer();
}

// An empty array does not count as all valid.
bool TMultiImage::AllImagesValid() const { return !FDataArray.empty() && IsImageDataArrayValid(FDataArray); }

void TMultiImage::CreateFromParams(int32_t AWidth, int32_t AHeight, TImageFormat AFormat, int32_t Images) {
  IMAGING_ASSERT(Images >= 0, UnitName, "CreateFromParams: negative image count");
  TImageArrayOwner Pending;
  Pending.Get().resize(static_cast<size_t>(Images));
  for (TImageData& Image : Pending.Get()) AllocImageData(AWidth, AHeight, AFormat, Image);
  // The old records are disposed only once the new ones exist; the swap moves the new ones in and
  // the clear leaves Pending holding nothing.
  DisposeImageDataArray(FDataArray);
  FDataArray.swap(Pending.Get());
  Pending.Get().clear();
  // Also re-points FPData; with zero images the object becomes empty.
  SetActiveImage(0);
}

void TMultiImage::CreateFromArray(const TDynImageDataArray& ADataArray) {
  // Copies first: ADataArray may be this object's own array.
  TImageArrayOwner Pending;
  Pending.Get().resize(ADataArray.size());
  for (size_t I = 0; I < ADataArray.size(); ++I) {
    if (IsImageDataValid(ADataArray[I]))
      DuplicateImageData(ADataArray[I], Pending.Get()[I]);
    else
      AllocImageData(DefaultSize, DefaultSize, ifDefault, Pending.Get()[I]);
  }
  DisposeImageDataArray(FDataArray);
  FDataArray.swap(Pending.Get());
  Pending.Get().clear();
  SetActiveImage(0);
}

void TMultiImage::Assign(const TBaseImage* Source) {
  if (!Source) {
    CreateDefault();
  } else if (auto* Multi = dynamic_cast<const TMultiImage*>(Source)) {
    // Saved because CreateFromArray resets the active index to 0; the restored value is then
    // clamped.
    const int32_t Active = Multi->FActiveImage;
    CreateFromArray(Multi->FDataArray);
    FActiveImage = Active;
    RefreshDataPointer();
  } else if (auto* Single = dynamic_cast<const TSingleImage*>(Source)) {
    // One record; an invalid one becomes the 16 x 16 default.
    CreateFromArray(TDynImageDataArray{*Single->ImageDataPointer()});
  } else {
    AssignError(Source);
  }
}

bool TMultiImage::InsertRecords(int32_t Index, TDynImageDataArray& NewImages) {
  // An empty object accepts any index as 0.
  if (FDataArray.empty()) Index = 0;
  // Index equal to ImageCount appends.
  if (Index < 0 || Index > ImageCount() || NewImages.empty()) return false;
  FDataArray.insert(FDataArray.begin() + Index, NewImages.begin(), NewImages.end());
  // The records now belong to FDataArray, so the caller's owner must not dispose them.
  NewImages.clear();
  // The active number stays, so with active 2, inserting one image at 0 makes the former image 1
  // active; FPData is re-pointed because insertion may reallocate.
  RefreshDataPointer();
  return true;
}

bool TMultiImage::InsertCopies(int32_t Index, const TDynImageDataArray& Sources) {
  // Target only checks the range; InsertRecords repeats the empty-array substitution on Index
  // itself.
  const int32_t Target = FDataArray.empty() ? 0 : Index;
  if (Target < 0 || Target > ImageCount() || Sources.empty()) return false;
  // Copied before the array grows, so the sources may be this object's own.
  TImageArrayOwner Pending;
  Pending.Get().resize(Sources.size());
  for (size_t I = 0; I < Sources.size(); ++I) DuplicateImageData(Sources[I], Pending.Get()[I]);
  return InsertRecords(Index, Pending.Get());
}

bool TMultiImage::InsertImage(int32_t Index, int32_t AWidth, int32_t AHeight, TImageFormat AFormat) {
  const int32_t Target = FDataArray.empty() ? 0 : Index;
  if (Target < 0 || Target > ImageCount()) return false;
  TImageArrayOwner Pending;
  Pending.Get().resize(1);
  // A refused size inserts nothing and returns false.
  if (!AllocImageData(AWidth, AHeight, AFormat, Pending.Get()[0])) return false;
  return InsertRecords(Index, Pending.Get());
}

void TMultiImage::InsertImage(int32_t Index, const TImageData& Image) { InsertCopies(Index, TDynImageDataArray{Image}); }

void TMultiImage::InsertImage(int32_t Index, const TBaseImage* Image) {
  // A null or invalid image is ignored.
  if (Image && Image->Valid()) InsertCopies(Index, TDynImageDataArray{*Image->ImageDataPointer()});
}

void TMultiImage::InsertImages(int32_t Index, const TDynImageDataArray& Images) { InsertCopies(Index, Images); }

void TMultiImage::InsertImages(int32_t Index, const TMultiImage* Images) {
  if (Images) InsertCopies(Index, Images->FDataArray);
}

bool TMultiImage::AddImage(int32_t AWidth, int32_t AHeight, TImageFormat AFormat) {
  return InsertImage(ImageCount(), AWidth, AHeight, AFormat);
}

void TMultiImage::AddImage(const TImageData& Image) { InsertImage(ImageCount(), Image); }
void TMultiImage::AddImage(const TBaseImage* Image) { InsertImage(ImageCount(), Image); }
void TMultiImage::AddImages(const TDynImageDataArray& Images) { InsertImages(ImageCount(), Images); }
void TMultiImage::AddImages(const TMultiImage* Images) { InsertImages(ImageCount(), Images); }

void TMultiImage::ExchangeImages(int32_t Index1, int32_t Index2) {
  const int32_t L = ImageCount();
  // FPData keeps its address, so when the active slot is involved the active image becomes the
  // swapped-in one; no event fires.
  if (Index1 >= 0 && Index1 < L && Index2 >= 0 && Index2 < L) std::swap(FDataArray[Index1], FDataArray[Index2]);
}

void TMultiImage::DeleteImage(int32_t Index) {
  // Deleting the last subimage while it is active moves the active index to the new last by
  // clamping.
  if (Index < 0 || Index >= ImageCount()) return;
  DisposeImageData(FDataArray[Index]);
  FDataArray.erase(FDataArray.begin() + Index);
  RefreshDataPointer();
}

void TMultiImage::ConvertImages(TImageFormat Format) {
  // The array itself does not move, so FPData stays good without a refresh.
  for (TImageData& Image : FDataArray) ConvertImageData(Image, Format);
}

void TMultiImage::ResizeImages(int32_t NewWidth, int32_t NewHeight, TResizeFilter Filter) {
  for (TImageData& Image : FDataArray) ResizeImageData(Image, NewWidth, NewHeight, Filter);
}

// The active slot keeps its number and now holds a different image.
void TMultiImage::ReverseImages() { std::reverse(FDataArray.begin(), FDataArray.end()); }

void TMultiImage::LoadFromFile(const std::string& FileName) {
  // The base load needs a target record, which an empty object lacks.
  if (FDataArray.empty()) SetImageCount(1);
  TBaseImage::LoadFromFile(FileName);
}

void TMultiImage::LoadFromStream(TStream* Stream) {
  if (FDataArray.empty()) SetImageCount(1);
  TBaseImage::LoadFromStream(Stream);
}

void TMultiImage::LoadMultiFromFile(const std::string& FileName) {
  try {
    LoadImageArrayFromFile(FileName, FDataArray);
  } catch (...) {
    // The array may have been emptied or reallocated: never leave FPData
    // pointing into storage that is gone.
    RefreshDataPointer();
    throw;
  }
  // Reached only on success; also re-points FPData into the new array.
  SetActiveImage(0);
}

void TMultiImage::LoadMultiFromFile(TImagingContext& Context, const std::string& FileName) {
  try {
    // Same as above, with the caller's context filled by the load.
    LoadImageArrayFromFile(Context, FileName, FDataArray);
  } catch (...) {
    RefreshDataPointer();
    throw;
  }
  SetActiveImage(0);
}

void TMultiImage::LoadMultiFromStream(TStream* Stream) {
  try {
    LoadImageArrayFromStream(Stream, FDataArray);
  } catch (...) {
    RefreshDataPointer();
    throw;
  }
  SetActiveImage(0);
}

// Saves every subimage, whichever one is active.
bool TMultiImage::SaveMultiToFile(const std::string& FileName) { return SaveImageArrayToFile(FileName, FDataArray); }

bool TMultiImage::SaveMultiToStream(const std::string& Ext, TStream* Stream) {
  return SaveImageArrayToStream(Ext, Stream, FDataArray);
}

}  // namespace imaging
