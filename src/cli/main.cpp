// tavisker-cli: the texture repair and inspection commands without a window,
// for scripts and for repairing many textures at once.
//
// Exit codes: 0 success, 1 failure (one line on stderr says why), 2 usage.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "CliBatch.h"
#include "Json.h"
#include "Imaging.h"
#include "Dds.h"
#include "PlatformFiles.h"
#include "CliRepair.h"
#include "Patch.h"

using namespace imaging;

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

const char* const UsageText =
    "Usage: tavisker-cli COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  info FILE [--json]\n"
    "      Shows the detected file format (first extension and name), the number\n"
    "      of subimages and each one's width, height and pixel format; for DDS\n"
    "      also the mipmap count, cube map / volume and depth. --json prints one\n"
    "      JSON object with the keys file, format, formatName, images (width,\n"
    "      height, format) and, for DDS, mipmaps, cubemap, volume, depth,\n"
    "      arraySize, dxgiFormat (the DXGI name of a DX10 texture, else null)\n"
    "      and srgb.\n"
    "  convert IN OUT [--first] [--mipmaps] [--format NAME] [--force]\n"
    "          [--option NAME=VALUE]...\n"
    "      Loads every subimage of IN (format detected from the content) and saves\n"
    "      them to OUT with the writer chosen by OUT's extension; a format that\n"
    "      holds one image per file writes OUT000.ext, OUT001.ext, ... --first\n"
    "      reads and keeps only the first subimage; --mipmaps (DDS output) writes\n"
    "      the first subimage with its whole mipmap chain, each level the 2x2\n"
    "      average of the one above; --format converts to the pixel format\n"
    "      with that display name (for example A8R8G8B8, R8G8B8, DXT1). Existing\n"
    "      outputs are refused unless --force is given; IN is never written.\n"
    "  convert IN... -d OUTDIR --to EXT [-r] [--first] [--mipmaps] [--format NAME]\n"
    "          [--force] [--option NAME=VALUE]...\n"
    "      Converts every IN into OUTDIR as NAME.EXT, on every core; -r walks\n"
    "      folders (their sub-folders are kept under OUTDIR). A file that fails\n"
    "      is named on stderr and the rest go on; the exit status is 1 when any\n"
    "      failed. Inputs that would write the same name (numbered outputs\n"
    "      included) are refused before anything is written, with or without\n"
    "      --force. A terminal shows a progress line.\n"
    "      --option sets a library option by name for the whole run:\n";

// After the option names, which come from the batch unit's table.
const char* const UsageTail =
    "  candidates FILE\n"
    "      Prints the candidate resolutions for the pixel count (width x height)\n"
    "      of the file's first subimage, one WIDTHxHEIGHT per line in the order\n"
    "      the window steps through them; nothing when there are none.\n"
    "  patch FILE WIDTH HEIGHT -o OUT\n"
    "      Copies the DDS texture FILE to OUT (which must not exist), writes\n"
    "      HEIGHT at byte 12 and WIDTH at byte 16 as 32-bit little-endian numbers,\n"
    "      changes no other byte, and keeps OUT only when it then loads; prints\n"
    "      its info. FILE is never written.\n";

// After the repair commands, which come from their own unit.
const char* const UsageEnd =
    "  --help\n"
    "      Shows this text.\n"
    "\n"
    "Options for every command:\n"
    "  --limit-memory SIZE\n"
    "      The most pixel memory one command may hold at once (decoded images,\n"
    "      conversions and the writers' copies together), in bytes or with a\n"
    "      suffix K, M, G or T (powers of 1024), for example 4G. Default 1G.\n"
    "\n"
    "Outputs are written under a temporary name beside them and moved into\n"
    "place only when complete; a failure leaves no partial file. A link at an\n"
    "output name is never written through: --force replaces the link itself.\n"
    "\n"
    "Exit status: 0 on success, 1 on failure (with the reason on stderr),\n"
    "2 on a usage error.\n";

