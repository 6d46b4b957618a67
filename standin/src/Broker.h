// The in-process message broker behind the TMQ calls: topics split into
// partitions (the server's vgroups), consumer groups that share a topic's
// partitions among their members, and polls that wait for the next message
// of their partitions. It keeps a group's place in a partition only through
// commits, as the real server does: a partition that changes hands starts
// its new owner at the group's committed offset, else where the owner's
// "auto.offset.reset" says, resolved at that owner's first poll.
#pragma once

#include "Results.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace standin {

enum class OffsetReset { Earliest, Latest };

struct ConsumerSettings {
  std::string groupId;
  std::string clientId;
  OffsetReset offsetReset = OffsetReset::Latest;
  bool autoCommit = true;
  std::chrono::milliseconds autoCommitInterval{5000};
  std::chrono::milliseconds sessionTimeout{0};    // 0: the server's default
  std::chrono::milliseconds maxPollInterval{0};   // 0: the server's default
  bool withTableName = false;
  tmq_commit_cb *autoCommitCallback = nullptr;
  void *autoCommitParam = nullptr;
};

struct Consumer;

// A group's member: which topics it reads.
struct Member {
  std::string key;  // orders the members of a group the same in every process
  std::vector<std::string> topics;
};

// What a broker shares with the brokers of other processes that use the
// same data file: the groups' committed offsets and their members. Called
// with the broker locked; a failure is reported by the implementation and
// reads as nothing stored.
class BrokerPeers {
 public:
  virtual ~BrokerPeers() = default;
  virtual void storeCommit(const std::string &group, const std::string &topic, size_t partition, size_t offset) = 0;
  virtual bool loadCommit(const std::string &group, const std::string &topic, size_t partition, size_t &offset) = 0;
  virtual void join(const std::string &group, const Member &member) = 0;
  virtual void leave(const std::string &group, const std::string &key) = 0;
  // Every live member of the group, this process's own among them.
  virtual std::vector<Member> members(const std::string &group) = 0;
};

class Broker {
 public:
  Broker() = default;
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;

  void createTopic(const std::string &name, int partitions, const std::string &database = {});
  void dropAllTopics();
  // Drops a topic that nobody is subscribed to: 0, kCodeTopicInUse while a
  // consumer is, kCodeTopicNotExist when there is no such topic.
  int32_t dropTopic(const std::string &name);
  bool hasTopic(const std::string &name);
  std::vector<std::string> topicNames();
  bool publish(const std::string &topic, std::shared_ptr<const StoredMessage> message, int partition);

  Consumer *newConsumer(ConsumerSettings settings, tmq_t *handle);
  // Replaces the consumer's subscription; kCodeTopicNotExist (and no change)
  // when a name has no topic.
  int32_t subscribe(Consumer *consumer, const std::vector<std::string> &topics);
  int32_t unsubscribe(Consumer *consumer);
  // Commits when automatic commit is on, leaves the group and deletes the
  // consumer.
  void closeConsumer(Consumer *consumer);

  // Waits up to `timeout` (negative: without end) for a message of one of
  // the consumer's partitions. Null when none came, with the thread's error
  // set: 0 for a poll that timed out, else why the poll failed.
  Result *poll(Consumer *consumer, std::chrono::milliseconds timeout);

  // Commits the offset just past `message`, or every position the consumer
  // holds for a null message. 0 or an error code.
  int32_t commit(Consumer *consumer, const Result *message);
  int32_t commitOffset(Consumer *consumer, const std::string &topic, int32_t vgroup, int64_t offset);
  // Runs `callback` on the stand-in's callback thread, after `work`.
  void runAsync(std::function<void()> callback);
  int64_t position(Consumer *consumer, const std::string &topic, int32_t vgroup);
  int64_t committed(Consumer *consumer, const std::string &topic, int32_t vgroup);
  // The consumer's partitions of a topic: vgroup, position (as
  // tmq_position gives it), and the first and the next offset of the log.
  int32_t assignment(Consumer *consumer, const std::string &topic, std::vector<tmq_topic_assignment> &vgroups);
  // Moves the consumer's position in one of its partitions; 0 or an error.
  int32_t seek(Consumer *consumer, const std::string &topic, int32_t vgroup, int64_t offset);
  std::vector<std::string> subscription(Consumer *consumer);

