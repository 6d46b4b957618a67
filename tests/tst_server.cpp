// The stand-in's embedded server, through the client library's calls:
// logins, statements and their errors, and topics fed by inserts.
#include "LiveHandles.h"
#include "OwnedHandles.h"
#include "ServerRows.h"
#include "taos_standin.h"

#include <QtTest>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

using namespace standin;
using namespace std::chrono_literals;

// Runs SQL and consumer calls against a server living in the test's own process and compares the
// rows, codes and messages that come back. QtTest calls init() before and cleanup() after each
// test function, and for each data row of statementErrors, so cases share no tables, topics or
// groups and may run in any order. Statements go through runSql() where only success matters, and
// through run() or taos_query() on a connection where rows or errors are compared. The topic cases
// insert rows and then read them back with TestConsumer; several drain it once before inserting,
// because the first poll fixes where the group starts.
class TestServer : public QObject {
  Q_OBJECT

 private slots:
  // Every case starts from a reset server with the one database power, which is why the tests name
  // power without creating it.
  void init() {
    reset();
    QVERIFY(runSql("CREATE DATABASE power"));
  }
  // The handles a test owns are locals, so they are gone by the time this runs. What the check
  // still finds live was left behind by the test or by reset().
  void cleanup() {
    reset();
    QUORVEL_VERIFY_NOTHING_LIVE();
  }

  void loginChecksAccountAndDatabase();
  void rootPasswordComesFromTheEnvironment();
  void statementsRoundTrip();
  void rowsKeepEveryColumnType();
  void statementErrors_data();
  void statementErrors();
  void failingInsertStoresNothing();
  void queriesOnlyRead();
  void everyTableLivesInOneVgroup();
  void insertsFeedEveryGroupAndTablesSplitWithinOne();
  void messagesStayForTheRetentionPeriod();
  void topicsSelectTheirColumns();
  void subscribingToAMissingTopicFails();
  void databaseTopicsCarryEveryTableAndMeta();
  void callsOfOrdinaryClientPrograms();
  void consumersTellAndMoveTheirPositions();
};

// A failed login returns null, so there is no handle to ask for the reason: code and text are read
// with a null argument, which gives the thread's last error. They must be read before another call
// replaces it.
void TestServer::loginChecksAccountAndDatabase() {
  QVERIFY(connectAsRoot("power"));
  QVERIFY(connectAsRoot());

  QVERIFY(!taos_connect("localhost", "root", "wrong", "", 0));
  QCOMPARE(taos_errno(nullptr), int(kCodeAuthFailure));
  QCOMPARE(QString(taos_errstr(nullptr)), QString("Authentication failure"));
  QVERIFY(!taos_connect("localhost", "nobody", "pw", "", 0));
  QCOMPARE(taos_errno(nullptr), int(kCodeInvalidUser));
  QCOMPARE(QString(taos_errstr(nullptr)), QString("Invalid user"));

  // Name and password are right here, so the missing database is the one thing left to refuse.
  QVERIFY(!taos_connect("localhost", "root", rootPassword().c_str(), "nowhere", 0));
  QCOMPARE(taos_errno(nullptr), int(kCodeDatabaseNotExist));
  QCOMPARE(QString(taos_errstr(nullptr)), QString("Database not exist"));

  // An added account logs in like root. The port differs from the 0 passed above, and both are
  // accepted.
  addAccount("reader", "r-pass");
  QVERIFY(OwnedConnection(taos_connect("localhost", "reader", "r-pass", "power", 6030)));
}

// The variable is set just around reset() and gone before the logins, yet they need the new
// password: the server takes it up at the reset and keeps it, rather than looking at each login.
// The first check needs the variable to be unset when the test program starts.
void TestServer::rootPasswordComesFromTheEnvironment() {
  QCOMPARE(rootPassword(), std::string("taosdata"));  // a fresh real server's, when nothing is set
  qputenv("QUORVEL_STANDIN_ROOT_PASSWORD", "from-the-setting");
  reset();
  qunsetenv("QUORVEL_STANDIN_ROOT_PASSWORD");
  QVERIFY(!OwnedConnection(taos_connect("localhost", "root", "taosdata", "", 0)));
  QVERIFY(OwnedConnection(taos_connect("localhost", "root", "from-the-setting", "", 0)));
  // With the variable unset, this reset brings the default password back, which connectAsRoot()
  // then logs in with.
  reset();
  QVERIFY(connectAsRoot());
}

