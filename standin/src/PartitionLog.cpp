/*
 * Keeps one run of version numbers per vgroup of a database, and for each topic the messages
 * stored at some of those versions. A write takes versions from the vgroup's counter, and topics
 * over the same database draw on that counter, so one topic's versions can have gaps. The log
 * limit, retention and outside bounds all trim through one routine, which cuts the vgroup's log
 * and the topics' messages together. Reads look a message up by version and change neither offsets
 * nor messages.
 */
#include "PartitionLog.h"

#include <algorithm>
#include <cstdlib>

namespace standin {

PartitionLog::PartitionLog() : m_limit(configuredLimit()) {}

// The whole setting must be a positive decimal number: "500" gives 500, while "12x", "0" and "-5"
// fall back to the default. The limit is therefore at least 1.
size_t PartitionLog::configuredLimit() {
  const char *setting = std::getenv(kLogLimitSetting);
  if (!setting || !*setting) return kDefaultLogLimit;
  char *end = nullptr;
  const long long limit = std::strtoll(setting, &end, 10);
  return end && *end == '\0' && limit > 0 ? size_t(limit) : kDefaultLogLimit;
}

// An existing topic is left as it is, and so is its database's retention. A new one starts without
// messages, but its vgroups go on from the versions they have reached.
void PartitionLog::createTopic(const std::string &name, int partitions, const std::string &database,
                               int64_t retentionSeconds, TopicKind kind) {
  if (m_topics.count(name)) return;
  Topic &topic = m_topics[name];
  topic.database = database;
  topic.partitions.resize(size_t(std::max(1, partitions)));
  topic.kind = kind;
  Database &log = m_databases[database];
  log.retentionSeconds = retentionSeconds;
  // Only ever grows: another topic of the database may use more vgroups than this one.
  if (log.vgroups.size() < topic.partitions.size()) log.vgroups.resize(topic.partitions.size());
}

// The database's vgroup logs stay, so a topic made again under this name continues at later
// versions.
void PartitionLog::dropTopic(const std::string &name) { m_topics.erase(name); }

void PartitionLog::clear() {
  m_topics.clear();
  m_databases.clear();
}

bool PartitionLog::hasTopic(const std::string &name) const { return m_topics.count(name) > 0; }

std::vector<std::string> PartitionLog::topicNames() const {
  std::vector<std::string> names;
  for (const auto &topic : m_topics) names.push_back(topic.first);
  return names;
}

const PartitionLog::Topic *PartitionLog::find(const std::string &name) const {
  auto it = m_topics.find(name);
  return it == m_topics.end() ? nullptr : &it->second;
}

// Undoes vgroupId: vgroup 2 is partition 0 and vgroup 3 is partition 1. Use `partition` only when
// the result is true.
bool PartitionLog::partitionOf(const std::string &topicName, int32_t vgroup, size_t &partition) const {
  auto topic = m_topics.find(topicName);
  if (topic == m_topics.end() || vgroup < vgroupId(0)) return false;
  partition = size_t(vgroup - vgroupId(0));
  return partition < topic->second.partitions.size();
}

// Growing the vector invalidates references to the database's other vgroups. The methods here that
// hold one ask again only for an index that already exists.
PartitionLog::Vgroup &PartitionLog::vgroup(const std::string &database, size_t index) {
  Database &log = m_databases[database];
  if (log.vgroups.size() <= index) log.vgroups.resize(index + 1);
  return log.vgroups[index];
}

// The topic must exist, as `at` throws otherwise.
const PartitionLog::Vgroup &PartitionLog::vgroupOf(const std::string &topic, size_t partition) {
  return vgroup(m_topics.at(topic).database, partition);
}

// Holds for every topic of the same database, and takes effect at the next expire.
void PartitionLog::setRetention(const std::string &topicName, int64_t seconds) {
  auto topic = m_topics.find(topicName);
  if (topic != m_topics.end()) m_databases[topic->second.database].retentionSeconds = seconds;
}

void PartitionLog::setLimit(size_t versions) {
  m_limit = versions ? versions : configuredLimit();
  for (auto &database : m_databases) enforceLimit(database.first, database.second);
}

// Drops a vgroup's versions before `first`, and the topics' messages there.
void PartitionLog::dropBefore(const std::string &database, size_t index, int64_t first) {
  Vgroup &log = vgroup(database, index);
  if (first <= log.first) return;
  // Capped at `next`, so a log emptied completely has first == next and its counter never goes
  // back.
  log.first = std::min(first, log.next);
  while (!log.runs.empty() && log.runs.front().to <= log.first) log.runs.pop_front();
  // A run cut in the middle keeps its later part: with runs [0, 4) and [4, 10), dropping before 6
  // leaves [6, 10).
  if (!log.runs.empty()) log.runs.front().from = std::max(log.runs.front().from, log.first);
  for (auto &topic : m_topics) {
    // A topic may have fewer partitions than its database has vgroups.
    if (topic.second.database != database || index >= topic.second.partitions.size()) continue;
    auto &entries = topic.second.partitions[index].entries;
    while (!entries.empty() && entries.front().version < log.first) entries.pop_front();
  }
}

void PartitionLog::enforceLimit(const std::string &database, Database &log) {
  for (size_t index = 0; index < log.vgroups.size(); ++index) {
    const Vgroup &vgroup = log.vgroups[index];
    // With a limit of 1000, versions [0, 1200) become [200, 1200).
    if (vgroup.next - vgroup.first > int64_t(m_limit)) dropBefore(database, index, vgroup.next - int64_t(m_limit));
  }
}

int64_t PartitionLog::write(const std::string &database, size_t index, int64_t count, int64_t stored) {
  Vgroup &log = vgroup(database, index);
  const int64_t first = log.next;
  if (count <= 0) return first;
  log.next += count;
  // Writes of the same millisecond that follow on extend the last run, so expire has fewer runs to
  // walk.
  if (!log.runs.empty() && log.runs.back().stored == stored && log.runs.back().to == first)
    log.runs.back().to = log.next;
  else
    log.runs.push_back({first, log.next, stored});
  // Trims at once, so after a count above the limit the version returned may already be gone.
  enforceLimit(database, m_databases[database]);
  return first;
}

bool PartitionLog::append(const std::string &topicName, std::shared_ptr<const StoredMessage> message, int partition,
                          int64_t stored) {
  auto it = m_topics.find(topicName);
  if (it == m_topics.end()) return false;
  Topic &topic = it->second;
  // A partition past the end wraps round: 5 of 4 partitions is 1.
  const size_t index = partition >= 0 ? size_t(partition) % topic.partitions.size()
                                      : topic.nextPartition++ % topic.partitions.size();
  // Taken before the message is added, so trimming cannot remove it: the limit of at least 1 keeps
  // the newest version.
  const int64_t version = write(topic.database, index, 1, stored);
  topic.partitions[index].entries.push_back({std::move(message), version, stored});
  return true;
}

bool PartitionLog::appendAt(const std::string &topicName, size_t partition, int64_t version,
                            std::shared_ptr<const StoredMessage> message, int64_t stored) {
  auto it = m_topics.find(topicName);
  if (it == m_topics.end() || partition >= it->second.partitions.size()) return false;
  Vgroup &log = vgroup(it->second.database, partition);
  if (version < log.first) return true;  // gone already
  auto &entries = it->second.partitions[partition].entries;
  // Entries must stay in ascending version order, because read searches them by bisection.
  if (!entries.empty() && version <= entries.back().version) return true;  // held already
  // Takes the skipped versions too: with next at 5, version 7 takes 5, 6 and 7 and leaves next at
  // 8.
  if (version >= log.next) write(it->second.database, partition, version + 1 - log.next, stored);
  entries.push_back({std::move(message), version, stored});
  return true;
}

bool PartitionLog::setBounds(const std::string &database, size_t index, int64_t first, int64_t next, int64_t stored) {
  Vgroup &log = vgroup(database, index);
  if (next <= log.next && first <= log.first) return false;
  // Must come before the drop, which stops at `next`: to move [0, 5) to [8, 10), next has to reach
  // 10 first, or the log would begin at 5.
  if (next > log.next) write(database, index, next - log.next, stored);
  dropBefore(database, index, first);
  return true;
}

void PartitionLog::expire(int64_t now) {
  for (auto &[name, database] : m_databases) {
    if (database.retentionSeconds < 0) continue;
    // Seconds to milliseconds: at 10,000,000 with 3600 seconds kept, runs stored before 6,400,000
    // go.
    const int64_t oldestKept = now - database.retentionSeconds * 1000;
    for (size_t index = 0; index < database.vgroups.size(); ++index) {
      const Vgroup &log = database.vgroups[index];
      int64_t first = log.first;
      for (const Vgroup::Run &run : log.runs) {
        // Stops at the first run young enough, so an older time behind it waits until that run has
        // expired.
        if (run.stored >= oldestKept) break;
        first = run.to;
      }
      // Only after the loop, since dropping removes runs from the deque being walked.
      if (first > log.first) dropBefore(name, index, first);
    }
  }
}

// The partition must be one the topic has; it is used as an index directly. With messages at 3 and
// 7, a read from 4 finds 7 and covers [4, 8), so the next read goes on from 8.
Result *PartitionLog::read(const std::string &topicName, size_t partition, int64_t position, bool &scanned) {
  scanned = false;
  auto topic = m_topics.find(topicName);
  if (topic == m_topics.end()) return nullptr;
  const Vgroup &log = vgroup(topic->second.database, partition);
  const int64_t start = std::max(position, log.first);
  const auto &entries = topic->second.partitions[partition].entries;
  auto found = std::lower_bound(entries.begin(), entries.end(), start,
                                [](const Entry &entry, int64_t version) { return entry.version < version; });
  if (found == entries.end()) {
    // True when the log has versions from `start` on, none of them with a message of this topic;
    // false when the reader is already at the end.
    scanned = start < log.next;
    return nullptr;
  }
  Result *result = newResult(Result::Kind::Message);
  result->hasTopic = true;
  result->topic = topic->first;
  result->database = topic->second.database;
  result->vgroup = vgroupId(partition);
  result->start = start;
  result->end = found->version + 1;
  result->offset = result->start;
  result->withTableName = topic->second.kind != TopicKind::Select;
  result->data = found->message;
  return result;
}

size_t PartitionLog::keptMessages(const std::string &topicName) const {
  auto topic = m_topics.find(topicName);
  size_t kept = 0;
  if (topic != m_topics.end())
    for (const Partition &partition : topic->second.partitions) kept += partition.entries.size();
  return kept;
}

}  // namespace standin
