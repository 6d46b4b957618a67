// The fixture of the suites that drive the module's single engine (objTD)
// through a topic: each test starts on a fresh server with the database
// "power" and the one-vgroup topic "meters", the engine set up with the local
// settings and the captured log emptied; each ends with the engine back to
// a fresh state and no handle of the client library left open. Call them
// from the suite's init() and cleanup().
#pragma once

#include "LiveHandles.h"
#include "LogCapture.h"
#include "ModuleEngine.h"
#include "Settings.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QtTest>

inline void startOnMetersTopic(LogCapture &log) {
  objTD.stopLoops();
  standin::reset();
  QVERIFY(standin::runSql("CREATE DATABASE power"));
  standin::createTopic("meters", 1);
  objTD.Setup(localSettings());
  log.clear();
}

inline void finishOnMetersTopic() {
  resetModuleEngine();
  QUORVEL_VERIFY_NOTHING_LIVE();
}
