// Rows with every column type, as a host gets them with
// QUORVEL_COLUMN_TYPES=all: each type's values at their extremes, NULL
// cells, texts that are not valid UTF-8, JSON tags valid and invalid, and
// binary values as hex. The setting itself is read once per process, at
// the first row: each value of it is tried in a child process, which is
// this program started again with --print-row.
#include "ChildProcess.h"
#include "LiveHandles.h"
#include "LogCapture.h"
#include "OwnedHandles.h"
#include "QtReference.h"
#include "RandomRows.h"
#include "RecordingSubscriber.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QJsonDocument>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

using namespace standin;

// QTest keeps the cells of its data tables as QVariants, so both types need a metatype before
// addColumn and QFETCH can carry them. The macro specializes a Qt template and therefore has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(standin::Message)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

const char *const kSetting = "QUORVEL_COLUMN_TYPES";

// Cells belong to fields by position alone, so both lists must have the same length and order.
Message oneRow(std::vector<TAOS_FIELD> fields, std::vector<Cell> cells) {
  return {Block{std::move(fields), {std::move(cells)}}};
}

TAOS_FIELD f(const char *name, int8_t type) { return field(name, type); }

// The casts keep the bits and change only the C++ type: 255 becomes int8_t -1, the same byte 0xFF.
// The column's type decides how it is read, so that byte must come out as 255 under UTINYINT and
// as -1 under TINYINT.
Cell uint8Cell(uint8_t v) { return int8Cell(int8_t(v)); }
Cell uint16Cell(uint16_t v) { return int16Cell(int16_t(v)); }
Cell uint32Cell(uint32_t v) { return int32Cell(int32_t(v)); }

// A row with a column of every type the module writes, each holding a
// value that shows its form, and a DECIMAL column, which no setting writes.
Message everyTypeRow() {
  // Eighteen fields, then eighteen cells in the same order; a new column needs an entry in both
  // lists and in kEveryTypeText. The first six columns are the ones settingIsReadOnceAtTheFirstRow
  // expects without the setting. Binary values give their length explicitly, because a std::string
  // made from a plain literal would end at its first zero byte.
  return oneRow({f("ts", TSDB_DATA_TYPE_TIMESTAMP), f("i", TSDB_DATA_TYPE_INT), f("bi", TSDB_DATA_TYPE_BIGINT),
                 f("fl", TSDB_DATA_TYPE_FLOAT), f("d", TSDB_DATA_TYPE_DOUBLE), f("vc", TSDB_DATA_TYPE_VARCHAR),
                 f("flag", TSDB_DATA_TYPE_BOOL), f("ti", TSDB_DATA_TYPE_TINYINT), f("si", TSDB_DATA_TYPE_SMALLINT),
                 f("uti", TSDB_DATA_TYPE_UTINYINT), f("usi", TSDB_DATA_TYPE_USMALLINT), f("ui", TSDB_DATA_TYPE_UINT),
                 f("ubi", TSDB_DATA_TYPE_UBIGINT), f("nc", TSDB_DATA_TYPE_NCHAR), f("tags", TSDB_DATA_TYPE_JSON),
                 f("vb", TSDB_DATA_TYPE_VARBINARY), f("geo", TSDB_DATA_TYPE_GEOMETRY),
                 f("dec", TSDB_DATA_TYPE_DECIMAL)},
                {int64Cell(1766412000123LL), int32Cell(3), int64Cell(5), floatCell(1.5f), doubleCell(2.5),
                 textCell("abc"), boolCell(true), int8Cell(-128), int16Cell(-32768), uint8Cell(255), uint16Cell(65535),
                 uint32Cell(4294967295u), uint64Cell(std::numeric_limits<uint64_t>::max()), textCell("温度 Grüße"),
                 textCell(R"({ "site": "north", "floor": 3 })"), textCell(std::string("\x01\xAB\xFF", 3)),
                 // a WKB point (1, 2), little-endian
                 textCell(std::string("\x01\x01\x00\x00\x00", 5) + std::string("\x00\x00\x00\x00\x00\x00\xF0\x3F", 8) +
                          std::string("\x00\x00\x00\x00\x00\x00\x00\x40", 8)),
                 textCell(std::string(16, '\0'))});
}

