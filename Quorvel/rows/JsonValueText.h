// Values of the JSON type in a row's JSON text, in compact form.
#pragma once

#include <cstddef>

namespace quorvel::json {

// A JSON text rewritten in compact form: the same value with the white
// space between its tokens dropped, numbers and literals as they stand,
// strings written as writeString writes them (\uXXXX escapes decoded,
// \/ as /). Null when the bytes are not one valid JSON value in UTF-8, hold
// an escaped surrogate without its pair, or nest arrays and objects deeper
// than kMaxJsonDepth; the bytes at `out` are then scratch. Never writes more than `length` bytes.
constexpr int kMaxJsonDepth = 1024;
char *writeJsonValue(char *out, const char *text, size_t length);

}  // namespace quorvel::json
