// quorvel-view run as a user runs it, on Qt's offscreen platform: the
// picture of its demo and what the window showed, where a row's time comes
// from for topics of several kinds, its usage errors, and its manual page.
#include "taos_standin.h"

#include <QtTest>

#include <QImage>

#include <atomic>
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

// Inserts a row a twentieth of a second into a table of a microsecond
// database, from a thread of its own, until it is destroyed: ts and seen
// (both TIMESTAMP) a millisecond apart, with their microseconds.
class ReadingInserter {
 public:
  explicit ReadingInserter(QString table)
      : m_thread([this, table = std::move(table)] {
          for (int n = 0; m_running; ++n) {
            const qint64 now = QDateTime::currentMSecsSinceEpoch() * 1000 + 123;
            const QString sql = QStringLiteral("INSERT INTO %1 VALUES (%2, %3, %4, %5, 'n%6')")
                                    .arg(table)
                                    .arg(now)
                                    .arg(now - 1000)
                                    .arg(10 + n % 7)
                                    .arg(220 + n % 5)
                                    .arg(n);
            std::string error;
            if (!standin::runSql(sql.toStdString(), &error)) qWarning("insert failed: %s", error.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~ReadingInserter() {
    m_running = false;
    m_thread.join();
  }

 private:
  std::atomic<bool> m_running{true};
  std::thread m_thread;
};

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
  void aRowsTimeComesFromItsTopicsTable_data();
  void aRowsTimeComesFromItsTopicsTable();
  void theManualPageRendersWithoutWarnings();
  void theManualPageNamesEveryOption();

 private:
  QTemporaryDir m_directory;
  QString m_dataFile;
  std::unique_ptr<ReadingInserter> m_inserter;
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
       }) {
    std::string error;
    QVERIFY2(standin::runSql(sql, &error), error.c_str());
  }
  m_inserter = std::make_unique<ReadingInserter>("view_us.readings");
}

void TestQuorvelView::cleanupTestCase() { m_inserter.reset(); }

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
  QTest::newRow("picture-needs-topics") << QStringList{"--screenshot", "x.png"} << password
                                        << "--screenshot needs the topics";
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
  QTest::newRow("keeps-1000") << QStringList{} << 1000;
  QTest::newRow("keeps-latest-5") << QStringList{"--keep", "5"} << 5;
}

// The picture is taken a second after the first rows are shown: the table
// holds the latest rows received, the chart a point per row for each of
// the demo's four numeric columns, and the picture is no blank window.
void TestQuorvelView::theDemoPictured() {
  QFETCH(QStringList, options);
  QFETCH(int, keep);
  const QString picture = m_directory.filePath(QStringLiteral("demo-%1.png").arg(QTest::currentDataTag()));
  const Run result = view(QStringList{"--demo", "--screenshot", picture, "--after", "1"} + options);
  QVERIFY2(result.status == 0, qPrintable(result.err));
  const int received = result.number("rows received");
  QVERIFY2(received > 0, qPrintable(result.out));
  QCOMPARE(result.number("rows shown"), std::min(received, keep));
  QCOMPARE(result.number("points"), 4 * result.number("rows shown"));
  QCOMPARE(result.value("columns"), QStringLiteral("current, groupid, location, phase, ts, voltage"));
  QCOMPARE(result.value("time"), QStringLiteral("ts"));

  QImage image;
  QVERIFY2(image.load(picture), qPrintable(picture));
  QCOMPARE(image.size(), QSize(1000, 700));
  const int colours = coloursOf(image);
  QVERIFY2(colours > 50, qPrintable(QStringLiteral("%1 colours").arg(colours)));
}

void TestQuorvelView::aRowsTimeComesFromItsTopicsTable_data() {
  QTest::addColumn<QStringList>("topics");
  QTest::addColumn<QString>("columns");
  QTest::addColumn<QString>("time");
  QTest::addColumn<int>("fractionDigits");  // of the newest row's time: microseconds, or arrival's milliseconds
  QTest::addColumn<int>("pointsPerRow");
  QTest::newRow("primary-key") << QStringList{"view_primary_key"} << "current, ts, voltage" << "ts" << 6 << 2;
  QTest::newRow("second-timestamp") << QStringList{"view_second_time"} << "current, seen" << "seen" << 6 << 1;
  QTest::newRow("no-timestamp") << QStringList{"view_no_time"} << "current, voltage" << "arrival" << 3 << 2;
  // Every column; seen is a TIMESTAMP too, and so not charted.
  QTest::newRow("whole-database") << QStringList{"view_database"} << "current, note, seen, ts, voltage" << "ts" << 6
                                  << 2;
  QTest::newRow("two-topics") << QStringList{"view_primary_key", "view_no_time"} << "current, ts, voltage"
                              << "view_no_time: arrival, view_primary_key: ts" << -1 << 2;
}

void TestQuorvelView::aRowsTimeComesFromItsTopicsTable() {
  QFETCH(QStringList, topics);
  QFETCH(QString, columns);
  QFETCH(QString, time);
  QFETCH(int, fractionDigits);
  QFETCH(int, pointsPerRow);
  const QString picture = m_directory.filePath(QStringLiteral("time-%1.png").arg(QTest::currentDataTag()));
  // Every row received stays shown: the oldest generation reads each topic
  // from its start.
  const Run result = view(QStringList{"--screenshot", picture, "--after", "0.5", "--keep", "100000"} + topics, m_dataFile);
  QVERIFY2(result.status == 0, qPrintable(result.err));
  QCOMPARE(result.value("time"), time);
  QStringList shown = result.value("columns").split(", ");
  shown.sort();  // with two topics, in the order their first rows came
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
