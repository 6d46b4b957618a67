// The table of the latest rows: a column per JSON key (in the order the
// keys first came), the oldest rows dropped beyond the number kept. Rows
// come in batches: each batch is one insertion, and the rows it pushes out
// one removal, so that a view that gets thousands of rows a second redraws
// once per batch.
#pragma once

#include "ViewRow.h"

#include <QAbstractTableModel>
#include <QStringList>

#include <deque>
#include <vector>

class RowTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // Keeps the latest `keep` rows; with `showTopic`, the first column is
  // the row's topic.
  RowTableModel(int keep, bool showTopic, QObject *parent = nullptr);

  // Adds a batch of rows, newest last.
  void append(std::vector<ViewRow> rows);

  // The JSON keys that have columns, in their order.
  const QStringList &keys() const { return m_keys; }
  // The newest row, null while there is none.
  const ViewRow *newest() const { return m_rows.empty() ? nullptr : &m_rows.back(); }

  int rowCount(const QModelIndex &parent = QModelIndex()) const override;
  int columnCount(const QModelIndex &parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  void addColumnsFor(const std::vector<ViewRow> &rows);
  int firstKeyColumn() const { return m_showTopic ? 1 : 0; }

  const int m_keep;
  const bool m_showTopic;
  QStringList m_keys;
  std::deque<ViewRow> m_rows;
};
