// JPEG-coded frames: the colour as JPEG data, the alpha as JPEG data or as a
// PNG-coded gray frame.
#include "Jng.h"

#include "JpegBridge.h"
#include "Pixels.h"
#include "PngFrames.h"

namespace imaging {

void DecodeJNGFrame(int32_t FrameWidth, int32_t FrameHeight, const TJHDR& JHDR, const TMemoryStream& IDATStream,
                    TMemoryStream& JDATStream, TMemoryStream& JDAAStream, TImageData& Image, const TFrameData& Data) {
  if (FrameWidth <= 0 || FrameHeight <= 0)
    RaiseImageError("JNG frame of %dx%d pixels is empty or too large.", {int64_t(FrameWidth), int64_t(FrameHeight)});
  CheckReadBudget("JNG", FrameWidth, FrameHeight, ifA8R8G8B8);
  TImageDataOwner Colour;
  if (JHDR.SampleDepth == 12) {
    // 12-bit JPEG data is not decoded; the frame stays blank.
    if (!AllocImageData(FrameWidth, FrameHeight, ifR8G8B8, *Colour))
      RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                      {int64_t(FrameWidth), int64_t(FrameHeight), FormatDisplayName(ifR8G8B8)});
    Image = Colour.Release();
    return;
  }
  DecodeJpegFromStream(JDATStream, *Colour, Data.Info);
  if ((JHDR.ColorType == 12 || JHDR.ColorType == 14) &&
      (Colour->Format == ifGray8 || Colour->Format == ifR8G8B8)) {
    TImageDataOwner Alpha;
    if (JHDR.AlphaCompression != 0) {
      DecodeJpegFromStream(JDAAStream, *Alpha, Data.Info);
    } else {
      TIHDR H;
      H.Width = JHDR.Width;
      H.Height = JHDR.Height;
      H.ColorType = 0;
      H.BitDepth = JHDR.AlphaSampleDepth;
      H.Filter = JHDR.AlphaFilter;
      H.Interlacing = JHDR.AlphaInterlacing;
      DecodePNGFrame(int32_t(JHDR.Width), int32_t(JHDR.Height), H, IDATStream, *Alpha,
                     TFrameData{Data.Info, "JNG alpha", Data.MayBeCut});
    }
    if (Alpha->Width != Colour->Width || Alpha->Height != Colour->Height)
      ResizeImageData(*Alpha, Colour->Width, Colour->Height, rfNearest);
    const TImageFormatInfo* AlphaInfo = GetFormatInfo(Alpha->Format);
    if (AlphaInfo == nullptr || !AlphaInfo->HasGrayChannel || AlphaInfo->BytesPerPixel != 1)
      ConvertImageData(*Alpha, ifGray8);
    ConvertImageData(*Colour, Colour->Format == ifGray8 ? ifA8Gray8 : ifA8R8G8B8);
    const int32_t Bpp = GetFormatInfo(Colour->Format)->BytesPerPixel;
    uint8_t* Dst = static_cast<uint8_t*>(Colour->Bits);
    const uint8_t* Src = static_cast<const uint8_t*>(Alpha->Bits);
    for (int64_t I = 0, N = int64_t(Colour->Width) * Colour->Height; I < N; ++I) Dst[I * Bpp + Bpp - 1] = Src[I];
  }
  Image = Colour.Release();
}

void EncodeJNGFrame(const TJHDR& JHDR, const TImageData& Image, const TSaveSettings& Settings,
                    TMemoryStream& IDATStream, TMemoryStream& JDATStream, TMemoryStream& JDAAStream) {
  const TImageFormatInfo* Info = GetFormatInfo(Image.Format);
  if (!Info->HasAlphaChannel) {
    EncodeJpegToStream(Image, JDATStream, Settings.Quality, Settings.Progressive);
    return;
  }
  TImageDataOwner Colour;
  DuplicateImageData(Image, *Colour);
  ConvertImageData(*Colour, Image.Format == ifA8Gray8 ? ifGray8 : ifR8G8B8);
  EncodeJpegToStream(*Colour, JDATStream, Settings.Quality, Settings.Progressive);

  TImageDataOwner Alpha;
  if (!AllocImageData(Image.Width, Image.Height, ifGray8, *Alpha))
    RaiseImageError("Error while creating image data with params: Width=%d Height=%d Format=%s.",
                    {int64_t(Image.Width), int64_t(Image.Height), FormatDisplayName(ifGray8)});
  const int32_t Bpp = Info->BytesPerPixel;
  const uint8_t* Src = static_cast<const uint8_t*>(Image.Bits);
  uint8_t* Dst = static_cast<uint8_t*>(Alpha->Bits);
  for (int64_t I = 0, N = int64_t(Image.Width) * Image.Height; I < N; ++I) Dst[I] = Src[I * Bpp + Bpp - 1];
  if (Settings.LossyAlpha) {
    EncodeJpegToStream(*Alpha, JDAAStream, Settings.Quality, false);
  } else {
    TIHDR H;
    H.Width = JHDR.Width;
    H.Height = JHDR.Height;
    H.ColorType = 0;
    H.BitDepth = JHDR.AlphaSampleDepth;
    H.Filter = JHDR.AlphaFilter;
    H.Interlacing = JHDR.AlphaInterlacing;
    EncodePNGFrame(H, Alpha->Bits, *GetFormatInfo(ifGray8), Settings.PreFilter, Settings.CompressLevel, IDATStream);
  }
}

}  // namespace imaging
