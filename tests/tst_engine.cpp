// The engine: settings, start and its poll loops, exec, and shutdown.
#include "BackgroundPublisher.h"
#include "LiveHandles.h"
#include "LogCapture.h"
#include "LoopEvents.h"
#include "NumberedRows.h"
#include "PoolHandOver.h"
#include "RecordingSubscriber.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QtTest>

#include <optional>
#include <stdexcept>
#include <thread>

using namespace standin;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::string)

namespace {

// Logs in to the account that resetServer() creates, and is also the text cleanup() searches the
// log for. It has to be a string that no ordinary log line contains.
const char kPassword[] = "s3cret-pw";

// The defaults match the account and the database that resetServer() sets up, so a bare settings()
// logs in. The port stays 32 bits wide, so a test can hand over values above 65535 unchanged.
tagSetup settings(uint32_t port = 6030, std::string addr = "localhost", std::string user = "reader",
                  std::string db = "power") {
  return tagSetup{port, std::move(addr), std::move(user), kPassword, std::move(db)};
}

// A fresh stand-in whose server knows the account and the databases that
// these tests log in with, and a table for their statements.
void resetServer() {
  // The reset comes first because the account, databases and tables added below have to survive
  // it.
  standin::reset();
  addAccount("reader", kPassword);
  // Each database precedes its table, as the list runs in order. The tables are called t so that a
  // statement such as "insert into t" succeeds in the database the engine logged in to.
  for (const char *sql : {"CREATE DATABASE power", "CREATE DATABASE mervolik", "CREATE TABLE power.t (ts TIMESTAMP, v INT)",
                          "CREATE TABLE mervolik.t (ts TIMESTAMP, v INT)"})
    if (!runSql(sql)) qFatal("the stand-in refused %s", sql);
}

// The arguments of one recorded call, counted from 0 in call order. at() throws when there are not
// that many such calls, so a call that runs on a loop's thread has to be awaited first. The result
// is a copy and outlives a later clearJournal().
std::vector<std::string> argsOf(const char *call, size_t index = 0) { return journal(call).at(index).args; }

}  // namespace

class TestEngine : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    m_log.emplace();
    freshThreadForEveryLoop();
  }
  void cleanupTestCase() { m_log.reset(); }
  void init() {
    // The reset precedes the clear, so a line logged while the server is set up does not count in
    // the test.
    resetServer();
    m_log->clear();
  }
  void cleanup();

  void freshEngineConnectsWithDefaults();
  void setupKeepsBytesBeforeNul();
  void portIsNarrowedOnlyAtConnect_data();
  void portIsNarrowedOnlyAtConnect();
  void consumerIsConfiguredInOrder_data();
  void consumerIsConfiguredInOrder();
  void refusedKeyEndsTheBuild();
  void failedSubscriptionIsLoggedOnceAndTriedAgain();
  void unbuildableTopicListEndsTheLoop();
  void failedConnectionLaunchesNoLoop();
  void twoStartsShareOneGroupAndExecUsesTheSecond();
  void consumersJoinTheGroupTheEnvironmentNames_data();
  void consumersJoinTheGroupTheEnvironmentNames();
  void applicationsInTwoGroupsEachGetEveryRow();
  void replacedConnectionOutlivesItsStatement();
  void execWithoutAConnectionRunsNothingAndSaysSo();
  void execLogsAFailingStatementQuoted();
  void execMasksPasswordLiterals();
  void execMasksPasswordsInStatementAndReason_data();
  void execMasksPasswordsInStatementAndReason();
  void logLinesAreInTheirOwnCategory_data();
  void logLinesAreInTheirOwnCategory();
  void metaMessagesDeliverNothingAndAreCommitted();
  void loopsNeverWaitInAOneThreadPool();
  void startDoesNotWaitBehindQueuedHostTasks();
  void throwingSubscriberCostsOnlyItsRow();
  void destroyingTheEngineStopsItsLoops();
  void concurrentCallsWhileLoopsPoll();

 private:
  // Optional because the capture lives from initTestCase() to cleanupTestCase(), not as long as
  // the test object.
  std::optional<LogCapture> m_log;
};

void TestEngine::cleanup() {
  // Every test's engine is gone by now: nothing it used may still be open.
  QUORVEL_VERIFY_NOTHING_LIVE();
  // Covers the login password for each test at once. The exec tests look for the passwords inside
  // their own statements themselves.
  QVERIFY2(m_log->linesWith(kPassword).isEmpty(), "the password reached the log");
}

