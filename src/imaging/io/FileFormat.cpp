// The file format base class: loading and saving through files, streams and
// memory, each with a context of its own.
#include "FileFormat.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "Imaging.h"
#include "Pixels.h"

namespace imaging {

namespace {

// Printf-style message templates for RaiseImageError; the first is also the name a format keeps
// until its constructor sets its own, and the rest take the file name, stream or memory pointer,
// size and format name in the order their placeholders appear.
const char* const SUnknownFormat = "Unknown and unsupported format";
const char* const SFormatLoadNotSupported = "Image Format \"%s\" does not support loading images.";
const char* const SFormatSaveNotSupported = "Image Format \"%s\" does not support saving images.";
const char* const SFileNotValid = "File \"%s\" is not valid image in \"%s\" format.";
const char* const SStreamNotValid = "Stream %p does not contain valid image in \"%s\" format.";
const char* const SMemoryNotValid = "Memory %p (%d Bytes) does not contain valid image in \"%s\" format.";
const char* const SErrorLoadingFile = "Error while loading images from file \"%s\" (file format: %s).";
const char* const SErrorLoadingStream = "Error while loading images from stream %p (file format: %s).";
const char* const SErrorLoadingMemory = "Error while loading images from memory %p (%d Bytes) (file format: %s).";
const char* const SErrorSavingFile = "Error while saving images to file \"%s\" (file format: %s).";
const char* const SErrorSavingStream = "Error while saving images to stream %p (file format: %s).";
const char* const SErrorSavingMemory = "Error while saving images to memory %p (%d Bytes) (file format: %s).";

// The unit tag passed with every IMAGING_ASSERT in this file.
const char* const UnitName = "Imaging";

// Closes a handle after a failure; the failure being handled is what the
// caller reports, so a second one from the close is dropped.
void CloseQuietly(const TIOFunctions& IO, TImagingHandle& Handle) {
  // A null handle means the open itself failed or the handle was already closed, so there is
  // nothing to close.
  if (!Handle) return;
  // The caller's handle is cleared before Close runs, so a later cleanup on the same variable sees
  // null and never closes it a second time.
  TImagingHandle H = Handle;
  Handle = nullptr;
  try {
    IO.Close(H);
  } catch (...) {
  }
}

// Unlike CloseQuietly, an exception from Close goes on to the caller, so a close that fails on the
// success path turns the whole operation into a failure; the handle is cleared first so the
// caller's catch block, which calls CloseQuietly, does not close it again.
void CloseHandle(const TIOFunctions& IO, TImagingHandle& Handle) {
  TImagingHandle H = Handle;
  Handle = nullptr;
  IO.Close(H);
}

// Memory saving goes through a table of its own whose write notes a cut-off,
// so data that did not fit is reported instead of a truncated success.
struct TMemorySaveBlock {
  // Must stay the first member: the memory table's other callbacks read the handle as this block,
  // so putting any field before it would make them read the wrong bytes.
  TMemoryIOBlock Block;
  // Set by the first short write and never reset, so one cut-off anywhere in the output fails the
  // whole save.
  bool Overflow = false;
};

// The write goes through the ordinary memory callback; if that callback writes fewer than Count
// bytes, the shortfall is recorded before the short count is returned to the writer.
int64_t MemorySaveWrite(TImagingHandle Handle, const void* Buffer, int64_t Count) {
  auto* B = static_cast<TMemorySaveBlock*>(Handle);
  const int64_t N = MemoryIO.Write(&B->Block, Buffer, Count);
  if (N < Count) B->Overflow = true;
  return N;
}

// The stream-table callbacks take a TMemoryIOBlock as the handle; the save
// block starts with one, so every other callback works on it unchanged.
TIOFunctions MemorySaveIO() {
  // A copy of the shared table with only Write replaced; MemoryIO itself is left untouched for
  // loading and other users.
  TIOFunctions IO = MemoryIO;
  IO.Write = MemorySaveWrite;
  return IO;
}

// What an operation puts in force on its thread for its whole run: its
// budget (its own when the context brings none) and its colour reduction
// mask.
class TOperationScope {
 public:
  // The budget is the context's own when it has one, otherwise a new scope limited to
  // ReadBudget().MaxPixelMemory; the mask is the context's option value unless that is
  // OptionUnknownValue, in which case the process-wide QuantizeMaskOption() applies. FBudget is
  // built before FMask and released after it.
  explicit TOperationScope(const TImagingContext& Context)
      : FBudget(Context.Budget != nullptr ? TMemoryBudgetScope(Context.Budget)
                                          : TMemoryBudgetScope(ReadBudget().MaxPixelMemory)),
        FMask(Context.Option(OptionQuantizeMask) == OptionUnknownValue ? QuantizeMaskOption()
                                                                        : Context.Option(OptionQuantizeMask)) {}
  // Charges each image's pixel buffer to the scope's budget, so the images being saved count
  // against the same limit as the writer's own allocations.
  void Hold(const TDynImageDataArray& Images) {
    for (const TImageData& Image : Images) FBudget.Hold(Image.Bits, Image.Size);
  }

