// quorvel-sub run as a user runs it: its options, its exit statuses, its
// output forms, where it starts reading a topic, a group it is given, its
// end by a signal, and its manual page.
#include "GenerationRows.h"
#include "taos_standin.h"

#include <QtTest>

#include <csignal>

namespace {

// The pre-filled topic, over the super table power.meters (the client
// flow program's).
constexpr const char *kTopic = "topic_meters";
constexpr int kDevices = 4;
constexpr int kInsertedRows = 8;

struct Run {
  int status = -1;
  QString out;
  QString err;
};

QString rootPassword() { return QString::fromStdString(standin::rootPassword()); }

// The tool's environment: the password, and the data file of the server it
// shares with the test's other runs (none: a server of its own).
QProcessEnvironment environmentWith(const QString &password, const QString &dataFile = QString()) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QUORVEL_PASSWORD", password);
  if (!dataFile.isEmpty()) environment.insert("QUORVEL_STANDIN_DATA_FILE", dataFile);
  return environment;
}

Run finish(QProcess &tool) {
  Run result;
  if (!tool.waitForFinished(60000)) {
    tool.kill();
    tool.waitForFinished(5000);
    result.err = QString::fromUtf8(tool.readAllStandardError());
    return result;
  }
  result.status = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
  result.out = QString::fromUtf8(tool.readAllStandardOutput());
  result.err = QString::fromUtf8(tool.readAllStandardError());
  return result;
}

Run run(const QStringList &arguments, const QString &password = rootPassword(), const QString &dataFile = QString()) {
  QProcess tool;
  tool.setProcessEnvironment(environmentWith(password, dataFile));
  tool.start(QStringLiteral(QUORVEL_SUB_PATH), arguments);
  return finish(tool);
}

// The -J envelopes of a run, a line each.
QVector<QJsonObject> envelopesOf(const QString &out) {
  QVector<QJsonObject> envelopes;
  for (const QString &line : out.split('\n', Qt::SkipEmptyParts))
    envelopes << QJsonDocument::fromJson(line.toUtf8()).object();
  return envelopes;
}

// Where each envelope's row was kept: its vgroup and offset.
using Place = QPair<int, qint64>;
QSet<Place> placesOf(const QVector<QJsonObject> &envelopes) {
  QSet<Place> places;
  for (const QJsonObject &envelope : envelopes)
    places.insert({envelope["vgroup"].toInt(), qint64(envelope["offset"].toDouble())});
  return places;
}

// Starts the tool with `ignored` (a signal's name without "SIG", or none)
// ignored from the start, as a shell's `trap '' INT` or nohup leaves it.
void startIgnoring(QProcess &tool, const QString &ignored, const QStringList &arguments) {
  tool.setProcessEnvironment(environmentWith(rootPassword()));
  if (ignored.isEmpty()) {
    tool.start(QStringLiteral(QUORVEL_SUB_PATH), arguments);
    return;
  }
  tool.start("sh", QStringList{"-c", "trap '' " + ignored + "; exec \"$0\" \"$@\"", QStringLiteral(QUORVEL_SUB_PATH)} +
                       arguments);
}

// The demo's rows reach standard output: the tool has set its signals up.
bool waitForTwoRows(QProcess &tool) {
  QByteArray out;
  QElapsedTimer waited;
  waited.start();
  while (out.count('\n') < 2 && waited.elapsed() < 20000 && tool.state() != QProcess::NotRunning) {
    tool.waitForReadyRead(100);
    out += tool.readAllStandardOutput();
  }
  return out.count('\n') >= 2;
}

// The signals that a process ignores and catches, as Linux tells them in
// /proc/PID/status ("SigIgn:" and "SigCgt:", bit N-1 for signal N).
struct SignalHandling {
  quint64 ignored = 0;
  quint64 caught = 0;
  static bool has(quint64 mask, int signal) { return (mask >> (signal - 1)) & 1; }
};

SignalHandling signalHandlingOf(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  SignalHandling handling;
  if (!status.open(QIODevice::ReadOnly)) return handling;
  for (const QByteArray &line : status.readAll().split('\n')) {
    if (line.startsWith("SigIgn:")) handling.ignored = line.mid(7).trimmed().toULongLong(nullptr, 16);
    if (line.startsWith("SigCgt:")) handling.caught = line.mid(7).trimmed().toULongLong(nullptr, 16);
  }
  return handling;
}

// The manual page as `man` shows it in a terminal of 80 columns, in plain
// ASCII; `warnings` gets what groff and man say about it.
QString renderedManual(QString *warnings = nullptr) {
  QProcess man;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("MANWIDTH", "80");
  environment.insert("LC_ALL", "C");
  environment.insert("MAN_KEEP_FORMATTING", "");
  man.setProcessEnvironment(environment);
  man.start("man", {"--warnings", "-l", QStringLiteral(QUORVEL_SUB_MANUAL)});
  if (!man.waitForFinished(30000) || man.exitStatus() != QProcess::NormalExit || man.exitCode() != 0) {
    if (warnings) *warnings = "man did not render the page: " + man.errorString() + man.readAllStandardError();
    return QString();
  }
  if (warnings) *warnings = QString::fromUtf8(man.readAllStandardError());
  return QString::fromUtf8(man.readAllStandardOutput());
}

