// Super tables in the embedded server: tags, child tables made explicitly
// or by their first insert, tbname, queries over all child tables, and
// topics whose messages hold one block per child table of a vgroup.
#include "LiveHandles.h"
#include "OwnedHandles.h"
#include "ServerRows.h"
#include "taos_standin.h"

#include <QtTest>

#include <map>
#include <set>

using namespace standin;

namespace {

const char kMeters[] =
    "CREATE STABLE power.meters (ts TIMESTAMP, current FLOAT, voltage INT, phase FLOAT) "
    "TAGS (groupId INT, location BINARY(24))";

// The blocks of one message: each block's table and rows.
struct ConsumedBlock {
  QString table;    // as the message names it
  QString tbname;   // as the block's tbname column gives it, if it has one
  QStringList fields;
  size_t rows = 0;
};

std::vector<ConsumedBlock> blocksOf(TAOS_RES *msg) {
  std::vector<ConsumedBlock> blocks;
  const TAOS_FIELD *lastFields = nullptr;
  while (TAOS_ROW row = taos_fetch_row(msg)) {
    const TAOS_FIELD *fields = taos_fetch_fields(msg);
    const QString table = QString::fromUtf8(tmq_get_table_name(msg));
    QStringList names;
    for (int c = 0; c < taos_field_count(msg); ++c) names << fields[c].name;
    const int column = names.indexOf("tbname");
    const QString tbname = column >= 0 && row[column]
                               ? QString::fromUtf8(static_cast<const char *>(row[column]), taos_fetch_lengths(msg)[column])
                               : QString();
    if (blocks.empty() || blocks.back().table != table || blocks.back().tbname != tbname || fields != lastFields)
      blocks.push_back({table, tbname, names, 0});
    lastFields = fields;
    ++blocks.back().rows;
  }
  return blocks;
}

}  // namespace

class TestSuperTables : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    reset();
    QVERIFY(runSql("CREATE DATABASE power"));
    QVERIFY(runSql(kMeters));
  }
  void cleanup() {
    reset();
    QUORVEL_VERIFY_NOTHING_LIVE();
  }

  void childTablesAndQueriesOverThem();
  void superTableErrors_data();
  void superTableErrors();
  void failingInsertCreatesNoChildTable();
  void dropStableDropsItsChildren();
  void topicsOverASuperTable();
  void autoCreatedTablesComeWithTheirRows();
  void aCreatedTableWithoutRowsForTheTopicIsMeta();
};