// The formats part of the help, made from the registry so that a format
// added to the library shows up here without touching this file.
std::string FormatsText() {
  std::vector<std::string> Names;
  size_t Width = 0;
  for (int32_t I = 0, N = FileFormatCount(); I < N; ++I) {
    std::string Exts;
    for (const std::string& E : FileFormatAt(I)->Extensions()) Exts += (Exts.empty() ? "" : ", ") + E;
    Names.push_back(Exts);
    Width = std::max(Width, Exts.size());
  }
  std::string Text = "\nFile formats (detected by content when reading, chosen by extension when\nwriting):\n";
  for (int32_t I = 0, N = FileFormatCount(); I < N; ++I) {
    const TImageFileFormat& F = *FileFormatAt(I);
    std::string Line = "  " + Names[size_t(I)] + std::string(Width - Names[size_t(I)].size() + 2, ' ');
    Line += F.CanLoad() && F.CanSave() ? "read, write  " : F.CanLoad() ? "read         " : "write        ";
    Text += Line + F.Name() + "\n";
  }
  return Text;
}

void PrintUsage() {
  std::cout << UsageText << NamedOptionsHelp() << UsageTail << RepairUsageText << UsageEnd << FormatsText()
            << std::flush;
}

class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One line for stderr: library messages can carry line breaks, and texts
// quoted from files must not reach the terminal as control characters.
std::string OneLine(std::string Text) {
  for (char& C : Text)
    if (C == '\n' || C == '\r') C = ' ';
  return EscapeControlCharacters(Text);
}

struct TArguments {
  std::vector<std::string> Positional;
  std::vector<std::string> Flags;  // given flags without values
  std::string Format;              // --format NAME
  std::string Output;              // -o OUT
  std::string Directory;           // -d OUTDIR
  std::string To;                  // --to EXT
  std::vector<std::string> Options;  // every --option NAME=VALUE
  bool HasFormat = false;
  bool HasOutput = false;

  bool Has(const std::string& Flag) const {
    for (const std::string& F : Flags)
      if (F == Flag) return true;
    return false;
  }
};

// Splits the arguments after the command; Allowed lists the flags without a
// value, ValueFlags those with one.
TArguments ParseArguments(const std::vector<std::string>& Args, const std::vector<std::string>& Allowed,
                          const std::vector<std::string>& ValueFlags) {
  TArguments Result;
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& A = Args[I];
    if (A.size() > 1 && A[0] == '-') {
      bool Known = false;
      for (const std::string& F : ValueFlags) {
        if (A != F) continue;
        if (I + 1 >= Args.size()) throw EUsage("option " + A + " needs a value");
        if (F == "--format") {
          Result.Format = Args[++I];
          Result.HasFormat = true;
        } else if (F == "-d") {
          Result.Directory = Args[++I];
        } else if (F == "--to") {
          Result.To = Args[++I];
        } else if (F == "--option") {
          Result.Options.push_back(Args[++I]);
        } else {
          Result.Output = Args[++I];
          Result.HasOutput = true;
        }
        Known = true;
      }
      for (const std::string& F : Allowed)
        if (A == F) {
          Result.Flags.push_back(A);
          Known = true;
        }
      if (!Known) throw EUsage("unknown option " + A);
    } else {
      Result.Positional.push_back(A);
    }
  }
  return Result;
}

void ExpectPositional(const TArguments& Args, size_t Count, const char* Command) {
  if (Args.Positional.size() != Count)
    throw EUsage(std::string(Command) + " expects " + std::to_string(Count) +
                 (Count == 1 ? " argument" : " arguments"));
}

// A loaded file: its format and every subimage, released on destruction.
struct TLoadedFile {
  TImageFileFormat* Format = nullptr;
  TImageArrayOwner Images;
  int32_t MipMaps = 1, Depth = 1, ArraySize = 1;
  bool CubeMap = false, Volume = false, Srgb = false;
  std::string DxgiFormat;  // empty for legacy headers
  bool IsDds = false;
};

// The format of a file that can be read, or a failure that says why not.
TImageFileFormat* DetectReadableFormat(const std::string& FileName) {
  std::error_code Ec;
  const std::string Reason = OpenForReadingError(FileName);
  if (!Reason.empty()) throw EFailure("cannot open " + FileName + ": " + Reason);
  if (!std::filesystem::is_regular_file(FileName, Ec)) throw EFailure("cannot open " + FileName + ": not a file");
  const std::string Ext = DetectFileFormat(FileName);
  TImageFileFormat* Format = Ext.empty() ? nullptr : FileFormatByExtension(Ext);
  if (Format == nullptr) throw EFailure("unrecognised image format: " + FileName);
  return Format;
}

