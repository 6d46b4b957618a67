/*
 * Fills a table of function pointers from the client library already loaded in the process; a call
 * it lacks stays null, so test a pointer before calling it.
 */
#include "OptionalCalls.h"

#include <dlfcn.h>

namespace quorvel {

namespace {

template <typename Call>
void find(void *library, const char *name, Call &call) {
  call = reinterpret_cast<Call>(dlsym(library, name));
}

}  // namespace

OptionalCalls::OptionalCalls() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void *>(&tmq_consumer_new), &info) || !info.dli_fname) return;
  // RTLD_NOLOAD only finds the loaded copy; on failure every pointer stays null.
  void *library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (!library) return;
  find(library, "tmq_get_topic_assignment", assignment);
  find(library, "tmq_free_assignment", freeAssignment);
  find(library, "tmq_offset_seek", seek);
  find(library, "tmq_committed", committed);
  find(library, "tmq_commit_offset_sync", commitOffset);
  find(library, "tmq_position", position);
  find(library, "tmq_subscription", subscription);
  find(library, "tmq_list_get_size", listSize);
  find(library, "tmq_list_to_c_array", listArray);
  if (!freeAssignment) assignment = nullptr;
  if (!listSize || !listArray) subscription = nullptr;
  // Gives back just the reference dlopen added; the linked library stays loaded, keeping the
  // pointers valid.
  dlclose(library);
}

}  // namespace quorvel
