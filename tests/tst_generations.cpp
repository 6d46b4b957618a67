// The stand-in as each generation of the client library behaves where they
// differ (3.0, 3.2, 3.3.2, 3.3.5, the newest) in what a module meets first:
// versions and codes, configuration, a poll's error, a vnode's error, an
// outage, a commit's callback after close, a new group's start; and the
// server's timing: groups shared out on a timer, tmq_subscribe waiting for
// it. Each case that differs runs for every generation, from a data table;
// the few timing cases run with the real server's 2 s. (Offsets and lost
// consumers per generation are the stand-in's own tests.)
#include "LiveHandles.h"
#include "NumberedRows.h"
#include "OwnedHandles.h"
#include "PolledNumbers.h"
#include "taos_standin.h"

#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

using namespace standin;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(standin::ClientGeneration)

namespace {

OwnedConsumer newConsumer(const char *group, std::vector<std::pair<const char *, std::string>> extra = {}) {
  tmq_conf_t *conf = tmq_conf_new();
  tmq_conf_set(conf, "group.id", group);
  for (const auto &entry : extra) tmq_conf_set(conf, entry.first, entry.second.c_str());
  OwnedConsumer consumer(tmq_consumer_new(conf, nullptr, 0));
  tmq_conf_destroy(conf);
  return consumer;
}

int32_t subscribeTo(tmq_t *consumer, std::initializer_list<const char *> topics) {
  tmq_list_t *list = tmq_list_new();
  for (const char *topic : topics) tmq_list_append(list, topic);
  const int32_t code = tmq_subscribe(consumer, list);
  tmq_list_destroy(list);
  return code;
}


// Leaves a known error in the thread's state: a login with a wrong password.
void leaveAnError() {
  QVERIFY(!taos_connect("localhost", "root", "wrong", "", 0));
  QCOMPARE(taos_errno(nullptr), int(kCodeAuthFailure));
}

// A poll and how long it took.
struct TimedPoll {
  OwnedResult message;
  qint64 elapsedMs;
};
TimedPoll timedPoll(tmq_t *consumer, int64_t timeout) {
  QElapsedTimer timer;
  timer.start();
  OwnedResult message(tmq_consumer_poll(consumer, timeout));
  return {std::move(message), timer.elapsed()};
}

void addGenerations() {
  QTest::addColumn<ClientGeneration>("generation");
  for (const ClientGeneration generation : clientGenerations()) QTest::newRow(generationName(generation)) << generation;
}

constexpr const char *kChildSetting = "QUORVEL_GENERATIONS_CHILD";

}  // namespace

class TestGenerations : public QObject {
  Q_OBJECT

 private slots:
  void init() { reset(); }
  void cleanup() { QUORVEL_VERIFY_NOTHING_LIVE(); }

  void theSettingChoosesTheGeneration();
  void childReportsItsGeneration();
  void aConsumerKeepsItsGeneration();
  void versionAndCodesAreTheGenerations_data();
  void versionAndCodesAreTheGenerations();
  void configurationAsTheGenerationTakesIt_data();
  void configurationAsTheGenerationTakesIt();
  void anIdlePollLeavesOrClearsTheThreadsError_data();
  void anIdlePollLeavesOrClearsTheThreadsError();
  void aPollBeforeTheSubscription_data();
  void aPollBeforeTheSubscription();
  void vnodeErrorsOfAPoll_data();
  void vnodeErrorsOfAPoll();
  void anOutageSeenByAPoll_data();
  void anOutageSeenByAPoll();
  void lateCallbacksAfterClose_data();
  void lateCallbacksAfterClose();
  void aNewGroupStartsWhereTheDefaultSays_data();
  void aNewGroupStartsWhereTheDefaultSays();

  // The server's timing, with its real 2 s.
  void subscribeReturnsOnceTheTimerGaveTheVgroups();
  void aJoiningMemberTakesVgroupsAtTheNextTick();
  void waitForSubscribersWaitsForThePendingRebalance();
  void subscribeEndsWhenTheConsumerIsDroppedMeanwhile();
};