// Runs the client flow program on a data file: "create", or "sql" with a
// statement.
bool runFlow(const QString &dataFile, const QStringList &arguments) {
  QProcess flow;
  flow.setProcessEnvironment(environmentWith(rootPassword(), dataFile));
  flow.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  flow.start(QStringLiteral(QUORVEL_CLIENT_FLOW), arguments);
  return finish(flow).status == 0;
}

// One statement that writes rows first..last-1 of power.meters, row n into
// device n % 4 + 1 (each device a child table in its vgroup) at time
// 1700000000000 + n seconds, so that its time tells the row.
QString numberedInsert(int first, int last) {
  QString sql = "INSERT INTO";
  for (int device = 1; device <= kDevices; ++device) {
    QString values;
    for (int n = first; n < last; ++n)
      if (n % kDevices + 1 == device)
        values += QStringLiteral(" (%1, 10.5, %2, 0.25)").arg(1700000000000 + n * 1000LL).arg(n);
    if (!values.isEmpty())
      sql += QStringLiteral(" power.d%1 USING power.meters TAGS (%2, 'California.Place%1') VALUES")
                 .arg(device)
                 .arg(device % 2 + 1) +
             values;
  }
  return sql;
}

// A tool run that the test reads as it goes: its output lines and what it
// says on standard error so far.
struct LiveRun {
  QProcess tool;
  QStringList lines;
  QString err;

  void take() {
    tool.waitForReadyRead(100);
    m_pending += QString::fromUtf8(tool.readAllStandardOutput());
    const int last = m_pending.lastIndexOf('\n');
    if (last >= 0) {
      lines += m_pending.left(last).split('\n', Qt::SkipEmptyParts);
      m_pending = m_pending.mid(last + 1);
    }
    err += QString::fromUtf8(tool.readAllStandardError());
  }
  // Reads until `done` holds or the tool ends; false at the timeout.
  template <typename Done>
  bool readUntil(Done done, int timeoutMs = 30000) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < timeoutMs && tool.state() != QProcess::NotRunning) take();
    take();
    return done();
  }

 private:
  QString m_pending;
};

// The row numbers of -J envelopes, by their time.
QVector<int> rowNumbersOf(const QStringList &lines) {
  QVector<int> numbers;
  for (const QString &line : lines) {
    const qint64 time = qint64(QJsonDocument::fromJson(line.toUtf8()).object()["row"].toObject()["ts"].toDouble());
    numbers << int((time - 1700000000000) / 1000);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

QVector<int> numbersFrom(int first, int last) {
  QVector<int> numbers;
  for (int n = first; n < last; ++n) numbers << n;
  return numbers;
}

}  // namespace

class TestQuorvelSub : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void usageErrorsGiveStatus2AndAHint_data();
  void usageErrorsGiveStatus2AndAHint();
  void failuresGiveStatus1_data();
  void failuresGiveStatus1();
  void versionIsTheProjects();
  void rowsInTheChosenForm_data();
  void rowsInTheChosenForm();
  void envelopesTellWhereEachRowCameFrom();
  void startsWhereOffsetSays_data();
  void startsWhereOffsetSays();
  void startsSoManyOffsetsBeforeTheEnd_data();
  void startsSoManyOffsetsBeforeTheEnd();
  void listsTopicsWithTheirVgroups_data();
  void listsTopicsWithTheirVgroups();
  void theDemoLogsInToItsEmbeddedServer_data();
  void theDemoLogsInToItsEmbeddedServer();
  void aNamedGroupResumesAfterItsCommits();
  void everyRowOnceAfterTheServerDropsTheConsumer_data();
  void everyRowOnceAfterTheServerDropsTheConsumer();
  void signalsEndWithASummary_data();
  void signalsEndWithASummary();
  void anIgnoredSignalStaysIgnored_data();
  void anIgnoredSignalStaysIgnored();
  void manualRendersWithoutWarnings();
  void manualCoversEveryOption();

 private:
  // What is wrong with the dump of the pre-filled topic that the tests
  // compare with (empty: nothing).
  QString heldProblem() const;

  // One server for the tests that read a pre-filled topic: topic_meters
  // with a row of one of four devices in each message.
  QTemporaryDir m_server;
  QString m_dataFile;
  QString m_longPassword;  // a file whose first line is longer than any password
  QVector<qint64> m_inserted;  // the times of the inserted rows
  // The topic dumped with -o beginning -e -J, and when that ran.
  Run m_held;
  qint64 m_heldFrom = 0;
  qint64 m_heldUntil = 0;
};

void TestQuorvelSub::initTestCase() {
  QVERIFY(m_server.isValid());
  m_dataFile = m_server.filePath("server.db");
  m_longPassword = m_server.filePath("long-password");
  QFile longPassword(m_longPassword);
  QVERIFY(longPassword.open(QIODevice::WriteOnly));
  longPassword.write(QByteArray(4097, 'p') + "\n");
  longPassword.close();
  // Each insert its own statement, so each row its own message, in the
  // vgroup of its device (child table d1 to d4).
  QStringList steps{"create"};
  for (int i = 0; i < kInsertedRows; ++i) {
    const int device = i % kDevices + 1;
    const qint64 time = 1700000000000 + i * 1000;
    steps << QStringLiteral("INSERT INTO power.d%1 USING power.meters TAGS (%2, 'California.Place%1') VALUES "
                            "(%3, 10.5, 220, 0.25)")
                 .arg(device)
                 .arg(device % 2 + 1)
                 .arg(time);
    m_inserted << time;
  }
  for (const QString &step : steps) {
    QProcess flow;
    flow.setProcessEnvironment(environmentWith(rootPassword(), m_dataFile));
    flow.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    flow.start(QStringLiteral(QUORVEL_CLIENT_FLOW), step == "create" ? QStringList{step} : QStringList{"sql", step});
    QVERIFY2(finish(flow).status == 0, qPrintable(step));
  }
  m_heldFrom = QDateTime::currentMSecsSinceEpoch();
  m_held = run({"-o", "beginning", "-e", "-J", kTopic}, rootPassword(), m_dataFile);
  m_heldUntil = QDateTime::currentMSecsSinceEpoch();
}

