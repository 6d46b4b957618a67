// What the viewer knows of a topic's columns beyond its rows' JSON text,
// which writes a TIMESTAMP as a plain number and a FLOAT widened to double:
// the row alone cannot tell a time from a count, nor 10.1 from
// 10.100000381469727. The viewer learns both from the server
// (ServerCatalog), with the unit in which the topic's database counts time.
#pragma once

#include <QJsonObject>
#include <QSet>
#include <QStringList>

struct TopicSchema {
  // The TIMESTAMP columns of the table the topic reads, in the table's
  // order (columns, then tags): the first is the table's primary key.
  QStringList timeColumns;
  // Its FLOAT columns, shown at single precision.
  QSet<QString> floatColumns;
  // The database's time unit, in units per millisecond: 1 (ms), 1000 (us)
  // or 1000000 (ns).
  qint64 unitsPerMs = 1;

  // The column a row's time comes from: the first of `timeColumns` that
  // the row carries as a number; empty when it carries none, and then the
  // row is placed at its arrival.
  QString timeColumnOf(const QJsonObject &row) const {
    for (const QString &column : timeColumns)
      if (row.value(column).isDouble()) return column;
    return QString();
  }
};
