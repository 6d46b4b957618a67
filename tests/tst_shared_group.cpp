// Two programs in one consumer group on one data file: while one member
// keeps reading and rows keep coming, a member in a second program joins
// and leaves the group again and again. Each time the server shares the
// group's vgroups out once for both programs, and a vgroup changes hands
// only once its holder has let it go: no vgroup is ever held by two
// members at once. With no commits and "latest", a member that gets a
// vgroup starts at its end, so every row comes at most once; a row that
// came twice was read by two members holding its vgroup at once.
#include "OwnedHandles.h"
#include "taos_standin.h"

#include <sqlite3.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace standin;
using namespace std::chrono_literals;

namespace {

constexpr const char *kGroup = "churn";
constexpr const char *kTopic = "churn_rows";
constexpr int kRounds = 50;

OwnedConsumer newMember() {
  tmq_conf_t *conf = tmq_conf_new();
  tmq_conf_set(conf, "group.id", kGroup);
  tmq_conf_set(conf, "auto.offset.reset", "latest");
  tmq_conf_set(conf, "enable.auto.commit", "false");
  OwnedConsumer consumer(tmq_consumer_new(conf, nullptr, 0));
  tmq_conf_destroy(conf);
  return consumer;
}

int32_t subscribe(tmq_t *consumer) {
  tmq_list_t *topics = tmq_list_new();
  tmq_list_append(topics, kTopic);
  const int32_t code = tmq_subscribe(consumer, topics);
  tmq_list_destroy(topics);
  return code;
}

// The numbers of a message's rows (the second column).
std::vector<int> numbersOf(TAOS_RES *message) {
  std::vector<int> numbers;
  while (TAOS_ROW row = taos_fetch_row(message)) {
    int32_t n = 0;
    std::memcpy(&n, row[1], sizeof n);
    numbers.push_back(n);
  }
  return numbers;
}

// The second program: joins the group, reads until a row has come (or a
// while of polls has passed: the vgroups it got may have had none), leaves,
// and again, each step once the server has rebalanced. Every row it read
// on a line "row N", each round on a line "round R".
int member(int rounds) {
  OwnedConsumer consumer = newMember();
  if (!consumer) {
    std::fprintf(stderr, "member: %s\n", taos_errstr(nullptr));
    return 1;
  }
  for (int round = 1; round <= rounds; ++round) {
    const uint64_t before = rebalanceCount(kGroup);
    if (const int32_t code = subscribe(consumer.get())) {
      std::fprintf(stderr, "member: subscribe: %s\n", tmq_err2str(code));
      return 1;
    }
    if (!waitForRebalancePast(kGroup, before, 30s)) {
      std::fprintf(stderr, "member: no rebalance after joining in round %d\n", round);
      return 1;
    }
    bool read = false;
    for (int poll = 0; poll < 100 && !read; ++poll) {
      OwnedResult message(tmq_consumer_poll(consumer.get(), 20));
      if (!message) continue;
      for (int n : numbersOf(message.get())) std::printf("row %d\n", n);
      read = true;
    }
    const uint64_t joined = rebalanceCount(kGroup);
    if (const int32_t code = tmq_unsubscribe(consumer.get())) {
      std::fprintf(stderr, "member: unsubscribe: %s\n", tmq_err2str(code));
      return 1;
    }
    if (!waitForRebalancePast(kGroup, joined, 30s)) {
      std::fprintf(stderr, "member: no rebalance after leaving in round %d\n", round);
      return 1;
    }
    std::printf("round %d\n", round);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

class TestSharedGroup : public QObject {
  Q_OBJECT

 private slots:
  void aVgroupIsNeverHeldByTwoMembers();
  void aCommitWaitsForTheFilesLock();
};

void TestSharedGroup::aVgroupIsNeverHeldByTwoMembers() {
  QVERIFY(runSql("CREATE DATABASE churn VGROUPS 4"));
  QVERIFY(runSql("CREATE STABLE churn.st (ts TIMESTAMP, n INT) TAGS (k INT)"));
  QVERIFY(runSql(std::string("CREATE TOPIC ") + kTopic + " AS SELECT ts, n FROM churn.st"));
  OwnedConsumer reader = newMember();
  QVERIFY(reader);
  QCOMPARE(subscribe(reader.get()), 0);

  // This program reads all along; a row is written after each of its
  // polls, into one of eight child tables spread over the vgroups.
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::map<int, int> seen;  // number -> times read, by either member
  std::thread reading([&] {
    while (!stop) {
      OwnedResult message(tmq_consumer_poll(reader.get(), 20));
      if (!message) continue;
      std::lock_guard<std::mutex> guard(lock);
      for (int n : numbersOf(message.get())) ++seen[n];
    }
  });
  std::atomic<int> written{0};
  std::thread writing([&] {
    uint64_t polls = pollCount(reader.get());
    for (int n = 0; !stop; ++n) {
      const std::string child = "churn.c" + std::to_string(n % 8);
      if (!runSql("INSERT INTO " + child + " USING churn.st TAGS (" + std::to_string(n % 8) + ") VALUES (" +
                  std::to_string(1700000000000LL + n) + ", " + std::to_string(n) + ")"))
        break;
      ++written;
      waitForPolls(reader.get(), ++polls, 5s);
    }
  });

  QProcess second;
  second.setProcessChannelMode(QProcess::SeparateChannels);
  second.start(QCoreApplication::applicationFilePath(), {"--member", QString::number(kRounds)});
  QVERIFY(second.waitForStarted());
  const bool finished = second.waitForFinished(280000);
  stop = true;
  writing.join();
  reading.join();
  QVERIFY2(finished, "the second program did not finish its rounds");
  const QString errors = QString::fromLocal8Bit(second.readAllStandardError());
  QVERIFY2(second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0, qPrintable(errors));

  int rounds = 0, readThere = 0;
  for (const QByteArray &line : second.readAllStandardOutput().split('\n')) {
    if (line.startsWith("round ")) ++rounds;
    if (line.startsWith("row ")) {
      ++seen[line.mid(4).toInt()];
      ++readThere;
    }
  }
  QCOMPARE(rounds, kRounds);
  // Each round's join and leave is a rebalance, counted once for both programs.
  QVERIFY2(rebalanceCount(kGroup) >= uint64_t(2 * kRounds), qPrintable(QString::number(rebalanceCount(kGroup))));
  QStringList twice;
  for (const auto &[n, times] : seen)
    if (times > 1) twice << QStringLiteral("%1 (%2 times)").arg(n).arg(times);
  QVERIFY2(twice.isEmpty(), qPrintable("rows read by two members at once: " + twice.join(", ")));
  // Both members read: the test saw vgroups change hands.
  QVERIFY(readThere > 0);
  QVERIFY(int(seen.size()) > readThere);
  QVERIFY(written > 0);
}

// Another program holds the data file's write lock while a member commits:
// the commit waits for it, as statements do, and reaches the file, rather
// than fail with "database is locked" and be lost. Time is what this case
// is about: the lock is held for 300 ms after the commit has begun.
void TestSharedGroup::aCommitWaitsForTheFilesLock() {
  QVERIFY(runSql("CREATE DATABASE locked VGROUPS 1"));
  QVERIFY(runSql("CREATE TABLE locked.t (ts TIMESTAMP, n INT)"));
  QVERIFY(runSql("CREATE TOPIC locked_rows AS SELECT ts, n FROM locked.t"));
  tmq_conf_t *conf = tmq_conf_new();
  tmq_conf_set(conf, "group.id", "locked");
  tmq_conf_set(conf, "auto.offset.reset", "earliest");
  tmq_conf_set(conf, "enable.auto.commit", "false");
  OwnedConsumer consumer(tmq_consumer_new(conf, nullptr, 0));
  tmq_conf_destroy(conf);
  QVERIFY(consumer);
  tmq_list_t *topics = tmq_list_new();
  tmq_list_append(topics, "locked_rows");
  QCOMPARE(tmq_subscribe(consumer.get(), topics), 0);
  tmq_list_destroy(topics);
  QVERIFY(runSql("INSERT INTO locked.t VALUES (1700000000000, 1)"));
  OwnedResult message;
  for (int poll = 0; poll < 100 && !message; ++poll) message.reset(tmq_consumer_poll(consumer.get(), 50));
  QVERIFY(message);
  // The vgroup's end as the consumer's assignment gives it (-1: none).
  const auto endNow = [&] {
    tmq_topic_assignment *assignment = nullptr;
    int32_t count = 0;
    tmq_get_topic_assignment(consumer.get(), "locked_rows", &assignment, &count);
    const int64_t last = count == 1 ? assignment[0].end : -1;
    tmq_free_assignment(assignment);
    return last;
  };
  const int64_t end = endNow();
  QVERIFY(end > 0);

  sqlite3 *other = nullptr;
  QCOMPARE(sqlite3_open(qgetenv("QUORVEL_STANDIN_DATA_FILE").constData(), &other), SQLITE_OK);
  QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::promise<void> committing;
  std::atomic<int32_t> code{-1};
  std::thread commit([&] {
    committing.set_value();
    code = tmq_commit_sync(consumer.get(), message.get());
  });
  committing.get_future().wait();
  std::this_thread::sleep_for(300ms);
  QCOMPARE(code.load(), -1);  // still waiting
  QCOMPARE(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  commit.join();
  QCOMPARE(code.load(), 0);
  QCOMPARE(committedOffset("locked", "locked_rows", 2), std::optional<int64_t>(end));

  // Writes to other tables go through the file too: every program sees the
  // vgroup's log move on.
  QVERIFY(writeOtherTables("locked", 2, 3));
  QTRY_COMPARE(endNow(), end + 3);
}

int main(int argc, char **argv) {
  // Both programs share the server through one data file, which the first
  // makes and hands to the second in the environment.
  if (argc == 3 && std::strcmp(argv[1], "--member") == 0) return member(std::atoi(argv[2]));
  QTemporaryDir directory;
  if (!directory.isValid()) return 1;
  qputenv("QUORVEL_STANDIN_DATA_FILE", directory.filePath("churn.db").toUtf8());
  QCoreApplication application(argc, argv);
  TestSharedGroup test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_shared_group.moc"
