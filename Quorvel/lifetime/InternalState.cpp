// The internal library's process-wide state, in one place. Objects defined
// in one translation unit are constructed in the order of their
// definitions: the log category first (on first use, see InternalState.h),
// then the optional calls, which are looked up while the binary is loaded.
#include "InternalState.h"

#include "OptionalCalls.h"

const QLoggingCategory &quorvel::logCategory() {
  static const QLoggingCategory category("quorvel", QtDebugMsg);
  return category;
}

const quorvel::OptionalCalls quorvel::g_optionalCalls;

std::atomic<int> quorvel::g_consumersLeft{0};
