/*
 * Keeps the server's catalog, topics, message logs, commits and consumer groups in one SQLite file
 * that several processes can share. openDataFile prepares the connection and makes or checks the
 * layout; DataFile's methods then work on it through prepared statements. A write reserves
 * versions, append stores messages at them, read returns them from an offset on, and trim cuts the
 * log's front. Group members count as present while their last sign of life is recent enough.
 * Apart from expire, methods of several statements begin no transaction here, so a caller that
 * needs them to take effect together must hold one.
 */
#include "DataFile.h"

#include "Codec.h"
#include "Sqlite.h"

#include <sqlite3.h>

#include <algorithm>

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

// Wall-clock time, because the stamps are compared by other processes and after a restart, where a
// steady clock may count from another start.
int64_t nowMilliseconds() { return wallClockMilliseconds(); }

// Runs `sql`, retrying while another process holds the file: SQLite does
// not call its busy handler for every lock (switching to its write-ahead
// log is one), so the wait is done here too.
int execWaiting(sqlite3 *db, const char *sql, std::string &error) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    char *message = nullptr;
    // A retry runs the whole text again, so a text of several statements belongs in a transaction
    // that already holds the lock, as kSchema does below.
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return rc;
    error = message ? message : sqlite3_errmsg(db);
    // SQLite allocated the message, so it is released with sqlite3_free, after its text has been
    // copied; null is accepted.
    sqlite3_free(message);
    // The low byte is the primary code, so extended codes are retried too: SQLITE_BUSY_SNAPSHOT is
    // 517, and 517 & 0xff is 5, SQLITE_BUSY.
    const int primary = rc & 0xff;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline) return rc;
    sqlite3_sleep(10);
  }
}

// -1 stands for both a failed query and one without a row. That works for values that are not
// negative, as the table count and the layout number here.
int64_t singleNumber(sqlite3 *db, const char *sql) {
  try {
    PreparedStatement query(db, sql);
    return query.step() ? query.numberAt(0) : -1;
  } catch (const SqlError &) {
    return -1;
  }
}

}  // namespace