QString TestQuorvelSub::heldProblem() const {
  if (m_held.status != 0) return "-o beginning -e failed: " + m_held.err;
  const QVector<QJsonObject> envelopes = envelopesOf(m_held.out);
  QVector<qint64> times;
  for (const QJsonObject &envelope : envelopes) times << qint64(envelope["row"].toObject()["ts"].toDouble());
  QVector<qint64> inserted = m_inserted;
  std::sort(times.begin(), times.end());
  std::sort(inserted.begin(), inserted.end());
  if (times != inserted)
    return QStringLiteral("-o beginning -e printed %1 rows, not the %2 inserted:\n%3")
        .arg(times.size())
        .arg(inserted.size())
        .arg(m_held.out + m_held.err);
  // Each row its own message: no two share a place. (Offsets are versions
  // of the vgroup's log, which other writes move on too: they need not
  // run from 0 without a gap.)
  if (placesOf(envelopes).size() != envelopes.size()) return "two rows share a vgroup and offset:\n" + m_held.out;
  return QString();
}

void TestQuorvelSub::usageErrorsGiveStatus2AndAHint_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QString>("password");
  QTest::addColumn<QString>("says");
  const QString password = rootPassword();
  QTest::newRow("unknown-option") << QStringList{"--bogus", "meters"} << password << "Unknown option 'bogus'";
  QTest::newRow("no-topic") << QStringList{} << password << "name at least one topic";
  QTest::newRow("bad-port") << QStringList{"--port", "70000", "meters"} << password << "--port takes a number";
  QTest::newRow("bad-count") << QStringList{"-c", "0", "meters"} << password << "--count takes a positive number";
  // A snapshot more often than every millisecond would be written without
  // pause; a non-finite or huge interval fits no timer.
  for (const char *seconds : {"0", "0.0001", "inf", "nan", "1e10"})
    QTest::newRow(qPrintable(QString("bad-stats-%1").arg(seconds)))
        << QStringList{"--stats", seconds, "meters"} << password << "--stats takes a number of seconds from 0.001 to 86400";
  QTest::newRow("bad-format") << QStringList{"-f", "%x", "meters"} << password
                              << "the format has %x; it knows %t (topic)";
  QTest::newRow("two-forms") << QStringList{"-J", "-f", "%s", "meters"} << password
                             << "-J and --format each choose the form; give one";
  QTest::newRow("no-password") << QStringList{"meters"} << QString() << "no password";
  QTest::newRow("bad-offset") << QStringList{"-o", "oldest", "meters"} << password
                              << "-o takes beginning, end, stored, an offset (a number from 0) or -N (N from 1)";
  QTest::newRow("none-before-the-end") << QStringList{"-o", "-0", "meters"} << password
                                       << "-o takes beginning, end, stored, an offset (a number from 0) or -N";
  QTest::newRow("sign-alone") << QStringList{"-o", "-", "meters"} << password
                              << "-o takes beginning, end, stored, an offset (a number from 0) or -N";
  QTest::newRow("list-and-demo") << QStringList{"-L", "--demo"} << password
                                 << "-L lists the topics; it goes without --demo and --module-group";
  QTest::newRow("stored-without-group") << QStringList{"-o", "stored", "meters"} << password
                                        << "-o stored needs a group named with -G";
  QTest::newRow("empty-group") << QStringList{"-G", "", "meters"} << password << "the group name is empty";
  QTest::newRow("group-with-colon") << QStringList{"--group", "a:b", "meters"} << password
                                    << "a group name may not hold ':'";
  QTest::newRow("group-too-long") << QStringList{"-G", QString(193, 'g'), "meters"} << password
                                  << "a group name has at most 192 bytes";
  QTest::newRow("group-and-module-group") << QStringList{"-G", "watchers", "--module-group", "meters"} << password
                                          << "-G and --module-group each choose the group; give one";
  QTest::newRow("offset-and-module-group") << QStringList{"-o", "beginning", "--module-group", "meters"} << password
                                           << "-o needs the tool's own consumer";
}

void TestQuorvelSub::usageErrorsGiveStatus2AndAHint() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, password);
  QFETCH(QString, says);
  const Run result = run(arguments, password);
  QCOMPARE(result.status, 2);
  QVERIFY2(result.err.contains("quorvel-sub: " + says), qPrintable(result.err));
  QVERIFY2(result.err.contains("Try 'quorvel-sub --help'"), qPrintable(result.err));
  QVERIFY(result.out.isEmpty());
}

