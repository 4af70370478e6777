// The library's numbered options by name on the command line
// (--option jpeg.quality=80), set on the option values of one command.
#pragma once

#include <string>

#include "Options.h"

// "jpeg.quality=80": sets that option in Options. Raises EUsage with the
// reason when the name, the value or the option is unknown.
void ApplyNamedOption(imaging::TOptionValues& Options, const std::string& Assignment);

// The help lines listing every name with its meaning.
std::string NamedOptionsHelp();
