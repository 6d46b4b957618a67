// The keys a consumer configuration accepts, and the values each takes, in
// each generation of the client library.
#pragma once

#include "Generation.h"

#include <taos.h>

#include <string>

namespace standin {

// The key as the library compares it: without regard to case.
std::string configKeyOf(const std::string &key);

// TMQ_CONF_OK for a key the generation knows with a value it takes,
// TMQ_CONF_INVALID for a known key with a bad value, TMQ_CONF_UNKNOWN for
// any other key. `key` is as configKeyOf gives it; on TMQ_CONF_OK `value`
// is made what the library keeps (an enumerated value in lower case).
tmq_conf_res_t checkConfigEntry(const std::string &key, std::string &value, const Generation &generation);
// Whether some generation knows the key.
bool isConfigKey(const std::string &key);

}  // namespace standin