void TestQuorvelSub::failuresGiveStatus1_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QString>("password");
  QTest::addColumn<QString>("says");
  const QString password = rootPassword();
  QTest::newRow("missing-topic") << QStringList{"meters"} << password << "topic meters does not exist on the server";
  QTest::newRow("missing-topic-listed") << QStringList{"-L", "meters"} << password
                                        << "topic meters does not exist on the server";
  QTest::newRow("missing-password-file") << QStringList{"--password-file", "/nonexistent/password", "meters"} << password
                                         << "cannot read the password file /nonexistent/password";
  // A device that never ends is read no further than a password can be.
  QTest::newRow("endless-password-file")
      << QStringList{"--password-file", "/dev/zero", "meters"} << password
      << "the password file /dev/zero holds no password of at most 4096 bytes";
  QTest::newRow("over-long-password-file")
      << QStringList{"--password-file", m_longPassword, "meters"} << password
      << "the password file " + m_longPassword + " holds no password of at most 4096 bytes";
  QTest::newRow("over-long-password-variable") << QStringList{"meters"} << QString(4097, 'p')
                                               << "QUORVEL_PASSWORD holds more than 4096 bytes";
  // A failed login names the port that was tried: the library's default for
  // none, else the one given.
  QTest::newRow("wrong-password") << QStringList{"meters"} << "wrong"
                                  << "cannot connect to localhost:6030 as root: Authentication failure";
  QTest::newRow("wrong-password-listing") << QStringList{"-L"} << "wrong"
                                          << "cannot connect to localhost:6030 as root: Authentication failure";
  QTest::newRow("port-given") << QStringList{"--port", "6031", "meters"} << password
                              << "cannot connect to localhost:6031 as root: Unable to establish connection";
  QTest::newRow("unknown-user") << QStringList{"-u", "nobody", "meters"} << password
                                << "cannot connect to localhost:6030 as nobody: Invalid user";
}

// What a command line cannot show is wrong: status 1, and no usage hint.
void TestQuorvelSub::failuresGiveStatus1() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, password);
  QFETCH(QString, says);
  const Run result = run(arguments, password);
  QCOMPARE(result.status, 1);
  QVERIFY2(result.err.contains("quorvel-sub: " + says), qPrintable(result.err));
  QVERIFY2(!result.err.contains("--help"), qPrintable(result.err));
  QVERIFY(result.out.isEmpty());
}

void TestQuorvelSub::versionIsTheProjects() {
  const Run result = run({"--version"});
  QCOMPARE(result.status, 0);
  QCOMPARE(result.out, QStringLiteral("quorvel-sub " QUORVEL_SUB_VERSION "\n"));
  QVERIFY(QRegularExpression(R"(^\d+\.\d+\.\d+$)").match(QStringLiteral(QUORVEL_SUB_VERSION)).hasMatch());
}

void TestQuorvelSub::rowsInTheChosenForm_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QString>("linePattern");
  const QString row = R"(\{"current":[0-9.]+,"groupid":\d+,"location":"[A-Za-z.]+","phase":[0-9.]+,"ts":\d+,"voltage":\d+\})";
  QTest::newRow("topic-tab-row") << QStringList{"--demo", "-c", "3"} << "^quorvel_demo_meters\t" + row + "$";
  QTest::newRow("format") << QStringList{"--demo", "--count", "3", "-f", "%t|%%|%s\\n"}
                          << "^quorvel_demo_meters\\|%\\|" + row + "$";
  QTest::newRow("json-envelope") << QStringList{"--demo", "-c", "3", "-J"}
                                 << R"(^\{"topic":"quorvel_demo_meters","database":"quorvel_demo","vgroup":\d+,)"
                                    R"("offset":\d+,"table":(?:"d100[123]"|null),"received":\d{13},"row":)" +
                                        row + "\\}$";
  QTest::newRow("module-group") << QStringList{"--demo", "-c", "3", "--module-group"}
                                << "^quorvel_demo_meters\t" + row + "$";
  // The module's loops tell the tool nothing of a row's message.
  QTest::newRow("module-group-envelope")
      << QStringList{"--demo", "-c", "3", "--module-group", "-J"}
      << R"(^\{"topic":"quorvel_demo_meters","database":null,"vgroup":null,"offset":null,"table":null,)"
         R"("received":\d{13},"row":)" +
             row + "\\}$";
}

// -c ends the run after that many rows, each in the chosen form.
void TestQuorvelSub::rowsInTheChosenForm() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, linePattern);
  const Run result = run(arguments);
  QVERIFY2(result.status == 0, qPrintable(result.err));
  const QStringList lines = result.out.split('\n', Qt::SkipEmptyParts);
  QCOMPARE(lines.size(), 3);
  const QRegularExpression pattern(linePattern);
  for (const QString &line : lines) QVERIFY2(pattern.match(line).hasMatch(), qPrintable(line));
}

