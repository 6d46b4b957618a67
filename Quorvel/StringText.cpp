#include "StringText.h"

#include "CpuFeatures.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVEL_STRING_AVX2
#include <immintrin.h>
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

}  // namespace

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

// Writes the bytes from `s` to `end` of the string that starts at `begin`,
// eight at a time, copied as they are read: plain ASCII goes on at once;
// else the plain bytes before the first other one are kept and that one is
// written by writeSpecial. Fewer than eight bytes are read as one word too:
// the string's last eight shifted down (or, in a shorter string, two
// overlapping pieces), with the zeros above them left out. An eight-byte
// store fits while two bytes remain (room 1 + 6 * 2).
char *writeRest(char *out, const unsigned char *begin, const unsigned char *s, const unsigned char *end) {
  while (end - s >= 2) {
    const size_t left = size_t(end - s);
    uint64_t x, special;
    size_t taken;
    if (left >= 8) {
      x = load8(s);
      special = specialBytes(x);
      taken = 8;
    } else {
      x = end - begin >= 8 ? load8(end - 8) >> (8 * (8 - left)) : loadShort(s, left);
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
  return out;
}

// The string with the baseline's instructions.
char *writeStringSse2(char *out, const char *text, size_t length) {
  const auto *const begin = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *const end = begin + length;
  const unsigned char *s = begin;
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
  out = writeRest(out, begin, s, end);
  *out++ = '"';
  return out;
}

#if defined(QUORVEL_STRING_AVX2)
// The AVX2 path: 32 bytes at a time, the string's last bytes too (as one
// load with zeros above them), escapes expanded by shuffles. Its functions
// are compiled for AVX2 and POPCNT alone, and only run where vectorPath()
// chose them.
#define QUORVEL_AVX2 __attribute__((target("avx2,popcnt")))
#define QUORVEL_AVX2_INLINE __attribute__((target("avx2,popcnt"), always_inline)) inline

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
#endif

char *writeString(char *out, const char *text, size_t length) {
#if defined(QUORVEL_STRING_AVX2)
  // The path is chosen at the first call, for the process.
  static const bool avx2 = vectorPath() == VectorPath::Avx2;
  if (avx2) return writeStringAvx2(out, text, length);
#endif
  return writeStringSse2(out, text, length);
}

char *writeHexString(char *out, const char *bytes, size_t length) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::memcpy(out, "\"\\\\x", 4);
  out += 4;
  const auto *s = reinterpret_cast<const unsigned char *>(bytes);
  for (size_t i = 0; i < length; ++i) {
    *out++ = kUpperHex[s[i] >> 4];
    *out++ = kUpperHex[s[i] & 0xF];
  }
  *out++ = '"';
  return out;
}

namespace {

// Rewrites one JSON text token by token into `out`; each step says whether
// the text was valid so far.
class JsonRewriter {
 public:
  JsonRewriter(char *out, const char *text, size_t length)
      : m_out(out), m_s(reinterpret_cast<const unsigned char *>(text)), m_end(m_s + length) {}

  char *run() {
    // Whether each open container is an object, innermost last.
    uint64_t objects[kMaxJsonDepth / 64] = {};
    int depth = 0;
    const auto isObject = [&](int level) { return (objects[level / 64] >> (level % 64)) & 1; };
    skipSpace();
    for (;;) {
      // A value is due here.
      if (m_s == m_end) return nullptr;
      const unsigned char first = *m_s;
      bool valueDone = true;
      if (first == '{' || first == '[') {
        if (depth == kMaxJsonDepth) return nullptr;
        const uint64_t bit = uint64_t(1) << (depth % 64);
        objects[depth / 64] = first == '{' ? objects[depth / 64] | bit : objects[depth / 64] & ~bit;
        ++depth;
        *m_out++ = char(*m_s++);
        skipSpace();
        if (m_s < m_end && *m_s == (first == '{' ? '}' : ']')) {
          *m_out++ = char(*m_s++);
          --depth;
        } else {
          if (first == '{' && !key()) return nullptr;
          valueDone = false;
        }
      } else if (first == '"') {
        if (!string()) return nullptr;
      } else if (first == 't') {
        if (!literal("true", 4)) return nullptr;
      } else if (first == 'f') {
        if (!literal("false", 5)) return nullptr;
      } else if (first == 'n') {
        if (!literal("null", 4)) return nullptr;
      } else if (first == '-' || (first >= '0' && first <= '9')) {
        if (!number()) return nullptr;
      } else {
        return nullptr;
      }
      // After a value: close containers until another value is due.
      while (valueDone) {
        skipSpace();
        if (depth == 0) return m_s == m_end ? m_out : nullptr;
        if (m_s == m_end) return nullptr;
        const bool object = isObject(depth - 1);
        if (*m_s == ',') {
          *m_out++ = char(*m_s++);
          skipSpace();
          if (object && !key()) return nullptr;
          valueDone = false;
        } else if (*m_s == (object ? '}' : ']')) {
          *m_out++ = char(*m_s++);
          --depth;
        } else {
          return nullptr;
        }
      }
    }
  }

 private:
  void skipSpace() {
    while (m_s < m_end && (*m_s == ' ' || *m_s == '\t' || *m_s == '\n' || *m_s == '\r')) ++m_s;
  }

  bool literal(const char *word, size_t length) {
    if (size_t(m_end - m_s) < length || std::memcmp(m_s, word, length) != 0) return false;
    std::memcpy(m_out, word, length);
    m_out += length;
    m_s += length;
    return true;
  }

  // A member's key and its colon; white space after it is skipped.
  bool key() {
    if (m_s == m_end || *m_s != '"' || !string()) return false;
    skipSpace();
    if (m_s == m_end || *m_s != ':') return false;
    *m_out++ = char(*m_s++);
    skipSpace();
    return true;
  }

  bool digits() {
    const unsigned char *start = m_s;
    while (m_s < m_end && *m_s >= '0' && *m_s <= '9') ++m_s;
    return m_s > start;
  }

  // Checked against JSON's grammar and copied as it stands, so that every
  // digit is kept.
  bool number() {
    const unsigned char *start = m_s;
    if (*m_s == '-') ++m_s;
    if (m_s < m_end && *m_s == '0') {
      ++m_s;
    } else if (!digits()) {
      return false;
    }
    if (m_s < m_end && *m_s == '.') {
      ++m_s;
      if (!digits()) return false;
    }
    if (m_s < m_end && (*m_s == 'e' || *m_s == 'E')) {
      ++m_s;
      if (m_s < m_end && (*m_s == '+' || *m_s == '-')) ++m_s;
      if (!digits()) return false;
    }
    std::memcpy(m_out, start, size_t(m_s - start));
    m_out += m_s - start;
    return true;
  }

  // Four hex digits at `at`, or -1.
  long hexQuad(const unsigned char *at) const {
    if (m_end - at < 4) return -1;
    long value = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = at[i];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  void writeCodePoint(char32_t code) {
    if (code < 0x20 || code == '"' || code == '\\') {
      m_out = writeEscape(m_out, static_cast<unsigned char>(code));
    } else if (code < 0x80) {
      *m_out++ = char(code);
    } else if (code < 0x800) {
      *m_out++ = char(0xC0 | (code >> 6));
      *m_out++ = char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *m_out++ = char(0xE0 | (code >> 12));
      *m_out++ = char(0x80 | ((code >> 6) & 0x3F));
      *m_out++ = char(0x80 | (code & 0x3F));
    } else {
      *m_out++ = char(0xF0 | (code >> 18));
      *m_out++ = char(0x80 | ((code >> 12) & 0x3F));
      *m_out++ = char(0x80 | ((code >> 6) & 0x3F));
      *m_out++ = char(0x80 | (code & 0x3F));
    }
  }

  bool string() {
    *m_out++ = char(*m_s++);  // the opening quote
    while (m_s < m_end) {
      const unsigned char b = *m_s;
      if (b == '"') {
        *m_out++ = char(*m_s++);
        return true;
      }
      if (b < 0x20) return false;  // a raw control character
      if (b < 0x80 && b != '\\') {
        *m_out++ = char(*m_s++);
        continue;
      }
      if (b >= 0x80) {
        const size_t sequence = validSequenceLength(m_s, size_t(m_end - m_s));
        if (!sequence) return false;
        std::memcpy(m_out, m_s, sequence);
        m_out += sequence;
        m_s += sequence;
        continue;
      }
      if (m_end - m_s < 2) return false;
      const unsigned char escaped = m_s[1];
      switch (escaped) {
        case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
          *m_out++ = '\\';
          *m_out++ = char(escaped);
          m_s += 2;
          continue;
        case '/':
          *m_out++ = '/';
          m_s += 2;
          continue;
        case 'u': break;
        default: return false;
      }
      const long unit = hexQuad(m_s + 2);
      if (unit < 0) return false;
      if (unit >= 0xD800 && unit <= 0xDBFF && m_end - m_s >= 12 && m_s[6] == '\\' && m_s[7] == 'u') {
        const long low = hexQuad(m_s + 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          writeCodePoint(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
          m_s += 12;
          continue;
        }
      }
      // A lone surrogate has no UTF-8 form: the text is not taken for JSON.
      if (unit >= 0xD800 && unit <= 0xDFFF) return false;
      writeCodePoint(char32_t(unit));
      m_s += 6;
    }
    return false;  // no closing quote
  }

  char *m_out;
  const unsigned char *m_s;
  const unsigned char *const m_end;
};

}  // namespace

char *writeJsonValue(char *out, const char *text, size_t length) { return JsonRewriter(out, text, length).run(); }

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
