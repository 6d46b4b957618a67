/*
 * Converts column types and values between the forms the server handles: type names in SQL, stored
 * values, the raw bytes of result cells, and the texts of numbers, times and durations. A column's
 * type is written out by declaredType and recovered by parseDeclaredType, so the two must change
 * together. Cells of fixed size go through one byte-copying helper, whose template type sets the
 * cell's width. The time functions share unitsPerSecond, which turns a database's precision into a
 * scale. The parsers report a refused text by returning false instead of throwing.
 */
#include "Values.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace standin {

const std::vector<TypeName> &fixedTypes() {
  // Built once, on the first call, so the returned reference stays valid for later callers. INT
  // and INTEGER share one type code, and declaredType writes both back as INT.
  static const std::vector<TypeName> types = {
    {"TIMESTAMP", TSDB_DATA_TYPE_TIMESTAMP, 8}, {"BOOL", TSDB_DATA_TYPE_BOOL, 1},
    {"TINYINT", TSDB_DATA_TYPE_TINYINT, 1},     {"SMALLINT", TSDB_DATA_TYPE_SMALLINT, 2},
    {"INT", TSDB_DATA_TYPE_INT, 4},             {"INTEGER", TSDB_DATA_TYPE_INT, 4},
    {"BIGINT", TSDB_DATA_TYPE_BIGINT, 8},       {"FLOAT", TSDB_DATA_TYPE_FLOAT, 4},
    {"DOUBLE", TSDB_DATA_TYPE_DOUBLE, 8},
  };
  return types;
}

uint8_t unsignedOf(uint8_t type) {
  switch (type) {
    case TSDB_DATA_TYPE_TINYINT: return TSDB_DATA_TYPE_UTINYINT;
    case TSDB_DATA_TYPE_SMALLINT: return TSDB_DATA_TYPE_USMALLINT;
    case TSDB_DATA_TYPE_INT: return TSDB_DATA_TYPE_UINT;
    case TSDB_DATA_TYPE_BIGINT: return TSDB_DATA_TYPE_UBIGINT;
    default: return TSDB_DATA_TYPE_NULL;
  }
}

std::string declaredType(const Column &column) {
  switch (column.type) {
    case TSDB_DATA_TYPE_TIMESTAMP: return "TIMESTAMP";
    case TSDB_DATA_TYPE_BOOL: return "BOOL";
    case TSDB_DATA_TYPE_TINYINT: return "TINYINT";
    case TSDB_DATA_TYPE_SMALLINT: return "SMALLINT";
    case TSDB_DATA_TYPE_INT: return "INT";
    case TSDB_DATA_TYPE_BIGINT: return "BIGINT";
    case TSDB_DATA_TYPE_FLOAT: return "FLOAT";
    case TSDB_DATA_TYPE_DOUBLE: return "DOUBLE";
    case TSDB_DATA_TYPE_UTINYINT: return "TINYINT UNSIGNED";
    case TSDB_DATA_TYPE_USMALLINT: return "SMALLINT UNSIGNED";
    case TSDB_DATA_TYPE_UINT: return "INT UNSIGNED";
    case TSDB_DATA_TYPE_UBIGINT: return "BIGINT UNSIGNED";
    case TSDB_DATA_TYPE_NCHAR: return "NCHAR(" + std::to_string(column.bytes) + ")";
    // VARCHAR takes in each type code without a case above, so a new type needs its own case here,
    // and a matching branch in parseDeclaredType, to survive the round trip.
    default: return "VARCHAR(" + std::to_string(column.bytes) + ")";
  }
}

