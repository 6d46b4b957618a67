// Cases whose outcome depends on the client library's generation: a data
// table with one row per generation, of which a run keeps the row of the
// generation it runs as (QUORVEL_STANDIN_CLIENT in its CTest entry; the
// 3.0 copy of the stand-in can only be chosen for a whole process).
#pragma once

#include "taos_standin.h"

#include <QtTest>

// Adds the "generation" column, the first; the caller adds its own columns
// after it and then one row per generation with generationRow().
inline void addGenerationColumn() { QTest::addColumn<QString>("generation"); }

inline QTestData &generationRow(const char *generation) {
  return QTest::newRow(generation) << QString::fromLatin1(generation);
}

// Skips a row of another generation than the run's.
#define QUORVEL_SKIP_OTHER_GENERATIONS()                                                         \
  do {                                                                                             \
    QFETCH(QString, generation);                                                                   \
    if (generation != QLatin1String(standin::generationName(standin::clientGeneration())))        \
      QSKIP("a row of another generation");                                                        \
  } while (false)
