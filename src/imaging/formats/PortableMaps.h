// The portable map family: PBM (read only), PGM, PPM, PAM and PFM.
#pragma once

#include <cstdint>

#include "Imaging.h"

namespace imaging {

// Tuple types, the index of each PAM name.
enum TTupleType : int32_t {
  ttInvalid,
  ttBlackAndWhite,
  ttGrayScale,
  ttRGB,
  ttBlackAndWhiteAlpha,
  ttGrayScaleAlpha,
  ttRGBAlpha,
  ttGrayScaleFP,
  ttRGBFP,
};

// Base of the five formats: header parsing and reading for all, and the
// writing routine shared by the four writers.
class TPortableMapFileFormat : public TImageFileFormat {
 public:
  TPortableMapFileFormat();

  bool TestFormat(const TIOFunctions& IO, TImagingHandle Handle) const override;

  bool SaveBinary() const { return FSaveBinary != 0; }
  void SetSaveBinary(bool Value) { FSaveBinary = Value ? -1 : 0; }

 protected:
  bool ReadImages(TImagingContext& Context, TImagingHandle Handle, TDynImageDataArray& Images,
                  bool OnlyFirstLevel) const override;
  bool ReadHeaders(TImagingContext& Context, TImagingHandle Handle, TImageHeaders& Headers) const override;
  // Writes image Index with the magic character Id; TupleType ttInvalid
  // lets the image's format choose.
  bool SaveDataInternal(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                        int32_t Index, char Id, bool Binary, TTupleType TupleType = ttInvalid) const;
  // The text or binary form, as the save option chooses.
  bool SaveInChosenForm(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                        int32_t Index) const;
  // Converts to Shallow (8 bits a channel) or Deep (16 bits) by the source's
  // channel depth: floats and deep sources keep their precision.
  static void ConvertByChannelDepth(TImageData& Image, const TImageFormatInfo& Info, TImageFormat Shallow,
                                    TImageFormat Deep);

  char FIdNumbers[2] = {0, 0};  // text form first, binary form second
  int32_t FSaveBinary = -1;
  int32_t FSaveBinaryOption = -1;  // the id FSaveBinary is bound to
};

class TPBMFileFormat : public TPortableMapFileFormat {
 public:
  TPBMFileFormat();
};

class TPGMFileFormat : public TPortableMapFileFormat {
 public:
  TPGMFileFormat();

 protected:
  bool WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                   int32_t First, int32_t Last) const override;
  void ConvertForWriting(const TImagingContext& Context, TImageData& Image,
                         const TImageFormatInfo& Info) const override;
};

class TPPMFileFormat : public TPortableMapFileFormat {
 public:
  TPPMFileFormat();

 protected:
  bool WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                   int32_t First, int32_t Last) const override;
  void ConvertForWriting(const TImagingContext& Context, TImageData& Image,
                         const TImageFormatInfo& Info) const override;
};

class TPAMFileFormat : public TPortableMapFileFormat {
 public:
  TPAMFileFormat();

 protected:
  bool WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                   int32_t First, int32_t Last) const override;
  void ConvertForWriting(const TImagingContext& Context, TImageData& Image,
                         const TImageFormatInfo& Info) const override;
};

class TPFMFileFormat : public TPortableMapFileFormat {
 public:
  TPFMFileFormat();

 protected:
  bool WriteImages(TImagingContext& Context, TImagingHandle Handle, const TDynImageDataArray& Images,
                   int32_t First, int32_t Last) const override;
  void ConvertForWriting(const TImagingContext& Context, TImageData& Image,
                         const TImageFormatInfo& Info) const override;
};

constexpr int32_t OptionPGMSaveBinary = 50;
constexpr int32_t OptionPPMSaveBinary = 51;

}  // namespace imaging
