// quorvel-view run as a user runs it, on Qt's offscreen platform: the
// picture of its demo and what the window showed, where a row's time comes
// from for topics of several kinds, its usage errors, and its manual page.
#include "ViewRow.h"
#include "taos_standin.h"

#include <QtTest>

#include <QImage>

#include <atomic>
#include <functional>
#include <thread>

namespace {

struct Run {
  int status = -1;
  QString out;
  QString err;

  // The value of the summary line "name: value" that the viewer prints at exit.
  QString value(const QString &name) const {
    const QRegularExpression line(QStringLiteral("^%1: (.*)$").arg(QRegularExpression::escape(name)),
                                  QRegularExpression::MultilineOption);
    return line.match(out).captured(1);
  }
  int number(const QString &name) const { return value(name).toInt(); }
};

// The child's environment: offscreen, the root password, and the embedded
// server in the memory of the child's own or, with a data file, shared.
QProcessEnvironment viewerEnvironment(const QString &password, const QString &dataFile = QString()) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  environment.insert("QUORVEL_PASSWORD", password);
  environment.remove("QUORVEL_STANDIN_DATA_FILE");
  if (!dataFile.isEmpty()) environment.insert("QUORVEL_STANDIN_DATA_FILE", dataFile);
  return environment;
}

Run run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment) {
  QProcess child;
  child.setProcessEnvironment(environment);
  child.start(program, arguments);
  Run result;
  if (!child.waitForFinished(60000)) {
    child.kill();
    child.waitForFinished();
    result.err = QString::fromUtf8(child.readAllStandardError());
    return result;
  }
  result.status = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
  result.out = QString::fromUtf8(child.readAllStandardOutput());
  result.err = QString::fromUtf8(child.readAllStandardError());
  return result;
}

Run view(const QStringList &arguments, const QString &dataFile = QString(),
         const QString &password = QString::fromStdString(standin::rootPassword())) {
  return run(QStringLiteral(QUORVEL_VIEW_PATH), arguments, viewerEnvironment(password, dataFile));
}

// The number of colours in a picture: a window drawn blank has one or two.
int coloursOf(const QImage &image) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) colours.insert(image.pixel(x, y));
  return int(colours.size());
}

// Runs a statement every `interval` from a thread of its own until it is
// destroyed; `statement` makes the nth.
class Inserter {
 public:
  Inserter(std::function<QString(int n)> statement, std::chrono::milliseconds interval)
      : m_thread([this, statement = std::move(statement), interval] {
          for (int n = 0; m_running; ++n) {
            std::string error;
            if (!standin::runSql(statement(n).toStdString(), &error)) qWarning("insert failed: %s", error.c_str());
            std::this_thread::sleep_for(interval);
          }
        }) {}
  ~Inserter() {
    m_running = false;
    m_thread.join();
  }

 private:
  std::atomic<bool> m_running{true};
  std::thread m_thread;
};

// A row a twentieth of a second into a table of a microsecond database: ts
// and seen (both TIMESTAMP) a millisecond apart, with their microseconds.
QString reading(int n) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch() * 1000 + 123;
  return QStringLiteral("INSERT INTO view_us.readings VALUES (%1, %2, %3, %4, 'n%5')")
      .arg(now)
      .arg(now - 1000)
      .arg(10 + n % 7)
      .arg(220 + n % 5)
      .arg(n);
}

// 10,000 rows a second: 500 rows 100 microseconds apart every 50 ms, with a
// count in the millions that moves by a few.
QString fastRows(int n) {
  const qint64 start = QDateTime::currentMSecsSinceEpoch() * 1000;
  QString sql = QStringLiteral("INSERT INTO view_fast.counts VALUES");
  for (int i = 0; i < 500; ++i)
    sql += QStringLiteral(" (%1, %2)").arg(start + i * 100).arg(9540048 + (n * 500 + i) % 7);
  return sql;
}

// A row of each of 30 probes, in one statement: each probe a child table
// of view_fast.probes with a tag of its own, created by its first row.
constexpr int kProbes = 30;
QString probeRows(int n) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch() * 1000;
  QString sql = QStringLiteral("INSERT INTO");
  for (int probe = 1; probe <= kProbes; ++probe)
    sql += QStringLiteral(" view_fast.p%1 USING view_fast.probes TAGS (%1) VALUES (%2, %3)").arg(probe).arg(now).arg(n % 11);
  return sql;
}

