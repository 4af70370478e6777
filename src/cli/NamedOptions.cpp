/*
 * Turns --option NAME=VALUE arguments into the library's option values and lists them for the
 * help. The table pairs each name with an option identifier and a meaning. ApplyNamedOption finds
 * the entry by exact name and converts the value according to the option: a pixel format name, a
 * DXGI name, a word for quality or mip filter, or a whole number. It then sets the value on
 * Options. NamedOptionsHelp prints the same table, so a name added there shows up in both.
 */
#include "NamedOptions.h"

#include <charconv>

#include "Arguments.h"
#include "Dds.h"
#include "Imaging.h"

using namespace imaging;

namespace {

struct TNamedOption {
  const char* Name;
  int32_t Id;
  const char* Meaning;
};

// The numbers are the library's option identifiers.
const TNamedOption kNamedOptions[] = {
    {"jpeg.quality", 10, "JPEG quality 1..100 (default 90)"},
    {"jpeg.progressive", 11, "1 writes progressive JPEG"},
    {"bmp.rle", 12, "1 writes 8-bit bitmaps with RLE8 (default 1)"},
    {"tga.rle", 13, "1 writes Targa with RLE packets"},
    {"dds.cubemap", 18, "1 writes a cube map"},
    {"dds.volume", 19, "1 writes a volume texture"},
    {"dds.mipmaps", 20, "mipmap levels per face or volume"},
    {"dds.depth", 21, "cube faces or volume depth"},
    {"dds.compression", 130, "dxt1, dxt3, dxt5 or none: the stored format"},
    {"dds.format", 22, "a DXGI name (BC7, BC7_SRGB, BC6H, ...): the format written"},
    {"dds.quality", 23, "fast, normal (default) or best: BC6H and BC7 encoding"},
    {"dds.dx10", 24, "1 writes the DX10 header for every format"},
    {"dds.arraysize", 70, "slices of a texture array"},
    {"dds.mipfilter", 71, "box (default) or kaiser: the filter of --mipmaps"},
    {"dds.alphacoverage", 72, "0..255: --mipmaps keeps the share of alpha above it"},
    {"dds.normalmap", 73, "1: --mipmaps renormalises normals"},
    {"png.prefilter", 25, "row filter 0..4, 5 adaptive (default), 6 exhaustive"},
    {"png.compresslevel", 26, "deflate level 0..9 (default 5)"},
    {"png.loadanimated", 27, "1 composes animated PNG frames on load"},
    {"mng.lossy", 28, "1 stores frames as JPEG"},
    {"mng.lossyalpha", 29, "1 stores alpha as JPEG"},
    {"mng.prefilter", 30, "row filter, as png.prefilter"},
    {"mng.compresslevel", 31, "deflate level 0..9"},
    {"mng.quality", 32, "JPEG quality of lossy frames"},
    {"mng.progressive", 33, "1 writes progressive JPEG frames"},
    {"jng.lossyalpha", 40, "1 stores alpha as JPEG"},
    {"jng.prefilter", 41, "row filter of the alpha"},
    {"jng.compresslevel", 42, "deflate level of the alpha"},
    {"jng.quality", 43, "JPEG quality"},
    {"jng.progressive", 44, "1 writes progressive JPEG"},
    {"pgm.binary", 50, "0 writes plain (ASCII) PGM"},
    {"ppm.binary", 51, "0 writes plain (ASCII) PPM"},
    {"gif.loadanimated", 56, "1 composes GIF frames on load"},
    {"quantize.mask", 128, "channel mask 0..255 of the colour reduction"},
    {"load.format", 129, "pixel format every loaded image is converted to"},
    {"save.format", 130, "pixel format every saved image is converted to"},
};

// The whole text must be a decimal number within int32: "+5", " 5" and "3000000000" are refused,
// "-5" is taken.
int32_t ParseInteger(const std::string& Text, const std::string& Name) {
  int64_t Value = 0;
  const char* End = Text.data() + Text.size();
  auto [Ptr, Ec] = std::from_chars(Text.data(), End, Value);
  if (Ec != std::errc() || Ptr != End || Value < INT32_MIN || Value > INT32_MAX)
    throw EUsage("option " + Name + " needs a whole number, not \"" + Text + "\"");
  return int32_t(Value);
}

}  // namespace

void ApplyNamedOption(TOptionValues& Options, const std::string& Assignment) {
  const size_t Eq = Assignment.find('=');
  // An empty name or no '=' is refused; the value may be empty and is then judged by the option's
  // own parse.
  if (Eq == std::string::npos || Eq == 0) throw EUsage("--option needs NAME=VALUE, not \"" + Assignment + "\"");
  const std::string Name = Assignment.substr(0, Eq);
  const std::string Value = Assignment.substr(Eq + 1);
  // Names match exactly, with no case folding.
  for (const TNamedOption& O : kNamedOptions) {
    if (Name != O.Name) continue;
    int32_t V;
    if (O.Id == OptionLoadFormat || O.Id == OptionSaveFormat) {
      // Inside this branch a dds.compression value of none, in any case, gives 0 instead of a
      // pixel format.
      if (Name == "dds.compression" && UpperCase(Value) == "NONE")
        V = 0;
      else if ((V = PixelFormatNamed(Value)) == ifUnknown)
        throw EUsage("option " + Name + ": unknown pixel format " + Value);
    } else if (Name == "dds.format") {
      if ((V = int32_t(DdsWriteFormatNamed(Value))) == 0)
        throw EUsage("option " + Name + ": unknown DXGI format " + Value);
    } else if (Name == "dds.quality" || Name == "dds.mipfilter") {
      const char* const Words[2][3] = {{"fast", "normal", "best"}, {"box", "kaiser", nullptr}};
      // A bool as index: row 1 for dds.mipfilter, row 0 for dds.quality; the value is the word's
      // place, so "Kaiser" gives 1 and "best" gives 2.
      const auto& W = Words[Name == "dds.mipfilter"];
      V = -1;
      for (int K = 0; K < 3; ++K)
        if (W[K] != nullptr && LowerCase(Value) == W[K]) V = K;
      if (V < 0) throw EUsage("option " + Name + ": unknown value " + Value);
    } else {
      V = ParseInteger(Value, Name);
    }
    // A format that is not built in leaves its options unbound.
    if (!Options.Set(O.Id, V)) throw EUsage("option " + Name + " is not available");
    return;
  }
  // A name in none of the entries is a usage error.
  throw EUsage("unknown option name " + Name + " (see --help)");
}

std::string NamedOptionsHelp() {
  std::string Text;
  for (const TNamedOption& O : kNamedOptions) {
    std::string Line = "      " + std::string(O.Name);
    // Pads the indented name to 26 characters with at least one space, so for jpeg.quality (18
    // characters with the indent) the meaning starts after 26.
    Line.resize(std::max<size_t>(Line.size() + 1, 26), ' ');
    Text += Line + O.Meaning + "\n";
  }
  return Text;
}
