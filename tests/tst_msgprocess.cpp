// Conversion of consumed messages into one JSON text per row, and their
// delivery to the registered subscriber.
#include "LiveHandles.h"
#include "LogCapture.h"
#include "OwnedHandles.h"
#include "RecordingSubscriber.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QtTest>

#include <cmath>
#include <cstring>

using namespace standin;

// Builds messages in the standin namespace's client library, passes them to TDengine::msgProcess()
// and compares what reaches a RecordingSubscriber. The path is the same in most tests: subscribe,
// wrap the blocks in a consumed message, convert, then check the returned row count and the
// recorded pairs of topic and text. A large table covers the form of the JSON, while the smaller
// tests cover the topic, a missing subscriber, ownership of the message, the client calls made and
// the log. The client library's state is shared by all tests, so it is reset before each one. The
// metatype declarations let messages and lists of texts be table columns.
Q_DECLARE_METATYPE(standin::Message)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

// Takes both vectors by value and moves them on, so callers can pass braced lists or give up their
// own.
Block block(std::vector<TAOS_FIELD> fields, std::vector<std::vector<Cell>> rows) {
  return Block{std::move(fields), std::move(rows)};
}

// A message of one block with one row.
Message oneRow(std::vector<TAOS_FIELD> fields, std::vector<Cell> cells) {
  return {block(std::move(fields), {std::move(cells)})};
}

}  // namespace

class TestMsgProcess : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs init() before and cleanup() after every test function and every table row, so no
  // row sees the journal or topics of the one before.
  void init() { standin::reset(); }
  // Runs once the test function has returned, when its local OwnedResult objects are already
  // destroyed. What is still live then was not released by its owner.
  void cleanup() { QUORVEL_VERIFY_NOTHING_LIVE(); }

  void convertsRows_data();
  void convertsRows();
  void deliversInRowOrderWithTopic();
  void countsRowsWithoutSubscriber();
  void nullTopicGivesEmptyTopicText();
  void fieldNameFillingTheWholeArray();
  void readsLengthsOnlyForVarchar();
  void tellsOfLeftOutColumnsOncePerTopicAndColumn();
};

