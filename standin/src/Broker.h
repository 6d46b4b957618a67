// The in-process message broker behind the TMQ calls: topics split into
// partitions, consumer groups that share a topic's partitions among their
// members, and polls that wait for the next message of their partitions.
#pragma once

#include "Results.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace standin {

enum class OffsetReset { Earliest, Latest };

struct ConsumerSettings {
  std::string groupId;
  std::string clientId;
  OffsetReset offsetReset = OffsetReset::Latest;
  bool autoCommit = true;
};

struct Consumer;

class Broker {
 public:
  Broker() = default;
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;

  void createTopic(const std::string &name, int partitions);
  void dropAllTopics();
  // Drops a topic that nobody is subscribed to: 0, kCodeTopicInUse while a
  // consumer is, kCodeTopicNotExist when there is no such topic.
  int32_t dropTopic(const std::string &name);
  bool hasTopic(const std::string &name);
  std::vector<std::string> topicNames();
  bool publish(const std::string &topic, std::shared_ptr<const StoredMessage> message, int partition);

  Consumer *newConsumer(ConsumerSettings settings);
  // Replaces the consumer's subscription; kCodeTopicNotExist (and no change)
  // when a name has no topic.
  int32_t subscribe(Consumer *consumer, const std::vector<std::string> &topics);
  void unsubscribe(Consumer *consumer);
  void closeConsumer(Consumer *consumer);

  // Waits up to `timeout` (negative: without end) for a message of one of the
  // consumer's partitions; null when none came.
  Result *poll(Consumer *consumer, std::chrono::milliseconds timeout);

  int subscriberCount(const std::string &topic);
  size_t keptMessages(const std::string &topic);
  bool waitForSubscribers(const std::string &topic, int count, std::chrono::milliseconds timeout);

 private:
  struct Topic {
    struct Entry {
      uint64_t sequence;  // the order of publishing, over all partitions
      std::shared_ptr<const StoredMessage> message;
    };
    // A partition's log. Offsets count from the partition's first message
    // ever; messages that every group with a position has read are released,
    // so the log holds only what some group still has to read.
    struct Partition {
      std::deque<Entry> entries;
      size_t base = 0;  // the offset of entries.front()
      size_t end() const { return base + entries.size(); }
    };
    std::vector<Partition> partitions;
    size_t nextPartition = 0;
  };
  // A group's reading position in each partition of one topic, kept while
  // the group has members subscribed to that topic.
  struct GroupProgress {
    std::vector<size_t> positions;
    bool autoCommit = false;
  };

  void rebalance(const std::string &groupId);
  std::vector<Consumer *> membersOf(const std::string &groupId, const std::string &topic);
  bool takeMessage(Consumer *consumer, Result **message);
  void releaseReadMessages(const std::string &topicName, size_t partition);
  int countSubscribers(const std::string &topic) const;

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<std::string, Topic> m_topics;
  uint64_t m_published = 0;
  std::vector<Consumer *> m_consumers;  // in the order they were built
  std::map<std::pair<std::string, std::string>, GroupProgress> m_progress;  // (group, topic)
  // Positions of groups that committed, kept after their last member left.
  std::map<std::pair<std::string, std::string>, GroupProgress> m_committed;
};

struct Consumer {
  ConsumerSettings settings;
  std::vector<std::string> topics;
  std::vector<std::pair<std::string, size_t>> assigned;  // (topic, partition)
};

}  // namespace standin
