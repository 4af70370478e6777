#include "Targa.h"

#include <algorithm>
#include <cstring>

#include "ByteOrder.h"
#include "Pixels.h"

namespace imaging {

namespace {

const char* const What = "Targa";
constexpr int32_t HeaderSize = 18;
constexpr uint8_t DescriptorTopDown = 0x20;
constexpr uint8_t DescriptorRightToLeft = 0x10;

TTargaHeader DecodeHeader(const uint8_t* B) {
  TTargaHeader H{};
  H.IdFieldLength = B[0];
  H.ColorMapType = B[1];
  H.ImageType = B[2];
  H.MapFirstEntry = LoadLE16(B + 3);
  H.MapLength = LoadLE16(B + 5);
  H.MapEntryBits = B[7];
  H.OriginX = LoadLE16(B + 8);
  H.OriginY = LoadLE16(B + 10);
  H.Width = LoadLE16(B + 12);
  H.Height = LoadLE16(B + 14);
  H.PixelDepth = B[16];
  H.ImageDescriptor = B[17];
  return H;
}

void EncodeHeader(const TTargaHeader& H, uint8_t* B) {
  B[0] = H.IdFieldLength;
  B[1] = H.ColorMapType;
  B[2] = H.ImageType;
  StoreLE16(B + 3, H.MapFirstEntry);
  StoreLE16(B + 5, H.MapLength);
  B[7] = H.MapEntryBits;
  StoreLE16(B + 8, H.OriginX);
  StoreLE16(B + 10, H.OriginY);
  StoreLE16(B + 12, H.Width);
  StoreLE16(B + 14, H.Height);
  B[16] = H.PixelDepth;
  B[17] = H.ImageDescriptor;
}

bool IsRLE(uint8_t ImageType) { return ImageType >= 9 && ImageType <= 11; }
bool IsMapped(uint8_t ImageType) { return ImageType == 1 || ImageType == 9; }

TImageFormat FormatByDepth(uint8_t Depth) {
  switch (Depth) {
    case 15: return ifX1R5G5B5;
    case 16: return ifA1R5G5B5;
    case 24: return ifR8G8B8;
    case 32: return ifA8R8G8B8;
    default: return ifUnknown;
  }
}

TImageFormat FormatForHeader(const TTargaHeader& H) {
  switch (H.ImageType) {
    case 1:
    case 9: return ifIndex8;
    // Gray with an 8-bit attribute channel is stored gray first, as in memory.
    case 3:
    case 11: return H.PixelDepth == 16 ? ifA8Gray8 : ifGray8;
    case 2:
    case 10:
      if (TImageFormat F = FormatByDepth(H.PixelDepth); F != ifUnknown) return F;
      break;
    default: break;
  }
  return H.PixelDepth == 8 ? ifGray8 : FormatByDepth(H.PixelDepth);
}

// Reads Count bytes into Dest; whatever the data does not hold is zeroed.
int64_t ReadZeroFilled(const TIOFunctions& IO, TImagingHandle Handle, uint8_t* Dest, int64_t Count) {
  const int64_t Got = std::max<int64_t>(IO.Read(Handle, Dest, Count), 0);
  if (Got < Count) std::memset(Dest + Got, 0, size_t(Count - Got));
  return Got;
}

// The low four bits of the descriptor count the attribute (alpha) bits of
// each pixel or map entry. Without them the top bit of a 16-bit value is
// not alpha, whatever it holds: many writers leave it set at random.
bool DeclaresAttributeBits(const TTargaHeader& H) { return (H.ImageDescriptor & 0x0F) != 0; }

// The map entries become palette entries First, First + 1, ...: pixel values
// index the map from its first entry on.
void ReadColorMap(const uint8_t* Map, const TTargaHeader& H, TImageData& Image) {
  const int32_t EntryBytes = H.MapEntryBits / 8;
  // Most 16-bit maps leave the attribute bit clear in every entry; read as
  // alpha that would make the whole picture invisible, so, as with 16-bit
  // pixels, the bit counts as alpha only when the descriptor declares
  // attribute bits and some entry sets it.
  bool AttributeUsed = false;
  for (int32_t I = 0; EntryBytes == 2 && DeclaresAttributeBits(H) && I < H.MapLength; ++I)
    AttributeUsed |= (Map[2 * I + 1] & 0x80) != 0;
  for (int32_t I = 0; I < H.MapLength && H.MapFirstEntry + I < 256; ++I) {
    const uint8_t* E = Map + I * EntryBytes;
    TColor32Rec& C = Image.Palette[H.MapFirstEntry + I];
    switch (H.MapEntryBits) {
      case 24:
      case 32:
        C.B = E[0];
        C.G = E[1];
        C.R = E[2];
        C.A = EntryBytes == 4 ? E[3] : 255;
        break;
      case 16: {
        const uint16_t W = LoadLE16(E);
        C.B = uint8_t((W & 0x1F) << 3);
        C.G = uint8_t(((W >> 5) & 0x1F) << 3);
        C.R = uint8_t(((W >> 10) & 0x1F) << 3);
        C.A = (W & 0x8000) || !AttributeUsed ? 255 : 0;
        break;
      }
      default: break;
    }
  }
}

// Decodes packets from Data until Pixels pixels are done or the data ends,
// into Dest or, with Dest null, only counting. Returns the pixels done; Used
// receives the bytes consumed.
int64_t DecodeRLE(const uint8_t* Data, int64_t Size, uint8_t* Dest, int64_t Pixels, int32_t Bpp, int64_t& Used) {
  int64_t P = 0, Done = 0;
  while (Done < Pixels && P < Size) {
    const uint8_t Packet = Data[P++];
    const int64_t Count = std::min<int64_t>((Packet & 0x7F) + 1, Pixels - Done);
    uint8_t* Out = Dest != nullptr ? Dest + Done * Bpp : nullptr;
    if (Packet & 0x80) {
      if (Size - P < Bpp) break;
      for (int64_t I = 0; Out != nullptr && I < Count; ++I) std::memcpy(Out + I * Bpp, Data + P, size_t(Bpp));
      P += Bpp;
      Done += Count;
    } else {
      const int64_t N = std::min<int64_t>(Count, (Size - P) / Bpp);
      if (Out != nullptr) std::memcpy(Out, Data + P, size_t(N * Bpp));
      P += N * Bpp;
      Done += N;
      if (N < Count) break;
    }
  }
  Used = P;
  return Done;
}

// The packets of a run-length image: as much of them as the file holds.
std::vector<uint8_t> ReadRLEData(const TIOFunctions& IO, TImagingHandle Handle, int64_t Pixels, int32_t Bpp,
                                 int64_t Remaining) {
  // The worst packing is a raw packet for every pixel, a header byte each;
  // no more than the file holds is read.
  const int64_t Want = std::min<int64_t>(SaturatingMul(Pixels, Bpp + 1), std::max<int64_t>(Remaining, 0));
  CheckReadBudgetBytes(What, "compressed block", Want);
  std::vector<uint8_t> Data(static_cast<size_t>(Want));
  const int64_t Got = Want > 0 ? std::max<int64_t>(IO.Read(Handle, Data.data(), Want), 0) : 0;
  Data.resize(size_t(Got));
  return Data;
}

// Where the pixel data must end: the end of the input, or, in a file with
// the version 2 footer, the start of the footer or of the extension or
// developer area it points to, whichever comes first after From.
int64_t PixelDataEnd(const TIOFunctions& IO, TImagingHandle Handle, int64_t From, int64_t InputSize) {
  if (InputSize - From < TargaFooterSize) return InputSize;
  const int64_t Back = IO.Tell(Handle);
  uint8_t Footer[TargaFooterSize] = {};
  int64_t End = InputSize;
  if (IO.Seek(Handle, InputSize - TargaFooterSize, smFromBeginning) == InputSize - TargaFooterSize &&
      IO.Read(Handle, Footer, TargaFooterSize) == TargaFooterSize && std::memcmp(Footer + 8, TargaSignature, 16) == 0) {
    End = InputSize - TargaFooterSize;
    for (const uint32_t Offset : {LoadLE32(Footer), LoadLE32(Footer + 4)})
      if (Offset > From && Offset < End) End = Offset;
  }
  IO.Seek(Handle, Back, smFromBeginning);
  return End;
}

// Steps over the extension area and the footer that may follow the pixels,
// so that the stream is left after the whole file.
void SkipTrailer(const TIOFunctions& IO, TImagingHandle Handle) {
  for (bool Found = true; Found;) {
    Found = false;
    uint8_t Size[2];
    const int64_t GotSize = std::max<int64_t>(IO.Read(Handle, Size, 2), 0);
    if (GotSize == 2 && LoadLE16(Size) == TargaExtensionSize) {
      IO.Seek(Handle, TargaExtensionSize - 2, smFromCurrent);
      Found = true;
    } else if (GotSize > 0) {
      IO.Seek(Handle, -GotSize, smFromCurrent);
    }
    uint8_t Footer[TargaFooterSize];
    const int64_t GotFooter = std::max<int64_t>(IO.Read(Handle, Footer, TargaFooterSize), 0);
    if (GotFooter == TargaFooterSize && std::memcmp(Footer + 8, TargaSignature, 16) == 0)
      Found = true;
    else if (GotFooter > 0)
      IO.Seek(Handle, -GotFooter, smFromCurrent);
  }
}

// A 16-bit image whose pixels never set the attribute bit has no alpha, nor
// one whose descriptor declares no attribute bits.
void DetectAlpha(TImageData& Image, const TTargaHeader& H) {
  if (Image.Format != ifA1R5G5B5) return;
  if (!DeclaresAttributeBits(H)) {
    Image.Format = ifX1R5G5B5;
    return;
  }
  const uint8_t* B = static_cast<const uint8_t*>(Image.Bits);
  const int64_t Pixels = int64_t(Image.Width) * Image.Height;
  for (int64_t I = 0; I < Pixels; ++I)
    if (B[2 * I + 1] & 0x80) return;
  Image.Format = ifX1R5G5B5;
}

}  // namespace

void EncodeTargaRLERow(const uint8_t* Row, int32_t Width, int32_t Bpp, std::vector<uint8_t>& Out) {
  auto Same = [&](int32_t A, int32_t B) { return std::memcmp(Row + A * Bpp, Row + B * Bpp, size_t(Bpp)) == 0; };
  int32_t X = 0;
  while (X < Width) {
    int32_t N = 1;
    if (X + 1 < Width && Same(X, X + 1)) {
      while (X + N < Width && N < 128 && Same(X, X + N)) ++N;
      Out.push_back(uint8_t(N - 1 + 128));
      Out.insert(Out.end(), Row + X * Bpp, Row + (X + 1) * Bpp);
    } else {
      // Up to, not including, the first pixel that starts a run.
      while (X + N < Width && N < 128 && !(X + N + 1 < Width && Same(X + N, X + N + 1))) ++N;
      Out.push_back(uint8_t(N - 1));
      Out.insert(Out.end(), Row + X * Bpp, Row + (X + N) * Bpp);
    }
    X += N;
  }
}

TTargaFileFormat::TTargaFileFormat() {
  FName = "Truevision Targa Image";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = false;
  FSupportedFormats = MakeImageFormats({ifIndex8, ifGray8, ifA1R5G5B5, ifR8G8B8, ifA8R8G8B8});
  AssignMasks("*.tga");
  DeclareOption(OptionTargaUseRLE, &FUseRLE);
}

bool TTargaFileFormat::TestFormat(const TIOFunctions& IO, TImagingHandle Handle) const {
  if (Handle == nullptr) return false;
  uint8_t Bytes[HeaderSize];
  const int64_t Got = std::max<int64_t>(IO.Read(Handle, Bytes, HeaderSize), 0);
  if (Got > 0) IO.Seek(Handle, -Got, smFromCurrent);
  if (Got < HeaderSize) return false;
  const TTargaHeader H = DecodeHeader(Bytes);
  const bool TypeOk = H.ImageType <= 3 || IsRLE(H.ImageType);
  const bool DepthOk = H.PixelDepth == 1 || H.PixelDepth == 8 || H.PixelDepth == 15 || H.PixelDepth == 16 ||
                       H.PixelDepth == 24 || H.PixelDepth == 32;
  const bool MapOk = H.MapEntryBits == 0 || H.MapEntryBits == 16 || H.MapEntryBits == 24 || H.MapEntryBits == 32;
  return TypeOk && DepthOk && MapOk;
}

bool TTargaFileFormat::ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                                  bool) const {
  const TIOFunctions& IO = Context.IO;
  const int64_t InputSize = MeasureInputSize(IO, Handle);
  uint8_t Bytes[HeaderSize];
  ReadZeroFilled(IO, Handle, Bytes, HeaderSize);
  const TTargaHeader H = DecodeHeader(Bytes);
  IO.Seek(Handle, H.IdFieldLength, smFromCurrent);

  const TImageFormat Format = FormatForHeader(H);
  if (Format == ifUnknown)
    RaiseImageError("Unsupported Targa pixel depth %d for image type %d.",
                    {int64_t(H.PixelDepth), int64_t(H.ImageType)});
  const TImageFormatInfo Info = FormatInfoFor(Format);
  // The packets and rows are cut by the stored pixel size: a depth that
  // does not match the image's would misplace every pixel.
  if ((H.PixelDepth + 7) / 8 != Info.BytesPerPixel)
    RaiseImageError("Unsupported Targa pixel depth %d for image type %d.",
                    {int64_t(H.PixelDepth), int64_t(H.ImageType)});
  CheckReadBudget(What, H.Width, H.Height, Format);

  // The colour map comes before the pixels; an image that does not use one
  // skips it by its size, or the pixels would be read from the map's bytes.
  std::vector<uint8_t> Map;
  if (H.ColorMapType == 1) {
    const int32_t MapBytes = H.MapLength * (H.MapEntryBits / 8);
    if (IsMapped(H.ImageType)) {
      Map.resize(static_cast<size_t>(MapBytes));
      ReadZeroFilled(IO, Handle, Map.data(), MapBytes);
    } else {
      IO.Seek(Handle, MapBytes, smFromCurrent);
    }
  }

  // What the file holds of the pixels, judged before anything is
  // allocated: packets by the pixels they give, plain data by its bytes.
  const int64_t Pixels = int64_t(H.Width) * H.Height;
  const int32_t Bpp = Info.BytesPerPixel;
  const int64_t DataStart = IO.Tell(Handle);
  const int64_t Available = std::max<int64_t>(PixelDataEnd(IO, Handle, DataStart, InputSize) - DataStart, 0);
  std::vector<uint8_t> Packets;
  int64_t Used = 0;
  if (IsRLE(H.ImageType)) {
    Packets = ReadRLEData(IO, Handle, Pixels, Bpp, InputSize - DataStart);
    CheckDeclaredData(Context.Info, What, Pixels,
                      DecodeRLE(Packets.data(), int64_t(Packets.size()), nullptr, Pixels, Bpp, Used), "pixels");
  } else {
    CheckDeclaredData(Context.Info, What, Pixels * Bpp, Available);
  }

  Images.resize(1);
  TImageData& Image = Images[0];
  if (!AllocImageData(H.Width, H.Height, Format, Image))
    RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                    {int64_t(H.Width), int64_t(H.Height), FormatDisplayName(Format)});
  if (!Map.empty()) ReadColorMap(Map.data(), H, Image);

  if (IsRLE(H.ImageType)) {
    DecodeRLE(Packets.data(), int64_t(Packets.size()), static_cast<uint8_t*>(Image.Bits), Pixels, Bpp, Used);
    // The stream goes on right after the last packet used.
    if (int64_t(Packets.size()) > Used) IO.Seek(Handle, Used - int64_t(Packets.size()), smFromCurrent);
  } else {
    ReadZeroFilled(IO, Handle, static_cast<uint8_t*>(Image.Bits), Image.Size);
  }

  DetectAlpha(Image, H);
  SkipTrailer(IO, Handle);
  if (H.ImageDescriptor < DescriptorTopDown) FlipImageData(Image);
  if (H.ImageDescriptor & DescriptorRightToLeft) MirrorImageData(Image);
  return true;
}

