// Where a consumer is built, subscribed and polled.
#include "TDengine.h"

#include "ClientHandles.h"
#include "Log.h"
#include "LoopGroup.h"

using quorvel::ConfigurationHandle;
using quorvel::ConsumerHandle;
using quorvel::ResultHandle;
using quorvel::TopicListHandle;

namespace {

// How long one poll waits for a message; also the longest a stop request waits.
constexpr int32_t kPollTimeoutMs = 100;

// A consumer that logs in with `host`, `user` and `password`, or null.
tmq_t *consumerFor(const QString &host, const QString &user, const QString &password) {
  ConfigurationHandle conf(tmq_conf_new());
  if (!conf) return nullptr;

  // The keys in the order the consumer is configured; a value taken from a
  // setting is converted to UTF-8 just for its call.
  struct Entry {
    const char *key;
    const char *fixedValue;
    const QString *setting;
  };
  const Entry entries[] = {
      {"td.connect.ip", nullptr, &host},   {"enable.auto.commit", "false", nullptr},
      {"group.id", "cgrpName", nullptr},   {"client.id", "user defined name", nullptr},
      {"td.connect.user", nullptr, &user}, {"td.connect.pass", nullptr, &password},
  };
  for (const Entry &entry : entries) {
    const std::string value = entry.setting ? entry.setting->toStdString() : std::string(entry.fixedValue);
    if (tmq_conf_set(conf.get(), entry.key, value.c_str()) != TMQ_CONF_OK) return nullptr;
  }
  return tmq_consumer_new(conf.get(), nullptr, 0);
}

}  // namespace

tmq_t *TDengine::buildConsumer() {
  const LoginSettings login = loginSettings();
  return consumerFor(login.host, login.user, login.password);
}

tmq_list_t *TDengine::buildTopicList() {
  TopicListHandle list(tmq_list_new());
  if (!list) return nullptr;
  for (const std::string &name : quorvel::registeredTopics())
    if (tmq_list_append(list.get(), name.c_str()) != 0) return nullptr;
  return list.release();
}

void TDengine::topicLoop() {
  if (m_loops->stopRequested()) {
    QUORVEL_LOG() << "the poll loops are being stopped; this loop ends before it builds a consumer";
    return;
  }
  const LoginSettings login = loginSettings();
  ConsumerHandle consumer(consumerFor(login.host, login.user, login.password));
  if (!consumer) {
    // The password stays out of the log.
    QUORVEL_LOG() << "err"
                  << "no consumer could be built for host" << login.host << "user" << login.user;
    return;
  }
  {
    TopicListHandle topics(buildTopicList());
    if (!topics) {
      QUORVEL_LOG() << "the topic list could not be built; the poll loop ends";
      return;
    }
    const int32_t code = tmq_subscribe(consumer.get(), topics.get());
    if (code != 0) QUORVEL_LOG() << "Failed to tmq_subscribe(): " << tmq_err2str(code);
  }
  while (!m_loops->stopRequested()) {
    ResultHandle message(tmq_consumer_poll(consumer.get(), kPollTimeoutMs));
    if (message) msgProcess(message.get());
  }
}
