// Hand-built DXT/ATI/BTC blocks, pixel access and the reference decodes the
// block codec tests compare against.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "Imaging.h"
#include "Pixels.h"

using namespace imaging;

namespace {

struct TArgb {
  int R, G, B, A;
  bool operator==(const TArgb&) const = default;
};

inline std::ostream& operator<<(std::ostream& Os, const TArgb& C) {
  return Os << "(R " << C.R << ", G " << C.G << ", B " << C.B << ", A " << C.A << ")";
}

// Pixels holds 4 bytes a pixel in B, G, R, A order, rows of Width pixels one after another. For
// example, X 1, Y 2 and Width 4 read bytes 36 to 39, and the value is returned in R, G, B, A
// order.
inline TArgb ArgbAt(const std::vector<uint8_t>& Pixels, int Width, int X, int Y) {
  const uint8_t* P = &Pixels[(size_t(Y) * Width + X) * 4];
  return TArgb{P[2], P[1], P[0], P[3]};
}

// Writes the low 16 bits of V little-endian, low byte first. Any higher bits of V are dropped.
inline void Put16(uint8_t* P, uint32_t V) {
  P[0] = uint8_t(V);
  P[1] = uint8_t(V >> 8);
}

inline void Put32(uint8_t* P, uint32_t V) {
  for (int I = 0; I < 4; ++I) P[I] = uint8_t(V >> (8 * I));
}

// DXT1 colour block (also the second half of DXT3/DXT5).
inline std::vector<uint8_t> ColorBlock(uint32_t C0, uint32_t C1, uint32_t Indices) {
  // The layout is C0 in bytes 0-1, C1 in bytes 2-3 and the 32 index bits in bytes 4-7, all
  // little-endian.
  std::vector<uint8_t> B(8);
  Put16(&B[0], C0);
  Put16(&B[2], C1);
  Put32(&B[4], Indices);
  return B;
}

// Alpha-style block with one 3-bit index per pixel.
inline std::vector<uint8_t> AlphaBlock(uint8_t A0, uint8_t A1, const int (&Index)[16]) {
  std::vector<uint8_t> B(8);
  B[0] = A0;
  B[1] = A1;
  // Pixel K's index goes to bits 3K to 3K+2 of a 48-bit field, which is stored as six
  // little-endian bytes after the two endpoints. An index above 7 would overlap pixel K+1's field.
  uint64_t Bits = 0;
  for (int K = 0; K < 16; ++K) Bits |= uint64_t(Index[K]) << (3 * K);
  for (int I = 0; I < 6; ++I) B[2 + I] = uint8_t(Bits >> (8 * I));
  return B;
}

// A is taken by value and returned with B appended, so calls can be nested. For example,
// Concat(AlphaBlock(...), ColorBlock(...)) gives one 16-byte block.
inline std::vector<uint8_t> Concat(std::vector<uint8_t> A, const std::vector<uint8_t>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// A record over Stream's bytes; Stream keeps owning them.
inline TImageData StreamRecord(std::vector<uint8_t>& Stream, TImageFormat Format, int Width, int Height) {
  // Bits points into Stream's storage, so the record is usable only while Stream lives and is not
  // resized.
  TImageData Image;
  Image.Width = Width;
  Image.Height = Height;
  Image.Format = Format;
  Image.Size = int32_t(Stream.size());
  Image.Bits = Stream.data();
  return Image;
}

// Decodes a whole stream through DecompressBlocks into an exactly sized
// buffer, so that any overrun shows under the sanitizers.
inline std::vector<uint8_t> Decode(std::vector<uint8_t> Stream, TImageFormat Format, int Width, int Height,
                            int PixelBytes) {
  // Stream is this function's own copy, which stays alive for the whole DecompressBlocks call that
  // reads through Image.
  const TImageData Image = StreamRecord(Stream, Format, Width, Height);
  std::vector<uint8_t> Out(size_t(Width) * Height * PixelBytes);
  DecompressBlocks(Image, Out.data(), Format);
  return Out;
}

inline std::vector<uint8_t> Encode(const std::vector<uint8_t>& Pixels, TImageFormat Format, int Width, int Height) {
  const int BlockBytes = BlockFormatBytes(Format);
  // The stream is sized in whole 4x4 blocks: 5x3 pixels with 8-byte blocks gives 2 * 1 * 8 = 16
  // bytes. It is prefilled with 0xCD, so a block left unwritten does not look zeroed.
  std::vector<uint8_t> Stream(size_t((Width + 3) / 4) * ((Height + 3) / 4) * BlockBytes, 0xCD);
  TImageData Image = StreamRecord(Stream, Format, Width, Height);
  CompressBlocks(Pixels.data(), Image, Format);
  return Stream;
}

inline std::vector<uint8_t> ReadFile(const std::string& Name) {
  // A file that cannot be opened records a non-fatal failure and yields an empty vector.
  std::ifstream F(std::string(TEST_DATA_DIR) + "/" + Name, std::ios::binary);
  EXPECT_TRUE(F.good()) << Name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(F), {});
}

inline uint32_t BigEndian32(const uint8_t* P) { return uint32_t(P[0]) << 24 | P[1] << 16 | P[2] << 8 | P[3]; }

// Just enough PNG to read the 8-bit RGBA, non-interlaced reference decodes;
// returns BGRA pixels like ifA8R8G8B8.
inline std::vector<uint8_t> ReadReferencePng(const std::string& Name, int& Width, int& Height) {
  const std::vector<uint8_t> File = ReadFile(Name);
  std::vector<uint8_t> Compressed;
  Width = Height = 0;
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence the step of 12
  // + Length after the 8-byte signature. CRCs are not checked.
  for (size_t Pos = 8; Pos + 12 <= File.size();) {
    const uint32_t Length = BigEndian32(&File[Pos]);
    const std::string Type(reinterpret_cast<const char*>(&File[Pos + 4]), 4);
    const uint8_t* Data = &File[Pos + 8];
    if (Type == "IHDR") {
      Width = int(BigEndian32(Data));
      Height = int(BigEndian32(Data + 4));
      // IHDR byte 8 is the bit depth, byte 9 the colour type (6 is RGBA) and byte 12 the interlace
      // method.
      if (Data[8] != 8 || Data[9] != 6 || Data[12] != 0) {
        ADD_FAILURE() << Name << ": not an 8-bit RGBA non-interlaced PNG";
        return {};
      }
    } else if (Type == "IDAT") {
      // The data of all IDAT chunks is joined into one zlib stream.
      Compressed.insert(Compressed.end(), Data, Data + Length);
    }
    Pos += 12 + Length;
  }
  const size_t Stride = size_t(Width) * 4;
  // Every scanline starts with a filter-type byte, hence Stride + 1 per row. The inflated size
  // must match exactly.
  std::vector<uint8_t> Raw(size_t(Height) * (Stride + 1));
  uLongf RawSize = Raw.size();
  if (uncompress(Raw.data(), &RawSize, Compressed.data(), Compressed.size()) != Z_OK || RawSize != Raw.size()) {
    ADD_FAILURE() << Name << ": bad image data";
    return {};
  }
  std::vector<uint8_t> Rgba(size_t(Height) * Stride);
  for (int Y = 0; Y < Height; ++Y) {
    const uint8_t Filter = Raw[Y * (Stride + 1)];
    const uint8_t* In = &Raw[Y * (Stride + 1) + 1];
    uint8_t* Row = &Rgba[Y * Stride];
    const uint8_t* Up = Y > 0 ? Row - Stride : nullptr;
    for (size_t I = 0; I < Stride; ++I) {
      // A is the byte one pixel to the left, B the byte above and C the byte above-left; each is 0
      // outside the image. Filter 0, or any unknown value, adds nothing.
      const int A = I >= 4 ? Row[I - 4] : 0, B = Up ? Up[I] : 0, C = (I >= 4 && Up) ? Up[I - 4] : 0;
      int Predicted = 0;
      switch (Filter) {
        case 1: Predicted = A; break;
        case 2: Predicted = B; break;
        case 3: Predicted = (A + B) / 2; break;
        case 4: {
          const int P = A + B - C, PA = std::abs(P - A), PB = std::abs(P - B), PC = std::abs(P - C);
          // The predictor takes whichever of A, B and C is nearest to A + B - C, preferring A and
          // then B on ties. A 10, B 20 and C 15 give P 15 with distances 5, 5 and 0, so it picks
          // C.
          Predicted = (PA <= PB && PA <= PC) ? A : (PB <= PC ? B : C);
          break;
        }
        default: break;
      }
      Row[I] = uint8_t(In[I] + Predicted);
    }
  }
  // Swapping bytes 0 and 2 of each pixel turns RGBA into BGRA.
  for (size_t I = 0; I < Rgba.size(); I += 4) std::swap(Rgba[I], Rgba[I + 2]);
  return Rgba;
}

// The eight entries of an alpha block with endpoints A0 and A1.
inline void ExpectedAlphas(int A0, int A1, int Out[8]) {
  Out[0] = A0;
  Out[1] = A1;
  for (int I = 1; I <= 6; ++I) {
    // When A0 > A1 there are six values between the endpoints, rounded to nearest: A0 255 and A1 0
    // give (6*255+3)/7 = 219 first. Otherwise there are four values, then 0 and 255: A0 0 and A1
    // 255 give 51 first.
    if (A0 > A1)
      Out[I + 1] = ((7 - I) * A0 + I * A1 + 3) / 7;
    else
      Out[I + 1] = I <= 4 ? ((5 - I) * A0 + I * A1 + 2) / 5 : (I == 5 ? 0 : 255);
  }
}

}  // namespace
