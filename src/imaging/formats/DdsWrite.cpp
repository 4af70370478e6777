// Writing DDS files in the DXGI formats the writer encodes into itself (BC1
// to BC7 with their sRGB forms, signed BC4 and BC5, BC6H, the uncompressed
// formats the reader knows), with a DX10 header wherever no legacy header
// describes them, on request for any of them, and always for texture arrays.
// The legacy writer of the catalogue's formats is in Dds.cpp.
//
// The writer never writes a file it cannot make right: a picture that a
// format cannot hold (transparent pixels into a format without alpha, colour
// into a one-channel format, values below 0 or above 1 into a format of
// 0..1), array slices of different sizes and cube faces that are not square
// and equal are refused with a message, before anything is written.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ByteOrder.h"
#include "Dds.h"
#include "Pixels.h"

namespace imaging {

namespace {

constexpr int32_t HeaderSize = 128;

// ---------------------------------------------------------------------------
// The DXGI formats the writer encodes into

// How the stored bytes come from an image in the row's input format.
enum TDdsEncoding : uint8_t {
  deAsIs,          // the input format's bytes (block formats through the catalogue's encoders)
  deSwapRB,        // ifA8R8G8B8 with red and blue exchanged: R8G8B8A8
  deR8G8,          // ifA8R8G8B8's red and green
  deR10G10B10A2,   // ifA16B16G16R16 rounded to 10:10:10:2
  deSignedBlocks,  // ATI1N or ATI2N blocks read as signed: each endpoint's top bit flipped
  deBC6HUnsigned,  // ifA16B16G16R16F
  deBC6HSigned,
  deBC7,           // ifA8R8G8B8
};

// What a format keeps of a picture.
enum TDdsHolds : uint8_t {
  dhAlpha = 1,     // an alpha channel
  dhColour = 2,    // three colour channels (without: one channel, or red and green)
  dhNegative = 4,  // values below 0
  dhAboveOne = 8,  // values above 1
};

// The legacy header of a row, when one describes it: a FourCC, or the masks
// the catalogue's format gets (FourCC 0).
struct TDdsWriteRow {
  uint32_t Dxgi;
  const char* Name;       // the DXGI name without "DXGI_FORMAT_"
  const char* ShortName;  // the name info shows for it, null when Name
  TImageFormat Input;     // the image is first converted into this format
  TDdsEncoding Encoding;
  uint8_t Holds;
  bool Legacy;            // a legacy header describes it
  uint32_t LegacyFourCC;  // ... by this FourCC, or 0: by the input format's masks or FourCC
  uint32_t LegacyMasks[4];  // R, G, B, A masks overriding the input format's (deSwapRB)
};

constexpr uint8_t Rgba = dhAlpha | dhColour;
constexpr uint8_t Hdr = dhAlpha | dhColour | dhNegative | dhAboveOne;

constexpr TDdsWriteRow WriteRows[] = {
    {71, "BC1_UNORM", "BC1", ifDXT1, deAsIs, Rgba, true, 0, {}},
    {72, "BC1_UNORM_SRGB", "BC1_SRGB", ifDXT1, deAsIs, Rgba, false, 0, {}},
    {74, "BC2_UNORM", "BC2", ifDXT3, deAsIs, Rgba, true, 0, {}},
    {75, "BC2_UNORM_SRGB", "BC2_SRGB", ifDXT3, deAsIs, Rgba, false, 0, {}},
    {77, "BC3_UNORM", "BC3", ifDXT5, deAsIs, Rgba, true, 0, {}},
    {78, "BC3_UNORM_SRGB", "BC3_SRGB", ifDXT5, deAsIs, Rgba, false, 0, {}},
    {80, "BC4_UNORM", "BC4", ifATI1N, deAsIs, 0, true, 0, {}},
    {81, "BC4_SNORM", "BC4_SNORM", ifATI1N, deSignedBlocks, 0, true, FOURCC_BC4S, {}},
    {83, "BC5_UNORM", "BC5", ifATI2N, deAsIs, 0, true, 0, {}},
    {84, "BC5_SNORM", "BC5_SNORM", ifATI2N, deSignedBlocks, 0, true, FOURCC_BC5S, {}},
    {95, "BC6H_UF16", "BC6H", ifA16B16G16R16F, deBC6HUnsigned, dhColour | dhAboveOne, false, 0, {}},
    {96, "BC6H_SF16", "BC6H_SF16", ifA16B16G16R16F, deBC6HSigned, dhColour | dhAboveOne | dhNegative, false, 0, {}},
    {98, "BC7_UNORM", "BC7", ifA8R8G8B8, deBC7, Rgba, false, 0, {}},
    {99, "BC7_UNORM_SRGB", "BC7_SRGB", ifA8R8G8B8, deBC7, Rgba, false, 0, {}},
    {2, "R32G32B32A32_FLOAT", nullptr, ifA32B32G32R32F, deAsIs, Hdr, true, 0, {}},
    {10, "R16G16B16A16_FLOAT", nullptr, ifA16B16G16R16F, deAsIs, Hdr, true, 0, {}},
    {11, "R16G16B16A16_UNORM", nullptr, ifA16B16G16R16, deAsIs, Rgba, true, 0, {}},
    {24, "R10G10B10A2_UNORM", nullptr, ifA16B16G16R16, deR10G10B10A2, Rgba, false, 0, {}},
    {28, "R8G8B8A8_UNORM", nullptr, ifA8R8G8B8, deSwapRB, Rgba, true, 0, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}},
    {29, "R8G8B8A8_UNORM_SRGB", nullptr, ifA8R8G8B8, deSwapRB, Rgba, false, 0, {}},
    {41, "R32_FLOAT", nullptr, ifR32F, deAsIs, dhNegative | dhAboveOne, true, 0, {}},
    {49, "R8G8_UNORM", nullptr, ifA8R8G8B8, deR8G8, 0, false, 0, {}},
    {54, "R16_FLOAT", nullptr, ifR16F, deAsIs, dhNegative | dhAboveOne, true, 0, {}},
    {56, "R16_UNORM", nullptr, ifGray16, deAsIs, 0, true, 0, {}},
    {61, "R8_UNORM", nullptr, ifGray8, deAsIs, 0, true, 0, {}},
    {85, "B5G6R5_UNORM", nullptr, ifR5G6B5, deAsIs, dhColour, true, 0, {}},
    {86, "B5G5R5A1_UNORM", nullptr, ifA1R5G5B5, deAsIs, Rgba, true, 0, {}},
    {87, "B8G8R8A8_UNORM", nullptr, ifA8R8G8B8, deAsIs, Rgba, true, 0, {}},
    {88, "B8G8R8X8_UNORM", nullptr, ifX8R8G8B8, deAsIs, dhColour, true, 0, {}},
    {91, "B8G8R8A8_UNORM_SRGB", nullptr, ifA8R8G8B8, deAsIs, Rgba, false, 0, {}},
    {93, "B8G8R8X8_UNORM_SRGB", nullptr, ifX8R8G8B8, deAsIs, dhColour, false, 0, {}},
    {115, "B4G4R4A4_UNORM", nullptr, ifA4R4G4B4, deAsIs, Rgba, true, 0, {}},
};

const TDdsWriteRow* FindWriteRow(uint32_t Dxgi) {
  for (const TDdsWriteRow& R : WriteRows)
    if (R.Dxgi == Dxgi) return &R;
  return nullptr;
}

// The row that stores a catalogue format's bytes unchanged, for a DX10
// header of an image written in its own format.
const TDdsWriteRow* RowStoringAsIs(TImageFormat Format) {
  for (const TDdsWriteRow& R : WriteRows)
    if (R.Input == Format && R.Encoding == deAsIs && std::strstr(R.Name, "SRGB") == nullptr) return &R;
  return nullptr;
}

const char* ShownName(const TDdsWriteRow& R) { return R.ShortName != nullptr ? R.ShortName : R.Name; }

}  // namespace

