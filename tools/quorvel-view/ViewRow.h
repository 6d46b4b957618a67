// One row as the viewer shows it: parsed once from its JSON text when it
// is taken from the inbox, then read by the table and the chart.
#pragma once

#include "TopicSchema.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <string>

struct ViewRow {
  QString topic;
  // The child (or normal) table the row came from; empty where the topic's
  // messages carry no table names (a SELECT topic's).
  QString table;
  // What its chart lines are told apart by (see SeriesRule): its table,
  // a tag's value, or empty for a line per column.
  QString series;
  QJsonObject values;
  // The digits of its integers that `values` holds only as doubles (beyond
  // 64 signed bits), by column.
  QHash<QString, QString> exactIntegers;
  // The column its time comes from (see TopicSchema), empty when it is
  // placed at its arrival.
  QString timeColumn;
  // Its time in milliseconds since the epoch (with the fraction of a
  // finer unit).
  double timeMs = 0;
  QString timeText;  // that time as the table shows it
  std::shared_ptr<const TopicSchema> schema;  // its topic's, shared by the topic's rows

  // The row of `topic` from `table` with JSON text `text`, which arrived at
  // `arrivalMs`; false in `parsed` when the text is not a JSON object.
  static ViewRow from(const std::string &topic, const std::string &table, const std::string &text,
                      std::shared_ptr<const TopicSchema> schema, qint64 arrivalMs, bool *parsed);

  // A cell as the table shows it: a TIMESTAMP as a date and time, a FLOAT
  // at single precision, another number as the JSON text wrote it (an
  // integer with every digit), NULL
  // for null, a JSON tag's object or array as compact JSON, nothing for a
  // key the row lacks.
  QString text(const QString &key) const;
  // Whether a cell is a number that may be charted: not a TIMESTAMP.
  bool isNumber(const QString &key) const;
  // Whether it is a tag of its topic's table.
  bool isTag(const QString &key) const { return schema->tags.contains(key); }
};

// How a topic's rows are told apart into chart lines: by the tag the user
// chose, else by their table where the messages name it, else by a tag
// known to tell them apart (the demo's), else by every tag the row
// carries, its values joined.
struct SeriesRule {
  QString chosenTag;    // --series-by; empty: none chosen
  QString fallbackTag;  // empty: none known

  QString seriesOf(const ViewRow &row) const;
};
