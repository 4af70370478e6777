// convert IN OUT, and the options both forms of convert share.
#include "Convert.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <memory>

#include "Arguments.h"
#include "Commands.h"
#include "Dds.h"
#include "Loading.h"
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
  const TImageData& First = Images.front();
  const int64_t Kept = Writer.SavedImageCount(Context, int64_t(Images.size()), ImageVisibleWidth(First),
                                              ImageVisibleHeight(First));
  if (Kept != int64_t(Images.size()))
    throw EFailure("cannot save " + Out + ": a DDS file of this layout holds " + std::to_string(Kept) + " of the " +
                   std::to_string(Images.size()) + " images (use --first to save only the first)");
}

TConvertSettings SettingsOf(const TConvertArguments& A, TMemoryBudget& Budget) {
  TConvertSettings S;
  S.First = A.First;
  S.MipMaps = A.MipMaps;
  S.Force = A.Force;
  S.Budget = &Budget;
  if (A.HasFormat) {
    S.Target = PixelFormatNamed(A.Format);
    if (S.Target == ifUnknown) throw EUsage("unknown pixel format " + A.Format);
  }
  S.Options = TImagingContext().Options;
  for (const std::string& Option : A.Options) ApplyNamedOption(S.Options, Option);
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
                  "Writes the first subimage with its whole mipmap chain, each level the 2x2 average of the one "
                  "above (DDS output only).");
  CLI::Option* Format = Parser.add_option(
      "--format", A->Format, "Converts to the pixel format with this display name (A8R8G8B8, R8G8B8, DXT1, ...).");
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

}  // namespace

std::vector<std::string> ConvertFile(const std::string& In, const std::string& Out, const TConvertSettings& S) {
  const TImageFileFormat* Writer = FileFormatByFileName(Out);
  if (Writer == nullptr || !Writer->CanSave()) throw EFailure("no writer for the file name " + Out);
  const auto* DdsWriter = dynamic_cast<const TDDSFileFormat*>(Writer);
  if (S.MipMaps && DdsWriter == nullptr) throw EFailure("--mipmaps needs a DDS output, not " + Out);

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
    if (S.MipMaps) BuildMipMapChain(Images);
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
    "chain, each level the 2x2 average of the one above; --format converts to the pixel format with that display "
    "name (for example A8R8G8B8, R8G8B8, DXT1). Existing outputs are refused unless --force is given; IN is never "
    "written.\n\n"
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
