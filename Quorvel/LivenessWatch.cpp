/*
 * Turns the results of a consumer's calls into verdicts: wait, replace, or leave alone. Failed
 * polls share one back-off and one start time, which a working poll ends by resetting the
 * back-off. Empty polls run on a separate timer that a message or a new consumer clears.
 */
#include "LivenessWatch.h"

#include "VgroupKey.h"

#include <vector>

namespace quorvel {

namespace {
// The waits between failed polls: the first, and the bound that doubling reaches.
constexpr std::chrono::milliseconds kFirstPollWait{100};
constexpr std::chrono::milliseconds kLongestPollWait{2000};
}  // namespace

LivenessWatch::LivenessWatch(Consumer &consumer)
    : m_consumer(consumer), m_pollBackoff(kFirstPollWait, kLongestPollWait) {}

void LivenessWatch::newConsumer() {
  m_saidGone = false;
  m_nextLook = {};
}

void LivenessWatch::heard(int32_t code) {
  // Code 0 or an unrelated error never clears the flag; only newConsumer() does.
  if (code != 0 && m_consumer.saysGone(code, tmq_err2str(code))) m_saidGone = true;
}

bool LivenessWatch::subscriptionNeedsNewConsumer(int32_t code) const {
  if (code == 0) return false;
  const char *text = tmq_err2str(code);
  return m_consumer.saysGone(code, text) || Consumer::isUnknownConsumer(code, text);
}

LivenessWatch::PollVerdict LivenessWatch::pollFailed(const PollOutcome &outcome) {
  const auto now = std::chrono::steady_clock::now();
  PollVerdict verdict;
  // Read before failed() counts this failure, or no run would ever have a first one.
  verdict.firstOfRun = m_pollBackoff.failures() == 0;
  if (verdict.firstOfRun) m_failingSince = now;
  verdict.wait = m_pollBackoff.failed();
  // The bound is strict: with failures at 0, 5000 and 5100 ms, only the last asks for a
  // replacement, unless the outcome is Gone.
  verdict.replace = outcome.kind == PollOutcome::Kind::Gone || now - m_failingSince > kReplaceAfter;
  // The next replacement for failing too long counts from this one.
  if (verdict.replace) m_failingSince = now;
  return verdict;
}

int LivenessWatch::pollWorked() {
  const int failures = m_pollBackoff.failures();
  if (failures > 0) m_pollBackoff.reset();
  return failures;
}

const char *LivenessWatch::emptyPoll(const std::list<std::string> &topics) {
  Consumer &consumer = m_consumer;
  if (consumer.generation().gone != LibraryGeneration::GoneReport::TopicNotOwned) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  // The first empty poll only starts the timer: with empty polls at 0, 1000 and 3000 ms, the third
  // looks, and the next look is due at 6000.
  if (m_nextLook == std::chrono::steady_clock::time_point{}) m_nextLook = now + kLookWhileEmpty;
  if (now < m_nextLook) return nullptr;
  m_nextLook = now + kLookWhileEmpty;
  std::vector<std::string> held;
  // A failed query or an empty topic list proves nothing here, but a successful query that lists
  // no topics counts as gone.
  if (Consumer::canTellSubscription() && consumer.subscription(held) == 0 && !topics.empty()) {
    bool any = false;
    for (const std::string &name : held)
      for (const std::string &topic : topics) any = any || topicKey(name.c_str()) == topicKey(topic.c_str());
    if (!any) return "its subscription lists none of its topics";
  }
  std::vector<VgroupAssignment> vgroups;
  for (const std::string &topic : topics) {
    const int32_t code = consumer.assignment(topic, vgroups);
    // Other errors are passed over, so a look that fails for another reason does not cost the
    // consumer its place.
    if (code != 0 && consumer.saysGone(code, tmq_err2str(code))) return tmq_err2str(code);
  }
  return nullptr;
}

}  // namespace quorvel
