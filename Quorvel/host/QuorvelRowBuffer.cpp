// The buffered receiver: a bounded queue between a poll thread that pushes
// rows and the host's thread that takes them.
#include "QuorvelRowBuffer.h"

#include "Log.h"
#include "MessageReceipt.h"
#include "Quorvel.h"
#include "SubscriberDelivery.h"

#include <QMetaMethod>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace quorvel {

// Rows as the queue keeps them: their topics and texts one after the other
// in one block of bytes, which the two threads pass back and forth, so
// that no row's text is allocated on one thread and freed on the other.
struct RowBatch {
  struct Entry {
    size_t topicLength;
    size_t textLength;
    RowHold hold;
  };
  std::string bytes;
  std::vector<Entry> entries;
  size_t next = 0;        // the first entry not taken yet
  size_t nextOffset = 0;  // where its bytes start

  size_t left() const { return entries.size() - next; }
  void clear() {
    bytes.clear();
    entries.clear();
    next = nextOffset = 0;
  }
};

// The queue lives as long as the buffer or a poll thread that is inside
// push(), whichever is longer: the buffer's connection holds it, and a
// poll thread that still runs the connection's call when the buffer goes
// finds it closed.
//
// Delivering threads append to the incoming batch under the lock; the
// buffer's thread takes rows from an outgoing batch of its own, and swaps
// the two (under the lock, without copying) once its own has run out.
class RowQueue : public MessageEndTask, public SettleRequest, public std::enable_shared_from_this<RowQueue> {
 public:
  RowQueue(QuorvelRowBuffer *owner, size_t capacity)
      : m_capacity(capacity), m_owner(owner), m_announceTo(owner) {}

  // On the delivering thread: keeps the row, waiting for room while the
  // queue is full. A row that cannot be kept (the buffer goes, the wait is
  // interrupted) is let go unhandled, so its message is not committed.
  void push(const std::string &topic, const std::string &text) {
    RowHold hold = holdRowBeingDelivered();
    // Made before the lock is taken, and ended after it is let go (the
    // slots' lock comes before the queue's, see SubscriberDelivery.cpp): a
    // wait for room is woken by a take, by the buffer's end, and when the
    // loop is stopped or the subscriber changes.
    std::optional<InterruptibleWait> interruptible;
    std::unique_lock<std::mutex> lock(m_lock);
    // Said once for the rows of a message (a message's rows come one after
    // the other on one thread).
    if (const std::shared_ptr<MessageReceipt> &receipt = hold.receipt()) {
      if (m_lastReceipt.owner_before(receipt) || receipt.owner_before(m_lastReceipt)) {
        receipt->heldBy(shared_from_this());
        m_lastReceipt = receipt;
      }
    }
    bool announcedBeforeWaiting = false;
    while (m_owner && m_waiting >= m_capacity) {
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
      if (!announcedBeforeWaiting) {
        // The hosts have to hear of the rows this thread has pushed before
        // it waits: this one's host to make room, those of other buffers so
        // as not to wait on this one.
        announcedBeforeWaiting = true;
        lock.unlock();
        runMessageEndTasksNow();
        lock.lock();
        continue;
      }
      if (!interruptible) {
        // Looks at the queue and the interruption again once the wait can
        // be woken.
        lock.unlock();
        interruptible.emplace(m_lock, m_room);
        lock.lock();
        continue;
      }
      if (!m_heldBackLogged)
        QUORVEL_INFO() << "the buffered receiver is full (" << int(m_capacity)
                       << "rows); the poll thread waits until the host takes rows";
      m_heldBackLogged = true;
      m_room.wait(lock);
    }
    if (!m_owner) return;
    // Bytes without their entry would shift every later row of the batch.
    const size_t bytesBefore = m_incoming.bytes.size();
    try {
      m_incoming.bytes.append(topic).append(text);
      m_incoming.entries.push_back({topic.size(), text.size(), std::move(hold)});
    } catch (...) {
      m_incoming.bytes.resize(bytesBefore);
      throw;
    }
    ++m_waiting;
    if (!claimAnnouncement()) return;
    // Once for the message's rows, at its end, where a loop delivers it.
    m_announcementDeferred = true;
    lock.unlock();
    if (!runAfterThisMessage(shared_from_this())) messageDelivered();
  }

