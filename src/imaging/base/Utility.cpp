/*
 * Provides the library's shared helpers: a percent-directive formatter over variant arguments,
 * error raising built on it, 64-bit rectangle clipping for plain and scaled copies, byte fills and
 * swaps, UTF-8 checking, mipmap and slice counts, a table-driven CRC and file-name helpers.
 * RaiseImageError and RethrowImageError format through the same internal routine as FormatText,
 * after escaping control bytes in the string arguments. Both expect to run inside a catch block so
 * they can pick up the exception being handled. ClipStretchAxis rounds through RoundEven, and
 * EscapeControlCharacters decides each byte with Utf8SequenceAt. The CRC lookup table is global
 * state, filled once by a static initialiser in this file.
 */
#include "Utility.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "PlatformLocale.h"

namespace imaging {

// ---------------------------------------------------------------------------
// Errors

void RaiseAssertion(const char* Unit, const char* What) { throw EImagingAssertion(Unit, What); }

namespace {

// Strings pass through unchanged, and integers and doubles go through std::to_string, which gives
// a double six decimals (1.5 becomes "1.500000"). Pointers print as their address in 16 upper-case
// hex digits, zero-padded.
std::string ArgToString(const TFormatArg& A) {
  if (auto S = std::get_if<std::string>(&A)) return *S;
  if (auto I = std::get_if<int64_t>(&A)) return std::to_string(*I);
  if (auto D = std::get_if<double>(&A)) return std::to_string(*D);
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(std::get<const void*>(A))));
  return Buf;
}

// Only integers and doubles have a real value; a string or a pointer reads as 0.
long double ArgToReal(const TFormatArg& A) {
  if (auto I = std::get_if<int64_t>(&A)) return static_cast<long double>(*I);
  if (auto D = std::get_if<double>(&A)) return *D;
  return 0;
}

// Doubles are truncated toward zero (2.9 gives 2, -2.9 gives -2), a pointer gives its address, and
// a string gives 0.
int64_t ArgToInt(const TFormatArg& A) {
  if (auto I = std::get_if<int64_t>(&A)) return *I;
  if (auto D = std::get_if<double>(&A)) return static_cast<int64_t>(*D);
  if (auto P = std::get_if<const void*>(&A)) return static_cast<int64_t>(reinterpret_cast<uintptr_t>(*P));
  return 0;
}

}  // namespace

namespace {
std::string FormatTextOf(const std::string& Template, const std::vector<TFormatArg>& Args);
}

// The list is copied into a vector so that FormatTextOf has one signature for both this entry
// point and RaiseImageError, which must rewrite its arguments before formatting.
std::string FormatText(const std::string& Template, std::initializer_list<TFormatArg> Args) {
  return FormatTextOf(Template, std::vector<TFormatArg>(Args));
}

