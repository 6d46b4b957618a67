// When a consumer is alive and when it is gone, as each generation of the
// client library tells it: pauses, writes to other tables and fetch
// timeouts replace nobody; a dropped consumer is replaced where the library
// says so and waited for where the server recovers it; a "latest" start is
// committed where the vnode starts; rows that the server's log dropped are
// reported; a poll that blocks in recovery does not hold a stop up.
#include "AgentReceiver.h"
#include "GenerationRows.h"
#include "LiveHandles.h"
#include "LogCapture.h"
#include "LoopEvents.h"
#include "MetersEngineFixture.h"
#include "NumberedRows.h"
#include "OwnedHandles.h"
#include "Quorvel.h"
#include "RecordingSubscriber.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QtTest>

#include <algorithm>
#include <optional>
#include <set>

using namespace standin;
using namespace std::chrono_literals;

namespace {

// The group that the module's consumers join.
const std::string kGroup = "cgrpName";

std::set<int> distinct(const std::vector<int> &numbers) { return std::set<int>(numbers.begin(), numbers.end()); }

// What each generation of the client library does, one row per generation;
// every case of this suite takes the column it is about:
//  - fetchTimeouts: only the newest library's polls give up on a scan of
//    other tables' rows;
//  - replaced: a lost consumer is replaced where the library says it is
//    gone: 3.3.5 removes its topics, which its assignment tells
//    (0x80004009), the newest library's polls say "Consumer not exist";
//    before that the server recovers it at its next heartbeat;
//  - timesItComes, of a row written before Subscribe: 3.0's default start
//    is "earliest", and the first consumer reads it, once; from 3.2 the
//    start is "latest", the row is before the group's start and stays so;
//  - told, of rows that the log dropped: without tmq_committed (3.0) the
//    loop cannot tell where the group was;
//  - blocks: a lost consumer's polls block while the server recovers it.
void generationTable() {
  addGenerationColumn();
  QTest::addColumn<bool>("fetchTimeouts");
  QTest::addColumn<bool>("replaced");
  QTest::addColumn<int>("timesItComes");
  QTest::addColumn<bool>("told");
  QTest::addColumn<bool>("blocks");
  generationRow("3.0") << false << false << 1 << false << true;
  generationRow("3.2") << false << false << 0 << true << true;
  generationRow("3.3.2") << false << false << 0 << true << true;
  generationRow("3.3.5") << false << true << 0 << true << false;
  generationRow("newest") << true << true << 0 << true << false;
}

// Topic "pair" over two vgroups, where another member of the group has
// read and committed the first vgroup only (a row numbered 500), so that
// the module's first poll brings a message of the first vgroup before the
// second's vnode has answered.
bool commitFirstVgroupOfPair() {
  createTopic("pair", 2);
  tmq_conf_t *conf = tmq_conf_new();
  for (const auto &[key, value] : {std::pair<const char *, std::string>{"group.id", kGroup},
                                   {"td.connect.pass", rootPassword()},
                                   {"enable.auto.commit", "false"},
                                   {"auto.offset.reset", "earliest"}})
    if (tmq_conf_set(conf, key, value.c_str()) != TMQ_CONF_OK) return false;
  OwnedConsumer member(tmq_consumer_new(conf, nullptr, 0));
  tmq_conf_destroy(conf);
  if (!member) return false;
  tmq_list_t *list = tmq_list_new();
  tmq_list_append(list, "pair");
  const int32_t subscribed = tmq_subscribe(member.get(), list);
  tmq_list_destroy(list);
  if (subscribed != 0 || !publish("pair", numbered(500), 0)) return false;
  OwnedResult message;
  for (int poll = 0; poll < 100 && !message; ++poll) message.reset(tmq_consumer_poll(member.get(), 100));
  return message && tmq_commit_sync(member.get(), message.get()) == 0;
}

}  // namespace

