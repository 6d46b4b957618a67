#include "NumberText.h"

#include "DecimalDigits.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quorvel::json {

namespace {

// The number of decimal digits of a value: from its bit length (times
// log10(2), as 1233 / 4096), then one comparison; 0 counts as one digit.
inline int digitCount(uint64_t value) {
  const int estimate = ((64 - __builtin_clzll(value | 1)) * 1233) >> 12;  // digits - 1, or one less
  return estimate + ((value | 1) >= kPowersOf10[estimate] ? 1 : 0);
}

// The same as one call, for the number writer: inlined at each of its
// uses, the copies make it slower; the integer writer has it inline.
__attribute__((noinline)) char *digitsOf(char *out, uint64_t value) { return unsignedDigits(out, value); }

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

}  // namespace quorvel::json
