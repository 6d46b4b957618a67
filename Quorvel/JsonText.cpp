#include "JsonText.h"

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::json {

namespace {

// How a byte of a string is written.
enum ByteClass : uint8_t {
  kCopy,     // printable ASCII other than quote and backslash
  kEscape,   // a control character, quote or backslash
  kNonAscii  // starts or continues a multi-byte sequence, or is invalid
};

struct ByteClasses {
  uint8_t of[256];
  constexpr ByteClasses() : of() {
    for (int b = 0; b < 256; ++b)
      of[b] = b < 0x20 || b == '"' || b == '\\' ? kEscape : b < 0x80 ? kCopy : kNonAscii;
  }
};
constexpr ByteClasses kByteClasses;

constexpr char kHexDigits[] = "0123456789abcdef";

inline bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at `s` (at most `available` bytes),
// or 0 when its first byte does not start one. Overlong forms, surrogates
// and code points beyond U+10FFFF are invalid, as Qt's decoder has them.
inline __attribute__((always_inline)) size_t validSequenceLength(const unsigned char *s, size_t available) {
  const unsigned char lead = s[0];
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  size_t length;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < length || s[1] < low || s[1] > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (!isContinuation(s[i])) return 0;
  return length;
}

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

// The number of decimal digits of a value: from its bit length (times
// log10(2), as 1233 / 4096), then one comparison; 0 counts as one digit.
inline int digitCount(uint64_t value) {
  const int estimate = ((64 - __builtin_clzll(value | 1)) * 1233) >> 12;  // digits - 1, or one less
  return estimate + ((value | 1) >= kPowersOf10[estimate] ? 1 : 0);
}

#if defined(__SSE2__)
// Exactly sixteen digits of a value below 10^16, with leading zeros, all
// in one register: the two halves of eight digits are cut into four
// groups of four, each group into two pairs and each pair into tens and
// ones, every cut a multiplication by a reciprocal on all lanes at once.
inline void sixteenDigits(char *out, uint64_t value) {
  const uint64_t high = value / 100000000, low = value % 100000000;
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
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_add_epi8(digits, _mm_set1_epi8('0')));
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

// The same as one call, for the number writer: inlined at each of its
// uses, the copies make it slower; the integer writer has it inline.
__attribute__((noinline)) char *digitsOf(char *out, uint64_t value) { return unsignedDigits(out, value); }

// The bytes among eight that are not printable ASCII other than quote and
// backslash, tested on all eight at once: the high bit of each such byte is
// set. Bytes above the first such byte may be marked wrongly (a borrow runs
// on), so only the lowest mark is exact, which is the one that counts.
inline uint64_t specialBytes(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighBits = 0x8080808080808080ull;
  const auto zeroBytes = [](uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  const uint64_t belowSpace = (x - 0x20 * kOnes) & ~x & kHighBits;
  return (x & kHighBits) | belowSpace | zeroBytes(x ^ ('"' * kOnes)) | zeroBytes(x ^ ('\\' * kOnes));
}

inline uint64_t load8(const unsigned char *s) {
  uint64_t x;
  std::memcpy(&x, s, sizeof x);
  return x;
}

// The `count` bytes at `s` (2 to 7) in the low bytes of a word, the rest
// zero: two overlapping pieces, whose common bytes are the same.
inline uint64_t loadShort(const unsigned char *s, size_t count) {
  if (count >= 4) {
    uint32_t low, high;
    std::memcpy(&low, s, sizeof low);
    std::memcpy(&high, s + count - 4, sizeof high);
    return low | uint64_t(high) << (8 * (count - 4));
  }
  uint16_t low, high;
  std::memcpy(&low, s, sizeof low);
  std::memcpy(&high, s + count - 2, sizeof high);
  return low | uint64_t(high) << (8 * (count - 2));
}

// What a byte that must be escaped becomes: the short escape for quote,
// backslash, \b \f \n \r \t, else \u00XX; escapeLength bytes of `text`.
struct Escape {
  char text[8] = {};  // six used; eight keep the entries a shift apart
};
struct Escapes {
  Escape of[0x60];
  constexpr Escapes() : of() {
    for (int b = 0; b < 0x60; ++b) {
      Escape &e = of[b];
      char shortForm = 0;
      switch (b) {
        case '"': shortForm = '"'; break;
        case '\\': shortForm = '\\'; break;
        case '\b': shortForm = 'b'; break;
        case '\f': shortForm = 'f'; break;
        case '\n': shortForm = 'n'; break;
        case '\r': shortForm = 'r'; break;
        case '\t': shortForm = 't'; break;
        default: break;
      }
      e.text[0] = '\\';
      if (shortForm) {
        e.text[1] = shortForm;
      } else {
        e.text[1] = 'u';
        e.text[2] = '0';
        e.text[3] = '0';
        e.text[4] = kHexDigits[b >> 4];
        e.text[5] = kHexDigits[b & 0xF];
      }
    }
  }
};
constexpr Escapes kEscapes;

char *writeExponent(char *out, int exponent) {
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  const unsigned magnitude = unsigned(exponent < 0 ? -exponent : exponent);
  if (magnitude < 10) *out++ = '0';
  return digitsOf(out, magnitude);
}


// The shortest decimal digits that read back as a double, and where the
// decimal point stands: the value is 0.d1d2...dn times 10^point.
struct ShortestDigits {
  uint64_t digits = 0;  // at most 17 of them
  int count = 0;
  int point = 0;
};

// The general way, for every finite positive double: the scientific form
// of std::to_chars, "d.ddde±xx", taken apart.
void shortestByToChars(double value, ShortestDigits &shortest) {
  char scientific[kMaxNumberLength];
  const char *const end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
  const char *mark = end - 4;  // the exponent has two or three digits
  if (*mark != 'e') --mark;
  int exponent = 0;
  for (const char *p = mark + 2; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (mark[1] == '-') exponent = -exponent;
  shortest.count = mark > scientific + 1 ? int(mark - scientific) - 1 : 1;
  shortest.digits = uint64_t(scientific[0] - '0');
  for (int i = 1; i < shortest.count; ++i) shortest.digits = shortest.digits * 10 + uint64_t(scientific[1 + i] - '0');
  shortest.point = exponent + 1;
}

// ceil(2^64 / 10^j): multiplying by it and keeping the high half divides by
// 10^j with an error below one for values under 2^57.
struct Reciprocals {
  uint64_t of[20];
  constexpr Reciprocals() : of() {
    for (int j = 1; j < 20; ++j) of[j] = ~uint64_t(0) / kPowersOf10[j] + 1;
  }
};
constexpr Reciprocals kReciprocals;

// value / 10^j (1 <= j <= 19, value below 2^57) without a division
// instruction: the estimate is the quotient or one more, which the
// product shows.
inline uint64_t divideByPowerOf10(uint64_t value, int j) {
  const uint64_t quotient = uint64_t((static_cast<unsigned __int128>(value) * kReciprocals.of[j]) >> 64);
  return quotient * kPowersOf10[j] > value ? quotient - 1 : quotient;
}

// Strips the trailing decimal zeros of a value below 10^16 and says how
// many there were: tests of 10^8, 10^4, 10^2 and 10, each a multiplication
// by the inverse of 5^j modulo 2^64 and a rotation by j. A multiple of 10^j
// becomes its quotient by 10^j, at most (2^64 - 1) / 10^j; any other value
// becomes more than that (its factors of five leave a large product, a
// missing factor of two a high bit after the rotation).
struct ZeroFreeTests {
  uint64_t inverse[4];  // of 5^8, 5^4, 5^2, 5
  uint64_t bound[4];    // (2^64 - 1) / 10^j
  constexpr ZeroFreeTests() : inverse(), bound() {
    const uint64_t fives[4] = {390625, 625, 25, 5};
    const uint64_t tens[4] = {100000000, 10000, 100, 10};
    for (int i = 0; i < 4; ++i) {
      uint64_t x = fives[i];  // Newton's iteration doubles the correct low bits
      for (int n = 0; n < 6; ++n) x *= 2 - fives[i] * x;
      inverse[i] = x;
      bound[i] = ~uint64_t(0) / tens[i];
    }
  }
};
constexpr ZeroFreeTests kZeroFreeTests;

inline uint64_t stripZeros(uint64_t value, int &zeros) {
  constexpr int kShifts[4] = {8, 4, 2, 1};
  zeros = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t product = value * kZeroFreeTests.inverse[i];
    const uint64_t quotient = product >> kShifts[i] | product << (64 - kShifts[i]);
    const bool divides = quotient <= kZeroFreeTests.bound[i];
    value = divides ? quotient : value;
    zeros += divides ? kShifts[i] : 0;
  }
  return value;
}

// For every 2^-e2 with e2 from 1 to 63: k, the least with 10^k > 2^e2, and
// 10^k * 2^(64 - e2), which scales a significand M to M * 10^k / 2^e2 with
// the binary point at bit 64 (below 10 * 2^117, so it fits 128 bits).
struct FixedPointScales {
  int k[64];
  unsigned __int128 scale[64];
  constexpr FixedPointScales() : k(), scale() {
    for (int e2 = 1; e2 < 64; ++e2) {
      int least = 0;
      while (kPowersOf10[least] <= (uint64_t(1) << e2)) ++least;
      k[e2] = least;
      scale[e2] = static_cast<unsigned __int128>(kPowersOf10[least]) << (64 - e2);
    }
  }
};
constexpr FixedPointScales kFixedPointScales;

// A positive double as M * 2^-e2 with the implicit bit in M, for the two
// exact ways below; false for subnormals and for powers of two (whose
// rounding interval is not symmetric), which take the general way.
struct Binary {
  uint64_t significand;
  int e2;
};
bool decompose(double value, Binary &binary) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased = int(bits >> 52);
  const uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
  if (biased == 0 || fraction == 0) return false;
  binary = {fraction | (uint64_t(1) << 52), 1075 - biased};
  return true;
}

// What both exact ways share once the value is scaled by 10^k: the
// interval [low, high] of integers that read back as the value, the
// value's whole part, and how its fraction compares with one half (-1, 0,
// 1). The interval is narrower than ten (10^k is the least power above
// 2^e2), so it holds at most one multiple of ten. With one, that is the
// shortest decimal; without, the integer nearest to the value (a tie going
// to the even one). False when that falls outside.
bool nearestInInterval(uint64_t low, uint64_t high, uint64_t whole, int fractionAgainstHalf, int k,
                       ShortestDigits &shortest) {
  const uint64_t multiple = high - high % 10;
  uint64_t digits;
  int removed = 0;
  if (multiple >= low) {
    if (multiple - 10 >= low && multiple >= 10) return false;  // two: never, by the width
    digits = stripZeros(multiple / 10, removed);  // below 10^16: whole is below 10 * 2^53
    ++removed;
  } else {
    digits = whole;
    if (fractionAgainstHalf > 0 || (fractionAgainstHalf == 0 && (digits & 1))) ++digits;
    if (digits < low || digits > high) return false;
  }
  shortest.digits = digits;
  shortest.count = digitCount(digits);
  shortest.point = shortest.count + removed - k;
  return true;
}

// Exact scaling (below) for values with e2 from 1 to 63 (from about 1e-3 up
// to 2^52 with a fraction), in fixed point: one multiplication by a scale
// from the table and no shift by a variable amount. False outside that
// range.
bool shortestByFixedPoint(const Binary &binary, ShortestDigits &shortest) {
  const int e2 = binary.e2;
  if (e2 < 1 || e2 > 63) return false;
  const uint64_t significand = binary.significand;

  using u128 = unsigned __int128;
  const int k = kFixedPointScales.k[e2];
  const u128 scale = kFixedPointScales.scale[e2];
  // value * 10^k, as whole part (high word) and fraction (low word).
  const u128 scaled = u128(significand) * uint64_t(scale) + ((u128(significand) * uint64_t(scale >> 64)) << 64);
  const u128 halfWidth = scale >> 1;  // the rounding interval's half width, 10^k / 2^(e2+1)
  const u128 lowEnd = scaled - halfWidth, highEnd = scaled + halfWidth;
  const bool boundariesIncluded = (significand & 1) == 0;
  uint64_t low = uint64_t(lowEnd >> 64);
  if (uint64_t(lowEnd) != 0 || !boundariesIncluded) ++low;
  uint64_t high = uint64_t(highEnd >> 64);
  if (uint64_t(highEnd) == 0 && !boundariesIncluded) --high;

  const uint64_t rest = uint64_t(scaled);  // the value's fraction, over 2^64
  constexpr uint64_t kHalf = uint64_t(1) << 63;
  return nearestInInterval(low, high, uint64_t(scaled >> 64), rest > kHalf ? 1 : rest == kHalf ? 0 : -1, k,
                           shortest);
}

// The same digits by exact integer arithmetic, for the values that sensors
// mostly give (about 1e-6 up to 2^52 with a fraction): the double is
// M * 2^-e2 and its rounding interval is scaled by the least power of ten
// that makes it wider than one. Boundaries belong to the interval when M is
// even, as the round-to-even reading of a decimal has it. False for values
// outside that range, which take the general way.
bool shortestByExactScaling(const Binary &binary, ShortestDigits &shortest) {
  const int e2 = binary.e2;
  if (e2 <= 0 || e2 > 72) return false;
  const uint64_t significand = binary.significand;

  // The least k with 10^k > 2^e2, so that the scaled interval is wider than one.
  const int k = ((e2 * 78913) >> 18) + 1;
  if (k > 22) return false;
  using u128 = unsigned __int128;
  const u128 power = k <= 19 ? u128(kPowersOf10[k]) : u128(kPowersOf10[19]) * kPowersOf10[k - 19];
  const u128 scaled = u128(significand) * power;  // value * 10^k = scaled / 2^e2
  const u128 lowEnd = 2 * scaled - power;          // the interval's ends, over 2^(e2+1)
  const u128 highEnd = 2 * scaled + power;
  const u128 mask = (u128(1) << (e2 + 1)) - 1;
  const bool boundariesIncluded = (significand & 1) == 0;
  uint64_t low = uint64_t(lowEnd >> (e2 + 1));
  if ((lowEnd & mask) != 0 || !boundariesIncluded) ++low;
  uint64_t high = uint64_t(highEnd >> (e2 + 1));
  if ((highEnd & mask) == 0 && !boundariesIncluded) --high;

  const u128 rest = scaled & ((u128(1) << e2) - 1);  // the value's fraction, over 2^e2
  const u128 half = u128(1) << (e2 - 1);
  return nearestInInterval(low, high, uint64_t(scaled >> e2), rest > half ? 1 : rest == half ? 0 : -1, k,
                           shortest);
}
}  // namespace

char *writeInteger(char *out, int64_t value) {
  if (value < 0) {
    *out++ = '-';
    return unsignedDigits(out, 0 - uint64_t(value));
  }
  return unsignedDigits(out, uint64_t(value));
}

char *writeNumber(char *out, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  if (value == 0) {  // -0 too
    *out = '0';
    return out + 1;
  }
  if (value < 0) {
    *out++ = '-';
    value = -value;
  }

  ShortestDigits shortest;
  Binary binary;
  if (!decompose(value, binary) || (!shortestByFixedPoint(binary, shortest) && !shortestByExactScaling(binary, shortest)))
    shortestByToChars(value, shortest);
  const uint64_t digits = shortest.digits;
  const int count = shortest.count;
  const int point = shortest.point;
  const int exponent = point - 1;

  // Qt writes whole numbers below 2^64 in fixed notation; everything else
  // in its shortest-representation 'g' form, which takes an exponent when
  // the point lies more than four places left of the digits, or when the
  // fixed form would be longer than the exponent form.
  bool useExponent;
  // Below 2^53 a double may have a fraction; from there to 2^64 it is whole.
  const bool whole = value < 9007199254740992.0 ? double(int64_t(value)) == value : value < 18446744073709551616.0;
  if (whole) {
    useExponent = false;
  } else if (point <= 0) {
    useExponent = point - 1 < -4;
  } else {
    const int cutoff = count + 4 + (point > 100 ? 2 : 1) + (count > point ? 1 : 0);
    useExponent = point - 1 >= cutoff;
  }

  // The digits are written in place, never read back (a read of bytes
  // just written in pieces waits for the stores): with a point after
  // `leading` digits, the digits before it and the at most sixteen after
  // it (scaled up to sixteen, with their leading zeros) are written apart.
  const auto withPointAfter = [&](int leading) {
    const int fractionCount = count - leading;
    const uint64_t beforePoint = divideByPowerOf10(digits, fractionCount);
    out = digitsOf(out, beforePoint);
    *out++ = '.';
    const uint64_t fraction = digits - beforePoint * kPowersOf10[fractionCount];
    sixteenDigits(out, fraction * kPowersOf10[16 - fractionCount]);
    out += fractionCount;
  };
  if (useExponent) {
    if (count > 1) {
      withPointAfter(1);
    } else {
      *out++ = char('0' + digits);
    }
    return writeExponent(out, exponent);
  }
  if (point <= 0) {  // 0.ddd with at most three zeros after the point
    std::memcpy(out, "0.000", 5);
    out += 2 - point;
    return digitsOf(out, digits);
  }
  if (point < count) {  // ddd.ddd
    withPointAfter(point);
    return out;
  }
  out = digitsOf(out, digits);
  std::memset(out, '0', 24);  // ddd000, at most 22 zeros; the room takes 24
  return out + (point - count);
}

// The length of a byte's escape, worked out rather than read from the
// table, so that where the next escape goes need not wait for a load: six
// for control characters other than \b \t \n \f \r (bits 8, 9, 10, 12
// and 13 of 0x3700), two for those, quote and backslash.
inline int escapeLength(unsigned char b) { return b < 0x20 && !((0x3700u >> b) & 1) ? 6 : 2; }

// Writes a byte that must be escaped.
inline char *writeEscape(char *out, unsigned char b) {
  std::memcpy(out, kEscapes.of[b].text, 6);
  return out + escapeLength(b);
}

// Writes the run of bytes from `s` on that are not ASCII: each valid
// multi-byte sequence copied as it is, U+FFFD for a byte outside any. Two-
// and three-byte sequences (Latin and CJK text) take tight paths; every
// other case, and each sequence near the end, the exact check of
// validSequenceLength. The caller leaves room for stringBound of the rest.
// Kept out of line, so that the ASCII loop around it stays small.
struct Written {
  char *out;
  const unsigned char *in;  // where reading goes on
};
__attribute__((noinline)) Written writeNonAscii(char *out, const unsigned char *s, const unsigned char *end) {
  while (s < end && *s >= 0x80) {
#if defined(__SSE2__)
    // Five three-byte sequences at once, in sixteen bytes: leads of E1 to
    // EF other than ED at every third byte, continuation bytes between.
    // Two such loads a round while thirty-one bytes remain, so that the
    // checks of both overlap.
    const auto fiveCommon = [](__m128i v) {
      const int continuation =
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(char(0xC0))), _mm_set1_epi8(char(0x80))));
      const int threeByteLead =
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(char(0xF0))), _mm_set1_epi8(char(0xE0))));
      const int restrictedLead = _mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(char(0xE0))), _mm_cmpeq_epi8(v, _mm_set1_epi8(char(0xED)))));
      constexpr int kLeads = 0x1249, kContinuations = 0x6DB6;  // bytes 0, 3, 6, 9, 12 and the ten between
      return (threeByteLead & kLeads) == kLeads && (continuation & kContinuations) == kContinuations &&
             (restrictedLead & kLeads) == 0;
    };
    // Fifteen bytes of each load count; the room takes sixteen.
    while (end - s >= 31) {
      const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
      const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 15));
      if (!fiveCommon(first)) break;
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out), first);
      if (!fiveCommon(second)) {
        out += 15;
        s += 15;
        break;
      }
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 15), second);
      out += 30;
      s += 30;
    }
    while (end - s >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
      if (!fiveCommon(v)) break;
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
      out += 15;
      s += 15;
    }
