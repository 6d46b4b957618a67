// Fuzzes the conversion of consumed messages: the input's bytes steer the
// same generator that the differential test uses (column names and types,
// NULLs, texts with invalid UTF-8 and control characters, numbers from the
// whole range), the stand-in builds the message, and msgProcess converts it.
// The subscriber reads every text with a strict JSON reader of its own and
// checks that its members are exactly the row's handled columns, in order,
// each holding exactly the cell's value. Columns take every type; which of
// them are handled follows QUORVEL_COLUMN_TYPES, as the module reads it.
#include "RandomRows.h"
#include "StrictJson.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// 64 bits at a time from the input; zeros once it is used up.
class InputBits {
 public:
  InputBits(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
  uint64_t operator()() {
    uint64_t bits = 0;
    const size_t take = std::min<size_t>(sizeof bits, m_size - m_at);
    std::memcpy(&bits, m_data + m_at, take);
    m_at += take;
    return bits;
  }

 private:
  const uint8_t *m_data;
  size_t m_size;
  size_t m_at = 0;
};

[[noreturn]] void failure(const char *what, const std::string &text) {
  std::fprintf(stderr, "fuzz_msgprocess: %s in %s\n", what, text.c_str());
  std::abort();
}

// Every type is written with QUORVEL_COLUMN_TYPES=all, read once.
bool everyType() {
  static const bool all = [] {
    const char *setting = std::getenv("QUORVEL_COLUMN_TYPES");
    return setting && std::strcmp(setting, "all") == 0;
  }();
  return all;
}

bool isHandled(int8_t type) {
  switch (uint8_t(type)) {
    case TSDB_DATA_TYPE_INT: case TSDB_DATA_TYPE_BIGINT: case TSDB_DATA_TYPE_FLOAT:
    case TSDB_DATA_TYPE_DOUBLE: case TSDB_DATA_TYPE_VARCHAR: case TSDB_DATA_TYPE_TIMESTAMP:
      return true;
    case TSDB_DATA_TYPE_BOOL: case TSDB_DATA_TYPE_TINYINT: case TSDB_DATA_TYPE_SMALLINT:
    case TSDB_DATA_TYPE_UTINYINT: case TSDB_DATA_TYPE_USMALLINT: case TSDB_DATA_TYPE_UINT:
    case TSDB_DATA_TYPE_UBIGINT: case TSDB_DATA_TYPE_NCHAR: case TSDB_DATA_TYPE_JSON:
    case TSDB_DATA_TYPE_VARBINARY: case TSDB_DATA_TYPE_GEOMETRY:
      return everyType();
    default:
      return false;
  }
}

template <typename T>
std::string digitsOf(const standin::Cell &cell) {
  T v;
  std::memcpy(&v, cell->data(), sizeof v);
  return std::to_string(v);
}

// Checks each delivered text against the row it came from.
class CheckingSubscriber : public EventSubInterface {
 public:
  void expect(const standin::Message *message) {
    m_message = message;
    m_block = 0;
    m_row = 0;
  }

  void SubCB(std::string topic, std::string msg) override {
    if (topic != "fuzz") failure("wrong topic", topic);
    while (m_block < m_message->size() && m_row >= (*m_message)[m_block].rows.size()) ++m_block, m_row = 0;
    if (m_block >= m_message->size()) failure("a row too many", msg);
    const standin::Block &block = (*m_message)[m_block];
    const std::vector<standin::Cell> &row = block.rows[m_row++];

    std::vector<strictjson::Member> members;
    std::string why;
    if (!strictjson::Reader(msg).object(members, why)) failure(why.c_str(), msg);

    // The expected members: the last handled column of each key, the key
    // decoded as QString::fromUtf8 decodes it but keeping a leading
    // byte-order mark, and in the order of a QJsonObject (UTF-16 units).
    std::map<QString, size_t> expected;
    for (size_t c = 0; c < block.fields.size(); ++c) {
      const TAOS_FIELD &field = block.fields[c];
      if (isHandled(field.type)) expected[decoded(field.name, strnlen(field.name, sizeof field.name))] = c;
    }
    if (members.size() != expected.size()) failure("wrong number of members", msg);
    auto next = expected.begin();
    for (const strictjson::Member &member : members) {
      const auto [key, column] = *next++;
      if (member.key != key.toUtf8().toStdString()) failure("a key or the order of keys is wrong", msg);
      checkValue(block.fields[column].type, row[column], member, msg);
    }
  }

 private:
  static QString decoded(const char *bytes, size_t length) {
    QString text = QString::fromUtf8(bytes, int(length));
    if (length >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) text.prepend(QChar(0xFEFF));
    return text;
  }

