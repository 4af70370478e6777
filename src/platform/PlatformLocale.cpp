#include "PlatformLocale.h"

#include <cmath>
#include <cstdio>
#include <locale>

namespace imaging {

namespace {

TFormatSettings ReadUserSettings() {
  TFormatSettings S;
  try {
    std::locale L("");
    const auto& P = std::use_facet<std::numpunct<char>>(L);
    if (!P.grouping().empty() && P.thousands_sep() != '\0') S.ThousandSeparator = P.thousands_sep();
    if (P.decimal_point() != '\0') S.DecimalSeparator = P.decimal_point();
    // Decimal and thousands separators must differ or numbers become ambiguous.
    if (S.ThousandSeparator == S.DecimalSeparator) S.ThousandSeparator = S.DecimalSeparator == ',' ? '.' : ',';
  } catch (const std::exception&) {
    // An unknown locale name in the environment: keep the defaults.
  }
  return S;
}

}  // namespace

TFormatSettings& FormatSettings() {
  static TFormatSettings Settings = ReadUserSettings();
  return Settings;
}

std::string FormatFloatGrouped(long double Value, int Decimals) {
  if (Decimals < 0) Decimals = 0;
  if (Decimals > 18) Decimals = 18;
  char Buf[128];
  std::snprintf(Buf, sizeof Buf, "%.*Lf", Decimals, Value);
  std::string Raw(Buf);
  if (!std::isfinite(static_cast<double>(Value))) return Raw;
  bool Negative = !Raw.empty() && Raw[0] == '-';
  if (Negative) Raw.erase(0, 1);
  std::string IntPart = Raw, FracPart;
  auto Dot = Raw.find('.');
  if (Dot != std::string::npos) {
    IntPart = Raw.substr(0, Dot);
    FracPart = Raw.substr(Dot + 1);
  }
  const TFormatSettings& S = FormatSettings();
  std::string Grouped;
  int Count = 0;
  for (auto It = IntPart.rbegin(); It != IntPart.rend(); ++It) {
    if (Count > 0 && Count % 3 == 0) Grouped.insert(Grouped.begin(), S.ThousandSeparator);
    Grouped.insert(Grouped.begin(), *It);
    ++Count;
  }
  bool AllZero = Grouped.find_first_not_of("0,. ") == std::string::npos &&
                 FracPart.find_first_not_of('0') == std::string::npos;
  std::string Result = (Negative && !AllZero) ? "-" + Grouped : Grouped;
  if (!FracPart.empty()) Result += S.DecimalSeparator + FracPart;
  return Result;
}

}  // namespace imaging
