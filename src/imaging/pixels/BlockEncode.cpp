// Block encoders: DXT1, DXT3, DXT5, BTC, ATI1N and ATI2N.
//
// A colour block is fitted along the principal axis of its 16 colours; the
// endpoints are then refitted by least squares to the indices they produced
// and rounded to 5:6:5 by trying the codes on either side of each value,
// because the decoder's truncating expansion and rounded thirds make plain
// rounding miss the best code now and then. Blocks of a single colour take
// their endpoints from tables that bring the two-thirds entry as close to the
// colour as 5:6:5 allows. Every block is encoded on its own, so rows of
// blocks are shared among threads and the stream is the same whatever their
// number.
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <emmintrin.h>
#define ENCODE_X86 1
#endif

#include "ByteOrder.h"
#include "Pixels.h"
#include "Record.h"
#include "Threads.h"
#include "Utility.h"

namespace imaging {

namespace {

// A colour block as stored: the two 5:6:5 endpoints, then 2-bit indices.
inline void StoreColourBlock(uint32_t C0, uint32_t C1, uint32_t Indices, uint8_t* Out) {
  StoreLE16(Out, C0);
  StoreLE16(Out + 2, C1);
  StoreLE32(Out + 4, Indices);
}

// The decoder's expansion of a 5-bit (Max 31) or 6-bit (Max 63) code.
constexpr int32_t ExpandCode(int32_t Code, int32_t Max) {
  return int32_t(Max == 31 ? Expand5(uint32_t(Code)) : Expand6(uint32_t(Code)));
}

// The same as tables, row 0 for 5 bits and row 1 for 6, so that the hot
// loops need no division by a channel's maximum.
struct TExpansion {
  int32_t Value[2][64];
};

constexpr TExpansion MakeExpansion() {
  TExpansion T{};
  for (int32_t C = 0; C < 64; ++C) {
    T.Value[0][C] = C < 32 ? ExpandCode(C, 31) : 255;
    T.Value[1][C] = ExpandCode(C, 63);
  }
  return T;
}

constexpr TExpansion Expansion = MakeExpansion();

// The four entries of one channel of a four-colour palette, as the decoder
// computes them.
inline void ChannelEntries(int32_t E0, int32_t E1, int32_t Out[4]) {
  Out[0] = E0;
  Out[1] = E1;
  Out[2] = (2 * E0 + E1 + 1) / 3;
  Out[3] = (E0 + 2 * E1 + 1) / 3;
}

inline uint32_t Pack565(int32_t R, int32_t G, int32_t B) { return uint32_t(R << 11 | G << 5 | B); }

// Writes a four-colour block with colour 0 above colour 1, which DXT1 needs
// for four colours; the palette is symmetric, so swapping the endpoints only
// flips the low bit of every index. Equal endpoints make every entry the same
// colour, and DXT1 would read them as three-colour mode with a transparent
// entry 3, so all indices become 0.
void WriteFourColourBlock(uint32_t C0, uint32_t C1, uint32_t Indices, uint8_t* Out) {
  if (C0 < C1) {
    SwapValues(C0, C1);
    Indices ^= 0x55555555u;
  } else if (C0 == C1) {
    Indices = 0;
  }
  StoreColourBlock(C0, C1, Indices, Out);
}

// ---------------------------------------------------------------------------
// Blocks of one colour

// For every 8-bit value, the codes whose two-thirds entry comes closest to it
// (equal codes, whose entries all equal the expansion, are among the pairs).
struct TCodePair {
  uint8_t C0, C1;
};

struct TSingleColourTables {
  TCodePair Five[256], Six[256];
};

void FillSingleColourTable(int32_t Max, TCodePair Table[256]) {
  // Every pair's two-thirds entry is an exact hit for its value; among the
  // pairs that hit a value the one with the closest codes is kept, so a value
  // the expansion reaches gets equal codes.
  int32_t Spread[256];
  for (int32_t& S : Spread) S = 1 << 30;
  for (int32_t C0 = 0; C0 <= Max; ++C0)
    for (int32_t C1 = 0; C1 <= Max; ++C1) {
      const int32_t V = (2 * ExpandCode(C0, Max) + ExpandCode(C1, Max) + 1) / 3;
      const int32_t S = C0 > C1 ? C0 - C1 : C1 - C0;
      if (S < Spread[V]) {
        Spread[V] = S;
        Table[V] = TCodePair{uint8_t(C0), uint8_t(C1)};
      }
    }
  // A value no pair hits takes the nearest value one does (the lower on ties).
  TCodePair Filled[256];
  for (int32_t V = 0; V < 256; ++V)
    for (int32_t D = 0;; ++D) {
      if (V - D >= 0 && Spread[V - D] < (1 << 30)) {
        Filled[V] = Table[V - D];
        break;
      }
      if (V + D < 256 && Spread[V + D] < (1 << 30)) {
        Filled[V] = Table[V + D];
        break;
      }
    }
  std::memcpy(Table, Filled, sizeof(Filled));
}

const TSingleColourTables& SingleColourTables() {
  static const TSingleColourTables Tables = [] {
    TSingleColourTables T;
    FillSingleColourTable(31, T.Five);
    FillSingleColourTable(63, T.Six);
    return T;
  }();
  return Tables;
}

// Every pixel at the two-thirds entry (index 2) of the table's endpoints.
void EncodeSingleColour(int32_t R, int32_t G, int32_t B, uint8_t* Out) {
  const TSingleColourTables& T = SingleColourTables();
  const uint32_t C0 = Pack565(T.Five[R].C0, T.Six[G].C0, T.Five[B].C0);
  const uint32_t C1 = Pack565(T.Five[R].C1, T.Six[G].C1, T.Five[B].C1);
  WriteFourColourBlock(C0, C1, 0xAAAAAAAAu, Out);
}

// ---------------------------------------------------------------------------
// Four-colour blocks

// Endpoint codes per channel (R, G, B; 5, 6 and 5 bits).
struct TEndpoints {
  int32_t C0[3], C1[3];
};

constexpr int32_t ChannelMax[3] = {31, 63, 31};

// The four palette entries of every channel.
inline void PaletteEntries(const TEndpoints& E, int32_t Entries[3][4]) {
  for (int C = 0; C < 3; ++C) {
    const int32_t* Expand = Expansion.Value[C == 1];
    ChannelEntries(Expand[E.C0[C]], Expand[E.C1[C]], Entries[C]);
  }
}

#if ENCODE_X86
// SSE2 (every x86-64 processor has it) measures a pixel's distance to an
// entry with two multiply-adds on 16-bit differences: red and green share one
// 32-bit lane, blue the other with a constant 1 above it, which cancels in the
// differences and counts the pixels when the lanes are summed.
struct TColourPixels {
  float F[3][16];  // by channel (R, G, B), for the projection on the axis
  __m128i RG[4];   // pixels 4g..4g+3: red | green << 16
  __m128i B1[4];   // blue | 1 << 16
};

inline int32_t HorizontalSum(__m128i V) {
  V = _mm_add_epi32(V, _mm_shuffle_epi32(V, _MM_SHUFFLE(1, 0, 3, 2)));
  V = _mm_add_epi32(V, _mm_shuffle_epi32(V, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(V);
}

// Loads the pixels; false when all 16 have the same colour.
bool LoadColourPixels(const uint32_t Px[16], TColourPixels& P) {
  const __m128i Low = _mm_set1_epi32(0xFF), One = _mm_set1_epi32(1 << 16);
  const __m128i First = _mm_set1_epi32(int(Px[0] & 0xFFFFFF)), Rgb = _mm_set1_epi32(0xFFFFFF);
  __m128i Same = _mm_set1_epi32(-1);
  for (int G = 0; G < 4; ++G) {
    const __m128i V = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Px + 4 * G));
    Same = _mm_and_si128(Same, _mm_cmpeq_epi32(_mm_and_si128(V, Rgb), First));
    const __m128i R = _mm_and_si128(_mm_srli_epi32(V, 16), Low), Gr = _mm_and_si128(_mm_srli_epi32(V, 8), Low),
                  B = _mm_and_si128(V, Low);
    P.RG[G] = _mm_or_si128(R, _mm_slli_epi32(Gr, 16));
    P.B1[G] = _mm_or_si128(B, One);
    _mm_storeu_ps(P.F[0] + 4 * G, _mm_cvtepi32_ps(R));
    _mm_storeu_ps(P.F[1] + 4 * G, _mm_cvtepi32_ps(Gr));
    _mm_storeu_ps(P.F[2] + 4 * G, _mm_cvtepi32_ps(B));
  }
  return _mm_movemask_epi8(Same) != 0xFFFF;
}

// Channel sums S (R, G, B) and sums of products SS (RR, RG, RB, GG, GB, BB).
void ColourMoments(const TColourPixels& P, int32_t S[3], int32_t SS[6]) {
  const __m128i Low = _mm_set1_epi32(0xFFFF), Ones = _mm_set1_epi16(1);
  __m128i Acc[9];
  for (__m128i& A : Acc) A = _mm_setzero_si128();
  for (int H = 0; H < 2; ++H) {
    const __m128i R = _mm_packs_epi32(_mm_and_si128(P.RG[2 * H], Low), _mm_and_si128(P.RG[2 * H + 1], Low));
    const __m128i G = _mm_packs_epi32(_mm_srli_epi32(P.RG[2 * H], 16), _mm_srli_epi32(P.RG[2 * H + 1], 16));
    const __m128i B = _mm_packs_epi32(_mm_and_si128(P.B1[2 * H], Low), _mm_and_si128(P.B1[2 * H + 1], Low));
    Acc[0] = _mm_add_epi32(Acc[0], _mm_madd_epi16(R, Ones));
    Acc[1] = _mm_add_epi32(Acc[1], _mm_madd_epi16(G, Ones));
    Acc[2] = _mm_add_epi32(Acc[2], _mm_madd_epi16(B, Ones));
    Acc[3] = _mm_add_epi32(Acc[3], _mm_madd_epi16(R, R));
    Acc[4] = _mm_add_epi32(Acc[4], _mm_madd_epi16(R, G));
    Acc[5] = _mm_add_epi32(Acc[5], _mm_madd_epi16(R, B));
    Acc[6] = _mm_add_epi32(Acc[6], _mm_madd_epi16(G, G));
    Acc[7] = _mm_add_epi32(Acc[7], _mm_madd_epi16(G, B));
    Acc[8] = _mm_add_epi32(Acc[8], _mm_madd_epi16(B, B));
  }
  for (int C = 0; C < 3; ++C) S[C] = HorizontalSum(Acc[C]);
  for (int C = 0; C < 6; ++C) SS[C] = HorizontalSum(Acc[3 + C]);
}

// Picks for every pixel the nearest palette entry (the first of equals) and
// returns the summed squared error.
int32_t SelectColourIndices(const TColourPixels& P, const TEndpoints& E, int32_t Index[16]) {
  int32_t Entries[3][4];
  PaletteEntries(E, Entries);
  __m128i EntryRG[4], EntryB1[4];
  for (int N = 0; N < 4; ++N) {
    EntryRG[N] = _mm_set1_epi32(Entries[0][N] | Entries[1][N] << 16);
    EntryB1[N] = _mm_set1_epi32(Entries[2][N] | 1 << 16);
  }
  __m128i Total = _mm_setzero_si128();
  for (int G = 0; G < 4; ++G) {
    auto Distance = [&](int N) {
      const __m128i DRG = _mm_sub_epi16(P.RG[G], EntryRG[N]), DB = _mm_sub_epi16(P.B1[G], EntryB1[N]);
      return _mm_add_epi32(_mm_madd_epi16(DRG, DRG), _mm_madd_epi16(DB, DB));
    };
    __m128i Best = Distance(0), Which = _mm_setzero_si128();
    for (int N = 1; N < 4; ++N) {
      const __m128i D = Distance(N), Closer = _mm_cmplt_epi32(D, Best);
      Best = _mm_xor_si128(Best, _mm_and_si128(Closer, _mm_xor_si128(D, Best)));
      Which = _mm_xor_si128(Which, _mm_and_si128(Closer, _mm_xor_si128(_mm_set1_epi32(N), Which)));
    }
    Total = _mm_add_epi32(Total, Best);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Index + 4 * G), Which);
  }
  return HorizontalSum(Total);
}