 private:
  TMemoryBudgetScope FBudget;
  TQuantizeMaskScope FMask;
};

}  // namespace

// ---------------------------------------------------------------------------
// TImageFileFormat

TImageFileFormat::TImageFileFormat() : FName(SUnknownFormat) { AddOptionOwner(this); }

// Releases the option bindings tied to this object, matching the AddOptionOwner call in the
// constructor.
TImageFileFormat::~TImageFileFormat() { ReleaseOptionsOf(this); }

// Acceptance goes through this virtual rather than the field, so a subclass that overrides it
// changes what AcceptsImage and MakeCompatible take.
TImageFormats TImageFileFormat::GetSupportedFormats() const { return FSupportedFormats; }

// Raising rather than returning false makes a load on a format without a reader end in the
// caller's catch block, which replaces this message with its own error-loading message.
bool TImageFileFormat::ReadImages(TImagingContext&, TImagingHandle, TDynImageDataArray&, bool) const {
  RaiseImageError(SFormatLoadNotSupported, {FName});
}

bool TImageFileFormat::WriteImages(TImagingContext&, TImagingHandle, const TDynImageDataArray&, int32_t,
                                   int32_t) const {
  RaiseImageError(SFormatSaveNotSupported, {FName});
}

// Converts nothing by default, so an image that is not accepted stays unaccepted and
// MakeCompatible returns an empty result for it.
void TImageFileFormat::ConvertForWriting(const TImagingContext&, TImageData&, const TImageFormatInfo&) const {}

bool TImageFileFormat::AcceptsImage(const TImagingContext&, const TImageData& Image) const {
  return GetSupportedFormats().Contains(Image.Format);
}

// The base recognises no data, so without an override every load raises the not-valid error.
bool TImageFileFormat::TestFormat(const TIOFunctions&, TImagingHandle) const { return false; }

void TImageFileFormat::CheckOptionsValidity(TOptionValues&) const {}

void TImageFileFormat::KeepLoadInfo(const TLoadInfo&) {}

// Only the name after the directory is matched, and the masks are tried in order; with no masks
// the answer is false.
bool TImageFileFormat::TestFileName(const std::string& FileName) const {
  const std::string Name = ExtractFileName(FileName);
  for (const std::string& Mask : FMasks)
    if (MatchMask(Name, Mask, false)) return true;
  return false;
}

// Splits on commas and trims spaces and tabs from each piece; empty pieces are kept as empty
// masks. "*.bmp, *.dib" gives masks "*.bmp" and "*.dib" and extensions "bmp" and "dib".
void TImageFileFormat::AssignMasks(const std::string& Value) {
  FExtensions.clear();
  FMasks.clear();
  size_t Start = 0;
  while (true) {
    size_t Comma = Value.find(',', Start);
    std::string Mask = Value.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start);
    const auto First = Mask.find_first_not_of(" \t");
    const auto Last = Mask.find_last_not_of(" \t");
    Mask = First == std::string::npos ? std::string() : Mask.substr(First, Last - First + 1);
    FMasks.push_back(Mask);
    if (Comma == std::string::npos) break;
    Start = Comma + 1;
  }
  for (const std::string& Mask : FMasks) {
    const auto Dot = Mask.find_last_of('.');
    std::string Ext;
    // The extension is what follows the last dot: a mask ending in a dot yields ".", a mask
    // without a dot yields nothing, and "*.*" yields "*", which is dropped on the next line.
    if (Dot != std::string::npos) Ext = Dot + 1 < Mask.size() ? Mask.substr(Dot + 1) : std::string(".");
    if (!Ext.empty() && Ext != "*") FExtensions.push_back(Ext);
  }
}

