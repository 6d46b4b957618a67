// Faults a host meets over months, through the agent: a server that is
// away at the first start, a consumer or subscription that is refused,
// polls and statements that fail while loops run, receivers that throw or
// block. Each time the module says so in its log, keeps the host alive, and
// once the fault is gone delivers every row published after it, in order.
#include "AgentReceiver.h"
#include "ChildProcess.h"
#include "LiveHandles.h"
#include "LogCapture.h"
#include "MetersEngineFixture.h"
#include "LoopEvents.h"
#include "OwnedHandles.h"
#include "Quorvel.h"
#include "Settings.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QtTest>

#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

using namespace standin;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(standin::Call)
Q_DECLARE_METATYPE(std::set<int>)

namespace {
// Before 3.3.3 the server recovers a consumer that it lost at its next
// heartbeat (its poll blocks meanwhile, shortened here to 500 ms): nothing
// is replaced, and the rows come all the same.
bool serverRecoversLostConsumers() {
  const ClientGeneration generation = clientGeneration();
  return generation == ClientGeneration::V3_0 || generation == ClientGeneration::V3_2 ||
         generation == ClientGeneration::V3_3_2;
}
}  // namespace

class TestFaults : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    m_log.emplace();
    freshThreadForEveryLoop();
  }
  void cleanupTestCase() { m_log.reset(); }
  void init() { startOnMetersTopic(*m_log); }
  void cleanup() { finishOnMetersTopic(); }

  void aFailedStartRecoversAtTheNext_data();
  void aFailedStartRecoversAtTheNext();
  void failingPollsLoseNothing();
  void execFailingWhileLoopsRun();
  void aThrowingReceiverCostsOnlyItsRows_data();
  void aThrowingReceiverCostsOnlyItsRows();
  void blockedReceiverHoldsTheLoopAndLosesNothing();
  void rowsWhileNobodyListensComeToTheNextAgent();

  // What a real server does that a consumer has to survive.
  void rowsSurviveARebalance();
  void loopsJoinAndLeaveWhileRowsFlow();
  void aDroppedConsumerIsReplacedWithoutSpinning();
  void aConsumerGoneAgainAtOnceIsReplacedWithBackOff_data();
  void aConsumerGoneAgainAtOnceIsReplacedWithBackOff();
  void consumersThatCannotBeFreedAreCountedNotMultiplied();
  void aTopicCreatedLaterIsSubscribedOnceItExists();
  void anUnknownNameDoesNotHoldBackTheOthers();
  void aTopicCreatedAfterSubscribeIsReadFromItsStart();
  void rowsInsertedRightAfterSubscribeArrive_data();
  void rowsInsertedRightAfterSubscribeArrive();
  void aNonDefaultPortReachesTheConsumer();
  void aSlowOrFailingCloseKeepsShutdownBounded_data();
  void aSlowOrFailingCloseKeepsShutdownBounded();
  void aSlowOrFailingCloseKeepsExitBounded_data();
  void aSlowOrFailingCloseKeepsExitBounded();
  void stopLoopsFromADirectReceiverReturnsAndEndsItsLoop_data();
  void stopLoopsFromADirectReceiverReturnsAndEndsItsLoop();

 private:
  std::optional<LogCapture> m_log;
};

void TestFaults::aFailedStartRecoversAtTheNext_data() {
  QTest::addColumn<Call>("call");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("logged");
  // Whether the loop ends at the fault (or keeps trying while it lasts).
  QTest::addColumn<bool>("loopEnds");
  QTest::newRow("server-unreachable") << Call::TaosConnect << int(kCodeConnectionRefused) << "td conn err." << true;
  QTest::newRow("consumer-refused") << Call::TmqConsumerNew << int(kCodeFailed) << "no consumer could be built"
                                    << true;
  // The line says why, from the thread's error where the library's buffer does not.
  QTest::newRow("consumer-login-refused") << Call::TmqConsumerNew << int(kCodeAuthFailure)
                                          << "no consumer could be built for host \"localhost\" user \"root\" - Authentication failure"
                                          << true;
  // (A refusal for a topic that exists is no "Topic not exist": the loop
  // would learn that the topic exists and subscribe again at once.)
  QTest::newRow("subscription-refused") << Call::TmqSubscribe << int(kCodeConnectionRefused)
                                        << "Failed to tmq_subscribe():  Unable to establish connection" << false;
}

