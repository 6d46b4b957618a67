// The string writer's choice of path, made once for the process, and the
// hex form of binary bytes.
#include "StringText.h"

#include "CpuFeatures.h"
#include "StringTextPaths.h"

#include <cstring>

namespace quorvel::json {

char *writeString(char *out, const char *text, size_t length) {
#if defined(QUORVEL_STRING_AVX2)
  // The path is chosen at the first call, for the process.
  static const bool avx2 = vectorPath() == VectorPath::Avx2;
  if (avx2) return writeStringAvx2(out, text, length);
#endif
#if defined(__SSE2__)
  return writeStringSse2(out, text, length);
#else
  return writeStringScalar(out, text, length);
#endif
}

char *writeHexString(char *out, const char *bytes, size_t length) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::memcpy(out, "\"\\\\x", 4);
  out += 4;
  const auto *s = reinterpret_cast<const unsigned char *>(bytes);
  for (size_t i = 0; i < length; ++i) {
    *out++ = kUpperHex[s[i] >> 4];
    *out++ = kUpperHex[s[i] & 0xF];
  }
  *out++ = '"';
  return out;
}

}  // namespace quorvel::json