TImageFormatInfo TImageFileFormat::FormatInfoFor(TImageFormat Format) const {
  TImageFormatInfo Info{};
  const bool Found = QueryFormatInfo(Format, Info);
  // A format with no descriptor trips the assert; if the assert does not stop execution, the
  // value-initialised Info is returned.
  IMAGING_ASSERT(Found, UnitName, "FormatInfoFor: the format has no descriptor");
  return Info;
}

// Used only to build error messages; an empty string when no mask produced an extension.
std::string TImageFileFormat::FirstExtension() const { return FExtensions.empty() ? std::string() : FExtensions[0]; }

bool TImageFileFormat::FinishLoad(const TImagingContext& Context, TDynImageDataArray& Images,
                                  bool LoadResult) const {
  // A load counts only if the reader said yes, produced at least one image, and every image is
  // valid.
  bool Result = LoadResult && !Images.empty() && IsImageDataArrayValid(Images);
  const int32_t LoadFormat = Context.Option(OptionLoadFormat);
  // Both 0 and OptionUnknownValue mean "keep the formats as read"; any other value converts every
  // image in place.
  if (Result && LoadFormat != 0 && LoadFormat != OptionUnknownValue) {
    for (TImageData& Image : Images) ConvertImageData(Image, static_cast<TImageFormat>(LoadFormat));
  }
  // On failure the array is released and emptied, so the caller never sees a partial result.
  if (!Result) {
    DisposeImageDataArray(Images);
    Images.clear();
  }
  return Result;
}

bool TImageFileFormat::SaveRange(const TDynImageDataArray& Images, int32_t Index, int32_t& First,
                                 int32_t& Last) const {
  // Returns false without touching First or Last when the format cannot save or there are no
  // images.
  if (!FCanSave || Images.empty()) return false;
  const int32_t L = static_cast<int32_t>(Images.size());
  // With 3 images, a multi-image format with Index -1 gives 0..2, while a single-image format
  // given -1 or 5 falls back to 0..0.
  if (FIsMultiImageFormat && Index < 0) {
    First = 0;
    Last = L - 1;
  } else {
    if (Index >= L || Index < 0) Index = 0;
    First = Last = Index;
  }
  // Validity is checked only for the chosen range, not for every image in the array.
  for (int32_t I = First; I <= Last; ++I)
    if (!IsImageDataValid(Images[size_t(I)])) return false;
  return true;
}

bool TImageFileFormat::LoadThrough(TImagingContext& Context, const char* Target, TDynImageDataArray& Images,
                                   bool OnlyFirstLevel, const std::function<void()>& RaiseNotValid) const {
  TImagingHandle Handle = nullptr;
  bool Began = false;
  // Cleared first so that a failed load never leaves the previous load's info in the context.
  Context.Info = TLoadInfo();
  // The reader's images and buffers, and the load-format conversion, count
  // together against one budget.
  TOperationScope Scope(Context);
  try {
    // If the open throws, Handle stays null and the catch block has nothing to close.
    Handle = Context.IO.OpenRead(Target);
    // This runs before the caller's array is touched: Began is still false, so data that is not in
    // this format leaves the caller's images intact.
    if (!TestFormat(Context.IO, Handle)) RaiseNotValid();
    Began = true;
    DisposeImageDataArray(Images);
    Images.clear();
    const bool Ok = ReadImages(Context, Handle, Images, OnlyFirstLevel);
    const bool Result = FinishLoad(Context, Images, Ok);
    // If this close throws, Began is already true and the catch block releases the images that
    // were just loaded.
    CloseHandle(Context.IO, Handle);
    return Result;
  } catch (...) {
    CloseQuietly(Context.IO, Handle);
    // A reader that fails part-way may leave some images behind.
    if (Began) {
      DisposeImageDataArray(Images);
      Images.clear();
    }
    throw;
  }
}