void TestFaults::aFailedStartRecoversAtTheNext() {
  QFETCH(Call, call);
  QFETCH(int, code);
  QFETCH(QString, logged);
  QFETCH(bool, loopEnds);
  failCall(call, code, "", 0, loopEnds ? 1 : -1);
  Quorvel agent;
  AgentReceiver receiver(agent);
  QVERIFY(agent.Subscribe({"meters"}));
  QTRY_COMPARE(m_log->linesWith(logged).size(), 1);
  publishNumbers("meters", 0, 10);
  if (loopEnds) {
    // No consumer is left that could bring the rows.
    QTRY_COMPARE(liveConsumers(), 0);
  } else {
    // The loop tries again after the rows, and is still refused.
    const size_t attempts = journal("tmq_subscribe").size();
    QTRY_VERIFY_WITH_TIMEOUT(journal("tmq_subscribe").size() > attempts, 10000);
    clearFailures();
  }
  QCOMPARE(receiver.count(), size_t(0));

  // The host starts again once the fault is gone. The group has never
  // committed: it starts at "latest" (where a generation starts elsewhere,
  // the generation matrix has it).
  // A loop that kept trying is subscribed beside the new one: the group
  // has shared its vgroup out before the rows come.
  objTD.start();
  QVERIFY(waitForSubscribers("meters", loopEnds ? 1 : 2, 5s));
  publishNumbers("meters", 10, 30);
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(20), 5000);
  QCOMPARE(receiver.numbers(), range(10, 30));
}

void TestFaults::failingPollsLoseNothing() {
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  // The next 6 polls fail; the loop backs off after each (100 ms doubling
  // to 2 s), and rows published meanwhile wait for the first poll that works.
  failCall(Call::TmqConsumerPoll, kCodeFailed, "", 0, 6);
  publishNumbers("meters", 0, 50);
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(50), 15000);
  QCOMPARE(receiver.numbers(), range(0, 50));
  // The polls did fail, all 6 of them; the log says so once, and once that
  // polling works again.
  const auto polls = journal("tmq_consumer_poll");
  QCOMPARE(std::count_if(polls.begin(), polls.end(), [](const JournalEntry &poll) { return poll.args.back() == "failed"; }),
           6L);
  QCOMPARE(m_log->messagesWith("polling failed").size(), 1);
  QCOMPARE(m_log->messagesWith("polling works again after 6 failed polls").size(), 1);
}

void TestFaults::execFailingWhileLoopsRun() {
  QVERIFY(runSql("CREATE TABLE power.t (ts TIMESTAMP, v INT)"));
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    for (int n = 0; publishing; ++n) {
      publish("meters", numbered(n));
      std::this_thread::sleep_for(200us);  // a steady flow of rows while statements fail
    }
  });
  QTRY_VERIFY_WITH_TIMEOUT(receiver.count() > 0, 5000);
  failCall(Call::TaosQuery, kCodeConnectionRefused, "Unable to establish connection", 0, 3);
  for (int i = 0; i < 5; ++i) objTD.exec(QStringLiteral("INSERT INTO t VALUES (NOW + %1a, %1)").arg(i));
  // Rows go on arriving after the failed statements.
  const size_t arrived = receiver.count();
  QTRY_VERIFY_WITH_TIMEOUT(receiver.count() > arrived + 10, 5000);
  publishing = false;
  publisher.join();
  // Three failed, each logged with its reason and statement; two went in.
  QCOMPARE(m_log->linesWith("reason: Unable to establish connection").size(), 3);
  QCOMPARE(m_log->linesWith("err sql").size(), 3);
  OwnedConnection taos(taos_connect("localhost", "root", rootPassword().c_str(), "power", 0));
  OwnedResult stored(taos_query(taos.get(), "SELECT v FROM t"));
  int rows = 0;
  while (taos_fetch_row(stored.get())) ++rows;
  QCOMPARE(rows, 2);
}