namespace {
// Walks the template once, copying plain text and replacing each recognised directive with the
// next argument in order. Width only pads and never cuts; precision cuts strings and zero-pads
// integers.
std::string FormatTextOf(const std::string& Template, const std::vector<TFormatArg>& Args) {
  std::string Out;
  auto Arg = Args.begin();
  size_t I = 0;
  const size_t N = Template.size();
  while (I < N) {
    char C = Template[I];
    if (C != '%') {
      Out += C;
      ++I;
      continue;
    }
    // "%%" emits one percent sign and consumes no argument.
    if (I + 1 < N && Template[I + 1] == '%') {
      Out += '%';
      I += 2;
      continue;
    }
    // %[-][width][.prec]type
    size_t J = I + 1;
    bool Left = false;
    if (J < N && Template[J] == '-') {
      Left = true;
      ++J;
    }
    // -1 marks a width or precision that was not written, so "%.0n" (precision 0) can be told
    // apart from "%n" (default precision).
    int Width = -1, Prec = -1;
    if (J < N && std::isdigit(static_cast<unsigned char>(Template[J]))) {
      Width = 0;
      while (J < N && std::isdigit(static_cast<unsigned char>(Template[J]))) Width = Width * 10 + (Template[J++] - '0');
    }
    if (J < N && Template[J] == '.') {
      ++J;
      Prec = 0;
      while (J < N && std::isdigit(static_cast<unsigned char>(Template[J]))) Prec = Prec * 10 + (Template[J++] - '0');
    }
    if (J >= N) {  // a lone '%' at the end stays as written
      Out += Template.substr(I);
      break;
    }
    // The type letter is case-insensitive, so "%D" formats like "%d".
    char Type = static_cast<char>(std::tolower(static_cast<unsigned char>(Template[J])));
    std::string Piece;
    const bool Known = std::strchr("sduxpfn", Type) != nullptr;
    // An unknown letter, e.g. "%5q", is copied as written, flags included, and the next argument
    // stays for the next directive.
    if (!Known) {
      Out += Template.substr(I, J - I + 1);
      I = J + 1;
      continue;
    }
    // Directives beyond the argument list read an empty string: %s gives "", %d gives "0", %f
    // gives "0.00" before the separator swap.
    TFormatArg Value = Arg != Args.end() ? *Arg++ : TFormatArg(std::string());
    char Buf[64];
    switch (Type) {
      case 's':
        Piece = ArgToString(Value);
        // "%.3s" of "abcdef" gives "abc"; a precision at or above the length leaves the text
        // whole.
        if (Prec >= 0 && static_cast<size_t>(Prec) < Piece.size()) Piece.resize(Prec);
        break;
      // 'u' shares the signed path, so a negative value still prints with a minus sign. The
      // zero-padding applies to the digits before the sign: "%.4d" of -42 gives magnitude "42",
      // then "0042", then "-0042".
      case 'd':
      case 'u': {
        int64_t V = ArgToInt(Value);
        // Magnitude in unsigned arithmetic: negating INT64_MIN is undefined.
        const unsigned long long Magnitude =
            V < 0 ? 0ULL - static_cast<unsigned long long>(V) : static_cast<unsigned long long>(V);
        std::snprintf(Buf, sizeof Buf, "%llu", Magnitude);
        Piece = Buf;
        if (Prec > 0 && static_cast<int>(Piece.size()) < Prec) Piece.insert(0, Prec - Piece.size(), '0');
        if (V < 0) Piece = '-' + Piece;
        break;
      }
      // A negative value prints as its 64-bit two's complement (-1 gives sixteen F digits). "%.4x"
      // of 255 gives "FF" padded to "00FF".
      case 'x':
        std::snprintf(Buf, sizeof Buf, "%llX", static_cast<unsigned long long>(ArgToInt(Value)));
        Piece = Buf;
        if (Prec > 0 && static_cast<int>(Piece.size()) < Prec) Piece.insert(0, Prec - Piece.size(), '0');
        break;
      // An integer or double argument is turned into an address first, so "%p" of 255 prints
      // sixteen hex digits ending in "FF".
      case 'p':
        Piece = ArgToString(std::holds_alternative<const void*>(Value)
                                ? Value
                                : TFormatArg(reinterpret_cast<const void*>(static_cast<uintptr_t>(ArgToInt(Value)))));
        break;
      case 'f': {
        // Two decimals unless a precision is given. The point that snprintf writes is then
        // replaced by the locale separator from FormatSettings, so 3.14159 with "%.3f" and a comma
        // separator gives "3,142".
        std::snprintf(Buf, sizeof Buf, "%.*Lf", Prec < 0 ? 2 : Prec, ArgToReal(Value));
        Piece = Buf;
        for (char& Ch : Piece)
          if (Ch == '.') Ch = FormatSettings().DecimalSeparator;
        break;
      }
      case 'n':
        // Grouping is left to FormatFloatGrouped, with the same default of two decimals as %f.
        Piece = FormatFloatGrouped(ArgToReal(Value), Prec < 0 ? 2 : Prec);
        break;
    }
    // "%5d" of 42 gives "   42", and "%-5d" gives "42   ". A piece already at or past the width is
    // left as it is.
    if (Width > 0 && static_cast<int>(Piece.size()) < Width) {
      if (Left)
        Piece.append(Width - Piece.size(), ' ');
      else
        Piece.insert(0, Width - Piece.size(), ' ');
    }
    Out += Piece;
    I = J + 1;
  }
  return Out;
}
}  // namespace