bool TImageFileFormat::ReadHeaders(TImagingContext&, TImagingHandle, TImageHeaders&) const { return false; }

bool TImageFileFormat::LoadHeadersFromFile(const std::string& FileName, TImageHeaders& Headers) {
  // std::as_const selects the const overload that takes a context, so this call does not recurse
  // into itself.
  return LoadWithDefaults(
      [&](TImagingContext& Context) { return std::as_const(*this).LoadHeadersFromFile(Context, FileName, Headers); });
}

bool TImageFileFormat::LoadHeadersFromFile(TImagingContext& Context, const std::string& FileName,
                                           TImageHeaders& Headers) const {
  // Headers are emptied even when the format cannot load, so stale entries never survive the call.
  Headers.clear();
  if (!FCanLoad) return false;
  try {
    Context.IO = FileIO;
    return HeadersThrough(Context, FileName.c_str(), Headers,
                          [&] { RaiseImageError(SFileNotValid, {FileName, FName}); });
  } catch (...) {
    // Every exception, including the not-valid one raised by the lambda, is replaced by this
    // error-loading message, which names the first extension rather than the format name.
    RaiseImageError(SErrorLoadingFile, {FileName, FirstExtension()});
  }
}

bool TImageFileFormat::LoadHeadersFromMemory(TImagingContext& Context, const void* Data, int64_t Size,
                                             TImageHeaders& Headers) const {
  Headers.clear();
  if (!FCanLoad) return false;
  TMemoryIOBlock Block;
  // A null pointer or a negative size gives an empty block; for example, Size -5 becomes 0.
  MakeMemoryIOBlock(const_cast<void*>(Data), Data ? std::max<int64_t>(Size, 0) : 0, Block);
  try {
    Context.IO = MemoryIO;
    // The stack block's address travels as the target, and the memory callbacks take it back as
    // the block; it stays alive for the whole call.
    return HeadersThrough(Context, reinterpret_cast<const char*>(&Block), Headers,
                          [&] { RaiseImageError(SMemoryNotValid, {Data, Size, FName}); });
  } catch (...) {
    RaiseImageError(SErrorLoadingMemory, {Data, Size, FirstExtension()});
  }
}

bool TImageFileFormat::HeadersThrough(TImagingContext& Context, const char* Target, TImageHeaders& Headers,
                                      const std::function<void()>& RaiseNotValid) const {
  Context.Info = TLoadInfo();
  TImagingHandle Handle = nullptr;
  try {
    TOperationScope Scope(Context);
    Handle = Context.IO.OpenRead(Target);
    if (!TestFormat(Context.IO, Handle)) RaiseNotValid();
    // Headers that were read but turned out empty count as a failure, and the next step clears
    // them.
    const bool Result = ReadHeaders(Context, Handle, Headers) && !Headers.empty();
    CloseHandle(Context.IO, Handle);
    if (!Result) Headers.clear();
    return Result;
  } catch (...) {
    CloseQuietly(Context.IO, Handle);
    Headers.clear();
    throw;
  }
}

template <typename F>
bool TImageFileFormat::LoadWithDefaults(F&& Load) {
  // A fresh context: no budget of its own, and options as the process-wide table holds them now.
  TImagingContext Context;
  const bool Result = Load(Context);
  // What the load learned is stored in the format only on success, and only while the option table
  // is locked.
  if (Result) WithOptionTableLocked([&] { KeepLoadInfo(Context.Info); });
  return Result;
}

bool TImageFileFormat::LoadFromFile(const std::string& FileName, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  return LoadWithDefaults(
      [&](TImagingContext& Context) { return std::as_const(*this).LoadFromFile(Context, FileName, Images, OnlyFirstLevel); });
}

bool TImageFileFormat::LoadFromStream(TStream* Stream, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  return LoadWithDefaults(
      [&](TImagingContext& Context) { return std::as_const(*this).LoadFromStream(Context, Stream, Images, OnlyFirstLevel); });
}

