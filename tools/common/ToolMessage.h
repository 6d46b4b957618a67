// The lines a tool writes on standard error, each led by the program's name
// (quorvel-sub or quorvel-view).
#pragma once

#include <string>

// The program's name, as it says it (QCoreApplication::applicationName()).
std::string programName();

// Writes "<program>: " and then the printf-style text on standard error.
__attribute__((format(printf, 1, 2))) void toolMessage(const char *format, ...);