// Each envelope names the topic, the database, the vgroup and offset of
// the row's message, its table (the device whose reading it is) and when
// the tool received it; -o beginning -e printed every row the topic holds.
void TestQuorvelSub::envelopesTellWhereEachRowCameFrom() {
  QVERIFY2(heldProblem().isEmpty(), qPrintable(heldProblem()));
  const QStringList keys{"database", "offset", "received", "row", "table", "topic", "vgroup"};
  for (const QJsonObject &envelope : envelopesOf(m_held.out)) {
    const QByteArray text = QJsonDocument(envelope).toJson(QJsonDocument::Compact);
    QCOMPARE(envelope.keys(), keys);
    QCOMPARE(envelope["topic"].toString(), QString(kTopic));
    QCOMPARE(envelope["database"].toString(), QStringLiteral("power"));
    QVERIFY2(envelope["vgroup"].isDouble() && envelope["offset"].isDouble(), text.constData());
    const QJsonObject row = envelope["row"].toObject();
    // A SELECT topic's messages may carry no table names; a name given is
    // the row's device's.
    if (!envelope["table"].isNull())
      QCOMPARE("California.Place" + envelope["table"].toString().mid(1), row["location"].toString());
    const qint64 received = qint64(envelope["received"].toDouble());
    QVERIFY2(received >= m_heldFrom && received <= m_heldUntil, text.constData());
  }
}

void TestQuorvelSub::startsWhereOffsetSays_data() {
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<qint64>("from");  // the first offset printed in every vgroup; -1: none
  QTest::addColumn<QString>("warning");
  QTest::newRow("beginning") << QStringList{"-o", "beginning"} << qint64(0) << QString();
  QTest::newRow("end") << QStringList{"-o", "end"} << qint64(-1) << QString();
  QTest::newRow("default-is-end") << QStringList{} << qint64(-1) << QString();
  QTest::newRow("offset") << QStringList{"-o", "1"} << qint64(1) << QString();
  QTest::newRow("offset-past-the-end") << QStringList{"-o", "100000"} << qint64(-1)
                                       << "starting at its end instead of offset 100000";
  // A group that has committed nothing starts where "latest" says.
  QTest::newRow("stored-in-a-new-group") << QStringList{"-G", "new-readers", "-o", "stored"} << qint64(-1)
                                         << QString();
}

// With -e, each run prints what the topic holds from where -o says, and
// exits once it has read to the end.
void TestQuorvelSub::startsWhereOffsetSays() {
  QFETCH(QStringList, options);
  QFETCH(qint64, from);
  QFETCH(QString, warning);
  QVERIFY2(heldProblem().isEmpty(), qPrintable(heldProblem()));
  const Run result = run(options + QStringList{"-e", "-J", kTopic}, rootPassword(), m_dataFile);
  QVERIFY2(result.status == 0, qPrintable(result.err));
  // A message's offset is where it begins; a 3.0 library may give the
  // version after it instead, and the move to `from` then skips the
  // message that reads `from` too.
  QSet<Place> expected, expectedAfter;
  if (from >= 0)
    for (const Place &place : placesOf(envelopesOf(m_held.out))) {
      if (place.second >= from) expected.insert(place);
      if (place.second > from) expectedAfter.insert(place);
    }
  QVERIFY2(from < 0 || !expected.isEmpty(), "no vgroup holds more than the offset");
  const QSet<Place> printed = placesOf(envelopesOf(result.out));
  QCOMPARE(envelopesOf(result.out).size(), printed.size());
  const bool oldest = QByteArray(taos_get_client_info()).startsWith("3.0.");
  if (oldest && printed == expectedAfter && from > 0) return;
  QCOMPARE(printed, expected);
  if (!warning.isEmpty()) QVERIFY2(result.err.contains(warning), qPrintable(result.err));
}

void TestQuorvelSub::startsSoManyOffsetsBeforeTheEnd_data() {
  QTest::addColumn<int>("before");
  QTest::addColumn<QString>("warning");
  QTest::newRow("one") << 1 << QString();
  QTest::newRow("two") << 2 << QString();
  QTest::newRow("more-than-kept") << 100 << "keeps offsets from";
}

// -o -N starts N offsets before each vgroup's end. Each insert of the
// pre-filled topic is one write to its vgroup's log, so the last N offsets
// of a vgroup hold its last N rows: those are printed, and a vgroup that
// holds fewer starts at its beginning, with a warning.
void TestQuorvelSub::startsSoManyOffsetsBeforeTheEnd() {
  QFETCH(int, before);
  QFETCH(QString, warning);
  QVERIFY2(heldProblem().isEmpty(), qPrintable(heldProblem()));
  QMap<int, QVector<qint64>> held;
  for (const Place &place : placesOf(envelopesOf(m_held.out))) held[place.first] << place.second;
  QSet<Place> expected;
  for (auto vgroup = held.begin(); vgroup != held.end(); ++vgroup) {
    std::sort(vgroup->begin(), vgroup->end());
    for (int i = std::max(0, int(vgroup->size()) - before); i < vgroup->size(); ++i)
      expected.insert({vgroup.key(), (*vgroup)[i]});
  }
  const Run result = run({"-o", QStringLiteral("-%1").arg(before), "-e", "-J", kTopic}, rootPassword(), m_dataFile);
  QVERIFY2(result.status == 0, qPrintable(result.err));
  const QVector<QJsonObject> printed = envelopesOf(result.out);
  QCOMPARE(printed.size(), expected.size());
  QCOMPARE(placesOf(printed), expected);
  if (!warning.isEmpty()) QVERIFY2(result.err.contains(warning), qPrintable(result.err));
}

void TestQuorvelSub::listsTopicsWithTheirVgroups_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<bool>("committed");  // whether the group's committed offsets are listed
  QTest::newRow("every-topic") << QStringList{"-L"} << false;
  QTest::newRow("named-in-a-group") << QStringList{"-L", "-G", "listers", kTopic} << true;
}

