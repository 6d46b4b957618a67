// The status object as a host watches the module with it: the engine's and
// the loops' states and what brings each, the counters, the lag against the
// stand-in's log, and a signal that comes per change, not per row.
#include "AgentReceiver.h"
#include "LiveHandles.h"
#include "ModuleEngine.h"
#include "NumberedRows.h"
#include "Quorvel.h"
#include "QuorvelStatus.h"
#include "RecordingSubscriber.h"
#include "Settings.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

using namespace standin;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(QuorvelStatus::State)
Q_DECLARE_METATYPE(QuorvelStatus::LoopState)

namespace {

void resetEngine() {
  resetModuleEngine();
  standin::reset();
  runSql("CREATE DATABASE power");
  objTD.Setup(localSettings());
}

// The loop the last Subscribe launched: the board's last record.
QuorvelStatus::Loop lastLoop(const QuorvelStatus &status) {
  const QVector<QuorvelStatus::Loop> loops = status.loops();
  return loops.isEmpty() ? QuorvelStatus::Loop{} : loops.back();
}

QuorvelStatus::LoopState lastLoopState(const QuorvelStatus &status) {
  const QVector<QuorvelStatus::Loop> loops = status.loops();
  return loops.isEmpty() ? QuorvelStatus::LoopState::Stopped : loops.back().state;
}

// The lag of the last loop's first vgroup: -1 while it has none, -2 while unknown.
qint64 firstLag(const QuorvelStatus &status) {
  const QuorvelStatus::Loop loop = lastLoop(status);
  if (loop.vgroups.isEmpty()) return -1;
  return loop.vgroups.front().lag ? *loop.vgroups.front().lag : -2;
}

// What a host sees at each stateChanged(): the engine's state and the last
// loop's, and the thread it came on.
class StateLog : public QObject {
 public:
  explicit StateLog(QuorvelStatus &status) : m_status(status) {
    connect(&status, &QuorvelStatus::stateChanged, this, [this] {
      engineStates.push_back(m_status.state());
      loopStates.push_back(lastLoopState(m_status));
      threads.insert(QThread::currentThread());
    });
  }
  // The engine's state at the last stateChanged(), if one came.
  std::optional<QuorvelStatus::State> engineStateSeen() const {
    if (engineStates.empty()) return std::nullopt;
    return engineStates.back();
  }
  std::optional<QuorvelStatus::LoopState> loopStateSeen() const {
    if (loopStates.empty()) return std::nullopt;
    return loopStates.back();
  }
  bool sawLoop(QuorvelStatus::LoopState state) const {
    return std::find(loopStates.begin(), loopStates.end(), state) != loopStates.end();
  }

  std::vector<QuorvelStatus::State> engineStates;
  std::vector<QuorvelStatus::LoopState> loopStates;
  std::set<QThread *> threads;

 private:
  QuorvelStatus &m_status;
};

// Holds the receiver inside its first row until opened.
class Gate {
 public:
  void waitHere() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_arrived = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
  }
  bool arrived() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_arrived;
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_arrived = false;
  bool m_open = false;
};

QStringList keysOf(const QJsonObject &object) {
  QStringList keys = object.keys();
  keys.sort();
  return keys;
}

}  // namespace

class TestStatus : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    resetEngine();
    createTopic("meters", 2);
  }
  void cleanup() {
    resetEngine();
    QUORVEL_VERIFY_NOTHING_LIVE();
  }

  void aSubscribeBringsRunningAndConsuming();
  void aWrongPasswordShowsConnectingWithItsReason_data();
  void aWrongPasswordShowsConnectingWithItsReason();
  void eachFailedAttemptBringsItsReason();
  void aDroppedConsumerBacksOffAndIsReplaced();
  void aPauseLeavesTheLoopConsuming();
  void noSubscriberLeavesTheLoopWaitingForOne_data();
  void noSubscriberLeavesTheLoopWaitingForOne();
  void aMissingTopicBacksOffUntilItExists();
  void stoppingTheLoopsShowsThemStopped();
  void lagCountsTheVersionsNotYetRead_data();
  void lagCountsTheVersionsNotYetRead();
  void aNewStatusObjectShowsNoLagSampledBeforeIt();
  void rowsFlowWithoutASignalPerRow();
  void theSnapshotHoldsTheListedKeys();
};