void TestMsgProcess::convertsRows_data() {
  QTest::addColumn<Message>("message");
  // One text for each row of all blocks together, in order. Its size is also the count that
  // msgProcess() must return.
  QTest::addColumn<std::vector<std::string>>("texts");

  const auto f = [](const char *name, int8_t type) { return field(name, type); };
  QTest::newRow("int") << oneRow({f("cnt", TSDB_DATA_TYPE_INT)}, {int32Cell(7)})
                       << std::vector<std::string>{R"({"cnt":7})"};
  // The smallest int is written as a subtraction because 2147483648 alone does not fit an int.
  QTest::newRow("int-negative") << oneRow({f("v", TSDB_DATA_TYPE_INT)}, {int32Cell(-2147483647 - 1)})
                                << std::vector<std::string>{R"({"v":-2147483648})"};
  // Read as 32 bits, this value would come out as 705032704.
  QTest::newRow("bigint-beyond-32-bits") << oneRow({f("v", TSDB_DATA_TYPE_BIGINT)}, {int64Cell(5000000000LL)})
                                         << std::vector<std::string>{R"({"v":5000000000})"};
  QTest::newRow("bigint-negative") << oneRow({f("v", TSDB_DATA_TYPE_BIGINT)}, {int64Cell(-9000000000LL)})
                                   << std::vector<std::string>{R"({"v":-9000000000})"};
  QTest::newRow("timestamp-ms") << oneRow({f("ts", TSDB_DATA_TYPE_TIMESTAMP)}, {int64Cell(1766412000123LL)})
                                << std::vector<std::string>{R"({"ts":1766412000123})"};
  // The float is widened to a double before it is written, so the digits are those of the double
  // nearest to 0.1f, not 0.1.
  QTest::newRow("float-widened") << oneRow({f("v", TSDB_DATA_TYPE_FLOAT)}, {floatCell(0.1f)})
                                 << std::vector<std::string>{R"({"v":0.10000000149011612})"};
  QTest::newRow("double-decimal") << oneRow({f("v", TSDB_DATA_TYPE_DOUBLE)}, {doubleCell(0.1)})
                                  << std::vector<std::string>{R"({"v":0.1})"};
  QTest::newRow("double-integral") << oneRow({f("v", TSDB_DATA_TYPE_DOUBLE)}, {doubleCell(21.0)})
                                   << std::vector<std::string>{R"({"v":21})"};
  // JSON has no way to write NaN, so the text holds null, the same as for a null cell.
  QTest::newRow("double-non-finite") << oneRow({f("v", TSDB_DATA_TYPE_DOUBLE)}, {doubleCell(NAN)})
                                     << std::vector<std::string>{R"({"v":null})"};
  QTest::newRow("varchar") << oneRow({f("tag", TSDB_DATA_TYPE_VARCHAR)}, {textCell("abc")})
                           << std::vector<std::string>{R"({"tag":"abc"})"};
  // An empty text stays "" and must not turn into null, which is kept for null cells.
  QTest::newRow("varchar-empty") << oneRow({f("tag", TSDB_DATA_TYPE_VARCHAR)}, {textCell("")})
                                 << std::vector<std::string>{R"({"tag":""})"};
  QTest::newRow("varchar-escapes")
      << oneRow({f("s", TSDB_DATA_TYPE_VARCHAR)}, {textCell(std::string("q\"b\\s\b\f\n\r\tc\x01", 12) + '\0')})
      << std::vector<std::string>{R"({"s":"q\"b\\s\b\f\n\r\tc\u0001\u0000"})"};
  QTest::newRow("varchar-non-ascii") << oneRow({f("s", TSDB_DATA_TYPE_VARCHAR)}, {textCell("Grüße, 温度 🌡")})
                                     << std::vector<std::string>{R"({"s":"Grüße, 温度 🌡"})"};
  // Columns of these types are left out completely, key and value. The row still counts and gives
  // an empty object. The type -7 stands for a number that the conversion does not know.
  QTest::newRow("unhandled-types")
      << oneRow({f("flag", TSDB_DATA_TYPE_BOOL), f("t", TSDB_DATA_TYPE_TINYINT), f("s", TSDB_DATA_TYPE_SMALLINT),
                 f("n", TSDB_DATA_TYPE_NCHAR), f("u", TSDB_DATA_TYPE_UBIGINT), f("j", TSDB_DATA_TYPE_JSON),
                 f("x", int8_t(-7))},
                {boolCell(true), int8Cell(1), int16Cell(2), textCell("n"), uint64Cell(3), textCell("{}"),
                 int32Cell(4)})
      << std::vector<std::string>{"{}"};
  // One row without cells, unlike a block without rows: it still gives a text.
  QTest::newRow("no-columns") << Message{block({}, {{}})} << std::vector<std::string>{"{}"};
  // A null cell of a written type keeps its key with null, but the null BOOL column is left out,
  // as it would be with a value: the type decides, not the cell. The keys come out sorted, not in
  // the order of the columns.
  QTest::newRow("null-cells")
      << oneRow({f("i", TSDB_DATA_TYPE_INT), f("b", TSDB_DATA_TYPE_BIGINT), f("fl", TSDB_DATA_TYPE_FLOAT),
                 f("d", TSDB_DATA_TYPE_DOUBLE), f("s", TSDB_DATA_TYPE_VARCHAR), f("ts", TSDB_DATA_TYPE_TIMESTAMP),
                 f("flag", TSDB_DATA_TYPE_BOOL)},
                {nullCell(), nullCell(), nullCell(), nullCell(), nullCell(), nullCell(), nullCell()})
      << std::vector<std::string>{R"({"b":null,"d":null,"fl":null,"i":null,"s":null,"ts":null})"};
  // The key appears once. The DOUBLE replaces the INT before it, while the BOOL, being left out,
  // does not displace the 2.5.
  QTest::newRow("duplicate-names-last-handled-wins")
      << oneRow({f("v", TSDB_DATA_TYPE_INT), f("v", TSDB_DATA_TYPE_DOUBLE), f("v", TSDB_DATA_TYPE_BOOL)},
                {int32Cell(1), doubleCell(2.5), boolCell(true)})
      << std::vector<std::string>{R"({"v":2.5})"};
  // Keys are ordered by character code, not by alphabet: Z (5A) comes before _ (5F), then the
  // small letters from 61 on, and ä (E4) last.
  QTest::newRow("key-order")
      << oneRow({f("b", TSDB_DATA_TYPE_INT), f("a", TSDB_DATA_TYPE_INT), f("c", TSDB_DATA_TYPE_INT),
                 f("_", TSDB_DATA_TYPE_INT), f("Z", TSDB_DATA_TYPE_INT), f("ä", TSDB_DATA_TYPE_INT)},
                {int32Cell(2), int32Cell(1), int32Cell(3), int32Cell(0), int32Cell(-1), int32Cell(4)})
      << std::vector<std::string>{R"({"Z":-1,"_":0,"a":1,"b":2,"c":3,"ä":4})"};
  QTest::newRow("meter-row")
      << oneRow({f("ts", TSDB_DATA_TYPE_TIMESTAMP), f("val", TSDB_DATA_TYPE_DOUBLE), f("cnt", TSDB_DATA_TYPE_INT),
                 f("tag", TSDB_DATA_TYPE_VARCHAR), f("flag", TSDB_DATA_TYPE_BOOL)},
                {int64Cell(250), doubleCell(21.5), int32Cell(7), textCell("abc"), boolCell(true)})
      << std::vector<std::string>{R"({"cnt":7,"tag":"abc","ts":250,"val":21.5})"};
  // The block in the middle has neither columns nor rows: it adds no text and must not end the
  // reading before the third block.
  QTest::newRow("blocks-with-their-own-columns")
      << Message{block({f("a", TSDB_DATA_TYPE_INT)}, {{int32Cell(1)}, {int32Cell(2)}}), block({}, {}),
                 block({f("s", TSDB_DATA_TYPE_VARCHAR), f("d", TSDB_DATA_TYPE_DOUBLE)},
                       {{textCell("x"), doubleCell(1.5)}})}
      << std::vector<std::string>{R"({"a":1})", R"({"a":2})", R"({"d":1.5,"s":"x"})"};
  // 64-bit integers keep every digit, where Qt's writer would round them
  // through a double.
  QTest::newRow("bigint-beyond-2^53") << oneRow({f("v", TSDB_DATA_TYPE_BIGINT)}, {int64Cell(9007199254740993LL)})
                                      << std::vector<std::string>{R"({"v":9007199254740993})"};
  // The smallest value has no positive counterpart in 64 bits, so a writer that simply negates it
  // first would overflow.
  QTest::newRow("bigint-extremes")
      << oneRow({f("max", TSDB_DATA_TYPE_BIGINT), f("min", TSDB_DATA_TYPE_BIGINT)},
                {int64Cell(INT64_MAX), int64Cell(INT64_MIN)})
      << std::vector<std::string>{R"({"max":9223372036854775807,"min":-9223372036854775808})"};
  {
    // Each count of digits takes its own way: both sides of every power of
    // ten from 10^8 on.
    Block powers{{f("v", TSDB_DATA_TYPE_BIGINT)}, {}};
    std::vector<std::string> texts;
    // The first pass tests 99999999 and 100000000 with their negatives. The bound keeps power * 10
    // within 64 bits: the last pass has power at 10^17 and tests 10^18, then power becomes 10^18,
    // which is above INT64_MAX / 10. That makes 11 passes of four values, 44 rows in one block.
    for (int64_t power = 10000000; power <= INT64_MAX / 10; power *= 10) {
      for (const int64_t v : {power * 10 - 1, power * 10, -(power * 10 - 1), -(power * 10)}) {
        powers.rows.push_back({int64Cell(v)});
        texts.push_back("{\"v\":" + std::to_string(v) + "}");
      }
    }
    QTest::newRow("bigint-digit-counts") << Message{powers} << texts;
  }
  // At this size neighbouring doubles are 256 apart, so a detour through a double would change the
  // last digits.
  QTest::newRow("timestamp-ns") << oneRow({f("ts", TSDB_DATA_TYPE_TIMESTAMP)}, {int64Cell(1766412000123456789LL)})
                                << std::vector<std::string>{R"({"ts":1766412000123456789})"};
  // Pins where the notation changes: 0.0001 is written out but 1e-5 gets an exponent of two
  // digits, and 1.5e19 is written with all 20 digits while 1e20 is not. Negative zero loses its
  // sign, and infinity becomes null.
  QTest::newRow("double-notation")
      << oneRow({f("a", TSDB_DATA_TYPE_DOUBLE), f("b", TSDB_DATA_TYPE_DOUBLE), f("c", TSDB_DATA_TYPE_DOUBLE),
                 f("d", TSDB_DATA_TYPE_DOUBLE), f("e", TSDB_DATA_TYPE_DOUBLE), f("f", TSDB_DATA_TYPE_DOUBLE),
                 f("g", TSDB_DATA_TYPE_DOUBLE), f("h", TSDB_DATA_TYPE_DOUBLE), f("i", TSDB_DATA_TYPE_DOUBLE)},
                {doubleCell(1e-5), doubleCell(0.0001), doubleCell(1.5e19), doubleCell(1e20), doubleCell(1.5e300),
                 doubleCell(-0.0), doubleCell(-2.5), doubleCell(INFINITY), doubleCell(1234567891234567.8)})
      << std::vector<std::string>{
             R"({"a":1e-05,"b":0.0001,"c":15000000000000000000,"d":1e+20,"e":1.5e+300,"f":0,"g":-2.5,"h":null,)"
             R"("i":1234567891234567.8})"};
  // Every byte that is not part of a valid sequence gets a U+FFFD of its own: two for the cut-off
  // E2 82, then six for C0 80, ED A0 80 and FF. The z between them is valid and stays.
  QTest::newRow("varchar-invalid-utf8")
      << oneRow({f("s", TSDB_DATA_TYPE_VARCHAR)}, {textCell("a\xE2\x82z\xC0\x80\xED\xA0\x80\xFF")})
      << std::vector<std::string>{"{\"s\":\"a\uFFFD\uFFFDz\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\"}"};
  // JSON asks for escapes only below U+0020 and for the quote and the backslash, so these
  // characters pass through as raw bytes.
  QTest::newRow("varchar-raw-del-and-line-separator")
      << oneRow({f("s", TSDB_DATA_TYPE_VARCHAR)}, {textCell("\x7f\xE2\x80\xA8")})
      << std::vector<std::string>{"{\"s\":\"\x7f\xE2\x80\xA8\"}"};
  // Qt's decoder drops a leading byte-order mark; the writer keeps the text whole.
  QTest::newRow("varchar-leading-bom-kept") << oneRow({f("s", TSDB_DATA_TYPE_VARCHAR)}, {textCell("\xEF\xBB\xBFx")})
                                            << std::vector<std::string>{"{\"s\":\"\xEF\xBB\xBFx\"}"};
  // UTF-16 order: a character beyond U+FFFF (a surrogate pair) sorts before U+FF5E.
  QTest::newRow("key-order-utf16")
      << oneRow({f("\xEF\xBD\x9E", TSDB_DATA_TYPE_INT), f("\xF0\x9F\x98\x80", TSDB_DATA_TYPE_INT)},
                {int32Cell(1), int32Cell(2)})
      << std::vector<std::string>{"{\"\xF0\x9F\x98\x80\":2,\"\xEF\xBD\x9E\":1}"};
  // Column names go through the same escaping as values: a raw quote here would end the key early.
  QTest::newRow("key-escaped") << oneRow({f("a\"\n", TSDB_DATA_TYPE_INT)}, {int32Cell(1)})
                               << std::vector<std::string>{R"({"a\"\n":1})"};
  // Blocks whose columns differ only in name must not share a layout.
  QTest::newRow("blocks-same-shape-other-names")
      << Message{block({f("a", TSDB_DATA_TYPE_INT), f("b", TSDB_DATA_TYPE_INT)}, {{int32Cell(1), int32Cell(2)}}),
                 block({f("b", TSDB_DATA_TYPE_INT), f("a", TSDB_DATA_TYPE_INT)}, {{int32Cell(1), int32Cell(2)}}),
                 block({f("a", TSDB_DATA_TYPE_INT), f("b", TSDB_DATA_TYPE_DOUBLE)}, {{int32Cell(1), doubleCell(2.5)}})}
      << std::vector<std::string>{R"({"a":1,"b":2})", R"({"a":2,"b":1})", R"({"a":1,"b":2.5})"};
  // Each of the 70000 bytes grows to a six-character escape, 420000 in all. The column after it
  // shows that writing goes on correctly behind such a long value.
  QTest::newRow("varchar-long")
      << oneRow({f("s", TSDB_DATA_TYPE_VARCHAR), f("t", TSDB_DATA_TYPE_INT)}, {textCell(std::string(70000, '\x01')), int32Cell(3)})
      << std::vector<std::string>{"{\"s\":\"" + [] { std::string s; for (int i = 0; i < 70000; ++i) s += "\\u0001"; return s; }() + "\",\"t\":3}"};
  // Columns without rows give no text at all, and the returned count is 0.
  QTest::newRow("no-rows") << Message{block({f("a", TSDB_DATA_TYPE_INT)}, {})} << std::vector<std::string>{};
}