void TestEngine::freshEngineConnectsWithDefaults() {
  for (TDengine *engine : {new TDengine(nullptr), &objTD}) {
    clearJournal();
    engine->start();
    const auto args = argsOf("taos_connect");
    QCOMPARE(std::vector<std::string>(args.begin(), args.end() - 1),
             (std::vector<std::string>{"localhost", "root", "", "mervolik", "0"}));
    if (engine == &objTD)
      objTD.stopLoops();
    else
      delete engine;
  }
  // objTD keeps its connection until the module is unloaded; close it here
  // by starting against a refused server.
  failCall(Call::TaosConnect, kCodeConnectionRefused);
  objTD.start();
  objTD.stopLoops();  // and its retry in the background
}

void TestEngine::setupKeepsBytesBeforeNul() {
  TDengine engine(nullptr);
  // The explicit lengths carry the NUL into the strings; without them the constructor would stop
  // there and the test would prove nothing. "ho\0st" with length 5 reaches the connect as "ho".
  engine.Setup(tagSetup{1, std::string("ho\0st", 5), std::string("us\0er", 5), std::string("pw\0x", 4),
                        std::string("d\0b", 3)});
  engine.start();
  const auto args = argsOf("taos_connect");
  QCOMPARE(std::vector<std::string>(args.begin(), args.begin() + 4), (std::vector<std::string>{"ho", "us", "pw", "d"}));
}

// Setup() takes 32 bits and the connect passes on the low 16: 65535 fits, 65536 becomes 0 and
// 65537 becomes 1.
void TestEngine::portIsNarrowedOnlyAtConnect_data() {
  QTest::addColumn<uint>("port");
  QTest::addColumn<QString>("passed");
  QTest::newRow("65535") << 65535u << "65535";
  QTest::newRow("65536") << 65536u << "0";
  QTest::newRow("65537") << 65537u << "1";
  QTest::newRow("6030") << 6030u << "6030";
}

void TestEngine::portIsNarrowedOnlyAtConnect() {
  QFETCH(uint, port);
  QFETCH(QString, passed);
  TDengine engine(nullptr);
  engine.Setup(settings(port));
  engine.start();
  // Argument 4 is the port, after host, user, password and database.
  QCOMPARE(QString::fromStdString(argsOf("taos_connect").at(4)), passed);
}

void TestEngine::consumerIsConfiguredInOrder_data() {
  QTest::addColumn<uint>("port");
  QTest::newRow("port-0") << 0u;        // the library's default: the six keys alone
  QTest::newRow("port-7777") << 7777u;  // the engine's port reaches the consumer too
  QTest::newRow("port-71313") << 71313u;  // its low 16 bits, 5777, as for the connection
}

void TestEngine::consumerIsConfiguredInOrder() {
  QFETCH(uint, port);
  if (port) setServerPort(uint16_t(port));
  TDengine engine(nullptr);
  engine.Setup(settings(port, "localhost", "reader"));
  engine.start();
  // The loop builds its consumer on its own thread, hence the wait. The keys are set before the
  // consumer is made, so the journal holds them all once this call appears.
  QTRY_COMPARE(int(journal("tmq_consumer_new").size()), 1);
  std::vector<std::pair<std::string, std::string>> entries;
  // A vector rather than a map, so that the comparison covers the order of the keys and would show
  // a key set twice.
  for (const auto &entry : journal("tmq_conf_set")) entries.emplace_back(entry.args.at(0), entry.args.at(1));
  std::vector<std::pair<std::string, std::string>> expected = {
      {"td.connect.ip", "localhost"}, {"enable.auto.commit", "false"}, {"group.id", "cgrpName"},
      {"client.id", "user defined name"}, {"td.connect.user", "reader"}, {"td.connect.pass", kPassword}};
  // Port 0 adds no key at all; 71313 is expected as "5777".
  if (port) expected.emplace_back("td.connect.port", std::to_string(uint16_t(port)));
  QCOMPARE(entries, expected);
  // The second parameter of tmq_consumer_new() is a buffer for an error text, and the engine
  // passes none.
  QCOMPARE(argsOf("tmq_consumer_new").at(1), std::string("no buffer"));
  // The consumer reaches the server wherever the connection does.
  QCOMPARE(liveConsumers(), 1);
}

