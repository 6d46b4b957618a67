#include "Configuration.h"

#include <set>

namespace standin {

namespace {

bool isNumber(const std::string &value) {
  return !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

tmq_conf_res_t checkConfigEntry(const std::string &key, const std::string &value) {
  static const std::set<std::string> textKeys = {"td.connect.ip", "td.connect.user", "td.connect.pass",
                                                 "td.connect.db", "group.id",        "client.id"};
  static const std::set<std::string> flagKeys = {"enable.auto.commit", "msg.with.table.name",
                                                 "experimental.snapshot.enable", "enable.replay"};
  static const std::set<std::string> numberKeys = {"td.connect.port", "auto.commit.interval.ms",
                                                   "session.timeout.ms", "max.poll.interval.ms"};
  if (textKeys.count(key)) return TMQ_CONF_OK;
  if (flagKeys.count(key)) return value == "true" || value == "false" ? TMQ_CONF_OK : TMQ_CONF_INVALID;
  if (numberKeys.count(key)) return isNumber(value) ? TMQ_CONF_OK : TMQ_CONF_INVALID;
  if (key == "auto.offset.reset")
    return value == "earliest" || value == "latest" || value == "none" ? TMQ_CONF_OK : TMQ_CONF_INVALID;
  return TMQ_CONF_UNKNOWN;
}

bool isConfigKey(const std::string &key) { return checkConfigEntry(key, "") != TMQ_CONF_UNKNOWN; }

}  // namespace standin
