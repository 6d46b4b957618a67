// Integers in a row's JSON text; they need room for kMaxNumberLength
// (NumberText.h) at most.
#pragma once

#include <cstdint>

namespace quorvel::json {

// Plain decimal digits, with a leading minus where negative.
char *writeInteger(char *out, int64_t value);

// Plain decimal digits of an unsigned value, every one of them.
char *writeUnsigned(char *out, uint64_t value);

}  // namespace quorvel::json
