// One poll loop: a consumer of the registered topics, polled until it is
// asked to stop, that commits each message once it is delivered and
// survives a server that fails its polls, drops it or is away.
#pragma once

#include "Backoff.h"
#include "CommitQueue.h"
#include "Consumer.h"
#include "LivenessWatch.h"
#include "MessageReceipt.h"
#include "StartSignal.h"
#include "StatusBoard.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace quorvel {

// How the rows of a message went.
enum class Delivery {
  Complete,       // every row reached the subscriber
  StoppedMidway,  // the loop was stopped from inside a subscriber's call
  NoSubscriber,   // a row found no subscriber registered
  NoReceiver,     // the subscriber is an agent with nothing connected to its sigEvent, before or after the rows
};

// What a loop needs of the engine that runs it, and nothing more.
class LoopContext : public StoppableWait {
 public:
  virtual ~LoopContext() = default;
  // The settings a new consumer logs in and joins with, as they are now.
  virtual ConsumerSettings consumerSettings() const = 0;
  // The names to subscribe to, as they are registered now.
  virtual std::list<std::string> topics() const = 0;
  // The topics the server has now, when it can tell.
  virtual std::optional<std::set<std::string>> existingTopics() const = 0;
  // Whether the loop is to leave; and a wait that a stop cuts short (true
  // when the loop is to stop).
  virtual bool stopRequested() const = 0;
  // Whether a subscriber is registered.
  virtual bool hasSubscriber() const = 0;
  // Whether a registered subscriber would take rows now: an agent with a
  // receiver connected to its sigEvent, or a subscriber of the host's own.
  virtual bool hasReceiver() = 0;
  // Hands a data message's rows to the subscriber; `receipt` is set when a
  // receiver holds rows of it to hand them on later, `rowsDelivered` to the
  // rows that reached a receiver.
  virtual Delivery deliver(TAOS_RES *message, std::shared_ptr<MessageReceipt> *receipt, int *rowsDelivered) = 0;
};

class PollLoop {
 public:
  // `started`, when given, is set once the first poll has returned or the
  // loop has given up.
  PollLoop(LoopContext &context, std::shared_ptr<StartSignal> started);
  // Retires the consumer (see retireConsumer()).
  ~PollLoop();
  PollLoop(const PollLoop &) = delete;
  PollLoop &operator=(const PollLoop &) = delete;

  void run();

 private:
  int32_t subscribe();
  int32_t subscribeTo(const std::list<std::string> &names);
  void lookForMissingTopics();
  void readFromStart(const std::string &topic);
  bool replaceConsumer();
  bool buildAgain();
  void waitForReceiver();
  void retireConsumer();
  void handle(ResultHandle message);
  bool heldRowsSettled();
  bool readDroppedRowsAgain();
  void reportAgedOutRows();
  void pollFailed(const PollOutcome &outcome);
  void commitStartingPositions();
  void started();

  LoopStatus m_status;  // first in, last out: the record outlives the consumer's retirement
  LoopContext &m_context;
  std::shared_ptr<StartSignal> m_started;
  Consumer m_consumer;
  CommitQueue m_commits;
  LivenessWatch m_liveness;
  bool m_rowsDropped = false;  // a receiver let rows go unhandled: they are to be read again
  bool m_subscribed = false;
  // The last message found no subscriber, or no receiver: the loop waits for one.
  enum class Missing { Nothing, Subscriber, Receiver };
  Missing m_missingReceiver = Missing::Nothing;
  // Rows aged out of the server's log: the vgroups said in the log, and
  // the committed offset last counted for each.
  std::set<VgroupKey> m_agedOutLogged;
  std::map<VgroupKey, int64_t> m_agedOutCounted;
  // The topics of the subscription, and whether the group's place in each
  // of their vgroups is committed (see commitStartingPositions()).
  std::list<std::string> m_subscribedTopics;
  bool m_positionsCommitted = false;
  bool m_positionsFailing = false;
  std::chrono::steady_clock::time_point m_positionsCheck;
  Backoff m_positionsWait;

  // A run of failed subscriptions.
  Backoff m_subscribeFailures;
  // Registered names with no topic at the last subscription, those said in
  // the log already, and when to look for them next (`since`).
  std::set<std::string> m_missing;
  std::set<std::string> m_missingLogged;
  std::chrono::steady_clock::time_point m_missingCheck;
  Backoff m_missingWait;
};

}  // namespace quorvel
