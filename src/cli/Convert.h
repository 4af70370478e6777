// convert: one input to one output (Convert.cpp), or many inputs into one
// folder (Batch.cpp).
#pragma once

#include <string>
#include <vector>

#include "Imaging.h"

// The command line of convert.
struct TConvertArguments {
  std::vector<std::string> Inputs;  // IN OUT, or with -d every IN
  std::string Directory;            // -d OUTDIR
  std::string To;                   // --to EXT
  std::string Format;               // --format NAME
  std::vector<std::string> Options;  // every --option NAME=VALUE
  bool HasDirectory = false, HasFormat = false;
  bool First = false, MipMaps = false, Force = false, Recursive = false;
  unsigned Jobs = 0;  // --jobs N; 0: one per core
};

// What every file of one convert command is converted with.
struct TConvertSettings {
  bool First = false, MipMaps = false, Force = false;
  imaging::TImageFormat Target = imaging::ifUnknown;  // --format; ifUnknown keeps each image's own
  imaging::TOptionValues Options;                      // the defaults with every --option set
  imaging::TMemoryBudget* Budget = nullptr;            // the command's
};

// One input to one output (or its numbered outputs) through a context of
// its own; raises EFailure. Safe to call from several threads at once.
void ConvertFile(const std::string& In, const std::string& Out, const TConvertSettings& Settings);

// convert IN... -d OUTDIR --to EXT: returns the exit status or raises EUsage
// or EFailure.
int RunBatchConvert(const TConvertArguments& Arguments, const TConvertSettings& Settings);
