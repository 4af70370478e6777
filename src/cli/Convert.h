// convert: one input to one output (Convert.cpp), or many inputs into one
// folder (Batch.cpp).
#pragma once

#include <string>
#include <vector>

#include "Imaging.h"
#include "Inputs.h"

// The command line of convert.
struct TConvertArguments {
  TInputOptions Sources;  // IN OUT, or with -d every IN, the list and -r
  std::string Directory;  // -d OUTDIR
  std::string To;                   // --to EXT
  std::string Format;               // --format NAME
  std::vector<std::string> Options;  // every --option NAME=VALUE
  bool HasDirectory = false, HasFormat = false;
  bool First = false, MipMaps = false, Force = false;
  bool JsonLines = false, SkipExisting = false;  // --jsonl, --skip-existing
  unsigned Jobs = 0;                             // --jobs N; 0: one per core
};

// What every file of one convert command is converted with.
struct TConvertSettings {
  bool First = false, MipMaps = false, Force = false;
  imaging::TImageFormat Target = imaging::ifUnknown;  // --format; ifUnknown keeps each image's own
  imaging::TOptionValues Options;                      // the defaults with every --option set
  imaging::TMemoryBudget* Budget = nullptr;            // the command's
};

// One input to one output (or its numbered outputs) through a context of
// its own; returns the names written. Raises EFailure. Safe to call from
// several threads at once.
std::vector<std::string> ConvertFile(const std::string& In, const std::string& Out, const TConvertSettings& Settings);

// convert IN... -d OUTDIR --to EXT: returns the exit status or raises EUsage
// or EFailure.
int RunBatchConvert(const TConvertArguments& Arguments, const TConvertSettings& Settings);
