// JPEG-coded frames of JNG files and lossy MNG files (Jng.cpp): the colour
// as JPEG data, the alpha as JPEG data or as a PNG-coded gray frame.
#pragma once

#include <cstdint>

#include "PngChunks.h"
#include "PngFrames.h"

namespace imaging {

// Decodes one JPEG-coded frame into Image (which must be empty); short data
// in the JPEG or PNG-coded parts is judged as in those formats.
void DecodeJNGFrame(int32_t FrameWidth, int32_t FrameHeight, const TJHDR& JHDR, const TMemoryStream& IDATStream,
                    TMemoryStream& JDATStream, TMemoryStream& JDAAStream, TImageData& Image, const TFrameData& Data);

// Codes Image as JHDR describes it: the colour into JDATStream, the alpha
// into JDAAStream (lossy) or IDATStream (PNG-coded).
void EncodeJNGFrame(const TJHDR& JHDR, const TImageData& Image, const TSaveSettings& Settings,
                    TMemoryStream& IDATStream, TMemoryStream& JDATStream, TMemoryStream& JDAAStream);

}  // namespace imaging
