#include "Bmp.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ByteOrder.h"
#include "Pixels.h"

namespace imaging {

namespace {

const char* const What = "Bitmap";
constexpr int32_t FileHeaderSize = 14;
constexpr int32_t CoreHeaderSize = 12;
constexpr int32_t InfoHeaderSize = 40;
constexpr int32_t V4HeaderSize = 108;
// Longest header the reader accepts (the V5 header); anything longer or
// shorter than 16 bytes (except the 12-byte core header) is not a bitmap
// header this reader understands.
constexpr uint32_t MaxHeaderSize = 124;
constexpr uint32_t MinInfoHeaderSize = 16;

TBitmapFileHeader DecodeFileHeader(const uint8_t* B) {
  TBitmapFileHeader H{};
  H.Type = LoadLE16(B);
  H.Size = LoadLE32(B + 2);
  H.Reserved1 = LoadLE16(B + 6);
  H.Reserved2 = LoadLE16(B + 8);
  H.OffBits = LoadLE32(B + 10);
  return H;
}

// Decodes Count bytes of a Windows info header (starting at its size field);
// fields past Count stay zero.
TBitmapInfoHeader DecodeInfoHeader(const uint8_t* B, int32_t Count) {
  uint8_t Full[V4HeaderSize] = {};
  std::memcpy(Full, B, size_t(std::min(Count, V4HeaderSize)));
  TBitmapInfoHeader H{};
  H.Size = LoadLE32(Full);
  H.Width = int32_t(LoadLE32(Full + 4));
  H.Height = int32_t(LoadLE32(Full + 8));
  H.Planes = LoadLE16(Full + 12);
  H.BitCount = LoadLE16(Full + 14);
  H.Compression = LoadLE32(Full + 16);
  H.SizeImage = LoadLE32(Full + 20);
  H.XPelsPerMeter = int32_t(LoadLE32(Full + 24));
  H.YPelsPerMeter = int32_t(LoadLE32(Full + 28));
  H.ClrUsed = LoadLE32(Full + 32);
  H.ClrImportant = LoadLE32(Full + 36);
  H.RedMask = LoadLE32(Full + 40);
  H.GreenMask = LoadLE32(Full + 44);
  H.BlueMask = LoadLE32(Full + 48);
  H.AlphaMask = LoadLE32(Full + 52);
  return H;
}

void EncodeInfoHeader(const TBitmapInfoHeader& H, uint8_t* B) {
  std::memset(B, 0, V4HeaderSize);
  StoreLE32(B, H.Size);
  StoreLE32(B + 4, uint32_t(H.Width));
  StoreLE32(B + 8, uint32_t(H.Height));
  StoreLE16(B + 12, H.Planes);
  StoreLE16(B + 14, H.BitCount);
  StoreLE32(B + 16, H.Compression);
  StoreLE32(B + 20, H.SizeImage);
  StoreLE32(B + 24, uint32_t(H.XPelsPerMeter));
  StoreLE32(B + 28, uint32_t(H.YPelsPerMeter));
  StoreLE32(B + 32, H.ClrUsed);
  StoreLE32(B + 36, H.ClrImportant);
  StoreLE32(B + 40, H.RedMask);
  StoreLE32(B + 44, H.GreenMask);
  StoreLE32(B + 48, H.BlueMask);
  StoreLE32(B + 52, H.AlphaMask);
}

void EncodeFileHeader(const TBitmapFileHeader& H, uint8_t* B) {
  StoreLE16(B, H.Type);
  StoreLE32(B + 2, H.Size);
  StoreLE16(B + 6, H.Reserved1);
  StoreLE16(B + 8, H.Reserved2);
  StoreLE32(B + 10, H.OffBits);
}

// The header fields the reader works with, from either header kind.
struct TBitmapLayout {
  bool Core = false;
  uint32_t HeaderSize = 0;
  int64_t Width = 0;
  int64_t Height = 0;  // absolute
  bool TopDown = false;
  uint32_t BitCount = 0;
  uint32_t Compression = BI_RGB;
  uint32_t SizeImage = 0;
  uint32_t ClrUsed = 0;
  // Bit fields only: blue, green, red, alpha, in the order of the bytes of
  // the 32-bit formats they are read into.
  uint32_t Masks[4] = {};
  // The header has a field for the alpha mask (56 bytes and longer), so a
  // zero there says the pixels have no alpha.
  bool AlphaField = false;
  uint32_t OffBits = 0;

