#include "Dds.h"

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"
#include "Pixels.h"

namespace imaging {

namespace {

constexpr int32_t HeaderSize = 128;

void EncodeHeader(const TDDSFileHeader& H, uint8_t* Bytes) {
  const uint32_t* Words = reinterpret_cast<const uint32_t*>(&H);
  for (int I = 0; I < HeaderSize / 4; ++I) StoreLE32(Bytes + 4 * I, Words[I]);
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
    if (FHandlePos != Target) FIO.Seek(FHandle, FBase + Target, smFromBeginning);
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

// Where the stored bytes of each surface lie after the header, by the same
// size rules as ReadSurfaces: Visit(Index, Position, CurrentSize, Bytes) for
// every surface in the file's order, CurrentSize being the pitch or linear
// size the surface is read with and Bytes those it really takes. Info is the
// carrier's: the stored bytes are sized by it.
template <typename F>
void WalkSurfaces(const TDDSurfaceDesc2& Desc, const TImageFormatInfo& Info, bool IsVolume, bool Layered,
                  int64_t Depth, int64_t ImageCount, F&& Visit) {
  const bool UseLinearSize =
      (Desc.Flags & DDSD_LINEARSIZE) != 0 || (Desc.Flags & DDSD_PITCH) == 0 || Info.IsSpecial;
  int64_t CurrentSize = Desc.PitchOrLinearSize;
  const bool UnpaddedRows = !UseLinearSize && CurrentSize % 4 != 0 &&
                            CurrentSize == int64_t(Desc.Width) * Info.BytesPerPixel;
  int64_t Position = 0;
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
    Visit(I, Position, CurrentSize, UseLinearSize ? std::min(CurrentSize, Bytes) : Span);
    Position = SaturatingAdd(Position, Span);
  }
}

// The bytes of the file that the surfaces read: where the last byte read
// lies after the header.
int64_t DeclaredDataBytes(const TDDSurfaceDesc2& Desc, const TImageFormatInfo& Info, bool IsVolume, bool Layered,
                          int64_t Depth, int64_t ImageCount) {
  int64_t End = 0;
  WalkSurfaces(Desc, Info, IsVolume, Layered, Depth, ImageCount,
               [&](int64_t, int64_t Position, int64_t, int64_t Bytes) {
                 End = std::max(End, SaturatingAdd(Position, Bytes));
               });
  return End;
}

}  // namespace

bool TDDSFileFormat::ReadLayout(TImagingContext& Context, TImagingHandle Handle, bool OnlyFirstLevel,
                                bool ForDecoding, TDdsHeaderInfo& Header) const {
  const TIOFunctions& IO = Context.IO;
  uint8_t Bytes[HeaderSize + sizeof(TDDSHeaderDX10)] = {};
  int64_t Got = std::max<int64_t>(IO.Read(Handle, Bytes, HeaderSize), 0);
  // The DX10 header is read only where the legacy one announces it: the
  // data of any other texture starts right after byte 128.
  if (Got == HeaderSize && LoadLE32(Bytes + 84) == FOURCC_DX10 && (LoadLE32(Bytes + 80) & DDPF_FOURCC) != 0)
    Got += std::max<int64_t>(IO.Read(Handle, Bytes + HeaderSize, sizeof(TDDSHeaderDX10)), 0);
  if (!ParseDdsHeader(Bytes, size_t(Got), Header, ImageCountLimit())) return false;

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
  CheckDeclaredDataSize("DDS",
                        DeclaredDataBytes(Header.Desc, *GetFormatInfo(Header.Carrier), Header.IsVolume,
                                          Header.Layered, Header.Depth, Header.ImageCount),
                        RemainingInputBytes(IO, Handle));
  return true;
}

bool TDDSFileFormat::ReadHeaders(TImagingContext& Context, TImagingHandle Handle, TImageHeaders& Headers) const {
  TDdsHeaderInfo Header;
  if (!ReadLayout(Context, Handle, false, false, Header)) return false;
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
  if (!ReadLayout(Context, Handle, OnlyFirstLevel, true, Header)) return false;
  Images.resize(size_t(Header.ImageCount));
  try {
    ReadSurfaces(Context.IO, Handle, Header, Images);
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
  if (!ReadLayout(Context, Handle, false, false, Header) || Index >= Header.ImageCount) return false;
  const TImageFormatInfo* Carrier = GetFormatInfo(Header.Carrier);
  int64_t Skip = 0, SurfaceSize = 0;
  WalkSurfaces(Header.Desc, *Carrier, Header.IsVolume, Header.Layered, Header.Depth, Index + 1,
               [&](int64_t I, int64_t Position, int64_t CurrentSize, int64_t) {
                 if (I == Index) Skip = Position, SurfaceSize = CurrentSize;
               });
  int32_t W, H;
  DDSSubImageDimensions(int32_t(Header.Desc.Width), int32_t(Header.Desc.Height), Header.Desc.MipMaps, Header.Depth,
                        Header.IsVolume, Header.Layered, Index, W, H);
  CheckReadBudget("DDS", W, H, Header.Format);
  if (Header.Carrier != Header.Format) CheckReadBudget("DDS", W, H, Header.Carrier);
  // The surface read as the only one of a texture of its own size, whose
  // first pitch or linear size is the one it has in the file.
  TDdsHeaderInfo One = Header;
  One.Desc.Width = uint32_t(W);
  One.Desc.Height = uint32_t(H);
  One.Desc.MipMaps = 1;
  One.Desc.PitchOrLinearSize = uint32_t(std::min<int64_t>(SurfaceSize, UINT32_MAX));
  One.IsVolume = One.IsCubeMap = One.Layered = false;
  One.MipMaps = One.Depth = One.ArraySize = One.ImageCount = 1;
  Images.resize(1);
  try {
    ReadSurfaces(Context.IO, Handle, One, Images, Skip);
  } catch (...) {
    DisposeImageDataArray(Images);
    throw;
  }
  return true;
}

void TDDSFileFormat::ReadSurfaces(const TIOFunctions& IO, TImagingHandle Handle, const TDdsHeaderInfo& Layout,
                                  TDynImageDataArray& Images, int64_t Skip) const {
  const TDDSurfaceDesc2& Desc = Layout.Desc;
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
  Reader.Skip(Skip);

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

struct TDDSFileFormat::TSaveLayout {
  bool IsCubeMap = false;
  bool IsVolume = false;
  int64_t MipCount = 1;
  int64_t Faces = 1;   // cube faces (at most six)
  int64_t Depth = 1;   // volume slices at level 0
  int64_t Total = 1;   // images written
};

TDDSFileFormat::TSaveLayout TDDSFileFormat::SaveLayout(const TImagingContext& Context, int64_t Count,
                                                       int32_t FirstWidth, int32_t FirstHeight) const {
  TOptionValues Options = Context.Options;
  CheckOptionsValidity(Options);
  const int64_t MipMaps = Options.Get(OptionDDSSaveMipMapCount);
  TSaveLayout L;
  L.Depth = Options.Get(OptionDDSSaveDepth);
  // A cube map has six faces at most; more would spill into caps2 bits that
  // mean something else (the volume bit among them).
  L.Faces = std::min<int64_t>(L.Depth, 6);
  L.IsCubeMap = Options.Get(OptionDDSSaveCubeMap) != 0;
  if (L.IsCubeMap && L.Faces * MipMaps > Count) L.IsCubeMap = false;
  if (!L.IsCubeMap) {
    L.IsVolume = Options.Get(OptionDDSSaveVolume) != 0;
    if (L.IsVolume && DDSVolumeImageCount(L.Depth, MipMaps, Count) > Count) L.IsVolume = false;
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
  const int64_t Total = L.Total;
  const bool IsVolume = L.IsVolume, IsCubeMap = L.IsCubeMap;
  FillWritePixelFormat(*Info, Desc.PixelFormat);

  uint8_t Bytes[HeaderSize];
  EncodeHeader(Hdr, Bytes);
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
