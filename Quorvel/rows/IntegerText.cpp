/*
 * Splits off the sign, so that unsignedDigits sees magnitudes only.
 */
#include "IntegerText.h"

#include "DecimalDigits.h"

namespace quorvel::json {

char *writeInteger(char *out, int64_t value) {
  if (value < 0) {
    *out++ = '-';
    // Negated after the cast, INT64_MIN gives 2^63 without overflow.
    return unsignedDigits(out, 0 - uint64_t(value));
  }
  return unsignedDigits(out, uint64_t(value));
}

char *writeUnsigned(char *out, uint64_t value) { return unsignedDigits(out, value); }

}  // namespace quorvel::json
