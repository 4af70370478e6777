// Repair of DDS textures whose header states a wrong width and height:
// the candidate resolutions for a pixel count and the patch of the header's
// size fields. Shared by the window and the command-line tool; no UI here.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "PlatformFiles.h"

struct TResolution {
  int32_t Width, Height;
};

// Every resolution with exactly PixelCount pixels at the aspect ratios 1:1,
// 2:1, 4:1, 8:1 and 16:1, in the order the window steps through them: ratio
// by ratio, and for each non-square ratio the tall orientation first. For
// 65536: 256x256, 128x512, 512x128, 64x1024, 1024x64. At most five entries
// (a count and its half cannot both be squares); none for a count of zero or
// less, and none whose side does not fit a signed 32-bit integer.
std::vector<TResolution> ResolutionCandidates(int64_t PixelCount);

// The largest side the window writes: five hexadecimal digits. Bigger sides
// are refused with a message instead of being written.
constexpr int64_t kMaxPatchDimension = 0xFFFFF;

// One side as upper-case hexadecimal: truncated toward zero, at least two
// digits, and padded with zeros to eight digits when it has at most five
// (a side above kMaxPatchDimension keeps its own length; a negative value is
// written as its 64-bit two's complement).
std::string HexDwordText(double Value);

enum class TPatchFailure {
  pfNotFound,  // the file cannot be opened for reading and writing
  pfEmpty,     // the file is empty: there is no header to correct
  pfWrite,     // positioning, writing or closing failed
};

class EPatchError : public std::runtime_error {
 public:
  EPatchError(TPatchFailure Kind, const std::string& Message) : std::runtime_error(Message), FKind(Kind) {}
  TPatchFailure Kind() const { return FKind; }

 private:
  TPatchFailure FKind;
};

// Writes Height as a 32-bit little-endian value at byte 12 and Width at byte
// 16 of an existing file; no other byte changes (a file shorter than 20 bytes
// grows to 20). Raises EPatchError.
void PatchDdsResolution(const std::string& FileName, int32_t Width, int32_t Height);

// The same patch written safely: Source is copied to a temporary file beside
// Target, patched there, and moved to Target as Mode allows (Source and
// Target may be one file), so Target is never left half written. Raises
// EPatchError: pfNotFound when Source cannot be read, pfEmpty when it is
// empty, pfWrite for any other failure (with Target unchanged).
void PatchDdsResolutionSafely(const std::string& Source, const std::string& Target, int32_t Width,
                              int32_t Height, imaging::TReplaceMode Mode);

// The name a repaired texture is committed under: the opened name without its
// last four characters (whatever they are) followed by ".FIXED.dds".
// Characters, not bytes: a UTF-8 name is never cut inside a character.
std::string FixedFileName(const std::string& OpenedFileName);
