#include "JpegBridge.h"

#include "IOFunctions.h"
#include "Jpeg.h"

namespace imaging {

namespace {

// The coder loads and saves through the framework, which selects the stream
// table as the current one; the JNG reader or writer around it still works
// on its own handle, so the table it selected comes back afterwards.
class TCurrentIOScope {
 public:
  TCurrentIOScope() { GetCurrentIO(FSaved); }
  ~TCurrentIOScope() { CurrentIO = FSaved; }
  TCurrentIOScope(const TCurrentIOScope&) = delete;
  TCurrentIOScope& operator=(const TCurrentIOScope&) = delete;

 private:
  TIOFunctions FSaved;
};

}  // namespace

void DecodeJpegFromStream(TMemoryStream& Stream, TImageData& Image) {
  TCurrentIOScope Scope;
  Stream.Seek(0, soBeginning);
  TCustomIOJpegFileFormat Coder;
  TImageArrayOwner Images;
  if (!Coder.LoadFromStream(&Stream, Images.Get(), true) || Images.Get().empty())
    RaiseImageError("JPEG data of a JNG image could not be decoded.");
  Image = Images.Get()[0];
  Images.Get().erase(Images.Get().begin());
}

void EncodeJpegToStream(const TImageData& Image, TMemoryStream& Stream, int32_t Quality, bool Progressive) {
  TCurrentIOScope Scope;
  TCustomIOJpegFileFormat Coder;
  Coder.SetQuality(Quality);
  Coder.SetProgressive(Progressive);
  if (!Coder.SaveToStream(&Stream, TDynImageDataArray{Image}, true))
    RaiseImageError("JPEG data of a JNG image could not be encoded.");
}

}  // namespace imaging
