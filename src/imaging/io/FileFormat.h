// The file format framework: the base of every file format, the registry,
// detection, loading and saving, the read budget and the numbered options.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Context.h"
#include "IOFunctions.h"
#include "Options.h"
#include "ReadBudget.h"
#include "Record.h"
#include "PlatformFiles.h"
#include "PlatformStreams.h"

namespace imaging {

// ===========================================================================
// File format framework, registry and options
//
// Loading and saving return false when no format answers for a name,
// extension or content, when a format cannot load or save, or when a reader
// or writer says no; they raise EImagingError when an operation fails
// part-way. Detection never raises.

TImageFormats MakeImageFormats(std::initializer_list<TImageFormat> Formats);

// One subimage as a file's headers describe it, without its pixels.
struct TImageHeader {
  int32_t Width = 0;
  int32_t Height = 0;
  TImageFormat Format = ifUnknown;
  // The picture's own size where the storage is padded (block formats); 0
  // means Width and Height.
  int32_t VisibleWidth = 0;
  int32_t VisibleHeight = 0;
};
using TImageHeaders = std::vector<TImageHeader>;

// A writer's view of one image: the image itself when the writer takes it as
// it is, else a converted copy that this object owns and releases.
class TCompatibleImage {
 public:
  TCompatibleImage() = default;
  TCompatibleImage(TCompatibleImage&&) = default;
  TCompatibleImage& operator=(TCompatibleImage&&) = default;
  // False when no format the writer takes could be reached.
  explicit operator bool() const { return FOwn || FBorrowed != nullptr; }
  const TImageData& operator*() const { return FOwn ? FCopy.Get() : *FBorrowed; }
  const TImageData* operator->() const { return &**this; }
  bool IsCopy() const { return FOwn; }

 private:
  friend class TImageFileFormat;
  TImageDataOwner FCopy;
  const TImageData* FBorrowed = nullptr;
  bool FOwn = false;
};

// The base of every file format. A subclass sets its name, flags, supported
// formats and masks in its constructor (and binds its options there), and
// overrides TestFormat, ReadImages, WriteImages and ConvertForWriting.
//
// A format object is shared by every caller in the process and holds no
// state of any load or save: readers and writers are const and get
// everything an operation needs from its context (the callbacks, the option
// values) and give back through it what a load learned. Their option fields
// are only the storage of the default context's settings.
class TImageFileFormat {
 public:
  TImageFileFormat();
  virtual ~TImageFileFormat();
  TImageFileFormat(const TImageFileFormat&) = delete;
  TImageFileFormat& operator=(const TImageFileFormat&) = delete;

