// The control interface: what tests and tools use to play the server's side.
#include "CallHandles.h"
#include "Cluster.h"
#include "Generation.h"
#include "Records.h"

#include <cstring>

namespace standin {

namespace {
template <typename T>
Cell bytesOf(T value) {
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}
}  // namespace

Cell nullCell() { return std::nullopt; }
Cell boolCell(bool v) { return bytesOf<int8_t>(v ? 1 : 0); }
Cell int8Cell(int8_t v) { return bytesOf(v); }
Cell int16Cell(int16_t v) { return bytesOf(v); }
Cell int32Cell(int32_t v) { return bytesOf(v); }
Cell int64Cell(int64_t v) { return bytesOf(v); }
Cell uint64Cell(uint64_t v) { return bytesOf(v); }
Cell floatCell(float v) { return bytesOf(v); }
Cell doubleCell(double v) { return bytesOf(v); }
Cell textCell(std::string bytes) { return bytes; }

TAOS_FIELD field(const std::string &name, int8_t type, int32_t bytes) {
  TAOS_FIELD f{};
  std::strncpy(f.name, name.c_str(), sizeof f.name - 1);
  f.type = type;
  f.bytes = bytes;
  return f;
}

void createTopic(const std::string &name, int partitions, const std::string &database, TopicKind kind) {
  cluster().broker.createTopic(name, partitions, database, kDefaultRetentionSeconds, kind);
}

bool writeOtherTables(const std::string &database, int32_t vgroup, int64_t versions) {
  if (vgroup < PartitionLog::vgroupId(0) || versions < 1) return false;
  const size_t index = size_t(vgroup - PartitionLog::vgroupId(0));
  if (cluster().server.sharesDataFile()) return cluster().server.writeVersions(database, int(index), versions);
  cluster().broker.write(database, index, versions);
  return true;
}

void dropAllTopics() { cluster().broker.dropAllTopics(); }

bool publish(const std::string &topic, Message message, int partition) {
  return cluster().broker.publish(topic, storeMessage(message), partition);
}

bool publishMeta(const std::string &topic, tmq_res_t kind, const Message &rows, int partition) {
  if (kind != TMQ_RES_TABLE_META && kind != TMQ_RES_METADATA) return false;
  return cluster().broker.publish(topic, storeMessage(kind == TMQ_RES_METADATA ? rows : Message{}, kind), partition);
}

bool publishCopies(const std::string &topic, const Message &message, int copies, int partition) {
  const std::shared_ptr<const StoredMessage> stored = storeMessage(message);
  for (int i = 0; i < copies; ++i)
    if (!cluster().broker.publish(topic, stored, partition)) return false;
  return true;
}

bool waitForSubscribers(const std::string &topic, int count, std::chrono::milliseconds timeout) {
  return cluster().broker.waitForSubscribers(topic, count, timeout);
}

int subscriberCount(const std::string &topic) { return cluster().broker.subscriberCount(topic); }

size_t keptMessages(const std::string &topic) { return cluster().broker.keptMessages(topic); }

void setLogLimit(size_t messagesPerPartition) { cluster().broker.setLogLimit(messagesPerPartition); }

size_t logLimit() { return cluster().broker.logLimit(); }

void addAccount(const std::string &user, const std::string &password) { cluster().server.addAccount(user, password); }

bool runSql(const std::string &sql, std::string *error) {
  Session root{"root", ""};
  Result *result = cluster().server.execute(root, sql);
  const bool ok = result->code == 0;
  if (error) *error = ok ? std::string() : result->error;
  removeLive(result, HandleKind::Result);
  delete result;
  return ok;
}

std::string rootPassword() { return cluster().server.rootPassword(); }

void setServerPort(uint16_t port) { cluster().server.setPort(port); }

uint16_t serverPort() { return cluster().server.port(); }

void serverOutage(std::chrono::milliseconds duration) {
  startOutage(duration);
  cluster().broker.dropConsumersFor(duration);
}

void setConsumerDefaults(std::chrono::milliseconds sessionTimeout, std::chrono::milliseconds maxPollInterval) {
  cluster().broker.setConsumerDefaults(sessionTimeout, maxPollInterval);
}

void setRebalanceInterval(std::chrono::milliseconds interval) { cluster().broker.setRebalanceInterval(interval); }

std::chrono::milliseconds rebalanceInterval() { return cluster().broker.rebalanceInterval(); }

bool waitForRebalance(std::chrono::milliseconds timeout) { return cluster().broker.waitForRebalance(timeout); }

void setSubscribeGiveUp(std::chrono::milliseconds time) { cluster().broker.setSubscribeGiveUp(time); }

void setRecoveryTime(std::chrono::milliseconds time) { cluster().broker.setRecoveryTime(time); }

uint64_t rebalanceCount(const std::string &group) { return cluster().broker.rebalanceCount(group); }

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
  return cluster().broker.commitCount(group, topic);
}

bool waitForCommits(const std::string &group, uint64_t commits, std::chrono::milliseconds timeout,
                    const std::string &topic) {
  return cluster().broker.waitForCommits(group, topic, commits, timeout);
}

uint64_t pollCount(const std::string &group) { return cluster().broker.pollCount(group); }

uint64_t pollCount(const tmq_t *consumer) { return consumer ? cluster().broker.pollCount(consumer->consumer) : 0; }

bool waitForPolls(const std::string &group, uint64_t polls, std::chrono::milliseconds timeout) {
  return cluster().broker.waitForPolls(group, polls, timeout);
}

bool waitForPolls(const tmq_t *consumer, uint64_t polls, std::chrono::milliseconds timeout) {
  return consumer && cluster().broker.waitForPolls(consumer->consumer, polls, timeout);
}

void delayCommitCallbacks(std::chrono::milliseconds delay) { cluster().broker.delayCallbacks(delay); }

void reset() {
  cluster().server.reset();
  cluster().broker.dropAllTopics();
  cluster().broker.setLogLimit(0);
  cluster().broker.setConsumerDefaults(std::chrono::seconds(12), std::chrono::seconds(300));
  cluster().broker.setRebalanceInterval(std::chrono::milliseconds(0));
  cluster().broker.delayCallbacks(std::chrono::milliseconds(0));
  cluster().broker.resetEvents();
  cluster().broker.setSubscribeGiveUp(std::chrono::milliseconds(0));
  cluster().broker.setRecoveryTime(std::chrono::milliseconds(0));
  resetGeneration();
  resetRecords();
}

}  // namespace standin
