// Bad input from a host or from the server: odd topic names and settings,
// statements with quotes, line breaks and NUL characters, and messages with
// no, very many or strange columns. Each gets a clear log line or an exact
// text, and the host goes on.
#include "LiveHandles.h"
#include "LogCapture.h"
#include "OwnedHandles.h"
#include "Quorvel.h"
#include "RecordingSubscriber.h"
#include "Settings.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QtTest>

#include <cstring>
#include <optional>

using namespace standin;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::string)

namespace {

const std::string kLongText(64 * 1024, 'x');

// The odd texts that topic names and settings are tried with.
void addOddTexts(const char *column) {
  // QFETCH finds a column by its variable's name, so the caller's text must match the variable in
  // its test: "name" or "text".
  QTest::addColumn<std::string>(column);
  // The explicit length of 7 keeps the NUL and the "ers" after it; without it the string would end
  // at "met".
  QTest::newRow("nul-inside") << std::string("met\0ers", 7);
  // The bytes ff and fe occur nowhere in UTF-8, and c3 opens a two-byte sequence that 28 cannot
  // complete.
  QTest::newRow("invalid-utf8") << std::string("me\xff\xfe" "ters\xc3\x28");
  QTest::newRow("64-kib") << kLongText;
  QTest::newRow("empty") << std::string();
}

}  // namespace

class TestBadInput : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs this before the first init(), which already dereferences m_log.
  void initTestCase() { m_log.emplace(); }
  void cleanupTestCase() { m_log.reset(); }
  void init() {
    standin::reset();
    QVERIFY(runSql("CREATE DATABASE power"));
    // Comes last, so that nothing logged during the setup counts towards a test's lines.
    m_log->clear();
  }
  // Runs after the test function has returned, when its local engine, subscriber and results are
  // already destroyed.
  void cleanup() { QUORVEL_VERIFY_NOTHING_LIVE(); }

  void oddTopicNamesAreRefusedByTheServerAndLogged_data();
  void oddTopicNamesAreRefusedByTheServerAndLogged();
  void oddSettingsFailTheLoginAndAreLogged_data();
  void oddSettingsFailTheLoginAndAreLogged();
  void statementsReachTheServerWholeAndAreLoggedEscaped_data();
  void statementsReachTheServerWholeAndAreLoggedEscaped();
  void statementsThatWouldRunChangedAreNotRun_data();
  void statementsThatWouldRunChangedAreNotRun();
  void oddMessagesGiveExactTexts_data();
  void oddMessagesGiveExactTexts();
  void fourThousandColumns();

 private:
  std::optional<LogCapture> m_log;
};

void TestBadInput::oddTopicNamesAreRefusedByTheServerAndLogged_data() { addOddTexts("name"); }

void TestBadInput::oddTopicNamesAreRefusedByTheServerAndLogged() {
  QFETCH(std::string, name);
  createTopic("meters", 1);
  // Declared before the engine and so destroyed after it: the engine never outlives the subscriber
  // it points to.
  RecordingSubscriber subscriber;
  TDengine engine(nullptr);
  engine.Setup(localSettings());
  // c_str() ends at the first NUL, so "met\0ers" is subscribed as "met", and fromUtf8 turns
  // invalid bytes into U+FFFD. None of the results equals "meters", the one topic created here.
  engine.subscribe(QString::fromUtf8(name.c_str()), &subscriber);
  engine.start();
  // The loop subscribes on its own, so the line may come after start() has returned; the server's
  // reason, checked next without waiting, must be there by then.
  QTRY_COMPARE(m_log->linesWith("Failed to tmq_subscribe()").size(), 1);
  QCOMPARE(m_log->linesWith("Topic not exist").size(), 1);
  // The loop goes on polling and the engine can be stopped as usual.
  engine.stopLoops();
  // Read only after the loops have stopped, so no late delivery can slip past the check.
  QCOMPARE(subscriber.count(), size_t(0));
}

void TestBadInput::oddSettingsFailTheLoginAndAreLogged_data() { addOddTexts("text"); }

void TestBadInput::oddSettingsFailTheLoginAndAreLogged() {
  QFETCH(std::string, text);
  // The same odd text as host, user, password and database at once.
  TDengine engine(nullptr);
  engine.Setup(tagSetup{6030, text, text, text, text});
  engine.subscribe(QStringLiteral("meters"), nullptr);
  engine.start();
  // No waiting is needed: start() tries the login before it returns.
  QCOMPARE(m_log->linesWith("td conn err.").size(), 1);
  QCOMPARE(liveCounts().connections, 0);
  QCOMPARE(liveConsumers(), 0);
  // exec has no connection to use: it runs nothing and says so.
  engine.exec(QStringLiteral("SHOW DATABASES"));
  QVERIFY(journal("taos_query").empty());
  QCOMPARE(m_log->linesWith("no connection to run the statement on").size(), 1);
}

