// Where a row reaches the registered subscriber, and where a departing
// subscriber waits until no thread is calling it any more.
#include "SubscriberDelivery.h"

#include "Log.h"
#include "LogText.h"
#include "LoopGroup.h"
#include "Quorvel.h"
#include "Registry.h"

#include <cxxabi.h>

#include <algorithm>
#include <exception>

// Lock order where the locks of a delivery meet:
//   the slots' lock (DeliverySlot::s_slotsLock)
//     -> a waiting receiver's own lock (InterruptibleWait, the row buffer's queue)
// wakeInterruptibleWaits() takes them in this order; nothing takes them the
// other way round: a receiver registers and ends its wait without its own
// lock held, and a slot clears its target with no lock held. Neither lock
// is held while the group's lock (LoopGroup), the registry's lock or the
// engine's lock is taken, nor while a subscriber is called. Unloading the
// module wakes the waits while it holds the dynamic loader's lock (the
// engine's loops are stopped from a static destructor), so nothing done
// under either lock may need that lock: no client-library call, no loading,
// no first use of thread-local state with a destructor.
namespace {

// The slot that is calling a subscriber on this thread, if any (see
// SubscriberDelivery.h: one of the module's two thread-local variables).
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
          slot->clearTarget();
          t_callingSlot = outer;
        }
      } scope{this, t_callingSlot};
      t_callingSlot = this;
      try {
        subscriber->SubCB(topic, std::string(text));
      } catch (abi::__forced_unwind &) {
        throw;  // the thread is being cancelled: that must go on
      } catch (const std::exception &error) {
        subscriberThrew(topic, error.what());
        return true;
      } catch (...) {
        subscriberThrew(topic, "an exception of unknown type");
        return true;
      }
      if (m_throws > 0) {
        QUORVEL_INFO() << "a receiver handles the rows of topic" << loggedName(topic) << "again, after" << m_throws
                      << "rows that it threw on";
        m_throws = 0;
      }
      return true;
    }
    clearTarget();
    subscriber = current;
  }
  return false;
}

quorvel::DeliverySlot::Reach quorvel::DeliverySlot::reach() {
  // The subscriber is announced in the slot as for a delivery, so that it
  // cannot go while it is asked.
  EventSubInterface *subscriber = Registry::subscriber();
  while (subscriber) {
    m_target.store(subscriber);
    EventSubInterface *current = Registry::subscriber();
    if (current == subscriber) {
      const auto *agent = dynamic_cast<const Quorvel *>(subscriber);
      const bool received = !agent || agent->hasReceiver();
      clearTarget();
      return received ? Reach::Receiver : Reach::NoReceiver;
    }
    clearTarget();
    subscriber = current;
  }
  return Reach::NoSubscriber;
}

// A subscriber's exception costs its row and nothing more: the loop goes on
// with the next row, and the row is committed with its message. Said once
// for a run of them, with the first one's text.
void quorvel::DeliverySlot::subscriberThrew(const std::string &topic, const char *what) {
  if (m_throws++ == 0)
    QUORVEL_WARNING() << "a receiver threw on a row of topic" << loggedName(topic)
                  << "- that row is skipped and the loop goes on with the next:" << loggedText(what);
}

quorvel::RowHold quorvel::holdRowBeingDelivered() {
  DeliverySlot *slot = t_callingSlot;
  if (!slot) return RowHold();
  if (!slot->m_receipt) slot->m_receipt = std::make_shared<MessageReceipt>();
  return RowHold(slot->m_receipt);
}

bool quorvel::runAfterThisMessage(std::shared_ptr<MessageEndTask> task) {
  DeliverySlot *slot = t_callingSlot;
  if (!slot) return false;
  if (slot->m_afterMessage.empty() || slot->m_afterMessage.back() != task) slot->m_afterMessage.push_back(std::move(task));
  return true;
}

void quorvel::runMessageEndTasksNow() {
  if (DeliverySlot *slot = t_callingSlot) slot->finishMessage();
}

void quorvel::DeliverySlot::runMessageEndTasks() {
  std::vector<std::shared_ptr<MessageEndTask>> tasks;
  tasks.swap(m_afterMessage);
  for (const std::shared_ptr<MessageEndTask> &task : tasks) task->messageDelivered();
}

bool quorvel::deliveryInterrupted() {
  const DeliverySlot *slot = t_callingSlot;
  if (!slot) return false;
  return LoopGroup::stopRequestedOnThisThread() || slot->m_target.load() != Registry::subscriber();
}

void quorvel::abandonMessageOnThisThread() {
  if (t_callingSlot) t_callingSlot->m_abandoned = true;
}

void quorvel::DeliverySlot::clearTarget() {
  // Both sides are sequentially consistent: either a waiting
  // forgetSubscriber() sees the slot cleared, or the slot sees the wait
  // and notifies it under the lock, which the waiter holds from its look
  // at the slots until it waits.
  m_target.store(nullptr);
  if (s_forgetting.load() > 0) {
    std::lock_guard<std::mutex> guard(s_slotsLock);
    s_slotsChanged.notify_all();
  }
}

void quorvel::forgetSubscriber(EventSubInterface *subscriber) {
  Registry::forget(subscriber);
  // Read before the lock is taken (see the lock order above).
  const DeliverySlot *own = t_callingSlot;
  std::unique_lock<std::mutex> lock(DeliverySlot::s_slotsLock);
  ++DeliverySlot::s_forgetting;
  DeliverySlot::s_slotsChanged.wait(lock, [subscriber, own] {
    for (DeliverySlot *slot : DeliverySlot::s_slots)
      if (slot != own && slot->m_target.load() == subscriber) return false;
    return true;
  });
  --DeliverySlot::s_forgetting;
}

quorvel::InterruptibleWait::InterruptibleWait(std::mutex &lock, std::condition_variable &changed)
    : m_slot(t_callingSlot) {
  if (!m_slot) return;
  std::lock_guard<std::mutex> guard(DeliverySlot::s_slotsLock);
  m_slot->m_waitLock = &lock;
  m_slot->m_waitChanged = &changed;
}

quorvel::InterruptibleWait::~InterruptibleWait() {
  if (!m_slot) return;
  std::lock_guard<std::mutex> guard(DeliverySlot::s_slotsLock);
  m_slot->m_waitLock = nullptr;
  m_slot->m_waitChanged = nullptr;
}

void quorvel::wakeInterruptibleWaits() {
  // The waiter's lock is taken for the notification: a waiter that has
  // looked at the old state holds it until it waits, so it is waiting by
  // the time it is notified.
  std::lock_guard<std::mutex> guard(DeliverySlot::s_slotsLock);
  for (DeliverySlot *slot : DeliverySlot::s_slots) {
    if (!slot->m_waitChanged) continue;
    std::lock_guard<std::mutex> waitGuard(*slot->m_waitLock);
    slot->m_waitChanged->notify_all();
  }
}