  uint32_t AlphaMask() const { return Masks[3]; }
  bool BitFields() const { return Compression == BI_BITFIELDS && (BitCount == 16 || BitCount == 32); }
};

// The packed formats whose memory layout bit fields may name exactly.
constexpr TImageFormat MaskFormats[] = {ifR5G6B5, ifX1R5G5B5, ifA1R5G5B5, ifX4R4G4B4, ifA4R4G4B4, ifX8R8G8B8,
                                        ifA8R8G8B8};

bool MasksAre(const TBitmapLayout& L, TImageFormat Format) {
  const TImageFormatInfo* Info = GetFormatInfo(Format);
  if (8 * Info->BytesPerPixel != int32_t(L.BitCount)) return false;
  if (Info->PixelFormat != nullptr) {
    const TPixelFormatInfo& P = *Info->PixelFormat;
    return L.Masks[0] == P.BBitMask && L.Masks[1] == P.GBitMask && L.Masks[2] == P.RBitMask &&
           L.Masks[3] == P.ABitMask;
  }
  return L.Masks[0] == 0xFF && L.Masks[1] == 0xFF00 && L.Masks[2] == 0xFF0000 &&
         L.Masks[3] == (Format == ifA8R8G8B8 ? 0xFF000000u : 0u);
}

// Bit fields that no catalogue format lays out the same way: every channel
// is taken out by its mask and scaled to 8 bits.
bool NeedsExpansion(const TBitmapLayout& L) {
  if (!L.BitFields()) return false;
  for (TImageFormat F : MaskFormats)
    if (MasksAre(L, F)) return false;
  return true;
}

TImageFormat FormatForLayout(const TBitmapLayout& L) {
  switch (L.BitCount) {
    case 1:
    case 4:
    case 8: return ifIndex8;
    case 16:
    case 32:
      if (L.BitFields()) {
        for (TImageFormat F : MaskFormats)
          if (MasksAre(L, F)) {
            // Without an alpha field in the header, a top bit or byte that
            // no mask names may still be alpha (detected from the pixels).
            if (!L.AlphaField && F == ifX1R5G5B5) return ifA1R5G5B5;
            if (!L.AlphaField && F == ifX8R8G8B8) return ifA8R8G8B8;
            return F;
          }
        return L.AlphaMask() != 0 ? ifA8R8G8B8 : ifX8R8G8B8;
      }
      return L.BitCount == 16 ? ifA1R5G5B5 : ifA8R8G8B8;
    case 24: return ifR8G8B8;
    default: return ifUnknown;
  }
}

// One channel of a bit field: where it starts and how it scales to 8 bits.
struct TFieldChannel {
  uint32_t Mask = 0;
  int32_t Shift = 0;
  uint32_t Max = 0;                 // largest value; 0 for an absent channel
  std::vector<uint8_t> Scaled;      // 8-bit value of each value, up to 16 bits wide
  uint8_t Absent = 0;

  TFieldChannel(uint32_t M, uint8_t AbsentValue) : Mask(M), Absent(AbsentValue) {
    if (M == 0) return;
    Shift = __builtin_ctz(M);
    Max = M >> Shift;
    if (Max <= 0xFFFF) {
      Scaled.resize(size_t(Max) + 1);
      for (uint32_t V = 0; V <= Max; ++V) Scaled[V] = uint8_t((uint64_t(V) * 255 + Max / 2) / Max);
    }
  }
  uint8_t From(uint32_t Pixel) const {
    if (Max == 0) return Absent;
    const uint32_t V = (Pixel & Mask) >> Shift;
    return Scaled.empty() ? uint8_t((uint64_t(V) * 255 + Max / 2) / Max) : Scaled[V];
  }
};

// Stored 16- or 32-bit pixels to blue, green, red, alpha bytes by the
// masks, each channel scaled to the full 8-bit range (a 5-bit 31 and a
// 10-bit 1023 both give 255). A channel without a mask is 0, alpha 255.
class TFieldExpander {
 public:
  explicit TFieldExpander(const TBitmapLayout& L)
      : FBytes(int32_t(L.BitCount / 8)),
        FChannels{TFieldChannel(L.Masks[0], 0), TFieldChannel(L.Masks[1], 0), TFieldChannel(L.Masks[2], 0),
                  TFieldChannel(L.Masks[3], 255)} {}