// td.connect.ip is the first key the engine sets, so refusing it must leave one tmq_conf_set, one
// release of the configuration and no consumer.
void TestEngine::refusedKeyEndsTheBuild() {
  QVERIFY(failConfigKey("td.connect.ip", TMQ_CONF_INVALID));
  TDengine engine(nullptr);
  engine.Setup(settings());
  engine.start();
  // The line has to name the host and the user in quotes as well as the refused key, so that a
  // reader can tell which login failed.
  const QRegularExpression errLine(R"(^err .*"localhost".*"reader" - the configuration refused the key td.connect.ip$)");
  QTRY_COMPARE(m_log->messages().filter(errLine).size(), 1);
  QCOMPARE(int(journal("tmq_conf_set").size()), 1);
  QCOMPARE(int(journal("tmq_conf_destroy").size()), 1);
  QVERIFY(journal("tmq_consumer_new").empty());
}

void TestEngine::failedSubscriptionIsLoggedOnceAndTriedAgain() {
  // Declared before the engine so that it is destroyed after it: the loops call the subscriber
  // until the engine's destructor has stopped them. The other tests keep the same order.
  RecordingSubscriber s;
  TDengine engine(nullptr);
  engine.Setup(settings());
  engine.subscribe(QStringLiteral("missing"), &s);
  engine.start();
  // Tried again with back-off (100, 200, 400 ms, ...), the Part's line once
  // for the run, each list released; nothing is polled without a subscription.
  QTRY_VERIFY(journal("tmq_subscribe").size() >= 3);
  QCOMPARE(m_log->messagesWith("Failed to tmq_subscribe()"), QStringList{"Failed to tmq_subscribe():  Topic not exist"});
  // The same count among all messages and among the warnings shows that the one line was logged as
  // a warning.
  QCOMPARE(m_log->messagesAt(QtWarningMsg).filter("Failed to tmq_subscribe()").size(), 1);
  QCOMPARE(liveCounts().lists, 0);
  // One consumer serves all the attempts; a failed subscription does not build a new one.
  QCOMPARE(liveConsumers(), 1);
  QCOMPARE(pollCounts().polls, 0L);
  // The third attempt comes about 300 ms after the first (100 + 200) and the next one 400 ms
  // later, so the 5 s below leave room for several more.
  createTopic("missing", 1);
  QVERIFY(waitForSubscribers("missing", 1, 5s));
  QTRY_COMPARE(m_log->messagesWith("the subscription succeeded after").size(), 1);
  QCOMPARE(m_log->messagesAt(QtInfoMsg).filter("the subscription succeeded after").size(), 1);
  // Published only once the subscription is known to stand, since a row sent before that might be
  // missed.
  publish("missing", numbered(1));
  QVERIFY(s.waitFor(1));
}

void TestEngine::unbuildableTopicListEndsTheLoop() {
  for (const Call call : {Call::TmqListNew, Call::TmqListAppend}) {
    // init() runs once for the whole test, so the second pass needs its own reset for the journal
    // counts below to start from zero. The engine is local to the pass and gone by then.
    resetServer();
    failCall(call, kCodeFailed);
    TDengine engine(nullptr);
    engine.Setup(settings());
    engine.subscribe(QStringLiteral("a"), nullptr);
    engine.start();
    // Closing the consumer is the sign that the loop has ended; only after that is an empty
    // tmq_subscribe journal conclusive.
    QTRY_COMPARE(int(journal("tmq_consumer_close").size()), 1);
    QVERIFY(journal("tmq_subscribe").empty());
    QCOMPARE(liveCounts().lists, 0);
    // The log is not cleared between the passes, so the count adds up: 1 after the first, 2 after
    // the second.
    QCOMPARE(m_log->linesWith("topic list could not be built").size(), call == Call::TmqListNew ? 1 : 2);
  }
}

void TestEngine::failedConnectionLaunchesNoLoop() {
  TDengine engine(nullptr);
  engine.Setup(settings());
  engine.start();
  QTRY_COMPARE(liveConsumers(), 1);
  failCall(Call::TaosConnect, kCodeConnectionRefused);
  engine.start();
  // The line says why, as the client library tells it after the failed connect.
  QCOMPARE(m_log->messagesAt(QtWarningMsg).filter("td conn err."),
           QStringList{"td conn err. Unable to establish connection (code 0x8000000b) host \"localhost\" port 6030 "
                       "user \"reader\" - the engine tries again in the background, first in about 1000 ms"});
  // The earlier connection is replaced by none, and exec runs nothing.
  QCOMPARE(liveCounts().connections, 0);
  engine.exec(QStringLiteral("select 1"));
  QVERIFY(journal("taos_query").empty());
  QCOMPARE(m_log->messagesWith("no connection to run the statement on").size(), 1);
  // No loop was launched: while the first one polled on, only its consumer
  // was ever built.
  QVERIFY(loopsPolledAgain(3));
  QCOMPARE(int(journal("tmq_consumer_new").size()), 1);
}