void TestStatus::aSubscribeBringsRunningAndConsuming() {
  QuorvelStatus status;
  QCOMPARE(status.state(), QuorvelStatus::State::Stopped);
  StateLog log(status);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QTRY_COMPARE(status.state(), QuorvelStatus::State::Running);
  QVERIFY(status.reason().isEmpty());
  QTRY_COMPARE(lastLoopState(status), QuorvelStatus::LoopState::Consuming);
  QCOMPARE(lastLoop(status).topics, QStringList{"meters"});
  QTRY_VERIFY(log.engineStateSeen() == QuorvelStatus::State::Running);
  QTRY_VERIFY(log.sawLoop(QuorvelStatus::LoopState::Consuming));
  // Emitted on the host's thread, the one the status object lives on.
  QCOMPARE(log.threads, std::set<QThread *>{QThread::currentThread()});
}

void TestStatus::aWrongPasswordShowsConnectingWithItsReason_data() {
  QTest::addColumn<QString>("then");
  // With the right password set, the engine runs after the retry's next
  // attempt, after a start that replaces the retry, or after a stop that
  // ends it and a start.
  QTest::newRow("the-retry-connects") << "retry";
  QTest::newRow("the-next-start-connects") << "start";
  QTest::newRow("stopped-then-started") << "stop";
}

// A start that cannot log in: connecting, with the server's reason (masked
// as the log has it), while the engine tries again in the background.
void TestStatus::aWrongPasswordShowsConnectingWithItsReason() {
  QFETCH(QString, then);
  QuorvelStatus status;
  StateLog log(status);
  objTD.Setup(tagSetup{6030, "localhost", "root", "Wrong_Secret_1", "power"});
  Quorvel agent;
  agent.Subscribe({"meters"});
  QCOMPARE(status.state(), QuorvelStatus::State::Connecting);
  QVERIFY2(status.reason().contains("Authentication failure"), qPrintable(status.reason()));
  QVERIFY(!status.reason().contains("Wrong_Secret_1"));
  QVERIFY(!status.snapshotJson().contains("Wrong_Secret_1"));
  QTRY_VERIFY(log.engineStateSeen() == QuorvelStatus::State::Connecting);
  objTD.Setup(localSettings());
  if (then == "stop") {
    objTD.stopLoops();
    QCOMPARE(status.state(), QuorvelStatus::State::Stopped);
    QVERIFY(status.reason().isEmpty());
    QTRY_VERIFY(log.engineStateSeen() == QuorvelStatus::State::Stopped);
  }
  if (then != "retry") {
    agent.Subscribe({"meters"});
    QCOMPARE(status.state(), QuorvelStatus::State::Running);
  }
  // The retry's next attempt comes within its longest wait so far (2 s).
  QTRY_COMPARE_WITH_TIMEOUT(status.state(), QuorvelStatus::State::Running, 10000);
  QVERIFY(status.reason().isEmpty());
  QTRY_COMPARE(lastLoopState(status), QuorvelStatus::LoopState::Consuming);
  QTRY_VERIFY(log.engineStateSeen() == QuorvelStatus::State::Running);
}

// The retry's attempts each bring their reason: first no server answers
// at the port, then the server refuses the password, then it runs. The
// settings are read afresh at each attempt.
void TestStatus::eachFailedAttemptBringsItsReason() {
  QuorvelStatus status;
  objTD.Setup(tagSetup{6041, "localhost", "root", "Wrong_Secret_2", "power"});
  Quorvel agent;
  agent.Subscribe({"meters"});
  QCOMPARE(status.state(), QuorvelStatus::State::Connecting);
  QVERIFY2(status.reason().contains("Unable to establish connection"), qPrintable(status.reason()));
  objTD.Setup(tagSetup{6030, "localhost", "root", "Wrong_Secret_2", "power"});
  QTRY_VERIFY2_WITH_TIMEOUT(status.reason().contains("Authentication failure"), qPrintable(status.reason()), 10000);
  QCOMPARE(status.state(), QuorvelStatus::State::Connecting);
  QVERIFY(!status.snapshotJson().contains("Wrong_Secret_2"));
  objTD.Setup(localSettings());
  QTRY_COMPARE_WITH_TIMEOUT(status.state(), QuorvelStatus::State::Running, 10000);
  QVERIFY(status.reason().isEmpty());
}

