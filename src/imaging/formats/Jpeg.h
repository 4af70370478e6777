// JPEG/JFIF reading and writing over libjpeg(-turbo)'s version 6b interface:
// gray, YCbCr and CMYK/YCCK files in, gray and YCbCr files out.
#pragma once

#include <cstdint>

#include "Imaging.h"

namespace imaging {

constexpr int32_t OptionJpegQuality = 10;      // 1..100, default 90
constexpr int32_t OptionJpegProgressive = 11;  // non-zero: write progressive

// The registered JPEG format. Reads into ifGray8, ifR8G8B8 (YCbCr and RGB
// files) or ifA8R8G8B8 (CMYK and YCCK files, alpha 255); writes ifGray8 as a
// grayscale file and everything else as YCbCr, alpha dropped.
class TJpegFileFormat : public TImageFileFormat {
 public:
  // Binds options 10 and 11 to this instance.
  TJpegFileFormat();

  bool TestFormat(const TIOFunctions& IO, TImagingHandle Handle) const override;
  // Quality outside 1..100 becomes 90.
  void CheckOptionsValidity(TOptionValues& Options) const override;

  int32_t Quality() const { return FQuality; }
  bool Progressive() const { return FProgressive != 0; }
  void SetQuality(int32_t Quality) { FQuality = Quality; }
  void SetProgressive(bool Progressive) { FProgressive = Progressive ? 1 : 0; }

 protected:
  // For subclasses that are not the registered instance: the same format
  // without the option bindings.
  struct TUnbound {};
  explicit TJpegFileFormat(TUnbound);

  bool ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                  bool OnlyFirstLevel) const override;
  bool WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                   int32_t First, int32_t Last) const override;
  void ConvertForWriting(const TImagingContext& Context, TImageData& Image,
                         const TImageFormatInfo& Info) const override;
  // The callback table the coder works through for one read or write; IO is
  // the operation's own.
  virtual TIOFunctions JpegIO(const TIOFunctions& IO) const { return IO; }
  // The quality and progression of one write.
  virtual void JpegSettings(const TImagingContext& Context, int32_t& Quality, bool& Progressive) const;

  int32_t FQuality = 90;
  int32_t FProgressive = 0;

 private:
  void Describe();
};

// The JPEG coder for data inside other files (the JPEG parts of JNG). It
// takes no option ids: its user sets Quality and Progressive directly.
// Without AssignCustomIO it works through the framework's table, so the
// inherited LoadFromStream/SaveToStream serve a memory stream as they are.
class TCustomIOJpegFileFormat : public TJpegFileFormat {
 public:
  TCustomIOJpegFileFormat();
  // Every later read and write goes through a copy of IO instead of the
  // table the framework selects (the handle must suit IO).
  void AssignCustomIO(const TIOFunctions& IO);

 protected:
  TIOFunctions JpegIO(const TIOFunctions& IO) const override { return FCustomIO.Read != nullptr ? FCustomIO : IO; }
  void JpegSettings(const TImagingContext& Context, int32_t& Quality, bool& Progressive) const override;

 private:
  TIOFunctions FCustomIO{};
};

}  // namespace imaging
