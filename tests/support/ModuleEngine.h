// Puts the module's single engine (objTD) back to a fresh state between
// tests: no loops, no connection, an empty registry.
#pragma once

#include "TDengine.h"
#include "taos_standin.h"

inline void resetModuleEngine() {
  objTD.stopLoops();
  // A start whose connection fails releases the engine's connection.
  standin::failCall(standin::Call::TaosConnect, standin::kCodeConnectionRefused);
  objTD.start();
  // That start's retry in the background ends here too.
  objTD.stopLoops();
  standin::clearFailures();
  { TDengine emptiesTheRegistry(nullptr); }
}
