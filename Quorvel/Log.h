// The module's log lines go to Qt's debug channel: the source file of the
// logging statement (relative to the source tree), its line, then the
// message and its details, separated by single spaces. Plain C texts are
// written as they are; QString details come quoted, with escapes.
#pragma once

#include <QDebug>

#define QUORVEL_LOG()                                                                      \
  QMessageLogger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC).debug() << __FILE__ \
                                                                                      << __LINE__
