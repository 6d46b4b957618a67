// What the module does where the generations of the client library differ:
// idle polls, a pause while other tables are written, a consumer the server
// drops, a failed subscription, a rebalance, and a commit while a buffered
// receiver still holds rows; each plainly, with the loops stopped in its
// middle, and with the module unloaded in its middle (in a host program of
// its own, which may hang). The program runs as one CTest entry per
// generation (QUORVEL_STANDIN_CLIENT); the table gives, per generation, what
// each case is to show, and names the module's faults where it does not yet.
#include "AgentReceiver.h"
#include "ChildProcess.h"
#include "LiveHandles.h"
#include "LogCapture.h"
#include "LoopEvents.h"
#include "ModuleEngine.h"
#include "NumberedRows.h"
#include "Quorvel.h"
#include "QuorvelRowBuffer.h"
#include "Settings.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QtTest>

#include <memory>
#include <optional>
#include <set>
#include <thread>

using namespace standin;
using namespace std::chrono_literals;

namespace {

// What a case is to show in one generation: the checks the module fails
// there today, each with the fault it shows, and the case's own figure
// where the generations differ in it (a pause's length, the first row a
// new group reads).
struct Expected {
  QMap<QString, QString> faults;
  int figure = 0;
};

Expected meets(int figure = 0) { return Expected{{}, figure}; }
// A fault that a check shows in a generation, named in the QEXPECT_FAIL that
// marks it until the module is mended; none is known today.
[[maybe_unused]] Expected fails(QMap<QString, QString> faults, int figure = 0) {
  return Expected{std::move(faults), figure};
}

enum class Case { Idle, Pause, Drop, FailedSubscription, Rebalance, BufferedCommit };
enum class Middle { Nothing, Stop, Unload };

// The checks, by name.
const QString kNoFailure = QStringLiteral("no poll is taken for a failure");
const QString kKept = QStringLiteral("the consumer is kept");
const QString kDelivers = QStringLiteral("every row arrives, once");
const QString kAtLeastOnce = QStringLiteral("every row arrives");
const QString kComeAgain = QStringLiteral("rows the receiver held come again");
const QString kUnloads = QStringLiteral("the module unloads");


// The rows since the log was cleared that say the consumer was replaced.
int replacements(const LogCapture &log) { return log.messagesWith("the consumer is replaced by a new one").size(); }

std::set<int> distinct(const std::vector<int> &numbers) { return std::set<int>(numbers.begin(), numbers.end()); }

QString describe(const std::vector<int> &numbers) {
  QStringList texts;
  for (int n : numbers) texts.append(QString::number(n));
  return texts.join(' ');
}

// Writes a row into a table that no topic covers: the log of the database's
// vgroups moves on without a message for the topic.
bool writeOtherTable(int n) {
  return runSql("INSERT INTO power.other VALUES (" + std::to_string(1700000000000LL + n) + ", " + std::to_string(n) + ")");
}

// Waits until `condition` holds, at most `timeoutMs`: what came by then is
// the case's check, made after it.
template <typename Condition>
void awaitUpTo(Condition condition, int timeoutMs) {
  static_cast<void>(QTest::qWaitFor(condition, timeoutMs));
}

// Far longer than a case needs (a few seconds) on a slow machine.
constexpr int kUnloadDeadlineMs = 12000;

}  // namespace

Q_DECLARE_METATYPE(Expected)
Q_DECLARE_METATYPE(Case)
Q_DECLARE_METATYPE(Middle)

class TestGenerationMatrix : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase() { m_log.reset(); }
  void init();
  void cleanup();

  void eachCaseAsTheGenerationHasIt_data();
  void eachCaseAsTheGenerationHasIt();

 private:
  // Each case runs its steps (which must work in every generation) and
  // records its checks; the test then compares them with the table.
  void check(const QString &name, bool met, const QString &detail = {});
  void idle(Middle middle);
  void pause(Middle middle, int seconds);
  void drop(Middle middle);
  void failedSubscription(Middle middle, int firstRow);
  void rebalance(Middle middle);
  void bufferedCommit(Middle middle);
  void unloadInTheMiddleOf(const QString &mode);
  void restartLoops(const char *topic);

  std::optional<LogCapture> m_log;
  struct Check {
    QString name;
    bool met;
    QString detail;
  };
  std::vector<Check> m_checks;
};