// -L names each topic with its database and query, and each vgroup that
// holds it with its first and next offsets; with -G, where that group has
// committed (here after a run that printed two rows).
void TestQuorvelSub::listsTopicsWithTheirVgroups() {
  QFETCH(QStringList, arguments);
  QFETCH(bool, committed);
  QVERIFY2(heldProblem().isEmpty(), qPrintable(heldProblem()));
  const Run reading = run({"-G", "listers", "-o", "beginning", "-c", "2", "-J", kTopic}, rootPassword(), m_dataFile);
  QVERIFY2(reading.status == 0, qPrintable(reading.err));
  QSet<int> readVgroups;
  for (const Place &place : placesOf(envelopesOf(reading.out))) readVgroups.insert(place.first);

  const Run result = run(arguments, rootPassword(), m_dataFile);
  QVERIFY2(result.status == 0, qPrintable(result.err));
  const QStringList lines = result.out.split('\n', Qt::SkipEmptyParts);
  QVERIFY2(lines.value(0) == "1 topic on localhost:6030 as root", qPrintable(result.out));
  QVERIFY2(QRegularExpression(R"(^topic topic_meters in database power: SELECT .+ FROM (power\.)?meters$)")
               .match(lines.value(1))
               .hasMatch(),
           qPrintable(result.out));
  // Every vgroup that held a row of the dump, with its rows' offsets
  // between its begin and its end.
  QMap<int, qint64> latest;
  for (const Place &place : placesOf(envelopesOf(m_held.out)))
    latest[place.first] = std::max(latest.value(place.first, -1), place.second);
  QVERIFY2(lines.value(2) == QStringLiteral("  vgroups: %1").arg(latest.size()), qPrintable(result.out));
  const QRegularExpression vgroupLine(
      committed ? R"(^  vgroup (\d+): begin (\d+), end (\d+), committed (\d+|none|not known .*)$)"
                : R"(^  vgroup (\d+): begin (\d+), end (\d+)$)");
  QSet<int> listed;
  for (const QString &line : lines.mid(3)) {
    const QRegularExpressionMatch match = vgroupLine.match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    const int vgroup = match.captured(1).toInt();
    listed.insert(vgroup);
    QVERIFY2(latest.contains(vgroup), qPrintable(line));
    QVERIFY2(match.captured(2).toLongLong() <= latest[vgroup], qPrintable(line));
    QVERIFY2(match.captured(3).toLongLong() >= latest[vgroup], qPrintable(line));
    if (committed && readVgroups.contains(vgroup) && !match.captured(4).startsWith("not known"))
      QVERIFY2(match.captured(4) != "none", qPrintable(line));
  }
  QCOMPARE(listed.size(), latest.size());
}

void TestQuorvelSub::theDemoLogsInToItsEmbeddedServer_data() {
  QTest::addColumn<QString>("rootPassword");  // the embedded server's (none: its default)
  QTest::addColumn<QString>("password");      // the user's (none given)
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("says");
  QTest::newRow("default") << QString() << QString() << 0 << QString();
  QTest::newRow("a-server-of-another-password") << "s3cret" << QString() << 0 << QString();
  // A password given is the one used, however the server is set up.
  QTest::newRow("a-password-given") << "s3cret"
                                    << "taosdata" << 1
                                    << "cannot connect to localhost:6030 as root: Authentication failure";
}

// Without a password, --demo logs in to the stand-in's embedded server with
// that server's root password, as scripts/demo does.
void TestQuorvelSub::theDemoLogsInToItsEmbeddedServer() {
  QFETCH(QString, rootPassword);
  QFETCH(QString, password);
  QFETCH(int, status);
  QFETCH(QString, says);
  QProcessEnvironment environment = environmentWith(password);
  if (password.isEmpty()) environment.remove("QUORVEL_PASSWORD");
  environment.remove("QUORVEL_STANDIN_ROOT_PASSWORD");
  if (!rootPassword.isEmpty()) environment.insert("QUORVEL_STANDIN_ROOT_PASSWORD", rootPassword);
  QProcess tool;
  tool.setProcessEnvironment(environment);
  tool.start(QStringLiteral(QUORVEL_SUB_PATH), {"--demo", "-c", "3"});
  const Run result = finish(tool);
  QVERIFY2(result.status == status, qPrintable(result.err));
  if (status == 0) QCOMPARE(result.out.count('\n'), 3);
  if (!says.isEmpty()) QVERIFY2(result.err.contains(says), qPrintable(result.err));
}

