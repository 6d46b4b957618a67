#include "DataFile.h"

#include "Statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace standin {

namespace {

// The bookkeeping tables; their names hold no dot, so no query of a client
// can read them (Selects.cpp lets a query read only "database.table").
// Each vgroup of a database has a log of versions [first_version,
// next_version), written in runs (standin_writes, when each began); a
// topic's messages are at the versions of the writes that gave them.
const char kSchema[] =
    "CREATE TABLE standin_catalog (id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL, "
    "  body BLOB NOT NULL);"
    "CREATE TABLE standin_topics (name TEXT PRIMARY KEY, db TEXT NOT NULL, partitions INTEGER NOT NULL, "
    "  retention INTEGER NOT NULL, kind INTEGER NOT NULL);"
    "CREATE TABLE standin_vgroups (db TEXT NOT NULL, vgroup INTEGER NOT NULL, first_version INTEGER NOT NULL, "
    "  next_version INTEGER NOT NULL, PRIMARY KEY (db, vgroup)) WITHOUT ROWID;"
    "CREATE TABLE standin_writes (db TEXT NOT NULL, vgroup INTEGER NOT NULL, from_version INTEGER NOT NULL, "
    "  stored INTEGER NOT NULL, PRIMARY KEY (db, vgroup, from_version)) WITHOUT ROWID;"
    "CREATE TABLE standin_log (topic TEXT NOT NULL, part INTEGER NOT NULL, offset INTEGER NOT NULL, "
    "  kind INTEGER NOT NULL, stored INTEGER NOT NULL, body BLOB NOT NULL, PRIMARY KEY (topic, part, offset)) WITHOUT ROWID;"
    "CREATE TABLE standin_commits (grp TEXT NOT NULL, topic TEXT NOT NULL, part INTEGER NOT NULL, "
    "  offset INTEGER NOT NULL, PRIMARY KEY (grp, topic, part)) WITHOUT ROWID;"
    "CREATE TABLE standin_members (grp TEXT NOT NULL, member TEXT NOT NULL, topics TEXT NOT NULL, "
    "  seen INTEGER NOT NULL, PRIMARY KEY (grp, member)) WITHOUT ROWID;"
    "CREATE TABLE standin_owners (grp TEXT NOT NULL, topic TEXT NOT NULL, part INTEGER NOT NULL, "
    "  member TEXT NOT NULL, PRIMARY KEY (grp, topic, part)) WITHOUT ROWID;"
    "CREATE TABLE standin_rebalances (grp TEXT PRIMARY KEY, generation INTEGER NOT NULL, shape TEXT NOT NULL);";

// The file's layout, kept in SQLite's user_version: a file of another
// layout is refused rather than misread. 0 is a file made before the
// layout was numbered.
constexpr int kFileFormat = 3;

int64_t nowMilliseconds() { return wallClockMilliseconds(); }

// A plain binary form: numbers in native byte order (the file is shared by
// programs on one machine), texts behind their length.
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
    if (size < 0 || size_t(size) > m_size - m_at) throw SqlError{kCodeFailed, "the data file holds a damaged record"};
    std::string value(m_data + m_at, size_t(size));
    m_at += size_t(size);
    return value;
  }
  size_t count() {
    const int64_t value = number();
    if (value < 0 || size_t(value) > m_size) throw SqlError{kCodeFailed, "the data file holds a damaged record"};
    return size_t(value);
  }

 private:
  void bytes(void *out, size_t size) {
    if (size > m_size - m_at) throw SqlError{kCodeFailed, "the data file holds a damaged record"};
    std::memcpy(out, m_data + m_at, size);
    m_at += size;
  }
  const char *m_data;
  size_t m_size;
  size_t m_at = 0;
};

void writeColumns(Writer &out, const std::vector<Column> &columns) {
  out.number(int64_t(columns.size()));
  for (const Column &column : columns) {
    out.text(column.name);
    out.number(column.type);
    out.number(column.bytes);
  }
}

std::vector<Column> readColumns(Reader &in) {
  std::vector<Column> columns(in.count());
  for (Column &column : columns) {
    column.name = in.text();
    column.type = uint8_t(in.number());
    column.bytes = int32_t(in.number());
  }
  return columns;
}

