// The consumer groups behind the TMQ calls: their members, the sharing of
// each topic's partitions among the members that subscribe to it, each
// member's positions in its partitions, and the groups' committed offsets.
// It keeps a group's place in a partition only through commits, as the real
// server does: a partition that changes hands starts its new owner at the
// group's committed offset, else where the owner's "auto.offset.reset"
// says, resolved at that owner's first poll. The broker calls it with its
// lock held and wakes the waiting polls when a call says something changed.
#pragma once

#include "Generation.h"
#include "PartitionLog.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace standin {

enum class OffsetReset { Earliest, Latest, None };

// The newest library's "fetch.max.wait.ms" unless set: the sheet gives no
// default, this one is the stand-in's.
constexpr std::chrono::milliseconds kDefaultFetchMaxWait{1000};

struct ConsumerSettings {
  std::string groupId;
  std::string clientId;
  OffsetReset offsetReset = OffsetReset::Latest;
  bool autoCommit = true;
  std::chrono::milliseconds autoCommitInterval{5000};
  std::chrono::milliseconds sessionTimeout{0};    // 0: the server's default
  std::chrono::milliseconds maxPollInterval{0};   // 0: the server's default
  std::chrono::milliseconds fetchMaxWait = kDefaultFetchMaxWait;
  tmq_commit_cb *autoCommitCallback = nullptr;
  void *autoCommitParam = nullptr;
  Generation generation{ClientGeneration::Newest};  // the library's, when the consumer was built
};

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
  // A vgroup of a topic is held by one member of a group at a time, in
  // every process: claim takes it for `member` when no live member holds
  // it (true also when `member` holds it already); release gives it up.
  virtual bool claim(const std::string &group, const std::string &topic, size_t partition, const std::string &member) = 0;
  virtual void release(const std::string &group, const std::string &topic, size_t partition,
                       const std::string &member) = 0;
  // The group's rebalances, counted once for every process: a rebalance
  // for members as `shape` describes them counts when it differs from the
  // last one counted.
  virtual void countRebalance(const std::string &group, const std::string &shape) = 0;
  // A vgroup's log as the file has it now, [first, next): where a reset
  // starts, whatever this process has taken up so far. False when unknown.
  virtual bool bounds(const std::string &database, size_t vgroup, int64_t &first, int64_t &next) = 0;
  virtual uint64_t rebalances(const std::string &group) = 0;
};

struct Consumer {
  // One partition that the group gave this consumer; its position is the
  // consumer's own and is resolved at its first poll.
  struct Assignment {
    std::string topic;
    size_t partition = 0;
    bool resolved = false;
    int64_t position = 0;    // the next version to read: the end of the last message polled
    int64_t lastStart = -1;  // the start of the last data message polled; -1 before one
    // Since when its scans have passed over versions outside the topic
    // without a row for it (the newest library's fetch timeout).
    std::optional<std::chrono::steady_clock::time_point> scanningSince;
  };

  ConsumerSettings settings;
  tmq_t *handle = nullptr;
  std::string memberKey;  // the order of the group's members, in every process
  std::vector<std::string> topics;
  bool subscribed = false;  // a subscription has succeeded and not been ended
  // Subscribed, and its group not yet shared out again since: tmq_subscribe
  // waits for that.
  bool awaitingAssignment = false;
  // The server forgot it. The newest library knows it and fails its polls;
  // older ones go on with the partitions it held (`assigned`, kept as they
  // were), whose polls only time out.
  bool dropped = false;
  // A poll or an assignment has told the library its vgroups: positions,
  // seeks and offset commits fail before that.
  bool initialized = false;
  bool polling = false;
  uint64_t polls = 0;  // polls that returned since it was built
  std::vector<Assignment> assigned;
  size_t nextAssignment = 0;  // where the next poll starts to look
  std::chrono::steady_clock::time_point lastPoll;
  std::chrono::steady_clock::time_point lastAutoCommit;
};

class GroupCoordinator {
  using Clock = std::chrono::steady_clock;

 public:
  // The groups share out the partitions of `log`'s topics; what the log
  // keeps is the log's own affair (by time, not by readers).
  explicit GroupCoordinator(PartitionLog &log) : m_log(log) {}
  GroupCoordinator(const GroupCoordinator &) = delete;
  GroupCoordinator &operator=(const GroupCoordinator &) = delete;

  Consumer *addConsumer(ConsumerSettings settings, tmq_t *handle);
  // Replaces the consumer's subscription; kCodeTopicNotExist (and no change)
  // when a name has no topic.
  int32_t subscribe(Consumer *consumer, const std::vector<std::string> &topics);
  int32_t unsubscribe(Consumer *consumer);
  // Commits when automatic commit is on and leaves the group; the caller
  // deletes the consumer.
  void removeConsumer(Consumer *consumer);
  // Shares the group's partitions out again, now.
  void rebalance(const std::string &groupId);
  // The group's members changed: its partitions are shared out again at
  // the server's next tick (rebalancePending).
  void markPending(const std::string &groupId);
  // The server's tick: rebalances every group that waits for it; true when
  // one did.
  bool rebalancePending();
  bool anyPending() const { return !m_pending.empty(); }

  // Drops the subscribed consumers that have not polled within their
  // "max.poll.interval.ms", or whose session timeout an outage of
  // `duration` outlasts; true when one was dropped.
  bool dropStalled();
  bool dropConsumersFor(std::chrono::milliseconds duration);
  void setConsumerDefaults(std::chrono::milliseconds sessionTimeout, std::chrono::milliseconds maxPollInterval);

