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
#include "StartingPositions.h"
#include "StatusBoard.h"
#include "Subscription.h"

#include <chrono>
#include <memory>

namespace quorvel {

// What a loop needs of the engine that runs it, and nothing more.
class LoopContext : public StoppableWait, public TopicSource {
 public:
  // The settings a new consumer logs in and joins with, as they are now.
  virtual ConsumerSettings consumerSettings() const = 0;
  // Whether the loop is to leave; the same stop cuts its waits short
  // (waitUnlessStopped()).
  virtual bool stopRequested() const = 0;
  // Whether a registered subscriber would take rows now: an agent with a
  // receiver connected to its sigEvent, or a subscriber of the host's own.
  virtual bool hasReceiver() = 0;
  // Hands a data message's rows to the subscriber, and says how that went.
  virtual DeliveryReport deliver(TAOS_RES *message) = 0;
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
  // Why a consumer is replaced.
  enum class Replacement {
    SubscriptionRefused,  // the server has dropped it, or does not know it
    PollsFail,            // its polls say it is gone, or have failed for long
    DroppedSilently,      // its polls say nothing, but it holds none of its topics
    RowsLetGo,            // a receiver let rows go unhandled: they are to come again
    SaidGone,             // a commit or an assignment said that the server has dropped it
    NoSubscriber,         // rows found no subscriber: a new one waits for one
    NoReceiver,           // rows found nothing connected to the agent's sigEvent: the same
  };
  // What the loop does next: deliver what a poll brought, wait, or replace
  // the consumer (after `wait`), and why; or simply poll again.
  struct Next {
    enum class Action { Poll, Deliver, Wait, Replace };
    Action action = Action::Poll;
    ResultHandle message;
    std::chrono::milliseconds wait{0};
    Replacement why = Replacement::PollsFail;
    const char *detail = nullptr;  // what the library said, where it said something
  };
  static Next waitFor(std::chrono::milliseconds wait);
  static Next replace(Replacement why, const char *detail = nullptr, std::chrono::milliseconds wait = {});

  bool begin();
  Next decide();
  Next subscribeAgain();
  Next pollOnce();
  Next deliver(ResultHandle message);
  Next lookAfterMessages();
  int32_t subscribed(int32_t code);
  bool replaceConsumer(const Next &next);
  bool buildAgain();
  void retireConsumer();
  void started();

  LoopStatus m_status;  // first in, last out: the record outlives the consumer's retirement
  LoopContext &m_context;
  std::shared_ptr<StartSignal> m_started;
  Consumer m_consumer;
  CommitQueue m_commits;
  LivenessWatch m_liveness;
  Subscription m_subscription;
  StartingPositions m_positions;
  bool m_rowsDropped = false;  // a receiver let rows go unhandled: they are to be read again
};

}  // namespace quorvel
