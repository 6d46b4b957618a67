// The client-library stand-in: the peer every other test relies on, as
// strict as the real library and server where a consumer can go wrong.
// The first cases hold in every generation of the library and run as the
// newest; the last cover where the five generations differ, one row per
// generation with its answer (offsets as log versions, resets, fetch
// timeouts, lost consumers, callbacks after close, the subscribe wait),
// and the events a test waits for.
#include "LiveHandles.h"
#include "NumberedRows.h"
#include "OwnedHandles.h"
#include "PolledNumbers.h"
#include "taos_standin.h"

#include <QScopeGuard>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <unistd.h>

using namespace standin;
using namespace std::chrono_literals;

namespace {

// A consumer of `group` with the given extra configuration keys, logged in
// with the library's defaults (root and its default password).
OwnedConsumer newConsumer(const char *group, const char *offsetReset = nullptr,
                          std::vector<std::pair<const char *, std::string>> extra = {}) {
  tmq_conf_t *conf = tmq_conf_new();
  tmq_conf_set(conf, "group.id", group);
  if (offsetReset) tmq_conf_set(conf, "auto.offset.reset", offsetReset);
  for (const auto &entry : extra) tmq_conf_set(conf, entry.first, entry.second.c_str());
  OwnedConsumer consumer(tmq_consumer_new(conf, nullptr, 0));
  tmq_conf_destroy(conf);
  return consumer;
}

int32_t subscribeTo(const OwnedConsumer &consumer, std::initializer_list<const char *> topics) {
  tmq_list_t *list = tmq_list_new();
  for (const char *topic : topics) tmq_list_append(list, topic);
  const int32_t code = tmq_subscribe(consumer.get(), list);
  tmq_list_destroy(list);
  return code;
}


std::string hostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace

class TestStandin : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    reset();
    setClientGeneration(ClientGeneration::Newest);
  }
  void cleanup() {
    // releasesAreCounted() releases a list twice on purpose.
    if (QTest::currentTestFunction() != QByteArray("releasesAreCounted")) QUORVEL_VERIFY_NOTHING_LIVE();
  }

  void logsInAsTheRealLibraryDoes_data();
  void logsInAsTheRealLibraryDoes();
  void connectionFailuresAreSwitchable();
  void portZeroIsTheConfiguredPort();
  void queriesSucceedOrFailAsSwitched();
  void configurationChecksKeysAndValues();
  void consumerNeedsAGroup();
  void everyGroupGetsEveryMessage();
  void aPartitionThatChangesHandsStartsAtTheCommit();
  void groupsStartWhereOffsetResetSays();
  void commitsAndPositions();
  void aCommitAnswersInsideTheCallWhenNothingIsSent();
  void aCommitOfAVgroupTakenAwayFailsAndStoresNothing();
  void aNullCommitSkipsUnansweredAndUnchangedVgroups();
  void failedCallsSetTheThreadsError();
  void automaticCommitAtItsIntervalAndAtClose();
  void readMessagesStayInTheLog();
  void theLogKeepsAtMostItsLimit();
  void pollWakesWhenAMessageArrives();
  void subscribingToAMissingTopicFails();
  void anOutageDropsTheConsumersItOutlasts();
  void closingCanBeSlowOrFail();
  void errorTextsAreTheLibrarys_data();
  void errorTextsAreTheLibrarys();
  void failureSwitchesCountCalls();
  void rowsRunThroughBlocks();
  void cellsArePackedAsTheLibraryPacksThem();
  void aMessageSaysWhereItComesFrom_data();
  void aMessageSaysWhereItComesFrom();
  void metaMessagesCarryNoRows();
  void releasesAreCounted();

  // Where the library's generations differ: one row per generation.
  void generationsByName_data();
  void generationsByName();
  void offsetsAreLogVersions_data();
  void offsetsAreLogVersions();
  void aVgroupNeverPolledIsAnsweredFromTheServer_data();
  void aVgroupNeverPolledIsAnsweredFromTheServer();
  void otherTablesMoveTheLog();
  void offsetResetNone_data();
  void offsetResetNone();
  void aScanOverOtherTablesTimesOut_data();
  void aScanOverOtherTablesTimesOut();
  void aLostConsumer_data();
  void aLostConsumer();
  void aCallbackAfterClose_data();
  void aCallbackAfterClose();
  void subscribingWaitsForVgroups_data();
  void subscribingWaitsForVgroups();
  void testsWaitForEvents();
};

void TestStandin::logsInAsTheRealLibraryDoes_data() {
  QTest::addColumn<QString>("host");
  QTest::addColumn<int>("port");
  QTest::addColumn<QString>("user");
  QTest::addColumn<QString>("password");  // "default": none given
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("text");
  const QString root = QString::fromStdString(rootPassword());
  QTest::newRow("localhost") << "localhost" << 0 << "root" << root << 0 << "success";
  QTest::newRow("loopback-address") << "127.0.0.1" << 6030 << "root" << root << 0 << "success";
  QTest::newRow("ipv6-loopback") << "::1" << 0 << "root" << root << 0 << "success";
  QTest::newRow("host-name") << QString::fromStdString(hostName()) << 0 << "root" << root << 0 << "success";
  QTest::newRow("default-password") << "localhost" << 0 << "root" << "default" << 0 << "success";
  QTest::newRow("other-host") << "db.example" << 0 << "root" << root << int(kCodeConnectionRefused)
                              << "Unable to establish connection";
  QTest::newRow("other-address") << "192.0.2.7" << 0 << "root" << root << int(kCodeConnectionRefused)
                                 << "Unable to establish connection";
  QTest::newRow("other-port") << "localhost" << 6041 << "root" << root << int(kCodeConnectionRefused)
                              << "Unable to establish connection";
  QTest::newRow("empty-password") << "localhost" << 0 << "root" << "" << int(kCodeInvalidPassLength)
                                  << "Invalid password length";
  QTest::newRow("wrong-password") << "localhost" << 0 << "root" << "wrong" << int(kCodeAuthFailure)
                                  << "Authentication failure";
  QTest::newRow("unknown-user") << "localhost" << 0 << "nobody" << "pw" << int(kCodeInvalidUser) << "Invalid user";
}

// Connections and consumers log in alike: the library checks the password's
// length, the server has to answer at the host and port, the account has to
// be right.
void TestStandin::logsInAsTheRealLibraryDoes() {
  QFETCH(QString, host);
  QFETCH(int, port);
  QFETCH(QString, user);
  QFETCH(QString, password);
  QFETCH(int, code);
  QFETCH(QString, text);
  const std::string pass = password.toStdString();
  const char *given = password == "default" ? nullptr : pass.c_str();

  OwnedConnection connection(
      taos_connect(host.toUtf8().constData(), user.toUtf8().constData(), given, "", uint16_t(port)));
  QCOMPARE(bool(connection), code == 0);
  QCOMPARE(taos_errno(nullptr), code);
  QCOMPARE(QString(taos_errstr(nullptr)), text);

  tmq_conf_t *conf = tmq_conf_new();
  tmq_conf_set(conf, "group.id", "g");
  tmq_conf_set(conf, "td.connect.ip", host.toUtf8().constData());
  tmq_conf_set(conf, "td.connect.port", std::to_string(port).c_str());
  tmq_conf_set(conf, "td.connect.user", user.toUtf8().constData());
  if (given) tmq_conf_set(conf, "td.connect.pass", given);
  char reason[256] = {};
  OwnedConsumer consumer(tmq_consumer_new(conf, reason, sizeof reason));
  tmq_conf_destroy(conf);
  QCOMPARE(bool(consumer), code == 0);
  if (code == 0) return;
  // The buffer says only that the login failed; the thread's error why.
  QCOMPARE(QString(reason), QString("init tscObj failed"));
  QCOMPARE(taos_errno(nullptr), code);
  QCOMPARE(QString(taos_errstr(nullptr)), text);
}

void TestStandin::connectionFailuresAreSwitchable() {
  QVERIFY(runSql("CREATE DATABASE db"));
  QVERIFY(OwnedConnection(taos_connect("localhost", "root", rootPassword().c_str(), "db", 0)));
  QCOMPARE(taos_errno(nullptr), 0);

  failCall(Call::TaosConnect, kCodeConnectionRefused, "Unable to establish connection");
  QCOMPARE(taos_connect("localhost", "root", rootPassword().c_str(), "db", 6030), nullptr);
  QCOMPARE(taos_errno(nullptr), int(kCodeConnectionRefused));
  QCOMPARE(QString(taos_errstr(nullptr)), QString("Unable to establish connection"));

  const auto calls = journal("taos_connect");
  QCOMPARE(calls.size(), size_t(2));
  QCOMPARE(calls[1].args, (std::vector<std::string>{"localhost", "root", rootPassword(), "db", "6030", "null"}));

  // A server at another port answers there, and only there.
  setServerPort(6041);
  QVERIFY(!OwnedConnection(taos_connect("localhost", "root", rootPassword().c_str(), "", 0)));
  QVERIFY(OwnedConnection(taos_connect("localhost", "root", rootPassword().c_str(), "", 6041)));
}