// Keys stand in byte order, not in column order, and "dec" is missing because its type is not
// written. The tags are a nested object without their spaces, not a quoted string. In the hex
// values the doubled backslash is JSON's escape for one, so a host reads \x01ABFF; the point's 21
// bytes give 42 digits.
const char *const kEveryTypeText =
    R"({"bi":5,"d":2.5,"fl":1.5,"flag":true,"geo":"\\x0101000000000000000000F03F0000000000000040","i":3,)"
    R"("nc":"温度 Grüße","si":-32768,"tags":{"site":"north","floor":3},"ti":-128,"ts":1766412000123,)"
    R"("ubi":18446744073709551615,"ui":4294967295,"usi":65535,"uti":255,"vb":"\\x01ABFF","vc":"abc"})";

// The texts of `message`'s rows, from an engine's msgProcess.
std::vector<std::string> converted(const Message &message, const char *topic = "t") {
  // Each call has its own subscriber and engine, so only what the process itself keeps, such as
  // the setting already read, carries over from one call to the next. The subscriber is declared
  // first and so outlives the engine that was given its address. The texts are read as soon as
  // msgProcess returns, which relies on the rows having been delivered by then.
  RecordingSubscriber subscriber;
  TDengine engine(nullptr);
  engine.subscribe(QString::fromUtf8(topic), &subscriber);
  OwnedResult msg = consumedMessage(topic, message);
  engine.msgProcess(msg.get());
  return subscriber.texts();
}

// The child's work: the text of the row with every type, once, then once
// more after the setting has changed; each on a line of its own.
int printRow() {
  const Message message = everyTypeRow();
  std::printf("first %s\n", converted(message).at(0).c_str());
  // The new value always asks for the other set of columns: "all" turns into "six", and anything
  // else, unset included, into "all". Were the setting read again, the second line would differ
  // from the first.
  qputenv(kSetting, qgetenv(kSetting) == "all" ? "six" : "all");
  std::printf("again %s\n", converted(message).at(0).c_str());
  return 0;
}

}  // namespace

// Qt Test finds the tests by their slots: init and cleanup run around each test function and
// around each row of its data table, and a slot ending in _data fills the table for the slot of
// the same name. These tests expect every type to be written, which holds because main sets the
// variable before any row is converted.
class TestColumnTypes : public QObject {
  Q_OBJECT

 private slots:
  void init() { standin::reset(); }
  // Runs after the test function has returned, so the results and engines it held as locals are
  // already destroyed and anything still counted was left behind.
  void cleanup() { QUORVEL_VERIFY_NOTHING_LIVE(); }

  void writesEveryType_data();
  void writesEveryType();
  void matchesQtOnRandomRowsOfEveryType();
  void readsLengthsOncePerRow();
  void settingIsReadOnceAtTheFirstRow_data();
  void settingIsReadOnceAtTheFirstRow();
  void tellsOfTypesNoSettingWrites();
  void deliversEveryTypeThroughAPollLoop();
};

