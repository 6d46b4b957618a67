#include "ViewerWindow.h"

#include "LiveChart.h"
#include "RowTableModel.h"

#include <QAction>
#include <QDateTime>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QToolButton>
#include <QLabel>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

namespace {

// The rate is taken over the batches of the last two seconds.
constexpr qint64 kRateWindowMs = 2000;
constexpr qint64 kShortestRateSpanMs = 500;
constexpr int kStatusIntervalMs = 500;

// The module as the status line shows it: the state of the consumers that
// run (the viewer's own is one), the least healthy of them, else the
// engine's; and the largest lag of their vgroups.
QString moduleSummary(const QuorvelStatus &status) {
  using State = QuorvelStatus::LoopState;
  const State healthiestFirst[] = {State::Consuming, State::Subscribing, State::WaitingForSubscriber, State::BackingOff};
  int worst = -1;
  QString reason;
  std::optional<qint64> largestLag;
  for (const QuorvelStatus::Loop &loop : status.loops()) {
    const int rank = int(std::find(std::begin(healthiestFirst), std::end(healthiestFirst), loop.state) -
                         std::begin(healthiestFirst));
    if (rank < int(std::size(healthiestFirst)) && rank > worst) {
      worst = rank;
      reason = loop.state == State::BackingOff ? loop.lastReason : QString();
    }
    for (const QuorvelStatus::Vgroup &vgroup : loop.vgroups)
      if (vgroup.lag) largestLag = std::max(largestLag.value_or(0), *vgroup.lag);
  }
  const QString state = worst >= 0 ? QuorvelStatus::loopStateName(healthiestFirst[worst])
                                   : QuorvelStatus::stateName(status.state());
  return QStringLiteral("%1%2, largest lag %3")
      .arg(state, reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(reason),
           largestLag ? QString::number(*largestLag) : QStringLiteral("unknown"));
}

}  // namespace

ViewerWindow::ViewerWindow(RowInbox *inbox, const std::map<QString, TopicSchema> &schemas, int keep, SeriesRule rule,
                           QStringList columns, QWidget *parent)
    : QMainWindow(parent),
      m_noSchema(std::make_shared<const TopicSchema>()),
      m_model(new RowTableModel(keep, schemas.size() > 1, this)),
      m_table(new QTableView),
      m_chart(new LiveChart(keep, schemas.size() > 1, std::move(rule), std::move(columns))),
      m_status(new QLabel),
      m_pause(new QAction(QStringLiteral("Pause"), this)),
      m_columnsMenu(menuBar()->addMenu(QStringLiteral("&Columns"))),
      m_inbox(inbox) {
  QStringList names;
  for (const auto &[topic, schema] : schemas) {
    m_schemas[topic] = std::make_shared<const TopicSchema>(schema);
    names << topic;
  }
  setWindowTitle(QStringLiteral("quorvel-view: %1").arg(names.join(QStringLiteral(", "))));

  m_table->setModel(m_model);
  m_table->verticalHeader()->hide();
  m_table->setAlternatingRowColors(true);
  m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_table->horizontalHeader()->setStretchLastSection(true);
  auto *splitter = new QSplitter(Qt::Vertical);
  splitter->addWidget(m_chart);
  splitter->addWidget(m_table);
  splitter->setStretchFactor(0, 3);
  splitter->setStretchFactor(1, 2);
  splitter->setSizes({420, 280});
  setCentralWidget(splitter);
  statusBar()->addWidget(m_status, 1);

  m_pause->setCheckable(true);
  m_pause->setShortcut(Qt::Key_Space);
  m_pause->setToolTip(QStringLiteral("Stop taking rows (Space); the server keeps them until resumed"));
  connect(m_pause, &QAction::toggled, this, &ViewerWindow::setPaused);
  // The button at the menu bar's end, where it takes no line of its own.
  auto *pauseButton = new QToolButton;
  pauseButton->setDefaultAction(m_pause);
  pauseButton->setAutoRaise(true);
  menuBar()->setCornerWidget(pauseButton, Qt::TopRightCorner);
  addAction(m_pause);  // Space works wherever the focus is
  m_columnsMenu->setToolTipsVisible(true);
  connect(m_chart, &LiveChart::columnAdded, this, &ViewerWindow::offerColumn);

  connect(m_inbox, &RowInbox::rowsReady, this, &ViewerWindow::takeRows);
  connect(&m_statusTicker, &QTimer::timeout, this, &ViewerWindow::showStatus);
  m_statusTicker.start(kStatusIntervalMs);
  m_clock.start();
  showStatus();
}

