// Where a row reaches the registered subscriber, and where a departing
// subscriber waits until no thread is calling it any more.
#pragma once

#include "ZIdevInterface.h"

#include <atomic>
#include <string>
#include <string_view>

namespace quorvel {

// Delivers rows to the registered subscriber on behalf of one thread.
// While a slot calls a subscriber, it shows which one, so that
// forgetSubscriber() can wait for the call to return. A slot is used by one
// thread at a time (the engine keeps them with its conversions, see
// MessageConversion.h) and goes before the module's slot list does.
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