void TestFaults::aThrowingReceiverCostsOnlyItsRows_data() {
  QTest::addColumn<std::set<int>>("throwing");
  QTest::addColumn<int>("runs");  // runs of rows in a row that throw: one line each
  QTest::newRow("one-row") << std::set<int>{3} << 1;
  QTest::newRow("the-first-row") << std::set<int>{0} << 1;
  QTest::newRow("a-run-of-rows") << std::set<int>{3, 4, 5, 6} << 1;
  QTest::newRow("two-runs") << std::set<int>{2, 7, 8} << 2;
}

void TestFaults::aThrowingReceiverCostsOnlyItsRows() {
  QFETCH(std::set<int>, throwing);
  QFETCH(int, runs);
  Quorvel agent;
  AgentReceiver receiver(agent);
  receiver.onRow = [&](const std::string &, const std::string &msg) {
    if (throwing.count(numberOf(msg))) throw std::runtime_error("receiver failed on purpose");
  };
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 10);
  std::vector<int> expected;
  for (int n = 0; n < 10; ++n)
    if (!throwing.count(n)) expected.push_back(n);
  QTRY_COMPARE(receiver.numbers(), expected);
  QCOMPARE(m_log->messagesWith("a receiver threw on a row of topic meters").size(), runs);
  QCOMPARE(m_log->linesWith("receiver failed on purpose").size(), runs);

  // The loop goes on, and the thrown rows were committed with their
  // messages: a new loop of the group brings none of them again.
  publishNumbers("meters", 10, 12);
  expected.insert(expected.end(), {10, 11});
  QTRY_COMPARE(receiver.numbers(), expected);
  receiver.onRow = nullptr;
  objTD.stopLoops();
  objTD.start();
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 12, 13);
  expected.push_back(12);
  QTRY_COMPARE(receiver.numbers(), expected);
  QCOMPARE(liveConsumers(), 1);
}

void TestFaults::blockedReceiverHoldsTheLoopAndLosesNothing() {
  Quorvel agent;
  AgentReceiver receiver(agent);
  std::atomic<bool> blocked{false};
  Gate unblock;
  receiver.onRow = [&](const std::string &, const std::string &msg) {
    if (numberOf(msg) == 5) {
      blocked = true;
      unblock.wait();
    }
  };
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 50);
  QTRY_VERIFY(blocked.load());
  // While the receiver blocks, the loop waits for it: it polls no more, and
  // no row comes after 5.
  const uint64_t polls = pollCount();
  QCOMPARE(receiver.count(), size_t(5));
  QCOMPARE(pollCount(), polls);
  unblock.open();
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(50), 5000);
  QCOMPARE(receiver.numbers(), range(0, 50));
}

// The only agent goes (the registry's subscriber becomes null) while its
// loop polls; rows inserted meanwhile are not committed for nobody: a new
// agent gets every one of them.
void TestFaults::rowsWhileNobodyListensComeToTheNextAgent() {
  {
    Quorvel agent;
    AgentReceiver receiver(agent);
    agent.Subscribe({"meters"});
    QVERIFY(waitForSubscribers("meters", 1, 5s));
    publishNumbers("meters", 0, 10);
    QTRY_COMPARE(receiver.count(), size_t(10));
  }
  publishNumbers("meters", 10, 1010);
  QTRY_COMPARE(m_log->messagesWith("rows arrived while no subscriber is registered").size(), 1);
  Quorvel next;
  AgentReceiver receiver(next);
  next.Subscribe({"meters"});
  const auto distinct = [&receiver] {
    const std::vector<int> numbers = receiver.numbers();
    return std::set<int>(numbers.begin(), numbers.end());
  };
  QTRY_VERIFY_WITH_TIMEOUT(distinct().size() >= 1000, 10000);
  const std::set<int> numbers = distinct();
  for (int n = 10; n < 1010; ++n) QVERIFY2(numbers.count(n), qPrintable(QStringLiteral("row %1 is missing").arg(n)));
}

