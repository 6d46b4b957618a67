// The escapes of JSON strings: what a byte that must be escaped becomes,
// for the string writer and for JSON values rewritten in compact form.
#pragma once

#include <cstring>

namespace quorvel::json {

inline constexpr char kHexDigits[] = "0123456789abcdef";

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
inline constexpr Escapes kEscapes;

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

}  // namespace quorvel::json
