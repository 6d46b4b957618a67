// Floating values in a row's JSON text.
#pragma once

#include <cstddef>

namespace quorvel::json {

// Room that writeNumber (and writeInteger, which needs less) needs at most.
constexpr size_t kMaxNumberLength = 48;

// A floating value as Qt writes a double: the shortest digits that read back
// as the same double; whole numbers below 2^64 without exponent; others in
// fixed or exponent notation by Qt's rule (whichever it deems shorter, an
// exponent of at least two digits); -0 as 0; NaN and infinities as null.
char *writeNumber(char *out, double value);

}  // namespace quorvel::json
