// The stand-in's embedded server, through the client library's calls:
// logins, statements and their errors, and topics fed by inserts.
#include "LiveHandles.h"
#include "OwnedHandles.h"
#include "ServerRows.h"
#include "taos_standin.h"

#include <QtTest>

#include <cstring>
#include <memory>

using namespace standin;
using namespace std::chrono_literals;

class TestServer : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    reset();
    QVERIFY(runSql("CREATE DATABASE power"));
  }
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
  void insertsFeedEveryGroupAndAreSplitWithinOne();
  void topicsSelectTheirColumns();
  void subscribingToAMissingTopicFails();
  void databaseTopicsCarryEveryTableAndMeta();
  void callsOfOrdinaryClientPrograms();
  void consumersTellAndMoveTheirPositions();
};

void TestServer::loginChecksAccountAndDatabase() {
  QVERIFY(connectAsRoot("power"));
  QVERIFY(connectAsRoot());

  QVERIFY(!taos_connect("localhost", "root", "wrong", "", 0));
  QCOMPARE(taos_errno(nullptr), int(kCodeAuthFailure));
  QCOMPARE(QString(taos_errstr(nullptr)), QString("Authentication failure"));
  QVERIFY(!taos_connect("localhost", "nobody", "pw", "", 0));
  QCOMPARE(taos_errno(nullptr), int(kCodeInvalidUser));
  QCOMPARE(QString(taos_errstr(nullptr)), QString("Invalid user"));

  QVERIFY(!taos_connect("localhost", "root", rootPassword().c_str(), "nowhere", 0));
  QCOMPARE(taos_errno(nullptr), int(kCodeDatabaseNotExist));
  QCOMPARE(QString(taos_errstr(nullptr)), QString("Database not exist"));

  addAccount("reader", "r-pass");
  QVERIFY(OwnedConnection(taos_connect("localhost", "reader", "r-pass", "power", 6030)));
}

void TestServer::rootPasswordComesFromTheEnvironment() {
  QCOMPARE(rootPassword(), std::string("taosdata"));  // a fresh real server's, when nothing is set
  qputenv("QUORVEL_STANDIN_ROOT_PASSWORD", "from-the-setting");
  reset();
  qunsetenv("QUORVEL_STANDIN_ROOT_PASSWORD");
  QVERIFY(!OwnedConnection(taos_connect("localhost", "root", "taosdata", "", 0)));
  QVERIFY(OwnedConnection(taos_connect("localhost", "root", "from-the-setting", "", 0)));
  reset();
  QVERIFY(connectAsRoot());
}

