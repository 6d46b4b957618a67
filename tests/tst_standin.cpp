// The client-library stand-in: the peer every other test relies on.
#include "LiveHandles.h"
#include "NumberedRows.h"
#include "OwnedHandles.h"
#include "taos_standin.h"

#include <QtTest>

#include <cstring>
#include <thread>

using namespace standin;

namespace {

OwnedConsumer newConsumer(const char *group, const char *offsetReset = nullptr) {
  tmq_conf_t *conf = tmq_conf_new();
  tmq_conf_set(conf, "group.id", group);
  if (offsetReset) tmq_conf_set(conf, "auto.offset.reset", offsetReset);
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

// The numbers of every message the consumer can poll now.
std::vector<int> drain(const OwnedConsumer &consumer) {
  std::vector<int> seen;
  while (OwnedResult msg{tmq_consumer_poll(consumer.get(), 20)}) {
    while (TAOS_ROW row = taos_fetch_row(msg.get())) {
      int32_t n;
      std::memcpy(&n, row[0], sizeof n);
      seen.push_back(n);
    }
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
  QVERIFY(OwnedConnection(taos_connect("h", "root", "pw", "db", 0)));
  QCOMPARE(taos_errno(nullptr), 0);

  failCall(Call::TaosConnect, kCodeConnectionRefused, "Unable to establish connection");
  QCOMPARE(taos_connect("h", "root", "pw", "db", 6030), nullptr);
  QCOMPARE(taos_errno(nullptr), int(kCodeConnectionRefused));
  QCOMPARE(QString(taos_errstr(nullptr)), QString("Unable to establish connection"));

  const auto calls = journal("taos_connect");
  QCOMPARE(calls.size(), size_t(2));
  QCOMPARE(calls[1].args, (std::vector<std::string>{"h", "root", "pw", "db", "6030", "null"}));
}

void TestStandin::queriesSucceedOrFailAsSwitched() {
  addAccount("u", "p");
  OwnedConnection conn(taos_connect("h", "u", "p", "", 0));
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
  QVERIFY(failConfigKey("client.id", TMQ_CONF_INVALID));
  QVERIFY(!failConfigKey("client.idd", TMQ_CONF_INVALID));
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
  OwnedConsumer a = newConsumer("ga");
  OwnedConsumer b = newConsumer("gb");
  QCOMPARE(subscribeTo(a, {"t"}), 0);
  QCOMPARE(subscribeTo(b, {"t"}), 0);
  for (int n = 0; n < 6; ++n) publish("t", numbered(n));
  std::vector<int> seenA = drain(a), seenB = drain(b);
  std::sort(seenA.begin(), seenA.end());
  std::sort(seenB.begin(), seenB.end());
  QCOMPARE(seenA, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  QCOMPARE(seenB, seenA);
  a.reset();
  b.reset();
}

void TestStandin::aGroupSplitsPartitionsAmongItsMembers() {
  createTopic("t", 2);
  OwnedConsumer a = newConsumer("g");
  OwnedConsumer b = newConsumer("g");
  subscribeTo(a, {"t"});
  subscribeTo(b, {"t"});
  QVERIFY(waitForSubscribers("t", 2, std::chrono::seconds(1)));
  for (int n = 0; n < 6; ++n) publish("t", numbered(n), n % 2);
  const std::vector<int> seenA = drain(a), seenB = drain(b);
  QCOMPARE(seenA, (std::vector<int>{0, 2, 4}));
  QCOMPARE(seenB, (std::vector<int>{1, 3, 5}));

  // When a member leaves, its partitions move on to the others, from where
  // the group had got to.
  b.reset();
  publish("t", numbered(7), 1);
  QCOMPARE(drain(a), std::vector<int>{7});
  a.reset();
}

void TestStandin::groupsStartWhereOffsetResetSays() {
  createTopic("t", 1);
  publish("t", numbered(1));
  OwnedConsumer latest = newConsumer("latest");
  OwnedConsumer earliest = newConsumer("earliest", "earliest");
  subscribeTo(latest, {"t"});
  subscribeTo(earliest, {"t"});
  publish("t", numbered(2));
  QCOMPARE(drain(latest), std::vector<int>{2});
  QCOMPARE(drain(earliest), (std::vector<int>{1, 2}));
  latest.reset();

  // Without commits a group that comes back starts again from the reset point.
  OwnedConsumer again = newConsumer("latest");
  subscribeTo(again, {"t"});
  publish("t", numbered(3));
  QCOMPARE(drain(again), std::vector<int>{3});
  again.reset();
  earliest.reset();
}

void TestStandin::readMessagesAreReleased() {
  createTopic("t", 2);
  for (int n = 0; n < 4; ++n) publish("t", numbered(n));
  QCOMPARE(keptMessages("t"), size_t(4));  // no group has a position yet
  OwnedConsumer first = newConsumer("first", "earliest");
  subscribeTo(first, {"t"});
  OwnedConsumer second = newConsumer("second", "earliest");
  subscribeTo(second, {"t"});
  QCOMPARE(drain(first), (std::vector<int>{0, 1, 2, 3}));
  QCOMPARE(keptMessages("t"), size_t(4));  // the second group has read nothing
  QCOMPARE(drain(second), (std::vector<int>{0, 1, 2, 3}));
  QCOMPARE(keptMessages("t"), size_t(0));
  publish("t", numbered(4));
  QCOMPARE(keptMessages("t"), size_t(1));
  // A group that starts at the earliest message now starts at the oldest kept.
  OwnedConsumer late = newConsumer("late", "earliest");
  subscribeTo(late, {"t"});
  QCOMPARE(drain(late), std::vector<int>{4});
}

void TestStandin::pollWakesWhenAMessageArrives() {
  createTopic("t", 1);
  OwnedConsumer consumer = newConsumer("g");
  subscribeTo(consumer, {"t"});
  QCOMPARE(tmq_consumer_poll(consumer.get(), 10), nullptr);
  std::thread publisher([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    publish("t", numbered(9));
  });
  // A long wait that a message cuts short.
  OwnedResult msg(tmq_consumer_poll(consumer.get(), 30000));
  publisher.join();
  QVERIFY(msg);
  QCOMPARE(QString(tmq_get_topic_name(msg.get())), QString("t"));
  QCOMPARE(tmq_get_res_type(msg.get()), TMQ_RES_DATA);
  consumer.reset();
}

void TestStandin::subscribingToAMissingTopicFails() {
  createTopic("t", 1);
  OwnedConsumer consumer = newConsumer("g");
  QCOMPARE(subscribeTo(consumer, {"t", "missing"}), int32_t(kCodeTopicNotExist));
  QCOMPARE(QString(tmq_err2str(kCodeTopicNotExist)), QString("Topic not exist"));
  QCOMPARE(QString(tmq_err2str(0)), QString("success"));
  QCOMPARE(QString(tmq_err2str(-1)), QString("fail"));
  QCOMPARE(subscriberCount("t"), 0);
  QCOMPARE(subscribeTo(consumer, {}), 0);
  consumer.reset();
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
  QVERIFY(taos_fetch_row(message.get()));
  QCOMPARE(taos_field_count(message.get()), 1);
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
