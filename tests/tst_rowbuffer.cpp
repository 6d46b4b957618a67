// The buffered receiver, as a GUI host uses it: rows wait in a bounded
// queue while the host's thread is busy, come to it in batches, and are
// committed only once the host has come back for more; whatever ends the
// wait of a poll thread held back by a full queue, and a host killed while
// rows wait, lose no row.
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

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <set>

using namespace std::chrono_literals;

namespace {

// Takes whatever waits and appends the rows' numbers to `numbers`.
void takeInto(QuorvelRowBuffer &buffer, std::vector<int> &numbers, int max = QuorvelRowBuffer::kDefaultCapacity) {
  for (const QuorvelRowBuffer::Row &row : buffer.take(max)) numbers.push_back(numberOf(row.text));
}

std::set<int> distinct(const std::vector<int> &numbers) { return std::set<int>(numbers.begin(), numbers.end()); }

// The numbers of `from` up to `to` that `seen` lacks, as text for a failure.
QString missing(const std::set<int> &seen, int from, int to) {
  QStringList lacking;
  for (int n = from; n < to; ++n)
    if (!seen.count(n)) lacking.append(QString::number(n));
  return lacking.join(' ');
}

}  // namespace

class TestRowBuffer : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { m_log.emplace(); }
  void cleanupTestCase() { m_log.reset(); }
  void init();
  void cleanup();

  void rowsWaitInABoundedQueueAndComeInBatches();
  void rowsAreCommittedOnceTheHostComesBack_data();
  void rowsAreCommittedOnceTheHostComesBack();
  void aFullBufferDoesNotHideRowsFromAnother();
  void aPollThreadWaitingForRoomIsLetGo_data();
  void aPollThreadWaitingForRoomIsLetGo();
  void aHostKilledWhileRowsWaitLosesNone();

 private:
  std::optional<LogCapture> m_log;
};

void TestRowBuffer::init() {
  resetModuleEngine();
  standin::reset();
  QVERIFY(standin::runSql("CREATE DATABASE power"));
  standin::createTopic("meters", 1);
  objTD.Setup(localSettings());
  m_log->clear();
}

void TestRowBuffer::cleanup() {
  resetModuleEngine();
  QUORVEL_VERIFY_NOTHING_LIVE();
}

void TestRowBuffer::rowsWaitInABoundedQueueAndComeInBatches() {
  Quorvel agent;
  QuorvelRowBuffer buffer(&agent, 50);
  QSignalSpy ready(&buffer, &QuorvelRowBuffer::rowsReady);
  agent.Subscribe({"meters"});
  QVERIFY(standin::waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 500);

  // Nobody takes: the queue fills up to its capacity, and the poll thread
  // waits there, announcing the rows once.
  QTRY_COMPARE(buffer.waiting(), 50);
  QTest::qWait(300);  // that the queue stays at its capacity for a while is what this checks
  QCOMPARE(buffer.waiting(), 50);
  QCOMPARE(ready.count(), 1);
  // A take of none only acknowledges: it brings no rowsReady of its own
  // (one would be posted to this thread by the time take() returns).
  QVERIFY(buffer.take(0).empty());
  QCoreApplication::sendPostedEvents();
  QCOMPARE(ready.count(), 1);
  QCOMPARE(buffer.waiting(), 50);

  // The host takes batches on rowsReady: every row, in order, and every
  // announcement brings rows.
  std::vector<int> numbers;
  int emptyTakes = 0;
  QObject::connect(&buffer, &QuorvelRowBuffer::rowsReady, [&] {
    const size_t before = numbers.size();
    takeInto(buffer, numbers, 20);
    if (numbers.size() == before) ++emptyTakes;
  });
  takeInto(buffer, numbers, 20);
  QTRY_COMPARE_WITH_TIMEOUT(numbers.size(), size_t(500), 10000);
  QCOMPARE(numbers, range(0, 500));
  QCOMPARE(emptyTakes, 0);
  // Batches, not a signal a row: a take of 20 is mostly full, though a busy
  // machine may run the host before the poll thread has refilled the room
  // that the last take made, which splits a batch.
  QVERIFY2(ready.count() <= 2 * 500 / 20, qPrintable(QString::number(ready.count())));
}

