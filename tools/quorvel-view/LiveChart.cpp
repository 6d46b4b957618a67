#include "LiveChart.h"

#include <QtCharts/QChart>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLegendMarker>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>

#include "ToolMessage.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace QtCharts;

namespace {

// Value axes drawn: beyond these, a column's lines still have a range of
// their own, but its axis is not drawn (the table shows its numbers).
constexpr int kMostAxesDrawn = 4;
constexpr int kTimeTicks = 6;
constexpr int kValueTicks = 5;
// The narrowest time span drawn: a single row does not fill the width, and
// the time ticks stay tens of milliseconds apart at any rate.
constexpr double kNarrowestSpanMs = 50;
// The most series drawn: a database of thousands of tables would draw a
// chart no one can read, and slowly. The rows of further series stay in
// the table.
constexpr int kMostSeries = 24;

// Colours told apart at a glance, for series; a column's lines differ in
// their dashes.
const QColor kPalette[] = {QColor(0x1f, 0x77, 0xb4), QColor(0xd6, 0x27, 0x28), QColor(0x2c, 0xa0, 0x2c),
                           QColor(0xff, 0x7f, 0x0e), QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b),
                           QColor(0xe3, 0x77, 0xc2), QColor(0x17, 0xbe, 0xcf)};
const Qt::PenStyle kDashes[] = {Qt::SolidLine, Qt::DashLine, Qt::DotLine, Qt::DashDotLine};
// The dashes as an axis title shows them, after the column's name.
const char *const kDashTexts[] = {"\u2014\u2014", "- - -", "\u00b7\u00b7\u00b7", "-\u00b7-\u00b7"};

// [low, high] widened a little, so that a line does not run along an edge.
std::pair<double, double> padded(double low, double high) {
  if (low == high) return {low - 1, high + 1};
  const double margin = (high - low) * 0.05;
  return {low - margin, high + margin};
}

// The time labels' form: to the millisecond where ticks are less than a
// second apart, so that no two read the same.
QString timeFormatFor(double spanMs) {
  return spanMs / (kTimeTicks - 1) < 1000 ? QStringLiteral("hh:mm:ss.zzz") : QStringLiteral("hh:mm:ss");
}

}  // namespace

LiveChart::LiveChart(int keep, bool nameByTopic, SeriesRule rule, QStringList chosen, QWidget *parent)
    : QChartView(parent),
      m_keep(std::max(keep, 1)),
      m_nameByTopic(nameByTopic),
      m_rule(std::move(rule)),
      m_chosen(std::move(chosen)),
      m_timeAxis(new QDateTimeAxis) {
  auto *chart = new QChart;
  chart->legend()->setAlignment(Qt::AlignBottom);
  chart->setMargins(QMargins(4, 4, 4, 4));
  m_timeAxis->setFormat(timeFormatFor(60000));
  m_timeAxis->setTickCount(kTimeTicks);
  // A range from the start: an axis added without one gets no room for its
  // labels when the chart is laid out, and stays without them.
  m_timeAxis->setRange(QDateTime::currentDateTime().addSecs(-60), QDateTime::currentDateTime());
  chart->addAxis(m_timeAxis, Qt::AlignBottom);
  setChart(chart);  // the view owns the chart, and the chart its axes and lines
  setRenderHint(QPainter::Antialiasing);
}

bool LiveChart::plots(const ViewRow &row, const QString &key) const {
  if (!row.isNumber(key)) return false;
  return m_chosen.isEmpty() ? !row.isTag(key) : m_chosen.contains(key);
}

QColor LiveChart::colourOf(const QString &series, const QString &column) const {
  // One line per column: the column's colour; else the series'.
  const int index = series.isEmpty() ? m_axes.at(column).index : int(m_seriesNames.indexOf(series));
  return kPalette[size_t(std::max(index, 0)) % std::size(kPalette)];
}

LiveChart::Axis &LiveChart::axisFor(const QString &column, bool integer) {
  auto found = m_axes.find(column);
  if (found != m_axes.end()) return found->second;
  Axis &axis = m_axes[column];
  axis.index = int(m_columns.size());
  axis.integer = integer;
  m_columns << column;
  axis.axis = new QValueAxis;
  axis.axis->setTitleText(column);
  axis.axis->setLabelFormat(integer ? QStringLiteral("%.0f") : QStringLiteral("%g"));
  axis.axis->setTickCount(kValueTicks);
  chart()->addAxis(axis.axis, axis.index % 2 == 0 ? Qt::AlignLeft : Qt::AlignRight);
  axis.axis->setGridLineVisible(axis.index == 0);
  axis.axis->setVisible(axis.index < kMostAxesDrawn);
  emit columnAdded(column);
  return axis;
}

