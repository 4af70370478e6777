// How long each frame of an animation shows and how many times it plays, as
// a load through a context reports them (TLoadInfo::FrameDelays, LoopCount).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Imaging.h"

using namespace imaging;

TEST(AnimationTiming, ApngAndMngFramesCarryTheirDelays) {
  struct TCase {
    const char* File;
    size_t Frames;
    std::vector<int32_t> Delays;  // empty: every frame FirstDelay
    int32_t FirstDelay, Plays;
  } Cases[] = {
      // 10/100 s then 100/100 s; the default image is not a frame.
      {"png/apng_mode_grayscale.png", 2, {100, 1000}, 100, 1},
      // The default image is the first frame.
      {"png/apng_dispose_op_previous_first.png", 2, {100, 100}, 100, 1},
      // 0 plays: for ever; a delay of 0 stays 0.
      {"png/apng_dispose_op_background_p_mode.png", 1, {0}, 0, 0},
      // 10 ticks a second, one tick a frame, TERM repeating for ever.
      {"png/ball.mng", 24, {}, 100, 0},
      // 14 ticks a second, no TERM: once.
      {"png/animation.mng", 14, {}, 71, 1},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.File);
    TImagingContext Context;
    TImageArrayOwner Images;
    ASSERT_TRUE(LoadImageArrayFromFile(Context, std::string(TEST_DATA_DIR) + "/" + C.File, Images.Get()));
    ASSERT_EQ(Images.Get().size(), C.Frames);
    ASSERT_EQ(Context.Info.FrameDelays.size(), C.Frames);
    const std::vector<int32_t> Expected =
        C.Delays.empty() ? std::vector<int32_t>(C.Frames, C.FirstDelay) : C.Delays;
    EXPECT_EQ(Context.Info.FrameDelays, Expected);
    EXPECT_EQ(Context.Info.LoopCount, C.Plays);
  }
}

// An MNG without ticks has no timing to report; a still PNG is no animation.
TEST(AnimationTiming, FilesWithoutTimingReportNone) {
  for (const char* File : {"png/gen_im_single.mng", "png/basn2c08.png"}) {
    SCOPED_TRACE(File);
    TImagingContext Context;
    TImageArrayOwner Images;
    ASSERT_TRUE(LoadImageArrayFromFile(Context, std::string(TEST_DATA_DIR) + "/" + File, Images.Get()));
    EXPECT_TRUE(Context.Info.FrameDelays.empty());
  }
}
