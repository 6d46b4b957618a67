/// \file QuorvelRowBuffer.h
/// The buffered receiver of an agent's rows, QuorvelRowBuffer, for a host
/// whose receiver lives on another thread than the poll loop (most often
/// the GUI thread).
#pragma once

#include "quorvel_export.h"

#include <QObject>

#include <memory>
#include <string>
#include <vector>

class Quorvel;

namespace quorvel {
class RowQueue;
}  // namespace quorvel

/// A buffered receiver of an agent's rows, which it takes in batches on its own thread.
///
/// It is connected directly to the agent's sigEvent and keeps the rows in a
/// bounded queue. When the queue is full it holds the poll thread back, so
/// the consumer stops polling and the server keeps the rows: the host's
/// memory stays bounded, however slow its thread. It tells its own thread
/// that rows are waiting with rowsReady(), queued once until the next
/// take(), never once per row; the host takes them in batches.
///
/// Its rules:
/// - A consumed message is committed only once every one of its rows has
///   been taken and the host has come back for more (its next take()) or
///   said it has handled them (acknowledge()). A host that ends at any
///   moment, a crash included, loses no row: those it had not handled come
///   again, some it had handled may too.
/// - Rows handed to a buffer that goes away, or whose loop is stopped,
///   before the host took them are not committed and come again.
/// - Two cases count rows as handled that may not be: a buffer destroyed
///   after a take (the rows taken are committed), and a take made inside a
///   nested event loop (a dialog's exec()) while the outer handler is still
///   at its rows.
/// - A buffer lives on one thread (the one it was created on, or the one it
///   is moved to); take() and acknowledge() are called there. Make it before
///   the agent's Subscribe, on the thread that takes from it.
class QUORVEL_EXPORT QuorvelRowBuffer : public QObject {
  Q_OBJECT

 public:
  /// One row as sigEvent gives it: the topic it was consumed from and its
  /// JSON text.
  struct Row {
    std::string topic;  ///< The topic the row was consumed from.
    std::string text;   ///< The row's JSON text.
  };

  /// The most rows that wait, unless the constructor is told otherwise.
  static constexpr int kDefaultCapacity = 4096;

  /// Connects the buffer directly to `agent`'s sigEvent. The queue holds at
  /// most `capacity` rows (at least 1).
  explicit QuorvelRowBuffer(Quorvel *agent, int capacity = kDefaultCapacity, QObject *parent = nullptr);
  /// Disconnects from the agent. A poll thread that waits for room is let go;
  /// rows not yet taken are not committed, rows taken are.
  ~QuorvelRowBuffer() override;

  QuorvelRowBuffer(const QuorvelRowBuffer &) = delete;
  QuorvelRowBuffer &operator=(const QuorvelRowBuffer &) = delete;

  /// Acknowledges the rows taken before, then takes up to `max` waiting rows,
  /// oldest first. When rows still wait after it, rowsReady() comes again
  /// (not after a take of none: `max` 0 only acknowledges). A handler that
  /// runs a nested event loop before it is done with its rows must not take
  /// again inside it: that take says the rows before are handled.
  std::vector<Row> take(int max = kDefaultCapacity);
  /// Says that the rows taken so far have been handled: their messages may be
  /// committed without waiting for the next take().
  void acknowledge();

  /// The number of rows waiting to be taken.
  int waiting() const;
  /// The most rows that can wait.
  int capacity() const;

 Q_SIGNALS:
  /// Rows wait to be taken. Emitted on the buffer's thread, once until the
  /// next take(). It also comes, with no row waiting, when the module asks
  /// the host to come back for more so that the rows it took are counted as
  /// handled (with a client library whose commits would otherwise pass
  /// them): a take() then gives nothing and acknowledges.
  void rowsReady();

 private:
  std::shared_ptr<quorvel::RowQueue> m_queue;
  QMetaObject::Connection m_connection;
};
