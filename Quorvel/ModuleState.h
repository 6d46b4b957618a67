// The module's state that only its own code reaches. Everything here is
// defined in ModuleState.cpp, beside the registry and objTD, in the order in
// which it has to be built.
#pragma once

#include <mutex>
#include <vector>

namespace quorvel {

class DeliverySlot;

// The registry lock: guards g_lstTopics.
extern std::mutex g_topicsLock;

// Every live delivery slot, so that a departing subscriber can see which
// threads are calling it; guarded by g_slotsLock.
extern std::mutex g_slotsLock;
extern std::vector<DeliverySlot *> g_slots;

}  // namespace quorvel
