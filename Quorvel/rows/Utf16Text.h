// Keys in UTF-16, for their order in a row's JSON text.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel::json {

// The UTF-16 code units of UTF-8 bytes, decoded as writeString writes them
// (every byte that neither starts nor continues a valid sequence becomes
// U+FFFD, as QString::fromUtf8 decodes it), for ordering keys the way a
// QJsonObject orders them.
std::u16string decodeUtf16(const char *text, size_t length);

}  // namespace quorvel::json
