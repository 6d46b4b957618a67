// The demo as a user runs it (quorvel-sub --demo, on the embedded server):
// the rows it prints are the rows it inserted, in order, with none missing
// after the first one printed. Rows inserted before the consumer listened
// may be missed, as with a real server whose groups start at the latest row.
#include "taos_standin.h"

#include <QtTest>

class TestDemo : public QObject {
  Q_OBJECT

 private slots:
  void printsTheRowsItInserts();
};

namespace {

// The JSON objects of the lines that start with `prefix`.
QVector<QJsonObject> objectsAfter(const QByteArray &output, const QByteArray &prefix) {
  QVector<QJsonObject> objects;
  for (const QByteArray &line : output.split('\n'))
    if (line.startsWith(prefix)) objects << QJsonDocument::fromJson(line.mid(prefix.size())).object();
  return objects;
}

}  // namespace

void TestDemo::printsTheRowsItInserts() {
  QProcess demo;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QUORVEL_PASSWORD", QString::fromStdString(standin::rootPassword()));
  demo.setProcessEnvironment(environment);
  demo.start(QStringLiteral(QUORVEL_SUB_PATH), {"--demo", "--for", "2"});
  QVERIFY(demo.waitForFinished(60000));
  const QByteArray errors = demo.readAllStandardError();
  QVERIFY2(demo.exitStatus() == QProcess::NormalExit && demo.exitCode() == 0, errors.constData());

  const QVector<QJsonObject> inserted = objectsAfter(errors, "demo: inserted ");
  const QVector<QJsonObject> printed = objectsAfter(demo.readAllStandardOutput(), "quorvel_demo_meters\t");
  QVERIFY2(inserted.size() >= 10, errors.constData());
  QVERIFY2(!printed.isEmpty(), errors.constData());

  int first = 0;
  while (first < inserted.size() && inserted[first]["ts"] != printed[0]["ts"]) ++first;
  QVERIFY2(first < inserted.size(), "the first row printed was never inserted");
  QCOMPARE(printed.size(), inserted.size() - first);
  for (int i = 0; i < printed.size(); ++i) {
    const QJsonObject &in = inserted[first + i], &out = printed[i];
    QCOMPARE(out.keys(), (QStringList{"current", "groupid", "location", "phase", "ts", "voltage"}));
    QCOMPARE(out["groupid"].toInt(), in["groupid"].toInt());
    QCOMPARE(out["ts"].toDouble(), in["ts"].toDouble());
    QCOMPARE(out["voltage"].toInt(), in["voltage"].toInt());
    QCOMPARE(out["location"].toString(), in["location"].toString());
    // FLOAT columns: the printed value is the inserted one in single precision.
    QCOMPARE(float(out["current"].toDouble()), float(in["current"].toDouble()));
    QCOMPARE(float(out["phase"].toDouble()), float(in["phase"].toDouble()));
  }
}

QTEST_GUILESS_MAIN(TestDemo)
#include "tst_demo.moc"
