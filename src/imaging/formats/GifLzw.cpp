// The LZW coding of GIF image data: the decoder copies earlier output for
// each code, the encoder looks strings up in a hash table.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "ByteOrder.h"
#include "Gif.h"

namespace imaging {

namespace {

static_assert(std::endian::native == std::endian::little, "the LZW bit reader loads little-endian words");

constexpr int32_t GIFMaxCodes = 4096;
constexpr int32_t GIFMaxCodeWidth = 12;

const char* const LZWErrorText = "Error when decoding GIF LZW data";

// ---------------------------------------------------------------------------
// LZW decoding
//
// Every string in the table was written to the output once already: entry
// n is the string of the code before it plus the first byte of the code
// after it, and those lie next to each other in the output. So an entry is
// kept as the position and length of that earlier copy, and decoding a code
// is a copy from earlier output instead of a walk down a prefix chain.

class TLZWDecoder {
 public:
  TLZWDecoder(const uint8_t* Codes, size_t Size) : FCodes(Codes), FSize(Size), FBitEnd(uint64_t(Size) * 8) {}

  // Decodes into Out[0 .. Total), or with Write false only counts (Out is
  // not touched); returns the number of bytes the codes give, at most Total.
  template <bool Write>
  uint64_t Run(int32_t MinCodeSize, uint8_t* Out, uint64_t Total) {
    const int32_t Clear = 1 << MinCodeSize;
    const int32_t End = Clear + 1;
    int32_t Next = Clear + 2;
    int32_t Width = MinCodeSize + 1;
    int32_t Limit = 1 << Width;
    bool Full = false;
    bool HaveOld = false;
    uint64_t PrevPos = 0;  // where the previous code's string starts
    uint32_t PrevLen = 0;
    uint64_t Pos = 0;

    while (Pos < Total) {
      const int32_t Code = ReadCode(Width);
      if (Code < 0 || Code == End) break;
      if (Code == Clear) {
        Next = Clear + 2;
        Width = MinCodeSize + 1;
        Limit = 1 << Width;
        Full = false;
        HaveOld = false;
        continue;
      }
      uint32_t Len;
      if (!HaveOld) {
        // Nothing is defined after a clear code (or at the start) but the
        // single-byte strings.
        if (Code >= Clear) break;
        if constexpr (Write) Out[Pos] = uint8_t(Code);
        Len = 1;
        HaveOld = true;
      } else {
        if (Code < Clear) {
          if constexpr (Write) Out[Pos] = uint8_t(Code);
          Len = 1;
        } else if (Code < Next) {
          Len = FLength[Code];
          if constexpr (Write) Copy(Out, Pos, FOffset[Code], Len, Total);
        } else if (Code == Next && !Full) {
          // The code being defined: the previous string and its own first byte.
          Len = PrevLen + 1;
          if constexpr (Write) Copy(Out, Pos, PrevPos, Len, Total);
        } else {
          break;  // a code no entry defines: the rest stays 0
        }
        if (!Full) {
          FOffset[Next] = PrevPos;
          FLength[Next] = uint16_t(PrevLen + 1);
          if (++Next == Limit) {
            if (Width == GIFMaxCodeWidth)
              Full = true;  // no new entries until the next clear code
            else
              Limit = 1 << ++Width;
          }
        }
      }
      PrevPos = Pos;
      PrevLen = Len;
      Pos += Len;
    }
    return std::min(Pos, Total);
  }

 private:
  // The next code of Width bits, least significant bit first; -1 when the
  // data ends first.
  int32_t ReadCode(int32_t Width) {
    if (FBitPos + uint64_t(Width) > FBitEnd) return -1;
    const size_t Byte = size_t(FBitPos >> 3);
    uint32_t V;
    if (Byte + 4 <= FSize) {
      V = LoadLE32(FCodes + Byte);
    } else {
      V = 0;
      for (size_t I = 0; Byte + I < FSize; ++I) V |= uint32_t(FCodes[Byte + I]) << (8 * I);
    }
    V >>= (FBitPos & 7);
    FBitPos += uint64_t(Width);
    return int32_t(V & ((1u << Width) - 1));
  }

