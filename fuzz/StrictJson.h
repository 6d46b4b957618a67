// A strict reader of the texts the module writes: one compact JSON object
// (no whitespace) in valid UTF-8, whose values are null, numbers, strings,
// true and false, or (a JSON column's value) arrays and objects of these.
// Keys and strings come back decoded to UTF-8 bytes, numbers as their text.
// Anything else is refused with a reason. The same reader, allowing white
// space between tokens, tells whether a JSON column's text is JSON.
// Both refuse what Qt's JSON parser refuses beyond JSON's grammar, since a
// host reads the texts with it: a number that no finite double holds, and
// more than 1024 levels of arrays and objects, the row's own object
// counted.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace strictjson {

struct Member {
  std::string key;  // empty for an array's element
  enum Kind { Null, Number, String, Bool, Array, Object } kind = Null;
  std::string value;  // the number's text, the decoded string, "true" or "false"
  std::vector<Member> children;  // an array's elements or an object's members, in order

  bool operator==(const Member &other) const {
    return key == other.key && kind == other.kind && value == other.value && children == other.children;
  }
};

// Walks one encoded character at a time: the lead byte gives the length and may narrow the range
// of the second byte, and later bytes need only be continuation bytes.
inline bool validUtf8(const std::string &text) {
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      // E0 9F BF would spell U+07FF, which fits in two bytes; such overlong forms are refused.
      if (b == 0xE0) low = 0xA0;
      // ED A0 80 would be U+D800, a surrogate, which UTF-8 may not hold.
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      // Below F0 90 the code would be under U+10000 and overlong.
      if (b == 0xF0) low = 0x90;
      // Above F4 8F the code would pass U+10FFFF, the last one.
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The length test must come first: it keeps the reads that follow inside the text when a
    // sequence is cut off at the end.
    if (i + length > n || s[i + 1] < low || s[i + 1] > high) return false;
    for (size_t k = 2; k < length; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// Does not check for surrogates or codes above U+10FFFF; string() rules them out before it calls.
// U+00E9, for example, becomes C3 A9.
inline void appendUtf8(std::string &out, uint32_t code) {
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xC0 | (code >> 6));
    out += char(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += char(0xE0 | (code >> 12));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  } else {
    out += char(0xF0 | (code >> 18));
    out += char(0x80 | ((code >> 12) & 0x3F));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  }
}

class Reader {
 public:
  // `outerLevels`: the levels the text sits in (1 for a JSON column's text,
  // which is a value in the row's object).
  explicit Reader(const std::string &text, bool spaces = false, int outerLevels = 0)
      : m_text(text), m_spaces(spaces), m_depth(outerLevels) {}

  // The whole text as one JSON value.
  bool document(Member &member) {
    if (!validUtf8(m_text)) return false;
    space();
    if (!value(member)) return false;
    space();
    return m_at == m_text.size();
  }

  bool object(std::vector<Member> &members, std::string &why) {
    if (!validUtf8(m_text)) return fail(why, "invalid UTF-8");
    if (!take('{')) return fail(why, "no opening brace");
    ++m_depth;
    if (!take('}')) {
      do {
        Member member;
        if (!string(member.key)) return fail(why, "bad key");
        if (!take(':')) return fail(why, "no colon");
        if (!value(member)) return fail(why, "bad value");
        members.push_back(std::move(member));
      } while (take(','));
      if (!take('}')) return fail(why, "no closing brace");
    }
    if (m_at != m_text.size()) return fail(why, "text after the object");
    return true;
  }

 private:
  static bool fail(std::string &why, const char *reason) {
    why = reason;
    return false;
  }
  void space() {
    while (m_spaces && m_at < m_text.size() &&
           (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
      ++m_at;
  }
  // A structural character, with white space around it where allowed.
  bool token(char c) {
    space();
    const bool taken = take(c);
    space();
    return taken;
  }
  bool take(char c) {
    if (m_at < m_text.size() && m_text[m_at] == c) {
      ++m_at;
      return true;
    }
    return false;
  }
  bool hex4(uint32_t &unit) {
    if (m_at + 4 > m_text.size()) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = m_text[m_at++];
      unit <<= 4;
      if (c >= '0' && c <= '9') unit |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') unit |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') unit |= uint32_t(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  bool string(std::string &out) {
    if (!take('"')) return false;
    while (m_at < m_text.size()) {
      const unsigned char c = static_cast<unsigned char>(m_text[m_at++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out += char(c);
        continue;
      }
      if (m_at >= m_text.size()) return false;
      const char e = m_text[m_at++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t unit;
          if (!hex4(unit)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
          }
          appendUtf8(out, unit);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool digits() {
    const size_t start = m_at;
    while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') ++m_at;
    return m_at > start;
  }
  bool value(Member &member) {
    if (m_text.compare(m_at, 4, "null") == 0) {
      m_at += 4;
      member.kind = Member::Null;
      return true;
    }
    for (const char *word : {"true", "false"}) {
      const size_t length = std::char_traits<char>::length(word);
      if (m_text.compare(m_at, length, word) == 0) {
        m_at += length;
        member.kind = Member::Bool;
        member.value = word;
        return true;
      }
    }
    if (m_at < m_text.size() && (m_text[m_at] == '[' || m_text[m_at] == '{')) {
      const bool object = m_text[m_at] == '{';
      const char close = object ? '}' : ']';
      member.kind = object ? Member::Object : Member::Array;
      if (++m_depth > kMaxDepth) return false;
      if (!token(m_text[m_at])) return false;
      if (take(close)) return --m_depth, true;
      do {
        Member child;
        if (object && (!string(child.key) || !token(':'))) return false;
        if (!value(child)) return false;
        member.children.push_back(std::move(child));
        space();
      } while (token(','));
      --m_depth;
      return take(close);
    }
    if (m_at < m_text.size() && m_text[m_at] == '"') {
      member.kind = Member::String;
      return string(member.value);
    }
    const size_t start = m_at;
    take('-');
    if (take('0')) {
      if (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') return false;  // no leading zeros
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    member.kind = Member::Number;
    member.value = m_text.substr(start, m_at - start);
    double number;
    return std::from_chars(member.value.data(), member.value.data() + member.value.size(), number).ec == std::errc();
  }

  static constexpr int kMaxDepth = 1024;
  const std::string &m_text;
  bool m_spaces;
  int m_depth;
  size_t m_at = 0;
};

}  // namespace strictjson