// "50%" becomes "50%%", which FormatText prints back as "50%".
std::string EscapePercent(const std::string& Text) {
  std::string R;
  R.reserve(Text.size());
  for (char C : Text) {
    R += C;
    if (C == '%') R += '%';
  }
  return R;
}

// Rethrows the pending exception only to read it. A std::exception yields its what() text,
// anything else yields a fixed text, and an empty string comes back when no handler is active.
std::string CurrentExceptionMessage() {
  std::exception_ptr P = std::current_exception();
  if (!P) return {};
  try {
    std::rethrow_exception(P);
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
    return "Unknown exception";
  }
}

void RaiseImageError(const std::string& Template, std::initializer_list<TFormatArg> Args) {
  std::string T = Template;
  // std::current_exception is non-null only while a handler runs. A caught "bad 5%" is appended as
  // "bad 5%%", so it prints back unchanged instead of taking an argument.
  if (std::current_exception()) T += " Exception Message: " + EscapePercent(CurrentExceptionMessage());
  // Texts substituted into a message may be bytes quoted from a file.
  std::vector<TFormatArg> Safe(Args);
  // Only string arguments are escaped; numbers and pointers cannot carry control bytes into the
  // message.
  for (TFormatArg& A : Safe)
    if (auto* Text = std::get_if<std::string>(&A)) *Text = EscapeControlCharacters(*Text);
  throw EImagingError(FormatTextOf(T, Safe));
}

// Must be called from inside a catch block: a bare throw with no exception being handled calls
// std::terminate.
void RethrowImageError(const std::string& Template, std::initializer_list<TFormatArg> Args) {
  try {
    throw;
  } catch (const EImagingAssertion&) {
    throw;
  } catch (...) {
    // Still inside this handler, so RaiseImageError sees the caught exception and appends its
    // message.
    RaiseImageError(Template, Args);
  }
}

// ---------------------------------------------------------------------------
// Rectangles

