// The library's start-up, the registry of file formats, detection by name
// and content, and the entry points that pick a format for a file.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "Imaging.h"
#include "Pixels.h"

namespace imaging {

void DeclareLibraryOptions();  // Options.cpp

namespace {

const char* const UnitName = "Imaging";
const char* const SStreamNoData = "Input stream has no data. Check Position property.";

// Filled once at start-up, read by every thread after; only the tests'
// registry scope changes it later.
std::vector<std::unique_ptr<TImageFileFormat>>& Registry() {
  // Allocated once and never deleted, so the formats are not destroyed along with other statics.
  static auto* R = new std::vector<std::unique_ptr<TImageFileFormat>>;
  return *R;
}

// Start-up runs once, whichever thread comes first; the others wait for it.
// A registration made while it runs (the standard formats register
// themselves from inside it) must not start it again: the thread running it
// passes the lock a second time and sees it running.
std::recursive_mutex& InitLock() {
  static std::recursive_mutex Lock;
  return Lock;
}
// The flag is read without the lock on the fast path; GInitRunning is only touched while InitLock
// is held.
std::atomic<bool> GInitDone{false};
bool GInitRunning = false;

// Closes a handle after a failure; the failure being handled is what the
// caller reports, so a second one from the close is dropped.
void CloseQuietly(const TIOFunctions& IO, TImagingHandle& Handle) {
  if (!Handle) return;
  TImagingHandle H = Handle;
  Handle = nullptr;
  try {
    IO.Close(H);
  } catch (...) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up

void InitImaging() {
  // This acquire pairs with the release store below, so a thread that sees true also sees the
  // filled registry and option table.
  if (GInitDone.load(std::memory_order_acquire)) return;
  std::lock_guard<std::recursive_mutex> Guard(InitLock());
  // Rechecked under the lock. A thread that waited finds start-up done, and the start-up thread
  // itself, re-entering through AddFileFormatClass, finds it running and returns at once.
  if (GInitDone.load(std::memory_order_relaxed) || GInitRunning) return;
  GInitRunning = true;
  try {
    RegisterStandardFileFormats();
    FormatInfoTable();
    DeclareLibraryOptions();
  } catch (...) {
    // The running flag is cleared and GInitDone stays false, so a later call runs start-up again.
    GInitRunning = false;
    throw;
  }
  GInitRunning = false;
  // GInitDone is set only after all three steps have finished.
  GInitDone.store(true, std::memory_order_release);
}

TImageFormats MakeImageFormats(std::initializer_list<TImageFormat> Formats) { return TImageFormats(Formats); }

// ---------------------------------------------------------------------------
// Registry

void AddFileFormatClass(TImageFileFormatFactory Factory) {
  IMAGING_ASSERT(Factory != nullptr, UnitName, "AddFileFormatClass: class is nil");
  // Outside start-up, this runs start-up first, so the standard formats come before an added one.
  // The newest-first searches then let the added format win on a shared extension.
  InitImaging();
  std::unique_ptr<TImageFileFormat> Format(Factory());
  Registry().push_back(std::move(Format));
}

TImageFileFormat* FileFormatByExtension(const std::string& Ext) {
  InitImaging();
  const std::string Wanted = UpperCase(Ext);
  auto& R = Registry();
  // The registry is searched newest first, comparing extensions case-insensitively, so a later
  // registration shadows an earlier one with the same extension.
  for (auto It = R.rbegin(); It != R.rend(); ++It)
    for (const std::string& E : (*It)->Extensions())
      if (UpperCase(E) == Wanted) return It->get();
  return nullptr;
}

TImageFileFormat* FileFormatByFileName(const std::string& FileName) {
  InitImaging();
  auto& R = Registry();
  for (auto It = R.rbegin(); It != R.rend(); ++It)
    if ((*It)->TestFileName(FileName)) return It->get();
  return nullptr;
}

int32_t FileFormatCount() {
  InitImaging();
  return static_cast<int32_t>(Registry().size());
}

TImageFileFormat* FileFormatAt(int32_t Index) {
  InitImaging();
  auto& R = Registry();
  if (Index < 0 || Index >= static_cast<int32_t>(R.size())) return nullptr;
  return R[Index].get();
}

// Filter indices count from 1 in registry order (oldest first). For opening, every format counts
// and matches get Count + 2, so the third format gives 4. For saving, only formats that can save
// count, and matches get Count + 1. No match gives -1.
int32_t FilterIndexForFileName(const std::string& FileName, bool ForOpening) {
  InitImaging();
  int32_t Count = 0;
  for (const auto& F : Registry()) {
    if (!ForOpening && !F->CanSave()) continue;
    if (F->TestFileName(FileName)) return Count + 1 + (ForOpening ? 1 : 0);
    ++Count;
  }
  return -1;
}

std::string ExtensionForFilterIndex(int32_t Index, bool ForOpening) {
  InitImaging();
  // This is the inverse of FilterIndexForFileName: for opening, indices 1 and 2 both reach format
  // 0, and 4 reaches format 2.
  int32_t Wanted = Index - 1;
  if (ForOpening && Wanted > 0) --Wanted;
  auto& R = Registry();
  // Bounded by the whole registry; for saving, an index past the savers falls through the loop to
  // an empty result.
  if (Wanted < 0 || Wanted >= static_cast<int32_t>(R.size())) return {};
  int32_t Count = 0;
  for (const auto& F : R) {
    if (!ForOpening && !F->CanSave()) continue;
    if (Count == Wanted) return F->Extensions().empty() ? std::string() : F->Extensions()[0];
    ++Count;
  }
  return {};
}

TFileFormatRegistryScope::TFileFormatRegistryScope() {
  // Start-up must run before the swap; otherwise a later InitImaging would register the standard
  // formats into the scope's emptied registry.
  InitImaging();
  // Moves every registered format into FSaved, so the test starts from an empty registry.
  FSaved.swap(Registry());
}

TFileFormatRegistryScope::~TFileFormatRegistryScope() {
  // Formats added inside the scope are destroyed before the saved ones are put back.
  Registry().clear();
  Registry().swap(FSaved);
}

// ---------------------------------------------------------------------------
// Detection

namespace {

// With a file name, the first format (oldest first) that accepts both the name and the content
// wins. Otherwise, or when none does, the first that accepts the content wins. Any exception
// yields an empty result, and the handle is closed on every path.
std::string DetectWith(const TIOFunctions& IO, const char* Source, const std::string* FileName) {
  std::string Result;
  TImagingHandle Handle = nullptr;
  try {
    Handle = IO.OpenRead(Source);
    auto& R = Registry();
    if (FileName) {
      for (const auto& F : R)
        if (F->TestFileName(*FileName) && F->TestFormat(IO, Handle)) {
          Result = F->Extensions().empty() ? std::string() : F->Extensions()[0];
          // This return skips the close at the end; CloseQuietly nulls Handle, so nothing is
          // closed twice.
          CloseQuietly(IO, Handle);
          return Result;
        }
    }
    for (const auto& F : R)
      if (F->TestFormat(IO, Handle)) {
        Result = F->Extensions().empty() ? std::string() : F->Extensions()[0];
        break;
      }
  } catch (...) {
    Result.clear();
  }
  CloseQuietly(IO, Handle);
  return Result;
}

}  // namespace

std::string DetectFileFormat(const std::string& FileName) {
  // Asserted outside the try, so an empty name is not swallowed as "no format".
  IMAGING_ASSERT(!FileName.empty(), UnitName, "DetectFileFormat: empty file name");
  try {
    InitImaging();
    // The name serves both as the source to open and as the name the formats test.
    return DetectWith(FileIO, FileName.c_str(), &FileName);
  } catch (...) {
    return {};
  }
}

std::string DetectStreamFormat(TStream* Stream) {
  IMAGING_ASSERT(Stream != nullptr, UnitName, "DetectStreamFormat: stream is nil");
  try {
    InitImaging();
    // A format test that fails half-way may leave the stream moved.
    const int64_t Position = Stream->Position();
    std::string Result = DetectWith(StreamIO, reinterpret_cast<const char*>(Stream), nullptr);
    // The position is put back only when detection fails.
    if (Result.empty()) Stream->Seek(Position, soBeginning);
    return Result;
  } catch (...) {
    return {};
  }
}

std::string DetectMemoryFormat(const void* Data, int64_t Size) {
  try {
    InitImaging();
    TMemoryIOBlock Block;
    // Null data is described as an empty block, and a negative size becomes 0.
    MakeMemoryIOBlock(const_cast<void*>(Data), Data ? std::max<int64_t>(Size, 0) : 0, Block);
    // The block's address is the source, and Block lives until DetectWith returns.
    return DetectWith(MemoryIO, reinterpret_cast<const char*>(&Block), nullptr);
  } catch (...) {
    return {};
  }
}

// ---------------------------------------------------------------------------
// Loading and saving entry points

namespace {

// Keeps the first image of a freshly loaded array in Image and disposes the rest.
void TakeFirst(TDynImageDataArray& Images, TImageData& Image) {
  if (!Images.empty()) {
    // The first image moves out of the array, so the owner going out of scope disposes only the
    // rest.
    Image = Images[0];
    Images.erase(Images.begin());
  }
}

void CheckStreamHasData(TStream* Stream) {
  // A stream already at its end raises instead of returning false.
  if (Stream->Size() == Stream->Position()) RaiseImageError(SStreamNoData);
}

}  // namespace

bool LoadImageDataFromFile(const std::string& FileName, TImageData& Image) {
  IMAGING_ASSERT(!FileName.empty(), UnitName, "LoadImageDataFromFile: empty file name");
  TImageFileFormat* Format = FileFormatByExtension(DetectFileFormat(FileName));
  // Detection failure returns false before Image is disposed, so Image is left as it was.
  if (!Format) return false;
  DisposeImageData(Image);
  TImageArrayOwner Owner;
  TDynImageDataArray& Images = Owner.Get();
  // true asks the format for the first image only.
  const bool Result = Format->LoadFromFile(FileName, Images, true);
  if (Result) TakeFirst(Images, Image);
  return Result;
}

bool LoadImageDataFromStream(TStream* Stream, TImageData& Image) {
  IMAGING_ASSERT(Stream != nullptr, UnitName, "LoadImageDataFromStream: stream is nil");
  CheckStreamHasData(Stream);
  TImageFileFormat* Format = FileFormatByExtension(DetectStreamFormat(Stream));
  if (!Format) return false;
  DisposeImageData(Image);
  TImageArrayOwner Owner;
  TDynImageDataArray& Images = Owner.Get();
  const bool Result = Format->LoadFromStream(Stream, Images, true);
  if (Result) TakeFirst(Images, Image);
  return Result;
}

bool LoadImageDataFromMemory(const void* Data, int64_t Size, TImageData& Image) {
  TImageFileFormat* Format = FileFormatByExtension(DetectMemoryFormat(Data, Size));
  if (!Format) return false;
  DisposeImageData(Image);
  TImageArrayOwner Owner;
  TDynImageDataArray& Images = Owner.Get();
  const bool Result = Format->LoadFromMemory(const_cast<void*>(Data), Size, Images, true);
  if (Result) TakeFirst(Images, Image);
  return Result;
}

bool LoadImageArrayFromFile(const std::string& FileName, TDynImageDataArray& Images) {
  IMAGING_ASSERT(!FileName.empty(), UnitName, "LoadImageArrayFromFile: empty file name");
  TImageFileFormat* Format = FileFormatByExtension(DetectFileFormat(FileName));
  if (!Format) return false;
  // Images already in the array are disposed and the array emptied only after a format is found.
  DisposeImageDataArray(Images);
  Images.clear();
  return Format->LoadFromFile(FileName, Images, false);
}

bool LoadImageArrayFromStream(TStream* Stream, TDynImageDataArray& Images) {
  IMAGING_ASSERT(Stream != nullptr, UnitName, "LoadImageArrayFromStream: stream is nil");
  CheckStreamHasData(Stream);
  TImageFileFormat* Format = FileFormatByExtension(DetectStreamFormat(Stream));
  if (!Format) return false;
  DisposeImageDataArray(Images);
  Images.clear();
  return Format->LoadFromStream(Stream, Images, false);
}

bool LoadImageArrayFromMemory(const void* Data, int64_t Size, TDynImageDataArray& Images) {
  TImageFileFormat* Format = FileFormatByExtension(DetectMemoryFormat(Data, Size));
  if (!Format) return false;
  DisposeImageDataArray(Images);
  Images.clear();
  return Format->LoadFromMemory(const_cast<void*>(Data), Size, Images, false);
}

bool LoadImageArrayFromFile(TImagingContext& Context, const std::string& FileName, TDynImageDataArray& Images,
                            bool OnlyFirstLevel) {
  IMAGING_ASSERT(!FileName.empty(), UnitName, "LoadImageArrayFromFile: empty file name");
  const TImageFileFormat* Format = FileFormatByExtension(DetectFileFormat(FileName));
  if (!Format) return false;
  DisposeImageDataArray(Images);
  Images.clear();
  return Format->LoadFromFile(Context, FileName, Images, OnlyFirstLevel);
}

bool LoadImageArrayFromStream(TImagingContext& Context, TStream* Stream, TDynImageDataArray& Images,
                              bool OnlyFirstLevel) {
  IMAGING_ASSERT(Stream != nullptr, UnitName, "LoadImageArrayFromStream: stream is nil");
  CheckStreamHasData(Stream);
  const TImageFileFormat* Format = FileFormatByExtension(DetectStreamFormat(Stream));
  if (!Format) return false;
  DisposeImageDataArray(Images);
  Images.clear();
  return Format->LoadFromStream(Context, Stream, Images, OnlyFirstLevel);
}

bool LoadImageArrayFromMemory(TImagingContext& Context, const void* Data, int64_t Size,
                              TDynImageDataArray& Images, bool OnlyFirstLevel) {
  const TImageFileFormat* Format = FileFormatByExtension(DetectMemoryFormat(Data, Size));
  if (!Format) return false;
  DisposeImageDataArray(Images);
  Images.clear();
  return Format->LoadFromMemory(Context, Data, Size, Images, OnlyFirstLevel);
}

bool SaveImageDataToFile(const std::string& FileName, const TImageData& Image, TReplaceMode Mode) {
  IMAGING_ASSERT(!FileName.empty(), UnitName, "SaveImageDataToFile: empty file name");
  // Saving picks the format by the file's name, newest first, not by content.
  TImageFileFormat* Format = FileFormatByFileName(FileName);
  if (!Format) return false;
  // A single image goes as a one-element array, asking the format to write only the first.
  return Format->SaveToFile(FileName, TDynImageDataArray{Image}, true, Mode);
}

bool SaveImageDataToStream(const std::string& Ext, TStream* Stream, const TImageData& Image) {
  IMAGING_ASSERT(!Ext.empty(), UnitName, "SaveImageDataToStream: empty extension");
  IMAGING_ASSERT(Stream != nullptr, UnitName, "SaveImageDataToStream: stream is nil");
  // The format is chosen by extension alone, newest first.
  TImageFileFormat* Format = FileFormatByExtension(Ext);
  if (!Format) return false;
  return Format->SaveToStream(Stream, TDynImageDataArray{Image}, true);
}

bool SaveImageArrayToFile(const std::string& FileName, const TDynImageDataArray& Images, TReplaceMode Mode) {
  IMAGING_ASSERT(!FileName.empty(), UnitName, "SaveImageArrayToFile: empty file name");
  TImageFileFormat* Format = FileFormatByFileName(FileName);
  if (!Format) return false;
  return Format->SaveToFile(FileName, Images, false, Mode);
}

bool SaveImageArrayToStream(const std::string& Ext, TStream* Stream, const TDynImageDataArray& Images) {
  IMAGING_ASSERT(!Ext.empty(), UnitName, "SaveImageArrayToStream: empty extension");
  IMAGING_ASSERT(Stream != nullptr, UnitName, "SaveImageArrayToStream: stream is nil");
  TImageFileFormat* Format = FileFormatByExtension(Ext);
  if (!Format) return false;
  return Format->SaveToStream(Stream, Images, false);
}

bool SaveImageArrayToFile(TImagingContext& Context, const std::string& FileName, const TDynImageDataArray& Images,
                          bool OnlyFirstLevel, TReplaceMode Mode) {
  IMAGING_ASSERT(!FileName.empty(), UnitName, "SaveImageArrayToFile: empty file name");
  const TImageFileFormat* Format = FileFormatByFileName(FileName);
  if (!Format) return false;
  return Format->SaveToFile(Context, FileName, Images, OnlyFirstLevel, Mode);
}

bool SaveImageArrayToStream(TImagingContext& Context, const std::string& Ext, TStream* Stream,
                            const TDynImageDataArray& Images, bool OnlyFirstLevel) {
  IMAGING_ASSERT(!Ext.empty(), UnitName, "SaveImageArrayToStream: empty extension");
  IMAGING_ASSERT(Stream != nullptr, UnitName, "SaveImageArrayToStream: stream is nil");
  const TImageFileFormat* Format = FileFormatByExtension(Ext);
  if (!Format) return false;
  return Format->SaveToStream(Context, Stream, Images, OnlyFirstLevel);
}

}  // namespace imaging
