// Registering topic names and the subscriber, reading and clearing them.
#include "Registry.h"

#include "ModuleState.h"

void quorvel::registerTopic(EventSubInterface *subscriber, std::string name) {
  g_pSubCB.store(subscriber, std::memory_order_release);
  std::lock_guard<std::mutex> guard(g_topicsLock);
  g_lstTopics.push_back(std::move(name));
}

std::list<std::string> quorvel::registeredTopics() {
  std::lock_guard<std::mutex> guard(g_topicsLock);
  return g_lstTopics;
}

void quorvel::clearRegistry() {
  g_pSubCB.store(nullptr, std::memory_order_release);
  std::lock_guard<std::mutex> guard(g_topicsLock);
  g_lstTopics.clear();
}
