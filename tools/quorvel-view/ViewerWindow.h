// The viewer's window: the live chart above the table of the latest rows,
// a status line with the rate, the rows shown, where their time comes
// from and the consumers' state and largest lag, a Pause button (Space)
// and a Columns menu that hides and shows a column's lines. It takes its
// rows from the inbox of the viewer's consumer, which hands them to this
// (the GUI) thread in batches; while paused it takes none, and the inbox
// holds the consumer back.
#pragma once

#include "QuorvelStatus.h"
#include "RowInbox.h"
#include "TopicSchema.h"
#include "ViewRow.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QTimer>

#include <deque>
#include <map>
#include <memory>

class LiveChart;
class QAction;
class QLabel;
class QMenu;
class QTableView;
class RowTableModel;

class ViewerWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Shows the rows of the topics in `schemas` (by name) that come to
  // `inbox`, keeping the latest `keep`; `rule` tells the chart's lines
  // apart, `columns` chooses what they plot (empty: see LiveChart).
  ViewerWindow(RowInbox *inbox, const std::map<QString, TopicSchema> &schemas, int keep, SeriesRule rule,
               QStringList columns, QWidget *parent = nullptr);

  qint64 rowsReceived() const { return m_received; }
  int rowsShown() const;
  int pointCount() const;
  QStringList columns() const;
  // What the chart draws: its series, its plotted columns and its axes'
  // labels.
  QStringList series() const;
  QStringList plotted() const;
  QStringList timeLabels() const;
  QStringList axisLabels(const QString &column) const;
  // Whether rows are taken (Space, or the Pause button, switches it).
  bool paused() const { return m_paused; }
  void setPaused(bool paused);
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
  void offerColumn(const QString &column);
  void showStatus();
  void widenColumns();
  double rowsPerSecond() const;

  std::map<QString, std::shared_ptr<const TopicSchema>> m_schemas;  // by topic
  const std::shared_ptr<const TopicSchema> m_noSchema;  // for a row of a topic not watched
  RowTableModel *m_model;
  QTableView *m_table;
  LiveChart *m_chart;
  QLabel *m_status;
  QAction *m_pause;
  QMenu *m_columnsMenu;
  bool m_paused = false;
  QuorvelStatus m_moduleStatus;  // the module's state and its consumers' lag, for the status line
  QTimer m_statusTicker;
  QElapsedTimer m_clock;
  // The batches of the last seconds (taken at, rows), for the rate.
  std::deque<std::pair<qint64, int>> m_recent;
  qint64 m_firstRowAt = 0;  // on m_clock
  qint64 m_received = 0;
  qint64 m_unreadable = 0;
  std::map<QString, QString> m_latestTimeColumn;  // by topic; empty: arrival
  RowInbox *m_inbox;
};
