// Small routines shared across the library: the error type and message
// composition, the assertion exception, rectangle clipping, memory fills, byte
// swapping, mipmap counts, CRC-32 and file-mask matching.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <variant>

#include "Memory.h"
#include "Types.h"

namespace imaging {

// ---------------------------------------------------------------------------
// Errors

// Every error that the library reports itself.
class EImagingError : public std::runtime_error {
 public:
  explicit EImagingError(const std::string& Message) : std::runtime_error(Message) {}
};

// A violated precondition: a programming error, never bad input. The message
// names the unit ("Assertion failed in Imaging: ...") so tests can tell which
// layer refused.
class EImagingAssertion : public std::logic_error {
 public:
  EImagingAssertion(const std::string& Unit, const std::string& What)
      : std::logic_error("Assertion failed in " + Unit + ": " + What), FUnit(Unit) {}
  const std::string& Unit() const { return FUnit; }

 private:
  std::string FUnit;
};

[[noreturn]] void RaiseAssertion(const char* Unit, const char* What);

#define IMAGING_ASSERT(Cond, Unit, What)      \
  do {                                        \
    if (!(Cond)) RaiseAssertion(Unit, What);  \
  } while (0)

// One argument for FormatText: an integer (%d, %x, %.0n, %.2n), a real
// (%.0n, %.2n, %f), a string (%s) or a pointer (%p).
using TFormatArg = std::variant<int64_t, double, std::string, const void*>;

// Substitutes Delphi-style directives: %s %d %u %x %p %f %n with optional
// width/precision (%.0n, %.2n, %.3f, %2.2x); "%%" is a literal percent sign.
// %n groups thousands with the user's locale separator.
std::string FormatText(const std::string& Template, std::initializer_list<TFormatArg> Args);

// Doubles every '%' so a text can stand inside a template unchanged.
std::string EscapePercent(const std::string& Text);

// Raises EImagingError. Called while an exception is being handled (inside a
// catch block), the caught message is appended to the template as
// " Exception Message: <message>" before the arguments are substituted; a
// '%' in the caught message is escaped so it cannot be taken for a directive.
[[noreturn]] void RaiseImageError(const std::string& Template, std::initializer_list<TFormatArg> Args = {});

// Inside a catch block: lets assertions (programming errors) pass untouched
// and reports anything else as RaiseImageError does, so callers can tell the
// two apart.
[[noreturn]] void RethrowImageError(const std::string& Template, std::initializer_list<TFormatArg> Args = {});

// The message of the exception currently being handled, or "" outside a handler.
std::string CurrentExceptionMessage();

// ---------------------------------------------------------------------------
// Rectangles

// Clips an unscaled copy, x then y. Source rectangle (SrcX, SrcY, Width,
// Height) inside an image of SrcImageWidth x SrcImageHeight, destination
// position (DstX, DstY) against DstClip.
void ClipCopyRects(int32_t& SrcX, int32_t& SrcY, int32_t& Width, int32_t& Height, int32_t SrcImageWidth,
                   int32_t SrcImageHeight, int32_t& DstX, int32_t& DstY, const TRect& DstClip);

// Clips a scaled copy, x then y.
void ClipStretchRects(int32_t& SrcX, int32_t& SrcY, int32_t& SrcWidth, int32_t& SrcHeight,
                      int32_t SrcImageWidth, int32_t SrcImageHeight, int32_t& DstX, int32_t& DstY,
                      int32_t& DstWidth, int32_t& DstHeight, const TRect& DstClip);

void ClipRectToBounds(int32_t& X, int32_t& Y, int32_t& Width, int32_t& Height, const TRect& Bounds);

// ---------------------------------------------------------------------------
// Memory

// All three take the length in bytes; whole 32-bit groups first, then the
// tail. A negative count writes nothing.
void FillBytes(void* Dest, int64_t Count, uint8_t Value);
void FillWords(void* Dest, int64_t CountBytes, uint16_t Value);
void FillLongWords(void* Dest, int64_t CountBytes, uint32_t Value);

void SwapWordBytes(void* Data, int32_t Count);
void SwapLongWordBytes(void* Data, int32_t Count);

template <typename T>
inline void SwapValues(T& A, T& B) {
  T C = A;
  A = B;
  B = C;
}

// The text with every control character, and every byte that is not part of
// valid UTF-8, written as \xNN: bytes quoted from a file can then never
// steer a terminal that shows the message.
std::string EscapeControlCharacters(const std::string& Text);

// The length (1 to 4) of the valid UTF-8 sequence that starts at Text[At],
// with its code point in Code; 0 when the bytes there are not one (a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF,
// a sequence cut short). File names and texts from files are bytes, and every
// writer of text for people or programs decides by this what may pass.
int Utf8SequenceAt(const std::string& Text, size_t At, uint32_t& Code);


// ---------------------------------------------------------------------------
// Counting and maths

int32_t MipMapLevelCount(int32_t Width, int32_t Height);
int32_t VolumeSliceCount(int32_t Depth, int32_t MipMaps);

extern uint32_t Crc32Table[256];
void UpdateCrc32(uint32_t& Crc, const void* Data, int32_t Count);

float PowerOf(float Base, float Exponent);

// Round to nearest, ties to even, at extended precision.
int64_t RoundEven(long double Value);
inline uint8_t ClampToByte(int64_t V) { return V < 0 ? 0 : (V > 255 ? 255 : static_cast<uint8_t>(V)); }
inline uint16_t ClampToWord(int64_t V) { return V < 0 ? 0 : (V > 65535 ? 65535 : static_cast<uint16_t>(V)); }

// ---------------------------------------------------------------------------
// Names

bool MatchMask(const std::string& Subject, const std::string& Mask, bool CaseSensitive = false);
std::string ExtensionWithoutDot(const std::string& FileName);
std::string ExtractFileName(const std::string& Path);
std::string ExtractFileExt(const std::string& Path);  // with the dot, "" when none
std::string ChangeFileExt(const std::string& Path, const std::string& NewExt);
std::string UpperCase(const std::string& S);
std::string LowerCase(const std::string& S);

}  // namespace imaging
