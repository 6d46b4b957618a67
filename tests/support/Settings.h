// The settings tests hand the module to reach the embedded server: root on
// the local machine at the server's port, and a database of the test's.
#pragma once

#include "ZIdevInterface.h"
#include "taos_standin.h"

#include <string>

inline tagSetup localSettings(std::string db = "power") {
  return tagSetup{6030, "localhost", "root", standin::rootPassword(), std::move(db)};
}