// Pixels per index and their channel sums per index.
void IndexSums(const TColourPixels& P, const int32_t Index[16], int32_t Count[4], int32_t Sum[3][4]) {
  __m128i Which[4];
  for (int G = 0; G < 4; ++G) Which[G] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Index + 4 * G));
  for (int N = 0; N < 4; ++N) {
    __m128i RG = _mm_setzero_si128(), B1 = _mm_setzero_si128();
    for (int G = 0; G < 4; ++G) {
      const __m128i Mask = _mm_cmpeq_epi32(Which[G], _mm_set1_epi32(N));
      RG = _mm_add_epi32(RG, _mm_and_si128(Mask, P.RG[G]));
      B1 = _mm_add_epi32(B1, _mm_and_si128(Mask, P.B1[G]));
    }
    // 16 bytes sum to 4080 at most: the halves never carry into each other.
    const uint32_t SumRG = uint32_t(HorizontalSum(RG)), SumB1 = uint32_t(HorizontalSum(B1));
    Sum[0][N] = int32_t(SumRG & 0xFFFF);
    Sum[1][N] = int32_t(SumRG >> 16);
    Sum[2][N] = int32_t(SumB1 & 0xFFFF);
    Count[N] = int32_t(SumB1 >> 16);
  }
}

// The smallest and largest projection of the pixels on Axis.
void ProjectionRange(const TColourPixels& P, const float Axis[3], float& Low, float& High) {
  const __m128 A0 = _mm_set1_ps(Axis[0]), A1 = _mm_set1_ps(Axis[1]), A2 = _mm_set1_ps(Axis[2]);
  __m128 Min = _mm_set1_ps(1e30f), Max = _mm_set1_ps(-1e30f);
  for (int G = 0; G < 4; ++G) {
    const __m128 T = _mm_add_ps(
        _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(P.F[0] + 4 * G), A0), _mm_mul_ps(_mm_loadu_ps(P.F[1] + 4 * G), A1)),
        _mm_mul_ps(_mm_loadu_ps(P.F[2] + 4 * G), A2));
    Min = _mm_min_ps(Min, T);
    Max = _mm_max_ps(Max, T);
  }
  Min = _mm_min_ps(Min, _mm_shuffle_ps(Min, Min, _MM_SHUFFLE(1, 0, 3, 2)));
  Min = _mm_min_ps(Min, _mm_shuffle_ps(Min, Min, _MM_SHUFFLE(2, 3, 0, 1)));
  Max = _mm_max_ps(Max, _mm_shuffle_ps(Max, Max, _MM_SHUFFLE(1, 0, 3, 2)));
  Max = _mm_max_ps(Max, _mm_shuffle_ps(Max, Max, _MM_SHUFFLE(2, 3, 0, 1)));
  Low = _mm_cvtss_f32(Min);
  High = _mm_cvtss_f32(Max);
}

