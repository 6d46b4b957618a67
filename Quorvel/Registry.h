// Everything the module does with the subscription registry's two
// variables (SubscriptionRegistry.h): registering, reading and clearing the
// names and the subscriber.
#pragma once

#include "SubscriptionRegistry.h"

#include <list>
#include <mutex>
#include <string>

namespace quorvel {

class Registry {
 public:
  // Makes `subscriber` the subscriber of every topic, then appends `name`.
  static void add(EventSubInterface *subscriber, std::string name);
  // A copy of the registered names, taken under the registry lock.
  static std::list<std::string> topics();
  // Forgets the subscriber, then empties the list.
  static void clear();

  // The registered subscriber, or null.
  static EventSubInterface *subscriber() { return g_pSubCB.load(); }
  // Takes `subscriber` out when it is the registered one.
  static void forget(EventSubInterface *subscriber);

  // The registry lock: guards g_lstTopics. Defined with the module's static
  // objects.
  static std::mutex s_lock;
};

}  // namespace quorvel
