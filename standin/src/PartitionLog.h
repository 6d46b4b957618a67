// The stored messages of every topic, split into partitions (the server's
// vgroups): where a partition's log starts and ends, the message at an
// offset, and the release of what no group can still read. It knows nothing
// of consumers; the broker calls it with its lock held.
#pragma once

#include "Results.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace standin {

class PartitionLog {
 public:
  struct Entry {
    std::shared_ptr<const StoredMessage> message;
  };
  // A partition's log. Offsets count from the partition's first message
  // ever; messages that no group can still need are released, so the log
  // holds only what some group may still read.
  struct Partition {
    std::deque<Entry> entries;
    size_t base = 0;  // the offset of entries.front()
    size_t end() const { return base + entries.size(); }
  };
  struct Topic {
    std::string database;
    std::vector<Partition> partitions;
    size_t nextPartition = 0;
  };

  // Makes the topic, with at least one partition, unless it exists.
  void createTopic(const std::string &name, int partitions, const std::string &database);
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

  // Appends to the partition given, or to the topic's partitions in turn
  // for a negative one; false when there is no such topic.
  bool append(const std::string &topic, std::shared_ptr<const StoredMessage> message, int partition);
  // The message at `position` as a new message handle, and `position`
  // moved past it; null when the partition holds nothing there yet. A
  // position before the log's start first moves to it: what was released
  // is gone for every reader.
  Result *read(const std::string &topic, size_t partition, size_t &position, bool withTableName);
  // Releases the partition's messages before `offset`.
  void releaseBefore(const std::string &topic, size_t partition, size_t offset);
  size_t keptMessages(const std::string &topic) const;

  // A partition's vgroup id as the client library reports it.
  static int32_t vgroupOf(size_t partition) { return int32_t(partition) + 2; }

 private:
  std::map<std::string, Topic> m_topics;
};

}  // namespace standin
