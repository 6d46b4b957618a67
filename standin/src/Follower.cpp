#include "Follower.h"

#include "SqlError.h"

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
  // The broker's own connection: its commits, members and claims are
  // written there, each waiting for the file's write lock.
  if (!openDataFile(path, &m_peerDb, error)) {
    std::fprintf(stderr, "stand-in: the data file %s could not be opened for the broker (%s)\n", path.c_str(), error.c_str());
    m_file.reset();
    return;
  }
  m_peerFile = std::make_unique<DataFile>(m_peerDb);
  m_broker.groups()->setPeers(this);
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
      for (const auto &member : m_broker.groups()->localMembers()) keys.push_back(member.second);
      onFile("did not keep members alive", [&](DataFile &file) { file.touch(keys); });
      // Time passes also when nothing is written: the file's logs drop
      // what they keep no longer (the brokers drop it by the same times).
      const size_t limit = m_broker.logLimit();
      onFile("did not drop what its logs keep no longer", [&](DataFile &file) { file.expire(limit); });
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
      m_broker.log()->createTopic(name, topic.partitions, topic.database, topic.retentionSeconds, topic.kind);
      m_next[name].assign(size_t(std::max(1, topic.partitions)), 0);
      m_retention[name] = topic.retentionSeconds;
    } else if (known->second != topic.retentionSeconds) {
      m_broker.log()->setRetention(name, topic.retentionSeconds);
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
  for (const auto &member : m_broker.groups()->localMembers()) shapes[member.first];
  for (auto &[group, shape] : shapes) {
    for (const Member &member : m_file->members(group, kMemberLifetime)) {
      shape += member.key + ":";
      for (const std::string &topic : member.topics) shape += topic + ",";
      shape += ";";
    }
    auto known = m_groupShapes.find(group);
    if (known == m_groupShapes.end() || known->second != shape) m_broker.groups()->markPending(group);
  }
  m_groupShapes = std::move(shapes);
}

void Follower::report(const char *what, const std::string &text) {
  std::lock_guard<std::mutex> guard(m_reportLock);
  if (!m_failing) std::fprintf(stderr, "stand-in: the data file %s: %s\n", what, text.c_str());
  m_failing = true;
}

template <typename Work>
bool Follower::onFile(const char *what, Work work) {
  std::lock_guard<std::mutex> guard(m_peerLock);
  if (!m_peerFile) return false;
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    try {
      work(*m_peerFile);
      return true;
    } catch (const SqlError &error) {
      const int rc = sqlite3_errcode(m_peerDb) & 0xff;
      const bool locked = rc == SQLITE_BUSY || rc == SQLITE_LOCKED || error.text.find("locked") != std::string::npos;
      if (locked && std::chrono::steady_clock::now() < deadline) {
        sqlite3_sleep(5);
        continue;
      }
      report(what, error.text);
      return false;
    }
  }
}

void Follower::storeCommit(const std::string &group, const std::string &topic, size_t partition, size_t offset) {
  onFile("did not take a commit", [&](DataFile &file) { file.storeCommit(group, topic, partition, offset); });
}

bool Follower::loadCommit(const std::string &group, const std::string &topic, size_t partition, size_t &offset) {
  bool found = false;
  onFile("did not give a committed offset",
         [&](DataFile &file) { found = file.loadCommit(group, topic, partition, offset); });
  return found;
}

void Follower::join(const std::string &group, const Member &member) {
  onFile("did not take a member", [&](DataFile &file) { file.join(group, member); });
}

void Follower::leave(const std::string &group, const std::string &key) {
  onFile("did not let a member leave", [&](DataFile &file) { file.leave(group, key); });
}

std::vector<Member> Follower::members(const std::string &group) {
  std::vector<Member> members;
  onFile("did not give a group's members", [&](DataFile &file) { members = file.members(group, kMemberLifetime); });
  return members;
}

bool Follower::claim(const std::string &group, const std::string &topic, size_t partition, const std::string &member) {
  bool claimed = false;
  onFile("did not give a vgroup to a member",
         [&](DataFile &file) { claimed = file.claim(group, topic, int(partition), member, kMemberLifetime); });
  return claimed;
}

void Follower::release(const std::string &group, const std::string &topic, size_t partition, const std::string &member) {
  onFile("did not let a member give up a vgroup",
         [&](DataFile &file) { file.release(group, topic, int(partition), member); });
}

void Follower::countRebalance(const std::string &group, const std::string &shape) {
  onFile("did not count a rebalance", [&](DataFile &file) { file.countRebalance(group, shape); });
}

bool Follower::bounds(const std::string &database, size_t vgroup, int64_t &first, int64_t &next) {
  bool known = false;
  onFile("did not give a vgroup's log", [&](DataFile &file) { known = file.bounds(database, int(vgroup), first, next); });
  return known;
}

uint64_t Follower::rebalances(const std::string &group) {
  uint64_t count = 0;
  onFile("did not give a group's rebalances", [&](DataFile &file) { count = file.rebalances(group); });
  return count;
}

}  // namespace standin
