/*
 * Swaps the subscriber atomically and changes the names under s_lock, as two separate steps, so
 * another thread can see one change without the other.
 */
#include "Registry.h"

namespace quorvel {

void Registry::add(EventSubInterface *subscriber, std::string name) {
  g_pSubCB.store(subscriber, std::memory_order_release);
  std::lock_guard<std::mutex> guard(s_lock);
  g_lstTopics.push_back(std::move(name));
}

std::list<std::string> Registry::topics() {
  std::lock_guard<std::mutex> guard(s_lock);
  return g_lstTopics;
}

void Registry::clear() {
  g_pSubCB.store(nullptr, std::memory_order_release);
  std::lock_guard<std::mutex> guard(s_lock);
  g_lstTopics.clear();
}

void Registry::forget(EventSubInterface *subscriber) {
  EventSubInterface *expected = subscriber;
  // Leaves a different subscriber in place; the names stay either way.
  g_pSubCB.compare_exchange_strong(expected, nullptr);
}

}  // namespace quorvel