void TestMsgProcess::convertsRows() {
  QFETCH(Message, message);
  QFETCH(std::vector<std::string>, texts);

  // Declared before the engine, so that it is destroyed after it: the engine is given its address.
  RecordingSubscriber subscriber;
  TDengine engine(nullptr);
  engine.subscribe(QStringLiteral("meters"), &subscriber);
  OwnedResult msg = consumedMessage("meters", message);
  QCOMPARE(engine.msgProcess(msg.get()), int(texts.size()));

  std::vector<std::string> delivered;
  for (const auto &row : subscriber.rows()) {
    // The topic is checked for each row here, so that the comparison below needs the texts only.
    QCOMPARE(row.first, std::string("meters"));
    delivered.push_back(row.second);
  }
  QCOMPARE(delivered, texts);
}

void TestMsgProcess::deliversInRowOrderWithTopic() {
  RecordingSubscriber subscriber;
  TDengine engine(nullptr);
  // Subscribed under "t" while the message comes from "power": the rows must arrive all the same,
  // with the message's own topic.
  engine.subscribe(QStringLiteral("t"), &subscriber);
  // Cleared after subscribing, so that the first entry in the journal is the conversion's first
  // call.
  clearJournal();
  OwnedResult msg = consumedMessage("power", {block({field("n", TSDB_DATA_TYPE_INT)},
                                              {{int32Cell(1)}, {int32Cell(2)}, {int32Cell(3)}})});
  QCOMPARE(engine.msgProcess(msg.get()), 3);
  QCOMPARE(int(journal("taos_free_result").size()), 0);
  // The release happens here, through the owner. It is the single taos_free_result counted at the
  // end; a second one would mean that the conversion had freed the message too.
  msg.reset();
  const std::vector<RecordingSubscriber::Row> expected = {
      {"power", R"({"n":1})"}, {"power", R"({"n":2})"}, {"power", R"({"n":3})"}};
  QCOMPARE(subscriber.rows(), expected);

  // The topic name is asked for once, before the first row; the message is
  // not released by the conversion.
  const auto calls = journal();
  QCOMPARE(calls.front().call, std::string("tmq_get_topic_name"));
  QCOMPARE(int(journal("tmq_get_topic_name").size()), 1);
  // Three rows take four fetches, as the last one finds no further row and ends the loop.
  QCOMPARE(int(journal("taos_fetch_row").size()), 4);
  QCOMPARE(int(journal("taos_free_result").size()), 1);
}

