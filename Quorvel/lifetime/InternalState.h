// The process-wide state of the internal library (quorvel_internal), all of
// it defined in InternalState.cpp: each binary that links the library, the
// module or a tool, has exactly one copy. The module's own state is in
// ModuleLifetime.cpp.
#pragma once

#include <QLoggingCategory>

#include <atomic>

namespace quorvel {

struct OptionalCalls;

// The logging category "quorvel" of every line written through Log.h. Built
// on first use, so that a binary's statics that ask for it first (the
// module's, in ModuleLifetime.cpp) are taken down before it.
const QLoggingCategory &logCategory();

// The client library's optional calls, looked up once while the binary is
// loaded.
extern const OptionalCalls g_optionalCalls;

// Consumers that could not be closed and were left to the client library.
extern std::atomic<int> g_consumersLeft;

}  // namespace quorvel
