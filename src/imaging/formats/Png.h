// The network-graphics family: PNG (with the animated extension), MNG and
// JNG. All three share one chunk reader, one chunk writer and one per-frame
// record; zlib does the compression and libdeflate the whole-stream inflate.
//   Png.cpp         formats, chunk reader and writer, frame settings, APNG composition
//   PngCodec.cpp    row filters, Adam7, PNG frame decoding and encoding, zlib helpers
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Imaging.h"
#include "PlatformStreams.h"

namespace imaging {

// ---------------------------------------------------------------------------
// zlib one-shot helpers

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
// Decompresses one whole zlib stream. The output never grows past MaxSize:
// a stream that would inflate further is cut there (a deflate bomb costs no
// more than the caller allowed).
std::vector<uint8_t> InflateBuffer(const void* Input, int64_t Size, int64_t SizeHint, int64_t MaxSize);

// ---------------------------------------------------------------------------
// Chunk records, in machine order in memory

struct TIHDR {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint8_t BitDepth = 0;
  uint8_t ColorType = 0;
  uint8_t Compression = 0;
  uint8_t Filter = 0;
  uint8_t Interlacing = 0;
};

struct TfcTL {
  uint32_t SeqNumber = 0;
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t XOffset = 0;
  uint32_t YOffset = 0;
  uint16_t DelayNumer = 0;
  uint16_t DelayDenom = 0;
  uint8_t DisposeOp = 0;
  uint8_t BlendOp = 0;
};

struct TacTL {
  uint32_t NumFrames = 0;
  uint32_t NumPlay = 0;
};

struct TMHDR {
  uint32_t FrameWidth = 0;
  uint32_t FrameHeight = 0;
  uint32_t TicksPerSecond = 0;
  uint32_t NominalLayerCount = 0;
  uint32_t NominalFrameCount = 0;
  uint32_t NominalPlayTime = 0;
  uint32_t SimplicityProfile = 0;
};

struct TJHDR {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint8_t ColorType = 0;
  uint8_t SampleDepth = 0;
  uint8_t Compression = 0;
  uint8_t Interlacing = 0;
  uint8_t AlphaSampleDepth = 0;
  uint8_t AlphaCompression = 0;
  uint8_t AlphaFilter = 0;
  uint8_t AlphaInterlacing = 0;
};

// File byte images of the records (big-endian).
void EncodeIHDR(const TIHDR& H, uint8_t Bytes[13]);
TIHDR DecodeIHDR(const uint8_t Bytes[13]);
void EncodefcTL(const TfcTL& F, uint8_t Bytes[26]);
TfcTL DecodefcTL(const uint8_t Bytes[26]);
void EncodeJHDR(const TJHDR& H, uint8_t Bytes[16]);
TJHDR DecodeJHDR(const uint8_t Bytes[16]);

// The image format that a PNG-coded frame with this header decodes to;
// ifUnknown for colour type and depth pairs that PNG does not define.
TImageFormat PNGFrameFormat(const TIHDR& IHDR);

enum TNGFileType : int32_t { ngPNG = 0, ngAPNG = 1, ngMNG = 2, ngJNG = 3 };

// ---------------------------------------------------------------------------
// Frames and the handlers that read and write them

class TFrameInfo {
 public:
  TFrameInfo();
  TFrameInfo(const TFrameInfo&) = delete;
  TFrameInfo& operator=(const TFrameInfo&) = delete;

  // Header fields, palette and transparency (not the background) of Source.
  void AssignSharedProps(const TFrameInfo& Source);

  int32_t FrameWidth = 0;
  int32_t FrameHeight = 0;
  bool IsJpegFrame = false;
  bool HasfcTL = false;  // an "fcTL" chunk described this frame
  TIHDR IHDR;
  TJHDR JHDR;
  TfcTL fcTL;
  std::vector<TColor24Rec> Palette;  // file order: R, G, B in the three bytes
  bool HasPalette = false;
  std::vector<uint8_t> Transparency;
  bool HasTransparency = false;
  std::vector<uint8_t> Background;
  bool HasBackground = false;
  std::unique_ptr<TMemoryStream> IDATMemory;
  std::unique_ptr<TMemoryStream> JDATMemory;
  std::unique_ptr<TMemoryStream> JDAAMemory;