void TestMsgProcess::countsRowsWithoutSubscriber() {
  RecordingSubscriber subscriber;
  TDengine engine(nullptr);
  // With a null subscriber the rows are still read and counted, but delivered to nobody.
  engine.subscribe(QStringLiteral("t"), nullptr);
  OwnedResult msg = consumedMessage("t", {block({field("n", TSDB_DATA_TYPE_INT)}, {{int32Cell(1)}, {int32Cell(2)}})});
  QCOMPARE(engine.msgProcess(msg.get()), 2);

  // A later registration sets a subscriber again.
  engine.subscribe(QStringLiteral("t"), &subscriber);
  msg = consumedMessage("t", {block({field("n", TSDB_DATA_TYPE_INT)}, {{int32Cell(3)}})});
  QCOMPARE(engine.msgProcess(msg.get()), 1);
  // Just the row of the second message: the two converted before the registration are not kept and
  // delivered later.
  QCOMPARE(subscriber.count(), size_t(1));
}

void TestMsgProcess::nullTopicGivesEmptyTopicText() {
  RecordingSubscriber subscriber;
  TDengine engine(nullptr);
  engine.subscribe(QStringLiteral("t"), &subscriber);
  // A null topic name must be turned into an empty text before it is used: building a std::string
  // from a null pointer is undefined.
  OwnedResult msg = consumedMessage(nullptr, {block({field("n", TSDB_DATA_TYPE_INT)}, {{int32Cell(1)}})});
  QCOMPARE(engine.msgProcess(msg.get()), 1);
  QCOMPARE(subscriber.rows().at(0), RecordingSubscriber::Row("", R"({"n":1})"));
}