void TestRowBuffer::rowsAreCommittedOnceTheHostComesBack_data() {
  QTest::addColumn<QString>("then");
  QTest::addColumn<bool>("comeAgain");
  QTest::newRow("the-next-take") << "take" << false;
  QTest::newRow("acknowledge") << "acknowledge" << false;
  QTest::newRow("neither") << "" << true;
}

// Rows taken are handled once the host takes again or acknowledges them;
// until then their messages are not committed, and a new loop of the group
// brings them again.
void TestRowBuffer::rowsAreCommittedOnceTheHostComesBack() {
  QFETCH(QString, then);
  QFETCH(bool, comeAgain);
  Quorvel agent;
  QuorvelRowBuffer buffer(&agent);
  agent.Subscribe({"meters"});
  QVERIFY(standin::waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 20);
  std::vector<int> numbers;
  std::vector<int> lastTaken;
  // Taken by hand (a QTRY macro would take once more at its end).
  QDeadlineTimer deadline(10000);
  while (numbers.size() < 20 && !deadline.hasExpired()) {
    static_cast<void>(QTest::qWaitFor([&] { return buffer.waiting() > 0; }, 1000));
    std::vector<int> taken;
    takeInto(buffer, taken);
    if (!taken.empty()) lastTaken = taken;
    numbers.insert(numbers.end(), taken.begin(), taken.end());
  }
  QCOMPARE(numbers, range(0, 20));
  if (then == "take") QVERIFY(buffer.take().empty());
  if (then == "acknowledge") buffer.acknowledge();

  objTD.stopLoops();
  objTD.start();
  QVERIFY(standin::waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 20, 25);
  std::vector<int> expected = comeAgain ? lastTaken : std::vector<int>{};
  const std::vector<int> next = range(20, 25);
  expected.insert(expected.end(), next.begin(), next.end());
  std::vector<int> again;
  QTRY_VERIFY2((takeInto(buffer, again), again.size() >= expected.size()),
               qPrintable(QStringLiteral("%1 rows of %2").arg(again.size()).arg(expected.size())));
  QVERIFY(loopsPolledAgain(3));  // a row that came twice has come by then
  takeInto(buffer, again);
  QCOMPARE(again, expected);
}

// Two buffers on one agent: one full, whose host never takes, and one
// with room. The poll thread waits in the full one in the middle of a
// message; the other's host still hears of the rows it was given.
void TestRowBuffer::aFullBufferDoesNotHideRowsFromAnother() {
  Quorvel agent;
  QuorvelRowBuffer roomy(&agent, 100);
  QuorvelRowBuffer full(&agent, 5);
  QSignalSpy ready(&roomy, &QuorvelRowBuffer::rowsReady);
  agent.Subscribe({"meters"});
  QVERIFY(standin::waitForSubscribers("meters", 1, 5s));
  standin::Block block{{standin::field("n", TSDB_DATA_TYPE_INT)}, {}};
  for (int n = 0; n < 20; ++n) block.rows.push_back({standin::int32Cell(n)});
  QVERIFY(standin::publish("meters", {block}));
  QTRY_COMPARE(full.waiting(), 5);
  QTRY_COMPARE(ready.count(), 1);
  std::vector<int> numbers;
  takeInto(roomy, numbers);
  QCOMPARE(numbers, range(0, 6));
}

void TestRowBuffer::aPollThreadWaitingForRoomIsLetGo_data() {
  QTest::addColumn<QString>("what");
  QTest::newRow("the-loops-are-stopped") << "stop";
  QTest::newRow("the-agent-is-deleted") << "agent";
  QTest::newRow("the-buffer-is-deleted") << "buffer";
}

