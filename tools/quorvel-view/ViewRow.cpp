#include "ViewRow.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QVariant>

#include <charconv>

namespace {

// A time as the table shows it: local date and time to the millisecond,
// then the digits of a finer unit.
QString formatTime(qint64 units, qint64 unitsPerMs) {
  const qint64 ms = units / unitsPerMs - (units % unitsPerMs < 0 ? 1 : 0);
  QString text = QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
  if (unitsPerMs > 1) {
    const qint64 rest = units - ms * unitsPerMs;
    const int digits = unitsPerMs == 1000 ? 3 : 6;
    text += QStringLiteral("%1").arg(rest, digits, 10, QLatin1Char('0'));
  }
  return text;
}

// The shortest digits that read back as the same single-precision value.
QString formatFloat(double value) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, float(value)).ptr;
  return QString::fromLatin1(digits, int(end - digits));
}

}  // namespace

ViewRow ViewRow::from(const std::string &topic, const std::string &table, const std::string &text,
                      std::shared_ptr<const TopicSchema> schema, qint64 arrivalMs, bool *parsed) {
  ViewRow row;
  row.topic = QString::fromStdString(topic);
  row.table = QString::fromStdString(table);
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
  *parsed = error.error == QJsonParseError::NoError && document.isObject();
  row.values = document.object();
  row.schema = std::move(schema);
  row.timeColumn = row.schema->timeColumnOf(row.values);
  if (row.timeColumn.isEmpty()) {
    row.timeMs = double(arrivalMs);
    row.timeText = formatTime(arrivalMs, 1);
  } else {
    // Qt keeps a JSON integer as a 64-bit integer: a nanosecond time keeps
    // every digit.
    const qint64 units = row.values.value(row.timeColumn).toVariant().toLongLong();
    row.timeMs = double(units) / double(row.schema->unitsPerMs);
    row.timeText = formatTime(units, row.schema->unitsPerMs);
  }
  return row;
}

QString ViewRow::text(const QString &key) const {
  if (key == timeColumn) return timeText;
  const QJsonValue value = values.value(key);
  if (value.isNull()) return QStringLiteral("NULL");
  if (value.isString()) return value.toString();
  // A JSON tag's value, as compact JSON text (a QVariant of it reads as
  // nothing).
  if (value.isObject()) return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
  if (value.isArray()) return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
  if (value.isDouble() && schema->timeColumns.contains(key))
    return formatTime(value.toVariant().toLongLong(), schema->unitsPerMs);
  if (value.isDouble() && schema->floatColumns.contains(key)) return formatFloat(value.toDouble());
  // Qt keeps integers whole and gives doubles their shortest digits.
  return value.toVariant().toString();
}

bool ViewRow::isNumber(const QString &key) const {
  return values.value(key).isDouble() && key != timeColumn && !schema->timeColumns.contains(key);
}

QString SeriesRule::seriesOf(const ViewRow &row) const {
  if (!chosenTag.isEmpty() && row.values.contains(chosenTag)) return row.text(chosenTag);
  if (!row.table.isEmpty()) return row.table;
  if (!fallbackTag.isEmpty() && row.values.contains(fallbackTag)) return row.text(fallbackTag);
  QStringList values;
  for (const QString &tag : row.schema->tags)
    if (row.values.contains(tag)) values << row.text(tag);
  return values.join(QStringLiteral(" / "));
}