void TestServer::statementsRoundTrip() {
  OwnedConnection taos = connectAsRoot();
  // init() has already created power, so this passes only because IF NOT EXISTS turns the existing
  // database into a success without rows.
  QCOMPARE(run(taos.get(), "CREATE DATABASE IF NOT EXISTS power"), {});
  QCOMPARE(run(taos.get(), "create database if not exists demo precision 'ms' keep 3650"), {});
  QCOMPARE(run(taos.get(), "USE demo"), {});
  QCOMPARE(run(taos.get(), "CREATE TABLE meters (ts TIMESTAMP, current FLOAT, voltage INT, location BINARY(24))"), {});
  // The column list differs from the stored table's. The statement succeeds and changes nothing:
  // the four-column inserts below still fit.
  QCOMPARE(run(taos.get(), "CREATE TABLE IF NOT EXISTS meters (ts TIMESTAMP, x INT)"), {});
  // Two rows in one statement, with no comma between them. A double-quoted string may hold a
  // single quote as it is.
  QCOMPARE(run(taos.get(), "INSERT INTO meters VALUES (1766412000000, 10.5, 219, 'Oslo') (1766412000001, -1.25, 220, \"it's\")"), {});
  // Columns left out of the list become NULL, here current and location. The time is text in UTC
  // and is stored as milliseconds, 1767323045678. One semicolon at the end is allowed.
  QCOMPARE(run(taos.get(), "insert into demo.meters (ts, voltage) values ('2026-01-02 03:04:05.678Z', 5);"), {});
  QCOMPARE(run(taos.get(), "SELECT * FROM meters"),
           (std::vector<QStringList>{{"1766412000000", "10.5", "219", "Oslo"},
                                     {"1766412000001", "-1.25", "220", "it's"},
                                     {"1767323045678", "NULL", "5", "NULL"}}));
  // A row with a time already stored replaces that row, as in TDengine.
  QCOMPARE(run(taos.get(), "INSERT INTO meters VALUES (1766412000000, 11, 221, 'Bergen')"), {});
  QCOMPARE(run(taos.get(), "SELECT voltage, location FROM demo.meters WHERE ts = 1766412000000"),
           (std::vector<QStringList>{{"221", "Bergen"}}));
  // Four rows were inserted, but one replaced another, so the count is 3. The maximum is 221 from
  // the replacing row; the 219 it replaced is gone.
  QCOMPARE(run(taos.get(), "select count(*), max(voltage) from meters"), (std::vector<QStringList>{{"3", "221"}}));
  // NOW is the present in the database's unit, with offsets.
  QCOMPARE(run(taos.get(), "INSERT INTO meters VALUES (NOW, 1, 1, 'a') (now() + 1s, 2, 2, 'b')"), {});
  // The filter finds just the two NOW rows: the earlier ones have voltages 221, 220 and 5. Their
  // times differ by exactly 1000, so both calls of NOW in one statement must give the same
  // instant.
  const auto recent = run(taos.get(), "SELECT ts FROM meters WHERE voltage <= 2 ORDER BY ts");
  QCOMPARE(recent.size(), size_t(2));
  QCOMPARE(recent[1][0].toLongLong() - recent[0][0].toLongLong(), 1000);
  // A minute of tolerance keeps a slow machine from failing the case while still catching a wrong
  // unit or time zone.
  QVERIFY(qAbs(recent[0][0].toLongLong() - QDateTime::currentMSecsSinceEpoch()) < 60000);

  const auto databases = run(taos.get(), "SHOW DATABASES");
  // SHOW DATABASES lists others too, power among them, so the test searches for demo instead of
  // comparing the whole list.
  QVERIFY(std::find_if(databases.begin(), databases.end(), [](const QStringList &r) { return r[0] == "demo"; }) != databases.end());
  QCOMPARE(run(taos.get(), "show tables"), (std::vector<QStringList>{{"meters"}}));
  QCOMPARE(run(taos.get(), "CREATE TOPIC topic_meters AS SELECT ts, current FROM meters"), {});
  // The third column is the topic's query as it was typed after AS, so its case and spacing must
  // survive.
  QCOMPARE(run(taos.get(), "SHOW TOPICS"), (std::vector<QStringList>{{"topic_meters", "demo", "SELECT ts, current FROM meters"}}));
  QCOMPARE(run(taos.get(), "DROP TOPIC topic_meters"), {});
  // The topic is already gone; without IF EXISTS this would fail with "Topic not exist".
  QCOMPARE(run(taos.get(), "DROP TOPIC IF EXISTS topic_meters"), {});
  QCOMPARE(run(taos.get(), "DROP TABLE meters"), {});
  QCOMPARE(run(taos.get(), "DROP DATABASE demo"), {});
  QCOMPARE(run(taos.get(), "DROP DATABASE IF EXISTS demo"), {});
}

// Stores one row at the edges of the column types and reads it twice: once for the column
// descriptions, once for the values.
void TestServer::rowsKeepEveryColumnType() {
  OwnedConnection taos = connectAsRoot("power");
  QCOMPARE(run(taos.get(), "CREATE TABLE t (ts TIMESTAMP, b BOOL, ti TINYINT, si SMALLINT, i INT, bi BIGINT, "
                           "f FLOAT, d DOUBLE, v VARCHAR(8), n NCHAR(3), uti TINYINT UNSIGNED, usi SMALLINT UNSIGNED, "
                           "ui INT UNSIGNED, ubi BIGINT UNSIGNED)"),
           {});
  // Signed columns get their smallest value and unsigned ones their largest, so a wrong width or
  // sign would show. The doubled backslash reaches the server as backslash and n, which it turns
  // into a line break. NCHAR counts characters: the three given fill NCHAR(3) although they take 7
  // bytes in UTF-8.
  QCOMPARE(run(taos.get(), "INSERT INTO t VALUES (1, true, -128, -32768, -2147483648, -9223372036854775808, 0.5, "
                           "0.1, 'bytes\\n', '温度!', 255, 65535, 4294967295, 18446744073709551615)"),
           {});
  OwnedResult res(taos_query(taos.get(), "SELECT * FROM t"));
  QCOMPARE(taos_errno(res.get()), 0);
  QVERIFY(taos_fetch_row(res.get()));
  const TAOS_FIELD *fields = taos_fetch_fields(res.get());
  // The expected types stand in the order of the CREATE TABLE columns, since the loop below
  // compares them by index.
  const std::vector<int> types = {TSDB_DATA_TYPE_TIMESTAMP, TSDB_DATA_TYPE_BOOL,     TSDB_DATA_TYPE_TINYINT,
                                  TSDB_DATA_TYPE_SMALLINT,  TSDB_DATA_TYPE_INT,      TSDB_DATA_TYPE_BIGINT,
                                  TSDB_DATA_TYPE_FLOAT,     TSDB_DATA_TYPE_DOUBLE,   TSDB_DATA_TYPE_VARCHAR,
                                  TSDB_DATA_TYPE_NCHAR,     TSDB_DATA_TYPE_UTINYINT, TSDB_DATA_TYPE_USMALLINT,
                                  TSDB_DATA_TYPE_UINT,      TSDB_DATA_TYPE_UBIGINT};
  QCOMPARE(taos_field_count(res.get()), int(types.size()));
  for (size_t c = 0; c < types.size(); ++c) QCOMPARE(int(fields[c].type), types[c]);
  // Column 8 is v, declared VARCHAR(8): the description gives the declared length, not the 6 bytes
  // stored in the row.
  QCOMPARE(fields[8].bytes, 8);
  QCOMPARE(QString(fields[13].name), QString("ubi"));
  // The fetch above has used up the only row of the first result, so the query runs again to
  // compare the values.
  res.reset(taos_query(taos.get(), "SELECT * FROM t"));
  // The DOUBLE is written with 17 significant digits, which is why 0.1 reads 0.10000000000000001.
  // The FLOAT 0.5 is exact in binary and stays short.
  QCOMPARE(rowsOf(res.get()),
           (std::vector<QStringList>{{"1", "true", "-128", "-32768", "-2147483648", "-9223372036854775808", "0.5", "0.10000000000000001",
                                      "bytes\n", "温度!", "255", "65535", "4294967295", "18446744073709551615"}}));
}

