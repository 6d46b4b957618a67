// The stored messages of every topic, split into partitions (the server's
// vgroups): where a partition's log starts and ends and the message at an
// offset. A partition keeps its messages as a vgroup's write-ahead log
// keeps them, by time and not by readers: for the topic's retention period
// (its database's WAL_RETENTION_PERIOD), and at most the log limit per
// partition, whatever groups have read or committed. It knows nothing of
// consumers; the broker calls it with its lock held.
#pragma once

#include "Results.h"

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
// How many messages a partition keeps at most unless QUORVEL_STANDIN_LOG_LIMIT
// (or setLogLimit) says otherwise.
constexpr size_t kDefaultLogLimit = 1000;
constexpr const char *kLogLimitSetting = "QUORVEL_STANDIN_LOG_LIMIT";

// The wall clock in milliseconds since the epoch: when a message was
// stored, the same in every process that shares a data file.
inline int64_t wallClockMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PartitionLog {
 public:
  struct Entry {
    std::shared_ptr<const StoredMessage> message;
    int64_t stored = 0;  // wall-clock milliseconds
  };
  // A partition's log. Offsets count from the partition's first message
  // ever; the oldest are dropped by time and by the limit, and `base`
  // moves past them.
  struct Partition {
    std::deque<Entry> entries;
    size_t base = 0;  // the offset of entries.front(), the oldest kept
    size_t end() const { return base + entries.size(); }
  };
  struct Topic {
    std::string database;
    std::vector<Partition> partitions;
    size_t nextPartition = 0;
    int64_t retentionSeconds = kDefaultRetentionSeconds;  // -1: for ever
  };

  // The limit from QUORVEL_STANDIN_LOG_LIMIT, else the default.
  PartitionLog();

  // Makes the topic, with at least one partition, unless it exists.
  void createTopic(const std::string &name, int partitions, const std::string &database, int64_t retentionSeconds);
  void dropTopic(const std::string &name);
  void clear();
  bool hasTopic(const std::string &name) const;
  std::vector<std::string> topicNames() const;
  const std::map<std::string, Topic> &topics() const { return m_topics; }
  // The topic, or null when there is none of that name.
  const Topic *find(const std::string &name) const;
  // The log of a partition of a topic that exists.
  const Partition &partition(const std::string &topic, size_t index) const;
  // The partition of a topic's vgroup; false when the topic has none.
  bool partitionOf(const std::string &topic, int32_t vgroup, size_t &partition) const;

  // How long the topic keeps its messages (-1: for ever).
  void setRetention(const std::string &topic, int64_t seconds);
  // How many messages each partition keeps at most; 0 goes back to the
  // setting or the default. Applies at once.
  void setLimit(size_t messages);
  size_t limit() const { return m_limit; }
  // The limit that QUORVEL_STANDIN_LOG_LIMIT sets, else the default.
  static size_t configuredLimit();

  // Appends to the partition given, or to the topic's partitions in turn
  // for a negative one; false when there is no such topic. Beyond the
  // limit, the oldest message goes.
  bool append(const std::string &topic, std::shared_ptr<const StoredMessage> message, int partition, int64_t stored);
  // Stores a message at the offset that a shared data file gave it: an
  // offset already held is skipped; one beyond the end means the file
  // dropped what lies between, and so does this log.
  bool appendAt(const std::string &topic, size_t partition, size_t offset, std::shared_ptr<const StoredMessage> message,
                int64_t stored);
  // Drops the partition's messages before `offset` (the file dropped them);
  // an offset beyond the end leaves it empty, starting there.
  void dropBefore(const std::string &topic, size_t partition, size_t offset);
  // Drops every message older than its topic's retention at `now`.
  void expire(int64_t now);

  // The message at `position` as a new message handle, and `position`
  // moved past it; null when the partition holds nothing there yet. A
  // position before the log's start first moves to it: what was dropped
  // is gone for every reader.
  Result *read(const std::string &topic, size_t partition, size_t &position, bool withTableName);
  // The messages the topic keeps, over all its partitions.
  size_t keptMessages(const std::string &topic) const;

  // A partition's vgroup id as the client library reports it.
  static int32_t vgroupOf(size_t partition) { return int32_t(partition) + 2; }

 private:
  void enforceLimit(Partition &partition) const;
  static void expire(Topic &topic, int64_t now);

  std::map<std::string, Topic> m_topics;
  size_t m_limit;
};

}  // namespace standin
