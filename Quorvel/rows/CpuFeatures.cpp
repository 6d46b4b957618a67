/*
 * Joins what the processor offers with the environment's setting to pick one path. The setting can
 * lower the choice to sse2 but cannot raise it above what the check found.
 */
#include "CpuFeatures.h"

#include "Log.h"

#include <cstdlib>
#include <cstring>

namespace quorvel {

namespace {

bool avx2Offered() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  // The library's check of AVX2 includes the operating system's saving of
  // the wide registers.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

VectorPath chosenPath() {
  const bool avx2 = avx2Offered();
  const VectorPath best = avx2 ? VectorPath::Avx2 : VectorPath::Sse2;
  const char *setting = std::getenv("QUORVEL_SIMD");
  // An empty setting counts as none.
  if (!setting || !*setting) return best;
  if (std::strcmp(setting, "sse2") == 0) return VectorPath::Sse2;
  if (std::strcmp(setting, "avx2") == 0) {
    if (!avx2) QUORVEL_WARNING() << "QUORVEL_SIMD asks for avx2, which this processor does not offer; sse2 is used";
    return best;
  }
  QUORVEL_WARNING() << "QUORVEL_SIMD is" << setting << "but only sse2 and avx2 are known;" << (avx2 ? "avx2" : "sse2")
                    << "is used";
  return best;
}

}  // namespace

VectorPath vectorPath() {
  // Threads that call at once share one initialisation, so the warnings come once; changing the
  // variable later has no effect.
  static const VectorPath path = chosenPath();
  return path;
}

}  // namespace quorvel
