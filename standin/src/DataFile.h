// The data file that lets several programs share one embedded server: a
// SQLite database (with its write-ahead log) that holds, beside the tables'
// rows, what the server and the broker know and every process must see the
// same: the catalog, the topics, each topic's log of messages, the groups'
// committed offsets and the consumers that are members of a group.
//
// A DataFile works on a SQLite connection to that file that its owner
// opened with openDataFile; the server uses its own connection inside the
// statement's transaction, the follower (Follower.h) another one. The
// binary forms of its records are Codec.h's.
#pragma once

#include "GroupCoordinator.h"
#include "Catalog.h"
#include "PartitionLog.h"
#include "taos_standin.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct sqlite3;

namespace standin {

// The setting that names the data file; unset, the server keeps everything
// in memory, for this process alone.
constexpr const char *kDataFileSetting = "QUORVEL_STANDIN_DATA_FILE";

// Opens (and creates) the data file: write-ahead log, a wait for a lock
// that another process holds, and the bookkeeping tables. False, with the
// reason in `error`, when it cannot, also for a file that another version
// of the stand-in made.
bool openDataFile(const std::string &path, sqlite3 **db, std::string &error);

class DataFile {
 public:
  explicit DataFile(sqlite3 *db) : m_db(db) {}

  // The catalog as the file has it, when its version differs from `known`:
  // true, with `version` and `text` set.
  bool catalogSince(int64_t known, int64_t &version, std::string &text);
  void storeCatalog(const std::string &text, int64_t &version);

  // Topics: their partitions, how long they keep messages and what they
  // select, for the brokers of every process.
  struct TopicInfo {
    std::string database;
    int partitions = 0;
    int64_t retentionSeconds = 0;  // -1: for ever
    TopicKind kind = TopicKind::Select;
  };
  void addTopic(const std::string &name, const std::string &database, int partitions, int64_t retentionSeconds,
                TopicKind kind);
  void dropTopic(const std::string &name);
  std::map<std::string, TopicInfo> topics();
  // The database's WAL_RETENTION_PERIOD changed: its vgroups keep versions
  // that long from now on.
  void setRetention(const std::string &database, int64_t seconds);

  // Takes `count` versions in a vgroup of the database, written now, and
  // drops the vgroup's versions beyond `limit` and older than the
  // retention (with the topics' messages there): each vgroup's log is
  // kept by time, not by readers, as a write-ahead log is. The first.
  int64_t write(const std::string &database, int vgroup, int64_t count, size_t limit);
  // A message of the topic at a version that write() took.
  void append(const std::string &topic, int partition, int64_t version, const Message &message, tmq_res_t kind);
  // Each vgroup's log: (database, vgroup) -> (first version kept, next).
  std::map<std::pair<std::string, int>, std::pair<int64_t, int64_t>> vgroups();
  bool bounds(const std::string &database, int vgroup, int64_t &first, int64_t &next);
  // The messages of a partition from `version` on, in order.
  struct Entry {
    int64_t version;
    tmq_res_t kind;
    int64_t stored;  // wall-clock milliseconds
    Message message;
  };
  std::vector<Entry> read(const std::string &topic, int partition, int64_t version);
  // Drops what every vgroup keeps no longer, by time and by `limit`, in a
  // transaction of its own (nothing is written when nothing is due): time
  // passes also when nothing is written.
  void expire(size_t limit);

  void storeCommit(const std::string &group, const std::string &topic, size_t partition, size_t offset);
  bool loadCommit(const std::string &group, const std::string &topic, size_t partition, size_t &offset);

  // Membership: a member joins with its topics, is kept alive by the
  // process that holds it, and leaves; one that was not seen for
  // `lifetime` is gone.
  void join(const std::string &group, const Member &member);
  void leave(const std::string &group, const std::string &key);
  void touch(const std::vector<std::string> &keys);
  // Who holds a vgroup of a group's topic: claim takes it for `member`
  // when no member seen within `lifetime` holds it (true also when the
  // member holds it already), in one statement; release gives it up, and
  // so does leaving.
  bool claim(const std::string &group, const std::string &topic, int partition, const std::string &member,
             std::chrono::milliseconds lifetime);
  void release(const std::string &group, const std::string &topic, int partition, const std::string &member);
  // The group's rebalances, counted once whichever process makes them: one
  // for members as `shape` describes them counts when it differs from the
  // last.
  void countRebalance(const std::string &group, const std::string &shape);
  uint64_t rebalances(const std::string &group);
  std::vector<Member> members(const std::string &group, std::chrono::milliseconds lifetime);
  // Whether a live member of any group reads the topic.
  bool hasReaders(const std::string &topic, std::chrono::milliseconds lifetime);

  // Forgets every topic, message, commit and member (the server's reset).
  void clear();

 private:
  // Drops the vgroup's versions before the limit and older than the
  // retention; in the caller's transaction.
  void trim(const std::string &database, int vgroup, size_t limit, int64_t retentionSeconds, int64_t now);
  int64_t retentionOf(const std::string &database);

  sqlite3 *m_db;
};

// How long a member that its process no longer keeps alive stays in its
// group, and how often a process keeps its members alive.
constexpr std::chrono::milliseconds kMemberLifetime{5000};
constexpr std::chrono::milliseconds kMemberHeartbeat{1000};
// How long opening the file, a statement and a write of the broker wait
// for another process that holds the file's write lock.
constexpr std::chrono::milliseconds kLockWait{30000};

}  // namespace standin
