// A subscriber that keeps every (topic, text) pair it is handed, from any thread.
#pragma once

#include "ZIdevInterface.h"

#include <QMutex>
#include <QWaitCondition>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class RecordingSubscriber : public EventSubInterface {
 public:
  using Row = std::pair<std::string, std::string>;

  void SubCB(std::string topic, std::string msg) override {
    if (onRow) onRow(topic, msg);
    QMutexLocker locker(&m_lock);
    m_rows.emplace_back(std::move(topic), std::move(msg));
    m_arrived.wakeAll();
  }

  std::vector<Row> rows() const {
    QMutexLocker locker(&m_lock);
    return m_rows;
  }
  size_t count() const {
    QMutexLocker locker(&m_lock);
    return m_rows.size();
  }
  // Waits until at least `n` rows have arrived.
  bool waitFor(size_t n, unsigned long timeoutMs = 5000) {
    QMutexLocker locker(&m_lock);
    while (m_rows.size() < n)
      if (!m_arrived.wait(&m_lock, timeoutMs)) return m_rows.size() >= n;
    return true;
  }

  // Runs on the delivering thread before the row is kept; may throw or block.
  std::function<void(const std::string &, const std::string &)> onRow;

 private:
  mutable QMutex m_lock;
  QWaitCondition m_arrived;
  std::vector<Row> m_rows;
};
