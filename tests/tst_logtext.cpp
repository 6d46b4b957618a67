// How statements and the server's reasons appear in the log: passwords
// masked in every quoting, long texts cut at a code point, and the kind of a
// statement told without its values.
#include "LogText.h"

#include <QtTest>

#include <string>

// Checks how texts become log output by feeding tables of inputs to the masking, cutting, escaping
// and statement-kind functions and comparing whole results. Masking is tested directly on QString
// statements and again through the reason functions, where masking, escaping and cutting meet.
// Results of type LoggedText pass through shown(), which prints them with QDebug, so the
// comparison covers the stream operator as well as the stored text. The rows share no state, so
// each can fail or be changed alone. The metatype declaration lets std::string serve as a column
// type in a test table.
Q_DECLARE_METATYPE(std::string)

using quorvel::LoggedText;

namespace {

// What a log line shows of `text`: QDebug writes to a string as it writes a
// line, with the space after the last item left out.
QString shown(const LoggedText &text) {
  // The QDebug object is a temporary that is gone at the end of its statement, so the line is
  // complete before it is read. One space at most is taken off: a text that ends in spaces of its
  // own keeps them.
  QString line;
  QDebug(&line) << text;
  if (line.endsWith(QLatin1Char(' '))) line.chop(1);
  return line;
}

}  // namespace

// Qt Test calls every private slot as a test, except that a slot ending in _data fills the table
// for the slot of the same name, which then runs once per row. The two names must change together,
// or QFETCH finds no columns.
class TestLogText : public QObject {
  Q_OBJECT

 private slots:
  void passwordsAreMasked_data();
  void passwordsAreMasked();
  void reasonsAreMaskedWhereTheyRepeatAPassword_data();
  void reasonsAreMaskedWhereTheyRepeatAPassword();
  void longTextsAreCutAtACodePoint_data();
  void longTextsAreCutAtACodePoint();
  void controlCharactersAreEscaped_data();
  void controlCharactersAreEscaped();
  void namesAndServerTextsAreCutAndEscaped_data();
  void namesAndServerTextsAreCutAndEscaped();
  void statementKindIsItsLeadingKeywords_data();
  void statementKindIsItsLeadingKeywords();
};

