// Image objects: one image record (TSingleImage) or an array of subimages
// with an active one (TMultiImage), behind a common base that addresses the
// current image through one pointer and reports changes through two events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "Imaging.h"

namespace imaging {

// Assigning between unrelated image classes: "Cannot assign a X to a Y".
class EConvertError : public EImagingError {
 public:
  explicit EConvertError(const std::string& Message) : EImagingError(Message) {}
};

class TBaseImage;
using TNotifyEvent = std::function<void(TBaseImage* Sender)>;

class TBaseImage {
 public:
  virtual ~TBaseImage() = default;
  TBaseImage(const TBaseImage&) = delete;
  TBaseImage& operator=(const TBaseImage&) = delete;

  virtual const char* ClassName() const { return "TBaseImage"; }

  // Re-points FPData at the object's own storage (and, for TMultiImage,
  // clamps the active index).
  virtual void RefreshDataPointer() = 0;
  // Fire OnDataSizeChanged (then PixelsChanged) / OnPixelsChanged.
  virtual void DataSizeChanged();
  virtual void PixelsChanged();

  // Raises EConvertError for a source of an unrelated class.
  virtual void Assign(const TBaseImage* Source);

  // Replaces the current image by a new zero-filled one.
  void RecreateImageData(int32_t AWidth, int32_t AHeight, TImageFormat AFormat);
  void Resize(int32_t NewWidth, int32_t NewHeight, TResizeFilter Filter);
  void Flip();
  void Mirror();
  // Degrees; quarter turns swap the dimensions but fire only PixelsChanged.
  void Rotate(float Angle);
  void CopyTo(int32_t SrcX, int32_t SrcY, int32_t AWidth, int32_t AHeight, TBaseImage* DstImage, int32_t DstX,
              int32_t DstY);
  void StretchTo(int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight, TBaseImage* DstImage,
                 int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight, TResizeFilter Filter);
  // The colours point to one pixel value in the image's own format.
  void ReplaceColor(int32_t X, int32_t Y, int32_t AWidth, int32_t AHeight, const void* OldColor,
                    const void* NewColor);
  void SwapChannels(int32_t SrcChannel, int32_t DstChannel);
  // The description of the current image, or "empty image".
  std::string ToString() const;

  // Loads the first image of the file into the current image.
  virtual void LoadFromFile(const std::string& FileName);
  virtual void LoadFromStream(TStream* Stream);
  // Save the current image; the format is chosen by the file name /
  // extension. False when nothing was written.
  bool SaveToFile(const std::string& FileName);
  bool SaveToStream(const std::string& Ext, TStream* Stream);

  // The current image; the readers give 0 / null / a zeroed descriptor when
  // it is not valid. Width and Height (and BoundsRect) are the picture's
  // size, which for a block format may be less than its block storage
  // (ImageVisibleWidth): SetWidth on a 123x77 DXT1 image keeps 77 rows.
  int32_t Width() const;
  int32_t Height() const;
  TImageFormat Format() const;
  int32_t Size() const;
  void* Bits() const;
  PPalette32 Palette() const;
  int32_t PaletteEntries() const;
  TImageFormatInfo FormatInfo() const;
  PImageData ImageDataPointer() const { return FPData; }
  bool Valid() const;
  TRect BoundsRect() const;
  void SetWidth(int32_t Value) { Resize(Value, Height(), rfNearest); }
  void SetHeight(int32_t Value) { Resize(Width(), Value, rfNearest); }
  void SetFormat(TImageFormat Value);

  const TNotifyEvent& OnDataSizeChanged() const { return FOnDataSizeChanged; }
  const TNotifyEvent& OnPixelsChanged() const { return FOnPixelsChanged; }
  void SetOnDataSizeChanged(TNotifyEvent Value) { FOnDataSizeChanged = std::move(Value); }
  void SetOnPixelsChanged(TNotifyEvent Value) { FOnPixelsChanged = std::move(Value); }

 protected:
  TBaseImage() = default;
  [[noreturn]] void AssignError(const TBaseImage* Source) const;

  PImageData FPData = nullptr;
  TNotifyEvent FOnDataSizeChanged;
  TNotifyEvent FOnPixelsChanged;
};

class TSingleImage : public TBaseImage {
 public:
  // A zero-filled 16 x 16 ifA8R8G8B8 image.
  TSingleImage();
  TSingleImage(int32_t AWidth, int32_t AHeight, TImageFormat AFormat);
  // A deep copy of AData, or the 16 x 16 default image when AData is invalid.
  explicit TSingleImage(const TImageData& AData);
  // A copy of AImage's current image (Assign).
  explicit TSingleImage(const TBaseImage* AImage);
  ~TSingleImage() override;
  // A default image replaced by the first image of the file / stream.
  static std::unique_ptr<TSingleImage> CreateFromFile(const std::string& FileName);
  static std::unique_ptr<TSingleImage> CreateFromStream(TStream* Stream);

