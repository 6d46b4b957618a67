/*
 * Holds the process-wide client generation in one atomic value, which starts from the environment
 * setting and can be switched or put back at run time, and turns a generation into its name,
 * version string and error code.
 */
#include "Generation.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace standin {

namespace {

ClientGeneration fromSetting() {
  const char *value = std::getenv(kClientSetting);
  // Unset and empty both mean the newest, without a message; other values must match exactly, so
  // "3.0.7" is reported and gets the newest.
  if (!value || !*value || std::strcmp(value, "newest") == 0) return ClientGeneration::Newest;
  if (std::strcmp(value, "3.0") == 0) return ClientGeneration::V3_0;
  if (std::strcmp(value, "3.3") == 0) return ClientGeneration::V3_3;
  std::fprintf(stderr,
               "stand-in: %s=\"%s\" names no generation of the client library (\"3.0\", \"3.3\" or \"newest\"); "
               "the newest is used\n",
               kClientSetting, value);
  return ClientGeneration::Newest;
}

ClientGeneration settingGeneration() {
  // Initialised once, so a later change of the environment has no effect, even on
  // resetGeneration().
  static const ClientGeneration setting = fromSetting();
  return setting;
}

std::atomic<ClientGeneration> &current() {
  static std::atomic<ClientGeneration> generation{settingGeneration()};
  return generation;
}

}  // namespace

ClientGeneration clientGeneration() { return current().load(); }

void setClientGeneration(ClientGeneration generation) { current().store(generation); }

void resetGeneration() { current().store(settingGeneration()); }

const char *generationName(ClientGeneration generation) {
  switch (generation) {
    case ClientGeneration::V3_0: return "3.0";
    case ClientGeneration::V3_3: return "3.3";
    case ClientGeneration::Newest: break;
  }
  return "newest";
}

// Follows the generation current at the call, whereas a consumer's own calls use the one kept in
// its settings.
int32_t consumerNotExistCode() { return currentGeneration().consumerNotExist(); }

const char *Generation::clientVersion() const {
  switch (which) {
    case ClientGeneration::V3_0: return "3.0.7.1";
    case ClientGeneration::V3_3: return "3.3.2.0";
    // Leaves the switch so that a value outside the enum also gets the newest version, not a
    // missing return.
    case ClientGeneration::Newest: break;
  }
  return "3.3.6.0";
}

}  // namespace standin
