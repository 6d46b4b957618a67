// What a test left open in the stand-in: empty when every handle was
// released exactly once.
#pragma once

#include "taos_standin.h"

#include <QString>

inline QString liveHandlesLeft() {
  const standin::LiveCounts live = standin::liveCounts();
  QString left;
  const auto note = [&left](const char *kind, int count) {
    if (count != 0) left += QStringLiteral("%1 %2; ").arg(count).arg(QLatin1String(kind));
  };
  note("connections", live.connections);
  note("configurations", live.configurations);
  note("topic lists", live.lists);
  note("consumers", live.consumers);
  note("results", live.results);
  note("bad releases", live.badReleases);
  return left;
}

#define QUORVEL_VERIFY_NOTHING_LIVE()                  \
  do {                                                 \
    const QString left = liveHandlesLeft();            \
    QVERIFY2(left.isEmpty(), qPrintable("left: " + left)); \
  } while (false)
