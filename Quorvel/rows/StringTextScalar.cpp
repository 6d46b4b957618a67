// The string writer's scalar path: eight bytes at a time in a word. It
// writes whole strings where no vector path is built, and the last bytes
// of the SSE2 path's strings.
#include "JsonEscapes.h"
#include "StringTextPaths.h"

namespace quorvel::json {

namespace {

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

// Writes the byte at `s`, which must be escaped or is not ASCII (with the
// rest of its run, by writeNonAscii).
inline Written writeSpecial(char *out, const unsigned char *s, const unsigned char *end) {
  if (*s < 0x80) return {writeEscape(out, *s), s + 1};
  return writeNonAscii(out, s, end);
}

}  // namespace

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

char *writeStringScalar(char *out, const char *text, size_t length) {
  const auto *const begin = reinterpret_cast<const unsigned char *>(text);
  *out++ = '"';
  out = writeRest(out, begin, begin, begin + length);
  *out++ = '"';
  return out;
}

}  // namespace quorvel::json
