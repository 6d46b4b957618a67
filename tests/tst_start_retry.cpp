// A host that starts before its database server: the agent's Subscribe
// cannot connect, says so with where it tried, and the engine keeps trying
// in the background until the server answers; then the rows come, with no
// second Subscribe. A stop, the engine's end and a later start end those
// attempts within their bounds. Also the log lines that go with it: a
// subscriber that takes over from another, and a missing topic name
// reported once, escaped and cut, however many loops find it missing.
#include "AgentReceiver.h"
#include "BackgroundPublisher.h"
#include "LoopEvents.h"
#include "LiveHandles.h"
#include "LogCapture.h"
#include "ModuleEngine.h"
#include "NumberedRows.h"
#include "Quorvel.h"
#include "RecordingSubscriber.h"
#include "Settings.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <optional>
#include <vector>

using namespace standin;
using namespace std::chrono_literals;

namespace {

// Where the server is not while it is "down": it answers only at its own
// port, so a login at this one fails as at a server not yet started.
constexpr uint16_t kLatePort = 6041;

tagSetup settingsAt(uint16_t port, std::string password = rootPassword()) {
  return tagSetup{port, "localhost", "root", std::move(password), "power"};
}

}  // namespace

class TestStartRetry : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    m_log.emplace();
    freshThreadForEveryLoop();
  }
  void cleanupTestCase() { m_log.reset(); }
  void init();
  void cleanup();

  void rowsArriveOnceTheServerAnswers_data();
  void rowsArriveOnceTheServerAnswers();
  void aLaterStartReplacesTheWaitingRetry();
  void attemptsBackOff();
  void aWaitingRetryEndsAtOnce_data();
  void aWaitingRetryEndsAtOnce();
  void aConnectUnderWayIsLetGoAtAStop();
  void aStopAsTheRetryHandsOverWaitsNoLongerThanForAnyLoop();
  void timeFromTheServerComingUpToTheFirstRow();
  void aSubscriberTakingOverIsLoggedOnce();
  void aMissingNameIsLoggedOnceEscapedAndCut_data();
  void aMissingNameIsLoggedOnceEscapedAndCut();

 private:
  std::optional<LogCapture> m_log;
};

void TestStartRetry::init() {
  objTD.stopLoops();
  standin::reset();
  setServerPort(0);
  QVERIFY(runSql("CREATE DATABASE power"));
  createTopic("meters", 2);
  m_log->clear();
}

void TestStartRetry::cleanup() {
  delayCalls(Call::TaosConnect, 0ms);
  delayCalls(Call::TmqSubscribe, 0ms);
  setServerPort(0);
  resetModuleEngine();
  QUORVEL_VERIFY_NOTHING_LIVE();
}

void TestStartRetry::rowsArriveOnceTheServerAnswers_data() {
  QTest::addColumn<QString>("fault");
  // The server is not up at the first start, and comes up later.
  QTest::newRow("server-comes-up") << "server-comes-up";
  // The host mends its settings; each attempt takes them as they are then.
  QTest::newRow("port-corrected") << "port-corrected";
  QTest::newRow("password-corrected") << "password-corrected";
}