void TestServer::statementsRoundTrip() {
  OwnedConnection taos = connectAsRoot();
  QCOMPARE(run(taos.get(), "CREATE DATABASE IF NOT EXISTS power"), {});
  QCOMPARE(run(taos.get(), "create database if not exists demo precision 'ms' keep 3650"), {});
  QCOMPARE(run(taos.get(), "USE demo"), {});
  QCOMPARE(run(taos.get(), "CREATE TABLE meters (ts TIMESTAMP, current FLOAT, voltage INT, location BINARY(24))"), {});
  QCOMPARE(run(taos.get(), "CREATE TABLE IF NOT EXISTS meters (ts TIMESTAMP, x INT)"), {});
  QCOMPARE(run(taos.get(), "INSERT INTO meters VALUES (1766412000000, 10.5, 219, 'Oslo') (1766412000001, -1.25, 220, \"it's\")"), {});
  QCOMPARE(run(taos.get(), "insert into demo.meters (ts, voltage) values ('2026-01-02 03:04:05.678Z', 5);"), {});
  QCOMPARE(run(taos.get(), "SELECT * FROM meters"),
           (std::vector<QStringList>{{"1766412000000", "10.5", "219", "Oslo"},
                                     {"1766412000001", "-1.25", "220", "it's"},
                                     {"1767323045678", "NULL", "5", "NULL"}}));
  // A row with a time already stored replaces that row, as in TDengine.
  QCOMPARE(run(taos.get(), "INSERT INTO meters VALUES (1766412000000, 11, 221, 'Bergen')"), {});
  QCOMPARE(run(taos.get(), "SELECT voltage, location FROM demo.meters WHERE ts = 1766412000000"),
           (std::vector<QStringList>{{"221", "Bergen"}}));
  QCOMPARE(run(taos.get(), "select count(*), max(voltage) from meters"), (std::vector<QStringList>{{"3", "221"}}));
  // NOW is the present in the database's unit, with offsets.
  QCOMPARE(run(taos.get(), "INSERT INTO meters VALUES (NOW, 1, 1, 'a') (now() + 1s, 2, 2, 'b')"), {});
  const auto recent = run(taos.get(), "SELECT ts FROM meters WHERE voltage <= 2 ORDER BY ts");
  QCOMPARE(recent.size(), size_t(2));
  QCOMPARE(recent[1][0].toLongLong() - recent[0][0].toLongLong(), 1000);
  QVERIFY(qAbs(recent[0][0].toLongLong() - QDateTime::currentMSecsSinceEpoch()) < 60000);

  const auto databases = run(taos.get(), "SHOW DATABASES");
  QVERIFY(std::find_if(databases.begin(), databases.end(), [](const QStringList &r) { return r[0] == "demo"; }) != databases.end());
  QCOMPARE(run(taos.get(), "show tables"), (std::vector<QStringList>{{"meters"}}));
  QCOMPARE(run(taos.get(), "CREATE TOPIC topic_meters AS SELECT ts, current FROM meters"), {});
  QCOMPARE(run(taos.get(), "SHOW TOPICS"), (std::vector<QStringList>{{"topic_meters", "demo", "SELECT ts, current FROM meters"}}));
  QCOMPARE(run(taos.get(), "DROP TOPIC topic_meters"), {});
  QCOMPARE(run(taos.get(), "DROP TOPIC IF EXISTS topic_meters"), {});
  QCOMPARE(run(taos.get(), "DROP TABLE meters"), {});
  QCOMPARE(run(taos.get(), "DROP DATABASE demo"), {});
  QCOMPARE(run(taos.get(), "DROP DATABASE IF EXISTS demo"), {});
}

void TestServer::rowsKeepEveryColumnType() {
  OwnedConnection taos = connectAsRoot("power");
  QCOMPARE(run(taos.get(), "CREATE TABLE t (ts TIMESTAMP, b BOOL, ti TINYINT, si SMALLINT, i INT, bi BIGINT, "
                           "f FLOAT, d DOUBLE, v VARCHAR(8), n NCHAR(3), uti TINYINT UNSIGNED, usi SMALLINT UNSIGNED, "
                           "ui INT UNSIGNED, ubi BIGINT UNSIGNED)"),
           {});
  QCOMPARE(run(taos.get(), "INSERT INTO t VALUES (1, true, -128, -32768, -2147483648, -9223372036854775808, 0.5, "
                           "0.1, 'bytes\\n', '温度!', 255, 65535, 4294967295, 18446744073709551615)"),
           {});
  OwnedResult res(taos_query(taos.get(), "SELECT * FROM t"));
  QCOMPARE(taos_errno(res.get()), 0);
  QVERIFY(taos_fetch_row(res.get()));
  const TAOS_FIELD *fields = taos_fetch_fields(res.get());
  const std::vector<int> types = {TSDB_DATA_TYPE_TIMESTAMP, TSDB_DATA_TYPE_BOOL,     TSDB_DATA_TYPE_TINYINT,
                                  TSDB_DATA_TYPE_SMALLINT,  TSDB_DATA_TYPE_INT,      TSDB_DATA_TYPE_BIGINT,
                                  TSDB_DATA_TYPE_FLOAT,     TSDB_DATA_TYPE_DOUBLE,   TSDB_DATA_TYPE_VARCHAR,
                                  TSDB_DATA_TYPE_NCHAR,     TSDB_DATA_TYPE_UTINYINT, TSDB_DATA_TYPE_USMALLINT,
                                  TSDB_DATA_TYPE_UINT,      TSDB_DATA_TYPE_UBIGINT};
  QCOMPARE(taos_field_count(res.get()), int(types.size()));
  for (size_t c = 0; c < types.size(); ++c) QCOMPARE(int(fields[c].type), types[c]);
  QCOMPARE(fields[8].bytes, 8);
  QCOMPARE(QString(fields[13].name), QString("ubi"));
  res.reset(taos_query(taos.get(), "SELECT * FROM t"));
  QCOMPARE(rowsOf(res.get()),
           (std::vector<QStringList>{{"1", "true", "-128", "-32768", "-2147483648", "-9223372036854775808", "0.5", "0.10000000000000001",
                                      "bytes\n", "温度!", "255", "65535", "4294967295", "18446744073709551615"}}));
}

