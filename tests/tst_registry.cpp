// The subscription registry: names in registration order, one subscriber
// for all topics, emptied by every engine construction.
#include "RecordingSubscriber.h"
#include "TDengine.h"

#include <QtTest>

namespace {
// Gives the expected topics the same list type as g_lstTopics, so QCOMPARE checks count, order and
// text at once.
std::list<std::string> names(std::initializer_list<const char *> list) { return {list.begin(), list.end()}; }
}  // namespace

class TestRegistry : public QObject {
  Q_OBJECT

 private slots:
  // Must stay the first slot: Qt Test runs slots in declaration order, and the later ones leave
  // names in the globals.
  void freshModuleIsEmpty();
  void keepsOrderRepeatsAndEmptyNames();
  void lastRegistrationSetsTheSubscriber();
  void psubscribeIsSubscribe();
  void constructionEmptiesTheRegistry();
  void namesTakeTheLocalEncoding();
};

void TestRegistry::freshModuleIsEmpty() {
  QVERIFY(g_lstTopics.empty());
  QCOMPARE(g_pSubCB.load(), nullptr);
}

void TestRegistry::keepsOrderRepeatsAndEmptyNames() {
  RecordingSubscriber s;
  TDengine engine(nullptr);
  // The repeated "a" and the empty name each take a place of their own, so four calls give four
  // entries.
  for (const char *name : {"a", "b", "a", ""}) engine.subscribe(QString::fromUtf8(name), &s);
  QCOMPARE(g_lstTopics, names({"a", "b", "a", ""}));
  QCOMPARE(g_pSubCB.load(), static_cast<EventSubInterface *>(&s));
}

void TestRegistry::lastRegistrationSetsTheSubscriber() {
  RecordingSubscriber s1, s2;
  TDengine engine(nullptr);
  engine.subscribe(QStringLiteral("a"), &s1);
  engine.subscribe(QStringLiteral("b"), &s2);
  QCOMPARE(g_pSubCB.load(), static_cast<EventSubInterface *>(&s2));
  // A null subscriber still adds its name, but replaces s2 for all three topics.
  engine.subscribe(QStringLiteral("c"), nullptr);
  QCOMPARE(g_pSubCB.load(), nullptr);
  QCOMPARE(g_lstTopics, names({"a", "b", "c"}));
}

void TestRegistry::psubscribeIsSubscribe() {
  RecordingSubscriber s;
  TDengine engine(nullptr);
  engine.psubscribe(QStringLiteral("a"), &s);
  engine.subscribe(QStringLiteral("b"), &s);
  QCOMPARE(g_lstTopics, names({"a", "b"}));
  QCOMPARE(g_pSubCB.load(), static_cast<EventSubInterface *>(&s));
}

void TestRegistry::constructionEmptiesTheRegistry() {
  TDengine first(nullptr);
  RecordingSubscriber s;
  first.subscribe(QStringLiteral("a"), &s);
  // The first engine is still alive here, yet its "a" is gone: the registry is global, not kept
  // per engine.
  TDengine second(nullptr);
  QVERIFY(g_lstTopics.empty());
  QCOMPARE(g_pSubCB.load(), nullptr);
}

void TestRegistry::namesTakeTheLocalEncoding() {
  TDengine engine(nullptr);
  const QString name = QStringLiteral("temp_ü");
  engine.subscribe(name, nullptr);
  // The expected bytes are computed, not written out, because they depend on the locale: under
  // UTF-8 the six characters become seven bytes.
  QCOMPARE(g_lstTopics.back(), name.toLocal8Bit().toStdString());
}

QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
