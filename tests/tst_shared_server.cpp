// One embedded server shared by separate programs through a data file: the
// documented flow with each step in a process of its own, committed offsets
// that outlive the process that committed them, a group whose members in
// two processes share the vgroups, and quorvel-sub watching a topic while
// another program inserts.
#include <QtTest>

#include <map>
#include <memory>
#include <set>

namespace {

// A step's output, a line each.
struct Step {
  int status = -1;
  QStringList lines;
};

// What a consumer step printed: its messages, each with the vgroup and the
// rows (table, printed row) in the order they came.
struct ConsumedMessage {
  int vgroup = 0;
  std::vector<std::pair<QString, QString>> rows;
};

std::vector<ConsumedMessage> messagesOf(const QStringList &lines) {
  std::vector<ConsumedMessage> messages;
  for (const QString &line : lines) {
    if (line.startsWith("message vgroup ")) messages.push_back({line.mid(15).toInt(), {}});
    if (line.startsWith("row ") && !messages.empty()) {
      const int space = line.indexOf(' ', 4);
      messages.back().rows.emplace_back(line.mid(4, space - 4), line.mid(space + 1));
    }
  }
  return messages;
}

size_t rowCount(const std::vector<ConsumedMessage> &messages) {
  size_t rows = 0;
  for (const ConsumedMessage &message : messages) rows += message.rows.size();
  return rows;
}

class SharedServer {
 public:
  explicit SharedServer(QString program) : m_program(std::move(program)) {
    m_environment = QProcessEnvironment::systemEnvironment();
    m_environment.insert("QUORVEL_STANDIN_DATA_FILE", m_directory.filePath("server.db"));
    m_environment.insert("QUORVEL_PASSWORD", "taosdata");
    m_environment.remove("QUORVEL_STANDIN_ROOT_PASSWORD");
  }
  bool ready() const { return m_directory.isValid(); }

  std::unique_ptr<QProcess> start(const QString &program, const QStringList &arguments) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(m_environment);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(program, arguments);
    return process;
  }
  std::unique_ptr<QProcess> startStep(const QStringList &arguments) { return start(m_program, arguments); }

  static Step finish(QProcess &process, int timeoutMs = 30000) {
    Step step;
    if (!process.waitForFinished(timeoutMs)) process.kill();
    process.waitForFinished(1000);
    step.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    step.lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    return step;
  }
  Step run(const QStringList &arguments) { return finish(*startStep(arguments)); }

  // Waits until a started consumer step says it has subscribed.
  static bool waitUntilSubscribed(QProcess &process) {
    QByteArray seen;
    QElapsedTimer timer;
    timer.start();
    while (!seen.contains("subscribed\n") && timer.elapsed() < 20000) {
      process.waitForReadyRead(100);
      seen += process.peek(1 << 16);
      if (process.state() == QProcess::NotRunning) return seen.contains("subscribed\n");
      if (!seen.contains("subscribed\n")) seen.clear();
    }
    return seen.contains("subscribed\n");
  }

 private:
  QString m_program;
  QTemporaryDir m_directory;
  QProcessEnvironment m_environment;
};

}  // namespace

class TestSharedServer : public QObject {
  Q_OBJECT

 private slots:
  void documentedFlowAcrossProcesses_data();
  void documentedFlowAcrossProcesses();
  void aGroupSharesVgroupsAcrossProcesses();
#ifdef QUORVEL_SUB_PATH
  void quorvelSubWatchesAnotherProgramsInserts();
#endif
};

void TestSharedServer::documentedFlowAcrossProcesses_data() {
  QTest::addColumn<QString>("program");
  QTest::newRow("c") << QStringLiteral(QUORVEL_CLIENT_FLOW);
  QTest::newRow("c++") << QStringLiteral(QUORVEL_CLIENT_FLOW_CXX);
}