void TestMsgProcess::fieldNameFillingTheWholeArray() {
  // A name with no NUL inside its 65 bytes is read up to the array's end.
  TAOS_FIELD wide{};
  // Fills the array to its last byte and leaves no room for a terminator. Reading the name as a C
  // string would run on into the fields behind it.
  std::memset(wide.name, 'k', sizeof wide.name);
  wide.type = TSDB_DATA_TYPE_INT;
  RecordingSubscriber subscriber;
  TDengine engine(nullptr);
  engine.subscribe(QStringLiteral("t"), &subscriber);
  OwnedResult msg = consumedMessage("t", {block({wide}, {{int32Cell(5)}})});
  QCOMPARE(engine.msgProcess(msg.get()), 1);
  QCOMPARE(subscriber.rows().at(0).second, "{\"" + std::string(65, 'k') + "\":5}");
}

void TestMsgProcess::readsLengthsOnlyForVarchar() {
  TDengine engine(nullptr);
  OwnedResult msg = consumedMessage("t", {block({field("n", TSDB_DATA_TYPE_INT)}, {{int32Cell(1)}}),
                                    block({field("s", TSDB_DATA_TYPE_VARCHAR)}, {{textCell("ab")}, {nullCell()}})});
  clearJournal();
  QCOMPARE(engine.msgProcess(msg.get()), 3);
  // The block of INT asks for no lengths, and the null cell in the second VARCHAR row does not
  // lead to another call. No subscriber is registered, yet all three rows are counted.
  QCOMPARE(int(journal("taos_fetch_lengths").size()), 1);
}

