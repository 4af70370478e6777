#include "Dds.h"

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"
#include "Pixels.h"

namespace imaging {

namespace {

constexpr int32_t HeaderSize = 128;

}  // namespace

void EncodeDdsHeader(const TDDSFileHeader& H, uint8_t* Bytes) {
  const uint32_t* Words = reinterpret_cast<const uint32_t*>(&H);
  for (int I = 0; I < HeaderSize / 4; ++I) StoreLE32(Bytes + 4 * I, Words[I]);
}

namespace {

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

}  // namespace

void FillDdsWritePixelFormat(const TImageFormatInfo& Info, TDDSPixelFormat& PF) {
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

namespace {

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

  // True once a read has found the end of the data before the position.
  bool AtEnd() const { return FPos >= FDataEnd; }

  void Skip(int64_t Count) {
    if (Count > 0) FPos = std::min(FPos + Count, Far);
  }

  // Leaves the handle right after the last surface (or at the end of the data).
  void Finish() {
    const int64_t Target = std::min(FPos, FDataEnd);
    if (FHandlePos != Target) FIO.Seek(FHandle, FBase + Target, smFromBeginning);
  }

 private:
  // Reads at a logical position at or after the start of the data.
  int64_t ReadAt(int64_t Start, void* Dest, int64_t Count) {
    if (Count <= 0 || Start >= FDataEnd) return 0;
    const int64_t Want = std::min(Count, FDataEnd - Start);
    if (FHandlePos != Start) {
      if (FIO.Seek(FHandle, FBase + Start, smFromBeginning) != FBase + Start) {
        FDataEnd = Start;
        FHandlePos = -1;
        return 0;
      }
    }
    const int64_t Got = std::max<int64_t>(FIO.Read(FHandle, Dest, Want), 0);
    if (Got < Want) {
      // Short read: everything from here on is missing.
      FDataEnd = Start + Got;
      FHandlePos = -1;
    } else {
      FHandlePos = Start + Got;
    }
    return Got;
  }

  static constexpr int64_t Far = int64_t(1) << 48;
  const TIOFunctions& FIO;
  TImagingHandle FHandle;
  int64_t FBase;
  int64_t FPos = 0;
  int64_t FHandlePos;
  int64_t FDataEnd = Far;
};

}  // namespace

// ---------------------------------------------------------------------------

TDDSFileFormat::TDDSFileFormat() {
  FName = "DirectDraw Surface";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = true;
  FMaxImageBytes = kImageBytes64;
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
  DeclareOption(OptionDDSSaveDxgiFormat, &FSaveDxgiFormat);
  DeclareOption(OptionDDSSaveQuality, &FSaveQuality);
  DeclareOption(OptionDDSSaveDX10, &FSaveDX10);
  DeclareOption(OptionDDSSaveArraySize, &FSaveArraySize);
  DeclareOption(OptionDDSMipFilter, &FMipFilter);
  DeclareOption(OptionDDSMipAlphaCoverage, &FMipAlphaCoverage);
  DeclareOption(OptionDDSMipNormalMap, &FMipNormalMap);
}

bool TDDSFileFormat::TestFormat(const TIOFunctions& IO, TImagingHandle Handle) const {
  if (Handle == nullptr) return false;
  uint8_t Bytes[HeaderSize];
  const int32_t Got = IO.Read(Handle, Bytes, HeaderSize);
  if (Got > 0) IO.Seek(Handle, -Got, smFromCurrent);
  if (Got != HeaderSize) return false;
  return LoadLE32(Bytes) == DDSMagic && (LoadLE32(Bytes + 108) & DDSCAPS_TEXTURE) != 0;
}

void TDDSFileFormat::CheckOptionsValidity(TOptionValues& Options) const {
  if (Options.Get(OptionDDSSaveCubeMap) != 0) Options.Put(OptionDDSSaveVolume, 0);
  if (Options.Get(OptionDDSSaveVolume) != 0) Options.Put(OptionDDSSaveCubeMap, 0);
  if (Options.Get(OptionDDSSaveDepth) < 1) Options.Put(OptionDDSSaveDepth, 1);
  if (Options.Get(OptionDDSSaveMipMapCount) < 1) Options.Put(OptionDDSSaveMipMapCount, 1);
  if (Options.Get(OptionDDSSaveDxgiFormat) < 0) Options.Put(OptionDDSSaveDxgiFormat, 0);
  Options.Put(OptionDDSSaveQuality, std::clamp(Options.Get(OptionDDSSaveQuality), 0, 2));
  if (Options.Get(OptionDDSSaveArraySize) < 1) Options.Put(OptionDDSSaveArraySize, 1);
}

std::string TDDSFileFormat::LoadedFormatName() const {
  std::string Name;
  WithOptionTableLocked([&] { Name = FLoadedFormatName; });
  return Name;
}

void TDDSFileFormat::KeepLoadInfo(const TLoadInfo& Info) {
  FLoadedCubeMap = Info.CubeMap ? -1 : 0;
  FLoadedVolume = Info.Volume ? -1 : 0;
  FLoadedMipMapCount = Info.MipMaps;
  FLoadedDepth = Info.Depth;
  FLoadedArraySize = Info.ArraySize;
  FLoadedDxgiFormat = Info.DxgiFormat;
  FLoadedSrgb = Info.Srgb;
  FLoadedFormatName = Info.StoredFormatName;
}

namespace {

// Where the stored bytes of every surface lie. Each size comes from the
// format and the surface's own dimensions, for every level: the header's
// pitch-or-linear-size field is written carelessly by many tools (the size
// of a 4-bit format on an 8-bit one, a pitch where a linear size belongs,
// the level-0 pitch a patched header keeps) and cannot move or cut a
// surface. The field only helps to tell the two packings that files of
// formats described by pixels come in: rows padded to whole 32-bit words, as
// the older definition of the format had it, or packed without padding, as
// the current one has it.
struct TSurfaceRows {
  bool Linear = false;  // block formats and files sized linearly: pixels packed, no rows
  bool Padded = true;
  int64_t BytesPerPixel = 1;
  TImageFormat Format = ifUnknown;

