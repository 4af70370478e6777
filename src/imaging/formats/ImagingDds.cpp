#include "ImagingDds.h"

#include <algorithm>
#include <cstring>

#include "ImagingFormats.h"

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

// The format of the header's pixel-format block, ifUnknown when no row fits.
TImageFormat MapPixelFormat(const TDDSPixelFormat& PF, bool& SwapRB) {
  SwapRB = false;
  for (const TDDSReadRule& R : ReadRules) {
    if (!RuleMatches(R, PF)) continue;
    SwapRB = R.Swap == srAlways || (R.Swap == srWhenBlueMaskHigh && PF.BlueMask == 0xFF0000);
    return R.Format;
  }
  return ifUnknown;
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
int64_t DeclaredDataBytes(const TDDSurfaceDesc2& Desc, const TImageFormatInfo& Info, int64_t ImageCount) {
  const bool UseLinearSize =
      (Desc.Flags & DDSD_LINEARSIZE) != 0 || (Desc.Flags & DDSD_PITCH) == 0 || Info.IsSpecial;
  int64_t CurrentSize = Desc.PitchOrLinearSize;
  const bool UnpaddedRows = !UseLinearSize && CurrentSize % 4 != 0 &&
                            CurrentSize == int64_t(Desc.Width) * Info.BytesPerPixel;
  const bool IsVolume = (Desc.Caps2 & DDSCAPS2_VOLUME) != 0 && (Desc.Flags & DDSD_DEPTH) != 0;
  const bool IsCubeMap = (Desc.Caps2 & DDSCAPS2_CUBEMAP) != 0;
  int64_t Position = 0, End = 0;
  for (int64_t I = 0; I < ImageCount; ++I) {
    int32_t W, H;
    DDSSubImageDimensions(int32_t(Desc.Width), int32_t(Desc.Height), Desc.MipMaps, Desc.Depth, IsVolume,
                          IsCubeMap, I, W, H);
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
                                bool ForDecoding, TDDSurfaceDesc2& Desc, const TImageFormatInfo*& Info,
                                bool& SwapRB, int64_t& ImageCount) {
  FLoadedMipMapCount = 1;
  FLoadedDepth = 1;
  FLoadedVolume = 0;
  FLoadedCubeMap = 0;

  // A short header keeps the zeros of the missing bytes, which leave the
  // pixel format unknown or the dimensions zero; both are refused below.
  uint8_t Bytes[HeaderSize] = {};
  IO.Read(Handle, Bytes, HeaderSize);
  Desc = DecodeHeader(Bytes).Desc;

  SwapRB = false;
  const TImageFormat Format = MapPixelFormat(Desc.PixelFormat, SwapRB);
  if (Format == ifUnknown) return false;
  Info = GetFormatInfo(Format);
  if (Info == nullptr) return false;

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
  const bool IsVolume = (Desc.Caps2 & DDSCAPS2_VOLUME) != 0 && (Desc.Flags & DDSD_DEPTH) != 0;
  const int64_t Depth = Desc.Depth;
  if (IsVolume) {
    FLoadedVolume = -1;
    FLoadedDepth = int32_t(std::min<int64_t>(Depth, INT32_MAX));
    ImageCount = DDSVolumeImageCount(Depth, ImageCount, ReadBudget().MaxImageCount);
  }
  const bool IsCubeMap = (Desc.Caps2 & DDSCAPS2_CUBEMAP) != 0;
  if (IsCubeMap) {
    FLoadedCubeMap = -1;
    const int32_t Faces = __builtin_popcount(Desc.Caps2 & DDSCAPS2_CUBEFACES);
    FLoadedDepth = Faces;
    ImageCount *= Faces;
  }
  CheckImageCountBudget("DDS", ImageCount);
  if (OnlyFirstLevel) ImageCount = std::min<int64_t>(ImageCount, 1);

  // Every surface's size is known from the header alone: refuse what would
  // not fit in 32 bits or in the memory budget, or what the file cannot
  // nearly hold, before allocating anything.
  // Headers alone take no pixel memory, so only the 32-bit sizes apply.
  int64_t TotalBytes = 0;
  for (int64_t I = 0; I < ImageCount; ++I) {
    int32_t W, H;
    DDSSubImageDimensions(Width, Height, MipMaps, Depth, IsVolume, IsCubeMap, I, W, H);
    TotalBytes = SaturatingAdd(TotalBytes, ForDecoding ? CheckReadBudget("DDS", W, H, Format)
                                                       : imaging::CheckImageSize("DDS", W, H, Format));
  }
  if (ForDecoding && TotalBytes > ReadBudget().MaxPixelMemory)
    RaiseImageError(
        "DDS texture of %dx%d pixels in format %s with %d images needs %d bytes of pixel memory, "
        "more than the limit of %d bytes.",
        {int64_t(Width), int64_t(Height), FormatName, ImageCount, TotalBytes, ReadBudget().MaxPixelMemory});
  imaging::CheckDeclaredDataSize("DDS", DeclaredDataBytes(Desc, *Info, ImageCount),
                                 imaging::RemainingInputBytes(IO, Handle));
  return true;
}

bool TDDSFileFormat::ReadHeaders(TImagingHandle Handle, imaging::TImageHeaders& Headers) {
  TIOFunctions IO;
  GetCurrentIO(IO);
  TDDSurfaceDesc2 Desc;
  const TImageFormatInfo* Info = nullptr;
  bool SwapRB = false;
  int64_t ImageCount = 0;
  if (!ReadLayout(IO, Handle, false, false, Desc, Info, SwapRB, ImageCount)) return false;
  Headers.resize(size_t(ImageCount));
  for (int64_t I = 0; I < ImageCount; ++I) {
    imaging::TImageHeader& Header = Headers[size_t(I)];
    DDSSubImageDimensions(int32_t(Desc.Width), int32_t(Desc.Height), Desc.MipMaps, Desc.Depth,
                          FLoadedVolume != 0, FLoadedCubeMap != 0, I, Header.Width, Header.Height);
    // As the loaded record holds it: block formats in whole blocks.
    Info->CheckDimensions(Info->Format, Header.Width, Header.Height);
    Header.Format = Info->Format;
  }
  return true;
}

bool TDDSFileFormat::ReadImages(TImagingHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  TIOFunctions IO;
  GetCurrentIO(IO);
  TDDSurfaceDesc2 Desc;
  const TImageFormatInfo* Info = nullptr;
  bool SwapRB = false;
  int64_t ImageCount = 0;
  if (!ReadLayout(IO, Handle, OnlyFirstLevel, true, Desc, Info, SwapRB, ImageCount)) return false;

  Images.resize(size_t(ImageCount));
  try {
    ReadSurfaces(IO, Handle, Desc, *Info, SwapRB, Images);
  } catch (...) {
    DisposeImageDataArray(Images);
    throw;
  }
  return true;
}

void TDDSFileFormat::ReadSurfaces(const TIOFunctions& IO, TImagingHandle Handle, const TDDSurfaceDesc2& Desc,
                                  const TImageFormatInfo& FormatInfo, bool SwapRB, TDynImageDataArray& Images) {
  const TImageFormatInfo* Info = &FormatInfo;
  const TImageFormat Format = Info->Format;
  const int32_t Width = int32_t(Desc.Width);
  const int32_t Height = int32_t(Desc.Height);
  const int64_t MipMaps = Desc.MipMaps;
  const int64_t Depth = Desc.Depth;
  const bool IsVolume = FLoadedVolume != 0;
  const bool IsCubeMap = FLoadedCubeMap != 0;
  const int64_t ImageCount = int64_t(Images.size());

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
    TImageData& Image = Images[size_t(I)];
    int32_t W, H;
    DDSSubImageDimensions(Width, Height, MipMaps, Depth, IsVolume, IsCubeMap, I, W, H);
    if (!AllocImageData(W, H, Format, Image))
      RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                      {int64_t(W), int64_t(H), FormatDisplayName(Format)});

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

    if (SwapRB) SwapRedBlue32(Image, (Filled + 3) / 4 * 4);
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
  SaveLayout(Count, First.Width, First.Height, IsCubeMap, IsVolume, MipCount);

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
  Desc.Width = uint32_t(Compatible.Width);
  Desc.Height = uint32_t(Compatible.Height);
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
      DuplicateImageData(Image, Copy);
      ConvertImageData(Copy, Compatible.Format);
      ResizeImageData(Copy, W, H, rfBilinear);
      IO.Write(Handle, Copy.Bits, Copy.Size);
    } else {
      IO.Write(Handle, Image.Bits, Image.Size);
    }
  }
  return true;
}

}  // namespace imaging
