// The network-graphics family: PNG (with the animated extension), MNG and
// JNG. This header is the family's public face: the three formats and their
// option ids, the row filters, and the zlib helpers with the two ways of
// inflating. The family's units:
//   PngFormats.cpp  the three format classes
//   PngChunks.cpp   chunk records, the chunk reader and writer, frame settings
//   PngFrames.cpp   PNG-coded frames: sample order, Adam7, decoding, encoding
//   PngFilters.cpp  the row filters with their vector bodies
//   PngDeflate.cpp  zlib and libdeflate: strips deflated in parallel, inflate
//   Apng.cpp        composition of animation frames
//   Jng.cpp         JPEG-coded frames with their alpha
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Imaging.h"

struct z_stream_s;

namespace imaging {

// ---------------------------------------------------------------------------
// zlib and libdeflate

class EZlibError : public EImagingError {
 public:
  using EImagingError::EImagingError;
};
class ECompressionError : public EZlibError {
 public:
  using EZlibError::EZlibError;
};
class EDecompressionError : public EZlibError {
 public:
  using EZlibError::EZlibError;
};

// Compresses the whole buffer into one zlib stream at Level.
std::vector<uint8_t> DeflateBuffer(const void* Input, int64_t Size, int32_t Level);

// The two ways of inflating. A whole buffer whose inflated size is known goes
// to libdeflate in one call; anything else is read as a stream through zlib,
// which produces only what is asked for.

// Inflates the zlib stream Input into exactly OutputSize bytes at Output.
// False, with Output undefined, for a stream that is damaged, has a wrong
// checksum, or inflates to any other size; the caller then reads it as a
// stream to learn why.
bool InflateWhole(const void* Input, int64_t InputSize, void* Output, int64_t OutputSize);

// Pulls exactly the bytes asked for out of one zlib stream and never more:
// data past what the caller needs is never produced, so a deflate bomb costs
// no more than the caller allowed.
class TZlibInflater {
 public:
  TZlibInflater(const void* Input, int64_t Size);
  ~TZlibInflater();
  TZlibInflater(const TZlibInflater&) = delete;
  TZlibInflater& operator=(const TZlibInflater&) = delete;

  // Fills Dest with the next Count bytes and returns Count, or fewer when
  // the stream ends or the input runs out first (then every later read
  // gives none); raises EDecompressionError when the stream is damaged.
  int64_t Read(uint8_t* Dest, int64_t Count);

 private:
  void Feed();
  std::unique_ptr<z_stream_s> FStream;
  int64_t FRemaining = 0;
  bool FEnded = false;
};

// The bytes, at most Limit, that the zlib stream Input gives before it ends
// or its input runs out, without keeping them; EDecompressionError for a
// damaged stream.
int64_t InflatedSize(const void* Input, int64_t InputSize, int64_t Limit);

// ---------------------------------------------------------------------------
// The formats

class TNetworkGraphicsFileFormat : public TImageFileFormat {
 public:
  TNetworkGraphicsFileFormat();

  bool TestFormat(const TIOFunctions& IO, TImagingHandle Handle) const override;
  void CheckOptionsValidity(TOptionValues& Options) const override;

  int32_t PreFilter() const { return FPreFilter; }
  void SetPreFilter(int32_t Value) { FPreFilter = Value; }
  int32_t CompressLevel() const { return FCompressLevel; }
  void SetCompressLevel(int32_t Value) { FCompressLevel = Value; }
  bool LossyCompression() const { return FLossyCompression != 0; }
  void SetLossyCompression(bool Value) { FLossyCompression = Value ? -1 : 0; }
  bool LossyAlpha() const { return FLossyAlpha != 0; }
  void SetLossyAlpha(bool Value) { FLossyAlpha = Value ? -1 : 0; }
  int32_t Quality() const { return FQuality; }
  void SetQuality(int32_t Value) { FQuality = Value; }
  bool Progressive() const { return FProgressive != 0; }
  void SetProgressive(bool Value) { FProgressive = Value ? -1 : 0; }

 protected:
  TImageFormats GetSupportedFormats() const override;
  void ConvertForWriting(const TImagingContext& Context, TImageData& Image,
                         const TImageFormatInfo& Info) const override;
  bool AcceptsImage(const TImagingContext& Context, const TImageData& Image) const override;