void TestFaults::rowsSurviveARebalance() {
  standin::dropAllTopics();
  createTopic("meters", 2);
  Quorvel agent;
  AgentReceiver receiver(agent);
  // The first row holds the loop until a second loop has joined the group.
  Gate release;
  receiver.onRow = [&](const std::string &, const std::string &) { release.wait(); };
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  for (int n = 0; n < 40; ++n) publish("meters", numbered(n), n % 2);
  QTRY_VERIFY(receiver.count() == 0 && subscriberCount("meters") == 1);
  objTD.start();  // a second consumer of the group takes a vgroup over
  QVERIFY(waitForSubscribers("meters", 2, 5s));
  release.open();
  // Every row at least once: the rows of the vgroup that moved come from
  // the group's commit on, and some may come twice.
  const auto distinct = [&] {
    const std::vector<int> numbers = receiver.numbers();
    return std::set<int>(numbers.begin(), numbers.end());
  };
  QTRY_COMPARE_WITH_TIMEOUT(distinct().size(), size_t(40), 5000);
  qInfo("%zu rows delivered for 40 published", receiver.count());
}

// Loops join the group and all leave and come back while numbered rows flow
// over four vgroups: every row arrives at least once.
void TestFaults::loopsJoinAndLeaveWhileRowsFlow() {
  standin::dropAllTopics();
  createTopic("meters", 4);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  constexpr int kRows = 2000;
  std::thread publisher([] {
    for (int n = 0; n < kRows; ++n) {
      publish("meters", numbered(n), n % 4);
      if (n % 20 == 0) std::this_thread::sleep_for(2ms);  // rows keep flowing while loops come and go
    }
  });
  for (int round = 0; round < 6; ++round) {
    if (round % 3 == 2) {
      objTD.stopLoops();  // every loop leaves; their consumers close
      objTD.start();
    } else {
      objTD.start();  // one more joins
    }
    QVERIFY(loopsPolledAgain(2));  // the loops read on before the next change
  }
  publisher.join();
  const auto distinct = [&] {
    const std::vector<int> numbers = receiver.numbers();
    return std::set<int>(numbers.begin(), numbers.end()).size();
  };
  QTRY_COMPARE_WITH_TIMEOUT(distinct(), size_t(kRows), 10000);
  qInfo("%zu rows delivered for %d published: %zu more than once", receiver.count(), kRows,
        receiver.count() - size_t(kRows));
}

void TestFaults::aDroppedConsumerIsReplacedWithoutSpinning() {
  enableJournal(false);  // a spinning loop would fill it
  setConsumerDefaults(100ms, 300s);
  setRecoveryTime(500ms);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  // The group has a place to resume from: rows delivered and committed,
  // each message's rows then that message.
  const uint64_t commits = commitCount(moduleGroup());
  publishNumbers("meters", 0, 5);
  QTRY_COMPARE(receiver.count(), size_t(5));
  QVERIFY(waitForCommits(moduleGroup(), commits + 5, 5s));
  const long failedAtStart = pollCounts().failed;
  serverOutage(300ms);  // outlasts the session: the server drops the consumer
  QTRY_VERIFY_WITH_TIMEOUT(pollCounts().failed > failedAtStart, 5000);  // the loop hears of it
  const long failedBefore = pollCounts().failed;
  QTest::qWait(300);  // how many polls fail in a given time is what this checks
  const long failedPolls = pollCounts().failed - failedBefore;
  QVERIFY2(failedPolls < 30, qPrintable(QStringLiteral("%1 failed polls in 300 ms").arg(failedPolls)));
  // The log says it once, not for every poll.
  QVERIFY(m_log->messagesWith("polling failed").size() <= 2);
  // Rows published now wait for the group. The newest library says that
  // the consumer is gone, 3.3.3 to 3.3.5 only in its assignment, which the
  // loop asks within a few seconds; the new consumer resumes where the
  // group committed, before these rows. Earlier servers recover it.
  publishNumbers("meters", 5, 15);
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(15), 15000);
  QCOMPARE(m_log->messagesWith("the consumer is replaced by a new one").size(), serverRecoversLostConsumers() ? 0 : 1);
}

