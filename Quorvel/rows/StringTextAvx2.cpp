// The string writer's AVX2 path: 32 bytes at a time, the string's last
// bytes too (as one load with zeros above them), escapes expanded by
// shuffles. Its functions are compiled for AVX2 and POPCNT alone, and only
// run where vectorPath() chose them.
#include "JsonEscapes.h"
#include "StringTextPaths.h"

#if defined(QUORVEL_STRING_AVX2)
#include <immintrin.h>

#define QUORVEL_AVX2_INLINE __attribute__((target("avx2,popcnt"), always_inline)) inline

namespace quorvel::json {

namespace {

// Where each of eight bytes goes when each escape among them (bit k of the
// pattern for byte k) becomes two bytes: sixteen places, each holding the
// index of the byte that goes there, except the place of each escape's
// backslash, just before its letter, which holds 0xDC: a shuffle reads
// that as zero, and a saturated subtraction of 0x80 (zero for the indexes)
// turns it into the backslash.
struct Expansions {
  alignas(16) unsigned char of[256][16];
  constexpr Expansions() : of() {
    for (int pattern = 0; pattern < 256; ++pattern) {
      int place = 0;
      for (int k = 0; k < 8; ++k) {
        if ((pattern >> k) & 1) of[pattern][place++] = 0x80 | '\\';
        of[pattern][place++] = static_cast<unsigned char>(k);
      }
      while (place < 16) of[pattern][place++] = 0x80;
    }
  }
};
constexpr Expansions kExpansions;

// Read at `places`, a shuffle that moves sixteen bytes down by that many
// (0 to 16), zeros coming in above.
constexpr unsigned char kMoveDown[32] = {0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,
                                         11,   12,   13,   14,   15,   0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                         0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

QUORVEL_AVX2_INLINE __m256i splat(int byte) { return _mm256_set1_epi8(char(byte)); }
QUORVEL_AVX2_INLINE uint32_t bitsOf(__m256i v) { return uint32_t(_mm256_movemask_epi8(v)); }
QUORVEL_AVX2_INLINE uint32_t marksOf(__m256i v, int mask, int value) {
  return bitsOf(_mm256_cmpeq_epi8(_mm256_and_si256(v, splat(mask)), splat(value)));
}
// The low `count` bits (0 to 32).
QUORVEL_AVX2_INLINE uint32_t lowBits(int count) { return uint32_t((uint64_t(1) << count) - 1); }

// The bytes that are not printable ASCII other than quote and backslash: a
// signed compare below 0x20 finds control bytes and every byte from 0x80.
QUORVEL_AVX2_INLINE uint32_t specialBytes32(__m256i v) {
  return bitsOf(_mm256_or_si256(_mm256_cmpgt_epi8(splat(0x20), v),
                                _mm256_or_si256(_mm256_cmpeq_epi8(v, splat('"')), _mm256_cmpeq_epi8(v, splat('\\')))));
}

QUORVEL_AVX2_INLINE __m128i load16(const unsigned char *at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}
QUORVEL_AVX2_INLINE __m128i movedDown(__m128i x, size_t places) {
  return _mm_shuffle_epi8(x, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kMoveDown + places)));
}

// The `left` bytes at `s` (1 to 31), the last of a string that starts at
// `begin`, with zeros above: halves read where they lie within the string
// and moved down by a shuffle, or two words in a string of fewer than
// sixteen bytes.
QUORVEL_AVX2_INLINE __m256i loadLast(const unsigned char *begin, const unsigned char *s, const unsigned char *end) {
  const size_t left = size_t(end - s);
  __m128i low, high = _mm_setzero_si128();
  if (left >= 16) {
    low = load16(s);
    high = movedDown(load16(end - 16), 32 - left);
  } else if (end - begin >= 16) {
    low = movedDown(load16(end - 16), 16 - left);
  } else {
    uint64_t first, second = 0;
    if (left >= 8) {
      first = load8(s);
      if (left > 8) second = load8(end - 8) >> (8 * (16 - left));
    } else {
      first = left >= 2 ? loadShort(s, left) : *s;
    }
    low = _mm_set_epi64x(int64_t(second), int64_t(first));
  }
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// How much of a load holds only ASCII and whole valid multi-byte sequences,
// checked as validUtf8Prefix checks sixteen (`nonAscii` marks the bytes
// from 0x80). A sequence that runs past the load ends the count at its lead
// without a fault, so that the next load starts there; a fault ends it at
// the last lead before the fault (or at the fault), for writeNonAscii.
struct Utf8Prefix {
  int length;
  bool faulty;
};
QUORVEL_AVX2_INLINE Utf8Prefix validUtf8Prefix32(__m256i v, uint32_t nonAscii) {
  const uint32_t bit6 = bitsOf(_mm256_slli_epi16(v, 1));
  const uint32_t bit5 = bitsOf(_mm256_slli_epi16(v, 2));
  const uint32_t bit4 = bitsOf(_mm256_slli_epi16(v, 3));
  const uint32_t continuation = nonAscii & ~bit6;
  const uint32_t leads = nonAscii & bit6;
  const uint32_t longLeads = leads & bit5;
  const uint32_t fourByte = longLeads & bit4;
  const uint64_t required = uint64_t(leads) << 1 | uint64_t(longLeads) << 2 | uint64_t(fourByte) << 3;
  uint32_t faults = (continuation ^ uint32_t(required)) | marksOf(v, 0xFE, 0xC0);
  if (longLeads != 0) {
    const __m256i beyond = _mm256_cmpeq_epi8(_mm256_max_epu8(v, splat(0xF5)), v);
    const __m256i e0 = _mm256_cmpeq_epi8(v, splat(0xE0)), ed = _mm256_cmpeq_epi8(v, splat(0xED));
    const __m256i f0 = _mm256_cmpeq_epi8(v, splat(0xF0)), f4 = _mm256_cmpeq_epi8(v, splat(0xF4));
    if (bitsOf(_mm256_or_si256(_mm256_or_si256(beyond, e0), _mm256_or_si256(_mm256_or_si256(ed, f0), f4))) != 0) {
      const uint32_t highSecond = marksOf(v, 0xE0, 0xA0) >> 1;  // the next byte is A0 to BF
      const uint32_t lowSecond = marksOf(v, 0xF0, 0x80) >> 1;   // the next byte is 80 to 8F
      const uint32_t restricted = (bitsOf(e0) & ~highSecond) | (bitsOf(ed) & highSecond) |
                                  (bitsOf(f0) & lowSecond) | (bitsOf(f4) & ~lowSecond);
      // A lead in the last byte runs past the load: its second byte is
      // checked from the next load.
      faults |= bitsOf(beyond) | (restricted & 0x7FFFFFFF);
    }
  }
  if (__builtin_expect(faults == 0, 1)) {
    if ((required >> 32) == 0) return {32, false};
    return {31 - __builtin_clz(leads), false};
  }
  const int first = __builtin_ctz(faults);
  const uint32_t leadsBefore = leads & lowBits(first);
  return {leadsBefore ? 31 - __builtin_clz(leadsBefore) : first, true};
}

// Whether the first 30 bytes of a load are ten three-byte sequences with
// leads of E1 to EF other than ED (E0 and ED restrict their second byte),
// as CJK text is: leads at every third byte, continuation bytes between.
QUORVEL_AVX2_INLINE bool tenCommonSequences(__m256i v) {
  const uint32_t leads = marksOf(v, 0xF0, 0xE0) &
                         ~bitsOf(_mm256_or_si256(_mm256_cmpeq_epi8(v, splat(0xE0)), _mm256_cmpeq_epi8(v, splat(0xED))));
  const uint32_t continuations = marksOf(v, 0xC0, 0x80);
  constexpr uint32_t kLeads = 0x09249249, kContinuations = 0x36DB6DB6;  // bytes 0, 3 ... 27 and the twenty between
  return ((leads & kLeads) | (continuations & kContinuations)) == (kLeads | kContinuations);
}

// The escapes among the first bytes of a load, two bytes each, written from
// `out` on, where the load was stored: eight bytes at a time, each eight
// moved to its place by a shuffle from kExpansions and stored whole.
// `letters` holds the load with the letter of each escape (n for a line
// feed, the quote for a quote) in its place.
QUORVEL_AVX2_INLINE void expandEscapes(char *out, __m256i letters, uint32_t escapes) {
  const __m128i low = _mm256_castsi256_si128(letters), high = _mm256_extracti128_si256(letters, 1);
  const __m128i eights[4] = {low, _mm_srli_si128(low, 8), high, _mm_srli_si128(high, 8)};
  for (int group = 0; group < 4; ++group) {
    const unsigned pattern = (escapes >> (8 * group)) & 0xFF;
    const __m128i places = _mm_load_si128(reinterpret_cast<const __m128i *>(kExpansions.of[pattern]));
    const __m128i bytes =
        _mm_or_si128(_mm_shuffle_epi8(eights[group], places), _mm_subs_epu8(places, _mm_set1_epi8(char(0x80))));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), bytes);
    out += 8 + __builtin_popcount(pattern);
  }
}

