// The consumer group and client id that the module's consumers join with:
// "cgrpName" and "user defined name", unless the host's environment names
// others. Two applications on one server that share a group split each
// other's rows (each vgroup goes to one member of a group), so each sets a
// group of its own in QUORVEL_GROUP_ID.
#pragma once

#include <string>

namespace quorvel {

struct ConsumerIdentity {
  std::string group;
  std::string clientId;
};

// Read from QUORVEL_GROUP_ID and QUORVEL_CLIENT_ID now, so that every
// consumer built, replacements too, follows the environment. A value the
// server would refuse (empty, a group with ':', longer than 192 bytes for
// a group or 255 for a client id) is refused with a warning, and the
// default is kept.
ConsumerIdentity consumerIdentity();

}  // namespace quorvel
