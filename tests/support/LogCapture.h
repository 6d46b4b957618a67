// Captures the module's log lines for a test: while it lives, every message
// is kept with its level (and still printed by the previous handler). Create it
// once the test framework has installed its own handler (in initTestCase or
// later), or the framework's handler replaces it.
#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> locker(lock());
    current() = this;
    m_previous = qInstallMessageHandler(&LogCapture::handle);
  }
  ~LogCapture() {
    qInstallMessageHandler(m_previous);
    std::lock_guard<std::mutex> locker(lock());
    current() = nullptr;
  }

  QStringList lines() const {
    std::lock_guard<std::mutex> locker(lock());
    return m_lines;
  }
  // The lines that contain `text`.
  QStringList linesWith(const QString &text) const { return lines().filter(text); }
  // The lines without the source file and line that lead each of them, so
  // that tests match what a line says wherever the code that wrote it lives.
  QStringList messages() const {
    QStringList texts;
    for (const QString &line : lines()) texts.append(withoutSource(line));
    return texts;
  }
  QStringList messagesWith(const QString &text) const { return messages().filter(text); }
  // The messages (without their source) written at `level`.
  QStringList messagesAt(QtMsgType level) const {
    QStringList texts;
    std::lock_guard<std::mutex> locker(lock());
    for (int i = 0; i < m_lines.size(); ++i)
      if (m_levels[i] == level) texts.append(withoutSource(m_lines[i]));
    return texts;
  }
  void clear() {
    std::lock_guard<std::mutex> locker(lock());
    m_lines.clear();
    m_levels.clear();
  }

 private:
  // "<file> <line> <text>" gives "<text>"; a line without that lead stays whole.
  static QString withoutSource(const QString &line) {
    static const QRegularExpression source(QStringLiteral(R"(^\S+ \d+ )"));
    const QRegularExpressionMatch match = source.match(line);
    return match.hasMatch() ? line.mid(match.capturedLength()) : line;
  }

  static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    QtMessageHandler previous = nullptr;
    {
      std::lock_guard<std::mutex> locker(lock());
      if (current()) {
        current()->m_lines.append(message);
        current()->m_levels.append(type);
        previous = current()->m_previous;
      }
    }
    if (previous) previous(type, context, message);
  }
  static std::mutex &lock() {
    static std::mutex mutex;
    return mutex;
  }
  static LogCapture *&current() {
    static LogCapture *capture = nullptr;
    return capture;
  }

  QStringList m_lines;
  QList<QtMsgType> m_levels;  // the level of each line
  QtMessageHandler m_previous = nullptr;
};
