// The four ways of turning a message's rows into text that the benchmark
// compares. Each reads the cells through the client library's calls, as
// the module does, and leaves each row's text in a buffer of its own.
#pragma once

#include "QtReference.h"

#include <taos.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace paths {

// The conversion as the module first built it: a QJsonObject per row,
// written by QJsonDocument, taken as a std::string.
inline size_t qtReference(TAOS_RES *msg) {
  size_t bytes = 0;
  while (TAOS_ROW row = taos_fetch_row(msg)) {
    const TAOS_FIELD *fields = taos_fetch_fields(msg);
    const int count = fields ? taos_field_count(msg) : 0;
    const std::string text = qtreference::rowText(row, fields, count, taos_fetch_lengths(msg));
    bytes += text.size();
  }
  return bytes;
}

// RapidJSON's Writer, given the same members in the same order: the order is
// worked out once per column layout, as the module's writer does.
class RapidJsonPath {
 public:
  size_t run(TAOS_RES *msg) {
    size_t bytes = 0;
    while (TAOS_ROW row = taos_fetch_row(msg)) {
      const TAOS_FIELD *fields = taos_fetch_fields(msg);
      const int count = fields ? taos_field_count(msg) : 0;
      if (fields != m_fields || count != m_count) planOrder(fields, count);
      const int *lengths = nullptr;
      m_buffer.Clear();
      m_writer.Reset(m_buffer);
      m_writer.StartObject();
      for (int column : m_order) {
        const TAOS_FIELD &field = fields[column];
        m_writer.Key(field.name, rapidjson::SizeType(strnlen(field.name, sizeof field.name)));
        const void *cell = row[column];
        if (!cell) {
          m_writer.Null();
          continue;
        }
        switch (uint8_t(field.type)) {
          case TSDB_DATA_TYPE_INT: m_writer.Int(value<int32_t>(cell)); break;
          case TSDB_DATA_TYPE_BIGINT:
          case TSDB_DATA_TYPE_TIMESTAMP: m_writer.Int64(value<int64_t>(cell)); break;
          case TSDB_DATA_TYPE_FLOAT: m_writer.Double(double(value<float>(cell))); break;
          case TSDB_DATA_TYPE_DOUBLE: m_writer.Double(value<double>(cell)); break;
          case TSDB_DATA_TYPE_VARCHAR:
            if (!lengths) lengths = taos_fetch_lengths(msg);
            m_writer.String(static_cast<const char *>(cell), rapidjson::SizeType(lengths[column]));
            break;
        }
      }
      m_writer.EndObject();
      bytes += m_buffer.GetSize();
    }
    return bytes;
  }

 private:
  template <typename T>
  static T value(const void *cell) {
    T v;
    std::memcpy(&v, cell, sizeof v);
    return v;
  }

  // Handled columns sorted by name (the fixtures' names are ASCII, where
  // byte order is the QJsonObject's order).
  void planOrder(const TAOS_FIELD *fields, int count) {
    m_fields = fields;
    m_count = count;
    m_order.clear();
    for (int c = 0; c < count; ++c) {
      switch (uint8_t(fields[c].type)) {
        case TSDB_DATA_TYPE_INT: case TSDB_DATA_TYPE_BIGINT: case TSDB_DATA_TYPE_FLOAT:
        case TSDB_DATA_TYPE_DOUBLE: case TSDB_DATA_TYPE_VARCHAR: case TSDB_DATA_TYPE_TIMESTAMP:
          m_order.push_back(c);
      }
    }
    std::stable_sort(m_order.begin(), m_order.end(),
                     [fields](int a, int b) { return std::strcmp(fields[a].name, fields[b].name) < 0; });
  }

  rapidjson::StringBuffer m_buffer;
  rapidjson::Writer<rapidjson::StringBuffer> m_writer;
  const TAOS_FIELD *m_fields = nullptr;
  int m_count = -1;
  std::vector<int> m_order;
};

// The floor: the same calls and a read of every cell, then a copy of the
// row's known text, the least that any writer has to do; the topic's name
// too, once a message, which every row is handed with.
class FloorPath {
 public:
  explicit FloorPath(std::vector<std::string> texts) : m_texts(std::move(texts)) {
    size_t longest = 0;
    for (const std::string &text : m_texts) longest = std::max(longest, text.size());
    m_buffer.resize(longest);
  }

  size_t run(TAOS_RES *msg) {
    size_t bytes = 0, index = 0;
    const char *topic = tmq_get_topic_name(msg);
    unsigned char touched = topic ? static_cast<unsigned char>(topic[0]) : 0;
    while (TAOS_ROW row = taos_fetch_row(msg)) {
      const TAOS_FIELD *fields = taos_fetch_fields(msg);
      const int count = fields ? taos_field_count(msg) : 0;
      const int *lengths = taos_fetch_lengths(msg);
      for (int c = 0; c < count; ++c) {
        const auto *cell = static_cast<const unsigned char *>(row[c]);
        if (!cell) continue;
        for (size_t i = 0, size = cellSize(fields[c].type, lengths[c]); i < size && i < 8; ++i) touched ^= cell[i];
      }
      const std::string &text = m_texts[index++ % m_texts.size()];
      std::memcpy(m_buffer.data(), text.data(), text.size());
      bytes += text.size();
    }
    m_sink = touched;
    return bytes;
  }

 private:
  static size_t cellSize(int8_t type, int length) {
    switch (uint8_t(type)) {
      case TSDB_DATA_TYPE_VARCHAR: case TSDB_DATA_TYPE_NCHAR: case TSDB_DATA_TYPE_JSON: return size_t(length);
      case TSDB_DATA_TYPE_BOOL: case TSDB_DATA_TYPE_TINYINT: case TSDB_DATA_TYPE_UTINYINT: return 1;
      case TSDB_DATA_TYPE_SMALLINT: case TSDB_DATA_TYPE_USMALLINT: return 2;
      case TSDB_DATA_TYPE_INT: case TSDB_DATA_TYPE_UINT: case TSDB_DATA_TYPE_FLOAT: return 4;
      default: return 8;
    }
  }

  std::vector<std::string> m_texts;
  std::vector<char> m_buffer;
  volatile unsigned char m_sink = 0;
};

}  // namespace paths