// QUORVEL_STANDIN_PORT configures the library and the server alike: a
// client that asks for port 0 (the library's default) reaches the server
// there, as a connection or a consumer with no "td.connect.port".
void TestStandin::portZeroIsTheConfiguredPort() {
  qputenv("QUORVEL_STANDIN_PORT", "6123");
  const auto unset = qScopeGuard([] { qunsetenv("QUORVEL_STANDIN_PORT"); });
  QCOMPARE(serverPort(), uint16_t(6123));
  OwnedConnection connection(taos_connect("localhost", "root", rootPassword().c_str(), "", 0));
  QVERIFY2(connection, taos_errstr(nullptr));
  QVERIFY(OwnedConnection(taos_connect("localhost", "root", rootPassword().c_str(), "", 6123)));
  QVERIFY(!OwnedConnection(taos_connect("localhost", "root", rootPassword().c_str(), "", 6030)));
  QCOMPARE(taos_errno(nullptr), int(kCodeConnectionRefused));
  QVERIFY(newConsumer("g"));
  QVERIFY(!newConsumer("g", nullptr, {{"td.connect.port", "6030"}}));
  QVERIFY(newConsumer("g", nullptr, {{"td.connect.port", "6123"}}));
  // A server moved elsewhere by setServerPort is not at the configured port.
  setServerPort(6124);
  QVERIFY(!OwnedConnection(taos_connect("localhost", "root", rootPassword().c_str(), "", 0)));
  QVERIFY(OwnedConnection(taos_connect("localhost", "root", rootPassword().c_str(), "", 6124)));
}

void TestStandin::queriesSucceedOrFailAsSwitched() {
  addAccount("u", "p");
  OwnedConnection conn(taos_connect("localhost", "u", "p", "", 0));
  OwnedResult ok(taos_query(conn.get(), "create database if not exists db"));
  QCOMPARE(taos_errno(ok.get()), 0);
  QCOMPARE(taos_fetch_row(ok.get()), nullptr);

  failCall(Call::TaosQuery, 0x2603, "Table does not exist");
  OwnedResult bad(taos_query(conn.get(), "insert into nowhere values (now, 1)"));
  QCOMPARE(taos_errno(bad.get()), 0x2603);
  QCOMPARE(QString(taos_errstr(bad.get())), QString("Table does not exist"));
}

void TestStandin::configurationChecksKeysAndValues() {
  tmq_conf_t *conf = tmq_conf_new();
  QCOMPARE(tmq_conf_set(conf, "group.id", "g"), TMQ_CONF_OK);
  QCOMPARE(tmq_conf_set(conf, "enable.auto.commit", "maybe"), TMQ_CONF_INVALID);
  QCOMPARE(tmq_conf_set(conf, "auto.offset.reset", "earliest"), TMQ_CONF_OK);
  QCOMPARE(tmq_conf_set(conf, "no.such.key", "1"), TMQ_CONF_UNKNOWN);
  // The liveness keys have their ranges.
  QCOMPARE(tmq_conf_set(conf, "session.timeout.ms", "5999"), TMQ_CONF_INVALID);
  QCOMPARE(tmq_conf_set(conf, "session.timeout.ms", "1800001"), TMQ_CONF_INVALID);
  QCOMPARE(tmq_conf_set(conf, "max.poll.interval.ms", "999"), TMQ_CONF_INVALID);
  QCOMPARE(tmq_conf_set(conf, "max.poll.interval.ms", "1000"), TMQ_CONF_OK);
  QVERIFY(failConfigKey("client.id", TMQ_CONF_INVALID));
  QVERIFY(!failConfigKey("client.idd", TMQ_CONF_INVALID));
  QCOMPARE(tmq_conf_set(conf, "client.id", "c"), TMQ_CONF_INVALID);
  QCOMPARE(tmq_conf_set(conf, "client.id", "c"), TMQ_CONF_OK);
  tmq_conf_destroy(conf);

  std::vector<std::string> keys;
  for (const auto &entry : journal("tmq_conf_set")) keys.push_back(entry.args.at(0));
  QCOMPARE(keys, (std::vector<std::string>{"group.id", "enable.auto.commit", "auto.offset.reset", "no.such.key",
                                           "session.timeout.ms", "session.timeout.ms", "max.poll.interval.ms",
                                           "max.poll.interval.ms", "client.id", "client.id"}));
}

// A missing or empty "group.id" fails the build, in the library's words.
void TestStandin::consumerNeedsAGroup() {
  for (const char *group : {static_cast<const char *>(nullptr), ""}) {
    tmq_conf_t *conf = tmq_conf_new();
    if (group) QCOMPARE(tmq_conf_set(conf, "group.id", group), TMQ_CONF_OK);
    char reason[128] = {};
    QCOMPARE(tmq_consumer_new(conf, reason, sizeof reason), nullptr);
    QCOMPARE(QString(reason), QString("group is empty"));
    QCOMPARE(taos_errno(nullptr), int(kCodeInvalidParameter));
    tmq_conf_destroy(conf);
  }
}

void TestStandin::everyGroupGetsEveryMessage() {
  createTopic("t", 2);
  OwnedConsumer a = newConsumer("ga");
  OwnedConsumer b = newConsumer("gb");
  QCOMPARE(subscribeTo(a, {"t"}), 0);
  QCOMPARE(subscribeTo(b, {"t"}), 0);
  // The first polls fix where the groups start: at the end, "latest".
  QVERIFY(drain(a.get()).empty() && drain(b.get()).empty());
  for (int n = 0; n < 6; ++n) publish("t", numbered(n));
  QCOMPARE(sorted(drain(a.get())), range(0, 6));
  QCOMPARE(sorted(drain(b.get())), range(0, 6));
}

// A group's place in a partition is kept only by commits: when the
// partition moves to another member, that member starts at the committed
// offset, else at its reset point, and the rows in between are lost.
void TestStandin::aPartitionThatChangesHandsStartsAtTheCommit() {
  createTopic("t", 2);
  const std::vector<std::pair<const char *, std::string>> manual = {{"enable.auto.commit", "false"}};
  OwnedConsumer a = newConsumer("g", nullptr, manual);
  OwnedConsumer b = newConsumer("g", nullptr, manual);
  subscribeTo(a, {"t"});
  subscribeTo(b, {"t"});
  QVERIFY(drain(a.get()).empty() && drain(b.get()).empty());
  QVERIFY(waitForSubscribers("t", 2, 1s));
  for (int n = 0; n < 6; ++n) publish("t", numbered(n), n % 2);
  QCOMPARE(drain(a.get()), (std::vector<int>{0, 2, 4}));
  // b reads 1 and commits it; 3 and 5 it has not read when it leaves.
  OwnedResult first(tmq_consumer_poll(b.get(), 100));
  QVERIFY(first);
  QCOMPARE(tmq_commit_sync(b.get(), first.get()), 0);
  b.reset();
  // a gets partition 1 at the server's next tick.
  QVERIFY(waitForRebalance(5s));
  QCOMPARE(drain(a.get()), (std::vector<int>{3, 5}));

  // The new owner of a partition starts at the group's commit, even when
  // the old owner had read past it: those rows come again.
  OwnedConsumer c = newConsumer("g", nullptr, manual);
  subscribeTo(c, {"t"});  // takes partition 1 from a
  publish("t", numbered(7), 1);
  QCOMPARE(drain(c.get()), (std::vector<int>{3, 5, 7}));
  // With no commit at all it starts at the end: what the old owner had not
  // read is lost.
  publish("t", numbered(8), 0);
  a.reset();  // partition 0, with 8 unread, goes to c
  QVERIFY(waitForRebalance(5s));
  QVERIFY(drain(c.get()).empty());
  publish("t", numbered(10), 0);
  QCOMPARE(drain(c.get()), std::vector<int>{10});
}

void TestStandin::groupsStartWhereOffsetResetSays() {
  createTopic("t", 1);
  publish("t", numbered(1));
  OwnedConsumer latest = newConsumer("latest");
  OwnedConsumer earliest = newConsumer("earliest", "earliest");
  subscribeTo(latest, {"t"});
  subscribeTo(earliest, {"t"});
  // The reset point is taken at the first poll, not at the subscription.
  publish("t", numbered(2));
  QCOMPARE(drain(latest.get()), std::vector<int>{});
  publish("t", numbered(3));
  QCOMPARE(drain(latest.get()), std::vector<int>{3});
  QCOMPARE(drain(earliest.get()), (std::vector<int>{1, 2, 3}));
}

