// The rows of the viewer's consumer on their way to the window: taken on
// the consumer's thread with the table each came from, kept in a bounded
// queue, and handed to the window's thread in batches. When the queue is
// full (the window is slow, or paused), the consumer's thread waits for
// room, so that the consumer stops polling and the server keeps the rows.
#pragma once

#include <QObject>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class RowInbox : public QObject {
  Q_OBJECT

 public:
  struct Row {
    std::string topic;
    std::string table;  // empty where the message carries no table names
    std::string text;
    int64_t receivedMs = 0;
  };

  static constexpr size_t kCapacity = 4096;

  // Adds a row, waiting for room; false once closed (the row is not taken).
  // On the consumer's thread.
  bool put(Row row);
  // The rows waiting, oldest first; rowsReady() comes again for the next.
  std::vector<Row> take();
  // Takes no more rows, and lets a thread that waits for room go.
  void close();

 signals:
  // Rows wait to be taken: once until the next take(), queued to the
  // inbox's thread.
  void rowsReady();

 private:
  std::mutex m_lock;
  std::condition_variable m_room;
  std::vector<Row> m_rows;
  bool m_signalled = false;
  bool m_closed = false;
};
