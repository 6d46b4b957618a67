// The whole road of a row: messages published in the stand-in, consumed by
// the module's poll loop, converted, and emitted as the agent's sigEvent to a
// receiver connected directly (on the poll thread) or queued (on the main
// thread, through its event loop).
#pragma once

#include "Quorvel.h"
#include "ResidentMemory.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace pipeline {

struct Figures {
  size_t rows = 0;
  double rowsPerSecond = 0;
  long residentAfterFirstMillion = 0;
  long residentAtEnd = 0;
};

// Holds the poll loop inside the first row's delivery until the test has
// published everything, so that the timing sees consumption only.
class Gate {
 public:
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_used) return;
    m_used = m_arrived = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
  }
  void waitForArrival() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this] { return m_arrived; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_used = false, m_arrived = false, m_open = false;
};

// Runs `messages` messages of `message`'s rows through the agent.
inline Figures run(const standin::Message &message, int messages, Qt::ConnectionType connection) {
  size_t rowsPerMessage = 0;
  for (const standin::Block &block : message) rowsPerMessage += block.rows.size();
  const size_t total = rowsPerMessage * size_t(messages);

  standin::reset();
  standin::enableJournal(false);
  // Every message is published before the loop consumes: the partition's
  // log has to keep them all (they are copies of one, stored once).
  standin::setLogLimit(size_t(messages));
  standin::createTopic("bench", 1);
  Figures figures;
  figures.rows = total;
  {
    Quorvel agent;
    Gate gate;
    std::atomic<size_t> delivered{0};
    std::mutex doneLock;
    std::condition_variable doneChanged;
    QEventLoop mainLoop;
    QObject mainThreadContext;

    QObject::connect(&agent, &Quorvel::sigEvent, &agent, [&](const std::string &, const std::string &) { gate.arriveAndWait(); },
                     Qt::DirectConnection);
    const auto count = [&](const std::string &, const std::string &) {
      const size_t n = ++delivered;
      if (n == 1000000) figures.residentAfterFirstMillion = residentBytes();
      if (n == total) {
        figures.residentAtEnd = residentBytes();
        if (connection == Qt::QueuedConnection) {
          mainLoop.quit();
        } else {
          std::lock_guard<std::mutex> lock(doneLock);
          doneChanged.notify_all();
        }
      }
    };
    if (connection == Qt::QueuedConnection) {
      QObject::connect(&agent, &Quorvel::sigEvent, &mainThreadContext, count, Qt::QueuedConnection);
    } else {
      QObject::connect(&agent, &Quorvel::sigEvent, &agent, count, Qt::DirectConnection);
    }

    agent.Connect(tagSetup{6030, "localhost", "root", standin::rootPassword(), ""});
    agent.Subscribe({"bench"});
    if (!standin::waitForSubscribers("bench", 1, std::chrono::seconds(10))) {
      std::fprintf(stderr, "pipeline: the poll loop did not subscribe (see the log above)\n");
      std::exit(1);
    }
    standin::publish("bench", message);
    gate.waitForArrival();
    standin::publishCopies("bench", message, messages - 1);

    const auto start = std::chrono::steady_clock::now();
    gate.open();
    if (connection == Qt::QueuedConnection) {
      if (delivered < total) mainLoop.exec();
    } else {
      std::unique_lock<std::mutex> lock(doneLock);
      doneChanged.wait(lock, [&] { return delivered.load() == total; });
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    figures.rowsPerSecond = double(total - 1) / elapsed.count();
    objTD.stopLoops();
  }
  standin::enableJournal(true);
  return figures;
}

}  // namespace pipeline