void TestSharedServer::documentedFlowAcrossProcesses() {
  QFETCH(QString, program);
  SharedServer server(program);
  QVERIFY(server.ready());
  QCOMPARE(server.run({"create"}).status, 0);
  std::unique_ptr<QProcess> consumer = server.startStep({"consume", "g1", "12"});
  QVERIFY(SharedServer::waitUntilSubscribed(*consumer));

  // Four child tables made by their first insert, three rows each.
  const Step insert = server.run({"insert", "1", "4", "3"});
  QCOMPARE(insert.status, 0);
  QCOMPARE(insert.lines, QStringList{"inserted 12 rows"});
  const Step query = server.run({"query"});
  QCOMPARE(query.status, 0);
  QCOMPARE(query.lines.size(), 13);
  QCOMPARE(query.lines[0], QString("d1 1700000000000 10.50000 201 2 California.Place1"));
  QCOMPARE(query.lines[11], QString("d4 1700000002000 12.50000 204 1 California.Place4"));
  QCOMPARE(query.lines[12], QString("queried 12 rows"));

  // The consumer in its own process got every row: one message per vgroup,
  // in which each child table is one block.
  const Step consumed = SharedServer::finish(*consumer);
  QCOMPARE(consumed.status, 0);
  QVERIFY(consumed.lines.contains("consumed 12 rows"));
  const std::vector<ConsumedMessage> messages = messagesOf(consumed.lines);
  std::set<int> vgroups;
  std::map<QString, int> rowsPerTable;
  for (const ConsumedMessage &message : messages) {
    QVERIFY(vgroups.insert(message.vgroup).second);
    std::set<QString> tablesHere;
    for (size_t i = 0; i < message.rows.size(); ++i) {
      const QString &table = message.rows[i].first;
      // A table's rows are one run: a block.
      if (i == 0 || message.rows[i - 1].first != table) QVERIFY2(tablesHere.insert(table).second, qPrintable(table));
      ++rowsPerTable[table];
    }
  }
  QCOMPARE(rowsPerTable, (std::map<QString, int>{{"d1", 3}, {"d2", 3}, {"d3", 3}, {"d4", 3}}));
  QCOMPARE(messages.size(), size_t(2));
  QCOMPARE(messages[0].rows.front().second, QString("1700000000000 10.50000 20%1 0.00000 %2 California.Place%3")
                                                .arg(messages[0].rows.front().first.mid(1))
                                                .arg(messages[0].rows.front().first.mid(1).toInt() % 2 + 1)
                                                .arg(messages[0].rows.front().first.mid(1)));

  // The group's commits outlive the process: a new process of the group
  // reads only what came since; a new group reads everything.
  QCOMPARE(server.run({"insert", "5", "1", "2"}).status, 0);
  const std::vector<ConsumedMessage> more = messagesOf(server.run({"consume", "g1", "0"}).lines);
  QCOMPARE(rowCount(more), size_t(2));
  QCOMPARE(more[0].rows[0].first, QString("d5"));
  QCOMPARE(rowCount(messagesOf(server.run({"consume", "g2", "0"}).lines)), size_t(14));
}

void TestSharedServer::aGroupSharesVgroupsAcrossProcesses() {
  SharedServer server(QStringLiteral(QUORVEL_CLIENT_FLOW));
  QVERIFY(server.ready());
  QCOMPARE(server.run({"create"}).status, 0);
  std::unique_ptr<QProcess> first = server.startStep({"consume", "shared", "0"});
  QVERIFY(SharedServer::waitUntilSubscribed(*first));
  std::unique_ptr<QProcess> second = server.startStep({"consume", "shared", "0"});
  QVERIFY(SharedServer::waitUntilSubscribed(*second));
  // The first process's broker sees the second member join within its
  // follow interval; give it a few.
  QTest::qWait(300);
  QCOMPARE(server.run({"insert", "1", "6", "2"}).status, 0);
  const std::vector<ConsumedMessage> a = messagesOf(SharedServer::finish(*first).lines);
  const std::vector<ConsumedMessage> b = messagesOf(SharedServer::finish(*second).lines);
  // Each member read one vgroup; together every row, none twice.
  QCOMPARE(a.size(), size_t(1));
  QCOMPARE(b.size(), size_t(1));
  QVERIFY(a[0].vgroup != b[0].vgroup);
  std::set<std::pair<QString, QString>> rows;
  for (const auto *messages : {&a, &b})
    for (const ConsumedMessage &message : *messages)
      for (const auto &row : message.rows) QVERIFY(rows.insert(row).second);
  QCOMPARE(rows.size(), size_t(12));
}

#ifdef QUORVEL_SUB_PATH
void TestSharedServer::quorvelSubWatchesAnotherProgramsInserts() {
  SharedServer server(QStringLiteral(QUORVEL_CLIENT_FLOW));
  QVERIFY(server.ready());
  QCOMPARE(server.run({"create"}).status, 0);
  std::unique_ptr<QProcess> watcher = server.start(QStringLiteral(QUORVEL_SUB_PATH), {"-c", "3", "topic_meters"});
  // It starts at the topic's end once subscribed: insert a device at a time
  // until it has shown three rows.
  QElapsedTimer timer;
  timer.start();
  int device = 1;
  while (watcher->state() != QProcess::NotRunning && timer.elapsed() < 20000) {
    QCOMPARE(server.run({"insert", QString::number(device++), "1", "1"}).status, 0);
    watcher->waitForFinished(300);
  }
  const Step watched = SharedServer::finish(*watcher);
  QCOMPARE(watched.status, 0);
  QCOMPARE(watched.lines.size(), 3);
  for (const QString &line : watched.lines) {
    QVERIFY2(line.startsWith("topic_meters\t{\"current\":10.5,\"groupid\":"), qPrintable(line));
    QVERIFY2(line.contains("\"ts\":1700000000000"), qPrintable(line));
    QVERIFY2(line.contains("\"location\":\"California.Place"), qPrintable(line));
  }
}
#endif

QTEST_GUILESS_MAIN(TestSharedServer)
#include "tst_shared_server.moc"