void ReadDdsLayout(TLoadedFile& Loaded) {
  const auto* Dds = dynamic_cast<TDDSFileFormat*>(Loaded.Format);
  Loaded.IsDds = Dds != nullptr;
  if (Loaded.IsDds) {
    Loaded.ArraySize = Dds->LoadedArraySize();
    Loaded.Srgb = Dds->LoadedSrgb();
    if (Dds->LoadedDxgiFormat() != 0) Loaded.DxgiFormat = DxgiFormatName(Dds->LoadedDxgiFormat());
    Loaded.CubeMap = GetOptionValue(OptionDDSLoadedCubeMap) != 0;
    Loaded.Volume = GetOptionValue(OptionDDSLoadedVolume) != 0;
    Loaded.MipMaps = GetOptionValue(OptionDDSLoadedMipMapCount);
    Loaded.Depth = GetOptionValue(OptionDDSLoadedDepth);
  }
}

void LoadFile(const std::string& FileName, TLoadedFile& Loaded, bool OnlyFirst = false) {
  Loaded.Format = DetectReadableFormat(FileName);
  try {
    if (!Loaded.Format->LoadFromFile(FileName, Loaded.Images.Get(), OnlyFirst))
      throw EFailure("cannot load " + FileName + " as " + Loaded.Format->Name());
  } catch (const EImagingError& E) {
    throw EFailure(E.what());
  }
  ReadDdsLayout(Loaded);
}

// What info shows: every subimage's size and format, from the headers alone
// when the format can tell them without decoding.
struct TFileDescription {
  TImageFileFormat* Format = nullptr;
  TImageHeaders Headers;
  TLoadedFile Layout;  // only the DDS layout fields are used
};

// A loaded image described as its file's headers would: the picture's size,
// not the block storage's.
TImageHeader HeaderOf(const TImageData& Image) {
  return {ImageVisibleWidth(Image), ImageVisibleHeight(Image), Image.Format};
}

void DescribeFile(const std::string& FileName, TFileDescription& Description) {
  Description.Format = DetectReadableFormat(FileName);
  try {
    if (!Description.Format->LoadHeadersFromFile(FileName, Description.Headers)) {
      TLoadedFile Loaded;
      LoadFile(FileName, Loaded);
      for (const TImageData& Image : Loaded.Images.Get()) Description.Headers.push_back(HeaderOf(Image));
    }
  } catch (const EImagingError& E) {
    throw EFailure(E.what());
  }
  Description.Layout.Format = Description.Format;
  ReadDdsLayout(Description.Layout);
}

std::string FirstExtension(const TImageFileFormat& Format) {
  return Format.Extensions().empty() ? std::string() : Format.Extensions().front();
}

void PrintInfo(const std::string& FileName, const TFileDescription& Description, bool Json) {
  std::ostringstream Out;
  const TImageFileFormat& Format = *Description.Format;
  const TLoadedFile& Layout = Description.Layout;
  const std::string Ext = FirstExtension(Format);
  if (Json) {
    TJson J;
    J.Object().Key("file").String(FileName).Key("format").String(Ext).Key("formatName").String(Format.Name());
    J.Key("images").Array();
    for (const TImageHeader& Image : Description.Headers)
      J.Object()
          .Key("width").Integer(Image.Width)
          .Key("height").Integer(Image.Height)
          .Key("format").String(FormatDisplayName(Image.Format))
          .End();
    J.End();
    if (Layout.IsDds) {
      J.Key("mipmaps").Integer(Layout.MipMaps).Key("cubemap").Bool(Layout.CubeMap);
      J.Key("volume").Bool(Layout.Volume).Key("depth").Integer(Layout.Depth);
      J.Key("arraySize").Integer(Layout.ArraySize);
      J.Key("dxgiFormat");
      if (Layout.DxgiFormat.empty())
        J.Null();
      else
        J.String(Layout.DxgiFormat);
      J.Key("srgb").Bool(Layout.Srgb);
    }
    Out << J.End().Line();
  } else {
    Out << "File: " << EscapeControlCharacters(FileName) << "\n";
    Out << "Format: " << Ext << " (" << Format.Name() << ")\n";
    Out << "Images: " << Description.Headers.size() << "\n";
    for (size_t I = 0; I < Description.Headers.size(); ++I) {
      const TImageHeader& Image = Description.Headers[I];
      Out << "  " << I << ": " << Image.Width << "x" << Image.Height << " " << FormatDisplayName(Image.Format)
          << "\n";
    }
    if (Layout.IsDds) {
      Out << "Mipmaps: " << Layout.MipMaps << "\n";
      Out << "Cube map: " << (Layout.CubeMap ? "yes" : "no") << "\n";
      Out << "Volume: " << (Layout.Volume ? "yes" : "no") << "\n";
      Out << "Depth: " << Layout.Depth << "\n";
    }
  }
  std::cout << Out.str() << std::flush;
}

