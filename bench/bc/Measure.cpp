// The measuring instrument of the block encoders' benchmark (bench/bc_bench.py).
//
// usage:
//   tavisker-bc-measure compare REFERENCE DECODED
//       Both pictures loaded by the library (DDS of any block format
//       included, first image only) and compared: prints one line
//       "rgb_premul=DB alpha=DB rgba=DB hdr=DB" (PSNR in dB; 999 where
//       the pictures are equal; hdr for float pictures only, -1 otherwise).
//       rgb_premul is the PSNR of red, green and blue multiplied by alpha,
//       what a blended texture shows; alpha the PSNR of alpha alone.
//   tavisker-bc-measure encode FORMAT LEVEL PICTURE [REPEAT]
//       Encodes the picture's first image in-process (BC7, BC6H, BC6H_SF16,
//       BC1) REPEAT times and prints the best encoding time per run and the
//       figures of `compare` for the result: the encoder kernel alone, without
//       file input and output.
//
// HDR pictures are compared tone-mapped: each channel x (clamped at 0) maps
// to 255 (x / (1 + x))^(1/2.2), the PSNR taken over those values.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Imaging.h"
#include "Pixels.h"

using namespace imaging;

namespace {

struct TFigures {
  double RgbPremul = 0, Alpha = 0, Rgba = 0, Hdr = -1;
};

double Psnr(double SquaredError, double Samples, double Peak) {
  if (SquaredError <= 0.0) return 999.0;
  return 10.0 * std::log10(Peak * Peak * Samples / SquaredError);
}

bool LoadFirst(const std::string& Name, TImageData& Image) {
  TDynImageDataArray Images;
  if (!LoadImageArrayFromFile(Name, Images) || Images.empty()) return false;
  Image = Images[0];
  for (size_t I = 1; I < Images.size(); ++I) DisposeImageData(Images[I]);
  return true;
}

float ToneMap(float X) {
  if (!(X > 0.0f)) return 0.0f;
  return 255.0f * std::pow(X / (1.0f + X), 1.0f / 2.2f);
}

TFigures Compare(const TImageData& A, const TImageData& B) {
  TFigures F;
  TImageData X = {}, Y = {};
  ConvertImageDataTo(A, ifA8R8G8B8, X);
  ConvertImageDataTo(B, ifA8R8G8B8, Y);
  const int64_t N = int64_t(X.Width) * X.Height;
  double Premul = 0, Alpha = 0, All = 0;
  const uint8_t* P = static_cast<const uint8_t*>(X.Bits);
  const uint8_t* Q = static_cast<const uint8_t*>(Y.Bits);
  for (int64_t I = 0; I < N; ++I, P += 4, Q += 4) {
    for (int C = 0; C < 3; ++C) {
      const double D = P[C] * P[3] / 255.0 - Q[C] * Q[3] / 255.0;
      Premul += D * D;
      All += double(P[C] - Q[C]) * (P[C] - Q[C]);
    }
    Alpha += double(P[3] - Q[3]) * (P[3] - Q[3]);
    All += double(P[3] - Q[3]) * (P[3] - Q[3]);
  }
  F.RgbPremul = Psnr(Premul, 3.0 * N, 255);
  F.Alpha = Psnr(Alpha, N, 255);
  F.Rgba = Psnr(All, 4.0 * N, 255);
  DisposeImageData(X);
  DisposeImageData(Y);
  if (GetFormatInfo(A.Format)->IsFloatingPoint) {
    ConvertImageDataTo(A, ifA32B32G32R32F, X);
    ConvertImageDataTo(B, ifA32B32G32R32F, Y);
    const float* S = static_cast<const float*>(X.Bits);
    const float* T = static_cast<const float*>(Y.Bits);
    double Hdr = 0;
    for (int64_t I = 0; I < N; ++I, S += 4, T += 4)
      for (int C = 0; C < 3; ++C) {
        const double D = ToneMap(S[C]) - ToneMap(T[C]);
        Hdr += D * D;
      }
    F.Hdr = Psnr(Hdr, 3.0 * N, 255);
    DisposeImageData(X);
    DisposeImageData(Y);
  }
  return F;
}

void Print(const TFigures& F) {
  std::printf("rgb_premul=%.4f alpha=%.4f rgba=%.4f hdr=%.4f\n", F.RgbPremul, F.Alpha, F.Rgba, F.Hdr);
}

int Encode(const std::string& Format, const std::string& Level, const std::string& Name, int Repeat) {
  TImageData Source = {};
  if (!LoadFirst(Name, Source)) return 1;
  const TBptcQuality Quality = Level == "fast" ? bqFast : Level == "best" ? bqBest : bqNormal;
  const bool Hdr = Format.rfind("BC6H", 0) == 0;
  TImageData Input = {};
  ConvertImageDataTo(Source, Hdr ? ifA16B16G16R16F : ifA8R8G8B8, Input);
  const int32_t W = Input.Width, H = Input.Height;
  std::vector<uint8_t> Blocks(size_t((W + 3) / 4) * ((H + 3) / 4) * (Format == "BC1" ? 8 : 16));
  TImageData Output = {};
  AllocImageData(W, H, Hdr ? ifA16B16G16R16F : ifA8R8G8B8, Output);
  double BestSeconds = 1e30;
  for (int R = 0; R < Repeat; ++R) {
    const auto Start = std::chrono::steady_clock::now();
    if (Format == "BC7") {
      EncodeBC7Image(static_cast<const uint8_t*>(Input.Bits), W, H, Blocks.data(), Quality);
    } else if (Hdr) {
      EncodeBC6HImage(static_cast<const uint8_t*>(Input.Bits), W, H, Blocks.data(), Format == "BC6H_SF16",
                      Quality);
    } else if (Format == "BC1") {
      TImageData Block = {};
      ConvertImageDataTo(Input, ifDXT1, Block);
      std::memcpy(Blocks.data(), Block.Bits, Blocks.size());
      DisposeImageData(Block);
    }
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    if (Seconds < BestSeconds) BestSeconds = Seconds;
  }
  if (Format == "BC7") {
    DecodeBC7Image(Blocks.data(), static_cast<uint8_t*>(Output.Bits), W, H);
  } else if (Hdr) {
    DecodeBC6HImage(Blocks.data(), static_cast<uint8_t*>(Output.Bits), W, H, Format == "BC6H_SF16");
  } else {
    TImageData Block = {};
    AllocImageData(W, H, ifDXT1, Block);
    std::memcpy(Block.Bits, Blocks.data(), Blocks.size());
    DisposeImageData(Output);
    ConvertImageDataTo(Block, ifA8R8G8B8, Output);
    DisposeImageData(Block);
  }
  std::printf("seconds=%.6f mpixels_per_second=%.3f ", BestSeconds, double(W) * H / BestSeconds / 1e6);
  Print(Compare(Input, Output));
  DisposeImageData(Source);
  DisposeImageData(Input);
  DisposeImageData(Output);
  return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
  InitImaging();
  const std::vector<std::string> Args(Argv + 1, Argv + Argc);
  try {
    if (Args.size() == 3 && Args[0] == "compare") {
      TImageData A = {}, B = {};
      if (!LoadFirst(Args[1], A) || !LoadFirst(Args[2], B)) return 1;
      if (ImageVisibleWidth(A) != ImageVisibleWidth(B) || ImageVisibleHeight(A) != ImageVisibleHeight(B)) {
        std::fprintf(stderr, "the pictures differ in size\n");
        return 1;
      }
      Print(Compare(A, B));
      return 0;
    }
    if ((Args.size() == 4 || Args.size() == 5) && Args[0] == "encode")
      return Encode(Args[1], Args[2], Args[3], Args.size() == 5 ? std::stoi(Args[4]) : 1);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 1;
  }
  std::fprintf(stderr, "usage: tavisker-bc-measure compare REF DECODED | encode FORMAT LEVEL PICTURE [REPEAT]\n");
  return 2;
}