namespace {

// Rectangles come from callers and may hold any int32 values, so the
// clipping runs in 64 bits: starts and lengths near the int32 limits must
// not wrap into a rectangle inside the image. A result outside int32 is an
// empty rectangle anyway and is stored saturated.
int32_t Saturated(int64_t V) {
  // Any int64 outside the int32 range becomes the nearest int32 limit.
  return static_cast<int32_t>(std::clamp<int64_t>(V, INT32_MIN, INT32_MAX));
}

// One axis of an unscaled copy. S and L are the source start and length, D is the destination
// start, and C0..C1 is the clip range with C1 exclusive. Example: S=0, L=10, D=-3, C0=0: the 3
// columns before the clip are dropped, giving S=3, L=7, D=0. The result length can end at zero or
// below, and callers test it.
void ClipCopyAxis(int32_t& S, int32_t& L, int32_t SrcSize, int32_t& D, int32_t C0, int32_t C1) {
  int64_t S64 = S, L64 = L, D64 = D;
  if (D64 < C0) {
    const int64_t T = C0 - D64;
    L64 -= T;
    S64 += T;
    D64 = C0;
  }
  // What is still left of the source moves the destination right by the
  // same amount. (Adding the destination's original negative offset here
  // again, as the older form of this routine did, put the copy before the
  // clip rectangle when both starts were negative.)
  if (S64 < 0) {
    // Example: S=-2, L=10, D=5 gives L=8, D=7, S=0.
    L64 += S64;
    D64 -= S64;
    S64 = 0;
  }
  // Trims to the end of the source image first, then to the clip end, so the shorter of the two
  // limits wins.
  if (S64 + L64 > SrcSize) L64 = SrcSize - S64;
  if (D64 + L64 > C1) L64 = C1 - D64;
  S = Saturated(S64);
  L = Saturated(L64);
  D = Saturated(D64);
}

// Rounded to an integer well inside int64, so that the sums after it cannot
// overflow whatever the ratio (a NaN becomes 0).
int64_t Nearest(long double V) {
  // Only a NaN compares unequal to itself.
  if (!(V == V)) return 0;
  return RoundEven(std::clamp<long double>(V, -0x1p40L, 0x1p40L));
}

// One axis of a scaled copy. The source and destination are trimmed together so that the ratio K =
// DLen / SLen holds. Example: S=0, SLen=10, D=-5, DLen=20, C0=0: K is 2, DL becomes 15, T is the
// rounded value of 2.5, which is 2 (ties to even), so S=2, SL=8, D=0.
void ClipStretchAxis(int32_t& S, int32_t& SLen, int32_t SrcSize, int32_t& D, int32_t& DLen, int32_t C0,
                     int32_t C1) {
  int64_t S0 = S, SL = SLen, D0 = D, DL = DLen;
  // The ratio is taken once, in single precision, before any change.
  const float K = static_cast<float>(DL) / static_cast<float>(SL);
  if (D0 < C0) {
    DL -= C0 - D0;
    const int64_t T = Nearest(static_cast<long double>(C0 - D0) / K);
    S0 += T;
    SL -= T;
    D0 = C0;
  }
  if (S0 < 0) {
    SL += S0;
    const int64_t T = Nearest(static_cast<long double>(S0) * K);
    D0 -= T;
    DL += T;
    S0 = 0;
  }
  if (S0 + SL > SrcSize) {
    // Recomputed from the current lengths rather than from K. Continuing the example with
    // SrcSize=6: DL becomes Nearest(4/8 x 15 = 7.5), which is 8, and SL becomes 4.
    DL = Nearest(static_cast<long double>(SrcSize - S0) / SL * DL);
    SL = SrcSize - S0;
  }
  if (D0 + DL > C1) {
    // The same proportional trim, from the destination side, so neither overrun leaves the other
    // rectangle longer than its counterpart.
    SL = Nearest(static_cast<long double>(C1 - D0) / DL * SL);
    DL = C1 - D0;
  }
  S = Saturated(S0);
  SLen = Saturated(SL);
  D = Saturated(D0);
  DLen = Saturated(DL);
}

}  // namespace

// The axes are independent, so x is clipped fully before y.
void ClipCopyRects(int32_t& SrcX, int32_t& SrcY, int32_t& Width, int32_t& Height, int32_t SrcImageWidth,
                   int32_t SrcImageHeight, int32_t& DstX, int32_t& DstY, const TRect& DstClip) {
  ClipCopyAxis(SrcX, Width, SrcImageWidth, DstX, DstClip.Left, DstClip.Right);
  ClipCopyAxis(SrcY, Height, SrcImageHeight, DstY, DstClip.Top, DstClip.Bottom);
}

void ClipStretchRects(int32_t& SrcX, int32_t& SrcY, int32_t& SrcWidth, int32_t& SrcHeight,
                      int32_t SrcImageWidth, int32_t SrcImageHeight, int32_t& DstX, int32_t& DstY,
                      int32_t& DstWidth, int32_t& DstHeight, const TRect& DstClip) {
  if (SrcWidth == 0 || SrcHeight == 0) return;  // no ratio to keep; callers see the empty rectangle
  ClipStretchAxis(SrcX, SrcWidth, SrcImageWidth, DstX, DstWidth, DstClip.Left, DstClip.Right);
  ClipStretchAxis(SrcY, SrcHeight, SrcImageHeight, DstY, DstHeight, DstClip.Top, DstClip.Bottom);
}

// Unlike the copy clip, a start at or past B1 ends with length 0 instead of a negative length.
// Example: X=120, Width=10, bounds 0..100 gives Width 0.
void ClipRectToBounds(int32_t& X, int32_t& Y, int32_t& Width, int32_t& Height, const TRect& Bounds) {
  auto Axis = [](int32_t& P, int32_t& L, int32_t B0, int32_t B1) {
    int64_t P64 = P, L64 = L;
    if (P64 < B0) {
      L64 -= B0 - P64;
      P64 = B0;
    }
    if (P64 + L64 > B1) L64 = B1 - P64 > 0 ? B1 - P64 : 0;
    P = Saturated(P64);
    L = Saturated(L64);
  };
  Axis(X, Width, Bounds.Left, Bounds.Right);
  Axis(Y, Height, Bounds.Top, Bounds.Bottom);
}