void TestSuperTables::childTablesAndQueriesOverThem() {
  OwnedConnection taos = connectAsRoot("power");
  QCOMPARE(run(taos.get(), "CREATE TABLE d1001 USING meters TAGS (2, 'California.SanFrancisco')"), {});
  // Child tables made by their first insert, several in one statement, one
  // naming only some tags (the others are NULL).
  OwnedResult insert(taos_query(taos.get(),
                                "INSERT INTO d1001 VALUES (1000, 10.3, 219, 0.31) (2000, 12.6, 218, 0.33) "
                                "d1002 USING meters TAGS (3, 'California.LosAngeles') VALUES (1000, 10.2, 220, 0.23) "
                                "power.d1003 USING meters (groupId) TAGS (2) VALUES (1500, 11.8, 221, 0.28)"));
  QCOMPARE(taos_errno(insert.get()), 0);
  QCOMPARE(taos_affected_rows(insert.get()), 4);
  // A child that exists keeps its tags when an insert names others.
  QCOMPARE(run(taos.get(), "INSERT INTO d1002 USING meters TAGS (9, 'x') VALUES (3000, 1, 1, 1)"), {});

  QCOMPARE(run(taos.get(), "SELECT * FROM meters ORDER BY ts, tbname"),
           (std::vector<QStringList>{{"1000", "10.3", "219", "0.31", "2", "California.SanFrancisco"},
                                     {"1000", "10.2", "220", "0.23", "3", "California.LosAngeles"},
                                     {"1500", "11.8", "221", "0.28", "2", "NULL"},
                                     {"2000", "12.6", "218", "0.33", "2", "California.SanFrancisco"},
                                     {"3000", "1", "1", "1", "3", "California.LosAngeles"}}));
  QCOMPARE(run(taos.get(), "SELECT tbname, COUNT(*), MAX(current) FROM meters WHERE groupId = 2 AND voltage < 221 GROUP BY tbname"),
           (std::vector<QStringList>{{"d1001", "2", "12.6"}}));
  // A child table gives its columns; its tags and tbname when asked.
  QCOMPARE(run(taos.get(), "SELECT * FROM d1001"),
           (std::vector<QStringList>{{"1000", "10.3", "219", "0.31"}, {"2000", "12.6", "218", "0.33"}}));
  QCOMPARE(run(taos.get(), "SELECT DISTINCT tbname, location FROM d1002"),
           (std::vector<QStringList>{{"d1002", "California.LosAngeles"}}));
  // A quoted date and time compared with a TIMESTAMP column is its time
  // (here UTC, as the Z says), also with BETWEEN.
  QCOMPARE(run(taos.get(), "SELECT COUNT(*) FROM meters WHERE ts >= '1970-01-01T00:00:01.500Z'"),
           (std::vector<QStringList>{{"3"}}));
  QCOMPARE(run(taos.get(), "SELECT tbname FROM meters WHERE ts BETWEEN '1970-01-01 00:00:01.200Z' AND '1970-01-01 00:00:02Z' ORDER BY tbname"),
           (std::vector<QStringList>{{"d1001"}, {"d1003"}}));
  QCOMPARE(run(taos.get(), "SELECT COUNT(*) FROM d1001 WHERE '1970-01-01T00:00:01Z' < ts"), (std::vector<QStringList>{{"1"}}));
  QCOMPARE(run(taos.get(), "SHOW STABLES"), (std::vector<QStringList>{{"meters"}}));
  QCOMPARE(run(taos.get(), "SHOW TABLES"), (std::vector<QStringList>{{"d1001"}, {"d1002"}, {"d1003"}}));
  QCOMPARE(run(taos.get(), "DESCRIBE meters"),
           (std::vector<QStringList>{{"ts", "TIMESTAMP", "8", ""},
                                     {"current", "FLOAT", "4", ""},
                                     {"voltage", "INT", "4", ""},
                                     {"phase", "FLOAT", "4", ""},
                                     {"groupid", "INT", "4", "TAG"},
                                     {"location", "VARCHAR", "24", "TAG"}}));
  // The tags keep their types through the query.
  OwnedResult typed(taos_query(taos.get(), "SELECT location, groupid, tbname FROM meters LIMIT 1"));
  QVERIFY(taos_fetch_row(typed.get()));
  const TAOS_FIELD *fields = taos_fetch_fields(typed.get());
  QCOMPARE(int(fields[0].type), int(TSDB_DATA_TYPE_VARCHAR));
  QCOMPARE(fields[0].bytes, 24);
  QCOMPARE(int(fields[1].type), int(TSDB_DATA_TYPE_INT));
  QCOMPARE(int(fields[2].type), int(TSDB_DATA_TYPE_VARCHAR));
}

