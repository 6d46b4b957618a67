// The generation of the client library a test runs as (QUORVEL_STANDIN_CLIENT
// in its CTest entry, NAME@GENERATION).
#pragma once

#include "LogCapture.h"
#include "taos_standin.h"

#include <QThreadPool>
#include <QtTest>

inline bool olderLibrary() { return standin::clientGeneration() != standin::ClientGeneration::Newest; }
inline bool firstGeneration() { return standin::clientGeneration() == standin::ClientGeneration::V3_0; }

// Each poll loop on a thread of its own: a pool thread that a loop of an
// earlier test used may hold that loop's last error, which an older library
// leaves in place. With fresh threads the stale error shows in the tests
// whose own calls leave one, every time, rather than now and then in any.
inline void freshThreadForEveryLoop() { QThreadPool::globalInstance()->setExpiryTimeout(0); }