// The items of a summary line's list.
QStringList listOf(const QString &value) { return value.isEmpty() ? QStringList() : value.split(", "); }

}  // namespace

class TestQuorvelView : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void usageErrorsGiveStatus2AndAHint_data();
  void usageErrorsGiveStatus2AndAHint();
  void aMissingTopicIsAnErrorWithStatus1();
  void theDemoPictured_data();
  void theDemoPictured();
  void theChartPlotsWhatIsChosen_data();
  void theChartPlotsWhatIsChosen();
  void ticksStayDistinctAtTenThousandRowsASecond();
  void theChartDrawsBoundedSeries();
  void aRowsTimeComesFromItsTopicsTable_data();
  void aRowsTimeComesFromItsTopicsTable();
  void aCellShowsWhatItsRowHolds_data();
  void aCellShowsWhatItsRowHolds();
  void theManualPageRendersWithoutWarnings();
  void theManualPageNamesEveryOption();

 private:
  QTemporaryDir m_directory;
  QString m_dataFile;
  std::vector<std::unique_ptr<Inserter>> m_inserters;
};

// A server shared with the viewer through a data file: a microsecond
// database with a table of two TIMESTAMP columns, topics of every kind over
// it, and rows inserted all along.
void TestQuorvelView::initTestCase() {
  QVERIFY(m_directory.isValid());
  m_dataFile = m_directory.filePath("server.db");
  // Read by the stand-in when this process first uses it.
  qputenv("QUORVEL_STANDIN_DATA_FILE", m_dataFile.toLocal8Bit());
  for (const char *sql : {
           "CREATE DATABASE view_us PRECISION 'us'",
           "CREATE TABLE view_us.readings (ts TIMESTAMP, seen TIMESTAMP, current FLOAT, voltage INT, note BINARY(8))",
           "CREATE TOPIC view_primary_key AS SELECT ts, current, voltage FROM view_us.readings",
           "CREATE TOPIC view_second_time AS SELECT seen, current FROM view_us.readings",
           "CREATE TOPIC view_no_time AS SELECT current, voltage FROM view_us.readings",
           "CREATE TOPIC view_database AS DATABASE view_us",
           "CREATE DATABASE view_fast PRECISION 'us'",
           "CREATE TABLE view_fast.counts (ts TIMESTAMP, count BIGINT)",
           "CREATE TOPIC view_fast_counts AS SELECT ts, count FROM view_fast.counts",
           "CREATE STABLE view_fast.probes (ts TIMESTAMP, level INT) TAGS (probe INT)",
           "CREATE TOPIC view_probes AS SELECT ts, level, probe FROM view_fast.probes",
       }) {
    std::string error;
    QVERIFY2(standin::runSql(sql, &error), error.c_str());
  }
  m_inserters.push_back(std::make_unique<Inserter>(reading, std::chrono::milliseconds(50)));
  m_inserters.push_back(std::make_unique<Inserter>(fastRows, std::chrono::milliseconds(50)));
  m_inserters.push_back(std::make_unique<Inserter>(probeRows, std::chrono::milliseconds(50)));
}

void TestQuorvelView::cleanupTestCase() { m_inserters.clear(); }