 public:
  // What one write works with: the context's values of this format's options
  // (a setting the format binds to no id keeps the format's own value),
  // brought into range.
  struct TSaveSettings {
    int32_t PreFilter = 5;
    int32_t CompressLevel = 5;
    bool LossyCompression = false;
    bool LossyAlpha = false;
    int32_t Quality = 90;
    bool Progressive = false;
  };
  TSaveSettings SaveSettings(const TImagingContext& Context) const;

 protected:
  // The ids each subclass binds its settings to; -1 where it binds none.
  struct TOptionIds {
    int32_t PreFilter = -1, CompressLevel = -1, LossyCompression = -1, LossyAlpha = -1, Quality = -1,
            Progressive = -1;
  };
  TOptionIds FOptionIds;
  uint8_t FSignature[8] = {};
  int32_t FPreFilter = 5;
  int32_t FCompressLevel = 5;
  int32_t FLossyCompression = 0;
  int32_t FLossyAlpha = 0;
  int32_t FQuality = 90;
  int32_t FProgressive = 0;
};

class TPNGFileFormat : public TNetworkGraphicsFileFormat {
 public:
  TPNGFileFormat();

  bool LoadAnimated() const { return FLoadAnimated != 0; }
  void SetLoadAnimated(bool Value) { FLoadAnimated = Value ? -1 : 0; }

 protected:
  bool ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                  bool OnlyFirstLevel) const override;
  bool WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                   int32_t First, int32_t Last) const override;

  int32_t FLoadAnimated = -1;
};

class TMNGFileFormat : public TNetworkGraphicsFileFormat {
 public:
  TMNGFileFormat();

 protected:
  bool ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                  bool OnlyFirstLevel) const override;
  bool WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                   int32_t First, int32_t Last) const override;
};

class TJNGFileFormat : public TNetworkGraphicsFileFormat {
 public:
  TJNGFileFormat();

 protected:
  bool ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                  bool OnlyFirstLevel) const override;
  bool WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                   int32_t First, int32_t Last) const override;
};

constexpr int32_t OptionPNGPreFilter = 25;
constexpr int32_t OptionPNGCompressLevel = 26;
constexpr int32_t OptionPNGLoadAnimated = 27;
constexpr int32_t OptionMNGLossyCompression = 28;
constexpr int32_t OptionMNGLossyAlpha = 29;
constexpr int32_t OptionMNGPreFilter = 30;
constexpr int32_t OptionMNGCompressLevel = 31;
constexpr int32_t OptionMNGQuality = 32;
constexpr int32_t OptionMNGProgressive = 33;
constexpr int32_t OptionJNGLossyAlpha = 40;
constexpr int32_t OptionJNGPreFilter = 41;
constexpr int32_t OptionJNGCompressLevel = 42;
constexpr int32_t OptionJNGQuality = 43;
constexpr int32_t OptionJNGProgressive = 44;

// ---------------------------------------------------------------------------
// Row filters, exposed for tests and benchmarks. Bpp is the filter distance
// in bytes (1..8); Prev is the row above (zeros for the first row).

// Unfilters Row in place.
void UnfilterRow(uint8_t Type, uint8_t* Row, const uint8_t* Prev, int64_t Length, int32_t Bpp);
// Writes the filtered bytes of Row into Out.
void FilterRow(uint8_t Type, const uint8_t* Row, const uint8_t* Prev, uint8_t* Out, int64_t Length,
               int32_t Bpp);
// The adaptive choice: the filter type whose output has the smallest sum of
// absolute signed bytes (ties keep the lower type); Out receives its bytes.
uint8_t FilterRowAdaptive(const uint8_t* Row, const uint8_t* Prev, uint8_t* Out, int64_t Length, int32_t Bpp,
                          uint8_t* Scratch);
// The default choice, cheaper and giving smaller files than the full one on
// photographs and decoded textures: the smallest sum of absolute signed bytes
// among None, Sub, Up and Paeth (ties keep the lower type). Average is left
// out because its small but irregular residues win the sum while compressing
// worse.
uint8_t ChooseRowFilter(const uint8_t* Row, const uint8_t* Prev, int64_t Length, int32_t Bpp);

}  // namespace imaging