std::string joined(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

std::vector<std::string> split(const std::string &text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    const size_t comma = text.find(',', start);
    names.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

std::string encodeMessage(const Message &message) {
  Writer out;
  out.number(int64_t(message.size()));
  for (const Block &block : message) {
    out.number(block.precision);
    out.text(block.table);
    out.number(int64_t(block.fields.size()));
    for (const TAOS_FIELD &field : block.fields) {
      out.text(field.name);
      out.number(field.type);
      out.number(field.bytes);
    }
    out.number(int64_t(block.rows.size()));
    for (const std::vector<Cell> &row : block.rows) {
      out.number(int64_t(row.size()));
      for (const Cell &cell : row) {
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
    const size_t fields = in.count();
    for (size_t i = 0; i < fields; ++i) {
      const std::string name = in.text();
      const int8_t type = int8_t(in.number());
      block.fields.push_back(field(name, type, int32_t(in.number())));
    }
    block.rows.resize(in.count());
    for (std::vector<Cell> &row : block.rows) {
      row.resize(in.count());
      for (Cell &cell : row)
        if (in.number()) cell = in.text();
    }
  }
  return message;
}

// A statement prepared on the file's connection; failures become SqlError.
struct Query {
  Query(sqlite3 *db, const char *sql) : db(db) { check(db, sqlite3_prepare_v2(db, sql, -1, &prepared.statement, nullptr)); }
  Query &text(int at, const std::string &value) {
    check(db, sqlite3_bind_text(prepared.statement, at, value.data(), int(value.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Query &blob(int at, const std::string &value) {
    check(db, sqlite3_bind_blob(prepared.statement, at, value.data(), int(value.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Query &number(int at, int64_t value) {
    check(db, sqlite3_bind_int64(prepared.statement, at, value));
    return *this;
  }
  // Steps once: true while there is a row.
  bool step() {
    const int rc = sqlite3_step(prepared.statement);
    check(db, rc);
    return rc == SQLITE_ROW;
  }
  int64_t numberAt(int column) { return sqlite3_column_int64(prepared.statement, column); }
  std::string textAt(int column) {
    const auto *bytes = static_cast<const char *>(sqlite3_column_blob(prepared.statement, column));
    return std::string(bytes ? bytes : "", size_t(sqlite3_column_bytes(prepared.statement, column)));
  }

  sqlite3 *db;
  PreparedStatement prepared;
};


// Runs `sql`, retrying while another process holds the file: SQLite does
// not call its busy handler for every lock (switching to its write-ahead
// log is one), so the wait is done here too.
int execWaiting(sqlite3 *db, const char *sql, std::string &error) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    char *message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return rc;
    error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    const int primary = rc & 0xff;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline) return rc;
    sqlite3_sleep(10);
  }
}

int64_t singleNumber(sqlite3 *db, const char *sql) {
  sqlite3_stmt *statement = nullptr;
  int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
    value = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return value;
}

}  // namespace

bool openDataFile(const std::string &path, sqlite3 **db, std::string &error) {
  if (sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    error = *db ? sqlite3_errmsg(*db) : "out of memory";
    return false;
  }
  // Nothing a statement sends may load code.
  sqlite3_db_config(*db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  // Another process may hold the write lock for the length of a statement.
  sqlite3_busy_timeout(*db, int(kLockWait.count()));
  if (execWaiting(*db, "PRAGMA journal_mode = WAL", error) != SQLITE_OK ||
      execWaiting(*db, "PRAGMA synchronous = NORMAL", error) != SQLITE_OK)
    return false;
  // The layout is made, or checked, with the file to this process alone:
  // programs that start together find one layout.
  if (execWaiting(*db, "BEGIN IMMEDIATE", error) != SQLITE_OK) return false;
  const int64_t tables = singleNumber(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name GLOB 'standin_*'");
  const int64_t format = singleNumber(*db, "PRAGMA user_version");
  bool ok = true;
  if (tables < 0 || format < 0) {
    error = sqlite3_errmsg(*db);
    ok = false;
  } else if (tables == 0) {
    ok = execWaiting(*db, kSchema, error) == SQLITE_OK &&
         execWaiting(*db, ("PRAGMA user_version = " + std::to_string(kFileFormat)).c_str(), error) == SQLITE_OK;
  } else if (format != kFileFormat) {
    error = "it was made by another version of the stand-in (layout " + std::to_string(format) + ", this one reads " +
            std::to_string(kFileFormat) + "); remove it or name another file";
    ok = false;
  }
  if (!ok || execWaiting(*db, "COMMIT", error) != SQLITE_OK) {
    sqlite3_exec(*db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return true;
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
  catalog.databases = std::move(read.databases);
  catalog.tables = std::move(read.tables);
  catalog.topics = std::move(read.topics);
  return true;
}

bool DataFile::catalogSince(int64_t known, int64_t &version, std::string &text) {
  Query current(m_db, "SELECT version FROM standin_catalog WHERE id = 1");
  if (!current.step()) {
    version = 0;
    text.clear();
    return known != 0;
  }
  if (current.numberAt(0) == known) return false;
  Query body(m_db, "SELECT version, body FROM standin_catalog WHERE id = 1");
  body.step();
  version = body.numberAt(0);
  text = body.textAt(1);
  return true;
}

void DataFile::storeCatalog(const std::string &text, int64_t &version) {
  Query store(m_db,
              "INSERT INTO standin_catalog (id, version, body) VALUES (1, 1, ?1) "
              "ON CONFLICT (id) DO UPDATE SET version = version + 1, body = ?1");
  store.blob(1, text).step();
  Query current(m_db, "SELECT version FROM standin_catalog WHERE id = 1");
  current.step();
  version = current.numberAt(0);
}

void DataFile::addTopic(const std::string &name, const std::string &database, int partitions, int64_t retentionSeconds,
                        TopicKind kind) {
  Query(m_db, "INSERT OR REPLACE INTO standin_topics VALUES (?, ?, ?, ?, ?)")
      .text(1, name)
      .text(2, database)
      .number(3, partitions)
      .number(4, retentionSeconds)
      .number(5, int64_t(kind))
      .step();
  setRetention(database, retentionSeconds);
  for (int vgroup = 0; vgroup < std::max(1, partitions); ++vgroup)
    Query(m_db, "INSERT OR IGNORE INTO standin_vgroups VALUES (?, ?, 0, 0)").text(1, database).number(2, vgroup).step();
}

void DataFile::dropTopic(const std::string &name) {
  for (const char *sql : {"DELETE FROM standin_topics WHERE name = ?", "DELETE FROM standin_log WHERE topic = ?",
                          "DELETE FROM standin_commits WHERE topic = ?", "DELETE FROM standin_owners WHERE topic = ?"})
    Query(m_db, sql).text(1, name).step();
}

std::map<std::string, DataFile::TopicInfo> DataFile::topics() {
  std::map<std::string, TopicInfo> topics;
  Query list(m_db, "SELECT name, db, partitions, retention, kind FROM standin_topics");
  while (list.step())
    topics[list.textAt(0)] = {list.textAt(1), int(list.numberAt(2)), list.numberAt(3), TopicKind(list.numberAt(4))};
  return topics;
}

void DataFile::setRetention(const std::string &database, int64_t seconds) {
  Query(m_db, "UPDATE standin_topics SET retention = ? WHERE db = ?").number(1, seconds).text(2, database).step();
}

int64_t DataFile::retentionOf(const std::string &database) {
  Query find(m_db, "SELECT retention FROM standin_topics WHERE db = ? LIMIT 1");
  find.text(1, database);
  return find.step() ? find.numberAt(0) : kDefaultRetentionSeconds;
}

int64_t DataFile::write(const std::string &database, int vgroup, int64_t count, size_t limit) {
  Query(m_db, "INSERT OR IGNORE INTO standin_vgroups VALUES (?, ?, 0, 0)").text(1, database).number(2, vgroup).step();
  int64_t first = 0;
  {
    Query next(m_db, "SELECT next_version FROM standin_vgroups WHERE db = ? AND vgroup = ?");
    next.text(1, database).number(2, vgroup).step();
    first = next.numberAt(0);
  }
  const int64_t now = nowMilliseconds();
  Query(m_db, "UPDATE standin_vgroups SET next_version = ? WHERE db = ? AND vgroup = ?")
      .number(1, first + count)
      .text(2, database)
      .number(3, vgroup)
      .step();
  Query(m_db, "INSERT OR REPLACE INTO standin_writes VALUES (?, ?, ?, ?)")
      .text(1, database)
      .number(2, vgroup)
      .number(3, first)
      .number(4, now)
      .step();
  trim(database, vgroup, limit, retentionOf(database), now);
  return first;
}

void DataFile::append(const std::string &topic, int partition, int64_t version, const Message &message,
                      tmq_res_t kind) {
  Query(m_db, "INSERT OR REPLACE INTO standin_log VALUES (?, ?, ?, ?, ?, ?)")
      .text(1, topic)
      .number(2, partition)
      .number(3, version)
      .number(4, kind)
      .number(5, nowMilliseconds())
      .blob(6, encodeMessage(message))
      .step();
}

// From the front only, as a write-ahead log drops its oldest files: up to
// the limit, then while the oldest write is older than the retention.
void DataFile::trim(const std::string &database, int vgroup, size_t limit, int64_t retentionSeconds, int64_t now) {
  int64_t first = 0, next = 0;
  {
    Query bounds(m_db, "SELECT first_version, next_version FROM standin_vgroups WHERE db = ? AND vgroup = ?");
    bounds.text(1, database).number(2, vgroup);
    if (!bounds.step()) return;
    first = bounds.numberAt(0);
    next = bounds.numberAt(1);
  }
  int64_t cut = std::max(first, next - int64_t(limit));
  if (retentionSeconds >= 0) {
    Query kept(m_db,
               "SELECT MIN(from_version) FROM standin_writes WHERE db = ? AND vgroup = ? AND stored >= ?");
    kept.text(1, database).number(2, vgroup).number(3, now - retentionSeconds * 1000);
    kept.step();
    const int64_t oldestKept = sqlite3_column_type(kept.prepared.statement, 0) == SQLITE_NULL ? next : kept.numberAt(0);
    cut = std::max(cut, oldestKept);
  }
  if (cut <= first) return;
  Query(m_db, "DELETE FROM standin_writes WHERE db = ? AND vgroup = ? AND from_version < ?")
      .text(1, database)
      .number(2, vgroup)
      .number(3, cut)
      .step();
  Query(m_db,
        "DELETE FROM standin_log WHERE part = ?1 AND offset < ?2 AND topic IN (SELECT name FROM standin_topics WHERE db = ?3)")
      .number(1, vgroup)
      .number(2, cut)
      .text(3, database)
      .step();
  Query(m_db, "UPDATE standin_vgroups SET first_version = ? WHERE db = ? AND vgroup = ?")
      .number(1, cut)
      .text(2, database)
      .number(3, vgroup)
      .step();
}

void DataFile::expire(size_t limit) {
  const int64_t now = nowMilliseconds();
  // What is due, found by reading only.
  std::vector<std::pair<std::string, int>> due;
  for (const auto &[key, bounds] : vgroups()) {
    if (bounds.first >= bounds.second) continue;
    bool expired = bounds.second - bounds.first > int64_t(limit);
    const int64_t retention = retentionOf(key.first);
    if (!expired && retention >= 0) {
      Query oldest(m_db, "SELECT MIN(stored) FROM standin_writes WHERE db = ? AND vgroup = ?");
      oldest.text(1, key.first).number(2, key.second);
      expired = oldest.step() && sqlite3_column_type(oldest.prepared.statement, 0) != SQLITE_NULL &&
                oldest.numberAt(0) < now - retention * 1000;
    }
    if (expired) due.push_back(key);
  }
  if (due.empty()) return;
  check(m_db, sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  try {
    for (const auto &key : due) trim(key.first, key.second, limit, retentionOf(key.first), now);
    check(m_db, sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr));
  } catch (...) {
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::map<std::pair<std::string, int>, std::pair<int64_t, int64_t>> DataFile::vgroups() {
  std::map<std::pair<std::string, int>, std::pair<int64_t, int64_t>> vgroups;
  Query list(m_db, "SELECT db, vgroup, first_version, next_version FROM standin_vgroups");
  while (list.step()) vgroups[{list.textAt(0), int(list.numberAt(1))}] = {list.numberAt(2), list.numberAt(3)};
  return vgroups;
}

bool DataFile::bounds(const std::string &database, int vgroup, int64_t &first, int64_t &next) {
  Query find(m_db, "SELECT first_version, next_version FROM standin_vgroups WHERE db = ? AND vgroup = ?");
  find.text(1, database).number(2, vgroup);
  if (!find.step()) return false;
  first = find.numberAt(0);
  next = find.numberAt(1);
  return true;
}

std::vector<DataFile::Entry> DataFile::read(const std::string &topic, int partition, int64_t version) {
  std::vector<Entry> entries;
  Query list(m_db,
             "SELECT offset, kind, stored, body FROM standin_log WHERE topic = ? AND part = ? AND offset >= ? ORDER BY offset");
  list.text(1, topic).number(2, partition).number(3, version);
  while (list.step()) {
    const std::string body = list.textAt(3);
    entries.push_back({list.numberAt(0), tmq_res_t(list.numberAt(1)), list.numberAt(2),
                       decodeMessage(body.data(), body.size())});
  }
  return entries;
}

void DataFile::storeCommit(const std::string &group, const std::string &topic, size_t partition, size_t offset) {
  Query(m_db, "INSERT OR REPLACE INTO standin_commits VALUES (?, ?, ?, ?)")
      .text(1, group)
      .text(2, topic)
      .number(3, int64_t(partition))
      .number(4, int64_t(offset))
      .step();
}

bool DataFile::loadCommit(const std::string &group, const std::string &topic, size_t partition, size_t &offset) {
  Query find(m_db, "SELECT offset FROM standin_commits WHERE grp = ? AND topic = ? AND part = ?");
  find.text(1, group).text(2, topic).number(3, int64_t(partition));
  if (!find.step()) return false;
  offset = size_t(find.numberAt(0));
  return true;
}

void DataFile::join(const std::string &group, const Member &member) {
  Query(m_db, "INSERT OR REPLACE INTO standin_members VALUES (?, ?, ?, ?)")
      .text(1, group)
      .text(2, member.key)
      .text(3, joined(member.topics))
      .number(4, nowMilliseconds())
      .step();
}

void DataFile::leave(const std::string &group, const std::string &key) {
  Query(m_db, "DELETE FROM standin_members WHERE grp = ? AND member = ?").text(1, group).text(2, key).step();
  Query(m_db, "DELETE FROM standin_owners WHERE grp = ? AND member = ?").text(1, group).text(2, key).step();
}

bool DataFile::claim(const std::string &group, const std::string &topic, int partition, const std::string &member,
                     std::chrono::milliseconds lifetime) {
  Query(m_db,
        "INSERT INTO standin_owners VALUES (?1, ?2, ?3, ?4) ON CONFLICT (grp, topic, part) DO UPDATE SET member = ?4 "
        "WHERE member = ?4 OR member NOT IN (SELECT member FROM standin_members WHERE grp = ?1 AND seen >= ?5)")
      .text(1, group)
      .text(2, topic)
      .number(3, partition)
      .text(4, member)
      .number(5, nowMilliseconds() - lifetime.count())
      .step();
  return sqlite3_changes(m_db) > 0;
}

void DataFile::release(const std::string &group, const std::string &topic, int partition, const std::string &member) {
  Query(m_db, "DELETE FROM standin_owners WHERE grp = ? AND topic = ? AND part = ? AND member = ?")
      .text(1, group)
      .text(2, topic)
      .number(3, partition)
      .text(4, member)
      .step();
}

void DataFile::countRebalance(const std::string &group, const std::string &shape) {
  Query(m_db,
        "INSERT INTO standin_rebalances VALUES (?1, 1, ?2) ON CONFLICT (grp) DO UPDATE SET generation = generation + 1, "
        "shape = ?2 WHERE shape != ?2")
      .text(1, group)
      .text(2, shape)
      .step();
}

uint64_t DataFile::rebalances(const std::string &group) {
  Query find(m_db, "SELECT generation FROM standin_rebalances WHERE grp = ?");
  find.text(1, group);
  return find.step() ? uint64_t(find.numberAt(0)) : 0;
}

void DataFile::touch(const std::vector<std::string> &keys) {
  for (const std::string &key : keys)
    Query(m_db, "UPDATE standin_members SET seen = ? WHERE member = ?").number(1, nowMilliseconds()).text(2, key).step();
}

std::vector<Member> DataFile::members(const std::string &group, std::chrono::milliseconds lifetime) {
  std::vector<Member> members;
  Query list(m_db, "SELECT member, topics FROM standin_members WHERE grp = ? AND seen >= ? ORDER BY member");
  list.text(1, group).number(2, nowMilliseconds() - lifetime.count());
  while (list.step()) members.push_back({list.textAt(0), split(list.textAt(1))});
  return members;
}

bool DataFile::hasReaders(const std::string &topic, std::chrono::milliseconds lifetime) {
  Query list(m_db, "SELECT topics FROM standin_members WHERE seen >= ?");
  list.number(1, nowMilliseconds() - lifetime.count());
  while (list.step())
    for (const std::string &name : split(list.textAt(0)))
      if (name == topic) return true;
  return false;
}

void DataFile::clear() {
  char *message = nullptr;
  const int rc = sqlite3_exec(m_db,
                              "DELETE FROM standin_catalog; DELETE FROM standin_topics; DELETE FROM standin_vgroups; "
                              "DELETE FROM standin_writes; DELETE FROM standin_log; DELETE FROM standin_commits; "
                              "DELETE FROM standin_members; DELETE FROM standin_owners; DELETE FROM standin_rebalances;",
                              nullptr, nullptr, &message);
  const std::string text = message ? message : "";
  sqlite3_free(message);
  if (rc != SQLITE_OK) fail(kCodeFailed, text);
}

}  // namespace standin
