// The life of poll loops: stops that overlap each other and a launch.
#include "Log.h"
#include "LoopGroup.h"

#include <QtTest>

#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono_literals;

class TestLoopGroup : public QObject {
  Q_OBJECT

 private slots:
  void overlappingStopsWithALaunchBetweenThemBothReturn();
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

QTEST_GUILESS_MAIN(TestLoopGroup)
#include "tst_loopgroup.moc"
