// What the viewer knows of a topic's columns beyond its rows' JSON text,
// which writes a TIMESTAMP as a plain number and a FLOAT widened to double,
// and carries its keys in no order the viewer can read: the row alone
// cannot tell a time from a count, 10.1 from 10.100000381469727, a tag from
// a measurement, nor which column comes first. The viewer learns all of it
// from the server (ServerCatalog), with the unit in which the topic's
// database counts time.
#pragma once

#include <QJsonObject>
#include <QSet>
#include <QStringList>

struct TopicSchema {
  // The columns of the table the topic reads, in the table's order
  // (columns, then tags).
  QStringList columns;
  // Its TIMESTAMP columns, in that order: the first is the table's
  // primary key.
  QStringList timeColumns;
  // Its FLOAT columns, shown at single precision.
  QSet<QString> floatColumns;
  // Its integer columns (BOOL and every integer type), whose axis reads in
  // whole numbers.
  QSet<QString> integerColumns;
  // Its tags, in their order: what a child table is told apart by.
  QStringList tags;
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
