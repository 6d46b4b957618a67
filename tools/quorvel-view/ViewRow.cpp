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

// The text of the number that a compact JSON object text holds as the
// value of its member `key` (not of a member of the same name inside one
// of its values), or empty. Strings are passed over whole: a quote inside
// one is escaped, so an unescaped one ends it.
QString numberTextOf(const std::string &text, const QString &key) {
  const std::string wanted = '"' + key.toStdString() + "\":";
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      // A member of the row's own object starts after its brace or a comma.
      if (depth == 1 && (text[i - 1] == '{' || text[i - 1] == ',') && text.compare(i, wanted.size(), wanted) == 0) {
        const size_t start = i + wanted.size();
        size_t end = start;
        while (end < text.size() && (text[end] == '-' || (text[end] >= '0' && text[end] <= '9'))) ++end;
        return QString::fromLatin1(text.data() + start, int(end - start));
      }
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return QString();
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
  // Qt holds an integer beyond 64 signed bits (a UBIGINT above 2^63) as a
  // double, which has lost its last digits: the table shows the row's own.
  for (const QString &column : row.schema->integerColumns) {
    const QJsonValue value = row.values.value(column);
    if (value.isDouble() && value.toVariant().userType() == QMetaType::Double)
      row.exactIntegers.insert(column, numberTextOf(text, column));
  }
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
  const auto exact = exactIntegers.constFind(key);
  if (exact != exactIntegers.constEnd() && !exact->isEmpty()) return *exact;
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
