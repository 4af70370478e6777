// What one load or save carries: the input/output callbacks it works
// through, the option values in force, the memory budget it counts against,
// and what a load learned about the file. A context belongs to one operation
// at a time; any number of operations, each with its own context, may run on
// different threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Memory.h"
#include "Options.h"
#include "Types.h"

namespace imaging {

// What a load learned about the file besides its images.
struct TLoadInfo {
  // DDS: the layout the surfaces came in, the DXGI format of a DX10 texture
  // (0 for legacy headers), whether its data is sRGB, and the stored format's
  // name when the catalogue's name of the loaded images does not say it
  // ("BC7", "R8G8B8A8_UNORM_SRGB"; "" otherwise).
  bool CubeMap = false;
  bool Volume = false;
  int32_t MipMaps = 1;
  int32_t Depth = 1;
  int32_t ArraySize = 1;
  uint32_t DxgiFormat = 0;
  bool Srgb = false;
  std::string StoredFormatName;
  // Animated formats: how long each loaded image is shown, in milliseconds
  // (empty when the file gives no timing), and how many times the whole
  // animation plays (0: for ever).
  std::vector<int32_t> FrameDelays;
  int32_t LoopCount = 0;
  // What was wrong in the file without stopping the load (data slightly
  // shorter than declared, the missing part zero).
  std::vector<std::string> Warnings;
};

class TImagingContext {
 public:
  // The process-wide option values as they are now, no budget of its own.
  TImagingContext();

  int32_t Option(int32_t Id) const { return Options.Get(Id); }
  bool SetOption(int32_t Id, int32_t Value) { return Options.Set(Id, Value); }

  TOptionValues Options;
  // The budget the operation counts against; null gives each operation one
  // of its own with the default limits (or joins the budget in force on the
  // calling thread, as a command's workers do).
  TMemoryBudget* Budget = nullptr;
  // Which image of a file a load reads alone, the others skipped without
  // being decoded (a mipmap level, face or slice of a texture, in the file's
  // order); -1 reads every image. Only readers that can reach one image
  // without decoding those before it take it (DDS): the others read every
  // image as before, so a caller that sets it checks how many came back.
  int64_t OnlyImage = -1;
  // Filled by each load through this context (reset when it starts).
  TLoadInfo Info;
  // Set by the entry point for the source or target it was given.
  TIOFunctions IO{};
};

}  // namespace imaging
