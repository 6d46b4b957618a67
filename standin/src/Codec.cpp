/*
 * Turns messages and catalogs into flat byte strings and reads them back. A Writer appends
 * eight-byte numbers and length-prefixed texts to one string, and a Reader walks the same bytes
 * with a cursor, throwing where a length or count cannot fit. Lists are a count followed by their
 * items. Nothing in the bytes names a field, so each decode function must read in exactly the
 * order its encode function writes, and a field added to one side belongs at the same place in the
 * other.
 */
#include "Codec.h"

#include "SqlError.h"

#include <cstring>

namespace standin {

namespace {

[[noreturn]] void damaged() { fail(kCodeFailed, "the data file holds a damaged record"); }

class Writer {
 public:
  void number(int64_t value) { bytes(&value, sizeof value); }
  void real(double value) { bytes(&value, sizeof value); }
  void text(const std::string &value) {
    number(int64_t(value.size()));
    m_out += value;
  }
  const std::string &out() const { return m_out; }

 private:
  void bytes(const void *data, size_t size) { m_out.append(static_cast<const char *>(data), size); }
  std::string m_out;
};

class Reader {
 public:
  // Keeps the pointer without copying, so the bytes must outlive the Reader.
  Reader(const char *data, size_t size) : m_data(data), m_size(size) {}
  int64_t number() {
    int64_t value = 0;
    bytes(&value, sizeof value);
    return value;
  }
  double real() {
    double value = 0;
    bytes(&value, sizeof value);
    return value;
  }
  std::string text() {
    const int64_t size = number();
    // Compared with what is left rather than as m_at + size, which a huge length could wrap round.
    // m_at never passes m_size, so the subtraction cannot go below zero.
    if (size < 0 || size_t(size) > m_size - m_at) damaged();
    std::string value(m_data + m_at, size_t(size));
    m_at += size_t(size);
    return value;
  }
  size_t count() {
    const int64_t value = number();
    // Callers size a vector from this before they read its items, so it bounds what a damaged
    // count can allocate. Each item takes at least eight bytes, which means a count above the size
    // of the whole input cannot be real.
    if (value < 0 || size_t(value) > m_size) damaged();
    return size_t(value);
  }

