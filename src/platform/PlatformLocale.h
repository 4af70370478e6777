// Locale number formatting: what "%.0n" and "%.2n" print.
#pragma once

#include <string>

namespace imaging {

struct TFormatSettings {
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
};

// The process-wide settings, read once from the user's locale (LC_NUMERIC,
// LC_ALL or LANG). A locale without grouping (C, POSIX) still groups by three
// with a comma, as users of a desktop tool expect "65,536" rather than "65536".
TFormatSettings& FormatSettings();

// Formats Value with Decimals digits after the separator, grouping the
// integer part by thousands. Rounds half away from zero, like the "%n"
// directive it serves.
std::string FormatFloatGrouped(long double Value, int Decimals);

}  // namespace imaging
