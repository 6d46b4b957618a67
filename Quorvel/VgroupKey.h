// A vgroup of a topic, as the loop's parts key what they keep per vgroup.
// Topics are named without regard to case: a message may spell its topic
// otherwise than the host registered it.
#pragma once

#include "ClientHandles.h"

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>

namespace quorvel {

using VgroupKey = std::pair<std::string, int32_t>;

// A topic's name as the keys hold it: in lower case.
inline std::string topicKey(const char *topic) {
  std::string name(topic ? topic : "");
  for (char &c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

inline VgroupKey vgroupKey(const char *topic, int32_t vgId) { return VgroupKey(topicKey(topic), vgId); }

// The vgroup that a consumed message came from.
inline VgroupKey vgroupOf(const TAOS_RES *message) {
  TAOS_RES *raw = const_cast<TAOS_RES *>(message);
  return vgroupKey(tmq_get_topic_name(raw), tmq_get_vgroup_id(raw));
}

}  // namespace quorvel