// QUORVEL_STANDIN_CLIENT is read once per process: a child of this test
// program tells which generation it got.
void TestGenerations::theSettingChoosesTheGeneration() {
  const auto childWith = [](const char *value) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kChildSetting, "1");
    if (value)
      environment.insert("QUORVEL_STANDIN_CLIENT", value);
    else
      environment.remove("QUORVEL_STANDIN_CLIENT");
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {"childReportsItsGeneration"});
    child.waitForFinished(30000);
    return std::make_pair(child.readAllStandardOutput(), child.readAllStandardError());
  };
  for (const char *name : {"3.0", "3.2", "3.3.2", "3.3", "3.3.5", "newest"})
    QVERIFY2(childWith(name).first.contains(QByteArray("generation ") + generationName(*generationNamed(name))), name);
  QVERIFY(childWith(nullptr).first.contains("generation newest"));
  const auto unknown = childWith("3.7");
  QVERIFY(unknown.first.contains("generation newest"));
  QVERIFY2(unknown.second.contains("QUORVEL_STANDIN_CLIENT=\"3.7\" names no generation"), unknown.second.constData());
}

void TestGenerations::childReportsItsGeneration() {
  if (!qEnvironmentVariableIsSet(kChildSetting)) QSKIP("run as a child by theSettingChoosesTheGeneration");
  std::printf("generation %s\n", generationName(clientGeneration()));
  std::fflush(stdout);
}

// A switch applies to consumers built after it; reset() goes back to the
// setting.
void TestGenerations::aConsumerKeepsItsGeneration() {
  createTopic("t", 1);
  setClientGeneration(ClientGeneration::Newest);
  OwnedConsumer newest = newConsumer("a");
  setClientGeneration(ClientGeneration::V3_0);
  OwnedConsumer old = newConsumer("b");
  QCOMPARE(clientGeneration(), ClientGeneration::V3_0);
  // Unsubscribed polls: the newest fails at once, 3.0 sleeps 500 ms.
  QVERIFY(timedPoll(newest.get(), 5000).elapsedMs < 400);
  QCOMPARE(taos_errno(nullptr), int(kCodeInvalidStatus));
  QVERIFY(timedPoll(old.get(), 5000).elapsedMs >= 450);
  const char *setting = std::getenv("QUORVEL_STANDIN_CLIENT");
  const QByteArray fromSetting = setting && *setting ? setting : "newest";
  reset();
  QCOMPARE(QByteArray(generationName(clientGeneration())), fromSetting);
}

void TestGenerations::versionAndCodesAreTheGenerations_data() {
  QTest::addColumn<ClientGeneration>("generation");
  QTest::addColumn<QString>("version");
  QTest::addColumn<int>("notExist");
  QTest::newRow("3.0") << ClientGeneration::V3_0 << "3.0.7.1" << int(kCodeConsumerNotExist30);
  QTest::newRow("3.2") << ClientGeneration::V3_2 << "3.2.3.0" << int(kCodeConsumerNotExist);
  QTest::newRow("3.3.2") << ClientGeneration::V3_3_2 << "3.3.2.0" << int(kCodeConsumerNotExist);
  QTest::newRow("3.3.5") << ClientGeneration::V3_3_5 << "3.3.5.0" << int(kCodeConsumerNotExist);
  QTest::newRow("newest") << ClientGeneration::Newest << "3.3.6.0" << int(kCodeConsumerNotExist);
}

void TestGenerations::versionAndCodesAreTheGenerations() {
  QFETCH(ClientGeneration, generation);
  QFETCH(QString, version);
  QFETCH(int, notExist);
  setClientGeneration(generation);
  QCOMPARE(QString(taos_get_client_info()), version);
  QCOMPARE(consumerNotExistCode(), notExist);
  QCOMPARE(QString(tmq_err2str(notExist)), QString("Consumer not exist"));
  // The 3.0 number is no "Consumer not exist" to a later library.
  QCOMPARE(QString(tmq_err2str(kCodeConsumerNotExist30)),
           generation == ClientGeneration::V3_0 ? QString("Consumer not exist") : QString());
}

void TestGenerations::configurationAsTheGenerationTakesIt_data() {
  QTest::addColumn<ClientGeneration>("generation");
  QTest::addColumn<bool>("knowsLiveness");  // "session.timeout.ms", "max.poll.interval.ms"
  QTest::addColumn<bool>("checksPort");     // 1..65535
  QTest::addColumn<bool>("checksGroup");    // no ':'
  QTest::newRow("3.0") << ClientGeneration::V3_0 << false << false << false;
  QTest::newRow("3.2") << ClientGeneration::V3_2 << false << false << false;
  QTest::newRow("3.3.2") << ClientGeneration::V3_3_2 << false << true << false;
  QTest::newRow("3.3.5") << ClientGeneration::V3_3_5 << true << true << false;
  QTest::newRow("newest") << ClientGeneration::Newest << true << true << true;
}