#else   // portable: the same results in plain integer arithmetic
struct TColourPixels {
  float F[3][16];
  int32_t Ch[3][16];
};

bool LoadColourPixels(const uint32_t Px[16], TColourPixels& P) {
  bool Varied = false;
  for (int K = 0; K < 16; ++K) {
    Varied |= ((Px[K] ^ Px[0]) & 0xFFFFFF) != 0;
    for (int C = 0; C < 3; ++C) {
      P.Ch[C][K] = int32_t((Px[K] >> (16 - 8 * C)) & 0xFF);
      P.F[C][K] = float(P.Ch[C][K]);
    }
  }
  return Varied;
}

void ColourMoments(const TColourPixels& P, int32_t S[3], int32_t SS[6]) {
  for (int C = 0; C < 3; ++C) S[C] = 0;
  for (int C = 0; C < 6; ++C) SS[C] = 0;
  for (int K = 0; K < 16; ++K) {
    const int32_t R = P.Ch[0][K], G = P.Ch[1][K], B = P.Ch[2][K];
    S[0] += R;
    S[1] += G;
    S[2] += B;
    SS[0] += R * R;
    SS[1] += R * G;
    SS[2] += R * B;
    SS[3] += G * G;
    SS[4] += G * B;
    SS[5] += B * B;
  }
}

