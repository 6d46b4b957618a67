#include "LogText.h"

#include <algorithm>
#include <iterator>

namespace quorvel {

namespace {

// What stands in place of a password after PASS, and of one repeated alone.
const QLatin1String kMask("'***'");
const QLatin1String kRepeatedMask("***");

// Verbs whose next word names what they act on.
constexpr const char *kVerbsWithObject[] = {"ALTER", "CREATE", "DELETE", "DROP", "INSERT", "SHOW"};

bool isWordCharacter(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); }

bool isQuote(QChar c) { return c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`'); }

// Whether `word` (lower case), in any case, starts at `at`.
bool hasWordAt(const QString &text, int at, const char *word, int length) {
  if (at + length > text.size()) return false;
  for (int i = 0; i < length; ++i)
    if (text[at + i].toLower() != QLatin1Char(word[i])) return false;
  return true;
}

// The length of the keyword PASS or PASSWORD, in any case and not part of
// a longer word, that starts at `at`; 0 when neither does.
int passKeywordAt(const QString &text, int at) {
  if (!hasWordAt(text, at, "pass", 4) || (at > 0 && isWordCharacter(text[at - 1]))) return 0;
  const int length = hasWordAt(text, at + 4, "word", 4) ? 8 : 4;
  return at + length == text.size() || !isWordCharacter(text[at + length]) ? length : 0;
}

// Where the value after a keyword starts: past white space and comments
// (/* to */, -- to the end of the line), which the server skips as it
// skips white space. The text's end when it ends first, or a comment runs
// to it unterminated.
int valueStart(const QString &text, int at) {
  const int size = text.size();
  while (at < size) {
    if (text[at].isSpace()) {
      ++at;
    } else if (text.midRef(at, 2) == QLatin1String("/*")) {
      const int end = text.indexOf(QLatin1String("*/"), at + 2);
      at = end < 0 ? size : end + 2;
    } else if (text.midRef(at, 2) == QLatin1String("--")) {
      const int end = text.indexOf(QLatin1Char('\n'), at + 2);
      at = end < 0 ? size : end + 1;
    } else {
      break;
    }
  }
  return at;
}

// Whether a value can start with `c`: not with punctuation that ends or
// joins a clause, as in "SELECT password, name" or "(password)".
bool canStartValue(QChar c) {
  return c != QLatin1Char(',') && c != QLatin1Char(';') && c != QLatin1Char('(') && c != QLatin1Char(')') &&
         c != QLatin1Char('.') && c != QLatin1Char('=');
}

// Where a value ends, and where the text inside its quotes (if it has them)
// begins and ends: what a server may repeat of it.
struct ValueExtent {
  int end;
  int innerStart;
  int innerEnd;
};

// The value that starts at `start`: a quoted text, which runs to its closing
// quote (or the text's end when it is unterminated) with doubled quotes and
// backslash escapes inside, or else the characters up to the next white
// space.
ValueExtent valueAt(const QString &text, int start) {
  const int size = text.size();
  const QChar quote = text[start];
  if (!isQuote(quote)) {
    int at = start;
    while (at < size && !text[at].isSpace()) ++at;
    return {at, start, at};
  }
  int at = start + 1;
  while (at < size) {
    if (text[at] == QLatin1Char('\\')) {
      at += 2;
    } else if (text[at] != quote) {
      ++at;
    } else if (at + 1 < size && text[at + 1] == quote) {
      at += 2;
    } else {
      return {at + 1, start + 1, at};
    }
  }
  return {size, start + 1, size};
}

// `text` with each occurrence of a password that stands as a whole word
// replaced by ***.
QString withOccurrencesMasked(QString text, const QStringList &passwords) {
  for (const QString &password : passwords) {
    if (password.isEmpty()) continue;
    QString masked;
    int from = 0;
    for (int at = text.indexOf(password); at >= 0; at = text.indexOf(password, at + 1)) {
      const int end = at + password.size();
      if (at < from || (at > 0 && isWordCharacter(text[at - 1])) ||
          (end < text.size() && isWordCharacter(text[end])))
        continue;
      masked += text.midRef(from, at - from);
      masked += kRepeatedMask;
      from = end;
    }
    masked += text.midRef(from);
    text = masked;
  }
  return text;
}

// The number of bytes that the code point starting at `at` takes in UTF-8,
// and in `units` its number of UTF-16 units. A lone surrogate counts as the
// replacement character that stands for it.
int utf8Bytes(const QString &text, int at, int &units) {
  const ushort c = text[at].unicode();
  units = 1;
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (QChar::isHighSurrogate(c) && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
    units = 2;
    return 4;
  }
  return 3;
}

bool isKeywordLetter(QChar c) {
  const ushort code = c.unicode();
  return (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z');
}

// The word of letters that starts at `at` (white space before it skipped),
// upper-cased, with `at` moved past it; empty when none starts there or it
// is joined to what follows (a name such as power.t, a number, a quote).
QString keywordAt(const QString &sql, int &at) {
  constexpr int kLongestKeyword = 32;
  while (at < sql.size() && sql[at].isSpace()) ++at;
  const int start = at;
  while (at < sql.size() && isKeywordLetter(sql[at])) ++at;
  const bool standsAlone =
      at == sql.size() || !(isWordCharacter(sql[at]) || isQuote(sql[at]) || sql[at] == QLatin1Char('.'));
  if (at == start || !standsAlone || at - start > kLongestKeyword) return QString();
  return sql.mid(start, at - start).toUpper();
}

// Whether `c` would break or disguise a log line: a control character (a
// line break above all, which would start a line of its own), or a line
// or paragraph separator.
bool needsEscape(QChar c) {
  return c.category() == QChar::Other_Control || c.unicode() == 0x2028 || c.unicode() == 0x2029;
}

// `text` with its control characters written as escapes (a backslash and
// n, r or t, else a backslash, u and four hexadecimal digits) and each
// backslash doubled, so that an escape in the log is never the text's own.
QString withControlsEscaped(const QString &text) {
  if (std::none_of(text.begin(), text.end(), [](QChar c) { return needsEscape(c) || c == QLatin1Char('\\'); }))
    return text;
  QString escaped;
  escaped.reserve(text.size() + 16);
  for (const QChar c : text) {
    if (c == QLatin1Char('\\')) {
      escaped += QLatin1String("\\\\");
    } else if (c == QLatin1Char('\n')) {
      escaped += QLatin1String("\\n");
    } else if (c == QLatin1Char('\r')) {
      escaped += QLatin1String("\\r");
    } else if (c == QLatin1Char('\t')) {
      escaped += QLatin1String("\\t");
    } else if (needsEscape(c)) {
      escaped += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

QString withPasswordsMasked(const QString &text, QStringList *passwords) {
  QString masked;
  int copiedUpTo = 0;
  int at = 0;
  while (at < text.size()) {
    const int keyword = passKeywordAt(text, at);
    if (keyword == 0) {
      ++at;
      continue;
    }
    const int value = valueStart(text, at + keyword);
    if (value == text.size()) break;
    if (!canStartValue(text[value])) {
      at = value;
      continue;
    }
    const ValueExtent extent = valueAt(text, value);
    if (passwords) passwords->append(text.mid(extent.innerStart, extent.innerEnd - extent.innerStart));
    masked += text.midRef(copiedUpTo, value - copiedUpTo);
    masked += kMask;
    copiedUpTo = at = extent.end;
  }
  if (copiedUpTo == 0) return text;
  masked += text.midRef(copiedUpTo);
  return masked;
}

QString statementKind(const QString &sql) {
  int at = 0;
  const QString verb = keywordAt(sql, at);
  const bool takesObject = std::any_of(std::begin(kVerbsWithObject), std::end(kVerbsWithObject),
                                       [&verb](const char *known) { return verb == QLatin1String(known); });
  if (!takesObject) return verb;
  const QString object = keywordAt(sql, at);
  return object.isEmpty() ? verb : verb + QLatin1Char(' ') + object;
}

LoggedText::LoggedText(const QString &text, Form form) : m_form(form) {
  int keptUnits = text.size();
  bool cut = false;
  for (int at = 0, units = 1; at < text.size(); at += units) {
    const int bytes = utf8Bytes(text, at, units);
    if (!cut && m_fullBytes + bytes > kLoggedTextBytes) {
      cut = true;
      keptUnits = at;
      m_keptBytes = m_fullBytes;
    }
    m_fullBytes += bytes;
  }
  if (!cut) m_keptBytes = m_fullBytes;
  m_kept = text.left(keptUnits);
}

QDebug operator<<(QDebug debug, const LoggedText &text) {
  if (text.m_form == LoggedText::Form::Quoted)
    debug << text.m_kept;
  else
    debug << withControlsEscaped(text.m_kept).toUtf8().constData();
  if (text.isCut()) debug << "(cut to" << text.m_keptBytes << "of" << text.m_fullBytes << "bytes)";
  return debug;
}

LoggedText loggedStatement(const QString &sql) { return LoggedText(withPasswordsMasked(sql), LoggedText::Form::Quoted); }

LoggedText loggedReason(const char *reason, const QString &sql) {
  QStringList passwords;
  withPasswordsMasked(sql, &passwords);
  const QString masked = withOccurrencesMasked(withPasswordsMasked(QString::fromUtf8(reason)), passwords);
  return LoggedText(masked, LoggedText::Form::Plain);
}

LoggedText loggedText(const std::string &text) {
  return LoggedText(withPasswordsMasked(QString::fromUtf8(text.data(), int(std::min<size_t>(text.size(), INT32_MAX)))),
                    LoggedText::Form::Plain);
}

LoggedText loggedName(const std::string &name) {
  return LoggedText(QString::fromUtf8(name.data(), int(std::min<size_t>(name.size(), INT32_MAX))),
                    LoggedText::Form::Plain);
}

}  // namespace quorvel
