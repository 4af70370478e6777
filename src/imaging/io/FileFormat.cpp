// File format framework: the format base class, the registry, detection,
// loading and saving through files, streams and memory, and the numbered
// options with their stack.
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>

#include "Imaging.h"
#include "Pixels.h"

namespace imaging {

namespace {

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
const char* const SStreamNoData = "Input stream has no data. Check Position property.";

const char* const UnitName = "Imaging";

// ---------------------------------------------------------------------------
// Process-wide state. Each piece is a function-local static, so it exists
// from its first use whatever order the translation units start in.

struct TOptionState;
TOptionState& Options();

// The formats' destructors release their options, so the option state must
// outlive the registry: it is created first, hence destroyed last.
std::vector<std::unique_ptr<TImageFileFormat>>& Registry() {
  static std::vector<std::unique_ptr<TImageFileFormat>> R = (Options(), std::vector<std::unique_ptr<TImageFileFormat>>());
  return R;
}

int32_t& LoadFormatOption() {
  static int32_t V = 0;
  return V;
}

int32_t& SaveFormatOption() {
  static int32_t V = 0;
  return V;
}

int32_t& FilterIndexOption() {
  static int32_t V = 1;
  return V;
}

// One binding of an option id to a variable. A variable inside a file format
// object remembers that object, so the binding disappears with it and an
// older binding of the same id (if any) applies again.
struct TOptionBinding {
  int32_t Id;
  int32_t* Variable;
  const TImageFileFormat* Owner;
};

struct TOptionState {
  std::vector<int32_t*> Table;              // the option table, by id
  std::vector<TOptionBinding> Bindings;     // in declaration order
  std::array<std::vector<int32_t>, 8> Stack;
  int32_t Position = -1;
  std::set<const TImageFileFormat*> LiveFormats;
};

TOptionState& Options() {
  static TOptionState S;
  return S;
}

void EnsureOptionTable() {
  TOptionState& S = Options();
  if (S.Table.empty()) S.Table.assign(256, nullptr);
}

// The format object whose storage holds Variable, if any: the live format
// with the greatest address not above it, within a format object's size.
const TImageFileFormat* OwnerOf(const int32_t* Variable) {
  const auto& Live = Options().LiveFormats;
  auto It = Live.upper_bound(reinterpret_cast<const TImageFileFormat*>(Variable));
  if (It == Live.begin()) return nullptr;
  --It;
  const auto Distance = reinterpret_cast<const char*>(Variable) - reinterpret_cast<const char*>(*It);
  return Distance >= 0 && Distance < 65536 ? *It : nullptr;
}

void ReleaseOptionsOf(const TImageFileFormat* Format) {
  TOptionState& S = Options();
  S.LiveFormats.erase(Format);
  std::set<int32_t> Ids;
  for (auto It = S.Bindings.begin(); It != S.Bindings.end();) {
    if (It->Owner == Format) {
      Ids.insert(It->Id);
      It = S.Bindings.erase(It);
    } else {
      ++It;
    }
  }
  for (int32_t Id : Ids) {
    if (Id >= static_cast<int32_t>(S.Table.size())) continue;
    S.Table[Id] = nullptr;
    for (const auto& B : S.Bindings)
      if (B.Id == Id) S.Table[Id] = B.Variable;
  }
}

bool IsValidPixelFormat(int32_t Value) {
  return Value >= 0 && Value <= kImageFormatMax && FormatInfoTable()[Value] != nullptr;
}

int32_t ClampOptionValue(int32_t Id, int32_t Value) {
  switch (Id) {
    case OptionQuantizeMask: return std::clamp(Value, 0, 255);
    case OptionLoadFormat:
    case OptionSaveFormat: return IsValidPixelFormat(Value) ? Value : 0;
    case OptionFilterIndex: return std::clamp(Value, 0, 9);
    default: return Value;
  }
}

// Start-up runs once; a registration made while it runs (the standard
// formats register themselves from inside it) must not start it again.
bool GInitRunning = false;

void EnsureInit() {
  if (!GInitRunning) InitImaging();
}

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

void CloseHandle(const TIOFunctions& IO, TImagingHandle& Handle) {
  TImagingHandle H = Handle;
  Handle = nullptr;
  IO.Close(H);
}

// Memory saving goes through a table of its own whose write notes a cut-off,
// so data that did not fit is reported instead of a truncated success.
struct TMemorySaveBlock {
  TMemoryIOBlock Block;
  bool Overflow = false;
};

int32_t MemorySaveWrite(TImagingHandle Handle, const void* Buffer, int32_t Count) {
  auto* B = static_cast<TMemorySaveBlock*>(Handle);
  const int32_t N = MemoryIO.Write(&B->Block, Buffer, Count);
  if (N < Count) B->Overflow = true;
  return N;
}

// The stream-table callbacks take a TMemoryIOBlock as the handle; the save
// block starts with one, so every other callback works on it unchanged.
TIOFunctions MemorySaveIO() {
  TIOFunctions IO = MemoryIO;
  IO.Write = MemorySaveWrite;
  return IO;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up

void InitImaging() {
  static bool Done = false;
  if (Done || GInitRunning) return;
  GInitRunning = true;
  try {
    RegisterStandardFileFormats();
    FormatInfoTable();
    DeclareOption(OptionQuantizeMask, &QuantizeMaskOption());
    DeclareOption(OptionLoadFormat, &LoadFormatOption());
    DeclareOption(OptionSaveFormat, &SaveFormatOption());
    DeclareOption(OptionFilterIndex, &FilterIndexOption());
  } catch (...) {
    GInitRunning = false;
    throw;
  }
  GInitRunning = false;
  Done = true;
}

TImageFormats MakeImageFormats(std::initializer_list<TImageFormat> Formats) { return TImageFormats(Formats); }

// ---------------------------------------------------------------------------
// TImageFileFormat

TImageFileFormat::TImageFileFormat() : FName(SUnknownFormat) { Options().LiveFormats.insert(this); }

TImageFileFormat::~TImageFileFormat() { ReleaseOptionsOf(this); }

TImageFormats TImageFileFormat::GetSupportedFormats() const { return FSupportedFormats; }

bool TImageFileFormat::ReadImages(TImagingHandle, TDynImageDataArray&, bool) {
  RaiseImageError(SFormatLoadNotSupported, {FName});
}

bool TImageFileFormat::WriteImages(TImagingHandle, const TDynImageDataArray&, int32_t) {
  RaiseImageError(SFormatSaveNotSupported, {FName});
}

void TImageFileFormat::ConvertForWriting(TImageData&, const TImageFormatInfo&) {}

bool TImageFileFormat::AcceptsImage(const TImageData& Image) const {
  return GetSupportedFormats().Contains(Image.Format);
}

bool TImageFileFormat::TestFormat(TImagingHandle) { return false; }

void TImageFileFormat::CheckOptionsValidity() {}

bool TImageFileFormat::TestFileName(const std::string& FileName) const {
  const std::string Name = ExtractFileName(FileName);
  for (const std::string& Mask : FMasks)
    if (MatchMask(Name, Mask, false)) return true;
  return false;
}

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
    if (Dot != std::string::npos) Ext = Dot + 1 < Mask.size() ? Mask.substr(Dot + 1) : std::string(".");
    if (!Ext.empty() && Ext != "*") FExtensions.push_back(Ext);
  }
}

TImageFormatInfo TImageFileFormat::FormatInfoFor(TImageFormat Format) const {
  TImageFormatInfo Info{};
  const bool Found = QueryFormatInfo(Format, Info);
  IMAGING_ASSERT(Found, UnitName, "FormatInfoFor: the format has no descriptor");
  return Info;
}

std::string TImageFileFormat::FirstExtension() const { return FExtensions.empty() ? std::string() : FExtensions[0]; }

bool TImageFileFormat::BeginLoad(TImagingHandle Handle, TDynImageDataArray& Images) {
  DisposeImageDataArray(Images);
  Images.clear();
  return Handle != nullptr;
}

bool TImageFileFormat::FinishLoad(TDynImageDataArray& Images, bool LoadResult) {
  bool Result = LoadResult && !Images.empty() && IsImageDataArrayValid(Images);
  if (Result && LoadFormatOption() != 0) {
    const auto Target = static_cast<TImageFormat>(LoadFormatOption());
    for (TImageData& Image : Images) ConvertImageData(Image, Target);
  }
  if (!Result) {
    DisposeImageDataArray(Images);
    Images.clear();
  }
  return Result;
}

bool TImageFileFormat::BeginSave(TImagingHandle, const TDynImageDataArray& Images, int32_t& Index) {
  CheckOptionsValidity();
  if (!FCanSave || Images.empty()) return false;
  const int32_t L = static_cast<int32_t>(Images.size());
  if (FIsMultiImageFormat) {
    if (Index >= L) Index = 0;
    if (Index < 0) {
      Index = 0;
      FFirstIdx = 0;
      FLastIdx = L - 1;
    } else {
      FFirstIdx = FLastIdx = Index;
    }
    for (int32_t I = FFirstIdx; I <= FLastIdx; ++I)
      if (!IsImageDataValid(Images[I])) return false;
    return true;
  }
  if (Index >= L || Index < 0) Index = 0;
  return IsImageDataValid(Images[Index]);
}

bool TImageFileFormat::LoadThroughCurrentIO(const char* Target, TDynImageDataArray& Images, bool OnlyFirstLevel,
                                            const std::function<void()>& RaiseNotValid) {
  TIOFunctions IO;
  TImagingHandle Handle = nullptr;
  bool Began = false;
  // The reader's images and buffers, and the load-format conversion, count
  // together against one budget.
  TMemoryBudgetScope Budget(ReadBudget().MaxPixelMemory);
  try {
    GetCurrentIO(IO);
    Handle = IO.OpenRead(Target);
    if (!TestFormat(Handle)) RaiseNotValid();
    Began = true;
    bool Ok = BeginLoad(Handle, Images);
    if (Ok) Ok = ReadImages(Handle, Images, OnlyFirstLevel);
    const bool Result = FinishLoad(Images, Ok);
    CloseHandle(IO, Handle);
    return Result;
  } catch (...) {
    CloseQuietly(IO, Handle);
    // A reader that fails part-way may leave some images behind.
    if (Began) {
      DisposeImageDataArray(Images);
      Images.clear();
    }
    throw;
  }
}

bool TImageFileFormat::ReadHeaders(TImagingHandle, TImageHeaders&) { return false; }

bool TImageFileFormat::LoadHeadersFromFile(const std::string& FileName, TImageHeaders& Headers) {
  Headers.clear();
  if (!FCanLoad) return false;
  TIOFunctions IO;
  TImagingHandle Handle = nullptr;
  try {
    SelectFileIO();
    GetCurrentIO(IO);
    Handle = IO.OpenRead(FileName.c_str());
    if (!TestFormat(Handle)) RaiseImageError(SFileNotValid, {FileName, FName});
    const bool Result = ReadHeaders(Handle, Headers) && !Headers.empty();
    CloseHandle(IO, Handle);
    if (!Result) Headers.clear();
    return Result;
  } catch (...) {
    CloseQuietly(IO, Handle);
    Headers.clear();
    RaiseImageError(SErrorLoadingFile, {FileName, FirstExtension()});
  }
}

bool TImageFileFormat::LoadFromFile(const std::string& FileName, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  if (!FCanLoad) return false;
  try {
    SelectFileIO();
    return LoadThroughCurrentIO(FileName.c_str(), Images, OnlyFirstLevel,
                                [&] { RaiseImageError(SFileNotValid, {FileName, FName}); });
  } catch (...) {
    RaiseImageError(SErrorLoadingFile, {FileName, FirstExtension()});
  }
}

bool TImageFileFormat::LoadFromStream(TStream* Stream, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  IMAGING_ASSERT(Stream != nullptr, UnitName, "LoadFromStream: stream is nil");
  if (!FCanLoad) return false;
  const int64_t OldPosition = Stream->Position();
  try {
    SelectStreamIO();
    return LoadThroughCurrentIO(reinterpret_cast<const char*>(Stream), Images, OnlyFirstLevel, [&] {
      RaiseImageError(SStreamNotValid, {static_cast<const void*>(Stream), FName});
    });
  } catch (...) {
    try {
      Stream->Seek(OldPosition, soBeginning);
    } catch (...) {
    }
    RaiseImageError(SErrorLoadingStream, {static_cast<const void*>(Stream), FirstExtension()});
  }
}

bool TImageFileFormat::LoadFromMemory(void* Data, int32_t Size, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  if (!FCanLoad) return false;
  TMemoryIOBlock Block;
  MakeMemoryIOBlock(Data, Data ? std::max(Size, 0) : 0, Block);
  try {
    SelectMemoryIO();
    return LoadThroughCurrentIO(reinterpret_cast<const char*>(&Block), Images, OnlyFirstLevel, [&] {
      RaiseImageError(SMemoryNotValid, {static_cast<const void*>(Data), int64_t{Size}, FName});
    });
  } catch (...) {
    RaiseImageError(SErrorLoadingMemory, {static_cast<const void*>(Data), int64_t{Size}, FirstExtension()});
  }
}

bool TImageFileFormat::WriteAllThrough(TImagingHandle Handle, const TDynImageDataArray& Images,
                                       bool OnlyFirstLevel) {
  if (FIsMultiImageFormat || OnlyFirstLevel) {
    int32_t Index = OnlyFirstLevel ? 0 : -1;
    return BeginSave(Handle, Images, Index) && WriteImages(Handle, Images, Index);
  }
  // A single-image format writes its images one after the other.
  bool Result = true;
  for (int32_t I = 0; I < static_cast<int32_t>(Images.size()) && Result; ++I) {
    int32_t Index = I;
    Result = BeginSave(Handle, Images, Index) && WriteImages(Handle, Images, Index);
  }
  return Result;
}

std::vector<std::string> TImageFileFormat::OutputFileNames(const std::string& FileName, int32_t ImageCount,
                                                          bool OnlyFirstLevel) const {
  if (FIsMultiImageFormat || OnlyFirstLevel || ImageCount <= 1) return {FileName};
  // A single-image format asked for several images: one file each, numbered
  // before the extension (tex.bmp: tex000.bmp, tex001.bmp, ...).
  const std::string Ext = ExtractFileExt(FileName);
  const std::string Base = FileName.substr(0, FileName.size() - Ext.size());
  std::vector<std::string> Names;
  for (int32_t I = 0; I < ImageCount; ++I) {
    char Number[16];
    std::snprintf(Number, sizeof(Number), "%03d", static_cast<int>(I));
    Names.push_back(Base + Number + Ext);
  }
  return Names;
}

bool TImageFileFormat::SaveToFile(const std::string& FileName, const TDynImageDataArray& Images, bool OnlyFirstLevel,
                                  TReplaceMode Mode) {
  if (!FCanSave || !IsImageDataArrayValid(Images)) return false;
  TIOFunctions IO;
  TImagingHandle Handle = nullptr;
  try {
    TMemoryBudgetScope Budget(ReadBudget().MaxPixelMemory);
    for (const TImageData& Image : Images) Budget.Hold(Image.Bits, Image.Size);
    SelectFileIO();
    GetCurrentIO(IO);
    const int32_t L = static_cast<int32_t>(Images.size());
    // Every file goes to a temporary name first; only when all are complete
    // are they moved into place, so no failure leaves a fragment or half of
    // a numbered series behind.
    TAtomicOutputSet Outputs;
    bool Result = false;
    const std::vector<std::string> Names = OutputFileNames(FileName, L, OnlyFirstLevel);
    if (Names.size() == 1) {
      TAtomicOutput& Output = Outputs.Add(FileName, Mode);
      Handle = IO.OpenWrite(Output.TempName().c_str());
      int32_t Index = OnlyFirstLevel ? 0 : -1;
      Result = BeginSave(Handle, Images, Index) && WriteImages(Handle, Images, Index);
      CloseHandle(IO, Handle);
    } else {
      Result = true;
      for (int32_t I = 0; I < L && Result; ++I) {
        TAtomicOutput& Output = Outputs.Add(Names[size_t(I)], Mode);
        Handle = IO.OpenWrite(Output.TempName().c_str());
        int32_t Index = I;
        Result = BeginSave(Handle, Images, Index) && WriteImages(Handle, Images, Index);
        CloseHandle(IO, Handle);
      }
    }
    if (Result) Outputs.Commit();
    return Result;
  } catch (...) {
    CloseQuietly(IO, Handle);
    RaiseImageError(SErrorSavingFile, {FileName, FirstExtension()});
  }
}

bool TImageFileFormat::SaveToStream(TStream* Stream, const TDynImageDataArray& Images, bool OnlyFirstLevel) {
  IMAGING_ASSERT(Stream != nullptr, UnitName, "SaveToStream: stream is nil");
  if (!FCanSave || !IsImageDataArrayValid(Images)) return false;
  TIOFunctions IO;
  TImagingHandle Handle = nullptr;
  const int64_t OldPosition = Stream->Position();
  try {
    TMemoryBudgetScope Budget(ReadBudget().MaxPixelMemory);
    for (const TImageData& Image : Images) Budget.Hold(Image.Bits, Image.Size);
    SelectStreamIO();
    GetCurrentIO(IO);
    Handle = IO.OpenWrite(reinterpret_cast<const char*>(Stream));
    const bool Result = WriteAllThrough(Handle, Images, OnlyFirstLevel);
    CloseHandle(IO, Handle);
    return Result;
  } catch (...) {
    CloseQuietly(IO, Handle);
    try {
      Stream->Seek(OldPosition, soBeginning);
    } catch (...) {
    }
    RaiseImageError(SErrorSavingStream, {static_cast<const void*>(Stream), FirstExtension()});
  }
}

bool TImageFileFormat::SaveToMemory(void* Data, int32_t& Size, const TDynImageDataArray& Images,
                                    bool OnlyFirstLevel) {
  if (!FCanSave || !IsImageDataArrayValid(Images)) return false;
  const int32_t Capacity = Data ? std::max(Size, 0) : 0;
  TMemorySaveBlock Save;
  MakeMemoryIOBlock(Data, Capacity, Save.Block);
  TIOFunctions IO;
  TImagingHandle Handle = nullptr;
  try {
    TMemoryBudgetScope Budget(ReadBudget().MaxPixelMemory);
    for (const TImageData& Image : Images) Budget.Hold(Image.Bits, Image.Size);
    CurrentIO = MemorySaveIO();
    GetCurrentIO(IO);
    Handle = IO.OpenWrite(reinterpret_cast<const char*>(&Save));
    const bool Result = WriteAllThrough(Handle, Images, OnlyFirstLevel);
    CloseHandle(IO, Handle);
    Size = std::clamp(Save.Block.Position, 0, Capacity);
    return Result && !Save.Overflow;
  } catch (...) {
    CloseQuietly(IO, Handle);
    RaiseImageError(SErrorSavingMemory, {static_cast<const void*>(Data), int64_t{Capacity}, FirstExtension()});
  }
}

bool TImageFileFormat::MakeCompatible(const TImageData& Image, TImageData& Compatible, bool& MustBeFreed) {
  ZeroImageData(Compatible);
  bool Result = false;
  try {
    if (SaveFormatOption() != 0) {
      ConvertImageDataTo(Image, static_cast<TImageFormat>(SaveFormatOption()), Compatible);
      Result = AcceptsImage(Compatible);
      if (!Result) {
        ConvertForWriting(Compatible, FormatInfoFor(Compatible.Format));
        Result = AcceptsImage(Compatible);
      }
    } else if (AcceptsImage(Image)) {
      Compatible = Image;
      Result = true;
    } else {
      DuplicateImageData(Image, Compatible);
      ConvertForWriting(Compatible, FormatInfoFor(Compatible.Format));
      Result = AcceptsImage(Compatible);
    }
  } catch (...) {
    // The copy is ours until it is handed over.
    if (Compatible.Bits != Image.Bits) DisposeImageData(Compatible);
    ZeroImageData(Compatible);
    throw;
  }
  MustBeFreed = Compatible.Bits != Image.Bits;
  return Result;
}

// ---------------------------------------------------------------------------
// Registry

void AddFileFormatClass(TImageFileFormatFactory Factory) {
  IMAGING_ASSERT(Factory != nullptr, UnitName, "AddFileFormatClass: class is nil");
  EnsureInit();
  std::unique_ptr<TImageFileFormat> Format(Factory());
  Registry().push_back(std::move(Format));
}

TImageFileFormat* FileFormatByExtension(const std::string& Ext) {
  EnsureInit();
  const std::string Wanted = UpperCase(Ext);
  auto& R = Registry();
  for (auto It = R.rbegin(); It != R.rend(); ++It)
    for (const std::string& E : (*It)->Extensions())
      if (UpperCase(E) == Wanted) return It->get();
  return nullptr;
}

TImageFileFormat* FileFormatByFileName(const std::string& FileName) {
  EnsureInit();
  auto& R = Registry();
  for (auto It = R.rbegin(); It != R.rend(); ++It)
    if ((*It)->TestFileName(FileName)) return It->get();
  return nullptr;
}

int32_t FileFormatCount() {
  EnsureInit();
  return static_cast<int32_t>(Registry().size());
}

TImageFileFormat* FileFormatAt(int32_t Index) {
  EnsureInit();
  auto& R = Registry();
  if (Index < 0 || Index >= static_cast<int32_t>(R.size())) return nullptr;
  return R[Index].get();
}

int32_t FilterIndexForFileName(const std::string& FileName, bool ForOpening) {
  EnsureInit();
  int32_t Count = 0;
  for (const auto& F : Registry()) {
    if (!ForOpening && !F->CanSave()) continue;
    if (F->TestFileName(FileName)) return Count + 1 + (ForOpening ? 1 : 0);
    ++Count;
  }
  return -1;
}

std::string ExtensionForFilterIndex(int32_t Index, bool ForOpening) {
  EnsureInit();
  int32_t Wanted = Index - 1;
  if (ForOpening && Wanted > 0) --Wanted;
  auto& R = Registry();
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
  EnsureInit();
  FSaved.swap(Registry());
}

TFileFormatRegistryScope::~TFileFormatRegistryScope() {
  Registry().clear();
  Registry().swap(FSaved);
}

// ---------------------------------------------------------------------------
// Detection

namespace {

std::string DetectWith(const TIOFunctions& IO, const char* Source, const std::string* FileName) {
  std::string Result;
  TImagingHandle Handle = nullptr;
  try {
    Handle = IO.OpenRead(Source);
    auto& R = Registry();
    if (FileName) {
      for (const auto& F : R)
        if (F->TestFileName(*FileName) && F->TestFormat(Handle)) {
          Result = F->Extensions().empty() ? std::string() : F->Extensions()[0];
          CloseQuietly(IO, Handle);
          return Result;
        }
    }
    for (const auto& F : R)
      if (F->TestFormat(Handle)) {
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
  IMAGING_ASSERT(!FileName.empty(), UnitName, "DetectFileFormat: empty file name");
  try {
    EnsureInit();
    SelectFileIO();
    TIOFunctions IO;
    GetCurrentIO(IO);
    return DetectWith(IO, FileName.c_str(), &FileName);
  } catch (...) {
    return {};
  }
}

std::string DetectStreamFormat(TStream* Stream) {
  IMAGING_ASSERT(Stream != nullptr, UnitName, "DetectStreamFormat: stream is nil");
  try {
    EnsureInit();
    SelectStreamIO();
    TIOFunctions IO;
    GetCurrentIO(IO);
    // A format test that fails half-way may leave the stream moved.
    const int64_t Position = Stream->Position();
    std::string Result = DetectWith(IO, reinterpret_cast<const char*>(Stream), nullptr);
    if (Result.empty()) Stream->Seek(Position, soBeginning);
    return Result;
  } catch (...) {
    return {};
  }
}

std::string DetectMemoryFormat(const void* Data, int32_t Size) {
  try {
    EnsureInit();
    TMemoryIOBlock Block;
    MakeMemoryIOBlock(const_cast<void*>(Data), Data ? std::max(Size, 0) : 0, Block);
    SelectMemoryIO();
    TIOFunctions IO;
    GetCurrentIO(IO);
    return DetectWith(IO, reinterpret_cast<const char*>(&Block), nullptr);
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
    Image = Images[0];
    Images.erase(Images.begin());
  }
}

void CheckStreamHasData(TStream* Stream) {
  if (Stream->Size() == Stream->Position()) RaiseImageError(SStreamNoData);
}

}  // namespace

bool LoadImageDataFromFile(const std::string& FileName, TImageData& Image) {
  IMAGING_ASSERT(!FileName.empty(), UnitName, "LoadImageDataFromFile: empty file name");
  TImageFileFormat* Format = FileFormatByExtension(DetectFileFormat(FileName));
  if (!Format) return false;
  DisposeImageData(Image);
  TImageArrayOwner Owner;
  TDynImageDataArray& Images = Owner.Get();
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

bool LoadImageDataFromMemory(const void* Data, int32_t Size, TImageData& Image) {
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

bool LoadImageArrayFromMemory(const void* Data, int32_t Size, TDynImageDataArray& Images) {
  TImageFileFormat* Format = FileFormatByExtension(DetectMemoryFormat(Data, Size));
  if (!Format) return false;
  DisposeImageDataArray(Images);
  Images.clear();
  return Format->LoadFromMemory(const_cast<void*>(Data), Size, Images, false);
}

bool SaveImageDataToFile(const std::string& FileName, const TImageData& Image, TReplaceMode Mode) {
  IMAGING_ASSERT(!FileName.empty(), UnitName, "SaveImageDataToFile: empty file name");
  TImageFileFormat* Format = FileFormatByFileName(FileName);
  if (!Format) return false;
  return Format->SaveToFile(FileName, TDynImageDataArray{Image}, true, Mode);
}

bool SaveImageDataToStream(const std::string& Ext, TStream* Stream, const TImageData& Image) {
  IMAGING_ASSERT(!Ext.empty(), UnitName, "SaveImageDataToStream: empty extension");
  IMAGING_ASSERT(Stream != nullptr, UnitName, "SaveImageDataToStream: stream is nil");
  TImageFileFormat* Format = FileFormatByExtension(Ext);
  if (!Format) return false;
  return Format->SaveToStream(Stream, TDynImageDataArray{Image}, true);
}

bool SaveImageArrayToFile(const std::string& FileName, const TDynImageDataArray& Images,
                          TReplaceMode Mode) {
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

// ---------------------------------------------------------------------------
// Options

bool DeclareOption(int32_t Id, int32_t* Variable) {
  IMAGING_ASSERT(Variable != nullptr, UnitName, "DeclareOption: variable is nil");
  EnsureInit();
  EnsureOptionTable();
  TOptionState& S = Options();
  if (Id < 0) return false;
  if (Id >= static_cast<int32_t>(S.Table.size())) S.Table.resize(static_cast<size_t>(Id) + 256, nullptr);
  S.Table[Id] = Variable;
  S.Bindings.push_back({Id, Variable, OwnerOf(Variable)});
  return true;
}

bool SetOptionValue(int32_t Id, int32_t Value) {
  EnsureInit();
  TOptionState& S = Options();
  if (Id < 0 || Id >= static_cast<int32_t>(S.Table.size()) || !S.Table[Id]) return false;
  *S.Table[Id] = ClampOptionValue(Id, Value);
  return true;
}

int32_t GetOptionValue(int32_t Id) {
  EnsureInit();
  TOptionState& S = Options();
  if (Id < 0 || Id >= static_cast<int32_t>(S.Table.size()) || !S.Table[Id]) return OptionUnknownValue;
  return *S.Table[Id];
}

bool PushOptionValues() {
  EnsureInit();
  EnsureOptionTable();
  TOptionState& S = Options();
  if (S.Position >= 7) return false;
  ++S.Position;
  std::vector<int32_t>& Slot = S.Stack[S.Position];
  Slot.assign(S.Table.size(), 0);
  for (size_t I = 0; I < S.Table.size(); ++I)
    if (S.Table[I]) Slot[I] = *S.Table[I];
  return true;
}

bool PopOptionValues() {
  EnsureInit();
  TOptionState& S = Options();
  if (S.Position < 0) return false;
  std::vector<int32_t>& Slot = S.Stack[S.Position];
  // Bindings made after the push (a larger table) stay bound; only the saved
  // values come back.
  const size_t N = std::min(Slot.size(), S.Table.size());
  for (size_t I = 0; I < N; ++I)
    if (S.Table[I]) *S.Table[I] = Slot[I];
  Slot.clear();
  --S.Position;
  return true;
}

// ---------------------------------------------------------------------------
// Read budget

int64_t SaturatingMul(int64_t A, int64_t B) {
  if (A <= 0 || B <= 0) return 0;
  return A > INT64_MAX / B ? INT64_MAX : A * B;
}

int64_t SaturatingAdd(int64_t A, int64_t B) { return A > INT64_MAX - B ? INT64_MAX : A + B; }

int64_t ImageBytes64(int64_t Width, int64_t Height, TImageFormat Format) {
  if (Width <= 0 || Height <= 0 || Format < 0 || Format > kImageFormatMax) return 0;
  const TImageFormatInfo* Info = FormatInfoTable()[Format];
  if (Info == nullptr) return 0;
  if (Info->IsSpecial) {
    // Bytes of one 4x4 block, from the catalogue itself.
    const int64_t BlockBytes = Info->GetPixelsSize(Info->Format, 4, 4);
    return SaturatingMul(SaturatingMul((Width + 3) / 4, (Height + 3) / 4), BlockBytes);
  }
  return SaturatingMul(SaturatingMul(Width, Height), Info->BytesPerPixel);
}

namespace {

// What the operation holds already (an image being converted, the images of
// an earlier step of the same command) counts against the same limit.
void CheckHeldBudget(const std::string& What, int64_t Bytes) {
  const int64_t Held = MemoryBudgetInUse();
  if (Held > 0 && Bytes > ReadBudget().MaxPixelMemory - Held)
    RaiseImageError(
        "%s needs %d bytes of pixel memory besides the %d bytes this operation holds already, "
        "more than the limit of %d bytes.",
        {What, Bytes, Held, ReadBudget().MaxPixelMemory});
}

}  // namespace

int64_t CheckImageSize(const std::string& What, int64_t Width, int64_t Height, TImageFormat Format) {
  if (Width <= 0 || Height <= 0 || Width > INT32_MAX || Height > INT32_MAX)
    RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                    {Width, Height, FormatDisplayName(Format)});
  const int64_t One = ImageBytes64(Width, Height, Format);
  if (One > INT32_MAX)
    RaiseImageError("%s image of %dx%d pixels in format %s needs %d bytes, more than 32-bit sizes allow.",
                    {What, Width, Height, FormatDisplayName(Format), One});
  return One;
}

int64_t CheckReadBudget(const std::string& What, int64_t Width, int64_t Height, TImageFormat Format,
                        int64_t Count) {
  const std::string FormatName = FormatDisplayName(Format);
  if (Width <= 0 || Height <= 0 || Width > INT32_MAX || Height > INT32_MAX)
    RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                    {Width, Height, FormatName});
  CheckImageCountBudget(What, Count);
  const int64_t One = CheckImageSize(What, Width, Height, Format);
  const int64_t All = SaturatingMul(One, std::max<int64_t>(Count, 1));
  if (All > ReadBudget().MaxPixelMemory)
    RaiseImageError(
        "%s image of %dx%d pixels in format %s (%d images) needs %d bytes of pixel memory, "
        "more than the limit of %d bytes.",
        {What, Width, Height, FormatName, Count, All, ReadBudget().MaxPixelMemory});
  CheckHeldBudget(What, All);
  return All;
}

void CheckReadBudgetBytes(const std::string& What, const std::string& Purpose, int64_t Bytes) {
  if (Bytes > INT32_MAX || Bytes > ReadBudget().MaxPixelMemory)
    RaiseImageError("%s %s of %d bytes is more than the limit of %d bytes.",
                    {What, Purpose, Bytes, std::min<int64_t>(INT32_MAX, ReadBudget().MaxPixelMemory)});
  CheckHeldBudget(What, Bytes);
}


void CheckDeclaredDataSize(const std::string& What, int64_t DeclaredBytes, int64_t AvailableBytes) {
  AvailableBytes = std::max<int64_t>(AvailableBytes, 0);
  if (DeclaredBytes <= AvailableBytes) return;
  const int64_t Missing = DeclaredBytes - AvailableBytes;
  if (AvailableBytes < DeclaredBytes / 2 + DeclaredBytes % 2 || Missing > kMaxMissingData)
    RaiseImageError("%s header declares %d bytes of pixel data, but the file holds only %d bytes.",
                    {What, DeclaredBytes, AvailableBytes});
}

int64_t RemainingInputBytes(const TIOFunctions& IO, TImagingHandle Handle) {
  const int64_t Position = IO.Tell(Handle);
  return std::max<int64_t>(int64_t(MeasureInputSize(IO, Handle)) - Position, 0);
}


void CheckImageCountBudget(const std::string& What, int64_t Count) {
  if (Count > ReadBudget().MaxImageCount)
    RaiseImageError("%s file describes %d images; at most %d are supported.",
                    {What, Count, ReadBudget().MaxImageCount});
}

}  // namespace imaging
