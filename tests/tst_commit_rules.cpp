// Commits never pass a row that no receiver has handled, in any generation
// of the client library: not where a commit stores the vgroup's current
// position (3.0) while a buffered receiver holds later rows, not while
// nothing is connected to the agent's sigEvent.
#include "GenerationRows.h"
#include "LogCapture.h"
#include "MetersEngineFixture.h"
#include "NumberedRows.h"
#include "Quorvel.h"
#include "QuorvelRowBuffer.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <thread>

using namespace standin;
using namespace std::chrono_literals;

namespace {

// The group that the module's consumers join, and the one vgroup of the
// topic the cases read.
const std::string kGroup = "cgrpName";
constexpr int32_t kVgroup = 2;

// Takes what waits in `buffer` (acknowledging what it took before) and
// adds the numbers to `seen`.
void takeInto(QuorvelRowBuffer &buffer, std::vector<int> &seen, int max = QuorvelRowBuffer::kDefaultCapacity) {
  for (const QuorvelRowBuffer::Row &row : buffer.take(max)) seen.push_back(numberOf(row.text));
}

// Publishes numbered rows one message each, from a thread of its own, a
// little apart, counting what it has published.
class SteadyPublisher {
 public:
  SteadyPublisher(std::string topic, int rows)
      : m_thread([this, topic = std::move(topic), rows] {
          for (int n = 0; n < rows && m_running; ++n) {
            standin::publish(topic, numbered(n));
            m_published = n + 1;
            std::this_thread::sleep_for(300us);
          }
        }) {}
  ~SteadyPublisher() { stop(); }
  void stop() {
    m_running = false;
    if (m_thread.joinable()) m_thread.join();
  }
  int published() const { return m_published.load(); }

 private:
  std::atomic<bool> m_running{true};
  std::atomic<int> m_published{0};
  std::thread m_thread;
};

}  // namespace

class TestCommitRules : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { m_log.emplace(); }
  void cleanupTestCase() { m_log.reset(); }
  void init() { startOnMetersTopic(*m_log); }
  void cleanup() { finishOnMetersTopic(); }

  void aCommitPassesNoRowABufferHolds_data();
  void aCommitPassesNoRowABufferHolds();
  void aStopWhileAPollIsOnItsWayPassesNoRow_data() { aSteadyStreamStillGetsCommitted_data(); }
  void aStopWhileAPollIsOnItsWayPassesNoRow();
  void aSteadyStreamStillGetsCommitted_data();
  void aSteadyStreamStillGetsCommitted();
  void aBufferDeletedAndMadeAgainLosesNoRow_data();
  void aBufferDeletedAndMadeAgainLosesNoRow();
  void rowsWithNoReceiverComeOnceOneIsConnected();

 private:
  std::optional<LogCapture> m_log;
};

void TestCommitRules::aCommitPassesNoRowABufferHolds_data() {
  addGenerationColumn();
  QTest::addColumn<bool>("handledCommitted");
  // A commit would store the vgroup's current position, past the held
  // rows: the handled messages wait until the later ones are handled.
  generationRow("3.0") << false;
  // A commit stores the message's end: the handled messages are committed.
  generationRow("3.2") << true;
  generationRow("3.3.2") << true;
  generationRow("3.3.5") << true;
  generationRow("newest") << true;
}

