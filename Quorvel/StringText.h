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

// The UTF-16 code units of the same decoding, for ordering keys the way a
// QJsonObject orders them.
std::u16string decodeUtf16(const char *text, size_t length);

}  // namespace quorvel::json
