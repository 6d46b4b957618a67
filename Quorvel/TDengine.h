// The database engine: the subscription registry, the conversion of
// consumed rows into JSON texts, the consumer with its poll loop, and the
// database connection with SQL execution.
#pragma once

#include "ZIdevInterface.h"
#include "quorvel_export.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

// The client library's handle types that the engine's operations take, as
// its taos.h declares them, so that a host needs no client-library header.
typedef void TAOS_RES;
typedef struct tmq_t tmq_t;
typedef struct tmq_list_t tmq_list_t;

// The subscription registry: the topic names that every consumer subscribes
// to, in the order they were registered, and the one subscriber that
// receives the rows of every topic. The list is guarded by the registry
// lock; the subscriber is an atomic pointer, read once per row.
QUORVEL_EXPORT extern std::list<std::string> g_lstTopics;
QUORVEL_EXPORT extern std::atomic<EventSubInterface *> g_pSubCB;

namespace quorvel {
class ConversionPool;
class LoopGroup;
class PollLoop;
}

class QUORVEL_EXPORT TDengine : public QObject {
  Q_OBJECT

 public:
  // Sets the defaults and empties the subscription registry.
  explicit TDengine(QObject *parent);
  // Stops every poll loop (each closes its consumer), then closes the
  // connection. Must not run on one of this engine's own poll threads.
  ~TDengine() override;

  // Takes the host's settings over; they take effect at the next start().
  void Setup(tagSetup ts);

  // Registers a topic name and makes `fn` the subscriber of every topic.
  void subscribe(QString ch, EventSubInterface *fn);
  void psubscribe(QString ch, EventSubInterface *fn);

  // Opens a connection with the current settings and, when it opens, runs a
  // poll loop on Qt's global thread pool. Blocks while connecting.
  void start();
  // Runs one statement on the connection of the last start(); failures go
  // to the log. Blocks while the statement runs.
  void exec(QString sql);

  // Converts every row of a consumed message into one compact JSON text and
  // hands it, with the topic name, to the registered subscriber. Runs on the
  // calling (poll) thread; returns the number of rows fetched.
  int msgProcess(TAOS_RES *msg);

  // A consumer built from the current settings, or null. The caller owns it.
  tmq_t *buildConsumer();
  // A topic list holding every registered name, or null. The caller owns it.
  tmq_list_t *buildTopicList();
  // One poll loop: subscribes a consumer to the registered topics and hands
  // every message to msgProcess until the engine stops its loops.
  void topicLoop();

  // Stops every running poll loop and waits until each has left its poll and
  // closed its consumer (about one poll wait). Later start() calls run new
  // loops again.
  void stopLoops();

 private:
  // A poll loop builds and replaces its consumer from the engine's settings.
  friend class quorvel::PollLoop;

  // The settings a consumer logs in with, copied under the engine lock.
  // Defined here, inline, so that it stays out of the exported surface.
  struct LoginSettings {
    QString host;
    QString user;
    QString password;
    uint16_t port;  // the low 16 bits of m_nPort, as the connection gets them
  };
  LoginSettings loginSettings() const {
    std::lock_guard<std::mutex> locker(m_lock);
    return {host, user, password, uint16_t(m_nPort)};
  }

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
  // What msgProcess converts and delivers with, kept from one message to
  // the next.
  std::unique_ptr<quorvel::ConversionPool> m_conversions;
};

// The module's single engine, alive from module load to unload.
QUORVEL_EXPORT extern TDengine objTD;