#endif
    // Two three-byte sequences at once: leads of E1 to EF other than ED (E0
    // and ED restrict their second byte), each with two continuation bytes.
    while (end - s >= 8) {
      const uint64_t x = load8(s);
      const auto commonLead = [](unsigned char b) { return (b & 0xF0) == 0xE0 && b != 0xE0 && b != 0xED; };
      if ((x & 0x0000C0C000C0C000ull) != 0x0000808000808000ull || !commonLead(s[0]) || !commonLead(s[3])) break;
      std::memcpy(out, &x, sizeof x);  // six bytes count; the room takes eight
      out += 6;
      s += 6;
    }
    if (s == end || *s < 0x80) break;
    const unsigned char lead = *s;
    if (end - s >= 4) {
      uint32_t w;
      std::memcpy(&w, s, sizeof w);
      // One such three-byte sequence.
      if ((lead & 0xF0) == 0xE0 && lead != 0xE0 && lead != 0xED && (w & 0xC0C000) == 0x808000) {
        std::memcpy(out, s, 4);  // three bytes count; the room takes four
        out += 3;
        s += 3;
        continue;
      }
      // A lead of C2 to DF and one continuation byte.
      if (lead >= 0xC2 && lead <= 0xDF && (w & 0xC000) == 0x8000) {
        std::memcpy(out, s, 4);
        out += 2;
        s += 2;
        continue;
      }
    }
    if (const size_t sequence = validSequenceLength(s, size_t(end - s))) {
      if (end - s >= 4) {
        std::memcpy(out, s, 4);  // `sequence` bytes count; the room takes four
      } else {
        for (size_t i = 0; i < sequence; ++i) out[i] = char(s[i]);
      }
      out += sequence;
      s += sequence;
      continue;
    }
    std::memcpy(out, "\xEF\xBF\xBD", 3);  // U+FFFD for a byte outside any valid sequence
    out += 3;
    ++s;
  }
  return {out, s};
}