void TestStandin::commitsAndPositions() {
  createTopic("t", 1);
  OwnedConsumer consumer = newConsumer("g", "earliest", {{"enable.auto.commit", "false"}});
  subscribeTo(consumer, {"t"});
  const int32_t vgroup = 2;  // the first vgroup's id
  QCOMPARE(tmq_committed(consumer.get(), "t", vgroup), int64_t(kCodeNoCommitted));
  for (int n = 0; n < 3; ++n) publish("t", numbered(n));
  OwnedResult message(tmq_consumer_poll(consumer.get(), 100));
  QVERIFY(message);
  QCOMPARE(tmq_get_vgroup_id(message.get()), vgroup);
  QCOMPARE(tmq_get_vgroup_offset(message.get()), int64_t(0));
  QCOMPARE(tmq_position(consumer.get(), "t", vgroup), int64_t(1));

  // An asynchronous commit calls back on a thread of the stand-in's own.
  struct Done {
    std::atomic<int> calls{0};
    std::atomic<int32_t> code{-1};
    std::atomic<bool> otherThread{false};
    std::thread::id caller = std::this_thread::get_id();
  } done;
  tmq_commit_async(
      consumer.get(), message.get(),
      [](tmq_t *, int32_t code, void *param) {
        auto *done = static_cast<Done *>(param);
        done->code = code;
        done->otherThread = std::this_thread::get_id() != done->caller;
        ++done->calls;
      },
      &done);
  QTRY_COMPARE(done.calls.load(), 1);
  QCOMPARE(done.code.load(), 0);
  QVERIFY(done.otherThread.load());
  QCOMPARE(tmq_committed(consumer.get(), "t", vgroup), int64_t(1));

  QCOMPARE(tmq_commit_offset_sync(consumer.get(), "t", vgroup, 3), 0);
  QCOMPARE(tmq_committed(consumer.get(), "t", vgroup), int64_t(3));
  QCOMPARE(tmq_commit_offset_sync(consumer.get(), "t", 99, 3), int32_t(kCodeVgroupNotOwned));
  // A null message commits every position the consumer holds.
  QCOMPARE(drain(consumer.get()), (std::vector<int>{1, 2}));
  QCOMPARE(tmq_commit_sync(consumer.get(), nullptr), 0);
  QCOMPARE(tmq_committed(consumer.get(), "t", vgroup), int64_t(3));
}

namespace {

// What a commit's callback saw: how often it came, with which code and
// handle, and whether on the thread that committed.
struct CallbackSeen {
  std::atomic<int> calls{0};
  std::atomic<int32_t> code{-1};
  std::atomic<tmq_t *> tmq{nullptr};
  std::atomic<bool> onCaller{false};
  std::thread::id caller = std::this_thread::get_id();

  static void record(tmq_t *tmq, int32_t code, void *param) {
    auto *seen = static_cast<CallbackSeen *>(param);
    seen->code = code;
    seen->tmq = tmq;
    seen->onCaller = std::this_thread::get_id() == seen->caller;
    ++seen->calls;
  }
};

}  // namespace

// With nothing to send (the offset is committed already) or a commit the
// library refuses itself, the callback runs inside tmq_commit_async.
void TestStandin::aCommitAnswersInsideTheCallWhenNothingIsSent() {
  createTopic("t", 1);
  OwnedConsumer consumer = newConsumer("g", "earliest", {{"enable.auto.commit", "false"}});
  subscribeTo(consumer, {"t"});
  publish("t", numbered(0));
  OwnedResult message(tmq_consumer_poll(consumer.get(), 1000));
  QVERIFY(message);
  QCOMPARE(tmq_commit_sync(consumer.get(), message.get()), 0);
  CallbackSeen again;
  tmq_commit_async(consumer.get(), message.get(), &CallbackSeen::record, &again);
  QCOMPARE(again.calls.load(), 1);  // before the call returned
  QVERIFY(again.onCaller.load());
  QCOMPARE(again.code.load(), 0);
  QCOMPARE(again.tmq.load(), consumer.get());
  // A statement's result is no consumed message: refused at once.
  QVERIFY(runSql("CREATE DATABASE db"));
  OwnedConnection taos(taos_connect("localhost", "root", rootPassword().c_str(), "", 0));
  OwnedResult statement(taos_query(taos.get(), "SHOW DATABASES"));
  CallbackSeen refused;
  tmq_commit_async(consumer.get(), statement.get(), &CallbackSeen::record, &refused);
  QCOMPARE(refused.calls.load(), 1);
  QCOMPARE(refused.code.load(), int32_t(kCodeInvalidMessage));
  QCOMPARE(QString(tmq_err2str(kCodeInvalidMessage)), QString("Invalid message"));
}

// After a rebalance took the vgroup away, committing one of its messages
// fails inside the call and stores nothing: the new owner reads again from
// the older commit, so those rows come twice.
void TestStandin::aCommitOfAVgroupTakenAwayFailsAndStoresNothing() {
  createTopic("t", 2);
  const std::vector<std::pair<const char *, std::string>> manual = {{"enable.auto.commit", "false"}};
  OwnedConsumer first = newConsumer("g", "earliest", manual);
  subscribeTo(first, {"t"});  // holds both vgroups
  for (int n = 0; n < 4; ++n) publish("t", numbered(n), 1);
  OwnedResult one(tmq_consumer_poll(first.get(), 1000));
  QVERIFY(one);
  QCOMPARE(tmq_get_vgroup_id(one.get()), 3);
  QCOMPARE(tmq_commit_sync(first.get(), one.get()), 0);  // the group's commit: past 0
  OwnedResult two(tmq_consumer_poll(first.get(), 1000));
  QVERIFY(two);
  QCOMPARE(tmq_get_vgroup_id(two.get()), 3);
  OwnedConsumer second = newConsumer("g", "earliest", manual);
  QCOMPARE(subscribeTo(second, {"t"}), 0);  // returns once it holds vgroup 3
  CallbackSeen late;
  tmq_commit_async(first.get(), two.get(), &CallbackSeen::record, &late);
  QCOMPARE(late.calls.load(), 1);
  QVERIFY(late.onCaller.load());
  QCOMPARE(late.code.load(), int32_t(kCodeVgroupNotOwned));
  QCOMPARE(QString(tmq_err2str(kCodeVgroupNotOwned)), QString("VgId does not belong to this consumer"));
  QCOMPARE(tmq_commit_sync(first.get(), two.get()), int32_t(kCodeVgroupNotOwned));
  QCOMPARE(tmq_committed(second.get(), "t", 3), int64_t(1));
  QCOMPARE(drain(second.get()), (std::vector<int>{1, 2, 3}));  // 1 comes again
}

// A null message commits each vgroup whose position is a log offset that
// differs from the committed one; a vgroup whose first reply has not come
// has none yet and is skipped.
void TestStandin::aNullCommitSkipsUnansweredAndUnchangedVgroups() {
  createTopic("t", 2);
  for (int n = 0; n < 2; ++n) publish("t", numbered(n), n);
  OwnedConsumer consumer = newConsumer("g", "latest", {{"enable.auto.commit", "false"}});
  subscribeTo(consumer, {"t"});
  QCOMPARE(tmq_commit_sync(consumer.get(), nullptr), 0);  // before the first poll: nothing to send
  QCOMPARE(tmq_committed(consumer.get(), "t", 2), int64_t(kCodeNoCommitted));
  QCOMPARE(tmq_committed(consumer.get(), "t", 3), int64_t(kCodeNoCommitted));
  QCOMPARE(tmq_consumer_poll(consumer.get(), 10), nullptr);  // the vgroups answer: both at their end
  QCOMPARE(tmq_commit_sync(consumer.get(), nullptr), 0);
  QCOMPARE(tmq_committed(consumer.get(), "t", 2), int64_t(1));
  QCOMPARE(tmq_committed(consumer.get(), "t", 3), int64_t(1));
  // Nothing has moved: the callback comes inside the call.
  CallbackSeen unchanged;
  tmq_commit_async(consumer.get(), nullptr, &CallbackSeen::record, &unchanged);
  QCOMPARE(unchanged.calls.load(), 1);
  QVERIFY(unchanged.onCaller.load());
  QCOMPARE(unchanged.code.load(), 0);
  // One vgroup moves on: it is sent, and answered on the library's thread.
  publish("t", numbered(2), 1);
  QCOMPARE(drain(consumer.get()), std::vector<int>{2});
  CallbackSeen moved;
  tmq_commit_async(consumer.get(), nullptr, &CallbackSeen::record, &moved);
  QTRY_COMPARE(moved.calls.load(), 1);
  QVERIFY(!moved.onCaller.load());
  QCOMPARE(tmq_committed(consumer.get(), "t", 3), int64_t(2));

  // A first poll that returns a message has not heard from the vgroups it
  // did not reach: a null commit right after it skips them.
  OwnedConsumer reader = newConsumer("h", "earliest", {{"enable.auto.commit", "false"}});
  subscribeTo(reader, {"t"});
  OwnedResult first(tmq_consumer_poll(reader.get(), 1000));
  QVERIFY(first);
  const int32_t reached = tmq_get_vgroup_id(first.get());
  const int32_t other = reached == 2 ? 3 : 2;
  QCOMPARE(tmq_commit_sync(reader.get(), nullptr), 0);
  QCOMPARE(tmq_committed(reader.get(), "t", reached), int64_t(1));
  QCOMPARE(tmq_committed(reader.get(), "t", other), int64_t(kCodeNoCommitted));
  // Its position is the server's answer: no commit, "earliest": begin.
  QCOMPARE(tmq_position(reader.get(), "t", other), int64_t(0));
}

