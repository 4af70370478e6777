// Block-compressed formats: DXT1, DXT3, DXT5, BTC, ATI1N and ATI2N codecs and
// the conversion step that every format change touching them goes through.
//
// Decoding a DXT texture is the bulk of every texture load, and the viewer
// decodes the whole texture again for each candidate resolution. The kernels
// therefore work on one 4x4 block at a time, build the block's palettes once
// and write the rows straight into the destination with plain stores; the
// drivers pick the kernel once per image.
#include <bit>
#include <cstring>

#include "Imaging.h"
#include "ImagingFormats.h"

static_assert(std::endian::native == std::endian::little,
              "block streams and TColor32Rec are read as little-endian words");

namespace {

inline uint32_t Load16(const uint8_t* P) { return uint32_t(P[0]) | (uint32_t(P[1]) << 8); }

inline uint32_t Load32(const uint8_t* P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  return V;
}

// The 48-bit index field of an alpha-style block (bytes 2..7).
inline uint64_t Load48(const uint8_t* P) {
  uint64_t V = 0;
  std::memcpy(&V, P, 6);
  return V;
}

inline void Store32(uint8_t* P, uint32_t V) { std::memcpy(P, &V, 4); }

// 5:6:5 endpoint expansion with truncating division: 16 becomes 131 and the
// 6-bit 32 becomes 129, one below what bit replication would give.
struct TRgb {
  uint32_t R, G, B;
};

inline TRgb Expand565(uint32_t C) {
  return TRgb{(C >> 11) * 255 / 31, ((C >> 5) & 63) * 255 / 63, (C & 31) * 255 / 31};
}

inline uint32_t PackRgb(uint32_t R, uint32_t G, uint32_t B) { return (R << 16) | (G << 8) | B; }

// Builds the four palette entries of a colour block as ARGB words.
// ThreeColourAllowed is true for DXT1 only: there colour 0 <= colour 1 selects
// the mode with the midpoint and a transparent entry 3 that keeps its colour.
template <bool ThreeColourAllowed>
inline void BuildColorPalette(const uint8_t* Block, uint32_t Pal[4]) {
  const uint32_t C0 = Load16(Block), C1 = Load16(Block + 2);
  const TRgb E0 = Expand565(C0), E1 = Expand565(C1);
  Pal[0] = 0xFF000000u | PackRgb(E0.R, E0.G, E0.B);
  Pal[1] = 0xFF000000u | PackRgb(E1.R, E1.G, E1.B);
  const uint32_t Third = PackRgb((E0.R + 2 * E1.R + 1) / 3, (E0.G + 2 * E1.G + 1) / 3,
                                 (E0.B + 2 * E1.B + 1) / 3);
  if (!ThreeColourAllowed || C0 > C1) {
    Pal[2] = 0xFF000000u | PackRgb((2 * E0.R + E1.R + 1) / 3, (2 * E0.G + E1.G + 1) / 3,
                                   (2 * E0.B + E1.B + 1) / 3);
    Pal[3] = 0xFF000000u | Third;
  } else {
    Pal[2] = 0xFF000000u | PackRgb((E0.R + E1.R) / 2, (E0.G + E1.G) / 2, (E0.B + E1.B) / 2);
    Pal[3] = Third;
  }
}

// The eight values of an alpha-style block.
inline void BuildAlphaPalette(uint32_t A0, uint32_t A1, uint32_t Pal[8]) {
  Pal[0] = A0;
  Pal[1] = A1;
  if (A0 > A1) {
    for (uint32_t I = 1; I <= 6; ++I) Pal[I + 1] = ((7 - I) * A0 + I * A1 + 3) / 7;
  } else {
    for (uint32_t I = 1; I <= 4; ++I) Pal[I + 1] = ((5 - I) * A0 + I * A1 + 2) / 5;
    Pal[6] = 0;
    Pal[7] = 255;
  }
}

// Writes 16 ARGB pixels of a colour block, 4 rows of 4.
inline void WriteColorRows(const uint32_t Pal[4], uint32_t Indices, uint8_t* Dst, ptrdiff_t Pitch) {
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch, Indices >>= 8) {
    uint32_t Row[4] = {Pal[Indices & 3], Pal[(Indices >> 2) & 3], Pal[(Indices >> 4) & 3],
                       Pal[(Indices >> 6) & 3]};
    std::memcpy(Dst, Row, 16);
  }
}

