// Valid UTF-8, as Qt's decoder has it: the one check that the string
// writer, JSON values and the UTF-16 form of keys share.
#pragma once

#include <cstddef>

namespace quorvel::json {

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

}  // namespace quorvel::json