// Keys and enumerated values without regard to case in every generation;
// the liveness keys from 3.3.3; the port's range from 3.3.0; the group's
// ':' checked by the newest only.
void TestGenerations::configurationAsTheGenerationTakesIt() {
  QFETCH(ClientGeneration, generation);
  QFETCH(bool, knowsLiveness);
  QFETCH(bool, checksPort);
  QFETCH(bool, checksGroup);
  setClientGeneration(generation);
  const tmq_conf_res_t liveness = knowsLiveness ? TMQ_CONF_OK : TMQ_CONF_UNKNOWN;
  tmq_conf_t *conf = tmq_conf_new();
  QCOMPARE(tmq_conf_set(conf, "Group.ID", "g"), TMQ_CONF_OK);
  QCOMPARE(tmq_conf_set(conf, "ENABLE.AUTO.COMMIT", "False"), TMQ_CONF_OK);
  QCOMPARE(tmq_conf_set(conf, "auto.offset.reset", "EARLIEST"), TMQ_CONF_OK);
  QCOMPARE(tmq_conf_set(conf, "auto.offset.reset", "soonest"), TMQ_CONF_INVALID);
  QCOMPARE(tmq_conf_set(conf, "session.timeout.ms", "12000"), liveness);
  QCOMPARE(tmq_conf_set(conf, "Max.Poll.Interval.Ms", "300000"), liveness);
  QCOMPARE(tmq_conf_set(conf, "group.id", "a:b"), checksGroup ? TMQ_CONF_INVALID : TMQ_CONF_OK);
  QCOMPARE(tmq_conf_set(conf, "td.connect.port", "0"), checksPort ? TMQ_CONF_INVALID : TMQ_CONF_OK);
  QCOMPARE(tmq_conf_set(conf, "td.connect.port", "70000"), checksPort ? TMQ_CONF_INVALID : TMQ_CONF_OK);
  QCOMPARE(tmq_conf_set(conf, "td.connect.port", "6030"), TMQ_CONF_OK);
  QCOMPARE(tmq_conf_set(conf, "GROUP.ID", "g"), TMQ_CONF_OK);
  // What was set in capitals counts: no automatic commit, the earliest start.
  OwnedConsumer consumer(tmq_consumer_new(conf, nullptr, 0));
  tmq_conf_destroy(conf);
  QVERIFY(consumer);
  createTopic("t", 1);
  publish("t", numbered(1));
  QCOMPARE(subscribeTo(consumer.get(), {"t"}), 0);
  QCOMPARE(drain(consumer.get()), std::vector<int>{1});
  consumer.reset();
  OwnedConsumer next = newConsumer("g", {{"auto.offset.reset", "latest"}});
  QCOMPARE(subscribeTo(next.get(), {"t"}), 0);
  QCOMPARE(tmq_committed(next.get(), "t", 2), int64_t(kCodeNoCommitted));  // nothing was committed at close
}

void TestGenerations::anIdlePollLeavesOrClearsTheThreadsError_data() { addGenerations(); }

// A poll that times out: the newest clears the thread's error at its
// start, older ones leave what an earlier call set, so that a caller who
// reads taos_errno after a null poll sees an old failure.
void TestGenerations::anIdlePollLeavesOrClearsTheThreadsError() {
  QFETCH(ClientGeneration, generation);
  setClientGeneration(generation);
  createTopic("t", 1);
  OwnedConsumer consumer = newConsumer("g");
  QCOMPARE(subscribeTo(consumer.get(), {"t"}), 0);
  leaveAnError();
  const TimedPoll idle = timedPoll(consumer.get(), 50);
  QVERIFY(!idle.message);
  QVERIFY(idle.elapsedMs >= 45);
  QCOMPARE(taos_errno(nullptr), generation == ClientGeneration::Newest ? 0 : int(kCodeAuthFailure));
  QCOMPARE(pollCounts().failed, 0L);  // the poll did not fail
  // A message leaves it too, in the older ones.
  publish("t", numbered(1));
  leaveAnError();
  QVERIFY(timedPoll(consumer.get(), 1000).message);
  QCOMPARE(taos_errno(nullptr), generation == ClientGeneration::Newest ? 0 : int(kCodeAuthFailure));
}

void TestGenerations::aPollBeforeTheSubscription_data() { addGenerations(); }