void TestServer::statementErrors_data() {
  QTest::addColumn<QString>("sql");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("text");
  QTest::newRow("unknown-table") << "SELECT * FROM nowhere" << int(kCodeTableNotExist) << "Table does not exist: power.nowhere";
  QTest::newRow("unknown-table-in-subquery") << "SELECT * FROM m WHERE v IN (SELECT v FROM other)" << int(kCodeTableNotExist)
                                             << "Table does not exist";
  QTest::newRow("unknown-table-insert") << "INSERT INTO nowhere VALUES (now, 1)" << int(kCodeTableNotExist)
                                        << "Table does not exist: power.nowhere";
  QTest::newRow("unknown-database") << "USE nowhere" << int(kCodeDatabaseNotExist) << "Database not exist";
  QTest::newRow("syntax") << "CRATE TABLE x (ts TIMESTAMP)" << int(kCodeSyntaxError) << "syntax error near \"CRATE TABLE x (ts TIMESTAMP)\"";
  QTest::newRow("syntax-in-values") << "INSERT INTO m VALUES (now, 1, , 'x')" << int(kCodeSyntaxError)
                                    << "syntax error near \", 'x')\"";
  QTest::newRow("unclosed-quote") << "INSERT INTO m VALUES (now, 1, 2, 'x)" << int(kCodeSyntaxError)
                                  << "syntax error near \"'x)\" (unclosed quote)";
  QTest::newRow("type-mismatch") << "INSERT INTO m VALUES (now, 'abc', 2, 'x')" << int(kCodeWrongValue)
                                 << "Invalid value for INT column voltage: \"'abc', 2, 'x')\"";
  QTest::newRow("int-out-of-range") << "INSERT INTO m VALUES (now, 2147483648, 2, 'x')" << int(kCodeWrongValue)
                                    << "Invalid value for INT column voltage: \"2147483648, 2, 'x')\"";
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
  QTest::newRow("bad-name") << "CREATE TABLE `a;b` (ts TIMESTAMP)" << int(kCodeSyntaxError) << "Invalid identifier name: a;b";
  QTest::newRow("existing-table") << "CREATE TABLE m (ts TIMESTAMP)" << int(kCodeTableExists) << "Table already exists";
  QTest::newRow("existing-database") << "CREATE DATABASE power" << int(kCodeDatabaseExists) << "Database already exists";
  QTest::newRow("two-statements") << "SELECT * FROM m; DROP TABLE m" << int(kCodeSyntaxError)
                                  << "syntax error near \"DROP TABLE m\" (one statement at a time)";
  QTest::newRow("topic-on-missing-table") << "CREATE TOPIC tp AS SELECT * FROM nowhere" << int(kCodeTableNotExist)
                                          << "Table does not exist: power.nowhere";
  QTest::newRow("drop-missing-topic") << "DROP TOPIC nope" << int(kCodeTopicNotExist) << "Topic not exist";
}

void TestServer::statementErrors() {
  QFETCH(QString, sql);
  QFETCH(int, code);
  QFETCH(QString, text);
  OwnedConnection taos = connectAsRoot("power");
  QVERIFY(runSql("CREATE TABLE power.m (ts TIMESTAMP, voltage INT, phase INT, location VARCHAR(8))"));
  OwnedResult res(taos_query(taos.get(), sql.toUtf8().constData()));
  QCOMPARE(taos_errno(res.get()), code);
  QCOMPARE(QString::fromUtf8(taos_errstr(res.get())), text);
  QCOMPARE(taos_fetch_row(res.get()), nullptr);
  // The thread's last error tells the same.
  QCOMPARE(taos_errno(nullptr), code);
}

