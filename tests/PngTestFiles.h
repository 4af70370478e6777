// PNG files built chunk by chunk, and the images the PNG tests compare.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Imaging.h"

using namespace imaging;

namespace {

// Building PNG files chunk by chunk, and the images tests compare.

inline const std::filesystem::path DataDir = std::filesystem::path(TEST_DATA_DIR);

uint32_t BE32(const uint8_t* P) { return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]; }

// Appends V most significant byte first.
void PutBE32(std::vector<uint8_t>& Out, uint32_t V) {
  for (int S = 24; S >= 0; S -= 8) Out.push_back(uint8_t(V >> S));
}

struct TChunk {
  std::string Type;
  std::vector<uint8_t> Data;
};

// Chunks are split the same way as in a file: length, type, data, CRC. The data is copied out;
// signature and CRC are not checked.
inline std::vector<TChunk> Chunks(const std::vector<uint8_t>& File) {
  std::vector<TChunk> Result;
  for (size_t Pos = 8; Pos + 12 <= File.size();) {
    const uint32_t Length = BE32(&File[Pos]);
    TChunk C{std::string(reinterpret_cast<const char*>(&File[Pos + 4]), 4), {}};
    C.Data.assign(File.begin() + long(Pos + 8), File.begin() + long(Pos + 8 + Length));
    Result.push_back(std::move(C));
    Pos += 12 + Length;
  }
  return Result;
}

// Chunk types are joined by single spaces in file order, for example "IHDR IDAT IEND", so a test
// can expect the whole sequence in one string.
inline std::string ChunkTypes(const std::vector<TChunk>& C) {
  std::string S;
  for (const TChunk& X : C) S += (S.empty() ? "" : " ") + X.Type;
  return S;
}

// The CRC covers the 4 type bytes and the data but not the length, so Type must be exactly four
// characters.
inline void AddChunk(std::vector<uint8_t>& File, const std::string& Type, const std::vector<uint8_t>& Data) {
  PutBE32(File, uint32_t(Data.size()));
  File.insert(File.end(), Type.begin(), Type.end());
  File.insert(File.end(), Data.begin(), Data.end());
  uLong Crc = crc32(0, reinterpret_cast<const Bytef*>(Type.data()), 4);
  Crc = crc32(Crc, Data.data(), uInt(Data.size()));
  PutBE32(File, uint32_t(Crc));
}

// Builds the 13 IHDR bytes: width, height, bit depth, colour type, then compression and filter
// method 0 and the interlace flag.
inline std::vector<uint8_t> IHDRBytes(uint32_t W, uint32_t H, uint8_t Depth, uint8_t ColorType, uint8_t Interlace = 0) {
  std::vector<uint8_t> D;
  PutBE32(D, W);
  PutBE32(D, H);
  D.insert(D.end(), {Depth, ColorType, 0, 0, Interlace});
  return D;
}

// Compresses into a buffer of compressBound size, then shrinks it to the size compress reports.
inline std::vector<uint8_t> Zlib(const std::vector<uint8_t>& Raw) {
  uLongf Size = compressBound(uLong(Raw.size()));
  std::vector<uint8_t> Out(Size);
  compress(Out.data(), &Size, Raw.data(), uLong(Raw.size()));
  Out.resize(Size);
  return Out;
}