// Each row is a statement, the code it must fail with and the exact text. They run against the
// table m that statementErrors() creates: ts, voltage INT, phase INT and location VARCHAR(8).
// Syntax and value errors quote the statement from the place where reading stopped up to its end.
void TestServer::statementErrors_data() {
  QTest::addColumn<QString>("sql");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("text");
  // The statement names no database, so the text shows the one the connection uses, power, put
  // before the table.
  QTest::newRow("unknown-table") << "SELECT * FROM nowhere" << int(kCodeTableNotExist) << "Table does not exist: power.nowhere";
  // Here the text names no table, unlike the plain SELECT above. The column v is not in m either,
  // but the missing table is what gets reported.
  QTest::newRow("unknown-table-in-subquery") << "SELECT * FROM m WHERE v IN (SELECT v FROM other)" << int(kCodeTableNotExist)
                                             << "Table does not exist";
  QTest::newRow("unknown-table-insert") << "INSERT INTO nowhere VALUES (now, 1)" << int(kCodeTableNotExist)
                                        << "Table does not exist: power.nowhere";
  QTest::newRow("unknown-database") << "USE nowhere" << int(kCodeDatabaseNotExist) << "Database not exist";
  QTest::newRow("syntax") << "CRATE TABLE x (ts TIMESTAMP)" << int(kCodeSyntaxError) << "syntax error near \"CRATE TABLE x (ts TIMESTAMP)\"";
  // After "1," a value is due and a comma comes instead, so the quoted rest starts at that second
  // comma.
  QTest::newRow("syntax-in-values") << "INSERT INTO m VALUES (now, 1, , 'x')" << int(kCodeSyntaxError)
                                    << "syntax error near \", 'x')\"";
  // The rest starts at the quote that is never closed, not at the end of the statement where the
  // search for its partner gave up.
  QTest::newRow("unclosed-quote") << "INSERT INTO m VALUES (now, 1, 2, 'x)" << int(kCodeSyntaxError)
                                  << "syntax error near \"'x)\" (unclosed quote)";
  QTest::newRow("type-mismatch") << "INSERT INTO m VALUES (now, 'abc', 2, 'x')" << int(kCodeWrongValue)
                                 << "Invalid value for INT column voltage: \"'abc', 2, 'x')\"";
  // 2147483648 is one more than the largest INT. It must be refused, not wrapped around to a
  // negative number.
  QTest::newRow("int-out-of-range") << "INSERT INTO m VALUES (now, 2147483648, 2, 'x')" << int(kCodeWrongValue)
                                    << "Invalid value for INT column voltage: \"2147483648, 2, 'x')\"";
  // Nine bytes for a column of eight: the value is refused, not cut to fit.
  QTest::newRow("too-long") << "INSERT INTO m VALUES (now, 1, 2, '123456789')" << int(kCodeValueTooLong)
                            << "Value too long for column location: 9 bytes, VARCHAR(8) holds 8";
  QTest::newRow("null-timestamp") << "INSERT INTO m VALUES (NULL, 1, 2, 'x')" << int(kCodeWrongValue)
                                  << "The primary timestamp column ts cannot be NULL";
  QTest::newRow("too-few-values") << "INSERT INTO m VALUES (now, 1)" << int(kCodeSyntaxError)
                                  << "Illegal number of columns: 2 values for 4 columns";
  QTest::newRow("unknown-column") << "INSERT INTO m (ts, nope) VALUES (now, 1)" << int(kCodeInvalidColumn)
                                  << "Invalid column name: nope";
  QTest::newRow("first-column-not-time") << "CREATE TABLE x (v INT, ts TIMESTAMP)" << int(kCodeSyntaxError)
                                         << "The first column must be of type TIMESTAMP";
  // Backquotes get the name through the parser, so the failure comes from the check of names, and
  // the text shows the name without its quotes.
  QTest::newRow("bad-name") << "CREATE TABLE `a;b` (ts TIMESTAMP)" << int(kCodeSyntaxError) << "Invalid identifier name: a;b";
  QTest::newRow("existing-table") << "CREATE TABLE m (ts TIMESTAMP)" << int(kCodeTableExists) << "Table already exists";
  QTest::newRow("existing-database") << "CREATE DATABASE power" << int(kCodeDatabaseExists) << "Database already exists";
  // Anything after the semicolon is refused, even though each half would be a valid statement
  // alone.
  QTest::newRow("two-statements") << "SELECT * FROM m; DROP TABLE m" << int(kCodeSyntaxError)
                                  << "syntax error near \"DROP TABLE m\" (one statement at a time)";
  QTest::newRow("topic-on-missing-table") << "CREATE TOPIC tp AS SELECT * FROM nowhere" << int(kCodeTableNotExist)
                                          << "Table does not exist: power.nowhere";
  QTest::newRow("drop-missing-topic") << "DROP TOPIC nope" << int(kCodeTopicNotExist) << "Topic not exist";
  QTest::newRow("no-vgroups") << "CREATE DATABASE d VGROUPS 0" << int(kCodeSyntaxError) << "Invalid option vgroups: 0";
  QTest::newRow("too-many-vgroups") << "CREATE DATABASE d VGROUPS 1025" << int(kCodeSyntaxError) << "Invalid option vgroups: 1025";
  QTest::newRow("vgroups-not-a-number") << "CREATE DATABASE d VGROUPS 'two'" << int(kCodeSyntaxError)
                                        << "Invalid option vgroups: two";
  // -1 is a legal period and means kept for ever, so -2 is the first value below the range.
  QTest::newRow("retention-below-forever") << "CREATE DATABASE d WAL_RETENTION_PERIOD -2" << int(kCodeSyntaxError)
                                           << "Invalid option wal_retention_period: -2";
  QTest::newRow("alter-vgroups") << "ALTER DATABASE power VGROUPS 4" << int(kCodeSyntaxError)
                                 << "syntax error near \"VGROUPS 4\" (vgroups is fixed when a database is created)";
  // The statement ends where an option is due, so the quoted rest is empty.
  QTest::newRow("alter-nothing") << "ALTER DATABASE power" << int(kCodeSyntaxError) << "syntax error near \"\"";
  QTest::newRow("alter-missing-database") << "ALTER DATABASE nowhere WAL_RETENTION_PERIOD 10" << int(kCodeDatabaseNotExist)
                                          << "Database not exist";
}

