// Random messages over every column type, for comparing the module's row
// texts with a reference and for fuzzing: keys and texts mix ASCII,
// non-ASCII, characters beyond U+FFFF, control characters, byte-order marks
// and invalid UTF-8; numbers come from the whole range of their type.
//
// `Source` is anything callable that gives 64 random bits per call, so the
// same generator serves a seeded engine and a fuzzer's input bytes. With
// `everyType`, columns take every type the module can write (and DECIMAL,
// which it never writes), and JSON cells hold JSON texts, mostly valid;
// without, the types of the six-type comparison with Qt and a few that it
// leaves out.
#pragma once

#include "taos_standin.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

template <typename Source>
class RandomRows {
 public:
  explicit RandomRows(Source &source, bool everyType = false) : m_source(source), m_everyType(everyType) {}

  // A message of 1 to `maxBlocks` blocks, each with its own columns.
  standin::Message message(int maxBlocks, int maxRows, int maxColumns) {
    standin::Message blocks(1 + below(unsigned(maxBlocks)));
    for (standin::Block &block : blocks) {
      const unsigned columns = below(unsigned(maxColumns) + 1);
      for (unsigned c = 0; c < columns; ++c) block.fields.push_back(standin::field(name(), type()));
      block.rows.resize(below(unsigned(maxRows) + 1));
      for (auto &row : block.rows)
        for (const TAOS_FIELD &field : block.fields) row.push_back(cell(uint8_t(field.type)));
    }
    return blocks;
  }

  // A column name: from a small pool (so that names repeat within a row)
  // or made up of random pieces, at most 64 bytes.
  std::string name() {
    static const char *const pool[] = {"ts", "a", "b", "B", "_", "val", "ä", "温度", "\xF0\x9F\x98\x80", "\xEF\xBD\x9E", ""};
    if (below(2)) return pool[below(sizeof pool / sizeof *pool)];
    std::string text = pieces(1 + below(4));
    if (text.size() > 64) text.resize(64);
    return text;
  }

  uint8_t type() {
    static const uint8_t types[] = {TSDB_DATA_TYPE_INT,     TSDB_DATA_TYPE_BIGINT,   TSDB_DATA_TYPE_FLOAT,
                                    TSDB_DATA_TYPE_DOUBLE,  TSDB_DATA_TYPE_VARCHAR,  TSDB_DATA_TYPE_TIMESTAMP,
                                    TSDB_DATA_TYPE_BOOL,    TSDB_DATA_TYPE_NCHAR,    TSDB_DATA_TYPE_UBIGINT};
    static const uint8_t everyType[] = {
        TSDB_DATA_TYPE_INT,      TSDB_DATA_TYPE_BIGINT,    TSDB_DATA_TYPE_FLOAT,     TSDB_DATA_TYPE_DOUBLE,
        TSDB_DATA_TYPE_VARCHAR,  TSDB_DATA_TYPE_TIMESTAMP, TSDB_DATA_TYPE_BOOL,      TSDB_DATA_TYPE_TINYINT,
        TSDB_DATA_TYPE_SMALLINT, TSDB_DATA_TYPE_NCHAR,     TSDB_DATA_TYPE_UTINYINT,  TSDB_DATA_TYPE_USMALLINT,
        TSDB_DATA_TYPE_UINT,     TSDB_DATA_TYPE_UBIGINT,   TSDB_DATA_TYPE_JSON,      TSDB_DATA_TYPE_VARBINARY,
        TSDB_DATA_TYPE_DECIMAL,  TSDB_DATA_TYPE_GEOMETRY};
    return m_everyType ? everyType[below(sizeof everyType)] : types[below(sizeof types)];
  }

  standin::Cell cell(uint8_t type) {
    if (below(10) == 0) return standin::nullCell();
    switch (type) {
      case TSDB_DATA_TYPE_INT: return standin::int32Cell(int32_t(integer()));
      case TSDB_DATA_TYPE_BIGINT:
      case TSDB_DATA_TYPE_TIMESTAMP: return standin::int64Cell(integer());
      case TSDB_DATA_TYPE_FLOAT: return standin::floatCell(singleNumber());
      case TSDB_DATA_TYPE_DOUBLE: return standin::doubleCell(number());
      case TSDB_DATA_TYPE_VARCHAR:
      case TSDB_DATA_TYPE_NCHAR: return standin::textCell(pieces(below(6)));
      case TSDB_DATA_TYPE_BOOL: return standin::boolCell(below(2));
      case TSDB_DATA_TYPE_TINYINT:
      case TSDB_DATA_TYPE_UTINYINT: return standin::int8Cell(int8_t(integer()));
      case TSDB_DATA_TYPE_SMALLINT:
      case TSDB_DATA_TYPE_USMALLINT: return standin::int16Cell(int16_t(integer()));
      case TSDB_DATA_TYPE_UINT: return standin::int32Cell(int32_t(integer()));
      case TSDB_DATA_TYPE_JSON: return standin::textCell(below(4) ? jsonText(4) : pieces(below(6)));
      case TSDB_DATA_TYPE_VARBINARY:
      case TSDB_DATA_TYPE_GEOMETRY: {
        std::string bytes(below(24), '\0');
        for (char &b : bytes) b = char(next());
        return standin::textCell(bytes);
      }
      default: return standin::uint64Cell(below(4) ? next() : ~uint64_t(0) - below(3));
    }
  }

