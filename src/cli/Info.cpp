// info FILE... [--json | --jsonl], and the batch options
#include "Info.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <sstream>

#include "Arguments.h"
#include "Commands.h"
#include "Inputs.h"
#include "Json.h"
#include "Workers.h"

using namespace imaging;

namespace {

// The parsed values of one info run: DeclareInfo binds the parser's options to these fields, and
// RunInfo reads them after parsing. Jobs stays 0 unless --jobs is given, and WorkerCount gets it
// as it is.
struct TInfoArguments {
  TInputOptions Sources;
  bool Json = false, JsonLines = false;
  unsigned Jobs = 0;
};

// From the headers alone when the format can tell them without decoding.
TFileDescription DescribeFile(TImagingContext& Context, const std::string& FileName) {
  // Format comes from the file's content; DetectReadableFormat raises EFailure before anything is
  // read when the file cannot be opened or its format is unknown.
  TFileDescription Description;
  Description.Format = DetectReadableFormat(FileName);
  try {
    // A false result means the headers alone were not enough, so control falls through to a full
    // load; an imaging error from the header read becomes EFailure, the error type the job
    // reports.
    if (Description.Format->LoadHeadersFromFile(Context, FileName, Description.Headers)) {
      Description.Layout = LayoutOf(*Description.Format, Context.Info);
      return Description;
    }
  } catch (const EImagingError& E) {
    throw EFailure(E.what());
  }
  // The full load goes through the same Context, so its memory counts against the same budget, and
  // its images are described by their visible size.
  TLoadedFile Loaded;
  LoadFile(Context, FileName, Loaded);
  return DescribeLoaded(Loaded);
}

std::string FirstExtension(const TImageFileFormat& Format) {
  return Format.Extensions().empty() ? std::string() : Format.Extensions().front();
}

bool IsImageName(const std::string& Name) { return FileFormatByFileName(Name) != nullptr; }

// Runs on a worker for one file; every exception, from a missing file to a failed decode, is
// caught here and becomes that file's failed result instead of leaving the job.
TJobResult DescribeJob(const std::string& File, const TInfoArguments& A, TMemoryBudget& Budget) {
  TJobResult R;
  try {
    // Each job has a context of its own, sharing only the budget with the other workers.
    TImagingContext Context;
    Context.Budget = &Budget;
    const TFileDescription Description = DescribeFile(Context, File);
    R.Ok = true;
    // With --jsonl the result is a JSON line; otherwise it is the text or the --json line, marked
    // as text.
    if (A.JsonLines) {
      TJson J = FileReport(File, TFileStatus::Ok, {}, "");
      InfoJson(J.Key("info"), File, Description);
      R.Json = J.End().Line();
    } else {
      R.Line = InfoText(File, Description, A.Json);
      R.Text = true;
    }
  } catch (const std::exception& E) {
    // Most messages name the file already; the others get its name, which
    // among many files is the first thing to know.
    const std::string Message = WithoutLineBreaks(E.what());
    // For File a.dds and message "bad header" the line is "tavisker-cli: a.dds: bad header"; for
    // "cannot open a.dds: ..." no second name is added.
    R.Line = "tavisker-cli: " + (Message.find(File) == std::string::npos ? File + ": " : "") + Message;
    // The failure is kept both as text and as a JSON line whose info is null.
    R.Json = FileReport(File, TFileStatus::Failed, {}, Message).Key("info").Null().End().Line();
  }
  return R;
}

int RunInfo(const TInfoArguments& A, TMemoryBudget& Budget) {
  // Usage is checked before any list is read or folder walked.
  if (A.Sources.Arguments.empty() && !A.Sources.HasList()) throw EUsage("info needs a FILE or --files-from LIST");
  if (A.Json && A.JsonLines) throw EUsage("info takes --json or --jsonl, not both");
  // Without --shard the default share of one takes every file; a malformed K/N fails here, before
  // the inputs are gathered.
  const TShard Shard = A.Sources.HasShard() ? ParseShard(A.Sources.ShardText) : TShard{};
  const std::vector<TInputFile> Inputs = GatherInputs(A.Sources, IsImageName);
  if (Inputs.empty()) throw EFailure("no image files to describe");
  std::vector<std::string> All, Files;
  for (const TInputFile& In : Inputs) All.push_back(In.Path);
  // ShardPositions gives positions in the order of All, so the files are described in the order
  // given even though the share is picked from the sorted list.
  for (size_t I : ShardPositions(All, Shard)) Files.push_back(All[I]);
  const size_t Failed = RunJobs(
      Files, [&](size_t I) { return DescribeJob(Files[I], A, Budget); }, Budget,
      TJobOptions{WorkerCount(A.Jobs), A.JsonLines});
  return Failed == 0 ? ExitOk : ExitFailure;
}

TCommandRun DeclareInfo(CLI::App& Parser) {
  // Shared so that the returned runner keeps the fields alive after DeclareInfo returns; the
  // parser writes into them by reference when it parses.
  auto A = std::make_shared<TInfoArguments>();
  Parser.add_option("FILE", A->Sources.Arguments, "The files to describe (folders too with -r).");
  Parser.add_flag("--json", A->Json, "Prints one JSON object a line instead of the text.");
  Parser.add_flag("-r", A->Sources.Recursive, "Describes the image files in folders given as FILE and below.");
  Parser.add_option("--jobs", A->Jobs, "Files read at once (default: one per core).")
      ->type_name("N")
      ->check(CLI::Range(1u, 4096u).description(""));
  DeclareInputOptions(Parser, A->Sources);
  Parser.add_flag("--jsonl", A->JsonLines,
                  "Prints one JSON object a line for each file as it is done, with the --json object as info.");
  return [A](TMemoryBudget& Budget) { return RunInfo(*A, Budget); };
}

}  // namespace

