#include "Follower.h"

#include "Statement.h"

#include <sqlite3.h>

#include <cstdio>
#include <thread>

namespace standin {

namespace {

// How long the follower waits when no statement of this process wakes it:
// what another process inserts reaches this one's consumers within it.
constexpr std::chrono::milliseconds kFollowInterval{20};

}  // namespace

Follower::Follower(Broker &broker, const std::string &path) : m_broker(broker) {
  std::string error;
  if (!openDataFile(path, &m_db, error)) {
    std::fprintf(stderr, "stand-in: the data file %s could not be opened for the broker (%s)\n", path.c_str(), error.c_str());
    return;
  }
  m_file = std::make_unique<DataFile>(m_db);
  m_broker.setPeers(this);
  follow();
  std::thread([this] { run(); }).detach();
}

void Follower::wake() {
  std::lock_guard<std::mutex> guard(m_wakeLock);
  m_wakeRequested = true;
  m_woken.notify_one();
}

void Follower::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_wakeLock);
      m_woken.wait_for(lock, kFollowInterval, [this] { return m_wakeRequested; });
      m_wakeRequested = false;
    }
    follow();
  }
}

void Follower::follow() {
  if (!m_file) return;
  std::lock_guard<std::mutex> guard(m_followLock);
  try {
    takeUpTopics();
    takeUpMessages();
    watchGroups();
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastHeartbeat >= kMemberHeartbeat) {
      m_lastHeartbeat = now;
      std::vector<std::string> keys;
      for (const auto &member : m_broker.localMembers()) keys.push_back(member.second);
      m_file->touch(keys);
      // Time passes also when no statement appends: the file's logs drop
      // what they keep no longer (the brokers drop it by the same times).
      m_file->expire(m_broker.logLimit());
    }
    std::lock_guard<std::mutex> guard(m_reportLock);
    if (m_failing) std::fprintf(stderr, "stand-in: the data file is read again\n");
    m_failing = false;
  } catch (const SqlError &error) {
    report("could not be read", error.text);
  }
}

// Topics that a statement made or dropped in any process, and how long
// each keeps its messages.
void Follower::takeUpTopics() {
  const auto topics = m_file->topics();
  for (const auto &[name, topic] : topics) {
    auto known = m_retention.find(name);
    if (known == m_retention.end()) {
      m_broker.createTopic(name, topic.partitions, topic.database, topic.retentionSeconds, topic.kind);
      m_next[name].assign(size_t(std::max(1, topic.partitions)), 0);
      m_retention[name] = topic.retentionSeconds;
    } else if (known->second != topic.retentionSeconds) {
      m_broker.setRetention(name, topic.retentionSeconds);
      known->second = topic.retentionSeconds;
    }
  }
  for (auto it = m_next.begin(); it != m_next.end();) {
    if (topics.count(it->first) || m_broker.dropTopic(it->first) == kCodeTopicInUse) {
      ++it;
    } else {
      m_retention.erase(it->first);
      it = m_next.erase(it);
    }
  }
}

// Each vgroup's log as the file keeps it: the topics' messages come in
// order, at the same versions and with the same times as in the file, and
// then where each vgroup's log begins and ends: the broker's versions are
// the file's. A statement writes a vgroup's bounds and its messages in one
// transaction, so the messages read after the bounds hold every message
// below them.
void Follower::takeUpMessages() {
  const auto vgroups = m_file->vgroups();
  const auto topics = m_file->topics();
  for (auto &[name, next] : m_next) {
    auto topic = topics.find(name);
    if (topic == topics.end()) continue;
    for (size_t partition = 0; partition < next.size(); ++partition) {
      auto bounds = vgroups.find({topic->second.database, int(partition)});
      if (bounds == vgroups.end() || bounds->second.second <= next[partition]) continue;
      for (DataFile::Entry &entry : m_file->read(name, int(partition), next[partition])) {
        m_broker.publishAt(name, partition, entry.version, storeMessage(entry.message, entry.kind), entry.stored);
        next[partition] = std::max(next[partition], entry.version + 1);
      }
      next[partition] = std::max(next[partition], bounds->second.second);
    }
  }
  const int64_t now = wallClockMilliseconds();
  for (const auto &[key, bounds] : vgroups) m_broker.setBounds(key.first, size_t(key.second), bounds.first, bounds.second, now);
}

// A group with members here whose members in the file changed.
void Follower::watchGroups() {
  std::map<std::string, std::string> shapes;
  for (const auto &member : m_broker.localMembers()) shapes[member.first];
  for (auto &[group, shape] : shapes) {
    for (const Member &member : m_file->members(group, kMemberLifetime)) {
      shape += member.key + ":";
      for (const std::string &topic : member.topics) shape += topic + ",";
      shape += ";";
    }
    auto known = m_groupShapes.find(group);
    if (known == m_groupShapes.end() || known->second != shape) m_broker.peersChanged(group);
  }
  m_groupShapes = std::move(shapes);
}

void Follower::report(const char *what, const std::string &text) {
  std::lock_guard<std::mutex> guard(m_reportLock);
  if (!m_failing) std::fprintf(stderr, "stand-in: the data file %s: %s\n", what, text.c_str());
  m_failing = true;
}

void Follower::storeCommit(const std::string &group, const std::string &topic, size_t partition, size_t offset) {
  try {
    m_file->storeCommit(group, topic, partition, offset);
  } catch (const SqlError &error) {
    report("did not take a commit", error.text);
  }
}

bool Follower::loadCommit(const std::string &group, const std::string &topic, size_t partition, size_t &offset) {
  try {
    return m_file->loadCommit(group, topic, partition, offset);
  } catch (const SqlError &error) {
    report("did not give a committed offset", error.text);
    return false;
  }
}

void Follower::join(const std::string &group, const Member &member) {
  try {
    m_file->join(group, member);
  } catch (const SqlError &error) {
    report("did not take a member", error.text);
  }
}

void Follower::leave(const std::string &group, const std::string &key) {
  try {
    m_file->leave(group, key);
  } catch (const SqlError &error) {
    report("did not let a member leave", error.text);
  }
}

std::vector<Member> Follower::members(const std::string &group) {
  try {
    return m_file->members(group, kMemberLifetime);
  } catch (const SqlError &error) {
    report("did not give a group's members", error.text);
    return {};
  }
}

}  // namespace standin