// Writes the byte at `s`, which must be escaped or is not ASCII (with the
// rest of its run, by writeNonAscii).
inline Written writeSpecial(char *out, const unsigned char *s, const unsigned char *end) {
  if (*s < 0x80) return {writeEscape(out, *s), s + 1};
  return writeNonAscii(out, s, end);
}

#if defined(__SSE2__)
// Where the exact path takes over, given the faults of a load (none below
// 16 when only a sequence runs past it) and its leads. Kept out of line, so
// that a load of whole sequences goes on at once, on a predicted branch
// rather than on the count.
__attribute__((noinline)) int faultyUtf8Prefix(unsigned faults, unsigned leads) {
  const int first = faults ? __builtin_ctz(faults) : 16;
  const unsigned leadsBefore = leads & ((1u << first) - 1);
  return leadsBefore ? 31 - __builtin_clz(leadsBefore) : first;
}

// How many of sixteen loaded bytes (`nonAscii` marks those from 0x80) hold
// only ASCII and whole valid multi-byte sequences, checked all at once: the
// high bits of each byte give the leads and their lengths, the lengths give
// the places that must hold continuation bytes, and these must be exactly
// the continuation bytes of the load. Leads that start no valid sequence
// (C0, C1, F5 to FF) and the second bytes that E0, ED, F0 and F4 restrict
// are tested too. The count stops at the sequence where the first fault
// lies or that runs past the load (or earlier, at the last lead before a
// fault), so the exact path decides from there.
inline __attribute__((always_inline)) int validUtf8Prefix(__m128i v, unsigned nonAscii) {
  // Bit 7 - n of every byte: shifted n places within 16-bit lanes, it
  // becomes the byte's top bit.
  const unsigned bit6 = unsigned(_mm_movemask_epi8(_mm_slli_epi16(v, 1)));
  const unsigned bit5 = unsigned(_mm_movemask_epi8(_mm_slli_epi16(v, 2)));
  const unsigned bit4 = unsigned(_mm_movemask_epi8(_mm_slli_epi16(v, 3)));
  const unsigned continuation = nonAscii & ~bit6;
  const unsigned leads = nonAscii & bit6;
  const unsigned longLeads = leads & bit5;  // E0 and above: three bytes or more
  const unsigned fourByte = longLeads & bit4;
  const unsigned required = leads << 1 | longLeads << 2 | fourByte << 3;
  const auto marks = [v](int mask, int value) {
    return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(char(mask))), _mm_set1_epi8(char(value)))));
  };
  unsigned faults = ((continuation ^ required) & 0xFFFF) | marks(0xFE, 0xC0);  // C0 and C1 are overlong
  if (longLeads != 0) {
    const auto equal = [v](int value) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(char(value))); };
    // F5 to FF: beyond U+10FFFF, or no lead at all.
    const __m128i beyond = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(char(0xF5))), v);
    const __m128i e0 = equal(0xE0), ed = equal(0xED), f0 = equal(0xF0), f4 = equal(0xF4);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(beyond, e0), _mm_or_si128(_mm_or_si128(ed, f0), f4))) != 0) {
      const auto bits = [](__m128i m) { return unsigned(_mm_movemask_epi8(m)); };
      const unsigned highSecond = marks(0xE0, 0xA0) >> 1;  // the next byte is A0 to BF
      const unsigned lowSecond = marks(0xF0, 0x80) >> 1;   // the next byte is 80 to 8F
      faults |= bits(beyond) | (bits(e0) & ~highSecond) | (bits(ed) & highSecond) | (bits(f0) & lowSecond) |
                (bits(f4) & ~lowSecond);
    }
  }
  if (__builtin_expect(faults == 0 && (required >> 16) == 0, 1)) return 16;
  return faultyUtf8Prefix(faults, leads);
}
#endif