void TestSuperTables::superTableErrors_data() {
  QTest::addColumn<QString>("sql");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("text");
  QTest::newRow("insert-into-stable") << "INSERT INTO meters VALUES (1, 1, 1, 1)" << int(kCodeSyntaxError)
                                      << "Rows go into a child table of the super table meters (INSERT INTO child USING meters TAGS (...) VALUES ...)";
  QTest::newRow("using-missing") << "CREATE TABLE d9 USING nowhere TAGS (1, 'x')" << int(kCodeTableNotExist)
                                 << "Table does not exist: power.nowhere";
  QTest::newRow("using-normal-table") << "CREATE TABLE d9 USING plain TAGS (1, 'x')" << int(kCodeTableNotExist)
                                      << "Super table does not exist: power.plain";
  QTest::newRow("too-few-tags") << "CREATE TABLE d9 USING meters TAGS (1)" << int(kCodeSyntaxError)
                                << "Illegal number of tags: 1 values for 2 tags";
  QTest::newRow("unknown-tag") << "CREATE TABLE d9 USING meters (nope) TAGS (1)" << int(kCodeInvalidColumn)
                               << "Invalid tag name: nope";
  QTest::newRow("tag-too-long") << "CREATE TABLE d9 USING meters TAGS (1, '0123456789012345678901234')"
                                << int(kCodeValueTooLong) << "Value too long for column location: 25 bytes, VARCHAR(24) holds 24";
  QTest::newRow("tag-wrong-type") << "CREATE TABLE d9 USING meters TAGS ('two', 'x')" << int(kCodeWrongValue)
                                  << "Invalid value for INT column groupid: \"'two', 'x')\"";
  QTest::newRow("tag-named-as-column") << "CREATE STABLE s2 (ts TIMESTAMP, v INT) TAGS (v INT)" << int(kCodeInvalidColumn)
                                       << "Duplicated column names: v";
  QTest::newRow("stable-without-tags") << "CREATE STABLE s2 (ts TIMESTAMP, v INT)" << int(kCodeSyntaxError)
                                       << "syntax error near \"\"";
  QTest::newRow("child-of-another") << "INSERT INTO plain USING meters TAGS (1, 'x') VALUES (1, 1, 1, 1)" << int(kCodeTableExists)
                                    << "Table plain exists and is not a child table of meters";
  QTest::newRow("drop-table-on-stable") << "DROP TABLE meters" << int(kCodeSyntaxError) << "Use DROP STABLE to drop the super table meters";
  QTest::newRow("last-row") << "SELECT LAST_ROW(current) FROM meters" << int(kCodeNotSupported)
                            << "LAST_ROW() is not supported by the embedded server";
  QTest::newRow("interval") << "SELECT AVG(current) FROM meters INTERVAL(10s)" << int(kCodeNotSupported)
                            << "INTERVAL is not supported by the embedded server";
  QTest::newRow("partition-by") << "SELECT COUNT(*) FROM meters PARTITION BY tbname" << int(kCodeNotSupported)
                                << "PARTITION is not supported by the embedded server";
  QTest::newRow("unknown-function") << "SELECT CSUMX(current) FROM meters" << int(kCodeNotSupported)
                                    << "CSUMX() is not supported by the embedded server";
  QTest::newRow("topic-unknown-column") << "CREATE TOPIC t AS SELECT ts, nope FROM meters" << int(kCodeInvalidColumn)
                                        << "Invalid column name: nope";
  QTest::newRow("topic-bad-condition") << "CREATE TOPIC t AS SELECT ts FROM meters WHERE nope = 1" << int(kCodeInvalidColumn)
                                       << "Invalid column name: nope";
  QTest::newRow("topic-on-normal-as-stable") << "CREATE TOPIC t AS STABLE plain" << int(kCodeTableNotExist)
                                             << "Super table does not exist: power.plain";
}

void TestSuperTables::superTableErrors() {
  QFETCH(QString, sql);
  QFETCH(int, code);
  QFETCH(QString, text);
  QVERIFY(runSql("CREATE TABLE power.plain (ts TIMESTAMP, v INT)"));
  OwnedConnection taos = connectAsRoot("power");
  OwnedResult res(taos_query(taos.get(), sql.toUtf8().constData()));
  QCOMPARE(taos_errno(res.get()), code);
  QCOMPARE(QString::fromUtf8(taos_errstr(res.get())), text);
}

void TestSuperTables::failingInsertCreatesNoChildTable() {
  OwnedConnection taos = connectAsRoot("power");
  OwnedResult res(taos_query(taos.get(), "INSERT INTO d1 USING meters TAGS (1, 'a') VALUES (1, 1, 1, 1) "
                                         "d2 USING meters TAGS (2, 'b') VALUES (1, 1, 'volts', 1)"));
  QCOMPARE(taos_errno(res.get()), int(kCodeWrongValue));
  QCOMPARE(run(taos.get(), "SHOW TABLES"), {});
  QCOMPARE(run(taos.get(), "SELECT COUNT(*) FROM meters"), (std::vector<QStringList>{{"0"}}));
  // The same names work once the statement is right.
  QCOMPARE(run(taos.get(), "INSERT INTO d1 USING meters TAGS (1, 'a') VALUES (1, 1, 1, 1)"), {});
  QCOMPARE(run(taos.get(), "SELECT tbname, location FROM meters"), (std::vector<QStringList>{{"d1", "a"}}));
}

