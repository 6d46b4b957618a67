// Values of the JSON type in a row's JSON text, in compact form.
#pragma once

#include <cstddef>

namespace quorvel::json {

// A JSON text rewritten in compact form: the same value with the white
// space between its tokens dropped, numbers and literals as they stand,
// strings written as writeString writes them (\uXXXX escapes decoded,
// \/ as /). Null when the bytes are not one valid JSON value in UTF-8, hold
// an escaped surrogate without its pair, hold a number that no finite
// double holds (1e999, or 1e-400, which is not zero but reads as zero), or
// nest arrays and objects deeper than kMaxJsonDepth; the bytes at `out` are
// then scratch. Never writes more than `length` bytes.
//
// Qt's JSON parser refuses such numbers and more than 1024 levels, and so
// would refuse the whole row: the value sits one level down, in the row's
// own object.
constexpr int kMaxJsonDepth = 1023;
char *writeJsonValue(char *out, const char *text, size_t length);

}  // namespace quorvel::json