  // A JSON text, nested at most `depth` deep, with white space between its
  // tokens; now and then one byte of it is changed, which mostly makes it
  // invalid.
  std::string jsonText(unsigned depth) {
    std::string text = jsonValue(depth);
    if (below(8) == 0 && !text.empty()) text[below(unsigned(text.size()))] = char(next());
    return text;
  }

  std::string jsonValue(unsigned depth) {
    static const char *const spaces[] = {"", "", " ", "\n\t", "\r "};
    const auto space = [&] { return std::string(spaces[below(5)]); };
    static const char *const scalars[] = {"0", "-1", "3.25", "-0.0", "1e400", "2E-3", "18446744073709551616",
                                          "true", "false", "null", "\"\"", "\"a\\/b\"", "\"\\u00e4\\ud83c\\udf21\"",
                                          "\"\\u0001\\\"\\\\\"", "\"\\ud800\"", "01", "1."};
    switch (depth ? below(4) : 0) {
      case 1: {
        std::string text = "[" + space();
        const unsigned count = below(4);
        for (unsigned i = 0; i < count; ++i) text += (i ? "," + space() : "") + jsonValue(depth - 1) + space();
        return text + "]";
      }
      case 2: {
        std::string text = "{" + space();
        const unsigned count = below(4);
        for (unsigned i = 0; i < count; ++i)
          text += (i ? "," + space() : "") + "\"" + name() + "\"" + space() + ":" + space() + jsonValue(depth - 1);
        return text + space() + "}";
      }
      case 3: return "\"" + pieces(below(4)) + "\"";
      default: return scalars[below(sizeof scalars / sizeof *scalars)];
    }
  }

  // A 64-bit integer: small, around the 32-bit limits, around 2^53, or any.
  int64_t integer() {
    switch (below(5)) {
      case 0: return int64_t(below(2000)) - 1000;
      case 1: return int64_t(int32_t(next()));
      case 2: return (below(2) ? 1 : -1) * ((int64_t(1) << 53) + int64_t(below(64)) - 32);
      case 3: return 1766412000000000000LL + int64_t(below(1u << 30));  // nanosecond timestamps
      default: return int64_t(next());
    }
  }

  double number() {
    switch (below(7)) {
      case 0: return bitsAsDouble(next());  // the whole range, NaN and infinities included
      case 1: return double(int64_t(next()) >> below(64));  // whole numbers of every size
      case 2: return double(int64_t(below(2000000)) - 1000000) / std::pow(10.0, below(8));  // decimals
      case 3: return bitsAsDouble(next() & 0x800FFFFFFFFFFFFFull);  // subnormals
      case 4: return std::ldexp(double(next() >> 11), int(below(160)) - 80);  // near 2^64 and the notation cutoffs
      case 5: {
        static const double special[] = {0.0, -0.0, 21.0, 21.5, 0.1, 1e-5, 1e-4, 1.5e19, 1e20, 1e21, 1.5e300,
                                         std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                         std::numeric_limits<double>::denorm_min(), 18446744073709551616.0};
        return (below(2) ? 1 : -1) * special[below(sizeof special / sizeof *special)];
      }
      default: return std::pow(10.0, int(below(60)) - 30) * double(below(1000));
    }
  }

  float singleNumber() {
    if (below(2)) return float(number());
    const uint32_t bits = uint32_t(next());
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  // Text made of `count` random pieces.
  std::string pieces(unsigned count) {
    static const char *const pool[] = {
        "abc", "Hello, world", "\"", "\\", "/", "\b\f\n\r\t", "\x01", "\x1f", "\x7f", "ü", "温度", "\xE2\x80\xA8",
        "\xF0\x9F\x8C\xA1", "\xEF\xBF\xBE", "\xEF\xBB\xBF",
        // valid at the edges of what E0, ED, F0 and F4 allow as second byte,
        // and scripts that use them: Devanagari, Hangul, Cyrillic
        "\xC2\x80", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "नमस्ते", "한국어 텍스트",
        "Привет",
        // invalid: a lone continuation, cut sequences, overlong forms, a
        // surrogate, beyond U+10FFFF, bytes that never occur
        "\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC0\x80", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
        "\xFE", "\xFF"};
    std::string text;
    for (unsigned i = 0; i < count; ++i) {
      if (below(4) == 0) {
        text += char(next());  // any byte
      } else {
        text += pool[below(sizeof pool / sizeof *pool)];
      }
    }
    return text;
  }

  uint64_t next() { return m_source(); }
  unsigned below(unsigned bound) { return bound ? unsigned(next() % bound) : 0; }

 private:
  static double bitsAsDouble(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  Source &m_source;
  bool m_everyType;
};
