// convert IN OUT, and the options both forms of convert share.
#include "Convert.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include <filesystem>
#include <memory>

#include "Arguments.h"
#include "Commands.h"
#include "Dds.h"
#include "Loading.h"
#include "MipMaps.h"
#include "NamedOptions.h"
#include "Pixels.h"

using namespace imaging;

namespace {

bool SameFile(const std::string& A, const std::string& B) {
  std::error_code Ec;
  return std::filesystem::exists(A, Ec) && std::filesystem::exists(B, Ec) &&
         std::filesystem::equivalent(A, B, Ec);
}

// A DDS written from a DDS keeps its layout (cube faces, volume depth,
// mipmap levels) unless --option sets it; whatever the writer would not keep
// is refused rather than dropped.
void CarryDdsLayout(TImagingContext& Context, const TDDSFileFormat& Writer, TLoadedFile& Loaded, bool MipMaps,
                    const std::string& Out) {
  const TDynImageDataArray& Images = Loaded.Images.Get();
  TFileLayout& L = Loaded.Layout;
  const bool CarryLayout = L.IsDds && Images.size() > 1;
  if (MipMaps) {
    L.CubeMap = L.Volume = false;
    L.Depth = 1;
  }
  // An option the command line set to other than its default stays as set.
  const TOptionValues Defaults = TImagingContext().Options;
  auto Carry = [&](int32_t Id, int32_t Value) {
    if (Context.Option(Id) == Defaults.Get(Id)) Context.SetOption(Id, Value);
  };
  Carry(OptionDDSSaveCubeMap, CarryLayout && L.CubeMap ? -1 : 0);
  Carry(OptionDDSSaveVolume, CarryLayout && L.Volume ? -1 : 0);
  if (MipMaps)
    Context.SetOption(OptionDDSSaveMipMapCount, int32_t(Images.size()));
  else
    Carry(OptionDDSSaveMipMapCount, CarryLayout ? L.MipMaps : 1);
  Carry(OptionDDSSaveDepth, CarryLayout ? L.Depth : 1);
  // A texture array stays one, unless --option dds.arraysize says otherwise.
  if (CarryLayout && !MipMaps && L.ArraySize > 1 && Context.Option(OptionDDSSaveArraySize) == 1)
    Context.SetOption(OptionDDSSaveArraySize, L.ArraySize);
  const TImageData& First = Images.front();
  // A texture the game reads as sRGB stays sRGB: its pixels are written as
  // they are, under the sRGB form of their format, unless a DXGI format was
  // asked for.
  if (L.IsDds && L.Srgb && Context.Option(OptionDDSSaveDxgiFormat) <= 0) {
    const bool OneFormat = std::all_of(Images.begin(), Images.end(),
                                       [&](const TImageData& I) { return I.Format == First.Format; });
    const uint32_t Srgb = OneFormat ? DdsSrgbFormatStoring(First.Format) : 0;
    if (Srgb == 0)
      throw EFailure("cannot save " + Out + ": " + FormatDisplayName(First.Format) +
                     " has no sRGB form in DDS; the input is sRGB (use --format to choose one)");
    Context.SetOption(OptionDDSSaveDxgiFormat, int32_t(Srgb));
  }
  const int64_t Kept = Writer.SavedImageCount(Context, int64_t(Images.size()), ImageVisibleWidth(First),
                                              ImageVisibleHeight(First));
  if (Kept != int64_t(Images.size()))
    throw EFailure("cannot save " + Out + ": a DDS file of this layout holds " + std::to_string(Kept) + " of the " +
                   std::to_string(Images.size()) + " images (use --first to save only the first)");
}

// Every name --format takes: the pixel formats, then the DDS writer's DXGI
// formats.
std::string FormatNamesList() {
  std::string Names;
  for (int32_t F = 0; F <= kImageFormatMax; ++F)
    if (FormatInfoTable()[F] != nullptr && F != ifDefault) Names += FormatDisplayName(TImageFormat(F)) + ", ";
  for (const std::string& N : DdsWriteFormatNames()) Names += N + ", ";
  return Names.substr(0, Names.size() - 2);
}

TConvertSettings SettingsOf(const TConvertArguments& A, TMemoryBudget& Budget) {
  TConvertSettings S;
  S.First = A.First;
  S.MipMaps = A.MipMaps;
  S.Force = A.Force;
  S.Budget = &Budget;
  S.Options = TImagingContext().Options;
  for (const std::string& Option : A.Options) ApplyNamedOption(S.Options, Option);
  if (A.HasFormat) {
    // Pixel formats by their display names first, as always; then the DXGI
    // formats the DDS writer encodes into (BC7, BC6H, ..._SRGB).
    S.Target = PixelFormatNamed(A.Format);
    if (S.Target == ifUnknown) {
      const uint32_t Dxgi = DdsWriteFormatNamed(A.Format);
      if (Dxgi == 0) throw EUsage("unknown format " + A.Format + "; valid names: " + FormatNamesList());
      S.Options.Put(OptionDDSSaveDxgiFormat, int32_t(Dxgi));
      S.DdsOnly = true;
    }
  }
  return S;
}

bool IsDdsWriter(const TImageFileFormat* Writer) { return dynamic_cast<const TDDSFileFormat*>(Writer) != nullptr; }

int RunConvert(const TConvertArguments& A, TMemoryBudget& Budget) {
  const TConvertSettings Settings = SettingsOf(A, Budget);
  if (A.HasDirectory) return RunBatchConvert(A, Settings);
  const TInputOptions& In = A.Sources;
  if (!A.To.empty() || In.Recursive || A.Jobs != 0 || In.HasList() || In.HasShard() || A.JsonLines ||
      A.SkipExisting)
    throw EUsage("--to, -r, --jobs, --files-from, --shard, --jsonl and --skip-existing go with -d OUTDIR");
  if (In.Arguments.size() != 2) throw EUsage("convert expects 2 arguments");
  if (A.MipMaps && !IsDdsWriter(FileFormatByFileName(In.Arguments[1])))
    throw EUsage("--mipmaps needs a DDS output");
  ConvertFile(In.Arguments[0], In.Arguments[1], Settings);
  return ExitOk;
}

TCommandRun DeclareConvert(CLI::App& Parser) {
  auto A = std::make_shared<TConvertArguments>();
  Parser.add_option("IN", A->Sources.Arguments, "The input files (folders too with -r), then OUT without -d.");
  Parser.add_flag("--first", A->First, "Reads and keeps only the first subimage.");
  Parser.add_flag("--mipmaps", A->MipMaps,
                  "Writes the first subimage with its whole mipmap chain, each level filtered from the one above "
                  "(DDS output only; see dds.mipfilter).");
  CLI::Option* Format = Parser.add_option(
      "--format", A->Format,
      "Converts to the pixel format with this display name (A8R8G8B8, R8G8B8, DXT1, ...), or for DDS output writes "
      "the DXGI format with this name (BC1..BC7, BC1_SRGB..BC7_SRGB, BC4_SNORM, BC5_SNORM, BC6H, BC6H_SF16, "
      "R8G8B8A8_UNORM, R8G8B8A8_UNORM_SRGB, ...).");
  Format->type_name("NAME");
  Parser.add_flag("--force", A->Force, "Replaces existing outputs (never IN).");
  Parser.add_option("--option", A->Options, "Sets a library option by name (listed above); may be given again.")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);
  CLI::Option* Directory =
      Parser.add_option("-d", A->Directory, "Converts every IN into this folder as NAME.EXT.")->type_name("OUTDIR");
  Parser.add_option("--to", A->To, "The extension, and so the writer, of the outputs with -d.")->type_name("EXT");
  Parser.add_flag("-r", A->Sources.Recursive,
                  "Converts the files in folders given as IN, sub-folders kept (with -d).");
  Parser.add_option("--jobs", A->Jobs, "Files converted at once with -d (default: one per core).")
      ->type_name("N")
      ->check(CLI::Range(1u, 4096u).description(""));
  DeclareInputOptions(Parser, A->Sources);
  Parser.add_flag("--jsonl", A->JsonLines, "Prints one JSON object a line for each input as it is done (with -d).");
  Parser.add_flag("--skip-existing", A->SkipExisting,
                  "Passes over an input whose outputs exist and are not older than it (with -d).");
  return [A, Format, Directory](TMemoryBudget& Budget) {
    A->HasFormat = Format->count() > 0;
    A->HasDirectory = Directory->count() > 0;
    return RunConvert(*A, Budget);
  };
}

