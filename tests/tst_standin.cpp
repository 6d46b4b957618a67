// The client-library stand-in: the peer every other test relies on.
#include "LiveHandles.h"
#include "taos_standin.h"

#include <QtTest>

#include <cstring>
#include <thread>

using namespace standin;

namespace {

tmq_t *newConsumer(const char *group, const char *offsetReset = nullptr) {
  tmq_conf_t *conf = tmq_conf_new();
  tmq_conf_set(conf, "group.id", group);
  if (offsetReset) tmq_conf_set(conf, "auto.offset.reset", offsetReset);
  tmq_t *consumer = tmq_consumer_new(conf, nullptr, 0);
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

Message numbered(int n) { return {Block{{field("n", TSDB_DATA_TYPE_INT)}, {{int32Cell(n)}}}}; }

// The numbers of every message the consumer can poll now.
std::vector<int> drain(tmq_t *consumer) {
  std::vector<int> seen;
  while (TAOS_RES *msg = tmq_consumer_poll(consumer, 20)) {
    while (TAOS_ROW row = taos_fetch_row(msg)) {
      int32_t n;
      std::memcpy(&n, row[0], sizeof n);
      seen.push_back(n);
    }
    taos_free_result(msg);
  }
  return seen;
}

}  // namespace

class TestStandin : public QObject {
  Q_OBJECT

 private slots:
  void init() { reset(); }
  void cleanup() {
    // releasesAreCounted() releases a list twice on purpose.
    if (QTest::currentTestFunction() != QByteArray("releasesAreCounted")) QUORVEL_VERIFY_NOTHING_LIVE();
  }