void TestColumnTypes::writesEveryType_data() {
  // Each row below streams its values in the order of these two columns: the message, then one
  // expected text per row of that message, across all its blocks.
  QTest::addColumn<Message>("message");
  QTest::addColumn<std::vector<std::string>>("texts");
  using Texts = std::vector<std::string>;

  QTest::newRow("every-type") << everyTypeRow() << Texts{kEveryTypeText};
  // The third cell holds the byte 2 in a BOOL column: it must come out as true, not as a number.
  QTest::newRow("bool")
      << Message{Block{{f("b", TSDB_DATA_TYPE_BOOL)}, {{boolCell(true)}, {boolCell(false)}, {int8Cell(2)}}}}
      << Texts{R"({"b":true})", R"({"b":false})", R"({"b":true})"};
  // The INT minimum is written as -2147483647 - 1 because 2147483648 does not fit an int, so the
  // plain literal with a minus sign would have a wider type.
  QTest::newRow("signed-extremes")
      << oneRow({f("ti_min", TSDB_DATA_TYPE_TINYINT), f("ti_max", TSDB_DATA_TYPE_TINYINT),
                 f("si_min", TSDB_DATA_TYPE_SMALLINT), f("si_max", TSDB_DATA_TYPE_SMALLINT),
                 f("i_min", TSDB_DATA_TYPE_INT), f("bi_min", TSDB_DATA_TYPE_BIGINT)},
                {int8Cell(-128), int8Cell(127), int16Cell(-32768), int16Cell(32767), int32Cell(-2147483647 - 1),
                 int64Cell(std::numeric_limits<int64_t>::min())})
      << Texts{R"({"bi_min":-9223372036854775808,"i_min":-2147483648,"si_max":32767,"si_min":-32768,)"
               R"("ti_max":127,"ti_min":-128})"};
  // Column "e" holds 2^63, one more than int64_t can hold; written through a signed type it would
  // come out negative.
  QTest::newRow("unsigned-extremes")
      << oneRow({f("a", TSDB_DATA_TYPE_UTINYINT), f("b", TSDB_DATA_TYPE_USMALLINT), f("c", TSDB_DATA_TYPE_UINT),
                 f("d", TSDB_DATA_TYPE_UBIGINT), f("e", TSDB_DATA_TYPE_UBIGINT), f("z", TSDB_DATA_TYPE_UBIGINT)},
                {uint8Cell(255), uint16Cell(65535), uint32Cell(4294967295u),
                 uint64Cell(std::numeric_limits<uint64_t>::max()), uint64Cell(uint64_t(1) << 63), uint64Cell(0)})
      << Texts{R"({"a":255,"b":65535,"c":4294967295,"d":18446744073709551615,"e":9223372036854775808,"z":0})"};
  // This is 2^53 + 1, the first whole number a double cannot hold: a detour through double would
  // give 9007199254740992.
  QTest::newRow("unsigned-beyond-2^53")
      << oneRow({f("u", TSDB_DATA_TYPE_UBIGINT)}, {uint64Cell(9007199254740993ull)})
      << Texts{R"({"u":9007199254740993})"};
  // A NULL cell keeps its key with the value null; only columns of types that are not written lose
  // their key.
  QTest::newRow("null-cells")
      << oneRow({f("b", TSDB_DATA_TYPE_BOOL), f("ti", TSDB_DATA_TYPE_TINYINT), f("si", TSDB_DATA_TYPE_SMALLINT),
                 f("uti", TSDB_DATA_TYPE_UTINYINT), f("usi", TSDB_DATA_TYPE_USMALLINT), f("ui", TSDB_DATA_TYPE_UINT),
                 f("ubi", TSDB_DATA_TYPE_UBIGINT), f("nc", TSDB_DATA_TYPE_NCHAR), f("j", TSDB_DATA_TYPE_JSON),
                 f("vb", TSDB_DATA_TYPE_VARBINARY), f("geo", TSDB_DATA_TYPE_GEOMETRY)},
                {nullCell(), nullCell(), nullCell(), nullCell(), nullCell(), nullCell(), nullCell(), nullCell(),
                 nullCell(), nullCell(), nullCell()})
      << Texts{R"({"b":null,"geo":null,"j":null,"nc":null,"si":null,"ti":null,"ubi":null,"ui":null,"usi":null,)"
               R"("uti":null,"vb":null})"};
  QTest::newRow("nchar-escapes")
      << oneRow({f("n", TSDB_DATA_TYPE_NCHAR)}, {textCell(std::string("q\"b\\\n\t\x01", 7) + '\0')})
      << Texts{R"({"n":"q\"b\\\n\t\u0001\u0000"})"};
  // Each bad byte gives its own U+FFFD: two for the three-byte sequence cut short before "z", then
  // two for the overlong C0 80, three for the encoded surrogate ED A0 80 and one for FF, six in
  // all after the "z".
  QTest::newRow("nchar-invalid-utf8")
      << oneRow({f("n", TSDB_DATA_TYPE_NCHAR)}, {textCell("a\xE2\x82z\xC0\x80\xED\xA0\x80\xFF")})
      << Texts{"{\"n\":\"a\uFFFD\uFFFDz\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\"}"};
  // An empty text is a value and stays "", distinct from the null of a NULL cell.
  QTest::newRow("nchar-empty") << oneRow({f("n", TSDB_DATA_TYPE_NCHAR)}, {textCell("")}) << Texts{R"({"n":""})"};
  // Only the space between tokens goes; the number keeps its spelling, -2.5e+3 and not -2500.
  QTest::newRow("json-object-compacted")
      << oneRow({f("j", TSDB_DATA_TYPE_JSON)}, {textCell(" {\n\t\"k\" : [1, -2.5e+3, true, false, null, {}, []] } ")})
      << Texts{R"({"j":{"k":[1,-2.5e+3,true,false,null,{},[]]}})"};
  // The digits are copied as text: a double would keep about 17 of these 30, and could lose the
  // form of -0.0.
  QTest::newRow("json-numbers-kept-whole")
      << oneRow({f("j", TSDB_DATA_TYPE_JSON)}, {textCell(R"({"n":123456789012345678901234567890,"m":-0.0})")})
      << Texts{R"({"j":{"n":123456789012345678901234567890,"m":-0.0}})"};
  // Inside a tag's object nothing is sorted or merged, unlike the keys of the row itself, where a
  // repeated name leaves one member.
  QTest::newRow("json-member-order-and-repeats-kept")
      << oneRow({f("j", TSDB_DATA_TYPE_JSON)}, {textCell(R"({"b":1,"a":2,"b":3})")})
      << Texts{R"({"j":{"b":1,"a":2,"b":3}})"};
  QTest::newRow("json-escapes-decoded")
      << oneRow({f("j", TSDB_DATA_TYPE_JSON)},
                {textCell(R"({"s":"a\/b \u00e4 \ud83c\udf21 \u0001 \u001F \"q\" \\ \n \u000a \u0022 \u005c \u007f"})")})
      << Texts{"{\"j\":{\"s\":\"a/b \xC3\xA4 \xF0\x9F\x8C\xA1 \\u0001 \\u001f \\\"q\\\" \\\\ \\n \\n \\\" \\\\ \x7f\"}}"};
  // The JSON text null gives the same output as a NULL cell, so a host cannot tell the two apart.
  QTest::newRow("json-scalars")
      << Message{Block{{f("j", TSDB_DATA_TYPE_JSON)},
                       {{textCell("\"text\"")}, {textCell("42")}, {textCell(" true ")}, {textCell("null")}}}}
      << Texts{R"({"j":"text"})", R"({"j":42})", R"({"j":true})", R"({"j":null})"};
  QTest::newRow("json-non-ascii-kept")
      << oneRow({f("j", TSDB_DATA_TYPE_JSON)}, {textCell("{\"温度\":\"高\"}")})
      << Texts{"{\"j\":{\"温度\":\"高\"}}"};
  // Texts that are not JSON arrive as strings, whole.
  QTest::newRow("json-invalid")
      << Message{Block{{f("j", TSDB_DATA_TYPE_JSON)},
                       {{textCell("")},
                        {textCell("  ")},
                        {textCell("not json")},
                        {textCell(R"({"k":)")},
                        {textCell(R"({"k":1}})")},
                        {textCell(R"({"k":1} x)")},
                        {textCell(R"({"k":01})")},
                        {textCell(R"({"k":1.})")},
                        {textCell(R"({'k':1})")},
                        {textCell(R"({"k":1,})")},
                        {textCell(R"([1 2])")},
                        {textCell(R"({"k":tru})")},
                        {textCell(R"("\x")")},
                        {textCell(R"("\u12")")},
                        {textCell(R"("\ud800")")},
                        {textCell(R"("\udc00\ud800")")},
                        {textCell(std::string("\"a\tb\"", 5))},
                        {textCell("\"a\xFF\"")},
                        {textCell(R"({"k":"open)")}}}}
      << Texts{R"({"j":""})",
               R"({"j":"  "})",
               R"({"j":"not json"})",
               R"({"j":"{\"k\":"})",
               R"({"j":"{\"k\":1}}"})",
               R"({"j":"{\"k\":1} x"})",
               R"({"j":"{\"k\":01}"})",
               R"({"j":"{\"k\":1.}"})",
               R"({"j":"{'k':1}"})",
               R"({"j":"{\"k\":1,}"})",
               R"({"j":"[1 2]"})",
               R"({"j":"{\"k\":tru}"})",
               R"({"j":"\"\\x\""})",
               R"({"j":"\"\\u12\""})",
               R"({"j":"\"\\ud800\""})",
               R"({"j":"\"\\udc00\\ud800\""})",
               R"({"j":"\"a\tb\""})",
               "{\"j\":\"\\\"a\xEF\xBF\xBD\\\"\"}",
               R"({"j":"{\"k\":\"open"})"};
  // Numbers that no double holds (Qt's parser refuses them, and with them
  // the whole row) make the text a string; the extremes a double holds,
  // and zeros written with any exponent, are kept.
  QTest::newRow("json-numbers-beyond-double")
      << Message{Block{{f("j", TSDB_DATA_TYPE_JSON)},
                       {{textCell(R"({"k":1e999})")},
                        {textCell(R"([-1.8e308])")},
                        {textCell(R"(1e-400)")},
                        {textCell(R"({"k":2.4703282292062327e-324})")},
                        {textCell("1" + std::string(309, '0'))},
                        {textCell(R"([1.7976931348623157e308,-4.9e-324,0e-999,-0.000e999,1e-320])")}}}}
      << Texts{R"({"j":"{\"k\":1e999}"})",
               R"({"j":"[-1.8e308]"})",
               R"({"j":"1e-400"})",
               R"({"j":"{\"k\":2.4703282292062327e-324}"})",
               "{\"j\":\"1" + std::string(309, '0') + "\"}",
               R"({"j":[1.7976931348623157e308,-4.9e-324,0e-999,-0.000e999,1e-320]})"};
  {
    // Nesting as deep as Qt's parser reads in a row's text (whose own
    // object is one level) is kept; one level more comes as a string.
    const std::string deepest = std::string(1023, '[') + std::string(1023, ']');
    // With the row's own object the first text nests 1 + 1023 = 1024 levels and this one 1025.
    // Brackets need no escaping, so the expected string is simply the text in quotes.
    const std::string tooDeep = std::string(1024, '[') + std::string(1024, ']');
    QTest::newRow("json-depth")
        << Message{Block{{f("j", TSDB_DATA_TYPE_JSON)}, {{textCell(deepest)}, {textCell(tooDeep)}}}}
        << Texts{"{\"j\":" + deepest + "}", "{\"j\":\"" + tooDeep + "\"}"};
  }
  // The quote and the backslash become the digits 22 and 5C, so no byte of the value needs a JSON
  // escape. An empty value still has its \x prefix, which sets it apart from NULL.
  QTest::newRow("varbinary-hex")
      << Message{Block{{f("vb", TSDB_DATA_TYPE_VARBINARY)},
                       {{textCell(std::string("\x00\x7F\x80\xFF\"\\", 6))}, {textCell("")}, {textCell("AZ")}}}}
      << Texts{R"({"vb":"\\x007F80FF225C"})", R"({"vb":"\\x"})", R"({"vb":"\\x415A"})"};
  // Three bytes are no complete geometry: the value is written as hex without being interpreted,
  // its last zero byte included.
  QTest::newRow("geometry-hex") << oneRow({f("g", TSDB_DATA_TYPE_GEOMETRY)}, {textCell(std::string("\x01\x02\x00", 3))})
                                << Texts{R"({"g":"\\x010200"})"};
  // 70000 bytes give 140000 hex digits, and the length is beyond what 16 bits hold. The INT column
  // behind it shows that the row goes on correctly after a long value.
  QTest::newRow("varbinary-long")
      << oneRow({f("vb", TSDB_DATA_TYPE_VARBINARY), f("z", TSDB_DATA_TYPE_INT)},
                {textCell(std::string(70000, '\xA5')), int32Cell(1)})
      << Texts{"{\"vb\":\"\\\\x" + [] { std::string s; for (int i = 0; i < 70000; ++i) s += "A5"; return s; }() +
               "\",\"z\":1}"};
  // Keys sort as they always do, whatever the types; a repeated key holds
  // its last written column.
  QTest::newRow("key-order-across-types")
      << oneRow({f("c", TSDB_DATA_TYPE_BOOL), f("B", TSDB_DATA_TYPE_UINT), f("a", TSDB_DATA_TYPE_NCHAR),
                 f("_", TSDB_DATA_TYPE_INT), f("ä", TSDB_DATA_TYPE_VARBINARY)},
                {boolCell(false), uint32Cell(7), textCell("x"), int32Cell(1), textCell("\x10")})
      << Texts{R"({"B":7,"_":1,"a":"x","c":false,"ä":"\\x10"})"};
  // The DECIMAL column comes last but is not written, so it neither wins nor removes the key: the
  // BOOL column before it does, giving true and not 1.
  QTest::newRow("duplicate-names-last-written-wins")
      << oneRow({f("v", TSDB_DATA_TYPE_INT), f("v", TSDB_DATA_TYPE_BOOL), f("v", TSDB_DATA_TYPE_DECIMAL)},
                {int32Cell(1), boolCell(true), textCell(std::string(8, '\0'))})
      << Texts{R"({"v":true})"};
  // A row with nothing to write is still delivered, as an empty object, so the number of texts
  // stays equal to the number of rows.
  QTest::newRow("types-no-setting-writes")
      << oneRow({f("n", TSDB_DATA_TYPE_NULL), f("dec", TSDB_DATA_TYPE_DECIMAL), f("blob", TSDB_DATA_TYPE_BLOB),
                 f("mb", TSDB_DATA_TYPE_MEDIUMBLOB), f("x", int8_t(21)), f("y", int8_t(-7))},
                {nullCell(), textCell(std::string(8, '\0')), textCell("b"), textCell("m"), int32Cell(1), int32Cell(2)})
      << Texts{"{}"};
  // Blocks whose columns differ only in type must not share a layout.
  QTest::newRow("blocks-same-names-other-types")
      << Message{Block{{f("v", TSDB_DATA_TYPE_TINYINT)}, {{int8Cell(-1)}}},
                 Block{{f("v", TSDB_DATA_TYPE_UTINYINT)}, {{uint8Cell(255)}}},
                 Block{{f("v", TSDB_DATA_TYPE_NCHAR)}, {{textCell("\xFF")}}},
                 Block{{f("v", TSDB_DATA_TYPE_VARBINARY)}, {{textCell("\xFF")}}}}
      << Texts{R"({"v":-1})", R"({"v":255})", "{\"v\":\"\xEF\xBF\xBD\"}", R"({"v":"\\xFF"})"};
}