int CommandInfo(const std::vector<std::string>& Args) {
  const TArguments A = ParseArguments(Args, {"--json"}, {});
  ExpectPositional(A, 1, "info");
  TFileDescription Description;
  DescribeFile(A.Positional[0], Description);
  PrintInfo(A.Positional[0], Description, A.Has("--json"));
  return ExitOk;
}

TImageFormat FormatByDisplayName(const std::string& Name) {
  const std::string Wanted = UpperCase(Name);
  for (int32_t F = 0; F <= kImageFormatMax; ++F)
    if (FormatInfoTable()[F] != nullptr && F != ifDefault &&
        UpperCase(FormatDisplayName(TImageFormat(F))) == Wanted)
      return TImageFormat(F);
  return ifUnknown;
}

// Saves the option values and restores them when it goes out of scope.
class TOptionValuesScope {
 public:
  explicit TOptionValuesScope(bool Active) : FActive(Active && PushOptionValues()) {}
  ~TOptionValuesScope() {
    if (FActive) PopOptionValues();
  }
  TOptionValuesScope(const TOptionValuesScope&) = delete;
  TOptionValuesScope& operator=(const TOptionValuesScope&) = delete;

 private:
  bool FActive;
};

bool SameFile(const std::string& A, const std::string& B) {
  std::error_code Ec;
  return std::filesystem::exists(A, Ec) && std::filesystem::exists(B, Ec) &&
         std::filesystem::equivalent(A, B, Ec);
}

