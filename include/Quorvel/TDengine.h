/// \file TDengine.h
/// The database engine: the subscription registry, the conversion of
/// consumed rows into JSON texts, the consumer with its poll loop, and the
/// database connection with SQL execution.
#pragma once

#include "SubscriptionRegistry.h"
#include "ZIdevInterface.h"
#include "quorvel_export.h"

#include <QObject>
#include <QString>

#include <memory>
#include <mutex>

// The client library's handle types that the engine's internals take, as
// its taos.h declares them, so that a host needs no client-library header.
/// \addtogroup engine_internals
///@{
typedef void TAOS_RES;                 ///< A result: a consumed message or a query's rows.
typedef struct tmq_t tmq_t;            ///< A consumer.
typedef struct tmq_list_t tmq_list_t;  ///< A list of topic names.
///@}

class TDengine;

namespace quorvel {
class ConnectionRetry;
class ConversionPool;
class EngineLoopContext;
class LoopGroup;
class StartSignal;
struct ConnectionSettings;
// Whether a loop of the engine still runs (one that the client library
// holds in a call after a stop included).
bool loopsStillRunning(const TDengine &engine);
}  // namespace quorvel

/// The engine: one per process (objTD), shared by every agent.
///
/// Its rules:
/// - Setup() stores the settings of all agents: the last call wins, and
///   the settings take effect at the next start().
/// - subscribe() registers a name and makes its subscriber the one
///   subscriber of every topic; start() then opens a connection and, when
///   it opens, runs one more poll loop (one more consumer of the module's
///   group), subscribed to every name registered so far.
/// - exec() runs on the connection of the last start(), so it needs one
///   first (the agent's Subscribe with an empty list will do).
/// - stopLoops() ends every poll loop; the next start() runs new ones.
class QUORVEL_EXPORT TDengine : public QObject {
  Q_OBJECT

 public:
  /// Sets the defaults and empties the subscription registry.
  explicit TDengine(QObject *parent);
  /// Ends a connection retry, stops every poll loop (each closes its
  /// consumer), then closes the connection. Must not run on one of this engine's own poll threads, but as the
  /// process ends (a receiver that calls exit()): then it does not wait for that loop.
  ~TDengine() override;

  /// Takes the host's settings over; they take effect at the next start().
  void Setup(tagSetup ts);

  /// Registers a topic name and makes `fn` the subscriber of every topic.
  void subscribe(QString ch, EventSubInterface *fn);
  /// The same as subscribe().
  void psubscribe(QString ch, EventSubInterface *fn);

  /// Opens a connection with the current settings and, when it opens, runs a
  /// poll loop on a thread of its own. Blocks while connecting. When it
  /// cannot connect, it logs why and keeps trying in the background (after
  /// 1 s, then twice as long each time, at most 30 s apart, each time with
  /// the settings current then) until a connection opens, which it then uses
  /// as a successful start() would have; a later start() replaces that retry.
  void start();
  /// Runs one statement on the connection of the last start(). A failure,
  /// or a call with no connection, is a warning in the log, with the
  /// statement's passwords masked and long texts cut. Blocks while the
  /// statement runs.
  void exec(QString sql);

  /// \name Engine internals
  /// The poll loop's parts, exported as the module's interface always has
  /// (\ref engine_internals); a host needs none of them.
  ///@{

  /// \ingroup engine_internals
  /// Converts every row of a consumed message into one compact JSON text and
  /// hands it, with the topic name, to the registered subscriber. Runs on the
  /// calling (poll) thread; returns the number of rows fetched.
  int msgProcess(TAOS_RES *msg);

  /// \ingroup engine_internals
  /// A consumer built from the current settings, or null. The caller owns it.
  tmq_t *buildConsumer();
  /// \ingroup engine_internals
  /// A topic list holding every registered name, or null. The caller owns it.
  tmq_list_t *buildTopicList();
  /// \ingroup engine_internals
  /// One poll loop on the calling thread: subscribes a consumer to the
  /// registered topics and delivers every message until the engine stops its
  /// loops. It is one of the engine's loops: stopLoops() ends it (the call
  /// returns then), and the engine's end waits for it. Called from inside a
  /// receiver of a loop, or once the engine is shutting down, it runs no loop
  /// and returns at once, with a warning in the log.
  void topicLoop();
  ///@}

  /// Ends a connection retry (an attempt still inside the client library is
  /// let go, and closes what it gets), stops every running poll loop and
  /// waits until each has left its poll and closed its consumer (about one
  /// poll wait; a close that takes more than 1 s goes on in the background).
  /// A loop that the client library holds in a poll (while the server
  /// recovers its consumer) is waited for 3 s at most: it leaves once the
  /// library lets it go, delivering nothing more. Later start() calls run new
  /// loops again.
  /// Called from a receiver connected directly (so on a poll thread), it asks
  /// every loop to stop, waits for the others and returns; its own loop then
  /// ends when the receiver returns, without delivering or committing the
  /// rest of that message, whose rows come again to the next loop.
  void stopLoops();

 private:
  // What a poll loop reads of the engine: its login settings and its loops'
  // stop; and how it delivers.
  friend class quorvel::EngineLoopContext;
  friend bool quorvel::loopsStillRunning(const TDengine &engine);

  // The settings a connection is opened with, copied under the engine lock.
  quorvel::ConnectionSettings connectionSettings() const;
  // Puts `connection` in place of the one held and runs a poll loop; false
  // when no loop could be launched.
  bool useConnection(std::shared_ptr<void> connection, std::shared_ptr<quorvel::StartSignal> started);

  QString host;
  uint m_nPort;
  QString user;
  QString dbName;
  QString password;
  std::shared_ptr<void> pConn;

  // The engine lock: guards the settings and pConn, held only while they
  // are copied or assigned.
  mutable std::mutex m_lock;

  // The poll loops that start() launched: their launch, stop and shutdown.
  std::unique_ptr<quorvel::LoopGroup> m_loops;
  // The background attempts to connect after a start() that could not.
  std::unique_ptr<quorvel::ConnectionRetry> m_retry;
  // What msgProcess converts and delivers with, kept from one message to
  // the next.
  std::unique_ptr<quorvel::ConversionPool> m_conversions;
};

/// The module's single engine, alive from module load to unload.
QUORVEL_EXPORT extern TDengine objTD;