void TestLogText::passwordsAreMasked_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("masked");
  // The passwords in the order they stand in the text, each exactly as written there: without the
  // enclosing quotes, but with doubled quotes and backslashes left as they are. Reasons are later
  // searched for this raw form.
  QTest::addColumn<QStringList>("found");
  QTest::newRow("single-quotes") << "CREATE USER bob PASS 'hunter2' SYSINFO 0" << "CREATE USER bob PASS '***' SYSINFO 0"
                                 << QStringList{"hunter2"};
  QTest::newRow("no-space") << "CREATE USER bob PASS'hunter2'" << "CREATE USER bob PASS'***'" << QStringList{"hunter2"};
  // Whatever quotes the value had, the mask is written in single quotes, so the expected text
  // differs from the input in more than the password.
  QTest::newRow("double-quotes") << R"(ALTER USER bob PASS "hunter2")" << "ALTER USER bob PASS '***'"
                                 << QStringList{"hunter2"};
  QTest::newRow("backticks") << "ALTER USER bob PASS `hunter2`" << "ALTER USER bob PASS '***'" << QStringList{"hunter2"};
  QTest::newRow("doubled-quotes") << "ALTER USER bob PASS 'hun''ter2' SYSINFO 1" << "ALTER USER bob PASS '***' SYSINFO 1"
                                  << QStringList{"hun''ter2"};
  QTest::newRow("backslash-escapes") << R"(ALTER USER bob PASS 'hun\'ter\\2' SYSINFO 1)"
                                     << "ALTER USER bob PASS '***' SYSINFO 1" << QStringList{R"(hun\'ter\\2)"};
  // The backslash is the last character and has nothing to escape. It still belongs to the value,
  // which runs to the end of the text, and the mask supplies the closing quote.
  QTest::newRow("backslash-at-end") << R"(ALTER USER bob PASS 'hunter2\)" << "ALTER USER bob PASS '***'"
                                    << QStringList{R"(hunter2\)"};
  // An unquoted value ends at white space, so SYSINFO 0 survives. The mask brings quotes that the
  // input did not have.
  QTest::newRow("unquoted") << "ALTER USER bob PASS hunter2 SYSINFO 0" << "ALTER USER bob PASS '***' SYSINFO 0"
                            << QStringList{"hunter2"};
  // With no closing quote the value is everything up to the end, SYSINFO 0 included. Stopping at
  // the first space instead would show the rest of a password that contains one.
  QTest::newRow("unterminated") << "CREATE USER bob PASS 'hunter2 SYSINFO 0" << "CREATE USER bob PASS '***'"
                                << QStringList{"hunter2 SYSINFO 0"};
  QTest::newRow("any-case") << "alter user bob PaSs 'hunter2'" << "alter user bob PaSs '***'" << QStringList{"hunter2"};
  QTest::newRow("line-break-before-value") << "CREATE USER bob PASS\n\t'hunter2'" << "CREATE USER bob PASS\n\t'***'"
                                           << QStringList{"hunter2"};
  // One call masks every occurrence, whatever the quoting of each, and keeps the spelling of each
  // keyword.
  QTest::newRow("several") << R"(PASS 'a1' PASS "b2" pass c3)" << "PASS '***' PASS '***' pass '***'"
                           << QStringList{"a1", "b2", "c3"};
  // The double quotes here belong to the reason, not to the value, and must stay balanced around
  // the masked statement.
  QTest::newRow("in-a-reason") << R"(syntax error near "USER bob PASS 'hunter2'")"
                               << R"(syntax error near "USER bob PASS '***'")" << QStringList{"hunter2"};
  QTest::newRow("non-ascii") << QString::fromUtf8("PASS 'пароль\xF0\x9F\x98\x80' SYSINFO 0") << "PASS '***' SYSINFO 0"
                             << QStringList{QString::fromUtf8("пароль\xF0\x9F\x98\x80")};
  // A value of this length must still be matched whole. A pattern that gave up on long input would
  // leave the password readable.
  const QString longPassword(100000, 'z');
  QTest::newRow("100k-quoted") << QString("CREATE USER bob PASS '%1' SYSINFO 0").arg(longPassword)
                               << "CREATE USER bob PASS '***' SYSINFO 0" << QStringList{longPassword};
  QTest::newRow("100k-unquoted") << QString("CREATE USER bob PASS %1").arg(longPassword) << "CREATE USER bob PASS '***'"
                                 << QStringList{longPassword};
  // The server skips comments between the keyword and its value as it
  // skips white space, and so does the masking.
  QTest::newRow("block-comment") << "CREATE USER u1 PASS /*c*/ 'Hunter2_Secret'" << "CREATE USER u1 PASS /*c*/ '***'"
                                 << QStringList{"Hunter2_Secret"};
  QTest::newRow("block-comment-no-space") << "CREATE USER u1 PASS/*c*/'x'" << "CREATE USER u1 PASS/*c*/'***'"
                                          << QStringList{"x"};
  QTest::newRow("block-comment-with-quote") << "ALTER USER u1 PASS /* it's */ 'x'" << "ALTER USER u1 PASS /* it's */ '***'"
                                            << QStringList{"x"};
  QTest::newRow("line-comment") << "CREATE USER u1 PASS -- c\n'x'" << "CREATE USER u1 PASS -- c\n'***'"
                                << QStringList{"x"};
  // The comment ends at the line break, so x is the value and c is not. The value then ends at the
  // space, as without a comment.
  QTest::newRow("line-comment-unquoted") << "CREATE USER u1 PASS -- c\nx SYSINFO 0"
                                         << "CREATE USER u1 PASS -- c\n'***' SYSINFO 0" << QStringList{"x"};
  QTest::newRow("comments-in-a-row") << "CREATE USER u1 PASS /*a*/ -- b\n /*c*/\t'x'"
                                     << "CREATE USER u1 PASS /*a*/ -- b\n /*c*/\t'***'" << QStringList{"x"};
  // Inside quotes the comment marks are ordinary characters: skipping them there would cut the
  // found password to something other than what was written.
  QTest::newRow("comment-inside-the-value") << "ALTER USER u1 PASS 'a/*b*/c'" << "ALTER USER u1 PASS '***'"
                                            << QStringList{"a/*b*/c"};
  // A block comment that is not closed runs to the end of the text, so the keyword has no value:
  // the text comes back unchanged and the list stays empty.
  QTest::newRow("comment-to-the-end") << "ALTER USER u1 PASS /* 'x'" << "ALTER USER u1 PASS /* 'x'" << QStringList();
  // The longer keyword has to match as a whole. As a value may follow PASS without a space,
  // matching PASS alone would take WORD for the password and leave 'x' as it is.
  QTest::newRow("password-keyword") << "CREATE USER u1 PASSWORD 'x' SYSINFO 0"
                                    << "CREATE USER u1 PASSWORD '***' SYSINFO 0" << QStringList{"x"};
  QTest::newRow("password-any-case") << "alter user u1 PassWord \"x\"" << "alter user u1 PassWord '***'"
                                     << QStringList{"x"};
  QTest::newRow("password-unquoted") << "ALTER USER u1 PASSWORD x" << "ALTER USER u1 PASSWORD '***'"
                                     << QStringList{"x"};
  QTest::newRow("password-after-comment") << "ALTER USER u1 PASSWORD/*c*/ -- d\n'x'"
                                          << "ALTER USER u1 PASSWORD/*c*/ -- d\n'***'" << QStringList{"x"};
  // A word after the keyword is taken for its value: rather too much is
  // masked than a password shown.
  QTest::newRow("column-then-word") << "SELECT password FROM t" << "SELECT password '***' t" << QStringList{"FROM"};
  // Only PASS or PASSWORD as a word of its own, followed by a value.
  QTest::newRow("column-then-punctuation") << "SELECT name,password,(password) FROM t WHERE password=1"
                                           << "SELECT name,password,(password) FROM t WHERE password=1" << QStringList();
  QTest::newRow("longer-words") << "SELECT passwords, passworded x, pass2 y FROM t"
                                << "SELECT passwords, passworded x, pass2 y FROM t" << QStringList();
  // A comma after the keyword is no value, a keyword inside bypass does not count, and the
  // underscore in pass_count makes it one longer word.
  QTest::newRow("not-a-word") << "SELECT password, bypass, pass_count FROM t" << "SELECT password, bypass, pass_count FROM t"
                              << QStringList();
  QTest::newRow("no-value") << "SHOW pass  " << "SHOW pass  " << QStringList();
}