bool TImageFileFormat::LoadFromMemory(void* Data, int64_t Size, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  return LoadWithDefaults([&](TImagingContext& Context) {
    return std::as_const(*this).LoadFromMemory(Context, Data, Size, Images, OnlyFirstLevel);
  });
}

bool TImageFileFormat::LoadFromFile(TImagingContext& Context, const std::string& FileName,
                                    TDynImageDataArray& Images, bool OnlyFirstLevel) const {
  if (!FCanLoad) return false;
  try {
    Context.IO = FileIO;
    return LoadThrough(Context, FileName.c_str(), Images, OnlyFirstLevel,
                       [&] { RaiseImageError(SFileNotValid, {FileName, FName}); });
  } catch (...) {
    RaiseImageError(SErrorLoadingFile, {FileName, FirstExtension()});
  }
}

bool TImageFileFormat::LoadFromStream(TImagingContext& Context, TStream* Stream, TDynImageDataArray& Images,
                                      bool OnlyFirstLevel) const {
  IMAGING_ASSERT(Stream != nullptr, UnitName, "LoadFromStream: stream is nil");
  if (!FCanLoad) return false;
  // Taken before the load so that a failed load can put the stream back where the caller had it.
  const int64_t OldPosition = Stream->Position();
  try {
    Context.IO = StreamIO;
    return LoadThrough(Context, reinterpret_cast<const char*>(Stream), Images, OnlyFirstLevel, [&] {
      RaiseImageError(SStreamNotValid, {static_cast<const void*>(Stream), FName});
    });
  } catch (...) {
    // A seek error is swallowed so that the error raised to the caller stays the load error; a
    // plain false result does not rewind the stream.
    try {
      Stream->Seek(OldPosition, soBeginning);
    } catch (...) {
    }
    RaiseImageError(SErrorLoadingStream, {static_cast<const void*>(Stream), FirstExtension()});
  }
}

bool TImageFileFormat::LoadFromMemory(TImagingContext& Context, const void* Data, int64_t Size,
                                      TDynImageDataArray& Images, bool OnlyFirstLevel) const {
  if (!FCanLoad) return false;
  // The reader never writes through the block; the table is shared with
  // saving, which does.
  TMemoryIOBlock Block;
  MakeMemoryIOBlock(const_cast<void*>(Data), Data ? std::max<int64_t>(Size, 0) : 0, Block);
  try {
    Context.IO = MemoryIO;
    return LoadThrough(Context, reinterpret_cast<const char*>(&Block), Images, OnlyFirstLevel, [&] {
      RaiseImageError(SMemoryNotValid, {Data, Size, FName});
    });
  } catch (...) {
    RaiseImageError(SErrorLoadingMemory, {Data, Size, FirstExtension()});
  }
}

bool TImageFileFormat::WriteAllThrough(TImagingContext& Context, TImagingHandle Handle,
                                       const TDynImageDataArray& Images, bool OnlyFirstLevel) const {
  int32_t First = 0, Last = 0;
  // OnlyFirstLevel asks SaveRange for index 0 and a multi-image format otherwise asks for -1 (all
  // images), and either way there is a single WriteImages call.
  if (FIsMultiImageFormat || OnlyFirstLevel)
    return SaveRange(Images, OnlyFirstLevel ? 0 : -1, First, Last) &&
           WriteImages(Context, Handle, Images, First, Last);
  // A single-image format writes its images one after the other.
  bool Result = true;
  // Stops at the first image that fails; with 3 images the writer is called with 0..0, 1..1 and
  // 2..2 on the same handle.
  for (int32_t I = 0; I < static_cast<int32_t>(Images.size()) && Result; ++I)
    Result = SaveRange(Images, I, First, Last) && WriteImages(Context, Handle, Images, First, Last);
  return Result;
}

