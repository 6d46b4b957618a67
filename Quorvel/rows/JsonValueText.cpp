/*
 * Checks a JSON text and copies it in one forward pass, without building a tree. The loop in run
 * takes a value, then closes containers or crosses a comma until another value is due; the helpers
 * move the read and write cursors along. A false from a helper ends the pass with null, and what
 * was already written stays behind. Each step advances the output by no more than the input it
 * takes, which keeps the result within the input's length.
 */
#include "JsonValueText.h"

#include "JsonEscapes.h"
#include "Utf8Sequence.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace quorvel::json {

namespace {

// Rewrites one JSON text token by token into `out`; each step says whether
// the text was valid so far.
class JsonRewriter {
 public:
  JsonRewriter(char *out, const char *text, size_t length)
      : m_out(out), m_s(reinterpret_cast<const unsigned char *>(text)), m_end(m_s + length) {}

  // Nesting is kept in a bit array rather than by recursion, so deep input does not grow the
  // stack.
  char *run() {
    // Whether each open container is an object, innermost last.
    uint64_t objects[(kMaxJsonDepth + 63) / 64] = {};
    int depth = 0;
    const auto isObject = [&](int level) { return (objects[level / 64] >> (level % 64)) & 1; };
    skipSpace();
    for (;;) {
      // A value is due here.
      if (m_s == m_end) return nullptr;
      const unsigned char first = *m_s;
      bool valueDone = true;
      if (first == '{' || first == '[') {
        if (depth == kMaxJsonDepth) return nullptr;
        const uint64_t bit = uint64_t(1) << (depth % 64);
        // The bit is cleared as well as set because levels are reused: in [{},[1]] the object
        // leaves a 1 at level 1, which the later array must not inherit.
        objects[depth / 64] = first == '{' ? objects[depth / 64] | bit : objects[depth / 64] & ~bit;
        ++depth;
        *m_out++ = char(*m_s++);
        skipSpace();
        // An empty container is itself a finished value, so valueDone stays true. This is the one
        // place where a closing bracket may stand instead of a first value or key: after a comma
        // one is demanded, so [1,] is refused.
        if (m_s < m_end && *m_s == (first == '{' ? '}' : ']')) {
          *m_out++ = char(*m_s++);
          --depth;
        } else {
          if (first == '{' && !key()) return nullptr;
          valueDone = false;
        }
      } else if (first == '"') {
        if (!string()) return nullptr;
      } else if (first == 't') {
        if (!literal("true", 4)) return nullptr;
      } else if (first == 'f') {
        if (!literal("false", 5)) return nullptr;
      } else if (first == 'n') {
        if (!literal("null", 4)) return nullptr;
      } else if (first == '-' || (first >= '0' && first <= '9')) {
        if (!number()) return nullptr;
      } else {
        return nullptr;
      }
      // After a value: close containers until another value is due.
      while (valueDone) {
        skipSpace();
        // Nothing but white space may follow the outermost value: "1 2" ends here with null.
        if (depth == 0) return m_s == m_end ? m_out : nullptr;
        if (m_s == m_end) return nullptr;
        const bool object = isObject(depth - 1);
        if (*m_s == ',') {
          *m_out++ = char(*m_s++);
          skipSpace();
          if (object && !key()) return nullptr;
          valueDone = false;
        } else if (*m_s == (object ? '}' : ']')) {
          *m_out++ = char(*m_s++);
          --depth;
        } else {
          return nullptr;
        }
      }
    }
  }

 private:
  void skipSpace() {
    while (m_s < m_end && (*m_s == ' ' || *m_s == '\t' || *m_s == '\n' || *m_s == '\r')) ++m_s;
  }

  // What follows the word is not looked at: in "truex" this succeeds, and run then refuses the x.
  bool literal(const char *word, size_t length) {
    if (size_t(m_end - m_s) < length || std::memcmp(m_s, word, length) != 0) return false;
    std::memcpy(m_out, word, length);
    m_out += length;
    m_s += length;
    return true;
  }

  // A member's key and its colon; white space after it is skipped.
  bool key() {
    if (m_s == m_end || *m_s != '"' || !string()) return false;
    skipSpace();
    if (m_s == m_end || *m_s != ':') return false;
    *m_out++ = char(*m_s++);
    skipSpace();
    return true;
  }

  bool digits() {
    const unsigned char *start = m_s;
    while (m_s < m_end && *m_s >= '0' && *m_s <= '9') ++m_s;
    return m_s > start;
  }

