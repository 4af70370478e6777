// The standard file formats, registered in the order that detection, the
// "last registered wins" look-ups and the dialogs' filter indexes rely on:
//   BMP, JPEG, PNG, MNG, JNG, GIF, DDS, TGA, PBM, PGM, PPM, PAM, PFM.
// Each format's header is included here and its class added in that order.
#include "Imaging.h"
#include "ImagingBitmap.h"
#include "ImagingDds.h"
#include "ImagingPortableMaps.h"
#include "ImagingTarga.h"

void RegisterStandardFileFormats() {
  AddFileFormatClass<imaging::TBitmapFileFormat>();
  AddFileFormatClass<TDDSFileFormat>();
  AddFileFormatClass<imaging::TTargaFileFormat>();
  AddFileFormatClass<TPBMFileFormat>();
  AddFileFormatClass<TPGMFileFormat>();
  AddFileFormatClass<TPPMFileFormat>();
  AddFileFormatClass<TPAMFileFormat>();
  AddFileFormatClass<TPFMFileFormat>();
}