void TestQuorvelView::usageErrorsGiveStatus2AndAHint_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QString>("password");
  QTest::addColumn<QString>("says");
  const QString password = QString::fromStdString(standin::rootPassword());
  QTest::newRow("unknown-option") << QStringList{"--bogus", "meters"} << password << "Unknown option 'bogus'";
  QTest::newRow("bad-port") << QStringList{"--port", "70000", "meters"} << password << "--port takes a number";
  QTest::newRow("bad-keep") << QStringList{"--keep", "0", "meters"} << password << "--keep takes a number from 1";
  QTest::newRow("demo-and-topic") << QStringList{"--demo", "meters"} << password << "--demo watches its own topic";
  QTest::newRow("after-alone") << QStringList{"--after", "1", "--demo"} << password << "--after goes with --screenshot";
  for (const char *seconds : {"-1", "nan", "inf", "2147484"})
    QTest::newRow(qPrintable(QStringLiteral("after-%1").arg(seconds)))
        << QStringList{"--screenshot", "x.png", "--after", seconds, "--demo"} << password
        << "--after takes a number of seconds from 0 to 2147483";
  QTest::newRow("picture-needs-topics") << QStringList{"--screenshot", "x.png"} << password
                                        << "--screenshot needs the topics";
  QTest::newRow("empty-series-tag") << QStringList{"--series-by", " ", "meters"} << password
                                    << "--series-by takes a tag's name";
  QTest::newRow("empty-columns") << QStringList{"--columns", ",", "meters"} << password
                                 << "--columns takes a comma-separated list of names";
  QTest::newRow("no-password") << QStringList{"meters"} << QString() << "no password";
}

void TestQuorvelView::usageErrorsGiveStatus2AndAHint() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, password);
  QFETCH(QString, says);
  const Run result = view(arguments, QString(), password);
  QCOMPARE(result.status, 2);
  QVERIFY2(result.err.contains(says), qPrintable(result.err));
  QVERIFY2(result.err.contains("Try 'quorvel-view --help'"), qPrintable(result.err));
  QVERIFY(result.out.isEmpty());
}

void TestQuorvelView::aMissingTopicIsAnErrorWithStatus1() {
  const Run result = view({"meters"}, m_dataFile);
  QCOMPARE(result.status, 1);
  QVERIFY2(result.err.contains("topic meters does not exist on the server"), qPrintable(result.err));
}

void TestQuorvelView::theDemoPictured_data() {
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<int>("keep");
  QTest::addColumn<QString>("password");
  const QString root = QString::fromStdString(standin::rootPassword());
  QTest::newRow("keeps-1000") << QStringList{} << 1000 << root;
  QTest::newRow("keeps-latest-5") << QStringList{"--keep", "5"} << 5 << root;
  // The embedded server's root password, as scripts/demo gives it.
  QTest::newRow("without-a-password") << QStringList{} << 1000 << QString();
}

// The picture is taken a second after the first rows are shown: the table
// holds the latest rows received, the time column first; the chart a line
// per device for each of the demo's three measurements (its tags are not
// plotted), a point per row on each, with axes labelled in their columns'
// kinds; and the picture is no blank window.
void TestQuorvelView::theDemoPictured() {
  QFETCH(QStringList, options);
  QFETCH(int, keep);
  QFETCH(QString, password);
  const QString picture = m_directory.filePath(QStringLiteral("demo-%1.png").arg(QTest::currentDataTag()));
  const Run result = view(QStringList{"--demo", "--screenshot", picture, "--after", "1"} + options, QString(), password);
  QVERIFY2(result.status == 0, qPrintable(result.err));
  const int received = result.number("rows received");
  QVERIFY2(received > 0, qPrintable(result.out));
  QCOMPARE(result.number("rows shown"), std::min(received, keep));
  QCOMPARE(result.number("points"), 3 * result.number("rows shown"));
  // A table column where the messages name their tables (a SELECT topic's
  // need not).
  QStringList columns = listOf(result.value("columns"));
  const bool named = columns.removeAll("table") == 1;
  QCOMPARE(columns.join(", "), QStringLiteral("ts, current, voltage, phase, groupid, location"));
  if (named) QCOMPARE(listOf(result.value("columns")).indexOf("table"), 1);
  QCOMPARE(result.value("time"), QStringLiteral("ts"));
  QCOMPARE(result.value("plotted"), QStringLiteral("current, voltage, phase"));

  // One series per device: by its table where the messages name it, else by
  // its location, the tag that tells the demo's devices apart.
  const QStringList series = listOf(result.value("series"));
  const QRegularExpression device(named ? R"(^d100[123]$)" : R"(^California\.(SanFrancisco|LosAngeles|SanDiego)$)");
  QCOMPARE(series.size(), 3);
  QCOMPARE(QSet<QString>(series.begin(), series.end()).size(), 3);
  for (const QString &name : series) QVERIFY2(device.match(name).hasMatch(), qPrintable(name));

  // voltage is an INT: its labels are whole numbers; no two ticks read the
  // same.
  const QStringList voltage = listOf(result.value("axis voltage"));
  QVERIFY2(voltage.size() >= 2, qPrintable(result.out));
  for (const QString &label : voltage)
    QVERIFY2(QRegularExpression(R"(^\d+$)").match(label).hasMatch(), qPrintable(result.value("axis voltage")));
  QCOMPARE(QSet<QString>(voltage.begin(), voltage.end()).size(), voltage.size());
  const QStringList times = listOf(result.value("time labels"));
  QCOMPARE(QSet<QString>(times.begin(), times.end()).size(), times.size());

  QImage image;
  QVERIFY2(image.load(picture), qPrintable(picture));
  QCOMPARE(image.size(), QSize(1000, 700));
  const int colours = coloursOf(image);
  QVERIFY2(colours > 50, qPrintable(QStringLiteral("%1 colours").arg(colours)));
}