void TestStartRetry::rowsArriveOnceTheServerAnswers() {
  QFETCH(QString, fault);
  const bool wrongPassword = fault == "password-corrected";
  const uint16_t port = wrongPassword ? serverPort() : kLatePort;
  const std::string wrongSecret = "Wrong_Hunter2";
  Quorvel agent;
  AgentReceiver receiver(agent);
  QVERIFY(agent.Connect(settingsAt(port, wrongPassword ? wrongSecret : rootPassword())));
  QVERIFY(agent.Subscribe({"meters"}));

  // One warning, with why and where; no connection, so exec runs nothing.
  const QStringList failed = m_log->messagesAt(QtWarningMsg).filter("td conn err.");
  QCOMPARE(failed.size(), 1);
  QVERIFY2(failed[0].contains(wrongPassword ? "Authentication failure" : "Unable to establish connection"),
           qPrintable(failed[0]));
  QVERIFY2(failed[0].contains(QString("host \"localhost\" port %1 user \"root\"").arg(port)), qPrintable(failed[0]));
  QCOMPARE(liveCounts().connections, 0);
  objTD.exec(QStringLiteral("SHOW DATABASES"));
  QVERIFY(journal("taos_query").empty());

  if (fault == "server-comes-up")
    setServerPort(kLatePort);
  else
    QVERIFY(agent.Connect(settingsAt(serverPort())));

  // The retry connects and launches the loop: rows published once its
  // consumer has subscribed all arrive, in order, once.
  QVERIFY(waitForSubscribers("meters", 1, 15s));
  publishNumbers("meters", 0, 20);
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(20), 5000);
  QCOMPARE(receiver.numbers(), range(0, 20));
  QCOMPARE(int(journal("tmq_consumer_new").size()), 1);
  const QStringList connected = m_log->messagesAt(QtInfoMsg).filter("connected to host");
  QCOMPARE(connected.size(), 1);
  QVERIFY2(connected[0].contains("failed attempts; the poll loop starts"), qPrintable(connected[0]));
  // The connection is the engine's now: exec uses it.
  objTD.exec(QStringLiteral("SHOW DATABASES"));
  QCOMPARE(int(journal("taos_query").size()), 1);
  // No password, wrong or right, in any line.
  QVERIFY(m_log->linesWith(QString::fromStdString(wrongSecret)).isEmpty());
  QVERIFY(m_log->linesWith(QString::fromStdString(rootPassword())).isEmpty());
}

// Each failed start begins its own retry in place of the one before: once
// the server answers, one connection and one loop result, not two.
void TestStartRetry::aLaterStartReplacesTheWaitingRetry() {
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Connect(settingsAt(kLatePort));
  agent.Subscribe({"meters"});
  objTD.start();
  QCOMPARE(m_log->messagesAt(QtWarningMsg).filter("td conn err.").size(), 2);
  setServerPort(kLatePort);
  QVERIFY(waitForSubscribers("meters", 1, 15s));
  publishNumbers("meters", 0, 10);
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(10), 5000);
  QCOMPARE(receiver.numbers(), range(0, 10));
  QCOMPARE(int(journal("tmq_consumer_new").size()), 1);
  QCOMPARE(liveCounts().connections, 1);
  QCOMPARE(m_log->messagesAt(QtInfoMsg).filter("connected to host").size(), 1);
}

// Time is what this tests: the attempts come about 1 s after the failed
// start, then about 2 s later (each at least four fifths of its step), and
// none in between: a server that stays away costs a few attempts a minute.
void TestStartRetry::attemptsBackOff() {
  RecordingSubscriber subscriber;
  objTD.Setup(settingsAt(kLatePort));
  objTD.subscribe(QStringLiteral("meters"), &subscriber);
  QElapsedTimer sinceStart;
  sinceStart.start();
  objTD.start();
  std::vector<qint64> attempts;  // the times of the attempts after the start's own
  size_t seen = 1;
  while (attempts.size() < 2 && sinceStart.elapsed() < 15000) {
    const size_t connects = journal("taos_connect").size();
    for (; seen < connects; ++seen) attempts.push_back(sinceStart.elapsed());
    QTest::qWait(5);
  }
  QCOMPARE(attempts.size(), size_t(2));
  const qint64 first = attempts[0], second = attempts[1] - attempts[0];
  qInfo("attempts %lld ms after the start, and %lld ms after that", static_cast<long long>(first),
        static_cast<long long>(second));
  QVERIFY2(first >= 800 && first < 5000, qPrintable(QString::number(first)));
  QVERIFY2(second >= 1600 && second < 6000, qPrintable(QString::number(second)));
  QCOMPARE(m_log->messagesAt(QtWarningMsg).filter("td conn err.").size(), 1);
  QTRY_COMPARE(m_log->messagesAt(QtDebugMsg).filter("connecting again failed").size(), 2);
}