// A PNG from an IHDR, raw scanlines (filter bytes included) and extra chunks
// placed before the image data.
inline std::vector<uint8_t> MakePng(const std::vector<uint8_t>& IHDR, const std::vector<uint8_t>& Raw,
                             const std::vector<TChunk>& Extra = {}) {
  // Writes the PNG signature, then IHDR, any Extra chunks, one IDAT holding all of Raw, and IEND.
  std::vector<uint8_t> File{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  AddChunk(File, "IHDR", IHDR);
  for (const TChunk& C : Extra) AddChunk(File, C.Type, C.Data);
  AddChunk(File, "IDAT", Zlib(Raw));
  AddChunk(File, "IEND", {});
  return File;
}

// Owns the loaded frames and frees them on destruction. Copying is deleted so two owners never
// free the same array.
struct TImages {
  TDynImageDataArray Images;
  TImages() = default;
  TImages(const TImages&) = delete;
  ~TImages() { DisposeImageDataArray(Images); }
  TImageData& operator[](size_t I) { return Images[I]; }
};

template <class T>
inline T& Format() {
  // InitImaging runs before the lookup, so the format registry is set up whichever test comes
  // first.
  InitImaging();
  return *FileFormatByClass<T>();
}

inline bool LoadMemory(TImageFileFormat& F, std::vector<uint8_t> Bytes, TImages& Out) {
  // Bytes is a by-value copy that lives through the load, so callers can pass temporaries.
  return F.LoadFromMemory(Bytes.data(), int32_t(Bytes.size()), Out.Images);
}

inline std::vector<uint8_t> SaveMemory(TImageFileFormat& F, const TDynImageDataArray& Images) {
  // Starts with a 4 MiB buffer. Size goes in as its capacity and comes back as the bytes written,
  // and the buffer is then trimmed to that.
  std::vector<uint8_t> Buffer(1 << 22);
  int64_t Size = int64_t(Buffer.size());
  EXPECT_TRUE(F.SaveToMemory(Buffer.data(), Size, Images));
  Buffer.resize(size_t(Size));
  return Buffer;
}

// An image whose bytes count up, so misplaced bytes show.
inline TImageData Pattern(int32_t W, int32_t H, TImageFormat F, uint32_t Seed = 0) {
  TImageData Image;
  EXPECT_TRUE(AllocImageData(W, H, F, Image));
  uint8_t* P = static_cast<uint8_t*>(Image.Bits);
  for (int32_t I = 0; I < Image.Size; ++I) P[I] = uint8_t((I * 7 + Seed * 13 + I / 5) & 0xFF);
  if (Image.Palette)
    for (int I = 0; I < 256; ++I) Image.Palette[I].Color = 0xFF000000u | uint32_t(I * 0x010203);
  return Image;
}

inline bool SameBits(const TImageData& A, const TImageData& B) {
  // The short-circuit means memcmp runs only once both sizes are known to be equal.
  return A.Width == B.Width && A.Height == B.Height && A.Format == B.Format && A.Size == B.Size &&
         std::memcmp(A.Bits, B.Bits, size_t(A.Size)) == 0;
}

// 8-bit R, G, B, A of any decoded frame, 16-bit samples reduced by >> 8 (as
// the reference decoder does), fully transparent pixels zeroed.
inline std::vector<uint8_t> ToRgba(const TImageData& Image) {
  // The output is in R, G, B, A order, so formats stored B, G, R are reversed. 16-bit samples keep
  // their high byte, so 0x1234 becomes 0x12.
  const int64_t N = int64_t(Image.Width) * Image.Height;
  std::vector<uint8_t> Out(size_t(N) * 4);
  const uint8_t* B = static_cast<const uint8_t*>(Image.Bits);
  const uint16_t* W = static_cast<const uint16_t*>(Image.Bits);
  for (int64_t I = 0; I < N; ++I) {
    uint8_t R = 0, G = 0, Bl = 0, A = 255;
    switch (Image.Format) {
      case ifGray8: R = G = Bl = B[I]; break;
      case ifA8Gray8: R = G = Bl = B[2 * I], A = B[2 * I + 1]; break;
      case ifGray16: R = G = Bl = uint8_t(W[I] >> 8); break;
      case ifA16Gray16: R = G = Bl = uint8_t(W[2 * I] >> 8), A = uint8_t(W[2 * I + 1] >> 8); break;
      case ifR8G8B8: Bl = B[3 * I], G = B[3 * I + 1], R = B[3 * I + 2]; break;
      case ifA8R8G8B8: Bl = B[4 * I], G = B[4 * I + 1], R = B[4 * I + 2], A = B[4 * I + 3]; break;
      case ifR16G16B16: Bl = uint8_t(W[3 * I] >> 8), G = uint8_t(W[3 * I + 1] >> 8), R = uint8_t(W[3 * I + 2] >> 8); break;
      case ifA16R16G16B16:
        Bl = uint8_t(W[4 * I] >> 8), G = uint8_t(W[4 * I + 1] >> 8), R = uint8_t(W[4 * I + 2] >> 8);
        A = uint8_t(W[4 * I + 3] >> 8);
        break;
      case ifIndex8: {
        const TColor32Rec C = Image.Palette[B[I]];
        R = C.R, G = C.G, Bl = C.B, A = C.A;
        break;
      }
      // Any other format records a failure and returns an empty vector.
      default: ADD_FAILURE() << "unexpected format " << Image.Format; return {};
    }
    // Fully transparent pixels get colour 0, so decoders that disagree only on hidden colour still
    // compare equal.
    if (A == 0) R = G = Bl = 0;
    Out[size_t(4 * I)] = R, Out[size_t(4 * I + 1)] = G, Out[size_t(4 * I + 2)] = Bl, Out[size_t(4 * I + 3)] = A;
  }
  return Out;
}

inline uint64_t Fnv(const std::vector<uint8_t>& Data) {
  uint64_t H = 0xcbf29ce484222325ull;
  // Each byte is XORed into the 64-bit state before it is multiplied, so any change in content or
  // order almost surely changes the result.
  for (uint8_t B : Data) H = (H ^ B) * 0x100000001b3ull;
  return H;
}

}  // namespace
