// Graphics Interchange Format: GIF87a and GIF89a, still and animated, read
// either as separate indexed frames or composed into full-screen 32-bit
// frames; written as one indexed frame per image.
#pragma once

#include <cstdint>
#include <vector>

#include "Imaging.h"

namespace imaging {

// The disposal field (bits 2..4) of a graphic control extension: what
// happens to a frame's area before the next frame is drawn.
enum TDisposalMethod : int32_t {
  dmNoRemoval = 0,
  dmLeave = 1,
  dmRestoreBackground = 2,
  dmRestorePrevious = 3,
  dmReserved4 = 4,
  dmReserved5 = 5,
  dmReserved6 = 6,
  dmReserved7 = 7,
};

// What the reader keeps of each frame until the animation is composed.
struct TGIFFrameInfo {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Width = 0;   // after clamping to the logical screen
  int32_t Height = 0;
  TDisposalMethod Disposal = dmNoRemoval;
  bool HasTransparency = false;
  bool HasLocalPal = false;
  int32_t TransIndex = 0;  // valid when HasTransparency
  int32_t BackIndex = 0;   // the logical screen's background colour index
};

class TGIFFileFormat : public TImageFileFormat {
 public:
  TGIFFileFormat();

  bool TestFormat(const TIOFunctions& IO, TImagingHandle Handle) const override;

  // Compose the frames of an animation into full-screen ifA8R8G8B8 images
  // on load (default); otherwise one ifIndex8 image per frame in its own
  // size and palette.
  bool LoadAnimated() const { return FLoadAnimated != 0; }
  void SetLoadAnimated(bool Value) { FLoadAnimated = Value ? -1 : 0; }

 protected:
  bool ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                  bool OnlyFirstLevel) const override;
  bool WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                   int32_t First, int32_t Last) const override;
  void ConvertForWriting(const TImagingContext& Context, TImageData& Image,
                         const TImageFormatInfo& Info) const override;

 private:
  int32_t FLoadAnimated = -1;
};

constexpr int32_t OptionGIFLoadAnimated = 56;

// The LZW coding of image data, exposed for the tests and the benchmarks.
//
// Decodes Data (the minimum code size byte followed by the code stream, the
// sub-block size bytes already removed) into Width x Height index bytes at
// Pixels, rows in the four-pass order when Interlaced. Decoding stops at the
// end code, when every row is filled, at the end of the data or at a code
// that no table entry defines; pixels it did not reach are 0. Returns the
// pixels the codes gave. Raises EImagingError "Error when decoding GIF LZW
// data" for a minimum code size outside 2..9 (or none at all).
uint64_t DecodeGIFLZW(const uint8_t* Data, size_t Size, uint8_t* Pixels, int32_t Width, int32_t Height,
                      bool Interlaced);
// The pixels (at most Total) that DecodeGIFLZW would give, without writing any.
uint64_t CountGIFLZW(const uint8_t* Data, size_t Size, uint64_t Total);

// One code of at most 12 bits gives at most 4096 pixels, and a code that
// gives n pixels needs a table that has grown to n entries, so codes of w
// bits give at most 2^w: no more than 4096 / 12 pixels per bit of data,
// 8192 / 3 per byte. Fewer bytes than Pixels * 3 / 8192 cannot hold a frame
// of Pixels pixels.
constexpr int64_t GIFLeastCodedBytes(int64_t Pixels) { return (Pixels * 3 + 8191) / 8192; }

// Encodes Count index bytes with 8-bit codes: the minimum code size byte,
// then the codes in 255-byte sub-blocks and the block terminator, appended
// to Out exactly as they go into a file.
void EncodeGIFLZW(const uint8_t* Pixels, size_t Count, std::vector<uint8_t>& Out);

}  // namespace imaging