void TestStartRetry::aWaitingRetryEndsAtOnce_data() {
  QTest::addColumn<QString>("end");
  QTest::newRow("stopLoops") << "stopLoops";
  QTest::newRow("engine-destroyed") << "engine-destroyed";
}

// Time is what this tests: the retry waits about 1 s before its first
// attempt, and a stop or the engine's end cuts that wait short, at once;
// no attempt follows, though the server answers by then.
void TestStartRetry::aWaitingRetryEndsAtOnce() {
  QFETCH(QString, end);
  RecordingSubscriber subscriber;
  std::optional<TDengine> local;
  TDengine *engine = &objTD;
  if (end == "engine-destroyed") engine = &local.emplace(nullptr);
  engine->Setup(settingsAt(kLatePort));
  engine->subscribe(QStringLiteral("meters"), &subscriber);
  engine->start();
  QCOMPARE(int(journal("taos_connect").size()), 1);

  QElapsedTimer timer;
  timer.start();
  if (local)
    local.reset();
  else
    engine->stopLoops();
  const qint64 took = timer.elapsed();
  QVERIFY2(took < 300, qPrintable(QString("ending the retry took %1 ms").arg(took)));

  setServerPort(kLatePort);
  QTest::qWait(int(2 * 1000));  // twice the first wait
  QCOMPARE(int(journal("taos_connect").size()), 1);
  QCOMPARE(liveCounts().connections, 0);
  QVERIFY(journal("tmq_consumer_new").empty());
}

// An attempt that is inside the client library when the loops are stopped
// (the server takes 2 s to answer it) is not waited for: the stop returns
// at once, and the connection that the attempt gets afterwards is closed,
// neither kept by the engine nor given a loop.
void TestStartRetry::aConnectUnderWayIsLetGoAtAStop() {
  RecordingSubscriber subscriber;
  objTD.Setup(settingsAt(kLatePort));
  objTD.subscribe(QStringLiteral("meters"), &subscriber);
  objTD.start();
  delayCalls(Call::TaosConnect, 2s);
  QTRY_VERIFY_WITH_TIMEOUT(!m_log->messagesAt(QtDebugMsg).filter("connecting again").isEmpty(), 5000);
  setServerPort(kLatePort);  // the attempt under way will connect

  QElapsedTimer timer;
  timer.start();
  objTD.stopLoops();
  const qint64 took = timer.elapsed();
  // Time is what this tests: far less than the 2 s the attempt takes.
  QVERIFY2(took < 1000, qPrintable(QString("stopLoops took %1 ms").arg(took)));

  // The attempt returns with a connection, and closes it.
  QTRY_COMPARE_WITH_TIMEOUT(int(journal("taos_connect").size()), 2, 10000);
  QVERIFY(journal("taos_connect").back().args.back() != "null");
  QTRY_COMPARE_WITH_TIMEOUT(liveCounts().connections, 0, 5000);
  QVERIFY(journal("tmq_consumer_new").empty());
  objTD.exec(QStringLiteral("SHOW DATABASES"));
  QVERIFY(journal("taos_query").empty());
}

// The retry has connected and launched the loop, whose subscription the
// server takes 8 s to answer: a stop then waits for that loop as for any
// loop the client library holds (3 s at most, then it is let go), not also
// for the loop's first poll, as the failed start would have waited.
void TestStartRetry::aStopAsTheRetryHandsOverWaitsNoLongerThanForAnyLoop() {
  RecordingSubscriber subscriber;
  objTD.Setup(settingsAt(kLatePort));
  objTD.subscribe(QStringLiteral("meters"), &subscriber);
  objTD.start();
  delayCalls(Call::TmqSubscribe, 8s);
  setServerPort(kLatePort);
  QTRY_VERIFY_WITH_TIMEOUT(!journal("tmq_subscribe").empty(), 10000);

  QElapsedTimer timer;
  timer.start();
  objTD.stopLoops();
  const qint64 took = timer.elapsed();
  // Time is what this tests: the stop's bound for a loop held in a call
  // (3 s), with room for a slow machine, and below the 8 s that the stop
  // took when it waited for the loop's first poll (5 s) besides.
  QVERIFY2(took < 6500, qPrintable(QString("stopLoops took %1 ms").arg(took)));
  // The loop that was let go leaves once its subscription returns.
  QTRY_COMPARE_WITH_TIMEOUT(liveConsumers(), 0, 15000);
}

