// The decimal digits of unsigned values, for the integer and number writers
// only. Defined inline here, so that each writer has them inlined into its
// own code rather than calling across translation units.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::json {

// Decimal digits two at a time: "00" to "99".
struct DigitPairs {
  char of[200];
  constexpr DigitPairs() : of() {
    for (int i = 0; i < 100; ++i) {
      of[2 * i] = char('0' + i / 10);
      of[2 * i + 1] = char('0' + i % 10);
    }
  }
};
constexpr DigitPairs kDigitPairs;

inline void twoDigits(char *out, uint32_t value) { std::memcpy(out, kDigitPairs.of + 2 * value, 2); }

// The digits of a value below 10^8, without leading zeros.
inline char *shortDigits(char *out, uint32_t value) {
  const int count = value < 10 ? 1 : value < 100 ? 2 : value < 1000 ? 3 : value < 10000 ? 4
                  : value < 100000 ? 5 : value < 1000000 ? 6 : value < 10000000 ? 7 : 8;
  char *end = out + count;
  char *p = end;
  while (value >= 100) {
    p -= 2;
    twoDigits(p, value % 100);
    value /= 100;
  }
  if (value >= 10) {
    twoDigits(p - 2, value);
  } else {
    p[-1] = char('0' + value);
  }
  return end;
}

constexpr uint64_t kPowersOf10[] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull,
                                    10000000000000000000ull};

#if defined(__SSE2__)
// The sixteen digit characters of a value below 10^16, with leading
// zeros, in the order of the text, all in one register: the two halves of
// eight digits are cut into four groups of four, each group into two
// pairs and each pair into tens and ones, every cut a multiplication by a
// reciprocal on all lanes at once.
inline __m128i sixteenDigitChars(uint64_t high, uint64_t low) {  // each below 10^8
  // Two 64-bit lanes of eight digits; x / 10^4 is x * ceil(2^45 / 10^4) >> 45
  // for every x below 2^32.
  const __m128i halves = _mm_set_epi64x(int64_t(low), int64_t(high));
  const __m128i fours = _mm_srli_epi64(_mm_mul_epu32(halves, _mm_set1_epi32(int(0xD1B71759u))), 45);
  const __m128i lastFours = _mm_sub_epi32(halves, _mm_mul_epu32(fours, _mm_set1_epi32(10000)));
  // 32-bit lanes, in the order of the text: four groups below 10^4.
  const __m128i groups = _mm_or_si128(fours, _mm_slli_epi64(lastFours, 32));
  // x / 100 is x * 5243 >> 19 for every x below 10^4.
  const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(groups, _mm_set1_epi16(5243)), 3);
  const __m128i lastPairs = _mm_sub_epi16(groups, _mm_mullo_epi16(hundreds, _mm_set1_epi16(100)));
  // 16-bit lanes, in the order of the text: eight pairs below 100.
  const __m128i pairs = _mm_or_si128(hundreds, _mm_slli_epi32(lastPairs, 16));
  // x / 10 is x * 6554 >> 16 for every x below 100.
  const __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));
  const __m128i ones = _mm_sub_epi16(pairs, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
  const __m128i digits = _mm_or_si128(tens, _mm_slli_epi16(ones, 8));  // tens in the first byte of each lane
  return _mm_add_epi8(digits, _mm_set1_epi8('0'));
}
inline __m128i sixteenDigitChars(uint64_t value) { return sixteenDigitChars(value / 100000000, value % 100000000); }

// Exactly sixteen digits of a value below 10^16, with leading zeros.
inline void sixteenDigits(char *out, uint64_t value) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), sixteenDigitChars(value));
}
#else
// Exactly eight digits of a value below 10^8, with leading zeros.
inline void eightDigits(char *out, uint32_t value) {
  const uint32_t high = value / 10000, low = value % 10000;
  twoDigits(out, high / 100);
  twoDigits(out + 2, high % 100);
  twoDigits(out + 4, low / 100);
  twoDigits(out + 6, low % 100);
}

inline void sixteenDigits(char *out, uint64_t value) {
  eightDigits(out, uint32_t(value / 100000000));
  eightDigits(out + 8, uint32_t(value % 100000000));
}
#endif

// The digits of any unsigned 64-bit value: up to eight in 32-bit
// arithmetic; up to sixteen at once, the value first scaled to sixteen
// digits (the zeros that this appends land in the room behind the number);
// beyond that the leading digits first.
inline __attribute__((always_inline)) char *unsignedDigits(char *out, uint64_t value) {
  if (value < 100000000) return shortDigits(out, uint32_t(value));
  if (value < 10000000000000000ull) {
    // The count by comparisons, not from the bit length: a column's values
    // mostly have the same count, so the branches are foreseen and the
    // next write need not wait for the count.
    int count;
    if (value >= 1000000000000ull) {
      count = value >= 100000000000000ull ? (value >= 1000000000000000ull ? 16 : 15) : value >= 10000000000000ull ? 14 : 13;
    } else {
      count = value >= 10000000000ull ? (value >= 100000000000ull ? 12 : 11) : value >= 1000000000ull ? 10 : 9;
    }
    sixteenDigits(out, value * kPowersOf10[16 - count]);
    return out + count;
  }
  out = shortDigits(out, uint32_t(value / 10000000000000000ull));
  sixteenDigits(out, value % 10000000000000000ull);
  return out + 16;
}

}  // namespace quorvel::json
