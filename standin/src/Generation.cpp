/*
 * Keeps the process-wide client generation in one atomic and translates between generations, their
 * names and their version texts through a single table. The environment setting is read on first
 * need and remembered; it gives the atomic its starting value and the value that a reset restores.
 * Setters replace the value for later readers, and a name reaches it only after the table has
 * matched it.
 */
#include "Generation.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace standin {

namespace {

struct Named {
  const char *name;
  ClientGeneration generation;
  const char *version;
};

// The names the setting takes, and each generation's version text; the
// first name of a generation is the one generationName gives.
constexpr Named kNames[] = {
    {"3.0", ClientGeneration::V3_0, "3.0.7.1"},     {"3.2", ClientGeneration::V3_2, "3.2.3.0"},
    {"3.3.2", ClientGeneration::V3_3_2, "3.3.2.0"}, {"3.3", ClientGeneration::V3_3_2, "3.3.2.0"},
    {"3.3.5", ClientGeneration::V3_3_5, "3.3.5.0"}, {"newest", ClientGeneration::Newest, "3.3.6.0"},
};

// An unset or empty variable gives the newest silently; an unknown name gives it too, with a line
// on stderr.
ClientGeneration fromSetting() {
  const char *value = std::getenv(kClientSetting);
  if (!value || !*value) return ClientGeneration::Newest;
  if (auto named = generationNamed(value)) return *named;
  std::fprintf(stderr,
               "stand-in: %s=\"%s\" names no generation of the client library (\"3.0\", \"3.2\", \"3.3.2\", "
               "\"3.3.5\" or \"newest\"); the newest is used\n",
               kClientSetting, value);
  return ClientGeneration::Newest;
}

// The static makes the environment count once: a variable changed later has no effect, even on a
// reset, and a bad name is reported once.
ClientGeneration settingGeneration() {
  static const ClientGeneration setting = fromSetting();
  return setting;
}

std::atomic<ClientGeneration> &current() {
  static std::atomic<ClientGeneration> generation{settingGeneration()};
  return generation;
}

const Named &entryOf(ClientGeneration generation) {
  for (const Named &entry : kNames)
    if (entry.generation == generation) return entry;
  return kNames[std::size(kNames) - 1];
}

}  // namespace

std::vector<ClientGeneration> clientGenerations() {
  return {ClientGeneration::V3_0, ClientGeneration::V3_2, ClientGeneration::V3_3_2, ClientGeneration::V3_3_5,
          ClientGeneration::Newest};
}

ClientGeneration clientGeneration() { return current().load(); }

void setClientGeneration(ClientGeneration generation) { current().store(generation); }

// An unknown name returns false and leaves the current generation as it was.
bool setClientGeneration(const std::string &name) {
  const auto named = generationNamed(name);
  if (named) setClientGeneration(*named);
  return named.has_value();
}

// The match is exact: "3.3" is found, "3.3.0" is not.
std::optional<ClientGeneration> generationNamed(const std::string &name) {
  for (const Named &entry : kNames)
    if (name == entry.name) return entry.generation;
  return std::nullopt;
}

void resetGeneration() { current().store(settingGeneration()); }

const char *generationName(ClientGeneration generation) { return entryOf(generation).name; }

const char *clientVersion(ClientGeneration generation) { return entryOf(generation).version; }

// Follows the generation current at the call, while a consumer's own calls use the one in its
// settings.
int32_t consumerNotExistCode() { return currentGeneration().consumerNotExist(); }

// From 3.2 on, a setting of 30000 ms gives 20000, and 5000 stays 5000.
std::chrono::milliseconds Generation::recoveryBlock(std::chrono::milliseconds setting) const {
  if (is(ClientGeneration::V3_0)) return setting;
  return std::min(setting, std::chrono::milliseconds(20000));
}

// 240 steps of 500 ms make 120000 ms, two minutes.
std::chrono::milliseconds Generation::subscribeGiveUp() const {
  if (is(ClientGeneration::V3_0)) return std::chrono::hours(1);
  return std::chrono::milliseconds(240 * 500);
}

}  // namespace standin