// ---------------------------------------------------------------------------
// Memory

void FillLongWords(void* Dest, int64_t CountBytes, uint32_t Value) {
  // Writes through memcpy so Dest need not be 4-byte aligned. Value is stored in host byte order.
  // Example: 7 bytes gives one group, then the low 16 bits of Value, then its low 8 bits.
  if (CountBytes <= 0) return;
  uint8_t* P = static_cast<uint8_t*>(Dest);
  const int64_t Groups = CountBytes / 4;
  for (int64_t I = 0; I < Groups; ++I) std::memcpy(P + I * 4, &Value, 4);
  P += Groups * 4;
  int64_t Rest = CountBytes % 4;
  if (Rest >= 2) {
    uint16_t W = static_cast<uint16_t>(Value);
    std::memcpy(P, &W, 2);
    P += 2;
    Rest -= 2;
  }
  if (Rest == 1) *P = static_cast<uint8_t>(Value);
}

void FillWords(void* Dest, int64_t CountBytes, uint16_t Value) {
  // Duplicates Value into both halves, so 0x1234 fills as 0x12341234 and the pattern repeats every
  // two bytes. An odd count ends with Value's low byte.
  FillLongWords(Dest, CountBytes, static_cast<uint32_t>(Value) | (static_cast<uint32_t>(Value) << 16));
}

void FillBytes(void* Dest, int64_t Count, uint8_t Value) {
  if (Count <= 0) return;
  std::memset(Dest, Value, static_cast<size_t>(Count));
}

// Count is the number of 2-byte values, not bytes; each pair is reversed in place. A count of zero
// or less changes nothing.
void SwapWordBytes(void* Data, int32_t Count) {
  uint8_t* P = static_cast<uint8_t*>(Data);
  for (int32_t I = 0; I < Count; ++I, P += 2) std::swap(P[0], P[1]);
}

// Count is the number of 4-byte values; each is reversed end for end (bytes 0 and 3, then 1 and
// 2).
void SwapLongWordBytes(void* Data, int32_t Count) {
  uint8_t* P = static_cast<uint8_t*>(Data);
  for (int32_t I = 0; I < Count; ++I, P += 4) {
    std::swap(P[0], P[3]);
    std::swap(P[1], P[2]);
  }
}

