// tavisker-cli: the texture repair and inspection commands without a window,
// for scripts and for repairing many textures at once.
//
// Exit codes: 0 success, 1 failure (one line on stderr says why), 2 usage.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Imaging.h"
#include "ImagingDds.h"
#include "PlatformFiles.h"
#include "Repair.h"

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
    "  convert IN OUT [--first] [--format NAME] [--force]\n"
    "      Loads every subimage of IN (format detected from the content) and saves\n"
    "      them to OUT with the writer chosen by OUT's extension; a format that\n"
    "      holds one image per file writes OUT000.ext, OUT001.ext, ... --first\n"
    "      keeps only the first subimage; --format converts to the pixel format\n"
    "      with that display name (for example A8R8G8B8, R8G8B8, DXT1). Existing\n"
    "      outputs are refused unless --force is given; IN is never written.\n"
    "  candidates FILE\n"
    "      Prints the candidate resolutions for the pixel count (width x height)\n"
    "      of the file's first subimage, one WIDTHxHEIGHT per line in the order\n"
    "      the window steps through them; nothing when there are none.\n"
    "  patch FILE WIDTH HEIGHT -o OUT\n"
    "      Copies FILE to OUT (which must not exist), writes HEIGHT at byte 12 and\n"
    "      WIDTH at byte 16 as 32-bit little-endian numbers, changes no other\n"
    "      byte, then loads OUT and prints its info. FILE is never written.\n"
    "  --help\n"
    "      Shows this text.\n"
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

void PrintUsage() { std::cout << UsageText << FormatsText() << std::flush; }

class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One line for stderr: library messages can carry line breaks.
std::string OneLine(std::string Text) {
  for (char& C : Text)
    if (C == '\n' || C == '\r') C = ' ';
  return Text;
}

struct TArguments {
  std::vector<std::string> Positional;
  std::vector<std::string> Flags;  // given flags without values
  std::string Format;              // --format NAME
  std::string Output;              // -o OUT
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
  TDynImageDataArray Images;
  int32_t MipMaps = 1, Depth = 1, ArraySize = 1;
  bool CubeMap = false, Volume = false, Srgb = false;
  std::string DxgiFormat;  // empty for legacy headers
  bool IsDds = false;

  TLoadedFile() = default;
  TLoadedFile(const TLoadedFile&) = delete;
  TLoadedFile& operator=(const TLoadedFile&) = delete;
  ~TLoadedFile() { DisposeImageDataArray(Images); }
};

void LoadFile(const std::string& FileName, TLoadedFile& Loaded) {
  std::error_code Ec;
  if (!std::filesystem::is_regular_file(FileName, Ec)) throw EFailure("cannot open " + FileName);
  const std::string Ext = DetectFileFormat(FileName);
  if (Ext.empty()) throw EFailure("unrecognised image format: " + FileName);
  Loaded.Format = FileFormatByExtension(Ext);
  if (Loaded.Format == nullptr) throw EFailure("unrecognised image format: " + FileName);
  try {
    if (!Loaded.Format->LoadFromFile(FileName, Loaded.Images, false))
      throw EFailure("cannot load " + FileName + " as " + Loaded.Format->Name());
  } catch (const EImagingError& E) {
    throw EFailure(E.what());
  }
  const auto* Dds = dynamic_cast<TDDSFileFormat*>(Loaded.Format);
  Loaded.IsDds = Dds != nullptr;
  if (Loaded.IsDds) {
    Loaded.ArraySize = Dds->LoadedArraySize();
    Loaded.Srgb = Dds->LoadedSrgb();
    if (Dds->LoadedDxgiFormat() != 0) Loaded.DxgiFormat = imaging::DxgiFormatName(Dds->LoadedDxgiFormat());
    Loaded.CubeMap = GetOptionValue(OptionDDSLoadedCubeMap) != 0;
    Loaded.Volume = GetOptionValue(OptionDDSLoadedVolume) != 0;
    Loaded.MipMaps = GetOptionValue(OptionDDSLoadedMipMapCount);
    Loaded.Depth = GetOptionValue(OptionDDSLoadedDepth);
  }
}