// Writes a load `v` of the bytes at `s`, `count` of them the text's (1 to
// 32, the rest zero), already stored at `out`; `special` marks the bytes
// among the count that are escaped or not ASCII. Valid multi-byte sequences
// stand where the store put them. The escapes of two bytes before the
// first fault are expanded; an escape of six ends the load there and is
// written, with the escapes that follow it at once; a fault hands the rest
// of its run to writeNonAscii.
QUORVEL_AVX2_INLINE Written writeLoad32(char *out, const unsigned char *s, const unsigned char *end, __m256i v,
                                        uint32_t special, int count) {
  const uint32_t nonAscii = bitsOf(v);
  Utf8Prefix prefix{count, false};
  if (nonAscii != 0) {
    prefix = validUtf8Prefix32(v, nonAscii);
    if (prefix.length > count) prefix.length = count;
  }
  uint32_t escapes = special & ~nonAscii & lowBits(prefix.length);
  if (escapes != 0) {
    // The short letter of \b \t \n \f \r by the low four bits, zero for
    // the other control bytes (a shuffle index with its top bit set, as
    // from 0x10 on it is made, reads zero).
    const __m256i shortLetters =
        _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0,  //
                         0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0);
    const __m256i control = _mm256_cmpeq_epi8(_mm256_max_epu8(v, splat(0x1F)), splat(0x1F));
    const __m256i letter = _mm256_shuffle_epi8(shortLetters, _mm256_or_si256(v, _mm256_cmpgt_epi8(v, splat(0x0F))));
    const __m256i letters = _mm256_blendv_epi8(v, letter, control);
    const uint32_t sixBytes = bitsOf(_mm256_cmpeq_epi8(letters, _mm256_setzero_si256())) & escapes;
    if (sixBytes != 0) {
      const int at = __builtin_ctz(sixBytes);
      escapes &= lowBits(at);
      expandEscapes(out, letters, escapes);
      out += at + __builtin_popcount(escapes);
      s += at;
      do {
        out = writeEscape(out, *s);
        ++s;
      } while (s < end && kByteClasses.of[*s] == kEscape);
      return {out, s};
    }
    expandEscapes(out, letters, escapes);
    out += __builtin_popcount(escapes);
  }
  out += prefix.length;
  s += prefix.length;
  if (prefix.faulty) {
    // writeNonAscii has the baseline's SSE2 instructions, which some
    // processors slow down while the upper halves of the wide registers
    // hold data.
    _mm256_zeroupper();
    return writeNonAscii(out, s, end);
  }
  return {out, s};
}

}  // namespace

// The string with AVX2. Its stores reach up to 64 bytes past the last byte
// written, which stringBound leaves room for.
QUORVEL_AVX2 char *writeStringAvx2(char *out, const char *text, size_t length) {
  const auto *const begin = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *const end = begin + length;
  const unsigned char *s = begin;
  *out++ = '"';
  while (end - s >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
    const uint32_t special = specialBytes32(v);
    if (special == 0) {
      out += 32;
      s += 32;
      continue;
    }
    if (special == 0xFFFFFFFF && tenCommonSequences(v)) {
      out += 30;
      s += 30;
      continue;
    }
    const Written written = writeLoad32(out, s, end, v, special, 32);
    out = written.out;
    s = written.in;
  }
  while (s < end) {
    const int count = int(end - s);
    const __m256i v = loadLast(begin, s, end);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
    const uint32_t special = specialBytes32(v) & lowBits(count);
    if (special == 0) {
      out += count;
      break;
    }
    const Written written = writeLoad32(out, s, end, v, special, count);
    out = written.out;
    s = written.in;
  }
  *out++ = '"';
  return out;
}

}  // namespace quorvel::json
#endif
