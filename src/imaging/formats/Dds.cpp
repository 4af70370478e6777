#include "Dds.h"

#include <algorithm>
#include <cstring>

#include "Pixels.h"

namespace imaging {

namespace {

constexpr int32_t HeaderSize = 128;

uint32_t LoadLE32(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

void StoreLE32(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V);
  P[1] = uint8_t(V >> 8);
  P[2] = uint8_t(V >> 16);
  P[3] = uint8_t(V >> 24);
}

// The header decoded field by field from the 128 file bytes.
TDDSFileHeader DecodeHeader(const uint8_t* Bytes) {
  TDDSFileHeader H;
  uint32_t* Words = reinterpret_cast<uint32_t*>(&H);
  for (int I = 0; I < HeaderSize / 4; ++I) Words[I] = LoadLE32(Bytes + 4 * I);
  return H;
}

void EncodeHeader(const TDDSFileHeader& H, uint8_t* Bytes) {
  const uint32_t* Words = reinterpret_cast<const uint32_t*>(&H);
  for (int I = 0; I < HeaderSize / 4; ++I) StoreLE32(Bytes + 4 * I, Words[I]);
}

// ---------------------------------------------------------------------------
// Pixel format mapping on reading. The rows are tried in order; the first one
// whose conditions all hold chooses the format.

enum TAlphaCond : uint8_t { acAny, acWith, acWithout };
enum TSwapRule : uint8_t { srNever, srAlways, srWhenBlueMaskHigh };

// What turns the stored data of a surface into the loaded image. The data is
// first read as the carrier format (a catalogue format with the same bytes
// per pixel or per block, so the reading code is the same for all), then:
enum TDDSTransform : uint8_t {
  tfNone,          // the carrier is the loaded format
  tfSignedBC4,     // BC4 SNORM: endpoints re-biased to unsigned (+128)
  tfSignedBC5,     // BC5 SNORM: the same for both halves
  tfBC7,           // 16-byte blocks decoded to ifA8R8G8B8
  tfBC6HUnsigned,  // 16-byte blocks decoded to ifA16B16G16R16F
  tfBC6HSigned,
  tfR8G8,          // two bytes R, G to ifR8G8B8 with blue 0
  tfR10G10B10A2,   // 10:10:10:2 words to ifA16B16G16R16
};

struct TDDSReadRule {
  uint32_t Flag;            // pixel-format flag that must be set
  TAlphaCond Alpha;         // DDPF_ALPHAPIXELS must be set / clear
  uint32_t FourCC;          // FourCC rows only
  uint32_t BitCount;        // 0: not examined
  TImageFormat MaskFormat;  // masks must equal this format's; ifUnknown: not examined
  uint32_t BlueMask;        // required blue mask; 0: not examined
  uint32_t AlphaMask;       // required alpha mask; 0: not examined
  TImageFormat Format;
  TSwapRule Swap;
  TDDSTransform Transform = tfNone;
  const char* StoredName = nullptr;  // when the catalogue's name would not say it
};

constexpr TDDSReadRule ReadRules[] = {
    {DDPF_FOURCC, acAny, FOURCC_A16B16G16R16, 0, ifUnknown, 0, 0, ifA16B16G16R16, srNever},
    {DDPF_FOURCC, acAny, FOURCC_R16F, 0, ifUnknown, 0, 0, ifR16F, srNever},
    {DDPF_FOURCC, acAny, FOURCC_A16B16G16R16F, 0, ifUnknown, 0, 0, ifA16B16G16R16F, srNever},
    {DDPF_FOURCC, acAny, FOURCC_R32F, 0, ifUnknown, 0, 0, ifR32F, srNever},
    {DDPF_FOURCC, acAny, FOURCC_A32B32G32R32F, 0, ifUnknown, 0, 0, ifA32B32G32R32F, srNever},
    {DDPF_FOURCC, acAny, FOURCC_DXT1, 0, ifUnknown, 0, 0, ifDXT1, srNever},
    {DDPF_FOURCC, acAny, FOURCC_DXT3, 0, ifUnknown, 0, 0, ifDXT3, srNever},
    {DDPF_FOURCC, acAny, FOURCC_DXT5, 0, ifUnknown, 0, 0, ifDXT5, srNever},
    {DDPF_FOURCC, acAny, FOURCC_ATI1, 0, ifUnknown, 0, 0, ifATI1N, srNever},
    {DDPF_FOURCC, acAny, FOURCC_ATI2, 0, ifUnknown, 0, 0, ifATI2N, srNever},
    // Other names for the same blocks: DXT2 and DXT4 differ from DXT3 and DXT5
    // only in that their colour is premultiplied by alpha.
    {DDPF_FOURCC, acAny, FOURCC_DXT2, 0, ifUnknown, 0, 0, ifDXT3, srNever, tfNone, "DXT2"},
    {DDPF_FOURCC, acAny, FOURCC_DXT4, 0, ifUnknown, 0, 0, ifDXT5, srNever, tfNone, "DXT4"},
    {DDPF_FOURCC, acAny, FOURCC_BC4U, 0, ifUnknown, 0, 0, ifATI1N, srNever},
    {DDPF_FOURCC, acAny, FOURCC_BC4S, 0, ifUnknown, 0, 0, ifATI1N, srNever, tfSignedBC4, "BC4_SNORM"},
    {DDPF_FOURCC, acAny, FOURCC_BC5U, 0, ifUnknown, 0, 0, ifATI2N, srNever},
    {DDPF_FOURCC, acAny, FOURCC_BC5S, 0, ifUnknown, 0, 0, ifATI2N, srNever, tfSignedBC5, "BC5_SNORM"},
    {DDPF_RGB, acWith, 0, 16, ifA4R4G4B4, 0, 0, ifA4R4G4B4, srNever},
    {DDPF_RGB, acWith, 0, 16, ifA1R5G5B5, 0, 0, ifA1R5G5B5, srNever},
    {DDPF_RGB, acWith, 0, 32, ifUnknown, 0, 0, ifA8R8G8B8, srWhenBlueMaskHigh},
    {DDPF_RGB, acWithout, 0, 8, ifR3G3B2, 0, 0, ifR3G3B2, srNever},
    {DDPF_RGB, acWithout, 0, 16, ifX4R4G4B4, 0, 0, ifX4R4G4B4, srNever},
    {DDPF_RGB, acWithout, 0, 16, ifX1R5G5B5, 0, 0, ifX1R5G5B5, srNever},
    {DDPF_RGB, acWithout, 0, 16, ifR5G6B5, 0, 0, ifR5G6B5, srNever},
    {DDPF_RGB, acWithout, 0, 24, ifUnknown, 0, 0, ifR8G8B8, srNever},
    {DDPF_RGB, acWithout, 0, 32, ifUnknown, 0, 0, ifX8R8G8B8, srWhenBlueMaskHigh},
    {DDPF_LUMINANCE, acWith, 0, 16, ifUnknown, 0, 0, ifA8Gray8, srNever},
    {DDPF_LUMINANCE, acWithout, 0, 8, ifUnknown, 0, 0, ifGray8, srNever},
    {DDPF_LUMINANCE, acWithout, 0, 16, ifUnknown, 0, 0, ifGray16, srNever},
    {DDPF_BUMPLUMINANCE, acAny, 0, 32, ifUnknown, 0xFF0000, 0, ifX8R8G8B8, srAlways},
    {DDPF_BUMPDUDV, acAny, 0, 16, ifUnknown, 0, 0, ifA8Gray8, srNever},
    {DDPF_BUMPDUDV, acAny, 0, 32, ifUnknown, 0, 0xFF000000, ifA8R8G8B8, srAlways},
    {DDPF_BUMPDUDV, acAny, 0, 64, ifUnknown, 0, 0, ifA16B16G16R16, srNever},
};

bool MasksEqual(const TDDSPixelFormat& PF, TImageFormat Format) {
  const TImageFormatInfo* Info = GetFormatInfo(Format);
  if (Info == nullptr || Info->PixelFormat == nullptr) return false;
  const TPixelFormatInfo& P = *Info->PixelFormat;
  return PF.AlphaMask == P.ABitMask && PF.RedMask == P.RBitMask && PF.GreenMask == P.GBitMask &&
         PF.BlueMask == P.BBitMask;
}

bool RuleMatches(const TDDSReadRule& R, const TDDSPixelFormat& PF) {
  if ((PF.Flags & R.Flag) == 0) return false;
  const bool HasAlpha = (PF.Flags & DDPF_ALPHAPIXELS) != 0;
  if (R.Alpha == acWith && !HasAlpha) return false;
  if (R.Alpha == acWithout && HasAlpha) return false;
  if (R.Flag == DDPF_FOURCC) return PF.FourCC == R.FourCC;
  if (R.BitCount != 0 && PF.BitCount != R.BitCount) return false;
  if (R.MaskFormat != ifUnknown && !MasksEqual(PF, R.MaskFormat)) return false;
  if (R.BlueMask != 0 && PF.BlueMask != R.BlueMask) return false;
  if (R.AlphaMask != 0 && PF.AlphaMask != R.AlphaMask) return false;
  return true;
}

// The row of the header's pixel-format block, null when no row fits.
const TDDSReadRule* MapPixelFormat(const TDDSPixelFormat& PF, bool& SwapRB) {
  SwapRB = false;
  for (const TDDSReadRule& R : ReadRules) {
    if (!RuleMatches(R, PF)) continue;
    SwapRB = R.Swap == srAlways || (R.Swap == srWhenBlueMaskHigh && PF.BlueMask == 0xFF0000);
    return &R;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// DX10 textures: the DXGI format of the extension header selects the row.
// Typeless formats are read as their UNORM (BC6H: UF16) form; sRGB data is
// kept as stored, only reported.

struct TDxgiRow {
  uint32_t Dxgi;
  const char* Name;        // DXGI name without "DXGI_FORMAT_"
  const char* ShownName;   // the stored format as the window names it
  TImageFormat Carrier;    // what the stored bytes are read as
  TDDSTransform Transform;
  bool SwapRB;             // R8G8B8A8 byte order into the B, G, R, A of ifA8R8G8B8
  bool Srgb;
};

constexpr TDxgiRow DxgiRows[] = {
    {2, "R32G32B32A32_FLOAT", nullptr, ifA32B32G32R32F, tfNone, false, false},
    {10, "R16G16B16A16_FLOAT", nullptr, ifA16B16G16R16F, tfNone, false, false},
    {11, "R16G16B16A16_UNORM", nullptr, ifA16B16G16R16, tfNone, false, false},
    {23, "R10G10B10A2_TYPELESS", nullptr, ifX8R8G8B8, tfR10G10B10A2, false, false},
    {24, "R10G10B10A2_UNORM", nullptr, ifX8R8G8B8, tfR10G10B10A2, false, false},
    {27, "R8G8B8A8_TYPELESS", nullptr, ifA8R8G8B8, tfNone, true, false},
    {28, "R8G8B8A8_UNORM", nullptr, ifA8R8G8B8, tfNone, true, false},
    {29, "R8G8B8A8_UNORM_SRGB", nullptr, ifA8R8G8B8, tfNone, true, true},
    {41, "R32_FLOAT", nullptr, ifR32F, tfNone, false, false},
    {48, "R8G8_TYPELESS", nullptr, ifA8Gray8, tfR8G8, false, false},
    {49, "R8G8_UNORM", nullptr, ifA8Gray8, tfR8G8, false, false},
    {54, "R16_FLOAT", nullptr, ifR16F, tfNone, false, false},
    {56, "R16_UNORM", nullptr, ifGray16, tfNone, false, false},
    {60, "R8_TYPELESS", nullptr, ifGray8, tfNone, false, false},
    {61, "R8_UNORM", nullptr, ifGray8, tfNone, false, false},
    {70, "BC1_TYPELESS", "BC1", ifDXT1, tfNone, false, false},
    {71, "BC1_UNORM", "BC1", ifDXT1, tfNone, false, false},
    {72, "BC1_UNORM_SRGB", "BC1_SRGB", ifDXT1, tfNone, false, true},
    {73, "BC2_TYPELESS", "BC2", ifDXT3, tfNone, false, false},
    {74, "BC2_UNORM", "BC2", ifDXT3, tfNone, false, false},
    {75, "BC2_UNORM_SRGB", "BC2_SRGB", ifDXT3, tfNone, false, true},
    {76, "BC3_TYPELESS", "BC3", ifDXT5, tfNone, false, false},
    {77, "BC3_UNORM", "BC3", ifDXT5, tfNone, false, false},
    {78, "BC3_UNORM_SRGB", "BC3_SRGB", ifDXT5, tfNone, false, true},
    {79, "BC4_TYPELESS", "BC4", ifATI1N, tfNone, false, false},
    {80, "BC4_UNORM", "BC4", ifATI1N, tfNone, false, false},
    {81, "BC4_SNORM", "BC4_SNORM", ifATI1N, tfSignedBC4, false, false},
    {82, "BC5_TYPELESS", "BC5", ifATI2N, tfNone, false, false},
    {83, "BC5_UNORM", "BC5", ifATI2N, tfNone, false, false},
    {84, "BC5_SNORM", "BC5_SNORM", ifATI2N, tfSignedBC5, false, false},
    {85, "B5G6R5_UNORM", nullptr, ifR5G6B5, tfNone, false, false},
    {86, "B5G5R5A1_UNORM", nullptr, ifA1R5G5B5, tfNone, false, false},
    {87, "B8G8R8A8_UNORM", nullptr, ifA8R8G8B8, tfNone, false, false},
    {88, "B8G8R8X8_UNORM", nullptr, ifX8R8G8B8, tfNone, false, false},
    {90, "B8G8R8A8_TYPELESS", nullptr, ifA8R8G8B8, tfNone, false, false},
    {91, "B8G8R8A8_UNORM_SRGB", nullptr, ifA8R8G8B8, tfNone, false, true},
    {92, "B8G8R8X8_TYPELESS", nullptr, ifX8R8G8B8, tfNone, false, false},
    {93, "B8G8R8X8_UNORM_SRGB", nullptr, ifX8R8G8B8, tfNone, false, true},
    {94, "BC6H_TYPELESS", "BC6H", ifDXT5, tfBC6HUnsigned, false, false},
    {95, "BC6H_UF16", "BC6H", ifDXT5, tfBC6HUnsigned, false, false},
    {96, "BC6H_SF16", "BC6H_SF16", ifDXT5, tfBC6HSigned, false, false},
    {97, "BC7_TYPELESS", "BC7", ifDXT5, tfBC7, false, false},
    {98, "BC7_UNORM", "BC7", ifDXT5, tfBC7, false, false},
    {99, "BC7_UNORM_SRGB", "BC7_SRGB", ifDXT5, tfBC7, false, true},
    {115, "B4G4R4A4_UNORM", nullptr, ifA4R4G4B4, tfNone, false, false},
};

const TDxgiRow* FindDxgiRow(uint32_t Dxgi) {
  for (const TDxgiRow& R : DxgiRows)
    if (R.Dxgi == Dxgi) return &R;
  return nullptr;
}

// The format of the loaded images for a carrier and a transform.
TImageFormat LoadedFormat(TImageFormat Carrier, TDDSTransform Transform) {
  switch (Transform) {
    case tfBC7: return ifA8R8G8B8;
    case tfBC6HUnsigned:
    case tfBC6HSigned: return ifA16B16G16R16F;
    case tfR8G8: return ifR8G8B8;
    case tfR10G10B10A2: return ifA16B16G16R16;
    default: return Carrier;
  }
}

// FourCC codes written for the formats that are not described by masks.
struct TFourCCEntry {
  TImageFormat Format;
  uint32_t FourCC;
};

constexpr TFourCCEntry WriteFourCCs[] = {
    {ifA16B16G16R16, FOURCC_A16B16G16R16},
    {ifR32F, FOURCC_R32F},
    {ifA32B32G32R32F, FOURCC_A32B32G32R32F},
    {ifR16F, FOURCC_R16F},
    {ifA16B16G16R16F, FOURCC_A16B16G16R16F},
    {ifDXT1, FOURCC_DXT1},
    {ifDXT3, FOURCC_DXT3},
    {ifDXT5, FOURCC_DXT5},
    {ifATI1N, FOURCC_ATI1},
    {ifATI2N, FOURCC_ATI2},
};

constexpr TImageFormat WrittenFormats[] = {
    ifGray8,   ifA8Gray8,  ifGray16,   ifR3G3B2,       ifR5G6B5, ifA1R5G5B5,      ifA4R4G4B4, ifX1R5G5B5,
    ifX4R4G4B4, ifR8G8B8,  ifA8R8G8B8, ifX8R8G8B8,     ifA16B16G16R16, ifR32F,    ifA32B32G32R32F,
    ifR16F,    ifA16B16G16R16F, ifDXT1, ifDXT3,        ifDXT5,   ifATI1N,         ifATI2N,
};

void FillWritePixelFormat(const TImageFormatInfo& Info, TDDSPixelFormat& PF) {
  PF.Size = 32;
  if (Info.IsSpecial || Info.IsFloatingPoint || Info.BytesPerPixel > 4) {
    PF.Flags = DDPF_FOURCC;
    for (const TFourCCEntry& E : WriteFourCCs)
      if (E.Format == Info.Format) PF.FourCC = E.FourCC;
  } else if (Info.HasGrayChannel) {
    PF.Flags = DDPF_LUMINANCE;
    PF.BitCount = uint32_t(Info.BytesPerPixel) * 8;
    if (Info.Format == ifGray16) {
      PF.RedMask = 0xFFFF;
    } else {
      PF.RedMask = 0xFF;
      if (Info.HasAlphaChannel) {
        PF.Flags |= DDPF_ALPHAPIXELS;
        PF.AlphaMask = 0xFF00;
      }
    }
  } else {
    PF.Flags = DDPF_RGB | (Info.HasAlphaChannel ? DDPF_ALPHAPIXELS : 0);
    PF.BitCount = uint32_t(Info.BytesPerPixel) * 8;
    if (Info.BytesPerPixel > 2) {
      PF.RedMask = 0xFF0000;
      PF.GreenMask = 0xFF00;
      PF.BlueMask = 0xFF;
      PF.AlphaMask = Info.HasAlphaChannel ? 0xFF000000 : 0;
    } else if (Info.PixelFormat != nullptr) {
      PF.RedMask = Info.PixelFormat->RBitMask;
      PF.GreenMask = Info.PixelFormat->GBitMask;
      PF.BlueMask = Info.PixelFormat->BBitMask;
      PF.AlphaMask = Info.PixelFormat->ABitMask;
    }
  }
}

// Sequential reader over the image data that keeps the logical file position
// of every surface, even past the end of the data or of what the
// input/output layer can address, so that a header announcing more bytes
// than the file holds just leaves zeros.
class TDataReader {
 public:
  TDataReader(const TIOFunctions& IO, TImagingHandle Handle) : FIO(IO), FHandle(Handle) {
    FBase = FIO.Tell(FHandle);
    FHandlePos = 0;
  }

  // Reads at the current position and moves past Count bytes. Returns the
  // number of bytes that the data actually held.
  int64_t Read(void* Dest, int64_t Count) {
    const int64_t Start = FPos;
    Skip(Count);
    return ReadAt(Start, Dest, Count);
  }

  // Reads at any logical position at or after the start of the data,
  // leaving the current position alone.
  int64_t ReadAt(int64_t Start, void* Dest, int64_t Count) {
    if (Count <= 0 || Start >= FDataEnd) return 0;
    const int64_t Want = std::min(Count, FDataEnd - Start);
    if (FBase + Start + Want > INT32_MAX) {
      FDataEnd = Start;
      return 0;
    }
    if (FHandlePos != Start) {
      if (FIO.Seek(FHandle, int32_t(FBase + Start), smFromBeginning) != FBase + Start) {
        FDataEnd = Start;
        FHandlePos = -1;
        return 0;
      }
    }
    const int32_t Got = std::max(FIO.Read(FHandle, Dest, int32_t(Want)), 0);
    if (Got < Want) {
      // Short read: everything from here on is missing.
      FDataEnd = Start + Got;
      FHandlePos = -1;
    } else {
      FHandlePos = Start + Got;
    }
    return Got;
  }

  int64_t Position() const { return FPos; }
  // True once a read has found the end of the data before the position.
  bool AtEnd() const { return FPos >= FDataEnd; }
  int64_t DataEnd() const { return FDataEnd; }

  void Skip(int64_t Count) {
    if (Count > 0) FPos = std::min(FPos + Count, Far);
  }

  // Leaves the handle right after the last surface (or at the end of the data).
  void Finish() {
    const int64_t Target = std::min(FPos, FDataEnd);
    if (FHandlePos != Target && FBase + Target <= INT32_MAX)
      FIO.Seek(FHandle, int32_t(FBase + Target), smFromBeginning);
  }

 private:
  static constexpr int64_t Far = int64_t(1) << 48;
  const TIOFunctions& FIO;
  TImagingHandle FHandle;
  int64_t FBase;
  int64_t FPos = 0;
  int64_t FHandlePos;
  int64_t FDataEnd = Far;
};

// Over the first Bytes bytes only: the rest was never read and is zero.
void SwapRedBlue32(TImageData& Image, int64_t Bytes) {
  uint8_t* P = static_cast<uint8_t*>(Image.Bits);
  const int64_t N = std::min<int64_t>(Bytes, Image.Size) / 4;
  for (int64_t I = 0; I < N; ++I, P += 4) std::swap(P[0], P[2]);
}

// SNORM blocks of BC4 and BC5 land on the unsigned records by adding 128 to
// both endpoints of every alpha-style block (the sign bit flips): the order
// of the endpoints, and with it the palette mode, stays the same, and the
// interpolated entries move by the same 128.
// Every 8 bytes of both formats are one alpha-style block.
void RebiasSignedBlocks(TImageData& Image) {
  uint8_t* P = static_cast<uint8_t*>(Image.Bits);
  for (int64_t Offset = 0; Offset + 8 <= Image.Size; Offset += 8) {
    P[Offset] ^= 0x80;
    P[Offset + 1] ^= 0x80;
  }
}

// Two bytes R, G per pixel to B, G, R with blue 0, row by row.
void ExpandR8G8(const TImageData& Src, TImageData& Dst) {
  const uint8_t* S = static_cast<const uint8_t*>(Src.Bits);
  uint8_t* D = static_cast<uint8_t*>(Dst.Bits);
  const int64_t Pixels = int64_t(Dst.Width) * Dst.Height;
  for (int64_t I = 0; I < Pixels; ++I, S += 2, D += 3) {
    D[0] = 0;
    D[1] = S[1];
    D[2] = S[0];
  }
}

// 10:10:10:2 words (red in the low bits) to 16-bit R, G, B, A by bit
// replication, so 1023 becomes 65535 and alpha 3 becomes 65535.
void ExpandR10G10B10A2(const TImageData& Src, TImageData& Dst) {
  const uint8_t* S = static_cast<const uint8_t*>(Src.Bits);
  uint16_t* D = static_cast<uint16_t*>(Dst.Bits);
  const int64_t Pixels = int64_t(Dst.Width) * Dst.Height;
  for (int64_t I = 0; I < Pixels; ++I, S += 4, D += 4) {
    const uint32_t V = LoadLE32(S);
    for (int C = 0; C < 3; ++C) {
      const uint32_t Ten = (V >> (10 * C)) & 1023;
      D[C] = uint16_t(Ten << 6 | Ten >> 4);
    }
    D[3] = uint16_t((V >> 30) * 0x5555);
  }
}

// The loaded image of a surface whose stored bytes (Stored, in the carrier
// format) are decoded into Format at W x H.
void DecodeSurface(TDDSTransform Transform, TImageFormat Format, const TImageData& Stored, int32_t W, int32_t H,
                   TImageData& Image) {
  if (!AllocImageData(W, H, Format, Image))
    RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                    {int64_t(W), int64_t(H), FormatDisplayName(Format)});
  const uint8_t* Src = static_cast<const uint8_t*>(Stored.Bits);
  uint8_t* Dst = static_cast<uint8_t*>(Image.Bits);
  switch (Transform) {
    case tfBC7: DecodeBC7Image(Src, Dst, W, H); break;
    case tfBC6HUnsigned: DecodeBC6HImage(Src, Dst, W, H, false); break;
    case tfBC6HSigned: DecodeBC6HImage(Src, Dst, W, H, true); break;
    case tfR8G8: ExpandR8G8(Stored, Image); break;
    case tfR10G10B10A2: ExpandR10G10B10A2(Stored, Image); break;
    default: break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void DDSSubImageDimensions(int32_t Width, int32_t Height, int64_t MipMaps, int64_t Depth, bool IsVolume,
                           bool IsCubeMap, int64_t Index, int32_t& SubWidth, int32_t& SubHeight) {
  SubWidth = Width;
  SubHeight = Height;
  if (MipMaps <= 1) return;
  auto Halve = [&] {
    SubWidth = std::max(SubWidth >> 1, 1);
    SubHeight = std::max(SubHeight >> 1, 1);
  };
  if (IsVolume) {
    int64_t Total = Depth;
    int64_t Level = 0;
    while (Index >= Total) {
      Halve();
      if (SubWidth == 1 && SubHeight == 1) return;
      ++Level;
      Total += std::min(std::max(Level < 63 ? Depth >> Level : 0, int64_t(1)), Depth);
      if (Total <= 0) return;  // depth 0: no further slices, nothing to halve
    }
    return;
  }
  if (IsCubeMap) Index %= MipMaps;
  // Past the point where both reach 1 further halvings change nothing.
  Index = std::min<int64_t>(Index, 64);
  for (int64_t I = 0; I < Index; ++I) Halve();
}

int64_t DDSVolumeImageCount(int64_t Depth, int64_t MipMaps, int64_t Limit) {
  if (Depth <= 0) return 0;
  int64_t Count = Depth;
  for (int64_t Level = 1; Level < MipMaps && Count <= Limit; ++Level) {
    const int64_t Slices = Level < 63 ? Depth >> Level : 0;
    if (Slices <= 1 && Depth >= 1) {
      // Every remaining level has one slice.
      Count += std::min(MipMaps - Level, Limit - Count + 1);
      break;
    }
    Count += std::min(std::max(Slices, int64_t(1)), Depth);
  }
  return Count;
}

std::string DxgiFormatName(uint32_t DxgiFormat) {
  const TDxgiRow* Row = FindDxgiRow(DxgiFormat);
  return Row != nullptr ? Row->Name : "";
}

// Where the surfaces of one file come from and what they become.
struct TDDSFileFormat::TLayout {
  TImageFormat Carrier = ifUnknown;  // the stored bytes are read as this format
  TImageFormat Format = ifUnknown;   // the format of the loaded images
  TDDSTransform Transform = tfNone;
  bool SwapRB = false;
  bool IsVolume = false;
  bool Layered = false;  // cube faces or array slices: each holds all its levels
  int64_t Depth = 1;     // volume slices at level 0
};

TDDSFileFormat::TDDSFileFormat() {
  FName = "DirectDraw Surface";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = true;
  for (TImageFormat F : WrittenFormats) FSupportedFormats.Include(F);
  AssignMasks("*.dds");
  DeclareOption(OptionDDSLoadedCubeMap, &FLoadedCubeMap);
  DeclareOption(OptionDDSLoadedVolume, &FLoadedVolume);
  DeclareOption(OptionDDSLoadedMipMapCount, &FLoadedMipMapCount);
  DeclareOption(OptionDDSLoadedDepth, &FLoadedDepth);
  DeclareOption(OptionDDSSaveCubeMap, &FSaveCubeMap);
  DeclareOption(OptionDDSSaveVolume, &FSaveVolume);
  DeclareOption(OptionDDSSaveMipMapCount, &FSaveMipMapCount);
  DeclareOption(OptionDDSSaveDepth, &FSaveDepth);
}

bool TDDSFileFormat::TestFormat(TImagingHandle Handle) {
  if (Handle == nullptr) return false;
  TIOFunctions IO;
  GetCurrentIO(IO);
  uint8_t Bytes[HeaderSize];
  const int32_t Got = IO.Read(Handle, Bytes, HeaderSize);
  if (Got > 0) IO.Seek(Handle, -Got, smFromCurrent);
  if (Got != HeaderSize) return false;
  return LoadLE32(Bytes) == DDSMagic && (LoadLE32(Bytes + 108) & DDSCAPS_TEXTURE) != 0;
}

void TDDSFileFormat::CheckOptionsValidity() {
  if (FSaveCubeMap) FSaveVolume = 0;
  if (FSaveVolume) FSaveCubeMap = 0;
  if (FSaveDepth < 1) FSaveDepth = 1;
  if (FSaveMipMapCount < 1) FSaveMipMapCount = 1;
}

namespace {

// The bytes of the file that the surfaces read, by the same size rules as
// ReadSurfaces: where the last byte read lies after the header.
// Info is the carrier's: the stored bytes are sized by it.
int64_t DeclaredDataBytes(const TDDSurfaceDesc2& Desc, const TImageFormatInfo& Info, bool IsVolume, bool Layered,
                          int64_t Depth, int64_t ImageCount) {
  const bool UseLinearSize =
      (Desc.Flags & DDSD_LINEARSIZE) != 0 || (Desc.Flags & DDSD_PITCH) == 0 || Info.IsSpecial;
  int64_t CurrentSize = Desc.PitchOrLinearSize;
  const bool UnpaddedRows = !UseLinearSize && CurrentSize % 4 != 0 &&
                            CurrentSize == int64_t(Desc.Width) * Info.BytesPerPixel;
  int64_t Position = 0, End = 0;
  for (int64_t I = 0; I < ImageCount; ++I) {
    int32_t W, H;
    DDSSubImageDimensions(int32_t(Desc.Width), int32_t(Desc.Height), Desc.MipMaps, Depth, IsVolume, Layered, I,
                          W, H);
    const int64_t Bytes = ImageBytes64(W, H, Info.Format);
    if (I > 0 || CurrentSize == 0) {
      if (UseLinearSize)
        CurrentSize = Bytes;
      else
        CurrentSize = UnpaddedRows ? int64_t(W) * Info.BytesPerPixel : (int64_t(W) * Info.BytesPerPixel + 3) / 4 * 4;
    }
    const int64_t Span = UseLinearSize ? CurrentSize : SaturatingMul(CurrentSize, H);
    End = std::max(End, SaturatingAdd(Position, UseLinearSize ? std::min(CurrentSize, Bytes) : Span));
    Position = SaturatingAdd(Position, Span);
  }
  return End;
}

}  // namespace

bool TDDSFileFormat::ReadLayout(const TIOFunctions& IO, TImagingHandle Handle, bool OnlyFirstLevel,
                                bool ForDecoding, TDDSurfaceDesc2& Desc, TLayout& Layout, int64_t& ImageCount) {
  FLoadedMipMapCount = 1;
  FLoadedDepth = 1;
  FLoadedVolume = 0;
  FLoadedCubeMap = 0;
  FLoadedArraySize = 1;
  FLoadedDxgiFormat = 0;
  FLoadedSrgb = false;
  FLoadedFormatName.clear();

  // A short header keeps the zeros of the missing bytes, which leave the
  // pixel format unknown or the dimensions zero; both are refused below.
  uint8_t Bytes[HeaderSize] = {};
  IO.Read(Handle, Bytes, HeaderSize);
  Desc = DecodeHeader(Bytes).Desc;

  Layout = TLayout();
  const bool IsDX10 = (Desc.PixelFormat.Flags & DDPF_FOURCC) != 0 && Desc.PixelFormat.FourCC == FOURCC_DX10;
  TDDSHeaderDX10 Ext = {};
  const TDxgiRow* Dxgi = nullptr;
  if (IsDX10) {
    uint8_t ExtBytes[sizeof(Ext)];
    if (IO.Read(Handle, ExtBytes, int32_t(sizeof(ExtBytes))) != int32_t(sizeof(ExtBytes)))
      RaiseImageError("DDS texture ends inside its DX10 header.");
    Ext = {LoadLE32(ExtBytes), LoadLE32(ExtBytes + 4), LoadLE32(ExtBytes + 8), LoadLE32(ExtBytes + 12),
           LoadLE32(ExtBytes + 16)};
    Dxgi = FindDxgiRow(Ext.DxgiFormat);
    if (Dxgi == nullptr)
      RaiseImageError("DDS texture has the DXGI format %d, which is not supported.", {int64_t(Ext.DxgiFormat)});
    if (Ext.ResourceDimension != DDSDimensionTexture2D &&
        Ext.ResourceDimension != DDSDimensionTexture3D)
      RaiseImageError("DDS texture has the resource dimension %d; only 2D and 3D textures are supported.",
                      {int64_t(Ext.ResourceDimension)});
    if (Ext.ArraySize == 0) RaiseImageError("DDS texture has an array size of 0.");
    if (Ext.ResourceDimension == DDSDimensionTexture3D && Ext.ArraySize != 1)
      RaiseImageError("DDS volume texture has an array size of %d; volumes cannot be arrays.",
                      {int64_t(Ext.ArraySize)});
    Layout.Carrier = Dxgi->Carrier;
    Layout.Transform = Dxgi->Transform;
    Layout.SwapRB = Dxgi->SwapRB;
    FLoadedDxgiFormat = Ext.DxgiFormat;
    FLoadedSrgb = Dxgi->Srgb;
    FLoadedFormatName = Dxgi->ShownName != nullptr ? Dxgi->ShownName : Dxgi->Name;
  } else {
    const TDDSReadRule* Rule = MapPixelFormat(Desc.PixelFormat, Layout.SwapRB);
    if (Rule == nullptr) return false;
    Layout.Carrier = Rule->Format;
    Layout.Transform = Rule->Transform;
    if (Rule->StoredName != nullptr) FLoadedFormatName = Rule->StoredName;
  }
  Layout.Format = LoadedFormat(Layout.Carrier, Layout.Transform);
  const TImageFormatInfo* Info = GetFormatInfo(Layout.Carrier);
  if (Info == nullptr || GetFormatInfo(Layout.Format) == nullptr) return false;
  const TImageFormat Format = Layout.Format;

  // Header values are unsigned; a width or height of 2^31 or more reads as a
  // negative number and is refused with the zero ones.
  const int32_t Width = int32_t(Desc.Width);
  const int32_t Height = int32_t(Desc.Height);
  const std::string FormatName = FormatDisplayName(Format);
  if (Width <= 0 || Height <= 0)
    RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                    {int64_t(Width), int64_t(Height), FormatName});

  ImageCount = 1;
  const int64_t MipMaps = Desc.MipMaps;
  if (MipMaps > 1) {
    ImageCount = MipMaps;
    FLoadedMipMapCount = int32_t(std::min<int64_t>(MipMaps, INT32_MAX));
  }
  // A DX10 header says volume or cube itself; the legacy bits of such files
  // are often missing.
  Layout.IsVolume = IsDX10 ? Ext.ResourceDimension == DDSDimensionTexture3D
                           : (Desc.Caps2 & DDSCAPS2_VOLUME) != 0 && (Desc.Flags & DDSD_DEPTH) != 0;
  const int64_t Depth = Layout.IsVolume && IsDX10 ? std::max<int64_t>(Desc.Depth, 1) : int64_t(Desc.Depth);
  Layout.Depth = Depth;
  if (Layout.IsVolume) {
    FLoadedVolume = -1;
    FLoadedDepth = int32_t(std::min<int64_t>(Depth, INT32_MAX));
    ImageCount = DDSVolumeImageCount(Depth, ImageCount, ReadBudget().MaxImageCount);
  }
  const bool IsCubeMap = IsDX10 ? (Ext.MiscFlag & DDSResourceMiscTextureCube) != 0
                                : (Desc.Caps2 & DDSCAPS2_CUBEMAP) != 0;
  int64_t Layers = 1;
  if (IsCubeMap) {
    FLoadedCubeMap = -1;
    // A DX10 cube always has all six faces.
    const int32_t Faces = IsDX10 ? 6 : __builtin_popcount(Desc.Caps2 & DDSCAPS2_CUBEFACES);
    FLoadedDepth = Faces;
    Layers = Faces;
  }
  if (IsDX10) {
    // Slices one after the other, each with all its faces and levels.
    FLoadedArraySize = int32_t(std::min<int64_t>(Ext.ArraySize, INT32_MAX));
    Layers = SaturatingMul(Layers, Ext.ArraySize);
  }
  Layout.Layered = IsCubeMap || Layers > 1;
  ImageCount = SaturatingMul(ImageCount, Layers);
  CheckImageCountBudget("DDS", ImageCount);
  if (OnlyFirstLevel) ImageCount = std::min<int64_t>(ImageCount, 1);

  // Every surface's size is known from the header alone: refuse what would
  // not fit in 32 bits or in the memory budget, or what the file cannot
  // nearly hold, before allocating anything.
  // Headers alone take no pixel memory, so only the 32-bit sizes apply.
  // Decoding also needs the stored data of one surface at a time, the
  // largest being the first.
  int64_t TotalBytes = 0;
  for (int64_t I = 0; I < ImageCount; ++I) {
    int32_t W, H;
    DDSSubImageDimensions(Width, Height, MipMaps, Depth, Layout.IsVolume, Layout.Layered, I, W, H);
    TotalBytes = SaturatingAdd(TotalBytes, ForDecoding ? CheckReadBudget("DDS", W, H, Format)
                                                       : CheckImageSize("DDS", W, H, Format));
  }
  if (Layout.Carrier != Format)
    TotalBytes = SaturatingAdd(TotalBytes, ForDecoding ? CheckReadBudget("DDS", Width, Height, Layout.Carrier)
                                                       : CheckImageSize("DDS", Width, Height, Layout.Carrier));
  if (ForDecoding && TotalBytes > ReadBudget().MaxPixelMemory)
    RaiseImageError(
        "DDS texture of %dx%d pixels in format %s with %d images needs %d bytes of pixel memory, "
        "more than the limit of %d bytes.",
        {int64_t(Width), int64_t(Height), FormatName, ImageCount, TotalBytes, ReadBudget().MaxPixelMemory});
  CheckDeclaredDataSize("DDS", DeclaredDataBytes(Desc, *Info, Layout.IsVolume, Layout.Layered, Depth, ImageCount),
                        RemainingInputBytes(IO, Handle));
  return true;
}

bool TDDSFileFormat::ReadHeaders(TImagingHandle Handle, TImageHeaders& Headers) {
  TIOFunctions IO;
  GetCurrentIO(IO);
  TDDSurfaceDesc2 Desc;
  TLayout Layout;
  int64_t ImageCount = 0;
  if (!ReadLayout(IO, Handle, false, false, Desc, Layout, ImageCount)) return false;
  const TImageFormatInfo* Info = GetFormatInfo(Layout.Format);
  if (Info == nullptr) return false;
  Headers.resize(size_t(ImageCount));
  for (int64_t I = 0; I < ImageCount; ++I) {
    TImageHeader& Header = Headers[size_t(I)];
    // The picture's size, as the loaded record's ImageVisibleWidth and
    // ImageVisibleHeight give it: block storage is not the texture's size.
    DDSSubImageDimensions(int32_t(Desc.Width), int32_t(Desc.Height), Desc.MipMaps, Layout.Depth, Layout.IsVolume,
                          Layout.Layered, I, Header.Width, Header.Height);
    Header.Format = Info->Format;
  }
  return true;
}

bool TDDSFileFormat::ReadImages(TImagingHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  TIOFunctions IO;
  GetCurrentIO(IO);
  TDDSurfaceDesc2 Desc;
  TLayout Layout;
  int64_t ImageCount = 0;
  if (!ReadLayout(IO, Handle, OnlyFirstLevel, true, Desc, Layout, ImageCount)) return false;

  Images.resize(size_t(ImageCount));
  try {
    ReadSurfaces(IO, Handle, Desc, Layout, Images);
  } catch (...) {
    DisposeImageDataArray(Images);
    throw;
  }
  return true;
}

void TDDSFileFormat::ReadSurfaces(const TIOFunctions& IO, TImagingHandle Handle, const TDDSurfaceDesc2& Desc,
                                  const TLayout& Layout, TDynImageDataArray& Images) {
  const TImageFormatInfo* Info = GetFormatInfo(Layout.Carrier);
  if (Info == nullptr) return;
  const TImageFormat Format = Layout.Carrier;
  const int32_t Width = int32_t(Desc.Width);
  const int32_t Height = int32_t(Desc.Height);
  const int64_t MipMaps = Desc.MipMaps;
  const int64_t Depth = Layout.Depth;
  const int64_t ImageCount = int64_t(Images.size());
  const bool Decoded = Layout.Format != Layout.Carrier;

  // Block formats have no rows of pixels that a pitch could describe; their
  // data is always a run of whole blocks, so they are read as linear data.
  const bool UseLinearSize =
      (Desc.Flags & DDSD_LINEARSIZE) != 0 || (Desc.Flags & DDSD_PITCH) == 0 || Info->IsSpecial;
  int64_t CurrentSize = Desc.PitchOrLinearSize;
  // Later levels are read with rows padded to 4 bytes, except in a file
  // whose own level-0 pitch is the bare row length and not a multiple of 4:
  // such a file evidently stores every level without padding.
  const bool UnpaddedRows = !UseLinearSize && CurrentSize % 4 != 0 &&
                            CurrentSize == int64_t(Width) * Info->BytesPerPixel;
  TDataReader Reader(IO, Handle);

  for (int64_t I = 0; I < ImageCount; ++I) {
    int32_t W, H;
    DDSSubImageDimensions(Width, Height, MipMaps, Depth, Layout.IsVolume, Layout.Layered, I, W, H);
    // The stored bytes go straight into the image unless they are decoded
    // into another format afterwards.
    TImageDataOwner Stored;
    TImageData& Image = Decoded ? Stored.Get() : Images[size_t(I)];
    if (!AllocImageData(W, H, Format, Image))
      RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                      {int64_t(W), int64_t(H), FormatDisplayName(Format)});
    // Block storage is whole blocks; the surface's own size is what every
    // output shows and what a save writes back into the header.
    SetImageVisibleSize(Image, W, H);

    if (I > 0 || CurrentSize == 0) {
      if (UseLinearSize)
        CurrentSize = ImageBytes64(W, H, Info->Format);
      else
        CurrentSize = UnpaddedRows ? int64_t(W) * Info->BytesPerPixel
                                   : (int64_t(W) * Info->BytesPerPixel + 3) / 4 * 4;
    }

    uint8_t* Bits = static_cast<uint8_t*>(Image.Bits);
    int64_t Filled = 0;  // bytes of Bits that may hold data
    if (UseLinearSize) {
      // Only the image's own bytes are read; a header size above it is
      // skipped so the next surface starts where the header puts it.
      Filled = Reader.Read(Bits, std::min<int64_t>(CurrentSize, Image.Size));
      Reader.Skip(CurrentSize - Image.Size);
    } else {
      const int64_t RowBytes = int64_t(W) * Info->BytesPerPixel;
      if (CurrentSize == RowBytes) {
        Filled = Reader.Read(Bits, RowBytes * H);
      } else if (CurrentSize > RowBytes) {
        for (int32_t Row = 0; Row < H; ++Row) {
          if (Reader.AtEnd()) {
            // The data is used up: the remaining rows stay zero.
            Reader.Skip((H - Row) * CurrentSize);
            break;
          }
          if (Reader.Read(Bits + Row * RowBytes, RowBytes) > 0) Filled = (Row + 1) * RowBytes;
          Reader.Skip(CurrentSize - RowBytes);
        }
      } else {
        // A pitch below the row length makes rows overlap in the file: row r
        // still starts r pitches in, but the last rows are cut at the end of
        // the H pitches that belong to this surface.
        const int64_t Span = CurrentSize * H;
        const int64_t Start = Reader.Position();
        for (int32_t Row = 0; Row < H && Start + Row * CurrentSize < Reader.DataEnd(); ++Row) {
          const int64_t From = Row * CurrentSize;
          const int64_t N = std::min(RowBytes, Span - From);
          if (Reader.ReadAt(Start + From, Bits + Row * RowBytes, N) > 0) Filled = Row * RowBytes + N;
        }
        Reader.Skip(Span);
      }
    }

    if (Layout.SwapRB) SwapRedBlue32(Image, (Filled + 3) / 4 * 4);
    if (Layout.Transform == tfSignedBC4 || Layout.Transform == tfSignedBC5) RebiasSignedBlocks(Image);
    if (Decoded) DecodeSurface(Layout.Transform, Layout.Format, Image, W, H, Images[size_t(I)]);
  }
  Reader.Finish();
}

void TDDSFileFormat::ConvertForWriting(TImageData& Image, const TImageFormatInfo& Info) {
  TImageFormat Target;
  if (Info.IsIndexed || Info.IsSpecial)
    Target = ifA8R8G8B8;
  else if (Info.IsFloatingPoint)
    Target = Image.Format == ifA16R16G16B16F ? ifA16B16G16R16F : ifA32B32G32R32F;
  else if (Info.HasGrayChannel)
    Target = Info.HasAlphaChannel ? ifA8Gray8 : (Info.BytesPerPixel == 1 ? ifGray8 : ifGray16);
  else if (Info.BytesPerPixel > 4)
    Target = ifA16B16G16R16;
  else
    Target = Info.HasAlphaChannel ? ifA8R8G8B8 : ifX8R8G8B8;
  ConvertImageData(Image, Target);
}

void TDDSFileFormat::SaveLayout(int64_t Count, int32_t FirstWidth, int32_t FirstHeight, bool& IsCubeMap,
                                bool& IsVolume, int64_t& MipCount) const {
  // A cube map has six faces at most; more would spill into caps2 bits that
  // mean something else (the volume bit among them).
  const int64_t Faces = std::min(FSaveDepth, 6);
  IsCubeMap = FSaveCubeMap != 0;
  IsVolume = false;
  if (IsCubeMap && Faces * FSaveMipMapCount > Count) IsCubeMap = false;
  if (!IsCubeMap) {
    IsVolume = FSaveVolume != 0;
    if (IsVolume && DDSVolumeImageCount(FSaveDepth, FSaveMipMapCount, Count) > Count) IsVolume = false;
  }
  MipCount = FSaveMipMapCount;
  if (!IsCubeMap && !IsVolume) MipCount = std::min<int64_t>(Count, MipMapLevelCount(FirstWidth, FirstHeight));
}

int64_t TDDSFileFormat::SavedImageCount(int64_t Count, int32_t FirstWidth, int32_t FirstHeight) {
  CheckOptionsValidity();
  bool IsCubeMap = false, IsVolume = false;
  int64_t MipCount = 1;
  SaveLayout(Count, FirstWidth, FirstHeight, IsCubeMap, IsVolume, MipCount);
  if (IsCubeMap) return std::min(FSaveDepth, 6) * int64_t(FSaveMipMapCount);
  if (IsVolume) return DDSVolumeImageCount(FSaveDepth, FSaveMipMapCount, Count);
  return std::max<int64_t>(MipCount, 1);
}

bool TDDSFileFormat::WriteImages(TImagingHandle Handle, const TDynImageDataArray& Images, int32_t /*Index*/) {
  TIOFunctions IO;
  GetCurrentIO(IO);
  const int32_t Count = FLastIdx - FFirstIdx + 1;
  if (Count < 1 || FFirstIdx < 0 || size_t(FLastIdx) >= Images.size()) return false;

  const int64_t Faces = std::min(FSaveDepth, 6);
  const TImageData& First = Images[size_t(FFirstIdx)];
  bool IsCubeMap = false, IsVolume = false;
  int64_t MipCount = 1;
  SaveLayout(Count, ImageVisibleWidth(First), ImageVisibleHeight(First), IsCubeMap, IsVolume, MipCount);

  TImageData Compatible;
  bool MustBeFreed = false;
  if (!MakeCompatible(First, Compatible, MustBeFreed)) return false;
  TImageDataOwner CompatibleOwner;
  if (MustBeFreed) CompatibleOwner = TImageDataOwner(Compatible);
  const TImageFormatInfo* Info = GetFormatInfo(Compatible.Format);
  if (Info == nullptr) return false;

  TDDSFileHeader Hdr = {};
  TDDSurfaceDesc2& Desc = Hdr.Desc;
  Hdr.Magic = DDSMagic;
  Desc.Size = 124;
  Desc.Flags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT | DDSD_LINEARSIZE;
  // The texture's own size, not its block storage's: a 123x77 DXT1 texture
  // stays 123x77, and its levels follow from that (61x38, not 62x40).
  Desc.Width = uint32_t(ImageVisibleWidth(Compatible));
  Desc.Height = uint32_t(ImageVisibleHeight(Compatible));
  Desc.PitchOrLinearSize = uint32_t(Compatible.Size);
  Desc.Caps = DDSCAPS_TEXTURE;

  int64_t Total = 1;
  if (MipCount > 1) {
    Desc.Flags |= DDSD_MIPMAPCOUNT;
    Desc.Caps |= DDSCAPS_MIPMAP | DDSCAPS_COMPLEX;
    Desc.MipMaps = uint32_t(MipCount);
    Total = MipCount;
  }
  if (IsCubeMap) {
    Desc.Caps |= DDSCAPS_COMPLEX;
    Desc.Caps2 |= DDSCAPS2_CUBEMAP;
    for (int64_t F = 0; F < Faces; ++F) Desc.Caps2 |= DDSCAPS2_POSITIVEX << F;
    Total = Faces * FSaveMipMapCount;
  } else if (IsVolume) {
    Desc.Flags |= DDSD_DEPTH;
    Desc.Caps |= DDSCAPS_COMPLEX;
    Desc.Caps2 |= DDSCAPS2_VOLUME;
    Desc.Depth = uint32_t(FSaveDepth);
    Total = DDSVolumeImageCount(FSaveDepth, FSaveMipMapCount, Count);
  }
  FillWritePixelFormat(*Info, Desc.PixelFormat);

  uint8_t Bytes[HeaderSize];
  EncodeHeader(Hdr, Bytes);
  IO.Write(Handle, Bytes, HeaderSize);
  IO.Write(Handle, Compatible.Bits, Compatible.Size);

  for (int64_t K = 1; K < Total; ++K) {
    const TImageData& Image = Images[size_t(FFirstIdx + K)];
    int32_t W, H;
    DDSSubImageDimensions(int32_t(Desc.Width), int32_t(Desc.Height), Desc.MipMaps, Desc.Depth, IsVolume,
                          IsCubeMap, K, W, H);
    // A small level of a block format is held as whole blocks (a 2x2 level
    // as one 4x4 block): that record is already the level, block for block.
    int32_t PaddedW = W, PaddedH = H;
    Info->CheckDimensions(Info->Format, PaddedW, PaddedH);
    if (Image.Format != Compatible.Format || Image.Width != PaddedW || Image.Height != PaddedH) {
      TImageDataOwner CopyOwner;
      TImageData& Copy = CopyOwner.Get();
      ConvertImageDataTo(Image, Compatible.Format, Copy);
      ResizeImageData(Copy, W, H, rfBilinear);
      IO.Write(Handle, Copy.Bits, Copy.Size);
    } else {
      IO.Write(Handle, Image.Bits, Image.Size);
    }
  }
  return true;
}

}  // namespace imaging
