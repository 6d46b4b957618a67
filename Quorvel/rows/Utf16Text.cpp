/*
 * Decodes UTF-8 to UTF-16 in one pass; validSequenceLength does the checking, so the bit
 * arithmetic after it tests nothing.
 */
#include "Utf16Text.h"

#include "Utf8Sequence.h"

namespace quorvel::json {

std::u16string decodeUtf16(const char *text, size_t length) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *const end = s + length;
  std::u16string units;
  // Enough for any input: no byte yields more than one unit, and four-byte sequences yield two.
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
    // Keeps the lead's payload bits: mask 0x1F, 0x0F or 0x07 for length 2, 3 or 4.
    char32_t code = *s & (0xFF >> (sequence + 1));
    for (size_t i = 1; i < sequence; ++i) code = (code << 6) | (s[i] & 0x3F);
    s += sequence;
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600, giving D83D then DE00.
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