// A call that fails sets the thread's error, as the real library's do; one
// that succeeds leaves it as it was.
void TestStandin::failedCallsSetTheThreadsError() {
  createTopic("t", 1);
  OwnedConsumer consumer = newConsumer("g");
  QCOMPARE(subscribeTo(consumer, {"missing"}), int32_t(kCodeTopicNotExist));
  QCOMPARE(taos_errno(nullptr), int(kCodeTopicNotExist));
  QCOMPARE(QString(taos_errstr(nullptr)), QString("Topic not exist"));
  QCOMPARE(subscribeTo(consumer, {"t"}), 0);
  QCOMPARE(taos_errno(nullptr), int(kCodeTopicNotExist));  // left as it was
  // Before a first poll the library does not know its vgroups.
  QCOMPARE(tmq_commit_offset_sync(consumer.get(), "t", 2, 0), int32_t(kCodeNeedInitialized));
  QCOMPARE(taos_errno(nullptr), int(kCodeNeedInitialized));
  QCOMPARE(tmq_consumer_poll(consumer.get(), 10), nullptr);
  QCOMPARE(tmq_commit_offset_sync(consumer.get(), "t", 7, 0), int32_t(kCodeVgroupNotOwned));
  QCOMPARE(taos_errno(nullptr), int(kCodeVgroupNotOwned));
  failCall(Call::TmqListAppend, kCodeInvalidParameter);
  tmq_list_t *list = tmq_list_new();
  QCOMPARE(tmq_list_append(list, "t"), int32_t(kCodeInvalidParameter));
  QCOMPARE(taos_errno(nullptr), int(kCodeInvalidParameter));
  QCOMPARE(QString(taos_errstr(nullptr)), QString("Invalid parameters"));
  tmq_list_destroy(list);
  // A statement's failure too.
  OwnedConnection taos(taos_connect("localhost", "root", rootPassword().c_str(), "", 0));
  OwnedResult bad(taos_query(taos.get(), "USE nowhere"));
  QCOMPARE(taos_errno(nullptr), int(kCodeDatabaseNotExist));
}

void TestStandin::automaticCommitAtItsIntervalAndAtClose() {
  createTopic("t", 1);
  std::atomic<int> callbacks{0};
  tmq_conf_t *conf = tmq_conf_new();
  tmq_conf_set(conf, "group.id", "g");
  tmq_conf_set(conf, "auto.offset.reset", "earliest");
  tmq_conf_set(conf, "auto.commit.interval.ms", "50");
  tmq_conf_set_auto_commit_cb(
      conf, [](tmq_t *, int32_t, void *param) { ++*static_cast<std::atomic<int> *>(param); }, &callbacks);
  OwnedConsumer consumer(tmq_consumer_new(conf, nullptr, 0));
  tmq_conf_destroy(conf);
  subscribeTo(consumer, {"t"});
  publish("t", numbered(0));
  QCOMPARE(drain(consumer.get()), std::vector<int>{0});
  QTest::qWait(60);
  drain(consumer.get());  // a poll after the interval commits
  QTRY_VERIFY(callbacks.load() >= 1);
  QCOMPARE(tmq_committed(consumer.get(), "t", 2), int64_t(1));

  // The commit at close: the next member of the group goes on from there.
  publish("t", numbered(1));
  QCOMPARE(drain(consumer.get()), std::vector<int>{1});
  consumer.reset();
  OwnedConsumer next = newConsumer("g", "earliest");
  subscribeTo(next, {"t"});
  publish("t", numbered(2));
  QCOMPARE(drain(next.get()), std::vector<int>{2});
}

// A partition's log is kept as a vgroup's write-ahead log is, by time and
// not by readers: what every group has read and committed stays, a new
// group with "earliest" and a seek to begin read it again.
void TestStandin::readMessagesStayInTheLog() {
  createTopic("t", 2);
  for (int n = 0; n < 4; ++n) publish("t", numbered(n));
  QCOMPARE(keptMessages("t"), size_t(4));
  for (const char *group : {"first", "second"}) {
    OwnedConsumer consumer = newConsumer(group, "earliest");
    subscribeTo(consumer, {"t"});
    QCOMPARE(sorted(drain(consumer.get())), range(0, 4));
    QCOMPARE(tmq_commit_sync(consumer.get(), nullptr), 0);
  }
  QCOMPARE(keptMessages("t"), size_t(4));
  OwnedConsumer late = newConsumer("late", "earliest", {{"enable.auto.commit", "false"}});
  subscribeTo(late, {"t"});
  QCOMPARE(sorted(drain(late.get())), range(0, 4));
  // Its assignment starts at the oldest message kept, and a seek there
  // reads every message again.
  tmq_topic_assignment *assignment = nullptr;
  int32_t count = 0;
  QCOMPARE(tmq_get_topic_assignment(late.get(), "t", &assignment, &count), 0);
  QCOMPARE(count, 2);
  for (int32_t i = 0; i < count; ++i) {
    QCOMPARE(assignment[i].begin, int64_t(0));
    QCOMPARE(assignment[i].end, int64_t(2));
    // The start of the last message polled there: one below end for good.
    QCOMPARE(assignment[i].currentOffset, int64_t(1));
    QCOMPARE(tmq_offset_seek(late.get(), "t", assignment[i].vgId, assignment[i].begin), 0);
  }
  tmq_free_assignment(assignment);
  QCOMPARE(sorted(drain(late.get())), range(0, 4));
}

// Each partition keeps at most the log limit of messages: beyond it the
// oldest go, whether read or not, and begin moves past them; a reader that
// was behind goes on from the oldest kept.
void TestStandin::theLogKeepsAtMostItsLimit() {
  const size_t configured = logLimit();
  if (!qEnvironmentVariableIsSet("QUORVEL_STANDIN_LOG_LIMIT")) QCOMPARE(configured, size_t(1000));
  createTopic("t", 1);
  OwnedConsumer behind = newConsumer("behind", "earliest", {{"enable.auto.commit", "false"}});
  subscribeTo(behind, {"t"});
  QVERIFY(drain(behind.get()).empty());
  publishNumbers("t", 0, 2);
  OwnedResult first(tmq_consumer_poll(behind.get(), 100));  // reads 0, not 1
  QVERIFY(first);
  QCOMPARE(tmq_commit_sync(behind.get(), first.get()), 0);
  setLogLimit(5);
  publishNumbers("t", 2, 10);
  QCOMPARE(keptMessages("t"), size_t(5));
  tmq_topic_assignment *assignment = nullptr;
  int32_t count = 0;
  QCOMPARE(tmq_get_topic_assignment(behind.get(), "t", &assignment, &count), 0);
  QCOMPARE(count, 1);
  QCOMPARE(assignment[0].begin, int64_t(5));
  QCOMPARE(assignment[0].end, int64_t(10));
  // A seek before begin is refused; the position behind it reads from begin.
  QCOMPARE(tmq_offset_seek(behind.get(), "t", assignment[0].vgId, 4), int32_t(kCodeOffsetOutOfRange));
  tmq_free_assignment(assignment);
  QCOMPARE(drain(behind.get()), range(5, 10));
  // A smaller limit applies at once; reset() restores the setting's.
  setLogLimit(2);
  QCOMPARE(keptMessages("t"), size_t(2));
  OwnedConsumer late = newConsumer("late", "earliest");
  subscribeTo(late, {"t"});
  QCOMPARE(drain(late.get()), range(8, 10));
  reset();
  QCOMPARE(logLimit(), configured);
}

void TestStandin::pollWakesWhenAMessageArrives() {
  createTopic("t", 1);
  OwnedConsumer consumer = newConsumer("g");
  subscribeTo(consumer, {"t"});
  QCOMPARE(tmq_consumer_poll(consumer.get(), 10), nullptr);
  QCOMPARE(taos_errno(nullptr), 0);  // a poll that times out leaves no error
  std::thread publisher([] {
    std::this_thread::sleep_for(50ms);
    publish("t", numbered(9));
  });
  // A long wait that a message cuts short.
  OwnedResult msg(tmq_consumer_poll(consumer.get(), 30000));
  publisher.join();
  QVERIFY(msg);
  QCOMPARE(QString(tmq_get_topic_name(msg.get())), QString("t"));
  QCOMPARE(tmq_get_res_type(msg.get()), TMQ_RES_DATA);
}

void TestStandin::subscribingToAMissingTopicFails() {
  createTopic("t", 1);
  OwnedConsumer consumer = newConsumer("g");
  QCOMPARE(subscribeTo(consumer, {"t", "missing"}), int32_t(kCodeTopicNotExist));
  QCOMPARE(subscriberCount("t"), 0);
  QCOMPARE(subscribeTo(consumer, {}), 0);  // an empty list is accepted
}