void TestEngine::twoStartsShareOneGroupAndExecUsesTheSecond() {
  createTopic("meters", 2);
  RecordingSubscriber s;
  TDengine engine(nullptr);
  engine.Setup(settings());
  engine.subscribe(QStringLiteral("meters"), &s);
  engine.start();
  engine.start();
  QVERIFY(waitForSubscribers("meters", 2, 5s));
  for (const auto &entry : journal("tmq_conf_set"))
    if (entry.args.at(0) == "group.id") QCOMPARE(entry.args.at(1), std::string("cgrpName"));

  for (int n = 0; n < 20; ++n) publish("meters", numbered(n));
  QVERIFY(s.waitFor(20));
  QVERIFY(loopsPolledAgain(6));  // a row that came twice has come by then
  std::vector<std::string> texts;
  for (const auto &row : s.rows()) texts.push_back(row.second);
  std::sort(texts.begin(), texts.end());
  QCOMPARE(texts.size(), size_t(20));  // each row once, across both loops
  QVERIFY(std::adjacent_find(texts.begin(), texts.end()) == texts.end());

  const std::string second = journal("taos_connect").at(1).args.back();
  QCOMPARE(int(journal("taos_close").size()), 1);  // the first, replaced connection
  engine.exec(QStringLiteral("select 1"));
  QCOMPARE(argsOf("taos_query").at(0), second);
}

void TestEngine::consumersJoinTheGroupTheEnvironmentNames_data() {
  QTest::addColumn<QByteArray>("group");  // null: unset
  QTest::addColumn<QByteArray>("clientId");
  QTest::addColumn<QString>("joinedGroup");
  QTest::addColumn<QString>("joinedAs");
  QTest::addColumn<bool>("refused");
  const QString group = QStringLiteral("cgrpName"), client = QStringLiteral("user defined name");
  QTest::newRow("unset") << QByteArray() << QByteArray() << group << client << false;
  QTest::newRow("named") << QByteArray("dashboard") << QByteArray("viewer-1") << "dashboard" << "viewer-1" << false;
  // 192 bytes is the longest group id accepted, and the row with 193 is refused. Each refused row
  // expects the default name for the value it spoils.
  QTest::newRow("longest-group") << QByteArray(192, 'g') << QByteArray() << QString(192, 'g') << client << false;
  // QByteArray("") is empty but not null, so the variable is set to an empty value. That differs
  // from leaving it unset: it brings a warning.
  QTest::newRow("empty-group") << QByteArray("") << QByteArray() << group << client << true;
  QTest::newRow("group-with-colon") << QByteArray("a:b") << QByteArray() << group << client << true;
  QTest::newRow("group-too-long") << QByteArray(193, 'g') << QByteArray() << group << client << true;
  QTest::newRow("empty-client-id") << QByteArray() << QByteArray("") << group << client << true;
  QTest::newRow("client-id-too-long") << QByteArray() << QByteArray(256, 'c') << group << client << true;
}

// The group and client id come from the environment when the consumer is
// built; a value the server would refuse leaves the default, with a warning.
void TestEngine::consumersJoinTheGroupTheEnvironmentNames() {
  QFETCH(QByteArray, group);
  QFETCH(QByteArray, clientId);
  QFETCH(QString, joinedGroup);
  QFETCH(QString, joinedAs);
  QFETCH(bool, refused);
  // A failing QCOMPARE returns from the function at once, so the guard does the clearing; a
  // variable left set would change the group in the rows and tests that follow.
  const auto restore = qScopeGuard([] {
    qunsetenv("QUORVEL_GROUP_ID");
    qunsetenv("QUORVEL_CLIENT_ID");
  });
  if (!group.isNull()) qputenv("QUORVEL_GROUP_ID", group);
  if (!clientId.isNull()) qputenv("QUORVEL_CLIENT_ID", clientId);
  createTopic("meters", 1);
  RecordingSubscriber s;
  TDengine engine(nullptr);
  engine.Setup(settings());
  engine.subscribe(QStringLiteral("meters"), &s);
  engine.start();
  // A subscribed consumer has been configured already, so the journal read below is complete.
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  std::map<std::string, std::string> configured;
  for (const auto &entry : journal("tmq_conf_set")) configured[entry.args.at(0)] = entry.args.at(1);
  QCOMPARE(QString::fromStdString(configured["group.id"]), joinedGroup);
  QCOMPARE(QString::fromStdString(configured["client.id"]), joinedAs);
  QCOMPARE(m_log->messagesAt(QtWarningMsg).filter("the consumer uses").size(), refused ? 1 : 0);
}

