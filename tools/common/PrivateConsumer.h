// The tools' consumer, quorvel-sub's and quorvel-view's own, beside the
// module's poll loops: in a consumer group of its own (the program's name,
// "-" and the process id), so that watching takes no share of the rows of the hosts
// that consume in the module's group, or in the group named with -G, whose
// place it commits. It starts each vgroup where -o says. Its messages are
// still turned into rows by the module (objTD.msgProcess), which hands them
// to the subscriber registered with the engine; with sendRowsTo, that
// subscriber's signal brings each row back on the consumer's thread, with
// the message still at hand, so that the row's origin (its table among
// it) can be told.
//
// Its loop is a poll and one step per outcome (a message, nothing, a
// failure), built from the module's loop parts: the LivenessWatch tells,
// by the rule of the library's generation, when the server has dropped the
// consumer, and the loop then replaces it (a new consumer in the same
// group, subscribed again and moved, in each vgroup, right after the last
// row it wrote); every retry waits through a Backoff, which a stop cuts
// short; a group named with -G commits through a CommitQueue, never past a
// row not yet written.
#pragma once

#include "Backoff.h"
#include "CommitQueue.h"
#include "Consumer.h"
#include "EndOfTopics.h"
#include "LivenessWatch.h"
#include "RowOrigin.h"
#include "StartPosition.h"
#include "VgroupKey.h"
#include "ZIdevInterface.h"

#include <QMetaObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class Quorvel;
namespace quorvel {
class LoopStatus;
}

class PrivateConsumer {
 public:
  // Takes each row of the consumer's messages, with where it came from, on
  // the consumer's thread; false when the row was not taken (the run has
  // what it asked for): then that message is not committed and polling
  // ends.
  using RowSink = std::function<bool(const RowOrigin &origin, const std::string &topic, const std::string &row)>;

  // What the command line chose for the consumer.
  struct Choice {
    std::string group;  // empty: a group of the tool's own
    StartPosition start;
    bool watchForEnd = false;  // -e: tell when every vgroup has been read to its end
  };

  // Without a choice: the end of every vgroup, in a group of its own.
  PrivateConsumer(tagSetup setup, std::list<std::string> topics);
  PrivateConsumer(tagSetup setup, std::list<std::string> topics, Choice choice);
  // Stops polling and closes the consumer.
  ~PrivateConsumer();
  PrivateConsumer(const PrivateConsumer &) = delete;
  PrivateConsumer &operator=(const PrivateConsumer &) = delete;

  // Hands each row of this consumer's messages to `sink` too, with where it
  // came from, by way of `agent`, the subscriber registered for the topics.
  // Before start().
  void sendRowsTo(Quorvel &agent, RowSink sink);

  // Builds the consumer, subscribes it, places it where -o says and starts
  // polling on a thread of its own. False, with the reason on standard
  // error, when any of that fails.
  bool start();

  // The group it consumes in.
  const std::string &group() const { return m_group; }
  // With watchForEnd: whether a poll has found nothing more, every vgroup
  // having been read to its end (see EndOfTopics).
  bool reachedEnd() const { return m_reachedEnd.load(); }

  // What is wrong with a group name as the server would see it (empty: it
  // is good).
  static QString checkGroup(const QString &name);

 private:
  // What the consumer's thread knows of the message it is delivering.
  struct Delivery {
    TAOS_RES *message = nullptr;
    RowOrigin origin;
    bool declined = false;
  };

  quorvel::ConsumerSettings consumerSettings() const;
  bool placeAtStart();
  // The loop, on the consumer's thread: a poll, then what its outcome
  // asks for, until stopped or a row is declined.
  void run();
  bool onMessage(quorvel::ResultHandle message);
  void onNothing(std::chrono::steady_clock::duration polled);
  void onFailure(const quorvel::PollOutcome &outcome);
  void deliver(TAOS_RES *message);
  void rowDelivered(const std::string &topic, const std::string &row);
  // Where the consumer goes on in a vgroup: the version after the last
  // message written there; and whether a message came before it (again).
  void noteWritten(TAOS_RES *message);
  bool writtenBefore(TAOS_RES *message) const;
  // Replacing a consumer the server has dropped (`why` says so, on
  // standard error); false when stopped first.
  bool replaceConsumer(const std::string &why);
  void retireConsumer();
  void retireCommits();
  bool buildAndSubscribe();
  void resumeAfterWritten();

  tagSetup m_setup;
  std::list<std::string> m_topics;
  Choice m_choice;
  std::string m_group;
  RowSink m_sink;
  QMetaObject::Connection m_rows;  // the agent's signal, to rowDelivered
  // Commits whose answers were still due when their consumer went, and
  // closes that outlasted their wait: both outlive the consumers (members
  // go in the reverse order).
  std::vector<std::unique_ptr<quorvel::CommitTracker>> m_unanswered;
  std::vector<quorvel::BackgroundClose> m_closes;
  quorvel::Consumer m_consumer;
  // The loop's parts, on m_consumer, which is replaced in place; the
  // commit queue only with -G.
  quorvel::LivenessWatch m_liveness{m_consumer};
  std::unique_ptr<quorvel::CommitQueue> m_commits;
  quorvel::StopWait m_stop;
  std::atomic<bool> m_reachedEnd{false};
  // The thread that polls, known to rowDelivered before the first poll.
  std::atomic<std::thread::id> m_pollThread{};
  // This consumer's record in the module's status snapshot, while run()
  // runs; read only on the poll thread.
  quorvel::LoopStatus *m_status = nullptr;
  Delivery m_delivery;  // used on the consumer's thread only
  std::chrono::steady_clock::time_point m_lastMessage;  // likewise
  // Likewise: polls failed, or the consumer was replaced, since the last
  // poll that worked (said once when one works again).
  bool m_pollTrouble = false;
  // Likewise: per vgroup, the version after the last message written (or
  // where the run started there), a log version as tmq_offset_seek takes it.
  std::map<quorvel::VgroupKey, int64_t> m_written;
  std::unique_ptr<EndOfTopics> m_end;  // with watchForEnd
  std::thread m_thread;
};