// One input to one output (or numbered outputs); throws EFailure.
void ConvertFile(const std::string& In, const std::string& Out, const TArguments& A, TImageFormat Target) {
  TImageFileFormat* Writer = FileFormatByFileName(Out);
  if (Writer == nullptr || !Writer->CanSave()) throw EFailure("no writer for the file name " + Out);

  // The levels below the first are never decoded when they would be dropped.
  const bool MipMaps = A.Has("--mipmaps");
  TLoadedFile Loaded;
  LoadFile(In, Loaded, A.Has("--first") || MipMaps);
  if (A.Has("--first") || MipMaps)
    while (Loaded.Images.Get().size() > 1) {
      DisposeImageData(Loaded.Images.Get().back());
      Loaded.Images.Get().pop_back();
    }
  auto* DdsWriter = dynamic_cast<TDDSFileFormat*>(Writer);
  if (MipMaps && DdsWriter == nullptr) throw EFailure("--mipmaps needs a DDS output, not " + Out);
  try {
    // Halving before the format change keeps the levels' averages exact.
    if (MipMaps) BuildMipMapChain(Loaded.Images.Get());
    if (Target != ifUnknown)
      for (TImageData& Image : Loaded.Images.Get()) ConvertImageData(Image, Target);
  } catch (const EImagingError& E) {
    throw EFailure(E.what());
  }

  // The names the library will write: one file, or one per subimage.
  const std::vector<std::string> Targets =
      NumberedOutputNames(Out, Writer->IsMultiImageFormat() ? 1 : Loaded.Images.Get().size());
  const bool Force = A.Has("--force");
  for (const std::string& T : Targets) {
    if (SameFile(T, In)) throw EFailure("refusing to overwrite the input file " + In);
    // An entry of any kind counts, a dangling link included: writing
    // through it would create a file somewhere else.
    if (!Force && PathEntryExists(T)) throw EFailure(T + " exists (use --force to overwrite)");
  }

  // A DDS written from a DDS keeps its layout (cube faces, volume depth,
  // mipmap levels); whatever the writer would not keep is refused rather
  // than dropped.
  TOptionValuesScope SavedOptions(DdsWriter != nullptr);
  if (DdsWriter != nullptr) {
    const bool CarryLayout = Loaded.IsDds && Loaded.Images.Get().size() > 1;
    if (MipMaps) {
      Loaded.CubeMap = Loaded.Volume = false;
      Loaded.Depth = 1;
    }
    SetOptionValue(OptionDDSSaveCubeMap, CarryLayout && Loaded.CubeMap ? -1 : 0);
    SetOptionValue(OptionDDSSaveVolume, CarryLayout && Loaded.Volume ? -1 : 0);
    SetOptionValue(OptionDDSSaveMipMapCount,
                   MipMaps ? int32_t(Loaded.Images.Get().size()) : CarryLayout ? Loaded.MipMaps : 1);
    SetOptionValue(OptionDDSSaveDepth, CarryLayout ? Loaded.Depth : 1);
    const TImageData& First = Loaded.Images.Get().front();
    const int64_t Kept = DdsWriter->SavedImageCount(TImagingContext(), int64_t(Loaded.Images.Get().size()), ImageVisibleWidth(First),
                                                    ImageVisibleHeight(First));
    if (Kept != int64_t(Loaded.Images.Get().size()))
      throw EFailure("cannot save " + Out + ": a DDS file of this layout holds " + std::to_string(Kept) + " of the " +
                     std::to_string(Loaded.Images.Get().size()) + " images (use --first to save only the first)");
  }

  try {
    if (!SaveImageArrayToFile(Out, Loaded.Images.Get(), Force ? rmReplace : rmCreateNew))
      throw EFailure("cannot save " + Out);
  } catch (const EImagingError& E) {
    throw EFailure(E.what());
  }
}

int CommandConvert(const std::vector<std::string>& Args) {
  const TArguments A =
      ParseArguments(Args, {"--first", "--force", "-r", "--mipmaps"}, {"--format", "-d", "--to", "--option"});
  TImageFormat Target = ifUnknown;
  if (A.HasFormat) {
    Target = FormatByDisplayName(A.Format);
    if (Target == ifUnknown) throw EUsage("unknown pixel format " + A.Format);
  }
  for (const std::string& Option : A.Options) {
    try {
      ApplyNamedOption(Option);
    } catch (const std::runtime_error& E) {
      throw EUsage(E.what());
    }
  }
  if (A.Directory.empty()) {
    if (!A.To.empty() || A.Has("-r")) throw EUsage("--to and -r go with -d OUTDIR");
    ExpectPositional(A, 2, "convert");
    if (A.Has("--mipmaps") && dynamic_cast<TDDSFileFormat*>(FileFormatByFileName(A.Positional[1])) == nullptr)
      throw EUsage("--mipmaps needs a DDS output");
    ConvertFile(A.Positional[0], A.Positional[1], A, Target);
    return ExitOk;
  }
  if (A.Positional.empty()) throw EUsage("convert -d needs at least one input");
  if (A.To.empty()) throw EUsage("convert -d needs --to EXT");
  TBatchRequest Request;
  Request.Inputs = A.Positional;
  Request.OutDir = A.Directory;
  Request.Ext = A.To[0] == '.' ? A.To.substr(1) : A.To;
  Request.Recursive = A.Has("-r");
  TImageFileFormat* Writer = FileFormatByExtension(Request.Ext);
  if (Writer == nullptr || !Writer->CanSave()) throw EUsage("no writer for the extension " + Request.Ext);
  if (A.Has("--mipmaps") && dynamic_cast<TDDSFileFormat*>(Writer) == nullptr)
    throw EUsage("--mipmaps needs a DDS output");
  std::vector<std::pair<std::string, std::string>> Jobs;
  try {
    Jobs = BatchJobs(Request);
  } catch (const std::runtime_error& E) {
    throw EFailure(E.what());
  }
  if (Jobs.empty()) throw EFailure("no image files to convert");
  // Two inputs that would write the same name are refused before anything
  // is written: one result would silently replace the other.
  const bool OneFileEach = Writer->IsMultiImageFormat() || A.Has("--first") || A.Has("--mipmaps");
  const auto ImageCount = [&](const std::string& In, bool Decode) -> size_t {
    if (OneFileEach) return 1;
    try {
      TImageFileFormat* Format = DetectReadableFormat(In);
      if (!Format->IsMultiImageFormat()) return 1;
      TImageHeaders Headers;
      if (Format->LoadHeadersFromFile(In, Headers)) return Headers.size();
      if (!Decode) return 0;
      TLoadedFile Loaded;
      LoadFile(In, Loaded);
      return Loaded.Images.Get().size();
    } catch (const std::exception&) {
      return 1;  // the conversion itself says what is wrong with the file
    }
  };
  const std::vector<std::string> Refused = RefuseCollidingJobs(Jobs, ImageCount);
  const size_t Total = Jobs.size() + Refused.size();
  for (const std::string& Line : Refused) std::cerr << "tavisker-cli: " << OneLine(Line) << "\n";
  std::error_code Ec;
  std::filesystem::create_directories(Request.OutDir, Ec);
  if (!std::filesystem::is_directory(Request.OutDir, Ec)) throw EFailure("cannot create the folder " + Request.OutDir);
  int Failed = int(Refused.size());
  if (!Jobs.empty())
    Failed += RunBatch(
        Jobs,
        [&](const std::string& In, const std::string& Out) {
          std::filesystem::create_directories(std::filesystem::path(Out).parent_path(), Ec);
          ConvertFile(In, Out, A, Target);
        },
        int(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))));
  if (Failed > 0) throw EFailure(std::to_string(Failed) + " of " + std::to_string(Total) + " files failed");
  return ExitOk;
}

