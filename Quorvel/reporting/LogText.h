// How texts from a host or the server (a statement, the server's reason for
// refusing it, a topic name) appear in a log line: passwords masked first,
// then cut to a bounded length, with their control characters escaped, so
// that such a text can neither show a secret, nor flood the log, nor write
// a line that looks like one of the module's own.
#pragma once

#include <QDebug>
#include <QString>
#include <QStringList>

#include <string>

namespace quorvel {

// The most of one text that a log line holds, in bytes of UTF-8.
constexpr int kLoggedTextBytes = 1024;

// `text` with the value after each PASS or PASSWORD keyword (in any case,
// as a whole word, with or without space before the value) replaced by
// '***'. White space and comments (/* to */, -- to the end of the line)
// between the keyword and its value are skipped as the server skips them.
// A value is a quoted text (', " or `, with doubled quotes and backslash
// escapes inside; an unterminated one runs to the end of the text) or else
// a run of characters up to the next white space; punctuation that ends a
// clause (a comma, a parenthesis, ...) is no value. One pass over the text,
// whatever its length. Each value found (without its quotes) is appended to
// `passwords` when given.
QString withPasswordsMasked(const QString &text, QStringList *passwords = nullptr);

// The leading keywords of a statement, upper-cased: its first word, and the
// second after a verb that names what it acts on ("CREATE USER",
// "INSERT INTO", "SELECT"). Only words of letters count, never a literal or
// a name joined to another by a dot; empty when the statement starts with
// none.
QString statementKind(const QString &sql);

// A text as a log line shows it: at most kLoggedTextBytes of its UTF-8, cut
// at a code point (never inside a surrogate pair); when it was cut, the
// line says how many of its bytes it keeps ("(cut to 1024 of 10485760 bytes)").
// The quoted form is the debug stream's own, with escapes; the plain form
// escapes control characters (a line break as \n, a backslash doubled).
class LoggedText {
 public:
  enum class Form { Plain, Quoted };  // as a client-library text, or as a QString detail
  LoggedText(const QString &text, Form form);

  const QString &kept() const { return m_kept; }
  bool isCut() const { return m_keptBytes < m_fullBytes; }

 private:
  friend QDebug operator<<(QDebug debug, const LoggedText &text);

  QString m_kept;
  qint64 m_keptBytes = 0;
  qint64 m_fullBytes = 0;
  Form m_form;
};

QDebug operator<<(QDebug debug, const LoggedText &text);

// A statement for a log line: its passwords masked, quoted, cut.
LoggedText loggedStatement(const QString &sql);
// The server's reason for refusing `sql`: masked as the statement is, and
// wherever it repeats a password of `sql` without its PASS; plain, cut.
LoggedText loggedReason(const char *reason, const QString &sql);
// Any other text of the server or the client library (a reason, an error
// text), UTF-8: masked, plain, cut.
LoggedText loggedText(const std::string &text);
// A topic name, as the registry or a message holds it: plain, cut.
LoggedText loggedName(const std::string &name);

}  // namespace quorvel
