// Unloading the module from a host that does not link the client library
// itself: the module brings the client library in, and the module goes when
// the host's library is unloaded (the client library, like a real one,
// stays). The host's library makes its own topic and rows through the module.
#include <QtTest>

#include <dlfcn.h>

using namespace std::chrono_literals;

class TestUnloadAlone : public QObject {
  Q_OBJECT

 private slots:
  // The host's own type: a module that registered std::string stays loaded (its functions would outlive it).
  void initTestCase() { qRegisterMetaType<std::string>("std::string"); }
  void unloadWithoutTheClientLibraryInTheHost();
};

void TestUnloadAlone::unloadWithoutTheClientLibraryInTheHost() {
  QVERIFY2(!dlopen("libtaos.so.1", RTLD_NOW | RTLD_NOLOAD), "this test must not link the client library");
  const QByteArray password = qEnvironmentVariable("QUORVEL_STANDIN_ROOT_PASSWORD", "taosdata").toUtf8();
  for (int round = 0; round < 30; ++round) {
    void *host = dlopen(QUORVEL_UNLOAD_HOST, RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(host, dlerror());
    auto start = reinterpret_cast<void (*)(const char *)>(dlsym(host, "hostStartOwnTopic"));
    auto insert = reinterpret_cast<void (*)(int)>(dlsym(host, "hostInsert"));
    auto rows = reinterpret_cast<long (*)()>(dlsym(host, "hostRows"));
    auto distinctRows = reinterpret_cast<long (*)(long, long)>(dlsym(host, "hostDistinctRows"));
    auto stopAgent = reinterpret_cast<void (*)()>(dlsym(host, "hostStopAgent"));
    QVERIFY(start && insert && rows && distinctRows && stopAgent);

    start(password.constData());
    for (int n = 0; n < 5; ++n) insert(round * 10 + n);
    // Each load's rows arrive to that load's agent, counted from zero. The
    // host's two Subscribe calls start two loops in one group, and a
    // rebalance between them may hand a row over again (at least once):
    // each of the five must come, a second time allowed.
    const long first = 1000000 + round * 10;
    QTRY_COMPARE_WITH_TIMEOUT(distinctRows(first, first + 4), 5L, 10000);
    QVERIFY(rows() >= 5);
    if (round % 2 == 0) stopAgent();
    QCOMPARE(dlclose(host), 0);
    QVERIFY2(!dlopen(QUORVEL_MODULE, RTLD_NOW | RTLD_NOLOAD), "the module stayed loaded");
  }
}

QTEST_GUILESS_MAIN(TestUnloadAlone)
#include "tst_unload_alone.moc"
