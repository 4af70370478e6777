// The standard file formats, registered in the order that detection, the
// "last registered wins" look-ups and the dialogs' filter indexes rely on.
// A format takes its place in the fixed order BMP, JPEG, PNG, MNG, JNG, GIF,
// DDS, TGA, PBM, PGM, PPM, PAM, PFM; of these DDS and the portable maps exist.
#include "Imaging.h"
#include "ImagingBitmap.h"
#include "ImagingDds.h"
#include "ImagingPortableMaps.h"
#include "ImagingTarga.h"

namespace imaging {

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

}  // namespace imaging