  TSurfaceRows(const TDdsHeaderInfo& Header, bool PaddedRows) : Padded(PaddedRows) {
    const TImageFormatInfo& Info = *GetFormatInfo(Header.Carrier);
    const uint32_t Flags = Header.Desc.Flags;
    Linear = (Flags & DDSD_LINEARSIZE) != 0 || (Flags & DDSD_PITCH) == 0 || Info.IsSpecial;
    BytesPerPixel = Info.BytesPerPixel;
    Format = Header.Carrier;
  }
  int64_t RowBytes(int32_t W) const { return int64_t(W) * BytesPerPixel; }
  int64_t Pitch(int32_t W) const { return Padded ? (RowBytes(W) + 3) / 4 * 4 : RowBytes(W); }
  // What the surface takes in the file, and how far into that its pixels
  // reach (the last row needs no padding after it).
  int64_t Span(int32_t W, int32_t H) const {
    return Linear ? ImageBytes64(W, H, Format) : SaturatingMul(Pitch(W), H);
  }
  int64_t PixelEnd(int32_t W, int32_t H) const {
    return Linear ? ImageBytes64(W, H, Format) : SaturatingAdd(SaturatingMul(Pitch(W), H - 1), RowBytes(W));
  }
};

// Where the last pixel byte of the surfaces lies after the header.
int64_t DeclaredDataBytes(const TDdsHeaderInfo& Header, const TSurfaceRows& Rows, int64_t ImageCount) {
  const TDDSurfaceDesc2& Desc = Header.Desc;
  int64_t Position = 0, End = 0;
  for (int64_t I = 0; I < ImageCount; ++I) {
    int32_t W, H;
    DDSSubImageDimensions(int32_t(Desc.Width), int32_t(Desc.Height), Desc.MipMaps, Header.Depth, Header.IsVolume,
                          Header.Layered, I, W, H);
    End = std::max(End, SaturatingAdd(Position, Rows.PixelEnd(W, H)));
    Position = SaturatingAdd(Position, Rows.Span(W, H));
  }
  return End;
}

// The packing of a file sized by a pitch: what the pitch field says when it
// is the row of one packing and not of the other; else the packing whose
// size the data has exactly; else padded rows, as before.
bool ChoosePaddedRows(const TDdsHeaderInfo& Header, int64_t ImageCount, int64_t Available) {
  TSurfaceRows Packed(Header, false), Padded(Header, true);
  if (Packed.Linear) return true;
  const int32_t Width = int32_t(Header.Desc.Width);
  const int64_t Field = Header.Desc.PitchOrLinearSize;
  if (Packed.Pitch(Width) != Padded.Pitch(Width)) {
    if (Field == Packed.Pitch(Width)) return false;
    if (Field == Padded.Pitch(Width)) return true;
  }
  // Every level's span, not only the first's: with the level-0 rows a whole
  // number of words long, the packings part at the small levels.
  int64_t PackedTotal = 0, PaddedTotal = 0;
  const TDDSurfaceDesc2& Desc = Header.Desc;
  for (int64_t I = 0; I < ImageCount; ++I) {
    int32_t W, H;
    DDSSubImageDimensions(Width, int32_t(Desc.Height), Desc.MipMaps, Header.Depth, Header.IsVolume, Header.Layered,
                          I, W, H);
    PackedTotal = SaturatingAdd(PackedTotal, Packed.Span(W, H));
    PaddedTotal = SaturatingAdd(PaddedTotal, Padded.Span(W, H));
  }
  return !(Available == PackedTotal && PackedTotal != PaddedTotal);
}

}  // namespace

bool TDDSFileFormat::ReadLayout(TImagingContext& Context, TImagingHandle Handle, bool OnlyFirstLevel,
                                bool ForDecoding, TDdsHeaderInfo& Header, TColor32Rec* Palette) const {
  const TIOFunctions& IO = Context.IO;
  uint8_t Bytes[HeaderSize + sizeof(TDDSHeaderDX10)] = {};
  int64_t Got = std::max<int64_t>(IO.Read(Handle, Bytes, HeaderSize), 0);
  // The DX10 header is read only where the legacy one announces it: the
  // data of any other texture starts right after byte 128.
  if (Got == HeaderSize && LoadLE32(Bytes + 84) == FOURCC_DX10 && (LoadLE32(Bytes + 80) & DDPF_FOURCC) != 0)
    Got += std::max<int64_t>(IO.Read(Handle, Bytes + HeaderSize, sizeof(TDDSHeaderDX10)), 0);
  if (!ParseDdsHeader(Bytes, size_t(Got), Header, ImageCountLimit())) {
    if (Got < HeaderSize) return false;
    RaiseImageError("DDS pixel format is not supported: %s.", {DescribeDdsPixelFormat(Header.Desc.PixelFormat)});
  }
  if (Header.Palettized) {
    uint8_t Entries[256 * 4] = {};
    IO.Read(Handle, Entries, sizeof Entries);
    if (Palette != nullptr) DecodeDdsPalette(Entries, Palette);
  }

  TLoadInfo& Loaded = Context.Info;
  Loaded.MipMaps = Header.Desc.MipMaps > 1 ? int32_t(std::min<int64_t>(Header.Desc.MipMaps, INT32_MAX)) : 1;
  Loaded.Volume = Header.IsVolume;
  Loaded.CubeMap = Header.IsCubeMap;
  Loaded.Depth = Header.IsVolume || Header.IsCubeMap ? int32_t(std::min<int64_t>(Header.Depth, INT32_MAX)) : 1;
  Loaded.ArraySize = int32_t(std::min<int64_t>(Header.ArraySize, INT32_MAX));
  Loaded.DxgiFormat = Header.DxgiFormat;
  Loaded.Srgb = Header.Srgb;
  Loaded.StoredFormatName = Header.StoredName;

  CheckImageCountBudget("DDS", Header.ImageCount);
  if (OnlyFirstLevel) Header.ImageCount = std::min<int64_t>(Header.ImageCount, 1);

  // Every surface's size is known from the header alone: refuse what would
  // not fit the memory budget, or what the file cannot nearly hold, before
  // allocating anything. The reader and writer keep sizes in 64 bits, so a
  // surface may pass 2 GiB where the budget allows. Headers alone take no
  // pixel memory, so only the size checks apply to them. Decoding also needs
  // the stored data of one surface at a time, the largest being the first.
  const int32_t Width = int32_t(Header.Desc.Width), Height = int32_t(Header.Desc.Height);
  const TImageFormat Format = Header.Format;
  int64_t TotalBytes = 0;
  for (int64_t I = 0; I < Header.ImageCount; ++I) {
    int32_t W, H;
    DDSSubImageDimensions(Width, Height, Header.Desc.MipMaps, Header.Depth, Header.IsVolume, Header.Layered, I, W,
                          H);
    TotalBytes = SaturatingAdd(TotalBytes, ForDecoding ? CheckReadBudget("DDS", W, H, Format, 1, kImageBytes64)
                                                       : CheckImageSize("DDS", W, H, Format, kImageBytes64));
  }
  if (Header.Carrier != Format)
    TotalBytes = SaturatingAdd(TotalBytes,
                               ForDecoding ? CheckReadBudget("DDS", Width, Height, Header.Carrier, 1, kImageBytes64)
                                           : CheckImageSize("DDS", Width, Height, Header.Carrier, kImageBytes64));
  if (ForDecoding && TotalBytes > MemoryBudgetLimit())
    RaiseImageError(
        "DDS texture of %dx%d pixels in format %s with %d images needs %d bytes of pixel memory, "
        "more than the limit of %d bytes.",
        {int64_t(Width), int64_t(Height), FormatDisplayName(Format), Header.ImageCount, TotalBytes,
         MemoryBudgetLimit()});
  const int64_t Available = RemainingInputBytes(IO, Handle);
  Header.PaddedRows = ChoosePaddedRows(Header, Header.ImageCount, Available);
  CheckDeclaredData(Loaded, "DDS", DeclaredDataBytes(Header, TSurfaceRows(Header, Header.PaddedRows), Header.ImageCount),
                    Available);
  return true;
}

bool TDDSFileFormat::ReadHeaders(TImagingContext& Context, TImagingHandle Handle, TImageHeaders& Headers) const {
  TDdsHeaderInfo Header;
  if (!ReadLayout(Context, Handle, false, false, Header, nullptr)) return false;
  Headers.resize(size_t(Header.ImageCount));
  for (int64_t I = 0; I < Header.ImageCount; ++I) {
    TImageHeader& H = Headers[size_t(I)];
    // The picture's size, as the loaded record's ImageVisibleWidth and
    // ImageVisibleHeight give it: block storage is not the texture's size.
    DDSSubImageDimensions(int32_t(Header.Desc.Width), int32_t(Header.Desc.Height), Header.Desc.MipMaps,
                          Header.Depth, Header.IsVolume, Header.Layered, I, H.Width, H.Height);
    H.Format = Header.Format;
  }
  return true;
}

bool TDDSFileFormat::ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                                bool OnlyFirstLevel) const {
  if (Context.OnlyImage >= 0) return ReadOneSurface(Context, Handle, Context.OnlyImage, Images);
  TDdsHeaderInfo Header;
  TColor32Rec Palette[256] = {};
  if (!ReadLayout(Context, Handle, OnlyFirstLevel, true, Header, Palette)) return false;
  Images.resize(size_t(Header.ImageCount));
  try {
    ReadSurfaces(Context.IO, Handle, Header, Palette, Images);
  } catch (...) {
    DisposeImageDataArray(Images);
    throw;
  }
  return true;
}

