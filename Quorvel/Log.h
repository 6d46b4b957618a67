// The module's log lines go to Qt's debug channel, in the logging category
// "quorvel" (enabled for debug by default), so that a host can select them
// apart from its own, for example QT_LOGGING_RULES="quorvel.debug=false".
// Each line is the source file of the logging statement (relative to the
// source tree), its line, then the message and its details, separated by
// single spaces. Plain C texts are written as they are; QString details come
// quoted, with escapes.
#pragma once

#include <QDebug>
#include <QLoggingCategory>

namespace quorvel {
// Defined with the rest of the module's state, before anything that logs.
extern const QLoggingCategory g_logCategory;
}  // namespace quorvel

#define QUORVEL_LOG()                                                                                     \
  for (bool quorvelLogEnabled = quorvel::g_logCategory.isDebugEnabled(); quorvelLogEnabled;              \
       quorvelLogEnabled = false)                                                                         \
  QMessageLogger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC, quorvel::g_logCategory.categoryName()) \
          .debug()                                                                                        \
      << __FILE__ << __LINE__
