// info FILE [--json]
#include "Info.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <sstream>

#include "Arguments.h"
#include "Commands.h"
#include "Json.h"

using namespace imaging;

namespace {

struct TInfoArguments {
  std::string File;
  bool Json = false;
};

// From the headers alone when the format can tell them without decoding.
TFileDescription DescribeFile(TImagingContext& Context, const std::string& FileName) {
  TFileDescription Description;
  Description.Format = DetectReadableFormat(FileName);
  try {
    if (Description.Format->LoadHeadersFromFile(Context, FileName, Description.Headers)) {
      Description.Layout = LayoutOf(*Description.Format, Context.Info);
      return Description;
    }
  } catch (const EImagingError& E) {
    throw EFailure(E.what());
  }
  TLoadedFile Loaded;
  LoadFile(Context, FileName, Loaded);
  return DescribeLoaded(Loaded);
}

std::string FirstExtension(const TImageFileFormat& Format) {
  return Format.Extensions().empty() ? std::string() : Format.Extensions().front();
}

int RunInfo(const TInfoArguments& A, TMemoryBudget& Budget) {
  TImagingContext Context;
  Context.Budget = &Budget;
  PrintInfo(A.File, DescribeFile(Context, A.File), A.Json);
  return ExitOk;
}

TCommandRun DeclareInfo(CLI::App& Parser) {
  auto A = std::make_shared<TInfoArguments>();
  Parser.add_option("FILE", A->File, "The file to describe.")->required();
  Parser.add_flag("--json", A->Json, "Prints one JSON object instead of the text.");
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

void PrintInfo(const std::string& FileName, const TFileDescription& Description, bool Json) {
  std::ostringstream Out;
  const TImageFileFormat& Format = *Description.Format;
  const TFileLayout& Layout = Description.Layout;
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

const TCommand InfoCommand = {
    "info",
    "info FILE [--json]",
    "Shows the detected file format (first extension and name), the number of subimages and each one's width, "
    "height and pixel format; for DDS also the mipmap count, cube map / volume and depth. --json prints one JSON "
    "object with the keys file, format, formatName, images (width, height, format) and, for DDS, mipmaps, "
    "cubemap, volume, depth, arraySize, dxgiFormat (the DXGI name of a DX10 texture, else null) and srgb.",
    nullptr,
    DeclareInfo,
};
