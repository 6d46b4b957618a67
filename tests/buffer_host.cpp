// A host whose rows reach its main thread through the buffered receiver,
// for the crash test, which runs it as separate processes on one data file:
//
//   quorvel-buffer-host setup                  the database power, the table t (ts, n) and the topic numbers
//   quorvel-buffer-host publish FROM TO EACH   the rows n = FROM..TO-1, EACH rows to a statement
//   quorvel-buffer-host consume CAPACITY DELAY [LAST]
//                                              subscribes to numbers in the module's group; on every
//                                              rowsReady takes batches of 50, handles each row for DELAY
//                                              microseconds and prints its n on standard output (flushed
//                                              after each batch); "subscribed" once Subscribe returned.
//                                              Ends after 2 s without a row once the row LAST has come.
//
// Its steps go to standard error; exit status 0 when the step worked.
#include "HostSteps.h"
#include "Quorvel.h"
#include "QuorvelRowBuffer.h"
#include "Settings.h"
#include "taos_standin.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>
#include <string>
#include <thread>

const char *const kHostName = "buffer host";

namespace {

int runSql(const std::string &sql) {
  TAOS *taos = taos_connect("localhost", "root", standin::rootPassword().c_str(), nullptr, 0);
  REQUIRE(taos != nullptr);
  TAOS_RES *result = taos_query(taos, sql.c_str());
  const int code = taos_errno(result);
  if (code != 0) std::fprintf(stderr, "%s: \"%.80s\" failed: %s\n", kHostName, sql.c_str(), taos_errstr(result));
  taos_free_result(result);
  taos_close(taos);
  return code == 0 ? 0 : 1;
}

int setup() {
  REQUIRE(runSql("CREATE DATABASE IF NOT EXISTS power") == 0);
  REQUIRE(runSql("CREATE TABLE IF NOT EXISTS power.t (ts TIMESTAMP, n INT)") == 0);
  REQUIRE(runSql("CREATE TOPIC IF NOT EXISTS numbers AS SELECT ts, n FROM power.t") == 0);
  return 0;
}

int publish(int from, int to, int each) {
  for (int first = from; first < to; first += each) {
    std::string sql = "INSERT INTO power.t VALUES";
    for (int n = first; n < std::min(first + each, to); ++n)
      sql += " (" + std::to_string(1700000000000LL + n) + ", " + std::to_string(n) + ")";
    REQUIRE(runSql(sql) == 0);
  }
  return 0;
}

int consume(int argc, char **argv, int capacity, int delay, int last) {
  QCoreApplication app(argc, argv);
  Quorvel agent;
  QuorvelRowBuffer buffer(&agent, capacity);
  bool lastSeen = false;
  long rowsHandled = 0;
  QObject::connect(&buffer, &QuorvelRowBuffer::rowsReady, [&] {
    // The host handles a row when it has printed it; the next take says so.
    for (;;) {
      const std::vector<QuorvelRowBuffer::Row> rows = buffer.take(50);
      if (rows.empty()) break;
      for (const QuorvelRowBuffer::Row &row : rows) {
        const int n = QJsonDocument::fromJson(QByteArray::fromStdString(row.text)).object().value("n").toInt(-1);
        std::printf("%d\n", n);
        lastSeen = lastSeen || n == last;
        ++rowsHandled;
        std::this_thread::sleep_for(std::chrono::microseconds(delay));  // a host that is slow to handle a row
      }
      std::fflush(stdout);
    }
  });
  // Once the last row has come, the host ends when its loop has polled
  // three more times while no row came: one that was to come twice has
  // come by then. (The timer only looks now and then.)
  QTimer quiet;
  uint64_t pollsSinceRow = 0;
  long rowsAtLook = -1;
  QObject::connect(&quiet, &QTimer::timeout, [&] {
    if (last < 0 || !lastSeen) return;
    if (rowsHandled != rowsAtLook || buffer.waiting() > 0) {
      rowsAtLook = rowsHandled;
      pollsSinceRow = standin::pollCount();
      return;
    }
    if (standin::pollCount() >= pollsSinceRow + 3) app.quit();
  });
  quiet.start(100);
  agent.Connect(localSettings());
  agent.Subscribe({"numbers"});
  std::printf("subscribed\n");
  std::fflush(stdout);
  step("subscribed; handling rows");
  return app.exec();
}

}  // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "setup") return setup();
  if (mode == "publish" && argc == 5) return publish(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "consume" && argc >= 4)
    return consume(argc, argv, std::atoi(argv[2]), std::atoi(argv[3]), argc > 4 ? std::atoi(argv[4]) : -1);
  std::fprintf(stderr, "usage: %s setup | publish FROM TO EACH | consume CAPACITY DELAY [LAST]\n", argv[0]);
  return 2;
}