void TestLogText::passwordsAreMasked() {
  QFETCH(QString, text);
  QFETCH(QString, masked);
  QFETCH(QStringList, found);
  QStringList passwords;
  // QCOMPARE leaves the function when it fails, so the list is compared only once the masked text
  // is right.
  QCOMPARE(quorvel::withPasswordsMasked(text, &passwords), masked);
  QCOMPARE(passwords, found);
}

// A server's reason may quote the statement from anywhere: a password it
// repeats without its PASS is masked where it stands as a word of its own.
void TestLogText::reasonsAreMaskedWhereTheyRepeatAPassword_data() {
  QTest::addColumn<QString>("sql");
  QTest::addColumn<QString>("reason");
  QTest::addColumn<QString>("masked");
  QTest::newRow("with-its-pass") << "CREATE USER bob PASS'hunter2'" << R"(syntax error near "USER bob PASS'hunter2'")"
                                 << R"(syntax error near "USER bob PASS'***'")";
  // Here the reason has lost the PASS, so the password is known only from the statement. It is
  // replaced by bare asterisks, without the quotes that masking after a keyword adds.
  QTest::newRow("unquoted-alone") << "CREATE USER bob PASS hunter2 SYSINFO 0" << R"(syntax error near "hunter2 SYSINFO 0")"
                                  << R"(syntax error near "*** SYSINFO 0")";
  // The search uses the password as the statement spells it, doubled quote included. The reason's
  // own quotes stay in place around the asterisks.
  QTest::newRow("quoted-alone") << "CREATE USER bob PASS 'hun''ter2' SYSINFO 0"
                                << R"(syntax error near "'hun''ter2' SYSINFO 0")" << R"(syntax error near "'***' SYSINFO 0")";
  // The password ab also begins abby, which must stay readable: only the second ab, a word by
  // itself, is replaced.
  QTest::newRow("inside-a-word") << "CREATE USER bob PASS ab" << "Invalid user abby, ab" << "Invalid user abby, ***";
}

void TestLogText::reasonsAreMaskedWhereTheyRepeatAPassword() {
  QFETCH(QString, sql);
  QFETCH(QString, reason);
  QFETCH(QString, masked);
  // The bytes made by toUtf8() live until the end of the full expression, so the pointer is still
  // valid while shown() prints the result.
  QCOMPARE(shown(quorvel::loggedReason(reason.toUtf8().constData(), sql)), masked);
}