int CommandCandidates(const std::vector<std::string>& Args) {
  for (const std::string& Arg : Args)
    if (Arg == "--rank") return CommandRankedCandidates(Args);
  const TArguments A = ParseArguments(Args, {}, {});
  ExpectPositional(A, 1, "candidates");
  TLoadedFile Loaded;
  LoadFile(A.Positional[0], Loaded);
  // The texture's own pixel count, as the window and the ranking count it:
  // not that of its block storage.
  const TImageData& First = Loaded.Images.Get().front();
  const int64_t PixelCount = int64_t(ImageVisibleWidth(First)) * ImageVisibleHeight(First);
  std::ostringstream Out;
  for (const TResolution& R : ResolutionCandidates(PixelCount)) Out << R.Width << "x" << R.Height << "\n";
  std::cout << Out.str() << std::flush;
  return ExitOk;
}

int32_t ParseDimension(const std::string& Text, const char* What) {
  int64_t Value = -1;
  const char* End = Text.data() + Text.size();
  auto [Ptr, Ec] = std::from_chars(Text.data(), End, Value);
  if (Ec != std::errc() || Ptr != End || Value < 1 || Value > INT32_MAX)
    throw EUsage(std::string(What) + " must be a whole number from 1 to 2147483647, not \"" + Text + "\"");
  return int32_t(Value);
}

int CommandPatch(const std::vector<std::string>& Args) {
  const TArguments A = ParseArguments(Args, {}, {"-o"});
  ExpectPositional(A, 3, "patch");
  if (!A.HasOutput) throw EUsage("patch needs -o OUT");
  const std::string& In = A.Positional[0];
  const int32_t Width = ParseDimension(A.Positional[1], "WIDTH");
  const int32_t Height = ParseDimension(A.Positional[2], "HEIGHT");
  const std::string& Out = A.Output;

  const std::string Reason = OpenForReadingError(In);
  if (!Reason.empty()) throw EFailure("cannot open " + In + ": " + Reason);
  std::error_code Ec;
  if (!std::filesystem::is_regular_file(In, Ec)) throw EFailure("cannot open " + In + ": not a file");
  if (PathEntryExists(Out)) throw EFailure(Out + " exists");
  // Bytes 12 to 19 are the size only in a DDS header; in any other file the
  // patch would silently change pixels or structure.
  if (dynamic_cast<TDDSFileFormat*>(DetectReadableFormat(In)) == nullptr)
    throw EFailure(In + " is not a DDS texture");

  // The patched copy is written and loaded under a temporary name; only a
  // copy that loads is moved to OUT, and never over anything that appeared
  // there meanwhile.
  TFileDescription Description;
  try {
    TAtomicOutput Output(Out, rmCreateNew);
    if (!CopyFileContents(In, Output.TempName()))
      throw EFailure("cannot copy " + In + " to " + Out + ": " + std::strerror(errno));
    PatchDdsResolution(Output.TempName(), Width, Height);
    TLoadedFile Loaded;
    LoadFile(Output.TempName(), Loaded);
    Description.Format = Loaded.Format;
    for (const TImageData& Image : Loaded.Images.Get()) Description.Headers.push_back(HeaderOf(Image));
    Description.Layout.Format = Loaded.Format;
    ReadDdsLayout(Description.Layout);
    Output.Commit();
  } catch (const EFailure&) {
    throw;
  } catch (const std::exception& E) {
    throw EFailure(E.what());
  }
  PrintInfo(Out, Description, false);
  return ExitOk;
}

