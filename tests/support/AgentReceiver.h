// A receiver of an agent's rows, connected directly to sigEvent, so it runs
// on the poll thread that delivers them. It keeps every row with the thread
// it came on.
#pragma once

#include "NumberedRows.h"
#include "Quorvel.h"

#include <QThread>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class AgentReceiver {
 public:
  using Row = std::pair<std::string, std::string>;

  explicit AgentReceiver(Quorvel &agent) {
    m_connection = QObject::connect(
        &agent, &Quorvel::sigEvent, &agent,
        [this](const std::string &topic, const std::string &msg) {
          std::lock_guard<std::mutex> call(m_callLock);
          if (onRow) onRow(topic, msg);
          std::lock_guard<std::mutex> guard(m_lock);
          m_rows.emplace_back(topic, msg);
          m_threads.insert(QThread::currentThread());
        },
        Qt::DirectConnection);
  }
  // A receiver usually goes before its agent, while loops may still deliver
  // (a row can come again): it stops receiving and waits for a call that
  // is running.
  ~AgentReceiver() {
    QObject::disconnect(m_connection);
    std::lock_guard<std::mutex> call(m_callLock);
  }
  AgentReceiver(const AgentReceiver &) = delete;
  AgentReceiver &operator=(const AgentReceiver &) = delete;

  std::vector<Row> rows() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_rows;
  }
  size_t count() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_rows.size();
  }
  // The numbers of numbered rows, in arrival order.
  std::vector<int> numbers() const {
    std::vector<int> numbers;
    for (const Row &row : rows()) numbers.push_back(numberOf(row.second));
    return numbers;
  }
  std::set<QThread *> threads() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_threads;
  }

  // Runs on the poll thread before a row is kept; may throw or block. Rows
  // are received one at a time.
  std::function<void(const std::string &topic, const std::string &msg)> onRow;

 private:
  QMetaObject::Connection m_connection;
  std::mutex m_callLock;  // held while a row is received
  mutable std::mutex m_lock;
  std::vector<Row> m_rows;
  std::set<QThread *> m_threads;
};
