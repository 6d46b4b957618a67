// Where the group starts in the vgroups of a new subscription. After the
// first poll, the group's place in every vgroup that the consumer holds and
// where the group has committed nothing is committed, vgroup by vgroup, as
// soon as the vnode itself has said where it starts: the consumer's
// position there once a poll reached it, or the start of a message of it
// that a receiver still holds. A vgroup that moves to another consumer of
// the group before this one has read from it then starts there too, not at
// "latest", which would lose what came in between. (The assignment's
// position of a vgroup never polled is the server's answer, one version
// before where "latest" starts, and tmq_position may give the same before a
// poll has reached the vnode: a row written just before the subscription
// would come. Such a position is looked at again later, or committed as it
// is when the consumer is let go first.) Without these calls (3.0), the
// positions are committed all at once after the first reply, skipping the
// vgroups that have not answered yet. Also here: the versions that the server's log dropped
// before the group read them, found right after a subscription.
#pragma once

#include "Backoff.h"
#include "CommitQueue.h"
#include "Consumer.h"
#include "LivenessWatch.h"
#include "VgroupKey.h"

#include <chrono>
#include <list>
#include <map>
#include <set>
#include <string>

namespace quorvel {

class StartingPositions {
 public:
  // For `consumer`, the loop's own, which the loop replaces in place.
  explicit StartingPositions(Consumer &consumer);

  // The consumer is subscribed to `topics` anew: their positions are to be
  // committed (see commitWhenDue()). Right after the subscription, before
  // the loop's own commits move the group's offsets, a vgroup whose
  // committed offset is below the first version its log keeps has lost
  // the versions in between: said once per topic and vgroup, and counted.
  // Gives the versions lost that were not counted before (a library
  // without tmq_committed cannot tell).
  int64_t subscribed(const std::list<std::string> &topics);

  // Whether every vgroup's starting position is committed.
  bool committed() const { return m_committed; }
  // Commits the positions that are known now, looking again for the others
  // with a growing wait: never past a message that `commits` holds
  // back. Answers that say the consumer is gone go to `liveness`.
  void commitWhenDue(const std::list<std::string> &topics, const CommitQueue &commits, LivenessWatch &liveness);
  // Before the consumer is let go, with starts still to be committed: those
  // not known yet are committed at the position the library gives now, even
  // where that is still the server's answer for a vgroup never polled (one
  // version early at worst). Without it such a vgroup would have no commit,
  // and the group's next consumer would start it at "latest", past the rows
  // written since the subscription.
  void commitBeforeLettingGo(const std::list<std::string> &topics, const CommitQueue &commits,
                             LivenessWatch &liveness);

 private:
  void commitKnown(const std::list<std::string> &topics, const CommitQueue &commits, LivenessWatch &liveness,
                   bool serversAnswerWillDo);
  Consumer &m_consumer;
  bool m_committed = false;
  bool m_failing = false;
  std::chrono::steady_clock::time_point m_nextCheck;
  Backoff m_checks;
  // Rows aged out of the server's log: the vgroups said in the log, and
  // the committed offset last counted for each.
  std::set<VgroupKey> m_agedOutLogged;
  std::map<VgroupKey, int64_t> m_agedOutCounted;
};

}  // namespace quorvel