// Before a subscription succeeded: null at once with "Invalid status"
// (newest), or a sleep of 500 ms and null with no error (older).
void TestGenerations::aPollBeforeTheSubscription() {
  QFETCH(ClientGeneration, generation);
  setClientGeneration(generation);
  createTopic("t", 1);
  OwnedConsumer consumer = newConsumer("g");
  QCOMPARE(subscribeTo(consumer.get(), {"missing"}), int32_t(kCodeTopicNotExist));
  for (int i = 0; i < 2; ++i) {
    QVERIFY(OwnedConnection(taos_connect("localhost", "root", rootPassword().c_str(), "", 0)));  // error 0
    const TimedPoll poll = timedPoll(consumer.get(), 5000);
    QVERIFY(!poll.message);
    if (generation == ClientGeneration::Newest) {
      QVERIFY(poll.elapsedMs < 400);
      QCOMPARE(taos_errno(nullptr), int(kCodeInvalidStatus));
      QCOMPARE(QString(taos_errstr(nullptr)), QString("Invalid status, please subscribe topic first"));
    } else {
      QVERIFY2(poll.elapsedMs >= 450 && poll.elapsedMs < 4000, qPrintable(QString::number(poll.elapsedMs)));
      QCOMPARE(taos_errno(nullptr), 0);
    }
  }
  QCOMPARE(pollCounts().failed, generation == ClientGeneration::Newest ? 2L : 0L);
  QCOMPARE(subscribeTo(consumer.get(), {"t"}), 0);
  QVERIFY(!timedPoll(consumer.get(), 10).message);
  QCOMPARE(taos_errno(nullptr), 0);
}

void TestGenerations::vnodeErrorsOfAPoll_data() { addGenerations(); }

// A vnode's error reaches the caller only from the newest library; older
// ones swallow it and the poll gives null after its whole timeout. Errors
// of the library's own come out of every generation's poll.
void TestGenerations::vnodeErrorsOfAPoll() {
  QFETCH(ClientGeneration, generation);
  setClientGeneration(generation);
  const bool newest = generation == ClientGeneration::Newest;
  createTopic("t", 1);
  OwnedConsumer consumer = newConsumer("g");
  QCOMPARE(subscribeTo(consumer.get(), {"t"}), 0);
  for (const int32_t code : {kCodeVnodeNotLeader, kCodeVnodeInvalidVgroup}) {
    QVERIFY(OwnedConnection(taos_connect("localhost", "root", rootPassword().c_str(), "", 0)));
    failCall(Call::TmqConsumerPoll, code);
    const TimedPoll poll = timedPoll(consumer.get(), 200);
    QVERIFY(!poll.message);
    QCOMPARE(taos_errno(nullptr), newest ? int(code) : 0);
    QVERIFY(newest ? poll.elapsedMs < 150 : poll.elapsedMs >= 190);
  }
  failCall(Call::TmqConsumerPoll, kCodeFailed, "out of memory");
  QVERIFY(!timedPoll(consumer.get(), 200).message);
  QCOMPARE(taos_errno(nullptr), int(kCodeFailed));
  QCOMPARE(pollCounts().failed, newest ? 3L : 1L);
}

void TestGenerations::anOutageSeenByAPoll_data() { addGenerations(); }

// While the server is away, the newest library's polls fail with the
// connection's error; older ones time out with nothing said.
void TestGenerations::anOutageSeenByAPoll() {
  QFETCH(ClientGeneration, generation);
  setClientGeneration(generation);
  createTopic("t", 1);
  OwnedConsumer consumer = newConsumer("g");
  QCOMPARE(subscribeTo(consumer.get(), {"t"}), 0);
  QVERIFY(drain(consumer.get()).empty());  // fixes where it starts
  QVERIFY(OwnedConnection(taos_connect("localhost", "root", rootPassword().c_str(), "", 0)));
  serverOutage(500ms);
  const TimedPoll poll = timedPoll(consumer.get(), 100);
  QVERIFY(!poll.message);
  if (generation == ClientGeneration::Newest) {
    QCOMPARE(taos_errno(nullptr), int(kCodeConnectionRefused));
  } else {
    QCOMPARE(taos_errno(nullptr), 0);
    QVERIFY(poll.elapsedMs >= 95);
  }
  QTest::qWait(500);  // the outage's 500 ms go by: a session that outlasts it is what this checks
  publish("t", numbered(1));
  QCOMPARE(drain(consumer.get()), std::vector<int>{1});  // its session outlasted the outage
}

