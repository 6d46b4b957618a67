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
  void aRunOfFailuresCountsAndWaits_data();
  void aRunOfFailuresCountsAndWaits();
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

void TestBackoff::aRunOfFailuresCountsAndWaits_data() {
  // One letter per event: f an attempt failed, r one succeeded (the run
  // ends). After each, the failures counted and the step of the wait that
  // the last failure chose (0: none chosen).
  QTest::addColumn<QString>("events");
  QTest::addColumn<std::vector<long long>>("failures");
  QTest::addColumn<std::vector<long long>>("waitSteps");
  QTest::newRow("no-failure") << "r" << std::vector<long long>{0} << std::vector<long long>{0};
  QTest::newRow("three-failures") << "fff" << std::vector<long long>{1, 2, 3} << std::vector<long long>{100, 200, 400};
  QTest::newRow("bound-reached") << "ffffff" << std::vector<long long>{1, 2, 3, 4, 5, 6}
                                 << std::vector<long long>{100, 200, 400, 800, 1600, 2000};
  QTest::newRow("success-starts-again") << "ffrf" << std::vector<long long>{1, 2, 0, 1}
                                        << std::vector<long long>{100, 200, 0, 100};
}

// The loop's retries count a run of failures and wait what its last failure
// chose (its step less up to a fifth); a success ends the run.
void TestBackoff::aRunOfFailuresCountsAndWaits() {
  QFETCH(QString, events);
  QFETCH(std::vector<long long>, failures);
  QFETCH(std::vector<long long>, waitSteps);
  Backoff backoff{100ms, 2000ms};
  for (int i = 0; i < events.size(); ++i) {
    if (events[i] == 'f') {
      const long long wait = backoff.failed().count();
      QCOMPARE(backoff.pendingWait().count(), wait);
    } else {
      backoff.reset();
    }
    QCOMPARE(backoff.failures(), int(failures[size_t(i)]));
    const long long step = waitSteps[size_t(i)];
    const long long wait = backoff.pendingWait().count();
    QVERIFY2(wait <= step && wait >= step - step / 5, qPrintable(QString("%1 for a step of %2").arg(wait).arg(step)));
  }
}

// Many clients that failed together do not all wait the same.
void TestBackoff::jitterSpreadsTheWaits() {
  std::set<long long> waits;
  for (int n = 0; n < 50; ++n) waits.insert(Backoff(1000ms, 30000ms).next().count());
  QVERIFY2(waits.size() > 10, qPrintable(QString::number(waits.size())));
}

// A stop ends a wait that has begun and every later one, also a back-off's.
void TestBackoff::aStopCutsAWaitShort() {
  StopWait stop;
  Backoff backoff{std::chrono::hours(1), std::chrono::hours(2)};
  backoff.failed();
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
  // An hour's back-off, over at once.
  QVERIFY(backoff.waitUnlessStopped(stop));
}

QTEST_GUILESS_MAIN(TestBackoff)
#include "tst_backoff.moc"
