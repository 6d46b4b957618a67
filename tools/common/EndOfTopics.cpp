#include "EndOfTopics.h"

#include <vector>

namespace {

// How long without a message is the end where the library cannot tell the
// consumer's place.
constexpr std::chrono::seconds kQuietEnd{1};

}  // namespace

EndOfTopics::Rule EndOfTopics::ruleFor(const quorvel::LibraryGeneration &generation) {
  // The first generation has no tmq_position, and its currentOffset is the
  // next offset to read; every later one has the call.
  return generation.hasPosition ? Rule::Position : Rule::CurrentOffset;
}

EndOfTopics::EndOfTopics(quorvel::Consumer &consumer, const std::list<std::string> &topics)
    : m_consumer(consumer), m_topics(topics) {}

bool EndOfTopics::reached(std::chrono::steady_clock::time_point lastMessage) {
  const bool quiet = std::chrono::steady_clock::now() - lastMessage >= kQuietEnd;
  // The rule of the consumer's own library, asked each time: the consumer
  // may have been replaced since the last look.
  const Rule rule = ruleFor(m_consumer.generation());
  for (const std::string &topic : m_topics) {
    std::vector<quorvel::VgroupAssignment> vgroups;
    if (m_consumer.assignment(topic, vgroups) != 0) return quiet;
    for (const quorvel::VgroupAssignment &vgroup : vgroups) {
      // A vgroup that holds nothing is at its end wherever the consumer is.
      if (vgroup.begin >= vgroup.end) continue;
      const int64_t next = rule == Rule::Position ? m_consumer.position(topic, vgroup.vgId) : vgroup.current;
      // A place the library cannot give yet (no poll has reached the
      // vgroup) is not the end.
      if (next < 0 || next < vgroup.end) return false;
    }
  }
  return true;
}