  int32_t PaletteEntries() const { return int32_t(Palette.size()); }
  int32_t TransparencySize() const { return int32_t(Transparency.size()); }
  int32_t BackgroundSize() const { return int32_t(Background.size()); }
};

class TNGFileHandler {
 public:
  TNGFileHandler() = default;
  TNGFileHandler(const TNGFileHandler&) = delete;
  TNGFileHandler& operator=(const TNGFileHandler&) = delete;
  virtual ~TNGFileHandler();

  void Clear();
  TFrameInfo* GetLastFrame();
  TFrameInfo* AddFrameInfo();

  TNGFileType FileType = ngPNG;
  std::vector<std::unique_ptr<TFrameInfo>> Frames;
  TMHDR MHDR;
  TacTL acTL;
  std::vector<uint8_t> GlobalPalette;  // R, G, B triplets
  bool HasGlobalPalette = false;
  std::vector<uint8_t> GlobalTransparency;
  bool HasGlobalTransparency = false;

  int32_t GlobalPaletteEntries() const { return int32_t(GlobalPalette.size() / 3); }
};

class TNGFileLoader : public TNGFileHandler {
 public:
  // Reads the signature and all chunks into frames; false for a foreign
  // signature. Raises EImagingError for malformed chunks.
  bool LoadFile(const TIOFunctions& IO, TImagingHandle Handle);
  // Decodes one PNG-coded frame into Image (which must be empty).
  static void LoadImageFromPNGFrame(int32_t FrameWidth, int32_t FrameHeight, const TIHDR& IHDR,
                                    const TMemoryStream& IDATStream, TImageData& Image);
  void LoadImageFromJNGFrame(int32_t FrameWidth, int32_t FrameHeight, const TJHDR& JHDR,
                             const TMemoryStream& IDATStream, TMemoryStream& JDATStream,
                             TMemoryStream& JDAAStream, TImageData& Image);
  // Palette, transparency and background of the frame.
  static void ApplyFrameSettings(const TFrameInfo& Frame, TImageData& Image);

 private:
  void ReadChunk(const TIOFunctions& IO, TImagingHandle Handle, uint32_t Length, const char* Type);
  void HandleChunk(const char* Type, const std::vector<uint8_t>& Data);
  std::vector<uint8_t> FChunk;
  int64_t FInputEnd = 0;
};

class TNetworkGraphicsFileFormat;

class TNGFileSaver : public TNGFileHandler {
 public:
  void SetFileOptions(const TNetworkGraphicsFileFormat& FileFormat, const TImagingContext& Context);
  void AddFrame(const TImageData& Image, bool IsJpegFrame);
  // Filters and compresses the rows of Bits (Width x Height of IHDR, in
  // FmtInfo's layout) and appends the zlib stream to IDATStream.
  void StoreImageToPNGFrame(const TIHDR& IHDR, const void* Bits, const TImageFormatInfo& FmtInfo,
                            TMemoryStream& IDATStream);
  void StoreImageToJNGFrame(TJHDR& JHDR, const TImageData& Image, TMemoryStream& IDATStream,
                            TMemoryStream& JDATStream, TMemoryStream& JDAAStream);
  void SaveFile(const TIOFunctions& IO, TImagingHandle Handle);

  int32_t PreFilter = 5;
  int32_t CompressLevel = 5;
  bool LossyAlpha = false;
  int32_t Quality = 90;
  bool Progressive = false;
};

// Composes APNG frames into full-size images (reading with LoadAnimated).
class TAPNGAnimator {
 public:
  // Images holds the decoded frames (one per entry of Frames) and is
  // replaced by the composed images.
  static void Animate(TDynImageDataArray& Images, const TacTL& acTL, const TIHDR& IHDR,
                      const std::vector<std::unique_ptr<TFrameInfo>>& Frames);
};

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
