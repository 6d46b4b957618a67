// The buffered receiver: a bounded queue between a poll thread that pushes
// rows and the host's thread that takes them.
#include "QuorvelRowBuffer.h"

#include "Log.h"
#include "MessageReceipt.h"
#include "Quorvel.h"
#include "SubscriberDelivery.h"

#include <QThread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace quorvel {

namespace {
// How often a poll thread that waits for room looks whether its wait is to
// end for another reason (a stop, its agent gone).
constexpr std::chrono::milliseconds kInterruptCheck{20};
}  // namespace

// The queue lives as long as the buffer or a poll thread that is inside
// push(), whichever is longer: the buffer's connection holds it, and a
// poll thread that still runs the connection's call when the buffer goes
// finds it closed.
class RowQueue {
 public:
  RowQueue(QuorvelRowBuffer *owner, size_t capacity) : m_capacity(capacity), m_owner(owner) {}

  // On the delivering thread: keeps the row, waiting for room while the
  // queue is full. A row that cannot be kept (the buffer goes, the wait is
  // interrupted) is let go unhandled, so its message is not committed.
  void push(const std::string &topic, const std::string &text) {
    RowHold hold = holdRowBeingDelivered();
    std::unique_lock<std::mutex> lock(m_lock);
    while (m_owner && m_rows.size() >= m_capacity) {
      if (m_owner->thread() == QThread::currentThread()) {
        // Rows pushed on the buffer's own thread cannot wait for a take
        // that only that thread can make: they are kept beyond the bound.
        if (!m_overfullLogged)
          QUORVEL_WARNING() << "rows reach a full buffered receiver on its own thread, which cannot wait for room; "
                           "the buffer keeps them beyond its capacity of"
                        << int(m_capacity);
        m_overfullLogged = true;
        break;
      }
      if (deliveryInterrupted()) return;
      if (!m_heldBackLogged)
        QUORVEL_INFO() << "the buffered receiver is full (" << int(m_capacity)
                      << "rows); the poll thread waits until the host takes rows";
      m_heldBackLogged = true;
      m_room.wait_for(lock, kInterruptCheck);
    }
    if (!m_owner) return;
    m_rows.push_back({{topic, text}, std::move(hold)});
    announce();
  }

  // On the buffer's thread.
  std::vector<QuorvelRowBuffer::Row> take(int max) {
    std::vector<RowHold> handled;
    std::vector<QuorvelRowBuffer::Row> rows;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      handled.swap(m_taken);
      const size_t count = std::min(m_rows.size(), size_t(std::max(max, 0)));
      rows.reserve(count);
      m_taken.reserve(count);
      for (size_t i = 0; i < count; ++i) {
        rows.push_back(std::move(m_rows.front().row));
        m_taken.push_back(std::move(m_rows.front().hold));
        m_rows.pop_front();
      }
      m_announced = false;
      if (!m_rows.empty()) announce();
    }
    m_room.notify_all();
    confirm(handled);
    return rows;
  }

  void acknowledge() {
    std::vector<RowHold> handled;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      handled.swap(m_taken);
    }
    confirm(handled);
  }

  // The buffer goes: rows taken are handled, rows waiting are let go, and a
  // poll thread that waits for room is let go too.
  void close() {
    std::vector<RowHold> handled;
    std::deque<Entry> waiting;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_owner = nullptr;
      handled.swap(m_taken);
      waiting.swap(m_rows);
    }
    m_room.notify_all();
    confirm(handled);
  }

  int waiting() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return int(m_rows.size());
  }
  int capacity() const { return int(m_capacity); }

 private:
  struct Entry {
    QuorvelRowBuffer::Row row;
    RowHold hold;
  };

  static void confirm(std::vector<RowHold> &holds) {
    for (RowHold &hold : holds) hold.confirm();
  }

  // Tells the buffer's thread that rows wait, once until the next take();
  // called under the lock, while the buffer lives. The queued call is
  // dropped by Qt if the buffer goes first.
  void announce() {
    if (m_announced || !m_owner) return;
    m_announced = true;
    // The signal itself is invoked queued, by name: the call carries
    // nothing of this thread's that the buffer's thread would read.
    QMetaObject::invokeMethod(m_owner, "rowsReady", Qt::QueuedConnection);
  }

  const size_t m_capacity;
  mutable std::mutex m_lock;
  std::condition_variable m_room;
  QuorvelRowBuffer *m_owner;  // null once the buffer has gone
  std::deque<Entry> m_rows;
  std::vector<RowHold> m_taken;  // taken by the last take(), not yet handled
  bool m_announced = false;
  bool m_overfullLogged = false;
  bool m_heldBackLogged = false;
};

}  // namespace quorvel

QuorvelRowBuffer::QuorvelRowBuffer(Quorvel *agent, int capacity, QObject *parent)
    : QObject(parent), m_queue(std::make_shared<quorvel::RowQueue>(this, size_t(std::max(capacity, 1)))) {
  if (!agent) {
    QUORVEL_WARNING() << "a buffered receiver was given no agent; it receives no rows";
    return;
  }
  // A functor connection is always direct: the rows are kept on the poll
  // thread, and Qt holds the functor (with its share of the queue) while it
  // runs, even when the buffer disconnects meanwhile.
  m_connection = QObject::connect(agent, &Quorvel::sigEvent,
                                  [queue = m_queue](const std::string &topic, const std::string &text) {
                                    queue->push(topic, text);
                                  });
}

QuorvelRowBuffer::~QuorvelRowBuffer() {
  QObject::disconnect(m_connection);
  m_queue->close();
}

std::vector<QuorvelRowBuffer::Row> QuorvelRowBuffer::take(int max) { return m_queue->take(max); }

void QuorvelRowBuffer::acknowledge() { m_queue->acknowledge(); }

int QuorvelRowBuffer::waiting() const { return m_queue->waiting(); }

int QuorvelRowBuffer::capacity() const { return m_queue->capacity(); }