void TestServer::failingInsertStoresNothing() {
  OwnedConnection taos = connectAsRoot("power");
  QVERIFY(runSql("CREATE TABLE power.m (ts TIMESTAMP, v INT, s VARCHAR(4))"));
  QVERIFY(runSql("CREATE TOPIC tm AS SELECT * FROM power.m"));
  TestConsumer consumer("g", "tm");
  OwnedResult res(taos_query(taos.get(), "INSERT INTO m VALUES (1, 1, 'ok') (2, 2, 'ok') (3, 3, 'too long')"));
  QCOMPARE(taos_errno(res.get()), int(kCodeValueTooLong));
  QCOMPARE(run(taos.get(), "SELECT count(*) FROM m"), (std::vector<QStringList>{{"0"}}));
  QVERIFY(consumer.drain().empty());
  // Values are bound, never pasted: quotes and SQL in a value stay a value.
  QCOMPARE(run(taos.get(), "INSERT INTO m VALUES (4, 4, '''); ') (5, 5, \"a\\\"b\")"), {});
  QCOMPARE(run(taos.get(), "SELECT s FROM m"), (std::vector<QStringList>{{"'); "}, {"a\"b"}}));
}

void TestServer::queriesOnlyRead() {
  OwnedConnection taos = connectAsRoot("power");
  QVERIFY(runSql("CREATE TABLE power.m (ts TIMESTAMP, v INT)"));
  for (const char *sql : {"SELECT * FROM pragma_table_list", "SELECT load_extension('x')",
                          "SELECT * FROM m WHERE v = (SELECT 1 FROM sqlite_master)"}) {
    OwnedResult res(taos_query(taos.get(), sql));
    QVERIFY2(taos_errno(res.get()) != 0, sql);
  }
  OwnedResult attach(taos_query(taos.get(), "ATTACH DATABASE '/tmp/x' AS x"));
  QCOMPARE(taos_errno(attach.get()), int(kCodeSyntaxError));
}

void TestServer::insertsFeedEveryGroupAndAreSplitWithinOne() {
  QVERIFY(runSql("CREATE TABLE power.m (ts TIMESTAMP, v INT)"));
  QVERIFY(runSql("CREATE TOPIC tm AS SELECT * FROM power.m"));
  TestConsumer first("split", "tm"), second("split", "tm"), alone("whole", "tm");
  QCOMPARE(first.subscribed, 0);
  OwnedConnection taos = connectAsRoot("power");
  for (int n = 0; n < 10; ++n) {
    const QByteArray sql = "INSERT INTO m VALUES (" + QByteArray::number(1000 + n) + ", " + QByteArray::number(n) + ")";
    QCOMPARE(run(taos.get(), sql.constData()), {});
  }
  std::vector<QStringList> whole = alone.drain();
  QCOMPARE(whole.size(), size_t(10));
  for (int n = 0; n < 10; ++n) QCOMPARE(whole[size_t(n)], (QStringList{QString::number(1000 + n), QString::number(n)}));
  const auto a = first.drain(), b = second.drain();
  QVERIFY(!a.empty() && !b.empty());
  QCOMPARE(a.size() + b.size(), size_t(10));
  QVERIFY(std::is_sorted(a.begin(), a.end(), [](const QStringList &x, const QStringList &y) { return x[1].toInt() < y[1].toInt(); }));
  // A topic with consumers is not dropped under them.
  OwnedResult drop(taos_query(taos.get(), "DROP TOPIC tm"));
  QCOMPARE(taos_errno(drop.get()), int(kCodeTopicInUse));
}

void TestServer::topicsSelectTheirColumns() {
  QVERIFY(runSql("CREATE TABLE power.m (ts TIMESTAMP, current FLOAT, voltage INT, location VARCHAR(24))"));
  QVERIFY(runSql("CREATE TOPIC tv AS SELECT ts, voltage FROM power.m"));
  TestConsumer consumer("g", "tv");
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
  QCOMPARE(rowsOf(msg.get()), (std::vector<QStringList>{{"2", "230"}}));
}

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
  // The new table's meta message and its rows, with all columns, each on
  // some vgroup: only the order within one is promised.
  OwnedResult first(tmq_consumer_poll(consumer.tmq.get(), 1000));
  OwnedResult second(tmq_consumer_poll(consumer.tmq.get(), 1000));
  QVERIFY(first && second);
  if (tmq_get_res_type(first.get()) != TMQ_RES_TABLE_META) std::swap(first, second);
  QCOMPARE(tmq_get_res_type(first.get()), TMQ_RES_TABLE_META);
  QCOMPARE(taos_fetch_row(first.get()), nullptr);
  QCOMPARE(tmq_get_res_type(second.get()), TMQ_RES_DATA);
  QCOMPARE(QString(tmq_get_db_name(second.get())), QString("power"));
  QCOMPARE(rowsOf(second.get()), (std::vector<QStringList>{{"5", "10"}}));
}