void TestGenerations::lateCallbacksAfterClose_data() {
  QTest::addColumn<ClientGeneration>("generation");
  QTest::addColumn<bool>("callsBack");
  QTest::newRow("3.0") << ClientGeneration::V3_0 << false;
  QTest::newRow("3.2") << ClientGeneration::V3_2 << false;
  QTest::newRow("3.3.2") << ClientGeneration::V3_3_2 << false;
  QTest::newRow("3.3.5") << ClientGeneration::V3_3_5 << true;
  QTest::newRow("newest") << ClientGeneration::Newest << true;
}

// A commit's answer still due when its consumer closes: up to 3.3.2 the
// library never calls back, from 3.3.3 with a null tmq_t.
void TestGenerations::lateCallbacksAfterClose() {
  QFETCH(ClientGeneration, generation);
  QFETCH(bool, callsBack);
  setClientGeneration(generation);
  createTopic("t", 1);
  OwnedConsumer consumer = newConsumer("g", {{"auto.offset.reset", "earliest"}, {"enable.auto.commit", "false"}});
  QCOMPARE(subscribeTo(consumer.get(), {"t"}), 0);
  publish("t", numbered(1));
  OwnedResult message(tmq_consumer_poll(consumer.get(), 1000));
  QVERIFY(message);
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> nullHandle{false};
  } seen;
  delayCommitCallbacks(300ms);
  tmq_commit_async(
      consumer.get(), message.get(),
      [](tmq_t *tmq, int32_t, void *param) {
        auto *seen = static_cast<Seen *>(param);
        seen->nullHandle = tmq == nullptr;
        ++seen->calls;
      },
      &seen);
  QCOMPARE(seen.calls.load(), 0);
  consumer.reset();
  if (!callsBack) {
    QTest::qWait(600);  // twice the answer's delay: that no callback comes is what this checks
    QCOMPARE(seen.calls.load(), 0);
  } else {
    QTRY_COMPARE(seen.calls.load(), 1);
    QVERIFY(seen.nullHandle.load());
  }
  // The commit itself was made in the call.
  OwnedConsumer next = newConsumer("g");
  QCOMPARE(subscribeTo(next.get(), {"t"}), 0);
  QCOMPARE(tmq_committed(next.get(), "t", 2), int64_t(1));
}

void TestGenerations::aNewGroupStartsWhereTheDefaultSays_data() { addGenerations(); }

// Without "auto.offset.reset", a new group reads the history in 3.0
// ("earliest") and starts at the end from 3.2 ("latest").
void TestGenerations::aNewGroupStartsWhereTheDefaultSays() {
  QFETCH(ClientGeneration, generation);
  setClientGeneration(generation);
  createTopic("t", 1);
  publish("t", numbered(1));
  OwnedConsumer consumer = newConsumer("new");
  QCOMPARE(subscribeTo(consumer.get(), {"t"}), 0);
  publish("t", numbered(2));  // before the first poll: "latest" is fixed only then
  const std::vector<int> history = drain(consumer.get());
  publish("t", numbered(3));
  const std::vector<int> next = drain(consumer.get());
  if (generation == ClientGeneration::V3_0) {
    QCOMPARE(history, (std::vector<int>{1, 2}));
  } else {
    QVERIFY(history.empty());
  }
  QCOMPARE(next, std::vector<int>{3});
}

// tmq_subscribe asks every 500 ms until the server's timer has given the
// consumer its vgroups: with the real 2 s it commonly takes 0.5 to 2.5 s,
// and once it returns, the consumer holds them.
void TestGenerations::subscribeReturnsOnceTheTimerGaveTheVgroups() {
  setRebalanceInterval(2s);
  QCOMPARE(rebalanceInterval(), std::chrono::milliseconds(2s));
  createTopic("t", 3);
  OwnedConsumer consumer = newConsumer("g");
  QElapsedTimer timer;
  timer.start();
  QCOMPARE(subscribeTo(consumer.get(), {"t"}), 0);
  const qint64 took = timer.elapsed();
  QVERIFY2(took >= 450 && took < 3000, qPrintable(QStringLiteral("%1 ms").arg(took)));
  tmq_topic_assignment *assignment = nullptr;
  int32_t count = 0;
  QCOMPARE(tmq_get_topic_assignment(consumer.get(), "t", &assignment, &count), 0);
  QCOMPARE(count, 3);
  tmq_free_assignment(assignment);
  const auto journaled = journal("tmq_subscribe");
  QCOMPARE(journaled.size(), size_t(1));  // one call, however many times it asked
}

