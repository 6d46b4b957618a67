// Which vector instructions the module's text loops use, decided once per
// process from what the processor offers and the QUORVEL_SIMD setting.
#pragma once

namespace quorvel {

enum class VectorPath {
  Sse2,  // the baseline of x86-64 (elsewhere, the portable code)
  Avx2   // AVX2 and POPCNT, where the processor and its operating system offer them
};

// The path for this process: AVX2 where it is offered, unless QUORVEL_SIMD
// is "sse2". Worked out at the first call; a value of QUORVEL_SIMD other
// than "sse2" or "avx2", or "avx2" where it is not offered, is warned of
// then, once.
VectorPath vectorPath();

}  // namespace quorvel
