// Preloaded (LD_PRELOAD) into a program that a test runs as a process of
// its own, whose embedded server the test cannot reach with the stand-in's
// control calls: on SIGUSR1 that server drops the program's consumers, by
// an outage that outlasts their session, as tst_generation_matrix drops the
// module's in its own process. What a dropped consumer then does is its
// generation's (QUORVEL_STANDIN_CLIENT). A line on standard error tells the
// test that the drop has happened.
#include "taos_standin.h"

#include <csignal>
#include <cstdio>
#include <thread>

#include <semaphore.h>

namespace {

using namespace std::chrono_literals;

sem_t g_signalled;

// Only what is safe in a signal handler: the thread below does the rest.
void onSignal(int) { sem_post(&g_signalled); }

void dropConsumers() {
  for (;;) {
    while (sem_wait(&g_signalled) != 0) {
    }
    // A session of 100 ms, which an outage of 300 ms outlasts.
    standin::setConsumerDefaults(100ms, 300s);
    standin::serverOutage(300ms);
    std::fprintf(stderr, "stand-in: the server dropped the consumers\n");
  }
}

__attribute__((constructor)) void armDropOnSignal() {
  sem_init(&g_signalled, 0, 0);
  std::thread(dropConsumers).detach();
  struct sigaction handling {};
  handling.sa_handler = onSignal;
  sigemptyset(&handling.sa_mask);
  handling.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &handling, nullptr);
}

}  // namespace
