/*
 * Decides whether a consumer setting is accepted, and keeps no state between calls. A key is first
 * lowered by configKeyOf, then checkConfigEntry matches it against the known names and hands its
 * value to a range or word check, with the Generation choosing the limits or hiding the key.
 */
#include "Configuration.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

namespace standin {

namespace {

bool isNumber(const std::string &value) {
  // At most 18 digits pass, which fit a long long, so strtoll in numberWithin cannot overflow.
  // Signs, spaces and an empty text are refused.
  return !value.empty() && value.size() < 19 && value.find_first_not_of("0123456789") == std::string::npos;
}

std::string lowerCase(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for a negative char other than
  // EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// A number within [low, high].
tmq_conf_res_t numberWithin(const std::string &value, long long low, long long high) {
  if (!isNumber(value)) return TMQ_CONF_INVALID;
  const long long number = std::strtoll(value.c_str(), nullptr, 10);
  return number >= low && number <= high ? TMQ_CONF_OK : TMQ_CONF_INVALID;
}

// One of the enumerated values, compared without regard to case.
tmq_conf_res_t oneOf(std::string &value, std::initializer_list<const char *> allowed) {
  const std::string lower = lowerCase(value);
  for (const char *one : allowed)
    if (lower == one) {
      // Rewritten only on a match, so "TRUE" becomes "true" while a refused value stays as given.
      // The allowed words must themselves be lower case.
      value = lower;
      return TMQ_CONF_OK;
    }
  return TMQ_CONF_INVALID;
}

}  // namespace

std::string configKeyOf(const std::string &key) { return lowerCase(key); }

tmq_conf_res_t checkConfigEntry(const std::string &key, std::string &value, const Generation &generation) {
  static const std::set<std::string> textKeys = {"td.connect.ip", "td.connect.user", "td.connect.pass",
                                                 "td.connect.db", "client.id"};
  static const std::set<std::string> flagKeys = {"enable.auto.commit", "msg.with.table.name",
                                                 "experimental.snapshot.enable", "enable.replay"};
  if (textKeys.count(key)) return TMQ_CONF_OK;
  if (key == "group.id")
    return generation.checksGroup() && value.find(':') != std::string::npos ? TMQ_CONF_INVALID : TMQ_CONF_OK;
  if (flagKeys.count(key)) return oneOf(value, {"true", "false"});
  if (key == "auto.offset.reset") return oneOf(value, {"earliest", "latest", "none"});
  if (key == "auto.commit.interval.ms") return numberWithin(value, 0, INT32_MAX);
  // With the check 70000 is refused; without it, it passes, as does 0.
  if (key == "td.connect.port")
    return generation.checksPort() ? numberWithin(value, 1, 65535) : numberWithin(value, 0, INT32_MAX);
  if (key == "fetch.max.wait.ms")
    return generation.hasFetchTimeout() ? numberWithin(value, 1, INT32_MAX) : TMQ_CONF_UNKNOWN;
  if (key == "heartbeat.interval.ms")
    return generation.knowsLivenessKeys() ? numberWithin(value, 1, INT32_MAX) : TMQ_CONF_UNKNOWN;
  if (key == "session.timeout.ms")
    return generation.knowsLivenessKeys() ? numberWithin(value, 6000, 1800000) : TMQ_CONF_UNKNOWN;
  if (key == "max.poll.interval.ms")
    return generation.knowsLivenessKeys() ? numberWithin(value, 1000, INT32_MAX) : TMQ_CONF_UNKNOWN;
  return TMQ_CONF_UNKNOWN;
}

bool isConfigKey(const std::string &key) {
  std::string value;
  // Only the key matters here: TMQ_CONF_INVALID for the unset value still means a known key. This
  // relies on the newest generation knowing the keys of the earlier ones.
  return checkConfigEntry(configKeyOf(key), value, Generation{ClientGeneration::Newest}) != TMQ_CONF_UNKNOWN;
}

}  // namespace standin