void TestSuperTables::dropStableDropsItsChildren() {
  OwnedConnection taos = connectAsRoot("power");
  QCOMPARE(run(taos.get(), "INSERT INTO d1 USING meters TAGS (1, 'a') VALUES (1, 1, 1, 1) d2 USING meters TAGS (2, 'b') VALUES (1, 1, 1, 1)"), {});
  QCOMPARE(run(taos.get(), "DROP TABLE d1"), {});
  QCOMPARE(run(taos.get(), "SELECT tbname FROM meters"), (std::vector<QStringList>{{"d2"}}));
  QCOMPARE(run(taos.get(), "CREATE TOPIC tm AS SELECT ts FROM meters"), {});
  OwnedResult inUse(taos_query(taos.get(), "DROP STABLE meters"));
  QCOMPARE(taos_errno(inUse.get()), int(kCodeTopicInUse));
  QCOMPARE(run(taos.get(), "DROP TOPIC tm"), {});
  // Nor while a topic selects from one of its child tables.
  QCOMPARE(run(taos.get(), "CREATE TOPIC tc AS SELECT ts FROM d2"), {});
  OwnedResult childInUse(taos_query(taos.get(), "DROP STABLE meters"));
  QCOMPARE(taos_errno(childInUse.get()), int(kCodeTopicInUse));
  QCOMPARE(run(taos.get(), "DROP TOPIC tc"), {});
  QCOMPARE(run(taos.get(), "DROP STABLE meters"), {});
  QCOMPARE(run(taos.get(), "SHOW TABLES"), {});
  QCOMPARE(run(taos.get(), "SHOW STABLES"), {});
  // The names are free again, and a database with super tables drops whole.
  QVERIFY(runSql(kMeters));
  QCOMPARE(run(taos.get(), "INSERT INTO d2 USING meters TAGS (5, 'c') VALUES (7, 1, 1, 1)"), {});
  QCOMPARE(run(taos.get(), "SELECT groupid FROM d2"), (std::vector<QStringList>{{"5"}}));
  QCOMPARE(run(taos.get(), "DROP DATABASE power"), {});
  QVERIFY(runSql("CREATE DATABASE power"));
  QVERIFY(runSql(kMeters));
  QCOMPARE(run(taos.get(), "SELECT COUNT(*) FROM power.meters"), (std::vector<QStringList>{{"0"}}));
}

void TestSuperTables::topicsOverASuperTable() {
  QVERIFY(runSql("CREATE TOPIC group2 AS SELECT ts, current, location, tbname FROM power.meters WHERE groupId = 2 AND current > 10"));
  TestConsumer consumer("g", "group2");
  QCOMPARE(consumer.drain(), {});
  // Six child tables in one statement, four in group 2, one row of them
  // below the current threshold.
  std::string insert = "INSERT INTO";
  for (int d = 1; d <= 6; ++d) {
    const std::string id = std::to_string(d);
    insert += " power.d" + id + " USING power.meters TAGS (" + (d <= 4 ? "2" : "3") + ", 'place" + id + "') VALUES (1000, 10.5, 220, 0.3) (2000, " +
              (d == 1 ? "9.5" : "11.5") + ", 221, 0.3)";
  }
  QVERIFY(runSql(insert));
  std::set<int32_t> vgroups;
  std::map<QString, size_t> rowsByTable;
  std::vector<QStringList> rows;
  while (OwnedResult msg{tmq_consumer_poll(consumer.tmq.get(), 200)}) {
    QCOMPARE(tmq_get_res_type(msg.get()), TMQ_RES_DATA);
    // One message per vgroup, one block per child table in it. A SELECT
    // topic's messages carry no table names: the tbname column tells.
    QVERIFY(vgroups.insert(tmq_get_vgroup_id(msg.get())).second);
    for (const ConsumedBlock &block : blocksOf(msg.get())) {
      QCOMPARE(block.fields, (QStringList{"ts", "current", "location", "tbname"}));
      QCOMPARE(block.table, QString());
      QVERIFY2(!rowsByTable.count(block.tbname), qPrintable(block.tbname));
      rowsByTable[block.tbname] = block.rows;
    }
  }
  QCOMPARE(rowsByTable, (std::map<QString, size_t>{{"d1", 1}, {"d2", 2}, {"d3", 2}, {"d4", 2}}));
  QVERIFY(!vgroups.empty() && vgroups.size() <= size_t(2));

  // The rows carry the tags and tbname as columns.
  QVERIFY(runSql("INSERT INTO power.d3 VALUES (3000, 20.5, 1, 1)"));
  QCOMPARE(consumer.drain(), (std::vector<QStringList>{{"3000", "20.5", "place3", "d3"}}));
}