// Ten one-row messages wait in a buffered receiver; the host handles the
// first four. The group's committed offset never passes the fourth while
// the other six are held; once all are handled, it reaches the tenth.
void TestCommitRules::aCommitPassesNoRowABufferHolds() {
  QFETCH(bool, handledCommitted);
  QUORVEL_SKIP_OTHER_GENERATIONS();
  Quorvel agent;
  QuorvelRowBuffer buffer(&agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  // The group's place in the empty vgroup: where its versions begin.
  QTRY_VERIFY(committedOffset(kGroup, "meters", kVgroup).has_value());
  const int64_t base = *committedOffset(kGroup, "meters", kVgroup);
  publishNumbers("meters", 0, 10);
  QTRY_COMPARE(buffer.waiting(), 10);
  std::vector<int> seen;
  takeInto(buffer, seen, 4);
  QCOMPARE(seen, range(0, 4));
  buffer.acknowledge();
  if (handledCommitted) QVERIFY(waitForCommitted(kGroup, "meters", kVgroup, base + 4, 5s));
  // The loop has gone round several times since the rows were handled.
  QVERIFY(waitForPolls(kGroup, pollCount(kGroup) + 5, 5s));
  const int64_t committed = committedOffset(kGroup, "meters", kVgroup).value_or(-1);
  QVERIFY2(committed <= base + 4, qPrintable(QStringLiteral("committed %1, past the held rows from %2")
                                                   .arg(committed)
                                                   .arg(base + 4)));
  takeInto(buffer, seen);
  QCOMPARE(seen, range(0, 10));
  buffer.acknowledge();
  QVERIFY(waitForCommitted(kGroup, "meters", kVgroup, base + 10, 5s));
}

// A buffered receiver holds the rows of one message when the loops are
// asked to stop while a poll is on its way (the stand-in makes polls look
// a second late, so the stop comes first); the poll brings the vgroup's
// next message, which the stop leaves undelivered, and the host handles
// the held rows meanwhile. The commit of the handled message, as the loop
// retires its consumer, does not pass the undelivered one, which stores
// the vgroup's current position in 3.0: that message comes to the next
// loop. (The rows handled before may come again.)
void TestCommitRules::aStopWhileAPollIsOnItsWayPassesNoRow() {
  QUORVEL_SKIP_OTHER_GENERATIONS();
  Quorvel agent;
  QuorvelRowBuffer buffer(&agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 1);
  QTRY_COMPARE(buffer.waiting(), 1);
  delayCalls(Call::TmqConsumerPoll, 1000ms);
  // The poll under way ends, and the next, slowed down, has begun.
  QVERIFY(waitForPolls(kGroup, pollCount(kGroup) + 1, 5s));
  publishNumbers("meters", 1, 2);
  std::thread stopper([] { objTD.stopLoops(); });
  std::vector<int> seen;
  takeInto(buffer, seen);
  buffer.acknowledge();
  stopper.join();
  QCOMPARE(seen, range(0, 1));
  delayCalls(Call::TmqConsumerPoll, 0ms);
  objTD.start();
  QTRY_VERIFY_WITH_TIMEOUT((takeInto(buffer, seen), std::count(seen.begin(), seen.end(), 1) > 0), 10000);
  QCOMPARE(std::set<int>(seen.begin(), seen.end()), std::set<int>({0, 1}));
}

void TestCommitRules::aSteadyStreamStillGetsCommitted_data() {
  addGenerationColumn();
  generationRow("3.0");
  generationRow("3.2");
  generationRow("3.3.2");
  generationRow("3.3.5");
  generationRow("newest");
}

// Rows keep coming to a buffered receiver whose host takes them as they
// are announced, so some are always held. Where a commit would pass the
// held ones (3.0), the loop stops polling after 5 s without a commit until
// the host has handled what it holds: the group's offset moves on all the
// same, and no row is lost or passed unhandled.
void TestCommitRules::aSteadyStreamStillGetsCommitted() {
  QUORVEL_SKIP_OTHER_GENERATIONS();
  Quorvel agent;
  QuorvelRowBuffer buffer(&agent, 64);
  std::vector<int> seen;
  QObject::connect(&buffer, &QuorvelRowBuffer::rowsReady, &buffer, [&] { takeInto(buffer, seen); });
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  QTRY_VERIFY(committedOffset(kGroup, "meters", kVgroup).has_value());
  const int64_t base = *committedOffset(kGroup, "meters", kVgroup);
  {
    SteadyPublisher publisher("meters", 1000000);
    QTRY_VERIFY_WITH_TIMEOUT(seen.size() > 500, 10000);
    // A commit past the start comes within the 5 s bound and a little.
    QTRY_VERIFY_WITH_TIMEOUT(committedOffset(kGroup, "meters", kVgroup).value_or(base) > base + 100, 15000);
    const int64_t committed = *committedOffset(kGroup, "meters", kVgroup);
    // Every committed row has been taken by the host.
    QVERIFY2(committed - base <= int64_t(seen.size()),
             qPrintable(QStringLiteral("committed %1 rows, %2 taken").arg(committed - base).arg(seen.size())));
  }
  std::vector<int> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  QCOMPARE(sorted, range(0, int(sorted.size())));
}

void TestCommitRules::aBufferDeletedAndMadeAgainLosesNoRow_data() {
  QTest::addColumn<bool>("gap");
  QTest::newRow("at-once") << false;
  QTest::newRow("after-a-gap") << true;
}

// A GUI host deletes its only buffered receiver while rows flow and makes a
// new one, at once or after a gap in which 1,000 rows are published. Every
// numbered row of the 3,000 comes to one of the two buffers: none is
// committed while nothing receives it.
void TestCommitRules::aBufferDeletedAndMadeAgainLosesNoRow() {
  QFETCH(bool, gap);
  constexpr int kRows = 3000;
  enableJournal(false);
  setLogLimit(100000);  // the log keeps every row: none may age out meanwhile
  Quorvel agent;
  auto buffer = std::make_unique<QuorvelRowBuffer>(&agent, 256);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  std::vector<int> seen;
  SteadyPublisher publisher("meters", kRows);
  QTRY_VERIFY_WITH_TIMEOUT((takeInto(*buffer, seen), seen.size() >= size_t(kRows / 3)), 20000);
  buffer.reset();
  if (gap) {
    const int published = publisher.published();
    QTRY_VERIFY_WITH_TIMEOUT(publisher.published() >= std::min(kRows, published + 1000), 20000);
  }
  buffer = std::make_unique<QuorvelRowBuffer>(&agent, 256);
  const auto allSeen = [&] {
    takeInto(*buffer, seen);
    return std::set<int>(seen.begin(), seen.end()).size() == size_t(kRows);
  };
  // Taken as a host takes them, until every row has come or the deadline
  // passes (so that a loss is counted, not only seen).
  QDeadlineTimer deadline(30000);
  while (!allSeen() && !deadline.hasExpired()) QTest::qWait(20);
  publisher.stop();
  const size_t distinct = std::set<int>(seen.begin(), seen.end()).size();
  qInfo("%zu of %d numbered rows came (%zu deliveries)", distinct, kRows, seen.size());
  QCOMPARE(int(distinct), kRows);
  enableJournal(true);
}

// Rows that come while the agent's sigEvent has no receiver are neither
// delivered nor committed: once a receiver is connected, they come.
void TestCommitRules::rowsWithNoReceiverComeOnceOneIsConnected() {
  Quorvel agent;
  std::vector<int> seen;
  std::mutex lock;
  const auto receive = [&](const std::string &, const std::string &text) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(numberOf(text));
  };
  QMetaObject::Connection first = QObject::connect(&agent, &Quorvel::sigEvent, &agent, receive, Qt::DirectConnection);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 5);
  const auto numbers = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return seen;
  };
  QTRY_COMPARE(numbers(), range(0, 5));
  QObject::disconnect(first);
  const uint64_t commits = commitCount(kGroup);
  publishNumbers("meters", 5, 10);
  QTRY_VERIFY(!m_log->messagesWith("nothing is connected to the agent's sigEvent").isEmpty());
  QCOMPARE(commitCount(kGroup), commits);
  QObject::connect(&agent, &Quorvel::sigEvent, &agent, receive, Qt::DirectConnection);
  QTRY_COMPARE_WITH_TIMEOUT(numbers(), range(0, 10), 10000);
}

QTEST_GUILESS_MAIN(TestCommitRules)
#include "tst_commit_rules.moc"
