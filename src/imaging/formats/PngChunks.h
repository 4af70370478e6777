// What the family's units share inside the library: the chunk records, the
// per-frame record, and the loader and saver that read and write chunks
// (PngChunks.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Imaging.h"
#include "PlatformStreams.h"
#include "Png.h"

namespace imaging {

inline constexpr uint8_t PNGSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr uint8_t MNGSignature[8] = {0x8A, 0x4D, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr uint8_t JNGSignature[8] = {0x8B, 0x4A, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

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

enum TNGFileType : int32_t { ngPNG = 0, ngAPNG = 1, ngMNG = 2, ngJNG = 3 };

// What one write of any of the three formats codes its frames with.
using TSaveSettings = TNetworkGraphicsFileFormat::TSaveSettings;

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
  bool HasFrameData = false;  // "fdAT" chunks gave (part of) its data
  // The file ended inside this frame's data, or right after it without the
  // end chunk: the data may be cut short.
  bool DataCut = false;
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
  // The MNG "TERM" chunk: what follows the last frame (3: the frames again)
  // and how many times they play in all (0x7FFFFFFF: for ever).
  bool HasTERM = false;
  uint8_t TermAction = 0;
  uint32_t TermIterations = 0;
  std::vector<uint8_t> GlobalPalette;  // R, G, B triplets
  bool HasGlobalPalette = false;
  std::vector<uint8_t> GlobalTransparency;
  bool HasGlobalTransparency = false;

  int32_t GlobalPaletteEntries() const { return int32_t(GlobalPalette.size() / 3); }
};

// What the chunks of an animated PNG said about its frames, for the checks
// of PngAnimation.cpp.
struct TAnimationChunks {
  int32_t ControlChunks = 0;      // acTL chunks
  bool ControlAfterData = false;  // an acTL after the first IDAT
  int64_t FrameControls = 0;      // fcTL chunks
  std::vector<uint32_t> Sequence;  // the sequence numbers of fcTL and fdAT, in file order
  bool DataWithoutControl = false;  // fdAT before any fcTL, or for the default image
  bool ImageDataAfterFrames = false;  // IDAT after the fcTL of a later frame
};

class TNGFileLoader : public TNGFileHandler {
 public:
  // Reads the signature and all chunks into frames; false for a foreign
  // signature. Raises EImagingError for malformed chunks. A file that ends
  // inside a chunk of image data keeps what it holds of it (the frame is
  // marked DataCut); one that ends inside another chunk is refused when
  // that chunk is one the reader uses.
  bool LoadFile(const TIOFunctions& IO, TImagingHandle Handle);
  // Palette, transparency and background of the frame.
  static void ApplyFrameSettings(const TFrameInfo& Frame, TImageData& Image);

  TAnimationChunks Animation;

 private:
  // Reads a chunk's data; false when the input ends inside it (FChunk then
  // holds what there was).
  bool ReadChunk(const TIOFunctions& IO, TImagingHandle Handle, uint32_t Length);
  void HandleChunk(const char* Type, const std::vector<uint8_t>& Data);
  std::vector<uint8_t> FChunk;
  int64_t FInputEnd = 0;
};

class TNGFileSaver : public TNGFileHandler {
 public:
  // Codes Image into a new frame, PNG- or JPEG-coded.
  void AddFrame(const TImageData& Image, bool IsJpegFrame);
  void SaveFile(const TIOFunctions& IO, TImagingHandle Handle);

  TSaveSettings Settings;
};

}  // namespace imaging
