/*
 * Hands rows from one thread to another through a bounded queue: put() blocks while it is full,
 * and take() empties it in one swap and rearms the signal.
 */
#include "RowInbox.h"

bool RowInbox::put(Row row) {
  bool signal = false;
  {
    std::unique_lock<std::mutex> guard(m_lock);
    m_room.wait(guard, [this] { return m_closed || m_rows.size() < kCapacity; });
    // Closing wins over room, even for a put() already waiting.
    if (m_closed) return false;
    m_rows.push_back(std::move(row));
    signal = !m_signalled;
    m_signalled = true;
  }
  if (signal) QMetaObject::invokeMethod(this, &RowInbox::rowsReady, Qt::QueuedConnection);
  return true;
}

std::vector<RowInbox::Row> RowInbox::take() {
  std::vector<Row> rows;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    rows.swap(m_rows);
    m_signalled = false;
  }
  m_room.notify_all();
  return rows;
}

void RowInbox::close() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_closed = true;
  }
  m_room.notify_all();
}
