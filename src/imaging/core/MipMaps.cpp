// Texture mipmaps: each level is filtered from the one above in floats
// (B, G, R, A as ifA32R32G32B32F holds them), in linear light when the
// picture is sRGB, colour carried premultiplied by (alpha + a small floor)
// so transparent texels give almost none of their colour while a wholly
// transparent area still averages its own colour. The filter is separable:
// a row pass into a buffer of the level's width, then a column pass; both
// run in bands on every core, each band writing only its own rows, so the
// levels never depend on the number of threads.
#include "MipMaps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Operations.h"
#include "Pixels.h"
#include "Threads.h"

namespace imaging {

namespace {

// Weight a transparent texel keeps: its colour still counts where all its
// neighbours are transparent too, and next to nothing beside opaque ones.
constexpr float AlphaFloor = 1.0f / 4096.0f;

float SrgbToLinear(float V) { return V <= 0.04045f ? V / 12.92f : std::pow((V + 0.055f) / 1.055f, 2.4f); }
float LinearToSrgb(float V) {
  return V <= 0.0031308f ? V * 12.92f : 1.055f * std::pow(V, 1.0f / 2.4f) - 0.055f;
}

// 8-bit sRGB values to linear light, once.
const float* SrgbTable() {
  static const std::vector<float> Table = [] {
    std::vector<float> T(256);
    for (int I = 0; I < 256; ++I) T[size_t(I)] = SrgbToLinear(float(I) / 255.0f);
    return T;
  }();
  return Table.data();
}

double BesselI0(double X) {
  double Sum = 1.0, Term = 1.0;
  for (int K = 1; K < 30; ++K) {
    Term *= (X / (2.0 * K)) * (X / (2.0 * K));
    Sum += Term;
  }
  return Sum;
}

// The filter's value at T destination texels from a destination texel's
// centre.
double FilterAt(TMipFilter Filter, double T) {
  T = std::fabs(T);
  if (Filter == mfBox) return T < 0.5 ? 1.0 : T == 0.5 ? 0.5 : 0.0;
  constexpr double Radius = 3.0, Alpha = 4.0;
  if (T >= Radius) return 0.0;
  const double Sinc = T < 1e-9 ? 1.0 : std::sin(M_PI * T) / (M_PI * T);
  const double R = T / Radius;
  return Sinc * BesselI0(Alpha * std::sqrt(1.0 - R * R)) / BesselI0(Alpha);
}

// For each destination texel of one axis, the first source texel and the
// normalised weights of the source texels from there on (edges clamped).
struct TTaps {
  int32_t Count = 0;              // taps per destination texel
  std::vector<int32_t> Index;     // Count source indices per destination texel
  std::vector<float> Weight;      // their weights, summing to 1
};

TTaps MakeTaps(int32_t Src, int32_t Dst, TMipFilter Filter) {
  TTaps T;
  const double Scale = double(Src) / double(Dst);  // source texels per destination texel
  const double Support = (Filter == mfBox ? 0.5 : 3.0) * Scale;
  T.Count = int32_t(std::ceil(2.0 * Support)) + 2;
  T.Index.resize(size_t(Dst) * size_t(T.Count));
  T.Weight.resize(T.Index.size());
  for (int32_t D = 0; D < Dst; ++D) {
    const double Centre = (D + 0.5) * Scale;
    const int32_t First = int32_t(std::floor(Centre - Support));
    double Sum = 0.0;
    std::vector<double> W(size_t(T.Count));
    for (int32_t K = 0; K < T.Count; ++K) {
      const double X = First + K + 0.5;
      if (Filter == mfBox) {
        // The overlap of source texel [X - 0.5, X + 0.5) with the
        // destination texel's footprint: exact areas for odd sizes.
        const double Lo = std::max(X - 0.5, Centre - Support), Hi = std::min(X + 0.5, Centre + Support);
        W[size_t(K)] = Hi > Lo ? Hi - Lo : 0.0;
      } else {
        W[size_t(K)] = FilterAt(Filter, (X - Centre) / Scale);
      }
      Sum += W[size_t(K)];
    }
    for (int32_t K = 0; K < T.Count; ++K) {
      T.Index[size_t(D) * T.Count + K] = std::clamp(First + K, 0, Src - 1);
      T.Weight[size_t(D) * T.Count + K] = float(W[size_t(K)] / Sum);
    }
  }
  return T;
}

// One level in floats: B, G, R, A per texel, colour premultiplied by
// (alpha + AlphaFloor) when weighted.
struct TLevel {
  int32_t Width = 0, Height = 0;
  std::vector<float> Px;
};

TLevel Downsample(const TLevel& Src, int32_t W, int32_t H, TMipFilter Filter) {
  const TTaps Across = MakeTaps(Src.Width, W, Filter), Down = MakeTaps(Src.Height, H, Filter);
  std::vector<float> Rows(size_t(W) * Src.Height * 4);
  ForRowBands(Src.Height, std::min<int32_t>(Src.Height, 4 * UsefulThreads(64)), [&](int32_t, int32_t First, int32_t End) {
    for (int32_t Y = First; Y < End; ++Y) {
      const float* In = &Src.Px[size_t(Y) * Src.Width * 4];
      float* Out = &Rows[size_t(Y) * W * 4];
      for (int32_t X = 0; X < W; ++X) {
        float Acc[4] = {0, 0, 0, 0};
        for (int32_t K = 0; K < Across.Count; ++K) {
          const float Wt = Across.Weight[size_t(X) * Across.Count + K];
          const float* P = In + size_t(Across.Index[size_t(X) * Across.Count + K]) * 4;
          for (int C = 0; C < 4; ++C) Acc[C] += Wt * P[C];
        }
        std::memcpy(Out + size_t(X) * 4, Acc, sizeof Acc);
      }
    }
  });
  TLevel L;
  L.Width = W;
  L.Height = H;
  L.Px.assign(size_t(W) * H * 4, 0.0f);
  ForRowBands(H, std::min<int32_t>(H, 4 * UsefulThreads(64)), [&](int32_t, int32_t First, int32_t End) {
    for (int32_t Y = First; Y < End; ++Y) {
      float* Out = &L.Px[size_t(Y) * W * 4];
      for (int32_t K = 0; K < Down.Count; ++K) {
        const float Wt = Down.Weight[size_t(Y) * Down.Count + K];
        if (Wt == 0.0f) continue;
        const float* In = &Rows[size_t(Down.Index[size_t(Y) * Down.Count + K]) * W * 4];
        for (int32_t I = 0; I < W * 4; ++I) Out[I] += Wt * In[I];
      }
    }
  });
  return L;
}

// The level as plain colour (un-premultiplied, clamped as the format needs,
// normals renormalised), B, G, R, A floats: what is stored.
void Finish(TLevel& L, const TMipMapSettings& S, bool Clamp) {
  const size_t N = size_t(L.Width) * L.Height;
  for (size_t I = 0; I < N; ++I) {
    float* P = &L.Px[4 * I];
    if (Clamp) P[3] = std::clamp(P[3], 0.0f, 1.0f);
    if (S.AlphaWeighted) {
      const float Inv = 1.0f / (P[3] + AlphaFloor);
      for (int C = 0; C < 3; ++C) P[C] *= Inv;
    }
    if (Clamp)
      for (int C = 0; C < 3; ++C) P[C] = std::clamp(P[C], 0.0f, 1.0f);
    if (S.NormalMap) {
      float V[3], Len = 0.0f;
      for (int C = 0; C < 3; ++C) {
        V[C] = 2.0f * P[C] - 1.0f;
        Len += V[C] * V[C];
      }
      if (Len > 1e-12f) {
        const float Inv = 1.0f / std::sqrt(Len);
        for (int C = 0; C < 3; ++C) P[C] = 0.5f * V[C] * Inv + 0.5f;
      }
    }
  }
}

// Back to the carried form (premultiplied) after Finish.
void Carry(TLevel& L, const TMipMapSettings& S) {
  if (!S.AlphaWeighted) return;
  const size_t N = size_t(L.Width) * L.Height;
  for (size_t I = 0; I < N; ++I) {
    float* P = &L.Px[4 * I];
    for (int C = 0; C < 3; ++C) P[C] *= P[3] + AlphaFloor;
  }
}

double CoverageOf(const float* Alpha, size_t Count, float Scale, float Reference) {
  size_t Above = 0;
  // As stored: rounded to 8 bits.
  for (size_t I = 0; I < Count; ++I) Above += std::floor(std::min(1.0f, Alpha[4 * I] * Scale) * 255.0f + 0.5f) > Reference;
  return Count ? double(Above) / double(Count) : 0.0;
}

// The finished level as an image of Format: 8-bit pictures rounded to
// nearest (the catalogue's float conversion truncates).
void Store(const TLevel& L, const TMipMapSettings& S, float AlphaScale, bool Bytes, TImageFormat Format,
           TImageData& Out) {
  const size_t N = size_t(L.Width) * L.Height;
  const float* Lin = L.Px.data();
  if (Bytes) {
    AllocImageData(L.Width, L.Height, ifA8R8G8B8, Out);
    uint8_t* D = static_cast<uint8_t*>(Out.Bits);
    for (size_t I = 0; I < N; ++I) {
      for (int C = 0; C < 4; ++C) {
        float V = Lin[4 * I + C];
        if (C == 3) V = std::min(1.0f, V * AlphaScale);
        else if (S.Srgb) V = LinearToSrgb(std::max(0.0f, V));
        D[4 * I + C] = uint8_t(std::clamp(V * 255.0f + 0.5f, 0.0f, 255.0f));
      }
    }
  } else {
    AllocImageData(L.Width, L.Height, ifA32R32G32B32F, Out);
    float* D = static_cast<float*>(Out.Bits);
    for (size_t I = 0; I < N; ++I)
      for (int C = 0; C < 4; ++C) {
        float V = Lin[4 * I + C];
        if (C == 3 && AlphaScale != 1.0f) V = std::min(1.0f, V * AlphaScale);
        else if (C < 3 && S.Srgb) V = V < 0.0f ? V : LinearToSrgb(V);
        D[4 * I + C] = V;
      }
  }
  ConvertImageData(Out, Format);
}

}  // namespace

double AlphaCoverage(const TImageData& Image, int32_t Reference) {
  const int64_t N = int64_t(Image.Width) * Image.Height;
  if (Image.Format != ifA8R8G8B8 || N == 0) return 0.0;
  const uint8_t* P = static_cast<const uint8_t*>(Image.Bits);
  int64_t Above = 0;
  for (int64_t I = 0; I < N; ++I) Above += P[4 * I + 3] > Reference;
  return double(Above) / double(N);
}

bool BuildMipMapChain(TDynImageDataArray& Images, const TMipMapSettings& Settings, int32_t Levels) {
  if (Images.empty() || !IsImageDataValid(Images[0])) return false;
  const TImageFormat TopFormat = Images[0].Format;
  const int32_t Available = MipMapLevelCount(ImageVisibleWidth(Images[0]), ImageVisibleHeight(Images[0]));
  const int32_t Count = Levels > 0 ? std::min(Levels, Available) : Available;
  for (size_t I = 1; I < Images.size(); ++I) DisposeImageData(Images[I]);
  Images.resize(1);
  try {
    const TImageFormatInfo& Info = *GetFormatInfo(TopFormat);
    // Pictures of up to 8 bits a channel are filtered from and stored as
    // bytes; deeper ones as floats, unclamped when they are floats.
    const bool Bytes = !Info.IsFloatingPoint && (Info.IsSpecial || Info.IsIndexed || Info.BytesPerPixel <= 4);
    const bool Clamp = !Info.IsFloatingPoint;
    TLevel Top;
    {
      TImageDataOwner Plain;
      ConvertImageDataTo(Images[0], Bytes ? ifA8R8G8B8 : ifA32R32G32B32F, Plain.Get());
      const TImageData& P = Plain.Get();
      Top.Width = ImageVisibleWidth(P);
      Top.Height = ImageVisibleHeight(P);
      Top.Px.resize(size_t(Top.Width) * Top.Height * 4);
      const float* Lin = SrgbTable();
      for (int32_t Y = 0; Y < Top.Height; ++Y)
        for (int32_t X = 0; X < Top.Width; ++X) {
          float* D = &Top.Px[(size_t(Y) * Top.Width + X) * 4];
          const size_t K = size_t(Y) * P.Width + X;
          for (int C = 0; C < 4; ++C) {
            if (Bytes) {
              const uint8_t V = static_cast<const uint8_t*>(P.Bits)[4 * K + C];
              D[C] = C < 3 && Settings.Srgb ? Lin[V] : float(V) / 255.0f;
            } else {
              const float V = static_cast<const float*>(P.Bits)[4 * K + C];
              D[C] = C < 3 && Settings.Srgb && V > 0.0f ? SrgbToLinear(V) : V;
            }
          }
        }
    }
    const bool Coverage = Settings.AlphaCoverage >= 0 && Info.HasAlphaChannel;
    const float Reference = float(std::min(Settings.AlphaCoverage, 255));
    const double Wanted = Coverage ? CoverageOf(&Top.Px[3], Top.Px.size() / 4, 1.0f, Reference) : 0.0;
    Carry(Top, Settings);
    TLevel Above = std::move(Top);
    for (int32_t L = 1; L < Count; ++L) {
      const int32_t W = std::max(1, Above.Width / 2), H = std::max(1, Above.Height / 2);
      TLevel Level = Downsample(Above, W, H, Settings.Filter);
      Finish(Level, Settings, Clamp);
      float Scale = 1.0f;
      if (Coverage) {
        // The alpha scale whose coverage comes nearest the first level's,
        // by bisection (coverage grows with the scale).
        float Lo = 0.0f, Hi = 4.0f;
        for (int Step = 0; Step < 20; ++Step) {
          const float Mid = 0.5f * (Lo + Hi);
          if (CoverageOf(&Level.Px[3], size_t(W) * H, Mid, Reference) < Wanted)
            Lo = Mid;
          else
            Hi = Mid;
        }
        const double CLo = CoverageOf(&Level.Px[3], size_t(W) * H, Lo, Reference);
        const double CHi = CoverageOf(&Level.Px[3], size_t(W) * H, Hi, Reference);
        Scale = std::fabs(CLo - Wanted) <= std::fabs(CHi - Wanted) ? Lo : Hi;
      }
      TImageDataOwner Out;
      Store(Level, Settings, Scale, Bytes, TopFormat, Out.Get());
      Images.push_back(Out.Release());
      Carry(Level, Settings);
      Above = std::move(Level);
    }
  } catch (...) {
    for (size_t I = 1; I < Images.size(); ++I) DisposeImageData(Images[I]);
    Images.resize(1);
    RethrowImageError("Error while building mipmaps.  %s", {DescribeImageData(Images[0])});
  }
  return true;
}

}  // namespace imaging
