// Strings in a row's JSON text, and the UTF-8 decoding they share with the
// ordering of keys.
#pragma once

#include <cstddef>
#include <string>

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

// A JSON text rewritten in compact form: the same value with the white
// space between its tokens dropped, numbers and literals as they stand,
// strings written as writeString writes them (\uXXXX escapes decoded,
// \/ as /). Null when the bytes are not one valid JSON value in UTF-8, hold
// an escaped surrogate without its pair, or nest arrays and objects deeper
// than kMaxJsonDepth; the bytes at `out` are then scratch. Never writes more than `length` bytes.
constexpr int kMaxJsonDepth = 1024;
char *writeJsonValue(char *out, const char *text, size_t length);

// The UTF-16 code units of the same decoding, for ordering keys the way a
// QJsonObject orders them.
std::u16string decodeUtf16(const char *text, size_t length);

}  // namespace quorvel::json