// At must index a byte of Text, because the lead byte is read without a check. Example: "é" as
// bytes C3 A9 gives Length 2, Value = 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9, and the call
// returns 2.
int Utf8SequenceAt(const std::string& Text, size_t At, uint32_t& Code) {
  const auto Byte = [&](size_t I) { return static_cast<unsigned char>(Text[I]); };
  const unsigned char C = Byte(At);
  if (C < 0x80) {
    Code = C;
    return 1;
  }
  // 0xC0 and 0xC1 could only start overlong forms, 0xF5 and above values
  // beyond U+10FFFF.
  const int Length = C >= 0xF5 ? 0 : C >= 0xF0 ? 4 : C >= 0xE0 ? 3 : C >= 0xC2 ? 2 : 0;
  if (Length == 0 || At + size_t(Length) > Text.size()) return 0;
  // The shift keeps the lead byte's payload bits: 5 bits for a 2-byte form, 4 for a 3-byte form, 3
  // for a 4-byte form.
  uint32_t Value = C & (0x7Fu >> Length);
  for (int K = 1; K < Length; ++K) {
    const unsigned char D = Byte(At + size_t(K));
    // A cut-short sequence fails on its first byte that is not 10xxxxxx.
    if ((D & 0xC0) != 0x80) return 0;
    Value = (Value << 6) | (D & 0x3F);
  }
  // The smallest value each length may encode. E0 80 80 decodes to 0, below 0x800, and is rejected
  // as overlong.
  constexpr uint32_t Least[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (Value < Least[Length] || Value > 0x10FFFF || (Value >= 0xD800 && Value <= 0xDFFF)) return 0;
  Code = Value;
  return Length;
}

// A rejected byte is escaped alone, and the scan resumes at the next byte. For example, the C1
// control C2 85 gives "\xC2" and then "\x85", because the 85 read alone is a stray continuation
// byte. DEL (0x7F) is escaped too.
std::string EscapeControlCharacters(const std::string& Text) {
  std::string Result;
  Result.reserve(Text.size());
  for (size_t I = 0; I < Text.size();) {
    uint32_t Code = 0;
    const int Length = Utf8SequenceAt(Text, I, Code);
    // C1 controls (U+0080..U+009F) count too: terminals obey them as well.
    if (Length == 0 || Code < 0x20 || (Code >= 0x7F && Code <= 0x9F)) {
      char Buffer[8];
      // Escapes the raw byte at I, not the decoded code point, so a two-byte control shows as two
      // escapes.
      std::snprintf(Buffer, sizeof Buffer, "\\x%02X", static_cast<unsigned char>(Text[I]));
      Result += Buffer;
      ++I;
    } else {
      Result.append(Text, I, size_t(Length));
      I += size_t(Length);
    }
  }
  return Result;
}


// ---------------------------------------------------------------------------
// Counting and maths

int32_t MipMapLevelCount(int32_t Width, int32_t Height) {
  // Counts the base level plus one level per halving, each side floored at 1. Example: 8x2 gives
  // 8x2, 4x1, 2x1, 1x1, so 4. A non-positive side gives 0.
  if (Width < 1 || Height < 1) return 0;
  int32_t Count = 1;
  while (Width > 1 || Height > 1) {
    Width = Width / 2 > 0 ? Width / 2 : 1;
    Height = Height / 2 > 0 ? Height / 2 : 1;
    ++Count;
  }
  return Count;
}

// Adds each level's depth, halved per level and never below 1. Example: Depth 4 with 4 levels
// gives 4+2+1+1 = 8. MipMaps of 1 or less returns Depth.
int32_t VolumeSliceCount(int32_t Depth, int32_t MipMaps) {
  int64_t Result = Depth;
  for (int32_t I = 1; I < MipMaps; ++I) {
    // Shifting an int32 by 32 or more is undefined, so deep levels count as 1 directly.
    int32_t D = I < 31 ? (Depth >> I) : 0;
    Result += D > 1 ? D : 1;
    // The sum saturates instead of wrapping.
    if (Result > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(Result);
}

// Global table with one entry per byte value. The TheCrc32TableInit object below fills it during
// this file's static initialisation, and UpdateCrc32 reads it.
uint32_t Crc32Table[256];

namespace {
struct Crc32TableInit {
  Crc32TableInit() {
    for (uint32_t N = 0; N < 256; ++N) {
      uint32_t C = N;
      // Each entry is its index shifted right eight times, xored with the constant whenever the
      // bit shifted out is 1.
      for (int K = 0; K < 8; ++K) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      Crc32Table[N] = C;
    }
  }
} TheCrc32TableInit;
}  // namespace

// Folds Count bytes into the running value, one table lookup per byte. No inversion is applied
// here, so the caller supplies the starting value and any final xor, and calls chain over
// consecutive buffers. A count of zero or less leaves Crc unchanged.
void UpdateCrc32(uint32_t& Crc, const void* Data, int32_t Count) {
  const uint8_t* P = static_cast<const uint8_t*>(Data);
  uint32_t C = Crc;
  for (int32_t I = 0; I < Count; ++I) C = Crc32Table[(C ^ P[I]) & 0xFF] ^ (C >> 8);
  Crc = C;
}

// Computes exp(e x ln b) at long double precision. A zero exponent gives 1 even for base 0, and
// base 0 with a positive exponent gives 0. A negative base gives NaN, because its logarithm is
// NaN.
float PowerOf(float Base, float Exponent) {
  if (Exponent == 0.0f) return 1.0f;
  if (Base == 0.0f && Exponent > 0.0f) return 0.0f;
  return static_cast<float>(std::exp(static_cast<long double>(Exponent) * std::log(static_cast<long double>(Base))));
}

// 2.5 gives 2, 3.5 gives 4, and -0.5 gives 0. The value must fit in int64, which is why Nearest
// clamps before calling.
int64_t RoundEven(long double Value) {
  // llrintl follows the current rounding mode, which the library never
  // changes from round-to-nearest-even. It gives the same results as
  // nearbyintl but is some forty times faster (glibc's nearbyintl saves and
  // restores the floating-point environment on every call), and per-pixel
  // writes round through here.
  return static_cast<int64_t>(std::llrintl(Value));
}

// ---------------------------------------------------------------------------
// Names

namespace {

// The case-insensitive path folds through toupper byte by byte, in the current C locale.
bool SameChar(char A, char B, bool CaseSensitive) {
  if (CaseSensitive) return A == B;
  return std::toupper(static_cast<unsigned char>(A)) == std::toupper(static_cast<unsigned char>(B));
}

bool MatchFrom(const std::string& S, size_t J, const std::string& M, size_t I, bool CaseSensitive) {
  while (I < M.size() && J < S.size()) {
    char C = M[I];
    if (C == '*') {
      while (I < M.size() && M[I] == '*') ++I;
      if (I >= M.size()) return true;
      for (size_t K = J; K < S.size(); ++K)
        if (MatchFrom(S, K, M, I, CaseSensitive)) return true;
      return false;
    }
    if (C != '?' && !SameChar(C, S[J], CaseSensitive)) return false;
    ++I;
    ++J;
  }
  while (I < M.size() && (M[I] == '*' || M[I] == '?')) ++I;
  return I >= M.size() && J >= S.size();
}

}  // namespace

bool MatchMask(const std::string& Subject, const std::string& Mask, bool CaseSensitive) {
  // An empty mask matches every subject, the empty one included.
  if (Mask.empty()) return true;
  return MatchFrom(Subject, 0, Mask, 0, CaseSensitive);
}

std::string ExtractFileName(const std::string& Path) {
  // Only '/' separates directories; a backslash stays part of the name.
  auto P = Path.find_last_of('/');
  return P == std::string::npos ? Path : Path.substr(P + 1);
}

std::string ExtractFileExt(const std::string& Path) {
  std::string Name = ExtractFileName(Path);
  // Looks for the last dot in the name part only, so "archive.tar.gz" gives ".gz", ".hidden" gives
  // ".hidden" and "name." gives ".".
  auto P = Name.find_last_of('.');
  return P == std::string::npos ? std::string() : Name.substr(P);
}

std::string ExtensionWithoutDot(const std::string& FileName) {
  std::string Ext = ExtractFileExt(FileName);
  // A lone "." is longer than nothing but not longer than 1, so "name." gives ".".
  if (Ext.size() > 1 && Ext[0] == '.') return Ext.substr(1);
  return Ext;
}

// A dot before the last slash belongs to a directory: "dir.v2/file" with ".png" gives
// "dir.v2/file.png", and "a/b.jpg" gives "a/b.png". NewExt is appended as given, dot included.
std::string ChangeFileExt(const std::string& Path, const std::string& NewExt) {
  auto Slash = Path.find_last_of('/');
  auto Dot = Path.find_last_of('.');
  if (Dot == std::string::npos || (Slash != std::string::npos && Dot < Slash)) return Path + NewExt;
  return Path.substr(0, Dot) + NewExt;
}

std::string UpperCase(const std::string& S) {
  std::string R = S;
  // Works byte by byte, so each byte of a multibyte UTF-8 character is passed to toupper on its
  // own.
  for (char& C : R) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return R;
}

std::string LowerCase(const std::string& S) {
  std::string R = S;
  for (char& C : R) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return R;
}

}  // namespace imaging