// A full queue holds the poll thread back until the host takes rows. What
// else ends that wait returns at once, and the rows that were kept but not
// taken, like those not yet delivered, come again.
void TestRowBuffer::aPollThreadWaitingForRoomIsLetGo() {
  QFETCH(QString, what);
  auto agent = std::make_unique<Quorvel>();
  auto buffer = std::make_unique<QuorvelRowBuffer>(agent.get(), 10);
  agent->Subscribe({"meters"});
  QVERIFY(standin::waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 100);
  QTRY_COMPARE(buffer->waiting(), 10);
  QTest::qWait(100);  // that the queue stays at its capacity for a while is what this checks
  QCOMPARE(buffer->waiting(), 10);

  if (what == "stop") {
    objTD.stopLoops();
    buffer = std::make_unique<QuorvelRowBuffer>(agent.get(), 10);
    objTD.start();
  } else if (what == "agent") {
    agent.reset();
    agent = std::make_unique<Quorvel>();
    buffer = std::make_unique<QuorvelRowBuffer>(agent.get(), 10);
    agent->Subscribe({"meters"});
  } else {
    buffer = std::make_unique<QuorvelRowBuffer>(agent.get(), 10);
  }
  std::vector<int> numbers;
  QTRY_VERIFY_WITH_TIMEOUT((takeInto(*buffer, numbers), distinct(numbers).size() == 100), 15000);
  QVERIFY2(distinct(numbers).size() == 100, qPrintable(missing(distinct(numbers), 0, 100)));
}

// Two programs on one data file: the first takes rows into its buffer and
// handles them slowly, and is killed while rows wait there; a new member of
// the group then brings every row it had not handled.
void TestRowBuffer::aHostKilledWhileRowsWaitLosesNone() {
  constexpr int kRows = 3000;
  QTemporaryDir directory;
  QVERIFY(directory.isValid());
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QUORVEL_STANDIN_DATA_FILE", directory.filePath("server.db"));
  environment.remove("QUORVEL_STANDIN_LOG_LIMIT");
  const auto start = [&](const QStringList &arguments) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QStringLiteral(QUORVEL_BUFFER_HOST), arguments);
    return process;
  };
  const auto handled = [](const QByteArray &output) {
    std::vector<int> numbers;
    for (const QByteArray &line : output.split('\n'))
      if (!line.isEmpty() && line != "subscribed") numbers.push_back(line.toInt());
    return numbers;
  };

  auto setup = start({"setup"});
  QVERIFY(setup->waitForFinished(30000));
  QCOMPARE(setup->exitCode(), 0);

  // The first host handles a row in 5 ms: rows wait in its buffer when it
  // is killed, however fast the machine publishes.
  auto first = start({"consume", "200", "5000"});
  QByteArray firstOutput;
  QTRY_VERIFY_WITH_TIMEOUT((firstOutput += first->readAllStandardOutput(), firstOutput.startsWith("subscribed\n")),
                           20000);
  auto publisher = start({"publish", "0", QString::number(kRows), "20"});
  QTRY_VERIFY_WITH_TIMEOUT((firstOutput += first->readAllStandardOutput(), handled(firstOutput).size() >= 300), 30000);
  first->kill();  // SIGKILL: no destructor, no commit
  QVERIFY(first->waitForFinished(5000));
  // Rows still being published meanwhile wait in the topic, as the rest do.
  QVERIFY(publisher->state() == QProcess::NotRunning || publisher->waitForFinished(60000));
  QCOMPARE(publisher->exitCode(), 0);
  firstOutput += first->readAllStandardOutput();
  const std::vector<int> before = handled(firstOutput);
  QVERIFY2(before.size() < size_t(kRows), "the first host handled every row before it was killed");

  auto second = start({"consume", "200", "0", QString::number(kRows - 1)});
  QVERIFY(second->waitForFinished(90000));
  QCOMPARE(second->exitCode(), 0);
  const std::vector<int> after = handled(second->readAllStandardOutput());

  std::set<int> seen(before.begin(), before.end());
  seen.insert(after.begin(), after.end());
  QVERIFY2(seen.size() == size_t(kRows), qPrintable("rows lost: " + missing(seen, 0, kRows)));
  qInfo("killed after %zu rows handled; the new member brought %zu, so %zu rows came twice", before.size(),
        after.size(), before.size() + after.size() - size_t(kRows));
}

QTEST_GUILESS_MAIN(TestRowBuffer)
#include "tst_rowbuffer.moc"
