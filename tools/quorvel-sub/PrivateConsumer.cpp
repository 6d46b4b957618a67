#include "PrivateConsumer.h"

#include "Log.h"
#include "TDengine.h"

#include <chrono>
#include <cstdio>

#include <unistd.h>

// The consumer's own log lines (a close that fails, say), in the category
// of the module's.
const QLoggingCategory quorvel::g_logCategory("quorvel", QtDebugMsg);

PrivateConsumer::PrivateConsumer(tagSetup setup, std::list<std::string> topics)
    : m_setup(std::move(setup)), m_topics(std::move(topics)), m_group("quorvel-sub-" + std::to_string(getpid())) {}

PrivateConsumer::~PrivateConsumer() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  // Closed by its owner, however long that takes: the tool ends after it.
}

bool PrivateConsumer::start() {
  quorvel::ConsumerSettings settings;
  settings.host = m_setup.addr;
  settings.user = m_setup.user;
  settings.password = m_setup.password;
  settings.port = uint16_t(m_setup.port);
  settings.group = m_group;
  settings.clientId = "quorvel-sub";
  std::string reason;
  m_consumer = quorvel::Consumer::create(settings, &reason);
  if (!m_consumer) {
    std::fprintf(stderr, "quorvel-sub: no consumer could be built: %s\n", reason.c_str());
    return false;
  }
  const quorvel::TopicListHandle list = quorvel::topicListOf(m_topics);
  const int32_t code = list ? m_consumer.subscribe(list.get()) : -1;
  if (code != 0) {
    std::fprintf(stderr, "quorvel-sub: the subscription failed: %s\n", tmq_err2str(code));
    return false;
  }
  m_thread = std::thread([this] { poll(); });
  return true;
}

void PrivateConsumer::poll() {
  bool failing = false;
  while (!m_stop) {
    const quorvel::PollOutcome outcome = m_consumer.poll(std::chrono::milliseconds(100));
    switch (outcome.kind) {
      case quorvel::PollOutcome::Kind::Message: {
        failing = false;
        const tmq_res_t kind = tmq_get_res_type(outcome.message.get());
        if (kind == TMQ_RES_DATA || kind == TMQ_RES_METADATA) objTD.msgProcess(outcome.message.get());
        break;
      }
      case quorvel::PollOutcome::Kind::Nothing:
        break;
      case quorvel::PollOutcome::Kind::Failure:
      case quorvel::PollOutcome::Kind::Gone:
        // A failed poll is waited out, and said once per run of failures.
        if (!failing) std::fprintf(stderr, "quorvel-sub: polling failed, trying again: %s\n", outcome.text.c_str());
        failing = true;
        for (int i = 0; i < 10 && !m_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        break;
    }
  }
}
