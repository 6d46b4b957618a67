// The pieces of a row's JSON text: numbers and strings written exactly as
// Qt's compact JSON writer writes them, except where Qt loses data (64-bit
// integers keep every digit; a leading byte-order mark is kept).
//
// Each writer puts its text at `out` and returns the end of what it wrote;
// the caller provides room for the bound given beside it. The number
// writers may use all of their room as scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::json {

// Room that writeInteger and writeNumber need at most.
constexpr size_t kMaxNumberLength = 48;

// Room that writeString needs at most for `length` input bytes: a control
// character becomes six bytes (\u00XX), and no other byte grows beyond that.
constexpr size_t stringBound(size_t length) { return 2 + 6 * length; }

// Plain decimal digits, with a leading minus where negative.
char *writeInteger(char *out, int64_t value);

// A floating value as Qt writes a double: the shortest digits that read back
// as the same double; whole numbers below 2^64 without exponent; others in
// fixed or exponent notation by Qt's rule (whichever it deems shorter, an
// exponent of at least two digits); -0 as 0; NaN and infinities as null.
char *writeNumber(char *out, double value);

// A JSON string from UTF-8 bytes: quoted, with the short escapes for quote,
// backslash, \b \f \n \r \t and \u00XX for other control characters. Valid
// UTF-8 is copied as it is; every byte that neither starts nor continues a
// valid sequence becomes U+FFFD, as QString::fromUtf8 decodes it.
char *writeString(char *out, const char *text, size_t length);

// The UTF-16 code units of the same decoding, for ordering keys the way a
// QJsonObject orders them.
std::u16string decodeUtf16(const char *text, size_t length);

}  // namespace quorvel::json
