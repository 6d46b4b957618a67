// The runs of non-ASCII bytes in a string, for every path: valid UTF-8
// copied as it is, U+FFFD for each byte outside a valid sequence.
#include "StringTextPaths.h"
#include "Utf8Sequence.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::json {

// Two- and three-byte sequences (Latin and CJK text) take tight paths,
// three-byte ones sixteen bytes at a time with SSE2 where it is built;
// every other case, and each sequence near the end, the exact check of
// validSequenceLength. Kept out of line, so that the ASCII loops of the
// paths stay small.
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

}  // namespace quorvel::json