std::string FirstExtension(const TImageFileFormat& Format) {
  return Format.Extensions().empty() ? std::string() : Format.Extensions().front();
}

std::string JsonString(const std::string& S) {
  std::string R = "\"";
  for (unsigned char C : S) {
    switch (C) {
      case '"': R += "\\\""; break;
      case '\\': R += "\\\\"; break;
      case '\n': R += "\\n"; break;
      case '\r': R += "\\r"; break;
      case '\t': R += "\\t"; break;
      default:
        if (C < 0x20) {
          char Buf[8];
          std::snprintf(Buf, sizeof Buf, "\\u%04x", C);
          R += Buf;
        } else {
          R += char(C);
        }
    }
  }
  return R + "\"";
}

void PrintInfo(const std::string& FileName, const TLoadedFile& Loaded, bool Json) {
  std::ostringstream Out;
  const std::string Ext = FirstExtension(*Loaded.Format);
  if (Json) {
    Out << "{\"file\":" << JsonString(FileName) << ",\"format\":" << JsonString(Ext)
        << ",\"formatName\":" << JsonString(Loaded.Format->Name()) << ",\"images\":[";
    for (size_t I = 0; I < Loaded.Images.size(); ++I) {
      const TImageData& Image = Loaded.Images[I];
      if (I > 0) Out << ",";
      Out << "{\"width\":" << Image.Width << ",\"height\":" << Image.Height
          << ",\"format\":" << JsonString(FormatDisplayName(Image.Format)) << "}";
    }
    Out << "]";
    if (Loaded.IsDds)
      Out << ",\"mipmaps\":" << Loaded.MipMaps << ",\"cubemap\":" << (Loaded.CubeMap ? "true" : "false")
          << ",\"volume\":" << (Loaded.Volume ? "true" : "false") << ",\"depth\":" << Loaded.Depth
          << ",\"arraySize\":" << Loaded.ArraySize
          << ",\"dxgiFormat\":" << (Loaded.DxgiFormat.empty() ? "null" : JsonString(Loaded.DxgiFormat))
          << ",\"srgb\":" << (Loaded.Srgb ? "true" : "false");
    Out << "}\n";
  } else {
    Out << "File: " << FileName << "\n";
    Out << "Format: " << Ext << " (" << Loaded.Format->Name() << ")\n";
    Out << "Images: " << Loaded.Images.size() << "\n";
    for (size_t I = 0; I < Loaded.Images.size(); ++I) {
      const TImageData& Image = Loaded.Images[I];
      Out << "  " << I << ": " << Image.Width << "x" << Image.Height << " " << FormatDisplayName(Image.Format)
          << "\n";
    }
    if (Loaded.IsDds) {
      Out << "Mipmaps: " << Loaded.MipMaps << "\n";
      Out << "Cube map: " << (Loaded.CubeMap ? "yes" : "no") << "\n";
      Out << "Volume: " << (Loaded.Volume ? "yes" : "no") << "\n";
      Out << "Depth: " << Loaded.Depth << "\n";
    }
  }
  std::cout << Out.str() << std::flush;
}

