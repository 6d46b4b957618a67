// One row as the viewer shows it: parsed once from its JSON text when it
// is taken from the buffered receiver, then read by the table and the
// chart.
#pragma once

#include "TopicSchema.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <string>

struct ViewRow {
  QString topic;
  QJsonObject values;
  // The column its time comes from (see TopicSchema), empty when it is
  // placed at its arrival.
  QString timeColumn;
  // Its time in milliseconds since the epoch (with the fraction of a
  // finer unit).
  double timeMs = 0;
  QString timeText;  // that time as the table shows it
  std::shared_ptr<const TopicSchema> schema;  // its topic's, shared by the topic's rows

  // The row of `topic` with JSON text `text`, which arrived at
  // `arrivalMs`; false in `parsed` when the text is not a JSON object.
  static ViewRow from(const std::string &topic, const std::string &text, std::shared_ptr<const TopicSchema> schema,
                      qint64 arrivalMs, bool *parsed);

  // A cell as the table shows it: a TIMESTAMP as a date and time, a FLOAT
  // at single precision, another number as the JSON text wrote it, NULL
  // for null, nothing for a key the row lacks.
  QString text(const QString &key) const;
  // Whether a cell is a number to chart: not a TIMESTAMP.
  bool isMeasure(const QString &key) const;
};
