// The string writer's SSE2 path, the baseline of x86-64: sixteen bytes at
// a time, the last bytes by the scalar path.
#include "JsonEscapes.h"
#include "StringTextPaths.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace quorvel::json {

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

// The string with the baseline's instructions.
char *writeStringSse2(char *out, const char *text, size_t length) {
  const auto *const begin = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *const end = begin + length;
  const unsigned char *s = begin;
  *out++ = '"';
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
  out = writeRest(out, begin, s, end);
  *out++ = '"';
  return out;
}

}  // namespace quorvel::json
#endif