// How the levels of --mipmaps are filtered: the DDS options, and in linear
// light when the format written is sRGB (an sRGB input stays sRGB unless a
// DXGI format says otherwise).
TMipMapSettings MipMapSettingsOf(const TImagingContext& Context, bool SrgbInput) {
  auto Get = [&](int32_t Id, int32_t Default) {
    const int32_t V = Context.Option(Id);
    return V == OptionUnknownValue ? Default : V;
  };
  TMipMapSettings M;
  M.Filter = Get(OptionDDSMipFilter, 0) == mfKaiser ? mfKaiser : mfBox;
  M.AlphaCoverage = Get(OptionDDSMipAlphaCoverage, -1);
  M.NormalMap = Get(OptionDDSMipNormalMap, 0) != 0;
  const int32_t Dxgi = Get(OptionDDSSaveDxgiFormat, 0);
  M.Srgb = Dxgi > 0 ? DxgiFormatIsSrgb(uint32_t(Dxgi)) : SrgbInput;
  return M;
}

}  // namespace

std::vector<std::string> ConvertFile(const std::string& In, const std::string& Out, const TConvertSettings& S) {
  const TImageFileFormat* Writer = FileFormatByFileName(Out);
  if (Writer == nullptr || !Writer->CanSave()) throw EFailure("no writer for the file name " + Out);
  const auto* DdsWriter = dynamic_cast<const TDDSFileFormat*>(Writer);
  if (S.MipMaps && DdsWriter == nullptr) throw EFailure("--mipmaps needs a DDS output, not " + Out);
  if (S.DdsOnly && DdsWriter == nullptr) throw EFailure("a DXGI --format needs a DDS output, not " + Out);

  TImagingContext Context = FileContext(S.Options, S.Budget);
  // The levels below the first are never decoded when they would be dropped.
  const bool OnlyFirst = S.First || S.MipMaps;
  TLoadedFile Loaded;
  LoadFile(Context, In, Loaded, OnlyFirst);
  TDynImageDataArray& Images = Loaded.Images.Get();
  if (OnlyFirst)
    while (Images.size() > 1) {
      DisposeImageData(Images.back());
      Images.pop_back();
    }
  try {
    // Outside a load or save a conversion reduces colours with the mask in
    // force on the thread: the command's.
    const int32_t Mask = Context.Option(OptionQuantizeMask);
    TQuantizeMaskScope MaskScope(Mask == OptionUnknownValue ? QuantizeMaskOption() : Mask);
    // Halving before the format change keeps the levels' averages exact.
    if (S.MipMaps) BuildMipMapChain(Images, MipMapSettingsOf(Context, Loaded.Layout.IsDds && Loaded.Layout.Srgb));
    if (S.Target != ifUnknown)
      for (TImageData& Image : Images) ConvertImageData(Image, S.Target);
  } catch (const EImagingError& E) {
    throw EFailure(E.what());
  }

  std::vector<std::string> Outputs = Writer->OutputFileNames(Out, int32_t(Images.size()));
  for (const std::string& T : Outputs) {
    if (SameFile(T, In)) throw EFailure("refusing to overwrite the input file " + In);
    // An entry of any kind counts, a dangling link included: writing
    // through it would create a file somewhere else.
    if (!S.Force && PathEntryExists(T)) throw EFailure(T + " exists (use --force to overwrite)");
  }
  if (DdsWriter != nullptr) CarryDdsLayout(Context, *DdsWriter, Loaded, S.MipMaps, Out);

  try {
    if (!SaveImageArrayToFile(Context, Out, Images, false, S.Force ? rmReplace : rmCreateNew))
      throw EFailure("cannot save " + Out);
  } catch (const EImagingError& E) {
    throw EFailure(E.what());
  }
  return Outputs;
}

