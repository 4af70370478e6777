/*
 * Runs the JPEG coder over memory streams for JNG data. Decoding rewinds the stream, loads through
 * a fresh TCustomIOJpegFileFormat and keeps only the first decoded image. Encoding sets quality
 * and progression on a fresh coder and saves one image. Either path raises an image error when the
 * coder reports failure or yields nothing.
 */
#include "JpegBridge.h"

#include "IOFunctions.h"
#include "Jpeg.h"

namespace imaging {

namespace {

// The embedded data is coded as it is, whatever load or save format the
// surrounding operation asks for.
TImagingContext PlainContext() {
  // Both format options are set to 0, so neither a load nor a save format requested around the
  // call changes how the embedded data is coded.
  TImagingContext Context;
  Context.Options.Put(OptionLoadFormat, 0);
  Context.Options.Put(OptionSaveFormat, 0);
  return Context;
}

}  // namespace

void DecodeJpegFromStream(TMemoryStream& Stream, TImageData& Image, TLoadInfo& Info) {
  // The stream may have just been filled by appending chunk payloads, so decoding always starts
  // from its first byte.
  Stream.Seek(0, soBeginning);
  TCustomIOJpegFileFormat Coder;
  TImagingContext Context = PlainContext();
  TImageArrayOwner Images;
  if (!Coder.LoadFromStream(Context, &Stream, Images.Get(), true) || Images.Get().empty())
    RaiseImageError("JPEG data of a JNG image could not be decoded.");
  // Problems the decoder tolerated are copied to the caller's warnings, so they are not lost with
  // the local context.
  for (const std::string& Warning : Context.Info.Warnings) AddLoadWarning(Info, Warning);
  // Only the first decoded image is handed back; any further images stay with the local owner.
  Image = Images.Get()[0];
  Images.Get().erase(Images.Get().begin());
}

void EncodeJpegToStream(const TImageData& Image, TMemoryStream& Stream, int32_t Quality, bool Progressive) {
  TCustomIOJpegFileFormat Coder;
  Coder.SetQuality(Quality);
  Coder.SetProgressive(Progressive);
  TImagingContext Context = PlainContext();
  if (!Coder.SaveToStream(Context, &Stream, TDynImageDataArray{Image}, true))
    RaiseImageError("JPEG data of a JNG image could not be encoded.");
}

}  // namespace imaging