void TestFaults::aConsumerGoneAgainAtOnceIsReplacedWithBackOff_data() {
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("text");
  QTest::newRow("consumer-not-exist") << int(0x800003E6) << "Consumer not exist";
  QTest::newRow("invalid-status") << int(0x80004017) << "Invalid status, please subscribe topic first";
}

// Every poll of every consumer fails at once, saying that the consumer is
// gone: each replacement waits longer than the last, up to its bound, so
// the loop builds a few consumers a second and fails one poll per wait.
void TestFaults::aConsumerGoneAgainAtOnceIsReplacedWithBackOff() {
  QFETCH(int, code);
  QFETCH(QString, text);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  failCall(Call::TmqConsumerPoll, code, text.toStdString(), 0, -1);
  // How many consumers a back-off builds in a given time is what this
  // checks: it waits for its bound, then counts for 2 s.
  QTest::qWait(1000);
  const size_t buildsBefore = journal("tmq_consumer_new").size();
  const long failedBefore = pollCounts().failed;
  QTest::qWait(2000);
  const size_t builds = journal("tmq_consumer_new").size() - buildsBefore;
  const long failedPolls = pollCounts().failed - failedBefore;
  qInfo("%zu consumers built and %ld polls failed in 2 s", builds, failedPolls);
  QVERIFY2(builds <= 4, qPrintable(QStringLiteral("%1 consumers built in 2 s").arg(builds)));
  QVERIFY2(failedPolls <= long(builds) + 2, qPrintable(QStringLiteral("%1 failed polls in 2 s").arg(failedPolls)));
  clearFailures();
  QVERIFY(waitForSubscribers("meters", 1, 10s));
  publishNumbers("meters", 0, 10);
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(10), 5000);
}

// The server drops the consumer again and again. Where closing a dropped
// consumer fails or frees nothing (every generation frees nothing of it),
// each replacement leaves at most that one consumer behind, the module says
// so once, and rows keep coming.
void TestFaults::consumersThatCannotBeFreedAreCountedNotMultiplied() {
  setConsumerDefaults(100ms, 300s);
  setRecoveryTime(500ms);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  const int strandedBefore = liveCounts().strandedConsumers;  // left by earlier tests
  constexpr int kDrops = 3;
  for (int drop = 0; drop < kDrops; ++drop) {
    QVERIFY(waitForSubscribers("meters", 1, 10s));
    const uint64_t commits = commitCount(moduleGroup());
    publishNumbers("meters", drop * 10, drop * 10 + 5);
    QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(drop * 10 + 5), 15000);
    QVERIFY(waitForCommits(moduleGroup(), commits + 5, 5s));  // each message once its rows are delivered
    const long failedAtStart = pollCounts().failed;
    serverOutage(300ms);  // outlasts the session: the server drops the consumer
    QTRY_VERIFY_WITH_TIMEOUT(pollCounts().failed > failedAtStart, 5000);  // the loop hears of it
    publishNumbers("meters", drop * 10 + 5, drop * 10 + 10);
    if (!serverRecoversLostConsumers())
      QTRY_COMPARE_WITH_TIMEOUT(m_log->messagesWith("the consumer is replaced by a new one").size(), drop + 1, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(drop * 10 + 10), 15000);
  }
  const int stranded = liveCounts().strandedConsumers - strandedBefore;
  qInfo("%d consumers left to the client library after %d replacements", stranded, kDrops);
  QVERIFY(stranded <= kDrops);
  QVERIFY(m_log->messagesWith("the consumer could not be closed").size() <= 1);
}

