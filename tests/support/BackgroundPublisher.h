// Publishes numbered one-row messages to a topic from a thread of its own
// until it is stopped or destroyed, so rows flow while a test acts.
#pragma once

#include "NumberedRows.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

class BackgroundPublisher {
 public:
  BackgroundPublisher(std::string topic, std::chrono::microseconds pause)
      : m_thread([this, topic = std::move(topic), pause] {
          for (int n = 0; m_running; ++n) {
            standin::publish(topic, numbered(n));
            std::this_thread::sleep_for(pause);  // the flow's pace
          }
        }) {}
  ~BackgroundPublisher() { stop(); }

  void stop() {
    m_running = false;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::atomic<bool> m_running{true};
  std::thread m_thread;
};
