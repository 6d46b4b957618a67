/// \file Quorvel.h
/// The agent: what a host creates to drive the module and receive its rows.
#pragma once

#include "ZIdevInterface.h"
#include "quorvel_export.h"

#include <QObject>
#include <QVariant>

#include <list>
#include <string>

namespace quorvel {
class DeliverySlot;
}  // namespace quorvel

/// The agent: hands the host's settings and topic names to the module's
/// engine (objTD) and emits every row of the topics it subscribed to.
///
/// Its rules:
/// - Every agent drives the one engine: the last Connect() of any agent sets
///   the settings of all, and the agent that called Subscribe() last
///   receives the rows of every topic.
/// - Every Subscribe() opens a connection and starts one more poll loop (one
///   more consumer of the module's group), subscribed to every name
///   registered so far.
/// - sigEvent() is emitted on the poll thread. A receiver connected with
///   Qt::DirectConnection runs there, holds up polling while it runs, and a
///   row counts as handed over when it returns; a receiver on another thread
///   connected the default way gets each row queued, and the row counts as
///   handed over once queued, in a queue with no bound. A receiver on another
///   thread takes the rows through a QuorvelRowBuffer instead.
/// - A message is committed once each of its rows has been handed over.
/// - Keep a subscribed agent alive while its rows are wanted; destroying it
///   takes it out of the module.
class QUORVEL_EXPORT Quorvel : public QObject, public EventSubInterface {
  Q_OBJECT

 public:
  /// An agent that is not yet the subscriber of any topic.
  Quorvel();
  /// Takes the agent out of the registry if it is the subscriber, and waits
  /// until a row that another thread is delivering to it has been delivered.
  ~Quorvel() override;

  /// Hands the settings to the engine; they take effect at the next Subscribe
  /// (or the next attempt of a start that could not connect).
  bool Connect(tagSetup ts);
  /// Registers the topic names with this agent as the subscriber of every
  /// topic, then starts the engine: a connection and a poll loop. Blocks while
  /// connecting. Returns true, also when the connection fails (then the log
  /// says "td conn err." and the engine keeps trying in the background; the
  /// rows follow once it connects).
  bool Subscribe(std::list<std::string> topics);
  /// Accepts a key and a value; has no effect.
  void Publish(std::string szKey, QVariant v);

 Q_SIGNALS:
  /// One row: the topic it was consumed from and its JSON text. Emitted on the
  /// engine's poll thread; receivers in other threads get it queued (the
  /// module registers std::string as a metatype when it is loaded).
  void sigEvent(std::string topic, std::string msg);

 private:
  // The poll loops ask whether anything receives sigEvent before and after
  // they hand a message's rows over: rows that nobody receives are not
  // committed, and come again once a receiver is connected.
  friend class quorvel::DeliverySlot;
  bool hasReceiver() const;

  void SubCB(std::string topic, std::string msg) override;
};
