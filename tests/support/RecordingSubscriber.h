// A subscriber that keeps every (topic, text) pair it is handed, from any thread.
#pragma once

#include "ZIdevInterface.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class RecordingSubscriber : public EventSubInterface {
 public:
  using Row = std::pair<std::string, std::string>;

  void SubCB(std::string topic, std::string msg) override {
    if (onRow) onRow(topic, msg);
    std::lock_guard<std::mutex> locker(m_lock);
    m_rows.emplace_back(std::move(topic), std::move(msg));
    m_arrived.notify_all();
  }

  std::vector<Row> rows() const {
    std::lock_guard<std::mutex> locker(m_lock);
    return m_rows;
  }
  // The texts alone, in arrival order.
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> locker(m_lock);
    std::vector<std::string> texts;
    for (const Row &row : m_rows) texts.push_back(row.second);
    return texts;
  }
  void clear() {
    std::lock_guard<std::mutex> locker(m_lock);
    m_rows.clear();
  }
  size_t count() const {
    std::lock_guard<std::mutex> locker(m_lock);
    return m_rows.size();
  }
  // Waits until at least `n` rows have arrived.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> locker(m_lock);
    return m_arrived.wait_for(locker, timeout, [&] { return m_rows.size() >= n; });
  }

  // Runs on the delivering thread before the row is kept; may throw or block.
  std::function<void(const std::string &, const std::string &)> onRow;

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_arrived;
  std::vector<Row> m_rows;
};