class TestLiveness : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { m_log.emplace(); }
  void cleanupTestCase() { m_log.reset(); }
  void init() { startOnMetersTopic(*m_log); }
  void cleanup() { finishOnMetersTopic(); }

  void aPauseWithOtherTablesWrittenReplacesNobody_data() { generationTable(); }
  void aPauseWithOtherTablesWrittenReplacesNobody();
  void aLostConsumerIsReplacedOnlyWhereTheLibrarySaysItIsGone_data() { generationTable(); }
  void aLostConsumerIsReplacedOnlyWhereTheLibrarySaysItIsGone();
  void aRowBeforeSubscribeDoesNotComeWhenTheVgroupChangesHands_data() { generationTable(); }
  void aRowBeforeSubscribeDoesNotComeWhenTheVgroupChangesHands();
  void aStartIsNotCommittedBeforeTheVnodeAnswered_data() { generationTable(); }
  void aStartIsNotCommittedBeforeTheVnodeAnswered();
  void aConsumerLetGoBeforeAVnodeAnsweredLosesNoRowOfIt_data() { generationTable(); }
  void aConsumerLetGoBeforeAVnodeAnsweredLosesNoRowOfIt();
  void rowsTheLogDroppedAreReported_data() { generationTable(); }
  void rowsTheLogDroppedAreReported();
  void aPollBlockedInRecoveryDoesNotHoldUpAStop_data() { generationTable(); }
  void aPollBlockedInRecoveryDoesNotHoldUpAStop();

 private:
  std::optional<LogCapture> m_log;
};

// A burst, then a pause of about 8 s (80 polls) in which only other tables
// of the topic's vgroup are written: from 3.1 on the assignment's end stays
// above its position, which says nothing about rows waiting. The consumer
// is not replaced, nobody rebalances, no poll counts as failed, and the
// rows after the pause come.
void TestLiveness::aPauseWithOtherTablesWrittenReplacesNobody() {
  QFETCH(bool, fetchTimeouts);
  QUORVEL_SKIP_OTHER_GENERATIONS();
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 20);
  QTRY_COMPARE(receiver.numbers(), range(0, 20));
  const uint64_t rebalances = rebalanceCount(kGroup);
  const long failedBefore = pollCounts().failed;
  for (int step = 0; step < 8; ++step) {
    QVERIFY(writeOtherTables("test", 2, 5));
    QVERIFY(waitForPolls(kGroup, pollCount(kGroup) + 10, 10s));
  }
  publishNumbers("meters", 20, 30);
  QTRY_COMPARE(receiver.numbers(), range(0, 30));
  QCOMPARE(rebalanceCount(kGroup), rebalances);
  QVERIFY2(m_log->messagesWith("replaced").isEmpty(), qPrintable(m_log->messagesWith("replaced").join('\n')));
  QVERIFY2(m_log->messagesWith("polling failed").isEmpty(),
           qPrintable(m_log->messagesWith("polling failed").join('\n')));
  // The newest library's fetch timeouts happened, and were empty polls.
  QCOMPARE(pollCounts().failed > failedBefore, fetchTimeouts);
}

// An outage that outlasts the session: the server loses the consumer.
// Every row published after it comes, and the consumer is replaced only
// where the library says that it is gone.
void TestLiveness::aLostConsumerIsReplacedOnlyWhereTheLibrarySaysItIsGone() {
  QFETCH(bool, replaced);
  QUORVEL_SKIP_OTHER_GENERATIONS();
  setConsumerDefaults(100ms, 300s);
  setRecoveryTime(500ms);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 5);
  QTRY_COMPARE(receiver.numbers(), range(0, 5));
  serverOutage(300ms);
  QVERIFY(!waitForPolls(kGroup, pollCount(kGroup) + 1000, 400ms));  // the outage is over (its length is the point)
  publishNumbers("meters", 5, 15);
  QTRY_VERIFY_WITH_TIMEOUT(distinct(receiver.numbers()).size() == 15, 20000);
  QCOMPARE(distinct(receiver.numbers()), distinct(range(0, 15)));
  QCOMPARE(m_log->messagesWith("the consumer is replaced by a new one").isEmpty(), !replaced);
}