char *writeString(char *out, const char *text, size_t length) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *const end = s + length;
  *out++ = '"';
#if defined(__SSE2__)
  // Sixteen bytes at a time, copied as they are read (a signed compare
  // below 0x20 finds control bytes and every byte from 0x80). Valid
  // multi-byte sequences inside the sixteen stand where the copy put them,
  // so they are only checked, all at once by validUtf8Prefix; escapes are
  // written in place; the first invalid byte or sequence that runs past
  // the sixteen ends the load there and is written by writeNonAscii. A
  // load that is all non-ASCII goes to writeNonAscii at once, for its runs
  // of CJK text. A store of sixteen fits: with sixteen bytes still to
  // read, the room is at least 6 * 16.
  while (end - s >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    const unsigned nonAscii = unsigned(_mm_movemask_epi8(v));
    unsigned special = unsigned(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))))));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
    if (special == 0) {
      out += 16;
      s += 16;
      continue;
    }
    if (special == 0xFFFF && *s >= 0x80) {
      const Written written = writeNonAscii(out, s, end);
      out = written.out;
      s = written.in;
      continue;
    }
    int stop = 16;  // where the load stops being taken from
    bool nonAsciiLeft = false;  // the byte at `stop` is for writeNonAscii
    if (nonAscii != 0) {
      stop = validUtf8Prefix(v, nonAscii);
      nonAsciiLeft = stop < 16;
      special &= ~nonAscii & ((1u << stop) - 1);  // the escapes before it
    }
    // The load's bytes stand at out + (their place) + grown; an escape
    // grows the text, and the rest of the load is stored again behind it:
    // read again from the text where sixteen bytes remain there (bytes
    // read earlier, so the load need not wait for a store), else from a
    // copy with room to read sixteen past any place.
    alignas(16) unsigned char window[32];
    bool windowKept = false;
    int grown = 0;
    while (special != 0) {
      const int at = __builtin_ctz(special);
      char *const escaped = writeEscape(out + at + grown, s[at]);
      grown = int(escaped - (out + at)) - 1;
      // A store of sixteen behind the escape fits while at least three
      // bytes of the text remain after it (room 1 + 6 * 3).
      if (at > 12) {
        stop = at + 1;
        nonAsciiLeft = false;
        break;
      }
      if (end - s > at + 16) {
        std::memcpy(escaped, s + at + 1, 16);
      } else {
        if (!windowKept) {  // its second half only pads the reads
          _mm_store_si128(reinterpret_cast<__m128i *>(window), v);
          _mm_store_si128(reinterpret_cast<__m128i *>(window + 16), v);
          windowKept = true;
        }
        std::memcpy(escaped, window + at + 1, 16);
      }
      special &= special - 1;
    }
    out += stop + grown;
    s += stop;
    if (nonAsciiLeft) {
      const Written written = writeNonAscii(out, s, end);
      out = written.out;
      s = written.in;
    }
  }
