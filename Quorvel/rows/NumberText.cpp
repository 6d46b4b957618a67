// Floating values in a row's JSON text: the shortest digits, written in
// the form Qt gives them.
#include "NumberText.h"

#include "DecimalDigits.h"
#include "PowersOf10Table.h"

#include <cstring>

namespace quorvel::json {

namespace {

// The number of decimal digits of a value: from its bit length (times
// log10(2), as 1233 / 4096), then one comparison; 0 counts as one digit.
inline int digitCount(uint64_t value) {
  const int estimate = ((64 - __builtin_clzll(value | 1)) * 1233) >> 12;  // digits - 1, or one less
  return estimate + ((value | 1) >= kPowersOf10[estimate] ? 1 : 0);
}

// A decimal as 0.d1d2...d17 times 10^point: its digits brought to exactly
// seventeen, with zeros appended, so that their text needs no count.
struct Decimal {
  uint64_t seventeen;  // from 10^16 to 10^17 - 1
  int point;
};

// digits times 10^exponent as a Decimal, whatever the number of digits.
inline Decimal decimalOf(uint64_t digits, int exponent) {
  const int length = digitCount(digits);
  return {digits * kPowersOf10[17 - length], length + exponent};
}

// floor(log10(2^q)), floor(log10(3/4 * 2^q)) and floor(log2(10^j)) in
// integer arithmetic, exact over the exponents of doubles (and beyond: the
// test of the number writer meets every exponent).
constexpr int floorLog10Pow2(int q) { return (q * 1262611) >> 22; }
constexpr int floorLog10ThreeQuartersPow2(int q) { return (q * 1262611 - 524031) >> 22; }
constexpr int floorLog2Pow10(int j) { return (j * 1741647) >> 19; }

// floor(g * x / 2^128) with its last bit set when the product has a
// fraction beyond what the over-approximation of g can account for: the
// rounding to odd that keeps the comparisons below exact.
inline uint64_t roundToOdd(const Scale128 &g, uint64_t x) {
  using u128 = unsigned __int128;
  const u128 low = u128(g.low) * x;
  const u128 product = u128(g.high) * x + uint64_t(low >> 64);
  return uint64_t(product >> 64) | (uint64_t(product) > 1 ? 1 : 0);
}

// The shortest decimal of a positive finite double that is not whole below
// 2^53, by the way of Schubfach (Raffaello Giulietti, "The Schubfach way to
// render doubles", 2020): the double is c * 2^q, and the interval of reals
// that read back as it is scaled by 10^-k, where 10^k is the largest power
// of ten not above the interval's width, so that the scaled interval holds
// at most one multiple of ten and at least one integer. That multiple of
// ten is the answer when it lies inside; else the integer inside nearest to
// the value (a tie going to the even one). The scaling is one 64 by 128 bit
// product per end of the interval, with 10^-k from the table. The digits
// may end in zeros, which the writer leaves out.
Decimal shortestOf(uint64_t bits) {
  const int biased = int(bits >> 52);
  const uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
  const uint64_t c = biased == 0 ? fraction : fraction | (uint64_t(1) << 52);
  const int q = biased == 0 ? -1074 : biased - 1075;
  // The ends of the interval in units of 2^(q-2): a power of two above the
  // least normal has its lower neighbour half as far as the upper one.
  const uint64_t center = c << 2, upperEnd = center + 2;
  const bool closerBelow = fraction == 0 && biased > 1;
  const uint64_t lowerEnd = closerBelow ? center - 1 : center - 2;
  const int k = closerBelow ? floorLog10ThreeQuartersPow2(q) : floorLog10Pow2(q);
  const Scale128 &g = kPowersOf10Scales[-k - kFirstPowerOf10];
  const int shift = q + floorLog2Pow10(-k) + 1;  // 1 to 4
  const uint64_t scaled = roundToOdd(g, center << shift);
  // The ends read back as the value when c is even (the round-to-even
  // reading of a decimal); both ends are over four, like `scaled`.
  const uint64_t excluded = c & 1;
  const uint64_t low = roundToOdd(g, lowerEnd << shift) + excluded;
  const uint64_t high = roundToOdd(g, upperEnd << shift) - excluded;

  // The candidates are worked out side by side and one is chosen without a
  // branch: which one it is follows the value's low bits, which no
  // prediction foresees. All are on the scale of 10^k, the multiples of ten
  // with their last zero kept, so that each has 16 or 17 digits (the value
  // over 10^k is from 2^52 to 10 * 2^53).
  const uint64_t whole = scaled >> 2;  // the value over 10^k, rounded down
  const uint64_t tenBelow = whole - whole % 10, tenAbove = tenBelow + 10;
  const bool tenBelowInside = low <= 4 * tenBelow, tenAboveInside = 4 * tenAbove <= high;
  const bool byTens = (whole >= 10) & (tenBelowInside != tenAboveInside);
  const bool belowInside = low <= 4 * whole, aboveInside = 4 * whole + 4 <= high;
  const uint64_t middle = 4 * whole + 2;
  const bool nearerAbove = (scaled > middle) | ((scaled == middle) & (whole & 1));
  const unsigned oneInside = belowInside ^ aboveInside;
  const uint64_t up = (oneInside & aboveInside) | (~oneInside & 1 & nearerAbove);
  // Masks and multipliers rather than conditions, which the compiler would
  // make branches again.
  const uint64_t tensMask = 0 - uint64_t(byTens);
  const uint64_t digits = ((tenBelow + 10 * uint64_t(tenAboveInside)) & tensMask) | ((whole + up) & ~tensMask);
  if (biased == 0) return decimalOf(digits, k);  // a subnormal: any number of digits
  const uint64_t short16 = digits < 10000000000000000ull;
  return {digits * (1 + 9 * short16), k + 17 - int(short16)};
}

// Qt writes a double's shortest digits in its 'g' form: an exponent when
// the point lies more than four places left of the digits, or when the
// fixed form would be longer than the exponent form; whole numbers below
// 2^64 always without. `count` is the number of significant digits, the
// value is 0.d1d2...dcount times 10^point. Both sides of the rule are
// worked out and combined without a branch: for values of any magnitude the
// point falls on either side alike.
inline bool qtUsesExponent(bool whole, int count, int point) {
  const int cutoff = count + 4 + (point > 100 ? 2 : 1) + (count > point ? 1 : 0);
  const bool belowOne = point <= 0;
  return (whole ^ 1) & ((belowOne & (point < -3)) | ((belowOne ^ 1) & (point - 1 >= cutoff)));
}

// 'e', the sign and at least two digits, as Qt writes an exponent; the
// third digit, when there is one, without a branch (exponents of random
// doubles have two or three digits alike).
inline char *writeExponent(char *out, int exponent) {
  out[0] = 'e';
  out[1] = exponent < 0 ? '-' : '+';
  const unsigned magnitude = unsigned(exponent < 0 ? -exponent : exponent);
  const unsigned hundreds = magnitude / 100;
  const int third = hundreds != 0 ? 1 : 0;
  out[2] = char('0' + hundreds);
  twoDigits(out + 2 + third, magnitude - 100 * hundreds);
  return out + 4 + third;
}

#if defined(__SSE2__)
// Bytes 16 - n to 31 - n of this window are n bytes of FF and then zeros:
// the mask of a register's first n bytes, for n from 0 to 16.
constexpr uint8_t kLeadingMaskWindow[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline __m128i leadingMask(int n) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(kLeadingMaskWindow + 16 - n));
}
#endif

// Writes a decimal in Qt's form. Its digits are first brought to exactly
// seventeen (zeros appended), whose text is made in one go; the significant
// ones are those before the text's trailing zeros. The pieces are placed
// from registers rather than copied from a buffer just written (a read of
// bytes just written in pieces waits for the stores).
char *writeDecimal(char *out, Decimal decimal, bool whole) {
  const int point = decimal.point;
  const uint64_t high = decimal.seventeen / 100000000;  // nine digits
  const uint64_t first = high / 100000000;
  const char lead = char('0' + first);
#if defined(__SSE2__)
  const __m128i rest = sixteenDigitChars(high - first * 100000000, decimal.seventeen - high * 100000000);
  const auto store = [](char *at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(at), v); };
  const unsigned nonZero = ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(rest, _mm_set1_epi8('0')))) & 0xFFFF;
  const int count = nonZero ? 33 - __builtin_clz(nonZero) : 1;
