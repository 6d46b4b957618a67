// Where a row reaches the registered subscriber, and where a departing
// subscriber waits until no thread is calling it any more.
#include "SubscriberDelivery.h"

#include "Log.h"
#include "LogText.h"
#include "LoopGroup.h"
#include "Quorvel.h"
#include "Registry.h"

#include <QThread>

#include <cxxabi.h>

#include <algorithm>
#include <exception>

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
    m_target.store(nullptr);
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
      m_target.store(nullptr, std::memory_order_release);
      return received ? Reach::Receiver : Reach::NoReceiver;
    }
    m_target.store(nullptr);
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
