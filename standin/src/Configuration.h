// The keys a consumer configuration accepts, and the values each takes.
#pragma once

#include <taos.h>

#include <string>

namespace standin {

// TMQ_CONF_OK for a known key with a value it takes, TMQ_CONF_INVALID for
// a known key with a bad value, TMQ_CONF_UNKNOWN for any other key.
tmq_conf_res_t checkConfigEntry(const std::string &key, const std::string &value);
bool isConfigKey(const std::string &key);

}  // namespace standin
