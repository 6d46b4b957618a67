// The vgroups' write-ahead logs and the topics' messages in them. Each
// vgroup of a database has one version counter: every write to any table
// of the vgroup takes a version, whether a topic covers it or not, and a
// topic over the database keeps its messages at the versions of the writes
// that gave them. An offset is such a version. A vgroup keeps its versions
// as a write-ahead log keeps them, by time and not by readers: for its
// database's WAL_RETENTION_PERIOD, and at most the log limit of versions,
// whatever groups have read or committed; `begin` (the first version kept)
// moves past what goes. It knows nothing of consumers; the broker calls it
// with its lock held.
#pragma once

#include "Results.h"
#include "taos_standin.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace standin {

// A database's WAL_RETENTION_PERIOD unless it sets one, in seconds; -1
// keeps messages for ever.
constexpr int64_t kDefaultRetentionSeconds = 3600;
// How many versions a vgroup keeps at most unless QUORVEL_STANDIN_LOG_LIMIT
// (or setLogLimit) says otherwise.
constexpr size_t kDefaultLogLimit = 1000;
constexpr const char *kLogLimitSetting = "QUORVEL_STANDIN_LOG_LIMIT";

// The wall clock in milliseconds since the epoch: when a version was
// written, the same in every process that shares a data file.
inline int64_t wallClockMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PartitionLog {
 public:
  // One message of a topic, at the version of the write that gave it.
  struct Entry {
    std::shared_ptr<const StoredMessage> message;
    int64_t version = 0;
    int64_t stored = 0;  // wall-clock milliseconds
  };
  // A topic's messages in one vgroup, by version.
  struct Partition {
    std::deque<Entry> entries;
  };
  struct Topic {
    std::string database;
    std::vector<Partition> partitions;
    size_t nextPartition = 0;
    TopicKind kind = TopicKind::Select;
  };
  // A vgroup's log: versions [first, next), with when each run of them was
  // written.
  struct Vgroup {
    int64_t first = 0;
    int64_t next = 0;
    struct Run {
      int64_t from, to;  // [from, to)
      int64_t stored;
    };
    std::deque<Run> runs;
  };
  struct Database {
    std::vector<Vgroup> vgroups;
    int64_t retentionSeconds = kDefaultRetentionSeconds;  // -1: for ever
  };

  // The limit from QUORVEL_STANDIN_LOG_LIMIT, else the default.
  PartitionLog();

  // Makes the topic, with at least one partition, unless it exists; its
  // database's retention becomes `retentionSeconds`.
  void createTopic(const std::string &name, int partitions, const std::string &database, int64_t retentionSeconds,
                   TopicKind kind = TopicKind::Select);
  void dropTopic(const std::string &name);
  // Forgets every topic and every vgroup's log.
  void clear();
  bool hasTopic(const std::string &name) const;
  std::vector<std::string> topicNames() const;
  const std::map<std::string, Topic> &topics() const { return m_topics; }
  // The topic, or null when there is none of that name.
  const Topic *find(const std::string &name) const;
  // The partition of a topic's vgroup; false when the topic has none.
  bool partitionOf(const std::string &topic, int32_t vgroup, size_t &partition) const;
  // The log of the vgroup that holds a topic's partition (made when
  // missing).
  const Vgroup &vgroupOf(const std::string &topic, size_t partition);

  // How long the topic's database keeps its versions (-1: for ever).
  void setRetention(const std::string &topic, int64_t seconds);
  // How many versions each vgroup keeps at most; 0 goes back to the
  // setting or the default. Applies at once.
  void setLimit(size_t versions);
  size_t limit() const { return m_limit; }
  static size_t configuredLimit();

  // Takes `count` versions in a vgroup of the database (a write to tables
  // that no topic covers, or the write of a message): the first of them.
  int64_t write(const std::string &database, size_t vgroup, int64_t count, int64_t stored);
  // Appends a message to a partition of the topic (in turn for a negative
  // one), at a version of its own; false when there is no such topic.
  bool append(const std::string &topic, std::shared_ptr<const StoredMessage> message, int partition, int64_t stored);
  // Stores a message at a version already taken in its vgroup (an INSERT's
  // write, or what a shared data file holds): a version at or before the
  // partition's last message is skipped.
  bool appendAt(const std::string &topic, size_t partition, int64_t version,
                std::shared_ptr<const StoredMessage> message, int64_t stored);
  // A vgroup's log as a shared data file keeps it: [first, next).
  // True when that moved it.
  bool setBounds(const std::string &database, size_t vgroup, int64_t first, int64_t next, int64_t stored);
  // Drops every version older than its database's retention at `now`.
  void expire(int64_t now);

  // What a read from `position` finds: the topic's next message at or
  // after it, as a new message handle whose versions are [start, end): the
  // scan began at `position` (or at `first`, when what it pointed at is
  // gone) and ended past the message. Null when the vgroup holds no
  // message of the topic there yet; `scanned` then tells whether the scan
  // passed over versions outside the topic.
  Result *read(const std::string &topic, size_t partition, int64_t position, bool &scanned);
  // The messages the topic keeps, over all its partitions.
  size_t keptMessages(const std::string &topic) const;

  // A partition's vgroup id as the client library reports it.
  static int32_t vgroupId(size_t partition) { return int32_t(partition) + 2; }

 private:
  Vgroup &vgroup(const std::string &database, size_t index);
  // Drops the versions before the limit, and the topics' messages there.
  void enforceLimit(const std::string &database, Database &log);
  void dropBefore(const std::string &database, size_t vgroup, int64_t first);

  std::map<std::string, Topic> m_topics;
  std::map<std::string, Database> m_databases;
  size_t m_limit;
};

}  // namespace standin