  void Row(const uint8_t* Src, uint8_t* Dst, int64_t Width) const {
    for (int64_t X = 0; X < Width; ++X, Src += FBytes, Dst += 4) {
      const uint32_t Pixel = FBytes == 2 ? LoadLE16(Src) : LoadLE32(Src);
      for (int C = 0; C < 4; ++C) Dst[C] = FChannels[C].From(Pixel);
    }
  }

 private:
  int32_t FBytes;
  TFieldChannel FChannels[4];
};

// Stored bytes of one uncompressed row: whole 32-bit words.
int64_t StoredRowSize(int64_t Width, uint32_t BitCount) { return (Width * BitCount + 31) / 32 * 4; }

// Reads Count bytes; the part the data does not hold is zeroed, so a
// truncated file leaves black pixels rather than stale buffer contents.
int32_t ReadZeroFilled(const TIOFunctions& IO, TImagingHandle Handle, uint8_t* Dest, int32_t Count) {
  const int64_t Got = std::max<int64_t>(IO.Read(Handle, Dest, Count), 0);
  if (Got < Count) std::memset(Dest + Got, 0, size_t(Count - Got));
  return Got;
}

// Moves to Base + Offset if that lies within the data; false (and no seek)
// when it lies beyond, where nothing could be read anyway.
bool SeekWithin(const TIOFunctions& IO, TImagingHandle Handle, int64_t Base, int64_t Offset, int64_t InputSize) {
  const int64_t Target = Base + Offset;
  if (Target < 0 || Target > InputSize) return false;
  IO.Seek(Handle, int32_t(Target), smFromBeginning);
  return true;
}

void ReadPalette(const TIOFunctions& IO, TImagingHandle Handle, const TBitmapLayout& L, TImageData& Image) {
  const int32_t Native = 1 << L.BitCount;
  if (L.Core) {
    uint8_t Entries[256 * 3] = {};
    ReadZeroFilled(IO, Handle, Entries, Native * 3);
    for (int32_t I = 0; I < Native; ++I) {
      Image.Palette[I].B = Entries[3 * I];
      Image.Palette[I].G = Entries[3 * I + 1];
      Image.Palette[I].R = Entries[3 * I + 2];
    }
  } else {
    // A count above 256 cannot be indexed by 8-bit pixels; the surplus is
    // never read (the pixel data is found by its own offset).
    const int32_t Count = L.ClrUsed == 0 ? Native : int32_t(std::min<uint32_t>(L.ClrUsed, 256));
    uint8_t Entries[256 * 4] = {};
    ReadZeroFilled(IO, Handle, Entries, Count * 4);
    std::memcpy(Image.Palette, Entries, size_t(Count) * 4);
  }
  for (int32_t I = 0; I < 256; ++I) Image.Palette[I].A = 255;
}

// Expands one stored row of 1- or 4-bit indices to one byte per pixel.
void ExpandIndexRow(const uint8_t* Src, uint8_t* Dest, int32_t Width, uint32_t BitCount) {
  if (BitCount == 1) {
    for (int32_t X = 0; X < Width; ++X) Dest[X] = (Src[X >> 3] >> (7 - (X & 7))) & 1;
  } else {
    for (int32_t X = 0; X < Width; ++X) Dest[X] = (X & 1) ? (Src[X >> 1] & 0x0F) : (Src[X >> 1] >> 4);
  }
}

void ReadUncompressed(const TIOFunctions& IO, TImagingHandle Handle, const TBitmapLayout& L,
                      TImageData& Image, int32_t BytesPerPixel) {
  const int64_t RowSize = StoredRowSize(L.Width, L.BitCount);
  CheckReadBudgetBytes(What, "row buffer", RowSize);
  std::vector<uint8_t> Row(size_t(RowSize), 0);
  const int64_t ImageRow = int64_t(Image.Width) * BytesPerPixel;
  uint8_t* Bits = static_cast<uint8_t*>(Image.Bits);
  // The way each row goes into the image, chosen once.
  std::unique_ptr<TFieldExpander> Fields;
  if (NeedsExpansion(L)) Fields = std::make_unique<TFieldExpander>(L);
  for (int32_t I = 0; I < Image.Height; ++I) {
    const int32_t Y = L.TopDown ? I : Image.Height - 1 - I;
    // Once the data runs out the remaining rows stay as allocated (zero).
    if (ReadZeroFilled(IO, Handle, Row.data(), int32_t(RowSize)) == 0) break;
    uint8_t* Dest = Bits + Y * ImageRow;
    if (L.BitCount < 8)
      ExpandIndexRow(Row.data(), Dest, Image.Width, L.BitCount);
    else if (Fields)
      Fields->Row(Row.data(), Dest, Image.Width);
    else
      std::memcpy(Dest, Row.data(), size_t(ImageRow));
  }
}

// Decodes the run-length commands of RLE8 (Four false) or RLE4 into the
// one-byte-per-pixel image at Bits, or with Bits null only walks them.
// Runs are clipped at the row end, absolute runs also at the end of the
// data, and decoding stops once the row counter passes the image: nothing
// outside the image or the data is touched. Returns how many pixels the
// commands account for: all of them when they end the bitmap or pass its
// last row (pixels a delta or an early end skips are meant to stay 0), else
// those before the place where the data ran out.
int64_t DecodeRLE(const std::vector<uint8_t>& Data, bool Four, bool TopDown, int64_t Width, int64_t Height,
                  uint8_t* Bits) {
  const int64_t End = int64_t(Data.size());
  int64_t X = 0, Y = 0, P = 0;
  // Where the next N pixels go (null when none of them fits the row or
  // nothing is written).
  auto Target = [&](int64_t Wanted, int64_t& N) -> uint8_t* {
    N = std::clamp<int64_t>(Width - X, 0, Wanted);
    return N > 0 && Bits != nullptr ? Bits + (TopDown ? Y : Height - 1 - Y) * Width + X : nullptr;
  };
  while (Y < Height && P + 1 < End) {
    const uint8_t Count = Data[size_t(P)], Value = Data[size_t(P + 1)];
    P += 2;
    int64_t N = 0;
    if (Count > 0) {
      if (uint8_t* Dest = Target(Count, N)) {
        if (Four)
          for (int64_t I = 0; I < N; ++I) Dest[I] = (I & 1) ? (Value & 0x0F) : (Value >> 4);
        else
          std::memset(Dest, Value, size_t(N));
      }
      X += N;
    } else if (Value == 0) {
      ++Y;
      X = 0;
    } else if (Value == 1) {
      return Width * Height;
    } else if (Value == 2) {
      if (P + 1 >= End) break;
      X += Data[size_t(P)];
      Y += Data[size_t(P + 1)];
      P += 2;
    } else {
      // Absolute run of Value pixels, padded to a whole 16-bit word.
      const int64_t Bytes = Four ? (Value + 1) / 2 : Value;
      const int64_t Available = std::min<int64_t>(Value, Four ? 2 * (End - P) : End - P);
      const uint8_t* Src = Data.data() + P;
      if (uint8_t* Dest = Target(Available, N)) {
        if (Four)
          for (int64_t I = 0; I < N; ++I) Dest[I] = (I & 1) ? (Src[I >> 1] & 0x0F) : (Src[I >> 1] >> 4);
        else
          std::memcpy(Dest, Src, size_t(N));
      }
      X += N;
      P += Bytes + (Bytes & 1);
    }
  }
  if (Y >= Height) return Width * Height;
  return Y * Width + std::min(X, Width);
}

// The compressed block: as much of it as the file holds.
std::vector<uint8_t> ReadRLEData(const TIOFunctions& IO, TImagingHandle Handle, const TBitmapLayout& L,
                                 int64_t Remaining) {
  // The header's size may claim more than the file holds (or, derived from
  // the file size, wrap around); only what is there is read.
  const int64_t Size = std::min<int64_t>(L.SizeImage, std::max<int64_t>(Remaining, 0));
  CheckReadBudgetBytes(What, "compressed block", Size);
  std::vector<uint8_t> Data(static_cast<size_t>(Size));
  const int32_t Got = Size > 0 ? std::max<int64_t>(IO.Read(Handle, Data.data(), int32_t(Size)), 0) : 0;
  Data.resize(size_t(Got));
  return Data;
}

// Bytes of the stored pixels of an uncompressed bitmap; the last row needs
// no padding after it.
int64_t StoredDataBytes(const TBitmapLayout& L) {
  return SaturatingAdd(SaturatingMul(StoredRowSize(L.Width, L.BitCount), L.Height - 1),
                       (L.Width * L.BitCount + 7) / 8);
}

// A 16-bit image without its alpha mask uses the top bit only if some pixel
// sets it; likewise a 32-bit image its fourth byte.
void DetectAlpha(TImageData& Image) {
  const int64_t Pixels = int64_t(Image.Width) * Image.Height;
  if (Image.Format == ifA1R5G5B5) {
    const uint8_t* B = static_cast<const uint8_t*>(Image.Bits);
    bool Any = false;
    for (int64_t I = 0; I < Pixels && !Any; ++I) Any = (B[2 * I + 1] & 0x80) != 0;
    if (!Any) Image.Format = ifX1R5G5B5;
  } else if (Image.Format == ifA8R8G8B8) {
    const uint8_t* B = static_cast<const uint8_t*>(Image.Bits);
    bool Any = false;
    for (int64_t I = 0; I < Pixels && !Any; ++I) Any = B[4 * I + 3] != 0;
    if (!Any) Image.Format = ifX8R8G8B8;
  }
}

// Reads the file header and the info header at the current position into L.
void ReadLayout(const TIOFunctions& IO, TImagingHandle Handle, TBitmapLayout& L) {
  uint8_t Bytes[FileHeaderSize + MaxHeaderSize] = {};
  ReadZeroFilled(IO, Handle, Bytes, FileHeaderSize + 4);
  const TBitmapFileHeader File = DecodeFileHeader(Bytes);
  L.OffBits = File.OffBits;
  L.HeaderSize = LoadLE32(Bytes + FileHeaderSize);
  uint8_t* Info = Bytes + FileHeaderSize;
  if (L.HeaderSize == CoreHeaderSize) {
    ReadZeroFilled(IO, Handle, Info + 4, CoreHeaderSize - 4);
    L.Core = true;
    L.Width = LoadLE16(Info + 4);
    L.Height = LoadLE16(Info + 6);
    L.BitCount = LoadLE16(Info + 10);
    return;
  }
  if (L.HeaderSize < MinInfoHeaderSize || L.HeaderSize > MaxHeaderSize)
    RaiseImageError("Unsupported bitmap info header size %d.", {int64_t(L.HeaderSize)});
  ReadZeroFilled(IO, Handle, Info + 4, int32_t(std::min<uint32_t>(L.HeaderSize - 4, V4HeaderSize - 4)));
  const TBitmapInfoHeader H = DecodeInfoHeader(Info, int32_t(L.HeaderSize));
  L.Width = H.Width;
  L.Height = H.Height < 0 ? -int64_t(H.Height) : int64_t(H.Height);
  L.TopDown = H.Height < 0;
  L.BitCount = H.BitCount;
  L.Compression = H.Compression;
  L.SizeImage = H.SizeImage != 0 ? H.SizeImage : File.Size - File.OffBits;
  L.ClrUsed = H.ClrUsed;
  L.Masks[0] = H.BlueMask;
  L.Masks[1] = H.GreenMask;
  L.Masks[2] = H.RedMask;
  L.Masks[3] = H.AlphaMask;
  L.AlphaField = L.HeaderSize >= 56;
  if (L.Compression == BI_BITFIELDS && L.HeaderSize == InfoHeaderSize) {
    uint8_t Masks[12] = {};
    ReadZeroFilled(IO, Handle, Masks, 12);
    L.Masks[2] = LoadLE32(Masks);
    L.Masks[1] = LoadLE32(Masks + 4);
    L.Masks[0] = LoadLE32(Masks + 8);
  }
  // Bit fields without a single colour bit say nothing: the pixels are the
  // plain ones of their size.
  if (L.Compression == BI_BITFIELDS && (L.Masks[0] | L.Masks[1] | L.Masks[2]) == 0) L.Compression = BI_RGB;
}

bool IsContiguous(uint32_t Mask) {
  const uint32_t Low = Mask >> __builtin_ctz(Mask);
  return (Low & (Low + 1)) == 0;
}

void CheckLayout(const TBitmapLayout& L) {
  switch (L.Compression) {
    case BI_RGB:
    case BI_BITFIELDS: break;
    case BI_RLE8:
      if (L.BitCount != 8) RaiseImageError("Bitmap RLE8 data needs 8 bits per pixel, not %d.", {int64_t(L.BitCount)});
      break;
    case BI_RLE4:
      if (L.BitCount != 4) RaiseImageError("Bitmap RLE4 data needs 4 bits per pixel, not %d.", {int64_t(L.BitCount)});
      break;
    default:
      // 4 and 5 embed JPEG or PNG data; the rest are not defined for files.
      RaiseImageError("Unsupported bitmap compression %d.", {int64_t(L.Compression)});
  }
  if (FormatForLayout(L) == ifUnknown)
    RaiseImageError("Unsupported bitmap bit count %d.", {int64_t(L.BitCount)});
  if (!L.BitFields()) return;
  // Each mask must be one run of bits inside the pixel for its channel to
  // have a value and a scale.
  const uint64_t PixelBits = L.BitCount == 32 ? 0xFFFFFFFFu : 0xFFFFu;
  for (uint32_t Mask : L.Masks)
    if (Mask != 0 && (!IsContiguous(Mask) || (Mask & ~PixelBits) != 0))
      RaiseImageError("Bitmap bit field mask 0x%x is not one run of bits inside a %d-bit pixel.",
                      {int64_t(Mask), int64_t(L.BitCount)});
}

// ---------------------------------------------------------------------------
// Writing

// Output through a fixed buffer, written whenever it fills and at the end.
class TBufferedOutput {
 public:
  TBufferedOutput(const TIOFunctions& IO, TImagingHandle Handle) : FIO(IO), FHandle(Handle) {}
  void Add(const uint8_t* Data, size_t Count) {
    while (Count > 0) {
      const size_t N = std::min(Count, sizeof FBuffer - FUsed);
      std::memcpy(FBuffer + FUsed, Data, N);
      FUsed += N;
      Data += N;
      Count -= N;
      if (FUsed == sizeof FBuffer) Flush();
    }
  }
  void Flush() {
    if (FUsed > 0) FIO.Write(FHandle, FBuffer, int32_t(FUsed));
    FUsed = 0;
  }

