#include "PasswordSource.h"

#include "ToolMessage.h"

#include <QFile>

#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace {

// The first line of what was read, without its line break; nothing, with
// the reason said, when it holds a NUL byte or did not end within the
// bound (`ended` is false when the source had more to give).
std::optional<QString> firstLine(QByteArray bytes, bool ended, const QString &source) {
  const int lineEnd = bytes.indexOf('\n');
  if (lineEnd >= 0) bytes.truncate(lineEnd);
  if (bytes.endsWith('\r')) bytes.chop(1);
  if ((lineEnd < 0 && !ended) || bytes.size() > kMostPasswordBytes) {
    toolMessage("%s holds no password of at most %d bytes: its first line goes on beyond that\n",
                qPrintable(source), kMostPasswordBytes);
    return std::nullopt;
  }
  if (bytes.contains('\0')) {
    toolMessage("%s holds a NUL byte in its first line, which no password may hold\n", qPrintable(source));
    return std::nullopt;
  }
  return QString::fromUtf8(bytes);
}

std::optional<QString> fromFile(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
    toolMessage("cannot read the password file %s: %s\n", qPrintable(path), qPrintable(file.errorString()));
    return std::nullopt;
  }
  // One byte more than the bound, so that a line of exactly the bound (and
  // its line break) is told from a longer one; a pipe or a device gives its
  // bytes in pieces, so read until the bound, the line's end or the end.
  QByteArray bytes;
  const qint64 most = kMostPasswordBytes + 2;
  bool ended = false;
  while (bytes.size() < most && !bytes.contains('\n')) {
    const QByteArray piece = file.read(most - bytes.size());
    if (piece.isEmpty()) {
      if (file.error() != QFileDevice::NoError) {
        toolMessage("cannot read the password file %s: %s\n", qPrintable(path), qPrintable(file.errorString()));
        return std::nullopt;
      }
      ended = true;
      break;
    }
    bytes += piece;
  }
  return firstLine(bytes, ended, QStringLiteral("the password file ") + path);
}

std::optional<QString> fromPrompt() {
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
  char buffer[kMostPasswordBytes + 2] = {};
  const bool read = std::fgets(buffer, sizeof buffer, tty) != nullptr;
  if (canHide) tcsetattr(fileno(tty), TCSAFLUSH, &saved);
  std::fputs("\n", tty);
  std::fclose(tty);
  if (!read) return QString();
  const QByteArray line(buffer);
  return firstLine(line, line.endsWith('\n') || line.size() <= kMostPasswordBytes, QStringLiteral("the prompt"));
}

}  // namespace

std::optional<QString> readPassword(const PasswordChoice &choice) {
  if (!choice.file.isEmpty()) return fromFile(choice.file);
  if (choice.prompt) return fromPrompt();
  const QByteArray variable = qgetenv(kPasswordVariable);
  if (variable.size() > kMostPasswordBytes) {
    toolMessage("%s holds more than %d bytes, more than any password\n", kPasswordVariable, kMostPasswordBytes);
    return std::nullopt;
  }
  return QString::fromUtf8(variable);
}

bool passwordGiven(const PasswordChoice &choice) {
  return !choice.file.isEmpty() || choice.prompt || !qEnvironmentVariableIsEmpty(kPasswordVariable);
}
