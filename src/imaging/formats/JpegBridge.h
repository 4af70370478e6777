// JPEG data inside JNG files and MNG frames, coded over memory streams.
#pragma once

#include "Imaging.h"
#include "PlatformStreams.h"

namespace imaging {

// Decodes the first image of the JPEG data in Stream (from its start); what
// was wrong in the data without stopping the decode goes to Info.Warnings.
void DecodeJpegFromStream(TMemoryStream& Stream, TImageData& Image, TLoadInfo& Info);
// Appends Image (gray or 24-bit colour) as JPEG data to Stream.
void EncodeJpegToStream(const TImageData& Image, TMemoryStream& Stream, int32_t Quality, bool Progressive);

}  // namespace imaging