LiveChart::Line &LiveChart::lineFor(const QString &series, const QString &topic, const QString &column) {
  const auto key = std::make_pair(series, column);
  auto found = m_lines.find(key);
  if (found != m_lines.end()) return found->second;
  if (!series.isEmpty() && !m_seriesNames.contains(series)) m_seriesNames << series;
  Line &line = m_lines[key];
  const Axis &axis = m_axes.at(column);
  line.series = new QLineSeries;
  QString name = series.isEmpty() ? column : series + QStringLiteral(": ") + column;
  if (m_nameByTopic) name = topic + QStringLiteral(": ") + name;
  line.series->setName(name);
  QPen pen(colourOf(series, column));
  pen.setWidthF(1.5);
  // A column's lines share a dash where series share the colours.
  pen.setStyle(series.isEmpty() ? Qt::SolidLine : kDashes[size_t(axis.index) % std::size(kDashes)]);
  line.series->setPen(pen);
  chart()->addSeries(line.series);
  line.series->attachAxis(m_timeAxis);
  line.series->attachAxis(axis.axis);
  line.series->setVisible(axis.shown);
  if (series.isEmpty()) {
    // One line per column: the axis reads in its line's colour.
    axis.axis->setLinePenColor(pen.color());
    axis.axis->setLabelsColor(pen.color());
  } else {
    // The legend names each series once, by its colour; an axis's title
    // shows its column's dashes.
    axis.axis->setTitleText(column + QStringLiteral("  ") +
                            QString::fromUtf8(kDashTexts[size_t(axis.index) % std::size(kDashTexts)]));
    const QList<QLegendMarker *> markers = chart()->legend()->markers(line.series);
    const bool first = std::none_of(m_lines.begin(), m_lines.end(), [&](const auto &entry) {
      return entry.first.first == series && &entry.second != &line && entry.second.series;
    });
    for (QLegendMarker *marker : markers) {
      marker->setVisible(first);
      if (first) marker->setLabel(m_nameByTopic ? topic + QStringLiteral(": ") + series : series);
    }
  }
  return line;
}

void LiveChart::append(const std::vector<ViewRow> &rows) {
  // The batch's points per line, then each line merged, trimmed to the
  // latest rows kept, and redrawn once.
  const auto earlier = [](const Point &a, const Point &b) { return a.at.x() < b.at.x(); };
  std::map<Line *, std::vector<Point>> added;
  for (const ViewRow &row : rows) {
    const qint64 number = m_rows++;
    const QString series = m_rule.seriesOf(row);
    if (!series.isEmpty() && !m_seriesNames.contains(series) && m_seriesNames.size() >= kMostSeries) {
      if (!m_saidTooManySeries)
        toolMessage("more than %d series (%s is one more); the rows of the others are shown in the table only\n",
                    kMostSeries, qPrintable(series));
      m_saidTooManySeries = true;
      continue;
    }
    // The columns in their table's order, then the others.
    QStringList keys = row.schema->columns;
    for (auto cell = row.values.begin(); cell != row.values.end(); ++cell)
      if (!row.schema->columns.contains(cell.key())) keys << cell.key();
    for (const QString &key : keys) {
      if (!plots(row, key)) continue;
      axisFor(key, row.schema->integerColumns.contains(key));
      Line &line = lineFor(series, row.topic, key);
      added[&line].push_back({QPointF(row.timeMs, row.values.value(key).toDouble()), number});
    }
  }
  const qint64 oldestKept = m_rows - m_keep;
  for (auto &[key, line] : m_lines) {
    const auto batch = added.find(&line);
    const bool grows = batch != added.end();
    const bool shrinks = !line.points.empty() &&
                         std::any_of(line.points.begin(), line.points.end(), [&](const Point &p) { return p.row < oldestKept; });
    if (!grows && !shrinks) continue;
    if (grows) {
      // Rows of different tables come in no promised order: the line is
      // kept in time order.
      std::vector<Point> &points = batch->second;
      std::stable_sort(points.begin(), points.end(), earlier);
      const size_t kept = line.points.size();
      line.points.insert(line.points.end(), points.begin(), points.end());
      std::inplace_merge(line.points.begin(), line.points.begin() + std::ptrdiff_t(kept), line.points.end(),
                         earlier);
    }
    line.points.erase(std::remove_if(line.points.begin(), line.points.end(),
                                     [&](const Point &p) { return p.row < oldestKept; }),
                      line.points.end());
    QVector<QPointF> drawn;
    drawn.reserve(int(line.points.size()));
    for (const Point &point : line.points) drawn.append(point.at);
    line.series->replace(drawn);
  }
  if (!added.empty()) fitAxes();
}

