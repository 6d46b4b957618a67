/// \file QuorvelStatus.h
/// What a host shows to say whether the module works: the engine's state,
/// each poll loop's state and counters, and how far each loop's consumer is
/// behind in each vgroup.
///
/// A status object watches the module's one engine, whichever agent
/// subscribed. It lives on the thread it was created on (most often the GUI
/// thread), and stateChanged() comes there, when a state changes, never
/// once per row; the counters and the lag are read when the host asks.
/// While a status object exists, each poll loop samples its vgroups' lag
/// between polls, at most once a second; without one, nothing is sampled.
/// Its reads (state(), loops(), snapshotJson()) may come from any thread;
/// like an agent, it is destroyed before the module is unloaded.
#pragma once

#include "quorvel_export.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <chrono>
#include <memory>
#include <optional>

namespace quorvel {
class StatusWatch;
}  // namespace quorvel

/// The engine's and the poll loops' states, counters and lag, for a host to show.
class QUORVEL_EXPORT QuorvelStatus : public QObject {
  Q_OBJECT

 public:
  /// The engine's state.
  enum class State {
    Stopped,     ///< No start yet, or the loops were stopped (which ends a retry too).
    Connecting,  ///< A start failed to connect and the engine tries again (reason(): why the last attempt failed).
    Running,     ///< Connected, by a start or a later attempt, with its poll loops launched.
  };
  Q_ENUM(State)

  /// A poll loop's state.
  enum class LoopState {
    Subscribing,           ///< Its consumer is being built and subscribed.
    Consuming,             ///< Its polls work: rows come as they are written.
    WaitingForSubscriber,  ///< Rows came while no subscriber (or receiver) was registered; it waits for one.
    BackingOff,            ///< A poll or a subscription failed; it tries again at Loop::nextTry.
    Stopped,               ///< It has ended.
  };
  Q_ENUM(LoopState)

  /// One vgroup of a loop's consumer.
  struct Vgroup {
    QString topic;  ///< The topic.
    int vgroup = 0;  ///< The vgroup's id.
    /// The versions of the vgroup's log that the consumer has not read yet;
    /// empty when the client library cannot tell. Every write to any table
    /// of the vgroup takes a version, so it reads 0 only while no other
    /// table of the vgroup is being written.
    std::optional<qint64> lag;
  };

  /// One poll loop.
  struct Loop {
    LoopState state = LoopState::Subscribing;  ///< What it does now.
    QStringList topics;                        ///< The topics its consumer is subscribed to.
    qint64 rowsDelivered = 0;                  ///< Rows handed to the subscriber.
    qint64 messagesCommitted = 0;              ///< Delivered messages whose commit it has made.
    qint64 consumersReplaced = 0;              ///< Consumers it let go and built anew.
    /// Versions of its vgroups' logs that the server dropped (its retention)
    /// before the group read them.
    qint64 versionsLostToRetention = 0;
    QString lastReason;  ///< Why it last failed or waited, masked as a log line has it; empty when never.
    /// While it backs off: when it tries again.
    std::chrono::steady_clock::time_point nextTry;
    /// Its consumer's vgroups with their lag, as last sampled; none until
    /// the loop has sampled while a status object exists (a sample taken
    /// for an earlier status object, all of which are gone, is not kept).
    QVector<Vgroup> vgroups;
  };

  /// Watches the module's engine from the calling thread.
  explicit QuorvelStatus(QObject *parent = nullptr);
  ~QuorvelStatus() override;

  QuorvelStatus(const QuorvelStatus &) = delete;
  QuorvelStatus &operator=(const QuorvelStatus &) = delete;

  /// The engine's state.
  State state() const;
  /// Why the engine is in its state: the reason of a failed connection,
  /// masked as a log line has it; empty when there is none.
  QString reason() const;
  /// The poll loops: those running, and those that ended since the last
  /// loop was launched.
  QVector<Loop> loops() const;

  /// All of it as one compact JSON object: "state" ("connecting", "running"
  /// or "stopped"), "reason", and "loops", an array of objects with
  /// "state" ("subscribing", "consuming", "waiting-for-subscriber",
  /// "backing-off" or "stopped"), "topics", "rowsDelivered",
  /// "messagesCommitted", "consumersReplaced", "lastReason",
  /// "versionsLostToRetention" and "vgroups", an array of objects with
  /// "topic", "vgroup" and "lag" (a number, or null when unknown).
  QString snapshotJson() const;

  /// The text of a state as the snapshot gives it.
  static QString stateName(State state);
  /// The text of a loop's state as the snapshot gives it.
  static QString loopStateName(LoopState state);

 Q_SIGNALS:
  /// The engine's state or a loop's state changed (a loop came or went
  /// too). Emitted on this object's thread, once for changes that come
  /// close together.
  void stateChanged();

 private:
  std::unique_ptr<quorvel::StatusWatch> m_watch;
};