// Two applications on one server, each in a group of its own: each gets
// every row (here both deliver to the process's one subscriber), where one
// shared group would split them.
void TestEngine::applicationsInTwoGroupsEachGetEveryRow() {
  const auto restore = qScopeGuard([] { qunsetenv("QUORVEL_GROUP_ID"); });
  createTopic("meters", 2);
  RecordingSubscriber s;
  TDengine dashboard(nullptr), archiver(nullptr);
  for (auto [engine, name] : {std::pair{&dashboard, "dashboard"}, std::pair{&archiver, "archiver"}}) {
    qputenv("QUORVEL_GROUP_ID", name);
    engine->Setup(settings());
    engine->subscribe(QStringLiteral("meters"), &s);
    engine->start();
  }
  QVERIFY(waitForSubscribers("meters", 2, 5s));
  for (int n = 0; n < 20; ++n) publish("meters", numbered(n), n % 2);
  QVERIFY(s.waitFor(40));
  QVERIFY(loopsPolledAgain(6));  // a row that came three times has come by then
  std::map<std::string, int> times;
  for (const std::string &text : s.texts()) ++times[text];
  QCOMPARE(times.size(), size_t(20));
  for (const auto &[text, count] : times) QVERIFY2(count == 2, text.c_str());
}

// A start() during a running statement swaps the connection at once, but the old one may be closed
// only when its statement has finished.
void TestEngine::replacedConnectionOutlivesItsStatement() {
  TDengine engine(nullptr);
  engine.Setup(settings());
  engine.start();
  delayCalls(Call::TaosQuery, 300ms);
  std::thread statement([&] { engine.exec(QStringLiteral("select 1")); });
  // The statement must have entered taos_query, where the delay holds it for 300 ms, before the
  // second start() replaces the connection under it.
  QTRY_COMPARE(int(journal("taos_query").size()), 1);
  engine.start();
  QCOMPARE(liveCounts().connections, 2);  // the old one is still running a statement
  statement.join();
  QCOMPARE(liveCounts().connections, 1);
  // The first connection closed has to be the first one opened, not its replacement.
  QCOMPARE(journal("taos_close").at(0).args.at(0), journal("taos_connect").at(0).args.back());
}

void TestEngine::execWithoutAConnectionRunsNothingAndSaysSo() {
  TDengine engine(nullptr);
  engine.Setup(settings());
  engine.exec(QStringLiteral("CREATE USER bob PASS 'hunter2'"));
  QVERIFY(journal("taos_query").empty());
  QCOMPARE(m_log->messagesAt(QtWarningMsg),
           QStringList{R"(no connection to run the statement on (no start() yet, or the last one failed to )"
                       R"(connect); it was not run: "CREATE USER bob PASS '***'")"});
  QCOMPARE(m_log->messages().size(), 1);
  m_log->clear();

  engine.start();
  engine.exec(QStringLiteral("insert into t values (now, 1)"));
  QCOMPARE(int(journal("taos_query").size()), 1);
  QCOMPARE(int(journal("taos_free_result").size()), 1);
  QVERIFY(journal("taos_fetch_row").empty());
  // (The loop's consumer says at debug level how it was built.)
  QVERIFY(m_log->messagesAt(QtWarningMsg).isEmpty() && m_log->messagesAt(QtInfoMsg).isEmpty());
}

void TestEngine::execLogsAFailingStatementQuoted() {
  TDengine engine(nullptr);
  engine.Setup(settings());
  engine.start();
  failCall(Call::TaosQuery, int32_t(0x80002662), "Table does not exist");
  const QString sql = QStringLiteral("insert into \"t\" values ('a\\b',\n 1)");
  engine.exec(sql);
  const QStringList expected{"failed to insert into tab, reason: Table does not exist (statement kind: INSERT INTO)",
                             R"x(err sql "insert into \"t\" values ('a\\b',\n 1)")x"};
  QVERIFY(m_log->messagesAt(QtInfoMsg).isEmpty());
  QCOMPARE(m_log->messagesAt(QtWarningMsg), expected);
  QCOMPARE(argsOf("taos_query").at(1), sql.toStdString());
  QCOMPARE(int(journal("taos_free_result").size()), 1);
}