// What a dropped consumer does then depends on the generation
// (tst_generations); here, that the outage drops whom it outlasts.
void TestStandin::anOutageDropsTheConsumersItOutlasts() {
  createTopic("t", 1);
  setConsumerDefaults(100ms, 300s);  // for consumers that set no session timeout
  OwnedConsumer brief = newConsumer("brief");
  OwnedConsumer patient = newConsumer("patient", nullptr, {{"session.timeout.ms", "60000"}});
  subscribeTo(brief, {"t"});
  subscribeTo(patient, {"t"});
  QVERIFY(drain(brief.get()).empty() && drain(patient.get()).empty());
  serverOutage(300ms);
  QCOMPARE(taos_connect("localhost", "root", rootPassword().c_str(), "", 0), nullptr);
  QCOMPARE(taos_errno(nullptr), int(kCodeConnectionRefused));
  QVERIFY(!newConsumer("g"));
  QCOMPARE(tmq_consumer_poll(patient.get(), 10), nullptr);
  QCOMPARE(taos_errno(nullptr), int(kCodeConnectionRefused));
  QTest::qWait(350);

  // Back again: the consumer whose session the outage outlasted is gone.
  QVERIFY(OwnedConnection(taos_connect("localhost", "root", rootPassword().c_str(), "", 0)));
  QCOMPARE(tmq_consumer_poll(brief.get(), 10), nullptr);
  QCOMPARE(taos_errno(nullptr), int(kCodeConsumerNotExist));
  QCOMPARE(QString(taos_errstr(nullptr)), QString("Consumer not exist"));
  QCOMPARE(subscriberCount("t"), 1);
  publish("t", numbered(1));
  QCOMPARE(drain(patient.get()), std::vector<int>{1});
}

void TestStandin::closingCanBeSlowOrFail() {
  createTopic("t", 1);
  OwnedConsumer consumer = newConsumer("g");
  subscribeTo(consumer, {"t"});
  failCall(Call::TmqConsumerClose, kCodeConnectionRefused);
  QCOMPARE(tmq_consumer_close(consumer.get()), int32_t(kCodeConnectionRefused));
  // A close that failed frees nothing: the consumer is still there.
  QCOMPARE(liveConsumers(), 1);
  QCOMPARE(subscriberCount("t"), 1);
  delayCalls(Call::TmqConsumerClose, 200ms);
  QElapsedTimer timer;
  timer.start();
  QCOMPARE(tmq_consumer_close(consumer.release()), 0);
  QVERIFY(timer.elapsed() >= 200);
  QCOMPARE(subscriberCount("t"), 0);
}

void TestStandin::errorTextsAreTheLibrarys_data() {
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("text");
  QTest::newRow("success") << 0 << "success";
  QTest::newRow("fail") << -1 << "fail";
  QTest::newRow("topic-not-exist") << int(kCodeTopicNotExist) << "Topic not exist";
  QTest::newRow("consumer-not-exist") << int(kCodeConsumerNotExist) << "Consumer not exist";
  QTest::newRow("consumer-not-exist-3.0") << int(kCodeConsumerNotExist30) << "";  // 3.0's number, not the newest's
  QTest::newRow("invalid-status") << int(kCodeInvalidStatus) << "Invalid status, please subscribe topic first";
  QTest::newRow("no-committed") << int(kCodeNoCommitted) << "No committed info";
  QTest::newRow("vgroup-not-owned") << int(kCodeVgroupNotOwned) << "VgId does not belong to this consumer";
  QTest::newRow("invalid-message") << int(kCodeInvalidMessage) << "Invalid message";
  QTest::newRow("empty-password") << int(kCodeInvalidPassLength) << "Invalid password length";
  QTest::newRow("no-connection") << int(kCodeConnectionRefused) << "Unable to establish connection";
  QTest::newRow("unknown-code") << int(0x80007777) << "";
}

void TestStandin::errorTextsAreTheLibrarys() {
  QFETCH(int, code);
  QFETCH(QString, text);
  QCOMPARE(QString(tmq_err2str(code)), text);
}

void TestStandin::failureSwitchesCountCalls() {
  failCall(Call::TmqListAppend, kCodeInvalidParameter, {}, 2);
  tmq_list_t *list = tmq_list_new();
  QCOMPARE(tmq_list_append(list, "a"), 0);
  QCOMPARE(tmq_list_append(list, "b"), 0);
  QCOMPARE(tmq_list_append(list, "c"), int32_t(kCodeInvalidParameter));
  QCOMPARE(tmq_list_append(list, "d"), 0);
  tmq_list_destroy(list);

  failCall(Call::TmqListNew, kCodeFailed, {}, 0, -1);
  QCOMPARE(tmq_list_new(), nullptr);
  QCOMPARE(tmq_list_new(), nullptr);
  clearFailures();
  list = tmq_list_new();
  QVERIFY(list);
  tmq_list_destroy(list);
}

void TestStandin::rowsRunThroughBlocks() {
  OwnedResult message = consumedMessage("t", {Block{{field("a", TSDB_DATA_TYPE_INT)}, {{int32Cell(1)}}},
                                              Block{{field("s", TSDB_DATA_TYPE_VARCHAR, 8), field("d", TSDB_DATA_TYPE_DOUBLE)},
                                                    {{textCell("xyz"), nullCell()}}}});
  // Nothing is described before the first fetch.
  QCOMPARE(taos_field_count(message.get()), 0);
  QCOMPARE(taos_fetch_fields(message.get()), nullptr);
  QVERIFY(taos_fetch_row(message.get()));
  QCOMPARE(taos_field_count(message.get()), 1);
  QCOMPARE(taos_num_fields(message.get()), 1);
  QCOMPARE(QString(taos_fetch_fields(message.get())[0].name), QString("a"));
  TAOS_ROW row = taos_fetch_row(message.get());
  QVERIFY(row);
  QCOMPARE(taos_field_count(message.get()), 2);
  QCOMPARE(taos_fetch_fields(message.get())[0].bytes, 8);
  QCOMPARE(taos_fetch_lengths(message.get())[0], 3);
  QCOMPARE(std::string(static_cast<const char *>(row[0]), 3), std::string("xyz"));
  QCOMPARE(row[1], nullptr);
  QCOMPARE(taos_fetch_row(message.get()), nullptr);
  QCOMPARE(taos_fetch_row(message.get()), nullptr);
  QCOMPARE(taos_field_count(message.get()), 0);
}

// Cells as the real library hands them out: per block and column, fixed
// cells one after the other behind a null bitmap, not aligned; a
// variable-length cell right behind its 2-byte length, with no NUL after it.
void TestStandin::cellsArePackedAsTheLibraryPacksThem() {
  OwnedResult message = consumedMessage(
      "t", {Block{{field("v", TSDB_DATA_TYPE_INT), field("s", TSDB_DATA_TYPE_VARCHAR, 8)},
                  {{int32Cell(1), textCell("ab")}, {int32Cell(2), textCell("cde")}, {int32Cell(3), nullCell()}}}});
  // The cells stay valid while their block is fetched: three rows, and no
  // fourth fetch.
  std::vector<const char *> ints, texts;
  for (int i = 0; i < 3; ++i) {
    TAOS_ROW row = taos_fetch_row(message.get());
    QVERIFY(row);
    ints.push_back(static_cast<const char *>(row[0]));
    texts.push_back(static_cast<const char *>(row[1]));
  }
  QCOMPARE(ints[1] - ints[0], ptrdiff_t(4));
  QCOMPARE(ints[2] - ints[1], ptrdiff_t(4));
  QVERIFY(reinterpret_cast<uintptr_t>(ints[0]) % 4 != 0);
  uint16_t length;
  std::memcpy(&length, texts[0] - 2, sizeof length);
  QCOMPARE(length, uint16_t(2));
  std::memcpy(&length, texts[1] - 2, sizeof length);
  QCOMPARE(length, uint16_t(3));
  QCOMPARE(static_cast<const void *>(texts[1]), static_cast<const void *>(texts[0] + 2 + 2));  // "ab", the next length
  QVERIFY(!texts[2]);
}

// Table names are the topic's kind's affair, not the key's: a SELECT
// topic's messages carry none, a super table's or a database's always do.
void TestStandin::aMessageSaysWhereItComesFrom_data() {
  QTest::addColumn<int>("kind");
  QTest::addColumn<QString>("withTableName");  // the key's value; empty: not set
  QTest::addColumn<bool>("names");
  QTest::newRow("select") << int(TopicKind::Select) << "" << false;
  QTest::newRow("select-asking") << int(TopicKind::Select) << "true" << false;
  QTest::newRow("super-table") << int(TopicKind::SuperTable) << "" << true;
  QTest::newRow("database-refusing") << int(TopicKind::Database) << "false" << true;
}

