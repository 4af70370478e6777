#include "DdsHeader.h"

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"
#include "Pixels.h"

namespace imaging {

namespace {

constexpr int32_t HeaderSize = 128;

// The header decoded field by field from the 128 file bytes.
TDDSFileHeader DecodeHeader(const uint8_t* Bytes) {
  TDDSFileHeader H;
  uint32_t* Words = reinterpret_cast<uint32_t*>(&H);
  for (int I = 0; I < HeaderSize / 4; ++I) Words[I] = LoadLE32(Bytes + 4 * I);
  return H;
}

// ---------------------------------------------------------------------------
// Pixel format mapping on reading. The rows are tried in order; the first one
// whose conditions all hold chooses the format.

enum TAlphaCond : uint8_t { acAny, acWith, acWithout };
enum TSwapRule : uint8_t { srNever, srAlways, srWhenBlueMaskHigh };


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
  uint32_t RedMask = 0;              // required red mask; 0: not examined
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
    // 10:10:10:2 masks come backwards in the files of the most common
    // writers: masks naming red in the high bits go with words whose red is
    // in the low bits, and the other way round. Read as those writers meant
    // (the same bytes under a DX10 header decode the same).
    {DDPF_RGB, acAny, 0, 32, ifUnknown, 0x3FF, 0, ifX8R8G8B8, srNever, tfR10G10B10A2, "R10G10B10A2", 0x3FF00000},
    {DDPF_RGB, acAny, 0, 32, ifUnknown, 0x3FF00000, 0, ifX8R8G8B8, srNever, tfB10G10R10A2, "B10G10R10A2", 0x3FF},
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
  if (R.RedMask != 0 && (PF.RedMask != R.RedMask || PF.GreenMask != 0xFFC00)) return false;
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

bool IsContiguousMask(uint32_t Mask) {
  if (Mask == 0) return false;
  const uint32_t Low = Mask >> __builtin_ctz(Mask);
  return (Low & (Low + 1)) == 0;
}

// A luminance format whose bit count no row takes. Some writers (Pillow
// among them) put the bit count and masks of a 24- or 32-bit RGB layout into
// the header of 8-bit luminance data, with or without 8 bits of alpha after
// each sample. Such masks still say what each pixel holds: one 8-bit
// luminance channel and, with the alpha flag, one 8-bit alpha channel above
// it; no other layout has those channels, so the pixels are read by them and
// the bit count is taken to be wrong. Masks that do not say that leave the
// bit count and the masks in conflict, and the file is refused naming both.
TImageFormat LuminanceByMasks(const TDDSPixelFormat& PF) {
  const bool Alpha = (PF.Flags & DDPF_ALPHAPIXELS) != 0;
  const int LumaBits = __builtin_popcount(PF.RedMask);
  const int AlphaBits = Alpha ? __builtin_popcount(PF.AlphaMask) : 0;
  const bool Unambiguous = IsContiguousMask(PF.RedMask) && LumaBits == 8 &&
                           (!Alpha || (IsContiguousMask(PF.AlphaMask) && AlphaBits == 8 && PF.AlphaMask > PF.RedMask));
  if (!Unambiguous)
    RaiseImageError(
        "DDS luminance pixel format has a bit count of %d, which its masks (luminance 0x%x, alpha 0x%x) do not "
        "describe; the bit count or the masks are wrong.",
        {int64_t(PF.BitCount), int64_t(PF.RedMask), int64_t(Alpha ? PF.AlphaMask : 0)});
  return Alpha ? ifA8Gray8 : ifGray8;
}

// A resource dimension the DX10 header leaves at 0 (as some writers do) says
// nothing; a texture with width and height and no depth is a 2D one all the
// same. With a depth it could be a volume or not, and is refused.
uint32_t DX10Dimension(const TDDSHeaderDX10& Ext, const TDDSurfaceDesc2& Desc) {
  if (Ext.ResourceDimension != 0) return Ext.ResourceDimension;
  if (Desc.Depth > 1)
    RaiseImageError("DDS texture has the resource dimension 0 and a depth of %d: it may be a volume or not.",
                    {int64_t(Desc.Depth)});
  return DDSDimensionTexture2D;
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
    case tfR10G10B10A2:
    case tfB10G10R10A2: return ifA16B16G16R16;
    default: return Carrier;
  }
}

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

// 10:10:10:2 words (red in the low bits, or in the high ones when RedHigh)
// to 16-bit R, G, B, A by bit replication, so 1023 becomes 65535 and alpha 3
// becomes 65535. Opaque: the file says it has no alpha, whatever the top bits hold.
void ExpandTenBitWords(const TImageData& Src, TImageData& Dst, bool RedHigh, bool Opaque) {
  const uint8_t* S = static_cast<const uint8_t*>(Src.Bits);
  uint16_t* D = static_cast<uint16_t*>(Dst.Bits);
  const int64_t Pixels = int64_t(Dst.Width) * Dst.Height;
  for (int64_t I = 0; I < Pixels; ++I, S += 4, D += 4) {
    const uint32_t V = LoadLE32(S);
    for (int C = 0; C < 3; ++C) {
      const uint32_t Ten = (V >> (10 * C)) & 1023;
      D[RedHigh ? 2 - C : C] = uint16_t(Ten << 6 | Ten >> 4);
    }
    D[3] = Opaque ? uint16_t(65535) : uint16_t((V >> 30) * 0x5555);
  }
}

// The loaded image of a surface whose stored bytes (Stored, in the carrier
// format) are decoded into Format at W x H.
void DecodeSurface(TDDSTransform Transform, TImageFormat Format, bool Opaque, const TImageData& Stored, int32_t W,
                   int32_t H, TImageData& Image) {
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
    case tfR10G10B10A2: ExpandTenBitWords(Stored, Image, false, Opaque); break;
    case tfB10G10R10A2: ExpandTenBitWords(Stored, Image, true, Opaque); break;
    default: break;
  }
}

}  // namespace