  // Out[Pos ..] = Out[From ..], Len bytes, cut at Total. The source may
  // overlap the destination by a distance below Len (the code being
  // defined), which a forward copy reproduces byte by byte.
  static void Copy(uint8_t* Out, uint64_t Pos, uint64_t From, uint32_t Len, uint64_t Total) {
    const uint64_t Distance = Pos - From;
    if (Distance >= 8 && Pos + Len + 8 <= Total) {
      // Eight bytes at a time; the bytes stored past Len are overwritten by
      // the codes that follow (or cleared once decoding stops).
      for (uint32_t I = 0; I < Len; I += 8) {
        uint64_t W;
        std::memcpy(&W, Out + From + I, 8);
        std::memcpy(Out + Pos + I, &W, 8);
      }
      return;
    }
    const uint64_t N = std::min<uint64_t>(Len, Total - Pos);
    for (uint64_t I = 0; I < N; ++I) Out[Pos + I] = Out[From + I];
  }

  const uint8_t* FCodes;
  size_t FSize;
  uint64_t FBitEnd;
  uint64_t FBitPos = 0;
  uint64_t FOffset[GIFMaxCodes] = {};
  uint16_t FLength[GIFMaxCodes] = {};
};

// The destination row of each decoded row: top to bottom, or the four
// passes starting at rows 0, 4, 2, 1 with steps 8, 8, 4, 2.
std::vector<int32_t> RowOrder(int32_t Height, bool Interlaced) {
  std::vector<int32_t> Rows;
  Rows.reserve(size_t(Height));
  if (!Interlaced) {
    for (int32_t Y = 0; Y < Height; ++Y) Rows.push_back(Y);
    return Rows;
  }
  static constexpr int32_t Starts[4] = {0, 4, 2, 1};
  static constexpr int32_t Steps[4] = {8, 8, 4, 2};
  for (int32_t Pass = 0; Pass < 4; ++Pass)
    for (int32_t Y = Starts[Pass]; Y < Height; Y += Steps[Pass]) Rows.push_back(Y);
  return Rows;
}

}  // namespace

uint64_t DecodeGIFLZW(const uint8_t* Data, size_t Size, uint8_t* Pixels, int32_t Width, int32_t Height,
                      bool Interlaced) {
  if (Size < 1 || Data[0] < 2 || Data[0] > 9) RaiseImageError(LZWErrorText);
  if (Width <= 0 || Height <= 0) return 0;
  const uint64_t Total = uint64_t(Width) * uint64_t(Height);
  auto Decoder = std::make_unique<TLZWDecoder>(Data + 1, Size - 1);
  if (!Interlaced || Height == 1) {
    const uint64_t Done = Decoder->Run<true>(Data[0], Pixels, Total);
    std::memset(Pixels + Done, 0, size_t(Total - Done));
    return Done;
  }
  // Interlaced rows arrive out of order: decode in stream order, then place
  // the rows.
  std::unique_ptr<uint8_t[]> Linear(new uint8_t[size_t(Total)]);
  const uint64_t Done = Decoder->Run<true>(Data[0], Linear.get(), Total);
  std::memset(Linear.get() + Done, 0, size_t(Total - Done));
  const std::vector<int32_t> Rows = RowOrder(Height, true);
  for (int32_t R = 0; R < Height; ++R)
    std::memcpy(Pixels + size_t(Rows[size_t(R)]) * size_t(Width), Linear.get() + size_t(R) * size_t(Width),
                size_t(Width));
  return Done;
}

uint64_t CountGIFLZW(const uint8_t* Data, size_t Size, uint64_t Total) {
  if (Size < 1 || Data[0] < 2 || Data[0] > 9) RaiseImageError(LZWErrorText);
  return std::make_unique<TLZWDecoder>(Data + 1, Size - 1)->Run<false>(Data[0], nullptr, Total);
}

// ---------------------------------------------------------------------------
// LZW encoding

namespace {

// Codes packed least significant bit first, cut into sub-blocks of 255
// bytes behind their size byte.
class TLZWBitWriter {
 public:
  explicit TLZWBitWriter(std::vector<uint8_t>& Out) : FOut(Out) { OpenBlock(); }

  void Put(uint32_t Code, int32_t Width) {
    FAcc |= uint64_t(Code) << FBits;
    FBits += Width;
    while (FBits >= 8) {
      Byte(uint8_t(FAcc));
      FAcc >>= 8;
      FBits -= 8;
    }
  }