void TestGenerationMatrix::initTestCase() {
  m_log.emplace();
  freshThreadForEveryLoop();
  qInfo("generation %s (%s)", generationName(clientGeneration()), taos_get_client_info());
}

void TestGenerationMatrix::init() {
  objTD.stopLoops();
  standin::reset();
  QVERIFY(runSql("CREATE DATABASE power"));
  QVERIFY(runSql("CREATE TABLE power.other (ts TIMESTAMP, v INT)"));
  createTopic("meters", 1, "power");
  objTD.Setup(localSettings());
  m_log->clear();
  m_checks.clear();
}

void TestGenerationMatrix::cleanup() {
  resetModuleEngine();
  QUORVEL_VERIFY_NOTHING_LIVE();
}

void TestGenerationMatrix::check(const QString &name, bool met, const QString &detail) {
  m_checks.push_back({name, met, detail});
}

// The loops stop and start again, as when a host stops them in the middle
// of what it does; the new loop has polled once it returns.
void TestGenerationMatrix::restartLoops(const char *topic) {
  objTD.stopLoops();
  objTD.start();
  QVERIFY(waitForSubscribers(topic, 1, 10s));
}

// Rows: the cases, plainly and with a stop or an unload in their middle.
// Columns: per generation, what the module shows (meets(), or the checks it
// fails with the fault named), and the case's figure where the generations
// differ in it.
void TestGenerationMatrix::eachCaseAsTheGenerationHasIt_data() {
  QTest::addColumn<Case>("what");
  QTest::addColumn<Middle>("middle");
  // One column per generation, named as QUORVEL_STANDIN_CLIENT names it.
  for (const ClientGeneration generation : clientGenerations())
    QTest::addColumn<Expected>(generationName(generation));


  // Polls that find nothing: no failure, no new consumer, and a row that
  // comes then arrives once. The loop that a stop brings resumes from the
  // group's commit, behind the versions of the database's other tables.
  QTest::newRow("idle") << Case::Idle << Middle::Nothing << meets() << meets() << meets() << meets() << meets();
  QTest::newRow("idle-stopped") << Case::Idle << Middle::Stop << meets() << meets() << meets() << meets()
                                << meets();
  QTest::newRow("idle-unloaded") << Case::Idle << Middle::Unload << meets() << meets() << meets() << meets()
                                 << meets();
  // A burst, then a pause in which only other tables are written (the
  // figure: its seconds), then rows again: the consumer is kept, no poll
  // is taken for a failure, and every row arrives once.
  QTest::newRow("pause") << Case::Pause << Middle::Nothing << meets(8) << meets(8)
                         << meets(8) << meets(8)
                         << meets(30);
  QTest::newRow("pause-stopped") << Case::Pause << Middle::Stop << meets(8) << meets(8)
                                 << meets(8) << meets(8)
                                 << meets(30);
  QTest::newRow("pause-unloaded") << Case::Pause << Middle::Unload << meets() << meets() << meets() << meets()
                                  << meets();
  // The server drops the consumer: the rows published after it arrive,
  // from a recovered consumer (up to 3.3.2) or a new one.
  QTest::newRow("drop") << Case::Drop << Middle::Nothing << meets() << meets() << meets() << meets()
                        << meets();
  QTest::newRow("drop-stopped") << Case::Drop << Middle::Stop << meets() << meets() << meets() << meets() << meets();
  QTest::newRow("drop-unloaded") << Case::Drop << Middle::Unload << meets() << meets() << meets()
                                 << meets() << meets();
  // The subscription is refused while rows come; the host starts again:
  // the rows since arrive, from where a new group starts (the figure: the
  // first row; 3.0 starts at "earliest", later ones at "latest"), and the
  // consumers are kept while they wait for more (not looked at when the
  // loops were stopped in the middle).
  QTest::newRow("failed-subscription") << Case::FailedSubscription << Middle::Nothing << meets(0)
                                       << meets(10) << meets(10)
                                       << meets(10) << meets(10);
  QTest::newRow("failed-subscription-stopped") << Case::FailedSubscription << Middle::Stop << meets(0) << meets(10)
                                               << meets(10) << meets(10) << meets(10);
  QTest::newRow("failed-subscription-unloaded") << Case::FailedSubscription << Middle::Unload << meets() << meets()
                                                << meets() << meets() << meets();
  // A second consumer of the group takes a vgroup over while rows wait:
  // every row arrives at least once, and nobody is replaced.
  for (const auto middle : {Middle::Nothing, Middle::Stop}) {
    const char *name[] = {"rebalance", "rebalance-stopped"};
    QTest::newRow(name[int(middle)]) << Case::Rebalance << middle << meets() << meets() << meets() << meets()
                                     << meets();
  }
  QTest::newRow("rebalance-unloaded") << Case::Rebalance << Middle::Unload << meets() << meets() << meets()
                                      << meets() << meets();
  // The host has handled the rows of one message while a buffered receiver
  // holds those of the next; the module commits the first. Whether the
  // host then ends or the loops stop, the held rows come again. Unloaded:
  // the loops stop while the commit's answer is on its way, which 3.2 and
  // 3.3.2 never give once the consumer is closed.
  QTest::newRow("buffered-commit") << Case::BufferedCommit << Middle::Nothing << meets() << meets()
                                   << meets() << meets() << meets();
  QTest::newRow("buffered-commit-stopped") << Case::BufferedCommit << Middle::Stop << meets()
                                           << meets() << meets() << meets() << meets();
  QTest::newRow("buffered-commit-unloaded") << Case::BufferedCommit << Middle::Unload << meets() << meets()
                                            << meets() << meets() << meets();
}