std::vector<std::string> TImageFileFormat::OutputFileNames(const std::string& FileName, int32_t ImageCount,
                                                          bool OnlyFirstLevel) const {
  // A single image, a multi-image format, or an OnlyFirstLevel request keeps the name as given.
  if (FIsMultiImageFormat || OnlyFirstLevel || ImageCount <= 1) return {FileName};
  // A single-image format asked for several images: one file each, numbered
  // before the extension (tex.bmp: tex000.bmp, tex001.bmp, ...).
  const std::string Ext = ExtractFileExt(FileName);
  const std::string Base = FileName.substr(0, FileName.size() - Ext.size());
  std::vector<std::string> Names;
  for (int32_t I = 0; I < ImageCount; ++I) {
    char Number[16];
    // Three digits at least; from 1000 images on the numbers grow to four digits, and the buffer
    // fits any int32_t.
    std::snprintf(Number, sizeof(Number), "%03d", static_cast<int>(I));
    Names.push_back(Base + Number + Ext);
  }
  return Names;
}

bool TImageFileFormat::SaveToFile(const std::string& FileName, const TDynImageDataArray& Images,
                                  bool OnlyFirstLevel, TReplaceMode Mode) {
  TImagingContext Context;
  // Unlike the default-context loads, saving keeps nothing in the format afterwards.
  return std::as_const(*this).SaveToFile(Context, FileName, Images, OnlyFirstLevel, Mode);
}

bool TImageFileFormat::SaveToStream(TStream* Stream, const TDynImageDataArray& Images, bool OnlyFirstLevel) {
  TImagingContext Context;
  return std::as_const(*this).SaveToStream(Context, Stream, Images, OnlyFirstLevel);
}

bool TImageFileFormat::SaveToMemory(void* Data, int64_t& Size, const TDynImageDataArray& Images,
                                    bool OnlyFirstLevel) {
  TImagingContext Context;
  return std::as_const(*this).SaveToMemory(Context, Data, Size, Images, OnlyFirstLevel);
}

bool TImageFileFormat::SaveToFile(TImagingContext& Context, const std::string& FileName,
                                  const TDynImageDataArray& Images, bool OnlyFirstLevel, TReplaceMode Mode) const {
  // Invalid input returns false before any file is created.
  if (!FCanSave || !IsImageDataArrayValid(Images)) return false;
  TImagingHandle Handle = nullptr;
  Context.IO = FileIO;
  try {
    TOperationScope Scope(Context);
    Scope.Hold(Images);
    // Clamps the context's own option values, so the writer sees only valid ones.
    CheckOptionsValidity(Context.Options);
    // Every file goes to a temporary name first; only when all are complete
    // are they moved into place, so no failure leaves a fragment or half of
    // a numbered series behind. Each file is one pass of the writer over
    // its own handle.
    const std::vector<std::string> Names =
        OutputFileNames(FileName, static_cast<int32_t>(Images.size()), OnlyFirstLevel);
    TAtomicOutputSet Outputs;
    bool Result = true;
    for (size_t I = 0; I < Names.size() && Result; ++I) {
      TAtomicOutput& Output = Outputs.Add(Names[I], Mode);
      Handle = Context.IO.OpenWrite(Output.TempName().c_str());
      int32_t First = 0, Last = 0;
      // With several names each file gets one image; with a single name the index is 0 for
      // OnlyFirstLevel and -1 otherwise, which SaveRange turns into 0 for a single-image format.
      const int32_t Index = Names.size() > 1 ? int32_t(I) : OnlyFirstLevel ? 0 : -1;
      Result = SaveRange(Images, Index, First, Last) && WriteImages(Context, Handle, Images, First, Last);
      // CloseHandle clears Handle, so if a later step throws, the catch block does not close this
      // handle again.
      CloseHandle(Context.IO, Handle);
    }
    // Commit runs only when every file was written; after the first failure the loop stops and
    // nothing is moved into place.
    if (Result) Outputs.Commit();
    return Result;
  } catch (...) {
    CloseQuietly(Context.IO, Handle);
    RaiseImageError(SErrorSavingFile, {FileName, FirstExtension()});
  }
}

