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
  void matchesQtAtEveryPlaceOfAPiece_data();
  void matchesQtAtEveryPlaceOfAPiece();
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

void TestRowWriter::matchesQtAtEveryPlaceOfAPiece_data() {
  // The string writer reads 16 or 32 bytes at a time, and a string's last
  // bytes as a shorter load: a piece (an escape, a sequence, invalid bytes)
  // goes at every place before and across those loads' ends and the
  // string's end, in ASCII, two-byte and CJK text, which random rows
  // seldom reach with their short texts.
  QTest::addColumn<QByteArray>("background");
  QTest::addColumn<QByteArray>("piece");
  static const char *const kBackgrounds[][2] = {{"ascii", "x"}, {"latin", "\xC3\xA4"}, {"cjk", "\xE6\xB8\xA9"}};
  static const char *const kPieces[][2] = {
      {"quote", "\""}, {"backslash", "\\"}, {"line feed", "\n"}, {"control", "\x01"},
      {"escapes", "\x1f\"\t\x7f\\"}, {"latin", "\xC3\xBC"}, {"cjk", "\xE7\x94\xB5"}, {"emoji", "\xF0\x9F\x8C\xA1"},
      // valid at the edges of what E0, ED, F0 and F4 allow as second byte
      {"e0", "\xE0\xA0\x80"}, {"ed", "\xED\x9F\xBF"}, {"f0", "\xF0\x90\x80\x80"}, {"f4", "\xF4\x8F\xBF\xBF"},
      // invalid
      {"lone continuation", "\x80"}, {"cut two", "\xC3"}, {"cut three", "\xE2\x82"}, {"cut four", "\xF0\x9F\x98"},
      {"overlong", "\xC0\xAF"}, {"overlong three", "\xE0\x80\xAF"}, {"surrogate", "\xED\xA0\x80"},
      {"beyond", "\xF4\x90\x80\x80"}, {"ff", "\xFF"},
      // an escape right before or after invalid bytes
      {"quote then ff", "\"\xFF"}, {"ff then line feed", "\xFF\n"}, {"backslash then cut", "\\\xE2\x82"},
      {"control then continuation", "\x02\x80"}};
  for (const auto &background : kBackgrounds)
    for (const auto &piece : kPieces)
      QTest::addRow("%s in %s", piece[0], background[0]) << QByteArray(background[1]) << QByteArray(piece[1]);
}

void TestRowWriter::matchesQtAtEveryPlaceOfAPiece() {
  QFETCH(QByteArray, background);
  QFETCH(QByteArray, piece);
  standin::Block block{{standin::field("s", TSDB_DATA_TYPE_VARCHAR, 512)}, {}};
  for (int before = 0; before <= 40; ++before) {
    for (int after = 0; after <= 40; ++after) {
      const QByteArray text = background.repeated(before) + piece + background.repeated(after);
      block.rows.push_back({standin::textCell(text.toStdString())});
    }
  }
  const standin::Message message{block};
  size_t cells = 0;
  const std::vector<std::string> expected = referenceTexts(message, cells);
  RecordingSubscriber subscriber;
  TDengine engine(nullptr);
  engine.subscribe(QStringLiteral("t"), &subscriber);
  QCOMPARE(engine.msgProcess(consumedMessage("t", message).get()), int(expected.size()));
  const std::vector<std::string> texts = subscriber.texts();
  QCOMPARE(texts.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    QCOMPARE(QByteArray::fromStdString(texts[i]), QByteArray::fromStdString(expected[i]));
}

QTEST_GUILESS_MAIN(TestRowWriter)
#include "tst_rowwriter.moc"
