// A row's text as Qt's JSON classes make it: a QJsonObject with one member
// per handled column, written by QJsonDocument in compact form. This is how
// the module converted rows before it had its own writer; the tests compare
// the writer with it and the benchmark measures it. With `everyType`, the
// columns of the types beyond the six are handled too (BOOL as a bool, the
// other integers as numbers, NCHAR as a string, VARBINARY and GEOMETRY as
// the string "\x" and hex digits), but for JSON, which has no form here
// that keeps the text's own order: a caller leaves JSON columns out.
#pragma once

#include <taos.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

namespace qtreference {

enum class Exactness {
  AsQt,        // exactly what Qt writes
  KeepAllData  // what Qt writes where it keeps the data: a leading byte-order
               // mark is kept, and 64-bit integers keep every digit
};

inline QString decoded(const char *bytes, int length, Exactness exactness) {
  QString text = QString::fromUtf8(bytes, length);
  if (exactness == Exactness::KeepAllData && length >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0)
    text.prepend(QChar(0xFEFF));  // QString::fromUtf8 drops it
  return text;
}

// The row's text; `lengths` as taos_fetch_lengths gives them.
inline std::string rowText(TAOS_ROW row, const TAOS_FIELD *fields, int fieldCount, const int *lengths,
                           Exactness exactness = Exactness::AsQt, bool everyType = false) {
  QJsonObject object;
  // Integers that a double cannot hold stand in the object as marker texts,
  // replaced by their digits once the text is written.
  std::map<std::string, std::string> exactDigits;
  for (int column = 0; column < (fields ? fieldCount : 0); ++column) {
    const TAOS_FIELD &field = fields[column];
    const QString key = decoded(field.name, int(strnlen(field.name, sizeof field.name)), exactness);
    const void *cell = row[column];
    QJsonValue value(QJsonValue::Null);
    switch (uint8_t(field.type)) {
      case TSDB_DATA_TYPE_INT:
        if (cell) {
          int32_t v;
          std::memcpy(&v, cell, sizeof v);
          value = QJsonValue(v);
        }
        break;
      case TSDB_DATA_TYPE_BIGINT:
      case TSDB_DATA_TYPE_TIMESTAMP:
        if (cell) {
          int64_t v;
          std::memcpy(&v, cell, sizeof v);
          const int64_t limit = int64_t(1) << 53;
          if (exactness == Exactness::KeepAllData && (v > limit || v < -limit)) {
            const std::string marker = "\x01" "exact:" + std::to_string(exactDigits.size()) + "\x01";
            exactDigits["\"\\u0001exact:" + std::to_string(exactDigits.size()) + "\\u0001\""] = std::to_string(v);
            value = QJsonValue(QString::fromStdString(marker));
          } else {
            value = QJsonValue(qint64(v));
          }
        }
        break;
      case TSDB_DATA_TYPE_FLOAT:
        if (cell) {
          float v;
          std::memcpy(&v, cell, sizeof v);
          value = QJsonValue(double(v));
        }
        break;
      case TSDB_DATA_TYPE_DOUBLE:
        if (cell) {
          double v;
          std::memcpy(&v, cell, sizeof v);
          value = QJsonValue(v);
        }
        break;
      case TSDB_DATA_TYPE_VARCHAR:
        if (cell) value = QJsonValue(decoded(static_cast<const char *>(cell), lengths ? lengths[column] : 0, exactness));
        break;
      case TSDB_DATA_TYPE_NCHAR:
        if (!everyType) continue;
        if (cell) value = QJsonValue(decoded(static_cast<const char *>(cell), lengths ? lengths[column] : 0, exactness));
        break;
      case TSDB_DATA_TYPE_BOOL:
        if (!everyType) continue;
        if (cell) value = QJsonValue(*static_cast<const char *>(cell) != 0);
        break;
      case TSDB_DATA_TYPE_TINYINT:
      case TSDB_DATA_TYPE_SMALLINT:
      case TSDB_DATA_TYPE_UTINYINT:
      case TSDB_DATA_TYPE_USMALLINT:
      case TSDB_DATA_TYPE_UINT:
        if (!everyType) continue;
        if (cell) {
          qint64 v = 0;
          const auto read = [cell](auto narrow) {
            std::memcpy(&narrow, cell, sizeof narrow);
            return qint64(narrow);
          };
          switch (uint8_t(field.type)) {
            case TSDB_DATA_TYPE_TINYINT: v = read(int8_t()); break;
            case TSDB_DATA_TYPE_SMALLINT: v = read(int16_t()); break;
            case TSDB_DATA_TYPE_UTINYINT: v = read(uint8_t()); break;
            case TSDB_DATA_TYPE_USMALLINT: v = read(uint16_t()); break;
            default: v = read(uint32_t()); break;
          }
          value = QJsonValue(v);
        }
        break;
      case TSDB_DATA_TYPE_UBIGINT:
        if (!everyType) continue;
        if (cell) {
          uint64_t v;
          std::memcpy(&v, cell, sizeof v);
          if (exactness == Exactness::KeepAllData && v > (uint64_t(1) << 53)) {
            const std::string marker = "\x01" "exact:" + std::to_string(exactDigits.size()) + "\x01";
            exactDigits["\"\\u0001exact:" + std::to_string(exactDigits.size()) + "\\u0001\""] = std::to_string(v);
            value = QJsonValue(QString::fromStdString(marker));
          } else {
            value = QJsonValue(double(v));
          }
        }
        break;
      case TSDB_DATA_TYPE_VARBINARY:
      case TSDB_DATA_TYPE_GEOMETRY:
        if (!everyType) continue;
        if (cell) {
          const QByteArray bytes(static_cast<const char *>(cell), lengths ? lengths[column] : 0);
          value = QJsonValue(QStringLiteral("\\x") + QString::fromLatin1(bytes.toHex().toUpper()));
        }
        break;
      default:
        continue;
    }
    object.insert(key, value);
  }
  std::string text = QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
  for (const auto &[marker, digits] : exactDigits) {
    const size_t at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), digits);
  }
  return text;
}

}  // namespace qtreference
