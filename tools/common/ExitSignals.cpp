#include "ExitSignals.h"

#include "ToolMessage.h"

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kExitSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written by the handler, read by the main thread's watch: a lock-free
// atomic is safe to store from a signal handler.
std::atomic<int> g_caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onExitSignal(int signal) {
  int none = 0;
  g_caught.compare_exchange_strong(none, signal);
}

}  // namespace

namespace ExitSignals {

void catchUnlessIgnored() {
  for (const int signal : kExitSignals) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) {
      toolMessage("the handling of a signal could not be read: %s\n", std::strerror(errno));
      continue;
    }
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction handling {};
    handling.sa_handler = onExitSignal;
    sigemptyset(&handling.sa_mask);
    handling.sa_flags = SA_RESTART;
    if (sigaction(signal, &handling, nullptr) != 0)
      toolMessage("a signal's handler could not be set (%s); that signal ends the run without a summary\n",
                  std::strerror(errno));
  }
}

int caught() { return g_caught.load(); }

const char *outcome(int signal) {
  switch (signal) {
    case SIGINT: return "interrupted";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hung up";
    default: return "stopped";
  }
}

}  // namespace ExitSignals