  void connectsAndReportsWhyItFailed();
  void queriesSucceedOrFailAsSwitched();
  void configurationChecksKeysAndValues();
  void consumerNeedsAGroup();
  void everyGroupGetsEveryMessage();
  void aGroupSplitsPartitionsAmongItsMembers();
  void groupsStartWhereOffsetResetSays();
  void readMessagesAreReleased();
  void pollWakesWhenAMessageArrives();
  void subscribingToAMissingTopicFails();
  void failureSwitchesCountCalls();
  void rowsRunThroughBlocks();
  void releasesAreCounted();
};

void TestStandin::connectsAndReportsWhyItFailed() {
  addAccount("root", "pw");
  QVERIFY(runSql("CREATE DATABASE db"));
  TAOS *conn = taos_connect("h", "root", "pw", "db", 0);
  QVERIFY(conn);
  QCOMPARE(taos_errno(nullptr), 0);
  taos_close(conn);

  failCall("taos_connect", kCodeConnectionRefused, "Unable to establish connection");
  QCOMPARE(taos_connect("h", "root", "pw", "db", 6030), nullptr);
  QCOMPARE(taos_errno(nullptr), int(kCodeConnectionRefused));
  QCOMPARE(QString(taos_errstr(nullptr)), QString("Unable to establish connection"));

  const auto calls = journal("taos_connect");
  QCOMPARE(calls.size(), size_t(2));
  QCOMPARE(calls[1].args, (std::vector<std::string>{"h", "root", "pw", "db", "6030", "null"}));
}

void TestStandin::queriesSucceedOrFailAsSwitched() {
  addAccount("u", "p");
  TAOS *conn = taos_connect("h", "u", "p", "", 0);
  TAOS_RES *ok = taos_query(conn, "create database if not exists db");
  QCOMPARE(taos_errno(ok), 0);
  QCOMPARE(taos_fetch_row(ok), nullptr);
  taos_free_result(ok);

  failCall("taos_query", 0x2603, "Table does not exist");
  TAOS_RES *bad = taos_query(conn, "insert into nowhere values (now, 1)");
  QCOMPARE(taos_errno(bad), 0x2603);
  QCOMPARE(QString(taos_errstr(bad)), QString("Table does not exist"));
  taos_free_result(bad);
  taos_close(conn);
}

void TestStandin::configurationChecksKeysAndValues() {
  tmq_conf_t *conf = tmq_conf_new();
  QCOMPARE(tmq_conf_set(conf, "group.id", "g"), TMQ_CONF_OK);
  QCOMPARE(tmq_conf_set(conf, "enable.auto.commit", "maybe"), TMQ_CONF_INVALID);
  QCOMPARE(tmq_conf_set(conf, "auto.offset.reset", "earliest"), TMQ_CONF_OK);
  QCOMPARE(tmq_conf_set(conf, "no.such.key", "1"), TMQ_CONF_UNKNOWN);
  failCall("tmq_conf_set:client.id", TMQ_CONF_INVALID);
  QCOMPARE(tmq_conf_set(conf, "client.id", "c"), TMQ_CONF_INVALID);
  QCOMPARE(tmq_conf_set(conf, "client.id", "c"), TMQ_CONF_OK);
  tmq_conf_destroy(conf);

  std::vector<std::string> keys;
  for (const auto &entry : journal("tmq_conf_set")) keys.push_back(entry.args.at(0));
  QCOMPARE(keys, (std::vector<std::string>{"group.id", "enable.auto.commit", "auto.offset.reset", "no.such.key",
                                           "client.id", "client.id"}));
}

void TestStandin::consumerNeedsAGroup() {
  tmq_conf_t *conf = tmq_conf_new();
  char reason[128] = {};
  QCOMPARE(tmq_consumer_new(conf, reason, sizeof reason), nullptr);
  QVERIFY(std::strlen(reason) > 0);
  tmq_conf_destroy(conf);
}

void TestStandin::everyGroupGetsEveryMessage() {
  createTopic("t", 2);
  tmq_t *a = newConsumer("ga");
  tmq_t *b = newConsumer("gb");
  QCOMPARE(subscribeTo(a, {"t"}), 0);
  QCOMPARE(subscribeTo(b, {"t"}), 0);
  for (int n = 0; n < 6; ++n) publish("t", numbered(n));
  std::vector<int> seenA = drain(a), seenB = drain(b);
  std::sort(seenA.begin(), seenA.end());
  std::sort(seenB.begin(), seenB.end());
  QCOMPARE(seenA, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  QCOMPARE(seenB, seenA);
  tmq_consumer_close(a);
  tmq_consumer_close(b);
}

void TestStandin::aGroupSplitsPartitionsAmongItsMembers() {
  createTopic("t", 2);
  tmq_t *a = newConsumer("g");
  tmq_t *b = newConsumer("g");
  subscribeTo(a, {"t"});
  subscribeTo(b, {"t"});
  QVERIFY(waitForSubscribers("t", 2, std::chrono::seconds(1)));
  for (int n = 0; n < 6; ++n) publish("t", numbered(n), n % 2);
  const std::vector<int> seenA = drain(a), seenB = drain(b);
  QCOMPARE(seenA, (std::vector<int>{0, 2, 4}));
  QCOMPARE(seenB, (std::vector<int>{1, 3, 5}));

  // When a member leaves, its partitions move on to the others, from where
  // the group had got to.
  tmq_consumer_close(b);
  publish("t", numbered(7), 1);
  QCOMPARE(drain(a), std::vector<int>{7});
  tmq_consumer_close(a);
}

void TestStandin::groupsStartWhereOffsetResetSays() {
  createTopic("t", 1);
  publish("t", numbered(1));
  tmq_t *latest = newConsumer("latest");
  tmq_t *earliest = newConsumer("earliest", "earliest");
  subscribeTo(latest, {"t"});
  subscribeTo(earliest, {"t"});
  publish("t", numbered(2));
  QCOMPARE(drain(latest), std::vector<int>{2});
  QCOMPARE(drain(earliest), (std::vector<int>{1, 2}));
  tmq_consumer_close(latest);

  // Without commits a group that comes back starts again from the reset point.
  tmq_t *again = newConsumer("latest");
  subscribeTo(again, {"t"});
  publish("t", numbered(3));
  QCOMPARE(drain(again), std::vector<int>{3});
  tmq_consumer_close(again);
  tmq_consumer_close(earliest);
}

void TestStandin::readMessagesAreReleased() {
  createTopic("t", 2);
  for (int n = 0; n < 4; ++n) publish("t", numbered(n));
  QCOMPARE(keptMessages("t"), size_t(4));  // no group has a position yet
  tmq_t *first = newConsumer("first", "earliest");
  subscribeTo(first, {"t"});
  tmq_t *second = newConsumer("second", "earliest");
  subscribeTo(second, {"t"});
  QCOMPARE(drain(first), (std::vector<int>{0, 1, 2, 3}));
  QCOMPARE(keptMessages("t"), size_t(4));  // the second group has read nothing
  QCOMPARE(drain(second), (std::vector<int>{0, 1, 2, 3}));
  QCOMPARE(keptMessages("t"), size_t(0));
  publish("t", numbered(4));
  QCOMPARE(keptMessages("t"), size_t(1));
  // A group that starts at the earliest message now starts at the oldest kept.
  tmq_t *late = newConsumer("late", "earliest");
  subscribeTo(late, {"t"});
  QCOMPARE(drain(late), std::vector<int>{4});
  for (tmq_t *consumer : {first, second, late}) tmq_consumer_close(consumer);
}

void TestStandin::pollWakesWhenAMessageArrives() {
  createTopic("t", 1);
  tmq_t *consumer = newConsumer("g");
  subscribeTo(consumer, {"t"});
  QCOMPARE(tmq_consumer_poll(consumer, 10), nullptr);
  std::thread publisher([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    publish("t", numbered(9));
  });
  // A long wait that a message cuts short.
  TAOS_RES *msg = tmq_consumer_poll(consumer, 30000);
  publisher.join();
  QVERIFY(msg);
  QCOMPARE(QString(tmq_get_topic_name(msg)), QString("t"));
  QCOMPARE(tmq_get_res_type(msg), TMQ_RES_DATA);
  taos_free_result(msg);
  tmq_consumer_close(consumer);
}

void TestStandin::subscribingToAMissingTopicFails() {
  createTopic("t", 1);
  tmq_t *consumer = newConsumer("g");
  QCOMPARE(subscribeTo(consumer, {"t", "missing"}), int32_t(kCodeTopicNotExist));
  QCOMPARE(QString(tmq_err2str(kCodeTopicNotExist)), QString("Topic not exist"));
  QCOMPARE(QString(tmq_err2str(0)), QString("success"));
  QCOMPARE(QString(tmq_err2str(-1)), QString("fail"));
  QCOMPARE(subscriberCount("t"), 0);
  QCOMPARE(subscribeTo(consumer, {}), 0);
  tmq_consumer_close(consumer);
}

void TestStandin::failureSwitchesCountCalls() {
  failCall("tmq_list_append", kCodeInvalidParameter, {}, 2);
  tmq_list_t *list = tmq_list_new();
  QCOMPARE(tmq_list_append(list, "a"), 0);
  QCOMPARE(tmq_list_append(list, "b"), 0);
  QCOMPARE(tmq_list_append(list, "c"), int32_t(kCodeInvalidParameter));
  QCOMPARE(tmq_list_append(list, "d"), 0);
  tmq_list_destroy(list);

  failCall("tmq_list_new", kCodeFailed, {}, 0, -1);
  QCOMPARE(tmq_list_new(), nullptr);
  QCOMPARE(tmq_list_new(), nullptr);
  clearFailures();
  list = tmq_list_new();
  QVERIFY(list);
  tmq_list_destroy(list);
}

void TestStandin::rowsRunThroughBlocks() {
  TAOS_RES *msg = makeMessage("t", {Block{{field("a", TSDB_DATA_TYPE_INT)}, {{int32Cell(1)}}},
                                    Block{{field("s", TSDB_DATA_TYPE_VARCHAR, 8), field("d", TSDB_DATA_TYPE_DOUBLE)},
                                          {{textCell("xyz"), nullCell()}}}});
  QVERIFY(taos_fetch_row(msg));
  QCOMPARE(taos_field_count(msg), 1);
  QCOMPARE(QString(taos_fetch_fields(msg)[0].name), QString("a"));
  TAOS_ROW row = taos_fetch_row(msg);
  QVERIFY(row);
  QCOMPARE(taos_field_count(msg), 2);
  QCOMPARE(taos_fetch_fields(msg)[0].bytes, 8);
  QCOMPARE(taos_fetch_lengths(msg)[0], 3);
  QCOMPARE(std::string(static_cast<const char *>(row[0]), 3), std::string("xyz"));
  QCOMPARE(row[1], nullptr);
  QCOMPARE(taos_fetch_row(msg), nullptr);
  QCOMPARE(taos_fetch_row(msg), nullptr);
  taos_free_result(msg);
}

void TestStandin::releasesAreCounted() {
  addAccount("u", "p");
  TAOS *conn = taos_connect("h", "u", "p", "", 0);
  tmq_list_t *list = tmq_list_new();
  QCOMPARE(liveCounts().connections, 1);
  QCOMPARE(liveCounts().lists, 1);
  taos_close(conn);
  tmq_list_destroy(list);
  tmq_list_destroy(list);
  QCOMPARE(liveCounts().badReleases, 1);
}

QTEST_GUILESS_MAIN(TestStandin)
#include "tst_standin.moc"
