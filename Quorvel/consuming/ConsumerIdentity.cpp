/*
 * Picks the consumer group and client id from the environment, passing each through one check that
 * gives back either the text unchanged or a built-in default, so a caller has no failure to
 * handle.
 */
#include "ConsumerIdentity.h"

#include "Log.h"

#include <cstdlib>

namespace quorvel {

namespace {

constexpr const char *kDefaultGroup = "cgrpName";
constexpr const char *kDefaultClientId = "user defined name";

// The setting's value, or `fallback` when it is unset or refused (with a
// line that says why).
std::string setting(const char *name, const char *fallback, size_t longest, bool colonAllowed) {
  const char *value = std::getenv(name);
  // An unset variable takes the default silently; one set to nothing is warned of below.
  if (!value) return fallback;
  const std::string text(value);
  const char *refusal = nullptr;
  // Lengths count bytes, not characters: a group of 192 passes, 193 is refused.
  if (text.empty())
    refusal = "is empty";
  else if (text.size() > longest)
    refusal = "is too long for the server";
  else if (!colonAllowed && text.find(':') != std::string::npos)
    refusal = "holds a ':', which the server refuses";
  if (!refusal) return text;
  QUORVEL_WARNING() << name << refusal << "(" << int(text.size()) << "bytes ); the consumer uses" << fallback
                << "instead";
  return fallback;
}

}  // namespace

ConsumerIdentity consumerIdentity() {
  return {setting("QUORVEL_GROUP_ID", kDefaultGroup, 192, false),
          setting("QUORVEL_CLIENT_ID", kDefaultClientId, 255, true)};
}

}  // namespace quorvel
