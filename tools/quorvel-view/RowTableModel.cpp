/*
 * Holds the latest rows for a table view and works out its columns from the rows themselves.
 * append() trims the batch, lets addColumnsFor() extend the columns, drops the oldest rows that no
 * longer fit, then adds the new ones at the end. Columns are only ever added, so one stays after
 * the rows that brought it have gone. data() and headerData() both look a column up in m_columns,
 * which keeps cells and headers in step.
 */
#include "RowTableModel.h"

#include <QBrush>
#include <QSet>
#include <QVariant>

#include <algorithm>

// A keep below 1 counts as 1, so the casts to size_t in append() never see a negative number.
RowTableModel::RowTableModel(int keep, bool showTopic, QObject *parent)
    : QAbstractTableModel(parent), m_keep(std::max(keep, 1)), m_showTopic(showTopic) {}

void RowTableModel::addColumnsFor(const std::vector<ViewRow> &rows) {
  bool changed = false;
  QSet<QString> known(m_keys.begin(), m_keys.end());
  for (const ViewRow &row : rows) {
    // The first time column met leads the table for good. Rows with a different one show it as an
    // ordinary column.
    if (m_timeKey.isEmpty() && !row.timeColumn.isEmpty()) {
      m_timeKey = row.timeColumn;
      changed = true;
    }
    if (!m_showTable && !row.table.isEmpty()) changed = m_showTable = true;
    // The table's order first, then what the row has beyond it.
    QStringList keys = row.schema->columns;
    for (auto it = row.values.begin(); it != row.values.end(); ++it)
      if (!keys.contains(it.key())) keys << it.key();
    for (const QString &key : keys)
      if (row.values.contains(key) && !known.contains(key)) {
        known.insert(key);
        // Placed after the keys that come before it in the table's order.
        int at = int(m_keys.size());
        const int place = row.schema->columns.indexOf(key);
        if (place >= 0)
          for (int i = 0; i < m_keys.size(); ++i) {
            // Stops at the first key that the table puts later, or does not have at all (-1). With
            // the table's order ts, a, b and the keys ts, b, a new a has place 1, meets b at 2 and
            // goes in between. A key unknown to the table skips this search and goes last.
            const int other = row.schema->columns.indexOf(m_keys[i]);
            if (other < 0 || other > place) {
              at = i;
              break;
            }
          }
        m_keys.insert(at, key);
        changed = true;
      }
  }
  if (!changed) return;
  std::vector<Column> columns;
  if (!m_timeKey.isEmpty()) columns.push_back({Column::Kind::Key, m_timeKey});
  if (m_showTopic) columns.push_back({Column::Kind::Topic, QString()});
  if (m_showTable) columns.push_back({Column::Kind::Table, QString()});
  for (const QString &key : m_keys)
    if (key != m_timeKey) columns.push_back({Column::Kind::Key, key});
  // New columns come with the first rows of a kind: the view is laid out
  // anew then, not at every batch.
  beginResetModel();
  m_columns = std::move(columns);
  endResetModel();
}

QStringList RowTableModel::headers() const {
  QStringList names;
  for (int i = 0; i < columnCount(); ++i) names << headerData(i, Qt::Horizontal, Qt::DisplayRole).toString();
  return names;
}

void RowTableModel::append(std::vector<ViewRow> rows) {
  // Of a batch larger than the table, only its latest rows are shown.
  if (rows.size() > size_t(m_keep)) rows.erase(rows.begin(), rows.end() - m_keep);
  if (rows.empty()) return;
  // Runs before any row is moved, so a reset shows the rows held so far under the new columns, and
  // the insertion below finds its columns in place.
  addColumnsFor(rows);
  // With 1000 kept, 990 held and 25 arriving, 15 go. The batch is at most m_keep by now, so this
  // never exceeds the rows held.
  const size_t overflow = m_rows.size() + rows.size() > size_t(m_keep) ? m_rows.size() + rows.size() - m_keep : 0;
  if (overflow > 0) {
    beginRemoveRows(QModelIndex(), 0, int(overflow) - 1);
    m_rows.erase(m_rows.begin(), m_rows.begin() + overflow);
    endRemoveRows();
  }
  const int first = int(m_rows.size());
  beginInsertRows(QModelIndex(), first, first + int(rows.size()) - 1);
  std::move(rows.begin(), rows.end(), std::back_inserter(m_rows));
  endInsertRows();
}

int RowTableModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

int RowTableModel::columnCount(const QModelIndex &parent) const {
  return parent.isValid() ? 0 : int(m_columns.size());
}

QVariant RowTableModel::data(const QModelIndex &index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return QVariant();
  if (index.column() >= columnCount()) return QVariant();
  const ViewRow &row = m_rows[size_t(index.row())];
  const Column &column = m_columns[size_t(index.column())];
  if (column.kind == Column::Kind::Topic) return role == Qt::DisplayRole ? QVariant(row.topic) : QVariant();
  if (column.kind == Column::Kind::Table) return role == Qt::DisplayRole ? QVariant(row.table) : QVariant();
  const QString &key = column.key;
  const QJsonValue value = row.values.value(key);
  // Compared with the row's own time column, not m_timeKey, as rows of different tables may differ
  // in it.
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
      return value.isNull() ? QVariant(QBrush(Qt::gray)) : QVariant();
    default:
      return QVariant();
  }
}

QVariant RowTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return QVariant();
  // The base class numbers rows from 1 by position, so the numbers do not follow a row as older
  // ones are removed.
  if (orientation == Qt::Vertical) return QAbstractTableModel::headerData(section, orientation, role);
  if (section < 0 || section >= columnCount()) return QVariant();
  const Column &column = m_columns[size_t(section)];
  if (column.kind == Column::Kind::Topic) return QStringLiteral("topic");
  if (column.kind == Column::Kind::Table) return QStringLiteral("table");
  return column.key;
}
