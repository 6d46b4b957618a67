/// \file SubscriptionRegistry.h
/// The subscription registry's two variables, as hosts see them through
/// TDengine.h: the topic names that every consumer subscribes to, in the
/// order they were registered, and the one subscriber that receives the rows
/// of every topic. The module's own code reaches them only through
/// quorvel::Registry (Registry.h).
#pragma once

#include "ZIdevInterface.h"
#include "quorvel_export.h"

#include <atomic>
#include <list>
#include <string>

/// \ingroup engine_internals
/// The registered topic names, in the order they were registered. Guarded by
/// the registry lock.
QUORVEL_EXPORT extern std::list<std::string> g_lstTopics;
/// \ingroup engine_internals
/// The subscriber that receives the rows of every topic, or null. Read once
/// per row.
QUORVEL_EXPORT extern std::atomic<EventSubInterface *> g_pSubCB;
