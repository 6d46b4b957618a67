// The viewer's window: the live chart above the table of the latest rows,
// and a status line with the rate, the rows shown and where their time
// comes from. It takes its rows from a buffered receiver of the agent's:
// the agent's rows come on the consumer's thread, and the buffer hands them
// to this (the GUI) thread in batches.
#pragma once

#include "QuorvelRowBuffer.h"
#include "QuorvelStatus.h"
#include "TopicSchema.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QTimer>

#include <deque>
#include <map>
#include <memory>

class LiveChart;
class QLabel;
class QTableView;
class Quorvel;
class RowTableModel;

class ViewerWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Shows the rows of the topics in `schemas` (by name) that `agent`
  // delivers, keeping the latest `keep`.
  ViewerWindow(Quorvel *agent, const std::map<QString, TopicSchema> &schemas, int keep, QWidget *parent = nullptr);

  qint64 rowsReceived() const { return m_received; }
  int rowsShown() const;
  int pointCount() const;
  QStringList columns() const;
  // Where the rows' time came from: the time column of the latest row of
  // each topic, or "arrival"; topics named when there are several.
  QString timeSummary() const;
  // The newest row's time as the table shows it; empty before the first.
  QString latestTime() const;
  // The window as it is now, its status line brought up to date first.
  QPixmap picture();

 signals:
  // The first rows are shown.
  void firstRowsShown();

 private:
  void takeRows();
  void showStatus();
  void widenColumns();
  double rowsPerSecond() const;

  std::map<QString, std::shared_ptr<const TopicSchema>> m_schemas;  // by topic
  const std::shared_ptr<const TopicSchema> m_noSchema;  // for a row of a topic not watched
  RowTableModel *m_model;
  QTableView *m_table;
  LiveChart *m_chart;
  QLabel *m_status;
  QuorvelStatus m_moduleStatus;  // the module's state and its consumers' lag, for the status line
  QTimer m_statusTicker;
  QElapsedTimer m_clock;
  // The batches of the last seconds (taken at, rows), for the rate.
  std::deque<std::pair<qint64, int>> m_recent;
  qint64 m_firstRowAt = 0;  // on m_clock
  qint64 m_received = 0;
  qint64 m_unreadable = 0;
  std::map<QString, QString> m_latestTimeColumn;  // by topic; empty: arrival
  // Last, so that it goes first: once it has, no row comes in.
  QuorvelRowBuffer m_buffer;
};