// Not a check but a figure: how long after the server comes up the first
// row reaches the host, when it comes up right after the failed start (the
// first attempt comes after about 1 s; after a longer outage the attempts
// are up to 30 s apart). Rows flow all the time.
void TestStartRetry::timeFromTheServerComingUpToTheFirstRow() {
  Quorvel agent;
  AgentReceiver receiver(agent);
  QElapsedTimer sinceUp;
  std::atomic<qint64> firstRowAfter{-1};
  receiver.onRow = [&](const std::string &, const std::string &) {
    qint64 none = -1;
    firstRowAfter.compare_exchange_strong(none, sinceUp.elapsed());
  };
  agent.Connect(settingsAt(kLatePort));
  agent.Subscribe({"meters"});
  BackgroundPublisher publisher("meters", 1ms);
  sinceUp.start();
  setServerPort(kLatePort);
  QTRY_VERIFY_WITH_TIMEOUT(receiver.count() > 0, 15000);
  publisher.stop();
  qInfo("the first row arrived %lld ms after the server came up (generation %s)",
        static_cast<long long>(firstRowAfter.load()), generationName(clientGeneration()));
}

// Every Subscribe makes its agent the subscriber of every topic; one that
// takes the place of another says so once, not once per name.
void TestStartRetry::aSubscriberTakingOverIsLoggedOnce() {
  RecordingSubscriber first, second;
  const auto takeOvers = [this] { return m_log->messagesAt(QtInfoMsg).filter("a second subscriber takes").size(); };
  objTD.subscribe(QStringLiteral("a"), &first);
  objTD.subscribe(QStringLiteral("b"), &first);
  QCOMPARE(takeOvers(), 0);
  for (const char *name : {"a", "b", "c"}) objTD.subscribe(QString::fromLatin1(name), &second);
  QCOMPARE(takeOvers(), 1);
  objTD.subscribe(QStringLiteral("a"), &first);
  QCOMPARE(takeOvers(), 2);
}

void TestStartRetry::aMissingNameIsLoggedOnceEscapedAndCut_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("logged");
  QTest::newRow("plain") << "ghost" << "ghost";
  QTest::newRow("newline") << "gh\nquorvel: forged" << R"(gh\nquorvel: forged)";
  QTest::newRow("1-mib") << QString(1 << 20, 'g') << QString(1024, 'g') + " (cut to 1024 of 1048576 bytes)";
}

// Three loops find the name missing; the log says so once, on one line of
// bounded length.
void TestStartRetry::aMissingNameIsLoggedOnceEscapedAndCut() {
  QFETCH(QString, name);
  QFETCH(QString, logged);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Connect(localSettings());
  const std::string bytes = name.toStdString();
  for (int loops = 0; loops < 3; ++loops) agent.Subscribe({"meters", bytes});
  QVERIFY(waitForSubscribers("meters", 3, 15s));
  const QStringList missing = m_log->messagesWith("does not exist; the loop subscribes to the others");
  QCOMPARE(missing.size(), 1);
  QCOMPARE(missing[0], QString("the topic %1 does not exist; the loop subscribes to the others and looks for it again")
                           .arg(logged));
  for (const QString &line : m_log->lines()) {
    QVERIFY2(line.size() < 4096, qPrintable(line.left(200)));
    QVERIFY2(!line.contains('\n'), qPrintable(line.left(200)));
  }
  // The other topic's rows come all the same.
  publishNumbers("meters", 0, 5);
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(5), 5000);
}

QTEST_GUILESS_MAIN(TestStartRetry)
#include "tst_start_retry.moc"