uint32_t DdsWriteFormatNamed(const std::string& Name) {
  std::string Wanted = UpperCase(Name);
  if (Wanted.rfind("DXGI_FORMAT_", 0) == 0) Wanted = Wanted.substr(12);
  for (const TDdsWriteRow& R : WriteRows)
    if (Wanted == R.Name || Wanted == ShownName(R)) return R.Dxgi;
  return 0;
}

std::vector<std::string> DdsWriteFormatNames() {
  std::vector<std::string> Names;
  for (const TDdsWriteRow& R : WriteRows) Names.push_back(ShownName(R));
  return Names;
}

uint32_t DdsSrgbFormatStoring(TImageFormat Format) {
  for (const TDdsWriteRow& R : WriteRows)
    if (R.Input == Format && R.Encoding == deAsIs && std::strstr(R.Name, "SRGB") != nullptr) return R.Dxgi;
  return 0;
}

bool DxgiFormatIsSrgb(uint32_t Dxgi) {
  const TDdsWriteRow* R = FindWriteRow(Dxgi);
  return R != nullptr && std::strstr(R->Name, "SRGB") != nullptr;
}

namespace {

// ---------------------------------------------------------------------------
// What a picture needs of a format

// Scans the picture for transparent pixels, colour, and values outside 0..1.
uint8_t PictureNeeds(const TImageData& Image) {
  const TImageFormatInfo& Info = *GetFormatInfo(Image.Format);
  uint8_t Needs = 0;
  const int32_t W = ImageVisibleWidth(Image), H = ImageVisibleHeight(Image);
  if (Image.Format == ifA8R8G8B8 || Image.Format == ifX8R8G8B8 || Image.Format == ifR8G8B8 ||
      Image.Format == ifGray8 || Image.Format == ifA8Gray8) {
    const int32_t Bytes = Info.BytesPerPixel;
    const uint8_t* P = static_cast<const uint8_t*>(Image.Bits);
    const int64_t N = int64_t(W) * H;
    const bool Alpha = Image.Format == ifA8R8G8B8 || Image.Format == ifA8Gray8;
    const bool Colour = Bytes >= 3;
    for (int64_t I = 0; I < N; ++I, P += Bytes) {
      if (Alpha && P[Bytes - 1] != 255) Needs |= dhAlpha;
      if (Colour && (P[0] != P[1] || P[1] != P[2])) Needs |= dhColour;
    }
    return Needs;
  }
  // Everything else row by row as floats (block formats decoded first).
  TImageDataOwner Plain;
  const TImageData* Src = &Image;
  if (Info.IsSpecial) {
    ConvertImageDataTo(Image, Info.SpecialNearestFormat, Plain.Get());
    Src = &Plain.Get();
  }
  const TImageFormatInfo& SrcInfo = *GetFormatInfo(Src->Format);
  const TImageFormatInfo& Floats = *GetFormatInfo(ifA32B32G32R32F);
  std::vector<float> Row(size_t(W) * 4);
  for (int32_t Y = 0; Y < H; ++Y) {
    std::fill(Row.begin(), Row.end(), 0.0f);
    ConvertPixels(static_cast<const uint8_t*>(Src->Bits) + int64_t(Y) * Src->Width * SrcInfo.BytesPerPixel,
                  Row.data(), W, SrcInfo, Floats, Src->Palette, nullptr);
    for (int32_t X = 0; X < W; ++X) {
      const float* P = &Row[size_t(X) * 4];
      if (SrcInfo.HasAlphaChannel && P[3] != 1.0f) Needs |= dhAlpha;
      if (P[0] != P[1] || P[1] != P[2]) Needs |= dhColour;
      for (int C = 0; C < 4; ++C) {
        if (P[C] < 0.0f) Needs |= dhNegative;
        if (P[C] > 1.0f) Needs |= dhAboveOne;
      }
    }
  }
  if (!SrcInfo.HasAlphaChannel) Needs &= uint8_t(~dhAlpha);
  return Needs;
}

void CheckPictureFits(const TDdsWriteRow& Row, const TImageData& Image, int64_t Index) {
  const uint8_t Missing = uint8_t(PictureNeeds(Image) & ~Row.Holds);
  if (Missing == 0) return;
  const char* Why = Missing & dhAlpha      ? "has transparent pixels, and %s stores no alpha"
                    : Missing & dhColour   ? "has colour, and %s stores one channel"
                    : Missing & dhNegative ? "has values below 0, and %s stores none"
                                           : "has values above 1.0, and %s stores 0 to 1";
  RaiseImageError(std::string("Cannot write DDS image %d of %dx%d pixels: the picture ") + Why +
                      " (nothing was written).",
                  {Index, int64_t(ImageVisibleWidth(Image)), int64_t(ImageVisibleHeight(Image)), std::string(ShownName(Row))});
}

// ---------------------------------------------------------------------------
// Surfaces

// Bytes of a W x H surface as stored.
int64_t StoredBytes(const TDdsWriteRow& Row, int32_t W, int32_t H) {
  switch (Row.Encoding) {
    case deBC6HUnsigned:
    case deBC6HSigned:
    case deBC7: return int64_t((W + 3) / 4) * ((H + 3) / 4) * 16;
    case deR8G8: return int64_t(W) * H * 2;
    case deR10G10B10A2:
    case deSwapRB: return int64_t(W) * H * 4;
    default: return ImageBytes64(W, H, Row.Input);
  }
}

// The stored bytes of one surface in the row's format from Image (W x H).
void EncodeSurface(const TDdsWriteRow& Row, const TImageData& Image, TBptcQuality Quality,
                   std::vector<uint8_t>& Out) {
  TImageDataOwner Owner;
  TImageData& In = Owner.Get();
  if (!ConvertImageDataTo(Image, Row.Input, In))
    RaiseImageError("Cannot convert an image of format %s for DDS format %s.",
                    {FormatDisplayName(Image.Format), std::string(ShownName(Row))});
  const int32_t W = ImageVisibleWidth(In), H = ImageVisibleHeight(In);
  const uint8_t* Src = static_cast<const uint8_t*>(In.Bits);
  const int64_t Pixels = int64_t(W) * H;
  const int64_t Blocks = int64_t((W + 3) / 4) * ((H + 3) / 4);
  switch (Row.Encoding) {
    case deAsIs:
      Out.assign(Src, Src + In.Size);
      break;
    case deSignedBlocks:
      // The reader takes a signed block as its unsigned form with every
      // endpoint's top bit flipped; flipping it back stores the same values.
      Out.assign(Src, Src + In.Size);
      for (size_t I = 0; I + 8 <= Out.size(); I += 8) {
        Out[I] ^= 0x80;
        Out[I + 1] ^= 0x80;
      }
      break;
    case deSwapRB:
      Out.assign(Src, Src + Pixels * 4);
      for (int64_t I = 0; I < Pixels; ++I) std::swap(Out[size_t(4 * I)], Out[size_t(4 * I + 2)]);
      break;
    case deR8G8:
      Out.resize(size_t(Pixels * 2));
      for (int64_t I = 0; I < Pixels; ++I) {
        Out[size_t(2 * I)] = Src[4 * I + 2];
        Out[size_t(2 * I + 1)] = Src[4 * I + 1];
      }
      break;
    case deR10G10B10A2: {
      Out.resize(size_t(Pixels * 4));
      const uint16_t* S = reinterpret_cast<const uint16_t*>(Src);
      for (int64_t I = 0; I < Pixels; ++I, S += 4) {
        uint32_t V = 0;
        for (int C = 0; C < 3; ++C) V |= ((uint32_t(S[C]) * 1023 + 32767) / 65535) << (10 * C);
        V |= ((uint32_t(S[3]) * 3 + 32767) / 65535) << 30;
        StoreLE32(&Out[size_t(4 * I)], V);
      }
      break;
    }
    case deBC6HUnsigned:
    case deBC6HSigned:
      Out.resize(size_t(Blocks * 16));
      EncodeBC6HImage(Src, W, H, Out.data(), Row.Encoding == deBC6HSigned, Quality);
      break;
    case deBC7:
      Out.resize(size_t(Blocks * 16));
      EncodeBC7Image(Src, W, H, Out.data(), Quality);
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Layout

TDDSFileFormat::TSaveLayout TDDSFileFormat::ArrayLayout(TSaveLayout L, int64_t MipMaps, int32_t FirstWidth,
                                                        int32_t FirstHeight) {
  // Arrays never fall back to another layout: the writer refuses what does
  // not fit (each slice holds its faces, each face its levels).
  if (L.IsCubeMap) L.Faces = 6;
  L.MipCount = std::min<int64_t>(MipMaps, MipMapLevelCount(FirstWidth, FirstHeight));
  L.Total = L.ArraySize * (L.IsCubeMap ? L.Faces : 1) * L.MipCount;
  return L;
}

bool TDDSFileFormat::WantsDxgiWriter(const TImagingContext& Context, const TSaveLayout& L) {
  const int32_t Dxgi = Context.Option(OptionDDSSaveDxgiFormat);
  return L.ArraySize > 1 || (Dxgi > 0 && Dxgi != OptionUnknownValue) || WantsDX10(Context);
}

namespace {

// Refuses arrays and cube maps whose surfaces cannot share one header: every
// slice's first level the size of the texture, every cube face square.
void CheckLayeredSizes(const TDynImageDataArray& Images, int32_t First, int64_t Layers, int64_t PerLayer,
                       bool CubeMap, bool Array) {
  const TImageData& Top = Images[size_t(First)];
  const int32_t W = ImageVisibleWidth(Top), H = ImageVisibleHeight(Top);
  if (CubeMap && W != H)
    RaiseImageError("Cannot write a DDS cube map of %dx%d faces: cube faces must be square (nothing was written).",
                    {int64_t(W), int64_t(H)});
  for (int64_t L = 1; L < Layers; ++L) {
    const TImageData& I = Images[size_t(First + L * PerLayer)];
    if (ImageVisibleWidth(I) == W && ImageVisibleHeight(I) == H) continue;
    RaiseImageError(Array ? "Cannot write a DDS texture array: slice %d is %dx%d, the first one %dx%d; every slice "
                            "must have the same size (nothing was written)."
                          : "Cannot write a DDS cube map: face %d is %dx%d, the first one %dx%d; the six faces "
                            "must be equal squares (nothing was written).",
                    {L, int64_t(ImageVisibleWidth(I)), int64_t(ImageVisibleHeight(I)), int64_t(W), int64_t(H)});
  }
}

}  // namespace

// The images in a DXGI format of the writer's table: the one the context
// names, or the row storing their own format's bytes (for a DX10 header or
// an array). Every surface is checked before the header is written; then
// each is encoded and written in turn.
bool TDDSFileFormat::WriteDxgiImages(TImagingContext& Context, TImagingHandle Handle,
                                     const TDynImageDataArray& Images, int32_t FirstIndex, int32_t LastIndex) const {
  const TIOFunctions& IO = Context.IO;
  const int32_t Count = LastIndex - FirstIndex + 1;
  const TImageData& First = Images[size_t(FirstIndex)];
  const int32_t Width = ImageVisibleWidth(First), Height = ImageVisibleHeight(First);
  const TSaveLayout L = SaveLayout(Context, Count, Width, Height);
  const int32_t Dxgi = Context.Option(OptionDDSSaveDxgiFormat);
  const bool Encoded = Dxgi > 0 && Dxgi != OptionUnknownValue;
  const TDdsWriteRow* Row = nullptr;
  if (Encoded) {
    Row = FindWriteRow(uint32_t(Dxgi));
    if (Row == nullptr)
      RaiseImageError("The DDS writer cannot write the DXGI format %d (nothing was written).", {int64_t(Dxgi)});
  } else {
    // The images in their own format, as the legacy writer would take them.
    const TCompatibleImage Converted = MakeCompatible(Context, First);
    if (!Converted) return false;
    Row = RowStoringAsIs(Converted->Format);
    if (Row == nullptr)
      RaiseImageError("The pixel format %s has no DXGI format: it cannot be written with a DX10 header or as a "
                      "DDS texture array (nothing was written).",
                      {FormatDisplayName(Converted->Format)});
  }
  if (L.Total > Count)
    RaiseImageError("A DDS texture of %d slices with %d faces of %d levels needs %d images; %d were given "
                    "(nothing was written).",
                    {L.ArraySize, L.IsCubeMap ? L.Faces : int64_t(1), L.MipCount, L.Total, int64_t(Count)});
  const bool Array = L.ArraySize > 1;
  const int64_t PerSlice = L.IsCubeMap ? L.Faces * L.MipCount : L.IsVolume ? L.Total : L.MipCount;
  if (Array) CheckLayeredSizes(Images, FirstIndex, L.ArraySize, PerSlice, false, true);
  for (int64_t S = 0; S < L.ArraySize; ++S)
    if (L.IsCubeMap) CheckLayeredSizes(Images, int32_t(FirstIndex + S * PerSlice), L.Faces, L.MipCount, true, false);
  if (L.IsCubeMap && !Array && L.Faces != 6 && (WantsDX10(Context) || !Row->Legacy))
    RaiseImageError("A DX10 DDS cube map has six faces; %d were given (nothing was written).", {L.Faces});
  if (Encoded)
    for (int64_t K = 0; K < L.Total; ++K) CheckPictureFits(*Row, Images[size_t(FirstIndex + K)], K);

  const bool DX10 = Array || WantsDX10(Context) || !Row->Legacy;
  TDDSFileHeader Hdr = {};
  TDDSurfaceDesc2& Desc = Hdr.Desc;
  Hdr.Magic = DDSMagic;
  Desc.Size = 124;
  Desc.Flags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT | DDSD_LINEARSIZE;
  Desc.Width = uint32_t(Width);
  Desc.Height = uint32_t(Height);
  const int64_t StoredTop = StoredBytes(*Row, Width, Height);
  if (StoredTop <= int64_t(UINT32_MAX)) {
    Desc.PitchOrLinearSize = uint32_t(StoredTop);
  } else {
    Desc.Flags &= ~uint32_t(DDSD_LINEARSIZE);
  }
  FillLayoutCaps(L, Desc);
  if (Array) Desc.Caps |= DDSCAPS_COMPLEX;
  uint8_t Bytes[HeaderSize + sizeof(TDDSHeaderDX10)] = {};
  int32_t HeaderBytes = HeaderSize;
  if (DX10) {
    Desc.PixelFormat.Size = 32;
    Desc.PixelFormat.Flags = DDPF_FOURCC;
    Desc.PixelFormat.FourCC = FOURCC_DX10;
    uint8_t* E = Bytes + HeaderSize;
    StoreLE32(E, Row->Dxgi);
    StoreLE32(E + 4, L.IsVolume ? DDSDimensionTexture3D : DDSDimensionTexture2D);
    StoreLE32(E + 8, L.IsCubeMap ? DDSResourceMiscTextureCube : 0);
    StoreLE32(E + 12, uint32_t(L.ArraySize));
    StoreLE32(E + 16, 0);  // alpha mode unknown: the file does not say what alpha means
    HeaderBytes += int32_t(sizeof(TDDSHeaderDX10));
  } else if (Row->LegacyFourCC != 0) {
    Desc.PixelFormat.Size = 32;
    Desc.PixelFormat.Flags = DDPF_FOURCC;
    Desc.PixelFormat.FourCC = Row->LegacyFourCC;
  } else {
    FillDdsWritePixelFormat(*GetFormatInfo(Row->Input), Desc.PixelFormat);
    if (Row->LegacyMasks[0] != 0) {
      Desc.PixelFormat.RedMask = Row->LegacyMasks[0];
      Desc.PixelFormat.GreenMask = Row->LegacyMasks[1];
      Desc.PixelFormat.BlueMask = Row->LegacyMasks[2];
      Desc.PixelFormat.AlphaMask = Row->LegacyMasks[3];
    }
  }
  EncodeDdsHeader(Hdr, Bytes);
  IO.Write(Handle, Bytes, HeaderBytes);

  TOptionValues Options = Context.Options;
  CheckOptionsValidity(Options);
  const TBptcQuality Quality = TBptcQuality(Options.Get(OptionDDSSaveQuality));
  std::vector<uint8_t> Stored;
  for (int64_t K = 0; K < L.Total; ++K) {
    const TImageData& Image = Images[size_t(FirstIndex + K)];
    int32_t W, H;
    DDSSubImageDimensions(Width, Height, L.MipCount, L.IsCubeMap ? L.Faces : L.Depth, L.IsVolume,
                          L.IsCubeMap || Array, K % PerSlice, W, H);
    CheckWritableSize(Image);
    if (ImageVisibleWidth(Image) != W || ImageVisibleHeight(Image) != H) {
      // A level of the wrong size is resized, as the legacy writer does.
      TImageDataOwner Copy;
      ConvertImageDataTo(Image, GetFormatInfo(Image.Format)->IsSpecial ? ifA8R8G8B8 : Image.Format, Copy.Get());
      ResizeImageData(Copy.Get(), W, H, rfBilinear);
      EncodeSurface(*Row, Copy.Get(), Quality, Stored);
    } else {
      EncodeSurface(*Row, Image, Quality, Stored);
    }
    IO.Write(Handle, Stored.data(), int64_t(Stored.size()));
  }
  return true;
}

bool TDDSFileFormat::WantsDX10(const TImagingContext& Context) {
  const int32_t V = Context.Option(OptionDDSSaveDX10);
  return V != 0 && V != OptionUnknownValue;
}

}  // namespace imaging
