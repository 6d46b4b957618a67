// The calls that not every 3.x client library has, looked up in the library
// the module is linked against while the module is loaded (the loader may
// not be called later, while it could be unloading the module). The one
// lookup of a process's binary is InternalState's g_optionalCalls.
#pragma once

#include <taos.h>

#include <cstdint>

namespace quorvel {

struct OptionalCalls {
  int32_t (*assignment)(tmq_t *, const char *, tmq_topic_assignment **, int32_t *) = nullptr;
  void (*freeAssignment)(tmq_topic_assignment *) = nullptr;
  int32_t (*seek)(tmq_t *, const char *, int32_t, int64_t) = nullptr;
  int64_t (*committed)(tmq_t *, const char *, int32_t) = nullptr;
  int32_t (*commitOffset)(tmq_t *, const char *, int32_t, int64_t) = nullptr;
  int64_t (*position)(tmq_t *, const char *, int32_t) = nullptr;
  int32_t (*subscription)(tmq_t *, tmq_list_t **) = nullptr;
  int32_t (*listSize)(const tmq_list_t *) = nullptr;
  char **(*listArray)(const tmq_list_t *) = nullptr;

  // Looks every call up; a pair that only works together (an assignment and
  // its release, a subscription and the list calls that read it) is kept
  // only whole.
  OptionalCalls();
};

}  // namespace quorvel
