// What the string writer's paths share: how each byte is written, the text
// read a word at a time, the writer of runs of non-ASCII bytes and of a
// string's last bytes, and the paths themselves, among which writeString
// chooses. Each path writes the quoted string at `out`, within the room of
// stringBound, and returns its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The AVX2 path is built. Its functions are compiled for AVX2 and POPCNT
// alone, by their own target attribute (declarations and definitions
// alike), so that nothing else of the module uses these instructions; it
// runs only where vectorPath() chose it.
#define QUORVEL_STRING_AVX2
#define QUORVEL_AVX2 __attribute__((target("avx2,popcnt")))
#endif

namespace quorvel::json {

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
inline constexpr ByteClasses kByteClasses;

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

// Where a writer stopped: its end in the output, and where reading goes on.
struct Written {
  char *out;
  const unsigned char *in;
};

// Writes the run of bytes from `s` on that are not ASCII: each valid
// multi-byte sequence copied as it is, U+FFFD for a byte outside any. The
// caller leaves room for stringBound of the rest. (StringTextUtf8.cpp)
Written writeNonAscii(char *out, const unsigned char *s, const unsigned char *end);

// Writes the bytes from `s` to `end` of the string that starts at `begin`,
// eight at a time, without the closing quote: the scalar path, and the
// last bytes of the SSE2 path. (StringTextScalar.cpp)
char *writeRest(char *out, const unsigned char *begin, const unsigned char *s, const unsigned char *end);

// The paths: writeString takes AVX2 where vectorPath() chose it, else SSE2
// where it is built (the baseline of x86-64), else the scalar path.
char *writeStringScalar(char *out, const char *text, size_t length);
#if defined(__SSE2__)
char *writeStringSse2(char *out, const char *text, size_t length);
#endif
#if defined(QUORVEL_STRING_AVX2)
QUORVEL_AVX2 char *writeStringAvx2(char *out, const char *text, size_t length);
#endif

}  // namespace quorvel::json
