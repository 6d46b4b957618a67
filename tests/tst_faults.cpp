// Faults a host meets over months, through the agent: a server that is
// away at the first start, a consumer or subscription that is refused,
// polls and statements that fail while loops run, receivers that throw or
// block. Each time the module says so in its log, keeps the host alive, and
// once the fault is gone delivers every row published after it, in order.
#include "LiveHandles.h"
#include "LogCapture.h"
#include "ModuleEngine.h"
#include "Quorvel.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QtTest>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace standin;
using namespace std::chrono_literals;

namespace {

Message numbered(int n) { return {Block{{field("n", TSDB_DATA_TYPE_INT)}, {{int32Cell(n)}}}}; }

void publishNumbers(int from, int to) {
  for (int n = from; n < to; ++n) publish("meters", numbered(n));
}

// The numbers of the rows a receiver got, in arrival order; `onRow` runs on
// the poll thread before a row is kept and may throw or block.
class NumberReceiver {
 public:
  explicit NumberReceiver(Quorvel &agent) {
    QObject::connect(
        &agent, &Quorvel::sigEvent, &agent,
        [this](const std::string &, const std::string &msg) {
          const int n = std::stoi(msg.substr(msg.find(':') + 1));
          if (onRow) onRow(n);
          std::lock_guard<std::mutex> guard(m_lock);
          m_numbers.push_back(n);
        },
        Qt::DirectConnection);
  }
  std::vector<int> numbers() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_numbers;
  }
  size_t count() const { return numbers().size(); }
  std::function<void(int)> onRow;

 private:
  mutable std::mutex m_lock;
  std::vector<int> m_numbers;
};

std::vector<int> range(int from, int to) {
  std::vector<int> numbers;
  for (int n = from; n < to; ++n) numbers.push_back(n);
  return numbers;
}

}  // namespace

class TestFaults : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { m_log.emplace(); }
  void cleanupTestCase() { m_log.reset(); }
  void init();
  void cleanup();

  void aFailedStartRecoversAtTheNext_data();
  void aFailedStartRecoversAtTheNext();
  void failingPollsLoseNothing();
  void execFailingWhileLoopsRun();
  void throwingReceiverEndsOneLoopAndTheHostLives();
  void blockedReceiverHoldsTheLoopAndLosesNothing();

 private:
  std::optional<LogCapture> m_log;
};

void TestFaults::init() {
  objTD.stopLoops();
  standin::reset();
  QVERIFY(runSql("CREATE DATABASE power"));
  createTopic("meters", 1);
  objTD.Setup(tagSetup{6030, "localhost", "root", "", "power"});
  m_log->clear();
}

void TestFaults::cleanup() {
  resetModuleEngine();
  QUORVEL_VERIFY_NOTHING_LIVE();
}

void TestFaults::aFailedStartRecoversAtTheNext_data() {
  QTest::addColumn<QString>("point");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("logged");
  QTest::newRow("server-unreachable") << "taos_connect" << int(kCodeConnectionRefused) << "td conn err.";
  QTest::newRow("consumer-refused") << "tmq_consumer_new" << int(kCodeFailed) << "no consumer could be built";
  QTest::newRow("subscription-refused") << "tmq_subscribe" << int(kCodeTopicNotExist)
                                        << "Topic not exist";
}

void TestFaults::aFailedStartRecoversAtTheNext() {
  QFETCH(QString, point);
  QFETCH(int, code);
  QFETCH(QString, logged);
  failCall(point.toStdString(), code, "", 0, 1);
  Quorvel agent;
  NumberReceiver receiver(agent);
  QVERIFY(agent.Subscribe({"meters"}));
  QTRY_COMPARE(m_log->linesWith(logged).size(), 1);
  publishNumbers(0, 10);
  QTest::qWait(200);
  QCOMPARE(receiver.count(), size_t(0));

  // The host starts again once the fault is gone.
  objTD.start();
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers(10, 30);
  QTRY_COMPARE(receiver.count(), size_t(20));
  QCOMPARE(receiver.numbers(), range(10, 30));
}

void TestFaults::failingPollsLoseNothing() {
  Quorvel agent;
  NumberReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  // The next 30 polls fail; rows published meanwhile wait for the first
  // poll that works.
  failCall("tmq_consumer_poll", kCodeFailed, "", 0, 30);
  publishNumbers(0, 50);
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(50), 10000);
  QCOMPARE(receiver.numbers(), range(0, 50));
}

void TestFaults::execFailingWhileLoopsRun() {
  QVERIFY(runSql("CREATE TABLE power.t (ts TIMESTAMP, v INT)"));
  Quorvel agent;
  NumberReceiver receiver(agent);
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    for (int n = 0; publishing; ++n) {
      publish("meters", numbered(n));
      std::this_thread::sleep_for(200us);
    }
  });
  QTRY_VERIFY(receiver.count() > 0);
  failCall("taos_query", kCodeConnectionRefused, "Unable to establish connection", 0, 3);
  for (int i = 0; i < 5; ++i) objTD.exec(QStringLiteral("INSERT INTO t VALUES (NOW + %1a, %1)").arg(i));
  // Rows go on arriving after the failed statements.
  const size_t arrived = receiver.count();
  QTRY_VERIFY(receiver.count() > arrived + 10);
  publishing = false;
  publisher.join();
  // Three failed, each logged with its reason and statement; two went in.
  QCOMPARE(m_log->linesWith("reason: Unable to establish connection").size(), 3);
  QCOMPARE(m_log->linesWith("err sql").size(), 3);
  TAOS *taos = taos_connect("localhost", "root", "", "power", 0);
  TAOS_RES *stored = taos_query(taos, "SELECT v FROM t");
  int rows = 0;
  while (taos_fetch_row(stored)) ++rows;
  taos_free_result(stored);
  taos_close(taos);
  QCOMPARE(rows, 2);
}

void TestFaults::throwingReceiverEndsOneLoopAndTheHostLives() {
  Quorvel agent;
  NumberReceiver receiver(agent);
  receiver.onRow = [](int n) {
    if (n == 3) throw std::runtime_error("receiver failed on row 3");
  };
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers(0, 5);
  QTRY_COMPARE(m_log->linesWith("receiver failed on row 3").size(), 1);
  QCOMPARE(receiver.numbers(), range(0, 3));
  QTRY_COMPARE(liveCounts().consumers, 0);

  // A new start brings a new loop, which delivers what comes next.
  receiver.onRow = nullptr;
  objTD.start();
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers(5, 10);
  QTRY_COMPARE(receiver.count(), size_t(8));
}

void TestFaults::blockedReceiverHoldsTheLoopAndLosesNothing() {
  Quorvel agent;
  NumberReceiver receiver(agent);
  std::atomic<bool> blocked{false};
  receiver.onRow = [&](int n) {
    if (n == 5) {
      blocked = true;
      std::this_thread::sleep_for(1s);
      blocked = false;
    }
  };
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers(0, 50);
  QTRY_VERIFY(blocked.load());
  // While the receiver blocks, the loop waits for it: no row comes after 5.
  QTest::qWait(300);
  QCOMPARE(receiver.count(), size_t(5));
  QTRY_COMPARE_WITH_TIMEOUT(receiver.count(), size_t(50), 5000);
  QCOMPARE(receiver.numbers(), range(0, 50));
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