bool ParseDdsHeader(const uint8_t* Data, size_t Size, TDdsHeaderInfo& Info, int64_t CountLimit) {
  Info = TDdsHeaderInfo();
  // A short header keeps the zeros of the missing bytes, which leave the
  // pixel format unknown or the dimensions zero; both are refused below.
  uint8_t Bytes[HeaderSize + sizeof(TDDSHeaderDX10)] = {};
  std::memcpy(Bytes, Data, std::min(Size, sizeof Bytes));
  TDDSurfaceDesc2& Desc = Info.Desc;
  Desc = DecodeHeader(Bytes).Desc;
  Info.IsDX10 = (Desc.PixelFormat.Flags & DDPF_FOURCC) != 0 && Desc.PixelFormat.FourCC == FOURCC_DX10;
  TDDSHeaderDX10& Ext = Info.Ext;
  if (Info.IsDX10) {
    if (Size < sizeof Bytes) RaiseImageError("DDS texture ends inside its DX10 header.");
    const uint8_t* E = Bytes + HeaderSize;
    Ext = {LoadLE32(E), LoadLE32(E + 4), LoadLE32(E + 8), LoadLE32(E + 12), LoadLE32(E + 16)};
    Info.HeaderBytes = HeaderSize + int64_t(sizeof(TDDSHeaderDX10));
    const TDxgiRow* Dxgi = FindDxgiRow(Ext.DxgiFormat);
    if (Dxgi == nullptr)
      RaiseImageError("DDS texture has the DXGI format %d, which is not supported.", {int64_t(Ext.DxgiFormat)});
    Ext.ResourceDimension = DX10Dimension(Ext, Desc);
    if (Ext.ResourceDimension != DDSDimensionTexture2D && Ext.ResourceDimension != DDSDimensionTexture3D)
      RaiseImageError("DDS texture has the resource dimension %d; only 2D and 3D textures are supported.",
                      {int64_t(Ext.ResourceDimension)});
    // An array of no slices holds nothing; writers that leave the field at
    // 0 mean the one texture the file holds.
    if (Ext.ArraySize == 0) Ext.ArraySize = 1;
    if (Ext.ResourceDimension == DDSDimensionTexture3D && Ext.ArraySize != 1)
      RaiseImageError("DDS volume texture has an array size of %d; volumes cannot be arrays.",
                      {int64_t(Ext.ArraySize)});
    Info.Carrier = Dxgi->Carrier;
    Info.Transform = Dxgi->Transform;
    Info.SwapRB = Dxgi->SwapRB;
    Info.DxgiFormat = Ext.DxgiFormat;
    Info.Srgb = Dxgi->Srgb;
    Info.StoredName = Dxgi->ShownName != nullptr ? Dxgi->ShownName : Dxgi->Name;
  } else if (const TDDSReadRule* Rule = MapPixelFormat(Desc.PixelFormat, Info.SwapRB)) {
    Info.Carrier = Rule->Format;
    Info.Transform = Rule->Transform;
    if (Rule->StoredName != nullptr) Info.StoredName = Rule->StoredName;
  } else if ((Desc.PixelFormat.Flags & DDPF_PALETTEINDEXED8) != 0) {
    // The flag says 8-bit indices whatever the bit count field holds.
    Info.Carrier = ifIndex8;
    Info.Palettized = true;
    Info.HeaderBytes = HeaderSize + int64_t(256 * 4);
    Info.StoredName = "P8";
  } else if ((Desc.PixelFormat.Flags & DDPF_LUMINANCE) != 0) {
    Info.Carrier = LuminanceByMasks(Desc.PixelFormat);
  } else {
    return false;
  }
  Info.Format = LoadedFormat(Info.Carrier, Info.Transform);
  if (GetFormatInfo(Info.Carrier) == nullptr || GetFormatInfo(Info.Format) == nullptr) return false;

  // Header values are unsigned; a width or height of 2^31 or more reads as a
  // negative number and is refused with the zero ones.
  const int32_t Width = int32_t(Desc.Width);
  const int32_t Height = int32_t(Desc.Height);
  if (Width <= 0 || Height <= 0)
    RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                    {int64_t(Width), int64_t(Height), FormatDisplayName(Info.Format)});

  Info.MipMaps = Desc.MipMaps > 1 ? int64_t(Desc.MipMaps) : 1;
  int64_t Count = Info.MipMaps;
  // A DX10 header says volume or cube itself; the legacy bits of such files
  // are often missing.
  Info.IsVolume = Info.IsDX10 ? Ext.ResourceDimension == DDSDimensionTexture3D
                              : (Desc.Caps2 & DDSCAPS2_VOLUME) != 0 && (Desc.Flags & DDSD_DEPTH) != 0;
  Info.Depth = Info.IsVolume && Info.IsDX10 ? std::max<int64_t>(Desc.Depth, 1) : int64_t(Desc.Depth);
  if (Info.IsVolume) Count = DDSVolumeImageCount(Info.Depth, Desc.MipMaps, CountLimit);
  Info.IsCubeMap = Info.IsDX10 ? (Ext.MiscFlag & DDSResourceMiscTextureCube) != 0
                               : (Desc.Caps2 & DDSCAPS2_CUBEMAP) != 0;
  int64_t Layers = 1;
  if (Info.IsCubeMap) {
    // A DX10 cube always has all six faces.
    const int32_t Faces = Info.IsDX10 ? 6 : __builtin_popcount(Desc.Caps2 & DDSCAPS2_CUBEFACES);
    Info.Depth = Faces;
    Layers = Faces;
  }
  if (Info.IsDX10) {
    // Slices one after the other, each with all its faces and levels.
    Info.ArraySize = Ext.ArraySize;
    Layers = SaturatingMul(Layers, Ext.ArraySize);
  }
  Info.Layered = Info.IsCubeMap || Layers > 1;
  Info.ImageCount = SaturatingMul(Count, Layers);
  return true;
}

