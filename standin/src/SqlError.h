// The error of a statement of the embedded server, and of the SQLite work
// behind it: its code and the server's text. Thrown, and caught where a
// statement or a piece of the data file's work ends.
#pragma once

#include <cstdint>
#include <string>

namespace standin {

struct SqlError {
  int32_t code;
  std::string text;
};

[[noreturn]] inline void fail(int32_t code, std::string text) { throw SqlError{code, std::move(text)}; }

}  // namespace standin