void TTargaFileFormat::ConvertForWriting(const TImagingContext&, TImageData& Image,
                                         const TImageFormatInfo& Info) const {
  TImageFormat Target;
  if (Info.HasGrayChannel)
    Target = Info.HasAlphaChannel ? ifA8R8G8B8 : ifGray8;
  else if (Info.IsIndexed)
    Target = ifIndex8;
  else if (Info.HasAlphaChannel)
    Target = ifA8R8G8B8;
  else if (Info.UsePixelFormat)
    Target = ifA1R5G5B5;
  else
    Target = ifR8G8B8;
  ConvertImageData(Image, Target);
}

bool TTargaFileFormat::WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                                   int32_t First, int32_t) const {
  const TIOFunctions& IO = Context.IO;
  const TCompatibleImage Compatible = MakeCompatible(Context, Images[size_t(First)]);
  if (!Compatible) return false;
  const TImageData& Image = *Compatible;
  const bool UseRLE = Context.Option(OptionTargaUseRLE) != 0;
  const TImageFormatInfo Info = FormatInfoFor(Image.Format);
  // The header holds 16-bit sizes.
  if (Image.Width > 0xFFFF || Image.Height > 0xFFFF)
    RaiseImageError("Targa images are at most 65535 pixels wide and high, not %dx%d.",
                    {int64_t(Image.Width), int64_t(Image.Height)});

  TTargaHeader H{};
  const bool Mapped = Image.Palette != nullptr;
  if (Mapped) {
    H.ColorMapType = 1;
    H.MapLength = 256;
    H.MapEntryBits = 24;
  }
  H.ImageType = Mapped ? 1 : (Info.HasGrayChannel ? 3 : 2);
  if (UseRLE) H.ImageType += 8;
  H.Width = uint16_t(Image.Width);
  H.Height = uint16_t(Image.Height);
  H.PixelDepth = uint8_t(8 * Info.BytesPerPixel);
  H.ImageDescriptor = DescriptorTopDown;
  if (Image.Format == ifA8R8G8B8) H.ImageDescriptor += 8;
  if (Image.Format == ifA1R5G5B5) H.ImageDescriptor += 1;
  uint8_t HeaderBytes[HeaderSize];
  EncodeHeader(H, HeaderBytes);
  IO.Write(Handle, HeaderBytes, HeaderSize);

  if (Mapped) {
    uint8_t Entries[256 * 3];
    for (int32_t I = 0; I < 256; ++I) {
      Entries[3 * I] = Image.Palette[I].B;
      Entries[3 * I + 1] = Image.Palette[I].G;
      Entries[3 * I + 2] = Image.Palette[I].R;
    }
    IO.Write(Handle, Entries, sizeof Entries);
  }

  const uint8_t* Bits = static_cast<const uint8_t*>(Image.Bits);
  if (!UseRLE) {
    IO.Write(Handle, Bits, Image.Size);
    return true;
  }
  // Every row is coded on its own; the whole image goes out in one write.
  const int64_t RowBytes = int64_t(Image.Width) * Info.BytesPerPixel;
  std::vector<uint8_t> Out;
  Out.reserve(size_t(RowBytes * Image.Height + (int64_t(Image.Width) / 128 + 1) * Image.Height));
  for (int32_t Y = 0; Y < Image.Height; ++Y)
    EncodeTargaRLERow(Bits + Y * RowBytes, Image.Width, Info.BytesPerPixel, Out);
  if (Out.size() > size_t(INT32_MAX)) RaiseImageError("Targa compressed data exceeds 32-bit sizes.");
  IO.Write(Handle, Out.data(), int64_t(Out.size()));
  return true;
}

}  // namespace imaging
