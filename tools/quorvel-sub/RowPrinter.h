// Prints each row that reaches it on standard output, in the chosen form,
// on the thread that delivers it (the tool's consumer's, or the module's
// loop's for --module-group), so that a row is written before its message
// is committed. Its counts are read by the main thread.
#pragma once

#include "RowOrigin.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>

class RowPrinter {
 public:
  // How a row is written: "%t" the topic, "%s" the row's JSON text, "%%" a
  // percent sign, "\n", "\t" and "\\" escapes; the default is "%t\t%s\n".
  // With `envelope`, each row is written as a JSON object instead (see
  // render()). After `limit` rows (0: no limit) it takes no more.
  RowPrinter(QString format, bool envelope, qint64 limit);
  RowPrinter(const RowPrinter &) = delete;
  RowPrinter &operator=(const RowPrinter &) = delete;

  // Writes one row; false when it was not written, the limit being reached.
  bool print(const RowOrigin &origin, const std::string &topic, const std::string &row);

  qint64 printed() const { return m_printed.load(); }
  // Whether it has written the rows of its limit.
  bool full() const { return m_limit > 0 && m_printed.load() >= m_limit; }
  // How many topics the printed rows came from.
  size_t topics() const;
  // Milliseconds since the last row (or since the printer was made).
  qint64 quietFor() const;

  // Checks a format: empty when it is good, else what is wrong.
  static QString checkFormat(const QString &format);

 private:
  // The envelope: {"topic":...,"database":...,"vgroup":...,"offset":...,
  // "table":...,"received":...,"row":...}, the four in the middle null when
  // the origin is not known.
  std::string render(const RowOrigin &origin, const std::string &topic, const std::string &row) const;

  const QByteArray m_format;
  const bool m_envelope;
  const qint64 m_limit;
  // Guards m_topics and the writing, so that a row's line is never cut by
  // another's.
  mutable std::mutex m_lock;
  std::set<std::string> m_topics;
  std::atomic<qint64> m_printed{0};
  std::atomic<std::chrono::steady_clock::rep> m_lastRow;
};