// A member that joins takes its vgroups at the server's next tick; until
// then the members before it keep reading all of theirs.
void TestGenerations::aJoiningMemberTakesVgroupsAtTheNextTick() {
  setRebalanceInterval(2s);
  createTopic("t", 2);
  const std::vector<std::pair<const char *, std::string>> manual = {{"enable.auto.commit", "false"}};
  OwnedConsumer first = newConsumer("g", manual);
  QCOMPARE(subscribeTo(first.get(), {"t"}), 0);
  QVERIFY(drain(first.get()).empty());
  OwnedConsumer second = newConsumer("g", manual);
  std::atomic<int32_t> subscribed{1};
  setRebalanceInterval(2s);  // the next tick in 2 s
  std::thread joining([&] { subscribed = subscribeTo(second.get(), {"t"}); });
  QTRY_COMPARE(subscriberCount("t"), 2);
  // Until the tick, the first member holds and reads both vgroups, and the
  // second one's subscription waits.
  publish("t", numbered(0), 0);
  publish("t", numbered(1), 1);
  QCOMPARE(sorted(drain(first.get())), (std::vector<int>{0, 1}));
  QCOMPARE(subscribed.load(), 1);
  QVERIFY(!waitForRebalance(0ms));
  joining.join();
  QCOMPARE(subscribed.load(), 0);
  tmq_topic_assignment *assignment = nullptr;
  int32_t count = 0;
  QCOMPARE(tmq_get_topic_assignment(first.get(), "t", &assignment, &count), 0);
  QCOMPARE(count, 1);
  tmq_free_assignment(assignment);
  QCOMPARE(tmq_get_topic_assignment(second.get(), "t", &assignment, &count), 0);
  QCOMPARE(count, 1);
  tmq_free_assignment(assignment);
}

// waitForSubscribers means that what is published next reaches the readers:
// not while a member's leaving waits for the tick, nor before the reader
// that gets its vgroups has polled them.
void TestGenerations::waitForSubscribersWaitsForThePendingRebalance() {
  setRebalanceInterval(1s);
  createTopic("t", 2);
  OwnedConsumer staying = newConsumer("g");
  OwnedConsumer leaving = newConsumer("g");
  QCOMPARE(subscribeTo(staying.get(), {"t"}), 0);
  QCOMPARE(subscribeTo(leaving.get(), {"t"}), 0);
  QVERIFY(drain(staying.get()).empty() && drain(leaving.get()).empty());
  QVERIFY(waitForSubscribers("t", 2, 0ms));
  setRebalanceInterval(1s);  // the next tick in 1 s
  leaving.reset();
  QCOMPARE(subscriberCount("t"), 1);
  QVERIFY(!waitForSubscribers("t", 1, 100ms));  // its vgroup is nobody's until the tick
  QVERIFY(waitForRebalance(3s));
  QVERIFY(!waitForSubscribers("t", 1, 0ms));    // the vgroup it got has not been polled
  QVERIFY(drain(staying.get()).empty());
  QVERIFY(waitForSubscribers("t", 1, 0ms));
  publish("t", numbered(1), 0);
  publish("t", numbered(2), 1);
  QCOMPARE(sorted(drain(staying.get())), (std::vector<int>{1, 2}));
}

// A consumer that the server drops while tmq_subscribe waits ends the wait
// with "Consumer not exist".
void TestGenerations::subscribeEndsWhenTheConsumerIsDroppedMeanwhile() {
  setRebalanceInterval(2s);
  createTopic("t", 1);
  setConsumerDefaults(50ms, 300s);
  OwnedConsumer consumer = newConsumer("g");
  std::atomic<int32_t> code{1};
  QElapsedTimer timer;
  timer.start();
  std::thread subscribing([&] { code = subscribeTo(consumer.get(), {"t"}); });
  QTRY_COMPARE(subscriberCount("t"), 1);  // the subscription waits for the tick
  serverOutage(100ms);
  subscribing.join();
  QCOMPARE(code.load(), consumerNotExistCode());
  QVERIFY(timer.elapsed() < 1500);
  tmq_consumer_close(consumer.release());  // frees nothing: the server dropped it
}

QTEST_GUILESS_MAIN(TestGenerations)
#include "tst_generations.moc"