void TestBadInput::statementsReachTheServerWholeAndAreLoggedEscaped_data() {
  QTest::addColumn<QString>("sql");
  QTest::addColumn<QString>("logged");
  // Without the C++ escapes the statement holds \"x\" and \\. The log doubles each backslash and
  // puts one before each double quote, giving \\\"x\\\" and \\\\, and leaves single quotes alone.
  QTest::newRow("quotes-and-backslashes") << QString("INSERT INTO nowhere VALUES (now, 'it''s \\\"x\\\" \\\\ y')")
                                          << QString("\"INSERT INTO nowhere VALUES (now, 'it''s \\\\\\\"x\\\\\\\" \\\\\\\\ y')\"");
  QTest::newRow("line-breaks") << QString("INSERT INTO nowhere\nVALUES (now,\r\n1)\t")
                               << QString("\"INSERT INTO nowhere\\nVALUES (now,\\r\\n1)\\t\"");
  // fromUtf8 has already replaced each bad byte with U+FFFD, whose UTF-8 form is EF BF BD, before
  // exec() sees the statement; the log shows that character unescaped.
  QTest::newRow("replaced-invalid-utf8") << QString::fromUtf8("INSERT INTO nowhere VALUES (now, '\xff\xfe')")
                                         << QString::fromUtf8("\"INSERT INTO nowhere VALUES (now, '\xEF\xBF\xBD\xEF\xBF\xBD')\"");
  // A long statement is logged cut to its first KiB, with its length.
  const QString longSelect = QString("SELECT '%1' FROM nowhere").arg(QString(64 * 1024, 'q'));
  // The first 1024 bytes are the 8 of "SELECT '" and 1016 letters. All is ASCII, so size() equals
  // the byte count: 8 + 65536 + 14 = 65558.
  QTest::newRow("64-kib") << longSelect
                          << QString("\"SELECT '%1\" (cut to 1024 of %2 bytes)").arg(QString(1016, 'q')).arg(longSelect.size());
  const QString prefix = QStringLiteral("INSERT INTO nowhere VALUES (now, '");
  // The prefix has 34 characters and the closing quote and bracket 2, which makes exactly 10485760
  // bytes; the logged cut shows the prefix and 990 letters.
  const QString tenMiB = prefix + QString(10 * 1024 * 1024 - prefix.size() - 2, 'x') + QStringLiteral("')");
  QTest::newRow("10-mib") << tenMiB
                          << QString("\"%1%2\" (cut to 1024 of 10485760 bytes)").arg(prefix, QString(1024 - prefix.size(), 'x'));
}

void TestBadInput::statementsReachTheServerWholeAndAreLoggedEscaped() {
  QFETCH(QString, sql);
  QFETCH(QString, logged);
  TDengine engine(nullptr);
  engine.Setup(localSettings());
  engine.start();
  // Drops whatever start() left in the journal, so that entry 0 below is the statement from
  // exec().
  clearJournal();
  engine.exec(sql);
  QCOMPARE(QByteArray::fromStdString(journal("taos_query").at(0).args.at(1)), sql.toUtf8());
  // Every statement names the table nowhere, which does not exist, so each one fails and is
  // logged.
  const QStringList lines = m_log->linesWith("err sql");
  QCOMPARE(lines.size(), 1);
  QVERIFY2(lines[0].endsWith(logged), qPrintable(lines[0].left(300)));
  QCOMPARE(m_log->linesWith("Table does not exist").size(), 1);
}

void TestBadInput::statementsThatWouldRunChangedAreNotRun_data() {
  QTest::addColumn<QString>("sql");
  QTest::addColumn<QString>("logged");
  // The length of 30 covers 19 characters, the NUL and 10 more. Cut at the NUL, it would be a
  // valid statement that drops the database.
  QTest::newRow("nul") << QString::fromUtf8("DROP DATABASE power\0 IF EXISTS", 30) << "holds a NUL character";
  QString surrogate = QStringLiteral("DROP DATABASE power");
  // Half of a surrogate pair has no UTF-8 form, so converting it would put another character in
  // its place.
  surrogate.append(QChar(0xD800));
  QTest::newRow("lone-surrogate") << surrogate << "holds a lone surrogate";
}

void TestBadInput::statementsThatWouldRunChangedAreNotRun() {
  QFETCH(QString, sql);
  QFETCH(QString, logged);
  TDengine engine(nullptr);
  engine.Setup(localSettings());
  engine.start();
  clearJournal();
  engine.exec(sql);
  QVERIFY(journal("taos_query").empty());
  QCOMPARE(m_log->linesWith(logged).size(), 1);
  std::string error;
  // Creating the database again must fail, which proves that the one from init() was not dropped.
  QVERIFY(!runSql("CREATE DATABASE power", &error));
  QCOMPARE(error, std::string("Database already exists"));
}

Q_DECLARE_METATYPE(standin::Message)

