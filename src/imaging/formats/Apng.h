// Composition of animated PNG frames (Apng.cpp).
#pragma once

#include <memory>
#include <vector>

#include "PngChunks.h"

namespace imaging {

// Composes APNG frames into full-size images (reading with LoadAnimated).
class TAPNGAnimator {
 public:
  // Images holds the decoded frames (one per entry of Frames) and is
  // replaced by the composed images.
  static void Animate(TDynImageDataArray& Images, const TacTL& acTL, const TIHDR& IHDR,
                      const std::vector<std::unique_ptr<TFrameInfo>>& Frames);
};

}  // namespace imaging