#else
  char rest[16];
  sixteenDigits(rest, decimal.seventeen - first * 10000000000000000ull);
  const auto store = [](char *at, const char *v) { std::memcpy(at, v, 16); };
  int count = 17;
  while (count > 1 && rest[count - 2] == '0') --count;
#endif

  // ddd.ddd, never with an exponent (one comparison for 0 < point < count,
  // since values of any magnitude have the point on either side of zero
  // alike): the rest's digits from the point on move one place on.
  if (unsigned(point - 1) < unsigned(count - 1)) {
    out[0] = lead;
    store(out + 2, rest);  // its last byte stays where the point's shift puts it
#if defined(__SSE2__)
    const __m128i before = leadingMask(point - 1);
    const __m128i moved = _mm_or_si128(_mm_and_si128(before, rest), _mm_andnot_si128(before, _mm_slli_si128(rest, 1)));
    const __m128i dot = _mm_andnot_si128(before, leadingMask(point));
    store(out + 1, _mm_or_si128(_mm_andnot_si128(dot, moved), _mm_and_si128(dot, _mm_set1_epi8('.'))));
#else
    std::memcpy(out + 1, rest, size_t(point - 1));
    out[point] = '.';
#endif
    return out + count + 1;
  }
  if (qtUsesExponent(whole, count, point)) {  // d.ddde+xx
    out[0] = lead;
    out[1] = '.';
    store(out + 2, rest);
    return writeExponent(out + (count > 1 ? count + 1 : 1), point - 1);
  }
  if (point <= 0) {  // 0.ddd with at most three zeros after the point
    std::memcpy(out, "0.000", 5);
    out += 2 - point;
    out[0] = lead;
    store(out + 1, rest);
    return out + count;
  }
  // ddd000: all seventeen, then zeros up to the point (at most 23 places:
  // whole numbers below 2^64, else the cutoff above).
  out[0] = lead;
  store(out + 1, rest);
  std::memset(out + 17, '0', 8);
  return out + point;
}

}  // namespace

char *writeNumber(char *out, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits >> 52 & 0x7FF) == 0x7FF) {  // NaN and the infinities
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  const bool negative = bits >> 63;
  bits &= ~(uint64_t(1) << 63);
  if (bits == 0) {  // -0 too
    *out = '0';
    return out + 1;
  }
  *out = '-';
  out += negative ? 1 : 0;

  // A whole number below 2^53 is its own shortest form: its neighbours are
  // at most one away, and no decimal with fewer digits lies nearer.
  const int fractionBits = 1075 - int(bits >> 52);
  const uint64_t significand = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
  if (fractionBits >= 0 && fractionBits <= 52 && (significand & ((uint64_t(1) << fractionBits) - 1)) == 0)
    return unsignedDigits(out, significand >> fractionBits);
  // From 2^53 to 2^64 every double is whole.
  return writeDecimal(out, shortestOf(bits), bits >= 0x4340000000000000ull && bits < 0x43F0000000000000ull);
}

}  // namespace quorvel::json