  const char* ClassName() const override { return "TSingleImage"; }
  void RefreshDataPointer() override;
  void Assign(const TBaseImage* Source) override;

  // Re-initialise this object.
  void CreateFromParams(int32_t AWidth, int32_t AHeight, TImageFormat AFormat);
  void CreateFromData(const TImageData& AData);

 private:
  void CreateDefault();
  TImageData FImageData;
};

class TMultiImage : public TBaseImage {
 public:
  // One zero-filled 16 x 16 ifA8R8G8B8 subimage, active.
  TMultiImage();
  TMultiImage(int32_t AWidth, int32_t AHeight, TImageFormat AFormat, int32_t Images);
  explicit TMultiImage(const TDynImageDataArray& ADataArray);
  explicit TMultiImage(const TBaseImage* AImage);
  ~TMultiImage() override;
  // LoadMultiFromFile / LoadMultiFromStream on a new object.
  static std::unique_ptr<TMultiImage> CreateFromFile(const std::string& FileName);
  static std::unique_ptr<TMultiImage> CreateFromStream(TStream* Stream);

  const char* ClassName() const override { return "TMultiImage"; }
  void RefreshDataPointer() override;
  void Assign(const TBaseImage* Source) override;

  // Re-initialise this object: Images zero-filled images / deep copies of
  // ADataArray (invalid elements become 16 x 16 default images); subimage 0
  // becomes active.
  void CreateFromParams(int32_t AWidth, int32_t AHeight, TImageFormat AFormat, int32_t Images);
  void CreateFromArray(const TDynImageDataArray& ADataArray);

  int32_t ActiveImage() const { return FActiveImage; }
  // Clamped into 0..ImageCount-1 (-1 when empty).
  void SetActiveImage(int32_t Value);
  int32_t ImageCount() const { return static_cast<int32_t>(FDataArray.size()); }
  // Growing adds 16 x 16 default images; Value must not be negative.
  void SetImageCount(int32_t Value);
  bool AllImagesValid() const;
  const TDynImageDataArray& DataArray() const { return FDataArray; }

  // Appending and inserting copy their sources (deep copies); the active
  // index keeps its number. Index must lie in 0..ImageCount.
  bool AddImage(int32_t AWidth, int32_t AHeight, TImageFormat AFormat);
  void AddImage(const TImageData& Image);
  void AddImage(const TBaseImage* Image);
  void AddImages(const TDynImageDataArray& Images);
  void AddImages(const TMultiImage* Images);
  bool InsertImage(int32_t Index, int32_t AWidth, int32_t AHeight, TImageFormat AFormat);
  void InsertImage(int32_t Index, const TImageData& Image);
  void InsertImage(int32_t Index, const TBaseImage* Image);
  void InsertImages(int32_t Index, const TDynImageDataArray& Images);
  void InsertImages(int32_t Index, const TMultiImage* Images);
  void ExchangeImages(int32_t Index1, int32_t Index2);
  void DeleteImage(int32_t Index);
  // No events fire for these two.
  void ConvertImages(TImageFormat Format);
  void ResizeImages(int32_t NewWidth, int32_t NewHeight, TResizeFilter Filter);
  void ReverseImages();

  // An empty object gets one subimage first; the first image of the file
  // goes into the active subimage.
  void LoadFromFile(const std::string& FileName) override;
  void LoadFromStream(TStream* Stream) override;
  // All images of the file replace the subimages; subimage 0 becomes active.
  // A file that no format recognises leaves the subimages as they were; an
  // error while reading leaves the object empty and raises.
  void LoadMultiFromFile(const std::string& FileName);
  void LoadMultiFromStream(TStream* Stream);
  // The same through a context of the caller's, which learns what the load
  // found (Context.Info).
  void LoadMultiFromFile(TImagingContext& Context, const std::string& FileName);
  // All subimages; the format is chosen by the file name / extension. False
  // when nothing was written.
  bool SaveMultiToFile(const std::string& FileName);
  bool SaveMultiToStream(const std::string& Ext, TStream* Stream);

 private:
  void CreateDefault();
  // Inserts the records of NewImages (owned by this object from then on) at Index.
  bool InsertRecords(int32_t Index, TDynImageDataArray& NewImages);
  bool InsertCopies(int32_t Index, const TDynImageDataArray& Sources);

  TDynImageDataArray FDataArray;
  int32_t FActiveImage = -1;
};

}  // namespace imaging
