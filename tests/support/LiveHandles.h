// What a test left open in the stand-in: empty when every handle was
// released exactly once. A consumer that the server had dropped before it
// was closed cannot be freed (the library frees nothing of it, in every
// generation): such stranded consumers are not counted as left open.
#pragma once

#include "taos_standin.h"

#include <QString>

// The live consumers that could still be closed.
inline int liveConsumers() {
  const standin::LiveCounts live = standin::liveCounts();
  return live.consumers - live.strandedConsumers;
}

inline QString liveHandlesLeft() {
  const standin::LiveCounts live = standin::liveCounts();
  QString left;
  const auto note = [&left](const char *kind, int count) {
    if (count != 0) left += QStringLiteral("%1 %2; ").arg(count).arg(QLatin1String(kind));
  };
  note("connections", live.connections);
  note("configurations", live.configurations);
  note("topic lists", live.lists);
  note("consumers", live.consumers - live.strandedConsumers);
  note("results", live.results);
  note("bad releases", live.badReleases);
  return left;
}

#define QUORVEL_VERIFY_NOTHING_LIVE()                  \
  do {                                                 \
    const QString left = liveHandlesLeft();            \
    QVERIFY2(left.isEmpty(), qPrintable("left: " + left)); \
  } while (false)