// The server says the consumer is gone: the loop backs off with that
// reason, replaces its consumer and consumes again.
void TestStatus::aDroppedConsumerBacksOffAndIsReplaced() {
  QuorvelStatus status;
  StateLog log(status);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  QTRY_COMPARE(lastLoopState(status), QuorvelStatus::LoopState::Consuming);
  QCOMPARE(lastLoop(status).consumersReplaced, qint64(0));
  failCall(Call::TmqConsumerPoll, kCodeConsumerNotExist, "Consumer not exist", 0, -1);
  QTRY_VERIFY(log.sawLoop(QuorvelStatus::LoopState::BackingOff));
  QVERIFY2(lastLoop(status).lastReason.contains("Consumer not exist"), qPrintable(lastLoop(status).lastReason));
  QTRY_VERIFY(lastLoop(status).consumersReplaced >= 1);
  // The new consumer subscribes (the server takes its time to hand out vgroups).
  QTRY_VERIFY(log.sawLoop(QuorvelStatus::LoopState::Subscribing));
  clearFailures();
  QTRY_COMPARE(lastLoopState(status), QuorvelStatus::LoopState::Consuming);
  QVERIFY(waitForSubscribers("meters", 1, 10s));
  publishNumbers("meters", 0, 4);
  QTRY_COMPARE(receiver.count(), size_t(4));
  QCOMPARE(status.state(), QuorvelStatus::State::Running);
}

// Nothing written for a while: the loop goes on consuming, nothing changes
// and no consumer is replaced. The pause lasts twenty polls of the loop.
void TestStatus::aPauseLeavesTheLoopConsuming() {
  QuorvelStatus status;
  StateLog log(status);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 3);
  QTRY_COMPARE(receiver.count(), size_t(3));
  QTRY_COMPARE(lastLoopState(status), QuorvelStatus::LoopState::Consuming);
  // The change to consuming is told on this thread, queued, possibly after
  // the board already shows it: only the changes after it count.
  QTRY_VERIFY(log.loopStateSeen() == QuorvelStatus::LoopState::Consuming);
  QSignalSpy changes(&status, &QuorvelStatus::stateChanged);
  const long pollsBefore = pollCounts().polls;
  QTRY_VERIFY_WITH_TIMEOUT(pollCounts().polls >= pollsBefore + 20, 15000);
  QCOMPARE(lastLoopState(status), QuorvelStatus::LoopState::Consuming);
  QCOMPARE(lastLoop(status).consumersReplaced, qint64(0));
  QCOMPARE(changes.count(), 0);
  publishNumbers("meters", 3, 5);
  QTRY_COMPARE(receiver.count(), size_t(5));
}

void TestStatus::noSubscriberLeavesTheLoopWaitingForOne_data() {
  QTest::addColumn<bool>("agentStays");
  QTest::addColumn<QString>("reason");
  // The agent goes: no subscriber is registered.
  QTest::newRow("no-subscriber") << false << "no subscriber is registered";
  // The agent stays subscribed, but nothing is connected to its sigEvent.
  QTest::newRow("no-receiver") << true << "nothing is connected to the agent's sigEvent";
}

// Rows come while nobody takes them: the loop waits, saying for what; a
// subscriber (or a receiver) comes and the loop consumes again, the rows
// with it.
void TestStatus::noSubscriberLeavesTheLoopWaitingForOne() {
  QFETCH(bool, agentStays);
  QFETCH(QString, reason);
  QuorvelStatus status;
  StateLog log(status);
  auto agent = std::make_unique<Quorvel>();
  agent->Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  if (!agentStays) agent.reset();
  publishNumbers("meters", 0, 2);
  QTRY_COMPARE(lastLoopState(status), QuorvelStatus::LoopState::WaitingForSubscriber);
  QVERIFY2(lastLoop(status).lastReason.contains(reason), qPrintable(lastLoop(status).lastReason));
  QCOMPARE(status.state(), QuorvelStatus::State::Running);
  if (agentStays) {
    AgentReceiver receiver(*agent);
    QTRY_COMPARE(lastLoopState(status), QuorvelStatus::LoopState::Consuming);
    QTRY_COMPARE(receiver.count(), size_t(2));
    QVERIFY(log.sawLoop(QuorvelStatus::LoopState::WaitingForSubscriber));
    objTD.stopLoops();  // before the receiver goes
    return;
  }
  RecordingSubscriber subscriber;
  objTD.subscribe("meters", &subscriber);
  QTRY_COMPARE(lastLoopState(status), QuorvelStatus::LoopState::Consuming);
  QVERIFY(subscriber.waitFor(2));
  QVERIFY(log.sawLoop(QuorvelStatus::LoopState::WaitingForSubscriber));
  objTD.stopLoops();  // before the subscriber goes
}

