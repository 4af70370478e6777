// Reading an input file for a command: its format found by content, its
// images loaded through a context of the file's own, and what the load
// learned about a texture's layout.
#pragma once

#include <string>

#include "Imaging.h"

// What a DDS load learned about the texture's layout; IsDds false for every
// other format.
struct TFileLayout {
  bool IsDds = false;
  int32_t MipMaps = 1, Depth = 1, ArraySize = 1;
  bool CubeMap = false, Volume = false, Srgb = false;
  std::string DxgiFormat;  // the DXGI name of a DX10 texture, empty for legacy headers
};

// A loaded file: its format and every subimage, released on destruction.
struct TLoadedFile {
  const imaging::TImageFileFormat* Format = nullptr;
  imaging::TImageArrayOwner Images;
  TFileLayout Layout;
};

// A context of one file's own for its loads and saves: the command's option
// values, counted against the command's budget.
imaging::TImagingContext FileContext(const imaging::TOptionValues& Options, imaging::TMemoryBudget* Budget);

// The format of a file that can be read; raises EFailure saying why not.
const imaging::TImageFileFormat* DetectReadableFormat(const std::string& FileName);

// The layout a load or a header read through Context learned.
TFileLayout LayoutOf(const imaging::TImageFileFormat& Format, const imaging::TLoadInfo& Info);

// Loads every subimage of FileName (only the first with OnlyFirst) through
// Context; raises EFailure. What the load found wrong without stopping it
// (data shorter than declared) goes to stderr as a warning line, or with
// --strict (SetStrictLoading) fails the load.
void LoadFile(imaging::TImagingContext& Context, const std::string& FileName, TLoadedFile& Loaded,
              bool OnlyFirst = false);

// --strict: a warning about an input is a failure. Set once, before any
// command runs.
void SetStrictLoading(bool Strict);