 private:
  const TIOFunctions& FIO;
  TImagingHandle FHandle;
  uint8_t FBuffer[8192];
  size_t FUsed = 0;
};

}  // namespace

void EncodeBitmapRLE8Row(const uint8_t* Row, int32_t Width, std::vector<uint8_t>& Out) {
  int32_t X = 0;
  while (X < Width) {
    int32_t Run = 1;
    while (X + Run < Width && Run < 255 && Row[X + Run] == Row[X]) ++Run;
    int32_t Literal = 0;
    if (Run == 1) {
      // The last pixel of the row counts as differing from its successor.
      while (X + Literal < Width && Literal < 255 &&
             (X + Literal + 1 >= Width || Row[X + Literal] != Row[X + Literal + 1]))
        ++Literal;
    }
    // Absolute runs need at least three pixels: 0, 1 and 2 are commands.
    if (Literal > 2) {
      Out.push_back(0);
      Out.push_back(uint8_t(Literal));
      Out.insert(Out.end(), Row + X, Row + X + Literal);
      if (Literal & 1) Out.push_back(0);
      X += Literal;
    } else {
      Out.push_back(uint8_t(Run));
      Out.push_back(Row[X]);
      X += Run;
    }
  }
  Out.push_back(0);
  Out.push_back(0);
}

TBitmapFileFormat::TBitmapFileFormat() {
  FName = "Windows Bitmap Image";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = false;
  FSupportedFormats = MakeImageFormats({ifIndex8, ifR5G6B5, ifA1R5G5B5, ifA4R4G4B4, ifX1R5G5B5, ifX4R4G4B4,
                                        ifR8G8B8, ifA8R8G8B8, ifX8R8G8B8});
  AssignMasks("*.bmp,*.dib");
  DeclareOption(OptionBitmapUseRLE, &FUseRLE);
}

bool TBitmapFileFormat::TestFormat(const TIOFunctions& IO, TImagingHandle Handle) const {
  if (Handle == nullptr) return false;
  uint8_t Bytes[FileHeaderSize];
  const int64_t Got = std::max<int64_t>(IO.Read(Handle, Bytes, FileHeaderSize), 0);
  if (Got > 0) IO.Seek(Handle, -Got, smFromCurrent);
  return Got == FileHeaderSize && LoadLE16(Bytes) == BitmapMagic;
}

bool TBitmapFileFormat::ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                        bool) const {
  const TIOFunctions& IO = Context.IO;
  const int64_t Base = IO.Tell(Handle);
  const int64_t InputSize = MeasureInputSize(IO, Handle);

  TBitmapLayout L;
  ReadLayout(IO, Handle, L);
  CheckLayout(L);
  const TImageFormat Format = FormatForLayout(L);
  CheckReadBudget(What, L.Width, L.Height, Format);

  // What the file holds of the pixels, judged before anything is
  // allocated: run-length commands by the pixels they reach, plain rows by
  // their bytes.
  const bool RLE = L.Compression == BI_RLE8 || L.Compression == BI_RLE4;
  const int64_t Available = std::max<int64_t>(InputSize - (Base + int64_t(L.OffBits)), 0);
  std::vector<uint8_t> Compressed;
  if (RLE) {
    if (SeekWithin(IO, Handle, Base, L.OffBits, InputSize)) Compressed = ReadRLEData(IO, Handle, L, Available);
    CheckDeclaredData(Context.Info, What, L.Width * L.Height,
                      DecodeRLE(Compressed, L.Compression == BI_RLE4, L.TopDown, L.Width, L.Height, nullptr),
                      "pixels");
  } else {
    CheckDeclaredData(Context.Info, What, StoredDataBytes(L), Available);
  }

  Images.resize(1);
  TImageData& Image = Images[0];
  if (!AllocImageData(int32_t(L.Width), int32_t(L.Height), Format, Image))
    RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                    {L.Width, L.Height, FormatDisplayName(Format)});
  const TImageFormatInfo Info = FormatInfoFor(Format);

  if (L.BitCount <= 8 && SeekWithin(IO, Handle, Base, FileHeaderSize + int64_t(L.HeaderSize), InputSize))
    ReadPalette(IO, Handle, L, Image);

  if (RLE)
    DecodeRLE(Compressed, L.Compression == BI_RLE4, L.TopDown, L.Width, L.Height, static_cast<uint8_t*>(Image.Bits));
  else if (SeekWithin(IO, Handle, Base, L.OffBits, InputSize))
    ReadUncompressed(IO, Handle, L, Image, Info.BytesPerPixel);
  if (L.AlphaMask() == 0) DetectAlpha(Image);
  return true;
}