void TestFaults::aTopicCreatedLaterIsSubscribedOnceItExists() {
  enableJournal(false);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"later"});
  QTRY_COMPARE(m_log->messagesWith("Failed to tmq_subscribe()").size(), 1);
  const long failedBefore = pollCounts().failed;
  QTest::qWait(300);  // how many polls fail in a given time is what this checks
  const long failedPolls = pollCounts().failed - failedBefore;
  QVERIFY2(failedPolls < 30, qPrintable(QStringLiteral("%1 failed polls in 300 ms").arg(failedPolls)));
  createTopic("later", 1);
  // Once the loop has subscribed, what is published arrives. (What came
  // before is not part of a new group's subscription: it starts at "latest".)
  QVERIFY(waitForSubscribers("later", 1, 5s));
  QTRY_COMPARE(m_log->messagesWith("the subscription succeeded after").size(), 1);
  publishNumbers("later", 0, 10);
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(10), 3000);
  // The polls of an idle loop are no failures. (An older library leaves
  // the failed subscriptions' "Topic not exist" in the loop's thread.)
  QVERIFY(loopsPolledAgain(3));
  QVERIFY2(m_log->messagesWith("polling failed").isEmpty(), qPrintable(m_log->messagesWith("polling failed").join('\n')));
}

// A typo beside a good topic: the good one is subscribed and delivers, also
// after an outage that replaces the consumer; the missing name is said once.
void TestFaults::anUnknownNameDoesNotHoldBackTheOthers() {
  setConsumerDefaults(100ms, 300s);
  setRecoveryTime(500ms);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"typo_topic", "meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 10);
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(10), 5000);
  serverOutage(300ms);  // outlasts the session: the server drops the consumer
  if (!serverRecoversLostConsumers())
    QTRY_COMPARE_WITH_TIMEOUT(m_log->messagesWith("the consumer is replaced by a new one").size(), 1, 5000);
  QVERIFY(waitForSubscribers("meters", 1, 10s));
  publishNumbers("meters", 10, 1000);
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(1000), 10000);
  QCOMPARE(m_log->messagesWith("the topic typo_topic does not exist").size(), 1);
  QCOMPARE(m_log->messagesWith("Failed to tmq_subscribe():  Topic not exist").size(), 1);
  // A lost consumer that was replaced takes 2 s to close in 3.2 and 3.3.2.
  QTRY_COMPARE_WITH_TIMEOUT(liveConsumers(), 1, 5000);
}

// A topic created after Subscribe returned, and a row inserted into it at
// once, before the loop has found the topic: the row arrives all the same.
void TestFaults::aTopicCreatedAfterSubscribeIsReadFromItsStart() {
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"late_t"});
  QTRY_COMPARE(m_log->messagesWith("Failed to tmq_subscribe()").size(), 1);
  createTopic("late_t", 2);
  publishNumbers("late_t", 1, 2);
  QVERIFY(waitForSubscribers("late_t", 1, 10s));
  publishNumbers("late_t", 2, 3);
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(2), 5000);
  QVERIFY(loopsPolledAgain(3));  // a row that came twice has come by then
  QCOMPARE(receiver.count(), size_t(2));
}

void TestFaults::rowsInsertedRightAfterSubscribeArrive_data() {
  QTest::addColumn<int>("consumerDelayMs");
  QTest::newRow("server-at-once") << 0;
  QTest::newRow("server-takes-its-time") << 200;
}

// Subscribe returns once the new consumer has subscribed and polled: rows
// inserted right after it all arrive.
void TestFaults::rowsInsertedRightAfterSubscribeArrive() {
  QFETCH(int, consumerDelayMs);
  delayCalls(Call::TmqConsumerNew, std::chrono::milliseconds(consumerDelayMs));
  QVERIFY(runSql("CREATE TABLE power.t (ts TIMESTAMP, n INT)"));
  QVERIFY(runSql("CREATE TOPIC inserted AS SELECT n FROM power.t"));
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"inserted"});
  for (int n = 0; n < 1000; ++n) objTD.exec(QStringLiteral("INSERT INTO t VALUES (%1, %1)").arg(1000000 + n));
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(1000), 10000);
  std::vector<int> numbers = receiver.numbers();
  std::sort(numbers.begin(), numbers.end());
  QCOMPARE(numbers, range(1000000, 1001000));
}