void TestStandin::aMessageSaysWhereItComesFrom() {
  QFETCH(int, kind);
  QFETCH(QString, withTableName);
  QFETCH(bool, names);
  createTopic("t", 1, "power", TopicKind(kind));
  const Message blocks{Block{{field("ts", TSDB_DATA_TYPE_TIMESTAMP)}, {{int64Cell(1)}}, TSDB_TIME_PRECISION_NANO, "d1001"},
                       Block{{field("ts", TSDB_DATA_TYPE_TIMESTAMP)}, {{int64Cell(2)}}, TSDB_TIME_PRECISION_MILLI, "d1002"}};
  std::vector<std::pair<const char *, std::string>> keys;
  if (!withTableName.isEmpty()) keys.emplace_back("msg.with.table.name", withTableName.toStdString());
  OwnedConsumer consumer = newConsumer("g", "earliest", keys);
  subscribeTo(consumer, {"t"});
  publish("t", blocks);
  {
    OwnedResult message(tmq_consumer_poll(consumer.get(), 1000));
    QVERIFY(message);
    QCOMPARE(QString(tmq_get_db_name(message.get())), QString("power"));
    QCOMPARE(tmq_get_vgroup_id(message.get()), 2);
    QCOMPARE(tmq_get_vgroup_offset(message.get()), int64_t(0));
    QCOMPARE(tmq_get_table_name(message.get()), nullptr);  // no row fetched yet
    QVERIFY(taos_fetch_row(message.get()));
    QCOMPARE(taos_result_precision(message.get()), TSDB_TIME_PRECISION_NANO);
    QCOMPARE(QString(tmq_get_table_name(message.get())), names ? QString("d1001") : QString());
    QVERIFY(taos_fetch_row(message.get()));
    QCOMPARE(taos_result_precision(message.get()), TSDB_TIME_PRECISION_MILLI);
    QCOMPARE(QString(tmq_get_table_name(message.get())), names ? QString("d1002") : QString());
  }
}

void TestStandin::metaMessagesCarryNoRows() {
  createTopic("t", 1);
  QVERIFY(!publishMeta("t", TMQ_RES_DATA));
  QVERIFY(publishMeta("t", TMQ_RES_TABLE_META));
  QVERIFY(publishMeta("t", TMQ_RES_METADATA, {Block{{field("v", TSDB_DATA_TYPE_INT)}, {{int32Cell(5)}}}}));
  OwnedConsumer consumer = newConsumer("g", "earliest");
  subscribeTo(consumer, {"t"});
  OwnedResult meta(tmq_consumer_poll(consumer.get(), 1000));
  QVERIFY(meta);
  QCOMPARE(tmq_get_res_type(meta.get()), TMQ_RES_TABLE_META);
  QCOMPARE(taos_fetch_row(meta.get()), nullptr);
  QCOMPARE(taos_field_count(meta.get()), 0);
  // On a meta message taos_errno answers with the thread's last error.
  QVERIFY(!taos_connect("localhost", "root", "wrong", "", 0));
  QCOMPARE(taos_errno(meta.get()), int(kCodeAuthFailure));

  OwnedResult withRows(tmq_consumer_poll(consumer.get(), 1000));
  QVERIFY(withRows);
  QCOMPARE(tmq_get_res_type(withRows.get()), TMQ_RES_METADATA);
  QVERIFY(taos_fetch_row(withRows.get()));
  QCOMPARE(taos_field_count(withRows.get()), 1);
}

void TestStandin::releasesAreCounted() {
  addAccount("u", "p");
  TAOS *conn = taos_connect("localhost", "u", "p", "", 0);
  tmq_list_t *list = tmq_list_new();
  QCOMPARE(liveCounts().connections, 1);
  QCOMPARE(liveCounts().lists, 1);
  taos_close(conn);
  tmq_list_destroy(list);
  tmq_list_destroy(list);
  QCOMPARE(liveCounts().badReleases, 1);
}

namespace {

// What a generation does with a consumer that the server lost.
enum class Lost { Recovered, TopicsRemoved, Reported };

// A row for each generation, named as the setting names it.
void generationRow(ClientGeneration generation) { QTest::newRow(generationName(generation)) << int(generation); }

const std::vector<std::pair<const char *, std::string>> kManualCommit = {{"enable.auto.commit", "false"}};

// Makes a call fail, so that the thread's error is a known one: an older
// library's poll that times out leaves it as it is.
int leaveAnError() {
  tmq_list_append(nullptr, nullptr);
  return taos_errno(nullptr);
}

// The consumer's one assignment of a single-vgroup topic.
tmq_topic_assignment assignmentOf(tmq_t *consumer, const char *topic) {
  tmq_topic_assignment *assignment = nullptr;
  int32_t count = 0;
  tmq_topic_assignment one{-1, -1, -1, -1};
  if (tmq_get_topic_assignment(consumer, topic, &assignment, &count) == 0 && count == 1) one = assignment[0];
  tmq_free_assignment(assignment);
  return one;
}

}  // namespace

void TestStandin::generationsByName_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<int>("generation");
  QTest::addColumn<QString>("version");
  QTest::newRow("3.0") << "3.0" << int(ClientGeneration::V3_0) << "3.0.7.1";
  QTest::newRow("3.2") << "3.2" << int(ClientGeneration::V3_2) << "3.2.3.0";
  QTest::newRow("3.3.2") << "3.3.2" << int(ClientGeneration::V3_3_2) << "3.3.2.0";
  QTest::newRow("3.3") << "3.3" << int(ClientGeneration::V3_3_2) << "3.3.2.0";
  QTest::newRow("3.3.5") << "3.3.5" << int(ClientGeneration::V3_3_5) << "3.3.5.0";
  QTest::newRow("newest") << "newest" << int(ClientGeneration::Newest) << "3.3.6.0";
}

void TestStandin::generationsByName() {
  QFETCH(QString, name);
  QFETCH(int, generation);
  QFETCH(QString, version);
  QVERIFY(setClientGeneration(name.toStdString()));
  QCOMPARE(int(clientGeneration()), generation);
  QCOMPARE(QString(taos_get_client_info()), version);
  QCOMPARE(QString(clientVersion(ClientGeneration(generation))), version);
  QVERIFY(!setClientGeneration(std::string("3.1")));
  QCOMPARE(int(clientGeneration()), generation);  // nothing switched
  QCOMPARE(clientGenerations().size(), size_t(5));
}

// An offset is a version of the vgroup's log: writes to other tables take
// versions too. 3.0 reports a message's end and commits the consumer's
// position; later generations report where the scan for it began, commit
// the message's end, and give the start of the last message polled as the
// assignment's current offset, below end for good.
void TestStandin::offsetsAreLogVersions_data() {
  QTest::addColumn<int>("generation");
  for (ClientGeneration generation : clientGenerations()) generationRow(generation);
}

void TestStandin::offsetsAreLogVersions() {
  QFETCH(int, generation);
  setClientGeneration(ClientGeneration(generation));
  const bool first = ClientGeneration(generation) == ClientGeneration::V3_0;
  createTopic("t", 1, "db");
  OwnedConsumer consumer = newConsumer("g", "earliest", kManualCommit);
  QCOMPARE(subscribeTo(consumer, {"t"}), 0);
  QVERIFY(writeOtherTables("db", 2, 3));  // versions 0 to 2
  publish("t", numbered(1));              // 3
  QVERIFY(writeOtherTables("db", 2, 2));  // 4, 5
  publish("t", numbered(2));              // 6
  OwnedResult one(tmq_consumer_poll(consumer.get(), 1000));
  OwnedResult two(tmq_consumer_poll(consumer.get(), 1000));
  QVERIFY(one && two);
  // [0, 4) and [4, 7)
  QCOMPARE(tmq_get_vgroup_offset(one.get()), first ? int64_t(4) : int64_t(0));
  QCOMPARE(tmq_get_vgroup_offset(two.get()), first ? int64_t(7) : int64_t(4));
  tmq_topic_assignment polled = assignmentOf(consumer.get(), "t");
  QCOMPARE(polled.begin, int64_t(0));
  QCOMPARE(polled.end, int64_t(7));
  QCOMPARE(polled.currentOffset, first ? int64_t(7) : int64_t(4));
  // Committing the first message: 3.0 commits the position, past both.
  QCOMPARE(tmq_commit_sync(consumer.get(), one.get()), 0);
  QCOMPARE(committedOffset("g", "t", 2), std::optional<int64_t>(first ? 7 : 4));
  if (!first) {
    QCOMPARE(tmq_committed(consumer.get(), "t", 2), int64_t(4));
    QCOMPARE(tmq_position(consumer.get(), "t", 2), int64_t(7));
  }
  // Other tables move end on; what the consumer reports stays.
  QVERIFY(writeOtherTables("db", 2, 2));
  polled = assignmentOf(consumer.get(), "t");
  QCOMPARE(polled.end, int64_t(9));
  QCOMPARE(polled.currentOffset, first ? int64_t(7) : int64_t(4));
  // An explicit commit holds to [begin, end].
  if (!first) {
    QCOMPARE(tmq_commit_offset_sync(consumer.get(), "t", 2, 10), int32_t(kCodeOffsetOutOfRange));
    QCOMPARE(tmq_commit_offset_sync(consumer.get(), "t", 2, 9), 0);
    QCOMPARE(tmq_committed(consumer.get(), "t", 2), int64_t(9));
  }
  QCOMPARE(tmq_offset_seek(consumer.get(), "t", 2, 10), int32_t(kCodeOffsetOutOfRange));
  QCOMPARE(tmq_offset_seek(consumer.get(), "t", 2, 0), 0);
  QCOMPARE(drain(consumer.get()), (std::vector<int>{1, 2}));
}