 private:
  void bytes(void *out, size_t size) {
    if (size > m_size - m_at) damaged();
    std::memcpy(out, m_data + m_at, size);
    m_at += size;
  }
  const char *m_data;
  size_t m_size;
  size_t m_at = 0;
};

// Columns and a block's fields have one form: name, type and length.
template <typename Description>
void writeColumns(Writer &out, const std::vector<Description> &columns) {
  out.number(int64_t(columns.size()));
  for (const Description &column : columns) {
    out.text(column.name);
    out.number(column.type);
    out.number(column.bytes);
  }
}

std::vector<Column> readColumns(Reader &in) {
  std::vector<Column> columns(in.count());
  for (Column &column : columns) {
    column.name = in.text();
    // A type of -1 is written as -1, becomes 255 in this cast, and is -1 again after
    // decodeMessage's cast to int8_t.
    column.type = uint8_t(in.number());
    column.bytes = int32_t(in.number());
  }
  return columns;
}

}  // namespace

std::string encodeMessage(const Message &message) {
  Writer out;
  out.number(int64_t(message.size()));
  for (const Block &block : message) {
    out.number(block.precision);
    out.text(block.table);
    writeColumns(out, block.fields);
    out.number(int64_t(block.rows.size()));
    for (const std::vector<Cell> &row : block.rows) {
      out.number(int64_t(row.size()));
      for (const Cell &cell : row) {
        // The flag keeps a null cell apart from an empty text: null is a 0 alone, eight bytes,
        // while an empty text is a 1 and then a length of 0, sixteen bytes.
        out.number(cell ? 1 : 0);
        if (cell) out.text(*cell);
      }
    }
  }
  return out.out();
}

Message decodeMessage(const char *data, size_t size) {
  Reader in(data, size);
  Message message(in.count());
  for (Block &block : message) {
    block.precision = int(in.number());
    block.table = in.text();
    for (const Column &column : readColumns(in))
      block.fields.push_back(field(column.name, int8_t(column.type), column.bytes));
    block.rows.resize(in.count());
    for (std::vector<Cell> &row : block.rows) {
      row.resize(in.count());
      for (Cell &cell : row)
        if (in.number()) cell = in.text();
    }
  }
  return message;
}

std::string joinedNames(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

std::vector<std::string> splitNames(const std::string &text) {
  std::vector<std::string> names;
  size_t start = 0;
  // For "a,b" the comma is at 1, so "a" is taken and start becomes 2; no further comma is found
  // and the rest, "b", ends the list. An empty text never enters the loop and gives no names.
  while (start < text.size()) {
    const size_t comma = text.find(',', start);
    names.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

std::string encodeCatalog(const Catalog &catalog) {
  Writer out;
  out.number(int64_t(catalog.databases.size()));
  for (const auto &database : catalog.databases) {
    out.text(database.first);
    out.text(database.second.precision);
    out.number(database.second.vgroups);
    out.number(database.second.walRetentionPeriod);
  }
  out.number(int64_t(catalog.tables.size()));
  for (const auto &entry : catalog.tables) {
    const Table &table = entry.second;
    out.text(table.database);
    out.text(table.name);
    out.number(int64_t(table.kind));
    writeColumns(out, table.columns);
    writeColumns(out, table.tags);
    out.text(table.superTable);
    out.number(int64_t(table.tagValues.size()));
    for (const Value &value : table.tagValues) {
      // All four parts are written whatever the kind, so decodeCatalog needs no branch on it.
      out.number(value.kind);
      out.number(value.integer);
      out.real(value.real);
      out.text(value.text);
    }
  }
  out.number(int64_t(catalog.topics.size()));
  for (const auto &entry : catalog.topics) {
    const Topic &topic = entry.second;
    out.text(topic.name);
    out.text(topic.database);
    out.text(topic.table);
    out.number(int64_t(topic.columns.size()));
    for (size_t column : topic.columns) out.number(int64_t(column));
    out.text(topic.filter);
    out.text(topic.sql);
    out.number(topic.withMeta);
  }
  return out.out();
}

bool decodeCatalog(const std::string &text, Catalog &catalog) {
  Catalog read;
  try {
    Reader in(text.data(), text.size());
    // The count is read once, in the initializer; in the condition it would consume another eight
    // bytes at each pass.
    for (size_t i = in.count(); i > 0; --i) {
      const std::string name = in.text();
      Database &database = read.databases[name];
      database.precision = in.text();
      database.vgroups = int(in.number());
      database.walRetentionPeriod = in.number();
    }
    for (size_t i = in.count(); i > 0; --i) {
      Table table;
      table.database = in.text();
      table.name = in.text();
      table.kind = Table::Kind(in.number());
      table.columns = readColumns(in);
      table.tags = readColumns(in);
      table.superTable = in.text();
      table.tagValues.resize(in.count());
      for (Value &value : table.tagValues) {
        value.kind = Value::Kind(in.number());
        value.integer = in.number();
        value.real = in.real();
        value.text = in.text();
      }
      // The map keys of tables and topics are not stored but rebuilt from the names inside each
      // value. A database has no name of its own, so its key is written out.
      const TableName key{table.database, table.name};
      read.tables[key] = std::move(table);
    }
    for (size_t i = in.count(); i > 0; --i) {
      Topic topic;
      topic.name = in.text();
      topic.database = in.text();
      topic.table = in.text();
      topic.columns.resize(in.count());
      for (size_t &column : topic.columns) column = size_t(in.number());
      topic.filter = in.text();
      topic.sql = in.text();
      topic.withMeta = in.number() != 0;
      const std::string key = topic.name;
      read.topics[key] = std::move(topic);
    }
  } catch (const SqlError &) {
    return false;
  }
  // Reached only once all three sections have decoded. They are moved one by one because `read`
  // holds no accounts and null pointers, which assigning it whole would put over the caller's.
  catalog.databases = std::move(read.databases);
  catalog.tables = std::move(read.tables);
  catalog.topics = std::move(read.topics);
  return true;
}

}  // namespace standin