bool TImageFileFormat::SaveToStream(TImagingContext& Context, TStream* Stream, const TDynImageDataArray& Images,
                                    bool OnlyFirstLevel) const {
  IMAGING_ASSERT(Stream != nullptr, UnitName, "SaveToStream: stream is nil");
  if (!FCanSave || !IsImageDataArrayValid(Images)) return false;
  TImagingHandle Handle = nullptr;
  // Restored only when an exception occurs; a writer that returns false leaves the stream wherever
  // it stopped.
  const int64_t OldPosition = Stream->Position();
  Context.IO = StreamIO;
  try {
    TOperationScope Scope(Context);
    Scope.Hold(Images);
    CheckOptionsValidity(Context.Options);
    Handle = Context.IO.OpenWrite(reinterpret_cast<const char*>(Stream));
    const bool Result = WriteAllThrough(Context, Handle, Images, OnlyFirstLevel);
    CloseHandle(Context.IO, Handle);
    return Result;
  } catch (...) {
    CloseQuietly(Context.IO, Handle);
    try {
      Stream->Seek(OldPosition, soBeginning);
    } catch (...) {
    }
    RaiseImageError(SErrorSavingStream, {static_cast<const void*>(Stream), FirstExtension()});
  }
}

bool TImageFileFormat::SaveToMemory(TImagingContext& Context, void* Data, int64_t& Size,
                                    const TDynImageDataArray& Images, bool OnlyFirstLevel) const {
  if (!FCanSave || !IsImageDataArrayValid(Images)) return false;
  // A null pointer or a negative Size gives capacity 0, so any output at all overflows.
  const int64_t Capacity = Data ? std::max<int64_t>(Size, 0) : 0;
  TMemorySaveBlock Save;
  MakeMemoryIOBlock(Data, Capacity, Save.Block);
  TImagingHandle Handle = nullptr;
  Context.IO = MemorySaveIO();
  try {
    TOperationScope Scope(Context);
    Scope.Hold(Images);
    CheckOptionsValidity(Context.Options);
    Handle = Context.IO.OpenWrite(reinterpret_cast<const char*>(&Save));
    const bool Result = WriteAllThrough(Context, Handle, Images, OnlyFirstLevel);
    CloseHandle(Context.IO, Handle);
    // Size is set only on the normal path and clamped to 0..Capacity; if an exception occurs, the
    // caller's Size is left unchanged.
    Size = std::clamp<int64_t>(Save.Block.Position, 0, Capacity);
    // An overflow returns false even though Size reports the bytes that did fit.
    return Result && !Save.Overflow;
  } catch (...) {
    CloseQuietly(Context.IO, Handle);
    RaiseImageError(SErrorSavingMemory, {static_cast<const void*>(Data), Capacity, FirstExtension()});
  }
}

void TImageFileFormat::CheckWritableSize(const TImageData& Image) const {
  // An image of exactly FMaxImageBytes is still accepted; only larger ones raise.
  if (Image.Size > FMaxImageBytes)
    RaiseImageError("The %s writer takes images of at most %d bytes; one of %dx%d pixels in format %s has %d.",
                    {FName, FMaxImageBytes, int64_t{Image.Width}, int64_t{Image.Height},
                     FormatDisplayName(Image.Format), Image.Size});
}

TCompatibleImage TImageFileFormat::MakeCompatible(const TImagingContext& Context, const TImageData& Image) const {
  TCompatibleImage Result;
  const int32_t SaveFormat = Context.Option(OptionSaveFormat);
  TImageData& Copy = Result.FCopy.Get();
  // An explicit save format is always converted to first; ConvertForWriting then runs only if the
  // writer does not take that format.
  if (SaveFormat != 0 && SaveFormat != OptionUnknownValue) {
    ConvertImageDataTo(Image, static_cast<TImageFormat>(SaveFormat), Copy);
    if (!AcceptsImage(Context, Copy)) ConvertForWriting(Context, Copy, FormatInfoFor(Copy.Format));
  } else if (AcceptsImage(Context, Image)) {
    CheckWritableSize(Image);
    Result.FBorrowed = &Image;
    return Result;
  } else {
    DuplicateImageData(Image, Copy);
    ConvertForWriting(Context, Copy, FormatInfoFor(Copy.Format));
  }
  // If the converted copy is still not accepted, FOwn and FBorrowed both stay empty and the result
  // tests false.
  Result.FOwn = AcceptsImage(Context, Copy);
  if (Result.FOwn) CheckWritableSize(Copy);
  return Result;
}

}  // namespace imaging