// Runs once for each row of statementErrors_data(), each time on a reset server, so the table is
// created anew here. The statement itself uses a connection with power selected, which lets the
// rows name tables without a database.
void TestServer::statementErrors() {
  QFETCH(QString, sql);
  QFETCH(int, code);
  QFETCH(QString, text);
  OwnedConnection taos = connectAsRoot("power");
  QVERIFY(runSql("CREATE TABLE power.m (ts TIMESTAMP, voltage INT, phase INT, location VARCHAR(8))"));
  OwnedResult res(taos_query(taos.get(), sql.toUtf8().constData()));
  QCOMPARE(taos_errno(res.get()), code);
  QCOMPARE(QString::fromUtf8(taos_errstr(res.get())), text);
  // A failed statement still yields a result handle, which must be released, but fetching from it
  // gives null.
  QCOMPARE(taos_fetch_row(res.get()), nullptr);
  // The thread's last error tells the same.
  QCOMPARE(taos_errno(nullptr), code);
}

// An insert is all or nothing: an error in its last row keeps the good rows before it out of both
// the table and the topic.
void TestServer::failingInsertStoresNothing() {
  OwnedConnection taos = connectAsRoot("power");
  QVERIFY(runSql("CREATE TABLE power.m (ts TIMESTAMP, v INT, s VARCHAR(4))"));
  QVERIFY(runSql("CREATE TOPIC tm AS SELECT * FROM power.m"));
  // Subscribed before the insert, so that a message sent for the first two rows would reach it.
  TestConsumer consumer("g", "tm");
  // The third value has 8 bytes for VARCHAR(4). The two rows before it would be valid on their
  // own.
  OwnedResult res(taos_query(taos.get(), "INSERT INTO m VALUES (1, 1, 'ok') (2, 2, 'ok') (3, 3, 'too long')"));
  QCOMPARE(taos_errno(res.get()), int(kCodeValueTooLong));
  QCOMPARE(run(taos.get(), "SELECT count(*) FROM m"), (std::vector<QStringList>{{"0"}}));
  QVERIFY(consumer.drain().empty());
  // Values are bound, never pasted: quotes and SQL in a value stay a value.
  QCOMPARE(run(taos.get(), "INSERT INTO m VALUES (4, 4, '''); ') (5, 5, \"a\\\"b\")"), {});
  // A doubled quote inside single quotes is one quote, so the first value is '); with a space
  // after it. In the second, the backslash escapes the double quote and is not stored itself.
  QCOMPARE(run(taos.get(), "SELECT s FROM m"), (std::vector<QStringList>{{"'); "}, {"a\"b"}}));
}

// Names that mean something to SQLite must not be reachable through a SELECT, and statements
// outside the server's own SQL must not pass at all.
void TestServer::queriesOnlyRead() {
  OwnedConnection taos = connectAsRoot("power");
  QVERIFY(runSql("CREATE TABLE power.m (ts TIMESTAMP, v INT)"));
  // The table m exists, so the third statement can't fail for want of it, only for what its
  // subquery reads.
  for (const char *sql : {"SELECT * FROM pragma_table_list", "SELECT load_extension('x')",
                          "SELECT * FROM m WHERE v = (SELECT 1 FROM sqlite_master)"}) {
    OwnedResult res(taos_query(taos.get(), sql));
    QVERIFY2(taos_errno(res.get()) != 0, sql);
  }
  // ATTACH would open another file. It is refused as a syntax error, like any statement the server
  // doesn't know.
  OwnedResult attach(taos_query(taos.get(), "ATTACH DATABASE '/tmp/x' AS x"));
  QCOMPARE(taos_errno(attach.get()), int(kCodeSyntaxError));
}