void TestLogText::longTextsAreCutAtACodePoint_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("quoted");
  QTest::addColumn<QString>("logged");
  // ASCII only, so that characters and UTF-8 bytes count the same and each row below can place its
  // last character at an exact byte.
  const QString kib(1024, 'a');
  QTest::newRow("short") << "Table does not exist" << false << "Table does not exist";
  QTest::newRow("short-quoted") << "select \"1\"" << true << R"("select \"1\"")";
  QTest::newRow("exactly-1-kib") << kib << false << kib;
  // The limit itself still fits, and one byte more brings the note. Both numbers in it are UTF-8
  // bytes: those kept and those of the whole text.
  QTest::newRow("one-byte-more") << kib + 'b' << false << kib + " (cut to 1024 of 1025 bytes)";
  // A code point that does not fit whole is left out whole.
  QTest::newRow("two-bytes-across") << kib.left(1023) + QString::fromUtf8("\xC3\xA9") << false
                                    << kib.left(1023) + " (cut to 1023 of 1025 bytes)";
  QTest::newRow("three-bytes-across") << kib.left(1022) + QString::fromUtf8("\xE2\x82\xAC") << false
                                      << kib.left(1022) + " (cut to 1022 of 1025 bytes)";
  // 1021 bytes and a four-byte character make 1025. Cutting at 1024 would split the character, so
  // the kept part ends before it, at 1021. In the QString it is two units, and half of it must not
  // remain either.
  QTest::newRow("surrogate-pair-across") << kib.left(1021) + QString::fromUtf8("\xF0\x9F\x98\x80") << false
                                         << kib.left(1021) + " (cut to 1021 of 1025 bytes)";
  // The counterpart: 1020 + 4 is exactly 1024, so the pair is kept and only the b is dropped.
  QTest::newRow("surrogate-pair-fits") << kib.left(1020) + QString::fromUtf8("\xF0\x9F\x98\x80") + 'b' << false
                                       << kib.left(1020) + QString::fromUtf8("\xF0\x9F\x98\x80") +
                                              " (cut to 1024 of 1025 bytes)";
  // The note stands behind the closing quote, so it cannot be taken for part of the quoted text.
  QTest::newRow("10-mib-quoted") << QString(10 * 1024 * 1024, 'x') << true
                                 << QString("\"%1\" (cut to 1024 of 10485760 bytes)").arg(QString(1024, 'x'));
}

void TestLogText::longTextsAreCutAtACodePoint() {
  QFETCH(QString, text);
  QFETCH(bool, quoted);
  QFETCH(QString, logged);
  const LoggedText cut(text, quoted ? LoggedText::Form::Quoted : LoggedText::Form::Plain);
  QCOMPARE(shown(cut), logged);
  // A high surrogate at the end would be the first half of a split pair. The check for empty comes
  // first because back() needs at least one character.
  QVERIFY(cut.kept().isEmpty() || !cut.kept().back().isHighSurrogate());
}

// A text from outside can write no line of its own, nor pass for an
// escape: its control characters are escaped, in the plain form as in the
// quoted one, and a plain backslash is doubled.
void TestLogText::controlCharactersAreEscaped_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("quoted");
  QTest::addColumn<QString>("logged");
  QTest::newRow("newline") << "Table\nquorvel: forged line" << false << R"(Table\nquorvel: forged line)";
  QTest::newRow("carriage-return") << "a\rb" << false << R"(a\rb)";
  QTest::newRow("tab") << "a\tb" << false << R"(a\tb)";
  // Put together from QChar pieces because a hex escape in a literal takes in every hex digit that
  // follows: "\x01b" would be one character, not two.
  QTest::newRow("other-c0") << QString("a") + QChar(1) + "b" + QChar(0x1b) + "[31m" << false << R"(a\u0001b\u001b[31m)";
  QTest::newRow("delete-and-c1") << QString("a") + QChar(0x7f) + QChar(0x85) << false << R"(a\u007f\u0085)";
  QTest::newRow("line-separators") << QString("a") + QChar(0x2028) + "b" + QChar(0x2029) << false << R"(a\u2028b\u2029)";
  // The raw literal holds a backslash and the letter n, not a line break. Doubling the backslash
  // keeps it apart from the escape that a real line break gets.
  QTest::newRow("backslash") << R"(a\nb)" << false << R"(a\\nb)";
  QTest::newRow("printable-unchanged") << QString::fromUtf8("Zähler \xE2\x82\xAC \"x\"") << false
                                       << QString::fromUtf8("Zähler \xE2\x82\xAC \"x\"");
  QTest::newRow("quoted-newline") << "a\nb" << true << R"("a\nb")";
  // Cut first, then escaped: the escapes do not count against the 1 KiB.
  QTest::newRow("cut-then-escaped") << QString(2000, '\n') << false
                                    << QString(R"(\n)").repeated(1024) + " (cut to 1024 of 2000 bytes)";
}

