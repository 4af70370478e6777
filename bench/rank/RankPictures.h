// Generated textures for measuring the ranking: the kinds of picture games
// ship (signs, normal maps, cut-outs, tiles, lookup ramps) and the kinds that
// defeat a picture signal (noise, flat colour, stripes, exact repeats), each
// written as a DDS file with a full mip chain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Imaging.h"

// ARGB words (A<<24 | R<<16 | G<<8 | B), row by row.
struct TPicture {
  int32_t Width = 0, Height = 0;
  std::vector<uint32_t> Pixels;
};

struct TGeneratedTexture {
  std::string Name;
  std::vector<uint8_t> File;
  // Nothing in the picture tells its width (noise, flat colour, stripes,
  // exact repeats, ramps): without mip levels no answer is the right one.
  bool Ambiguous = false;
};

// Every generated texture, deterministic.
std::vector<TGeneratedTexture> GeneratedTextures();

// A DDS file of Picture in Format with its mip chain down to 1x1 (box
// reductions), or level 0 only. SizeField: write the linear size or pitch
// (true) or 0 (false), both are common.
std::vector<uint8_t> MakeDdsFile(const TPicture& Picture, imaging::TImageFormat Format, bool MipMaps,
                                 bool SizeField);

// Scales Picture to Width x Height (bicubic), for photographs made textures.
TPicture Scaled(const TPicture& Picture, int32_t Width, int32_t Height);
