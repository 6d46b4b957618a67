// The subscription registry as the module's own code uses it; its two
// variables, g_lstTopics and g_pSubCB, are declared beside the engine.
#pragma once

#include "TDengine.h"

#include <list>
#include <string>

namespace quorvel {

// Makes `subscriber` the subscriber of every topic, then appends `name`.
void registerTopic(EventSubInterface *subscriber, std::string name);
// A copy of the registered names, taken under the registry lock.
std::list<std::string> registeredTopics();
// Forgets the subscriber, then empties the list.
void clearRegistry();

}  // namespace quorvel