// Before the first poll or assignment the library knows no vgroup; a vgroup
// never polled is answered from the server: the committed offset, else
// begin ("earliest") or the last version written ("latest"), never negative.
void TestStandin::aVgroupNeverPolledIsAnsweredFromTheServer_data() {
  QTest::addColumn<int>("generation");
  for (ClientGeneration generation : clientGenerations()) generationRow(generation);
}

void TestStandin::aVgroupNeverPolledIsAnsweredFromTheServer() {
  QFETCH(int, generation);
  setClientGeneration(ClientGeneration(generation));
  const bool first = ClientGeneration(generation) == ClientGeneration::V3_0;
  createTopic("t", 1, "db");
  OwnedConsumer empty = newConsumer("empty", "latest", kManualCommit);
  QCOMPARE(subscribeTo(empty, {"t"}), 0);
  QCOMPARE(assignmentOf(empty.get(), "t").currentOffset, int64_t(0));  // an empty log: 0, not -1
  QVERIFY(writeOtherTables("db", 2, 5));
  OwnedConsumer latest = newConsumer("latest", "latest", kManualCommit);
  OwnedConsumer earliest = newConsumer("earliest", "earliest", kManualCommit);
  QCOMPARE(subscribeTo(latest, {"t"}), 0);
  QCOMPARE(subscribeTo(earliest, {"t"}), 0);
  QCOMPARE(tmq_offset_seek(latest.get(), "t", 2, 0), int32_t(kCodeNeedInitialized));
  if (!first) {
    QCOMPARE(tmq_position(latest.get(), "t", 2), int64_t(kCodeNeedInitialized));
    QCOMPARE(tmq_commit_offset_sync(latest.get(), "t", 2, 0), int32_t(kCodeNeedInitialized));
    QCOMPARE(tmq_committed(latest.get(), "t", 2), int64_t(kCodeNoCommitted));
  }
  const tmq_topic_assignment atLatest = assignmentOf(latest.get(), "t");
  QCOMPARE(atLatest.currentOffset, int64_t(4));  // end - 1: one version early
  QCOMPARE(atLatest.end, int64_t(5));
  QCOMPARE(assignmentOf(earliest.get(), "t").currentOffset, int64_t(0));
  // After the assignment, a seek is taken.
  QCOMPARE(tmq_offset_seek(latest.get(), "t", 2, 3), 0);
  if (!first) QCOMPARE(tmq_position(latest.get(), "t", 2), int64_t(3));
}

// Rows of tables that no topic covers, and tables created, take versions of
// their vgroup's log like any write.
void TestStandin::otherTablesMoveTheLog() {
  QVERIFY(runSql("CREATE DATABASE db VGROUPS 1"));
  QVERIFY(runSql("CREATE TABLE db.covered (ts TIMESTAMP, n INT)"));  // version 0
  QVERIFY(runSql("CREATE TABLE db.other (ts TIMESTAMP, n INT)"));    // 1
  QVERIFY(runSql("CREATE TOPIC t AS SELECT n FROM db.covered WHERE n > 0"));
  OwnedConsumer consumer = newConsumer("g", "earliest", kManualCommit);
  QCOMPARE(subscribeTo(consumer, {"t"}), 0);
  QVERIFY(runSql("INSERT INTO db.other VALUES (NOW, 1)"));             // 2
  QVERIFY(runSql("INSERT INTO db.covered VALUES (NOW, 0)"));           // 3: filtered out
  QVERIFY(runSql("INSERT INTO db.covered VALUES (NOW, 5)"));           // 4
  QVERIFY(runSql("INSERT INTO db.other VALUES (NOW, 2)"));             // 5
  OwnedResult message(tmq_consumer_poll(consumer.get(), 1000));
  QVERIFY(message);
  QCOMPARE(tmq_get_vgroup_offset(message.get()), int64_t(0));
  const tmq_topic_assignment polled = assignmentOf(consumer.get(), "t");
  QCOMPARE(polled.end, int64_t(6));
  QCOMPARE(polled.currentOffset, int64_t(0));
  QCOMPARE(tmq_position(consumer.get(), "t", 2), int64_t(5));
}

// "auto.offset.reset" "none" with nothing committed: the poll fails (3.0,
// 3.2, newest) or is null with no error (3.3.0 to 3.3.5).
void TestStandin::offsetResetNone_data() {
  QTest::addColumn<int>("generation");
  QTest::addColumn<int>("code");
  QTest::newRow("3.0") << int(ClientGeneration::V3_0) << int(kCodeNoOffsetToReset);
  QTest::newRow("3.2") << int(ClientGeneration::V3_2) << int(kCodeNoOffsetToReset);
  QTest::newRow("3.3.2") << int(ClientGeneration::V3_3_2) << 0;
  QTest::newRow("3.3.5") << int(ClientGeneration::V3_3_5) << 0;
  QTest::newRow("newest") << int(ClientGeneration::Newest) << int(kCodeNoOffsetToReset);
}

void TestStandin::offsetResetNone() {
  QFETCH(int, generation);
  QFETCH(int, code);
  setClientGeneration(ClientGeneration(generation));
  createTopic("t", 1);
  publish("t", numbered(1));
  OwnedConsumer none = newConsumer("none", "none", kManualCommit);
  QCOMPARE(subscribeTo(none, {"t"}), 0);
  const int before = leaveAnError();
  QCOMPARE(tmq_consumer_poll(none.get(), 50), nullptr);
  QCOMPARE(taos_errno(nullptr), code ? code : before);
  // With a commit of the group's, it reads from there.
  OwnedConsumer committer = newConsumer("none", "earliest", kManualCommit);
  none.reset();
  QCOMPARE(subscribeTo(committer, {"t"}), 0);
  QCOMPARE(drain(committer.get()), std::vector<int>{1});
  QCOMPARE(tmq_commit_sync(committer.get(), nullptr), 0);
  committer.reset();
  publish("t", numbered(2));
  OwnedConsumer again = newConsumer("none", "none", kManualCommit);
  QCOMPARE(subscribeTo(again, {"t"}), 0);
  QCOMPARE(drain(again.get()), std::vector<int>{2});
}

// The newest library's vnode gives up on a scan over versions outside the
// topic after "fetch.max.wait.ms": "fetch timeout", and the position moves
// past them. Time is what this case is about: polls of 50 ms go on until
// the scan has run past a wait of 200 ms. Older ones only time out.
void TestStandin::aScanOverOtherTablesTimesOut_data() {
  QTest::addColumn<int>("generation");
  for (ClientGeneration generation : clientGenerations()) generationRow(generation);
}

void TestStandin::aScanOverOtherTablesTimesOut() {
  QFETCH(int, generation);
  setClientGeneration(ClientGeneration(generation));
  const bool newest = ClientGeneration(generation) == ClientGeneration::Newest;
  createTopic("t", 1, "db");
  std::vector<std::pair<const char *, std::string>> keys = kManualCommit;
  if (newest) keys.emplace_back("fetch.max.wait.ms", "200");
  OwnedConsumer consumer = newConsumer("g", "earliest", keys);
  QCOMPARE(subscribeTo(consumer, {"t"}), 0);
  QCOMPARE(tmq_consumer_poll(consumer.get(), 10), nullptr);
  QVERIFY(writeOtherTables("db", 2, 3));
  const int before = leaveAnError();
  const int unchanged = newest ? 0 : before;  // an older poll leaves the error, the newest clears it
  QElapsedTimer scanning;
  scanning.start();
  int code = unchanged;
  while (code == unchanged && scanning.elapsed() < 600) {
    QCOMPARE(tmq_consumer_poll(consumer.get(), 50), nullptr);
    code = taos_errno(nullptr);
  }
  if (!newest) {
    QCOMPARE(code, before);
    if (ClientGeneration(generation) != ClientGeneration::V3_0) QCOMPARE(tmq_position(consumer.get(), "t", 2), int64_t(0));
    return;
  }
  QCOMPARE(code, int(kCodeFetchTimeout));
  QVERIFY(scanning.elapsed() >= 200);
  QCOMPARE(tmq_position(consumer.get(), "t", 2), int64_t(3));
  // A poll shorter than the wait: null, and the error cleared.
  QVERIFY(writeOtherTables("db", 2, 1));
  QCOMPARE(tmq_consumer_poll(consumer.get(), 10), nullptr);
  QCOMPARE(taos_errno(nullptr), 0);
}

// A consumer that the server lost (an outage outlasted its session): 3.0
// to 3.3.2 recover it at its next heartbeat, its polls blocking in
// recovery meanwhile; 3.3.5 removes its topics (polls null with no error
// for good, its calls fail with "Topic does not belong to this consumer",
// its close too, freeing nothing); the newest fails its polls with
// "Consumer not exist" and frees nothing at close.
void TestStandin::aLostConsumer_data() {
  QTest::addColumn<int>("generation");
  for (ClientGeneration generation : clientGenerations()) generationRow(generation);
}