void TestMsgProcess::tellsOfLeftOutColumnsOncePerTopicAndColumn() {
  // A column that the texts leave out because of its type is told of at
  // info, once per topic and column: not again for later rows, blocks that
  // bring the columns back, or later messages; again for another topic.
  LogCapture log;
  const auto f = [](const char *name, int8_t type) { return field(name, type); };
  const Block withLeftOut{{f("i", TSDB_DATA_TYPE_INT), f("flag", TSDB_DATA_TYPE_BOOL), f("n", TSDB_DATA_TYPE_NCHAR)},
                          {{int32Cell(1), boolCell(true), textCell("x")}, {int32Cell(2), nullCell(), textCell("y")}}};
  const Block plain{{f("i", TSDB_DATA_TYPE_INT)}, {{int32Cell(3)}}};
  // The plain block in between makes the columns change and come back, so that the third block
  // would bring the lines again if only the previous block were remembered.
  const Message message{withLeftOut, plain, withLeftOut};
  RecordingSubscriber subscriber;
  TDengine engine(nullptr);
  engine.subscribe(QStringLiteral("meters"), &subscriber);
  // Each message has 2 + 1 + 2 rows. The same topic comes twice to show that the memory outlasts a
  // message, then another topic to show that it is kept per topic.
  for (const char *topic : {"meters", "meters", "other"})
    QCOMPARE(engine.msgProcess(consumedMessage(topic, message).get()), 5);
  QCOMPARE(subscriber.texts().at(0), std::string(R"({"i":1})"));
  const QString line = QStringLiteral(R"(column "%1" of topic "%2" is left out of the rows' texts: its type %3 is )"
                                      "written only with QUORVEL_COLUMN_TYPES=all");
  // Compares the complete list at info level, so any further info line fails the test too. Telling
  // it per block would give 12 lines, from three messages with two such blocks of two columns;
  // four are expected. The flag column is told of although one of its cells is null.
  QCOMPARE(log.messagesAt(QtInfoMsg),
           QStringList({line.arg("flag", "meters", "BOOL"), line.arg("n", "meters", "NCHAR"),
                        line.arg("flag", "other", "BOOL"), line.arg("n", "other", "NCHAR")}));
}

QTEST_GUILESS_MAIN(TestMsgProcess)
#include "tst_msgprocess.moc"