// Writes 16 one-byte values of an alpha-style block.
inline void WriteAlphaStyleBytes(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  uint32_t Pal[8];
  BuildAlphaPalette(Block[0], Block[1], Pal);
  uint64_t Bits = Load48(Block + 2);
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch, Bits >>= 12) {
    Dst[0] = uint8_t(Pal[Bits & 7]);
    Dst[1] = uint8_t(Pal[(Bits >> 3) & 7]);
    Dst[2] = uint8_t(Pal[(Bits >> 6) & 7]);
    Dst[3] = uint8_t(Pal[(Bits >> 9) & 7]);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Block kernels

void DecodeDXT1Block(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  uint32_t Pal[4];
  BuildColorPalette<true>(Block, Pal);
  WriteColorRows(Pal, Load32(Block + 4), Dst, Pitch);
}

void DecodeDXT3Block(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  uint32_t Pal[4];
  BuildColorPalette<false>(Block + 8, Pal);
  for (int I = 0; I < 4; ++I) Pal[I] &= 0x00FFFFFFu;
  uint32_t Indices = Load32(Block + 12);
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch, Indices >>= 8) {
    const uint32_t Alpha = Load16(Block + 2 * Y);
    uint32_t Row[4];
    for (int X = 0; X < 4; ++X) {
      // The nibble copied into both halves of the byte: n * 17.
      const uint32_t N = (Alpha >> (4 * X)) & 15;
      Row[X] = Pal[(Indices >> (2 * X)) & 3] | ((N * 17) << 24);
    }
    std::memcpy(Dst, Row, 16);
  }
}

void DecodeDXT5Block(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  uint32_t APal[8];
  BuildAlphaPalette(Block[0], Block[1], APal);
  for (int I = 0; I < 8; ++I) APal[I] <<= 24;
  uint32_t Pal[4];
  BuildColorPalette<false>(Block + 8, Pal);
  for (int I = 0; I < 4; ++I) Pal[I] &= 0x00FFFFFFu;
  uint64_t ABits = Load48(Block + 2);
  uint32_t Indices = Load32(Block + 12);
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch, Indices >>= 8, ABits >>= 12) {
    uint32_t Row[4];
    for (int X = 0; X < 4; ++X)
      Row[X] = Pal[(Indices >> (2 * X)) & 3] | APal[(ABits >> (3 * X)) & 7];
    std::memcpy(Dst, Row, 16);
  }
}

void DecodeBTCBlock(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  const uint8_t Low = Block[0], High = Block[1];
  uint32_t Mask = Load16(Block + 2);
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch, Mask >>= 4)
    for (int X = 0; X < 4; ++X) Dst[X] = (Mask >> X) & 1 ? High : Low;
}

void DecodeATI1NBlock(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  WriteAlphaStyleBytes(Block, Dst, Pitch);
}

void DecodeATI2NBlock(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch) {
  uint8_t Red[16], Green[16];
  WriteAlphaStyleBytes(Block, Red, 4);
  WriteAlphaStyleBytes(Block + 8, Green, 4);
  for (int Y = 0; Y < 4; ++Y, Dst += Pitch) {
    uint32_t Row[4];
    for (int X = 0; X < 4; ++X)
      Row[X] = 0xFF000000u | (uint32_t(Red[4 * Y + X]) << 16) | (uint32_t(Green[4 * Y + X]) << 8);
    std::memcpy(Dst, Row, 16);
  }
}

// ---------------------------------------------------------------------------
// Encoders