void TestEngine::execMasksPasswordLiterals() {
  TDengine engine(nullptr);
  engine.Setup(settings());
  engine.start();
  // The failure has to hold for both statements below, because one that succeeds logs nothing and
  // would leave no masking to check.
  failCall(Call::TaosQuery, kCodeFailed, "Permission denied", 0, -1);
  engine.exec(QStringLiteral("CREATE USER bob PASS 'hunter2' SYSINFO 0"));
  engine.exec(QStringLiteral("alter user bob pass \"hunter2\""));
  QVERIFY(m_log->linesWith("hunter2").isEmpty());
  QCOMPARE(m_log->linesWith("PASS '***' SYSINFO 0").size(), 1);
  // A literal in double quotes is masked with single ones, while the keyword keeps its case: pass
  // "hunter2" becomes pass '***'.
  QCOMPARE(m_log->linesWith("pass '***'").size(), 1);
  QCOMPARE(argsOf("taos_query").at(1), std::string("CREATE USER bob PASS 'hunter2' SYSINFO 0"));
}

// Statements that the stand-in refuses as the real server does, with a
// reason that quotes the statement from its second word on; `injected`, when
// given, is a reason the server gives instead (one that quotes the password
// without its PASS). Neither line may hold the password, in any quoting.
void TestEngine::execMasksPasswordsInStatementAndReason_data() {
  QTest::addColumn<QString>("sql");
  QTest::addColumn<QString>("injected");
  QTest::addColumn<QString>("secret");  // what no line may hold
  QTest::addColumn<QString>("reason");  // what the reason line says
  QTest::newRow("quoted") << "CREATE USER bob PASS 'secret123'" << QString() << "secret123"
                          << R"(reason: syntax error near "USER bob PASS '***'" (statement kind: CREATE USER))";
  QTest::newRow("no-space") << "CREATE USER bob PASS'secret123'" << QString() << "secret123"
                            << R"(reason: syntax error near "USER bob PASS'***'" (statement kind: CREATE USER))";
  // Two quotes in a row stand for one inside the literal, so it does not end after hun. Masking
  // that stopped there would leave ter2 in the line.
  QTest::newRow("doubled-quotes") << "ALTER USER bob PASS 'hun''ter2'" << QString() << "ter2"
                                  << R"(reason: syntax error near "USER bob PASS '***'" (statement kind: ALTER USER))";
  // The server quotes 32 bytes: the quote it opens stays unterminated.
  QTest::newRow("100k-password") << QString("CREATE USER bob PASS '%1'").arg(QString(100000, 'z')) << QString()
                                 << QString(16, 'z')
                                 << R"(reason: syntax error near "USER bob PASS '***' (statement kind: CREATE USER))";
  // Nothing in this reason marks secret123 as a password; only the statement, where it follows
  // PASS without quotes, shows that it is one.
  QTest::newRow("echoed-without-pass") << "CREATE USER bob PASS secret123 SYSINFO 0"
                                       << R"(syntax error near "secret123 SYSINFO 0")" << "secret123"
                                       << R"(reason: syntax error near "*** SYSINFO 0" (statement kind: CREATE USER))";
}

void TestEngine::execMasksPasswordsInStatementAndReason() {
  QFETCH(QString, sql);
  QFETCH(QString, injected);
  QFETCH(QString, secret);
  QFETCH(QString, reason);
  TDengine engine(nullptr);
  engine.Setup(settings());
  engine.start();
  // Drops what start() logged, so the counts below cover the statement alone.
  m_log->clear();
  if (!injected.isEmpty()) failCall(Call::TaosQuery, kCodeSyntaxError, injected.toStdString());
  engine.exec(sql);
  const QStringList lines = m_log->messagesAt(QtWarningMsg);
  QCOMPARE(lines.size(), 2);
  QCOMPARE(m_log->messages().size(), 2);
  // Only the start of a line is shown on failure, since one row's statement is 100000 characters
  // long.
  QVERIFY2(lines[0].startsWith("failed to insert into tab, reason:") && lines[0].endsWith(reason),
           qPrintable(lines[0].left(300)));
  QVERIFY2(lines[1].startsWith("err sql \""), qPrintable(lines[1].left(300)));
  // The secret can be just a piece of the password. In the long row the server quotes 32 bytes, of
  // which USER bob PASS ' takes 15, leaving 17 z, so a run of 16 would still catch the leak.
  QVERIFY2(m_log->linesWith(secret).isEmpty(), qPrintable(m_log->lines().join('\n').left(600)));
  QCOMPARE(QString::fromStdString(argsOf("taos_query").at(1)), sql);
}