  // On the delivering thread, once the message is delivered: the rows that
  // it pushed are announced, unless a take came first.
  void messageDelivered() override {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_announcementDeferred) return;
      m_announcementDeferred = false;
    }
    announceRows();
  }

  // On the poll thread, while its loop waits for held rows to be handled
  // (see MessageReceipt::requestSettle()): rows taken and not yet
  // acknowledged count as held until the host comes back, so the buffer's
  // thread hears rowsReady again, and its next take() acknowledges them.
  // Rows still waiting are announced already.
  void settleRequested() override {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_owner || m_announced) return;
      m_announced = true;
    }
    announceRows();
  }

  // On the buffer's thread.
  std::vector<QuorvelRowBuffer::Row> take(int max) {
    acknowledge();
    std::vector<QuorvelRowBuffer::Row> rows;
    // Taking none leaves the announcement as it is: a rowsReady for rows
    // that were not taken would only bring this call again.
    if (max <= 0) return rows;
    const size_t wanted = size_t(max);
    // The rows' holds join m_taken only once every row is made: a row lost
    // to an exception is let go unhandled, and comes again.
    std::vector<RowHold> holds;
    struct Taken {
      RowQueue &queue;
      size_t count = 0;
      // Also when a row cannot be made: the count stays true.
      ~Taken() { queue.rowsTaken(count); }
    } taken{*this};
    // From the outgoing batch, and then from what came in meanwhile, until
    // `wanted` rows are taken or none is left.
    while (taken.count < wanted) {
      if (m_outgoing.left() == 0) {
        // Its bytes go back to the delivering threads, to be filled again.
        m_outgoing.clear();
        {
          std::lock_guard<std::mutex> guard(m_lock);
          std::swap(m_incoming, m_outgoing);
        }
        if (m_outgoing.left() == 0) break;
      }
      const size_t batch = std::min(m_outgoing.left(), wanted - taken.count);
      rows.reserve(taken.count + batch);
      holds.reserve(taken.count + batch);
      for (size_t i = 0; i < batch; ++i) {
        RowBatch::Entry &entry = m_outgoing.entries[m_outgoing.next];
        const char *topic = m_outgoing.bytes.data() + m_outgoing.nextOffset;
        rows.push_back(
            {std::string(topic, entry.topicLength), std::string(topic + entry.topicLength, entry.textLength)});
        holds.push_back(std::move(entry.hold));
        ++m_outgoing.next;
        m_outgoing.nextOffset += entry.topicLength + entry.textLength;
        ++taken.count;
      }
    }
    m_taken = std::move(holds);
    return rows;
  }

  void acknowledge() {
    std::vector<RowHold> handled;
    handled.swap(m_taken);
    confirm(handled);
  }

  // The buffer goes: rows taken are handled, rows waiting are let go, and a
  // poll thread that waits for room is let go too.
  void close() {
    acknowledge();
    {
      std::lock_guard<std::mutex> guard(m_announcementLock);
      m_announceTo = nullptr;
    }
    RowBatch incoming, outgoing;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_owner = nullptr;
      std::swap(incoming, m_incoming);
      std::swap(outgoing, m_outgoing);
      m_waiting = 0;
    }
    m_room.notify_all();
  }

  // After a take of `count` rows: fewer wait, room is made, and rows still
  // waiting are announced again.
  void rowsTaken(size_t count) {
    bool announce = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_waiting -= count;
      m_announced = m_announcementDeferred = false;
      if (m_waiting > 0) announce = claimAnnouncement();
    }
    if (count > 0) m_room.notify_all();
    if (announce) announceRows();
  }

  int waiting() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return int(m_waiting);
  }
  int capacity() const { return int(m_capacity); }

 private:
  static void confirm(std::vector<RowHold> &holds) {
    for (RowHold &hold : holds) hold.confirm();
  }

  // Whether this caller is to tell the buffer's thread that rows wait: once
  // until the next take(). Called under the lock.
  bool claimAnnouncement() {
    if (m_announced || !m_owner) return false;
    m_announced = true;
    return true;
  }

  // Tells the buffer's thread that rows wait, outside the queue's lock:
  // posting an event takes Qt's locks and wakes that thread, which must not
  // hold up the threads that push. The signal itself is invoked queued: the
  // call carries nothing of this thread's that the buffer's thread would
  // read, and Qt drops it if the buffer goes first.
  void announceRows() {
    static const QMetaMethod rowsReady = QMetaMethod::fromSignal(&QuorvelRowBuffer::rowsReady);
    std::lock_guard<std::mutex> guard(m_announcementLock);
    if (m_announceTo) rowsReady.invoke(m_announceTo, Qt::QueuedConnection);
  }

  const size_t m_capacity;
  mutable std::mutex m_lock;
  std::condition_variable m_room;
  // Guarded by the lock:
  QuorvelRowBuffer *m_owner;  // null once the buffer has gone
  RowBatch m_incoming;
  size_t m_waiting = 0;  // rows pushed and not taken, in both batches
  bool m_announced = false;
  bool m_announcementDeferred = false;  // claimed, to be posted once the message is delivered
  bool m_overfullLogged = false;
  std::weak_ptr<MessageReceipt> m_lastReceipt;  // the receipt told last that this queue holds rows of it
  bool m_heldBackLogged = false;
  // Where rowsReady goes while the buffer lives; guarded by its own lock,
  // which close() takes to end the announcements.
  std::mutex m_announcementLock;
  QuorvelRowBuffer *m_announceTo;
  // Used on the buffer's thread only:
  RowBatch m_outgoing;
  std::vector<RowHold> m_taken;  // taken by the last take(), not yet handled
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