void TestColumnTypes::writesEveryType() {
  QFETCH(Message, message);
  QFETCH(std::vector<std::string>, texts);
  const std::vector<std::string> written = converted(message, "meters");
  QCOMPARE(written, texts);
  // Every text is one a host can read with Qt's JSON parser.
  for (const std::string &text : written) {
    // The exact comparison above trusts the expected texts; parsing catches one that is itself not
    // valid JSON. The failure message shows at most 200 bytes, since a text here can be over
    // 140000 long.
    QJsonParseError error{};
    QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString() + ": " + QString::fromStdString(text.substr(0, 200))));
  }
}

void TestColumnTypes::matchesQtOnRandomRowsOfEveryType() {
  // Qt's JSON classes as the reference for every type but JSON, whose
  // columns become DECIMAL ones here, which neither side writes. QUORVEL_SEED
  // repeats a run that failed elsewhere.
  const uint64_t seed = qEnvironmentVariableIsSet("QUORVEL_SEED") ? qgetenv("QUORVEL_SEED").toULongLong() : 20270102;
  // Printed on each run, so that the value of a failed one can be taken from its log and set in
  // QUORVEL_SEED.
  qInfo("seed %llu", static_cast<unsigned long long>(seed));
  std::mt19937_64 bits(seed);
  auto source = [&bits] { return bits(); };
  RandomRows<decltype(source)> random(source, true);

  // Nothing in this test looks at the journal, and 300000 cells would fill it with calls. It is
  // turned on again at the end because readsLengthsOncePerRow counts calls in it.
  standin::enableJournal(false);
  RecordingSubscriber subscriber;
  TDengine engine(nullptr);
  engine.subscribe(QStringLiteral("t"), &subscriber);
  size_t cells = 0;
  while (cells < 300000) {
    Message message = random.message(3, 20, 8);
    std::vector<std::string> expected;
    for (Block &block : message) {
      // The type is changed in the message itself, through a reference, so the reference text and
      // the engine both work from the changed columns. The cells keep their bytes, which does no
      // harm as neither side writes a DECIMAL.
      for (TAOS_FIELD &column : block.fields)
        if (column.type == TSDB_DATA_TYPE_JSON) column.type = TSDB_DATA_TYPE_DECIMAL;
      for (const auto &row : block.rows) {
        // Rebuilds the row in the form of the C interface: one pointer per cell, null for NULL,
        // and a matching length. The pointers lead into the message's own cells, so the message
        // must stay unchanged until rowText has returned.
        std::vector<void *> pointers;
        std::vector<int> lengths;
        for (const Cell &cell : row) {
          pointers.push_back(cell ? const_cast<char *>(cell->data()) : nullptr);
          lengths.push_back(cell ? int(cell->size()) : 0);
        }
        pointers.push_back(nullptr);
        cells += row.size();
        expected.push_back(qtreference::rowText(pointers.data(), block.fields.data(), int(block.fields.size()),
                                                lengths.data(), qtreference::Exactness::KeepAllData, true));
      }
    }
    // The subscriber serves every message of the loop; without this, texts of earlier messages
    // would stand before the new ones and shift the comparison.
    subscriber.clear();
    // msgProcess returns the number of rows. The temporary that owns the message lives until this
    // comparison is done, so the pointer from get() stays valid throughout the call.
    QCOMPARE(engine.msgProcess(consumedMessage("t", message).get()), int(expected.size()));
    const std::vector<std::string> texts = subscriber.texts();
    // Checked before the loop, which uses the indexes of expected to read texts.
    QCOMPARE(texts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
      QCOMPARE(QByteArray::fromStdString(texts[i]), QByteArray::fromStdString(expected[i]));
  }
  standin::enableJournal(true);
}

void TestColumnTypes::readsLengthsOncePerRow() {
  // Once for a row whatever number of variable-length cells it has; never
  // for a row whose variable-length cells are all NULL.
  const Message message{
      Block{{f("n", TSDB_DATA_TYPE_NCHAR), f("j", TSDB_DATA_TYPE_JSON), f("vb", TSDB_DATA_TYPE_VARBINARY),
             f("g", TSDB_DATA_TYPE_GEOMETRY), f("u", TSDB_DATA_TYPE_UBIGINT)},
            {{textCell("a"), textCell("1"), textCell("b"), textCell("c"), uint64Cell(1)},
             {nullCell(), nullCell(), nullCell(), nullCell(), uint64Cell(2)}}}};
  TDengine engine(nullptr);
  OwnedResult msg = consumedMessage("t", message);
  // Cleared after the message is built and right before it is processed, so only calls made by
  // msgProcess are counted.
  clearJournal();
  QCOMPARE(engine.msgProcess(msg.get()), 2);
  // The one call belongs to the first row. The second has a value only in its UBIGINT column,
  // whose width is fixed; a count of 2 would mean its lengths were read too, and 4 that they were
  // read per cell.
  QCOMPARE(int(journal("taos_fetch_lengths").size()), 1);
}

void TestColumnTypes::settingIsReadOnceAtTheFirstRow_data() {
  QTest::addColumn<QByteArray>("value");  // "(unset)" for none
  QTest::addColumn<bool>("everyType");
  QTest::addColumn<bool>("warned");
  QTest::newRow("unset") << QByteArray("(unset)") << false << false;
  // An empty value counts as unset: six types and no warning.
  QTest::newRow("empty") << QByteArray("") << false << false;
  QTest::newRow("all") << QByteArray("all") << true << false;
  QTest::newRow("six") << QByteArray("six") << false << false;
  // The value must match exactly. Another case, another word or a trailing space falls back to the
  // six types, and the child says so.
  QTest::newRow("upper-case") << QByteArray("ALL") << false << true;
  QTest::newRow("other") << QByteArray("every") << false << true;
  QTest::newRow("all-with-space") << QByteArray("all ") << false << true;
}

void TestColumnTypes::settingIsReadOnceAtTheFirstRow() {
  QFETCH(QByteArray, value);
  QFETCH(bool, everyType);
  QFETCH(bool, warned);
  // A child process is needed because this one has its setting fixed as "all" from its first
  // converted row on.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // main has put "all" into this process's environment, and the copy carries it. Without the
  // removal the "unset" case would run with every type.
  environment.remove(QString::fromLatin1(kSetting));
  if (value != "(unset)") environment.insert(QString::fromLatin1(kSetting), QString::fromLatin1(value));
  const ChildOutcome child =
      runChild(QCoreApplication::applicationFilePath(), {QStringLiteral("--print-row")}, 60000, environment);
  QVERIFY2(child.succeeded(), qPrintable(child.describe()));

  // The same row as kEveryTypeText, reduced to the six types written without the setting.
  const QByteArray sixTypes = R"({"bi":5,"d":2.5,"fl":1.5,"i":3,"ts":1766412000123,"vc":"abc"})";
  const QByteArray expected = everyType ? QByteArray(kEveryTypeText) : sixTypes;
  // The same text again after the setting changed in the running process.
  QVERIFY2(child.output.contains("first " + expected + "\n"), child.output.constData());
  QVERIFY2(child.output.contains("again " + expected + "\n"), child.output.constData());
  // The child converts two rows, so a warning given per row would be counted twice. Its log lines
  // have to be part of the captured output for this to count anything.
  QCOMPARE(child.output.count("QUORVEL_COLUMN_TYPES is"), warned ? 1 : 0);
}

void TestColumnTypes::tellsOfTypesNoSettingWrites() {
  // Once per topic and column, however many rows and messages bring it.
  LogCapture log;
  // Of the three columns one is written and two are not: DECIMAL, which has a name to report, and
  // a code that is reported as a number.
  const Message message = oneRow({f("flag", TSDB_DATA_TYPE_BOOL), f("dec", TSDB_DATA_TYPE_DECIMAL),
                                  f("odd", int8_t(42))},
                                 {boolCell(true), textCell(std::string(8, '\0')), int32Cell(1)});
  RecordingSubscriber subscriber;
  TDengine engine(nullptr);
  engine.subscribe(QStringLiteral("meters"), &subscriber);
  // "meters" comes twice to show that its second message reports nothing new, and "other" to show
  // that the same columns are reported again for another topic.
  for (const char *topic : {"meters", "meters", "other"}) QCOMPARE(engine.msgProcess(consumedMessage(topic, message).get()), 1);
  // All three rows reach the subscriber, the one from "other" included, although it subscribed
  // with "meters".
  QCOMPARE(subscriber.texts(), std::vector<std::string>(3, R"({"flag":true})"));
  const QString line = QStringLiteral(R"(column "%1" of topic "%2" is left out of the rows' texts: its type %3 is not )"
                                      "written by this module");
  // Two topics with two columns each give four lines, where one per message and column would give
  // six. They come in column order within a topic, and the list must match in full, so any further
  // info message during the test fails it.
  QCOMPARE(log.messagesAt(QtInfoMsg),
           QStringList({line.arg("dec", "meters", "DECIMAL"), line.arg("odd", "meters", "code 42"),
                        line.arg("dec", "other", "DECIMAL"), line.arg("odd", "other", "code 42")}));
}

void TestColumnTypes::deliversEveryTypeThroughAPollLoop() {
  // As a host gets them: published to a topic, polled by the engine's loop,
  // delivered to the subscriber.
  standin::createTopic("every_type", 1);
  RecordingSubscriber subscriber;
  TDengine engine(nullptr);
  // The connection settings and the subscription are both in place before start sets the loop
  // going.
  engine.Setup(tagSetup{6030, "localhost", "root", standin::rootPassword(), ""});
  engine.subscribe(QStringLiteral("every_type"), &subscriber);
  engine.start();
  // The row is published only after the server counts the loop's consumer in, so the result does
  // not depend on where a group that joins later begins to read.
  QVERIFY(standin::waitForSubscribers("every_type", 1, std::chrono::seconds(30)));
  QVERIFY(standin::publish("every_type", everyTypeRow()));
  QVERIFY(subscriber.waitFor(1, std::chrono::seconds(30)));
  QCOMPARE(subscriber.rows().at(0), RecordingSubscriber::Row("every_type", kEveryTypeText));
}

int main(int argc, char **argv) {
  // Looked for before the variable is set below: a child that went past this point would overwrite
  // the value its parent chose with "all", and every case of the setting would look the same.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--print-row") == 0) return printRow();
  // Before the first row is converted, as a host sets it.
  qputenv(kSetting, "all");
  // Has to exist before the tests run, as settingIsReadOnceAtTheFirstRow asks it for the path of
  // this program to start the child.
  QCoreApplication app(argc, argv);
  TestColumnTypes test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_columntypes.moc"
