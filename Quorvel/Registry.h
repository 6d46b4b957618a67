// The subscription registry: the topic names that every consumer subscribes
// to, in the order they were registered, and the one subscriber that
// receives the rows of every topic. The list is guarded by the registry
// lock; the subscriber is an atomic pointer, read once per row.
#pragma once

#include "ZIdevInterface.h"
#include "quorvel_export.h"

#include <atomic>
#include <list>
#include <string>

QUORVEL_EXPORT extern std::list<std::string> g_lstTopics;
QUORVEL_EXPORT extern std::atomic<EventSubInterface *> g_pSubCB;

namespace quorvel {

// Makes `subscriber` the subscriber of every topic, then appends `name`.
void registerTopic(EventSubInterface *subscriber, std::string name);
// A copy of the registered names, taken under the registry lock.
std::list<std::string> registeredTopics();
// Forgets the subscriber, then empties the list.
void clearRegistry();

}  // namespace quorvel