// A topic that does not exist yet: the loop backs off with the server's
// reason until it does.
void TestStatus::aMissingTopicBacksOffUntilItExists() {
  QuorvelStatus status;
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"later"});
  QTRY_COMPARE(lastLoopState(status), QuorvelStatus::LoopState::BackingOff);
  QVERIFY2(lastLoop(status).lastReason.contains("Topic not exist"), qPrintable(lastLoop(status).lastReason));
  QVERIFY(lastLoop(status).nextTry > std::chrono::steady_clock::time_point{});
  createTopic("later", 1);
  QTRY_COMPARE_WITH_TIMEOUT(lastLoopState(status), QuorvelStatus::LoopState::Consuming, 10000);
  QCOMPARE(lastLoop(status).topics, QStringList{"later"});
}

void TestStatus::stoppingTheLoopsShowsThemStopped() {
  QuorvelStatus status;
  StateLog log(status);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  agent.Subscribe({"meters"});
  QTRY_COMPARE(status.loops().size(), 2);
  objTD.stopLoops();
  QCOMPARE(status.state(), QuorvelStatus::State::Stopped);
  for (const QuorvelStatus::Loop &loop : status.loops()) QCOMPARE(loop.state, QuorvelStatus::LoopState::Stopped);
  QTRY_VERIFY(log.engineStateSeen() == QuorvelStatus::State::Stopped);
  QVERIFY(log.loopStateSeen() == QuorvelStatus::LoopState::Stopped);
  // The next loop takes the place of those that ended.
  agent.Subscribe({"meters"});
  QTRY_COMPARE(status.loops().size(), 1);
}

void TestStatus::lagCountsTheVersionsNotYetRead_data() {
  QTest::addColumn<int>("written");
  QTest::addColumn<int>("lag");
  // Rows written while the loop is held inside the first one: the loop
  // then polls the first of them and samples, so the rest wait. Each row is
  // one write, one version of the vgroup's log.
  QTest::newRow("none-written") << 0 << 0;
  QTest::newRow("one-polled-none-waiting") << 1 << 0;
  QTest::newRow("nine-waiting") << 10 << 9;
}

// The lag is sampled once a status object watches: held inside its first
// row with `written` rows behind it, the loop samples as it polls next;
// once it has read them all, it reads 0 at a later sample.
void TestStatus::lagCountsTheVersionsNotYetRead() {
  QFETCH(int, written);
  QFETCH(int, lag);
  createTopic("lagged", 1);
  Gate gate;
  Quorvel agent;
  AgentReceiver receiver(agent);
  receiver.onRow = [&gate, first = true](const std::string &, const std::string &) mutable {
    if (first) gate.waitHere();
    first = false;
  };
  agent.Subscribe({"lagged"});
  QVERIFY(waitForSubscribers("lagged", 1, 5s));
  publishNumbers("lagged", 0, 1);
  QTRY_VERIFY(gate.arrived());
  publishNumbers("lagged", 1, 1 + written);
  auto status = std::make_unique<QuorvelStatus>();
  QCOMPARE(firstLag(*status), qint64(-1));  // nothing sampled while nobody watched
  gate.open();
  QTRY_VERIFY(firstLag(*status) != -1);
  QCOMPARE(firstLag(*status), qint64(lag));
  QCOMPARE(lastLoop(*status).vgroups.front().topic, QString("lagged"));
  QTRY_COMPARE(receiver.count(), size_t(1 + written));
  QTRY_COMPARE(firstLag(*status), qint64(0));
  // No status object, no sampling: the rows come as before.
  status.reset();
  publishNumbers("lagged", 1 + written, 3 + written);
  QTRY_COMPARE(receiver.count(), size_t(3 + written));
}