void TestStandin::aLostConsumer() {
  QFETCH(int, generation);
  setClientGeneration(ClientGeneration(generation));
  const Lost lost = ClientGeneration(generation) == ClientGeneration::Newest   ? Lost::Reported
                          : ClientGeneration(generation) == ClientGeneration::V3_3_5 ? Lost::TopicsRemoved
                                                                                      : Lost::Recovered;
  createTopic("t", 1);
  setConsumerDefaults(100ms, 300s);
  setRecoveryTime(300ms);
  OwnedConsumer consumer = newConsumer("g", "earliest", kManualCommit);
  QCOMPARE(subscribeTo(consumer, {"t"}), 0);
  QVERIFY(drain(consumer.get()).empty());
  serverOutage(200ms);  // outlasts the session
  QTRY_VERIFY_WITH_TIMEOUT(OwnedConnection(taos_connect("localhost", "root", rootPassword().c_str(), "", 0)), 5000);
  const int strandedBefore = liveCounts().strandedConsumers;
  const int before = leaveAnError();
  tmq_topic_assignment *assignment = nullptr;
  int32_t count = 0;
  tmq_list_t *topics = nullptr;
  switch (lost) {
    case Lost::Reported:
      QCOMPARE(tmq_consumer_poll(consumer.get(), 10), nullptr);
      QCOMPARE(taos_errno(nullptr), int(kCodeConsumerNotExist));
      QCOMPARE(tmq_get_topic_assignment(consumer.get(), "t", &assignment, &count), int32_t(kCodeConsumerNotExist));
      QCOMPARE(tmq_consumer_close(consumer.release()), 0);
      QCOMPARE(liveCounts().strandedConsumers, strandedBefore + 1);
      break;
    case Lost::TopicsRemoved:
      QCOMPARE(tmq_consumer_poll(consumer.get(), 10), nullptr);
      QCOMPARE(taos_errno(nullptr), before);  // no error of its own
      QCOMPARE(tmq_get_topic_assignment(consumer.get(), "t", &assignment, &count), int32_t(kCodeTopicNotOwned));
      QCOMPARE(tmq_commit_sync(consumer.get(), nullptr), int32_t(kCodeTopicNotOwned));
      QCOMPARE(tmq_subscription(consumer.get(), &topics), 0);
      QCOMPARE(tmq_list_get_size(topics), 0);
      tmq_list_destroy(topics);
      QCOMPARE(tmq_consumer_close(consumer.get()), int32_t(kCodeTopicNotOwned));
      consumer.release();  // nothing freed: it stays
      QCOMPARE(liveCounts().strandedConsumers, strandedBefore + 1);
      break;
    case Lost::Recovered: {
      // Time is what this case is about: the poll blocks for the recovery
      // time, whatever its own timeout.
      QElapsedTimer blocked;
      blocked.start();
      QCOMPARE(tmq_consumer_poll(consumer.get(), 10), nullptr);
      QVERIFY(blocked.elapsed() >= 300);
      QCOMPARE(taos_errno(nullptr), before);
      // Back in its group: it gets its vgroup again at the next tick.
      QVERIFY(waitForRebalance(5s));
      publish("t", numbered(1));
      QCOMPARE(drain(consumer.get()), std::vector<int>{1});
      consumer.reset();
      QCOMPARE(liveCounts().strandedConsumers, strandedBefore);
      break;
    }
  }
}

// A commit's callback still due when its consumer closes: never made (3.0
// to 3.3.2), or made with a null tmq_t (3.3.5, newest).
void TestStandin::aCallbackAfterClose_data() {
  QTest::addColumn<int>("generation");
  QTest::addColumn<bool>("calledBack");
  QTest::newRow("3.0") << int(ClientGeneration::V3_0) << false;
  QTest::newRow("3.2") << int(ClientGeneration::V3_2) << false;
  QTest::newRow("3.3.2") << int(ClientGeneration::V3_3_2) << false;
  QTest::newRow("3.3.5") << int(ClientGeneration::V3_3_5) << true;
  QTest::newRow("newest") << int(ClientGeneration::Newest) << true;
}

void TestStandin::aCallbackAfterClose() {
  QFETCH(int, generation);
  QFETCH(bool, calledBack);
  setClientGeneration(ClientGeneration(generation));
  createTopic("t", 1);
  OwnedConsumer closing = newConsumer("closing", "earliest", kManualCommit);
  OwnedConsumer witness = newConsumer("witness", "earliest", kManualCommit);
  QCOMPARE(subscribeTo(closing, {"t"}), 0);
  QCOMPARE(subscribeTo(witness, {"t"}), 0);
  publish("t", numbered(1));
  OwnedResult first(tmq_consumer_poll(closing.get(), 1000));
  OwnedResult second(tmq_consumer_poll(witness.get(), 1000));
  QVERIFY(first && second);
  delayCommitCallbacks(100ms);
  CallbackSeen late, witnessed;
  tmq_commit_async(closing.get(), first.get(), &CallbackSeen::record, &late);
  closing.reset();
  // The callbacks come in the order they were due: once the witness's has
  // come, the closed consumer's has come or never will.
  tmq_commit_async(witness.get(), second.get(), &CallbackSeen::record, &witnessed);
  QTRY_COMPARE(witnessed.calls.load(), 1);
  QCOMPARE(late.calls.load(), calledBack ? 1 : 0);
  if (calledBack) QCOMPARE(late.tmq.load(), nullptr);
}

// tmq_subscribe asks every 500 ms for its vgroups and gives up with
// "Consumer not ready" (after about 1 h in 3.0, 2 minutes later; here the
// give-up time is set short, and time is what the case is about); a
// missing topic fails at once.
void TestStandin::subscribingWaitsForVgroups_data() {
  QTest::addColumn<int>("generation");
  for (ClientGeneration generation : clientGenerations()) generationRow(generation);
}

void TestStandin::subscribingWaitsForVgroups() {
  QFETCH(int, generation);
  setClientGeneration(ClientGeneration(generation));
  createTopic("t", 1);
  setRebalanceInterval(1h);  // no tick comes
  setSubscribeGiveUp(1200ms);
  OwnedConsumer consumer = newConsumer("g");
  QElapsedTimer waited;
  waited.start();
  QCOMPARE(subscribeTo(consumer, {"missing"}), int32_t(kCodeTopicNotExist));
  QVERIFY(waited.elapsed() < 500);
  QCOMPARE(subscribeTo(consumer, {"t"}), int32_t(kCodeConsumerNotReady));
  QVERIFY(waited.elapsed() >= 1000);
  QCOMPARE(taos_errno(nullptr), int(kCodeConsumerNotReady));
  QCOMPARE(QString(tmq_err2str(kCodeConsumerNotReady)), QString("Consumer not ready"));
}

// What a test waits for instead of a time: polls, commits, rebalances.
void TestStandin::testsWaitForEvents() {
  createTopic("t", 1);
  OwnedConsumer consumer = newConsumer("g", "earliest", kManualCommit);
  QCOMPARE(rebalanceCount("g"), uint64_t(0));
  QCOMPARE(subscribeTo(consumer, {"t"}), 0);
  QVERIFY(rebalanceCount("g") >= 1);
  QVERIFY(!waitForPolls(consumer.get(), 1, 10ms));
  publish("t", numbered(1));
  std::thread polling([&] {
    for (int n = 0; n < 3; ++n) {
      OwnedResult message(tmq_consumer_poll(consumer.get(), 20));
      if (message) tmq_commit_sync(consumer.get(), message.get());
    }
  });
  QVERIFY(waitForPolls(consumer.get(), 3, 5s));
  QVERIFY(waitForPolls("g", 3, 5s));
  QVERIFY(waitForPolls(std::string(), 3, 5s));
  QVERIFY(waitForCommitted("g", "t", 2, 1, 5s));
  QVERIFY(waitForCommits("g", 1, 5s, "t"));
  polling.join();
  QCOMPARE(pollCount(consumer.get()), uint64_t(3));
  QCOMPARE(commitCount("g"), uint64_t(1));
  QCOMPARE(committedOffset("g", "t", 2), std::optional<int64_t>(1));
  QCOMPARE(committedOffset("g", "t", 3), std::nullopt);
  QVERIFY(!waitForCommitted("g", "t", 2, 2, 10ms));
  // A second member: the server rebalances the group once more.
  const uint64_t rebalances = rebalanceCount("g");
  OwnedConsumer second = newConsumer("g");
  QCOMPARE(subscribeTo(second, {"t"}), 0);
  QVERIFY(waitForRebalancePast("g", rebalances, 5s));
  QVERIFY(!waitForRebalancePast("g", rebalanceCount("g"), 10ms));
}

QTEST_GUILESS_MAIN(TestStandin)
#include "tst_standin.moc"
