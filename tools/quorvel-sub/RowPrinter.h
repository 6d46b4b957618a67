// Prints each row that reaches it on standard output, in the chosen form.
// Lives in the main thread; the agent's signal reaches it queued from the
// thread that delivers the rows.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <set>
#include <string>

class RowPrinter : public QObject {
  Q_OBJECT

 public:
  // How a row is written: "%t" the topic, "%s" the row's JSON text, "%%" a
  // percent sign, "\n", "\t" and "\\" escapes; the default is "%t\t%s\n".
  // With `envelope`, each row is written as {"topic":...,"row":...} instead.
  RowPrinter(QString format, bool envelope, qint64 limit);

  qint64 printed() const { return m_printed; }
  size_t topics() const { return m_topics.size(); }
  // Milliseconds since the last row (or since the printer was made).
  qint64 quietFor() const { return m_sinceLastRow.elapsed(); }

  // Checks a format: empty when it is good, else what is wrong.
  static QString checkFormat(const QString &format);

 public slots:
  void print(const std::string &topic, const std::string &msg);

 private:
  std::string render(const std::string &topic, const std::string &msg) const;

  QString m_format;
  bool m_envelope;
  qint64 m_limit;  // 0: no limit
  qint64 m_printed = 0;
  std::set<std::string> m_topics;
  QElapsedTimer m_sinceLastRow;
};
