// The module's log lines, in the logging category "quorvel", at three
// levels:
//   QUORVEL_WARNING()  a failure: something is lost, refused or not done
//                      (QtWarningMsg);
//   QUORVEL_INFO()     a recovery or a change of state: polling works again,
//                      a consumer is replaced, a loop ends (QtInfoMsg);
//   QUORVEL_DEBUG()    a detail of how the module goes about its work
//                      (QtDebugMsg).
// All three are on by default. A host selects them apart from its own lines,
// for example QT_LOGGING_RULES="quorvel.debug=false" (no details) or
// "quorvel.info=false" (failures only); a host rule "*.debug=false" leaves
// the failures on.
// Each line is the source file of the logging statement (relative to the
// source tree), its line, then the message and its details, separated by
// single spaces. Plain C texts are written as they are; QString details come
// quoted, with escapes. Nothing of a line is built unless its level is on.
#pragma once

#include "InternalState.h"

#include <QDebug>
#include <QLoggingCategory>

// One line at `level` (warning, info or debug), written only when the
// category's `isEnabled` says that level is on.
#define QUORVEL_LOG_AT(level, isEnabled)                                                                  \
  for (bool quorvelLogEnabled = quorvel::logCategory().isEnabled(); quorvelLogEnabled;                    \
       quorvelLogEnabled = false)                                                                         \
  QMessageLogger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC, quorvel::logCategory().categoryName()) \
          .level()                                                                                        \
      << __FILE__ << __LINE__

#define QUORVEL_WARNING() QUORVEL_LOG_AT(warning, isWarningEnabled)
#define QUORVEL_INFO() QUORVEL_LOG_AT(info, isInfoEnabled)
#define QUORVEL_DEBUG() QUORVEL_LOG_AT(debug, isDebugEnabled)
