// The table of the latest rows: the time column first, then the topic
// (when there are several) and the table name (where the messages carry
// one), then a column per JSON key in the order of the topic's table (keys
// the server did not describe after them, in the order they first came).
// The oldest rows are dropped beyond the number kept. Rows come in batches:
// each batch is one insertion, and the rows it pushes out one removal, so
// that a view that gets thousands of rows a second redraws once per batch.
#pragma once

#include "ViewRow.h"

#include <QAbstractTableModel>
#include <QStringList>

#include <deque>
#include <vector>

class RowTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // Keeps the latest `keep` rows; with `showTopic`, a column tells each
  // row's topic.
  RowTableModel(int keep, bool showTopic, QObject *parent = nullptr);

  // Adds a batch of rows, newest last.
  void append(std::vector<ViewRow> rows);

  // The columns' headers, in their order.
  QStringList headers() const;
  // The newest row, null while there is none.
  const ViewRow *newest() const { return m_rows.empty() ? nullptr : &m_rows.back(); }

  int rowCount(const QModelIndex &parent = QModelIndex()) const override;
  int columnCount(const QModelIndex &parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  struct Column {
    enum class Kind { Key, Topic, Table } kind = Kind::Key;
    QString key;  // for Kind::Key
  };
  void addColumnsFor(const std::vector<ViewRow> &rows);

  const int m_keep;
  const bool m_showTopic;
  bool m_showTable = false;
  QString m_timeKey;     // the time column of the first row that had one
  QStringList m_keys;    // the JSON keys, in their order
  std::vector<Column> m_columns;
  std::deque<ViewRow> m_rows;
};