  // The value is exact: integers digit for digit, floating values reading
  // back as the same double, texts decoded to the same characters.
  static void checkValue(int8_t type, const standin::Cell &cell, const strictjson::Member &member, const std::string &msg) {
    using strictjson::Member;
    if (!cell) {
      if (member.kind != Member::Null) failure("a null is missing", msg);
      return;
    }
    const auto number = [&](const std::string &digits, const char *what) {
      if (member.kind != Member::Number || member.value != digits) failure(what, msg);
    };
    switch (uint8_t(type)) {
      case TSDB_DATA_TYPE_BOOL:
        if (member.kind != Member::Bool || member.value != ((*cell)[0] ? "true" : "false")) failure("a BOOL is wrong", msg);
        return;
      case TSDB_DATA_TYPE_TINYINT: return number(digitsOf<int8_t>(cell), "a TINYINT is wrong");
      case TSDB_DATA_TYPE_SMALLINT: return number(digitsOf<int16_t>(cell), "a SMALLINT is wrong");
      case TSDB_DATA_TYPE_UTINYINT: return number(digitsOf<uint8_t>(cell), "a UTINYINT is wrong");
      case TSDB_DATA_TYPE_USMALLINT: return number(digitsOf<uint16_t>(cell), "a USMALLINT is wrong");
      case TSDB_DATA_TYPE_UINT: return number(digitsOf<uint32_t>(cell), "a UINT is wrong");
      case TSDB_DATA_TYPE_UBIGINT: return number(digitsOf<uint64_t>(cell), "a UBIGINT is wrong");
      case TSDB_DATA_TYPE_VARBINARY:
      case TSDB_DATA_TYPE_GEOMETRY: {
        std::string hex = "\\x";
        for (unsigned char b : *cell) {
          hex += "0123456789ABCDEF"[b >> 4];
          hex += "0123456789ABCDEF"[b & 0xF];
        }
        if (member.kind != Member::String || member.value != hex) failure("binary bytes are wrong", msg);
        return;
      }
      case TSDB_DATA_TYPE_JSON: {
        // The text's own value when it is JSON, else the text as a string.
        Member value;
        value.key = member.key;
        if (strictjson::Reader(*cell, true, 1).document(value)) {
          if (!(member == value)) failure("a JSON value is wrong", msg);
          return;
        }
        break;  // a string, as for VARCHAR
      }
      case TSDB_DATA_TYPE_INT: {
        int32_t v;
        std::memcpy(&v, cell->data(), sizeof v);
        if (member.kind != Member::Number || member.value != std::to_string(v)) failure("an INT is wrong", msg);
        return;
      }
      case TSDB_DATA_TYPE_BIGINT:
      case TSDB_DATA_TYPE_TIMESTAMP: {
        int64_t v;
        std::memcpy(&v, cell->data(), sizeof v);
        if (member.kind != Member::Number || member.value != std::to_string(v)) failure("a 64-bit integer is wrong", msg);
        return;
      }
      case TSDB_DATA_TYPE_FLOAT:
      case TSDB_DATA_TYPE_DOUBLE: {
        double v;
        if (type == TSDB_DATA_TYPE_FLOAT) {
          float f;
          std::memcpy(&f, cell->data(), sizeof f);
          v = f;
        } else {
          std::memcpy(&v, cell->data(), sizeof v);
        }
        if (!std::isfinite(v)) {
          if (member.kind != Member::Null) failure("a non-finite value is not null", msg);
        } else if (member.kind != Member::Number || std::strtod(member.value.c_str(), nullptr) != (v == 0 ? 0.0 : v)) {
          failure("a floating value does not read back", msg);
        }
        return;
      }
      default:
        break;
    }
    const std::string text = decoded(cell->data(), cell->size()).toUtf8().toStdString();
    if (member.kind != Member::String || member.value != text) failure("a text is wrong", msg);
  }

  const standin::Message *m_message = nullptr;
  size_t m_block = 0;
  size_t m_row = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  standin::enableJournal(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static TDengine *engine = new TDengine(nullptr);
  static CheckingSubscriber *subscriber = new CheckingSubscriber;
  static bool subscribed = false;
  if (!subscribed) {
    engine->subscribe(QStringLiteral("fuzz"), subscriber);
    subscribed = true;
  }

  InputBits bits(data, size);
  RandomRows<InputBits> random(bits, true);
  const standin::Message message = random.message(3, 6, 12);
  subscriber->expect(&message);
  TAOS_RES *msg = standin::makeMessage("fuzz", message);
  size_t rows = 0;
  for (const standin::Block &block : message) rows += block.rows.size();
  if (engine->msgProcess(msg) != int(rows)) failure("wrong row count", "");
  taos_free_result(msg);
  return 0;
}
