#include "LiveChart.h"

#include <QtCharts/QChart>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>

#include <algorithm>
#include <limits>

using namespace QtCharts;

namespace {

// Value axes drawn: beyond these, a line still has a range of its own, but
// its axis is not drawn (the table shows its numbers).
constexpr int kMostAxesDrawn = 4;

bool earlier(const QPointF &a, const QPointF &b) { return a.x() < b.x(); }

// [low, high] widened a little, so that a line does not run along an edge.
std::pair<double, double> padded(double low, double high) {
  if (low == high) return {low - 1, high + 1};
  const double margin = (high - low) * 0.05;
  return {low - margin, high + margin};
}

}  // namespace

LiveChart::LiveChart(int keep, bool nameByTopic, QWidget *parent)
    : QChartView(parent), m_keep(std::max(keep, 1)), m_nameByTopic(nameByTopic), m_timeAxis(new QDateTimeAxis) {
  auto *chart = new QChart;
  chart->legend()->setAlignment(Qt::AlignBottom);
  chart->setMargins(QMargins(4, 4, 4, 4));
  m_timeAxis->setFormat(QStringLiteral("hh:mm:ss"));
  m_timeAxis->setTickCount(6);
  // A range from the start: an axis added without one gets no room for its
  // labels when the chart is laid out, and stays without them.
  m_timeAxis->setRange(QDateTime::currentDateTime().addSecs(-60), QDateTime::currentDateTime());
  chart->addAxis(m_timeAxis, Qt::AlignBottom);
  setChart(chart);  // the view owns the chart, and the chart its axes and lines
  setRenderHint(QPainter::Antialiasing);
}

LiveChart::Line &LiveChart::lineFor(const QString &name) {
  auto found = m_lines.find(name);
  if (found != m_lines.end()) return found->second;
  Line &line = m_lines[name];
  line.series = new QLineSeries;
  line.series->setName(name);
  chart()->addSeries(line.series);
  line.axis = new QValueAxis;
  const int drawn = int(chart()->axes(Qt::Vertical).size());
  chart()->addAxis(line.axis, drawn % 2 == 0 ? Qt::AlignLeft : Qt::AlignRight);
  line.series->attachAxis(m_timeAxis);
  line.series->attachAxis(line.axis);
  // The axis in its line's colour, which the chart's theme gave it.
  line.axis->setLinePenColor(line.series->color());
  line.axis->setLabelsColor(line.series->color());
  line.axis->setGridLineVisible(drawn == 0);
  line.axis->setVisible(drawn < kMostAxesDrawn);
  return line;
}

void LiveChart::append(const std::vector<ViewRow> &rows) {
  // The batch's points per line, then each line merged and redrawn once.
  std::map<QString, QVector<QPointF>> added;
  for (const ViewRow &row : rows)
    for (auto cell = row.values.begin(); cell != row.values.end(); ++cell)
      if (row.isMeasure(cell.key()))
        added[m_nameByTopic ? row.topic + QStringLiteral(": ") + cell.key() : cell.key()].append(
            QPointF(row.timeMs, cell.value().toDouble()));
  for (auto &[name, points] : added) {
    Line &line = lineFor(name);
    // Rows of different tables come in no promised order: the line is kept
    // in time order, and the oldest points go first.
    std::stable_sort(points.begin(), points.end(), earlier);
    const int kept = int(line.points.size());
    line.points += points;
    std::inplace_merge(line.points.begin(), line.points.begin() + kept, line.points.end(), earlier);
    if (line.points.size() > m_keep) line.points.remove(0, int(line.points.size()) - m_keep);
    line.series->replace(line.points);
  }
  if (!added.empty()) fitAxes();
}

void LiveChart::fitAxes() {
  double earliest = std::numeric_limits<double>::max(), latest = std::numeric_limits<double>::lowest();
  for (auto &[name, line] : m_lines) {
    if (line.points.isEmpty()) continue;
    earliest = std::min(earliest, line.points.front().x());
    latest = std::max(latest, line.points.back().x());
    const auto [low, high] = std::minmax_element(line.points.begin(), line.points.end(),
                                                 [](const QPointF &a, const QPointF &b) { return a.y() < b.y(); });
    const auto range = padded(low->y(), high->y());
    line.axis->setRange(range.first, range.second);
  }
  if (earliest > latest) return;
  // At least a second across, so that one row does not fill the width.
  if (latest - earliest < 1000) earliest = latest - 1000;
  m_timeAxis->setRange(QDateTime::fromMSecsSinceEpoch(qint64(earliest)), QDateTime::fromMSecsSinceEpoch(qint64(latest)));
}

int LiveChart::pointCount() const {
  int count = 0;
  for (const auto &entry : m_lines) count += int(entry.second.points.size());
  return count;
}
