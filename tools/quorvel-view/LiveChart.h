// The chart of the latest rows: a line per numeric column against the
// row's time (see TopicSchema), each on a value axis of its own so that a
// column of tenths moves as visibly as one of hundreds. Rows come in
// batches, and every line is redrawn once per batch.
#pragma once

#include "ViewRow.h"

#include <QtCharts/QChartView>
#include <QVector>

#include <map>
#include <vector>

namespace QtCharts {
class QDateTimeAxis;
class QLineSeries;
class QValueAxis;
}  // namespace QtCharts

class LiveChart : public QtCharts::QChartView {
  Q_OBJECT

 public:
  // Each line keeps the points of the latest `keep` rows, by time. With
  // `nameByTopic`, a line is named "topic: column", else "column".
  LiveChart(int keep, bool nameByTopic, QWidget *parent = nullptr);

  // Adds the numeric cells of a batch of rows, TIMESTAMP columns left out.
  void append(const std::vector<ViewRow> &rows);

  // The points on all lines.
  int pointCount() const;

 private:
  struct Line {
    QtCharts::QLineSeries *series = nullptr;
    QtCharts::QValueAxis *axis = nullptr;
    QVector<QPointF> points;  // by time, oldest first
  };

  Line &lineFor(const QString &name);
  void fitAxes();

  const int m_keep;
  const bool m_nameByTopic;
  QtCharts::QDateTimeAxis *m_timeAxis;
  std::map<QString, Line> m_lines;
};