void TestGenerationMatrix::eachCaseAsTheGenerationHasIt() {
  QFETCH(Case, what);
  QFETCH(Middle, middle);
  // The column of the generation this run is.
  const Expected expected =
      *static_cast<const Expected *>(QTest::qData(generationName(clientGeneration()), qMetaTypeId<Expected>()));

  if (middle == Middle::Unload) {
#ifdef QUORVEL_NO_UNLOAD_CASES
    QSKIP("unloading is covered by the plain and AddressSanitizer runs");
#endif
    const char *modes[] = {"mid-idle", "mid-pause", "mid-drop", "mid-failed-subscription", "mid-rebalance",
                           "mid-buffered-commit"};
    unloadInTheMiddleOf(QString::fromLatin1(modes[int(what)]));
  } else {
    switch (what) {
      case Case::Idle: idle(middle); break;
      case Case::Pause: pause(middle, expected.figure); break;
      case Case::Drop: drop(middle); break;
      case Case::FailedSubscription: failedSubscription(middle, expected.figure); break;
      case Case::Rebalance: rebalance(middle); break;
      case Case::BufferedCommit: bufferedCommit(middle); break;
    }
  }
  if (QTest::currentTestFailed()) return;  // a step that every generation takes failed
  for (const Check &done : m_checks) {
    if (expected.faults.contains(done.name))
      QEXPECT_FAIL("", qPrintable(expected.faults.value(done.name)), Continue);
    QVERIFY2(done.met, qPrintable(done.name + (done.detail.isEmpty() ? QString() : ": " + done.detail)));
  }
  for (auto fault = expected.faults.cbegin(); fault != expected.faults.cend(); ++fault)
    QVERIFY2(std::any_of(m_checks.begin(), m_checks.end(), [&](const Check &done) { return done.name == fault.key(); }),
             qPrintable("the case has no check " + fault.key()));
}

void TestGenerationMatrix::idle(Middle middle) {
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 10s));
  QVERIFY(waitForPolls(std::string(), pollCount() + 20, 20s));
  if (middle == Middle::Stop) {
    restartLoops("meters");
    QVERIFY(waitForPolls(std::string(), pollCount() + 20, 20s));
  }
  check(kNoFailure, m_log->messagesWith("polling failed").isEmpty(), m_log->messagesWith("polling failed").join('\n'));
  check(kKept, replacements(*m_log) == 0);
  publishNumbers("meters", 0, 10);
  awaitUpTo([&] { return receiver.count() >= 10; }, 10000);
  QVERIFY(loopsPolledAgain(3));  // a row that came twice has come by then
  check(kDelivers, receiver.numbers() == range(0, 10), describe(receiver.numbers()));
}