  // What a poll finds in the consumer's partitions, taken in turn: a
  // message, or an error that ends the poll ("auto.offset.reset" "none"
  // with no commit, a fetch timeout), or nothing, with when to look again
  // for a fetch timeout. A partition that has no position yet gets it as
  // the poll reaches it (`resolved` is then set).
  struct Take {
    Result *message = nullptr;
    int32_t code = 0;
    bool resolved = false;
    std::optional<Clock::time_point> lookAgain;
  };
  Take takeMessage(Consumer *consumer);
  // A consumer that the server lost is back at its heartbeat: it joins its
  // group again and gets its vgroups at the next tick.
  void recover(Consumer *consumer);

  // What the library answers to a commit: the code, and whether it answers
  // inside the call (nothing to send, or refused at once) rather than when
  // the server replies.
  struct CommitAnswer {
    int32_t code = 0;
    bool atOnce = false;
  };
  // Commits the offset just past `message`, or every position the consumer
  // holds for a null message.
  CommitAnswer commit(Consumer *consumer, const Result *message);
  CommitAnswer commitOffset(Consumer *consumer, const std::string &topic, int32_t vgroup, int64_t offset);
  // Commits every partition whose position is fixed and differs from the
  // group's committed offset; false when there was none.
  bool commitPositions(Consumer *consumer);
  int64_t position(Consumer *consumer, const std::string &topic, int32_t vgroup);
  int64_t committed(Consumer *consumer, const std::string &topic, int32_t vgroup);
  int32_t assignment(Consumer *consumer, const std::string &topic, std::vector<tmq_topic_assignment> &vgroups);
  int32_t seek(Consumer *consumer, const std::string &topic, int32_t vgroup, int64_t offset);
  std::vector<std::string> subscription(const Consumer *consumer) const;

  // The topic is gone: its committed offsets go with it.
  void forgetTopic(const std::string &name);
  // Every topic is gone: every committed offset and every subscription.
  void forgetAllTopics();

  int countSubscribers(const std::string &topic) const;
  // The topic's readers whose group waits for no rebalance and that have
  // polled since they were given their partitions.
  int readyReaders(const std::string &topic) const;

  // The events a test waits for: the group's rebalances and its commits
  // (by topic) since forgetEvents().
  uint64_t rebalanceCount(const std::string &groupId) const;
  uint64_t commitCount(const std::string &groupId, const std::string &topic) const;
  // The group's committed offset in the topic's partition, if any.
  bool committedOffset(const std::string &groupId, const std::string &topic, size_t partition, size_t &offset);
  void forgetEvents();

  void setPeers(BrokerPeers *peers) { m_peers = peers; }
  bool sharesPeers() const { return m_peers != nullptr; }
  // This process's subscribed members: (group, member key).
  std::vector<std::pair<std::string, std::string>> localMembers() const;

 private:
  // (topic, partition)
  using PartitionKey = std::pair<std::string, size_t>;

  bool drop(Consumer *consumer);
  // False when there is no committed offset and "auto.offset.reset" is "none".
  bool resolve(Consumer *consumer, Consumer::Assignment &assignment);
  // What the server answers for a vgroup never polled: the committed
  // offset, else begin ("earliest") or the last version written, end - 1
  // ("latest"), never negative.
  int64_t serverOffset(Consumer *consumer, const Consumer::Assignment &assignment);
  // The error of a call on a consumer the server dropped, as its
  // generation gives it; 0 for one that is not, or whose library goes on
  // as if it were not.
  int32_t droppedCode(const Consumer *consumer) const;
  CommitAnswer commitAt(Consumer *consumer, const PartitionKey &key, size_t offset);
  CommitAnswer commitOfDropped(const Consumer *consumer) const;
  // The consumer's partition of the topic's vgroup, if it holds it.
  Consumer::Assignment *heldPartition(Consumer *consumer, const std::string &topic, int32_t vgroup);
  int32_t positionedPartition(Consumer *consumer, const std::string &topic, int32_t vgroup,
                              Consumer::Assignment *&held);
  std::chrono::milliseconds maxPollIntervalOf(const Consumer *consumer) const;
  bool isReader(const Consumer *consumer, const std::string &topic) const;
  void setCommitted(const std::string &groupId, const PartitionKey &key, size_t offset);
  bool findCommitted(const std::string &groupId, const PartitionKey &key, size_t &offset);
  void joinGroup(Consumer *consumer);
  void leaveGroup(Consumer *consumer);

  PartitionLog &m_log;
  std::vector<Consumer *> m_consumers;  // in the order they were built
  // Each group's committed offsets: the only place a group's position
  // outlives the consumer that read it.
  std::map<std::string, std::map<PartitionKey, size_t>> m_committed;
  std::chrono::milliseconds m_defaultSessionTimeout{12000};
  std::chrono::milliseconds m_defaultMaxPollInterval{300000};
  BrokerPeers *m_peers = nullptr;
  std::set<std::string> m_pending;  // groups that wait for the server's next tick
  uint64_t m_consumersBuilt = 0;
  std::map<std::string, uint64_t> m_rebalances;                     // by group
  std::map<std::string, std::map<std::string, uint64_t>> m_commits;  // by group and topic
};

}  // namespace standin
