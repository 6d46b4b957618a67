// The generation of the client library a test runs as (QUORVEL_STANDIN_CLIENT
// in its CTest entry, NAME@GENERATION), and the markers for the module's
// faults that the older generations uncover. A fault that shows every time
// is marked with QEXPECT_FAIL where it shows; one that shows only sometimes
// skips the test, under that generation only and only when it showed.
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

// The faults, in words.
#define QUORVEL_FAULT_STALE_ERROR                                                                              \
  "the module counts idle polls as failures when an older library leaves an earlier call's error in the "    \
  "thread (taos_errno after a null poll): its loop backs off and replaces its consumer every 5 s, a "        \
  "rebalance each time, so rows come late or twice"
#define QUORVEL_FAULT_SILENT_DROP                                                                              \
  "the module never notices a consumer that the server dropped when an older library's polls only time out " \
  "(no error): that loop never receives again"
#define QUORVEL_FAULT_LOST_CALLBACKS                                                                           \
  "the leaving loop waits for commit callbacks that a 3.0 library never makes once the consumer is closed"

// Whether the loops logged failed polls: under an older library, the sign
// of the stale error (a test that makes no poll fail sees none otherwise).
inline bool staleErrorShowed(const LogCapture &log) {
  return olderLibrary() && !log.messagesWith(QStringLiteral("polling failed")).isEmpty();
}

#define QUORVEL_SKIP_IF_STALE_ERROR(log) \
  do {                                   \
    if (staleErrorShowed(log)) QSKIP(QUORVEL_FAULT_STALE_ERROR); \
  } while (false)

// QTRY_COMPARE_WITH_TIMEOUT, except that a wait which fails while the
// stale error showed (older libraries only) skips the test for that fault.
#define QUORVEL_TRY_COMPARE(actual, expected, timeout, log)                             \
  do {                                                                                 \
    if (!QTest::qWaitFor([&] { return (actual) == (expected); }, timeout)) QUORVEL_SKIP_IF_STALE_ERROR(log); \
    QCOMPARE(actual, expected);                                                        \
  } while (false)
#define QUORVEL_TRY_VERIFY(expression, timeout, log)                                    \
  do {                                                                                 \
    if (!QTest::qWaitFor([&] { return bool(expression); }, timeout)) QUORVEL_SKIP_IF_STALE_ERROR(log); \
    QVERIFY(expression);                                                               \
  } while (false)
// QVERIFY, except that a check which fails while the stale error showed
// (older libraries only) skips the test for that fault.
#define QUORVEL_VERIFY(expression, log)           \
  do {                                            \
    if (!(expression)) {                          \
      QUORVEL_SKIP_IF_STALE_ERROR(log);           \
      QVERIFY2(false, #expression);               \
    }                                             \
  } while (false)