void LiveChart::fitAxes() {
  double earliest = std::numeric_limits<double>::max(), latest = std::numeric_limits<double>::lowest();
  std::map<QString, std::pair<double, double>> ranges;
  for (const auto &[key, line] : m_lines) {
    if (line.points.empty()) continue;
    earliest = std::min(earliest, line.points.front().at.x());
    latest = std::max(latest, line.points.back().at.x());
    auto range = ranges.try_emplace(key.second, std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest())
                     .first;
    for (const Point &point : line.points) {
      range->second.first = std::min(range->second.first, point.at.y());
      range->second.second = std::max(range->second.second, point.at.y());
    }
  }
  for (const auto &[column, range] : ranges) {
    Axis &axis = m_axes.at(column);
    auto [low, high] = padded(range.first, range.second);
    if (axis.integer) {
      // Whole numbers at every tick: few ticks for a narrow range, nice
      // steps (1, 2 or 5 times a power of ten) for a wider one.
      low = std::floor(low);
      high = std::ceil(high);
      const int span = int(std::min(high - low, 1e9));
      axis.axis->setTickCount(span < kValueTicks ? span + 1 : kValueTicks);
      axis.axis->setRange(low, high);
      if (span >= kValueTicks) axis.axis->applyNiceNumbers();
    } else {
      axis.axis->setTickCount(kValueTicks);
      axis.axis->setRange(low, high);
      axis.axis->applyNiceNumbers();
    }
  }
  if (earliest > latest) return;
  if (latest - earliest < kNarrowestSpanMs) earliest = latest - kNarrowestSpanMs;
  m_timeAxis->setFormat(timeFormatFor(latest - earliest));
  m_timeAxis->setRange(QDateTime::fromMSecsSinceEpoch(qint64(std::floor(earliest))),
                       QDateTime::fromMSecsSinceEpoch(qint64(std::ceil(latest))));
}

void LiveChart::setColumnShown(const QString &column, bool shown) {
  const auto found = m_axes.find(column);
  if (found == m_axes.end()) return;
  found->second.shown = shown;
  found->second.axis->setVisible(shown && found->second.index < kMostAxesDrawn);
  for (auto &[key, line] : m_lines)
    if (key.second == column) line.series->setVisible(shown);
}

int LiveChart::pointCount() const {
  int count = 0;
  for (const auto &entry : m_lines) count += int(entry.second.points.size());
  return count;
}

QStringList LiveChart::seriesNames() const { return m_seriesNames; }

QStringList LiveChart::plottedColumns() const { return m_columns; }

QStringList LiveChart::timeLabels() const {
  const qint64 from = m_timeAxis->min().toMSecsSinceEpoch(), to = m_timeAxis->max().toMSecsSinceEpoch();
  const int ticks = m_timeAxis->tickCount();
  QStringList labels;
  for (int i = 0; i < ticks; ++i)
    labels << QDateTime::fromMSecsSinceEpoch(from + (to - from) * i / std::max(ticks - 1, 1)).toString(m_timeAxis->format());
  return labels;
}

QStringList LiveChart::axisLabels(const QString &column) const {
  const auto found = m_axes.find(column);
  if (found == m_axes.end()) return {};
  const QValueAxis *axis = found->second.axis;
  const QByteArray format = axis->labelFormat().toUtf8();
  const int ticks = axis->tickCount();
  QStringList labels;
  for (int i = 0; i < ticks; ++i) {
    const double value = axis->min() + (axis->max() - axis->min()) * i / std::max(ticks - 1, 1);
    labels << QString::asprintf(format.constData(), value);
  }
  return labels;
}