void TestQuorvelView::theChartPlotsWhatIsChosen_data() {
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<QString>("plotted");
  QTest::addColumn<QString>("series");  // a pattern each series matches
  QTest::newRow("a-tag-chosen") << QStringList{"--columns", "groupid,voltage"} << "voltage, groupid"
                                << R"(^(d100[123]|California\.\w+)$)";
  QTest::newRow("one-column") << QStringList{"--columns", "current"} << "current" << R"(^(d100[123]|California\.\w+)$)";
  QTest::newRow("lines-by-a-tag") << QStringList{"--series-by", "location"} << "current, voltage, phase"
                                  << R"(^California\.(SanFrancisco|LosAngeles|SanDiego)$)";
  // groupid is shared by two of the three devices.
  QTest::newRow("lines-by-a-shared-tag") << QStringList{"--series-by", "groupid"} << "current, voltage, phase"
                                         << R"(^[23]$)";
}

// --columns plots the columns named, tags too; --series-by tells the lines
// apart by a tag's values, even where the messages name their tables.
void TestQuorvelView::theChartPlotsWhatIsChosen() {
  QFETCH(QStringList, options);
  QFETCH(QString, plotted);
  QFETCH(QString, series);
  const QString picture = m_directory.filePath(QStringLiteral("chosen-%1.png").arg(QTest::currentDataTag()));
  const Run result = view(QStringList{"--demo", "--screenshot", picture, "--after", "1"} + options);
  QVERIFY2(result.status == 0, qPrintable(result.err));
  QCOMPARE(result.value("plotted"), plotted);
  QCOMPARE(result.number("points"), int(listOf(plotted).size()) * result.number("rows shown"));
  const QStringList names = listOf(result.value("series"));
  QVERIFY2(!names.isEmpty(), qPrintable(result.out));
  for (const QString &name : names) QVERIFY2(QRegularExpression(series).match(name).hasMatch(), qPrintable(name));
}

// At 10,000 rows a second the 1000 rows kept span a tenth of a second: the
// time labels read to the millisecond, and no two read the same; the
// BIGINT count in the millions is labelled in whole numbers.
void TestQuorvelView::ticksStayDistinctAtTenThousandRowsASecond() {
  const QString picture = m_directory.filePath(QStringLiteral("fast.png"));
  const Run result = view({"--screenshot", picture, "--after", "1", "view_fast_counts"}, m_dataFile);
  QVERIFY2(result.status == 0, qPrintable(result.err));
  QCOMPARE(result.number("rows shown"), 1000);
  const QStringList times = listOf(result.value("time labels"));
  QVERIFY2(times.size() >= 2, qPrintable(result.out));
  QCOMPARE(QSet<QString>(times.begin(), times.end()).size(), times.size());
  for (const QString &label : times)
    QVERIFY2(QRegularExpression(R"(^\d\d:\d\d:\d\d\.\d{3}$)").match(label).hasMatch(), qPrintable(label));
  const QStringList counts = listOf(result.value("axis count"));
  QVERIFY2(counts.size() >= 2, qPrintable(result.out));
  QCOMPARE(QSet<QString>(counts.begin(), counts.end()).size(), counts.size());
  for (const QString &label : counts)
    QVERIFY2(QRegularExpression(R"(^95400\d\d$)").match(label).hasMatch(), qPrintable(result.value("axis count")));
}

