// Where a consumed row is turned into its JSON text and delivered.
#include "TDengine.h"

#include "Registry.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cstring>

namespace {

// Reads a cell of a fixed-size type; cells need not be aligned.
template <typename T>
T cellValue(const void *cell) {
  T value;
  std::memcpy(&value, cell, sizeof value);
  return value;
}

}  // namespace

int TDengine::msgProcess(TAOS_RES *msg) {
  int rows = 0;
  const char *topicName = tmq_get_topic_name(msg);
  const std::string topic = topicName ? topicName : std::string();
  quorvel::DeliverySlot delivery;

  while (TAOS_ROW row = taos_fetch_row(msg)) {
    const TAOS_FIELD *fields = taos_fetch_fields(msg);
    const int numOfFields = fields ? taos_field_count(msg) : 0;
    ++rows;

    QJsonObject jsonObject;
    const int *lengths = nullptr;
    for (int column = 0; column < numOfFields; ++column) {
      const TAOS_FIELD &field = fields[column];
      const QString fieldName = QString::fromUtf8(field.name, int(strnlen(field.name, sizeof field.name)));
      const void *cell = row[column];
      QJsonValue value(QJsonValue::Null);  // a NULL cell is never read
      switch (uint8_t(field.type)) {
        case TSDB_DATA_TYPE_INT:
          if (cell) value = QJsonValue(cellValue<int32_t>(cell));
          break;
        case TSDB_DATA_TYPE_BIGINT:
        case TSDB_DATA_TYPE_TIMESTAMP:
          if (cell) value = QJsonValue(qint64(cellValue<int64_t>(cell)));
          break;
        case TSDB_DATA_TYPE_FLOAT:
          if (cell) value = QJsonValue(double(cellValue<float>(cell)));
          break;
        case TSDB_DATA_TYPE_DOUBLE:
          if (cell) value = QJsonValue(cellValue<double>(cell));
          break;
        case TSDB_DATA_TYPE_VARCHAR:
          if (cell) {
            if (!lengths) lengths = taos_fetch_lengths(msg);
            const int length = lengths ? lengths[column] : 0;
            value = QJsonValue(QString::fromUtf8(static_cast<const char *>(cell), length));
          }
          break;
        default:
          continue;  // other types add no member
      }
      jsonObject.insert(fieldName, value);
    }
    const std::string content = QJsonDocument(jsonObject).toJson(QJsonDocument::Compact).toStdString();
    delivery.deliver(topic, content);
  }
  return rows;
}