// An insert that creates child tables, through a topic WITH META: in each
// vgroup where it created tables, one TMQ_RES_METADATA message that carries
// them and that vgroup's rows of the statement, fetched as a data
// message's. A table made by CREATE TABLE is a TMQ_RES_TABLE_META message
// of its own; rows into tables that exist are data.
void TestSuperTables::autoCreatedTablesComeWithTheirRows() {
  QVERIFY(runSql("CREATE TOPIC everything WITH META AS STABLE power.meters"));
  QVERIFY(runSql("CREATE TOPIC plain AS STABLE power.meters"));
  TestConsumer consumer("g", "everything");
  TestConsumer without("g", "plain");
  QCOMPARE(consumer.drain(), {});
  QCOMPARE(without.drain(), {});
  // Eight child tables made by one statement, two rows each: they fall in
  // both vgroups.
  std::string insert = "INSERT INTO";
  for (int d = 1; d <= 8; ++d)
    insert += " power.d" + std::to_string(d) + " USING power.meters TAGS (" + std::to_string(d) + ", 'p') VALUES (1000, " +
              std::to_string(d) + ".5, 220, 0.5) (2000, 1, 1, 1)";
  QVERIFY(runSql(insert));
  std::set<int32_t> vgroups;
  std::map<QString, size_t> rowsByTable;
  std::map<QString, int32_t> vgroupOf;
  while (OwnedResult msg{tmq_consumer_poll(consumer.tmq.get(), 200)}) {
    QCOMPARE(tmq_get_res_type(msg.get()), TMQ_RES_METADATA);
    QVERIFY(vgroups.insert(tmq_get_vgroup_id(msg.get())).second);
    QCOMPARE(taos_field_count(msg.get()), 0);  // nothing described before the first fetch
    for (const ConsumedBlock &block : blocksOf(msg.get())) {
      QCOMPARE(block.fields, (QStringList{"ts", "current", "voltage", "phase"}));
      rowsByTable[block.table] = block.rows;
      vgroupOf[block.table] = tmq_get_vgroup_id(msg.get());
    }
    QCOMPARE(taos_errno(msg.get()), 0);  // it has rows, and a code of its own
  }
  QCOMPARE(vgroups.size(), size_t(2));
  QCOMPARE(rowsByTable.size(), size_t(8));
  for (const auto &table : rowsByTable) QCOMPARE(table.second, size_t(2));
  // A topic without meta gets the same rows as data.
  size_t plainRows = 0;
  while (OwnedResult msg{tmq_consumer_poll(without.tmq.get(), 200)}) {
    QCOMPARE(tmq_get_res_type(msg.get()), TMQ_RES_DATA);
    plainRows += rowsOf(msg.get()).size();
  }
  QCOMPARE(plainRows, size_t(16));

  // A statement that adds rows to the eight tables and creates a ninth:
  // the new table's vgroup replies with one METADATA message holding the
  // new table's rows and those of the tables there that existed; the other
  // vgroup's reply is data.
  std::string more = "INSERT INTO power.d9 USING power.meters TAGS (9, 'q') VALUES (3000, 9, 9, 9)";
  for (int d = 1; d <= 8; ++d) more += " power.d" + std::to_string(d) + " VALUES (3000, 1, 1, 1)";
  QVERIFY(runSql(more));
  std::map<int32_t, std::pair<tmq_res_t, std::set<QString>>> replies;
  while (OwnedResult msg{tmq_consumer_poll(consumer.tmq.get(), 200)}) {
    auto &reply = replies[tmq_get_vgroup_id(msg.get())];
    QVERIFY(reply.second.empty());  // one message per vgroup
    reply.first = tmq_get_res_type(msg.get());
    for (const ConsumedBlock &block : blocksOf(msg.get())) {
      QCOMPARE(block.rows, size_t(1));
      reply.second.insert(block.table);
    }
  }
  QCOMPARE(replies.size(), size_t(2));
  size_t tables = 0;
  for (const auto &[vgroup, reply] : replies) {
    const bool created = reply.second.count("d9") > 0;
    QCOMPARE(reply.first, created ? TMQ_RES_METADATA : TMQ_RES_DATA);
    for (const QString &table : reply.second)
      if (table != "d9") QCOMPARE(vgroupOf[table], vgroup);
    tables += reply.second.size();
  }
  QCOMPARE(tables, size_t(9));
  // Rows into tables that all exist are data.
  QVERIFY(runSql("INSERT INTO power.d1 VALUES (4000, 1, 1, 1) power.d9 VALUES (4000, 2, 2, 2)"));
  size_t dataMessages = 0;
  while (OwnedResult msg{tmq_consumer_poll(consumer.tmq.get(), 200)}) {
    QCOMPARE(tmq_get_res_type(msg.get()), TMQ_RES_DATA);
    ++dataMessages;
  }
  QVERIFY(dataMessages >= 1);

  // CREATE TABLE is meta of its own, in the new table's vgroup; its first
  // insert is data then.
  QVERIFY(runSql("CREATE TABLE power.d20 USING power.meters TAGS (20, 'r')"));
  QVERIFY(runSql("INSERT INTO power.d20 VALUES (5, 1.5, 2, 0.5)"));
  OwnedResult meta(tmq_consumer_poll(consumer.tmq.get(), 1000));
  QVERIFY(meta);
  QCOMPARE(tmq_get_res_type(meta.get()), TMQ_RES_TABLE_META);
  QCOMPARE(taos_fetch_row(meta.get()), nullptr);
  OwnedResult data(tmq_consumer_poll(consumer.tmq.get(), 1000));
  QVERIFY(data);
  QCOMPARE(tmq_get_res_type(data.get()), TMQ_RES_DATA);
  QCOMPARE(tmq_get_vgroup_id(data.get()), tmq_get_vgroup_id(meta.get()));
  QCOMPARE(rowsOf(data.get()), (std::vector<QStringList>{{"5", "1.5", "2", "0.5"}}));
  // A normal table of the same database is not part of it.
  QVERIFY(runSql("CREATE TABLE power.plain (ts TIMESTAMP, v INT)"));
  QVERIFY(runSql("INSERT INTO power.plain VALUES (1, 1)"));
  QCOMPARE(consumer.drain(), {});
}

