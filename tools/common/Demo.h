// The demo: what quorvel-sub --demo does to show the module's whole job on
// any server the client library reaches (the stand-in's embedded one by
// default). It creates a database, the super table meters (tags groupId
// and location) and a topic over it on a connection of its own, then
// inserts a reading every 100 ms, for one of three devices in turn, each a
// child table created by its first reading, through the module's
// objTD.exec while the agent delivers each row of the topic.
#pragma once

#include "ZIdevInterface.h"

#include <QObject>
#include <QTimer>

#include <string>

class Demo : public QObject {
  Q_OBJECT

 public:
  static constexpr const char *kDatabase = "quorvel_demo";
  static constexpr const char *kTopic = "quorvel_demo_meters";
  // The tag whose value differs per device.
  static constexpr const char *kDeviceTag = "location";

  // Creates the database, the super table and the topic (each only if missing),
  // with valid TDengine SQL. False, with the server's reason on standard
  // error, when a statement fails.
  static bool prepare(const tagSetup &setup);

  // Inserts a reading every 100 ms until stop(); each insert is reported on
  // standard error as "demo: inserted" and the reading as a JSON object.
  void start();
  // Stops inserting, then quits the application once the last inserted row
  // has arrived, or after two seconds.
  void stop();

 public slots:
  // Sees every delivered row, to know when the last insert has arrived.
  void rowArrived(const std::string &topic, const std::string &msg);

 private:
  void insertReading();
  void quitWhenCaughtUp();

  QTimer m_ticker;
  qint64 m_sequence = 0;
  qint64 m_lastInsertedTime = -1;
  qint64 m_lastArrivedTime = -1;
  bool m_stopping = false;
};