bool TDDSFileFormat::ReadOneSurface(TImagingContext& Context, TImagingHandle Handle, int64_t Index,
                                    TDynImageDataArray& Images) const {
  // The whole chain is checked against the file as for any load, but only
  // the one surface read takes pixel memory.
  TDdsHeaderInfo Header;
  TColor32Rec Palette[256] = {};
  if (!ReadLayout(Context, Handle, false, false, Header, Palette) || Index >= Header.ImageCount) return false;
  const TSurfaceRows Rows(Header, Header.PaddedRows);
  int64_t Skip = 0;
  for (int64_t I = 0; I < Index; ++I) {
    int32_t SW, SH;
    DDSSubImageDimensions(int32_t(Header.Desc.Width), int32_t(Header.Desc.Height), Header.Desc.MipMaps,
                          Header.Depth, Header.IsVolume, Header.Layered, I, SW, SH);
    Skip = SaturatingAdd(Skip, Rows.Span(SW, SH));
  }
  int32_t W, H;
  DDSSubImageDimensions(int32_t(Header.Desc.Width), int32_t(Header.Desc.Height), Header.Desc.MipMaps, Header.Depth,
                        Header.IsVolume, Header.Layered, Index, W, H);
  CheckReadBudget("DDS", W, H, Header.Format);
  if (Header.Carrier != Header.Format) CheckReadBudget("DDS", W, H, Header.Carrier);
  // The surface read as the only one of a texture of its own size, packed
  // as it is in the file.
  TDdsHeaderInfo One = Header;
  One.Desc.Width = uint32_t(W);
  One.Desc.Height = uint32_t(H);
  One.Desc.MipMaps = 1;
  One.IsVolume = One.IsCubeMap = One.Layered = false;
  One.MipMaps = One.Depth = One.ArraySize = One.ImageCount = 1;
  Images.resize(1);
  try {
    ReadSurfaces(Context.IO, Handle, One, Palette, Images, Skip);
  } catch (...) {
    DisposeImageDataArray(Images);
    throw;
  }
  return true;
}