// A run in a named group commits what it printed: the next run in that
// group, -o stored, prints the rest, and one more (stored by default with
// -G) nothing.
void TestQuorvelSub::aNamedGroupResumesAfterItsCommits() {
  QVERIFY2(heldProblem().isEmpty(), qPrintable(heldProblem()));
  const QSet<Place> held = placesOf(envelopesOf(m_held.out));
  const int firstRun = held.size() / 2;
  const Run first = run({"-G", "resumers", "-o", "beginning", "-c", QString::number(firstRun), "-J", kTopic},
                        rootPassword(), m_dataFile);
  QVERIFY2(first.status == 0, qPrintable(first.err));
  const QSet<Place> firstPlaces = placesOf(envelopesOf(first.out));
  QCOMPARE(firstPlaces.size(), firstRun);

  const Run second = run({"-G", "resumers", "-o", "stored", "-e", "-J", kTopic}, rootPassword(), m_dataFile);
  QVERIFY2(second.status == 0, qPrintable(second.err));
  const QSet<Place> secondPlaces = placesOf(envelopesOf(second.out));
  QCOMPARE(envelopesOf(second.out).size(), held.size() - firstRun);
  QVERIFY(!secondPlaces.intersects(firstPlaces));
  QCOMPARE(secondPlaces + firstPlaces, held);

  const Run third = run({"-G", "resumers", "-e", kTopic}, rootPassword(), m_dataFile);
  QVERIFY2(third.status == 0, qPrintable(third.err));
  QCOMPARE(third.out, QString());
}

void TestQuorvelSub::everyRowOnceAfterTheServerDropsTheConsumer_data() {
  addGenerationColumn();
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<QString>("why");  // what the tool's line says of the drop
  // Up to 3.3.2 the library recovers the consumer at its next heartbeat,
  // its poll blocked meanwhile, and the recovered one would start where the
  // group committed or "auto.offset.reset" says; 3.3.5 tells the drop only
  // by the topics the consumer lost; later ones by "Consumer not exist".
  const struct {
    const char *generation;
    const char *why;
  } generations[] = {{"3.0", "recovers a lost consumer"},
                     {"3.2", "recovers a lost consumer"},
                     {"3.3.2", "recovers a lost consumer"},
                     {"3.3.5", "its subscription lists none of its topics"},
                     {"newest", "Consumer not exist"}};
  for (const auto &generation : generations) {
    // The tool's own group, which commits nothing, read from the beginning
    // ("earliest": a new consumer that is not moved reads the rows again)
    // and from 100 offsets before the end ("latest": a new consumer that is
    // not moved misses the rows that came while it was dropped); and a
    // named group, which commits each message once it is written.
    generationRow(generation.generation) << QStringList{"-o", "beginning"} << QString(generation.why);
    QTest::newRow(qPrintable(QStringLiteral("%1-latest").arg(generation.generation)))
        << QString(generation.generation) << QStringList{"-o", "-100"} << QString(generation.why);
    QTest::newRow(qPrintable(QStringLiteral("%1-named-group").arg(generation.generation)))
        << QString(generation.generation) << QStringList{"-o", "beginning", "-G", "droppers"}
        << QString(generation.why);
  }
}

// The server drops the tool's consumer while rows come (its embedded server,
// in the tool's process, on SIGUSR1): the tool says so, replaces the
// consumer, and writes every row once, those written before the drop, those
// that came while it was dropped and those after, in every generation of the
// client library (the tool runs as each).
void TestQuorvelSub::everyRowOnceAfterTheServerDropsTheConsumer() {
  QFETCH(QString, generation);
  QFETCH(QStringList, options);
  QFETCH(QString, why);
  QTemporaryDir server;
  QVERIFY(server.isValid());
  const QString dataFile = server.filePath("server.db");
  QVERIFY(runFlow(dataFile, {"create"}));
  QVERIFY(runFlow(dataFile, {"sql", numberedInsert(0, 8)}));

  LiveRun run;
  QProcessEnvironment environment = environmentWith(rootPassword(), dataFile);
  environment.insert("QUORVEL_STANDIN_CLIENT", generation);
  environment.insert("LD_PRELOAD", QStringLiteral(QUORVEL_DROP_ON_SIGNAL));
  // Under AddressSanitizer its runtime then comes second, after the
  // preloaded library, which it would refuse.
  const QString sanitizer = environment.value("ASAN_OPTIONS");
  environment.insert("ASAN_OPTIONS", sanitizer + (sanitizer.isEmpty() ? "" : ":") + "verify_asan_link_order=0");
  const QString oldest = QStringLiteral(QUORVEL_STANDIN_3_0_ENVIRONMENT);
  if (generation == "3.0" && !oldest.isEmpty()) environment.insert(oldest.section('=', 0, 0), oldest.section('=', 1));
  run.tool.setProcessEnvironment(environment);
  run.tool.start(QStringLiteral(QUORVEL_SUB_PATH), options + QStringList{"-J", kTopic});
  const auto cleanup = qScopeGuard([&] {
    if (run.tool.state() == QProcess::NotRunning) return;
    run.tool.kill();
    run.tool.waitForFinished(5000);
  });
  QVERIFY2(run.readUntil([&] { return run.lines.size() >= 8; }), qPrintable(run.lines.join('\n') + run.err));

  ::kill(pid_t(run.tool.processId()), SIGUSR1);
  QVERIFY2(run.readUntil([&] { return run.err.contains("stand-in: the server dropped the consumers"); }),
           qPrintable(run.err));
  // Rows that come while the consumer is dropped.
  QVERIFY(runFlow(dataFile, {"sql", numberedInsert(8, 16)}));
  QVERIFY2(run.readUntil([&] { return run.err.contains("the consumer is replaced"); }), qPrintable(run.err));
  // Rows after: in every vgroup, after any that came again.
  QVERIFY(runFlow(dataFile, {"sql", numberedInsert(16, 24)}));
  run.readUntil([&] {
    const QVector<int> numbers = rowNumbersOf(run.lines);
    return QSet<int>(numbers.begin(), numbers.end()).size() >= 24;
  });
  ::kill(pid_t(run.tool.processId()), SIGTERM);
  QVERIFY(run.tool.waitForFinished(30000));
  run.take();
  QCOMPARE(run.tool.exitCode(), 0);
  QCOMPARE(rowNumbersOf(run.lines), numbersFrom(0, 24));
  QVERIFY2(run.err.contains(QRegularExpression("quorvel-sub: the server dropped the consumer \\(.*" +
                                               QRegularExpression::escape(why) + ".*\\); the consumer is replaced")),
           qPrintable(run.err));
  QVERIFY2(run.err.contains("quorvel-sub: polling works again"), qPrintable(run.err));
}