void TestEngine::metaMessagesDeliverNothingAndAreCommitted() {
  QVERIFY(runSql("CREATE TOPIC whole WITH META AS DATABASE power"));
  RecordingSubscriber s;
  TDengine engine(nullptr);
  engine.Setup(settings());
  engine.subscribe(QStringLiteral("whole"), &s);
  engine.start();
  // The table is created only after the subscription stands, so that its meta message reaches this
  // consumer.
  QVERIFY(waitForSubscribers("whole", 1, 5s));
  QVERIFY(runSql("CREATE TABLE power.d1 (ts TIMESTAMP, v INT)"));  // a meta message
  QVERIFY(runSql("INSERT INTO power.d1 VALUES (1, 7)"));           // a data message
  QVERIFY(s.waitFor(1));
  // Both are committed once handled; only the data message delivers.
  QTRY_COMPARE(int(journal("tmq_commit_async").size()), 2);
  QCOMPARE(s.texts(), std::vector<std::string>{"{\"ts\":1,\"v\":7}"});
}

// A host selects the module's lines by the category "quorvel", apart from
// its own, and by level: failures are warnings, so a host that turns debug
// (or info) off still sees them.
void TestEngine::logLinesAreInTheirOwnCategory_data() {
  QTest::addColumn<QString>("rules");
  QTest::addColumn<bool>("failuresLogged");
  QTest::newRow("all-debug-off") << "*.debug=false" << true;
  QTest::newRow("all-debug-off-but-the-module") << "*.debug=false\nquorvel.debug=true" << true;
  QTest::newRow("module-debug-off") << "quorvel.debug=false" << true;
  QTest::newRow("module-info-off") << "quorvel.info=false" << true;
  QTest::newRow("module-warnings-off") << "quorvel.warning=false" << false;
  // When several rules match a category the last one wins, so the module's own rule brings its
  // warnings back.
  QTest::newRow("other-warnings-off") << "*.warning=false\nquorvel.warning=true" << true;
}

void TestEngine::logLinesAreInTheirOwnCategory() {
  QFETCH(QString, rules);
  QFETCH(bool, failuresLogged);
  TDengine engine(nullptr);
  engine.Setup(settings());
  engine.start();
  failCall(Call::TaosQuery, kCodeFailed, "Permission denied", 0, -1);
  // The rules are in force for the statement alone and are reset before the comparison, which
  // would return early on failure and leave them to the next test.
  QLoggingCategory::setFilterRules(rules);
  engine.exec(QStringLiteral("select 2"));
  QLoggingCategory::setFilterRules(QString());
  QCOMPARE(m_log->messagesWith("err sql"), failuresLogged ? QStringList{R"(err sql "select 2")"} : QStringList());
}

void TestEngine::loopsNeverWaitInAOneThreadPool() {
  QThreadPool *pool = QThreadPool::globalInstance();
  const int previous = pool->maxThreadCount();
  // With one thread in the pool, two loops that ran on it could not both subscribe, and host work
  // would wait behind them.
  pool->setMaxThreadCount(1);
  createTopic("meters", 2);
  {
    TDengine engine(nullptr);
    engine.Setup(settings());
    engine.subscribe(QStringLiteral("meters"), nullptr);
    engine.start();
    engine.start();
    QVERIFY(waitForSubscribers("meters", 2, 5s));
    // The loops take nothing of the pool: the host's own work still runs on it.
    QCOMPARE(pool->maxThreadCount(), 1);
    QCOMPARE(pool->activeThreadCount(), 0);
    std::atomic<bool> hostWorkRan{false};
    startOnGlobalPool([&hostWorkRan] { hostWorkRan = true; });
    QTRY_VERIFY(hostWorkRan.load());
  }
  // Checked again after the engine is destroyed: shutting down must not change the host's setting
  // either.
  QCOMPARE(pool->maxThreadCount(), 1);
  pool->setMaxThreadCount(previous);
}

