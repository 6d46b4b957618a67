// Where a row reaches the registered subscriber, and where a departing
// subscriber waits until no thread is calling it any more.
#pragma once

#include "ZIdevInterface.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
  // the topic and the text; false when there is none.
  bool deliver(const std::string &topic, std::string_view text);

  // Whether the delivery of the current message was given up from inside a
  // subscriber's call (see abandonMessageOnThisThread()); cleared for the
  // next message.
  bool abandoned() const { return m_abandoned; }
  void clearAbandoned() { m_abandoned = false; }

  // Every live slot, so that a departing subscriber can see which threads
  // are calling it; guarded by s_slotsLock. Defined with the module's
  // static objects.
  static std::mutex s_slotsLock;
  static std::vector<DeliverySlot *> s_slots;

 private:
  friend void forgetSubscriber(EventSubInterface *subscriber);
  friend void abandonMessageOnThisThread();
  std::atomic<EventSubInterface *> m_target{nullptr};
  bool m_abandoned = false;  // used on the delivering thread only
};

// Called from inside a subscriber's call: the rest of the message that is
// being delivered on this thread is not delivered. Does nothing on a thread
// that delivers nothing.
void abandonMessageOnThisThread();

// Takes `subscriber` out of the registry when it is the registered one, then
// waits until no other thread is inside one of its SubCB calls. A call
// running on the calling thread itself (a subscriber that destroys itself
// from its own callback) is not waited for.
void forgetSubscriber(EventSubInterface *subscriber);

}  // namespace quorvel
