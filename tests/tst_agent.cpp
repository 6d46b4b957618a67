// The agent end to end: a host connects, subscribes and receives every row
// as sigEvent, directly on the poll thread or queued into its own.
#include "AgentReceiver.h"
#include "BackgroundPublisher.h"
#include "LiveHandles.h"
#include "LogCapture.h"
#include "LoopEvents.h"
#include "ModuleEngine.h"
#include "Quorvel.h"
#include "Settings.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QMetaMethod>
#include <QSignalSpy>
#include <QtTest>

#include <mutex>
#include <set>
#include <thread>

using namespace standin;
using namespace std::chrono_literals;

// Checks that published rows come out of an agent's signal in order and on the right thread, and
// that agents can be replaced or destroyed while loops poll. A typical test creates a topic,
// connects a receiver, subscribes, waits until the loop's consumer has joined, and only then
// publishes numbered rows. The agents share the module's one engine, objTD, with its topic list
// and its single subscriber pointer g_pSubCB, so the engine is reset before and after each test.
// The two declarations let strings and topic lists travel in a QVariant, as the spies and data
// columns need.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::list<std::string>)

namespace {

// Puts the module's single engine and the stand-in back to a fresh state.
void resetEngine() {
  resetModuleEngine();
  // Drops the databases as well, so the one created next does not meet its namesake from the test
  // before.
  standin::reset();
  // The database of the tests' settings.
  runSql("CREATE DATABASE power");
  // Every test starts from the same login, whatever the one before set.
  objTD.Setup(localSettings());
}

}  // namespace

// Qt Test runs init and cleanup around each test slot, and around each data row of a slot that has
// a _data partner.
class TestAgent : public QObject {
  Q_OBJECT

 private slots:
  void init() { resetEngine(); }
  void cleanup() {
    // The reset comes before the check because the engine may still hold loops, consumers and a
    // connection; what is live after it was left behind.
    resetEngine();
    QUORVEL_VERIFY_NOTHING_LIVE();
  }

  void metaObjectAnswersAsDeclared();
  void rowsReachADirectReceiverOnThePollThread();
  void rowsReachAQueuedReceiverInOrder();
  void subscribeRegistersNamesThenStartsOnce_data();
  void subscribeRegistersNamesThenStartsOnce();
  void aSecondSubscriberTakesOverAllRows();
  void subscribeIsTrueWhenTheConnectionFails();
  void destroyedAgentIsNotCalledAgain();
  void receiverMayDeleteTheAgentInsideTheSignal();
  void subCBEmitsOnTheCallingThread();
  void publishHasNoEffect();
  void agentsComeAndGoOnSeveralThreadsWhileLoopsPoll();
};

void TestAgent::metaObjectAnswersAsDeclared() {
  Quorvel agent;
  const QMetaObject *meta = agent.metaObject();
  QCOMPARE(meta->className(), "Quorvel");
  QCOMPARE(meta->superClass(), &QObject::staticMetaObject);
  // Subtracting the offset leaves out what QObject declares, so a further signal, slot or
  // invokable method on the agent would fail here.
  QCOMPARE(meta->methodCount() - meta->methodOffset(), 1);
  const QMetaMethod signal = meta->method(meta->methodOffset());
  QCOMPARE(signal.methodSignature(), QByteArray("sigEvent(std::string,std::string)"));
  QCOMPARE(signal.methodType(), QMetaMethod::Signal);
  QCOMPARE(signal.access(), QMetaMethod::Public);
  QCOMPARE(signal.parameterNames(), (QList<QByteArray>{"topic", "msg"}));
  QCOMPARE(signal.parameterTypes(), (QList<QByteArray>{"std::string", "std::string"}));
  QCOMPARE(signal.typeName(), "void");
  QCOMPARE(meta->propertyCount() - meta->propertyOffset(), 0);
  QCOMPARE(meta->enumeratorCount() - meta->enumeratorOffset(), 0);
  QCOMPARE(meta->classInfoCount() - meta->classInfoOffset(), 0);
  QCOMPARE(meta->constructorCount(), 0);

  QCOMPARE(agent.qt_metacast("Quorvel"), static_cast<void *>(&agent));
  // The interface is a base of its own and may lie at another address than the agent, so the
  // pointer is cast to it before it becomes void *.
  QCOMPARE(agent.qt_metacast("EventSubInterface"), static_cast<void *>(static_cast<EventSubInterface *>(&agent)));
  QCOMPARE(agent.qt_metacast("QObject"), static_cast<void *>(&agent));
  QCOMPARE(agent.qt_metacast(nullptr), nullptr);
  QCOMPARE(agent.qt_metacast("TDengine"), nullptr);
  // The module registered std::string for queued delivery when it was loaded.
  QVERIFY(QMetaType::type("std::string") != QMetaType::UnknownType);
}