int32_t SelectColourIndices(const TColourPixels& P, const TEndpoints& E, int32_t Index[16]) {
  int32_t Entries[3][4];
  PaletteEntries(E, Entries);
  int32_t Total = 0;
  for (int K = 0; K < 16; ++K) {
    int32_t Best = 0x7FFFFFFF;
    for (int N = 0; N < 4; ++N) {
      const int32_t DR = P.Ch[0][K] - Entries[0][N], DG = P.Ch[1][K] - Entries[1][N],
                    DB = P.Ch[2][K] - Entries[2][N];
      const int32_t D = DR * DR + DG * DG + DB * DB;
      if (D < Best) {
        Best = D;
        Index[K] = N;
      }
    }
    Total += Best;
  }
  return Total;
}

void IndexSums(const TColourPixels& P, const int32_t Index[16], int32_t Count[4], int32_t Sum[3][4]) {
  for (int N = 0; N < 4; ++N) {
    Count[N] = 0;
    for (int C = 0; C < 3; ++C) Sum[C][N] = 0;
  }
  for (int K = 0; K < 16; ++K) {
    ++Count[Index[K]];
    for (int C = 0; C < 3; ++C) Sum[C][Index[K]] += P.Ch[C][K];
  }
}
void ProjectionRange(const TColourPixels& P, const float Axis[3], float& Low, float& High) {
  Low = 1e30f;
  High = -1e30f;
  for (int K = 0; K < 16; ++K) {
    const float T = P.F[0][K] * Axis[0] + P.F[1][K] * Axis[1] + P.F[2][K] * Axis[2];
    Low = T < Low ? T : Low;
    High = T > High ? T : High;
  }
}
#endif  // ENCODE_X86