// Every table lives in one vgroup, chosen by its name: three rows inserted
// one after the other into one normal table come from one vgroup, in
// order; the rows of many tables spread over the database's vgroups.
void TestServer::everyTableLivesInOneVgroup() {
  QVERIFY(runSql("CREATE TABLE power.m (ts TIMESTAMP, v INT)"));
  QVERIFY(runSql("CREATE TOPIC tm AS SELECT * FROM power.m"));
  TestConsumer consumer("g", "tm");
  // Draining before the inserts also shows that the topic starts out without rows.
  QCOMPARE(consumer.drain(), {});
  for (int v : {101, 102, 103}) QVERIFY(runSql("INSERT INTO power.m VALUES (NOW, " + std::to_string(v) + ")"));
  std::set<int32_t> vgroups;
  std::vector<QString> values;
  // The loop ends at the first poll that brings nothing within 100 ms. The vgroup is noted for
  // each message, the value for each row.
  while (OwnedResult msg{tmq_consumer_poll(consumer.tmq.get(), 100)}) {
    vgroups.insert(tmq_get_vgroup_id(msg.get()));
    for (const QStringList &row : rowsOf(msg.get())) values.push_back(row[1]);
  }
  QCOMPARE(vgroups.size(), size_t(1));
  QCOMPARE(values, (std::vector<QString>{"101", "102", "103"}));

  // A database of four vgroups: a topic over it has four partitions, and
  // each of twelve tables, normal or child, keeps to the vgroup it was
  // first seen in.
  QVERIFY(runSql("CREATE DATABASE wide VGROUPS 4"));
  // The supertable's child tables c0 to c5 and the normal tables n0 to n5 make up the twelve.
  QVERIFY(runSql("CREATE STABLE wide.s (ts TIMESTAMP, v INT) TAGS (k INT)"));
  QVERIFY(runSql("CREATE TOPIC tw AS DATABASE wide"));
  TestConsumer wide("g", "tw");
  QCOMPARE(wide.drain(), {});
  tmq_topic_assignment *assignment = nullptr;
  int32_t count = 0;
  QCOMPARE(tmq_get_topic_assignment(wide.tmq.get(), "tw", &assignment, &count), 0);
  QCOMPARE(count, 4);
  tmq_free_assignment(assignment);
  // Rounds are the outer loop, so a table's three rows are written with other tables' rows in
  // between. Finding 0, 1, 2 for a table then shows that its order survives the mixing.
  for (int round = 0; round < 3; ++round)
    for (int t = 0; t < 6; ++t) {
      const std::string n = std::to_string(t), ts = std::to_string(1000 + round);
      // Normal tables need creating once, in the first round. The child tables need no such step:
      // INSERT with USING creates them on first use.
      if (round == 0) QVERIFY(runSql("CREATE TABLE wide.n" + n + " (ts TIMESTAMP, v INT)"));
      QVERIFY(runSql("INSERT INTO wide.n" + n + " VALUES (" + ts + ", " + std::to_string(round) + ")"));
      QVERIFY(runSql("INSERT INTO wide.c" + n + " USING wide.s TAGS (" + n + ") VALUES (" + ts + ", " + std::to_string(round) + ")"));
    }
  std::map<QString, std::set<int32_t>> vgroupsOf;
  std::map<QString, QStringList> roundsOf;
  while (OwnedResult msg{tmq_consumer_poll(wide.tmq.get(), 100)}) {
    // Messages without rows, such as those about tables, are passed over.
    if (tmq_get_res_type(msg.get()) != TMQ_RES_DATA) continue;
    while (TAOS_ROW row = taos_fetch_row(msg.get())) {
      // The table's name is asked after each fetch, so rows of several tables in one message would
      // still be counted under the right one.
      const QString table = QString::fromUtf8(tmq_get_table_name(msg.get()));
      vgroupsOf[table].insert(tmq_get_vgroup_id(msg.get()));
      roundsOf[table] << QString::number(cellValue<int32_t>(row[1]));
    }
  }
  QCOMPARE(vgroupsOf.size(), size_t(12));
  std::set<int32_t> used;
  for (const auto &[table, ids] : vgroupsOf) {
    QVERIFY2(ids.size() == 1, qPrintable(table));
    QCOMPARE(roundsOf[table], (QStringList{"0", "1", "2"}));
    used.insert(*ids.begin());
  }
  // The names decide the spread, so an even one can't be demanded; three of the four vgroups in
  // use is enough to show that tables do spread.
  QVERIFY(used.size() >= 3);
  // The four vgroups are numbered 2 to 5, although power was created first.
  for (int32_t id : used) QVERIFY(id >= 2 && id < 6);
}

