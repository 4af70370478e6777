// thumbnail FILE OUT SIZE: the picture a file manager shows for a texture.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

#include "Arguments.h"
#include "Catalogue.h"
#include "Commands.h"
#include "Dds.h"
#include "Loading.h"
#include "Png.h"

using namespace imaging;

namespace {

struct TThumbnailArguments {
  std::string In, Out, Size;
};

// The mipmap level of the first face or slice that serves a thumbnail of
// Size: the smallest whose longer side is still at least Size, so that the
// picture is only ever scaled down, and by less than half. Level 0 when the
// texture is smaller than that. A volume's levels hold different numbers of
// slices; its first slice is taken at full size.
int64_t ThumbnailLevel(const TImageHeaders& Headers, const TLoadInfo& Layout, int32_t Size) {
  if (Layout.Volume) return 0;
  const int64_t Levels = std::min<int64_t>(std::max(Layout.MipMaps, 1), int64_t(Headers.size()));
  int64_t Level = 0;
  for (int64_t L = 1; L < Levels; ++L) {
    if (std::max(Headers[size_t(L)].Width, Headers[size_t(L)].Height) < Size) break;
    Level = L;
  }
  return Level;
}

// Reads only the level that serves Size from a DDS texture, the first
// image of anything else.
void LoadForThumbnail(const std::string& In, int32_t Size, TMemoryBudget& Budget, TLoadedFile& Loaded) {
  TImagingContext Context;
  Context.Budget = &Budget;
  const TImageFileFormat* Format = DetectReadableFormat(In);
  if (dynamic_cast<const TDDSFileFormat*>(Format) != nullptr) {
    TImageHeaders Headers;
    try {
      if (Format->LoadHeadersFromFile(Context, In, Headers))
        Context.OnlyImage = ThumbnailLevel(Headers, Context.Info, Size);
    } catch (const EImagingError& E) {
      throw EFailure(E.what());
    }
  }
  LoadFile(Context, In, Loaded, true);
}

int RunThumbnail(const TThumbnailArguments& A, TMemoryBudget& Budget) {
  const int32_t Size = ParseDimension(A.Size, "SIZE");
  TLoadedFile Loaded;
  LoadForThumbnail(A.In, Size, Budget, Loaded);
  TDynImageDataArray& Images = Loaded.Images.Get();
  // Readers of animations give every frame even when asked for the first.
  while (Images.size() > 1) {
    DisposeImageData(Images.back());
    Images.pop_back();
  }
  TImageData& Image = Images.front();
  const int32_t Width = ImageVisibleWidth(Image), Height = ImageVisibleHeight(Image);
  const int32_t Longer = std::max(Width, Height);
  try {
    // Block storage is decoded first: the scaling works on pixels.
    if (GetFormatInfo(Image.Format)->IsSpecial) ConvertImageData(Image, ifA8R8G8B8);
    if (Longer > Size) {
      const int32_t W = std::max(int32_t(int64_t(Width) * Size / Longer), 1);
      const int32_t H = std::max(int32_t(int64_t(Height) * Size / Longer), 1);
      ResizeImageData(Image, W, H, rfBilinear);
    }
    // Always a PNG, whatever OUT is called: thumbnailers write to names of
    // their own.
    const TImageFileFormat* Png = FileFormatByExtension("png");
    TImagingContext Context;
    Context.Budget = &Budget;
    // A thumbnail is made while the user waits for a folder to show: the
    // fastest deflate level, a few per cent larger.
    Context.SetOption(OptionPNGCompressLevel, 1);
    if (Png == nullptr || !Png->SaveToFile(Context, A.Out, Images, true, rmReplace))
      throw EFailure("cannot write " + A.Out + " as PNG");
  } catch (const EImagingError& E) {
    throw EFailure(E.what());
  }
  return ExitOk;
}

TCommandRun DeclareThumbnail(CLI::App& Parser) {
  auto A = std::make_shared<TThumbnailArguments>();
  Parser.add_option("FILE", A->In, "The texture or image; never written.")->required();
  Parser.add_option("OUT", A->Out, "The PNG written; replaced when it exists.")->required();
  Parser.add_option("SIZE", A->Size, "The longest side of the thumbnail in pixels.")->required();
  return [A](TMemoryBudget& Budget) { return RunThumbnail(*A, Budget); };
}

}  // namespace

const TCommand ThumbnailCommand = {
    "thumbnail",
    "thumbnail FILE OUT SIZE",
    "Writes a PNG picture of FILE whose longer side is SIZE pixels (or the picture's own size when that is "
    "smaller) to OUT, for file managers. Of a DDS texture only the smallest mipmap level that is still at least "
    "SIZE is read and scaled down; of anything else the first image.",
    nullptr,
    DeclareThumbnail,
};
