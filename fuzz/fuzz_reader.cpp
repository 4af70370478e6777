// One reader fed arbitrary bytes through the in-memory load path. Bad input
// may fail with EImagingError or a false result; anything else (a crash, a
// sanitizer report, an assertion or another exception escaping) is a finding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Imaging.h"
#include "Bmp.h"
#include "Dds.h"
#include "Jpeg.h"
#include "Gif.h"
#include "Png.h"
#include "PortableMaps.h"
#include "Targa.h"

using namespace imaging;

namespace {

TImageFileFormat* Reader() {
#if defined(FUZZ_READER_bmp)
  return FileFormatByClass<imaging::TBitmapFileFormat>();
#elif defined(FUZZ_READER_dds)
  return FileFormatByClass<TDDSFileFormat>();
#elif defined(FUZZ_READER_jpeg)
  return FileFormatByClass<imaging::TJpegFileFormat>();
#elif defined(FUZZ_READER_gif)
  return FileFormatByClass<imaging::TGIFFileFormat>();
#elif defined(FUZZ_READER_tga)
  return FileFormatByClass<imaging::TTargaFileFormat>();
#elif defined(FUZZ_READER_pbm)
  return FileFormatByClass<TPBMFileFormat>();
#elif defined(FUZZ_READER_pgm)
  return FileFormatByClass<TPGMFileFormat>();
#elif defined(FUZZ_READER_ppm)
  return FileFormatByClass<TPPMFileFormat>();
#elif defined(FUZZ_READER_pam)
  return FileFormatByClass<TPAMFileFormat>();
#elif defined(FUZZ_READER_pfm)
  return FileFormatByClass<TPFMFileFormat>();
#elif defined(FUZZ_READER_png)
  return FileFormatByClass<imaging::TPNGFileFormat>();
#elif defined(FUZZ_READER_mng)
  return FileFormatByClass<imaging::TMNGFileFormat>();
#elif defined(FUZZ_READER_jng)
  return FileFormatByClass<imaging::TJNGFileFormat>();
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1 << 20)) return 0;
  static TImageFileFormat* Format = [] {
    // A small budget keeps every run fast; the refusal path is the same.
    ReadBudget().MaxPixelMemory = 64 << 20;
    ReadBudget().MaxImageCount = 1024;
    InitImaging();
    return Reader();
  }();
  std::vector<uint8_t> Copy(Data, Data + Size);
  TDynImageDataArray Images;
  try {
    Format->LoadFromMemory(Copy.data(), int32_t(Copy.size()), Images, false);
  } catch (const EImagingError&) {
  }
  DisposeImageDataArray(Images);
  return 0;
}