// The lag sampled while an earlier status object watched is no figure for
// a later one: rows have come since, unseen. Here the loop is held inside a
// row while five more wait; the last sample, taken before, said 0.
void TestStatus::aNewStatusObjectShowsNoLagSampledBeforeIt() {
  createTopic("lagged", 1);
  Gate gate;
  Quorvel agent;
  AgentReceiver receiver(agent);
  receiver.onRow = [&gate](const std::string &, const std::string &text) {
    if (text.find("\"n\":2") != std::string::npos) gate.waitHere();
  };
  const auto letGo = qScopeGuard([&gate] { gate.open(); });
  auto status = std::make_unique<QuorvelStatus>();
  agent.Subscribe({"lagged"});
  QVERIFY(waitForSubscribers("lagged", 1, 5s));
  publishNumbers("lagged", 0, 2);
  QTRY_COMPARE(receiver.count(), size_t(2));
  QTRY_COMPARE(firstLag(*status), qint64(0));
  status.reset();
  publishNumbers("lagged", 2, 3);
  QTRY_VERIFY(gate.arrived());
  publishNumbers("lagged", 3, 8);
  status = std::make_unique<QuorvelStatus>();
  QCOMPARE(firstLag(*status), qint64(-1));  // none sampled yet, rather than the earlier 0
  gate.open();
  QTRY_VERIFY(firstLag(*status) != -1);
  QTRY_COMPARE(receiver.count(), size_t(8));
  QTRY_COMPARE(firstLag(*status), qint64(0));
}

// A thousand rows go by: stateChanged() says that states changed, not that
// rows came; the counters count them.
void TestStatus::rowsFlowWithoutASignalPerRow() {
  QuorvelStatus status;
  QSignalSpy changes(&status, &QuorvelStatus::stateChanged);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  QTRY_COMPARE(lastLoopState(status), QuorvelStatus::LoopState::Consuming);
  publishNumbers("meters", 0, 1000);
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(1000), 20000);
  QTRY_COMPARE(lastLoop(status).rowsDelivered, qint64(1000));
  QTRY_COMPARE(lastLoop(status).messagesCommitted, qint64(1000));
  qInfo("%d stateChanged() for 1000 rows", changes.count());
  QVERIFY2(changes.count() <= 10, qPrintable(QString::number(changes.count())));
}

void TestStatus::theSnapshotHoldsTheListedKeys() {
  QuorvelStatus status;
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 2);
  QTRY_COMPARE(receiver.count(), size_t(2));
  QTRY_COMPARE(lastLoop(status).vgroups.size(), 2);
  const QJsonDocument document = QJsonDocument::fromJson(status.snapshotJson().toUtf8());
  QVERIFY(document.isObject());
  QVERIFY(!status.snapshotJson().contains('\n'));
  const QJsonObject snapshot = document.object();
  QCOMPARE(keysOf(snapshot), (QStringList{"loops", "reason", "state"}));
  QCOMPARE(snapshot["state"].toString(), QString("running"));
  const QJsonArray loops = snapshot["loops"].toArray();
  QCOMPARE(loops.size(), 1);
  const QJsonObject loop = loops[0].toObject();
  QCOMPARE(keysOf(loop), (QStringList{"consumersReplaced", "lastReason", "messagesCommitted", "rowsDelivered",
                                      "state", "topics", "versionsLostToRetention", "vgroups"}));
  QCOMPARE(loop["state"].toString(), QString("consuming"));
  QCOMPARE(loop["topics"].toArray(), QJsonArray{"meters"});
  QCOMPARE(loop["rowsDelivered"].toInt(), 2);
  const QJsonArray vgroups = loop["vgroups"].toArray();
  QCOMPARE(vgroups.size(), 2);
  for (const QJsonValue &vgroup : vgroups) {
    QCOMPARE(keysOf(vgroup.toObject()), (QStringList{"lag", "topic", "vgroup"}));
    QCOMPARE(vgroup["topic"].toString(), QString("meters"));
    QVERIFY(vgroup["lag"].isDouble() || vgroup["lag"].isNull());
  }
}

QTEST_GUILESS_MAIN(TestStatus)
#include "tst_status.moc"
