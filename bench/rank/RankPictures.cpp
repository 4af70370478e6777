/*
 * Generates synthetic pictures and writes them as DDS textures with full mip chains, for the
 * ranking benchmark to break and restore. A small xorshift generator seeds value-noise lattices;
 * TFractal sums their octaves, and the painters (signs, normals, noise, stripes, scenes, bricks,
 * flipbooks and others) feed that noise through Paint, which calls a colour function once per
 * pixel. MakeDdsFile halves each level with a box filter down to 1x1, writes a 128-byte DDS header
 * and appends every level encoded through the imaging library. GeneratedTextures runs a fixed
 * recipe list, sets the header's size field on every other texture, and marks as ambiguous the
 * recipes whose names begin with a listed prefix. Scaled exposes the library's bicubic resize.
 */
#include "RankPictures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

using namespace imaging;

namespace {

constexpr double Pi = 3.14159265358979323846;

// Xorshift generator; Next returns the upper 32 bits of the 64-bit state after three shift-xor
// steps.
struct TRandom {
  uint64_t State;
  explicit TRandom(uint64_t Seed) : State(Seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t Next() {
    State ^= State << 13;
    State ^= State >> 7;
    State ^= State << 17;
    return uint32_t(State >> 32);
  }
  // Dividing by 2^32 keeps the result in [0, 1): the largest draw, 4294967295, gives just under 1.
  double Unit() { return Next() * (1.0 / 4294967296.0); }
};

uint32_t Byte(double V) { return uint32_t(std::clamp(std::lround(V), 0l, 255l)); }

// Alpha sits in the top byte, then red, green, blue: the A8R8G8B8 layout that Encode copies
// straight into the image.
uint32_t Argb(double A, double R, double G, double B) {
  return Byte(A) << 24 | Byte(R) << 16 | Byte(G) << 8 | Byte(B);
}

TPicture Blank(int32_t W, int32_t H) { return {W, H, std::vector<uint32_t>(size_t(W) * size_t(H), 0)}; }

// Rows are scanned top to bottom and pixels left to right, and Colour is called exactly once per
// pixel in that order; Noise draws from one shared generator, so its picture depends on this
// order.
template <typename F>
TPicture Paint(int32_t W, int32_t H, F&& Colour) {
  TPicture P = Blank(W, H);
  for (int32_t Y = 0; Y < H; ++Y)
    for (int32_t X = 0; X < W; ++X) P.Pixels[size_t(Y) * size_t(W) + size_t(X)] = Colour(X, Y);
  return P;
}

// Smooth value noise on a lattice of Cell pixels; Wrap makes it tile across
// the picture's edges, as game materials do.
struct TValueNoise {
  int32_t Across, Down;
  double Cell;
  std::vector<double> Lattice;
  // Cells across and down are rounded and kept at least 1: W=256 with CellSize 64 gives 4; W=32
  // with CellSize 64 rounds 0.5 up to 1.
  TValueNoise(int32_t W, int32_t H, double CellSize, uint64_t Seed)
      : Across(std::max(1, int32_t(std::lround(W / CellSize)))),
        Down(std::max(1, int32_t(std::lround(H / CellSize)))),
        Cell(CellSize) {
    TRandom R(Seed);
    Lattice.resize(size_t(Across) * size_t(Down));
    for (double& V : Lattice) V = R.Unit();
  }
  // Bilinear mix of the four surrounding lattice values, with each fraction first eased by
  // smoothstep so the slope is zero at lattice points; every result is a weighted average of
  // values in [0, 1).
  double At(double X, double Y) const {
    const double U = X / Cell, V = Y / Cell;
    const int32_t X0 = int32_t(std::floor(U)), Y0 = int32_t(std::floor(V));
    double Fx = U - X0, Fy = V - Y0;
    // Smoothstep: a fraction of 0.25 becomes 0.0625 * 2.5 = 0.15625.
    Fx = Fx * Fx * (3 - 2 * Fx);
    Fy = Fy * Fy * (3 - 2 * Fy);
    auto L = [&](int32_t I, int32_t J) {
      // Wraps lattice indices, negative ones included: I = -1 with Across = 4 gives ((-1 % 4) + 4)
      // % 4 = 3. BumpNormals samples X - 1 at X = 0 and relies on this.
      I = ((I % Across) + Across) % Across;
      J = ((J % Down) + Down) % Down;
      return Lattice[size_t(J) * size_t(Across) + size_t(I)];
    };
    const double Top = L(X0, Y0) * (1 - Fx) + L(X0 + 1, Y0) * Fx;
    const double Bottom = L(X0, Y0 + 1) * (1 - Fx) + L(X0 + 1, Y0 + 1) * Fx;
    return Top * (1 - Fy) + Bottom * Fy;
  }
};

// Octaves of value noise, 0..1 roughly.
struct TFractal {
  std::vector<TValueNoise> Octaves;
  // Each octave halves the cell and gets its own seed, Seed * 31 + I; the loop stops early once
  // the cell would fall below one pixel. Cell 64 with Count 4 gives 64, 32, 16 and 8.
  TFractal(int32_t W, int32_t H, double Cell, int Count, uint64_t Seed) {
    for (int I = 0; I < Count && Cell >= 1; ++I, Cell /= 2)
      Octaves.emplace_back(W, H, Cell, Seed * 31 + uint64_t(I));
  }
  // Octave weights 1, 0.5, 0.25 and so on are divided by their sum, so the result stays a weighted
  // average in [0, 1). With no octaves it is 0.
  double At(double X, double Y) const {
    double Sum = 0, Weight = 0, Amp = 1;
    for (const TValueNoise& N : Octaves) {
      Sum += Amp * N.At(X, Y);
      Weight += Amp;
      Amp *= 0.5;
    }
    return Weight > 0 ? Sum / Weight : 0;
  }
};

// A wooden board with a line of glyphs and a frame, as shop signs are: the
// grain runs along the board, so the picture is far smoother along its rows
// than down them; hard-edged text along the long side.
TPicture Sign(int32_t W, int32_t H, uint64_t Seed, int32_t MaxGlyphs = 1000) {
  TRandom R(Seed);
  const TFractal Warp(W, H, std::max(8, W / 2), 2, Seed + 5);
  // The frame is at least 2 pixels. Glyphs are 5 by 7 bit grids, half the board's height tall and
  // 5/7 of that wide.
  const int32_t Border = std::max(2, H / 20);
  const int32_t GlyphH = H * 5 / 10, GlyphW = GlyphH * 5 / 7;
  // Fits glyphs with quarter-width gaps inside four border widths, capped by MaxGlyphs. For
  // 256x64: Border 3, GlyphH 32, GlyphW 22, step 27, Count (256 - 12) / 27 = 9.
  const int32_t Count = std::min(MaxGlyphs, (W - 4 * Border) / (GlyphW + GlyphW / 4));
  // At least one entry, so the vector is never empty even when MaxGlyphs is 0.
  std::vector<uint64_t> Glyphs(size_t(std::max(Count, 1)));
  // Each glyph gets 64 random bits; Bit below reads only bits 0 to 34.
  for (uint64_t& G : Glyphs) G = uint64_t(R.Next()) << 32 | R.Next();
  // Centres the line of glyphs: for 256x64, Left = (256 - 9 * 27) / 2 = 6 and Top = (64 - 32) / 2
  // = 16.
  const int32_t Left = (W - Count * (GlyphW + GlyphW / 4)) / 2, Top = (H - GlyphH) / 2;
  return Paint(W, H, [&](int32_t X, int32_t Y) {
    if (X < Border || Y < Border || X >= W - Border || Y >= H - Border) return Argb(255, 60, 40, 25);
    // Planks along the board, each rounded (lighter in its middle), with
    // long streaks of grain and a dark seam between them.
    const int32_t Plank = std::max(8, H / 3), InPlank = Y % Plank;
    if (InPlank < 2) return Argb(255, 50, 30, 20);
    // Rises from 0 at the seam to 1 mid-plank and falls back, which lightens each plank's middle.
    const double Round = std::sin(Pi * (InPlank - 1) / (Plank - 1));
    // The grain repeats every 3 rows down the board; the warp only shifts its phase by up to 2
    // rows, so neighbouring pixels along a row stay close in colour.
    const double Grain = 0.5 + 0.5 * std::sin((Y + 2 * Warp.At(X, Y)) * 2 * Pi / 3);
    const double Shade = 90 + 70 * Round + 15 * Grain;
    const int32_t GX = X - Left, GY = Y - Top;
    if (GX >= 0 && GY >= 0 && GY < GlyphH && GX < Count * (GlyphW + GlyphW / 4)) {
      const int32_t Index = GX / (GlyphW + GlyphW / 4), InX = GX % (GlyphW + GlyphW / 4);
      if (InX < GlyphW) {
        // Maps the glyph cell onto a 5-column, 7-row grid; Bit runs from 0 to 34.
        const int Bit = (InX * 5 / GlyphW) + 5 * (GY * 7 / GlyphH);
        if ((Glyphs[size_t(Index)] >> Bit) & 1) return Argb(255, 245, 230, 190);
      }
    }
    return Argb(255, Shade, Shade * 0.6, Shade * 0.3);
  });
}

// Red depends only on X and green only on Y, each a sine with the given period in pixels, so the
// picture repeats exactly every period.
TPicture SineNormals(int32_t W, int32_t H, double PeriodX, double PeriodY) {
  return Paint(W, H, [&](int32_t X, int32_t Y) {
    return Argb(255, 128 + 127 * std::sin(2 * Pi * X / PeriodX), 128 + 127 * std::sin(2 * Pi * Y / PeriodY), 255);
  });
}

// Normals of a bumpy height field, x and y in red and green, z in blue.
TPicture BumpNormals(int32_t W, int32_t H, double Cell, uint64_t Seed) {
  const TFractal Height(W, H, Cell, 4, Seed);
  return Paint(W, H, [&](int32_t X, int32_t Y) {
    // Central differences of the height field, scaled by 6 to steepen the bumps; X - 1 and Y - 1
    // at the edges wrap through the lattice.
    const double Dx = (Height.At(X + 1, Y) - Height.At(X - 1, Y)) * 6,
                 Dy = (Height.At(X, Y + 1) - Height.At(X, Y - 1)) * 6;
    // Normalising by the length keeps each component within -1..1 before it is mapped around 128.
    const double Len = std::sqrt(Dx * Dx + Dy * Dy + 1);
    return Argb(255, 128 - 127 * Dx / Len, 128 - 127 * Dy / Len, 128 + 127 / Len);
  });
}

TPicture Noise(int32_t W, int32_t H, uint64_t Seed) {
  TRandom R(Seed);
  // Alpha is forced to 255 so only the colour bytes are random.
  return Paint(W, H, [&](int32_t, int32_t) { return R.Next() | 0xFF000000u; });
}

TPicture Flat(int32_t W, int32_t H, uint32_t Colour) {
  return Paint(W, H, [&](int32_t, int32_t) { return Colour; });
}

TPicture Stripes(int32_t W, int32_t H, int32_t Period, int Direction) {
  return Paint(W, H, [&](int32_t X, int32_t Y) {
    // Direction 0 bands along X, 1 along Y, any other value along X + Y. Each colour fills half a
    // period: Period 16 gives 8-pixel bands.
    const int32_t T = Direction == 0 ? X : Direction == 1 ? Y : X + Y;
    return (T / (Period / 2)) % 2 ? Argb(255, 220, 200, 40) : Argb(255, 30, 30, 60);
  });
}

TPicture Checker(int32_t W, int32_t H, int32_t Cell) {
  return Paint(W, H, [&](int32_t X, int32_t Y) {
    return ((X / Cell + Y / Cell) & 1) ? Argb(255, 200, 200, 200) : Argb(255, 90, 60, 40);
  });
}

// A landscape: sky ramp, a sun, rolling hills with grass noise.
TPicture Scene(int32_t W, int32_t H, uint64_t Seed) {
  // Ridge is a single row tall and is only sampled at Y = 0, giving one horizon height per column.
  const TFractal Grass(W, H, std::max(4, W / 16), 4, Seed);
  const TFractal Ridge(W, 1, std::max(8, W / 4), 3, Seed + 7);
  TRandom R(Seed);
  const double SunX = W * (0.2 + 0.6 * R.Unit()), SunY = H * 0.25, SunR = std::max(3.0, H * 0.1);
  return Paint(W, H, [&](int32_t X, int32_t Y) {
    // The horizon lies between 0.45 and 0.70 of the height, since the fractal is below 1.
    const double Horizon = H * (0.45 + 0.25 * Ridge.At(X, 0));
    if (Y > Horizon) {
      const double G = Grass.At(X, Y);
      return Argb(255, 40 + 80 * G, 90 + 120 * G * (1 - 0.3 * Y / H), 30 + 40 * G);
    }
    const double Dx = X - SunX, Dy = Y - SunY;
    if (Dx * Dx + Dy * Dy < SunR * SunR) return Argb(255, 255, 240, 180);
    return Argb(255, 90 + 80 * Y / H, 140 + 70 * Y / H, 230);
  });
}

TPicture Clouds(int32_t W, int32_t H, uint64_t Seed) {
  // Six octaves starting at half the smaller side, and at least 8 pixels.
  const TFractal F(W, H, std::max(8, std::min(W, H) / 2), 6, Seed);
  return Paint(W, H, [&](int32_t X, int32_t Y) {
    const double V = F.At(X, Y);
    return Argb(255, 120 + 135 * V, 130 + 125 * V, 200 + 55 * V);
  });
}

// Bricks with mortar lines, each brick its own tone: a tiling material whose
// structure repeats though its pixels do not.
TPicture Bricks(int32_t W, int32_t H, int32_t BrickW, int32_t BrickH, uint64_t Seed) {
  const TFractal Grain(W, H, 8, 3, Seed);
  // Two spare columns and rows of tones beyond W / BrickW and H / BrickH; indexing below uses the
  // same row stride.
  std::vector<double> Tone(size_t((W / BrickW + 2) * (H / BrickH + 2)));
  TRandom R(Seed);
  for (double& T : Tone) T = 0.8 + 0.4 * R.Unit();
  return Paint(W, H, [&](int32_t X, int32_t Y) {
    // Odd rows shift by half a brick; the shift wraps modulo W before picking the column.
    const int32_t Row = Y / BrickH, Shift = (Row & 1) * BrickW / 2;
    const int32_t Col = ((X + Shift) % W) / BrickW;
    const int32_t InX = (X + Shift) % BrickW, InY = Y % BrickH;
    const double G = Grain.At(X, Y);
    // The first 3 pixels of each brick, across and down, are mortar.
    if (InX < 3 || InY < 3) return Argb(255, 150 + 40 * G, 145 + 40 * G, 135 + 40 * G);
    const double T = Tone[size_t(Row * (W / BrickW + 2) + Col)];
    return Argb(255, (140 + 60 * G) * T, (60 + 30 * G) * T, (40 + 20 * G) * T);
  });
}

// Leaves on nothing: alpha 0 and black between them, as cut-out foliage is
// stored.
TPicture CutOut(int32_t W, int32_t H, uint64_t Seed) {
  TRandom R(Seed);
  struct TLeaf {
    double X, Y, Rx, Ry, Angle, Green;
  };
  // One leaf per 2500 pixels, at least 4: 256x256 gives 26.
  std::vector<TLeaf> Leaves(size_t(std::max(4, W * H / 2500)));
  for (TLeaf& L : Leaves)
    L = {R.Unit() * W, R.Unit() * H, 4 + R.Unit() * W / 10, 2 + R.Unit() * H / 20, R.Unit() * Pi, R.Unit()};
  return Paint(W, H, [&](int32_t X, int32_t Y) {
    // The first leaf whose ellipse holds the pixel gives its colour; pixels outside every leaf
    // stay transparent black.
    for (const TLeaf& L : Leaves) {
      const double Dx = X - L.X, Dy = Y - L.Y;
      const double U = Dx * std::cos(L.Angle) + Dy * std::sin(L.Angle),
                   V = -Dx * std::sin(L.Angle) + Dy * std::cos(L.Angle);
      const double D = U * U / (L.Rx * L.Rx) + V * V / (L.Ry * L.Ry);
      if (D < 1) return Argb(255, 40 + 40 * L.Green, 100 + 100 * L.Green * (1 - D * 0.5), 30);
    }
    return 0u;
  });
}

// Glyphs in a grid of cells, white with alpha on transparent black: a font
// atlas.
TPicture FontAtlas(int32_t W, int32_t H, int32_t Cell, uint64_t Seed) {
  TRandom R(Seed);
  std::vector<uint64_t> Glyphs(size_t((W / Cell) * (H / Cell)));
  for (uint64_t& G : Glyphs) G = uint64_t(R.Next()) << 32 | R.Next();
  return Paint(W, H, [&](int32_t X, int32_t Y) {
    const int32_t InX = X % Cell, InY = Y % Cell, Margin = Cell / 5;
    // Margin is a fifth of the cell: with Cell 16 it is 3, leaving a 10-pixel glyph area.
    if (InX < Margin || InY < Margin || InX >= Cell - Margin || InY >= Cell - Margin) return 0u;
    const int Bit = ((InX - Margin) * 5 / (Cell - 2 * Margin)) + 5 * ((InY - Margin) * 7 / (Cell - 2 * Margin));
    return ((Glyphs[size_t((Y / Cell) * (W / Cell) + X / Cell)] >> Bit) & 1) ? 0xFFFFFFFFu : 0u;
  });
}

// A lookup ramp: colour along one axis only.
TPicture Ramp(int32_t W, int32_t H, bool AlongWidth) {
  return Paint(W, H, [&](int32_t X, int32_t Y) {
    // T runs from 0 at the first column or row to 1 at the last: X = 255 of 256 gives 1.
    const double T = AlongWidth ? double(X) / (W - 1) : double(Y) / (H - 1);
    return Argb(255, 255 * T, 255 * T * T, 255 * (1 - T));
  });
}

// Wood grain running down the picture.
TPicture Wood(int32_t W, int32_t H, uint64_t Seed) {
  const TFractal Warp(W, H, std::max(8, W / 4), 3, Seed);
  return Paint(W, H, [&](int32_t X, int32_t Y) {
    // Rings repeat every 12 pixels across X; the warp displaces them by up to 30 pixels so they
    // wander down the picture.
    const double Ring = std::sin((X + 30 * Warp.At(X, Y)) * 2 * Pi / 12);
    const double V = 0.5 + 0.5 * Ring;
    return Argb(255, 120 + 60 * V, 70 + 40 * V, 30 + 20 * V);
  });
}

// Frames of an animation side by side, as flipbooks and sprite sheets hold
// them: a puff of smoke that grows and drifts from frame to frame, so
// neighbouring frames are alike but never equal.
TPicture Flipbook(int32_t W, int32_t H, int32_t Frame, uint64_t Seed) {
  // The smoke lattice covers 4 frames per side, and its cells are a quarter of a frame.
  const TFractal Smoke(4 * Frame, 4 * Frame, Frame / 4.0, 4, Seed);
  const int32_t PerRow = W / Frame;
  return Paint(W, H, [&](int32_t X, int32_t Y) {
    const int32_t Index = (Y / Frame) * PerRow + X / Frame;
    // T grows from 0 over the frames in reading order: 512x128 with 128-pixel frames gives 4
    // frames and T = 0, 0.25, 0.5, 0.75.
    const double T = double(Index) / double(PerRow * (H / Frame));
    const double U = X % Frame - Frame / 2.0, V = Y % Frame - Frame / 2.0;
    const double Radius = Frame * (0.2 + 0.25 * T);
    const double Fade = std::max(0.0, 1 - std::sqrt(U * U + V * V) / Radius);
    // Each frame samples the noise further along (6 pixels across and 3 down per frame), so frames
    // differ even where the puff is the same size.
    const double N = Smoke.At(X % Frame + 6 * Index, Y % Frame + 3 * Index);
    const double A = std::min(1.0, Fade * (0.6 + 0.8 * N));
    return Argb(255 * A, 200 - 80 * T + 40 * N, 180 - 100 * T + 30 * N, 160 - 100 * T + 20 * N);
  });
}

// Frames cut from one detailed picture, each two pixels further along: a
// slow pan, where neighbouring frames differ less than neighbouring rows.
TPicture Pan(const TPicture& Source, int32_t W, int32_t H, int32_t Frame) {
  const int32_t PerRow = W / Frame;
  return Paint(W, H, [&](int32_t X, int32_t Y) {
    const int32_t Index = (Y / Frame) * PerRow + X / Frame;
    // Frame Index samples the source 2 * Index pixels further along, wrapping around its width and
    // height.
    const int32_t SX = (X % Frame + 2 * Index) % Source.Width, SY = (Y % Frame) % Source.Height;
    return Source.Pixels[size_t(SY) * size_t(Source.Width) + size_t(SX)];
  });
}

TPicture Tiled(const TPicture& Tile, int32_t W, int32_t H) {
  return Paint(W, H, [&](int32_t X, int32_t Y) {
    return Tile.Pixels[size_t(Y % Tile.Height) * size_t(Tile.Width) + size_t(X % Tile.Width)];
  });
}

// Soft light: a lightmap's broad gradients and a few blurred spots.
TPicture LightMap(int32_t W, int32_t H, uint64_t Seed) {
  TRandom R(Seed);
  double Spots[6][3];
  // Six spots, each centred at random with a spread of 5% to 25% of the smaller side.
  for (auto& S : Spots) S[0] = R.Unit() * W, S[1] = R.Unit() * H, S[2] = (0.05 + 0.2 * R.Unit()) * std::min(W, H);
  return Paint(W, H, [&](int32_t X, int32_t Y) {
    double L = 0.2;
    for (const auto& S : Spots)
      L += std::exp(-((X - S[0]) * (X - S[0]) + (Y - S[1]) * (Y - S[1])) / (2 * S[2] * S[2]));
    // Overlapping spots can push L past 1; min caps each channel.
    return Argb(255, 255 * std::min(1.0, L), 230 * std::min(1.0, L * 0.9), 200 * std::min(1.0, L * 0.8));
  });
}

// ---------------------------------------------------------------------------
// Writing

void PutLE32(std::vector<uint8_t>& File, size_t Offset, uint32_t V) {
  for (int I = 0; I < 4; ++I) File[Offset + size_t(I)] = uint8_t(V >> (8 * I));
}

// Halves each side, never below 1, averaging a 2x2 block per channel; on an odd side the last row
// or column is reused, so a 1-pixel side stays 1 pixel.
TPicture BoxHalf(const TPicture& P) {
  const int32_t W = std::max(1, P.Width / 2), H = std::max(1, P.Height / 2);
  TPicture R = Blank(W, H);
  for (int32_t Y = 0; Y < H; ++Y)
    for (int32_t X = 0; X < W; ++X) {
      const int32_t X0 = std::min(2 * X, P.Width - 1), X1 = std::min(2 * X + 1, P.Width - 1);
      const int32_t Y0 = std::min(2 * Y, P.Height - 1), Y1 = std::min(2 * Y + 1, P.Height - 1);
      const uint32_t Q[4] = {P.Pixels[size_t(Y0) * size_t(P.Width) + size_t(X0)],
                             P.Pixels[size_t(Y0) * size_t(P.Width) + size_t(X1)],
                             P.Pixels[size_t(Y1) * size_t(P.Width) + size_t(X0)],
                             P.Pixels[size_t(Y1) * size_t(P.Width) + size_t(X1)]};
      uint32_t V = 0;
      for (int S = 0; S < 32; S += 8) {
        uint32_t Sum = 0;
        for (uint32_t C : Q) Sum += (C >> S) & 0xFF;
        // Rounded average per channel: 10, 11, 11 and 11 sum to 43, and (43 + 2) / 4 = 11.
        V |= ((Sum + 2) / 4) << S;
      }
      R.Pixels[size_t(Y) * size_t(W) + size_t(X)] = V;
    }
  return R;
}

// Returns an empty vector if allocation or conversion fails; otherwise Image->Size bytes of the
// converted level.
std::vector<uint8_t> Encode(const TPicture& P, TImageFormat Format) {
  TImageDataOwner Image;
  if (!AllocImageData(P.Width, P.Height, ifA8R8G8B8, *Image)) return {};
  std::memcpy(Image->Bits, P.Pixels.data(), P.Pixels.size() * 4);
  if (!ConvertImageData(*Image, Format)) return {};
  const uint8_t* Bits = static_cast<const uint8_t*>(Image->Bits);
  return std::vector<uint8_t>(Bits, Bits + Image->Size);
}

struct TRecipe {
  std::string Name;
  TImageFormat Format;
  std::function<TPicture()> Make;
};

// Matches by name prefix only.
bool IsAmbiguous(const std::string& Name) {
  for (const char* Kind : {"sine-", "noise-", "flat-", "stripes-", "checker-", "tiled-", "ramp-"})
    if (Name.rfind(Kind, 0) == 0) return true;
  return false;
}

}  // namespace

// Copies the pixels into an A8R8G8B8 image, resizes it bicubically with the library, and copies
// the result back.
TPicture Scaled(const TPicture& Picture, int32_t Width, int32_t Height) {
  TImageDataOwner Image;
  AllocImageData(Picture.Width, Picture.Height, ifA8R8G8B8, *Image);
  std::memcpy(Image->Bits, Picture.Pixels.data(), Picture.Pixels.size() * 4);
  ResizeImageData(*Image, Width, Height, rfBicubic);
  TPicture R = Blank(Width, Height);
  std::memcpy(R.Pixels.data(), Image->Bits, R.Pixels.size() * 4);
  return R;
}

std::vector<uint8_t> MakeDdsFile(const TPicture& Picture, TImageFormat Format, bool MipMaps, bool SizeField) {
  std::vector<TPicture> Levels{Picture};
  // Halves until both sides are 1: 256x64 gives 256x64, 128x32, 64x16, 32x8, 16x4, 8x2, 4x1, 2x1
  // and 1x1, nine levels.
  while (MipMaps && (Levels.back().Width > 1 || Levels.back().Height > 1))
    Levels.push_back(BoxHalf(Levels.back()));
  // The four-byte magic plus the 124-byte header, zeroed so every field not set below reads as 0.
  std::vector<uint8_t> File(128, 0);
  std::memcpy(File.data(), "DDS ", 4);
  const bool Block =
      Format == ifDXT1 || Format == ifDXT3 || Format == ifDXT5 || Format == ifATI1N || Format == ifATI2N;
  TImageFormatInfo Info;
  QueryFormatInfo(Format, Info);
  PutLE32(File, 4, 124);
  // Caps, height, width and pixel-format flags, plus the mipmap-count flag only when there is a
  // chain.
  uint32_t Flags = 0x1007 | (Levels.size() > 1 ? 0x20000 : 0);
  uint32_t Size = 0;
  if (SizeField) {
    Flags |= Block ? 0x80000 : 0x8;
    // Block formats carry the whole encoded size of level 0 (linear size); the others carry one
    // row's bytes (pitch), width times bytes per pixel.
    Size = Block ? uint32_t(Encode(Picture, Format).size()) : uint32_t(Picture.Width * Info.BytesPerPixel);
  }
  PutLE32(File, 8, Flags);
  PutLE32(File, 12, uint32_t(Picture.Height));
  PutLE32(File, 16, uint32_t(Picture.Width));
  PutLE32(File, 20, Size);
  // 1 when MipMaps is false, since Levels then holds only the picture itself.
  PutLE32(File, 28, uint32_t(Levels.size()));
  PutLE32(File, 76, 32);
  if (Block) {
    // FourCC flag: the format is named by the four characters at offset 84.
    PutLE32(File, 80, 0x4);
    const char* FourCC = Format == ifDXT1    ? "DXT1"
                         : Format == ifDXT3  ? "DXT3"
                         : Format == ifDXT5  ? "DXT5"
                         : Format == ifATI1N ? "ATI1"
                                             : "ATI2";
    std::memcpy(&File[84], FourCC, 4);
  } else if (Format == ifR5G6B5) {
    // 16-bit RGB with 5-6-5 channel masks.
    PutLE32(File, 80, 0x40);
    PutLE32(File, 88, 16);
    PutLE32(File, 92, 0xF800);
    PutLE32(File, 96, 0x07E0);
    PutLE32(File, 100, 0x001F);
  } else {
    // 32-bit RGB with alpha, masks matching the Argb byte order.
    PutLE32(File, 80, 0x41);
    PutLE32(File, 88, 32);
    PutLE32(File, 92, 0xFF0000);
    PutLE32(File, 96, 0xFF00);
    PutLE32(File, 100, 0xFF);
    PutLE32(File, 104, 0xFF000000u);
  }
  // Texture cap; the complex and mipmap caps are set only with a chain.
  PutLE32(File, 108, 0x1000 | (Levels.size() > 1 ? 0x400008 : 0));
  // Levels follow the header back to back, largest first, with no padding between them.
  for (const TPicture& Level : Levels) {
    const std::vector<uint8_t> Bytes = Encode(Level, Format);
    File.insert(File.end(), Bytes.begin(), Bytes.end());
  }
  return File;
}

std::vector<TGeneratedTexture> GeneratedTextures() {
  // Built once and captured by reference by the three tiled recipes, so it must outlive Recipes.
  const TPicture NaturalTile = Scene(128, 128, 11);
  const std::vector<TRecipe> Recipes = {
      // The two seen going wrong: a 4:1 sign without mip levels and a normal
      // map of pure sine waves.
      {"sign-256x64", ifDXT1, [] { return Sign(256, 64, 1); }},
      {"sign-256x64-argb", ifA8R8G8B8, [] { return Sign(256, 64, 2); }},
      {"sign-512x128", ifDXT5, [] { return Sign(512, 128, 3); }},
      {"sign-128x64", ifDXT1, [] { return Sign(128, 64, 4); }},
      {"sign-plain-256x64", ifDXT1, [] { return Sign(256, 64, 29, 2); }},
      {"sign-bare-256x64", ifDXT5, [] { return Sign(256, 64, 30, 0); }},
      {"sine-normals-512", ifATI2N, [] { return SineNormals(512, 512, 64, 64); }},
      {"sine-normals-256x512", ifA8R8G8B8, [] { return SineNormals(256, 512, 32, 128); }},
      {"sine-normals-512-x", ifATI2N, [] { return SineNormals(512, 512, 512, 32); }},
      {"noise-256", ifDXT1, [] { return Noise(256, 256, 5); }},
      {"noise-128x256", ifA8R8G8B8, [] { return Noise(128, 256, 6); }},
      {"flat-256", ifDXT1, [] { return Flat(256, 256, 0xFF806040u); }},
      {"flat-128x512", ifA8R8G8B8, [] { return Flat(128, 512, 0xFF20A0E0u); }},
      {"stripes-down-256", ifDXT1, [] { return Stripes(256, 256, 16, 0); }},
      {"stripes-across-256", ifDXT5, [] { return Stripes(256, 256, 8, 1); }},
      {"stripes-diagonal-256", ifA8R8G8B8, [] { return Stripes(256, 256, 32, 2); }},
      {"checker-256", ifDXT1, [] { return Checker(256, 256, 32); }},
      {"tiled-4x1-512x128", ifDXT1, [&] { return Tiled(NaturalTile, 512, 128); }},
      {"tiled-2x2-256", ifDXT5, [&] { return Tiled(NaturalTile, 256, 256); }},
      {"tiled-1x4-128x512", ifA8R8G8B8, [&] { return Tiled(NaturalTile, 128, 512); }},
      {"bumps-512", ifATI2N, [] { return BumpNormals(512, 512, 64, 8); }},
      {"bumps-256", ifA8R8G8B8, [] { return BumpNormals(256, 256, 32, 9); }},
      {"bumps-1024x256", ifDXT5, [] { return BumpNormals(1024, 256, 64, 10); }},
      {"cutout-256", ifDXT1, [] { return CutOut(256, 256, 12); }},
      {"cutout-512x256", ifDXT5, [] { return CutOut(512, 256, 13); }},
      {"clouds-512", ifDXT1, [] { return Clouds(512, 512, 14); }},
      {"clouds-128x32", ifA8R8G8B8, [] { return Clouds(128, 32, 15); }},
      {"ramp-256x16", ifA8R8G8B8, [] { return Ramp(256, 16, true); }},
      {"ramp-16x256", ifR5G6B5, [] { return Ramp(16, 256, false); }},
      {"scene-512x256", ifDXT1, [] { return Scene(512, 256, 16); }},
      {"scene-256", ifR5G6B5, [] { return Scene(256, 256, 17); }},
      {"scene-32", ifDXT1, [] { return Scene(32, 32, 18); }},
      {"bricks-512", ifDXT1, [] { return Bricks(512, 512, 64, 32, 19); }},
      {"bricks-256x128", ifA8R8G8B8, [] { return Bricks(256, 128, 32, 16, 20); }},
      {"font-256", ifDXT5, [] { return FontAtlas(256, 256, 16, 21); }},
      {"strip-1024x32", ifDXT1, [] { return Scene(1024, 32, 22); }},
      {"strip-2048x64", ifDXT5, [] { return Clouds(2048, 64, 23); }},
      {"wood-256x1024", ifDXT1, [] { return Wood(256, 1024, 24); }},
      {"lightmap-256", ifDXT1, [] { return LightMap(256, 256, 25); }},
      {"lightmap-128x64", ifA8R8G8B8, [] { return LightMap(128, 64, 26); }},
      {"flipbook-512x128", ifDXT5, [] { return Flipbook(512, 128, 128, 31); }},
      {"flipbook-512", ifDXT5, [] { return Flipbook(512, 512, 128, 32); }},
      {"flipbook-1024x128", ifA8R8G8B8, [] { return Flipbook(1024, 128, 128, 33); }},
      {"flipbook-256x64", ifDXT1, [] { return Flipbook(256, 64, 32, 34); }},
      {"pan-512x128", ifDXT1, [] { return Pan(Clouds(256, 128, 35), 512, 128, 128); }},
      {"pan-512", ifA8R8G8B8, [] { return Pan(Scene(256, 128, 36), 512, 512, 128); }},
      {"scene-2048", ifDXT1, [] { return Scene(2048, 2048, 27); }},
      {"clouds-4096x1024", ifDXT5, [] { return Clouds(4096, 1024, 28); }},
  };
  std::vector<TGeneratedTexture> Out;
  for (size_t I = 0; I < Recipes.size(); ++I) {
    const TRecipe& S = Recipes[I];
    // Writers disagree on the size field: every other texture carries it.
    Out.push_back({S.Name, MakeDdsFile(S.Make(), S.Format, true, I % 2 == 0), IsAmbiguous(S.Name)});
  }
  return Out;
}