TFileDescription DescribeLoaded(const TLoadedFile& Loaded) {
  TFileDescription Description;
  Description.Format = Loaded.Format;
  for (const TImageData& Image : Loaded.Images.Get())
    Description.Headers.push_back({ImageVisibleWidth(Image), ImageVisibleHeight(Image), Image.Format});
  Description.Layout = Loaded.Layout;
  return Description;
}

// Opens the object and leaves it to the last End; the images array is closed by the End after the
// loop.
void InfoJson(TJson& J, const std::string& FileName, const TFileDescription& Description) {
  const TImageFileFormat& Format = *Description.Format;
  const TFileLayout& Layout = Description.Layout;
  J.Object().Key("file").String(FileName).Key("format").String(FirstExtension(Format));
  J.Key("formatName").String(Format.Name()).Key("images").Array();
  for (const TImageHeader& Image : Description.Headers)
    J.Object()
        .Key("width").Integer(Image.Width)
        .Key("height").Integer(Image.Height)
        .Key("format").String(FormatDisplayName(Image.Format))
        .End();
  J.End();
  // The layout keys appear only for DDS, so other formats give an object without them.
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
  J.End();
}

// The text shows fewer DDS fields than the JSON: array size, DXGI format and sRGB appear only in
// JSON.
std::string InfoText(const std::string& FileName, const TFileDescription& Description, bool Json) {
  if (Json) {
    TJson J;
    InfoJson(J, FileName, Description);
    return J.Line();
  }
  std::ostringstream Out;
  const TImageFileFormat& Format = *Description.Format;
  const TFileLayout& Layout = Description.Layout;
  Out << "File: " << EscapeControlCharacters(FileName) << "\n";
  Out << "Format: " << FirstExtension(Format) << " (" << Format.Name() << ")\n";
  Out << "Images: " << Description.Headers.size() << "\n";
  for (size_t I = 0; I < Description.Headers.size(); ++I) {
    const TImageHeader& Image = Description.Headers[I];
    Out << "  " << I << ": " << Image.Width << "x" << Image.Height << " " << FormatDisplayName(Image.Format) << "\n";
  }
  if (Layout.IsDds) {
    Out << "Mipmaps: " << Layout.MipMaps << "\n";
    Out << "Cube map: " << (Layout.CubeMap ? "yes" : "no") << "\n";
    Out << "Volume: " << (Layout.Volume ? "yes" : "no") << "\n";
    Out << "Depth: " << Layout.Depth << "\n";
  }
  return Out.str();
}

void PrintInfo(const std::string& FileName, const TFileDescription& Description, bool Json) {
  std::cout << InfoText(FileName, Description, Json) << std::flush;
}

const TCommand InfoCommand = {
    "info",
    "info FILE... [--json | --jsonl] [-r] [--files-from LIST [--null]] [--shard K/N] [--jobs N]",
    "Shows the detected file format (first extension and name), the number of subimages and each one's width, "
    "height and pixel format; for DDS also the mipmap count, cube map / volume and depth. --json prints one JSON "
    "object a file with the keys file, format, formatName, images (width, height, format) and, for DDS, mipmaps, "
    "cubemap, volume, depth, arraySize, dxgiFormat (the DXGI name of a DX10 texture, else null) and srgb. Several "
    "files are read at once (--jobs N: N at once) and described in the order given; exit status 1 when any "
    "failed.\n\n"
    "For many machines: --files-from LIST adds the names in LIST (one a line, - for standard input; with --null "
    "separated by NUL bytes, as find -print0 writes them) to the FILEs; --shard K/N describes only the files "
    "whose place in the byte-wise sorted list of all files is K modulo N, K counted from 0. --jsonl prints one "
    "line of JSON for each file as it is done: input, status (ok or failed), outputs (none), reason, and info, "
    "the object --json prints (null when the file failed).",
    nullptr,
    DeclareInfo,
};
