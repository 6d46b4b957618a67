// The chart of the latest rows: for each column plotted, a line per
// series (a child table, or what SeriesRule tells rows apart by) against
// the row's time (see TopicSchema). Each column has a value axis of its
// own, labelled in the column's own kind (whole numbers for an integer
// column), so that a column of tenths moves as visibly as one of hundreds.
// The columns plotted are the numeric ones that are not tags, unless the
// user chose others; each can be hidden and shown again. Rows come in
// batches, and every line is redrawn once per batch.
#pragma once

#include "ViewRow.h"

#include <QtCharts/QChartView>
#include <QStringList>
#include <QVector>

#include <map>
#include <utility>
#include <vector>

namespace QtCharts {
class QDateTimeAxis;
class QLineSeries;
class QValueAxis;
}  // namespace QtCharts

class LiveChart : public QtCharts::QChartView {
  Q_OBJECT

 public:
  // The lines keep the points of the latest `keep` rows. With
  // `nameByTopic`, a line's name starts with its topic. `chosen` names the
  // columns to plot (empty: every numeric column that is not a tag).
  LiveChart(int keep, bool nameByTopic, SeriesRule rule, QStringList chosen, QWidget *parent = nullptr);

  // Adds the cells of a batch of rows that are plotted.
  void append(const std::vector<ViewRow> &rows);
  // Hides or shows the lines of a column, and its axis.
  void setColumnShown(const QString &column, bool shown);

  // The points on all lines.
  int pointCount() const;
  // The series the lines are told apart by, in the order they came (empty
  // while one line per column is drawn).
  QStringList seriesNames() const;
  // The columns plotted, in the order they came.
  QStringList plottedColumns() const;
  // The labels of the time axis, and of a column's axis, as drawn now.
  QStringList timeLabels() const;
  QStringList axisLabels(const QString &column) const;

 signals:
  // A column has got lines: the window offers to hide it.
  void columnAdded(const QString &column);

 private:
  struct Point {
    QPointF at;
    qint64 row;  // the row's number, by arrival
  };
  struct Line {
    QtCharts::QLineSeries *series = nullptr;
    std::vector<Point> points;  // by time, oldest first
  };
  struct Axis {
    QtCharts::QValueAxis *axis = nullptr;
    bool integer = false;
    bool shown = true;
    int index = 0;  // in the order columns came
  };

  bool plots(const ViewRow &row, const QString &key) const;
  Line &lineFor(const QString &series, const QString &topic, const QString &column);
  Axis &axisFor(const QString &column, bool integer);
  QColor colourOf(const QString &series, const QString &column) const;
  void fitAxes();

  const int m_keep;
  const bool m_nameByTopic;
  const SeriesRule m_rule;
  const QStringList m_chosen;
  QtCharts::QDateTimeAxis *m_timeAxis;
  qint64 m_rows = 0;  // the rows taken so far
  std::map<std::pair<QString, QString>, Line> m_lines;  // by (series, column)
  std::map<QString, Axis> m_axes;                       // by column
  QStringList m_seriesNames;
  QStringList m_columns;
  bool m_saidTooManySeries = false;
};