void TestFaults::aNonDefaultPortReachesTheConsumer() {
  setServerPort(6041);
  tagSetup settings = localSettings();
  settings.port = 6041;
  objTD.Setup(settings);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QCOMPARE(m_log->messagesWith("td conn err.").size(), 0);  // the connection reaches the server
  QVERIFY(waitForSubscribers("meters", 1, 1s));             // and so does the consumer
  QVERIFY(m_log->messages().filter(QRegularExpression("^err ")).isEmpty());
  publishNumbers("meters", 0, 10);
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(10), 5000);
}

void TestFaults::aSlowOrFailingCloseKeepsShutdownBounded_data() {
  QTest::addColumn<bool>("failing");
  QTest::newRow("slow-close") << false;
  QTest::newRow("failing-close") << true;
}

// Destroying an engine waits for each loop's consumer to close for 1 s at
// most; a close that takes longer goes on in the background, one that fails
// is tried again. Either way nothing is left once the close is done.
void TestFaults::aSlowOrFailingCloseKeepsShutdownBounded() {
  QFETCH(bool, failing);
  auto *engine = new TDengine(nullptr);
  engine->Setup(localSettings());
  engine->subscribe(QStringLiteral("meters"), nullptr);
  engine->start();
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  if (failing)
    failCall(Call::TmqConsumerClose, kCodeConnectionRefused, "", 0, 2);
  else
    delayCalls(Call::TmqConsumerClose, 3s);
  QElapsedTimer timer;
  timer.start();
  delete engine;
  QVERIFY2(timer.elapsed() < 2800, qPrintable(QStringLiteral("%1 ms").arg(timer.elapsed())));
  QTRY_COMPARE_WITH_TIMEOUT(liveConsumers(), 0, 5000);
  QCOMPARE(m_log->messagesWith(failing ? "closing the consumer failed; trying again"
                                       : "closing the consumer takes longer than 1000 ms")
               .size(),
           1);
}

void TestFaults::aSlowOrFailingCloseKeepsExitBounded_data() {
  QTest::addColumn<QString>("close");
  QTest::newRow("slow-close") << "slow";
  QTest::newRow("failing-close") << "failing";
}

// A host that returns from main while its consumer is slow to close, or
// never closes, still ends soon and cleanly.
void TestFaults::aSlowOrFailingCloseKeepsExitBounded() {
  QFETCH(QString, close);
  QProcess host;
  // A consumer that never closes stays allocated at exit, on purpose.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":detect_leaks=0");
  host.setProcessEnvironment(environment);
  host.start(QStringLiteral(QUORVEL_EXIT_HOST), {close});
  QVERIFY(host.waitForStarted());
  QElapsedTimer timer;
  timer.start();
  QVERIFY(host.waitForFinished(20000));
  QCOMPARE(host.exitStatus(), QProcess::NormalExit);
  QCOMPARE(host.exitCode(), 0);
  qInfo("the host ended after %lld ms", static_cast<long long>(timer.elapsed()));
  const QByteArray output = host.readAllStandardError();
  QVERIFY2(!output.contains("Sanitizer"), output.constData());
}

// A receiver connected with Qt::DirectConnection runs on the poll thread;
// when it calls objTD.stopLoops(), that call must not wait for the loop it
// runs on. The host program checks what follows (the loop ends without
// delivering or committing the rest of its message, and a new Subscribe
// delivers that message again); a deadlock is killed at the deadline.
void TestFaults::stopLoopsFromADirectReceiverReturnsAndEndsItsLoop_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::newRow("stop-loops") << QStringList{};
  // The same path at the process's end: a receiver that calls exit().
  QTest::newRow("exit") << QStringList{QStringLiteral("exit")};
}

void TestFaults::stopLoopsFromADirectReceiverReturnsAndEndsItsLoop() {
  QFETCH(QStringList, arguments);
  // A consumer left open at exit stays allocated, on purpose.
  qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":detect_leaks=0");
  const ChildOutcome outcome = runChild(QStringLiteral(QUORVEL_STOP_IN_RECEIVER_HOST), arguments, 30000);
  QVERIFY2(outcome.succeeded(), qPrintable(outcome.describe()));
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