void TestQuorvelSub::signalsEndWithASummary_data() {
  QTest::addColumn<int>("signal");
  QTest::addColumn<QString>("word");
  QTest::newRow("SIGINT") << int(SIGINT) << "interrupted";
  QTest::newRow("SIGTERM") << int(SIGTERM) << "terminated";
  QTest::newRow("SIGHUP") << int(SIGHUP) << "hung up";
}

// Ctrl-C, a kill and a closed terminal each end a run with its summary and
// status 0.
void TestQuorvelSub::signalsEndWithASummary() {
  QFETCH(int, signal);
  QFETCH(QString, word);
  QProcess tool;
  startIgnoring(tool, QString(), {"--demo", "--for", "60"});
  QVERIFY(waitForTwoRows(tool));
  ::kill(pid_t(tool.processId()), signal);
  const Run result = finish(tool);
  QCOMPARE(result.status, 0);
  QVERIFY2(QRegularExpression("^quorvel-sub: " + word + R"(: \d+ rows from 1 topic in [0-9.]+ s$)",
                              QRegularExpression::MultilineOption)
               .match(result.err)
               .hasMatch(),
           qPrintable(result.err));
}

void TestQuorvelSub::anIgnoredSignalStaysIgnored_data() {
  QTest::addColumn<QString>("ignored");
  QTest::addColumn<int>("signal");
  QTest::newRow("SIGINT") << "INT" << int(SIGINT);
  QTest::newRow("SIGHUP") << "HUP" << int(SIGHUP);
}

// A signal ignored at the start (a background job, nohup) is still
// ignored once the tool runs, while SIGTERM is caught. That one is sent,
// then SIGTERM: the run ends terminated. Had the first one been caught, it
// would have ended the run (the kernel hands out the lowest-numbered
// pending signal first, and it was sent first).
void TestQuorvelSub::anIgnoredSignalStaysIgnored() {
  QFETCH(QString, ignored);
  QFETCH(int, signal);
  QProcess tool;
  startIgnoring(tool, ignored, {"--demo", "--for", "60"});
  QVERIFY(waitForTwoRows(tool));
  const SignalHandling handling = signalHandlingOf(tool.processId());
  QVERIFY(SignalHandling::has(handling.ignored, signal));
  QVERIFY(!SignalHandling::has(handling.caught, signal));
  QVERIFY(SignalHandling::has(handling.caught, SIGTERM));
  ::kill(pid_t(tool.processId()), signal);
  ::kill(pid_t(tool.processId()), SIGTERM);
  const Run result = finish(tool);
  QCOMPARE(result.status, 0);
  QVERIFY2(result.err.contains(QRegularExpression(R"(quorvel-sub: terminated: \d+ rows)")), qPrintable(result.err));
}

void TestQuorvelSub::manualRendersWithoutWarnings() {
  QString warnings;
  const QString manual = renderedManual(&warnings);
  QVERIFY2(!manual.isEmpty(), qPrintable(warnings));
  QVERIFY2(warnings.isEmpty(), qPrintable(warnings));
  // Its footer names the version that --version tells.
  QVERIFY2(manual.contains("Quorvel " QUORVEL_SUB_VERSION " "), qPrintable(manual.right(200)));
  for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTPUT", "ENVIRONMENT", "EXIT STATUS",
                              "SIGNALS", "EXAMPLES"})
    QVERIFY2(manual.contains(QRegularExpression(QStringLiteral("^%1$").arg(section),
                                                QRegularExpression::MultilineOption)),
             section);
}

// Every option that --help lists, and every environment variable it names,
// is in the manual page.
void TestQuorvelSub::manualCoversEveryOption() {
  const QString manual = renderedManual();
  QVERIFY(!manual.isEmpty());
  const Run help = run({"--help"});
  QCOMPARE(help.status, 0);
  QStringList names;
  const QRegularExpression option(R"((?:^\s+|, )(-{1,2}[A-Za-z][A-Za-z-]*))", QRegularExpression::MultilineOption);
  for (auto match = option.globalMatch(help.out); match.hasNext();) names << match.next().captured(1);
  for (auto match = QRegularExpression(R"(\bQUORVEL_[A-Z_]+)").globalMatch(help.out); match.hasNext();)
    names << match.next().captured(0);
  QVERIFY2(names.size() > 20, qPrintable(help.out));
  for (const QString &name : names)
    QVERIFY2(manual.contains(QRegularExpression(QRegularExpression::escape(name) + R"((?![A-Za-z-]))")),
             qPrintable(name + " is not in the manual page"));
}

QTEST_GUILESS_MAIN(TestQuorvelSub)
#include "tst_quorvel_sub.moc"
