// The subscription registry as the module's own code uses it.
#pragma once

#include "ZIdevInterface.h"

#include <atomic>
#include <list>
#include <string>
#include <string_view>

namespace quorvel {

// A copy of the registered topic names, taken under the registry lock.
std::list<std::string> registeredTopics();

// Delivers rows to the registered subscriber on behalf of one thread.
// While a slot calls a subscriber, it shows which one, so that
// forgetSubscriber() can wait for the call to return. Create one per
// message (or loop) on the delivering thread; it must not outlive the call.
class DeliverySlot {
 public:
  DeliverySlot();
  ~DeliverySlot();
  DeliverySlot(const DeliverySlot &) = delete;
  DeliverySlot &operator=(const DeliverySlot &) = delete;

  // Hands one row to the current subscriber, if there is one, as copies of
  // the topic and the text.
  void deliver(const std::string &topic, std::string_view text);

 private:
  friend void forgetSubscriber(EventSubInterface *subscriber);
  std::atomic<EventSubInterface *> m_target{nullptr};
};

// Takes `subscriber` out of the registry when it is the registered one, then
// waits until no other thread is inside one of its SubCB calls. A call
// running on the calling thread itself (a subscriber that destroys itself
// from its own callback) is not waited for.
void forgetSubscriber(EventSubInterface *subscriber);

}  // namespace quorvel
