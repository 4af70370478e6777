// The colour block of DXT1, DXT3 and DXT5.
//
// A block is fitted along the principal axis of its colours; the endpoints
// are then refitted by least squares to the indices they produced and rounded
// to 5:6:5 by trying the codes on either side of each value, because the
// decoder's truncating expansion and rounded thirds make plain rounding miss
// the best code now and then. Blocks that keep a large error get a cluster
// fit over cuts of their pixels' order along the axis, and then single code
// steps of each endpoint. In DXT1 an opaque block also tries three-colour
// mode without its transparent entry, and a block of at most four colours
// every placement of them on the palette, so a block decoded from this
// format comes back exactly. Blocks of a single colour take their endpoints
// from tables that bring the two-thirds entry as close to the colour as 5:6:5
// allows. Errors are integer sums of squares, and the vector code gives the
// same bytes as the portable code.
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(IMAGING_PORTABLE)
#include <emmintrin.h>
#define ENCODE_X86 1
#endif

#include "ByteOrder.h"
#include "ColourBlock.h"
#include "Pixels.h"
#include "Utility.h"

namespace imaging::dxt {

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

// Writes a three-colour block with colour 0 at or below colour 1; swapping
// the endpoints swaps indices 0 and 1 and keeps the midpoint (2) and the
// transparent entry (3).
void WriteThreeColourBlock(uint32_t C0, uint32_t C1, uint32_t Indices, uint8_t* Out) {
  if (C0 > C1) {
    SwapValues(C0, C1);
    Indices ^= (~Indices >> 1) & 0x55555555u;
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

// Least-squares refits of the endpoints to their indices after the first
// choice of indices, each kept only when it lowers the error.
constexpr int MaxRefits = 3;

// The searches past the principal-axis fit cost more than the fit itself, so
// they go only to blocks whose summed squared error (over the 16 pixels and
// three channels) is above these: those blocks carry most of a picture's
// error; the placements of a few colours go to every block with an error,
// as finding out whether a block has few colours is cheap. The cluster fit
// tries the cuts within ClusterWindow pixels of the fit's own on each side.
constexpr int32_t ClusterFitFrom = 3000, ClusterWindow = 3;
constexpr int32_t PolishFrom = 3000, PolishPasses = 2;
constexpr int32_t ThreeColourFrom = 200;

// The palette entries of every channel. In three-colour mode entry 3 repeats
// the midpoint, entry 2, so that the search for the nearest entry, which keeps
// the first of equals, never picks it.
inline void PaletteEntries(const TEndpoints& E, bool Three, int32_t Entries[3][4]) {
  for (int C = 0; C < 3; ++C) {
    const int32_t* Expand = Expansion.Value[C == 1];
    if (Three) {
      Entries[C][0] = Expand[E.C0[C]];
      Entries[C][1] = Expand[E.C1[C]];
      Entries[C][2] = Entries[C][3] = (Entries[C][0] + Entries[C][1]) / 2;
    } else {
      ChannelEntries(Expand[E.C0[C]], Expand[E.C1[C]], Entries[C]);
    }
  }
}

#if ENCODE_X86
// SSE2 (every x86-64 processor has it) measures a pixel's distance to an
// entry with two multiply-adds on 16-bit differences: red and green share one
// 32-bit lane, blue the other with a constant 1 above it, which cancels in the
// differences and counts the pixels when the lanes are summed.
// Hidden pixels (transparent ones of a DXT1 block) are zero in RG and B1, so
// that they add nothing to sums and counts; their floats repeat a visible
// pixel so that they leave the projection range alone.
struct TColourPixels {
  float F[3][16];     // by channel (R, G, B), for the projection on the axis
  __m128i RG[4];      // pixels 4g..4g+3: red | green << 16
  __m128i B1[4];      // blue | 1 << 16
  __m128i Hidden[4];  // all ones for a hidden pixel
};

inline int32_t HorizontalSum(__m128i V) {
  V = _mm_add_epi32(V, _mm_shuffle_epi32(V, _MM_SHUFFLE(1, 0, 3, 2)));
  V = _mm_add_epi32(V, _mm_shuffle_epi32(V, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(V);
}

// Loads the pixels, with Hide those whose alpha is 0 hidden; false when all
// 16 have the same colour.
bool LoadColourPixels(const uint32_t Px[16], bool Hide, TColourPixels& P) {
  const __m128i Low = _mm_set1_epi32(0xFF), One = _mm_set1_epi32(1 << 16);
  const __m128i First = _mm_set1_epi32(int(Px[0] & 0xFFFFFF)), Rgb = _mm_set1_epi32(0xFFFFFF);
  __m128i Same = _mm_set1_epi32(-1);
  for (int G = 0; G < 4; ++G) {
    const __m128i V = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Px + 4 * G));
    Same = _mm_and_si128(Same, _mm_cmpeq_epi32(_mm_and_si128(V, Rgb), First));
    const __m128i R = _mm_and_si128(_mm_srli_epi32(V, 16), Low), Gr = _mm_and_si128(_mm_srli_epi32(V, 8), Low),
                  B = _mm_and_si128(V, Low);
    P.Hidden[G] = Hide ? _mm_cmpeq_epi32(_mm_srli_epi32(V, 24), _mm_setzero_si128()) : _mm_setzero_si128();
    P.RG[G] = _mm_andnot_si128(P.Hidden[G], _mm_or_si128(R, _mm_slli_epi32(Gr, 16)));
    P.B1[G] = _mm_andnot_si128(P.Hidden[G], _mm_or_si128(B, One));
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
// returns the summed squared error; hidden pixels take entry 3 and count no
// error.
int32_t SelectColourIndices(const TColourPixels& P, const TEndpoints& E, bool Three, int32_t Index[16]) {
  int32_t Entries[3][4];
  PaletteEntries(E, Three, Entries);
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
    Total = _mm_add_epi32(Total, _mm_andnot_si128(P.Hidden[G], Best));
    Which = _mm_or_si128(Which, _mm_and_si128(P.Hidden[G], _mm_set1_epi32(3)));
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
  int32_t Ch[3][16];  // 0 for a hidden pixel
  int32_t Shown[16];  // 1, or 0 for a hidden pixel
};

bool LoadColourPixels(const uint32_t Px[16], bool Hide, TColourPixels& P) {
  bool Varied = false;
  for (int K = 0; K < 16; ++K) {
    Varied |= ((Px[K] ^ Px[0]) & 0xFFFFFF) != 0;
    P.Shown[K] = Hide && (Px[K] >> 24) == 0 ? 0 : 1;
    for (int C = 0; C < 3; ++C) {
      P.F[C][K] = float((Px[K] >> (16 - 8 * C)) & 0xFF);
      P.Ch[C][K] = P.Shown[K] * int32_t((Px[K] >> (16 - 8 * C)) & 0xFF);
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

int32_t SelectColourIndices(const TColourPixels& P, const TEndpoints& E, bool Three, int32_t Index[16]) {
  int32_t Entries[3][4];
  PaletteEntries(E, Three, Entries);
  int32_t Total = 0;
  for (int K = 0; K < 16; ++K) {
    if (!P.Shown[K]) {
      Index[K] = 3;
      continue;
    }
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
    Count[Index[K]] += P.Shown[K];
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
void FitChannelCodes(float A, float B, int C, bool Three, const int32_t Count[4], const int32_t Sum[4],
                     int32_t& C0, int32_t& C1) {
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
  // (x * 21846) >> 16 for x below 32768. In three-colour mode lane 2c holds
  // the midpoint and lane 2c + 1 an entry no pixel takes (count and sum 0).
  const short A0 = short(Expand[F0]), A1 = short(Expand[F0 + 1]), B0 = short(Expand[F1]),
              B1 = short(Expand[F1 + 1]);
  const __m128i E01 = _mm_setr_epi16(A0, B0, A0, B1, A1, B0, A1, B1);
  const __m128i Swapped =
      _mm_shufflehi_epi16(_mm_shufflelo_epi16(E01, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
  const __m128i E23 =
      Three ? _mm_srli_epi16(_mm_add_epi16(E01, Swapped), 1)
            : _mm_mulhi_epu16(_mm_add_epi16(_mm_add_epi16(E01, E01), _mm_add_epi16(Swapped, _mm_set1_epi16(1))),
                              _mm_set1_epi16(21846));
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
    const int32_t E0 = Expand[F0 + int32_t(Choice >> 1)], E1 = Expand[F1 + int32_t(Choice & 1)];
    if (Three) {
      E[0] = E0, E[1] = E1, E[2] = (E0 + E1) / 2, E[3] = 0;  // no pixel takes entry 3
    } else {
      ChannelEntries(E0, E1, E);
    }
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
// Index n weighs endpoint 0 by a_n = 1, 0, 2/3, 1/3 (three-colour mode: 1, 0,
// 1/2) and endpoint 1 by 1 - a_n; the normal equations are scaled by 9 (4) to
// stay in integers. Returns false when the indices do not determine two
// endpoints (a single index in use).
bool RefitEndpoints(const TColourPixels& P, const int32_t Index[16], bool Three, TEndpoints& E) {
  int32_t Count[4], Sum[3][4];
  IndexSums(P, Index, Count, Sum);
  const int32_t AA = Three ? 4 * Count[0] + Count[2] : 9 * Count[0] + 4 * Count[2] + Count[3];
  const int32_t BB = Three ? 4 * Count[1] + Count[2] : 9 * Count[1] + Count[2] + 4 * Count[3];
  const int32_t AB = Three ? Count[2] : 2 * (Count[2] + Count[3]);
  const int32_t Det = AA * BB - AB * AB;
  if (Det == 0) return false;
  const float Scale = (Three ? 2.0f : 3.0f) / float(Det);
  for (int C = 0; C < 3; ++C) {
    const int32_t AX = Three ? 2 * Sum[C][0] + Sum[C][2] : 3 * Sum[C][0] + 2 * Sum[C][2] + Sum[C][3];
    const int32_t BX = Three ? 2 * Sum[C][1] + Sum[C][2] : 3 * Sum[C][1] + Sum[C][2] + 2 * Sum[C][3];
    const float A = float(BB * AX - AB * BX) * Scale, B = float(AA * BX - AB * AX) * Scale;
    FitChannelCodes(A, B, C, Three, Count, Sum[C], E.C0[C], E.C1[C]);
  }
  return true;
}

inline uint32_t PackIndices(const int32_t Index[16]) {
  uint32_t Bits = 0;
  for (int K = 0; K < 16; ++K) Bits |= uint32_t(Index[K]) << (2 * K);
  return Bits;
}

struct TColourFit {
  TEndpoints E;
  int32_t Index[16];
  int32_t Error;
};

// The indices for the endpoints Start in one mode, then least-squares refits
// of the endpoints to the indices as long as they lower the error.
void FitColourMode(const TColourPixels& P, const TEndpoints& Start, bool Three, TColourFit& Fit) {
  Fit.E = Start;
  Fit.Error = SelectColourIndices(P, Fit.E, Three, Fit.Index);
  for (int Refit = 0; Refit < MaxRefits && Fit.Error > 0; ++Refit) {
    TColourFit Next;
    if (!RefitEndpoints(P, Fit.Index, Three, Next.E) || std::memcmp(&Next.E, &Fit.E, sizeof(Fit.E)) == 0) break;
    Next.Error = SelectColourIndices(P, Next.E, Three, Next.Index);
    if (Next.Error >= Fit.Error) break;
    Fit = Next;
  }
}

// Tries every endpoint code one step up and down with the indices chosen
// anew, keeping each step that lowers the error.
void PolishEndpoints(const TColourPixels& P, bool Three, TColourFit& Fit) {
  for (int Pass = 0; Pass < PolishPasses && Fit.Error > 0; ++Pass) {
    bool Better = false;
    for (int End = 0; End < 2; ++End)
      for (int C = 0; C < 3; ++C)
        for (int Step = -1; Step <= 1; Step += 2) {
          TColourFit Next;
          Next.E = Fit.E;
          int32_t& Code = End ? Next.E.C1[C] : Next.E.C0[C];
          Code += Step;
          if (Code < 0 || Code > ChannelMax[C]) continue;
          Next.Error = SelectColourIndices(P, Next.E, Three, Next.Index);
          if (Next.Error < Fit.Error) {
            Fit = Next;
            Better = true;
          }
        }
    if (!Better) break;
  }
}

// Cluster fit: the pixels in their order along Axis, cut into four runs
// (some possibly empty) that take entries 0, 2, 3, 1 in turn; the cut whose
// least-squares endpoints explain most of the pixels' spread gives the
// indices. With run ends I <= J <= K the normal equations (scaled by 9, as in
// RefitEndpoints) take AA = 5I + 3J + K, BB = 144 - I - 3J - 5K,
// AB = 2(K - I), AX = S(I) + S(J) + S(K) and BX = 3 S(16) - AX from the
// prefix sums S, and the explained part is (BB AX^2 - 2 AB AX BX + AA BX^2)
// / (AA BB - AB^2) summed over the channels. The pixels are taken less the
// block's rounded mean, which keeps the products small enough for floats to
// rank the cuts. Both builds do the same float operations in the same order
// and keep the first best cut, so they pick the same one. False when every
// cut leaves the endpoints undetermined.
bool ClusterFit(const TColourPixels& P, const float Axis[3], const TEndpoints& Near, int32_t Index[16]) {
  float T[16];
  int Order[16];
  for (int K = 0; K < 16; ++K) {
    T[K] = P.F[0][K] * Axis[0] + P.F[1][K] * Axis[1] + P.F[2][K] * Axis[2];
    int J = K;
    for (; J > 0 && T[Order[J - 1]] < T[K]; --J) Order[J] = Order[J - 1];
    Order[J] = K;
  }
  // Three more entries past the end, so that the last four cuts of a row
  // can be read at once.
  alignas(16) float Prefix[3][20];
  float Total3[3];
  for (int C = 0; C < 3; ++C) {
    float Sum = 0;
    for (int K = 0; K < 16; ++K) Sum += P.F[C][K];
    const float Mean = float(int32_t(Sum + 8) >> 4);
    Prefix[C][0] = 0;
    for (int K = 0; K < 16; ++K) Prefix[C][K + 1] = Prefix[C][K] + (P.F[C][Order[K]] - Mean);
    for (int K = 17; K < 20; ++K) Prefix[C][K] = Prefix[C][16];
    Total3[C] = 3 * Prefix[C][16];
  }
  // The cut of the fit Near: its entries' pixel counts, in the order along
  // the axis in which its endpoints lie.
  int Lo[3], Hi[3];
  {
    int32_t Entries[3][4];
    PaletteEntries(Near, false, Entries);
    const float T0 =
        float(Entries[0][0]) * Axis[0] + float(Entries[1][0]) * Axis[1] + float(Entries[2][0]) * Axis[2];
    const float T1 =
        float(Entries[0][1]) * Axis[0] + float(Entries[1][1]) * Axis[1] + float(Entries[2][1]) * Axis[2];
    int Cut[3] = {0, 0, 0};
    for (int K = 0; K < 16; ++K) {
      // The pixel's place between the endpoints (1 at endpoint 0) gives its
      // step from endpoint 0, and that its run, counted from the endpoint
      // projected higher.
      const float D = T0 - T1;
      const float F = D != 0 ? (T[K] - T1) / D : 0.5f;
      const int Step = F > 5.0f / 6 ? 0 : F > 0.5f ? 1 : F > 1.0f / 6 ? 2 : 3;
      const int Run = T0 >= T1 ? Step : 3 - Step;
      for (int R = Run + 1; R < 4; ++R) ++Cut[R - 1];
    }
    // Cut[0] pixels in run 0, Cut[1] in runs 0-1, Cut[2] in runs 0-2.
    for (int R = 0; R < 3; ++R) {
      Lo[R] = Cut[R] - ClusterWindow < 0 ? 0 : Cut[R] - ClusterWindow;
      Hi[R] = Cut[R] + ClusterWindow > 16 ? 16 : Cut[R] + ClusterWindow;
    }
  }
  int32_t BestCut = -1;
#if ENCODE_X86
  __m128 BestV = _mm_set1_ps(-1.0f);
  __m128i BestKey = _mm_set1_epi32(-1);
  const __m128 Lane = _mm_setr_ps(0, 1, 2, 3), Zero = _mm_setzero_ps();
  const __m128 Two = _mm_set1_ps(2), Five = _mm_set1_ps(5);
  for (int I = Lo[0]; I <= Hi[0]; ++I)
    for (int J = I > Lo[1] ? I : Lo[1]; J <= Hi[1]; ++J) {
      __m128 Base[3];
      for (int C = 0; C < 3; ++C) Base[C] = _mm_set1_ps(Prefix[C][I] + Prefix[C][J]);
      const __m128 AA0 = _mm_set1_ps(float(5 * I + 3 * J)), BB0 = _mm_set1_ps(float(144 - I - 3 * J)),
                   AB0 = _mm_set1_ps(float(-2 * I));
      const __m128 KLimit = _mm_set1_ps(float(Hi[2]));
      for (int K = J > Lo[2] ? J : Lo[2]; K <= Hi[2]; K += 4) {
        const __m128 Kf = _mm_add_ps(_mm_set1_ps(float(K)), Lane);
        const __m128 AA = _mm_add_ps(AA0, Kf), BB = _mm_sub_ps(BB0, _mm_mul_ps(Five, Kf)),
                     AB = _mm_add_ps(AB0, _mm_mul_ps(Two, Kf));
        const __m128 Det = _mm_sub_ps(_mm_mul_ps(AA, BB), _mm_mul_ps(AB, AB));
        __m128 Q = Zero;
        for (int C = 0; C < 3; ++C) {
          const __m128 AX = _mm_add_ps(Base[C], _mm_loadu_ps(Prefix[C] + K));
          const __m128 BX = _mm_sub_ps(_mm_set1_ps(Total3[C]), AX);
          const __m128 T3 = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(BB, AX), _mm_mul_ps(_mm_add_ps(AB, AB), BX)), AX);
          Q = _mm_add_ps(Q, _mm_add_ps(T3, _mm_mul_ps(_mm_mul_ps(AA, BX), BX)));
        }
        const __m128 Valid = _mm_and_ps(_mm_cmple_ps(Kf, KLimit), _mm_cmpgt_ps(Det, Zero));
        const __m128 V = _mm_or_ps(_mm_and_ps(Valid, _mm_div_ps(Q, _mm_or_ps(Det, _mm_andnot_ps(Valid, Two)))),
                                   _mm_andnot_ps(Valid, _mm_set1_ps(-2.0f)));
        const __m128i Better = _mm_castps_si128(_mm_cmpgt_ps(V, BestV));
        const __m128i Key = _mm_add_epi32(_mm_set1_epi32(I << 10 | J << 5 | K), _mm_setr_epi32(0, 1, 2, 3));
        BestV = _mm_max_ps(V, BestV);
        BestKey = _mm_or_si128(_mm_and_si128(Better, Key), _mm_andnot_si128(Better, BestKey));
      }
    }
  alignas(16) float Vs[4];
  alignas(16) int32_t Keys[4];
  _mm_store_ps(Vs, BestV);
  _mm_store_si128(reinterpret_cast<__m128i*>(Keys), BestKey);
  float Best = -1;
  for (int L = 0; L < 4; ++L)
    if (Keys[L] >= 0 && (Vs[L] > Best || (Vs[L] == Best && Keys[L] < BestCut))) {
      Best = Vs[L];
      BestCut = Keys[L];
    }
#else
  float Best = -1;
  for (int I = Lo[0]; I <= Hi[0]; ++I)
    for (int J = I > Lo[1] ? I : Lo[1]; J <= Hi[1]; ++J)
      for (int K = J > Lo[2] ? J : Lo[2]; K <= Hi[2]; ++K) {
        const float Kf = float(K) + 0.0f;
        const float AA = float(5 * I + 3 * J) + Kf, BB = float(144 - I - 3 * J) - 5.0f * Kf,
                    AB = float(-2 * I) + 2.0f * Kf;
        const float Det = AA * BB - AB * AB;
        if (!(Det > 0)) continue;
        float Q = 0;
        for (int C = 0; C < 3; ++C) {
          const float AX = (Prefix[C][I] + Prefix[C][J]) + Prefix[C][K], BX = Total3[C] - AX;
          const float T3 = (BB * AX - (AB + AB) * BX) * AX;
          Q = Q + (T3 + (AA * BX) * BX);
        }
        const float V = Q / Det;
        if (V > Best) {
          Best = V;
          BestCut = I << 10 | J << 5 | K;
        }
      }
#endif
  if (BestCut < 0) return false;
  const int BI = BestCut >> 10, BJ = (BestCut >> 5) & 31, BK = BestCut & 31;
  for (int K = 0; K < 16; ++K) Index[Order[K]] = K < BI ? 0 : K < BJ ? 2 : K < BK ? 3 : 1;
  return true;
}

// A block of at most four distinct colours, such as one decoded from this
// format, usually has endpoints that reproduce it exactly, but a colour at an
// end of the block's range may sit on an interpolated entry with the nearer
// endpoint unused, which no fit that starts from the extremes finds. So
// every monotone placement of the colours, in their order along Axis, on the
// entries of each allowed mode is refitted, and the best fit kept in Best.
void FitFewColours(const uint32_t Px[16], const TColourPixels& P, const float Axis[3], bool ThreeAllowed,
                   TColourFit& Best, bool& BestThree) {
  uint32_t Colour[4];
  int Count = 0, Of[16];
  for (int K = 0; K < 16; ++K) {
    const uint32_t C = Px[K] & 0xFFFFFF;
    int N = 0;
    while (N < Count && Colour[N] != C) ++N;
    if (N == Count) {
      if (Count == 4) return;
      Colour[Count++] = C;
    }
    Of[K] = N;
  }
  // Colours in their order along the axis (Rank[n]: the place of colour n).
  float T[4];
  for (int N = 0; N < Count; ++N)
    T[N] = float((Colour[N] >> 16) & 0xFF) * Axis[0] + float((Colour[N] >> 8) & 0xFF) * Axis[1] +
           float(Colour[N] & 0xFF) * Axis[2];
  int Rank[4];
  for (int N = 0; N < Count; ++N) {
    Rank[N] = 0;
    for (int M = 0; M < Count; ++M) Rank[N] += T[M] < T[N] || (T[M] == T[N] && M < N);
  }
  // The entries of a mode in palette order, and every increasing choice of
  // Count of them as bits of a mask.
  static constexpr int FourOrder[4] = {0, 2, 3, 1}, ThreeOrder[3] = {0, 2, 1};
  for (int Mode = 0; Mode < (ThreeAllowed ? 2 : 1); ++Mode) {
    const bool Three = Mode == 1;
    const int Slots = Three ? 3 : 4;
    const int* Order = Three ? ThreeOrder : FourOrder;
    for (uint32_t Mask = 0; Mask < (1u << Slots); ++Mask) {
      if (__builtin_popcount(Mask) != Count) continue;
      int Entry[4], Used = 0;
      for (int S = 0; S < Slots; ++S)
        if (Mask >> S & 1) Entry[Used++] = Order[S];
      TColourFit Fit;
      for (int K = 0; K < 16; ++K) Fit.Index[K] = Entry[Rank[Of[K]]];
      if (!RefitEndpoints(P, Fit.Index, Three, Fit.E)) continue;
      FitColourMode(P, Fit.E, Three, Fit);
      if (Fit.Error < Best.Error) {
        Best = Fit;
        BestThree = Three;
      }
    }
  }
}

// The first endpoints: the extremes of the shown pixels (N of them) projected
// on their principal axis.
void PrincipalStart(const TColourPixels& P, int32_t N, float Axis[3], TEndpoints& Start) {
  // The covariance, times N^2, from integer sums (exact).
  int32_t S[3], SS[6];
  ColourMoments(P, S, SS);
  const float Cov[3][3] = {
      {float(N * SS[0] - S[0] * S[0]), float(N * SS[1] - S[0] * S[1]), float(N * SS[2] - S[0] * S[2])},
      {float(N * SS[1] - S[0] * S[1]), float(N * SS[3] - S[1] * S[1]), float(N * SS[4] - S[1] * S[2])},
      {float(N * SS[2] - S[0] * S[2]), float(N * SS[4] - S[1] * S[2]), float(N * SS[5] - S[2] * S[2])}};

  // Principal axis by power iteration, from the column of the channel that
  // varies most (never orthogonal to the axis; zero only when the shown
  // pixels share one colour, and then any axis will do).
  int Widest = 0;
  for (int C = 1; C < 3; ++C)
    if (Cov[C][C] > Cov[Widest][Widest]) Widest = C;
  Axis[0] = Cov[0][Widest], Axis[1] = Cov[1][Widest], Axis[2] = Cov[2][Widest];
  if (!(Cov[Widest][Widest] > 0)) Axis[0] = Axis[1] = Axis[2] = 1;
  for (int Iteration = 0; Iteration < 4; ++Iteration) {
    float Next[3];
    for (int C = 0; C < 3; ++C) Next[C] = Cov[C][0] * Axis[0] + Cov[C][1] * Axis[1] + Cov[C][2] * Axis[2];
    const float X = std::fabs(Next[0]), Y = std::fabs(Next[1]), Z = std::fabs(Next[2]);
    const float Largest = X > Y ? (X > Z ? X : Z) : (Y > Z ? Y : Z);
    if (!(Largest > 0)) break;
    const float Inverse = 1.0f / Largest;
    for (int C = 0; C < 3; ++C) Axis[C] = Next[C] * Inverse;
  }

  float Low, High;
  ProjectionRange(P, Axis, Low, High);
  const float Mean[3] = {float(S[0]) / float(N), float(S[1]) / float(N), float(S[2]) / float(N)};
  const float Norm = Axis[0] * Axis[0] + Axis[1] * Axis[1] + Axis[2] * Axis[2];
  const float MeanT = Mean[0] * Axis[0] + Mean[1] * Axis[1] + Mean[2] * Axis[2];
  for (int C = 0; C < 3; ++C) {
    auto Code = [&](float T) {
      const float Q = (Mean[C] + Axis[C] * (T - MeanT) / Norm) * float(ChannelMax[C]) / 255.0f + 0.5f;
      return Q <= 0 ? 0 : (Q >= float(ChannelMax[C]) ? ChannelMax[C] : int32_t(Q));
    };
    Start.C0[C] = Code(High);
    Start.C1[C] = Code(Low);
  }
}

void WriteFit(const TColourFit& Fit, bool Three, uint8_t* Out) {
  const uint32_t C0 = Pack565(Fit.E.C0[0], Fit.E.C0[1], Fit.E.C0[2]);
  const uint32_t C1 = Pack565(Fit.E.C1[0], Fit.E.C1[1], Fit.E.C1[2]);
  if (Three)
    WriteThreeColourBlock(C0, C1, PackIndices(Fit.Index), Out);
  else
    WriteFourColourBlock(C0, C1, PackIndices(Fit.Index), Out);
}

// Colour block of 16 ARGB pixels (alpha is ignored) in four-colour mode, or,
// where ThreeAllowed and it fits better, in three-colour mode without its
// transparent entry.
void EncodeColourBlock(const uint32_t Px[16], uint8_t* Out, bool ThreeAllowed) {
  TColourPixels P;
  if (!LoadColourPixels(Px, false, P)) {
    EncodeSingleColour(int32_t((Px[0] >> 16) & 0xFF), int32_t((Px[0] >> 8) & 0xFF), int32_t(Px[0] & 0xFF), Out);
    return;
  }
  float Axis[3];
  TEndpoints Start;
  PrincipalStart(P, 16, Axis, Start);
  TColourFit Best;
  FitColourMode(P, Start, false, Best);
  bool BestThree = false;
  if (Best.Error > ClusterFitFrom) {
    TColourFit Cluster;
    if (ClusterFit(P, Axis, Best.E, Cluster.Index) && RefitEndpoints(P, Cluster.Index, false, Cluster.E)) {
      FitColourMode(P, Cluster.E, false, Cluster);
      if (Cluster.Error < Best.Error) Best = Cluster;
    }
  }
  // Three-colour mode from the four-colour endpoints: the midpoint often
  // sits where two of the thirds fall short.
  if (ThreeAllowed && Best.Error > ThreeColourFrom) {
    TColourFit Three;
    FitColourMode(P, Best.E, true, Three);
    if (Three.Error < Best.Error) {
      Best = Three;
      BestThree = true;
    }
  }
  if (Best.Error > 0) FitFewColours(Px, P, Axis, ThreeAllowed, Best, BestThree);
  if (Best.Error > PolishFrom) PolishEndpoints(P, BestThree, Best);
  WriteFit(Best, BestThree, Out);
}

// ---------------------------------------------------------------------------
// DXT1 blocks with transparent pixels

// Three-colour mode: colour 0 <= colour 1, pixels below half alpha take
// entry 3 (transparent black), the others the nearest of the endpoints and
// their midpoint, fitted to the visible pixels alone: the colour of a
// transparent pixel is lost anyway and must not pull an endpoint away from
// the visible ones.
void EncodeTransparentBlock(const uint32_t Px[16], uint8_t* Out) {
  int First = -1, Shown = 0;
  for (int K = 15; K >= 0; --K)
    if ((Px[K] >> 24) >= 128) First = K, ++Shown;
  if (Shown == 0) {
    StoreColourBlock(0, 0, 0xFFFFFFFFu, Out);
    return;
  }
  // Hidden pixels get alpha 0 and the first visible colour (see TColourPixels).
  uint32_t Marked[16];
  for (int K = 0; K < 16; ++K) Marked[K] = (Px[K] >> 24) >= 128 ? Px[K] | 0xFF000000u : Px[First] & 0xFFFFFF;
  TColourPixels P;
  LoadColourPixels(Marked, true, P);
  float Axis[3];
  TEndpoints Start;
  PrincipalStart(P, Shown, Axis, Start);
  TColourFit Fit;
  FitColourMode(P, Start, true, Fit);
  if (Fit.Error > PolishFrom) PolishEndpoints(P, true, Fit);
  WriteFit(Fit, true, Out);
}

}  // namespace

void EncodeOpaqueColourBlock(const uint32_t Px[16], uint8_t* Out) { EncodeColourBlock(Px, Out, false); }

void EncodeDxt1ColourBlock(const uint32_t Px[16], uint8_t* Out) {
  bool Transparent = false;
  for (int K = 0; K < 16; ++K) Transparent |= (Px[K] >> 24) < 128;
  if (Transparent)
    EncodeTransparentBlock(Px, Out);
  else
    EncodeColourBlock(Px, Out, true);
}

}  // namespace imaging::dxt
