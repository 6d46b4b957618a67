/*
 * Keeps one subscriber for all topics in an atomic pointer, and the topic names and reported names
 * under s_lock. Whoever changes the pointer wakes the waiting receivers afterwards, so that they
 * look again and find the new value. That wake comes before s_lock is taken, never under it.
 */
#include "Registry.h"

#include "Log.h"
#include "SubscriberDelivery.h"

namespace quorvel {

void Registry::add(EventSubInterface *subscriber, std::string name) {
  EventSubInterface *previous = g_pSubCB.exchange(subscriber, std::memory_order_acq_rel);
  if (previous && previous != subscriber)
    QUORVEL_INFO() << "a second subscriber takes the rows of every topic from the first, which gets none from now on"
                   << qUtf8Printable(QStringLiteral("(0x%1 in place of 0x%2)")
                                         .arg(quintptr(subscriber), 0, 16)
                                         .arg(quintptr(previous), 0, 16));
  // A receiver that waits inside a call of the one before learns of it
  // (before the registry's lock: the two never meet).
  if (previous != subscriber) wakeInterruptibleWaits();
  std::lock_guard<std::mutex> guard(s_lock);
  g_lstTopics.push_back(std::move(name));
}

std::list<std::string> Registry::topics() {
  std::lock_guard<std::mutex> guard(s_lock);
  return g_lstTopics;
}

void Registry::clear() {
  g_pSubCB.store(nullptr, std::memory_order_release);
  wakeInterruptibleWaits();
  std::lock_guard<std::mutex> guard(s_lock);
  g_lstTopics.clear();
  s_reportedMissing.clear();
}

bool Registry::firstReportOfMissing(const std::string &name) {
  std::lock_guard<std::mutex> guard(s_lock);
  // insert() tests and records in one step under the lock, so of two loops asking at once only one
  // gets true.
  return s_reportedMissing.insert(name).second;
}

void Registry::forget(EventSubInterface *subscriber) {
  EventSubInterface *expected = subscriber;
  // Swaps in null only while this subscriber is still registered; one that has taken its place
  // meanwhile stays, and nobody is woken.
  if (g_pSubCB.compare_exchange_strong(expected, nullptr)) wakeInterruptibleWaits();
}

}  // namespace quorvel