namespace {

inline uint32_t SquaredRgbDistance(uint32_t A, uint32_t B) {
  const int DR = int((A >> 16) & 0xFF) - int((B >> 16) & 0xFF);
  const int DG = int((A >> 8) & 0xFF) - int((B >> 8) & 0xFF);
  const int DB = int(A & 0xFF) - int(B & 0xFF);
  return uint32_t(DR * DR + DG * DG + DB * DB);
}

inline uint32_t To565(uint32_t C) {
  return (((C >> 16) & 0xFF) >> 3) << 11 | (((C >> 8) & 0xFF) >> 2) << 5 | ((C & 0xFF) >> 3);
}

// Colour block of 16 ARGB pixels: endpoints are the farthest pair of pixels
// (the first such pair in pixel order), no refinement.
void EncodeColorBlock(const uint32_t Px[16], bool Dxt1, uint8_t* Out) {
  bool Transparent = false;
  if (Dxt1)
    for (int K = 0; K < 16; ++K) Transparent |= (Px[K] >> 24) < 128;

  int BestI = 0, BestJ = 1;
  int64_t Best = -1;
  for (int I = 0; I < 15; ++I)
    for (int J = I + 1; J < 16; ++J) {
      const int64_t D = SquaredRgbDistance(Px[I], Px[J]);
      if (D > Best) {
        Best = D;
        BestI = I;
        BestJ = J;
      }
    }
  uint32_t C0 = To565(Px[BestI]), C1 = To565(Px[BestJ]);
  if (Transparent ? C1 < C0 : C0 < C1) SwapValues(C0, C1);

  const TRgb E0 = Expand565(C0), E1 = Expand565(C1);
  uint32_t Pal[4];
  Pal[0] = PackRgb(E0.R, E0.G, E0.B);
  Pal[1] = PackRgb(E1.R, E1.G, E1.B);
  int Entries;
  if (Transparent) {
    Pal[2] = Pal[3] = PackRgb((E0.R + E1.R) / 2, (E0.G + E1.G) / 2, (E0.B + E1.B) / 2);
    Entries = 3;
  } else {
    Pal[2] = PackRgb((2 * E0.R + E1.R + 1) / 3, (2 * E0.G + E1.G + 1) / 3, (2 * E0.B + E1.B + 1) / 3);
    Pal[3] = PackRgb((E0.R + 2 * E1.R + 1) / 3, (E0.G + 2 * E1.G + 1) / 3, (E0.B + 2 * E1.B + 1) / 3);
    Entries = 4;
  }

  uint32_t Indices = 0;
  for (int K = 0; K < 16; ++K) {
    uint32_t Index = 0;
    if (Transparent && (Px[K] >> 24) < 128) {
      Index = 3;
    } else {
      uint32_t BestD = SquaredRgbDistance(Px[K], Pal[0]);
      for (int E = 1; E < Entries; ++E) {
        const uint32_t D = SquaredRgbDistance(Px[K], Pal[E]);
        if (D < BestD) {
          BestD = D;
          Index = uint32_t(E);
        }
      }
    }
    Indices |= Index << (2 * K);
  }
  Out[0] = uint8_t(C0);
  Out[1] = uint8_t(C0 >> 8);
  Out[2] = uint8_t(C1);
  Out[3] = uint8_t(C1 >> 8);
  Store32(Out + 4, Indices);
}

// Alpha-style block of 16 values: endpoints are the extremes, the palette is
// always the seven-interpolant one (with equal extremes every entry is A0).
void EncodeAlphaStyleBlock(const uint8_t Values[16], uint8_t* Out) {
  uint32_t A0 = Values[0], A1 = Values[0];
  for (int K = 1; K < 16; ++K) {
    if (Values[K] > A0) A0 = Values[K];
    if (Values[K] < A1) A1 = Values[K];
  }
  uint32_t Pal[8];
  Pal[0] = A0;
  Pal[1] = A1;
  for (uint32_t I = 1; I <= 6; ++I) Pal[I + 1] = ((7 - I) * A0 + I * A1 + 3) / 7;

  uint64_t Bits = 0;
  for (int K = 0; K < 16; ++K) {
    uint64_t Index = 0;
    int BestD = 256;
    for (int E = 0; E < 8; ++E) {
      int D = int(Values[K]) - int(Pal[E]);
      if (D < 0) D = -D;
      if (D < BestD) {
        BestD = D;
        Index = uint64_t(E);
      }
    }
    Bits |= Index << (3 * K);
  }
  Out[0] = uint8_t(A0);
  Out[1] = uint8_t(A1);
  for (int I = 0; I < 6; ++I) Out[2 + I] = uint8_t(Bits >> (8 * I));
}

void EncodeBTCBlock(const uint8_t Values[16], uint8_t* Out) {
  uint32_t Sum = 0;
  for (int K = 0; K < 16; ++K) Sum += Values[K];
  const uint32_t Mean = Sum / 16;
  uint32_t HighSum = 0, HighCount = 0, LowSum = 0, LowCount = 0, Mask = 0;
  for (int K = 0; K < 16; ++K) {
    if (Values[K] > Mean) {
      Mask |= 1u << K;
      HighSum += Values[K];
      ++HighCount;
    } else {
      LowSum += Values[K];
      ++LowCount;
    }
  }
  // Means of bytes never leave 0..255, so no clamping is needed.
  Out[0] = uint8_t(LowCount ? LowSum / LowCount : 0);
  Out[1] = uint8_t(HighCount ? HighSum / HighCount : 0);
  Out[2] = uint8_t(Mask);
  Out[3] = uint8_t(Mask >> 8);
}

// Gathers the 4x4 block at (BX, BY) of a Width x Height image with BytesPerPixel
// bytes per pixel into a packed 16-pixel array. Pixels beyond the right or
// bottom edge repeat the last column or row.
template <int BytesPerPixel>
inline void GatherBlock(const uint8_t* Src, int32_t Width, int32_t Height, int32_t BX, int32_t BY,
                        uint8_t* Out) {
  for (int Y = 0; Y < 4; ++Y) {
    const int32_t SY = BY + Y < Height ? BY + Y : Height - 1;
    const uint8_t* Row = Src + ptrdiff_t(SY) * Width * BytesPerPixel;
    if (BX + 4 <= Width) {
      std::memcpy(Out + 4 * Y * BytesPerPixel, Row + ptrdiff_t(BX) * BytesPerPixel, 4 * BytesPerPixel);
    } else {
      for (int X = 0; X < 4; ++X) {
        const int32_t SX = BX + X < Width ? BX + X : Width - 1;
        std::memcpy(Out + (4 * Y + X) * BytesPerPixel, Row + ptrdiff_t(SX) * BytesPerPixel,
                    BytesPerPixel);
      }
    }
  }
}

using TDecodeBlockProc = void (*)(const uint8_t* Block, uint8_t* Dst, ptrdiff_t Pitch);

struct TBlockCodec {
  int32_t BlockBytes;
  int32_t PixelBytes;  // of the decoded form
  TDecodeBlockProc Decode;
};

bool FindBlockCodec(TImageFormat Format, TBlockCodec& Codec) {
  switch (Format) {
    case ifDXT1: Codec = {8, 4, DecodeDXT1Block}; return true;
    case ifDXT3: Codec = {16, 4, DecodeDXT3Block}; return true;
    case ifDXT5: Codec = {16, 4, DecodeDXT5Block}; return true;
    case ifBTC: Codec = {4, 1, DecodeBTCBlock}; return true;
    case ifATI1N: Codec = {8, 1, DecodeATI1NBlock}; return true;
    case ifATI2N: Codec = {16, 4, DecodeATI2NBlock}; return true;
    default: return false;
  }
}

// Runs one kernel over the whole stream. The kernel is a template argument so
// the block loop calls it directly and the compiler can inline it.
template <TDecodeBlockProc Decode, int PixelBytes, int BlockBytes>
void DecodeImage(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height) {
  const ptrdiff_t Pitch = ptrdiff_t(Width) * PixelBytes;
  const int32_t FullCols = Width / 4, Cols = (Width + 3) / 4, Rows = (Height + 3) / 4;
  for (int32_t BY = 0; BY < Rows; ++BY) {
    uint8_t* DstRow = Dst + ptrdiff_t(BY) * 4 * Pitch;
    const int32_t BlockHeight = Height - 4 * BY < 4 ? Height - 4 * BY : 4;
    int32_t BX = 0;
    if (BlockHeight == 4)
      for (; BX < FullCols; ++BX, Src += BlockBytes)
        Decode(Src, DstRow + ptrdiff_t(BX) * 4 * PixelBytes, Pitch);
    // Blocks that stick out of the image (dimensions not multiples of 4) are
    // decoded aside and clipped, so the destination is never overrun.
    for (; BX < Cols; ++BX, Src += BlockBytes) {
      uint8_t Tmp[16 * PixelBytes];
      Decode(Src, Tmp, 4 * PixelBytes);
      const int32_t BlockWidth = Width - 4 * BX < 4 ? Width - 4 * BX : 4;
      for (int32_t Y = 0; Y < BlockHeight; ++Y)
        std::memcpy(DstRow + Y * Pitch + ptrdiff_t(BX) * 4 * PixelBytes, Tmp + Y * 4 * PixelBytes,
                    size_t(BlockWidth) * PixelBytes);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Whole-image codecs

int32_t BlockFormatBytes(TImageFormat Format) {
  TBlockCodec Codec;
  return FindBlockCodec(Format, Codec) ? Codec.BlockBytes : 0;
}

void DecompressBlocks(const TImageData& Image, void* DstBits, TImageFormat Format) {
  const auto* Src = static_cast<const uint8_t*>(Image.Bits);
  auto* Dst = static_cast<uint8_t*>(DstBits);
  const int32_t W = Image.Width, H = Image.Height;
  if (W <= 0 || H <= 0) return;
  switch (Format) {
    case ifDXT1: DecodeImage<DecodeDXT1Block, 4, 8>(Src, Dst, W, H); break;
    case ifDXT3: DecodeImage<DecodeDXT3Block, 4, 16>(Src, Dst, W, H); break;
    case ifDXT5: DecodeImage<DecodeDXT5Block, 4, 16>(Src, Dst, W, H); break;
    case ifBTC: DecodeImage<DecodeBTCBlock, 1, 4>(Src, Dst, W, H); break;
    case ifATI1N: DecodeImage<DecodeATI1NBlock, 1, 8>(Src, Dst, W, H); break;
    case ifATI2N: DecodeImage<DecodeATI2NBlock, 4, 16>(Src, Dst, W, H); break;
    default: IMAGING_ASSERT(false, "ImagingFormats", "DecompressBlocks: not a block format");
  }
}

void CompressBlocks(const void* SrcBits, TImageData& Image, TImageFormat Format) {
  TBlockCodec Codec;
  IMAGING_ASSERT(FindBlockCodec(Format, Codec), "ImagingFormats", "CompressBlocks: not a block format");
  const auto* Src = static_cast<const uint8_t*>(SrcBits);
  auto* Out = static_cast<uint8_t*>(Image.Bits);
  const int32_t W = Image.Width, H = Image.Height;
  if (W <= 0 || H <= 0) return;
  for (int32_t BY = 0; BY < H; BY += 4)
    for (int32_t BX = 0; BX < W; BX += 4, Out += Codec.BlockBytes) {
      if (Codec.PixelBytes == 4) {
        uint32_t Px[16];
        GatherBlock<4>(Src, W, H, BX, BY, reinterpret_cast<uint8_t*>(Px));
        switch (Format) {
          case ifDXT1: EncodeColorBlock(Px, true, Out); break;
          case ifDXT3:
            for (int M = 0; M < 8; ++M)
              Out[M] = uint8_t((Px[2 * M] >> 28) | ((Px[2 * M + 1] >> 24) & 0xF0));
            EncodeColorBlock(Px, false, Out + 8);
            break;
          case ifDXT5: {
            uint8_t Alpha[16];
            for (int K = 0; K < 16; ++K) Alpha[K] = uint8_t(Px[K] >> 24);
            EncodeAlphaStyleBlock(Alpha, Out);
            EncodeColorBlock(Px, false, Out + 8);
            break;
          }
          default: {  // ifATI2N: red block, then green block
            uint8_t Red[16], Green[16];
            for (int K = 0; K < 16; ++K) {
              Red[K] = uint8_t(Px[K] >> 16);
              Green[K] = uint8_t(Px[K] >> 8);
            }
            EncodeAlphaStyleBlock(Red, Out);
            EncodeAlphaStyleBlock(Green, Out + 8);
            break;
          }
        }
      } else {
        uint8_t Values[16];
        GatherBlock<1>(Src, W, H, BX, BY, Values);
        if (Format == ifBTC)
          EncodeBTCBlock(Values, Out);
        else
          EncodeAlphaStyleBlock(Values, Out);
      }
    }
}

// ---------------------------------------------------------------------------
// Conversion

namespace {

// A temporary image record released on every path, exceptions included.
struct TTempImage {
  TImageData Data;
  TTempImage() = default;
  TTempImage(const TTempImage&) = delete;
  TTempImage& operator=(const TTempImage&) = delete;
  ~TTempImage() { DisposeImageData(Data); }

  // Hands the record over to Image, releasing what Image held before.
  void MoveTo(TImageData& Image) {
    DisposeImageData(Image);
    Image = Data;
    ZeroImageData(Data);
  }
};

void AllocOrRaise(int32_t Width, int32_t Height, TImageFormat Format, TImageData& Image) {
  // AllocImageData answers false when the size does not fit 32 bits; a
  // decoded block image is 4 to 8 times larger than its stream, so this is
  // reachable from a legal block image.
  if (!AllocImageData(Width, Height, Format, Image))
    RaiseImageError("Cannot create a %dx%d image in format %s.",
                    {int64_t(Width), int64_t(Height), FormatDisplayName(Format)});
}

void ConvertOrRaise(TImageData& Image, TImageFormat Target) {
  if (Image.Format != Target && !ConvertImageData(Image, Target))
    RaiseImageError("Cannot convert image to format %s.", {FormatDisplayName(Target)});
}

// Stretches Work (nearest neighbour, never padding) to the dimensions the
// block format can store: a 6x6 picture becomes 8x8.
void FitBlockDimensions(TImageData& Work, const TImageFormatInfo& DstInfo) {
  int32_t Width = Work.Width, Height = Work.Height;
  DstInfo.CheckDimensions(DstInfo.Format, Width, Height);
  if (Width != Work.Width || Height != Work.Height) {
    if (!ResizeImageData(Work, Width, Height, rfNearest))
      RaiseImageError("Cannot resize image to %dx%d.", {int64_t(Width), int64_t(Height)});
  }
}

// Encodes Work (in DstInfo's decoded form, block-aligned dimensions) into a
// new image that replaces Image.
void EncodeInto(const TImageData& Work, const TImageFormatInfo& DstInfo, TImageData& Image) {
  TTempImage Encoded;
  AllocOrRaise(Work.Width, Work.Height, DstInfo.Format, Encoded.Data);
  CompressBlocks(Work.Bits, Encoded.Data, DstInfo.Format);
  Encoded.MoveTo(Image);
}

}  // namespace

// Image is replaced only once the new contents are complete, so a failure
// anywhere (allocation, conversion, resize) leaves it as it was.
void ConvertBlockFormat(TImageData& Image, const TImageFormatInfo& SrcInfo,
                        const TImageFormatInfo& DstInfo) {
  if (SrcInfo.IsSpecial) {
    TTempImage Work;
    AllocOrRaise(Image.Width, Image.Height, SrcInfo.SpecialNearestFormat, Work.Data);
    DecompressBlocks(Image, Work.Data.Bits, SrcInfo.Format);
    if (DstInfo.IsSpecial) {
      ConvertOrRaise(Work.Data, DstInfo.SpecialNearestFormat);
      FitBlockDimensions(Work.Data, DstInfo);
      EncodeInto(Work.Data, DstInfo, Image);
    } else {
      ConvertOrRaise(Work.Data, DstInfo.Format);
      Work.MoveTo(Image);
    }
    return;
  }

  IMAGING_ASSERT(DstInfo.IsSpecial, "ImagingFormats", "ConvertBlockFormat: neither format is special");
  int32_t Width = Image.Width, Height = Image.Height;
  DstInfo.CheckDimensions(DstInfo.Format, Width, Height);
  if (Image.Format == DstInfo.SpecialNearestFormat && Width == Image.Width && Height == Image.Height) {
    // Already in the encoder's input form: encode straight from the pixels.
    EncodeInto(Image, DstInfo, Image);
    return;
  }
  TTempImage Work;
  if (!DuplicateImageData(Image, Work.Data))
    RaiseImageError("Cannot copy image %s.", {DescribeImageData(Image)});
  ConvertOrRaise(Work.Data, DstInfo.SpecialNearestFormat);
  FitBlockDimensions(Work.Data, DstInfo);
  EncodeInto(Work.Data, DstInfo, Image);
}
