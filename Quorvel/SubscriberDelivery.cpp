// Where a row reaches the registered subscriber, and where a departing
// subscriber waits until no thread is calling it any more.
#include "SubscriberDelivery.h"

#include "Registry.h"

#include <QThread>

#include <algorithm>

namespace {

// The slot that is calling a subscriber on this thread, if any.
thread_local quorvel::DeliverySlot *t_callingSlot = nullptr;

}  // namespace

quorvel::DeliverySlot::DeliverySlot() {
  std::lock_guard<std::mutex> guard(s_slotsLock);
  s_slots.push_back(this);
}

quorvel::DeliverySlot::~DeliverySlot() {
  std::lock_guard<std::mutex> guard(s_slotsLock);
  s_slots.erase(std::find(s_slots.begin(), s_slots.end(), this));
}

bool quorvel::DeliverySlot::deliver(const std::string &topic, std::string_view text) {
  // Announce the subscriber in the slot before calling it, then check that it
  // is still the registered one: a subscriber that leaves after that check
  // sees the slot and waits for the call to return. One that left before it
  // is not called; the row goes to whoever is registered now.
  EventSubInterface *subscriber = Registry::subscriber();
  while (subscriber) {
    m_target.store(subscriber);
    EventSubInterface *current = Registry::subscriber();
    if (current == subscriber) {
      struct CallScope {
        DeliverySlot *slot;
        DeliverySlot *outer;
        ~CallScope() {
          slot->m_target.store(nullptr, std::memory_order_release);
          t_callingSlot = outer;
        }
      } scope{this, t_callingSlot};
      t_callingSlot = this;
      subscriber->SubCB(topic, std::string(text));
      return true;
    }
    m_target.store(nullptr);
    subscriber = current;
  }
  return false;
}

void quorvel::abandonMessageOnThisThread() {
  if (t_callingSlot) t_callingSlot->m_abandoned = true;
}

void quorvel::forgetSubscriber(EventSubInterface *subscriber) {
  Registry::forget(subscriber);
  for (;;) {
    bool called = false;
    {
      std::lock_guard<std::mutex> guard(DeliverySlot::s_slotsLock);
      for (DeliverySlot *slot : DeliverySlot::s_slots)
        if (slot != t_callingSlot && slot->m_target.load() == subscriber) called = true;
    }
    if (!called) return;
    QThread::msleep(1);
  }
}
