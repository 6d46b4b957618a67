// One embedded server shared by separate programs through a data file: the
// documented flow with each step in a process of its own, committed offsets
// that outlive the process that committed them, a group whose members in
// two processes share the vgroups, tables that live in the same vgroup
// whichever process writes them, the log kept in the file by time,
// programs that start together, a data file that cannot be opened, and
// quorvel-sub watching a topic while another program inserts.
#include <QtTest>

#include <sqlite3.h>

#include <map>
#include <memory>
#include <set>

namespace {

// A step's output, a line each.
struct Step {
  int status = -1;
  QStringList lines;
  QString errors;  // standard error, when it was kept
};

// What a consumer's assignment step printed: vgroup -> (begin, end).
std::map<int, std::pair<qint64, qint64>> assignmentOf(const QStringList &lines) {
  std::map<int, std::pair<qint64, qint64>> vgroups;
  for (const QString &line : lines) {
    const QStringList words = line.split(' ');
    if (words.size() == 6 && words[0] == "vgroup" && words[2] == "begin" && words[4] == "end")
      vgroups[words[1].toInt()] = {words[3].toLongLong(), words[5].toLongLong()};
  }
  return vgroups;
}

// A number that a query of the data file gives, read as another program
// would (-1 when it cannot).
qint64 numberInFile(const QString &file, const char *sql) {
  sqlite3 *db = nullptr;
  qint64 value = -1;
  if (sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
      value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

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
      QString table = line.mid(4, space - 4);
      const QString text = line.mid(space + 1);
      // A SELECT topic's messages name no table ("-"): the device's
      // location tag, California.PlaceN, tells its table dN.
      const int place = text.lastIndexOf(".Place");
      if (table == "-" && place >= 0) table = "d" + text.mid(place + 6).section(' ', 0, 0);
      messages.back().rows.emplace_back(table, text);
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
    m_environment.insert("QUORVEL_STANDIN_DATA_FILE", dataFile());
    m_environment.insert("QUORVEL_PASSWORD", "taosdata");
    m_environment.insert("QUORVEL_STANDIN_REBALANCE_MS", "100");
    m_environment.remove("QUORVEL_STANDIN_ROOT_PASSWORD");
    m_environment.remove("QUORVEL_STANDIN_LOG_LIMIT");
  }
  bool ready() const { return m_directory.isValid(); }
  QString dataFile() const { return m_directory.filePath("server.db"); }
  QString path(const QString &name) const { return m_directory.filePath(name); }
  // Names another data file for the programs started from now on.
  void useDataFile(const QString &file) { m_environment.insert("QUORVEL_STANDIN_DATA_FILE", file); }

  // A program that shares the server; its standard error is forwarded, or
  // kept to be read when `keepErrors`.
  std::unique_ptr<QProcess> start(const QString &program, const QStringList &arguments, bool keepErrors = false) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(m_environment);
    process->setProcessChannelMode(keepErrors ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    process->start(program, arguments);
    return process;
  }
  std::unique_ptr<QProcess> startStep(const QStringList &arguments, bool keepErrors = false) {
    return start(m_program, arguments, keepErrors);
  }

  static Step finish(QProcess &process, int timeoutMs = 30000) {
    Step step;
    if (!process.waitForFinished(timeoutMs)) process.kill();
    process.waitForFinished(1000);
    step.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    step.lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    step.errors = QString::fromUtf8(process.readAllStandardError());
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
  void aTableLivesInOneVgroupWhicheverProcessWrites();
  void theFileKeepsTheLogByTime();
  void programsThatStartTogetherWaitForEachOther();
  void aDataFileThatCannotBeOpenedIsAnError();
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
  // The second's subscription returned once it held its vgroup, which the
  // first had let go of in the file by then.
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

// The vgroup of a table is a hash of its name, the same in every process:
// rows that separate programs insert into one table, one after the other,
// come from one vgroup, in order.
void TestSharedServer::aTableLivesInOneVgroupWhicheverProcessWrites() {
  SharedServer server(QStringLiteral(QUORVEL_CLIENT_FLOW));
  QVERIFY(server.ready());
  QCOMPARE(server.run({"create"}).status, 0);
  QCOMPARE(server.run({"sql", "CREATE TABLE power.plain (ts TIMESTAMP, v INT)"}).status, 0);
  QCOMPARE(server.run({"sql", "CREATE TOPIC topic_plain AS SELECT ts, v FROM power.plain"}).status, 0);
  for (const char *value : {"101", "102", "103"})
    QCOMPARE(server.run({"sql", QString("INSERT INTO power.plain VALUES (NOW, %1)").arg(value)}).status, 0);
  const std::vector<ConsumedMessage> plain = messagesOf(server.run({"consume", "g", "3", "topic_plain"}).lines);
  QCOMPARE(plain.size(), size_t(3));
  QStringList values;
  for (const ConsumedMessage &message : plain) {
    QCOMPARE(message.vgroup, plain[0].vgroup);
    for (const auto &row : message.rows) values << row.second.section(' ', 1);
  }
  QCOMPARE(values, (QStringList{"101", "102", "103"}));

  // Child tables written by two programs: each table's rows in one vgroup.
  QCOMPARE(server.run({"insert", "1", "6", "1"}).status, 0);
  QCOMPARE(server.run({"insert", "1", "6", "1"}).status, 0);
  std::map<QString, std::set<int>> vgroupsOf;
  for (const ConsumedMessage &message : messagesOf(server.run({"consume", "g", "12"}).lines))
    for (const auto &row : message.rows) vgroupsOf[row.first].insert(message.vgroup);
  QCOMPARE(vgroupsOf.size(), size_t(6));
  std::set<int> used;
  for (const auto &[table, vgroups] : vgroupsOf) {
    QVERIFY2(vgroups.size() == 1, qPrintable(table));
    used.insert(*vgroups.begin());
  }
  QCOMPARE(used.size(), size_t(2));
}

// With a data file the log lives in the file, kept as on a real server:
// what one group read and committed another reads again, until it is
// older than the database's WAL_RETENTION_PERIOD; then it is gone from the
// file and from every process, and begin has moved past it.
void TestSharedServer::theFileKeepsTheLogByTime() {
  SharedServer server(QStringLiteral(QUORVEL_CLIENT_FLOW));
  QVERIFY(server.ready());
  QCOMPARE(server.run({"create"}).status, 0);
  QCOMPARE(server.run({"insert", "1", "4", "3"}).status, 0);  // a message in each vgroup
  QCOMPARE(server.run({"consume", "g1", "12"}).status, 0);   // read and committed
  const auto before = assignmentOf(server.run({"assignment", "g2"}).lines);
  QCOMPARE(before, (std::map<int, std::pair<qint64, qint64>>{{2, {0, 1}}, {3, {0, 1}}}));
  QCOMPARE(rowCount(messagesOf(server.run({"consume", "g2", "12"}).lines)), size_t(12));
  const char *kept = "SELECT COUNT(*) FROM standin_log WHERE topic = 'topic_meters'";
  QCOMPARE(numberInFile(server.dataFile(), kept), qint64(2));

  QCOMPARE(server.run({"sql", "ALTER DATABASE power WAL_RETENTION_PERIOD 1"}).status, 0);
  QTest::qWait(1200);  // the retention period is what this checks: a second goes by
  // A program that starts now finds the messages gone, and so does the file
  // (no statement appended since: a follower drops them on its own).
  const auto after = assignmentOf(server.run({"assignment", "g3"}).lines);
  QCOMPARE(after, (std::map<int, std::pair<qint64, qint64>>{{2, {1, 1}}, {3, {1, 1}}}));
  QCOMPARE(numberInFile(server.dataFile(), kept), qint64(0));
  QCOMPARE(numberInFile(server.dataFile(), "SELECT SUM(first_version) FROM standin_vgroups WHERE db = 'power'"),
           qint64(2));  // each vgroup's log begins after the version that went
  // New rows come at the next offsets, for a new group from begin, and stay
  // as long as the database says now.
  QCOMPARE(server.run({"sql", "ALTER DATABASE power WAL_RETENTION_PERIOD 3600"}).status, 0);
  QCOMPARE(server.run({"insert", "5", "1", "2"}).status, 0);
  const std::vector<ConsumedMessage> fresh = messagesOf(server.run({"consume", "g3", "0"}).lines);
  QCOMPARE(rowCount(fresh), size_t(2));
  QCOMPARE(fresh[0].rows[0].first, QString("d5"));
  QCOMPARE(numberInFile(server.dataFile(), kept), qint64(1));
}

// Programs that open a new data file and run statements at the same time
// wait for each other (none fails with "database is locked").
void TestSharedServer::programsThatStartTogetherWaitForEachOther() {
  SharedServer server(QStringLiteral(QUORVEL_CLIENT_FLOW));
  QVERIFY(server.ready());
  for (const QStringList &step : {QStringList{"create"}, QStringList{"insert", "%1", "4", "25"}}) {
    std::vector<std::unique_ptr<QProcess>> programs;
    for (int i = 0; i < 8; ++i) {
      QStringList arguments = step;
      for (QString &argument : arguments) argument = argument.arg(i * 4 + 1);
      programs.push_back(server.startStep(arguments, true));
    }
    for (auto &program : programs) {
      const Step done = SharedServer::finish(*program, 60000);
      QVERIFY2(done.status == 0, qPrintable(done.errors));
      QVERIFY2(done.errors.isEmpty(), qPrintable(done.errors));
    }
  }
  const Step query = server.run({"query"});
  QCOMPARE(query.status, 0);
  QCOMPARE(query.lines.last(), QString("queried 800 rows"));
  QCOMPARE(rowCount(messagesOf(server.run({"consume", "all", "800"}).lines)), size_t(800));
}

// A program that asks to share a server through a data file that cannot be
// opened gets no server at all: its connections and consumers fail, saying
// which file and why, and a line on standard error says so.
void TestSharedServer::aDataFileThatCannotBeOpenedIsAnError() {
  SharedServer server(QStringLiteral(QUORVEL_CLIENT_FLOW));
  QVERIFY(server.ready());
  // An old layout: the stand-in's tables without its layout number.
  const QString old = server.path("old.db");
  sqlite3 *db = nullptr;
  QCOMPARE(sqlite3_open(old.toUtf8().constData(), &db), SQLITE_OK);
  QCOMPARE(sqlite3_exec(db, "CREATE TABLE standin_log (topic TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  QFile garbage(server.path("garbage.db"));
  QVERIFY(garbage.open(QIODevice::WriteOnly));
  garbage.write(QByteArray(8192, 'x'));
  garbage.close();
  const std::vector<std::pair<QString, QString>> files = {
      {server.path("missing/server.db"), "unable to open database file"},
      {garbage.fileName(), "file is not a database"},
      {old, "it was made by another version of the stand-in (layout 0, this one reads 3); remove it or name another file"}};
  for (const auto &[file, reason] : files) {
    server.useDataFile(file);
    const QString why = "the embedded server's data file " + file + " (QUORVEL_STANDIN_DATA_FILE) could not be opened: " + reason;
    const Step create = SharedServer::finish(*server.startStep({"create"}, true));
    QCOMPARE(create.status, 1);
    QVERIFY2(create.errors.contains("stand-in: the data file " + file + " could not be opened (" + reason + ")"),
             qPrintable(create.errors));
    QVERIFY2(create.errors.contains("failed to connect: Unable to establish connection: " + why), qPrintable(create.errors));
    const Step consume = SharedServer::finish(*server.startStep({"consume", "g", "0"}, true));
    QCOMPARE(consume.status, 1);
    QVERIFY2(consume.errors.contains("failed to create a consumer"), qPrintable(consume.errors));
    QVERIFY2(consume.errors.contains(why), qPrintable(consume.errors));
  }
  QVERIFY(!QFile::exists(server.path("missing")));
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
