#include "RowPrinter.h"

#include <cstdio>

namespace {

// A name as a JSON string: names are letters, digits and underscores on a
// real server, but a name is escaped all the same.
std::string jsonString(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte above 0x7f is negative and would pass the test for
    // control characters below.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::chrono::steady_clock::rep steadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

// The default's backslashes are doubled, so m_format holds the two characters of each escape and
// render() expands them as it does a user's.
RowPrinter::RowPrinter(QString format, bool envelope, qint64 limit)
    : m_format((format.isEmpty() ? QStringLiteral("%t\\t%s\\n") : format).toUtf8()),
      m_envelope(envelope),
      m_limit(limit),
      m_lastRow(steadyNow()) {}

QString RowPrinter::checkFormat(const QString &format) {
  for (int i = 0; i < format.size(); ++i) {
    const QChar c = format[i];
    if (c != '%' && c != '\\') continue;
    if (i + 1 == format.size()) return QStringLiteral("the format ends in a lone %1").arg(c);
    // Takes both characters of the pair, so "%%t" is a percent sign and a plain t, not "%t".
    const QChar next = format[++i];
    if (c == '%' && next != 't' && next != 's' && next != '%')
      return QStringLiteral("the format has %") + next + QStringLiteral("; it knows %t (topic), %s (row) and %%");
    if (c == '\\' && next != 'n' && next != 't' && next != '\\')
      return QStringLiteral("the format has \\") + next + QStringLiteral("; it knows \\n, \\t and \\\\");
  }
  return QString();
}

std::string RowPrinter::render(const RowOrigin &origin, const std::string &topic, const std::string &row) const {
  if (m_envelope) {
    std::string out = "{\"topic\":" + jsonString(topic);
    if (origin.known) {
      out += ",\"database\":" + jsonString(origin.database) + ",\"vgroup\":" + std::to_string(origin.vgroup) +
             ",\"offset\":" + std::to_string(origin.offset) +
             ",\"table\":" + (origin.table.empty() ? std::string("null") : jsonString(origin.table));
    } else {
      out += ",\"database\":null,\"vgroup\":null,\"offset\":null,\"table\":null";
    }
    // The row goes in unquoted, so it must already be JSON text.
    return out + ",\"received\":" + std::to_string(origin.receivedMs) + ",\"row\":" + row + "}\n";
  }
  std::string out;
  for (int i = 0; i < m_format.size(); ++i) {
    const char c = m_format[i];
    if ((c != '%' && c != '\\') || i + 1 == m_format.size()) {
      out += c;
      continue;
    }
    const char next = m_format[++i];
    if (c == '%') {
      out += next == 't' ? topic : next == 's' ? row : std::string(1, next);
    } else {
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    }
  }
  return out;
}

bool RowPrinter::print(const RowOrigin &origin, const std::string &topic, const std::string &row) {
  const std::string line = render(origin, topic, row);
  std::lock_guard<std::mutex> guard(m_lock);
  // Tested under the lock, so two threads cannot both take the last place: with a limit of 2, a
  // third call writes nothing.
  if (full()) return false;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  m_topics.insert(topic);
  m_lastRow = steadyNow();
  ++m_printed;
  return true;
}

size_t RowPrinter::topics() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_topics.size();
}

qint64 RowPrinter::quietFor() const {
  // m_lastRow holds raw clock ticks, which become a duration again before the cast drops any part
  // of a millisecond.
  const auto since = std::chrono::steady_clock::duration(steadyNow() - m_lastRow.load());
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}
