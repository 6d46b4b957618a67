// A GUI host of the module: a table view of a topic's rows, fed by the
// buffered receiver a batch at a time (RowTableModel.h). It makes a
// database, a table and a topic through the module's connection, inserts a
// burst of readings (--rows N, 20000 unless given) and shows them as they
// come; with --exit it ends once all are in the table and says how long
// the event loop was kept from answering at most (so it runs offscreen:
// QT_QPA_PLATFORM=offscreen). The root password comes from
// QUORVEL_PASSWORD.
#include "RowTableModel.h"

#include <Quorvel.h>
#include <QuorvelRowBuffer.h>
#include <TDengine.h>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QStringList>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <cstdio>

int main(int argc, char *argv[]) {
  QApplication app(argc, argv);
  const QStringList arguments = app.arguments();
  const int rowsIndex = int(arguments.indexOf(QStringLiteral("--rows")));
  const int rows = rowsIndex > 0 && rowsIndex + 1 < arguments.size() ? arguments[rowsIndex + 1].toInt() : 20000;
  const bool exitWhenShown = arguments.contains(QStringLiteral("--exit"));
  const QByteArray password = qgetenv("QUORVEL_PASSWORD");
  if (password.isEmpty() || rows <= 0) {
    std::fprintf(stderr, "table-view-example: set QUORVEL_PASSWORD to the server's root password; --rows N > 0\n");
    return 2;
  }

  Quorvel agent;
  // Made before Subscribe, so that no row goes by it. It is connected
  // directly and holds the poll thread back while it is full.
  QuorvelRowBuffer buffer(&agent);
  RowTableModel model(&buffer, rows);
  QTableView view;
  view.setModel(&model);
  view.horizontalHeader()->setStretchLastSection(true);
  view.resize(900, 500);
  view.show();

  agent.Connect(tagSetup{0, "localhost", "root", password.toStdString(), ""});
  agent.Subscribe({});  // opens the connection that the statements below use
  for (const char *sql : {"CREATE DATABASE IF NOT EXISTS table_view",
                          "CREATE TABLE IF NOT EXISTS table_view.meters (ts TIMESTAMP, current FLOAT, voltage INT)",
                          "CREATE TOPIC IF NOT EXISTS table_view_meters AS SELECT ts, current, voltage FROM table_view.meters"})
    objTD.exec(QString::fromUtf8(sql));
  agent.Subscribe({"table_view_meters"});  // returns once its consumer has polled
  // The burst, a thousand readings a statement.
  const qint64 start = QDateTime::currentMSecsSinceEpoch();
  for (int first = 0; first < rows; first += 1000) {
    QString sql = QStringLiteral("INSERT INTO table_view.meters VALUES");
    for (int i = first; i < std::min(rows, first + 1000); ++i)
      sql += QStringLiteral(" (%1, %2, %3)").arg(start + i).arg(10 + i % 10).arg(220 + i % 7);
    objTD.exec(sql);
  }

  // How long the event loop was kept from answering at most: the longest
  // gap between ticks of a 10 ms timer, less the 10 ms.
  QElapsedTimer clock, sinceTick;
  clock.start();
  sinceTick.start();
  qint64 longestStall = 0;
  QTimer ticks;
  QObject::connect(&ticks, &QTimer::timeout, [&] { longestStall = std::max(longestStall, sinceTick.restart() - 10); });
  ticks.start(10);
  if (exitWhenShown) {
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] {
      if (model.rowCount() < rows) return;
      std::printf("table-view-example: %d rows in the table %lld ms after the burst; the event loop answered within %lld ms\n",
                  model.rowCount(), static_cast<long long>(clock.elapsed()), static_cast<long long>(longestStall));
      app.quit();
    });
    QTimer::singleShot(60000, &app, [&] {
      std::fprintf(stderr, "table-view-example: %d of %d rows within 60 s\n", model.rowCount(), rows);
      app.exit(1);
    });
  }
  return app.exec();
}