void ViewerWindow::setPaused(bool paused) {
  if (paused == m_paused) return;
  m_paused = paused;
  m_pause->setChecked(paused);
  m_pause->setText(paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
  showStatus();
  // The rows that waited meanwhile.
  if (!paused) takeRows();
}

void ViewerWindow::offerColumn(const QString &column) {
  QAction *shown = m_columnsMenu->addAction(column);
  shown->setCheckable(true);
  shown->setChecked(true);
  shown->setToolTip(QStringLiteral("Show the lines of %1").arg(column));
  connect(shown, &QAction::toggled, this, [this, column](bool on) { m_chart->setColumnShown(column, on); });
}

void ViewerWindow::takeRows() {
  if (m_paused) return;
  const std::vector<RowInbox::Row> taken = m_inbox->take();
  if (taken.empty()) return;
  std::vector<ViewRow> rows;
  rows.reserve(taken.size());
  for (const RowInbox::Row &row : taken) {
    const auto schema = m_schemas.find(QString::fromStdString(row.topic));
    bool parsed = false;
    rows.push_back(ViewRow::from(row.topic, row.table, row.text,
                                 schema != m_schemas.end() ? schema->second : m_noSchema, row.receivedMs, &parsed));
    if (!parsed && m_unreadable++ == 0)
      std::fprintf(stderr, "quorvel-view: a row of %s is not a JSON object; such rows are shown empty: %s\n",
                   row.topic.c_str(), row.text.c_str());
    m_latestTimeColumn[rows.back().topic] = rows.back().timeColumn;
  }
  const bool first = m_received == 0;
  if (first) m_firstRowAt = m_clock.elapsed();
  m_received += qint64(rows.size());
  m_recent.emplace_back(m_clock.elapsed(), int(rows.size()));

  // The table follows the newest row unless the user has scrolled up.
  QScrollBar *scroll = m_table->verticalScrollBar();
  const bool following = scroll->value() == scroll->maximum();
  m_chart->append(rows);
  m_model->append(std::move(rows));
  if (following) m_table->scrollToBottom();
  widenColumns();
  if (first) {
    showStatus();
    emit firstRowsShown();
  }
}

void ViewerWindow::widenColumns() {
  // A column grows to what its rows on screen need, and never shrinks, so
  // that the table does not jitter as rows pass; only the rows on screen
  // are measured.
  const QAbstractItemView *view = m_table;  // where the measure is public
  for (int column = 0; column < m_model->columnCount(); ++column) {
    const int wanted = std::max(view->sizeHintForColumn(column), m_table->horizontalHeader()->sectionSizeHint(column));
    if (wanted > m_table->columnWidth(column)) m_table->setColumnWidth(column, wanted);
  }
}

QPixmap ViewerWindow::picture() {
  showStatus();
  return grab();
}

double ViewerWindow::rowsPerSecond() const {
  // The rows of the last seconds over the time they span: the window, or
  // less while the first rows are younger (but at least a short while, so
  // that the first batch is not counted over no time at all).
  qint64 rows = 0;
  for (const auto &batch : m_recent) rows += batch.second;
  const qint64 span = std::clamp(m_clock.elapsed() - m_firstRowAt, kShortestRateSpanMs, kRateWindowMs);
  return double(rows) * 1000.0 / double(span);
}

void ViewerWindow::showStatus() {
  while (!m_recent.empty() && m_clock.elapsed() - m_recent.front().first > kRateWindowMs) m_recent.pop_front();
  m_status->setText(QStringLiteral("%1%2 rows/s, %3 rows shown of %4 received, %5 points; time: %6; %7")
                        .arg(m_paused ? QStringLiteral("paused; ") : QString())
                        .arg(rowsPerSecond(), 0, 'f', 1)
                        .arg(rowsShown())
                        .arg(m_received)
                        .arg(pointCount())
                        .arg(timeSummary())
                        .arg(moduleSummary(m_moduleStatus)));
}

QString ViewerWindow::latestTime() const {
  const ViewRow *newest = m_model->newest();
  return newest ? newest->timeText : QString();
}

int ViewerWindow::rowsShown() const { return m_model->rowCount(); }

int ViewerWindow::pointCount() const { return m_chart->pointCount(); }

QStringList ViewerWindow::columns() const { return m_model->headers(); }

QStringList ViewerWindow::series() const { return m_chart->seriesNames(); }

QStringList ViewerWindow::plotted() const { return m_chart->plottedColumns(); }

QStringList ViewerWindow::timeLabels() const { return m_chart->timeLabels(); }

QStringList ViewerWindow::axisLabels(const QString &column) const { return m_chart->axisLabels(column); }

QString ViewerWindow::timeSummary() const {
  QStringList parts;
  for (const auto &[topic, schema] : m_schemas) {
    const auto latest = m_latestTimeColumn.find(topic);
    // Before a row has come: the column its rows are expected to carry.
    const QString column = latest != m_latestTimeColumn.end() ? latest->second : schema->timeColumns.value(0);
    const QString from = column.isEmpty() ? QStringLiteral("arrival") : column;
    parts << (m_schemas.size() > 1 ? topic + QStringLiteral(": ") + from : from);
  }
  return parts.join(QStringLiteral(", "));
}
