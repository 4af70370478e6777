// The commands of tavisker-cli, each declared in the file named for it and
// listed in one table in main.cpp.
#pragma once

#include "Arguments.h"

extern const TCommand InfoCommand;        // Info.cpp
extern const TCommand ConvertCommand;     // Convert.cpp, Batch.cpp
extern const TCommand CandidatesCommand;  // Candidates.cpp
extern const TCommand PatchCommand;       // Patch.cpp
extern const TCommand FixCommand;         // Fix.cpp
extern const TCommand ThumbnailCommand;   // Thumbnail.cpp
