#include "TopicReport.h"

#include "ConnectionOptions.h"
#include "PrivateConsumer.h"
#include "ToolMessage.h"
#include "TopicCatalog.h"

#include "ClientHandles.h"
#include "Consumer.h"

#include <taos.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <unistd.h>

namespace {

void writeVgroups(quorvel::Consumer &consumer, const std::string &topic, const std::string &group) {
  std::vector<quorvel::VgroupAssignment> vgroups;
  const int32_t code = consumer.assignment(topic, vgroups);
  if (code == quorvel::Consumer::kNotAvailable) {
    std::printf("  vgroups: not known (this client library, %s, has no tmq_get_topic_assignment)\n",
                taos_get_client_info());
    return;
  }
  if (code != 0) {
    std::printf("  vgroups: not known (%s)\n", tmq_err2str(code));
    return;
  }
  std::sort(vgroups.begin(), vgroups.end(),
            [](const quorvel::VgroupAssignment &a, const quorvel::VgroupAssignment &b) { return a.vgId < b.vgId; });
  std::printf("  vgroups: %zu\n", vgroups.size());
  for (const quorvel::VgroupAssignment &vgroup : vgroups) {
    std::printf("  vgroup %d: begin %lld, end %lld", vgroup.vgId, static_cast<long long>(vgroup.begin),
                static_cast<long long>(vgroup.end));
    if (!group.empty()) {
      const int64_t committed = consumer.committed(topic, vgroup.vgId);
      if (committed >= 0)
        std::printf(", committed %lld", static_cast<long long>(committed));
      else if (committed == quorvel::Consumer::kNotAvailable)
        std::printf(", committed not known (no tmq_committed in this client library)");
      else
        std::printf(", committed none");
    }
    std::printf("\n");
  }
}

}  // namespace

namespace TopicReport {

int write(const tagSetup &setup, const std::list<std::string> &names, const std::string &group) {
  const quorvel::ConnectionHandle connection = quorvel::adoptConnection(
      taos_connect(setup.addr.c_str(), setup.user.c_str(), setup.password.c_str(), "", uint16_t(setup.port)));
  if (!connection) {
    toolMessage("cannot connect to %s: %s (code 0x%x)\n", connectionText(setup).c_str(), taos_errstr(nullptr),
                unsigned(taos_errno(nullptr)));
    return 1;
  }
  std::string reason;
  const std::optional<std::vector<quorvel::TopicListing>> listed = quorvel::listTopics(connection.get(), &reason);
  if (!listed) {
    toolMessage("the topics could not be listed: %s\n", reason.c_str());
    return 1;
  }
  std::vector<quorvel::TopicListing> topics;
  bool all = true;
  for (const std::string &name : names) {
    const auto found = std::find_if(listed->begin(), listed->end(),
                                    [&](const quorvel::TopicListing &topic) { return topic.name == name; });
    if (found == listed->end()) {
      toolMessage("topic %s does not exist on the server\n", name.c_str());
      all = false;
    } else {
      topics.push_back(*found);
    }
  }
  if (!all) return 1;
  if (names.empty()) topics = *listed;
  std::sort(topics.begin(), topics.end(),
            [](const quorvel::TopicListing &a, const quorvel::TopicListing &b) { return a.name < b.name; });
  std::printf("%zu %s on %s\n", topics.size(), topics.size() == 1 ? "topic" : "topics",
              connectionText(setup).c_str());
  if (topics.empty()) return 0;

  // The vgroups are a consumer's to tell: one subscribed to every topic of
  // the report, which reads nothing and commits nothing.
  quorvel::ConsumerSettings settings;
  settings.host = setup.addr;
  settings.user = setup.user;
  settings.password = setup.password;
  settings.port = uint16_t(setup.port);
  settings.group = group.empty() ? programName() + "-" + std::to_string(getpid()) : group;
  settings.clientId = programName();
  quorvel::Consumer consumer = quorvel::Consumer::create(settings, &reason);
  if (!consumer) {
    toolMessage("no consumer could be built for %s: %s\n", connectionText(setup).c_str(), reason.c_str());
    return 1;
  }
  std::list<std::string> subscribed;
  for (const quorvel::TopicListing &topic : topics) subscribed.push_back(topic.name);
  const quorvel::TopicListHandle list = quorvel::topicListOf(subscribed);
  const int32_t code = list ? consumer.subscribe(list.get()) : -1;
  if (code != 0) {
    toolMessage("the subscription failed: %s\n", tmq_err2str(code));
    return 1;
  }
  for (const quorvel::TopicListing &topic : topics) {
    std::printf("topic %s", topic.name.c_str());
    if (!topic.database.empty()) std::printf(" in database %s", topic.database.c_str());
    std::printf(": %s\n", topic.definition.c_str());
    writeVgroups(consumer, topic.name, group);
  }
  std::fflush(stdout);
  return 0;  // the consumer is closed as it goes
}

}  // namespace TopicReport