// The codes of one channel whose entries fit the pixels best for fixed
// indices, among the codes around the least-squares endpoints A and B. The
// error of a choice is sum(Count n * e_n^2 - 2 e_n * Sum n) over the entries
// e_n (the pixels' own squares are the same for every choice).
void FitChannelCodes(float A, float B, int C, const int32_t Count[4], const int32_t Sum[4], int32_t& C0,
                     int32_t& C1) {
  const int32_t Max = ChannelMax[C];
  const int32_t* Expand = Expansion.Value[C == 1];
  // The code at or below X, kept inside [0, Max - 1] (X itself may lie far
  // outside 0..255 when the indices barely determine the endpoints).
  const float Scale = float(Max) / 255.0f;
  auto Lowest = [Max, Scale](float X) {
    const float Q = X * Scale;
    return Q <= 0 ? 0 : (Q >= float(Max - 1) ? Max - 1 : int32_t(Q));
  };
  const int32_t F0 = Lowest(A), F1 = Lowest(B);
  // Each error is at least -16 * 255^2, so with 2^21 added it stays positive
  // and leaves room for the choice in the low bits: the smallest key is the
  // first best choice, found without branches.
#if ENCODE_X86
  // The four choices side by side, choice c in 16-bit lanes 2c and 2c + 1:
  // entries 0 and 1 in one register, 2 and 3 in another, so that one
  // multiply-add per register sums a choice's terms. The thirds are exact as
  // (x * 21846) >> 16 for x below 32768.
  const short A0 = short(Expand[F0]), A1 = short(Expand[F0 + 1]), B0 = short(Expand[F1]),
              B1 = short(Expand[F1 + 1]);
  const __m128i E01 = _mm_setr_epi16(A0, B0, A0, B1, A1, B0, A1, B1);
  const __m128i Swapped =
      _mm_shufflehi_epi16(_mm_shufflelo_epi16(E01, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
  const __m128i E23 = _mm_mulhi_epu16(
      _mm_add_epi16(_mm_add_epi16(E01, E01), _mm_add_epi16(Swapped, _mm_set1_epi16(1))), _mm_set1_epi16(21846));
  const __m128i Count01 = _mm_set1_epi32(Count[0] | Count[1] << 16),
                Count23 = _mm_set1_epi32(Count[2] | Count[3] << 16);
  const __m128i Sum01 = _mm_set1_epi32(2 * Sum[0] | 2 * Sum[1] << 16),
                Sum23 = _mm_set1_epi32(2 * Sum[2] | 2 * Sum[3] << 16);
  const __m128i Error = _mm_add_epi32(_mm_madd_epi16(E01, _mm_sub_epi16(_mm_mullo_epi16(Count01, E01), Sum01)),
                                      _mm_madd_epi16(E23, _mm_sub_epi16(_mm_mullo_epi16(Count23, E23), Sum23)));
  __m128i Key =
      _mm_or_si128(_mm_slli_epi32(_mm_add_epi32(Error, _mm_set1_epi32(1 << 21)), 2), _mm_setr_epi32(0, 1, 2, 3));
  auto KeepSmaller = [&Key](__m128i Other) {
    Key = _mm_xor_si128(Key, _mm_and_si128(_mm_cmplt_epi32(Other, Key), _mm_xor_si128(Other, Key)));
  };
  KeepSmaller(_mm_shuffle_epi32(Key, _MM_SHUFFLE(1, 0, 3, 2)));
  KeepSmaller(_mm_shuffle_epi32(Key, _MM_SHUFFLE(2, 3, 0, 1)));
  const uint32_t BestKey = uint32_t(_mm_cvtsi128_si32(Key));
#else
  uint32_t BestKey = ~0u;
  for (uint32_t Choice = 0; Choice < 4; ++Choice) {
    int32_t E[4];
    ChannelEntries(Expand[F0 + int32_t(Choice >> 1)], Expand[F1 + int32_t(Choice & 1)], E);
    int32_t Error = 1 << 21;
    for (int N = 0; N < 4; ++N) Error += E[N] * (Count[N] * E[N] - 2 * Sum[N]);
    const uint32_t Key = uint32_t(Error) << 2 | Choice;
    BestKey = Key < BestKey ? Key : BestKey;
  }
#endif
  C0 = F0 + int32_t((BestKey >> 1) & 1);
  C1 = F1 + int32_t(BestKey & 1);
}

// Least-squares endpoints for the indices, then the best codes around them.
// Index n weighs endpoint 0 by a_n = 1, 0, 2/3, 1/3 and endpoint 1 by 1 - a_n;
// the normal equations are scaled by 9 to stay in integers. Returns false
// when the indices do not determine two endpoints (a single index in use).
bool RefitEndpoints(const TColourPixels& P, const int32_t Index[16], TEndpoints& E) {
  int32_t Count[4], Sum[3][4];
  IndexSums(P, Index, Count, Sum);
  const int32_t AA = 9 * Count[0] + 4 * Count[2] + Count[3];
  const int32_t BB = 9 * Count[1] + Count[2] + 4 * Count[3];
  const int32_t AB = 2 * (Count[2] + Count[3]);
  const int32_t Det = AA * BB - AB * AB;
  if (Det == 0) return false;
  const float Scale = 3.0f / float(Det);
  for (int C = 0; C < 3; ++C) {
    const int32_t AX = 3 * Sum[C][0] + 2 * Sum[C][2] + Sum[C][3];
    const int32_t BX = 3 * Sum[C][1] + Sum[C][2] + 2 * Sum[C][3];
    const float A = float(BB * AX - AB * BX) * Scale, B = float(AA * BX - AB * AX) * Scale;
    FitChannelCodes(A, B, C, Count, Sum[C], E.C0[C], E.C1[C]);
  }
  return true;
}

inline uint32_t PackIndices(const int32_t Index[16]) {
  uint32_t Bits = 0;
  for (int K = 0; K < 16; ++K) Bits |= uint32_t(Index[K]) << (2 * K);
  return Bits;
}

// Colour block of 16 ARGB pixels in four-colour mode (alpha is ignored).
void EncodeFourColourBlock(const uint32_t Px[16], uint8_t* Out) {
  TColourPixels P;
  if (!LoadColourPixels(Px, P)) {
    EncodeSingleColour(int32_t((Px[0] >> 16) & 0xFF), int32_t((Px[0] >> 8) & 0xFF), int32_t(Px[0] & 0xFF), Out);
    return;
  }

  // The covariance, times 256, from integer sums (exact).
  int32_t S[3], SS[6];
  ColourMoments(P, S, SS);
  const float Cov[3][3] = {
      {float(16 * SS[0] - S[0] * S[0]), float(16 * SS[1] - S[0] * S[1]), float(16 * SS[2] - S[0] * S[2])},
      {float(16 * SS[1] - S[0] * S[1]), float(16 * SS[3] - S[1] * S[1]), float(16 * SS[4] - S[1] * S[2])},
      {float(16 * SS[2] - S[0] * S[2]), float(16 * SS[4] - S[1] * S[2]), float(16 * SS[5] - S[2] * S[2])}};

  // Principal axis by power iteration, from the column of the channel that
  // varies most (never orthogonal to the axis, never zero here).
  int Widest = 0;
  for (int C = 1; C < 3; ++C)
    if (Cov[C][C] > Cov[Widest][Widest]) Widest = C;
  float Axis[3] = {Cov[0][Widest], Cov[1][Widest], Cov[2][Widest]};
  for (int Iteration = 0; Iteration < 4; ++Iteration) {
    float Next[3];
    for (int C = 0; C < 3; ++C) Next[C] = Cov[C][0] * Axis[0] + Cov[C][1] * Axis[1] + Cov[C][2] * Axis[2];
    const float X = std::fabs(Next[0]), Y = std::fabs(Next[1]), Z = std::fabs(Next[2]);
    const float Largest = X > Y ? (X > Z ? X : Z) : (Y > Z ? Y : Z);
    if (!(Largest > 0)) break;
    const float Inverse = 1.0f / Largest;
    for (int C = 0; C < 3; ++C) Axis[C] = Next[C] * Inverse;
  }

  // The extremes of the pixels projected on the axis give the first endpoints.
  float Low, High;
  ProjectionRange(P, Axis, Low, High);
  const float Mean[3] = {float(S[0]) / 16, float(S[1]) / 16, float(S[2]) / 16};
  const float Norm = Axis[0] * Axis[0] + Axis[1] * Axis[1] + Axis[2] * Axis[2];
  const float MeanT = Mean[0] * Axis[0] + Mean[1] * Axis[1] + Mean[2] * Axis[2];
  TEndpoints Best;
  for (int C = 0; C < 3; ++C) {
    auto Code = [&](float T) {
      const float Q = (Mean[C] + Axis[C] * (T - MeanT) / Norm) * float(ChannelMax[C]) / 255.0f + 0.5f;
      return Q <= 0 ? 0 : (Q >= float(ChannelMax[C]) ? ChannelMax[C] : int32_t(Q));
    };
    Best.C0[C] = Code(High);
    Best.C1[C] = Code(Low);
  }
  int32_t BestIndex[16];
  int32_t BestError = SelectColourIndices(P, Best, BestIndex);

  // One refit to the indices: a second one gains a hundredth of the error
  // for a tenth of the time.
  TEndpoints Refit;
  if (BestError > 0 && RefitEndpoints(P, BestIndex, Refit)) {
    int32_t Index[16];
    const int32_t Error = SelectColourIndices(P, Refit, Index);
    if (Error < BestError) {
      Best = Refit;
      std::memcpy(BestIndex, Index, sizeof(Index));
    }
  }
  WriteFourColourBlock(Pack565(Best.C0[0], Best.C0[1], Best.C0[2]), Pack565(Best.C1[0], Best.C1[1], Best.C1[2]),
                       PackIndices(BestIndex), Out);
}

// ---------------------------------------------------------------------------
// DXT1 blocks with transparent pixels

inline uint32_t To565(uint32_t R, uint32_t G, uint32_t B) { return (R >> 3) << 11 | (G >> 2) << 5 | (B >> 3); }

// Three-colour mode: colour 0 <= colour 1, pixels below half alpha take
// entry 3 (transparent black), the others the nearest of the endpoints and
// their midpoint. The endpoints are the farthest pair of visible pixels (the
// first such pair in pixel order): the colour of a transparent pixel is lost
// anyway and must not pull an endpoint away from the visible ones.
void EncodeThreeColourBlock(const uint32_t Px[16], uint8_t* Out) {
  int R[16], G[16], B[16];
  bool Visible[16];
  int FirstVisible = 16;
  for (int K = 15; K >= 0; --K) {
    R[K] = int((Px[K] >> 16) & 0xFF);
    G[K] = int((Px[K] >> 8) & 0xFF);
    B[K] = int(Px[K] & 0xFF);
    Visible[K] = (Px[K] >> 24) >= 128;
    FirstVisible = Visible[K] ? K : FirstVisible;
  }

  // The 120 pairs in order i < j; each key holds the squared distance above
  // the inverted pair number, so the largest key is the first pair with the
  // largest distance and the search needs no unpredictable branches. A pair
  // with a transparent pixel counts as distance 0.
  uint32_t BestKey = 0;
  uint32_t Pair = 0;
  for (int I = 0; I < 15; ++I)
    for (int J = I + 1; J < 16; ++J, ++Pair) {
      const int DR = R[I] - R[J], DG = G[I] - G[J], DB = B[I] - B[J];
      const uint32_t Distance = Visible[I] && Visible[J] ? uint32_t(DR * DR + DG * DG + DB * DB) : 0;
      const uint32_t Key = Distance << 7 | (127 - Pair);
      BestKey = Key > BestKey ? Key : BestKey;
    }
  int BestI = 0, BestJ = 1;
  for (uint32_t Skip = 127 - (BestKey & 127); Skip > 0; --Skip)
    if (++BestJ == 16) BestJ = ++BestI + 1;
  // No two visible pixels differ: both endpoints are the first visible one
  // (all transparent: any colour, every index is 3).
  if (BestKey >> 7 == 0) BestI = BestJ = FirstVisible < 16 ? FirstVisible : 0;

  uint32_t C0 = To565(uint32_t(R[BestI]), uint32_t(G[BestI]), uint32_t(B[BestI]));
  uint32_t C1 = To565(uint32_t(R[BestJ]), uint32_t(G[BestJ]), uint32_t(B[BestJ]));
  if (C1 < C0) SwapValues(C0, C1);

  const TRgb8 E0 = Expand565(C0), E1 = Expand565(C1);
  const TRgb8 Pal[3] = {E0, E1, {(E0.R + E1.R) / 2, (E0.G + E1.G) / 2, (E0.B + E1.B) / 2}};
  uint32_t Indices = 0;
  for (int K = 0; K < 16; ++K) {
    // Distance above the entry number: the smallest key is the first entry
    // with the smallest distance.
    uint32_t Best = ~0u;
    for (int E = 0; E < 3; ++E) {
      const int DR = R[K] - int(Pal[E].R), DG = G[K] - int(Pal[E].G), DB = B[K] - int(Pal[E].B);
      const uint32_t Key = uint32_t(DR * DR + DG * DG + DB * DB) << 2 | uint32_t(E);
      Best = Key < Best ? Key : Best;
    }
    const uint32_t Index = (Px[K] >> 24) < 128 ? 3 : (Best & 3);
    Indices |= Index << (2 * K);
  }
  StoreColourBlock(C0, C1, Indices, Out);
}

void EncodeDxt1Block(const uint32_t Px[16], uint8_t* Out) {
  bool Transparent = false;
  for (int K = 0; K < 16; ++K) Transparent |= (Px[K] >> 24) < 128;
  if (Transparent)
    EncodeThreeColourBlock(Px, Out);
  else
    EncodeFourColourBlock(Px, Out);
}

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

void EncodeDxt3Block(const uint32_t Px[16], uint8_t* Out) {
  for (int M = 0; M < 8; ++M) Out[M] = uint8_t((Px[2 * M] >> 28) | ((Px[2 * M + 1] >> 24) & 0xF0));
  EncodeFourColourBlock(Px, Out + 8);
}

void EncodeDxt5Block(const uint32_t Px[16], uint8_t* Out) {
  uint8_t Alpha[16];
  for (int K = 0; K < 16; ++K) Alpha[K] = uint8_t(Px[K] >> 24);
  EncodeAlphaStyleBlock(Alpha, Out);
  EncodeFourColourBlock(Px, Out + 8);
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
