// The row writer against Qt's JSON writer: on random rows over every column
// type, the module's texts must be byte for byte what Qt writes, except
// where Qt loses data (64-bit integers beyond 2^53, a leading byte-order
// mark), where they must hold the data exactly.
#include "LiveHandles.h"
#include "QtReference.h"
#include "OwnedHandles.h"
#include "RandomRows.h"
#include "RecordingSubscriber.h"
#include "RowFixtures.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QtTest>

#include <random>

namespace {

// The reference texts of every row of `message`, read from its cells.
std::vector<std::string> referenceTexts(const standin::Message &message, size_t &cells) {
  std::vector<std::string> texts;
  for (const standin::Block &block : message) {
    for (const auto &row : block.rows) {
      std::vector<void *> pointers;
      std::vector<int> lengths;
      for (const standin::Cell &cell : row) {
        pointers.push_back(cell ? const_cast<char *>(cell->data()) : nullptr);
        lengths.push_back(cell ? int(cell->size()) : 0);
      }
      pointers.push_back(nullptr);
      cells += row.size();
      texts.push_back(qtreference::rowText(pointers.data(), block.fields.data(), int(block.fields.size()),
                                           lengths.data(), qtreference::Exactness::KeepAllData));
    }
  }
  return texts;
}

}  // namespace

class TestRowWriter : public QObject {
  Q_OBJECT

 private slots:
  void init() { standin::reset(); }
  void cleanup() { QUORVEL_VERIFY_NOTHING_LIVE(); }

  void matchesQtOnRandomRows();
  void matchesQtOnTheBenchmarkRows_data();
  void matchesQtOnTheBenchmarkRows();
};

void TestRowWriter::matchesQtOnRandomRows() {
  // QUORVEL_SEED repeats a run that failed elsewhere.
  const uint64_t seed = qEnvironmentVariableIsSet("QUORVEL_SEED") ? qgetenv("QUORVEL_SEED").toULongLong() : 20261222;
  const size_t wantedCells = qEnvironmentVariableIsSet("QUORVEL_CELLS") ? qgetenv("QUORVEL_CELLS").toULongLong()
                                                                         : 1000000;
  qInfo("seed %llu, %zu cells", static_cast<unsigned long long>(seed), wantedCells);
  std::mt19937_64 bits(seed);
  auto source = [&bits] { return bits(); };
  RandomRows<decltype(source)> random(source);

  standin::enableJournal(false);
  RecordingSubscriber subscriber;
  TDengine engine(nullptr);
  engine.subscribe(QStringLiteral("t"), &subscriber);

  size_t cells = 0, rows = 0;
  while (cells < wantedCells) {
    const standin::Message message = random.message(3, 20, 8);
    const std::vector<std::string> expected = referenceTexts(message, cells);
    subscriber.clear();
    QCOMPARE(engine.msgProcess(consumedMessage("t", message).get()), int(expected.size()));
    const std::vector<std::string> texts = subscriber.texts();
    QCOMPARE(texts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
      QCOMPARE(QByteArray::fromStdString(texts[i]), QByteArray::fromStdString(expected[i]));
    rows += expected.size();
  }
  standin::enableJournal(true);
  qInfo("%zu rows with %zu cells compared", rows, cells);
}

void TestRowWriter::matchesQtOnTheBenchmarkRows_data() {
  QTest::addColumn<int>("kind");
  for (size_t i = 0; i < fixtures::rowKinds().size(); ++i) QTest::newRow(fixtures::rowKinds()[i].name) << int(i);
}

void TestRowWriter::matchesQtOnTheBenchmarkRows() {
  QFETCH(int, kind);
  const standin::Message message{fixtures::rowKinds()[size_t(kind)].rows(300)};
  size_t cells = 0;
  const std::vector<std::string> expected = referenceTexts(message, cells);
  RecordingSubscriber subscriber;
  TDengine engine(nullptr);
  engine.subscribe(QStringLiteral("t"), &subscriber);
  QCOMPARE(engine.msgProcess(consumedMessage("t", message).get()), 300);
  QCOMPARE(subscriber.texts(), expected);
}

QTEST_GUILESS_MAIN(TestRowWriter)
#include "tst_rowwriter.moc"
