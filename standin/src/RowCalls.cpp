// The C calls that read a result's rows: the rows, their columns and byte
// counts, the time precision, the affected rows and a row as text.
#include "CallHandles.h"
#include "Records.h"

#include <cstdio>
#include <cstring>

using namespace standin;

extern "C" {

TAOS_ROW taos_fetch_row(TAOS_RES *res) {
  if (journaling()) record("taos_fetch_row", {pointerText(res)});
  return res ? asResult(res)->fetchRow() : nullptr;
}

TAOS_FIELD *taos_fetch_fields(TAOS_RES *res) {
  if (journaling()) record("taos_fetch_fields", {pointerText(res)});
  return res ? asResult(res)->fields() : nullptr;
}

int taos_field_count(TAOS_RES *res) {
  if (journaling()) record("taos_field_count", {pointerText(res)});
  return res ? asResult(res)->fieldCount() : 0;
}

int *taos_fetch_lengths(TAOS_RES *res) {
  if (journaling()) record("taos_fetch_lengths", {pointerText(res)});
  return res ? asResult(res)->lengths() : nullptr;
}

int taos_num_fields(TAOS_RES *res) { return taos_field_count(res); }

// The row as text, cells separated by a space: numbers in decimal, a
// TIMESTAMP as its count, NULL as "NULL", text as its bytes (its length is
// in the 2 bytes before it).
int taos_print_row(char *str, TAOS_ROW row, TAOS_FIELD *fields, int num_fields) {
  if (!str) return 0;
  std::string text;
  char number[64];
  for (int i = 0; row && fields && i < num_fields; ++i) {
    if (i) text += ' ';
    const char *cell = static_cast<const char *>(row[i]);
    if (!cell) {
      text += "NULL";
      continue;
    }
    auto read = [cell](auto value) {
      std::memcpy(&value, cell, sizeof value);
      return value;
    };
    switch (uint8_t(fields[i].type)) {
      case TSDB_DATA_TYPE_BOOL:
      case TSDB_DATA_TYPE_TINYINT: std::snprintf(number, sizeof number, "%d", int(read(int8_t()))); break;
      case TSDB_DATA_TYPE_UTINYINT: std::snprintf(number, sizeof number, "%u", unsigned(read(uint8_t()))); break;
      case TSDB_DATA_TYPE_SMALLINT: std::snprintf(number, sizeof number, "%d", int(read(int16_t()))); break;
      case TSDB_DATA_TYPE_USMALLINT: std::snprintf(number, sizeof number, "%u", unsigned(read(uint16_t()))); break;
      case TSDB_DATA_TYPE_INT: std::snprintf(number, sizeof number, "%d", read(int32_t())); break;
      case TSDB_DATA_TYPE_UINT: std::snprintf(number, sizeof number, "%u", read(uint32_t())); break;
      case TSDB_DATA_TYPE_BIGINT:
      case TSDB_DATA_TYPE_TIMESTAMP: std::snprintf(number, sizeof number, "%lld", static_cast<long long>(read(int64_t()))); break;
      case TSDB_DATA_TYPE_UBIGINT:
        std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(read(uint64_t())));
        break;
      case TSDB_DATA_TYPE_FLOAT: std::snprintf(number, sizeof number, "%.5f", double(read(float()))); break;
      case TSDB_DATA_TYPE_DOUBLE: std::snprintf(number, sizeof number, "%.9f", read(double())); break;
      default: {
        uint16_t length = 0;
        std::memcpy(&length, cell - sizeof length, sizeof length);
        text.append(cell, length);
        continue;
      }
    }
    text += number;
  }
  std::memcpy(str, text.c_str(), text.size() + 1);
  return int(text.size());
}

int taos_result_precision(TAOS_RES *res) { return res ? asResult(res)->precision() : TSDB_TIME_PRECISION_MILLI; }

int taos_affected_rows(TAOS_RES *res) { return res ? asResult(res)->affectedRows : 0; }

}  // extern "C"
