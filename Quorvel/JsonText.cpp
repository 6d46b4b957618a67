#include "JsonText.h"

#include <charconv>
#include <cmath>
#include <cstring>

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
size_t validSequenceLength(const unsigned char *s, size_t available) {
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

char *writeExponent(char *out, int exponent) {
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  const unsigned magnitude = unsigned(exponent < 0 ? -exponent : exponent);
  if (magnitude < 10) *out++ = '0';
  return std::to_chars(out, out + 4, magnitude).ptr;
}

}  // namespace

char *writeInteger(char *out, int64_t value) { return std::to_chars(out, out + kMaxNumberLength, value).ptr; }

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

  // The shortest round-trip digits and the decimal exponent, taken from the
  // scientific form "d.ddde±x".
  char scientific[kMaxNumberLength];
  char *const end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
  char digits[20];
  int count = 0;
  const char *p = scientific;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  int exponent = 0;
  std::from_chars(p[1] == '+' ? p + 2 : p + 1, end, exponent);
  const int point = exponent + 1;  // digits before the decimal point

  // Qt writes whole numbers below 2^64 in fixed notation; everything else
  // in its shortest-representation 'g' form, which takes an exponent when
  // the point lies more than four places left of the digits, or when the
  // fixed form would be longer than the exponent form.
  bool useExponent;
  if (value == std::floor(value) && value < 18446744073709551616.0) {
    useExponent = false;
  } else if (point <= 0) {
    useExponent = point - 1 < -4;
  } else {
    const int cutoff = count + 4 + (point > 100 ? 2 : 1) + (count > point ? 1 : 0);
    useExponent = point - 1 >= cutoff;
  }

  if (useExponent) {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, size_t(count - 1));
      out += count - 1;
    }
    return writeExponent(out, exponent);
  }
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', size_t(-point));
    out += -point;
    std::memcpy(out, digits, size_t(count));
    return out + count;
  }
  if (point < count) {
    std::memcpy(out, digits, size_t(point));
    out += point;
    *out++ = '.';
    std::memcpy(out, digits + point, size_t(count - point));
    return out + (count - point);
  }
  std::memcpy(out, digits, size_t(count));
  out += count;
  std::memset(out, '0', size_t(point - count));
  return out + (point - count);
}

char *writeString(char *out, const char *text, size_t length) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *const end = s + length;
  *out++ = '"';
  while (s < end) {
    const unsigned char *run = s;
    while (s < end && kByteClasses.of[*s] == kCopy) ++s;
    std::memcpy(out, run, size_t(s - run));
    out += s - run;
    if (s == end) break;

    const unsigned char b = *s;
    if (kByteClasses.of[b] == kEscape) {
      *out++ = '\\';
      switch (b) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '\b': *out++ = 'b'; break;
        case '\f': *out++ = 'f'; break;
        case '\n': *out++ = 'n'; break;
        case '\r': *out++ = 'r'; break;
        case '\t': *out++ = 't'; break;
        default:
          std::memcpy(out, "u00", 3);
          out[3] = kHexDigits[b >> 4];
          out[4] = kHexDigits[b & 0xF];
          out += 5;
      }
      ++s;
      continue;
    }
    const size_t sequence = validSequenceLength(s, size_t(end - s));
    if (sequence) {
      std::memcpy(out, s, sequence);
      out += sequence;
      s += sequence;
    } else {
      std::memcpy(out, "\xEF\xBF\xBD", 3);  // U+FFFD
      out += 3;
      ++s;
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
