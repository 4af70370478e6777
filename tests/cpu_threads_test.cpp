// The processor features every kernel family chooses from, and the row
// splitter that the stretches share.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "Cpu.h"
#include "Threads.h"

using namespace imaging;

// The feature enum is treated as an ordered ladder: CpuLevel is the highest rung, CpuHas must
// report every rung up to it, and it must not report the rung just above.
TEST(CpuFeatures, LevelIsAPrefixOfTheFeaturesAndStable) {
  const TCpuFeature Level = CpuLevel();
  EXPECT_EQ(CpuLevel(), Level);
  EXPECT_EQ(CpuFeatures(), DetectCpuFeatures());
  EXPECT_TRUE(CpuHas(TCpuFeature::None));
  // Avx512f is taken as the last named feature, so the shift below requires CpuFeatures to set no
  // bit above it.
  const int32_t Top = static_cast<int32_t>(TCpuFeature::Avx512f);
  for (int32_t F = 0; F <= static_cast<int32_t>(Level); ++F) EXPECT_TRUE(CpuHas(static_cast<TCpuFeature>(F))) << F;
  if (static_cast<int32_t>(Level) < Top) {
    EXPECT_FALSE(CpuHas(static_cast<TCpuFeature>(static_cast<int32_t>(Level) + 1)));
  }
  // No bits beyond the named features.
  EXPECT_EQ(CpuFeatures() >> (Top + 1), 0u);
#if defined(__x86_64__) && !defined(IMAGING_PORTABLE)
  // On x86-64 outside the portable build, the level must reach at least Sse2.
  EXPECT_GE(static_cast<int32_t>(Level), static_cast<int32_t>(TCpuFeature::Sse2));
#elif defined(IMAGING_PORTABLE)
  EXPECT_EQ(Level, TCpuFeature::None);  // the portable build runs the plain kernels only
#endif
}

TEST(RowBands, EveryRowExactlyOnceInContiguousBands) {
  for (int32_t Count : {1, 2, 3, 7, 31, 1001}) {
    // Band counts below 1 and above the row count are included to check how they are clamped.
    for (int32_t Bands : {-1, 0, 1, 2, 3, 8, 2000}) {
      std::vector<std::atomic<int32_t>> Seen(static_cast<size_t>(Count));
      std::vector<std::atomic<int32_t>> BandOf(static_cast<size_t>(Count));
      std::atomic<int32_t> Calls{0};
      ForRowBands(Count, Bands, [&](int32_t Band, int32_t First, int32_t End) {
        ++Calls;
        EXPECT_LT(First, End);
        for (int32_t Y = First; Y < End; ++Y) {
          ++Seen[static_cast<size_t>(Y)];
          BandOf[static_cast<size_t>(Y)] = Band;
        }
      });
      // The expected number of calls clamps Bands to 1..Count. For example, 3 rows with 2000 bands
      // give 3 calls, and -1 or 0 bands give 1.
      const int32_t Expected = Bands < 1 ? 1 : (Bands > Count ? Count : Bands);
      EXPECT_EQ(Calls.load(), Expected) << Count << " rows, " << Bands << " bands";
      for (int32_t Y = 0; Y < Count; ++Y) {
        EXPECT_EQ(Seen[static_cast<size_t>(Y)].load(), 1) << "row " << Y << " of " << Count;
        if (Y > 0) {
          // Band numbers never decrease down the rows, so each band covers one contiguous run of
          // rows.
          EXPECT_GE(BandOf[static_cast<size_t>(Y)].load(), BandOf[static_cast<size_t>(Y - 1)].load());
        }
      }
    }
  }
}

TEST(RowBands, NoRowsNoCalls) {
  bool Called = false;
  // With zero rows the callback must not run, even though 4 bands are asked for.
  ForRowBands(0, 4, [&](int32_t, int32_t, int32_t) { Called = true; });
  EXPECT_FALSE(Called);
}

TEST(RowBands, AnExceptionInAHelperBandReachesTheCallerAfterAllBands) {
  std::atomic<int32_t> Done{0};
  EXPECT_THROW(ForRowBands(9, 3,
                           [&](int32_t Band, int32_t, int32_t) {
                             ++Done;
                             if (Band == 2) throw std::runtime_error("band 2");
                           }),
               std::runtime_error);
  // All three bands still run before the exception thrown in band 2 reaches the caller.
  EXPECT_EQ(Done.load(), 3);
}

TEST(RowBands, UsefulThreadsStaysWithinTheLimit) {
  EXPECT_EQ(UsefulThreads(1), 1);
  // Asking for zero threads still yields 1, and asking for 8 yields between 1 and 8.
  EXPECT_EQ(UsefulThreads(0), 1);
  EXPECT_GE(UsefulThreads(8), 1);
  EXPECT_LE(UsefulThreads(8), 8);
}