const TCommand ConvertCommand = {
    "convert",
    "convert IN OUT [--first] [--mipmaps] [--format NAME] [--force] [--option NAME=VALUE]...\n"
    "convert IN... -d OUTDIR --to EXT [-r] [--files-from LIST [--null]] [--shard K/N] [--skip-existing] [--jsonl] "
    "[--jobs N] [--first] [--mipmaps] [--format NAME] [--force] [--option NAME=VALUE]...",
    "Loads every subimage of IN (format detected from the content) and saves them to OUT with the writer chosen "
    "by OUT's extension; a format that holds one image per file writes OUT000.ext, OUT001.ext, ... --first reads "
    "and keeps only the first subimage; --mipmaps (DDS output) writes the first subimage with its whole mipmap "
    "chain down to 1x1, each level half the one above rounded down, filtered from it (dds.mipfilter: box, the "
    "average of the texels covered, or kaiser, sharper) with colour weighted by alpha, in linear light when the "
    "format written is sRGB; --format converts to the pixel format with that display name (for example A8R8G8B8, "
    "R8G8B8, DXT1) or, for DDS output, writes the DXGI format with the name info shows (BC1..BC7, "
    "BC1_SRGB..BC7_SRGB, BC4_SNORM, BC5_SNORM, BC6H, BC6H_SF16, R8G8B8A8_UNORM, R8G8B8A8_UNORM_SRGB, ...; an "
    "unknown name lists them all), with a DX10 header where no legacy header describes it. A picture the format "
    "cannot hold is refused and nothing is written. Existing outputs are refused unless --force is given; IN is "
    "never written.\n\n"
    "With -d, converts every IN into OUTDIR as NAME.EXT, on every core (--jobs N: N files at once); -r walks "
    "folders (their sub-folders are kept under OUTDIR). A file that fails is named on stderr and the rest go on; "
    "the exit status is 1 when any failed. Inputs that would write the same name (numbered outputs included) are "
    "refused before anything is written, with or without --force. A terminal shows a progress line. The files "
    "being converted at once share the --limit-memory of the command: a file that does not fit beside what the "
    "others hold at that moment fails with the memory message (--jobs 1 converts one file at a time).\n\n"
    "For many machines: --files-from LIST adds the names in LIST (one a line, - for standard input; with --null "
    "separated by NUL bytes, as find -print0 writes them) to the INs. --shard K/N converts only the inputs whose "
    "place in the byte-wise sorted list of all inputs is K modulo N, K counted from 0, so that N processes given "
    "the same inputs share them out without talking to each other; inputs that would write the same name are "
    "refused alike in every share. --skip-existing passes over an input whose outputs exist and are not older "
    "than it (an output only ever appears complete), so a run stopped part-way goes on where it stopped. --jsonl "
    "prints on stdout one line of JSON for each input as it is done: input, status (ok, failed or skipped), "
    "outputs, reason. SIGINT or SIGTERM lets the files being converted finish, starts no more and ends the "
    "process by that signal.\n\n"
    "--option sets a library option by name for the whole run:",
    NamedOptionsHelp,
    DeclareConvert,
};
