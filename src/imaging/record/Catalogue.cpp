// The pixel format catalogue: one constant descriptor per format, the size and
// dimension rules, and reading and writing single pixels.
//
// Everything here is constant-initialised data, so the lookups work from the
// first call of any other unit's start-up code.
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Catalogue.h"

namespace imaging {

namespace {

// Unit name passed to IMAGING_ASSERT by ConvertOnePixel, so its failures are reported under this
// name.
constexpr const char* kUnit = "ImagingFormats";

// ---------------------------------------------------------------------------
// Unaligned little-endian loads and stores. Pixels of 2, 4 and 8 bytes are
// not necessarily aligned (a row of 3-byte pixels, a caller's byte buffer).

template <typename T>
inline T Load(const void* P, size_t Offset = 0) {
  // Copies the bytes through memcpy instead of dereferencing a cast pointer, so no alignment is
  // required of P + Offset; the value comes out in host byte order.
  T V;
  std::memcpy(&V, static_cast<const uint8_t*>(P) + Offset, sizeof(T));
  return V;
}

template <typename T>
inline void Store(void* P, T V, size_t Offset = 0) {
  // Mirror of Load: writes sizeof(T) bytes at P + Offset with no alignment requirement.
  std::memcpy(static_cast<uint8_t*>(P) + Offset, &V, sizeof(T));
}

// Round half to even of X, clamped. Out-of-range values (and NaN, taken as 0)
// are clamped before rounding so the conversion to an integer is always
// defined; for values inside the range the result equals ClampTo*(Round(X)).
inline uint8_t RoundToByte(long double X) {
  // The negated comparison sends NaN and everything at or below -1 to 0; values in (-1, 256] are
  // rounded and then clamped. For example 255.6 rounds to 256 and clamps to 255, and -0.5 rounds
  // to zero.
  if (!(X > -1.0L)) return 0;  // also NaN
  if (X > 256.0L) return 255;
  return ClampToByte(RoundEven(X));
}

// Same scheme as RoundToByte on the 16-bit range: NaN and values at or below -1 give 0, values
// above 65536 give 65535.
inline uint16_t RoundToWord(long double X) {
  if (!(X > -1.0L)) return 0;
  if (X > 65536.0L) return 65535;
  return ClampToWord(RoundEven(X));
}

// 8-bit and 16-bit channel scaling.
inline uint16_t Up8(uint8_t V) { return static_cast<uint16_t>(V * 257); }
// Truncating inverse of Up8. Because 257 * 255 = 65535, Down16(Up8(V)) == V for every byte, but
// values between steps round down: 65280 gives 254, not 255.
inline uint8_t Down16(uint32_t V) { return static_cast<uint8_t>(V * 255 / 65535); }

// Weighted sum in long double, so the callers' later scaling and rounding happen at extended
// precision before narrowing.
inline long double GrayLevel(long double R, long double G, long double B) {
  return R * static_cast<long double>(GrayWeightR) + G * static_cast<long double>(GrayWeightG) +
         B * static_cast<long double>(GrayWeightB);
}

// ---------------------------------------------------------------------------
// Bit layouts of the seven bit-packed formats. Mutable storage because the
// descriptors point at them through the non-const PPixelFormatInfo, but they
// are constant-initialised and never written.

constinit TPixelFormatInfo PFX5R1G1B1 = BuildPixelFormatInfo(0, 1, 1, 1);
// The four arguments are the alpha, red, green and blue bit counts, as the A1R5G5B5 and A4R4G4B4
// entries show; formats named X.. pass 0 for alpha, so their padding bits carry no channel.
constinit TPixelFormatInfo PFR3G3B2 = BuildPixelFormatInfo(0, 3, 3, 2);
constinit TPixelFormatInfo PFR5G6B5 = BuildPixelFormatInfo(0, 5, 6, 5);
constinit TPixelFormatInfo PFA1R5G5B5 = BuildPixelFormatInfo(1, 5, 5, 5);
constinit TPixelFormatInfo PFA4R4G4B4 = BuildPixelFormatInfo(4, 4, 4, 4);
constinit TPixelFormatInfo PFX1R5G5B5 = BuildPixelFormatInfo(0, 5, 5, 5);
constinit TPixelFormatInfo PFX4R4G4B4 = BuildPixelFormatInfo(0, 4, 4, 4);

// ---------------------------------------------------------------------------
// The catalogue

enum TRoutines { rtGeneric, rt8Bit, rtDirect, rtFloat32, rtBlock, rtQuarter };

// What each kind of descriptor points at, by TRoutines: single-pixel access
// (none for the block formats) and the size rules.
struct TRoutineSet {
  TGetPixel32Func GetPixel32;
  TSetPixel32Proc SetPixel32;
  TGetPixelFPFunc GetPixelFP;
  TSetPixelFPProc SetPixelFP;
  TFormatGetPixelsSizeFunc GetPixelsSize;
  TFormatCheckDimensionsProc CheckDimensions;
};

// Indexed by TRoutines, so the rows must stay in the enum's order. The two block rows leave every
// pixel accessor null, so a caller has to check IsSpecial before calling through those pointers.
constexpr TRoutineSet RoutineSets[] = {
    /* rtGeneric */ {GetPixel32Generic, SetPixel32Generic, GetPixelFPGeneric, SetPixelFPGeneric, GetStdPixelsSize,
                     CheckStdDimensions},
    /* rt8Bit    */ {GetPixel32Channel8Bit, SetPixel32Channel8Bit, GetPixelFPChannel8Bit, SetPixelFPChannel8Bit,
                     GetStdPixelsSize, CheckStdDimensions},
    /* rtDirect  */ {GetPixel32Direct, SetPixel32Direct, GetPixelFPDirect, SetPixelFPDirect, GetStdPixelsSize,
                     CheckStdDimensions},
    /* rtFloat32 */ {GetPixel32Generic, SetPixel32Generic, GetPixelFPFloat32, SetPixelFPFloat32, GetStdPixelsSize,
                     CheckStdDimensions},
    /* rtBlock   */ {nullptr, nullptr, nullptr, nullptr, GetBlockPixelsSize, CheckBlockDimensions},
    /* rtQuarter */ {nullptr, nullptr, nullptr, nullptr, GetQuarterPixelsSize, CheckBlockDimensions},
};

// One bit each, so the table can combine them with | and Describe can test each with &.
enum TFlag : unsigned {
  G = 1,   // HasGrayChannel
  A = 2,   // HasAlphaChannel
  F = 4,   // IsFloatingPoint
  P = 8,   // UsePixelFormat
  S = 16,  // IsRBSwapped
  I = 32,  // IsIndexed
  X = 64,  // IsSpecial
};

// Builds one descriptor from a table row. D{} zero-fills every field first, so name characters
// past the copied ones stay 0. The routine pointers are copied from RoutineSets[Routines].
constexpr TImageFormatInfo Describe(TImageFormat Format, const char16_t* Name, int32_t Bpp, int32_t Channels,
                                    int32_t Pal, unsigned Flags, TImageFormat RBSwap, TImageFormat Nearest,
                                    TRoutines Routines, PPixelFormatInfo PixelFormat = nullptr) {
  TImageFormatInfo D{};
  D.Format = Format;
  // Copies at most 15 characters, stopping at the first terminator in Name.
  for (int K = 0; K < 15 && Name[K] != 0; ++K) D.Name[K] = Name[K];
  D.BytesPerPixel = Bpp;
  D.ChannelCount = Channels;
  D.PaletteEntries = Pal;
  D.HasGrayChannel = Flags & G;
  D.HasAlphaChannel = Flags & A;
  D.IsFloatingPoint = Flags & F;
  D.UsePixelFormat = Flags & P;
  D.IsRBSwapped = Flags & S;
  D.RBSwapFormat = RBSwap;
  D.IsIndexed = Flags & I;
  D.IsSpecial = Flags & X;
  D.PixelFormat = PixelFormat;
  D.SpecialNearestFormat = Nearest;
  const TRoutineSet& R = RoutineSets[Routines];
  D.GetPixel32 = R.GetPixel32;
  D.SetPixel32 = R.SetPixel32;
  D.GetPixelFP = R.GetPixelFP;
  D.SetPixelFP = R.SetPixelFP;
  D.GetPixelsSize = R.GetPixelsSize;
  D.CheckDimensions = R.CheckDimensions;
  return D;
}

// Shorthand for the table below, where most rows have no swap partner and no nearest format.
constexpr TImageFormat U = ifUnknown;
// Must equal the number of rows in kCatalogue. Fewer rows would leave zero-filled descriptors, and
// more rows would not compile.
constexpr size_t kFormatCount = 33;

// Constant copy for compile-time lookups; Catalogue below is the storage the
// pointers refer to.
constexpr std::array<TImageFormatInfo, kFormatCount> kCatalogue = {{
    //        format            name                Bpp Ch Pal flags   RBSwapFormat       Nearest     routines
    Describe(ifIndex8,          u"Index8",           1, 1, 256, A | I, U,                 U,          rtGeneric),
    Describe(ifGray8,           u"Gray8",            1, 1, 0, G,       U,                 U,          rt8Bit),
    Describe(ifA8Gray8,         u"A8Gray8",          2, 2, 0, G | A,   U,                 U,          rt8Bit),
    Describe(ifGray16,          u"Gray16",           2, 1, 0, G,       U,                 U,          rtGeneric),
    Describe(ifGray32,          u"Gray32",           4, 1, 0, G,       U,                 U,          rtGeneric),
    Describe(ifGray64,          u"Gray64",           8, 1, 0, G,       U,                 U,          rtGeneric),
    Describe(ifA16Gray16,       u"A16Gray16",        4, 2, 0, G | A,   U,                 U,          rtGeneric),
    Describe(ifX5R1G1B1,        u"X5R1G1B1",         1, 3, 0, P,       U,                 U,          rtGeneric, &PFX5R1G1B1),
    Describe(ifR3G3B2,          u"R3G3B2",           1, 3, 0, P,       U,                 U,          rtGeneric, &PFR3G3B2),
    Describe(ifR5G6B5,          u"R5G6B5",           2, 3, 0, P,       U,                 U,          rtGeneric, &PFR5G6B5),
    Describe(ifA1R5G5B5,        u"A1R5G5B5",         2, 4, 0, A | P,   U,                 U,          rtGeneric, &PFA1R5G5B5),
    Describe(ifA4R4G4B4,        u"A4R4G4B4",         2, 4, 0, A | P,   U,                 U,          rtGeneric, &PFA4R4G4B4),
    Describe(ifX1R5G5B5,        u"X1R5G5B5",         2, 3, 0, P,       U,                 U,          rtGeneric, &PFX1R5G5B5),
    Describe(ifX4R4G4B4,        u"X4R4G4B4",         2, 3, 0, P,       U,                 U,          rtGeneric, &PFX4R4G4B4),
    Describe(ifR8G8B8,          u"R8G8B8",           3, 3, 0, 0,       U,                 U,          rt8Bit),
    Describe(ifA8R8G8B8,        u"A8R8G8B8",         4, 4, 0, A,       U,                 U,          rtDirect),
    Describe(ifX8R8G8B8,        u"X8R8G8B8",         4, 3, 0, 0,       U,                 U,          rt8Bit),
    Describe(ifR16G16B16,       u"R16G16B16",        6, 3, 0, 0,       ifB16G16R16,       U,          rtGeneric),
    Describe(ifA16R16G16B16,    u"A16R16G16B16",     8, 4, 0, A,       ifA16B16G16R16,    U,          rtGeneric),
    Describe(ifB16G16R16,       u"B16G16R16",        6, 3, 0, S,       ifR16G16B16,       U,          rtGeneric),
    Describe(ifA16B16G16R16,    u"A16B16G16R16",     8, 4, 0, A | S,   ifA16R16G16B16,    U,          rtGeneric),
    Describe(ifR32F,            u"R32F",             4, 1, 0, F,       U,                 U,          rtFloat32),
    Describe(ifA32R32G32B32F,   u"A32R32G32B32F",   16, 4, 0, A | F,   ifA32B32G32R32F,   U,          rtFloat32),
    Describe(ifA32B32G32R32F,   u"A32B32G32R32F",   16, 4, 0, A | F | S, ifA32R32G32B32F, U,          rtFloat32),
    Describe(ifR16F,            u"R16F",             2, 1, 0, F,       U,                 U,          rtGeneric),
    Describe(ifA16R16G16B16F,   u"A16R16G16B16F",    8, 4, 0, A | F,   ifA16B16G16R16F,   U,          rtGeneric),
    Describe(ifA16B16G16R16F,   u"A16B16G16R16F",    8, 4, 0, A | F | S, ifA16R16G16B16F, U,          rtGeneric),
    Describe(ifDXT1,            u"DXT1",             0, 4, 0, A | X,   U,                 ifA8R8G8B8, rtBlock),
    Describe(ifDXT3,            u"DXT3",             0, 4, 0, A | X,   U,                 ifA8R8G8B8, rtBlock),
    Describe(ifDXT5,            u"DXT5",             0, 4, 0, A | X,   U,                 ifA8R8G8B8, rtBlock),
    Describe(ifBTC,             u"BTC",              0, 1, 0, X,       U,                 ifGray8,    rtQuarter),
    Describe(ifATI1N,           u"ATI1N",            0, 1, 0, X,       U,                 ifGray8,    rtBlock),
    Describe(ifATI2N,           u"ATI2N",            0, 2, 0, X,       U,                 ifA8R8G8B8, rtBlock),
}};

// Mutable storage the lookup table points into. constinit makes it ready before any dynamic
// initialisation, as the header comment requires.
constinit std::array<TImageFormatInfo, kFormatCount> Catalogue = kCatalogue;

// A struct around the plain array, so that the one table can be built at
// compile time and still be handed out as a TImageFormatInfoArray.
struct TLookup {
  // Indexed by the numeric format value; entries for values with no catalogue row stay nullptr.
  TImageFormatInfoArray Table;
};

// Points each format's slot at its row in Catalogue, the storage with static duration, so the
// address is a constant expression. Slots not named by any row keep the nullptr from L{}.
constexpr TLookup MakeLookup() {
  TLookup L{};
  for (size_t K = 0; K < kFormatCount; ++K) L.Table[kCatalogue[K].Format] = &Catalogue[K];
  // ifDefault gets no row of its own; it shares the ifA8R8G8B8 descriptor, so
  // GetFormatInfo(ifDefault)->Format reports ifA8R8G8B8.
  L.Table[ifDefault] = L.Table[ifA8R8G8B8];
  return L;
}

// Built entirely at compile time, so GetFormatInfo works from the first call of any start-up code.
constinit const TLookup Lookup = MakeLookup();

// Fails the build if the rows are reordered so that position 15 is no longer the direct-access
// ifA8R8G8B8 row.
static_assert(kCatalogue[15].Format == ifA8R8G8B8 && kCatalogue[15].GetPixel32 == GetPixel32Direct);

}  // namespace

// ===========================================================================
// Lookup

const TImageFormatInfo* GetFormatInfo(TImageFormat Format) {
  // The unsigned cast turns a negative format into a large value, so one comparison rejects both
  // negatives and values above kImageFormatMax; for example -1 becomes 0xFFFFFFFF and yields
  // nullptr.
  const auto V = static_cast<uint32_t>(Format);
  return V <= static_cast<uint32_t>(kImageFormatMax) ? Lookup.Table[V] : nullptr;
}

// Returns the shared table itself; FillFormatInfoTable below gives a caller its own copy.
const TImageFormatInfoArray& FormatInfoTable() { return Lookup.Table; }

void FillFormatInfoTable(TImageFormatInfoArray& Table) {
  for (int32_t K = 0; K <= kImageFormatMax; ++K) Table[K] = Lookup.Table[K];
}

// True for every catalogue format and also for ifDefault, whose slot aliases ifA8R8G8B8.
bool IsFormatKnown(TImageFormat Format) { return GetFormatInfo(Format) != nullptr; }

// ===========================================================================
// Sizes and dimensions

namespace {

// Sizes are computed in 64 bits. Two 31-bit sides and 16 bytes a pixel can
// still exceed them; such a size is reported as 0 so that creation fails
// cleanly instead of under-allocating.
inline int64_t SizeOrZero(int64_t Pixels, int64_t BytesPerPixel) {
  int64_t Size;
  // __builtin_mul_overflow reports the wrapped case; together with the Size <= 0 test this maps
  // overflow, zero and negative sizes to 0. For example, sides of 2^31 - 1 give about 2^62 pixels,
  // and times 16 bytes that overflows, so the result is 0.
  return __builtin_mul_overflow(Pixels, BytesPerPixel, &Size) || Size <= 0 ? 0 : Size;
}

// Widens before adding 3 so that INT32_MAX cannot overflow. For example 5 becomes 8 and 8 stays 8.
inline int64_t RoundUp4(int32_t V) { return (static_cast<int64_t>(V) + 3) & ~int64_t{3}; }

}  // namespace

int64_t GetStdPixelsSize(TImageFormat Format, int32_t Width, int32_t Height) {
  const TImageFormatInfo* Info = GetFormatInfo(Format);
  if (Info == nullptr || Width <= 0 || Height <= 0) return 0;
  // Width * Height is formed in 64 bits after the cast, so only the multiplication by
  // BytesPerPixel can overflow.
  return SizeOrZero(static_cast<int64_t>(Width) * Height, Info->BytesPerPixel);
}

int64_t GetBlockPixelsSize(TImageFormat Format, int32_t Width, int32_t Height) {
  if (Width <= 0 || Height <= 0) return 0;
  const int64_t Pixels = RoundUp4(Width) * RoundUp4(Height);  // at most 2^62
  // The block formats store no per-pixel byte count: DXT1 and ATI1N take half a byte per pixel,
  // the other block formats one byte. For example 5 x 3 rounds to 8 x 4 = 32 pixels, giving 16
  // bytes for DXT1 and 32 bytes for DXT5. The format is not looked up, so any other value gets the
  // one-byte rule.
  return Format == ifDXT1 || Format == ifATI1N ? Pixels / 2 : Pixels;
}

int64_t GetQuarterPixelsSize(TImageFormat, int32_t Width, int32_t Height) {
  if (Width <= 0 || Height <= 0) return 0;
  // A quarter byte per pixel after rounding both sides up to multiples of 4. For example 10 x 10
  // becomes 12 x 12 = 144 pixels, which is 36 bytes.
  return RoundUp4(Width) * RoundUp4(Height) / 4;
}

// Formats that are not block-based accept any dimensions unchanged.
void CheckStdDimensions(TImageFormat, int32_t&, int32_t&) {}

void CheckBlockDimensions(TImageFormat, int32_t& Width, int32_t& Height) {
  // A dimension within 3 of the 32-bit limit cannot round up; it stays at the
  // largest multiple of 4 (AllocImageData refuses such dimensions anyway).
  auto Up = [](int32_t V) {
    const int64_t R = RoundUp4(V);
    // For example 2147483646 would round to 2^31, which does not fit, so it becomes INT32_MAX & ~3
    // = 2147483644.
    return R > INT32_MAX ? INT32_MAX & ~3 : static_cast<int32_t>(R);
  };
  Width = Up(Width);
  Height = Up(Height);
}

// ===========================================================================
// Family readers and writers

TColorWordRec ReadChannelPixel(const void* Src, const TImageFormatInfo* Info) {
  // Handles the bit-packed (1 and 2 bytes), 8-bit RGB (3 and 4 bytes) and 16-bit RGB (6 and 8
  // bytes) layouts, all in blue-first order. Every result channel is 16 bits wide, and any other
  // size leaves all four channels at 0 before the fix-ups at the end.
  TColorWordRec Pix{};
  switch (Info->BytesPerPixel) {
    case 1:
    case 2: {
      const uint32_t V = Info->BytesPerPixel == 1 ? Load<uint8_t>(Src) : Load<uint16_t>(Src);
      // Only the bit-packed rows in the catalogue carry a PixelFormat, so this branch depends on
      // Info being one of them.
      const TPixelFormatInfo& PF = *Info->PixelFormat;
      // The 8-bit value goes to the high byte only (x256, not x257): a full
      // 5-bit channel reads back as 65280, which scales down to 254.
      auto Channel = [V](uint32_t Mask, uint8_t Shift, uint8_t RecDiv) {
        const uint8_t N = static_cast<uint8_t>(((V & Mask) >> Shift) * 255 / RecDiv);
        return static_cast<uint16_t>(N << 8);
      };
      Pix.A = Channel(PF.ABitMask, PF.AShift, PF.ARecDiv);
      Pix.R = Channel(PF.RBitMask, PF.RShift, PF.RRecDiv);
      Pix.G = Channel(PF.GBitMask, PF.GShift, PF.GRecDiv);
      Pix.B = Channel(PF.BBitMask, PF.BShift, PF.BRecDiv);
      break;
    }
    case 3:
    case 4: {
      const auto* P = static_cast<const uint8_t*>(Src);
      // Memory order is B, G, R and then A. For a 3-byte pixel alpha starts at 0 and is set to
      // opaque below.
      Pix.B = Up8(P[0]);
      Pix.G = Up8(P[1]);
      Pix.R = Up8(P[2]);
      Pix.A = Info->BytesPerPixel == 4 ? Up8(P[3]) : 0;
      break;
    }
    case 6:
    case 8:
      Pix.B = Load<uint16_t>(Src, 0);
      Pix.G = Load<uint16_t>(Src, 2);
      Pix.R = Load<uint16_t>(Src, 4);
      Pix.A = Info->BytesPerPixel == 8 ? Load<uint16_t>(Src, 6) : 0;
      break;
    default:
      break;
  }
  // Formats without alpha read as opaque, whatever their padding byte or bits hold (for example
  // byte 3 of X8R8G8B8).
  if (!Info->HasAlphaChannel) Pix.A = 65535;
  // The branches above assume the R-in-the-high-position layout, so swapped formats are corrected
  // once here rather than in each case.
  if (Info->IsRBSwapped) SwapValues(Pix.R, Pix.B);
  return Pix;
}

void WriteChannelPixel(void* Dst, const TImageFormatInfo* Info, const TColorWordRec& Color) {
  TColorWordRec Pix = Color;
  // The swap is done before packing, on a copy, so the caller's Color is left unchanged.
  if (Info->IsRBSwapped) SwapValues(Pix.R, Pix.B);
  switch (Info->BytesPerPixel) {
    case 1:
    case 2: {
      const TPixelFormatInfo& PF = *Info->PixelFormat;
      // The top bits of each channel's high byte.
      auto Bits = [](uint16_t Ch, uint8_t Count, uint8_t Shift) {
        // Keeps the top Count bits of the channel's high byte and moves them to Shift. For example
        // 0xFF00 with Count 5 gives 0xFF << 5 >> 8 = 0x1F. A Count of 0 always gives 0, so absent
        // channels add no bits.
        return ((((static_cast<uint32_t>(Ch) >> 8) & 0xFF) << Count) >> 8) << Shift;
      };
      const uint32_t V = Bits(Pix.A, PF.ABitCount, PF.AShift) | Bits(Pix.R, PF.RBitCount, PF.RShift) |
                         Bits(Pix.G, PF.GBitCount, PF.GShift) | Bits(Pix.B, PF.BBitCount, PF.BShift);
      // The packed value is built in 32 bits; only the low 8 or 16 bits are stored.
      if (Info->BytesPerPixel == 1)
        Store<uint8_t>(Dst, static_cast<uint8_t>(V));
      else
        Store<uint16_t>(Dst, static_cast<uint16_t>(V));
      break;
    }
    case 3:
    case 4: {
      auto* P = static_cast<uint8_t*>(Dst);
      P[0] = Down16(Pix.B);
      P[1] = Down16(Pix.G);
      P[2] = Down16(Pix.R);
      // Also written for X8R8G8B8, whose fourth byte is padding.
      if (Info->BytesPerPixel == 4) P[3] = Down16(Pix.A);
      break;
    }
    case 6:
    case 8:
      Store<uint16_t>(Dst, Pix.B, 0);
      Store<uint16_t>(Dst, Pix.G, 2);
      Store<uint16_t>(Dst, Pix.R, 4);
      if (Info->BytesPerPixel == 8) Store<uint16_t>(Dst, Pix.A, 6);
      break;
    default:
      break;
  }
}

// Returns Gray left-aligned in 64 bits, so Gray >> 48 is always a 16-bit level: 8-bit gray is
// scaled by 257 into the top 16 bits, 16-bit gray lands in the top 16 bits, 32-bit gray in the top
// 32 bits, and 64-bit gray is kept whole. Any other size leaves Gray at 0.
void ReadGrayPixel(const void* Src, const TImageFormatInfo* Info, uint64_t& Gray, uint16_t& Alpha) {
  Gray = 0;
  Alpha = 0;
  switch (Info->BytesPerPixel) {
    case 1:
      Gray = static_cast<uint64_t>(Up8(Load<uint8_t>(Src))) << 48;
      break;
    case 2:
      if (Info->HasAlphaChannel) {
        // Two-byte gray with alpha is gray in byte 0 and alpha in byte 1, and both are widened to
        // 16 bits.
        Alpha = Up8(Load<uint8_t>(Src, 1));
        Gray = static_cast<uint64_t>(Up8(Load<uint8_t>(Src, 0))) << 48;
      } else {
        Gray = static_cast<uint64_t>(Load<uint16_t>(Src)) << 48;
      }
      break;
    case 4:
      if (Info->HasAlphaChannel) {
        // Four-byte gray with alpha holds two 16-bit words: gray at offset 0 and alpha at offset
        // 2.
        Alpha = Load<uint16_t>(Src, 2);
        Gray = static_cast<uint64_t>(Load<uint16_t>(Src, 0)) << 48;
      } else {
        Gray = static_cast<uint64_t>(Load<uint32_t>(Src)) << 32;
      }
      break;
    case 8:
      Gray = Load<uint64_t>(Src);
      break;
    default:
      break;
  }
  if (!Info->HasAlphaChannel) Alpha = 65535;
}

void WriteGrayPixel(void* Dst, const TImageFormatInfo* Info, uint64_t Gray, uint16_t Alpha) {
  // Every layout except the 4-byte one without alpha and the 8-byte one takes only the top 16 bits
  // of the left-aligned Gray.
  const auto G16 = static_cast<uint16_t>(Gray >> 48);
  switch (Info->BytesPerPixel) {
    case 1:
      // Truncating scale from 16 bits to 8 bits, so 65280 is stored as 254.
      Store<uint8_t>(Dst, Down16(G16));
      break;
    case 2:
      if (Info->HasAlphaChannel) {
        Store<uint8_t>(Dst, Down16(Alpha), 1);
        Store<uint8_t>(Dst, Down16(G16), 0);
      } else {
        Store<uint16_t>(Dst, G16);
      }
      break;
    case 4:
      if (Info->HasAlphaChannel) {
        Store<uint16_t>(Dst, Alpha, 2);
        Store<uint16_t>(Dst, G16, 0);
      } else {
        // For example SetPixel32Generic passes G8 * 257 in the top 16 bits, so a Gray32 pixel gets
        // that word high and zeros in its low 16 bits.
        Store<uint32_t>(Dst, static_cast<uint32_t>(Gray >> 32));
      }
      break;
    case 8:
      Store<uint64_t>(Dst, Gray);
      break;
    default:
      break;
  }
}

// One float channel (ifR32F, ifR16F) holds a gray level, as one-channel
// textures of the integer and block kinds load as gray (R8, R16, BC4): a gray
// float map must not turn red in every format it is saved as. A colour
// stored there keeps its brightness, by the weights of every other gray; for
// R = G = B they sum to 1 + 2^-27, which rounds back to the same float.
TColorFPRec ReadFloatPixel(const void* Src, const TImageFormatInfo* Info) {
  // The sizes select the format: 4 is ifR32F, 16 is four floats, 2 is ifR16F and 8 is four halves.
  // The four-value layouts fill Channels in memory order, and any other size leaves all channels
  // at 0.
  TColorFPRec Pix{};
  switch (Info->BytesPerPixel) {
    case 4:
      Pix.R = Pix.G = Pix.B = Load<float>(Src);
      break;
    case 16:
      for (int K = 0; K < 4; ++K) Pix.Channels[K] = Load<float>(Src, 4 * K);
      break;
    case 2:
      Pix.R = Pix.G = Pix.B = HalfToSingle(Load<uint16_t>(Src));
      break;
    case 8:
      for (int K = 0; K < 4; ++K) Pix.Channels[K] = HalfToSingle(Load<uint16_t>(Src, 2 * K));
      break;
    default:
      break;
  }
  // The one-channel float formats have no alpha and read as opaque, just as the integer formats
  // do.
  if (!Info->HasAlphaChannel) Pix.A = 1.0f;
  if (Info->IsRBSwapped) SwapValues(Pix.R, Pix.B);
  return Pix;
}

void WriteFloatPixel(void* Dst, const TImageFormatInfo* Info, const TColorFPRec& Color) {
  TColorFPRec Pix = Color;
  if (Info->IsRBSwapped) SwapValues(Pix.R, Pix.B);
  switch (Info->BytesPerPixel) {
    case 4:
      // The gray level of the colour is computed in long double and only narrowed to float when
      // stored.
      Store<float>(Dst, static_cast<float>(GrayLevel(Pix.R, Pix.G, Pix.B)));
      break;
    case 16:
      for (int K = 0; K < 4; ++K) Store<float>(Dst, Pix.Channels[K], 4 * K);
      break;
    case 2:
      Store<uint16_t>(Dst, SingleToHalf(static_cast<float>(GrayLevel(Pix.R, Pix.G, Pix.B))));
      break;
    case 8:
      // Each channel goes through SingleToHalf on its own, so out-of-range values become infinity
      // there, not clamped values.
      for (int K = 0; K < 4; ++K) Store<uint16_t>(Dst, SingleToHalf(Pix.Channels[K]), 2 * K);
      break;
    default:
      break;
  }
}

// Always reads one byte, whatever Info says; in the catalogue only ifIndex8 is indexed, and it is
// 1 byte wide.
uint32_t ReadIndexPixel(const void* Src, const TImageFormatInfo*) { return Load<uint8_t>(Src); }

// Stores the low 8, 16 or 32 bits of Index according to the pixel size; other sizes write nothing.
void WriteIndexPixel(void* Dst, const TImageFormatInfo* Info, uint32_t Index) {
  switch (Info->BytesPerPixel) {
    case 1:
      Store<uint8_t>(Dst, static_cast<uint8_t>(Index));
      break;
    case 2:
      Store<uint16_t>(Dst, static_cast<uint16_t>(Index));
      break;
    case 4:
      Store<uint32_t>(Dst, Index);
      break;
    default:
      break;
  }
}

// ===========================================================================
// Half floats

float HalfToSingle(uint16_t Half) {
  // The sign moves from bit 15 to bit 31. The 5-bit exponent with bias 15 is rebased to bias 127
  // by adding 112.
  const uint32_t Sign = static_cast<uint32_t>(Half & 0x8000) << 16;
  int32_t Exp = (Half >> 10) & 0x1F;
  uint32_t Mant = Half & 0x3FF;
  uint32_t Bits;
  if (Exp == 0) {
    if (Mant == 0) {
      Bits = Sign;
    } else {
      // Subnormal: normalise so the leading one reaches bit 10, then drop it.
      Exp = 1;
      while ((Mant & 0x400) == 0) {
        Mant <<= 1;
        --Exp;
      }
      Mant &= 0x3FF;
      Bits = Sign | (static_cast<uint32_t>(Exp + 112) << 23) | (Mant << 13);
    }
  } else if (Exp == 31) {
    // Infinity keeps a zero mantissa, and a NaN's 10 payload bits move to the top of the float
    // mantissa, so it stays a NaN.
    Bits = Sign | 0x7F800000u | (Mant << 13);
  } else {
    Bits = Sign | (static_cast<uint32_t>(Exp + 112) << 23) | (Mant << 13);
  }
  return std::bit_cast<float>(Bits);
}

uint16_t SingleToHalf(float Single) {
  const uint32_t Bits = std::bit_cast<uint32_t>(Single);
  const uint32_t Sign = (Bits >> 16) & 0x8000;
  // Rebased to the half bias. For example 1.0f has a biased exponent of 127, giving Exp = 15.
  int32_t Exp = static_cast<int32_t>((Bits >> 23) & 0xFF) - 127 + 15;
  uint32_t Mant = Bits & 0x7FFFFF;

  if (Exp > 0 && Exp < 30) {
    // Rounds half up; a mantissa that rounds to 0x400 carries into the
    // exponent by plain addition.
    return static_cast<uint16_t>(Sign + (static_cast<uint32_t>(Exp) << 10) + ((Mant + 0x1000) >> 13));
  }
  // Only +0 leaves here; -0 has Exp = -112 and takes the branch below.
  if (Bits == 0) return 0;
  if (Exp <= 0) {
    // Too small even for a subnormal half: zero, sign dropped.
    if (Exp < -10) return 0;
    // Puts back the implicit leading one and shifts it into subnormal position. For example 2^-15
    // has Exp = 0, so Mant becomes 0x400000, and >> 13 gives half bits 0x200, which is 2^-15.
    // Adding 0x2000 when bit 12 is set rounds half up.
    Mant = (Mant | 0x800000) >> (1 - Exp);
    if (Mant & 0x1000) Mant += 0x2000;
    return static_cast<uint16_t>(Sign + (Mant >> 13));
  }
  // Exp 143 is the float's all-ones exponent (255 - 127 + 15), meaning infinity or NaN.
  if (Exp == 143) {
    if (Mant == 0) return static_cast<uint16_t>(Sign + 0x7C00);
    // A NaN whose payload lies only in the low 13 bits must stay a NaN, not
    // turn into infinity.
    const uint32_t Payload = Mant >> 13;
    return static_cast<uint16_t>(Sign + 0x7C00 + (Payload != 0 ? Payload : 1));
  }
  // Reached for exponents 30 through 142. For example 65520 has Exp = 30 and Mant = 0x7FF000;
  // rounding gives 0x801000, which carries to Exp = 31 and returns infinity.
  if (Mant & 0x1000) {
    Mant += 0x2000;
    if (Mant & 0x800000) {
      Mant = 0;
      ++Exp;
    }
  }
  if (Exp > 30) return static_cast<uint16_t>(Sign + 0x7C00);
  return static_cast<uint16_t>(Sign + (static_cast<uint32_t>(Exp) << 10) + (Mant >> 13));
}

// ===========================================================================
// Pixel access: direct (ifA8R8G8B8)

TColor32Rec GetPixel32Direct(const void* Bits, const TImageFormatInfo*, const TColor32Rec*) {
  // ifA8R8G8B8's four bytes are taken as the record itself, with no reordering.
  return Load<TColor32Rec>(Bits);
}

void SetPixel32Direct(void* Bits, const TImageFormatInfo*, const TColor32Rec*, const TColor32Rec& Color) {
  Store<TColor32Rec>(Bits, Color);
}

TColorFPRec GetPixelFPDirect(const void* Bits, const TImageFormatInfo*, const TColor32Rec*) {
  const auto* P = static_cast<const uint8_t*>(Bits);
  TColorFPRec Pix;
  // Channel K of the record comes from byte K, so this depends on TColorFPRec listing its channels
  // in the byte order of TColor32Rec.
  for (int K = 0; K < 4; ++K) Pix.Channels[K] = P[K] * Inv255;
  return Pix;
}

void SetPixelFPDirect(void* Bits, const TImageFormatInfo*, const TColor32Rec*, const TColorFPRec& Color) {
  auto* P = static_cast<uint8_t*>(Bits);
  // For example 0.5 gives 127.5, which rounds to even as 128; 1.2 gives 306 and clamps to 255;
  // -0.3 gives 0.
  for (int K = 0; K < 4; ++K) P[K] = RoundToByte(static_cast<long double>(Color.Channels[K]) * 255);
}

// ===========================================================================
// Pixel access: 8-bit (ifGray8, ifA8Gray8, ifR8G8B8, ifX8R8G8B8)

TColor32Rec GetPixel32Channel8Bit(const void* Bits, const TImageFormatInfo* Info, const TColor32Rec*) {
  const auto* P = static_cast<const uint8_t*>(Bits);
  TColor32Rec Pix;
  if (Info->HasGrayChannel) {
    Pix.R = Pix.G = Pix.B = P[0];
    // Gray formats copy the one gray byte to all three colour channels; a gray format without
    // alpha reads as opaque.
    Pix.A = Info->HasAlphaChannel ? P[1] : 255;
  } else {
    Pix.B = P[0];
    Pix.G = P[1];
    Pix.R = P[2];
    // Byte 3 of X8R8G8B8 is padding and is never read; the pixel reads as opaque.
    Pix.A = 255;
  }
  return Pix;
}

void SetPixel32Channel8Bit(void* Bits, const TImageFormatInfo* Info, const TColor32Rec*, const TColor32Rec& Color) {
  auto* P = static_cast<uint8_t*>(Bits);
  if (Info->HasGrayChannel) {
    if (Info->HasAlphaChannel) P[1] = Color.A;
    // The weights sum to just above 1, but white still rounds to 255.
    P[0] = static_cast<uint8_t>(RoundEven(GrayLevel(Color.R, Color.G, Color.B)));
  } else {
    // Alpha is dropped for the RGB formats, and byte 3 of X8R8G8B8 is left as it was.
    P[0] = Color.B;
    P[1] = Color.G;
    P[2] = Color.R;
  }
}

TColorFPRec GetPixelFPChannel8Bit(const void* Bits, const TImageFormatInfo* Info, const TColor32Rec*) {
  const auto* P = static_cast<const uint8_t*>(Bits);
  TColorFPRec Pix;
  if (Info->HasGrayChannel) {
    Pix.R = Pix.G = Pix.B = P[0] * Inv255;
    Pix.A = Info->HasAlphaChannel ? P[1] * Inv255 : 1.0f;
  } else {
    Pix.B = P[0] * Inv255;
    Pix.G = P[1] * Inv255;
    Pix.R = P[2] * Inv255;
    Pix.A = 1.0f;
  }
  return Pix;
}

void SetPixelFPChannel8Bit(void* Bits, const TImageFormatInfo* Info, const TColor32Rec*, const TColorFPRec& Color) {
  auto* P = static_cast<uint8_t*>(Bits);
  if (Info->HasGrayChannel) {
    // Unlike SetPixel32Channel8Bit, the float path clamps through RoundToByte, so values outside
    // [0, 1] and NaN still give a byte.
    if (Info->HasAlphaChannel) P[1] = RoundToByte(static_cast<long double>(Color.A) * 255);
    P[0] = RoundToByte(GrayLevel(Color.R, Color.G, Color.B) * 255);
  } else {
    P[0] = RoundToByte(static_cast<long double>(Color.B) * 255);
    P[1] = RoundToByte(static_cast<long double>(Color.G) * 255);
    P[2] = RoundToByte(static_cast<long double>(Color.R) * 255);
  }
}

// ===========================================================================
// Pixel access: float32 (ifR32F, ifA32R32G32B32F, ifA32B32G32R32F)

TColorFPRec GetPixelFPFloat32(const void* Bits, const TImageFormatInfo* Info, const TColor32Rec*) {
  TColorFPRec Pix;
  // The 4-byte member is ifR32F, read as gray through ReadFloatPixel. The 16-byte ones are loaded
  // as one whole TColorFPRec and swapped when blue comes first.
  if (Info->BytesPerPixel == 4) {
    Pix = ReadFloatPixel(Bits, Info);
  } else {
    Pix = Load<TColorFPRec>(Bits);
    if (Info->IsRBSwapped) SwapValues(Pix.R, Pix.B);
  }
  return Pix;
}

void SetPixelFPFloat32(void* Bits, const TImageFormatInfo* Info, const TColor32Rec*, const TColorFPRec& Color) {
  if (Info->BytesPerPixel == 4) {
    WriteFloatPixel(Bits, Info, Color);
  } else {
    TColorFPRec Pix = Color;
    if (Info->IsRBSwapped) SwapValues(Pix.R, Pix.B);
    Store<TColorFPRec>(Bits, Pix);
  }
}

// ===========================================================================
// Pixel access: generic

TColor32Rec GetPixel32Generic(const void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette) {
  TColor32Rec Pix;
  if (Info->Format == ifA8R8G8B8) {
    Pix = Load<TColor32Rec>(Bits);
  } else if (Info->Format == ifR8G8B8) {
    const auto* P = static_cast<const uint8_t*>(Bits);
    Pix.B = P[0];
    Pix.G = P[1];
    Pix.R = P[2];
    Pix.A = 255;
  } else if (Info->IsFloatingPoint) {
    const TColorFPRec F = ReadFloatPixel(Bits, Info);
    for (int K = 0; K < 4; ++K) Pix.Channels[K] = RoundToByte(static_cast<long double>(F.Channels[K]) * 255);
  } else if (Info->HasGrayChannel) {
    uint64_t Gray;
    uint16_t Alpha;
    ReadGrayPixel(Bits, Info, Gray, Alpha);
    Pix.R = Pix.G = Pix.B = Down16(static_cast<uint32_t>(Gray >> 48));
    Pix.A = Down16(Alpha);
  } else if (Info->IsIndexed) {
    // The stored byte indexes Palette directly, so Palette must be non-null and hold an entry for
    // every index that occurs, up to 256 for ifIndex8.
    Pix = Palette[ReadIndexPixel(Bits, Info)];
  } else {
    const TColorWordRec W = ReadChannelPixel(Bits, Info);
    for (int K = 0; K < 4; ++K) Pix.Channels[K] = Down16(W.Channels[K]);
  }
  return Pix;
}

void SetPixel32Generic(void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette, const TColor32Rec& Color) {
  if (Info->Format == ifA8R8G8B8) {
    Store<TColor32Rec>(Bits, Color);
  } else if (Info->Format == ifR8G8B8) {
    auto* P = static_cast<uint8_t*>(Bits);
    P[0] = Color.B;
    P[1] = Color.G;
    P[2] = Color.R;
  } else if (Info->IsFloatingPoint) {
    TColorFPRec F;
    for (int K = 0; K < 4; ++K) F.Channels[K] = Color.Channels[K] * Inv255;
    WriteFloatPixel(Bits, Info, F);
  } else if (Info->HasGrayChannel) {
    // The gray level is rounded at 8 bits and widened by 257 into the top 16 bits of Gray, so
    // 8-bit gray formats get exactly the rounded byte back.
    const auto G8 = static_cast<uint16_t>(RoundEven(GrayLevel(Color.R, Color.G, Color.B)));
    WriteGrayPixel(Bits, Info, static_cast<uint64_t>(static_cast<uint16_t>(G8 * 257)) << 48, Up8(Color.A));
  } else if (Info->IsIndexed) {
    // The nearest palette entry is stored, not the colour itself, so a colour missing from the
    // palette changes on a round trip.
    WriteIndexPixel(Bits, Info, static_cast<uint32_t>(FindPaletteColor(Palette, Info->PaletteEntries, Color)));
  } else {
    TColorWordRec W;
    for (int K = 0; K < 4; ++K) W.Channels[K] = Up8(Color.Channels[K]);
    WriteChannelPixel(Bits, Info, W);
  }
}

// Has no shortcuts for the 8-bit formats; ifA8R8G8B8 is read through the channel path at 16 bits
// and divided by 65535.
TColorFPRec GetPixelFPGeneric(const void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette) {
  TColorFPRec Pix;
  if (Info->IsFloatingPoint) {
    Pix = ReadFloatPixel(Bits, Info);
  } else if (Info->HasGrayChannel) {
    uint64_t Gray;
    uint16_t Alpha;
    ReadGrayPixel(Bits, Info, Gray, Alpha);
    Pix.R = Pix.G = Pix.B = static_cast<float>(Gray >> 48) * Inv65535;
    Pix.A = Alpha * Inv65535;
  } else if (Info->IsIndexed) {
    const TColor32Rec C = Palette[ReadIndexPixel(Bits, Info)];
    for (int K = 0; K < 4; ++K) Pix.Channels[K] = C.Channels[K] * Inv255;
  } else {
    const TColorWordRec W = ReadChannelPixel(Bits, Info);
    for (int K = 0; K < 4; ++K) Pix.Channels[K] = W.Channels[K] * Inv65535;
  }
  return Pix;
}

void SetPixelFPGeneric(void* Bits, const TImageFormatInfo* Info, const TColor32Rec* Palette, const TColorFPRec& Color) {
  if (Info->IsFloatingPoint) {
    WriteFloatPixel(Bits, Info, Color);
  } else if (Info->HasGrayChannel) {
    const uint16_t Alpha = RoundToWord(static_cast<long double>(Color.A) * 65535);
    const uint16_t G16 = RoundToWord(GrayLevel(Color.R, Color.G, Color.B) * 65535);
    WriteGrayPixel(Bits, Info, static_cast<uint64_t>(G16) << 48, Alpha);
  } else if (Info->IsIndexed) {
    TColor32Rec C;
    for (int K = 0; K < 4; ++K) C.Channels[K] = RoundToByte(static_cast<long double>(Color.Channels[K]) * 255);
    WriteIndexPixel(Bits, Info, static_cast<uint32_t>(FindPaletteColor(Palette, Info->PaletteEntries, C)));
  } else {
    TColorWordRec W;
    // Each channel is rounded at 16 bits first. For example 0.5 becomes 32768, and in a 3- or
    // 4-byte format Down16 then truncates it to 127.
    for (int K = 0; K < 4; ++K) W.Channels[K] = RoundToWord(static_cast<long double>(Color.Channels[K]) * 65535);
    WriteChannelPixel(Bits, Info, W);
  }
}

// ===========================================================================

void ConvertOnePixel(const void* Src, void* Dst, TImageFormat SrcFormat, TImageFormat DstFormat,
                     const TColor32Rec* SrcPalette, const TColor32Rec* DstPalette) {
  // Every conversion goes through the generic float readers and writers, so any pair of formats
  // that is neither unknown nor special can be combined.
  const TImageFormatInfo* SrcInfo = GetFormatInfo(SrcFormat);
  const TImageFormatInfo* DstInfo = GetFormatInfo(DstFormat);
  IMAGING_ASSERT(SrcInfo != nullptr && !SrcInfo->IsSpecial, kUnit, "ConvertOnePixel: unsupported source format");
  IMAGING_ASSERT(DstInfo != nullptr && !DstInfo->IsSpecial, kUnit, "ConvertOnePixel: unsupported target format");
  IMAGING_ASSERT(!(SrcInfo->IsIndexed && SrcPalette == nullptr) && !(DstInfo->IsIndexed && DstPalette == nullptr),
                 kUnit, "ConvertOnePixel: indexed format without palette");
  // The source is read completely before anything is written to Dst.
  SetPixelFPGeneric(Dst, DstInfo, DstPalette, GetPixelFPGeneric(Src, SrcInfo, SrcPalette));
}

// Returns -1 for a null or empty palette. Otherwise an exact match on the packed colour wins, and
// failing that the entry with the smallest sum of absolute channel differences.
int32_t FindPaletteColor(const TColor32Rec* Palette, int32_t Entries, const TColor32Rec& Color) {
  if (Palette == nullptr || Entries <= 0) return -1;
  for (int32_t K = 0; K < Entries; ++K)
    if (Palette[K].Color == Color.Color) return K;

  // Starts at the largest possible distance and accepts only smaller ones, so on a tie the earlier
  // entry is kept.
  int32_t Best = 1020;  // four channels, each at most 255 apart
  int32_t Found = -1;
  for (int32_t K = 0; K < Entries; ++K) {
    const TColor32Rec& E = Palette[K];
    // Stops adding once the entry cannot win any more.
    int32_t D = std::abs(E.R - Color.R);
    // The skipped channels can only add to a sum that is already above Best, so stopping early
    // never changes which entry is chosen. For example, with the colour (10, 20, 30, 255), an
    // entry (12, 20, 30, 255) scores 2.
    if (D <= Best) D += std::abs(E.G - Color.G);
    if (D <= Best) D += std::abs(E.B - Color.B);
    if (D <= Best) D += std::abs(E.A - Color.A);
    if (D < Best) {
      Found = K;
      Best = D;
    }
  }
  return Found;
}

}  // namespace imaging
