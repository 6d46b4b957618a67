// Prints each row that reaches it as one line on standard output: the topic,
// a tab, the JSON text. Lives in the main thread; the agent's signal reaches
// it queued from the poll thread.
#pragma once

#include <QCoreApplication>
#include <QObject>

#include <cstdio>
#include <string>

class RowPrinter : public QObject {
  Q_OBJECT

 public:
  // Quits the application after `limit` rows; 0 means no limit.
  explicit RowPrinter(qint64 limit) : m_limit(limit) {}

  qint64 printed() const { return m_printed; }

 public slots:
  void print(const std::string &topic, const std::string &msg) {
    if (m_limit > 0 && m_printed >= m_limit) return;
    std::fwrite(topic.data(), 1, topic.size(), stdout);
    std::fputc('\t', stdout);
    std::fwrite(msg.data(), 1, msg.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (++m_printed == m_limit) QCoreApplication::quit();
  }

 private:
  qint64 m_limit;
  qint64 m_printed = 0;
};
