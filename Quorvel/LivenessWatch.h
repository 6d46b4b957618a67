// Whether a consumer is healthy or gone, by the rule of its client
// library's generation (LibraryGeneration::gone): what its answers say, what
// a run of failed polls says, and, where the library tells a drop only by
// the consumer's topics, what a look at its subscription says while polls
// stay empty. It decides; whoever runs the consumer replaces it.
#pragma once

#include "Backoff.h"
#include "Consumer.h"

#include <chrono>
#include <list>
#include <string>

namespace quorvel {

class LivenessWatch {
 public:
  // Watches `consumer`, the loop's own, which the loop replaces in place.
  explicit LivenessWatch(Consumer &consumer);

  // A new consumer took the old one's place: what was heard of the old
  // one is forgotten. A run of failed polls goes on across replacements
  // (see pollFailed()).
  void newConsumer();

  // An answer of one of the consumer's calls other than a poll: noted when
  // it says that the server has dropped the consumer.
  void heard(int32_t code);
  // Whether an answer noted said so.
  bool saidGone() const { return m_saidGone; }
  // Whether a failed subscription calls for a new consumer: one that the
  // server has dropped, or does not know, cannot subscribe in any
  // generation (the server recovers a lost consumer only at a poll).
  bool subscriptionNeedsNewConsumer(int32_t code) const;

  // What a failed poll means: the wait before the next one, whether it
  // begins a run of failures (to be said in the log), and whether the
  // consumer is to be replaced once the wait is over: one that the library
  // says is gone, or one that has failed for longer than kReplaceAfter.
  // The run, with its growing wait, goes on across replacements until a
  // poll works, so a consumer that is gone again at once is replaced no
  // faster than the wait allows.
  struct PollVerdict {
    std::chrono::milliseconds wait{0};
    bool firstOfRun = false;
    bool replace = false;
  };
  PollVerdict pollFailed(const PollOutcome &outcome);
  // A poll worked: the run of failures it ends, 0 when there was none.
  int pollWorked();

  // A poll gave a message: the consumer is alive.
  void messageArrived() { m_nextLook = {}; }
  // A poll gave nothing. Where the library tells a dropped consumer only by
  // its topics (its polls say nothing, for good), the watch looks now and
  // then (every kLookWhileEmpty, never per poll) whether the consumer still
  // holds one of `topics` and its vgroups: a pause of the topic, writes to
  // other tables and rows a topic filters out change nothing of that. Why
  // the consumer is gone, or null while it is not known to be.
  const char *emptyPoll(const std::list<std::string> &topics);

  // Failed polls for longer than this replace the consumer, whatever they say.
  static constexpr std::chrono::milliseconds kReplaceAfter{5000};
  static constexpr std::chrono::milliseconds kLookWhileEmpty{3000};

 private:
  Consumer &m_consumer;
  bool m_saidGone = false;
  std::chrono::steady_clock::time_point m_nextLook;  // none while polls bring messages
  Backoff m_pollBackoff;
  std::chrono::steady_clock::time_point m_failingSince;
};

}  // namespace quorvel
