#include "Cpu.h"

// A portable build (TAVISKER_PORTABLE) reports no vector feature at all, so
// every kernel family runs the plain code other processors run: that is how
// those paths are tested on an x86 machine.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(IMAGING_PORTABLE)
#define IMAGING_X86_FEATURES 1
#include <cpuid.h>
#endif

namespace imaging {

uint32_t DetectCpuFeatures() {
  uint32_t Bits = 1u << static_cast<int32_t>(TCpuFeature::None);
#ifdef IMAGING_X86_FEATURES
  // The explicit init makes the answers right even when the first ask comes
  // from a static initialiser, before the run-time's own start-up has run.
  __builtin_cpu_init();
  auto Set = [&Bits](TCpuFeature F, bool Present) {
    if (Present) Bits |= 1u << static_cast<int32_t>(F);
  };
  Set(TCpuFeature::Sse2, __builtin_cpu_supports("sse2"));
  Set(TCpuFeature::Ssse3, __builtin_cpu_supports("ssse3"));
  Set(TCpuFeature::Sse41, __builtin_cpu_supports("sse4.1"));
  Set(TCpuFeature::Avx2, __builtin_cpu_supports("avx2"));
  Set(TCpuFeature::Avx512f, __builtin_cpu_supports("avx512f"));
#endif
  return Bits;
}

bool CpuHasF16c() {
#ifdef IMAGING_X86_FEATURES
  static const bool Present = [] {
    __builtin_cpu_init();
    // Clang's builtin knows no "f16c", so the bit is read from CPUID leaf 1;
    // the AVX answer already includes the operating system's consent.
    unsigned A = 0, B = 0, C = 0, D = 0;
    if (!__get_cpuid(1, &A, &B, &C, &D)) return false;
    return (C & bit_F16C) != 0 && __builtin_cpu_supports("avx");
  }();
  return Present;
#else
  return false;
#endif
}

TCpuFeature CpuLevel() {
  TCpuFeature Level = TCpuFeature::None;
  for (int32_t F = 1; F <= static_cast<int32_t>(TCpuFeature::Avx512f); ++F) {
    if (!CpuHas(static_cast<TCpuFeature>(F))) break;
    Level = static_cast<TCpuFeature>(F);
  }
  return Level;
}

}  // namespace imaging
