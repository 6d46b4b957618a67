// The rows that the benchmark measures and the tests check: the meter row
// of a smart-meter table, a wide row of 32 mixed columns, a row of long
// texts with escapes and non-ASCII characters, a row of nanosecond
// timestamps, and a row labelled in Chinese (a place and a 200-character
// description). Values vary from row to row, as real readings do.
#pragma once

#include "taos_standin.h"

#include <string>
#include <vector>

namespace fixtures {

// Builds blocks of sample rows for the embedded server, with cell values that follow from the row
// and column numbers alone, so the same count gives the same data on each run. Each builder names
// its fields first and then appends count rows whose cells stand in field order; a count of zero
// leaves the fields with no rows. The builders share no changing state, and rowKinds pairs each
// with a short name so that a caller can loop over them through one function type.
struct RowKind {
  const char *name;
  standin::Block (*rows)(int count);
};

// The cycles of 17, 7, 11 and 2 rows share no factor, so the same mix of current, voltage, phase
// and location comes back only after 17 * 7 * 11 * 2 = 2618 rows.
inline standin::Block meterRows(int count) {
  using namespace standin;
  Block block{{field("ts", TSDB_DATA_TYPE_TIMESTAMP, 8), field("current", TSDB_DATA_TYPE_FLOAT, 4),
               field("voltage", TSDB_DATA_TYPE_INT, 4), field("phase", TSDB_DATA_TYPE_FLOAT, 4),
               field("location", TSDB_DATA_TYPE_VARCHAR, 24)},
              {}};
  for (int n = 0; n < count; ++n)
    block.rows.push_back({int64Cell(1766412000000LL + n), floatCell(10.3f + float(n % 17) * 0.1f),
                          int32Cell(219 + n % 7), floatCell(0.31f + float(n % 11) * 0.01f),
                          textCell(n % 2 ? "California.SanFrancisco" : "California.LosAngeles")});
  return block;
}

inline standin::Block wideRows(int count) {
  using namespace standin;
  static const int8_t types[] = {TSDB_DATA_TYPE_INT,     TSDB_DATA_TYPE_BIGINT, TSDB_DATA_TYPE_FLOAT,
                                 TSDB_DATA_TYPE_DOUBLE,  TSDB_DATA_TYPE_VARCHAR, TSDB_DATA_TYPE_TIMESTAMP,
                                 TSDB_DATA_TYPE_BOOL,    TSDB_DATA_TYPE_NCHAR};
  Block block;
  for (int c = 0; c < 32; ++c) {
    // Column 0 becomes "value_a0", column 1 "sensor_b1" and column 27 "value_b27". The letter
    // wraps after 26 columns; the number at the end keeps the names unique.
    const std::string name = std::string(c % 3 ? "sensor_" : "value_") + char('a' + c % 26) + std::to_string(c);
    // Eight types over 32 columns give four columns of each. The cells below pick their type with
    // the same c % 8, and the two must stay in step.
    block.fields.push_back(field(name, types[c % 8], 8));
  }
  for (int n = 0; n < count; ++n) {
    std::vector<Cell> row;
    for (int c = 0; c < 32; ++c) {
      switch (types[c % 8]) {
        case TSDB_DATA_TYPE_INT: row.push_back(int32Cell(n * 31 + c)); break;
        // Starts above 4294967295, so a reader that keeps only 32 bits gives a wrong number.
        case TSDB_DATA_TYPE_BIGINT: row.push_back(int64Cell(5000000000LL + n * 7 + c)); break;
        case TSDB_DATA_TYPE_FLOAT: row.push_back(floatCell(float(n % 100) * 0.25f + float(c))); break;
        case TSDB_DATA_TYPE_DOUBLE: row.push_back(doubleCell(double(n) * 0.001 + c)); break;
        case TSDB_DATA_TYPE_VARCHAR: row.push_back(textCell("unit-" + std::to_string(n % 1000))); break;
        case TSDB_DATA_TYPE_TIMESTAMP: row.push_back(int64Cell(1766412000000LL + n)); break;
        case TSDB_DATA_TYPE_BOOL: row.push_back(boolCell(n % 2)); break;
        // Reached by the NCHAR columns alone: 7, 15, 23 and 31.
        default: row.push_back(textCell("ignored")); break;
      }
    }
    block.rows.push_back(std::move(row));
  }
  return block;
}

inline standin::Block longTextRows(int count) {
  using namespace standin;
  Block block{{field("note", TSDB_DATA_TYPE_VARCHAR, 512), field("path", TSDB_DATA_TYPE_VARCHAR, 512),
               field("label", TSDB_DATA_TYPE_VARCHAR, 512), field("id", TSDB_DATA_TYPE_INT, 4)},
              {}};
  const std::string note =
      "Zählerstand \"Nord\" geprüft; Temperatur 21.5 °C, Feuchte 40 %.\n"
      "温度传感器读数正常，电压稳定。\tStatus: OK\r\n"
      "Remarque : l'équipe a vérifié le compteur à 14 h 05. 🌡 ✓";
  // The text itself holds single backslashes and plain quotes, each of which needs an escape in
  // JSON.
  const std::string path = "C:\\Data\\Meters\\2026\\12\\22\\site-04\\feed \"primary\"\\readings.csv";
  const std::string label = std::string(160, 'x') + " Ünïcödé Ⅻ";
  for (int n = 0; n < count; ++n)
    block.rows.push_back({textCell(note + std::to_string(n)), textCell(path), textCell(label), int32Cell(n)});
  return block;
}

inline standin::Block nanosecondRows(int count) {
  using namespace standin;
  Block block{{field("ts", TSDB_DATA_TYPE_TIMESTAMP, 8), field("received", TSDB_DATA_TYPE_TIMESTAMP, 8),
               field("stored", TSDB_DATA_TYPE_TIMESTAMP, 8), field("seq", TSDB_DATA_TYPE_BIGINT, 8)},
              {}};
  for (int n = 0; n < count; ++n) {
    // The step is 3 ns more than a millisecond, so the last digits change too: row 1 ends in
    // 124456792 where row 0 ends in 123456789.
    const long long ts = 1766412000123456789LL + n * 1000003LL;
    // The seq column starts at 2^53 + 1, the first whole number a double cannot hold; passing it
    // through one would give 9007199254740992.
    block.rows.push_back({int64Cell(ts), int64Cell(ts + 250123), int64Cell(ts + 999999), int64Cell(9007199254740993LL + n)});
  }
  return block;
}

inline standin::Block cjkRows(int count) {
  using namespace standin;
  Block block{{field("ts", TSDB_DATA_TYPE_TIMESTAMP, 8), field("location", TSDB_DATA_TYPE_VARCHAR, 64),
               field("description", TSDB_DATA_TYPE_VARCHAR, 800), field("voltage", TSDB_DATA_TYPE_INT, 4)},
              {}};
  static const char *const kPlaces[] = {"北京.朝阳区.望京街道", "上海.浦东新区.陆家嘴", "深圳.南山区.粤海街道"};
  // 200 characters: a sentence of 20, ten times.
  std::string description;
  // At three UTF-8 bytes a character this comes to 600 bytes, within the 800 of the field.
  for (int i = 0; i < 10; ++i) description += "电表读数正常，电压稳定，设备均运行良好。";
  for (int n = 0; n < count; ++n)
    block.rows.push_back({int64Cell(1766412000000LL + n), textCell(kPlaces[n % 3]), textCell(description),
                          int32Cell(219 + n % 7)});
  return block;
}

inline const std::vector<RowKind> &rowKinds() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<RowKind> kinds = {{"meter", meterRows},
                                             {"wide32", wideRows},
                                             {"longtext", longTextRows},
                                             {"nanosecond", nanosecondRows},
                                             {"cjk", cjkRows}};
  return kinds;
}

}  // namespace fixtures
