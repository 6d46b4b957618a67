/*
 * Holds a sliding window of the latest rows and reports each change to attached views through Qt's
 * begin/end calls. In append a batch is cut to capacity, its unseen keys become columns, the
 * oldest rows leave, and then the batch goes in at the end. Keys are never removed, so a column
 * keeps its index for the model's life. Cells are formatted only when data asks for them.
 */
#include "RowTableModel.h"

#include <QBrush>
#include <QSet>
#include <QVariant>

#include <algorithm>

// A `keep` of zero or less becomes 1, so append can always hold at least the newest row.
RowTableModel::RowTableModel(int keep, bool showTopic, QObject *parent)
    : QAbstractTableModel(parent), m_keep(std::max(keep, 1)), m_showTopic(showTopic) {}

void RowTableModel::addColumnsFor(const std::vector<ViewRow> &rows) {
  QStringList added;
  // Starts with the keys that have columns and grows during the scan, so a key found in many rows
  // of the batch adds one column.
  QSet<QString> known(m_keys.begin(), m_keys.end());
  for (const ViewRow &row : rows)
    for (auto it = row.values.begin(); it != row.values.end(); ++it)
      if (!known.contains(it.key())) {
        known.insert(it.key());
        added << it.key();
      }
  if (added.isEmpty()) return;
  const int first = columnCount();
  beginInsertColumns(QModelIndex(), first, first + int(added.size()) - 1);
  m_keys << added;
  endInsertColumns();
}

void RowTableModel::append(std::vector<ViewRow> rows) {
  // Of a batch larger than the table, only its latest rows are shown.
  if (rows.size() > size_t(m_keep)) rows.erase(rows.begin(), rows.end() - m_keep);
  if (rows.empty()) return;
  addColumnsFor(rows);
  // With 100 kept, 80 held and 50 arriving, 30 old rows go. The batch is already at most m_keep
  // long, so this never exceeds the rows held.
  const size_t overflow = m_rows.size() + rows.size() > size_t(m_keep) ? m_rows.size() + rows.size() - m_keep : 0;
  if (overflow > 0) {
    beginRemoveRows(QModelIndex(), 0, int(overflow) - 1);
    m_rows.erase(m_rows.begin(), m_rows.begin() + overflow);
    endRemoveRows();
  }
  // Read after the removal, so the new rows are numbered from the shortened end.
  const int first = int(m_rows.size());
  beginInsertRows(QModelIndex(), first, first + int(rows.size()) - 1);
  std::move(rows.begin(), rows.end(), std::back_inserter(m_rows));
  endInsertRows();
}

int RowTableModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

int RowTableModel::columnCount(const QModelIndex &parent) const {
  return parent.isValid() ? 0 : firstKeyColumn() + int(m_keys.size());
}

QVariant RowTableModel::data(const QModelIndex &index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return QVariant();
  const ViewRow &row = m_rows[size_t(index.row())];
  if (index.column() < firstKeyColumn()) return role == Qt::DisplayRole ? QVariant(row.topic) : QVariant();
  const QString &key = m_keys[index.column() - firstKeyColumn()];
  const QJsonValue value = row.values.value(key);
  const bool isTime = key == row.timeColumn;
  switch (role) {
    case Qt::DisplayRole:
      return row.text(key);
    case Qt::ToolTipRole:
      // The number the JSON text wrote.
      return value.isDouble() ? value.toVariant().toString() : QVariant();
    case Qt::TextAlignmentRole:
      return value.isDouble() && !isTime ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
    case Qt::ForegroundRole:
      // A key the row lacks reads as undefined, not null, so only an explicit null is grey.
      return value.isNull() ? QVariant(QBrush(Qt::gray)) : QVariant();
    default:
      return QVariant();
  }
}

QVariant RowTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return QVariant();
  if (orientation == Qt::Vertical) return QAbstractTableModel::headerData(section, orientation, role);
  if (section < firstKeyColumn()) return QStringLiteral("topic");
  return m_keys.value(section - firstKeyColumn());
}
