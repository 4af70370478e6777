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

  bool TestFormat(TImagingHandle Handle) override;

  bool SaveBinary() const { return FSaveBinary != 0; }
  void SetSaveBinary(bool Value) { FSaveBinary = Value ? -1 : 0; }

 protected:
  bool ReadImages(TImagingHandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) override;
  bool ReadHeaders(TImagingHandle Handle, TImageHeaders& Headers) override;
  // Writes image Index with the magic character Id; TupleType ttInvalid
  // lets the image's format choose.
  bool SaveDataInternal(TImagingHandle Handle, const TDynImageDataArray& Images, int32_t Index, char Id,
                        bool Binary, TTupleType TupleType = ttInvalid);
  // The text or binary form, as the save option chooses.
  bool SaveInChosenForm(TImagingHandle Handle, const TDynImageDataArray& Images, int32_t Index);
  // Converts to Shallow (8 bits a channel) or Deep (16 bits) by the source's
  // channel depth: floats and deep sources keep their precision.
  static void ConvertByChannelDepth(TImageData& Image, const TImageFormatInfo& Info, TImageFormat Shallow,
                                    TImageFormat Deep);

  char FIdNumbers[2] = {0, 0};  // text form first, binary form second
  int32_t FSaveBinary = -1;
};

class TPBMFileFormat : public TPortableMapFileFormat {
 public:
  TPBMFileFormat();
};

class TPGMFileFormat : public TPortableMapFileFormat {
 public:
  TPGMFileFormat();

 protected:
  bool WriteImages(TImagingHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertForWriting(TImageData& Image, const TImageFormatInfo& Info) override;
};

class TPPMFileFormat : public TPortableMapFileFormat {
 public:
  TPPMFileFormat();

 protected:
  bool WriteImages(TImagingHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertForWriting(TImageData& Image, const TImageFormatInfo& Info) override;
};

class TPAMFileFormat : public TPortableMapFileFormat {
 public:
  TPAMFileFormat();

 protected:
  bool WriteImages(TImagingHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertForWriting(TImageData& Image, const TImageFormatInfo& Info) override;
};

class TPFMFileFormat : public TPortableMapFileFormat {
 public:
  TPFMFileFormat();

 protected:
  bool WriteImages(TImagingHandle Handle, const TDynImageDataArray& Images, int32_t Index) override;
  void ConvertForWriting(TImageData& Image, const TImageFormatInfo& Info) override;
};

constexpr int32_t OptionPGMSaveBinary = 50;
constexpr int32_t OptionPPMSaveBinary = 51;

}  // namespace imaging
