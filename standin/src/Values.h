// Column types and values as the embedded server reads, stores and hands
// them out: TDengine's type names, SQLite's stored values, the client
// library's cell layout, and the texts of numbers, times and durations.
#pragma once

#include "Catalog.h"
#include "taos_standin.h"

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

// --- column types ---------------------------------------------------------

// A type of fixed size, by its name in a column definition.
struct TypeName {
  const char *name;
  uint8_t type;
  int32_t bytes;
};
// TIMESTAMP, BOOL, TINYINT, SMALLINT, INT (and INTEGER), BIGINT, FLOAT, DOUBLE.
const std::vector<TypeName> &fixedTypes();

// The UNSIGNED form of an integer type, or TSDB_DATA_TYPE_NULL when it has none.
uint8_t unsignedOf(uint8_t type);

// The type as it is declared to SQLite and read back from a result's
// declared column type: TDengine's own spelling.
std::string declaredType(const Column &column);
// Reads a declared type back; false for one that no table declared.
bool parseDeclaredType(const char *declared, Column &column);

// --- values ---------------------------------------------------------------

// The cell of a column's type for a stored value, in the row layout of the
// client library.
Cell cellOf(const Column &column, const Value &value);

// --- times ----------------------------------------------------------------

int64_t unitsPerSecond(const std::string &precision);
// The current time in the database's unit ("ms", "us" or "ns").
int64_t now(const std::string &precision);
// A duration such as 10s or 5m in the database's time unit; false for a
// text that is not one.
bool parseDuration(const std::string &text, const std::string &precision, int64_t &units);
// A date and time "YYYY-MM-DD HH:MM:SS[.fff]" (or with a T), in local time
// unless it ends in Z or an offset; false for any other text.
bool parseDateTime(const std::string &text, const std::string &precision, int64_t &units);

// --- numbers and texts ----------------------------------------------------

bool parseInteger(const std::string &text, int64_t &value);
bool parseUnsigned(const std::string &text, uint64_t &value);
bool parseReal(const std::string &text, double &value);
// The number of characters of a UTF-8 text.
size_t characterCount(const std::string &utf8);

}  // namespace standin
