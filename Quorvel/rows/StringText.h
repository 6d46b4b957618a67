// Strings in a row's JSON text: UTF-8 text checked, escaped and copied, on
// the fastest path that the processor offers, and binary bytes in hex.
#pragma once

#include <cstddef>

namespace quorvel::json {

// Room that writeString needs at most for `length` input bytes: a control
// character becomes six bytes (\u00XX), and no other byte grows beyond that;
// and 64 more, for whole vectors stored up to there past the string's end.
constexpr size_t stringBound(size_t length) { return 2 + 6 * length + 64; }

// A JSON string from UTF-8 bytes: quoted, with the short escapes for quote,
// backslash, \b \f \n \r \t and \u00XX for other control characters. Valid
// UTF-8 is copied as it is; every byte that neither starts nor continues a
// valid sequence becomes U+FFFD, as QString::fromUtf8 decodes it.
char *writeString(char *out, const char *text, size_t length);

// Binary bytes as a JSON string: "\\x" and two upper-case hex digits a
// byte, as the database shows such values. Needs 5 + 2 * length bytes,
// which stringBound covers.
char *writeHexString(char *out, const char *bytes, size_t length);

}  // namespace quorvel::json
