// The control interface: what tests and tools use to play the server's side.
#include "CallHandles.h"
#include "Cluster.h"
#include "Generation.h"
#include "Records.h"

namespace standin {

// A topic made this way gets the default retention; the caller has no parameter for another.
void createTopic(const std::string &name, int partitions, const std::string &database, TopicKind kind) {
  cluster().broker.log()->createTopic(name, partitions, database, kDefaultRetentionSeconds, kind);
}

// Uses up versions of a vgroup without giving its topics a message, so offsets move on with gaps
// between messages. False means a vgroup below the first, fewer than one version, or a refused
// write to the shared file.
bool writeOtherTables(const std::string &database, int32_t vgroup, int64_t versions) {
  if (vgroup < PartitionLog::vgroupId(0) || versions < 1) return false;
  // Turns the vgroup's id into an index from zero: if vgroupId(0) were 2, vgroup 4 would be index
  // 2. The check above keeps the subtraction from going negative before the cast to an unsigned
  // type.
  const size_t index = size_t(vgroup - PartitionLog::vgroupId(0));
  if (cluster().server.sharesDataFile()) return cluster().server.writeVersions(database, int(index), versions);
  cluster().broker.write(database, index, versions);
  return true;
}

void dropAllTopics() { cluster().broker.dropAllTopics(); }

bool publish(const std::string &topic, Message message, int partition) {
  return cluster().broker.publish(topic, storeMessage(message), partition);
}

// Rows travel with TMQ_RES_METADATA alone. For TMQ_RES_TABLE_META an empty message is stored and
// the rows passed in are ignored; another kind is refused.
bool publishMeta(const std::string &topic, tmq_res_t kind, const Message &rows, int partition) {
  if (kind != TMQ_RES_TABLE_META && kind != TMQ_RES_METADATA) return false;
  return cluster().broker.publish(topic, storeMessage(kind == TMQ_RES_METADATA ? rows : Message{}, kind), partition);
}

// The message is stored once and the copies share it, so a large count costs no further
// conversions here. If one publish fails, the copies before it stay published. A count of zero or
// less publishes nothing and returns true.
bool publishCopies(const std::string &topic, const Message &message, int copies, int partition) {
  const std::shared_ptr<const StoredMessage> stored = storeMessage(message);
  for (int i = 0; i < copies; ++i)
    if (!cluster().broker.publish(topic, stored, partition)) return false;
  return true;
}

bool waitForSubscribers(const std::string &topic, int count, std::chrono::milliseconds timeout) {
  return cluster().broker.waitForSubscribers(topic, count, timeout);
}

int subscriberCount(const std::string &topic) { return cluster().broker.groups()->countSubscribers(topic); }

size_t keptMessages(const std::string &topic) { return cluster().broker.keptMessages(topic); }

void setLogLimit(size_t messagesPerPartition) { cluster().broker.setLogLimit(messagesPerPartition); }

size_t logLimit() { return cluster().broker.logLimit(); }

void addAccount(const std::string &user, const std::string &password) { cluster().server.addAccount(user, password); }

// Runs as root straight on the server, without the outage and set-failure checks of taos_query, so
// a test can prepare data during an outage. The text of *error is cleared on success.
bool runSql(const std::string &sql, std::string *error) {
  Session root{"root", ""};
  Result *result = cluster().server.execute(root, sql);
  const bool ok = result->code == 0;
  if (error) *error = ok ? std::string() : result->error;
  // The result is live like one handed to a host, so its entry is removed before the delete, as in
  // taos_free_result.
  removeLive(result, HandleKind::Result);
  delete result;
  return ok;
}

std::string rootPassword() { return cluster().server.rootPassword(); }

void setServerPort(uint16_t port) { cluster().server.setPort(port); }

uint16_t serverPort() { return cluster().server.port(); }

// An outage has two sides given the same duration: inOutage makes logins, queries and polls fail
// or wait, and the broker is told to drop its consumers. With the first alone, the consumers would
// still hold their places afterwards.
void serverOutage(std::chrono::milliseconds duration) {
  startOutage(duration);
  cluster().broker.dropConsumersFor(duration);
}

void setConsumerDefaults(std::chrono::milliseconds sessionTimeout, std::chrono::milliseconds maxPollInterval) {
  cluster().broker.groups()->setConsumerDefaults(sessionTimeout, maxPollInterval);
}

void setRebalanceInterval(std::chrono::milliseconds interval) { cluster().broker.setRebalanceInterval(interval); }

std::chrono::milliseconds rebalanceInterval() { return cluster().broker.rebalanceInterval(); }

bool waitForRebalance(std::chrono::milliseconds timeout) { return cluster().broker.waitForRebalance(timeout); }

void setSubscribeGiveUp(std::chrono::milliseconds time) { cluster().broker.setSubscribeGiveUp(time); }

void setRecoveryTime(std::chrono::milliseconds time) { cluster().broker.setRecoveryTime(time); }

uint64_t rebalanceCount(const std::string &group) { return cluster().broker.groups()->rebalanceCount(group); }

// Take count from rebalanceCount before the step that should cause the rebalance. Read afterwards,
// it may already include that rebalance, and the wait would be for one more.
bool waitForRebalancePast(const std::string &group, uint64_t count, std::chrono::milliseconds timeout) {
  return cluster().broker.waitForRebalancePast(group, count, timeout);
}

std::optional<int64_t> committedOffset(const std::string &group, const std::string &topic, int32_t vgroup) {
  return cluster().broker.committedOffset(group, topic, vgroup);
}

bool waitForCommitted(const std::string &group, const std::string &topic, int32_t vgroup, int64_t offset,
                      std::chrono::milliseconds timeout) {
  return cluster().broker.waitForCommitted(group, topic, vgroup, offset, timeout);
}

uint64_t commitCount(const std::string &group, const std::string &topic) {
  return cluster().broker.groups()->commitCount(group, topic);
}

// The broker takes the topic before the number of commits, this function after it, so the
// arguments change places in the call.
bool waitForCommits(const std::string &group, uint64_t commits, std::chrono::milliseconds timeout,
                    const std::string &topic) {
  return cluster().broker.waitForCommits(group, topic, commits, timeout);
}

uint64_t pollCount(const std::string &group) { return cluster().broker.pollCount(group); }

// A null consumer counts as one that has not polled.
uint64_t pollCount(const tmq_t *consumer) { return consumer ? cluster().broker.pollCount(consumer->consumer) : 0; }

bool waitForPolls(const std::string &group, uint64_t polls, std::chrono::milliseconds timeout) {
  return cluster().broker.waitForPolls(group, polls, timeout);
}

// A null consumer gives false at once, without waiting out the timeout.
bool waitForPolls(const tmq_t *consumer, uint64_t polls, std::chrono::milliseconds timeout) {
  return consumer && cluster().broker.waitForPolls(consumer->consumer, polls, timeout);
}

void delayCommitCallbacks(std::chrono::milliseconds delay) { cluster().broker.delayCallbacks(delay); }

// Puts the server, the broker and the records back between tests. A new setting of this interface
// needs a line here too, or its value carries over into the next test. The records are reset last,
// after the steps that might add to them.
void reset() {
  cluster().server.reset();
  cluster().broker.dropAllTopics();
  cluster().broker.setLogLimit(0);
  // 12 s for the session and 300 s between polls, undoing what setConsumerDefaults changed.
  cluster().broker.groups()->setConsumerDefaults(std::chrono::seconds(12), std::chrono::seconds(300));
  cluster().broker.setRebalanceInterval(std::chrono::milliseconds(0));
  cluster().broker.delayCallbacks(std::chrono::milliseconds(0));
  cluster().broker.resetEvents();
  cluster().broker.setSubscribeGiveUp(std::chrono::milliseconds(0));
  cluster().broker.setRecoveryTime(std::chrono::milliseconds(0));
  resetGeneration();
  resetRecords();
}

}  // namespace standin
