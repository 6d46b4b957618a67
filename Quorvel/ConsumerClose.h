// Closing a consumer without letting a slow or unreachable server hold up
// the loop that leaves, the engine's destruction, the application's exit or
// the module's unloading.
#pragma once

#include "ClientHandles.h"

#include <chrono>

namespace quorvel {

// How long a leaving loop waits at most for its consumer to close.
constexpr std::chrono::milliseconds kConsumerCloseWait{1000};

// Closes the consumer on a thread of its own and waits for it up to
// kConsumerCloseWait. A close that fails is tried again a few times (a newer
// client library frees nothing when it cannot unsubscribe). A close that
// takes longer goes on in the background; the module then stays loaded
// until the process ends, since that thread runs its code.
void closeConsumer(ConsumerHandle consumer);

// Keeps this library mapped until the process ends: a later dlclose no
// longer unloads it. For code of the module that may still run, on a thread
// the module no longer waits for, after the host unloads it.
void keepModuleLoaded();

}  // namespace quorvel