// A group's members share the vgroups: a table's rows all go to the member
// that holds its vgroup, in order; every group gets every row.
void TestServer::insertsFeedEveryGroupAndTablesSplitWithinOne() {
  // The case needs one table in each of the two vgroups of power. Which name lands where is the
  // server's choice, so a probe topic finds out first.
  OwnedConnection taos = connectAsRoot("power");
  // Two tables that live in different vgroups, found by where their rows go.
  std::map<int32_t, std::string> tableIn;
  {
    QVERIFY(runSql("CREATE TOPIC probe AS DATABASE power"));
    TestConsumer probe("probe", "probe");
    QCOMPARE(probe.drain(), {});
    for (int t = 0; t < 8; ++t) {
      const std::string name = "m" + std::to_string(t);
      QCOMPARE(run(taos.get(), ("CREATE TABLE " + name + " (ts TIMESTAMP, v INT)").c_str()), {});
      QCOMPARE(run(taos.get(), ("INSERT INTO " + name + " VALUES (1, 1)").c_str()), {});
    }
    while (OwnedResult msg{tmq_consumer_poll(probe.tmq.get(), 100)}) {
      // A row has to be fetched before the table's name is asked for; messages without rows are
      // skipped.
      if (!taos_fetch_row(msg.get())) continue;
      // emplace() keeps the first table found for a vgroup and ignores later ones, so the map ends
      // with one table for each vgroup.
      tableIn.emplace(tmq_get_vgroup_id(msg.get()), tmq_get_table_name(msg.get()));
    }
  }
  // The probe consumer went with the block above. While it lived, the topic would have been in use
  // and the drop refused.
  QVERIFY(runSql("DROP TOPIC probe"));
  QCOMPARE(tableIn.size(), size_t(2));
  const std::string a = tableIn.begin()->second, b = tableIn.rbegin()->second;
  QVERIFY(runSql("CREATE TOPIC tm AS DATABASE power"));
  // Both members of split join before the rows are written, so the two vgroups are already shared
  // between them; alone is a group of its own.
  TestConsumer first("split", "tm"), second("split", "tm"), alone("whole", "tm");
  QCOMPARE(first.subscribed, 0);
  // Even numbers go to table a and odd ones to b, so a row's number tells which table it came
  // from.
  for (int n = 0; n < 10; ++n) {
    const std::string sql = "INSERT INTO " + (n % 2 ? b : a) + " VALUES (" + std::to_string(1000 + n) + ", " + std::to_string(n) + ")";
    QCOMPARE(run(taos.get(), sql.c_str()), {});
  }
  std::vector<QStringList> whole = alone.drain();
  QCOMPARE(whole.size(), size_t(10));
  // Each member of the split group has one vgroup, so one table, in order.
  for (const std::vector<QStringList> &rows : {first.drain(), second.drain()}) {
    // The size is checked first because the next line reads the first row.
    QCOMPARE(rows.size(), size_t(5));
    const int parity = rows[0][1].toInt() % 2;
    // Which member got which table is left open; the first row tells. A member starting with 1
    // must go on with 3, 5, 7, 9, one starting with 0 with 2, 4, 6, 8.
    for (size_t i = 0; i < rows.size(); ++i) QCOMPARE(rows[i][1].toInt(), parity + 2 * int(i));
  }
  // A topic with consumers is not dropped under them.
  OwnedResult drop(taos_query(taos.get(), "DROP TOPIC tm"));
  // first, second and alone are still subscribed here.
  QCOMPARE(taos_errno(drop.get()), int(kCodeTopicInUse));
}

// A topic's messages stay in the log for the database's
// WAL_RETENTION_PERIOD, whatever groups have read or committed them, and
// go once they are older.
void TestServer::messagesStayForTheRetentionPeriod() {
  // A period of one second makes messages expire within the test. power keeps its default, which
  // outlasts the first wait, and forever has none.
  QVERIFY(runSql("CREATE DATABASE brief WAL_RETENTION_PERIOD 1"));
  QVERIFY(runSql("CREATE TABLE brief.m (ts TIMESTAMP, v INT)"));
  QVERIFY(runSql("CREATE TABLE power.m (ts TIMESTAMP, v INT)"));
  QVERIFY(runSql("CREATE TOPIC short_lived AS SELECT * FROM brief.m"));
  QVERIFY(runSql("CREATE TOPIC long_lived AS SELECT * FROM power.m"));
  QVERIFY(runSql("CREATE DATABASE forever WAL_RETENTION_PERIOD -1"));  // kept for ever
  QVERIFY(runSql("CREATE TABLE forever.m (ts TIMESTAMP, v INT)"));
  QVERIFY(runSql("CREATE TOPIC kept AS SELECT * FROM forever.m"));
  QVERIFY(runSql("INSERT INTO forever.m VALUES (1, 1)"));
  for (int n = 1; n <= 3; ++n) {
    QVERIFY(runSql("INSERT INTO brief.m VALUES (" + std::to_string(n) + ", " + std::to_string(n) + ")"));
    QVERIFY(runSql("INSERT INTO power.m VALUES (" + std::to_string(n) + ", " + std::to_string(n) + ")"));
  }
  {
    // This group reads and commits everything in long_lived. The counts after it show that neither
    // act removes a message.
    TestConsumer reader("reader", "long_lived");
    QCOMPARE(reader.drain().size(), size_t(3));
    QCOMPARE(tmq_commit_sync(reader.tmq.get(), nullptr), 0);
  }
  // Three messages for three rows: the table's creation is not counted here, though it does take a
  // version in the log, as the end of the assignment shows below.
  QCOMPARE(keptMessages("short_lived"), size_t(3));
  QCOMPARE(keptMessages("long_lived"), size_t(3));
  QTest::qWait(1100);  // the retention period is what this checks: a second goes by
  // Older than a second: gone from the short-lived topic, read or not; the
  // other keeps what its group read and committed, for a new group.
  QCOMPARE(keptMessages("short_lived"), size_t(0));
  QCOMPARE(TestConsumer("late", "short_lived").drain(), {});
  QCOMPARE(TestConsumer("late", "long_lived").drain().size(), size_t(3));
  // The begin of an assignment has moved past what went.
  TestConsumer after("after", "short_lived");
  QCOMPARE(after.drain(), {});
  tmq_topic_assignment *assignment = nullptr;
  int32_t count = 0;
  QCOMPARE(tmq_get_topic_assignment(after.tmq.get(), "short_lived", &assignment, &count), 0);
  int64_t kept = 0, ended = 0;
  for (int32_t i = 0; i < count; ++i) {
    // Begin and end are summed over the vgroups, since the table's name decides which one holds
    // its log. A difference of 0 with an end of 4 means that messages went but versions were not
    // numbered afresh.
    kept += assignment[i].end - assignment[i].begin;
    ended += assignment[i].end;
  }
  tmq_free_assignment(assignment);
  QCOMPARE(kept, int64_t(0));
  QCOMPARE(ended, int64_t(4));  // the table's creation and its three rows, each a version
  // ALTER DATABASE changes how long the messages kept now stay.
  QVERIFY(runSql("ALTER DATABASE brief WAL_RETENTION_PERIOD 3600"));
  // Written after the longer period was set, so it outlives the second wait, where the first three
  // rows did not outlive theirs.
  QVERIFY(runSql("INSERT INTO brief.m VALUES (4, 4)"));
  // Shortening works on messages already stored: the three in long_lived are older than a second
  // by the next count.
  QVERIFY(runSql("ALTER DATABASE power WAL_RETENTION_PERIOD 1"));
  QTest::qWait(1100);  // the retention period again
  QCOMPARE(keptMessages("short_lived"), size_t(1));
  QCOMPARE(keptMessages("long_lived"), size_t(0));
  QCOMPARE(keptMessages("kept"), size_t(1));
  // The group after had already reached the end of the log, so it goes on with the new row alone.
  QCOMPARE(after.drain(), (std::vector<QStringList>{{"4", "4"}}));
  OwnedConnection taos = connectAsRoot();
  // The columns are name, precision, number of vgroups and retention period. The last shows the
  // altered values, 3600 for brief and 1 for power; 2 vgroups is what a database gets without the
  // option.
  QCOMPARE(run(taos.get(), "SHOW DATABASES"),
           (std::vector<QStringList>{{"information_schema", "ms", "NULL", "NULL"},
                                     {"performance_schema", "ms", "NULL", "NULL"},
                                     {"brief", "ms", "2", "3600"},
                                     {"forever", "ms", "2", "-1"},
                                     {"power", "ms", "2", "1"}}));
}