void TDDSFileFormat::ReadSurfaces(const TIOFunctions& IO, TImagingHandle Handle, const TDdsHeaderInfo& Layout,
                                  const TColor32Rec* Palette, TDynImageDataArray& Images, int64_t Skip) const {
  const TDDSurfaceDesc2& Desc = Layout.Desc;
  const TImageFormat Format = Layout.Carrier;
  const int32_t Width = int32_t(Desc.Width);
  const int32_t Height = int32_t(Desc.Height);
  const int64_t ImageCount = int64_t(Images.size());
  const bool Decoded = Layout.Format != Layout.Carrier;
  const TSurfaceRows Rows(Layout, Layout.PaddedRows);
  TDataReader Reader(IO, Handle);
  Reader.Skip(Skip);

  for (int64_t I = 0; I < ImageCount; ++I) {
    int32_t W, H;
    DDSSubImageDimensions(Width, Height, Desc.MipMaps, Layout.Depth, Layout.IsVolume, Layout.Layered, I, W, H);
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
    if (Layout.Palettized && Image.Palette != nullptr) std::memcpy(Image.Palette, Palette, 256 * sizeof(TColor32Rec));

    uint8_t* Bits = static_cast<uint8_t*>(Image.Bits);
    int64_t Filled = 0;  // bytes of Bits that may hold data
    const int64_t RowBytes = Rows.RowBytes(W), Pitch = Rows.Pitch(W);
    if (Rows.Linear || Pitch == RowBytes) {
      Filled = Reader.Read(Bits, Rows.Span(W, H));
    } else {
      for (int32_t Row = 0; Row < H; ++Row) {
        if (Reader.AtEnd()) {
          // The data is used up: the remaining rows stay zero.
          Reader.Skip((H - Row) * Pitch);
          break;
        }
        if (Reader.Read(Bits + Row * RowBytes, RowBytes) > 0) Filled = (Row + 1) * RowBytes;
        Reader.Skip(Pitch - RowBytes);
      }
    }

    AdjustDdsStoredData(Layout, Image, Filled);
    if (Decoded) DecodeDdsSurface(Layout, Image, W, H, Images[size_t(I)]);
  }
  Reader.Finish();
}