// A burst, then `seconds` in which only other tables of the database are
// written, then rows again. The pause is what the case is about: it waits
// for time, as long as the server's and the module's checks take to act
// on it.
void TestGenerationMatrix::pause(Middle middle, int seconds) {
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 10s));
  publishNumbers("meters", 0, 100);
  QVERIFY(QTest::qWaitFor([&] { return receiver.count() >= 100; }, 10000));
  // Stopped: a second into the pause, and then the whole pause again for
  // the new loop.
  QElapsedTimer paused;
  paused.start();
  bool stopped = middle != Middle::Stop;
  for (int n = 0; paused.elapsed() < seconds * 1000; ++n) {
    QVERIFY(writeOtherTable(n));
    QTest::qWait(100);  // the pause itself: a table write every 100 ms
    if (!stopped && paused.elapsed() >= 1000) {
      restartLoops("meters");
      stopped = true;
      paused.restart();
    }
  }
  publishNumbers("meters", 100, 110);
  awaitUpTo([&] { return distinct(receiver.numbers()).size() >= 110; }, 10000);
  QVERIFY(loopsPolledAgain(3));
  check(kKept, replacements(*m_log) == 0, QStringLiteral("%1 replacements").arg(replacements(*m_log)));
  check(kNoFailure, m_log->messagesWith("polling failed").isEmpty(), m_log->messagesWith("polling failed").join('\n'));
  check(kDelivers, receiver.numbers() == range(0, 110), describe(receiver.numbers()));
}

// The server drops the consumer (its session ends in an outage); up to
// 3.3.2 it recovers the consumer at its next heartbeat, later the module
// has to build a new one. Rows published after it arrive.
void TestGenerationMatrix::drop(Middle middle) {
  setConsumerDefaults(100ms, 300s);
  Quorvel agent;
  AgentReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 10s));
  const uint64_t commits = commitCount(moduleGroup());
  publishNumbers("meters", 0, 5);
  QVERIFY(QTest::qWaitFor([&] { return receiver.count() >= 5; }, 10000));
  QVERIFY(waitForCommits(moduleGroup(), commits + 5, 10s));  // each message once its rows are delivered
  serverOutage(300ms);  // outlasts the session: the server drops the consumer
  QVERIFY(waitForPolls(std::string(), pollCount() + 5, 30s));  // polls after the outage
  if (middle == Middle::Stop) restartLoops("meters");
  publishNumbers("meters", 5, 15);
  awaitUpTo([&] { return distinct(receiver.numbers()).size() >= 15; }, 15000);
  check(kAtLeastOnce, distinct(receiver.numbers()) == distinct(range(0, 15)), describe(receiver.numbers()));
}

// The subscription is refused (the server is away) while rows are
// published; the loop says so and tries again. Once the fault is gone the
// host starts again: the rows since arrive, from where a new group starts
// (`firstRow`).
void TestGenerationMatrix::failedSubscription(Middle middle, int firstRow) {
  failCall(Call::TmqSubscribe, kCodeConnectionRefused, "", 0, -1);
  Quorvel agent;
  AgentReceiver receiver(agent);
  QVERIFY(agent.Subscribe({"meters"}));
  QTRY_COMPARE(m_log->linesWith("Failed to tmq_subscribe():  Unable to establish connection").size(), 1);
  publishNumbers("meters", 0, 10);
  const size_t attempts = journal("tmq_subscribe").size();
  QTRY_VERIFY_WITH_TIMEOUT(journal("tmq_subscribe").size() > attempts, 10000);  // refused after the rows too
  if (middle == Middle::Stop) objTD.stopLoops();
  QCOMPARE(receiver.count(), size_t(0));
  clearFailures();
  objTD.start();
  // Both loops have subscribed (the one that was refused tries again) and
  // the group has shared its vgroup out before the rows come.
  QVERIFY(waitForSubscribers("meters", middle == Middle::Stop ? 1 : 2, 10s));
  publishNumbers("meters", 10, 30);
  awaitUpTo([&] { return receiver.count() >= size_t(30 - firstRow); }, 10000);
  if (middle == Middle::Nothing) {
    // The consumers wait for more: as long as the module's checks for a
    // silent drop take to act twice (3 s each), which is what this waits
    // for; then they are still the same ones.
    QTest::qWait(7000);
    check(kKept, replacements(*m_log) == 0, QStringLiteral("%1 replacements").arg(replacements(*m_log)));
  }
  publishNumbers("meters", 30, 35);
  awaitUpTo([&] { return receiver.count() >= size_t(35 - firstRow); }, 10000);
  QVERIFY(loopsPolledAgain(4));  // a row that came twice has come by then
  check(kAtLeastOnce, distinct(receiver.numbers()) == distinct(range(firstRow, 35)), describe(receiver.numbers()));
}