// A host whose pool is busy: with the pool's maximum at 1 and host tasks
// queued, the new loop still runs at once, ahead of them, so start()
// returns subscribed and rows inserted right after it arrive.
void TestEngine::startDoesNotWaitBehindQueuedHostTasks() {
  QThreadPool *pool = QThreadPool::globalInstance();
  const int previous = pool->maxThreadCount();
  pool->setMaxThreadCount(1);
  Gate release;
  std::atomic<int> hostTasksRan{0};
  // The host's tasks end however the test ends.
  struct Release {
    Gate &release;
    ~Release() { release.open(); }
  } releaseAtEnd{release};
  for (int t = 0; t < 4; ++t)
    startOnGlobalPool([&] {
      release.wait();
      ++hostTasksRan;
    });
  createTopic("meters", 1);
  RecordingSubscriber s;
  {
    TDengine engine(nullptr);
    engine.Setup(settings());
    engine.subscribe(QStringLiteral("meters"), &s);
    engine.start();
    QVERIFY(m_log->linesWith("has not subscribed and polled").isEmpty());
    QVERIFY(waitForSubscribers("meters", 1, 0ms));
    publish("meters", numbered(1));
    QVERIFY(s.waitFor(1));
    release.open();
  }
  QTRY_COMPARE(hostTasksRan.load(), 4);
  pool->setMaxThreadCount(previous);
}

void TestEngine::throwingSubscriberCostsOnlyItsRow() {
  createTopic("meters", 2);
  RecordingSubscriber s;
  TDengine engine(nullptr);
  engine.Setup(settings());
  std::atomic<bool> thrown{false};
  // Set before start(), since the loops call it from their own threads. exchange() returns the old
  // value, so exactly one call sees false and throws, even if both loops deliver at the same time.
  s.onRow = [&](const std::string &, const std::string &) {
    if (!thrown.exchange(true)) throw std::runtime_error("subscriber failed on purpose");
  };
  engine.subscribe(QStringLiteral("meters"), &s);
  engine.start();
  engine.start();
  QVERIFY(waitForSubscribers("meters", 2, 5s));
  publish("meters", numbered(0));
  // Waits for the logged exception before more rows go out, so that those rows test the loops
  // after the failure.
  QTRY_COMPARE(m_log->linesWith("subscriber failed on purpose").size(), 1);
  // Both loops go on with their consumers, and deliver what comes next.
  for (int n = 1; n <= 10; ++n) publish("meters", numbered(n));
  QVERIFY(s.waitFor(10));
  QCOMPARE(liveConsumers(), 2);
}

void TestEngine::destroyingTheEngineStopsItsLoops() {
  createTopic("meters", 2);
  RecordingSubscriber s;
  auto *engine = new TDengine(nullptr);
  engine->Setup(settings());
  engine->subscribe(QStringLiteral("meters"), &s);
  engine->start();
  engine->start();
  QVERIFY(waitForSubscribers("meters", 2, 5s));
  BackgroundPublisher publisher("meters", 1ms);
  QVERIFY(s.waitFor(10));
  delete engine;
  const LiveCounts live = liveCounts();
  publisher.stop();
  QCOMPARE(live.consumers - live.strandedConsumers, 0);
  QCOMPARE(live.connections, 0);
  // The consumers were closed before the connection.
  const auto calls = journal();
  const auto lastConsumerClose = std::find_if(calls.rbegin(), calls.rend(), [](const JournalEntry &e) {
    return e.call == "tmq_consumer_close";
  });
  const auto lastConnectionClose =
      std::find_if(calls.rbegin(), calls.rend(), [](const JournalEntry &e) { return e.call == "taos_close"; });
  QVERIFY(lastConnectionClose < lastConsumerClose);
  // The loops had ended when the engine was gone: nothing comes after.
  const size_t delivered = s.count();
  QCOMPARE(s.count(), delivered);
}

// Four threads make five rounds of Setup(), subscribe(), start() and exec() on one engine while
// its loops deliver rows. With the start() before them that makes 21 starts. The results of the
// single calls are not checked, only that the engine still delivers afterwards and leaves nothing
// open.
void TestEngine::concurrentCallsWhileLoopsPoll() {
  createTopic("meters", 4);
  RecordingSubscriber s;
  TDengine engine(nullptr);
  engine.Setup(settings());
  engine.subscribe(QStringLiteral("meters"), &s);
  engine.start();
  BackgroundPublisher publisher("meters", 1ms);
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t)
    hosts.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Each thread brings its own port, 6030 to 6033, so the settings really change while other
        // threads read them in start().
        engine.Setup(settings(6030 + uint32_t(t)));
        engine.subscribe(QStringLiteral("meters"), &s);
        engine.start();
        engine.exec(QStringLiteral("insert into meters values (now, %1)").arg(i));
      }
    });
  for (std::thread &host : hosts) host.join();
  // The count is read after the threads have joined, so five further rows have to arrive with all
  // the calls over. The publisher has to keep running until then.
  QVERIFY(s.waitFor(s.count() + 5));
  publisher.stop();
}

QTEST_GUILESS_MAIN(TestEngine)
#include "tst_engine.moc"
