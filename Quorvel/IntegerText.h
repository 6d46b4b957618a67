// Integers in a row's JSON text; see JsonText.h for the room they need.
#pragma once

#include <cstdint>

namespace quorvel::json {

// Plain decimal digits, with a leading minus where negative.
char *writeInteger(char *out, int64_t value);

}  // namespace quorvel::json