// On false, *db may still hold an open connection: it is not closed here, so that remains for the
// caller. The reason is in error.
bool openDataFile(const std::string &path, sqlite3 **db, std::string &error) {
  if (sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite leaves the handle null when it could not allocate one, and then there is no
    // connection to ask for a message.
    error = *db ? sqlite3_errmsg(*db) : "out of memory";
    return false;
  }
  // Nothing a statement sends may load code.
  sqlite3_db_config(*db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  // Another process may hold the write lock for the length of a statement.
  sqlite3_busy_timeout(*db, int(kLockWait.count()));
  // Both settings come before BEGIN, as SQLite does not switch to the write-ahead log inside a
  // transaction. With that log, readers in other processes go on while one writes.
  if (execWaiting(*db, "PRAGMA journal_mode = WAL", error) != SQLITE_OK ||
      execWaiting(*db, "PRAGMA synchronous = NORMAL", error) != SQLITE_OK)
    return false;
  // The layout is made, or checked, with the file to this process alone:
  // programs that start together find one layout.
  if (execWaiting(*db, "BEGIN IMMEDIATE", error) != SQLITE_OK) return false;
  // GLOB takes the underscore literally, where LIKE would match it with any character. A count of
  // zero means the layout has yet to be made.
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
  // COMMIT is tried when the layout is in order. The rollback's own result is ignored so that
  // error keeps the first cause.
  if (!ok || execWaiting(*db, "COMMIT", error) != SQLITE_OK) {
    sqlite3_exec(*db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

// True means the caller must take over version and text; false means its copy is current and both
// are left alone. Version 0 stands for no stored catalog, which cannot clash with a stored one, as
// storeCatalog starts at 1.
bool DataFile::catalogSince(int64_t known, int64_t &version, std::string &text) {
  PreparedStatement current(m_db, "SELECT version FROM standin_catalog WHERE id = 1");
  if (!current.step()) {
    version = 0;
    text.clear();
    return known != 0;
  }
  // The number is read alone first, so an unchanged catalog costs no reading of its body.
  if (current.numberAt(0) == known) return false;
  PreparedStatement body(m_db, "SELECT version, body FROM standin_catalog WHERE id = 1");
  body.step();
  version = body.numberAt(0);
  text = body.textAt(1);
  return true;
}

// The first catalog gets version 1 and each later one the next number, so a process that knows 4
// sees 5 and reloads. The number read back belongs to this text as long as no other process stores
// in between, which a write transaction around the call ensures.
void DataFile::storeCatalog(const std::string &text, int64_t &version) {
  PreparedStatement store(m_db,
              "INSERT INTO standin_catalog (id, version, body) VALUES (1, 1, ?1) "
              "ON CONFLICT (id) DO UPDATE SET version = version + 1, body = ?1");
  store.blob(1, text).step();
  PreparedStatement current(m_db, "SELECT version FROM standin_catalog WHERE id = 1");
  current.step();
  version = current.numberAt(0);
}

void DataFile::addTopic(const std::string &name, const std::string &database, int partitions, int64_t retentionSeconds,
                        TopicKind kind) {
  PreparedStatement(m_db, "INSERT OR REPLACE INTO standin_topics VALUES (?, ?, ?, ?, ?)")
      .text(1, name)
      .text(2, database)
      .number(3, partitions)
      .number(4, retentionSeconds)
      .number(5, int64_t(kind))
      .step();
  // Versions are logged by a database's vgroup, not by topic, so a new topic's retention becomes
  // that of the other topics on its database. retentionOf relies on them being equal.
  setRetention(database, retentionSeconds);
  // At least one vgroup is made, even for zero partitions. IGNORE keeps the bounds of a vgroup
  // that exists, so a second topic on the database does not set its versions back to 0.
  for (int vgroup = 0; vgroup < std::max(1, partitions); ++vgroup)
    PreparedStatement(m_db, "INSERT OR IGNORE INTO standin_vgroups VALUES (?, ?, 0, 0)").text(1, database).number(2, vgroup).step();
}

// Removes the topic with its messages, commits and owners. The vgroups and their writes stay, as
// they belong to the database and other topics may use them; its versions therefore go on from
// where they were.
void DataFile::dropTopic(const std::string &name) {
  for (const char *sql : {"DELETE FROM standin_topics WHERE name = ?", "DELETE FROM standin_log WHERE topic = ?",
                          "DELETE FROM standin_commits WHERE topic = ?", "DELETE FROM standin_owners WHERE topic = ?"})
    PreparedStatement(m_db, sql).text(1, name).step();
}

std::map<std::string, DataFile::TopicInfo> DataFile::topics() {
  std::map<std::string, TopicInfo> topics;
  PreparedStatement list(m_db, "SELECT name, db, partitions, retention, kind FROM standin_topics");
  while (list.step())
    topics[list.textAt(0)] = {list.textAt(1), int(list.numberAt(2)), list.numberAt(3), TopicKind(list.numberAt(4))};
  return topics;
}

void DataFile::setRetention(const std::string &database, int64_t seconds) {
  PreparedStatement(m_db, "UPDATE standin_topics SET retention = ? WHERE db = ?").number(1, seconds).text(2, database).step();
}

// One row is enough, since setRetention gives a database's topics the same value. A database
// without a topic gets the default.
int64_t DataFile::retentionOf(const std::string &database) {
  PreparedStatement find(m_db, "SELECT retention FROM standin_topics WHERE db = ? LIMIT 1");
  find.text(1, database);
  return find.step() ? find.numberAt(0) : kDefaultRetentionSeconds;
}

// Reserves count versions and returns the first: with next_version at 10 and a count of 3, it
// returns 10 and leaves 13. The messages themselves come through append. The read and the update
// must share a write transaction, or two processes could be given the same versions.
int64_t DataFile::write(const std::string &database, int vgroup, int64_t count, size_t limit) {
  // Makes sure the vgroup has a row, so the query below finds one even at the first write.
  PreparedStatement(m_db, "INSERT OR IGNORE INTO standin_vgroups VALUES (?, ?, 0, 0)").text(1, database).number(2, vgroup).step();
  int64_t first = 0;
  {
    PreparedStatement next(m_db, "SELECT next_version FROM standin_vgroups WHERE db = ? AND vgroup = ?");
    next.text(1, database).number(2, vgroup).step();
    first = next.numberAt(0);
  }
  const int64_t now = nowMilliseconds();
  PreparedStatement(m_db, "UPDATE standin_vgroups SET next_version = ? WHERE db = ? AND vgroup = ?")
      .number(1, first + count)
      .text(2, database)
      .number(3, vgroup)
      .step();
  // One row for the run, at its first version. A write of zero versions leaves next_version in
  // place, so the following run has the same key; REPLACE lets it take that row over.
  PreparedStatement(m_db, "INSERT OR REPLACE INTO standin_writes VALUES (?, ?, ?, ?)")
      .text(1, database)
      .number(2, vgroup)
      .number(3, first)
      .number(4, now)
      .step();
  // Runs after next_version has moved, so the limit counts the versions just reserved.
  trim(database, vgroup, limit, retentionOf(database), now);
  return first;
}

// The version should be one that write reserved. A message already at that place is replaced.
void DataFile::append(const std::string &topic, int partition, int64_t version, const Message &message,
                      tmq_res_t kind) {
  PreparedStatement(m_db, "INSERT OR REPLACE INTO standin_log VALUES (?, ?, ?, ?, ?, ?)")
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
    PreparedStatement bounds(m_db, "SELECT first_version, next_version FROM standin_vgroups WHERE db = ? AND vgroup = ?");
    bounds.text(1, database).number(2, vgroup);
    if (!bounds.step()) return;
    first = bounds.numberAt(0);
    next = bounds.numberAt(1);
  }
  // The limit counts versions, not messages: with first 0, next 10 and a limit of 4, the cut is 6
  // and versions 6 to 9 stay.
  int64_t cut = std::max(first, next - int64_t(limit));
  // A negative retention means no limit by age.
  if (retentionSeconds >= 0) {
    PreparedStatement kept(m_db,
               "SELECT MIN(from_version) FROM standin_writes WHERE db = ? AND vgroup = ? AND stored >= ?");
    kept.text(1, database).number(2, vgroup).number(3, now - retentionSeconds * 1000);
    kept.step();
    // MIN over no rows still gives a row, holding null, so null is tested rather than a missing
    // row. With runs from 0, 5 and 8 and the one at 5 the oldest young enough, this is 5; with
    // none young enough it is next, and the whole log goes.
    const int64_t oldestKept = kept.isNullAt(0) ? next : kept.numberAt(0);
    // The stricter rule wins: a cut of 6 by the limit and 5 by age gives 6.
    cut = std::max(cut, oldestKept);
  }
  // Nothing to drop. It also keeps first_version from moving back.
  if (cut <= first) return;
  PreparedStatement(m_db, "DELETE FROM standin_writes WHERE db = ? AND vgroup = ? AND from_version < ?")
      .text(1, database)
      .number(2, vgroup)
      .number(3, cut)
      .step();
  // Messages are stored by topic and carry no database, so the topics of this database are looked
  // up. A partition's number is its vgroup's index, which is why part is compared with vgroup.
  PreparedStatement(m_db,
        "DELETE FROM standin_log WHERE part = ?1 AND offset < ?2 AND topic IN (SELECT name FROM standin_topics WHERE db = ?3)")
      .number(1, vgroup)
      .number(2, cut)
      .text(3, database)
      .step();
  // next_version is left alone, so versions are not given out again even when the log is now
  // empty, with both bounds equal.
  PreparedStatement(m_db, "UPDATE standin_vgroups SET first_version = ? WHERE db = ? AND vgroup = ?")
      .number(1, cut)
      .text(2, database)
      .number(3, vgroup)
      .step();
}

// Applies the limits to logs that are no longer written to, as write trims just the vgroup it
// writes. It looks first and takes the write lock afterwards, so a call with nothing due does not
// hold up other processes.
void DataFile::expire(size_t limit) {
  const int64_t now = nowMilliseconds();
  // What is due, found by reading only.
  std::vector<std::pair<std::string, int>> due;
  for (const auto &[key, bounds] : vgroups()) {
    // An empty log has nothing to drop.
    if (bounds.first >= bounds.second) continue;
    bool expired = bounds.second - bounds.first > int64_t(limit);
    const int64_t retention = retentionOf(key.first);
    if (!expired && retention >= 0) {
      PreparedStatement oldest(m_db, "SELECT MIN(stored) FROM standin_writes WHERE db = ? AND vgroup = ?");
      oldest.text(1, key.first).number(2, key.second);
      // The test is strict, to agree with trim, which keeps a run stored exactly at the limit.
      // With now at 100000 ms and a retention of 60 s the limit is 40000: a run stored at 39999 is
      // due, one at 40000 is not.
      expired = oldest.step() && !oldest.isNullAt(0) &&
                oldest.numberAt(0) < now - retention * 1000;
    }
    if (expired) due.push_back(key);
  }
  if (due.empty()) return;
  // Another process may have trimmed since the first look. That does no harm, as trim reads the
  // bounds again under the lock and returns if nothing is left to cut.
  inWriteTransaction(m_db, [&] {
    for (const auto &key : due) trim(key.first, key.second, limit, retentionOf(key.first), now);
  });
}

std::map<std::pair<std::string, int>, std::pair<int64_t, int64_t>> DataFile::vgroups() {
  std::map<std::pair<std::string, int>, std::pair<int64_t, int64_t>> vgroups;
  PreparedStatement list(m_db, "SELECT db, vgroup, first_version, next_version FROM standin_vgroups");
  while (list.step()) vgroups[{list.textAt(0), int(list.numberAt(1))}] = {list.numberAt(2), list.numberAt(3)};
  return vgroups;
}

// False means the vgroup has no row; first and next then keep the caller's values.
bool DataFile::bounds(const std::string &database, int vgroup, int64_t &first, int64_t &next) {
  PreparedStatement find(m_db, "SELECT first_version, next_version FROM standin_vgroups WHERE db = ? AND vgroup = ?");
  find.text(1, database).number(2, vgroup);
  if (!find.step()) return false;
  first = find.numberAt(0);
  next = find.numberAt(1);
  return true;
}

// Returns the messages from version on, that one included, in order of offset. Offsets may have
// gaps, and a version already trimmed is no error: the list starts at the oldest message left.
std::vector<DataFile::Entry> DataFile::read(const std::string &topic, int partition, int64_t version) {
  std::vector<Entry> entries;
  PreparedStatement list(m_db,
             "SELECT offset, kind, stored, body FROM standin_log WHERE topic = ? AND part = ? AND offset >= ? ORDER BY offset");
  list.text(1, topic).number(2, partition).number(3, version);
  while (list.step()) {
    const std::string body = list.textAt(3);
    entries.push_back({list.numberAt(0), tmq_res_t(list.numberAt(1)), list.numberAt(2),
                       decodeMessage(body.data(), body.size())});
  }
  return entries;
}

// Replaces the earlier commit without comparing the two, so a group may also commit an offset that
// lies further back.
void DataFile::storeCommit(const std::string &group, const std::string &topic, size_t partition, size_t offset) {
  PreparedStatement(m_db, "INSERT OR REPLACE INTO standin_commits VALUES (?, ?, ?, ?)")
      .text(1, group)
      .text(2, topic)
      .number(3, int64_t(partition))
      .number(4, int64_t(offset))
      .step();
}

// False means the group has committed nothing for this partition, which differs from a commit at
// offset 0; offset is then left unchanged.
bool DataFile::loadCommit(const std::string &group, const std::string &topic, size_t partition, size_t &offset) {
  PreparedStatement find(m_db, "SELECT offset FROM standin_commits WHERE grp = ? AND topic = ? AND part = ?");
  find.text(1, group).text(2, topic).number(3, int64_t(partition));
  if (!find.step()) return false;
  offset = size_t(find.numberAt(0));
  return true;
}

// Joining again under the same key replaces the member's topics and renews its time.
void DataFile::join(const std::string &group, const Member &member) {
  PreparedStatement(m_db, "INSERT OR REPLACE INTO standin_members VALUES (?, ?, ?, ?)")
      .text(1, group)
      .text(2, member.key)
      .text(3, joinedNames(member.topics))
      .number(4, nowMilliseconds())
      .step();
}

// The partitions go with the member, so others can claim them at once instead of waiting for its
// lifetime to pass.
void DataFile::leave(const std::string &group, const std::string &key) {
  PreparedStatement(m_db, "DELETE FROM standin_members WHERE grp = ? AND member = ?").text(1, group).text(2, key).step();
  PreparedStatement(m_db, "DELETE FROM standin_owners WHERE grp = ? AND member = ?").text(1, group).text(2, key).step();
}

// One statement decides and takes, so two processes cannot both win a partition. A free one is
// inserted, one's own is confirmed, and another's is taken over if that member is gone or silent
// too long. With now at 50000 ms and a lifetime of 12000, an owner last seen at 37000 loses it;
// one seen at 38000 keeps it.
bool DataFile::claim(const std::string &group, const std::string &topic, int partition, const std::string &member,
                     std::chrono::milliseconds lifetime) {
  PreparedStatement(m_db,
        "INSERT INTO standin_owners VALUES (?1, ?2, ?3, ?4) ON CONFLICT (grp, topic, part) DO UPDATE SET member = ?4 "
        "WHERE member = ?4 OR member NOT IN (SELECT member FROM standin_members WHERE grp = ?1 AND seen >= ?5)")
      .text(1, group)
      .text(2, topic)
      .number(3, partition)
      .text(4, member)
      .number(5, nowMilliseconds() - lifetime.count())
      .step();
  // When the WHERE holds the update back, no row changes and the claim has failed. This must
  // directly follow the statement, as another write on the connection would replace the count.
  return sqlite3_changes(m_db) > 0;
}

// The member is part of the condition, so one that has lost the partition does not remove its new
// owner.
void DataFile::release(const std::string &group, const std::string &topic, int partition, const std::string &member) {
  PreparedStatement(m_db, "DELETE FROM standin_owners WHERE grp = ? AND topic = ? AND part = ? AND member = ?")
      .text(1, group)
      .text(2, topic)
      .number(3, partition)
      .text(4, member)
      .step();
}

// Several processes may report the same sharing out, so just a change of shape counts: "A", "A",
// "B" leaves the generation at 1, 1 and then 2.
void DataFile::countRebalance(const std::string &group, const std::string &shape) {
  PreparedStatement(m_db,
        "INSERT INTO standin_rebalances VALUES (?1, 1, ?2) ON CONFLICT (grp) DO UPDATE SET generation = generation + 1, "
        "shape = ?2 WHERE shape != ?2")
      .text(1, group)
      .text(2, shape)
      .step();
}

// 0 means no rebalance has been counted for the group, as the first one stores 1.
uint64_t DataFile::rebalances(const std::string &group) {
  PreparedStatement find(m_db, "SELECT generation FROM standin_rebalances WHERE grp = ?");
  find.text(1, group);
  return find.step() ? uint64_t(find.numberAt(0)) : 0;
}

// An update, not an insert: a member that has left is not brought back by a late sign of life. The
// key is matched without its group.
void DataFile::touch(const std::vector<std::string> &keys) {
  for (const std::string &key : keys)
    PreparedStatement(m_db, "UPDATE standin_members SET seen = ? WHERE member = ?").number(1, nowMilliseconds()).text(2, key).step();
}

// Members silent for longer than lifetime are passed over, though their rows stay. The order by
// key gives processes that share out partitions from this list the same sequence.
std::vector<Member> DataFile::members(const std::string &group, std::chrono::milliseconds lifetime) {
  std::vector<Member> members;
  PreparedStatement list(m_db, "SELECT member, topics FROM standin_members WHERE grp = ? AND seen >= ? ORDER BY member");
  list.text(1, group).number(2, nowMilliseconds() - lifetime.count());
  while (list.step()) members.push_back({list.textAt(0), splitNames(list.textAt(1))});
  return members;
}

// Looks across the groups. The names are split and compared whole, so a reader of "ab" does not
// count as one of "a", as it could in a text search.
bool DataFile::hasReaders(const std::string &topic, std::chrono::milliseconds lifetime) {
  PreparedStatement list(m_db, "SELECT topics FROM standin_members WHERE seen >= ?");
  list.number(1, nowMilliseconds() - lifetime.count());
  while (list.step())
    for (const std::string &name : splitNames(list.textAt(0)))
      if (name == topic) return true;
  return false;
}

// Empties the tables but keeps them and the layout number, so other processes with the file open
// can go on using it.
void DataFile::clear() {
  execute(m_db,
          "DELETE FROM standin_catalog; DELETE FROM standin_topics; DELETE FROM standin_vgroups; "
          "DELETE FROM standin_writes; DELETE FROM standin_log; DELETE FROM standin_commits; "
          "DELETE FROM standin_members; DELETE FROM standin_owners; DELETE FROM standin_rebalances;");
}

}  // namespace standin
