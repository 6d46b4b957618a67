// A consumer of quorvel-sub's own, in a consumer group of its own: every
// host that loads the module shares the module's group, so a watcher that
// joined it would take a share of their rows. Its messages are still turned
// into rows and delivered by the module (objTD.msgProcess), to the
// subscriber registered with the engine.
#pragma once

#include "Consumer.h"
#include "ZIdevInterface.h"

#include <atomic>
#include <list>
#include <string>
#include <thread>

class PrivateConsumer {
 public:
  PrivateConsumer(tagSetup setup, std::list<std::string> topics);
  // Stops polling and closes the consumer.
  ~PrivateConsumer();
  PrivateConsumer(const PrivateConsumer &) = delete;
  PrivateConsumer &operator=(const PrivateConsumer &) = delete;

  // Builds the consumer, subscribes it and starts polling on a thread of
  // its own. False, with the client library's reason on standard error,
  // when the consumer cannot be built or subscribed.
  bool start();
  // The group it consumes in: "quorvel-sub-" and the process id.
  const std::string &group() const { return m_group; }

 private:
  void poll();

  tagSetup m_setup;
  std::list<std::string> m_topics;
  std::string m_group;
  quorvel::Consumer m_consumer;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};