void TestLogText::controlCharactersAreEscaped() {
  QFETCH(QString, text);
  QFETCH(bool, quoted);
  QFETCH(QString, logged);
  QCOMPARE(shown(LoggedText(text, quoted ? LoggedText::Form::Quoted : LoggedText::Form::Plain)), logged);
}

// Topic names and the server's other texts, as the poll loops log them.
void TestLogText::namesAndServerTextsAreCutAndEscaped_data() {
  QTest::addColumn<std::string>("text");
  QTest::addColumn<bool>("isName");
  QTest::addColumn<QString>("logged");
  // The std::string is spelled out in each row: Qt Test stores a bare literal as a QString, which
  // does not match the column's type.
  QTest::newRow("name") << std::string("meters") << true << "meters";
  QTest::newRow("name-with-newline") << std::string("met\ners") << true << R"(met\ners)";
  QTest::newRow("name-of-1-mib") << std::string(1 << 20, 'n') << true
                                 << QString(1024, 'n') + " (cut to 1024 of 1048576 bytes)";
  // The byte FF cannot occur in UTF-8. It becomes U+FFFD, the bytes EF BF BD, and the characters
  // around it are kept.
  QTest::newRow("name-not-utf8") << std::string("m\xFFx") << true << QString::fromUtf8("m\xEF\xBF\xBDx");
  QTest::newRow("reason") << std::string("Unable to establish connection") << false << "Unable to establish connection";
  // No statement is passed here, so the password is found by its keyword alone. The line break at
  // the end is escaped as in any other text.
  QTest::newRow("reason-with-password") << std::string("near \"PASSWORD 'hunter2'\"\n") << false
                                        << R"(near "PASSWORD '***'"\n)";
  QTest::newRow("reason-of-1-mib") << std::string(1 << 20, 'r') << false
                                   << QString(1024, 'r') + " (cut to 1024 of 1048576 bytes)";
}

void TestLogText::namesAndServerTextsAreCutAndEscaped() {
  QFETCH(std::string, text);
  QFETCH(bool, isName);
  QFETCH(QString, logged);
  QCOMPARE(shown(isName ? quorvel::loggedName(text) : quorvel::loggedText(text)), logged);
}

void TestLogText::statementKindIsItsLeadingKeywords_data() {
  QTest::addColumn<QString>("sql");
  QTest::addColumn<QString>("kind");
  QTest::newRow("insert") << "insert into power.t values (now, 1)" << "INSERT INTO";
  QTest::newRow("create-user") << "CREATE USER bob PASS 'hunter2'" << "CREATE USER";
  // Two words at most make the kind: IF EXISTS is left off although the words are keywords.
  QTest::newRow("drop-if-exists") << "DROP DATABASE IF EXISTS power" << "DROP DATABASE";
  QTest::newRow("leading-space") << "\n  show databases;" << "SHOW DATABASES";
  QTest::newRow("select") << "SELECT * FROM t" << "SELECT";
  QTest::newRow("select-joined") << "select*from t" << "SELECT";
  // The second word is a name and is left out, though it is made of letters only: being a word is
  // not enough to count.
  QTest::newRow("use") << "USE power" << "USE";
  // Names, literals and numbers are never a kind.
  QTest::newRow("dotted-name") << "SHOW power.tables" << "SHOW";
  // The digit makes user1 a name. Taking its leading letters would wrongly give CREATE USER.
  QTest::newRow("name-with-digit") << "CREATE user1" << "CREATE";
  // A statement that does not begin with a word has no kind: the search does not go on to the
  // VALUES behind the literal.
  QTest::newRow("literal-first") << "'hunter2' VALUES" << "";
  QTest::newRow("number-first") << "123" << "";
  QTest::newRow("long-word") << QString(100, 'q') << "";
  QTest::newRow("empty") << "" << "";
}

void TestLogText::statementKindIsItsLeadingKeywords() {
  QFETCH(QString, sql);
  QFETCH(QString, kind);
  QCOMPARE(quorvel::statementKind(sql), kind);
}

// The guiless main creates a QCoreApplication, so the tests need no display. The .moc file has to
// be included because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestLogText)
#include "tst_logtext.moc"
