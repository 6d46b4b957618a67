// For the small host programs that the fault tests run as child processes:
// each step said on standard error under the host's name, a check that ends
// the program with status 1 and says which, and a bounded wait.
#pragma once

#include <chrono>
#include <cstdio>
#include <thread>

// The name the host's lines start with; each host defines it.
extern const char *const kHostName;

inline void step(const char *what) { std::fprintf(stderr, "%s: %s\n", kHostName, what); }

#define REQUIRE(condition)                                                                            \
  do {                                                                                                \
    if (!(condition)) {                                                                               \
      std::fprintf(stderr, "%s: %s:%d: failed: %s\n", kHostName, __FILE__, __LINE__, #condition);   \
      return 1;                                                                                       \
    }                                                                                                 \
  } while (false)

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // looks again now and then
  }
  return true;
}
