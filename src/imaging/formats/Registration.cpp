// The standard file formats, registered in the order that detection, the
// "last registered wins" look-ups and the dialogs' filter indexes rely on.
// Each format takes its place in the fixed order BMP, JPEG, PNG, MNG, JNG,
// GIF, DDS, TGA, PBM, PGM, PPM, PAM, PFM.
#include "Imaging.h"
#include "Bmp.h"
#include "Dds.h"
#include "Jpeg.h"
#include "Png.h"
#include "Gif.h"
#include "PortableMaps.h"
#include "Targa.h"

namespace imaging {

void RegisterStandardFileFormats() {
  AddFileFormatClass<TBitmapFileFormat>();
  AddFileFormatClass<TJpegFileFormat>();
  AddFileFormatClass<TPNGFileFormat>();
  AddFileFormatClass<TMNGFileFormat>();
  AddFileFormatClass<TJNGFileFormat>();
  AddFileFormatClass<TGIFFileFormat>();
  AddFileFormatClass<TDDSFileFormat>();
  AddFileFormatClass<TTargaFileFormat>();
  AddFileFormatClass<TPBMFileFormat>();
  AddFileFormatClass<TPGMFileFormat>();
  AddFileFormatClass<TPPMFileFormat>();
  AddFileFormatClass<TPAMFileFormat>();
  AddFileFormatClass<TPFMFileFormat>();
}

}  // namespace imaging
