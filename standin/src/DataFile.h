// The data file that lets several programs share one embedded server: a
// SQLite database (with its write-ahead log) that holds, beside the tables'
// rows, what the server and the broker know and every process must see the
// same: the catalog, the topics, each topic's log of messages, the groups'
// committed offsets and the consumers that are members of a group.
//
// A DataFile works on a SQLite connection to that file that its owner
// opened with openDataFile; the server uses its own connection inside the
// statement's transaction, the follower (Follower.h) another one.
#pragma once

#include "GroupCoordinator.h"
#include "Catalog.h"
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
// that another process holds, and the bookkeeping tables. False, with
// SQLite's text in `error`, when it cannot.
bool openDataFile(const std::string &path, sqlite3 **db, std::string &error);

// The catalog's databases, tables and topics as one text, and back; the
// accounts and the connection stay as they are.
std::string encodeCatalog(const Catalog &catalog);
bool decodeCatalog(const std::string &text, Catalog &catalog);

class DataFile {
 public:
  explicit DataFile(sqlite3 *db) : m_db(db) {}

  // The catalog as the file has it, when its version differs from `known`:
  // true, with `version` and `text` set.
  bool catalogSince(int64_t known, int64_t &version, std::string &text);
  void storeCatalog(const std::string &text, int64_t &version);

  // Topics: their partitions, for the brokers of every process.
  void addTopic(const std::string &name, const std::string &database, int partitions);
  void dropTopic(const std::string &name);
  std::map<std::string, std::pair<std::string, int>> topics();  // name: (database, partitions)

  // Appends a message to a partition of the topic's log, or, for -1, to
  // the partition that holds the fewest, which takes them in turn.
  void append(const std::string &topic, int partitions, const Message &message, tmq_res_t kind, int partition);
  // The messages of a partition from `offset` on, in order.
  struct Entry {
    size_t offset;
    tmq_res_t kind;
    Message message;
  };
  std::vector<Entry> read(const std::string &topic, int partition, size_t offset);

  void storeCommit(const std::string &group, const std::string &topic, size_t partition, size_t offset);
  bool loadCommit(const std::string &group, const std::string &topic, size_t partition, size_t &offset);

  // Membership: a member joins with its topics, is kept alive by the
  // process that holds it, and leaves; one that was not seen for
  // `lifetime` is gone.
  void join(const std::string &group, const Member &member);
  void leave(const std::string &group, const std::string &key);
  void touch(const std::vector<std::string> &keys);
  std::vector<Member> members(const std::string &group, std::chrono::milliseconds lifetime);
  // Whether a live member of any group reads the topic.
  bool hasReaders(const std::string &topic, std::chrono::milliseconds lifetime);

  // Forgets every topic, message, commit and member (the server's reset).
  void clear();

 private:
  sqlite3 *m_db;
};

// How long a member that its process no longer keeps alive stays in its
// group, and how often a process keeps its members alive.
constexpr std::chrono::milliseconds kMemberLifetime{5000};
constexpr std::chrono::milliseconds kMemberHeartbeat{1000};

}  // namespace standin