bool parseDeclaredType(const char *declared, Column &column) {
  // SQLite reports no declared type for a result column that is an expression, hence the null
  // check. On false the column is left as it was.
  if (!declared) return false;
  const std::string text = declared;
  for (const TypeName &fixed : fixedTypes()) {
    if (text == fixed.name) {
      column.type = fixed.type;
      column.bytes = fixed.bytes;
      return true;
    }
    if (text == std::string(fixed.name) + " UNSIGNED") {
      column.type = unsignedOf(fixed.type);
      column.bytes = fixed.bytes;
      return true;
    }
  }
  int length = 0;
  // The sized types carry their length in the text: VARCHAR(24) gives 24 bytes.
  if (std::sscanf(declared, "VARCHAR(%d)", &length) == 1) {
    column.type = TSDB_DATA_TYPE_VARCHAR;
  } else if (std::sscanf(declared, "NCHAR(%d)", &length) == 1) {
    column.type = TSDB_DATA_TYPE_NCHAR;
  } else {
    return false;
  }
  column.bytes = length;
  return true;
}

namespace {

// A fixed-size cell: the value's bytes in native byte order.
template <typename T>
Cell bytesOf(T value) {
  // The cell is exactly as long as T, so a caller that passes a wider type than the column's
  // changes the layout the reader sees.
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

}  // namespace

// The cells and fields of the control interface (taos_standin.h).
Cell nullCell() { return std::nullopt; }
// The explicit int8_t fixes the cell at one byte, whatever size the platform gives bool.
Cell boolCell(bool v) { return bytesOf<int8_t>(v ? 1 : 0); }
Cell int8Cell(int8_t v) { return bytesOf(v); }
Cell int16Cell(int16_t v) { return bytesOf(v); }
Cell int32Cell(int32_t v) { return bytesOf(v); }
Cell int64Cell(int64_t v) { return bytesOf(v); }
Cell uint64Cell(uint64_t v) { return bytesOf(v); }
Cell floatCell(float v) { return bytesOf(v); }
Cell doubleCell(double v) { return bytesOf(v); }
Cell textCell(std::string bytes) { return bytes; }

TAOS_FIELD field(const std::string &name, int8_t type, int32_t bytes) {
  TAOS_FIELD f{};
  // The struct starts zeroed and the copy stops one byte short of the array, so a longer name is
  // cut but still terminated.
  std::strncpy(f.name, name.c_str(), sizeof f.name - 1);
  f.type = type;
  f.bytes = bytes;
  return f;
}

Cell cellOf(const Column &column, const Value &value) {
  if (value.kind == Value::Null) return std::nullopt;
  // The stored kind may differ from the column's type, so the value is first brought to both an
  // integer and a double, and the column's type then picks one.
  const int64_t i = value.kind == Value::Real ? int64_t(value.real) : value.kind == Value::Text ? std::atoll(value.text.c_str()) : value.integer;
  const double d = value.kind == Value::Real ? value.real : value.kind == Value::Text ? std::atof(value.text.c_str()) : double(value.integer);
  switch (column.type) {
    case TSDB_DATA_TYPE_BOOL: return bytesOf<int8_t>(i != 0);
    case TSDB_DATA_TYPE_TINYINT:
    // Unsigned columns share the signed cast because only the bits matter: 200 becomes -56 as
    // int8_t, the same byte 0xC8 that a reader of an unsigned cell sees as 200.
    case TSDB_DATA_TYPE_UTINYINT: return bytesOf<int8_t>(int8_t(i));
    case TSDB_DATA_TYPE_SMALLINT:
    case TSDB_DATA_TYPE_USMALLINT: return bytesOf<int16_t>(int16_t(i));
    case TSDB_DATA_TYPE_INT:
    case TSDB_DATA_TYPE_UINT: return bytesOf<int32_t>(int32_t(i));
    case TSDB_DATA_TYPE_BIGINT:
    case TSDB_DATA_TYPE_UBIGINT:
    case TSDB_DATA_TYPE_TIMESTAMP: return bytesOf<int64_t>(i);
    case TSDB_DATA_TYPE_FLOAT: return bytesOf<float>(float(d));
    case TSDB_DATA_TYPE_DOUBLE: return bytesOf<double>(d);
    default:
      if (value.kind == Value::Text) return value.text;
      // A number in a text column is given as decimal text; a real gets six decimals, so 1.5 reads
      // 1.500000.
      return value.kind == Value::Real ? std::to_string(value.real) : std::to_string(value.integer);
  }
}

int64_t unitsPerSecond(const std::string &precision) {
  // Any precision other than "ns" and "us" counts as milliseconds, and now() falls back the same
  // way.
  return precision == "ns" ? 1000000000LL : precision == "us" ? 1000000LL : 1000LL;
}

int64_t now(const std::string &precision) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (precision == "ns") return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (precision == "us") return std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

bool parseDuration(const std::string &text, const std::string &precision, int64_t &units) {
  size_t end = 0;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  // Needs at least one digit and then exactly one unit letter, so "s", "10", "1.5s" and "10ms" are
  // all refused.
  if (end == 0 || end + 1 != text.size()) return false;
  const double amount = std::atof(text.substr(0, end).c_str());
  const double perSecond = double(unitsPerSecond(precision));
  double seconds;
  switch (text[end]) {
    case 'b': seconds = 1e-9; break;
    case 'u': seconds = 1e-6; break;
    case 'a': seconds = 1e-3; break;
    case 's': seconds = 1; break;
    case 'm': seconds = 60; break;
    case 'h': seconds = 3600; break;
    case 'd': seconds = 86400; break;
    case 'w': seconds = 604800; break;
    default: return false;
  }
  // Rounded rather than truncated, since factors such as 1e-3 are not exact in binary. For
  // example, 5m at "ms" is 5 * 60 * 1000 = 300000.
  units = int64_t(std::llround(amount * seconds * perSecond));
  return true;
}

bool parseDateTime(const std::string &text, const std::string &precision, int64_t &units) {
  std::tm parts{};
  int consumed = 0;
  // %n stores where the seconds ended without adding to the count of six; the fraction and zone
  // are read from there.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*[ T]%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6)
    return false;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  size_t at = size_t(consumed);
  int64_t fraction = 0, fractionScale = 1;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      // Keeps nine digits and skips the rest, so that fraction * perSecond below stays within 64
      // bits even at "ns".
      if (fractionScale < 1000000000) {
        fraction = fraction * 10 + (text[at] - '0');
        fractionScale *= 10;
      }
      ++at;
    }
  }
  std::time_t seconds;
  if (at == text.size()) {
    // -1 lets mktime work out whether daylight saving time applies on that date.
    parts.tm_isdst = -1;
    seconds = std::mktime(&parts);
  } else if (text.compare(at, std::string::npos, "Z") == 0) {
    seconds = timegm(&parts);
  } else {
    int hours = 0, minutes = 0;
    char sign = 0;
    if (std::sscanf(text.c_str() + at, "%c%2d:%2d", &sign, &hours, &minutes) != 3 || (sign != '+' && sign != '-'))
      return false;
    // An offset ahead of UTC is subtracted: 08:00:00+08:00 is 00:00:00 UTC.
    seconds = timegm(&parts) - (sign == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
  }
  const int64_t perSecond = unitsPerSecond(precision);
  // Multiplying before dividing keeps the digits: .25 at "ms" is 25 * 1000 / 100 = 250.
  units = int64_t(seconds) * perSecond + fraction * perSecond / fractionScale;
  return true;
}

bool parseInteger(const std::string &text, int64_t &value) {
  if (text.empty()) return false;
  // strtoll sets errno on overflow but never clears it, so an old error would otherwise refuse a
  // good number.
  errno = 0;
  char *end = nullptr;
  // Base 0 also reads prefixed forms, so 0x1F gives 31.
  const long long parsed = std::strtoll(text.c_str(), &end, 0);
  if (errno || *end) return false;
  value = parsed;
  return true;
}

bool parseUnsigned(const std::string &text, uint64_t &value) {
  // strtoull accepts a minus sign and wraps the result, turning -1 into 18446744073709551615, so
  // the sign is refused first.
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  if (errno || *end) return false;
  value = parsed;
  return true;
}

bool parseReal(const std::string &text, double &value) {
  if (text.empty()) return false;
  char *end = nullptr;
  // Unlike in the integer parsers, value is overwritten even when the text is then refused.
  value = std::strtod(text.c_str(), &end);
  return !*end;
}

size_t characterCount(const std::string &utf8) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): é, stored as C3 A9, counts
  // once.
  return size_t(std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace standin
