#include "Demo.h"

#include "ConnectionOptions.h"
#include "TDengine.h"

#include <taos.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

// The devices: a child table each of the super table meters, with its tags.
struct Device {
  const char *table;
  int groupId;
  const char *location;
};
const Device kDevices[] = {{"d1001", 2, "California.SanFrancisco"},
                           {"d1002", 3, "California.LosAngeles"},
                           {"d1003", 2, "California.SanDiego"}};

}  // namespace

bool Demo::prepare(const tagSetup &setup) {
  TAOS *connection = taos_connect(setup.addr.c_str(), setup.user.c_str(), setup.password.c_str(), "", uint16_t(setup.port));
  if (!connection) {
    std::fprintf(stderr, "demo: cannot connect to %s: %s\n", connectionText(setup).c_str(), taos_errstr(nullptr));
    return false;
  }
  const std::string statements[] = {
      std::string("CREATE DATABASE IF NOT EXISTS ") + kDatabase,
      std::string("CREATE STABLE IF NOT EXISTS ") + kDatabase +
          ".meters (ts TIMESTAMP, current FLOAT, voltage INT, phase FLOAT) TAGS (groupId INT, location BINARY(24))",
      std::string("CREATE TOPIC IF NOT EXISTS ") + kTopic +
          " AS SELECT ts, current, voltage, phase, groupid, location FROM " + kDatabase + ".meters",
  };
  bool ok = true;
  for (const std::string &sql : statements) {
    TAOS_RES *result = taos_query(connection, sql.c_str());
    if (taos_errno(result) != 0) {
      std::fprintf(stderr, "demo: %s failed: %s\n", sql.c_str(), taos_errstr(result));
      ok = false;
    } else {
      std::fprintf(stderr, "demo: %s\n", sql.c_str());
    }
    taos_free_result(result);
    if (!ok) break;
  }
  taos_close(connection);
  return ok;
}

void Demo::start() {
  connect(&m_ticker, &QTimer::timeout, this, &Demo::insertReading);
  m_ticker.start(100);
}

void Demo::insertReading() {
  // Readings with their own times (each later than the one before), so that
  // what arrives can be matched with what was inserted.
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const qint64 time = std::max(now, m_lastInsertedTime + 1);
  const qint64 n = m_sequence++;
  const Device &device = kDevices[n % 3];
  QJsonObject reading{{"ts", time},
                      {"current", 10.0 + double(n % 20) / 10.0},
                      {"voltage", 215 + int(n % 11)},
                      {"phase", 0.25 + double(n % 8) / 100.0},
                      {"groupid", device.groupId},
                      {"location", device.location}};
  // The device's child table is created by its first reading.
  const QString sql = QStringLiteral("INSERT INTO %1.%2 USING %1.meters TAGS (%3, '%4') VALUES (%5, %6, %7, %8)")
                          .arg(QLatin1String(kDatabase), QLatin1String(device.table))
                          .arg(device.groupId)
                          .arg(QLatin1String(device.location))
                          .arg(time)
                          .arg(reading["current"].toDouble())
                          .arg(reading["voltage"].toInt())
                          .arg(reading["phase"].toDouble());
  objTD.exec(sql);
  m_lastInsertedTime = time;
  std::fprintf(stderr, "demo: inserted %s\n", QJsonDocument(reading).toJson(QJsonDocument::Compact).constData());
}

void Demo::rowArrived(const std::string &topic, const std::string &msg) {
  if (topic != kTopic) return;
  const QJsonObject row = QJsonDocument::fromJson(QByteArray::fromStdString(msg)).object();
  m_lastArrivedTime = std::max(m_lastArrivedTime, qint64(row["ts"].toDouble()));
  if (m_stopping) quitWhenCaughtUp();
}

void Demo::stop() {
  m_ticker.stop();
  m_stopping = true;
  std::fprintf(stderr, "demo: %lld readings inserted; waiting for the last to arrive\n",
               static_cast<long long>(m_sequence));
  QTimer::singleShot(2000, qApp, &QCoreApplication::quit);
  quitWhenCaughtUp();
}

void Demo::quitWhenCaughtUp() {
  if (m_lastArrivedTime >= m_lastInsertedTime) QCoreApplication::quit();
}