  // Drops every consumer whose session timeout an outage of `duration`
  // outlasts: from then on its polls fail with "Consumer not exist".
  void dropConsumersFor(std::chrono::milliseconds duration);
  // The timeouts of consumers that do not configure their own.
  void setConsumerDefaults(std::chrono::milliseconds sessionTimeout, std::chrono::milliseconds maxPollInterval);

  int subscriberCount(const std::string &topic);
  size_t keptMessages(const std::string &topic);
  // Waits until at least `count` consumers are subscribed to the topic and
  // each has polled since its partitions of it were assigned, so that what
  // is published next reaches them.
  bool waitForSubscribers(const std::string &topic, int count, std::chrono::milliseconds timeout);

  // Shares groups and offsets with other processes from now on.
  void setPeers(BrokerPeers *peers);
  // The members of a group changed in another process: its partitions are
  // shared out again.
  void peersChanged(const std::string &groupId);
  // This process's subscribed members: (group, member key).
  std::vector<std::pair<std::string, std::string>> localMembers();

  // A partition's vgroup id as the client library reports it.
  static int32_t vgroupOf(size_t partition) { return int32_t(partition) + 2; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Topic {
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
    std::string database;
    std::vector<Partition> partitions;
    size_t nextPartition = 0;
  };
  // (topic, partition)
  using PartitionKey = std::pair<std::string, size_t>;

  void rebalance(const std::string &groupId);
  void drop(Consumer *consumer);
  void dropStalled();
  std::chrono::milliseconds maxPollIntervalOf(const Consumer *consumer) const;
  bool resolvePositions(Consumer *consumer);
  void commitPositions(Consumer *consumer);
  void autoCommitIfDue(Consumer *consumer);
  bool takeMessage(Consumer *consumer, Result **message);
  void releaseReadMessages(const std::string &topicName, size_t partition);
  bool isReader(const Consumer *consumer, const std::string &topic) const;
  int countSubscribers(const std::string &topic) const;
  bool partitionOf(const std::string &topic, int32_t vgroup, size_t &partition) const;
  void setCommitted(const std::string &groupId, const PartitionKey &key, size_t offset);
  bool findCommitted(const std::string &groupId, const PartitionKey &key, size_t &offset);
  void leaveGroup(Consumer *consumer);

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<std::string, Topic> m_topics;
  std::vector<Consumer *> m_consumers;  // in the order they were built
  // Each group's committed offsets: the only place a group's position
  // outlives the consumer that read it.
  std::map<std::string, std::map<PartitionKey, size_t>> m_committed;
  std::chrono::milliseconds m_defaultSessionTimeout{12000};
  std::chrono::milliseconds m_defaultMaxPollInterval{300000};
  BrokerPeers *m_peers = nullptr;
  uint64_t m_consumersBuilt = 0;

  // The thread that runs commit callbacks, started at the first one.
  std::mutex m_callbacksLock;
  std::condition_variable m_callbacksQueued;
  std::deque<std::function<void()>> m_callbacks;
  bool m_callbackThreadStarted = false;
};

struct Consumer {
  // One partition that the group gave this consumer; its position is the
  // consumer's own and is resolved at its first poll.
  struct Assignment {
    std::string topic;
    size_t partition = 0;
    bool resolved = false;
    size_t position = 0;
  };

  ConsumerSettings settings;
  tmq_t *handle = nullptr;
  std::string memberKey;  // the order of the group's members, in every process
  std::vector<std::string> topics;
  bool subscribed = false;  // a subscription has succeeded and not been ended
  bool dropped = false;     // the server forgot it: every later poll fails
  bool polling = false;
  std::vector<Assignment> assigned;
  size_t nextAssignment = 0;  // where the next poll starts to look
  std::chrono::steady_clock::time_point lastPoll;
  std::chrono::steady_clock::time_point lastAutoCommit;
};

}  // namespace standin
