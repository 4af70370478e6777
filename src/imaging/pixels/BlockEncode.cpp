// Block encoders: DXT1, DXT3, DXT5, BTC, ATI1N and ATI2N. The colour blocks
// of the first three are fitted in ColourBlock.cpp; alpha-style and BTC
// blocks here. Every block is encoded on its own, so rows of blocks are
// shared among threads and the stream is the same whatever their number.
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(IMAGING_PORTABLE)
#include <emmintrin.h>
#define ENCODE_X86 1
#endif

#include "ByteOrder.h"
#include "ColourBlock.h"
#include "Pixels.h"
#include "Record.h"
#include "Threads.h"
#include "Utility.h"

namespace imaging {

namespace {

// ---------------------------------------------------------------------------
// Alpha-style blocks

// Picks for every value the entry nearest by absolute difference (the first
// of equals) and returns the summed squared error.
#if ENCODE_X86
int32_t SelectAlphaIndices(const uint8_t Values[16], const int32_t Pal[8], uint8_t Index[16]) {
  const __m128i V = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Values));
  auto Distance = [&V](int32_t Entry) {
    const __m128i P = _mm_set1_epi8(char(Entry));
    return _mm_or_si128(_mm_subs_epu8(V, P), _mm_subs_epu8(P, V));
  };
  __m128i Best = Distance(Pal[0]), Which = _mm_setzero_si128();
  const __m128i Zero = _mm_setzero_si128();
  for (int E = 1; E < 8; ++E) {
    const __m128i D = Distance(Pal[E]);
    // D < Best exactly where Best - D does not saturate to 0.
    const __m128i NotCloser = _mm_cmpeq_epi8(_mm_subs_epu8(Best, D), Zero);
    Best = _mm_min_epu8(Best, D);
    Which = _mm_or_si128(_mm_and_si128(NotCloser, Which), _mm_andnot_si128(NotCloser, _mm_set1_epi8(char(E))));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Index), Which);
  const __m128i Lo = _mm_unpacklo_epi8(Best, Zero), Hi = _mm_unpackhi_epi8(Best, Zero);
  __m128i Squares = _mm_add_epi32(_mm_madd_epi16(Lo, Lo), _mm_madd_epi16(Hi, Hi));
  Squares = _mm_add_epi32(Squares, _mm_shuffle_epi32(Squares, _MM_SHUFFLE(1, 0, 3, 2)));
  Squares = _mm_add_epi32(Squares, _mm_shuffle_epi32(Squares, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(Squares);
}
#else
int32_t SelectAlphaIndices(const uint8_t Values[16], const int32_t Pal[8], uint8_t Index[16]) {
  int32_t Error = 0;
  for (int K = 0; K < 16; ++K) {
    int32_t Best = 256;
    for (int E = 0; E < 8; ++E) {
      const int32_t D = Values[K] > Pal[E] ? Values[K] - Pal[E] : Pal[E] - Values[K];
      if (D < Best) {
        Best = D;
        Index[K] = uint8_t(E);
      }
    }
    Error += Best * Best;
  }
  return Error;
}
#endif

// The eight entries of an alpha-style block, as the decoder computes them.
void AlphaPalette(int32_t A0, int32_t A1, int32_t Pal[8]) {
  Pal[0] = A0;
  Pal[1] = A1;
  if (A0 > A1) {
    for (int32_t I = 1; I <= 6; ++I) Pal[I + 1] = ((7 - I) * A0 + I * A1 + 3) / 7;
  } else {
    for (int32_t I = 1; I <= 4; ++I) Pal[I + 1] = ((5 - I) * A0 + I * A1 + 2) / 5;
    Pal[6] = 0;
    Pal[7] = 255;
  }
}

struct TAlphaFit {
  int32_t A0, A1, Error;
  uint8_t Index[16];
};

// Keeps the endpoints A0, A1 in Best when they fit better.
void TryAlphaEndpoints(const uint8_t Values[16], int32_t A0, int32_t A1, TAlphaFit& Best) {
  int32_t Pal[8];
  AlphaPalette(A0, A1, Pal);
  uint8_t Index[16];
  const int32_t Error = SelectAlphaIndices(Values, Pal, Index);
  if (Error < Best.Error) {
    Best.A0 = A0;
    Best.A1 = A1;
    Best.Error = Error;
    std::memcpy(Best.Index, Index, sizeof(Index));
  }
}

// Least-squares endpoints for the indices of Fit in its mode, rounded. Index
// n weighs endpoint 0 by W[n] / Steps (the fixed entries 0 and 255 of the
// five-step mode take no part). False when the indices do not determine two
// endpoints or the rounded pair would select the other mode.
bool RefitAlphaEndpoints(const uint8_t Values[16], const TAlphaFit& Fit, int32_t& A0, int32_t& A1) {
  static constexpr int32_t Seven[8] = {7, 0, 6, 5, 4, 3, 2, 1}, Five[8] = {5, 0, 4, 3, 2, 1, -1, -1};
  const bool SevenSteps = Fit.A0 > Fit.A1;
  const int32_t Steps = SevenSteps ? 7 : 5;
  const int32_t* W = SevenSteps ? Seven : Five;
  int32_t AA = 0, BB = 0, AB = 0, AX = 0, BX = 0;
  for (int K = 0; K < 16; ++K) {
    const int32_t A = W[Fit.Index[K]], B = Steps - A, V = Values[K];
    if (A < 0) continue;
    AA += A * A;
    BB += B * B;
    AB += A * B;
    AX += A * V;
    BX += B * V;
  }
  const int32_t Det = AA * BB - AB * AB;
  if (Det <= 0) return false;
  const float Scale = float(Steps) / float(Det);
  auto Round = [](float X) { return X <= 0 ? 0 : (X >= 255 ? 255 : int32_t(X + 0.5f)); };
  A0 = Round(float(BB * AX - AB * BX) * Scale);
  A1 = Round(float(AA * BX - AB * AX) * Scale);
  return SevenSteps ? A0 > A1 : A0 <= A1;
}

// Alpha-style block of 16 values: the extremes with the seven interpolated
// entries, or, where the block holds 0 or 255 and that fits better, the
// five-step mode spanning the values between with 0 and 255 as entries of
// their own; then one least-squares refit of the better one's endpoints,
// kept when it lowers the error.
void EncodeAlphaStyleBlock(const uint8_t Values[16], uint8_t* Out) {
  int32_t Max = Values[0], Min = Values[0];
  for (int K = 1; K < 16; ++K) {
    Max = Values[K] > Max ? Values[K] : Max;
    Min = Values[K] < Min ? Values[K] : Min;
  }
  TAlphaFit Best;
  Best.Error = 0x7FFFFFFF;
  TryAlphaEndpoints(Values, Max, Min, Best);

  if (Best.Error > 0 && (Min == 0 || Max == 255)) {
    int32_t Low = 255, High = 0;
    for (int K = 0; K < 16; ++K) {
      const int32_t V = Values[K];
      if (V == 0 || V == 255) continue;
      Low = V < Low ? V : Low;
      High = V > High ? V : High;
    }
    if (Low > High) Low = High = 0;  // only 0 and 255: entries 6 and 7 hold them
    TryAlphaEndpoints(Values, Low, High, Best);
  }

  // Blocks with fully transparent or opaque pixels keep those exact (cut-out
  // edges would show otherwise), so only the others are refitted.
  int32_t A0, A1;
  if (Best.Error > 0 && Min > 0 && Max < 255 && RefitAlphaEndpoints(Values, Best, A0, A1))
    TryAlphaEndpoints(Values, A0, A1, Best);

  uint64_t Bits = 0;
  for (int K = 0; K < 16; ++K) Bits |= uint64_t(Best.Index[K]) << (3 * K);
  Out[0] = uint8_t(Best.A0);
  Out[1] = uint8_t(Best.A1);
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
  StoreLE16(Out + 2, Mask);
}

// ---------------------------------------------------------------------------
// Whole images

// Gathers the 4x4 block at (BX, BY) of a Width x Height image with BytesPerPixel
// bytes per pixel into a packed 16-pixel array. Pixels beyond the right or
// bottom edge repeat the last column or row.
template <int BytesPerPixel>
inline void GatherBlock(const uint8_t* Src, int32_t Width, int32_t Height, int32_t BX, int32_t BY, uint8_t* Out) {
  for (int Y = 0; Y < 4; ++Y) {
    const int32_t SY = BY + Y < Height ? BY + Y : Height - 1;
    const uint8_t* Row = Src + ptrdiff_t(SY) * Width * BytesPerPixel;
    if (BX + 4 <= Width) {
      std::memcpy(Out + 4 * Y * BytesPerPixel, Row + ptrdiff_t(BX) * BytesPerPixel, 4 * BytesPerPixel);
    } else {
      for (int X = 0; X < 4; ++X) {
        const int32_t SX = BX + X < Width ? BX + X : Width - 1;
        std::memcpy(Out + (4 * Y + X) * BytesPerPixel, Row + ptrdiff_t(SX) * BytesPerPixel, BytesPerPixel);
      }
    }
  }
}

void EncodeDxt1Block(const uint32_t Px[16], uint8_t* Out) { dxt::EncodeDxt1ColourBlock(Px, Out); }

void EncodeDxt3Block(const uint32_t Px[16], uint8_t* Out) {
  for (int M = 0; M < 8; ++M) Out[M] = uint8_t((Px[2 * M] >> 28) | ((Px[2 * M + 1] >> 24) & 0xF0));
  dxt::EncodeOpaqueColourBlock(Px, Out + 8);
}

void EncodeDxt5Block(const uint32_t Px[16], uint8_t* Out) {
  uint8_t Alpha[16];
  for (int K = 0; K < 16; ++K) Alpha[K] = uint8_t(Px[K] >> 24);
  EncodeAlphaStyleBlock(Alpha, Out);
  dxt::EncodeOpaqueColourBlock(Px, Out + 8);
}

// ATI2N: the red block, then the green block.
void EncodeAti2nBlock(const uint32_t Px[16], uint8_t* Out) {
  uint8_t Red[16], Green[16];
  for (int K = 0; K < 16; ++K) {
    Red[K] = uint8_t(Px[K] >> 16);
    Green[K] = uint8_t(Px[K] >> 8);
  }
  EncodeAlphaStyleBlock(Red, Out);
  EncodeAlphaStyleBlock(Green, Out + 8);
}

using TEncodeArgbProc = void (*)(const uint32_t Px[16], uint8_t* Out);
using TEncodeGrayProc = void (*)(const uint8_t Values[16], uint8_t* Out);

// Encodes the block rows [First, End) of the image; the encoder is a template
// argument so the block loop calls it directly.
template <typename TPixel, auto Encode>
void EncodeBlockRows(const uint8_t* Src, int32_t Width, int32_t Height, int32_t BlockBytes, int32_t First,
                     int32_t End, uint8_t* Stream) {
  const int32_t Cols = (Width + 3) / 4;
  uint8_t* Out = Stream + ptrdiff_t(First) * Cols * BlockBytes;
  for (int32_t Row = First; Row < End; ++Row)
    for (int32_t BX = 0; BX < Width; BX += 4, Out += BlockBytes) {
      TPixel Px[16];
      GatherBlock<sizeof(TPixel)>(Src, Width, Height, BX, 4 * Row, reinterpret_cast<uint8_t*>(Px));
      Encode(Px, Out);
    }
}

using TEncodeRowsProc = void (*)(const uint8_t* Src, int32_t Width, int32_t Height, int32_t BlockBytes,
                                 int32_t First, int32_t End, uint8_t* Stream);

TEncodeRowsProc RowEncoder(TImageFormat Format) {
  switch (Format) {
    case ifDXT1:
      return EncodeBlockRows<uint32_t, EncodeDxt1Block>;
    case ifDXT3:
      return EncodeBlockRows<uint32_t, EncodeDxt3Block>;
    case ifDXT5:
      return EncodeBlockRows<uint32_t, EncodeDxt5Block>;
    case ifATI2N:
      return EncodeBlockRows<uint32_t, EncodeAti2nBlock>;
    case ifBTC:
      return EncodeBlockRows<uint8_t, EncodeBTCBlock>;
    case ifATI1N:
      return EncodeBlockRows<uint8_t, EncodeAlphaStyleBlock>;
    default:
      return nullptr;
  }
}

}  // namespace

void CompressBlocks(const void* SrcBits, TImageData& Image, TImageFormat Format) {
  const TEncodeRowsProc Encode = RowEncoder(Format);
  IMAGING_ASSERT(Encode != nullptr, "ImagingFormats", "CompressBlocks: not a block format");
  const int32_t W = ImageVisibleWidth(Image), H = ImageVisibleHeight(Image);
  if (W <= 0 || H <= 0) return;
  const auto* Src = static_cast<const uint8_t*>(SrcBits);
  auto* Stream = static_cast<uint8_t*>(Image.Bits);
  const int32_t BlockBytes = BlockFormatBytes(Format);
  // A block costs about a microsecond: below some thousand blocks a thread
  // would cost more than it saves.
  const int32_t Bands = int64_t(W) * H < (1 << 16) ? 1 : UsefulThreads(8);
  ForRowBands((H + 3) / 4, Bands,
              [&](int32_t, int32_t First, int32_t End) { Encode(Src, W, H, BlockBytes, First, End, Stream); });
}

}  // namespace imaging