void TestServer::topicsSelectTheirColumns() {
  QVERIFY(runSql("CREATE TABLE power.m (ts TIMESTAMP, current FLOAT, voltage INT, location VARCHAR(24))"));
  QVERIFY(runSql("CREATE TOPIC tv AS SELECT ts, voltage FROM power.m"));
  TestConsumer consumer("g", "tv");
  // One insert of two rows arrives as one message, so a single poll is enough.
  QVERIFY(runSql("INSERT INTO power.m VALUES (1, 1.5, 220, 'x') (2, 2.5, 230, 'y')"));
  OwnedResult msg(tmq_consumer_poll(consumer.tmq.get(), 1000));
  QVERIFY(msg);
  QCOMPARE(QString(tmq_get_topic_name(msg.get())), QString("tv"));
  // The columns are described from the first fetch on.
  QCOMPARE(taos_field_count(msg.get()), 0);
  QVERIFY(taos_fetch_row(msg.get()));
  const TAOS_FIELD *fields = taos_fetch_fields(msg.get());
  QCOMPARE(taos_field_count(msg.get()), 2);
  QCOMPARE(QString(fields[1].name), QString("voltage"));
  QCOMPARE(int(fields[1].type), int(TSDB_DATA_TYPE_INT));
  // The first row was taken by the fetch above, so just the second is left. location and current
  // are not in the topic's SELECT and don't appear.
  QCOMPARE(rowsOf(msg.get()), (std::vector<QStringList>{{"2", "230"}}));
}

// The consumer itself is created without trouble; the failure is the code that subscribing
// returned, kept in subscribed.
void TestServer::subscribingToAMissingTopicFails() {
  TestConsumer consumer("g", "no_such_topic");
  QCOMPARE(consumer.subscribed, int(kCodeTopicNotExist));
  QCOMPARE(QString(tmq_err2str(consumer.subscribed)), QString("Topic not exist"));
}

void TestServer::databaseTopicsCarryEveryTableAndMeta() {
  QVERIFY(runSql("CREATE TOPIC whole WITH META AS DATABASE power"));
  std::string error;
  QVERIFY(!runSql("CREATE TOPIC narrow WITH META AS SELECT * FROM power.m", &error));
  TestConsumer consumer("g", "whole");
  QCOMPARE(consumer.drain(), {});  // the first poll fixes where it starts
  QVERIFY(runSql("CREATE TABLE power.d1 (ts TIMESTAMP, v INT)"));
  QVERIFY(runSql("INSERT INTO power.d1 VALUES (5, 10)"));
  // The new table's meta message, then its rows with all columns: the
  // table lives in one vgroup, so they come from it, in that order.
  OwnedResult first(tmq_consumer_poll(consumer.tmq.get(), 1000));
  OwnedResult second(tmq_consumer_poll(consumer.tmq.get(), 1000));
  // Both messages must have come before their handles are passed on to the calls below.
  QVERIFY(first && second);
  QCOMPARE(tmq_get_res_type(first.get()), TMQ_RES_TABLE_META);
  // A meta message has no rows, so the fetch gives null at once.
  QCOMPARE(taos_fetch_row(first.get()), nullptr);
  QCOMPARE(tmq_get_res_type(second.get()), TMQ_RES_DATA);
  QCOMPARE(tmq_get_vgroup_id(second.get()), tmq_get_vgroup_id(first.get()));
  // A meta message gives the version after it; a data message (from 3.1
  // on) the version where it starts, which is the same one.
  QCOMPARE(tmq_get_vgroup_offset(second.get()), tmq_get_vgroup_offset(first.get()));
  QCOMPARE(QString(tmq_get_db_name(second.get())), QString("power"));
  QCOMPARE(rowsOf(second.get()), (std::vector<QStringList>{{"5", "10"}}));
}