#endif
  // Eight bytes at a time, copied as they are read: plain ASCII goes on at
  // once; else the plain bytes before the first other one are kept and that
  // one is written by writeSpecial. Fewer than eight bytes are read as one
  // word too: the string's last eight shifted down (or, in a shorter
  // string, two overlapping pieces), with the zeros above them left out.
  // An eight-byte store fits while two bytes remain (room 1 + 6 * 2).
  while (end - s >= 2) {
    const size_t left = size_t(end - s);
    uint64_t x, special;
    size_t taken;
    if (left >= 8) {
      x = load8(s);
      special = specialBytes(x);
      taken = 8;
    } else {
      x = length >= 8 ? load8(end - 8) >> (8 * (8 - left)) : loadShort(s, left);
      special = specialBytes(x) & ((uint64_t(1) << (8 * left)) - 1);
      taken = left;
    }
    std::memcpy(out, &x, sizeof x);
    if (special == 0) {
      out += taken;
      s += taken;
      continue;
    }
    const size_t plain = size_t(__builtin_ctzll(special) / 8);
    const Written written = writeSpecial(out + plain, s + plain, end);
    out = written.out;
    s = written.in;
  }
  if (s < end) {  // one byte
    if (kByteClasses.of[*s] == kCopy) {
      *out++ = char(*s);
    } else {
      out = writeSpecial(out, s, end).out;
    }
  }
  *out++ = '"';
  return out;
}

std::u16string decodeUtf16(const char *text, size_t length) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *const end = s + length;
  std::u16string units;
  units.reserve(length);
  while (s < end) {
    if (*s < 0x80) {
      units.push_back(char16_t(*s++));
      continue;
    }
    const size_t sequence = validSequenceLength(s, size_t(end - s));
    if (!sequence) {
      units.push_back(u'\uFFFD');
      ++s;
      continue;
    }
    char32_t code = *s & (0xFF >> (sequence + 1));
    for (size_t i = 1; i < sequence; ++i) code = (code << 6) | (s[i] & 0x3F);
    s += sequence;
    if (code >= 0x10000) {
      code -= 0x10000;
      units.push_back(char16_t(0xD800 + (code >> 10)));
      units.push_back(char16_t(0xDC00 + (code & 0x3FF)));
    } else {
      units.push_back(char16_t(code));
    }
  }
  return units;
}

}  // namespace quorvel::json
