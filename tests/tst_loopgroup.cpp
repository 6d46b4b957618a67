// The life of poll loops: stops that overlap each other and a launch, a
// loop on its caller's thread, and a stop that wakes waits elsewhere.
#include "Log.h"
#include "LoopGroup.h"
#include "ModuleEngine.h"
#include "NumberedRows.h"
#include "RecordingSubscriber.h"
#include "Settings.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

class TestLoopGroup : public QObject {
  Q_OBJECT

 private slots:
  void overlappingStopsWithALaunchBetweenThemBothReturn();
  void aLoopOnItsCallersThreadIsStoppedAndWaitedFor_data();
  void aLoopOnItsCallersThreadIsStoppedAndWaitedFor();
  void aStopWakesWhoWaitsElsewhere();
  void topicLoopOnAHostThreadEndsWithStopLoops();
};

// Two callers stop the loops at the same time; the moment the first of them
// has returned, a host thread launches a new loop. The second stop must not
// wait for ever on a loop that was never asked to stop.
void TestLoopGroup::overlappingStopsWithALaunchBetweenThemBothReturn() {
  for (int round = 0; round < 100; ++round) {
    quorvel::LoopGroup group;
    // A loop as the poll loop is one: it leaves at the next check once a stop
    // is requested.
    const auto pollingLoop = [&group] {
      while (!group.stopRequested()) std::this_thread::sleep_for(1ms);  // a poll's wait
    };
    // The first loop holds on until both stops are waiting for it.
    std::atomic<bool> release{false};
    group.launch([&] {
      while (!group.stopRequested() || !release) std::this_thread::sleep_for(100us);  // a poll's wait
    });

    std::atomic<int> returned{0};
    const auto stop = [&] {
      group.stopAll();
      ++returned;
    };
    auto first = std::async(std::launch::async, stop);
    auto second = std::async(std::launch::async, stop);
    // Both are inside stopAll() by now: nothing outside LoopGroup can tell
    // that a second stop is waiting, so the overlap is given time.
    std::this_thread::sleep_for(10ms);
    std::thread host([&] {
      while (returned.load() == 0) std::this_thread::yield();
      group.launch(pollingLoop);
    });
    release = true;

    const bool bothReturned =
        first.wait_for(5s) == std::future_status::ready && second.wait_for(5s) == std::future_status::ready;
    host.join();
    if (!bothReturned) {
      // A third stop reaches the loop that the second one waits for.
      group.stopAll();
      QFAIL(qPrintable(QStringLiteral("round %1: a stop waited for a loop that no longer saw the request").arg(round)));
    }
  }
}

void TestLoopGroup::aLoopOnItsCallersThreadIsStoppedAndWaitedFor_data() {
  QTest::addColumn<bool>("shutDown");
  QTest::newRow("stopAll") << false;
  QTest::newRow("shutDown") << true;
}

// A host thread runs a loop itself (the engine's topicLoop()): a stop asks
// it to leave and returns once it has, as for the group's own threads, and
// a shut-down returns only once it has left. The group's thread loop runs
// beside it.
void TestLoopGroup::aLoopOnItsCallersThreadIsStoppedAndWaitedFor() {
  QFETCH(bool, shutDown);
  quorvel::LoopGroup group;
  std::atomic<bool> hostLoopRunning{false};
  std::atomic<bool> hostLoopLeft{false};
  std::atomic<bool> threadLoopLeft{false};
  QVERIFY(group.launch([&] {
    while (!group.stopRequested()) std::this_thread::sleep_for(1ms);  // a poll's wait
    threadLoopLeft = true;
  }));
  std::atomic<bool> ran{false};
  std::thread host([&] {
    ran = group.runHere([&] {
      hostLoopRunning = true;
      while (!group.stopRequested()) std::this_thread::sleep_for(1ms);  // a poll's wait
      // Still a loop of the group while it leaves: a stop waits for this.
      std::this_thread::sleep_for(50ms);
      hostLoopLeft = true;
    });
  });
  QTRY_VERIFY(hostLoopRunning.load());
  QVERIFY(group.anyRunning());
  if (shutDown) {
    group.shutDown();
  } else {
    QVERIFY(group.stopAll());
  }
  QVERIFY(hostLoopLeft.load());
  QVERIFY(threadLoopLeft.load());
  host.join();
  QVERIFY(ran.load());
  QVERIFY(!group.anyRunning());
  // Shut down, the group runs no more loops, on any thread.
  if (shutDown) QVERIFY(!group.runHere([] {}));
}

// Whoever waits elsewhere on what stopRequested() says is woken when a stop
// asks the loops to leave: the wait below has no timeout.
void TestLoopGroup::aStopWakesWhoWaitsElsewhere() {
  std::mutex lock;
  std::condition_variable changed;
  quorvel::LoopGroup *groupPointer = nullptr;
  quorvel::LoopGroup group([&] {
    std::lock_guard<std::mutex> guard(lock);
    changed.notify_all();
  });
  groupPointer = &group;
  std::atomic<bool> waiting{false};
  QVERIFY(group.launch([&] {
    std::unique_lock<std::mutex> guard(lock);
    waiting = true;
    changed.wait(guard, [&] { return groupPointer->stopRequested(); });
  }));
  QTRY_VERIFY(waiting.load());
  QVERIFY(group.stopAll(std::chrono::milliseconds(10000)));
  QVERIFY(!group.anyRunning());
}

// A host runs the engine's exported topicLoop() on a thread of its own: it
// delivers as a loop of the engine, and the engine's stopLoops() ends it.
void TestLoopGroup::topicLoopOnAHostThreadEndsWithStopLoops() {
  standin::reset();
  QVERIFY(standin::runSql("CREATE DATABASE power"));
  standin::createTopic("meters", 1);
  objTD.Setup(localSettings());
  RecordingSubscriber subscriber;
  objTD.subscribe(QStringLiteral("meters"), &subscriber);
  std::atomic<bool> returned{false};
  std::thread host([&] {
    objTD.topicLoop();
    returned = true;
  });
  QVERIFY(standin::waitForSubscribers("meters", 1, 10s));
  QVERIFY(standin::publish("meters", numbered(7)));
  QTRY_COMPARE(subscriber.count(), size_t(1));
  objTD.stopLoops();
  QTRY_VERIFY_WITH_TIMEOUT(returned.load(), 5000);
  if (!returned.load()) {
    // Left running: the process ends with it.
    host.detach();
    QFAIL("topicLoop() went on after stopLoops()");
  }
  host.join();
  resetModuleEngine();
}

QTEST_GUILESS_MAIN(TestLoopGroup)
#include "tst_loopgroup.moc"