void TDDSFileFormat::ConvertForWriting(const TImagingContext&, TImageData& Image,
                                 const TImageFormatInfo& Info) const {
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

TDDSFileFormat::TSaveLayout TDDSFileFormat::SaveLayout(const TImagingContext& Context, int64_t Count,
                                                       int32_t FirstWidth, int32_t FirstHeight) const {
  TOptionValues Options = Context.Options;
  CheckOptionsValidity(Options);
  const int64_t MipMaps = Options.Get(OptionDDSSaveMipMapCount);
  TSaveLayout L;
  L.Depth = Options.Get(OptionDDSSaveDepth);
  L.Faces = L.Depth;
  // A layout asked for that the images cannot fill is refused, never
  // dropped for another: the file would not be what was asked for.
  L.IsCubeMap = Options.Get(OptionDDSSaveCubeMap) != 0;
  L.ArraySize = Options.Get(OptionDDSSaveArraySize);
  if (L.ArraySize > 1) return ArrayLayout(L, MipMaps, FirstWidth, FirstHeight);
  if (L.IsCubeMap) {
    // More faces would spill into caps2 bits that mean something else (the
    // volume bit among them).
    if (L.Faces > 6)
      RaiseImageError("A DDS cube map has at most 6 faces; the save asks for %d.", {L.Faces});
    if (L.Faces * MipMaps > Count)
      RaiseImageError("A DDS cube map of %d faces with %d mipmap levels needs %d images; %d are given.",
                      {L.Faces, MipMaps, L.Faces * MipMaps, Count});
  } else {
    L.IsVolume = Options.Get(OptionDDSSaveVolume) != 0;
    const int64_t Slices = L.IsVolume ? DDSVolumeImageCount(L.Depth, MipMaps, Count) : 0;
    if (Slices > Count)
      RaiseImageError("A DDS volume of depth %d with %d mipmap levels needs %d images; %d are given.",
                      {L.Depth, MipMaps, Slices, Count});
  }
  L.MipCount = MipMaps;
  if (!L.IsCubeMap && !L.IsVolume) L.MipCount = std::min<int64_t>(Count, MipMapLevelCount(FirstWidth, FirstHeight));
  if (L.IsCubeMap)
    L.Total = L.Faces * MipMaps;
  else if (L.IsVolume)
    L.Total = DDSVolumeImageCount(L.Depth, MipMaps, Count);
  else
    L.Total = std::max<int64_t>(L.MipCount, 1);
  return L;
}

void TDDSFileFormat::CheckSaveShapes(const TSaveLayout& L, const TDynImageDataArray& Images, int32_t First) const {
  const TImageData& Top = Images[size_t(First)];
  const int32_t W = ImageVisibleWidth(Top), H = ImageVisibleHeight(Top);
  // Level 0 of every face, or every slice of level 0: the layout's own
  // size. The levels below are resampled like those of a plain chain.
  auto Check = [&](int64_t Index, const char* What) {
    const TImageData& Image = Images[size_t(First + Index)];
    if (ImageVisibleWidth(Image) != W || ImageVisibleHeight(Image) != H)
      RaiseImageError("DDS %s %d is %dx%d, not %dx%d like the first.",
                      {std::string(What), Index, int64_t(ImageVisibleWidth(Image)), int64_t(ImageVisibleHeight(Image)),
                       int64_t(W), int64_t(H)});
  };
  if (L.IsCubeMap) {
    if (W != H) RaiseImageError("DDS cube map faces must be square; the first face is %dx%d.", {int64_t(W), int64_t(H)});
    for (int64_t F = 1; F < L.Faces; ++F) Check(F * L.MipCount, "cube face");
  } else if (L.IsVolume) {
    for (int64_t Slice = 1; Slice < L.Depth; ++Slice) Check(Slice, "volume slice");
  }
}

void TDDSFileFormat::FillLayoutCaps(const TSaveLayout& L, TDDSurfaceDesc2& Desc) {
  Desc.Caps = DDSCAPS_TEXTURE;
  if (L.MipCount > 1) {
    Desc.Flags |= DDSD_MIPMAPCOUNT;
    Desc.Caps |= DDSCAPS_MIPMAP | DDSCAPS_COMPLEX;
    Desc.MipMaps = uint32_t(L.MipCount);
  }
  if (L.IsCubeMap) {
    Desc.Caps |= DDSCAPS_COMPLEX;
    Desc.Caps2 |= DDSCAPS2_CUBEMAP;
    for (int64_t F = 0; F < L.Faces; ++F) Desc.Caps2 |= DDSCAPS2_POSITIVEX << F;
  } else if (L.IsVolume) {
    Desc.Flags |= DDSD_DEPTH;
    Desc.Caps |= DDSCAPS_COMPLEX;
    Desc.Caps2 |= DDSCAPS2_VOLUME;
    Desc.Depth = uint32_t(L.Depth);
  }
}

int64_t TDDSFileFormat::SavedImageCount(const TImagingContext& Context, int64_t Count, int32_t FirstWidth,
                                        int32_t FirstHeight) const {
  return SaveLayout(Context, Count, FirstWidth, FirstHeight).Total;
}

bool TDDSFileFormat::WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                                 int32_t FirstIndex, int32_t LastIndex) const {
  const TIOFunctions& IO = Context.IO;
  const int32_t Count = LastIndex - FirstIndex + 1;
  if (Count < 1 || FirstIndex < 0 || size_t(LastIndex) >= Images.size()) return false;

  const TImageData& First = Images[size_t(FirstIndex)];
  const TSaveLayout L = SaveLayout(Context, Count, ImageVisibleWidth(First), ImageVisibleHeight(First));
  CheckSaveShapes(L, Images, FirstIndex);
  // Arrays, DXGI formats and DX10 headers: DdsWrite.cpp.
  if (WantsDxgiWriter(Context, L)) return WriteDxgiImages(Context, Handle, Images, FirstIndex, LastIndex);
  const TCompatibleImage Converted = MakeCompatible(Context, First);
  if (!Converted) return false;
  const TImageData& Compatible = *Converted;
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
  // A first level of 4 GiB or more has no linear size the header can hold:
  // without one a reader takes the size from the dimensions, as ours does.
  if (Compatible.Size <= int64_t(UINT32_MAX)) {
    Desc.PitchOrLinearSize = uint32_t(Compatible.Size);
  } else {
    Desc.Flags &= ~uint32_t(DDSD_LINEARSIZE);
    Desc.PitchOrLinearSize = 0;
  }
  FillLayoutCaps(L, Desc);
  const int64_t Total = L.Total;
  const bool IsVolume = L.IsVolume, IsCubeMap = L.IsCubeMap;
  FillDdsWritePixelFormat(*Info, Desc.PixelFormat);

  uint8_t Bytes[HeaderSize];
  EncodeDdsHeader(Hdr, Bytes);
  IO.Write(Handle, Bytes, HeaderSize);
  IO.Write(Handle, Compatible.Bits, Compatible.Size);

  for (int64_t K = 1; K < Total; ++K) {
    const TImageData& Image = Images[size_t(FirstIndex + K)];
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
