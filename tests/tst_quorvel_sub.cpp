// quorvel-sub run as a user runs it: its options, its exit statuses, its
// output forms and its end by Ctrl-C.
#include "taos_standin.h"

#include <QtTest>

#include <csignal>

namespace {

struct Run {
  int status = -1;
  QString out;
  QString err;
};

QProcessEnvironment environmentWith(const QString &password) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QUORVEL_PASSWORD", password);
  return environment;
}

Run run(const QStringList &arguments, const QString &password = QString::fromStdString(standin::rootPassword())) {
  QProcess tool;
  tool.setProcessEnvironment(environmentWith(password));
  tool.start(QStringLiteral(QUORVEL_SUB_PATH), arguments);
  Run result;
  if (!tool.waitForFinished(60000)) return result;
  result.status = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
  result.out = QString::fromUtf8(tool.readAllStandardOutput());
  result.err = QString::fromUtf8(tool.readAllStandardError());
  return result;
}

}  // namespace

class TestQuorvelSub : public QObject {
  Q_OBJECT

 private slots:
  void usageErrorsGiveStatus2AndAHint_data();
  void usageErrorsGiveStatus2AndAHint();
  void aMissingTopicIsAnErrorWithStatus1();
  void rowsInTheChosenForm_data();
  void rowsInTheChosenForm();
  void ctrlCEndsWithASummary();
};

void TestQuorvelSub::usageErrorsGiveStatus2AndAHint_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QString>("password");
  QTest::addColumn<QString>("says");
  const QString password = QString::fromStdString(standin::rootPassword());
  QTest::newRow("unknown-option") << QStringList{"--bogus", "meters"} << password << "Unknown option 'bogus'";
  QTest::newRow("no-topic") << QStringList{} << password << "name at least one topic";
  QTest::newRow("bad-port") << QStringList{"--port", "70000", "meters"} << password << "--port takes a number";
  QTest::newRow("bad-count") << QStringList{"-c", "0", "meters"} << password << "--count takes a positive number";
  QTest::newRow("bad-format") << QStringList{"-f", "%x", "meters"} << password << "it knows %t (topic)";
  QTest::newRow("two-forms") << QStringList{"-J", "-f", "%s", "meters"} << password << "give one";
  QTest::newRow("no-password") << QStringList{"meters"} << QString() << "no password";
}

void TestQuorvelSub::usageErrorsGiveStatus2AndAHint() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, password);
  QFETCH(QString, says);
  const Run result = run(arguments, password);
  QCOMPARE(result.status, 2);
  QVERIFY2(result.err.contains(says), qPrintable(result.err));
  QVERIFY2(result.err.contains("Try 'quorvel-sub --help'"), qPrintable(result.err));
  QVERIFY(result.out.isEmpty());
}

void TestQuorvelSub::aMissingTopicIsAnErrorWithStatus1() {
  const Run result = run({"meters"});
  QCOMPARE(result.status, 1);
  QVERIFY2(result.err.contains("topic meters does not exist on the server"), qPrintable(result.err));
}

void TestQuorvelSub::rowsInTheChosenForm_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QString>("linePattern");
  const QString row = R"(\{"current":[0-9.]+,"groupid":\d+,"location":"[A-Za-z.]+","phase":[0-9.]+,"ts":\d+,"voltage":\d+\})";
  QTest::newRow("topic-tab-row") << QStringList{"--demo", "-c", "3"} << "^quorvel_demo_meters\t" + row + "$";
  QTest::newRow("format") << QStringList{"--demo", "--count", "3", "-f", "%t|%%|%s\\n"}
                          << "^quorvel_demo_meters\\|%\\|" + row + "$";
  QTest::newRow("json-envelope") << QStringList{"--demo", "-c", "3", "-J"}
                                 << R"(^\{"topic":"quorvel_demo_meters","row":)" + row + "\\}$";
  QTest::newRow("module-group") << QStringList{"--demo", "-c", "3", "--module-group"}
                                << "^quorvel_demo_meters\t" + row + "$";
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

void TestQuorvelSub::ctrlCEndsWithASummary() {
  QProcess tool;
  tool.setProcessEnvironment(environmentWith(QString::fromStdString(standin::rootPassword())));
  tool.start(QStringLiteral(QUORVEL_SUB_PATH), {"--demo", "--for", "60"});
  QVERIFY(tool.waitForStarted());
  QByteArray out;
  QTRY_VERIFY_WITH_TIMEOUT((out += tool.readAllStandardOutput()).count('\n') >= 2, 20000);
  ::kill(pid_t(tool.processId()), SIGINT);
  QVERIFY(tool.waitForFinished(10000));
  QCOMPARE(tool.exitCode(), 0);
  const QString err = QString::fromUtf8(tool.readAllStandardError());
  QVERIFY2(QRegularExpression(R"(quorvel-sub: interrupted: \d+ rows from 1 topics in [0-9.]+ s)").match(err).hasMatch(),
           qPrintable(err));
}

QTEST_GUILESS_MAIN(TestQuorvelSub)
#include "tst_quorvel_sub.moc"