void TestAgent::rowsReachADirectReceiverOnThePollThread() {
  createTopic("meters", 1);
  Quorvel agent;
  AgentReceiver receiver(agent);
  QVERIFY(agent.Connect(localSettings()));
  QVERIFY(agent.Subscribe({"meters"}));
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 200);
  QTRY_COMPARE(receiver.count(), size_t(200));
  QVERIFY(loopsPolledAgain(3));  // a row that came twice has come by then
  const auto rows = receiver.rows();
  QCOMPARE(rows.size(), size_t(200));
  for (int n = 0; n < 200; ++n) QCOMPARE(rows[size_t(n)], AgentReceiver::Row("meters", numberedText(n)));
  QCOMPARE(receiver.threads().size(), size_t(1));
  QVERIFY(*receiver.threads().begin() != QThread::currentThread());
}

void TestAgent::rowsReachAQueuedReceiverInOrder() {
  createTopic("meters", 1);
  Quorvel agent;
  QSignalSpy spy(&agent, &Quorvel::sigEvent);
  std::vector<AgentReceiver::Row> rows;
  QObject context;  // lives in the test's thread, so delivery is queued
  QObject::connect(&agent, &Quorvel::sigEvent, &context, [&](std::string topic, std::string msg) {
    QCOMPARE(QThread::currentThread(), context.thread());
    rows.emplace_back(topic, msg);
  });
  agent.Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 500);
  QTRY_COMPARE(rows.size(), size_t(500));
  QVERIFY(loopsPolledAgain(3));  // a row that came twice has been handled by then
  QCOMPARE(rows.size(), size_t(500));
  for (int n = 0; n < 500; ++n) QCOMPARE(rows[size_t(n)], AgentReceiver::Row("meters", numberedText(n)));
  QCOMPARE(spy.count(), 500);
}

void TestAgent::subscribeRegistersNamesThenStartsOnce_data() {
  QTest::addColumn<std::list<std::string>>("topics");
  QTest::addColumn<std::list<std::string>>("registered");
  QTest::newRow("no-names") << std::list<std::string>{} << std::list<std::string>{};
  QTest::newRow("two-names") << std::list<std::string>{"a", "b"} << std::list<std::string>{"a", "b"};
  // A repeated name is kept, not merged, and the order stays as given.
  QTest::newRow("repeated-name") << std::list<std::string>{"a", "b", "a"} << std::list<std::string>{"a", "b", "a"};
  // The length of 4 keeps the NUL and the "c" in the string. The name is registered only up to the
  // NUL, as "ab".
  QTest::newRow("nul-inside") << std::list<std::string>{std::string("ab\0c", 4)} << std::list<std::string>{"ab"};
}