void TestServer::callsOfOrdinaryClientPrograms() {
  OwnedConnection taos = connectAsRoot();
  QCOMPARE(taos_options(TSDB_OPTION_TIMEZONE, "UTC"), 0);
  QCOMPARE(taos_options_connection(taos.get(), TSDB_OPTION_CONNECTION_USER_APP, "tests"), 0);
  QVERIFY(QString(taos_get_client_info()).startsWith("3."));
  QVERIFY(QString(taos_get_server_info(taos.get())).startsWith("3."));
  QCOMPARE(taos_select_db(taos.get(), "nowhere"), int(kCodeDatabaseNotExist));
  QCOMPARE(taos_select_db(taos.get(), "power"), 0);
  OwnedResult create(taos_query_with_reqid(taos.get(), "CREATE TABLE m (ts TIMESTAMP, v INT, f FLOAT, s VARCHAR(8), b BOOL)", 7));
  QCOMPARE(taos_errno(create.get()), 0);
  OwnedResult insert(taos_query(taos.get(), "INSERT INTO m VALUES (1, -5, 1.5, 'ab c', true) (2, NULL, 0, '', false)"));
  QCOMPARE(taos_affected_rows(insert.get()), 2);
  OwnedResult rows(taos_query(taos.get(), "SELECT * FROM m"));
  QStringList printed;
  char text[256];
  while (TAOS_ROW row = taos_fetch_row(rows.get())) {
    const int length = taos_print_row(text, row, taos_fetch_fields(rows.get()), taos_field_count(rows.get()));
    QCOMPARE(length, int(std::strlen(text)));
    printed << text;
  }
  QCOMPARE(printed, (QStringList{"1 -5 1.50000 ab c 1", "2 NULL 0.00000  0"}));
  taos_cleanup();
}

void TestServer::consumersTellAndMoveTheirPositions() {
  QVERIFY(runSql("CREATE TABLE power.m (ts TIMESTAMP, v INT)"));
  QVERIFY(runSql("CREATE TOPIC tm AS SELECT * FROM power.m"));
  TestConsumer consumer("g", "tm");
  QCOMPARE(consumer.drain(), {});
  tmq_list_t *topics = nullptr;
  QCOMPARE(tmq_subscription(consumer.tmq.get(), &topics), 0);
  QCOMPARE(tmq_list_get_size(topics), 1);
  QCOMPARE(QString(tmq_list_to_c_array(topics)[0]), QString("tm"));
  tmq_list_destroy(topics);
  for (int n = 1; n <= 4; ++n) QVERIFY(runSql("INSERT INTO power.m VALUES (" + std::to_string(n) + ", " + std::to_string(n) + ")"));
  // Each vgroup holds two of the four messages, none read yet; seeking to
  // the last of each skips the first.
  tmq_topic_assignment *assignment = nullptr;
  int32_t count = 0;
  QCOMPARE(tmq_get_topic_assignment(consumer.tmq.get(), "tm", &assignment, &count), 0);
  QCOMPARE(count, 2);
  for (int32_t i = 0; i < count; ++i) {
    QCOMPARE(assignment[i].end - assignment[i].begin, int64_t(2));
    QCOMPARE(assignment[i].currentOffset, assignment[i].begin);
    QCOMPARE(tmq_offset_seek(consumer.tmq.get(), "tm", assignment[i].vgId, assignment[i].end - 1), 0);
  }
  QCOMPARE(tmq_offset_seek(consumer.tmq.get(), "tm", assignment[0].vgId, assignment[0].end + 1), int(kCodeInvalidParameter));
  tmq_free_assignment(assignment);
  QCOMPARE(consumer.drain().size(), size_t(2));
  // The consumer's own connection runs statements and goes with it.
  TAOS *own = tmq_get_connect(consumer.tmq.get());
  QVERIFY(own);
  QCOMPARE(run(own, "SELECT COUNT(*) FROM power.m"), (std::vector<QStringList>{{"4"}}));
  taos_close(own);
  QCOMPARE(run(own, "SELECT COUNT(*) FROM power.m"), (std::vector<QStringList>{{"4"}}));
}

QTEST_GUILESS_MAIN(TestServer)
#include "tst_server.moc"
