#include "EndOfTopics.h"

#include <taos.h>

#include <cstdio>
#include <vector>

#include <dlfcn.h>

namespace {

// How long without a message is the end where the library cannot tell the
// consumer's place.
constexpr std::chrono::seconds kQuietEnd{1};

using PositionCall = int64_t (*)(tmq_t *, const char *, int32_t);

// tmq_position in the client library the tools are linked against, looked
// up once (a 3.0 library has none), as the consumer's other optional calls
// are.
PositionCall positionCall() {
  static const PositionCall call = [] {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&tmq_consumer_new), &info) || !info.dli_fname) return PositionCall(nullptr);
    void *library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!library) return PositionCall(nullptr);
    const auto found = reinterpret_cast<PositionCall>(dlsym(library, "tmq_position"));
    dlclose(library);
    return found;
  }();
  return call;
}

}  // namespace

EndOfTopics::Rule EndOfTopics::ruleFor(const char *version, bool hasPosition) {
  int major = 0, minor = 0;
  const bool known = version && std::sscanf(version, "%d.%d", &major, &minor) == 2;
  if (known && major == 3 && minor == 0) return Rule::CurrentOffset;
  return hasPosition ? Rule::Position : Rule::Quiet;
}

EndOfTopics::Rule EndOfTopics::ruleOfThisLibrary() {
  return ruleFor(taos_get_client_info(), positionCall() != nullptr);
}

EndOfTopics::EndOfTopics(quorvel::Consumer &consumer, const std::list<std::string> &topics)
    : m_consumer(consumer), m_topics(topics), m_rule(ruleOfThisLibrary()) {}

bool EndOfTopics::reached(std::chrono::steady_clock::time_point lastMessage) {
  const bool quiet = std::chrono::steady_clock::now() - lastMessage >= kQuietEnd;
  if (m_rule == Rule::Quiet) return quiet;
  for (const std::string &topic : m_topics) {
    std::vector<quorvel::VgroupAssignment> vgroups;
    if (m_consumer.assignment(topic, vgroups) != 0) return quiet;
    for (const quorvel::VgroupAssignment &vgroup : vgroups) {
      // A vgroup that holds nothing is at its end wherever the consumer is.
      if (vgroup.begin >= vgroup.end) continue;
      int64_t next = -1;
      if (m_rule == Rule::Position)
        next = positionCall()(m_consumer.handle(), topic.c_str(), vgroup.vgId);
      else
        next = vgroup.current;
      // A place the library cannot give yet (no poll has reached the
      // vgroup) is not the end.
      if (next < 0 || next < vgroup.end) return false;
    }
  }
  return true;
}