  // The last partial byte, the last short sub-block and the terminator.
  void Finish() {
    if (FBits > 0) Byte(uint8_t(FAcc));
    FAcc = 0;
    FBits = 0;
    if (FBlockLen > 0)
      FOut[FBlockStart] = uint8_t(FBlockLen);
    else
      FOut.pop_back();  // the size byte of a block that stayed empty
    FOut.push_back(0);
  }

 private:
  void OpenBlock() {
    FBlockStart = FOut.size();
    FOut.push_back(0);
    FBlockLen = 0;
  }

  void Byte(uint8_t B) {
    FOut.push_back(B);
    if (++FBlockLen == 255) {
      FOut[FBlockStart] = 255;
      OpenBlock();
    }
  }

  std::vector<uint8_t>& FOut;
  uint64_t FAcc = 0;
  int32_t FBits = 0;
  size_t FBlockStart = 0;
  int32_t FBlockLen = 0;
};

// The dictionary: (prefix code, next byte) -> code, open addressing over
// 8192 slots for at most 3838 entries. A slot holds key << 12 | code.
class TLZWDictionary {
 public:
  static constexpr int32_t SlotBits = 13;
  static constexpr uint32_t SlotMask = (1u << SlotBits) - 1;
  static constexpr uint32_t Empty = 0xFFFFFFFFu;  // code 4095 is never assigned

  TLZWDictionary() { Reset(); }
  void Reset() { std::fill(std::begin(FSlots), std::end(FSlots), Empty); }

  // The code of (Prefix, Pixel), or -1; Slot receives where to insert it.
  int32_t Find(uint32_t Key, uint32_t& Slot) const {
    uint32_t S = (Key * 2654435761u) >> (32 - SlotBits);
    for (;;) {
      const uint32_t V = FSlots[S];
      if (V == Empty) {
        Slot = S;
        return -1;
      }
      if ((V >> 12) == Key) return int32_t(V & 0xFFF);
      S = (S + 1) & SlotMask;
    }
  }
  void Insert(uint32_t Slot, uint32_t Key, int32_t Code) { FSlots[Slot] = Key << 12 | uint32_t(Code); }

 private:
  uint32_t FSlots[1u << SlotBits];
};

}  // namespace

void EncodeGIFLZW(const uint8_t* Pixels, size_t Count, std::vector<uint8_t>& Out) {
  constexpr int32_t MinCodeSize = 8;
  constexpr int32_t Clear = 1 << MinCodeSize;
  constexpr int32_t End = Clear + 1;
  // A clear code goes out when code 4094 is assigned, one short of the
  // 12-bit table, so a decoder never has to stop adding entries.
  constexpr int32_t LastCode = 4094;
  Out.push_back(uint8_t(MinCodeSize));
  TLZWBitWriter Bits(Out);
  auto Dictionary = std::make_unique<TLZWDictionary>();
  int32_t Width = MinCodeSize + 1;
  int32_t Capacity = 1 << Width;
  int32_t Next = Clear + 2;
  Bits.Put(Clear, Width);

  int32_t Prefix = -1;  // no string under way
  for (size_t I = 0; I < Count; ++I) {
    const uint32_t P = Pixels[I];
    if (Prefix < 0) {
      Prefix = int32_t(P);
      continue;
    }
    const uint32_t Key = uint32_t(Prefix) << 8 | P;
    uint32_t Slot;
    const int32_t Found = Dictionary->Find(Key, Slot);
    if (Found >= 0) {
      Prefix = Found;
      continue;
    }
    Bits.Put(uint32_t(Prefix), Width);
    const int32_t Code = Next++;
    Dictionary->Insert(Slot, Key, Code);
    Prefix = int32_t(P);
    if (Code >= Capacity) {
      Capacity *= 2;
      ++Width;
    } else if (Code >= LastCode) {
      Bits.Put(uint32_t(Prefix), Width);
      Bits.Put(Clear, Width);
      Prefix = -1;
      Width = MinCodeSize + 1;
      Capacity = 1 << Width;
      Next = Clear + 2;
      Dictionary->Reset();
    }
  }
  if (Prefix >= 0) Bits.Put(uint32_t(Prefix), Width);
  Bits.Put(End, Width);
  Bits.Finish();
}


}  // namespace imaging