// Thirty probes make thirty series: 24 are drawn, the rows of the others
// are in the table only, and standard error says so. (Every statement
// writes a row of each probe, so the first rows shown and the ones after
// them hold every probe.)
void TestQuorvelView::theChartDrawsBoundedSeries() {
  const QString picture = m_directory.filePath(QStringLiteral("probes.png"));
  const Run result = view({"--screenshot", picture, "--after", "1", "view_probes"}, m_dataFile);
  QVERIFY2(result.status == 0, qPrintable(result.err));
  QCOMPARE(listOf(result.value("series")).size(), 24);
  QCOMPARE(result.value("plotted"), QStringLiteral("level"));
  QVERIFY2(result.err.contains("quorvel-view: more than 24 series"), qPrintable(result.err));
  QVERIFY(result.number("points") < result.number("rows shown"));
}

void TestQuorvelView::aRowsTimeComesFromItsTopicsTable_data() {
  QTest::addColumn<QStringList>("topics");
  QTest::addColumn<QString>("columns");
  QTest::addColumn<QString>("time");
  QTest::addColumn<int>("fractionDigits");  // of the newest row's time: microseconds, or arrival's milliseconds
  QTest::addColumn<int>("pointsPerRow");
  QTest::addColumn<bool>("named");  // whether the messages must name their tables
  QTest::newRow("primary-key") << QStringList{"view_primary_key"} << "current, ts, voltage" << "ts" << 6 << 2 << false;
  QTest::newRow("second-timestamp") << QStringList{"view_second_time"} << "current, seen" << "seen" << 6 << 1
                                    << false;
  QTest::newRow("no-timestamp") << QStringList{"view_no_time"} << "current, voltage" << "arrival" << 3 << 2 << false;
  // Every column; seen is a TIMESTAMP too, and so not charted. A database
  // topic's messages always name their tables.
  QTest::newRow("whole-database") << QStringList{"view_database"} << "current, note, seen, ts, voltage" << "ts" << 6
                                  << 2 << true;
  QTest::newRow("two-topics") << QStringList{"view_primary_key", "view_no_time"} << "current, topic, ts, voltage"
                              << "view_no_time: arrival, view_primary_key: ts" << -1 << 2 << false;
}

void TestQuorvelView::aRowsTimeComesFromItsTopicsTable() {
  QFETCH(QStringList, topics);
  QFETCH(QString, columns);
  QFETCH(QString, time);
  QFETCH(int, fractionDigits);
  QFETCH(int, pointsPerRow);
  QFETCH(bool, named);
  const QString picture = m_directory.filePath(QStringLiteral("time-%1.png").arg(QTest::currentDataTag()));
  // Every row received stays shown: the oldest generation reads each topic
  // from its start.
  const Run result = view(QStringList{"--screenshot", picture, "--after", "0.5", "--keep", "100000"} + topics, m_dataFile);
  QVERIFY2(result.status == 0, qPrintable(result.err));
  QCOMPARE(result.value("time"), time);
  QStringList shown = listOf(result.value("columns"));
  // The row's time first, where it comes from a column.
  if (!time.contains("arrival")) QCOMPARE(shown.value(0), time);
  const bool hasTable = shown.removeAll("table") == 1;
  if (named) QVERIFY2(hasTable, qPrintable(result.value("columns")));
  shown.sort();
  QCOMPARE(shown.join(", "), columns);
  QCOMPARE(result.number("rows shown"), result.number("rows received"));
  QCOMPARE(result.number("points"), pointsPerRow * result.number("rows shown"));
  if (fractionDigits < 0) return;
  // The newest time, read in the database's unit: today, not a date that
  // microseconds taken for milliseconds would give.
  const QString latest = result.value("latest time");
  const QRegularExpressionMatch match =
      QRegularExpression(QStringLiteral(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})(\d*)$)")).match(latest);
  QVERIFY2(match.hasMatch(), qPrintable(latest));
  QCOMPARE(3 + match.captured(2).size(), fractionDigits);
  const QDateTime when = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
  QVERIFY2(qAbs(when.secsTo(QDateTime::currentDateTime())) < 24 * 3600, qPrintable(latest));
}

