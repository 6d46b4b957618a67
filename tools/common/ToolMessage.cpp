#include "ToolMessage.h"

#include <QCoreApplication>

#include <cstdarg>
#include <cstdio>

std::string programName() { return QCoreApplication::applicationName().toStdString(); }

void toolMessage(const char *format, ...) {
  std::fprintf(stderr, "%s: ", programName().c_str());
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
}
