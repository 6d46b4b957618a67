// Reading the embedded server in tests: connecting as root, a result's
// rows as text, and a consumer of one topic that drains what is waiting.
#pragma once

#include "OwnedHandles.h"
#include "taos_standin.h"

#include <QStringList>
#include <QtGlobal>

#include <cstring>
#include <vector>

inline OwnedConnection connectAsRoot(const char *db = "") { return OwnedConnection(taos_connect("localhost", "root", standin::rootPassword().c_str(), db, 0)); }

// A cell's value, read as the client library's cells must be read: they
// are packed, so not aligned for a cast.
template <typename T>
T cellValue(const void *cell) {
  T value;
  std::memcpy(&value, cell, sizeof value);
  return value;
}

// Every row of a result as text: numbers in decimal, NULL as "NULL".
inline std::vector<QStringList> rowsOf(TAOS_RES *res) {
  std::vector<QStringList> rows;
  while (TAOS_ROW row = taos_fetch_row(res)) {
    const TAOS_FIELD *fields = taos_fetch_fields(res);
    const int *lengths = taos_fetch_lengths(res);
    QStringList cells;
    for (int c = 0; c < taos_field_count(res); ++c) {
      const void *cell = row[c];
      if (!cell) {
        cells << "NULL";
        continue;
      }
      switch (uint8_t(fields[c].type)) {
        case TSDB_DATA_TYPE_BOOL: cells << (cellValue<int8_t>(cell) ? "true" : "false"); break;
        case TSDB_DATA_TYPE_TINYINT: cells << QString::number(cellValue<int8_t>(cell)); break;
        case TSDB_DATA_TYPE_UTINYINT: cells << QString::number(cellValue<uint8_t>(cell)); break;
        case TSDB_DATA_TYPE_SMALLINT: cells << QString::number(cellValue<int16_t>(cell)); break;
        case TSDB_DATA_TYPE_USMALLINT: cells << QString::number(cellValue<uint16_t>(cell)); break;
        case TSDB_DATA_TYPE_INT: cells << QString::number(cellValue<int32_t>(cell)); break;
        case TSDB_DATA_TYPE_UINT: cells << QString::number(cellValue<uint32_t>(cell)); break;
        case TSDB_DATA_TYPE_BIGINT:
        case TSDB_DATA_TYPE_TIMESTAMP: cells << QString::number(cellValue<int64_t>(cell)); break;
        case TSDB_DATA_TYPE_UBIGINT: cells << QString::number(cellValue<uint64_t>(cell)); break;
        case TSDB_DATA_TYPE_FLOAT: cells << QString::number(double(cellValue<float>(cell))); break;
        case TSDB_DATA_TYPE_DOUBLE: cells << QString::number(cellValue<double>(cell), 'g', 17); break;
        default: cells << QString::fromUtf8(static_cast<const char *>(cell), lengths[c]); break;
      }
    }
    rows.push_back(cells);
  }
  return rows;
}

// Runs a statement that must succeed and gives its rows.
inline std::vector<QStringList> run(TAOS *taos, const char *sql) {
  OwnedResult res(taos_query(taos, sql));
  if (taos_errno(res.get()) != 0) qWarning("%s: %s", sql, taos_errstr(res.get()));
  if (taos_errno(res.get()) != 0) return {{QStringLiteral("error"), QString::fromUtf8(taos_errstr(res.get()))}};
  return rowsOf(res.get());
}

// A consumer of a group, subscribed to one topic.
struct TestConsumer {
  OwnedConsumer tmq;
  TestConsumer(const char *group, const char *topic) {
    tmq_conf_t *conf = tmq_conf_new();
    tmq_conf_set(conf, "group.id", group);
    tmq_conf_set(conf, "auto.offset.reset", "earliest");
    tmq_conf_set(conf, "msg.with.table.name", "true");
    tmq.reset(tmq_consumer_new(conf, nullptr, 0));
    tmq_conf_destroy(conf);
    tmq_list_t *list = tmq_list_new();
    tmq_list_append(list, topic);
    subscribed = tmq_subscribe(tmq.get(), list);
    tmq_list_destroy(list);
  }
  // The rows of every message waiting now, as text.
  std::vector<QStringList> drain() {
    std::vector<QStringList> rows;
    while (OwnedResult msg{tmq_consumer_poll(tmq.get(), 50)})
      for (QStringList &row : rowsOf(msg.get())) rows.push_back(row);
    return rows;
  }
  int32_t subscribed = -1;
};

