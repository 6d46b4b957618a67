/*
 * Fetches the password from exactly one source: a named file comes before the prompt, and the
 * prompt before the environment variable. A source that fails is not replaced by the next one.
 * Callers must tell nullopt, a failed source, from an empty password, which counts as an answer.
 */
#include "PasswordSource.h"

#include "ToolMessage.h"

#include <QFile>
#include <QTextStream>

#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace {

std::optional<QString> fromFile(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    toolMessage("cannot read the password file %s: %s\n", qPrintable(path),
                 qPrintable(file.errorString()));
    return std::nullopt;
  }
  // The first line is the password; a trailing line break is not part of it.
  QByteArray line = file.readLine();
  while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
  return QString::fromUtf8(line);
}

std::optional<QString> fromPrompt() {
  // The terminal is opened directly, so the prompt works even when standard input or output is
  // redirected.
  FILE *tty = std::fopen("/dev/tty", "r+");
  if (!tty) {
    toolMessage("--password-prompt needs a terminal\n");
    return std::nullopt;
  }
  std::fputs("Password: ", tty);
  std::fflush(tty);
  termios saved{};
  const bool canHide = tcgetattr(fileno(tty), &saved) == 0;
  if (canHide) {
    termios hidden = saved;
    hidden.c_lflag &= tcflag_t(~ECHO);
    tcsetattr(fileno(tty), TCSAFLUSH, &hidden);
  }
  char buffer[1024] = {};
  const bool read = std::fgets(buffer, sizeof buffer, tty) != nullptr;
  // Echo must be restored before any return, or the user's shell would be left not showing what is
  // typed.
  if (canHide) tcsetattr(fileno(tty), TCSAFLUSH, &saved);
  std::fputs("\n", tty);
  std::fclose(tty);
  // End of input before any character gives an empty password, not nullopt.
  if (!read) return QString();
  QByteArray line(buffer);
  while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
  return QString::fromUtf8(line);
}

}  // namespace

std::optional<QString> readPassword(const PasswordChoice &choice) {
  if (!choice.file.isEmpty()) return fromFile(choice.file);
  if (choice.prompt) return fromPrompt();
  // An unset variable gives a null QString inside the optional, so the result still has a value.
  return qEnvironmentVariable(kPasswordVariable);
}
