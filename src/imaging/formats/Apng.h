// Composition of animated PNG frames (Apng.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "PngChunks.h"

namespace imaging {

// Why the animation chunks of a loaded file break the rules of animated PNG
// ("" when they keep them): the frame count and the frame control chunks,
// their sequence numbers, each frame's data and place on the canvas.
std::string AnimationFault(const TNGFileLoader& Loader);

// What the definition tells a decoder to do when an animation is broken:
// show the default image. Every other frame is dropped and the default
// image loses its frame control; the file is read as a still image.
void KeepDefaultImage(TNGFileLoader& Loader);

// Composes APNG frames into full-size images (reading with LoadAnimated).
class TAPNGAnimator {
 public:
  // Images holds the decoded frames (one per entry of Frames) and is
  // replaced by the composed images.
  static void Animate(TDynImageDataArray& Images, const TacTL& acTL, const TIHDR& IHDR,
                      const std::vector<std::unique_ptr<TFrameInfo>>& Frames);
};

}  // namespace imaging