void DecodeDdsSurface(const TDdsHeaderInfo& Info, const TImageData& Stored, int32_t W, int32_t H,
                      TImageData& Image) {
  const TDDSPixelFormat& PF = Info.Desc.PixelFormat;
  const bool Opaque = !Info.IsDX10 && ((PF.Flags & DDPF_ALPHAPIXELS) == 0 || PF.AlphaMask == 0);
  DecodeSurface(Info.Transform, Info.Format, Opaque, Stored, W, H, Image);
}

void AdjustDdsStoredData(const TDdsHeaderInfo& Info, TImageData& Stored, int64_t Filled) {
  if (Info.SwapRB) SwapRedBlue32(Stored, (Filled + 3) / 4 * 4);
  if (Info.Transform == tfSignedBC4 || Info.Transform == tfSignedBC5) RebiasSignedBlocks(Stored);
}

void DecodeDdsPalette(const uint8_t* Entries, TColor32Rec Palette[256]) {
  for (int I = 0; I < 256; ++I, Entries += 4) {
    Palette[I].R = Entries[0];
    Palette[I].G = Entries[1];
    Palette[I].B = Entries[2];
    Palette[I].A = Entries[3];
  }
}

std::string DescribeDdsPixelFormat(const TDDSPixelFormat& PF) {
  std::string FourCC;
  for (int I = 0; I < 4; ++I) {
    const char C = char(PF.FourCC >> (8 * I));
    FourCC += C >= ' ' && C <= '~' ? C : '?';
  }
  return FormatText("flags 0x%x, FourCC \"%s\" (%d), %d bits, masks R 0x%x G 0x%x B 0x%x A 0x%x",
                    {int64_t(PF.Flags), FourCC, int64_t(PF.FourCC), int64_t(PF.BitCount), int64_t(PF.RedMask),
                     int64_t(PF.GreenMask), int64_t(PF.BlueMask), int64_t(PF.AlphaMask)});
}

std::string DxgiFormatName(uint32_t DxgiFormat) {
  const TDxgiRow* Row = FindDxgiRow(DxgiFormat);
  return Row != nullptr ? Row->Name : "";
}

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


}  // namespace imaging