  // Checked against JSON's grammar and copied as it stands, so that every
  // digit is kept; a value beyond what a double holds (out of range either
  // way, as from_chars tells it apart from a true zero) is refused.
  bool number() {
    const unsigned char *start = m_s;
    if (*m_s == '-') ++m_s;
    // A leading zero is the whole integer part. In "012" the number ends after the 0, and run
    // refuses the 1 as neither comma nor closing bracket.
    if (m_s < m_end && *m_s == '0') {
      ++m_s;
    } else if (!digits()) {
      return false;
    }
    if (m_s < m_end && *m_s == '.') {
      ++m_s;
      if (!digits()) return false;
    }
    if (m_s < m_end && (*m_s == 'e' || *m_s == 'E')) {
      ++m_s;
      if (m_s < m_end && (*m_s == '+' || *m_s == '-')) ++m_s;
      if (!digits()) return false;
    }
    double value;
    const char *first = reinterpret_cast<const char *>(start);
    const char *last = reinterpret_cast<const char *>(m_s);
    // Only the error code matters; the parsed value is dropped. The grammar check comes first
    // because from_chars would also take forms such as "inf".
    if (std::from_chars(first, last, value).ec != std::errc()) return false;
    std::memcpy(m_out, start, size_t(m_s - start));
    m_out += m_s - start;
    return true;
  }

  // Four hex digits at `at`, or -1.
  long hexQuad(const unsigned char *at) const {
    if (m_end - at < 4) return -1;
    long value = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = at[i];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  void writeCodePoint(char32_t code) {
    if (code < 0x20 || code == '"' || code == '\\') {
      m_out = writeEscape(m_out, static_cast<unsigned char>(code));
    } else if (code < 0x80) {
      *m_out++ = char(code);
    } else if (code < 0x800) {
      *m_out++ = char(0xC0 | (code >> 6));
      *m_out++ = char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *m_out++ = char(0xE0 | (code >> 12));
      *m_out++ = char(0x80 | ((code >> 6) & 0x3F));
      *m_out++ = char(0x80 | (code & 0x3F));
    } else {
      *m_out++ = char(0xF0 | (code >> 18));
      *m_out++ = char(0x80 | ((code >> 12) & 0x3F));
      *m_out++ = char(0x80 | ((code >> 6) & 0x3F));
      *m_out++ = char(0x80 | (code & 0x3F));
    }
  }

  // The cursor must be on the opening quote, which run and key check before they call.
  bool string() {
    *m_out++ = char(*m_s++);  // the opening quote
    while (m_s < m_end) {
      const unsigned char b = *m_s;
      if (b == '"') {
        *m_out++ = char(*m_s++);
        return true;
      }
      if (b < 0x20) return false;  // a raw control character
      if (b < 0x80 && b != '\\') {
        *m_out++ = char(*m_s++);
        continue;
      }
      if (b >= 0x80) {
        const size_t sequence = validSequenceLength(m_s, size_t(m_end - m_s));
        if (!sequence) return false;
        std::memcpy(m_out, m_s, sequence);
        m_out += sequence;
        m_s += sequence;
        continue;
      }
      if (m_end - m_s < 2) return false;
      const unsigned char escaped = m_s[1];
      switch (escaped) {
        // These are already the shortest escapes, so they are copied undecoded.
        case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
          *m_out++ = '\\';
          *m_out++ = char(escaped);
          m_s += 2;
          continue;
        case '/':
          *m_out++ = '/';
          m_s += 2;
          continue;
        case 'u': break;
        default: return false;
      }
      const long unit = hexQuad(m_s + 2);
      if (unit < 0) return false;
      // Twelve bytes are required before the second half is read, so the look at m_s[6] and m_s[7]
      // stays inside the text.
      if (unit >= 0xD800 && unit <= 0xDBFF && m_end - m_s >= 12 && m_s[6] == '\\' && m_s[7] == 'u') {
        const long low = hexQuad(m_s + 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          writeCodePoint(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
          m_s += 12;
          continue;
        }
      }
      // A lone surrogate has no UTF-8 form: the text is not taken for JSON.
      if (unit >= 0xD800 && unit <= 0xDFFF) return false;
      writeCodePoint(char32_t(unit));
      m_s += 6;
    }
    return false;  // no closing quote
  }

  char *m_out;
  const unsigned char *m_s;
  const unsigned char *const m_end;
};

}  // namespace

char *writeJsonValue(char *out, const char *text, size_t length) { return JsonRewriter(out, text, length).run(); }

}  // namespace quorvel::json
