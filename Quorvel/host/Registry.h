// Everything the module does with the subscription registry's two
// variables (SubscriptionRegistry.h): registering, reading and clearing the
// names and the subscriber.
#pragma once

#include "SubscriptionRegistry.h"

#include <list>
#include <mutex>
#include <set>
#include <string>

namespace quorvel {

class Registry {
 public:
  // Makes `subscriber` the subscriber of every topic, then appends `name`.
  // A subscriber that takes the place of another is logged, once.
  static void add(EventSubInterface *subscriber, std::string name);
  // A copy of the registered names, taken under the registry lock.
  static std::list<std::string> topics();
  // Forgets the subscriber, then empties the list (and forgets which names
  // were reported missing).
  static void clear();

  // True the first time it is asked for `name` since the registry was last
  // cleared: a name without a topic is reported once, however many loops
  // find it missing.
  static bool firstReportOfMissing(const std::string &name);

  // The registered subscriber, or null.
  static EventSubInterface *subscriber() { return g_pSubCB.load(); }
  // Takes `subscriber` out when it is the registered one.
  static void forget(EventSubInterface *subscriber);

  // The registry lock: guards g_lstTopics. Defined with the module's static
  // objects.
  static std::mutex s_lock;
  // The names reported missing, guarded by s_lock. Defined with s_lock.
  static std::set<std::string> s_reportedMissing;
};

}  // namespace quorvel