void TBitmapFileFormat::ConvertForWriting(const TImagingContext&, TImageData& Image,
                                 const TImageFormatInfo& Info) const {
  TImageFormat Target;
  if (Info.IsFloatingPoint)
    Target = Info.HasAlphaChannel ? ifA8R8G8B8 : ifR8G8B8;
  else if (Info.HasGrayChannel || Info.IsIndexed)
    Target = Info.HasAlphaChannel ? ifA8R8G8B8 : ifIndex8;
  else if (Info.HasAlphaChannel)
    Target = ifA8R8G8B8;
  else if (Info.UsePixelFormat)
    Target = ifX1R5G5B5;
  else
    Target = ifR8G8B8;
  ConvertImageData(Image, Target);
}

bool TBitmapFileFormat::WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                         int32_t First, int32_t) const {
  const TIOFunctions& IO = Context.IO;
  const TCompatibleImage Compatible = MakeCompatible(Context, Images[size_t(First)]);
  if (!Compatible) return false;
  const TImageData& Image = *Compatible;
  const TImageFormatInfo Info = FormatInfoFor(Image.Format);

  const int64_t Base = IO.Tell(Handle);
  TBitmapFileHeader File{};
  File.Type = BitmapMagic;
  uint8_t FileBytes[FileHeaderSize] = {};
  EncodeFileHeader(File, FileBytes);
  IO.Write(Handle, FileBytes, FileHeaderSize);

  const bool AlphaPacked = Info.HasAlphaChannel && Info.BytesPerPixel == 2;
  TBitmapInfoHeader H{};
  H.Size = AlphaPacked ? V4HeaderSize : InfoHeaderSize;
  H.Width = Image.Width;
  H.Height = Image.Height;
  H.Planes = 1;
  H.BitCount = uint16_t(8 * Info.BytesPerPixel);
  H.XPelsPerMeter = 2835;
  H.YPelsPerMeter = 2835;
  if (Info.BytesPerPixel == 1 && UseRLE())
    H.Compression = BI_RLE8;
  else if (Info.BytesPerPixel == 2 && (Info.HasAlphaChannel || Image.Format != ifX1R5G5B5))
    H.Compression = BI_BITFIELDS;
  uint8_t Masks[12] = {};
  if (H.Compression == BI_BITFIELDS && Info.PixelFormat != nullptr) {
    H.RedMask = Info.PixelFormat->RBitMask;
    H.GreenMask = Info.PixelFormat->GBitMask;
    H.BlueMask = Info.PixelFormat->BBitMask;
    H.AlphaMask = Info.PixelFormat->ABitMask;
    StoreLE32(Masks, H.RedMask);
    StoreLE32(Masks + 4, H.GreenMask);
    StoreLE32(Masks + 8, H.BlueMask);
  }
  // The 40-byte header has no mask fields: the three colour masks follow it.
  auto WriteInfo = [&]() {
    uint8_t InfoBytes[V4HeaderSize];
    EncodeInfoHeader(H, InfoBytes);
    IO.Write(Handle, InfoBytes, int32_t(H.Size));
    if (H.Compression == BI_BITFIELDS && H.Size == InfoHeaderSize) IO.Write(Handle, Masks, 12);
  };
  WriteInfo();

  if (Image.Palette != nullptr) {
    uint8_t Entries[256 * 4];
    for (int32_t I = 0; I < 256; ++I) {
      Entries[4 * I] = Image.Palette[I].B;
      Entries[4 * I + 1] = Image.Palette[I].G;
      Entries[4 * I + 2] = Image.Palette[I].R;
      Entries[4 * I + 3] = Image.Palette[I].A;
    }
    IO.Write(Handle, Entries, sizeof Entries);
  }
  File.OffBits = uint32_t(IO.Tell(Handle) - Base);

  const uint8_t* Bits = static_cast<const uint8_t*>(Image.Bits);
  const int64_t ImageRow = int64_t(Image.Width) * Info.BytesPerPixel;
  if (H.Compression == BI_RLE8) {
    TBufferedOutput Out(IO, Handle);
    std::vector<uint8_t> Encoded;
    for (int32_t Y = Image.Height - 1; Y >= 0; --Y) {
      Encoded.clear();
      EncodeBitmapRLE8Row(Bits + Y * ImageRow, Image.Width, Encoded);
      Out.Add(Encoded.data(), Encoded.size());
    }
    const uint8_t EndOfBitmap[2] = {0, 1};
    Out.Add(EndOfBitmap, 2);
    Out.Flush();
  } else {
    // Rows gathered bottom-up into about a megabyte per write; the padding
    // at each row's end stays zero.
    const int64_t RowSize = StoredRowSize(Image.Width, H.BitCount);
    const int64_t RowsPerWrite = std::clamp<int64_t>((int64_t(1) << 20) / RowSize, 1, Image.Height);
    std::vector<uint8_t> Block(size_t(RowsPerWrite * RowSize), 0);
    for (int64_t Y = Image.Height - 1; Y >= 0;) {
      const int64_t Rows = std::min(RowsPerWrite, Y + 1);
      for (int64_t R = 0; R < Rows; ++R)
        std::memcpy(Block.data() + R * RowSize, Bits + (Y - R) * ImageRow, size_t(ImageRow));
      IO.Write(Handle, Block.data(), int32_t(Rows * RowSize));
      Y -= Rows;
    }
  }

  const int64_t End = IO.Tell(Handle);
  File.Size = uint32_t(End - Base);
  H.SizeImage = File.Size - File.OffBits;
  IO.Seek(Handle, int32_t(Base), smFromBeginning);
  EncodeFileHeader(File, FileBytes);
  IO.Write(Handle, FileBytes, FileHeaderSize);
  WriteInfo();
  IO.Seek(Handle, int32_t(End), smFromBeginning);
  return true;
}

}  // namespace imaging