void TestServer::callsOfOrdinaryClientPrograms() {
  OwnedConnection taos = connectAsRoot();
  QCOMPARE(taos_options(TSDB_OPTION_TIMEZONE, "UTC"), 0);
  QCOMPARE(taos_options_connection(taos.get(), TSDB_OPTION_CONNECTION_USER_APP, "tests"), 0);
  QVERIFY(QString(taos_get_client_info()).startsWith("3."));
  QVERIFY(QString(taos_get_server_info(taos.get())).startsWith("3."));
  // taos_select_db() returns its code directly, with no result handle to ask or release.
  QCOMPARE(taos_select_db(taos.get(), "nowhere"), int(kCodeDatabaseNotExist));
  QCOMPARE(taos_select_db(taos.get(), "power"), 0);
  // The table needs no database in its name because power was selected just before. The last
  // argument is a request number of the caller's choosing.
  OwnedResult create(taos_query_with_reqid(taos.get(), "CREATE TABLE m (ts TIMESTAMP, v INT, f FLOAT, s VARCHAR(8), b BOOL)", 7));
  QCOMPARE(taos_errno(create.get()), 0);
  OwnedResult insert(taos_query(taos.get(), "INSERT INTO m VALUES (1, -5, 1.5, 'ab c', true) (2, NULL, 0, '', false)"));
  QCOMPARE(taos_affected_rows(insert.get()), 2);
  OwnedResult rows(taos_query(taos.get(), "SELECT * FROM m"));
  QStringList printed;
  char text[256];
  while (TAOS_ROW row = taos_fetch_row(rows.get())) {
    // The buffer is the caller's and must hold the whole printed row. The returned length leaves
    // out the closing zero byte, as strlen() does.
    const int length = taos_print_row(text, row, taos_fetch_fields(rows.get()), taos_field_count(rows.get()));
    QCOMPARE(length, int(std::strlen(text)));
    printed << text;
  }
  // Floats print with five decimals and BOOL as 1 or 0. The empty string prints as nothing between
  // its two separators, hence the double space, while NULL is spelled out.
  QCOMPARE(printed, (QStringList{"1 -5 1.50000 ab c 1", "2 NULL 0.00000  0"}));
  taos_cleanup();
}

void TestServer::consumersTellAndMoveTheirPositions() {
  QVERIFY(runSql("CREATE TABLE power.m (ts TIMESTAMP, v INT)"));
  QVERIFY(runSql("CREATE TOPIC tm AS SELECT * FROM power.m"));
  TestConsumer consumer("g", "tm");
  QCOMPARE(consumer.drain(), {});
  tmq_list_t *topics = nullptr;
  // The call makes the list and the caller destroys it. The name is read before that, since it
  // lives in the list.
  QCOMPARE(tmq_subscription(consumer.tmq.get(), &topics), 0);
  QCOMPARE(tmq_list_get_size(topics), 1);
  QCOMPARE(QString(tmq_list_to_c_array(topics)[0]), QString("tm"));
  tmq_list_destroy(topics);
  for (int n = 1; n <= 4; ++n) QVERIFY(runSql("INSERT INTO power.m VALUES (" + std::to_string(n) + ", " + std::to_string(n) + ")"));
  // The table's vgroup holds five versions of its log, none read yet (the
  // table's creation, then the four rows), the other none; seeking to the
  // last two of it skips the rest.
  tmq_topic_assignment *assignment = nullptr;
  // In the full vgroup, version 0 is the table's creation and versions 1 to 4 are the rows. Its
  // end is 5, so seeking to 5 - 2 = 3 leaves rows 3 and 4.
  int32_t count = 0;
  QCOMPARE(tmq_get_topic_assignment(consumer.tmq.get(), "tm", &assignment, &count), 0);
  QCOMPARE(count, 2);
  std::vector<int64_t> held;
  for (int32_t i = 0; i < count; ++i) {
    held.push_back(assignment[i].end - assignment[i].begin);
    QCOMPARE(assignment[i].begin, int64_t(0));
    QCOMPARE(assignment[i].currentOffset, assignment[i].begin);
    // In the empty vgroup the end is 0, and max() keeps the target at 0 instead of -2.
    QCOMPARE(tmq_offset_seek(consumer.tmq.get(), "tm", assignment[i].vgId, std::max<int64_t>(0, assignment[i].end - 2)), 0);
  }
  // Which of the two vgroups holds the table depends on its name, so the counts are sorted before
  // they are compared.
  std::sort(held.begin(), held.end());
  QCOMPARE(held, (std::vector<int64_t>{0, 5}));
  // This is a reference into the assignment array, so it must not be used after
  // tmq_free_assignment() below.
  const tmq_topic_assignment &full = assignment[0].end > 0 ? assignment[0] : assignment[1];
  // One past the end is refused, and the refused seek leaves the position alone: the drain below
  // still starts at row 3.
  QCOMPARE(tmq_offset_seek(consumer.tmq.get(), "tm", full.vgId, full.end + 1), int(kCodeOffsetOutOfRange));
  tmq_free_assignment(assignment);
  QCOMPARE(consumer.drain(), (std::vector<QStringList>{{"3", "3"}, {"4", "4"}}));
  // The consumer's own connection runs statements and goes with it.
  TAOS *own = tmq_get_connect(consumer.tmq.get());
  QVERIFY(own);
  QCOMPARE(run(own, "SELECT COUNT(*) FROM power.m"), (std::vector<QStringList>{{"4"}}));
  taos_close(own);
  // Closing the borrowed connection does not end it: the same query still works afterwards. It
  // belongs to the consumer, so it is not put into an OwnedConnection.
  QCOMPARE(run(own, "SELECT COUNT(*) FROM power.m"), (std::vector<QStringList>{{"4"}}));
}

// Supplies a main() with an application object but no GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(TestServer)
#include "tst_server.moc"