// A created table whose rows the topic's condition leaves out is still
// told of: a TMQ_RES_TABLE_META message in its vgroup.
void TestSuperTables::aCreatedTableWithoutRowsForTheTopicIsMeta() {
  QVERIFY(runSql("CREATE TOPIC high WITH META AS STABLE power.meters WHERE current > 100"));
  TestConsumer consumer("g", "high");
  QCOMPARE(consumer.drain(), {});
  QVERIFY(runSql("INSERT INTO power.low USING power.meters TAGS (1, 'a') VALUES (1, 1.5, 1, 1)"));
  OwnedResult meta(tmq_consumer_poll(consumer.tmq.get(), 1000));
  QVERIFY(meta);
  QCOMPARE(tmq_get_res_type(meta.get()), TMQ_RES_TABLE_META);
  QCOMPARE(taos_fetch_row(meta.get()), nullptr);
  QVERIFY(!OwnedResult(tmq_consumer_poll(consumer.tmq.get(), 100)));
  QVERIFY(runSql("INSERT INTO power.high1 USING power.meters TAGS (1, 'a') VALUES (1, 150, 1, 1)"));
  OwnedResult both(tmq_consumer_poll(consumer.tmq.get(), 1000));
  QVERIFY(both);
  QCOMPARE(tmq_get_res_type(both.get()), TMQ_RES_METADATA);
  QCOMPARE(rowsOf(both.get()), (std::vector<QStringList>{{"1", "150", "1", "1"}}));
}

QTEST_GUILESS_MAIN(TestSuperTables)
#include "tst_supertables.moc"
