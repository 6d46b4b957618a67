#include "StartingPositions.h"

#include "Log.h"
#include "LogText.h"

#include <vector>

namespace quorvel {

namespace {
// How often the positions not yet known are looked at again: from the
// first wait, doubling up to the last.
constexpr std::chrono::milliseconds kFirstCheck{200};
constexpr std::chrono::milliseconds kLongestCheck{2000};
}  // namespace

StartingPositions::StartingPositions(Consumer &consumer) : m_consumer(consumer), m_checks(kFirstCheck, kLongestCheck) {}

int64_t StartingPositions::subscribed(const std::list<std::string> &topics) {
  m_committed = false;
  m_nextCheck = {};
  m_checks.reset();
  if (!Consumer::canTellAssignments()) return 0;
  int64_t lostNow = 0;
  std::vector<VgroupAssignment> vgroups;
  for (const std::string &topic : topics) {
    if (m_consumer.assignment(topic, vgroups) != 0) continue;
    for (const VgroupAssignment &vgroup : vgroups) {
      const int64_t committed = m_consumer.committed(topic, vgroup.vgId);
      if (committed < 0 || committed >= vgroup.begin) continue;
      const VgroupKey key = vgroupKey(topic.c_str(), vgroup.vgId);
      const auto counted = m_agedOutCounted.find(key);
      if (counted != m_agedOutCounted.end() && counted->second == committed) continue;
      m_agedOutCounted[key] = committed;
      const int64_t lost = vgroup.begin - committed;
      lostNow += lost;
      if (m_agedOutLogged.insert(key).second)
        QUORVEL_WARNING() << "the server's log of topic" << loggedName(topic) << "vgroup" << vgroup.vgId << "dropped"
                          << qint64(lost) << "versions before the group read them (committed" << qint64(committed)
                          << ", the log keeps from" << qint64(vgroup.begin)
                          << "); their rows are lost, and reading goes on from the oldest kept";
    }
  }
  return lostNow;
}

void StartingPositions::commitWhenDue(const std::list<std::string> &topics, const CommitQueue &commits,
                                      LivenessWatch &liveness) {
  const auto now = std::chrono::steady_clock::now();
  if (now < m_nextCheck) return;
  m_nextCheck = now + m_checks.next();
  commitKnown(topics, commits, liveness, false);
}

void StartingPositions::commitBeforeLettingGo(const std::list<std::string> &topics, const CommitQueue &commits,
                                              LivenessWatch &liveness) {
  if (!m_committed) commitKnown(topics, commits, liveness, true);
}

void StartingPositions::commitKnown(const std::list<std::string> &topics, const CommitQueue &commits,
                                    LivenessWatch &liveness, bool serversAnswerWillDo) {
  // A position past messages whose rows a receiver still holds would pass
  // rows not yet handled: in such a vgroup the group starts at the oldest
  // of them.
  const std::map<VgroupKey, int64_t> holding = commits.heldStarts();
  if (!Consumer::canTellAssignments()) {
    if (!holding.empty() || commits.anyUncommittable()) return;
    m_committed = true;
    const int32_t code = m_consumer.commitPositions();
    if (code != 0)
      QUORVEL_WARNING() << "the consumer's starting positions could not be committed; a vgroup that changes hands "
                           "before it is read starts where \"auto.offset.reset\" says:"
                        << tmq_err2str(code);
    return;
  }
  const bool startsKnown = m_consumer.generation().messageOffsetIsStart;
  bool unknown = false;
  std::vector<VgroupAssignment> vgroups;
  for (const std::string &topic : topics) {
    const int32_t code = m_consumer.assignment(topic, vgroups);
    if (code != 0) {
      liveness.heard(code);
      unknown = true;
      continue;
    }
    for (const VgroupAssignment &vgroup : vgroups) {
      if (m_consumer.committed(topic, vgroup.vgId) >= 0) continue;
      const auto held = holding.find(vgroupKey(topic.c_str(), vgroup.vgId));
      int64_t start = -1;
      if (held != holding.end()) {
        start = startsKnown ? held->second : -1;
      } else {
        start = m_consumer.position(topic, vgroup.vgId);
        // Before a poll has reached the vnode, the library may answer the
        // position as the server answers a vgroup never polled: under
        // "latest", the last version written, which is the assignment's
        // current offset too, one version before where the vnode starts.
        // Such a position is no vnode's answer. (After a message there,
        // the position is its end, above the current offset, its start.)
        if (!serversAnswerWillDo && start == vgroup.current && start == vgroup.end - 1) start = -1;
      }
      if (start < 0) {
        unknown = true;  // looked at again later
        continue;
      }
      const int32_t commit = m_consumer.commitOffset(topic, vgroup.vgId, start);
      liveness.heard(commit);
      if (commit != 0 && !m_failing) {
        m_failing = true;
        QUORVEL_WARNING() << "a vgroup's starting position could not be committed; if it changes hands before it is "
                             "read, it starts where \"auto.offset.reset\" says:"
                          << tmq_err2str(commit);
      }
    }
  }
  m_committed = !unknown;
}

}  // namespace quorvel