// A row is written just before Subscribe into a vgroup from which nothing
// is read before that vgroup changes hands (the loop is stopped and a new
// one takes it over at the group's committed place). The committed start
// is where the vnode began, not the server's answer one version before it:
// the row does not turn up at the hand-over; every row after it comes once.
void TestLiveness::aRowBeforeSubscribeDoesNotComeWhenTheVgroupChangesHands() {
  QFETCH(int, timesItComes);
  QUORVEL_SKIP_OTHER_GENERATIONS();
  createTopic("pair", 2);
  QVERIFY(publish("pair", numbered(1000), 0));
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"pair"});
  QVERIFY(waitForSubscribers("pair", 1, 5s));
  for (int n = 0; n < 5; ++n) QVERIFY(publish("pair", numbered(n), 1));
  QTRY_VERIFY(distinct(receiver.numbers()).count(4));
  // The group's place is committed in both vgroups.
  QTRY_VERIFY(committedOffset(kGroup, "pair", 2) && committedOffset(kGroup, "pair", 3));
  objTD.stopLoops();
  objTD.start();
  QVERIFY(waitForSubscribers("pair", 1, 5s));
  for (int n = 5; n < 10; ++n) QVERIFY(publish("pair", numbered(n), n % 2));
  QTRY_VERIFY(distinct(receiver.numbers()).count(9) && distinct(receiver.numbers()).count(8));
  std::vector<int> numbers = receiver.numbers();
  QCOMPARE(int(std::count(numbers.begin(), numbers.end(), 1000)), timesItComes);
  numbers.erase(std::remove(numbers.begin(), numbers.end(), 1000), numbers.end());
  std::sort(numbers.begin(), numbers.end());
  QCOMPARE(numbers, range(0, 10));
}

// A vgroup where the group has committed, with rows waiting past the
// commit, and one where it has not, with a row written just before
// Subscribe: the first poll brings a message of the first before the
// second's vnode has answered, when the library's position there is still
// the server's answer, one version early. That is not committed as the
// group's start: the row before Subscribe does not come (from 3.2, whose
// start is "latest"), and every row after it comes once.
void TestLiveness::aStartIsNotCommittedBeforeTheVnodeAnswered() {
  QFETCH(int, timesItComes);
  QUORVEL_SKIP_OTHER_GENERATIONS();
  QVERIFY(commitFirstVgroupOfPair());
  QVERIFY(publish("pair", numbered(1000), 1));
  for (int n = 0; n < 5; ++n) QVERIFY(publish("pair", numbered(n), 0));
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"pair"});
  QTRY_VERIFY(distinct(receiver.numbers()).count(4));
  QVERIFY(publish("pair", numbered(5), 1));
  QTRY_VERIFY(distinct(receiver.numbers()).count(5));
  QVERIFY(loopsPolledAgain(3));
  std::vector<int> numbers = receiver.numbers();
  QCOMPARE(int(std::count(numbers.begin(), numbers.end(), 1000)), timesItComes);
  numbers.erase(std::remove(numbers.begin(), numbers.end(), 1000), numbers.end());
  QCOMPARE(numbers, range(0, 6));
}

