/*
 * Checks and converts the plain-text argument values the command parser hands over: memory sizes
 * with binary suffixes, widths and heights, pixel-format names looked up by display name, and
 * worker counts. It also gives one-line forms of messages meant for stderr.
 */
#include "Arguments.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "Imaging.h"

using namespace imaging;

std::string WithoutLineBreaks(std::string Text) {
  for (char& C : Text)
    if (C == '\n' || C == '\r') C = ' ';
  return Text;
}

std::string OneLine(std::string Text) { return EscapeControlCharacters(WithoutLineBreaks(std::move(Text))); }

int64_t ParseMemorySize(const std::string& Text) {
  int64_t Value = -1;
  const char* First = Text.data();
  const char* End = First + Text.size();
  // from_chars stops at the first non-digit, so Ptr marks where the unit suffix begins.
  auto [Ptr, Ec] = std::from_chars(First, End, Value);
  std::string Suffix = UpperCase(std::string(Ptr, End));
  // "4GiB" becomes "GIB" and then "G", and "4GB" becomes "G".
  if (Suffix.size() >= 2 && Suffix.substr(Suffix.size() - 2) == "IB") Suffix.resize(Suffix.size() - 2);
  else if (Suffix.size() >= 2 && Suffix.back() == 'B') Suffix.pop_back();
  int Shift = -1;
  if (Suffix.empty() || Suffix == "B") Shift = 0;
  else if (Suffix == "K") Shift = 10;
  else if (Suffix == "M") Shift = 20;
  else if (Suffix == "G") Shift = 30;
  else if (Suffix == "T") Shift = 40;
  // "4G" gives Value 4 and Shift 30, so the result is 4 << 30 = 4294967296. Comparing with
  // INT64_MAX >> Shift keeps the shift from overflowing, and Ptr == First rejects a suffix with no
  // digits, such as "G".
  if (Ec != std::errc() || Ptr == First || Value < 1 || Shift < 0 || Value > (INT64_MAX >> Shift))
    throw EUsage("--limit-memory needs a size such as 512M or 4G, not \"" + Text + "\"");
  return Value << Shift;
}

int32_t ParseDimension(const std::string& Text, const char* What) {
  int64_t Value = -1;
  const char* End = Text.data() + Text.size();
  auto [Ptr, Ec] = std::from_chars(Text.data(), End, Value);
  // Reading into 64 bits means values past INT32_MAX are refused instead of wrapping. Ptr != End
  // refuses trailing text such as "640px".
  if (Ec != std::errc() || Ptr != End || Value < 1 || Value > INT32_MAX)
    throw EUsage(std::string(What) + " must be a whole number from 1 to 2147483647, not \"" + Text + "\"");
  return int32_t(Value);
}

TImageFormat PixelFormatNamed(const std::string& Name) {
  // The library is set up before its format table is read.
  InitImaging();
  const std::string Wanted = UpperCase(Name);
  // Empty slots and ifDefault are skipped, so only real formats can match.
  for (int32_t F = 0; F <= kImageFormatMax; ++F)
    if (FormatInfoTable()[F] != nullptr && F != ifDefault &&
        UpperCase(FormatDisplayName(TImageFormat(F))) == Wanted)
      return TImageFormat(F);
  return ifUnknown;
}

unsigned WorkerCount(unsigned Requested) {
  // hardware_concurrency may report 0, and max raises that to one worker.
  return Requested > 0 ? Requested : std::max(1u, std::thread::hardware_concurrency());
}
