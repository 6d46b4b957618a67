// The rows of a buffered receiver in a table model, for a view on the GUI
// thread: topic and JSON text of each row, the newest at the bottom, the
// oldest dropped beyond a limit. Rows come in batches: one insertion per
// rowsReady, never one per row, so that a burst of thousands of rows costs
// the view a few updates, and the event loop paints between batches.
#pragma once

#include <QuorvelRowBuffer.h>

#include <QAbstractTableModel>

#include <deque>
#include <iterator>
#include <vector>

class RowTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // `buffer` lives on this model's thread and outlives it.
  explicit RowTableModel(QuorvelRowBuffer *buffer, int limit = 100000, QObject *parent = nullptr)
      : QAbstractTableModel(parent), m_buffer(buffer), m_limit(limit) {
    connect(buffer, &QuorvelRowBuffer::rowsReady, this, &RowTableModel::takeBatch);
  }

  int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
  int columnCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : 2; }

  QVariant data(const QModelIndex &index, int role) const override {
    if (!index.isValid() || role != Qt::DisplayRole) return {};
    const QuorvelRowBuffer::Row &row = m_rows[size_t(index.row())];
    return QString::fromStdString(index.column() == 0 ? row.topic : row.text);
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section == 0 ? QStringLiteral("topic") : QStringLiteral("row");
  }

 private:
  // One batch per rowsReady; while rows still wait, rowsReady comes again
  // after the events that are due, painting among them.
  void takeBatch() {
    std::vector<QuorvelRowBuffer::Row> batch = m_buffer->take();
    if (batch.empty()) return;
    const int first = int(m_rows.size());
    beginInsertRows({}, first, first + int(batch.size()) - 1);
    m_rows.insert(m_rows.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    endInsertRows();
    // The rows are in the model: their messages may be committed now, not
    // only at the next take(). (A host that stores rows acknowledges once
    // they are stored.)
    m_buffer->acknowledge();
    if (int(m_rows.size()) > m_limit) {
      const int excess = int(m_rows.size()) - m_limit;
      beginRemoveRows({}, 0, excess - 1);
      m_rows.erase(m_rows.begin(), m_rows.begin() + excess);
      endRemoveRows();
    }
  }

  QuorvelRowBuffer *m_buffer;
  const int m_limit;
  std::deque<QuorvelRowBuffer::Row> m_rows;
};
