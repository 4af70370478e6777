// The file format framework: the base of every file format, the registry,
// detection, loading and saving, the read budget and the numbered options.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "IOFunctions.h"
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

// The base of every file format. A subclass sets its name, flags, supported
// formats and masks in its constructor (and binds its options there), and
// overrides TestFormat, ReadImages, WriteImages and ConvertForWriting.
// Readers and writers work through the callback table they get from
// GetCurrentIO, on the handle they are given.
// One subimage as a file's headers describe it, without its pixels.
struct TImageHeader {
  int32_t Width = 0;
  int32_t Height = 0;
  TImageFormat Format = ifUnknown;
};
using TImageHeaders = std::vector<TImageHeader>;

class TImageFileFormat {
 public:
  TImageFileFormat();
  virtual ~TImageFileFormat();
  TImageFileFormat(const TImageFileFormat&) = delete;
  TImageFileFormat& operator=(const TImageFileFormat&) = delete;

  bool LoadFromFile(const std::string& FileName, TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  bool LoadFromStream(TStream* Stream, TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  bool LoadFromMemory(void* Data, int32_t Size, TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  // Every file is written under a temporary name beside its target and moved
  // into place only when all of them are complete: a failure leaves the old
  // files (or none) and no fragment. Mode says whether existing entries may
  // be replaced (a link is then replaced itself, never followed).
  bool SaveToFile(const std::string& FileName, const TDynImageDataArray& Images, bool OnlyFirstLevel = false,
                  TReplaceMode Mode = rmReplace);
  bool SaveToStream(TStream* Stream, const TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  // On return Size holds the number of bytes written. Data that does not fit
  // in the block makes the save fail (false).
  bool SaveToMemory(void* Data, int32_t& Size, const TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  // The files SaveToFile writes for ImageCount images: FileName itself, or
  // for a single-image format given several images one numbered name each.
  std::vector<std::string> OutputFileNames(const std::string& FileName, int32_t ImageCount,
                                           bool OnlyFirstLevel = false) const;

  // Describes every subimage from the file's headers without decoding any
  // pixels (no pixel memory is taken). False when the format cannot do that
  // or the headers are not valid; a header that the reader would refuse
  // raises as loading would.
  bool LoadHeadersFromFile(const std::string& FileName, TImageHeaders& Headers);

  // Compatible receives Image itself (same pixel memory) when the writer
  // takes it as it is, else a converted copy; the writer disposes Compatible
  // exactly when MustBeFreed is true.
  bool MakeCompatible(const TImageData& Image, TImageData& Compatible, bool& MustBeFreed);

  // Must leave the handle where it found it; false for foreign data.
  virtual bool TestFormat(TImagingHandle Handle);
  // Matches the file-name part of the path against the masks, ignoring case.
  bool TestFileName(const std::string& FileName) const;
  virtual void CheckOptionsValidity();

  const std::string& Name() const { return FName; }
  bool CanLoad() const { return FCanLoad; }
  bool CanSave() const { return FCanSave; }
  bool IsMultiImageFormat() const { return FIsMultiImageFormat; }
  const std::vector<std::string>& Extensions() const { return FExtensions; }
  const std::vector<std::string>& Masks() const { return FMasks; }
  TImageFormats SupportedFormats() const { return GetSupportedFormats(); }

 protected:
  virtual TImageFormats GetSupportedFormats() const;
  // Reads from the handle's position into Images (emptied by BeginLoad).
  virtual bool ReadImages(TImagingHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel);
  // Fills Headers from the handle's position; the base answers false (the
  // format describes its images only by decoding them).
  virtual bool ReadHeaders(TImagingHandle Handle, TImageHeaders& Headers);
  // Writes the image(s) chosen by Index (see BeginSave) at the handle's position.
  virtual bool WriteImages(TImagingHandle Handle, const TDynImageDataArray& Images, int32_t Index);
  // Converts Image (whose current descriptor is Info) to a format the writer takes.
  virtual void ConvertForWriting(TImageData& Image, const TImageFormatInfo& Info);
  virtual bool AcceptsImage(const TImageData& Image) const;

  // Disposes every image and empties the array; true when Handle is set.
  bool BeginLoad(TImagingHandle Handle, TDynImageDataArray& Images);
  // Checks the loaded images (and applies the load format option); on false
  // the array is emptied.
  bool FinishLoad(TDynImageDataArray& Images, bool LoadResult);
  // Normalises Index and, for multi-image formats, sets FFirstIdx/FLastIdx
  // (Index < 0 means all images); true when the images to write are valid.
  bool BeginSave(TImagingHandle Handle, const TDynImageDataArray& Images, int32_t& Index);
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
  int32_t FFirstIdx = 0;
  int32_t FLastIdx = 0;

 private:
  std::string FirstExtension() const;
  // Opens Target through the IO functions selected last and reads it; on any
  // failure the handle is closed and a part-way result released before the
  // exception goes on to the caller, which adds its own message.
  bool LoadThroughCurrentIO(const char* Target, TDynImageDataArray& Images, bool OnlyFirstLevel,
                            const std::function<void()>& RaiseNotValid);
  // Writes every image (or only the first) through one open handle.
  bool WriteAllThrough(TImagingHandle Handle, const TDynImageDataArray& Images, bool OnlyFirstLevel);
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
std::string DetectMemoryFormat(const void* Data, int32_t Size);

bool LoadImageDataFromFile(const std::string& FileName, TImageData& Image);
bool LoadImageDataFromStream(TStream* Stream, TImageData& Image);
bool LoadImageDataFromMemory(const void* Data, int32_t Size, TImageData& Image);
bool LoadImageArrayFromFile(const std::string& FileName, TDynImageDataArray& Images);
bool LoadImageArrayFromStream(TStream* Stream, TDynImageDataArray& Images);
bool LoadImageArrayFromMemory(const void* Data, int32_t Size, TDynImageDataArray& Images);
bool SaveImageDataToFile(const std::string& FileName, const TImageData& Image,
                         TReplaceMode Mode = rmReplace);
bool SaveImageDataToStream(const std::string& Ext, TStream* Stream, const TImageData& Image);
bool SaveImageArrayToFile(const std::string& FileName, const TDynImageDataArray& Images,
                          TReplaceMode Mode = rmReplace);
bool SaveImageArrayToStream(const std::string& Ext, TStream* Stream, const TDynImageDataArray& Images);

// ---------------------------------------------------------------------------
// Read budget
//
// The limits themselves (TReadBudget, ReadBudget) live with the memory
// accounting in the utility unit, so image operations below the framework
// hold to them too; the checks below name a reader's sizes in the message.

// a x b for non-negative values, INT64_MAX instead of overflowing.
int64_t SaturatingMul(int64_t A, int64_t B);
int64_t SaturatingAdd(int64_t A, int64_t B);

// Bytes of one Width x Height image in Format (block formats by whole
// blocks), saturating; 0 for unknown formats or non-positive sizes.
int64_t ImageBytes64(int64_t Width, int64_t Height, TImageFormat Format);

// Refuses, before anything is allocated, Count images of Width x Height in
// Format: each must fit 32-bit sizes and all together the pixel budget.
// What names the file format ("DDS", "PNG") in the message. Returns the
// bytes of all of them together.
int64_t CheckReadBudget(const std::string& What, int64_t Width, int64_t Height, TImageFormat Format,
                        int64_t Count = 1);
// The same for a reader's own buffer (rows, compressed data, a canvas) of
// Bytes, described by Purpose ("row buffer").
void CheckReadBudgetBytes(const std::string& What, const std::string& Purpose, int64_t Bytes);
// Refuses more subimages than the budget allows.
void CheckImageCountBudget(const std::string& What, int64_t Count);


// The budget above holds for a whole load, conversion or save: the framework
// opens a TMemoryBudgetScope (Utility.h) around each, so the decoded
// images, the readers' buffers, the conversion targets and the writers'
// copies are counted together, and CheckReadBudget refuses what would not
// fit beside what the operation holds already.

// A header can declare any amount of pixel data; a file holding far less
// (less than half, or short by more than 64 MiB) is refused before anything
// is allocated, naming both sizes. A slightly short file still loads, the
// missing part zero.
constexpr int64_t kMaxMissingData = int64_t(64) << 20;
void CheckDeclaredDataSize(const std::string& What, int64_t DeclaredBytes, int64_t AvailableBytes);
// The size checks of CheckReadBudget without the memory budget, for readers
// that only describe images: positive sizes whose bytes fit 32 bits.
// Returns the bytes of one image.
int64_t CheckImageSize(const std::string& What, int64_t Width, int64_t Height, TImageFormat Format);
// Bytes from the handle's position to the end of the data.
int64_t RemainingInputBytes(const TIOFunctions& IO, TImagingHandle Handle);


// ---------------------------------------------------------------------------
// Numbered options

constexpr int32_t OptionQuantizeMask = 128;  // 0..255, default 255
constexpr int32_t OptionLoadFormat = 129;    // a pixel format or 0 (default)
constexpr int32_t OptionSaveFormat = 130;    // a pixel format or 0 (default)
constexpr int32_t OptionFilterIndex = 131;   // 0..9, default 1; stored only
constexpr int32_t OptionUnknownValue = -2147483647;

// Binds Id to Variable (not null); false for a negative Id. A format binds
// its fields in its constructor; the binding goes away with the format.
bool DeclareOption(int32_t Id, int32_t* Variable);
bool SetOptionValue(int32_t Id, int32_t Value);
int32_t GetOptionValue(int32_t Id);
// Saves / restores the values of all bound options; eight levels.
bool PushOptionValues();
bool PopOptionValues();

}  // namespace imaging