void TestBadInput::oddMessagesGiveExactTexts_data() {
  QTest::addColumn<standin::Message>("message");
  QTest::addColumn<std::string>("text");
  // A NULL cell of every type code the client library has, and of codes it
  // does not: handled types give null, the others no member.
  Block nulls;
  std::string expected = "{";
  // Takes codes 0 to 21 one by one, then 60, 99 and so on in steps of 39, which ends exactly on
  // 255. Codes above 127 become negative in the int8_t type field.
  for (int type = 0; type <= 255; type += (type < 21 ? 1 : 39)) {
    char name[16];  // room for any int, so the compiler sees no cut
    // Three padded digits make key order the same as numeric order, so the expected text can be
    // built in loop order.
    std::snprintf(name, sizeof name, "c%03d", type);
    nulls.fields.push_back(field(name, int8_t(type)));
    // Must list the same types that the engine writes as members; a type added there has to be
    // added here.
    const bool handled = type == TSDB_DATA_TYPE_INT || type == TSDB_DATA_TYPE_BIGINT || type == TSDB_DATA_TYPE_FLOAT ||
                         type == TSDB_DATA_TYPE_DOUBLE || type == TSDB_DATA_TYPE_VARCHAR || type == TSDB_DATA_TYPE_TIMESTAMP;
    if (handled) expected += std::string(expected.size() > 1 ? "," : "") + "\"" + name + "\":null";
  }
  nulls.rows.push_back(std::vector<Cell>(nulls.fields.size(), nullCell()));
  QTest::newRow("null-of-every-type") << Message{nulls} << expected + "}";

  // Cells of codes the module does not handle, with values: left out.
  QTest::newRow("unknown-codes") << Message{Block{{field("a", 21), field("b", int8_t(200)), field("c", TSDB_DATA_TYPE_INT)},
                                                  {{textCell("zz"), int64Cell(1), int32Cell(7)}}}}
                                 << std::string(R"({"c":7})");
  // Two rows without cells: each still gives a text of its own.
  QTest::newRow("zero-columns") << Message{Block{{}, {{}, {}}}} << std::string("{}");
  TAOS_FIELD full{};
  std::memset(full.name, 'n', 64);
  full.type = TSDB_DATA_TYPE_BIGINT;
  QTest::newRow("name-of-64-bytes") << Message{Block{{full}, {{int64Cell(-1)}}}}
                                    << "{\"" + std::string(64, 'n') + "\":-1}";
  // Fills the last byte too, leaving no terminator: the name must end at the array's 65 bytes, not
  // run on into the fields behind it.
  std::memset(full.name, 'n', sizeof full.name);
  QTest::newRow("name-without-nul") << Message{Block{{full}, {{int64Cell(-1)}}}}
                                    << "{\"" + std::string(65, 'n') + "\":-1}";
}

void TestBadInput::oddMessagesGiveExactTexts() {
  QFETCH(standin::Message, message);
  QFETCH(std::string, text);
  RecordingSubscriber subscriber;
  TDengine engine(nullptr);
  engine.subscribe(QStringLiteral("t"), &subscriber);
  OwnedResult msg = consumedMessage("t", message);
  size_t rows = 0;
  // A message may hold several blocks; the return value and the deliveries both count rows across
  // all of them.
  for (const Block &block : message) rows += block.rows.size();
  QCOMPARE(engine.msgProcess(msg.get()), int(rows));
  QCOMPARE(subscriber.count(), rows);
  for (const auto &row : subscriber.rows()) QCOMPARE(QByteArray::fromStdString(row.second), QByteArray::fromStdString(text));
}

void TestBadInput::fourThousandColumns() {
  Block wide;
  std::vector<Cell> cells;
  // Counts down, so the columns arrive in the reverse of the key order checked at the end.
  for (int c = 4095; c >= 0; --c) {
    char name[16];  // likewise
    std::snprintf(name, sizeof name, "c%04d", c);
    wide.fields.push_back(field(name, c % 2 ? TSDB_DATA_TYPE_INT : TSDB_DATA_TYPE_VARCHAR));
    // Text lengths run from 0 to 49: c0000 is empty and c4094 has 44 letters.
    cells.push_back(c % 2 ? int32Cell(c) : textCell(std::string(c % 50, 'v')));
  }
  wide.rows = {cells, cells};
  RecordingSubscriber subscriber;
  TDengine engine(nullptr);
  engine.subscribe(QStringLiteral("t"), &subscriber);
  QCOMPARE(engine.msgProcess(consumedMessage("t", {wide}).get()), 2);
  QCOMPARE(subscriber.count(), size_t(2));
  QJsonParseError error;
  const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(subscriber.rows()[0].second), &error).object();
  QCOMPARE(error.error, QJsonParseError::NoError);
  // Equal keys would merge in a QJsonObject, so 4096 members mean that no column was lost or
  // renamed onto another.
  QCOMPARE(object.size(), 4096);
  QCOMPARE(object["c0001"].toInt(), 1);
  QCOMPARE(object["c4094"].toString(), QString(4094 % 50, 'v'));
  // Members in key order: c0000 first, c4095 last.
  const std::string text = subscriber.rows()[0].second;
  QVERIFY2(text.rfind("{\"c0000\":\"\",\"c0001\":1,", 0) == 0, text.substr(0, 60).c_str());
  // The size is tested first because a text shorter than 13 characters would make the unsigned
  // subtraction wrap.
  QVERIFY(text.size() > 20 && text.compare(text.size() - 13, 13, "\"c4095\":4095}") == 0);
}

QTEST_GUILESS_MAIN(TestBadInput)
#include "tst_badinput.moc"
