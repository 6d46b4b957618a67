// Unloading the module while its loops poll and rows arrive: a host library
// that links the module is loaded and unloaded a hundred times in a row.
// Each time the module must stop its loops and release its consumers and
// its connection, and nothing may call into its freed code afterwards
// (AddressSanitizer watches the builds that carry it).
#include "BackgroundPublisher.h"
#include "LiveHandles.h"
#include "taos_standin.h"

#include <QtTest>

#include <dlfcn.h>

using namespace std::chrono_literals;

class TestUnload : public QObject {
  Q_OBJECT

 private slots:
  // The host's own type: a module that registered std::string stays loaded (its functions would outlive it).
  void initTestCase() { qRegisterMetaType<std::string>("std::string"); }
  void unloadWhileRowsArrive();
};

void TestUnload::unloadWhileRowsArrive() {
  standin::enableJournal(false);
  standin::createTopic("meters", 2);
  BackgroundPublisher publisher("meters", 100us);
  for (int round = 0; round < 100; ++round) {
    void *host = dlopen(QUORVEL_UNLOAD_HOST, RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(host, dlerror());
    auto start = reinterpret_cast<void (*)(const char *, const char *)>(dlsym(host, "hostStart"));
    auto rows = reinterpret_cast<long (*)()>(dlsym(host, "hostRows"));
    auto stopAgent = reinterpret_cast<void (*)()>(dlsym(host, "hostStopAgent"));
    QVERIFY(start && rows && stopAgent);

    start("meters", standin::rootPassword().c_str());
    QVERIFY(standin::waitForSubscribers("meters", 1, 10s));
    QTRY_VERIFY_WITH_TIMEOUT(rows() > 0, 10000);
    // Half the rounds leave the agent to the host library's unload, which
    // destroys it while the module's loops still deliver to it.
    if (round % 2 == 0) stopAgent();
    QCOMPARE(dlclose(host), 0);

    QVERIFY2(!dlopen(QUORVEL_MODULE, RTLD_NOW | RTLD_NOLOAD), "the module stayed loaded");
    const standin::LiveCounts live = standin::liveCounts();
    QCOMPARE(live.consumers - live.strandedConsumers, 0);
    QCOMPARE(live.connections, 0);
    QCOMPARE(standin::subscriberCount("meters"), 0);
  }
  publisher.stop();
  standin::enableJournal(true);
}

QTEST_GUILESS_MAIN(TestUnload)
#include "tst_unload.moc"