// The same start, but nothing is connected to the agent's sigEvent: the
// consumer is let go with the first vgroup's message, before the second's
// vnode has answered. A row written there after that comes once a
// subscriber of the host's own is registered. The row written before
// Subscribe may come with it (the group's start there is then the server's
// answer for a vgroup never polled), but no row after Subscribe is lost.
// (The subscriber is an EventSubInterface rather than a receiver connected
// to the running agent, whose connection ThreadSanitizer cannot follow.)
void TestLiveness::aConsumerLetGoBeforeAVnodeAnsweredLosesNoRowOfIt() {
  QUORVEL_SKIP_OTHER_GENERATIONS();
  QVERIFY(commitFirstVgroupOfPair());
  QVERIFY(publish("pair", numbered(1000), 1));
  for (int n = 0; n < 5; ++n) QVERIFY(publish("pair", numbered(n), 0));
  Quorvel agent;
  agent.Subscribe({"pair"});
  QTRY_VERIFY_WITH_TIMEOUT(
      !m_log->messagesWith("nothing is connected to the agent's sigEvent").isEmpty(), 10000);
  QVERIFY(publish("pair", numbered(5), 1));
  RecordingSubscriber subscriber;
  objTD.subscribe("pair", &subscriber);
  const auto numbers = [&subscriber] {
    std::set<int> numbers;
    for (const std::string &text : subscriber.texts()) numbers.insert(numberOf(text));
    numbers.erase(1000);
    return numbers;
  };
  QTRY_VERIFY_WITH_TIMEOUT(numbers().count(5), 10000);
  QCOMPARE(numbers(), distinct(range(0, 6)));
  objTD.stopLoops();  // before the subscriber goes
}

// The group stops while 1,200 one-row messages come into a vgroup whose
// log keeps 1,000 versions: the first 200 are gone before the group reads
// them. The loop that starts again says so once, with the count, and the
// 1,000 kept rows come.
void TestLiveness::rowsTheLogDroppedAreReported() {
  QFETCH(bool, told);
  QUORVEL_SKIP_OTHER_GENERATIONS();
  enableJournal(false);
  setLogLimit(1000);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 5);
  QTRY_COMPARE(receiver.numbers(), range(0, 5));
  QVERIFY(waitForCommitted(kGroup, "meters", 2, 5, 5s));  // versions 0 to 4 are handled
  objTD.stopLoops();
  publishNumbers("meters", 5, 1205);
  objTD.start();
  QTRY_VERIFY_WITH_TIMEOUT(receiver.count() >= 1005, 20000);
  const std::vector<int> numbers = receiver.numbers();
  QCOMPARE(std::vector<int>(numbers.begin() + 5, numbers.end()), range(205, 1205));
  const QStringList lines = m_log->messagesWith("before the group read them");
  enableJournal(true);
  if (!told) {
    QVERIFY(lines.isEmpty());
    return;
  }
  QCOMPARE(lines.size(), 1);
  QVERIFY2(lines[0].contains("dropped 200 versions"), qPrintable(lines[0]));
}

// The server loses the consumer and its next poll blocks in recovery for
// 12 s, longer than a stop waits. stopLoops returns within its bound all
// the same; the loop leaves once the library lets it go, delivering
// nothing more and leaving no consumer behind. (How long the stop takes is
// what this case is about.)
void TestLiveness::aPollBlockedInRecoveryDoesNotHoldUpAStop() {
  QFETCH(bool, blocks);
  QUORVEL_SKIP_OTHER_GENERATIONS();
  if (!blocks) QSKIP("this generation's polls do not block in recovery");
  setConsumerDefaults(100ms, 300s);
  setRecoveryTime(12s);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 3);
  QTRY_COMPARE(receiver.numbers(), range(0, 3));
  serverOutage(300ms);
  QVERIFY(!waitForPolls(kGroup, pollCount(kGroup) + 1000, 400ms));  // the outage is over (its length is the point)
  // The polls stop returning: the loop is inside one that blocks.
  QVERIFY(!waitForPolls(kGroup, pollCount(kGroup) + 2, 1500ms));
  QElapsedTimer timer;
  timer.start();
  objTD.stopLoops();
  const qint64 took = timer.elapsed();
  QVERIFY2(took < 5000, qPrintable(QStringLiteral("stopLoops took %1 ms").arg(took)));
  QCOMPARE(m_log->messagesWith("poll loops have not left within").size(), 1);
  publishNumbers("meters", 3, 6);
  QTRY_COMPARE_WITH_TIMEOUT(liveConsumers(), 0, 20000);
  QCOMPARE(receiver.numbers(), range(0, 3));
}

QTEST_GUILESS_MAIN(TestLiveness)
#include "tst_liveness.moc"
