// What the processor can run, asked once for the whole library, so every
// kernel family chooses its vector variant from the same answer.
#pragma once

#include <cstdint>

namespace imaging {

// Ordered: on every processor that has one of these, those before it are
// present too, so a level can stand for a whole prefix.
enum class TCpuFeature : int32_t { None, Sse2, Ssse3, Sse41, Avx2, Avx512f };

// Bit (1 << F) set for each feature F the processor and the compiler's
// target both allow.
uint32_t DetectCpuFeatures();

// Read on every kernel choice: the detection runs once and each later ask is
// a guarded load, as cheap as the per-unit flags it replaces.
inline uint32_t CpuFeatures() {
  static const uint32_t Features = DetectCpuFeatures();
  return Features;
}

inline bool CpuHas(TCpuFeature F) { return (CpuFeatures() >> static_cast<int32_t>(F)) & 1u; }

// The highest feature with every one below it present.
TCpuFeature CpuLevel();

// The half-float conversion instructions (F16C) and AVX, asked apart from the
// ordered levels because no level implies them.
bool CpuHasF16c();

}  // namespace imaging