void TestAgent::subscribeRegistersNamesThenStartsOnce() {
  QFETCH(std::list<std::string>, topics);
  QFETCH(std::list<std::string>, registered);
  for (const std::string &name : registered) createTopic(name, 1);
  Quorvel agent;
  QVERIFY(agent.Subscribe(topics));
  QCOMPARE(g_lstTopics, registered);
  // With no names nothing is registered, the subscriber included.
  QCOMPARE(g_pSubCB.load(), topics.empty() ? nullptr : static_cast<EventSubInterface *>(&agent));
  // One connection is made even for an empty list, so Subscribe starts the engine whatever names
  // it is given.
  QCOMPARE(int(journal("taos_connect").size()), 1);
  // The loop subscribes its consumer to every registered name, repeats included.
  QTRY_COMPARE(int(journal("tmq_subscribe").size()), 1);
  const auto args = journal("tmq_subscribe").at(0).args;
  // The topic names begin at the second recorded argument, so the first is skipped.
  QCOMPARE(std::list<std::string>(args.begin() + 1, args.end()), registered);
}

void TestAgent::aSecondSubscriberTakesOverAllRows() {
  createTopic("a", 1);
  createTopic("b", 1);
  Quorvel first, second;
  AgentReceiver firstRows(first), secondRows(second);
  first.Subscribe({"a"});
  QVERIFY(waitForSubscribers("a", 1, 5s));
  publishNumbers("a", 0, 3);
  QTRY_COMPARE(firstRows.count(), size_t(3));
  // From here on the engine's one subscriber pointer leads to the second agent, whichever loop
  // fetches a row.
  second.Subscribe({"b"});
  QVERIFY(waitForSubscribers("b", 1, 5s));
  publishNumbers("a", 3, 6);
  publishNumbers("b", 6, 9);
  // Three rows from each topic, numbers 3 to 5 and 6 to 8, make six; the first agent stays at the
  // three it had.
  QTRY_COMPARE(secondRows.count(), size_t(6));
  QCOMPARE(firstRows.count(), size_t(3));
}

void TestAgent::subscribeIsTrueWhenTheConnectionFails() {
  createTopic("a", 1);
  Quorvel agent;
  QSignalSpy spy(&agent, &Quorvel::sigEvent);
  failCall(Call::TaosConnect, kCodeConnectionRefused);
  QVERIFY(agent.Connect(tagSetup{}));
  QVERIFY(agent.Subscribe({"a"}));
  publishNumbers("a", 0, 3);
  // start() connects before it launches a loop: with no connection there
  // is no loop that could deliver.
  QCoreApplication::sendPostedEvents();
  QCOMPARE(spy.count(), 0);
  QVERIFY(journal("tmq_consumer_new").empty());
}

void TestAgent::destroyedAgentIsNotCalledAgain() {
  createTopic("meters", 2);
  auto *agent = new Quorvel;
  std::atomic<int> delivered{0};
  std::atomic<bool> destroyed{false};
  QObject::connect(
      agent, &Quorvel::sigEvent, agent,
      [&](std::string, std::string) {
        if (destroyed) QFAIL("a destroyed agent was called");
        ++delivered;
        std::this_thread::sleep_for(1ms);  // a slow receiver, so destruction meets a running call
      },
      Qt::DirectConnection);
  agent->Subscribe({"meters"});
  objTD.start();  // a second loop, so rows arrive on two threads
  QVERIFY(waitForSubscribers("meters", 2, 5s));
  BackgroundPublisher publisher("meters", 200us);
  QTRY_VERIFY(delivered > 20);
  LogCapture log;
  delete agent;
  destroyed = true;
  // Each loop meets rows for nobody and stops polling until a subscriber
  // is registered: a call of the destroyed agent would have come by then.
  QTRY_COMPARE_WITH_TIMEOUT(log.messagesWith("rows arrived while no subscriber is registered").size(), 2, 10000);
  publisher.stop();
  QCOMPARE(g_pSubCB.load(), nullptr);
}

void TestAgent::receiverMayDeleteTheAgentInsideTheSignal() {
  LogCapture log;
  createTopic("meters", 1);
  auto *agent = new Quorvel;
  std::atomic<int> calls{0};
  QObject::connect(
      agent, &Quorvel::sigEvent, agent,
      [&](std::string, std::string) {
        if (calls++ == 0) delete agent;
      },
      Qt::DirectConnection);
  agent->Subscribe({"meters"});
  QVERIFY(waitForSubscribers("meters", 1, 5s));
  publishNumbers("meters", 0, 5);
  QTRY_COMPARE(calls.load(), 1);
  // The loop met the rest of the rows with nobody to give them to.
  QTRY_COMPARE(log.messagesWith("rows arrived while no subscriber is registered").size(), 1);
  QCOMPARE(calls.load(), 1);
  QCOMPARE(g_pSubCB.load(), nullptr);
}

