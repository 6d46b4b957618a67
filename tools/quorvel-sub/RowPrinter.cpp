#include "RowPrinter.h"

#include <cstdio>

namespace {

// The topic as a JSON string: names are letters, digits and underscores on
// a real server, but a name is escaped all the same.
std::string jsonString(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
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

}  // namespace

RowPrinter::RowPrinter(QString format, bool envelope, qint64 limit)
    : m_format(format.isEmpty() ? QStringLiteral("%t\\t%s\\n") : std::move(format)),
      m_envelope(envelope),
      m_limit(limit) {
  m_sinceLastRow.start();
}

QString RowPrinter::checkFormat(const QString &format) {
  for (int i = 0; i < format.size(); ++i) {
    const QChar c = format[i];
    if (c != '%' && c != '\\') continue;
    if (i + 1 == format.size()) return QStringLiteral("the format ends in a lone %1").arg(c);
    const QChar next = format[++i];
    if (c == '%' && next != 't' && next != 's' && next != '%')
      return QStringLiteral("the format has %%%1; it knows %t (topic), %s (row) and %%").arg(next);
    if (c == '\\' && next != 'n' && next != 't' && next != '\\')
      return QStringLiteral("the format has \\%1; it knows \\n, \\t and \\\\").arg(next);
  }
  return QString();
}

std::string RowPrinter::render(const std::string &topic, const std::string &msg) const {
  if (m_envelope) return "{\"topic\":" + jsonString(topic) + ",\"row\":" + msg + "}\n";
  std::string out;
  const QByteArray format = m_format.toUtf8();
  for (int i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if ((c != '%' && c != '\\') || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char next = format[++i];
    if (c == '%') {
      out += next == 't' ? topic : next == 's' ? msg : std::string(1, next);
    } else {
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    }
  }
  return out;
}

void RowPrinter::print(const std::string &topic, const std::string &msg) {
  if (m_limit > 0 && m_printed >= m_limit) return;
  const std::string line = render(topic, msg);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  m_topics.insert(topic);
  m_sinceLastRow.restart();
  if (++m_printed == m_limit) QCoreApplication::quit();
}