// The first row holds the loop until a second consumer of the group has
// taken a vgroup over; then every row arrives at least once (those of the
// vgroup that moved come again from the group's commit on).
void TestGenerationMatrix::rebalance(Middle middle) {
  standin::dropAllTopics();
  createTopic("meters", 2, "power");
  Quorvel agent;
  AgentReceiver receiver(agent);
  Gate release;
  receiver.onRow = [&](const std::string &, const std::string &) { release.wait(); };
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 10s));
  for (int n = 0; n < 40; ++n) publish("meters", numbered(n), n % 2);
  const uint64_t rebalances = rebalanceCount(moduleGroup());
  objTD.start();  // a second consumer of the group takes a vgroup over
  QVERIFY(waitForRebalancePast(moduleGroup(), rebalances, 10s));
  QVERIFY(waitForSubscribers("meters", 2, 10s));
  release.open();
  if (middle == Middle::Stop) {
    awaitUpTo([&] { return receiver.count() >= 10; }, 10000);
    objTD.stopLoops();
    objTD.start();
    QVERIFY(waitForSubscribers("meters", 1, 10s));
  }
  awaitUpTo([&] { return distinct(receiver.numbers()).size() >= 40; }, 10000);
  check(kAtLeastOnce, distinct(receiver.numbers()) == distinct(range(0, 40)), describe(receiver.numbers()));
  check(kKept, replacements(*m_log) == 0, QStringLiteral("%1 replacements").arg(replacements(*m_log)));
}

// Two messages of ten rows: the host takes and handles the first while the
// buffer holds the second, which the module commits. Then the host ends
// (buffer and agent go) or the loops stop; the second message's rows come
// again to the next buffer.
void TestGenerationMatrix::bufferedCommit(Middle middle) {
  const auto message = [](int from) {
    Block block{{field("n", TSDB_DATA_TYPE_INT)}, {}};
    for (int n = from; n < from + 10; ++n) block.rows.push_back({int32Cell(n)});
    return Message{block};
  };
  auto agent = std::make_unique<Quorvel>();
  auto buffer = std::make_unique<QuorvelRowBuffer>(agent.get());
  agent->Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 10s));
  QVERIFY(publish("meters", message(0)));
  QVERIFY(QTest::qWaitFor([&] { return buffer->waiting() == 10; }, 10000));
  QVERIFY(publish("meters", message(10)));
  QVERIFY(QTest::qWaitFor([&] { return buffer->waiting() == 20; }, 10000));
  std::vector<int> first;
  for (const QuorvelRowBuffer::Row &row : buffer->take(10)) first.push_back(numberOf(row.text));
  QCOMPARE(first, range(0, 10));
  const uint64_t commits = commitCount(moduleGroup());
  buffer->acknowledge();
  // A 3.0 commit stores the vgroup's position, past the held message: the
  // module commits nothing there while the second message is held.
  if (clientGeneration() != ClientGeneration::V3_0) QVERIFY(waitForCommits(moduleGroup(), commits + 1, 10s));
  if (middle == Middle::Stop) {
    objTD.stopLoops();
    buffer = std::make_unique<QuorvelRowBuffer>(agent.get());
    objTD.start();
  } else {
    buffer.reset();
    agent.reset();
    objTD.stopLoops();
    agent = std::make_unique<Quorvel>();
    buffer = std::make_unique<QuorvelRowBuffer>(agent.get());
    agent->Subscribe({"meters"});
  }
  QVERIFY(waitForSubscribers("meters", 1, 10s));
  QVERIFY(publish("meters", message(20)));
  std::vector<int> again;
  awaitUpTo(
      [&] {
        for (const QuorvelRowBuffer::Row &row : buffer->take()) again.push_back(numberOf(row.text));
        return distinct(again).count(29) > 0;
      },
      10000);
  const std::set<int> seen = distinct(again);
  check(kComeAgain, seen.count(10) && seen.count(19), describe(again));
  check(kAtLeastOnce, seen.count(20) && seen.count(29), describe(again));
}

// The same case in a host program that unloads the module in its middle:
// the unload returns, the module is gone and so is its consumer. A hang is
// killed at the deadline.
void TestGenerationMatrix::unloadInTheMiddleOf(const QString &mode) {
  const ChildOutcome outcome = runChild(QStringLiteral(QUORVEL_UNLOADING_HOST), {mode}, kUnloadDeadlineMs);
  check(kUnloads, outcome.succeeded(), outcome.describe());
  qInfo("the host ended after %lld ms", static_cast<long long>(outcome.elapsedMs));
}

QTEST_GUILESS_MAIN(TestGenerationMatrix)
#include "tst_generation_matrix.moc"