void TestAgent::subCBEmitsOnTheCallingThread() {
  Quorvel agent;
  QSignalSpy spy(&agent, &Quorvel::sigEvent);
  QThread *emittedOn = nullptr;
  QObject::connect(&agent, &Quorvel::sigEvent, &agent, [&] { emittedOn = QThread::currentThread(); },
                   Qt::DirectConnection);
  // Calls through the interface, with no engine or loop involved. The empty pair must be signalled
  // like any other.
  EventSubInterface *subscriber = &agent;
  subscriber->SubCB("t", "m");
  subscriber->SubCB("", "");
  QCOMPARE(spy.count(), 2);
  QCOMPARE(spy.at(0).at(0).value<std::string>(), std::string("t"));
  QCOMPARE(spy.at(0).at(1).value<std::string>(), std::string("m"));
  QCOMPARE(spy.at(1).at(0).value<std::string>(), std::string());
  QCOMPARE(emittedOn, QThread::currentThread());
}

void TestAgent::publishHasNoEffect() {
  Quorvel agent;
  QSignalSpy spy(&agent, &Quorvel::sigEvent);
  // The values include one below the 32-bit range, one above the signed 64-bit range, non-ASCII
  // text and an invalid QVariant.
  for (const QVariant &value : {QVariant(true), QVariant(-7), QVariant(7u), QVariant(qlonglong(-1099511627776)),
                                QVariant(qulonglong(1) << 63), QVariant(2.5), QVariant(QStringLiteral("grüße")),
                                QVariant(QByteArray("x")), QVariant()})
    agent.Publish("key", value);
  QCOMPARE(spy.count(), 0);
  QVERIFY(journal().empty());
  QVERIFY(g_lstTopics.empty());
}

void TestAgent::agentsComeAndGoOnSeveralThreadsWhileLoopsPoll() {
  createTopic("meters", 4);
  QVERIFY(runSql("CREATE TABLE power.t (ts TIMESTAMP, v INT)"));
  std::atomic<int> delivered{0};  // outlives the agents whose receivers count into it
  Quorvel steady;                 // a long-lived agent that every loop started below may deliver to
  QObject::connect(
      &steady, &Quorvel::sigEvent, &steady, [&](std::string, std::string) { ++delivered; }, Qt::DirectConnection);
  steady.Subscribe({"meters"});
  BackgroundPublisher publisher("meters", 500us);
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t)
    hosts.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        // Each host thread makes an agent, connects, subscribes (a new loop),
        // runs a statement and destroys the agent while rows flow.
        auto agent = std::make_unique<Quorvel>();
        QObject::connect(
            agent.get(), &Quorvel::sigEvent, agent.get(), [&](std::string, std::string) { ++delivered; },
            Qt::DirectConnection);
        agent->Connect(localSettings());
        agent->Subscribe({"meters"});
        objTD.exec(QStringLiteral("INSERT INTO t VALUES (NOW + %1a, %2)").arg(t * 100 + i).arg(i));
        std::this_thread::sleep_for(2ms);  // the agent lives a moment while the others come and go
        agent.reset();
      }
    });
  for (std::thread &host : hosts) host.join();
  // The last agent to subscribe is gone: rows now go nowhere, and the
  // steady agent gets them again once it subscribes anew.
  QCOMPARE(g_pSubCB.load(), nullptr);
  const int before = delivered.load();
  steady.Subscribe({"meters"});
  QTRY_VERIFY(delivered.load() > before + 10);
  publisher.stop();
}

QTEST_GUILESS_MAIN(TestAgent)
#include "tst_agent.moc"
