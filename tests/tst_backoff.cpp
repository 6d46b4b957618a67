// The waits between attempts that keep failing: doubling from the first to
// the longest, each shortened by a random part of up to a fifth, and a stop
// that cuts a wait short.
#include "Backoff.h"

#include <QtTest>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using quorvel::Backoff;
using quorvel::StopWait;

Q_DECLARE_METATYPE(std::vector<long long>)

class TestBackoff : public QObject {
  Q_OBJECT

 private slots:
  void waitsDoubleUpToTheLongest_data();
  void waitsDoubleUpToTheLongest();
  void jitterSpreadsTheWaits();
  void aStopCutsAWaitShort();
};

void TestBackoff::waitsDoubleUpToTheLongest_data() {
  QTest::addColumn<long long>("first");
  QTest::addColumn<long long>("longest");
  QTest::addColumn<std::vector<long long>>("steps");
  // The connection's retries.
  QTest::newRow("1s-to-30s") << 1000LL << 30000LL
                             << std::vector<long long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  // The poll loop's.
  QTest::newRow("100ms-to-2s") << 100LL << 2000LL << std::vector<long long>{100, 200, 400, 800, 1600, 2000, 2000};
  QTest::newRow("longest-below-first") << 500LL << 100LL << std::vector<long long>{500, 500};
  QTest::newRow("zero-first") << 0LL << 4LL << std::vector<long long>{1, 2, 4, 4};
}

// Each wait lies between four fifths of its step and the step itself; after
// a reset the steps start again.
void TestBackoff::waitsDoubleUpToTheLongest() {
  QFETCH(long long, first);
  QFETCH(long long, longest);
  QFETCH(std::vector<long long>, steps);
  Backoff backoff{std::chrono::milliseconds(first), std::chrono::milliseconds(longest)};
  for (int round = 0; round < 2; ++round) {
    for (const long long step : steps) {
      QCOMPARE(backoff.step().count(), step);
      const long long wait = backoff.next().count();
      QVERIFY2(wait <= step && wait >= step - step / 5, qPrintable(QString("%1 for a step of %2").arg(wait).arg(step)));
    }
    backoff.reset();
  }
}

// Many clients that failed together do not all wait the same.
void TestBackoff::jitterSpreadsTheWaits() {
  std::set<long long> waits;
  for (int n = 0; n < 50; ++n) waits.insert(Backoff(1000ms, 30000ms).next().count());
  QVERIFY2(waits.size() > 10, qPrintable(QString::number(waits.size())));
}

// A stop ends a wait that has begun and every later one.
void TestBackoff::aStopCutsAWaitShort() {
  StopWait stop;
  QVERIFY(!stop.stopped());
  QVERIFY(!stop.waitUnlessStopped(1ms));
  std::atomic<bool> waiting{false};
  std::thread stopper([&] {
    while (!waiting.load()) std::this_thread::yield();
    stop.stop();
  });
  waiting.store(true);
  // An hour: only the stop can end it.
  QVERIFY(stop.waitUnlessStopped(std::chrono::hours(1)));
  stopper.join();
  QVERIFY(stop.stopped());
  QVERIFY(stop.waitUnlessStopped(std::chrono::hours(1)));
}

QTEST_GUILESS_MAIN(TestBackoff)
#include "tst_backoff.moc"
