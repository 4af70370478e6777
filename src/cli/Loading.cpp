/*
 * Reads an input file for a command. DetectReadableFormat checks that the file can be opened and
 * is a regular file, then finds its format by content. LoadFile loads the images through the
 * caller's context and reports what the load warned about. LayoutOf copies the DDS layout from the
 * context's load info. The strict setting is one global read by every load.
 */
#include "Loading.h"

#include <filesystem>
#include <iostream>
#include <mutex>
#include <vector>

#include "Arguments.h"
#include "Dds.h"

using namespace imaging;

TImagingContext FileContext(const TOptionValues& Options, TMemoryBudget* Budget) {
  TImagingContext Context;
  Context.Options = Options;
  Context.Budget = Budget;
  return Context;
}

const TImageFileFormat* DetectReadableFormat(const std::string& FileName) {
  std::error_code Ec;
  const std::string Reason = OpenForReadingError(FileName);
  if (!Reason.empty()) throw EFailure("cannot open " + FileName + ": " + Reason);
  // A failed check counts as not a file.
  if (!std::filesystem::is_regular_file(FileName, Ec)) throw EFailure("cannot open " + FileName + ": not a file");
  const std::string Ext = DetectFileFormat(FileName);
  // No extension detected, or one no format knows, is reported as an unrecognised format.
  const TImageFileFormat* Format = Ext.empty() ? nullptr : FileFormatByExtension(Ext);
  if (Format == nullptr) throw EFailure("unrecognised image format: " + FileName);
  return Format;
}

TFileLayout LayoutOf(const TImageFileFormat& Format, const TLoadInfo& Info) {
  TFileLayout Layout;
  Layout.IsDds = dynamic_cast<const TDDSFileFormat*>(&Format) != nullptr;
  if (Layout.IsDds) {
    Layout.MipMaps = Info.MipMaps;
    Layout.Depth = Info.Depth;
    Layout.ArraySize = Info.ArraySize;
    Layout.CubeMap = Info.CubeMap;
    Layout.Volume = Info.Volume;
    Layout.Srgb = Info.Srgb;
    // A DXGI format of 0 leaves the name empty, which the JSON shows as null.
    if (Info.DxgiFormat != 0) Layout.DxgiFormat = DxgiFormatName(Info.DxgiFormat);
  }
  return Layout;
}

namespace {

bool StrictLoading = false;

// Warnings of files loaded on several workers at once go out a line at a
// time.
void ReportWarnings(const std::string& FileName, const std::vector<std::string>& Warnings) {
  if (Warnings.empty()) return;
  if (StrictLoading) throw EFailure(FileName + ": " + Warnings.front() + " (refused with --strict)");
  // One lock for all files, so the lines of one file are never mixed with another's.
  static std::mutex Lines;
  const std::lock_guard<std::mutex> Hold(Lines);
  for (const std::string& W : Warnings) std::cerr << "tavisker-cli: " << OneLine(FileName + ": warning: " + W) << "\n";
  std::cerr.flush();
}

}  // namespace

void SetStrictLoading(bool Strict) { StrictLoading = Strict; }

void LoadFile(TImagingContext& Context, const std::string& FileName, TLoadedFile& Loaded, bool OnlyFirst) {
  Loaded.Format = DetectReadableFormat(FileName);
  try {
    if (!Loaded.Format->LoadFromFile(Context, FileName, Loaded.Images.Get(), OnlyFirst))
      throw EFailure("cannot load " + FileName + " as " + Loaded.Format->Name());
  } catch (const EImagingError& E) {
    throw EFailure(E.what());
  }
  // Warnings are reported only after a successful load, so with --strict a load that worked still
  // fails, and the layout is then not set.
  ReportWarnings(FileName, Context.Info.Warnings);
  Loaded.Layout = LayoutOf(*Loaded.Format, Context.Info);
}