void TestQuorvelView::aCellShowsWhatItsRowHolds_data() {
  QTest::addColumn<QString>("text");  // the row's JSON text, with a member "c"
  QTest::addColumn<QString>("shown");  // what the table shows of "c"
  QTest::newRow("integer") << R"({"c":-128})" << "-128";
  QTest::newRow("bool") << R"({"c":true})" << "true";
  QTest::newRow("null") << R"({"c":null})" << "NULL";
  QTest::newRow("string") << R"({"c":"\\x01AB"})" << R"(\x01AB)";
  // A JSON tag's value: its text, so that devices told apart by it stay apart.
  QTest::newRow("json-object") << R"({"c":{"site":"north","floor":3}})" << R"({"floor":3,"site":"north"})";
  QTest::newRow("json-array") << R"({"c":[1,"a",null]})" << R"([1,"a",null])";
  QTest::newRow("json-empty-object") << R"({"c":{}})" << "{}";
  // An integer beyond what Qt's JSON classes hold whole (a UBIGINT above
  // 2^63) keeps the digits the row wrote; a member of the same name inside
  // a JSON tag's value is not the column.
  QTest::newRow("ubigint-max") << R"({"c":18446744073709551615})" << "18446744073709551615";
  QTest::newRow("ubigint-after-a-tag-with-its-name")
      << R"({"a":{"c":1,"s":"\",\"c\":2"},"b":["c",{"c":3}],"c":9223372036854775808})" << "9223372036854775808";
  QTest::newRow("int64-min") << R"({"c":-9223372036854775808})" << "-9223372036854775808";
}

void TestQuorvelView::aCellShowsWhatItsRowHolds() {
  QFETCH(QString, text);
  QFETCH(QString, shown);
  auto schema = std::make_shared<TopicSchema>();
  schema->tags = QStringList{"c"};
  schema->integerColumns = QSet<QString>{"c"};
  bool parsed = false;
  const ViewRow row = ViewRow::from("t", "", text.toStdString(), schema, 0, &parsed);
  QVERIFY(parsed);
  QCOMPARE(row.text("c"), shown);
  // A row told apart by its tags alone (no table named) by that text too.
  QCOMPARE(SeriesRule{}.seriesOf(row), shown);
}

void TestQuorvelView::theManualPageRendersWithoutWarnings() {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("MANWIDTH", "80");
  environment.insert("LC_ALL", "C.UTF-8");
  // groff's warnings go to standard error; man's status stays 0.
  const Run result = run(QStringLiteral("man"), {"--warnings", "-l", QStringLiteral(QUORVEL_VIEW_MANUAL)}, environment);
  QVERIFY2(result.status == 0, qPrintable(result.err));
  QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
  QVERIFY2(result.out.startsWith("QUORVEL-VIEW(1)"), qPrintable(result.out));
  QVERIFY2(result.out.contains("EXIT STATUS"), qPrintable(result.out));
}

// Every option that --help lists has an entry of its own in the manual
// page: the tag of a .TP paragraph names it.
void TestQuorvelView::theManualPageNamesEveryOption() {
  const Run help = view({"--help"});
  QCOMPARE(help.status, 0);
  QFile manual(QStringLiteral(QUORVEL_VIEW_MANUAL));
  QVERIFY(manual.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(manual.readAll()).split('\n');
  QString tags;
  for (int i = 0; i + 1 < lines.size(); ++i)
    if (lines[i] == ".TP") tags += lines[i + 1] + '\n';
  const QRegularExpression option(QStringLiteral(R"(^\s+(?:-\w, )?--([\w-]+))"), QRegularExpression::MultilineOption);
  int options = 0;
  for (auto match = option.globalMatch(help.out); match.hasNext(); ++options) {
    const QString name = match.next().captured(1);
    const QRegularExpression tag("\\\\-\\\\-" + QString(name).replace('-', "\\\\-") + "(?![\\w\\\\])");
    QVERIFY2(tags.contains(tag), qPrintable(name));
  }
  QVERIFY2(options >= 10, qPrintable(help.out));
}

QTEST_GUILESS_MAIN(TestQuorvelView)
#include "tst_quorvel_view.moc"