  // Loads through the default context: the process-wide options, and what
  // the load learned kept by the format for the option getters.
  bool LoadFromFile(const std::string& FileName, TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  bool LoadFromStream(TStream* Stream, TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  bool LoadFromMemory(void* Data, int64_t Size, TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  // The same through a context of the caller's: its options and budget, and
  // what the load learned in Context.Info. Thread-safe.
  bool LoadFromFile(TImagingContext& Context, const std::string& FileName, TDynImageDataArray& Images,
                    bool OnlyFirstLevel = false) const;
  bool LoadFromStream(TImagingContext& Context, TStream* Stream, TDynImageDataArray& Images,
                      bool OnlyFirstLevel = false) const;
  bool LoadFromMemory(TImagingContext& Context, const void* Data, int64_t Size, TDynImageDataArray& Images,
                      bool OnlyFirstLevel = false) const;
  // Every file is written under a temporary name beside its target and moved
  // into place only when all of them are complete: a failure leaves the old
  // files (or none) and no fragment. Mode says whether existing entries may
  // be replaced (a link is then replaced itself, never followed).
  bool SaveToFile(const std::string& FileName, const TDynImageDataArray& Images, bool OnlyFirstLevel = false,
                  TReplaceMode Mode = rmReplace);
  bool SaveToStream(TStream* Stream, const TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  // On return Size holds the number of bytes written. Data that does not fit
  // in the block makes the save fail (false).
  bool SaveToMemory(void* Data, int64_t& Size, const TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  bool SaveToFile(TImagingContext& Context, const std::string& FileName, const TDynImageDataArray& Images,
                  bool OnlyFirstLevel = false, TReplaceMode Mode = rmReplace) const;
  bool SaveToStream(TImagingContext& Context, TStream* Stream, const TDynImageDataArray& Images,
                    bool OnlyFirstLevel = false) const;
  bool SaveToMemory(TImagingContext& Context, void* Data, int64_t& Size, const TDynImageDataArray& Images,
                    bool OnlyFirstLevel = false) const;
  // The files SaveToFile writes for ImageCount images: FileName itself, or
  // for a single-image format given several images one numbered name each.
  std::vector<std::string> OutputFileNames(const std::string& FileName, int32_t ImageCount,
                                           bool OnlyFirstLevel = false) const;

  // Describes every subimage from the file's headers without decoding any
  // pixels (no pixel memory is taken). False when the format cannot do that
  // or the headers are not valid; a header that the reader would refuse
  // raises as loading would.
  bool LoadHeadersFromFile(const std::string& FileName, TImageHeaders& Headers);
  bool LoadHeadersFromFile(TImagingContext& Context, const std::string& FileName, TImageHeaders& Headers) const;
  bool LoadHeadersFromMemory(TImagingContext& Context, const void* Data, int64_t Size,
                             TImageHeaders& Headers) const;

  // The image as the writer takes it, converted as the context's options and
  // the format ask; empty when no accepted format can be reached. Raises for
  // an image larger than the writer takes.
  TCompatibleImage MakeCompatible(const TImagingContext& Context, const TImageData& Image) const;

  // Must leave the handle where it found it; false for foreign data.
  virtual bool TestFormat(const TIOFunctions& IO, TImagingHandle Handle) const;
  // Matches the file-name part of the path against the masks, ignoring case.
  bool TestFileName(const std::string& FileName) const;
  // Brings the format's option values into their valid ranges.
  virtual void CheckOptionsValidity(TOptionValues& Options) const;

  const std::string& Name() const { return FName; }
  bool CanLoad() const { return FCanLoad; }
  bool CanSave() const { return FCanSave; }
  bool IsMultiImageFormat() const { return FIsMultiImageFormat; }
  const std::vector<std::string>& Extensions() const { return FExtensions; }
  const std::vector<std::string>& Masks() const { return FMasks; }
  TImageFormats SupportedFormats() const { return GetSupportedFormats(); }

 protected:
  virtual TImageFormats GetSupportedFormats() const;
  // Reads from the handle's position into Images (emptied before).
  virtual bool ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                          bool OnlyFirstLevel) const;
  // Fills Headers from the handle's position; the base answers false (the
  // format describes its images only by decoding them).
  virtual bool ReadHeaders(TImagingContext& Context, TImagingHandle Handle, TImageHeaders& Headers) const;
  // Writes Images[First..Last] at the handle's position: one image for a
  // single-image format, the chosen range for a multi-image one.
  virtual bool WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                           int32_t First, int32_t Last) const;
  // Converts Image (whose current descriptor is Info) to a format the writer takes.
  virtual void ConvertForWriting(const TImagingContext& Context, TImageData& Image,
                                 const TImageFormatInfo& Info) const;
  virtual bool AcceptsImage(const TImagingContext& Context, const TImageData& Image) const;
  // Stores what a load through the default context learned, for the
  // format's own getters and options (called with the option table locked).
  virtual void KeepLoadInfo(const TLoadInfo& Info);

  // "*.bmp,*.dib": sets the masks and derives the extensions ("bmp", "dib").
  void AssignMasks(const std::string& Value);
  TImageFormatInfo FormatInfoFor(TImageFormat Format) const;

  std::vector<std::string> FExtensions;
  std::vector<std::string> FMasks;
  std::string FName;
  bool FCanLoad = false;
  bool FCanSave = false;
  bool FIsMultiImageFormat = false;
  TImageFormats FSupportedFormats;
  // The most bytes of one image the reader and writer take (ReadBudget.h):
  // formats whose code is 64-bit throughout raise it in their constructor.
  int64_t FMaxImageBytes = kImageBytes32;

  // Raises EImagingError, naming the format and the sizes, for an image the
  // writer does not take because of its size. MakeCompatible checks the
  // image it hands over; a writer that encodes an image without it checks
  // that one.
  void CheckWritableSize(const TImageData& Image) const;

 private:
  std::string FirstExtension() const;
  // Checks the loaded images and applies the load format option; on false
  // the array is emptied.
  bool FinishLoad(const TImagingContext& Context, TDynImageDataArray& Images, bool LoadResult) const;
  // The range of images one write takes (Index < 0: all, for multi-image
  // formats); false when they are not valid images.
  bool SaveRange(const TDynImageDataArray& Images, int32_t Index, int32_t& First, int32_t& Last) const;
  // Opens Target through the context's callbacks and reads it; on any
  // failure the handle is closed and a part-way result released before the
  // exception goes on to the caller, which adds its own message.
  bool LoadThrough(TImagingContext& Context, const char* Target, TDynImageDataArray& Images, bool OnlyFirstLevel,
                   const std::function<void()>& RaiseNotValid) const;
  // Opens Target through the context's callbacks and reads its headers;
  // on a failure the handle is closed and the exception goes on.
  bool HeadersThrough(TImagingContext& Context, const char* Target, TImageHeaders& Headers,
                      const std::function<void()>& RaiseNotValid) const;
  // Writes every image (or only the first) through one open handle.
  bool WriteAllThrough(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                       bool OnlyFirstLevel) const;
  // A load through the default context: the options now, the format's own
  // record of what it learned.
  template <typename F>
  bool LoadWithDefaults(F&& Load);
};

// ---------------------------------------------------------------------------
// Start-up and the registry

// Runs the library's start-up once (later calls return at once): registers
// the standard formats in their fixed order, fills the pixel format catalogue
// and binds options 128..131. Every entry point that needs the registry or
// the options calls it, so no static initialisation order is involved.
void InitImaging();

// Registers the standard file formats in their fixed order (see
// Registration.cpp, in the formats layer, which defines it).
// Called by InitImaging only.
void RegisterStandardFileFormats();

using TImageFileFormatFactory = TImageFileFormat* (*)();
// Creates one instance through Factory and appends it to the registry, which
// owns it for the life of the process. Factory must not be null.
void AddFileFormatClass(TImageFileFormatFactory Factory);
template <class T>
void AddFileFormatClass() {
  AddFileFormatClass([]() -> TImageFileFormat* { return new T; });
}

// Last registered first; Ext without the dot, any letter case.
TImageFileFormat* FileFormatByExtension(const std::string& Ext);
// Last registered first, by the masks.
TImageFileFormat* FileFormatByFileName(const std::string& FileName);
int32_t FileFormatCount();
TImageFileFormat* FileFormatAt(int32_t Index);  // null outside 0..count-1
// First registered first: the first instance of T or of a class derived from it.
template <class T>
T* FileFormatByClass() {
  for (int32_t I = 0, N = FileFormatCount(); I < N; ++I)
    if (auto* F = dynamic_cast<T*>(FileFormatAt(I))) return F;
  return nullptr;
}

// The one-based filter index of a file dialog listing the formats in
// registration order (saving: those that can save; opening: all, after one
// leading "all supported files" entry); -1 when no format matches.
int32_t FilterIndexForFileName(const std::string& FileName, bool ForOpening);
// The default extension for a filter index, or "".
std::string ExtensionForFilterIndex(int32_t Index, bool ForOpening);

// For tests: while an object of this class lives, the registry is empty (to
// be filled with test formats); the standard formats come back, and the test
// formats are destroyed, when it dies. Options keep working throughout.
class TFileFormatRegistryScope {
 public:
  TFileFormatRegistryScope();
  ~TFileFormatRegistryScope();
  TFileFormatRegistryScope(const TFileFormatRegistryScope&) = delete;
  TFileFormatRegistryScope& operator=(const TFileFormatRegistryScope&) = delete;

 private:
  std::vector<std::unique_ptr<TImageFileFormat>> FSaved;
};

// ---------------------------------------------------------------------------
// Detection, loading and saving

// The default extension of the format found by name and content ("" when
// none). Never raises.
std::string DetectFileFormat(const std::string& FileName);
// The same for a stream, by content only, from its position.
std::string DetectStreamFormat(TStream* Stream);
// The same for a block of memory, by content only.
std::string DetectMemoryFormat(const void* Data, int64_t Size);

// Through the default context (the process-wide options).
bool LoadImageDataFromFile(const std::string& FileName, TImageData& Image);
bool LoadImageDataFromStream(TStream* Stream, TImageData& Image);
bool LoadImageDataFromMemory(const void* Data, int64_t Size, TImageData& Image);
bool LoadImageArrayFromFile(const std::string& FileName, TDynImageDataArray& Images);
bool LoadImageArrayFromStream(TStream* Stream, TDynImageDataArray& Images);
bool LoadImageArrayFromMemory(const void* Data, int64_t Size, TDynImageDataArray& Images);
bool SaveImageDataToFile(const std::string& FileName, const TImageData& Image,
                         TReplaceMode Mode = rmReplace);
bool SaveImageDataToStream(const std::string& Ext, TStream* Stream, const TImageData& Image);
bool SaveImageArrayToFile(const std::string& FileName, const TDynImageDataArray& Images,
                          TReplaceMode Mode = rmReplace);
bool SaveImageArrayToStream(const std::string& Ext, TStream* Stream, const TDynImageDataArray& Images);

// Through a context of the caller's; thread-safe.
bool LoadImageArrayFromFile(TImagingContext& Context, const std::string& FileName, TDynImageDataArray& Images,
                            bool OnlyFirstLevel = false);
bool LoadImageArrayFromStream(TImagingContext& Context, TStream* Stream, TDynImageDataArray& Images,
                              bool OnlyFirstLevel = false);
bool LoadImageArrayFromMemory(TImagingContext& Context, const void* Data, int64_t Size,
                              TDynImageDataArray& Images, bool OnlyFirstLevel = false);
bool SaveImageArrayToFile(TImagingContext& Context, const std::string& FileName, const TDynImageDataArray& Images,
                          bool OnlyFirstLevel = false, TReplaceMode Mode = rmReplace);
bool SaveImageArrayToStream(TImagingContext& Context, const std::string& Ext, TStream* Stream,
                            const TDynImageDataArray& Images, bool OnlyFirstLevel = false);

}  // namespace imaging