int CommandInfo(const std::vector<std::string>& Args) {
  const TArguments A = ParseArguments(Args, {"--json"}, {});
  ExpectPositional(A, 1, "info");
  TLoadedFile Loaded;
  LoadFile(A.Positional[0], Loaded);
  PrintInfo(A.Positional[0], Loaded, A.Has("--json"));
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

bool SameFile(const std::string& A, const std::string& B) {
  std::error_code Ec;
  return std::filesystem::exists(A, Ec) && std::filesystem::exists(B, Ec) &&
         std::filesystem::equivalent(A, B, Ec);
}

int CommandConvert(const std::vector<std::string>& Args) {
  const TArguments A = ParseArguments(Args, {"--first", "--force"}, {"--format"});
  ExpectPositional(A, 2, "convert");
  const std::string& In = A.Positional[0];
  const std::string& Out = A.Positional[1];
  TImageFormat Target = ifUnknown;
  if (A.HasFormat) {
    Target = FormatByDisplayName(A.Format);
    if (Target == ifUnknown) throw EUsage("unknown pixel format " + A.Format);
  }
  TImageFileFormat* Writer = FileFormatByFileName(Out);
  if (Writer == nullptr || !Writer->CanSave()) throw EFailure("no writer for the file name " + Out);

  TLoadedFile Loaded;
  LoadFile(In, Loaded);
  if (A.Has("--first"))
    while (Loaded.Images.size() > 1) {
      DisposeImageData(Loaded.Images.back());
      Loaded.Images.pop_back();
    }
  try {
    if (Target != ifUnknown)
      for (TImageData& Image : Loaded.Images) ConvertImageData(Image, Target);
  } catch (const EImagingError& E) {
    throw EFailure(E.what());
  }

  // The names the library will write: one file, or one per subimage with a
  // three-digit index before the extension.
  std::vector<std::string> Targets;
  if (Writer->IsMultiImageFormat() || Loaded.Images.size() == 1) {
    Targets.push_back(Out);
  } else {
    const std::string Ext = ExtractFileExt(Out);
    const std::string Base = Out.substr(0, Out.size() - Ext.size());
    for (size_t I = 0; I < Loaded.Images.size(); ++I) {
      char Index[24];
      std::snprintf(Index, sizeof Index, "%03zu", I);
      Targets.push_back(Base + Index + Ext);
    }
  }
  for (const std::string& T : Targets) {
    if (SameFile(T, In)) throw EFailure("refusing to overwrite the input file " + In);
    std::error_code Ec;
    if (!A.Has("--force") && std::filesystem::exists(T, Ec))
      throw EFailure(T + " exists (use --force to overwrite)");
  }

  try {
    if (!SaveImageArrayToFile(Out, Loaded.Images)) throw EFailure("cannot save " + Out);
  } catch (const EImagingError& E) {
    throw EFailure(E.what());
  }
  return ExitOk;
}

int CommandCandidates(const std::vector<std::string>& Args) {
  const TArguments A = ParseArguments(Args, {}, {});
  ExpectPositional(A, 1, "candidates");
  TLoadedFile Loaded;
  LoadFile(A.Positional[0], Loaded);
  const TImageData& First = Loaded.Images.front();
  const int64_t PixelCount = int64_t(First.Width) * First.Height;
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

  std::error_code Ec;
  if (!std::filesystem::is_regular_file(In, Ec)) throw EFailure("cannot open " + In);
  if (std::filesystem::exists(Out, Ec)) throw EFailure(Out + " exists");
  if (!CopyFileExclusive(In, Out)) throw EFailure("cannot copy " + In + " to " + Out);
  try {
    PatchDdsResolution(Out, Width, Height);
  } catch (const std::exception& E) {
    throw EFailure(E.what());
  }
  TLoadedFile Loaded;
  LoadFile(Out, Loaded);
  PrintInfo(Out, Loaded, false);
  return ExitOk;
}

int Run(const std::vector<std::string>& Args) {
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
  throw EUsage("unknown command " + Command);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  try {
    return Run(Args);
  } catch (const EUsage& E) {
    std::cerr << "tavisker-cli: " << OneLine(E.what()) << "\n"
              << "Try 'tavisker-cli --help' for more information.\n";
    return ExitUsage;
  } catch (const std::exception& E) {
    std::cerr << "tavisker-cli: " << OneLine(E.what()) << "\n";
    return ExitFailure;
  }
}