// "4G", "512M", "65536": bytes, with an optional binary suffix (and "B" or
// "iB" after it).
int64_t ParseMemorySize(const std::string& Text) {
  int64_t Value = -1;
  const char* First = Text.data();
  const char* End = First + Text.size();
  auto [Ptr, Ec] = std::from_chars(First, End, Value);
  std::string Suffix = UpperCase(std::string(Ptr, End));
  if (Suffix.size() >= 2 && Suffix.substr(Suffix.size() - 2) == "IB") Suffix.resize(Suffix.size() - 2);
  else if (Suffix.size() >= 2 && Suffix.back() == 'B') Suffix.pop_back();
  int Shift = -1;
  if (Suffix.empty() || Suffix == "B") Shift = 0;
  else if (Suffix == "K") Shift = 10;
  else if (Suffix == "M") Shift = 20;
  else if (Suffix == "G") Shift = 30;
  else if (Suffix == "T") Shift = 40;
  if (Ec != std::errc() || Ptr == First || Value < 1 || Shift < 0 || Value > (INT64_MAX >> Shift))
    throw EUsage("--limit-memory needs a size such as 512M or 4G, not \"" + Text + "\"");
  return Value << Shift;
}

int Run(std::vector<std::string> Args) {
  // One budget for everything the command holds at once.
  for (size_t I = 0; I < Args.size(); ++I) {
    if (Args[I] != "--limit-memory") continue;
    if (I + 1 >= Args.size()) throw EUsage("option --limit-memory needs a value");
    ReadBudget().MaxPixelMemory = ParseMemorySize(Args[I + 1]);
    Args.erase(Args.begin() + std::ptrdiff_t(I), Args.begin() + std::ptrdiff_t(I) + 2);
    break;
  }
  TMemoryBudgetScope Budget(ReadBudget().MaxPixelMemory);
  if (Args.empty()) throw EUsage("no command given");
  const std::string& Command = Args[0];
  const std::vector<std::string> Rest(Args.begin() + 1, Args.end());
  if (Command == "--help" || Command == "-h" || Command == "help") {
    PrintUsage();
    return ExitOk;
  }
  for (const std::string& A : Rest)
    if (A == "--help" || A == "-h") {
      PrintUsage();
      return ExitOk;
    }
  if (Command == "info") return CommandInfo(Rest);
  if (Command == "convert") return CommandConvert(Rest);
  if (Command == "candidates") return CommandCandidates(Rest);
  if (Command == "patch") return CommandPatch(Rest);
  if (Command == "fix") return CommandFix(Rest);
  throw EUsage("unknown command " + Command);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  try {
    return Run(Args);
  } catch (const std::invalid_argument& E) {  // usage errors of the repair commands
    std::cerr << "tavisker-cli: " << OneLine(E.what()) << "\n"
              << "Try 'tavisker-cli --help' for more information.\n";
    return ExitUsage;
  } catch (const EUsage& E) {
    std::cerr << "tavisker-cli: " << OneLine(E.what()) << "\n"
              << "Try 'tavisker-cli --help' for more information.\n";
    return ExitUsage;
  } catch (const std::exception& E) {
    std::cerr << "tavisker-cli: " << OneLine(E.what()) << "\n";
    return ExitFailure;
  }
}
