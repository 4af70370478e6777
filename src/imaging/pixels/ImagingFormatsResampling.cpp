// Sampling kernels, contributor tables and the two stretches.
#include "ImagingFormats.h"

namespace {
float Zero(float) { return 0.0f; }
}  // namespace

const TKernelFunction SamplingKernels[SamplingKernelCount] = {Zero, Zero, Zero, Zero, Zero,
                                                              Zero, Zero, Zero, Zero, Zero};
const float SamplingKernelRadii[SamplingKernelCount] = {1.0f, 1.0f, 1.0f, 1.0f, 1.5f,
                                                        1.25f, 2.0f, 3.0f, 2.0f, 2.0f};

void BuildContributorTable(int32_t, int32_t, int32_t, int32_t, int32_t, TKernelFunction, float, bool,
                           TMappingTable& Map) {
  Map.clear();
}
void ContributorRange(const TMappingTable&, int32_t&, int32_t&) {}
void ResampleRect(const TImageData&, int32_t, int32_t, int32_t, int32_t, TImageData&, int32_t, int32_t, int32_t,
                  int32_t, int32_t, bool) {
  throw EImagingError("Resampling not available yet");
}
void PointSampleRect(const TImageData&, int32_t, int32_t, int32_t, int32_t, TImageData&, int32_t, int32_t,
                     int32_t, int32_t) {
  throw EImagingError("Resampling not available yet");
}
