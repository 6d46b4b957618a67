#include "PrivateConsumer.h"

#include "TDengine.h"

#include <taos.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <unistd.h>

PrivateConsumer::PrivateConsumer(tagSetup setup, std::list<std::string> topics)
    : m_setup(std::move(setup)), m_topics(std::move(topics)), m_group("quorvel-sub-" + std::to_string(getpid())) {}

PrivateConsumer::~PrivateConsumer() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_consumer) tmq_consumer_close(m_consumer);
}

bool PrivateConsumer::start() {
  tmq_conf_t *conf = tmq_conf_new();
  const std::string port = std::to_string(m_setup.port);
  const std::pair<const char *, const std::string *> entries[] = {
      {"td.connect.ip", &m_setup.addr},       {"td.connect.user", &m_setup.user},
      {"td.connect.pass", &m_setup.password}, {"group.id", &m_group},
      {"td.connect.port", &port},
  };
  bool configured = conf != nullptr;
  for (const auto &entry : entries)
    configured = configured && tmq_conf_set(conf, entry.first, entry.second->c_str()) == TMQ_CONF_OK;
  configured = configured && tmq_conf_set(conf, "client.id", "quorvel-sub") == TMQ_CONF_OK &&
               tmq_conf_set(conf, "enable.auto.commit", "false") == TMQ_CONF_OK;
  char reason[256] = {};
  if (configured) m_consumer = tmq_consumer_new(conf, reason, sizeof reason);
  if (conf) tmq_conf_destroy(conf);
  if (!m_consumer) {
    std::fprintf(stderr, "quorvel-sub: no consumer could be built: %s\n", configured ? reason : "configuration refused");
    return false;
  }
  tmq_list_t *list = tmq_list_new();
  for (const std::string &topic : m_topics) tmq_list_append(list, topic.c_str());
  const int32_t code = tmq_subscribe(m_consumer, list);
  tmq_list_destroy(list);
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
    TAOS_RES *message = tmq_consumer_poll(m_consumer, 100);
    if (message) {
      failing = false;
      const tmq_res_t kind = tmq_get_res_type(message);
      if (kind == TMQ_RES_DATA || kind == TMQ_RES_METADATA) objTD.msgProcess(message);
      taos_free_result(message);
      continue;
    }
    if (taos_errno(nullptr) == 0) continue;
    // A failed poll is waited out, and said once per run of failures.
    if (!failing) std::fprintf(stderr, "quorvel-sub: polling failed, trying again: %s\n", taos_errstr(nullptr));
    failing = true;
    for (int i = 0; i < 10 && !m_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
